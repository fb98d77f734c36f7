// Reading an 8x8 block of samples into 16-bit coefficients, and the
// difference of two 8x8 blocks of bytes.
#pragma once

#include <cstddef>
#include <cstdint>

using KRFetchBlockFunc = void (*)(int16_t *block, const uint8_t *pixels, ptrdiff_t stride);
using KRDiffBlockFunc = void (*)(int16_t *block, const uint8_t *s1, const uint8_t *s2,
                                 ptrdiff_t stride);

// block is 16-byte aligned; fetch_block at depths 9 to 16 also needs pixels
// and stride to be multiples of 16.
struct KRPixblockDSPFuncs {
    KRFetchBlockFunc fetch_block;
    KRFetchBlockFunc fetch_block_unaligned;
    KRDiffBlockFunc diff_block;
    KRDiffBlockFunc diff_block_unaligned;
};

void kr_pixblockdsp_setup(KRPixblockDSPFuncs *c, int depth);
void kr_pixblockdsp_setup_x86(KRPixblockDSPFuncs *c, int high);

void kr_fetch_block_8(int16_t *block, const uint8_t *pixels, ptrdiff_t stride);
void kr_fetch_block_16(int16_t *block, const uint8_t *pixels, ptrdiff_t stride);
void kr_fetch_block_16_unaligned(int16_t *block, const uint8_t *pixels, ptrdiff_t stride);
void kr_diff_block_8(int16_t *block, const uint8_t *s1, const uint8_t *s2, ptrdiff_t stride);
