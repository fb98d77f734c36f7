// AVX ProRes 10-bit transform.
#include "libnxcodec/prores/x86/proresdsp_template.h"
#include "libnxcodec/prores/x86/proresdsp_x86.h"

// Compiles the shared inline kernel within this file; the set-up prefers this entry to the SSE2
// one when the CPU has AVX.
void kr_prores_idct_put10_avx(uint16_t *dst, ptrdiff_t linesize, int16_t *block,
                               const int32_t *qmat)
{
    prores_idct_put10_x86(dst, linesize, block, qmat);
}
