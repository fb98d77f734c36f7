// Chooses the x86 transposition tile kernels: SSE2 for 1- and 2-byte pixels.
#include "libnxfilter/transpose.h"
#include "libnxutil/cpu.h"

// Selects the 8x8 tile kernel by bytes per pixel when SSE2 is present; without it, or for another
// step, transpose_8x8 stays as it was on entry.
void kr_transpose_8x8_px1_sse2(const uint8_t *src, ptrdiff_t src_linesize, uint8_t *dst,
                               ptrdiff_t dst_linesize);
void kr_transpose_8x8_px2_sse2(const uint8_t *src, ptrdiff_t src_linesize, uint8_t *dst,
                               ptrdiff_t dst_linesize);

void kr_transpose_init_x86(KRTransKernels *k, int step)
{
    if (!(nx_get_cpu_flags() & NX_CPU_FLAG_SSE2))
        return;
    if (step == 1)
        k->transpose_8x8 = kr_transpose_8x8_px1_sse2;
    else if (step == 2)
        k->transpose_8x8 = kr_transpose_8x8_px2_sse2;
}
