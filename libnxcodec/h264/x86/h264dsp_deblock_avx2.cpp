// AVX2 members of the H.264 sample-processing table: the 8-bit vertical
// luma edges of a macroblock, whose 16 x 16 transposes take two rows a
// register (the filter itself is the SSE2 source in the VEX encoding).
#include "libnxcodec/h264/x86/deblock8_x86_template.h"
#include "libnxcodec/h264/x86/h264dsp_x86.h"

void kr_h264dsp_deblock_luma_mb_h_avx2(uint8_t *pix, ptrdiff_t stride, const KRH264DeblockMBThresholds *t,
                                       const int16_t bs[4][4], int edges)
{
    h264_deblock8_luma_mb_x86(pix, stride, t, bs, edges);
}
