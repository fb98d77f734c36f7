// Portable row kernels of the horizontal flip and their choice per plane.
#include "libnxfilter/hflip.h"

#include <cstring>

#include "libnxutil/error.h"

namespace {

// src points at the first byte of the last pixel and moves back N bytes while dst moves forward,
// so the bytes inside a pixel keep their order. The rows must not overlap.
template <int N>
void flip_row(const uint8_t *src, uint8_t *dst, int w)
{
    for (int i = 0; i < w; i++, src -= N, dst += N)
        memcpy(dst, src, N);
}

} // namespace

// For a row A B C, src points at C and w is 3, which writes C B A.
void kr_hflip_row_px1(const uint8_t *src, uint8_t *dst, int w)
{
    for (int i = 0; i < w; i++)
        dst[i] = src[-i];
}

void kr_hflip_row_px2(const uint8_t *src, uint8_t *dst, int w)
{
    flip_row<2>(src, dst, w);
}

void kr_hflip_row_px3(const uint8_t *src, uint8_t *dst, int w)
{
    flip_row<3>(src, dst, w);
}

void kr_hflip_row_px4(const uint8_t *src, uint8_t *dst, int w)
{
    flip_row<4>(src, dst, w);
}

void kr_hflip_row_px6(const uint8_t *src, uint8_t *dst, int w)
{
    flip_row<6>(src, dst, w);
}

void kr_hflip_row_px8(const uint8_t *src, uint8_t *dst, int w)
{
    flip_row<8>(src, dst, w);
}

// step holds bytes per pixel for each plane. An unlisted step returns an error with earlier planes
// already set.
int kr_hflip_init(KRFlipContext *s, const int step[4], int nb_planes)
{
    for (int i = 0; i < nb_planes; i++) {
        switch (step[i]) {
        case 1: s->flip_line[i] = kr_hflip_row_px1; break;
        case 2: s->flip_line[i] = kr_hflip_row_px2; break;
        case 3: s->flip_line[i] = kr_hflip_row_px3; break;
        case 4: s->flip_line[i] = kr_hflip_row_px4; break;
        case 6: s->flip_line[i] = kr_hflip_row_px6; break;
        case 8: s->flip_line[i] = kr_hflip_row_px8; break;
        default: return NXERROR_BUG;
        }
    }
    // Runs last, when the planes already have a portable kernel.
    kr_hflip_init_x86(s, step, nb_planes);
    return 0;
}
