// AVX members of the chroma motion compensation table: the 10-bit 8-wide
// SSE2 source and the 8-bit SSSE3 source (single and pair members) in the
// three-operand encoding, which drops the register copies the two-operand
// byte multiply-adds need.
#include "libnxcodec/h264/x86/chroma_x86_template.h"
#include "libnxcodec/h264/x86/h264chroma_x86.h"

KR_H264_CHROMA_MC_MEMBERS(_10_avx, 10, 8)
KR_H264_CHROMA_MC_MEMBERS(_avx, 8, 8)
KR_H264_CHROMA_MC_MEMBERS(_avx, 8, 4)

void kr_h264chroma_put_mc8_pair_avx(uint8_t *dst_cb, uint8_t *dst_cr, const uint8_t *src_cb,
                                    const uint8_t *src_cr, ptrdiff_t stride, int h, int x, int y)
{
    chroma_mc8_pair_ssse3<8>(dst_cb, dst_cr, src_cb, src_cr, stride, h, x, y);
}

void kr_h264chroma_put_mc4_pair_avx(uint8_t *dst_cb, uint8_t *dst_cr, const uint8_t *src_cb,
                                    const uint8_t *src_cr, ptrdiff_t stride, int h, int x, int y)
{
    chroma_mc8_pair_ssse3<4>(dst_cb, dst_cr, src_cb, src_cr, stride, h, x, y);
}
