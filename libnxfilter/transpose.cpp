// Portable transposition kernels, one template over the pixel size.
#include "libnxfilter/transpose.h"

#include <cstring>

namespace {

// Turns rows of pixels into columns by copying each pixel as N raw bytes, so one template serves
// the pixel sizes listed in the switch below. w and h are the destination's size, so the source
// must hold h columns and w rows.
template <int N>
void transpose_block(const uint8_t *src, ptrdiff_t src_linesize, uint8_t *dst,
                     ptrdiff_t dst_linesize, int w, int h)
{
    for (int y = 0; y < h; y++, dst += dst_linesize)
        for (int x = 0; x < w; x++)
            memcpy(dst + x * N, src + x * src_linesize + y * N, N);
}

template <int N>
void transpose_8x8(const uint8_t *src, ptrdiff_t src_linesize, uint8_t *dst, ptrdiff_t dst_linesize)
{
    transpose_block<N>(src, src_linesize, dst, dst_linesize, 8, 8);
}

} // namespace

bool kr_transpose_kernels(KRTransKernels *k, int step)
{
    switch (step) {
    case 1: *k = {transpose_8x8<1>, transpose_block<1>}; break;
    case 2: *k = {transpose_8x8<2>, transpose_block<2>}; break;
    case 3: *k = {transpose_8x8<3>, transpose_block<3>}; break;
    case 4: *k = {transpose_8x8<4>, transpose_block<4>}; break;
    case 6: *k = {transpose_8x8<6>, transpose_block<6>}; break;
    case 8: *k = {transpose_8x8<8>, transpose_block<8>}; break;
    default: return false;
    }
    // Runs after the table is filled, since the assignments above would overwrite its kernels.
    kr_transpose_init_x86(k, step);
    return true;
}
