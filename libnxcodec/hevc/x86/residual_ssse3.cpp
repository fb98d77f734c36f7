// SSSE3 member of the HEVC transform-skip scaling slot at depth 8.
#include "libnxcodec/hevc/x86/residual_filter_x86.h"
#include "libnxcodec/hevc/x86/residual_x86_template.h"

void kr_hevc_dequant_8_ssse3(int16_t *coeffs, int16_t log2_size)
{
    hevc_dequant_8_x86(coeffs, log2_size);
}
