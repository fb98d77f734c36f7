// AVX (128-bit) members: uyvy422 to planar 4:2:2 and the byte-pair
// splitter, the SSE2 row kernels built with the VEX encoding.
#include "libpxscale/x86/packed_kernels.h"
#include "libpxscale/x86/packed_x86.h"

void pxs_uyvy422_to_yuv422p_avx(uint8_t *y, uint8_t *u, uint8_t *v, const uint8_t *src, int w,
                                int h, int ls, int us, int vs, int ss)
{
    packed_to_422p_128<true>(y, u, v, src, w, h, ls, us, vs, ss);
}

void pxs_deinterleave_plane_avx(const uint8_t *src, uint8_t *a, uint8_t *b, int w, int h, int ss,
                                int as, int bs)
{
    deinterleave_128(src, a, b, w, h, ss, as, bs);
}
