// Transposition kernels: an 8x8 tile kernel and a block kernel of any size
// per pixel size. Destination row i, pixel j = source row j, pixel i.
#pragma once

#include <cstddef>
#include <cstdint>

struct KRTransKernels {
    void (*transpose_8x8)(const uint8_t *src, ptrdiff_t src_linesize, uint8_t *dst,
                          ptrdiff_t dst_linesize);
    void (*transpose_block)(const uint8_t *src, ptrdiff_t src_linesize, uint8_t *dst,
                            ptrdiff_t dst_linesize, int w, int h);
};

// The portable kernels for a pixel of `step` bytes; false when there are none.
bool kr_transpose_kernels(KRTransKernels *k, int step);
void kr_transpose_init_x86(KRTransKernels *k, int step);
