// SSSE3 members of the chroma motion compensation table (8-bit, 8 and 4
// wide, and both planes at once at either width): the SSE2 source built
// for SSSE3.
#include "libnxcodec/h264/x86/chroma_x86_template.h"
#include "libnxcodec/h264/x86/h264chroma_x86.h"

KR_H264_CHROMA_MC_MEMBERS(_ssse3, 8, 8)
KR_H264_CHROMA_MC_MEMBERS(_ssse3, 8, 4)

void kr_h264chroma_put_mc8_pair_ssse3(uint8_t *dst_cb, uint8_t *dst_cr, const uint8_t *src_cb,
                                      const uint8_t *src_cr, ptrdiff_t stride, int h, int x, int y)
{
    chroma_mc8_pair_ssse3<8>(dst_cb, dst_cr, src_cb, src_cr, stride, h, x, y);
}

void kr_h264chroma_put_mc4_pair_ssse3(uint8_t *dst_cb, uint8_t *dst_cr, const uint8_t *src_cb,
                                      const uint8_t *src_cr, ptrdiff_t stride, int h, int x, int y)
{
    chroma_mc8_pair_ssse3<4>(dst_cb, dst_cr, src_cb, src_cr, stride, h, x, y);
}
