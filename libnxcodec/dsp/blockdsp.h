// Clearing of coefficient blocks and filling of byte rectangles.
#pragma once

#include <cstddef>
#include <cstdint>

using KRZeroBlockFunc = void (*)(int16_t *block);
using KRFillRowsFunc = void (*)(uint8_t *dst, uint8_t value, ptrdiff_t stride, int h);

// Caller contract, whatever is installed: blocks 32-byte aligned; for
// fill_rows_16 dst and stride multiples of 16; h a positive multiple of 4
// (the x86 fills write 4 * ceil(h / 4) rows).
struct KRBlockDSPFuncs {
    KRZeroBlockFunc zero_block;       // 64 values
    KRZeroBlockFunc zero_six_blocks;  // 6 x 64 values
    KRFillRowsFunc fill_rows_16;
    KRFillRowsFunc fill_rows_8;
};

void kr_blockdsp_setup(KRBlockDSPFuncs *c);
void kr_blockdsp_setup_x86(KRBlockDSPFuncs *c);

void kr_zero_block(int16_t *block);
void kr_zero_six_blocks(int16_t *blocks);
void kr_fill_rows_16(uint8_t *dst, uint8_t value, ptrdiff_t stride, int h);
void kr_fill_rows_8(uint8_t *dst, uint8_t value, ptrdiff_t stride, int h);
