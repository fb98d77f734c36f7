// Simple integer 8x8 inverse DCT: row then column pass in 32-bit fixed
// point at depths 8, 10 (also serving 9) and 12, plus a 10-bit put on
// 32-bit coefficients and 8-bit reduced and field forms. Blocks are in
// natural order. Put and add leave the row-pass results in the block.
#pragma once

#include <cstddef>
#include <cstdint>

void kr_simple_idct_8(int16_t *block);
void kr_simple_idct_put_8(uint8_t *dest, ptrdiff_t line_size, int16_t *block);
void kr_simple_idct_add_8(uint8_t *dest, ptrdiff_t line_size, int16_t *block);
void kr_simple_idct_10(int16_t *block);
void kr_simple_idct_put_10(uint8_t *dest, ptrdiff_t line_size, int16_t *block);
void kr_simple_idct_add_10(uint8_t *dest, ptrdiff_t line_size, int16_t *block);
void kr_simple_idct_12(int16_t *block);
void kr_simple_idct_put_12(uint8_t *dest, ptrdiff_t line_size, int16_t *block);
void kr_simple_idct_add_12(uint8_t *dest, ptrdiff_t line_size, int16_t *block);
// block is int32_t[64], passed through the table's int16_t pointer.
void kr_simple_idct_put_10_int32(uint8_t *dest, ptrdiff_t line_size, int16_t *block);

// Two interleaved 4x8 fields; 8 wide by 4 high; 4 wide by 8 high; 4x4.
void kr_simple_idct_field_put(uint8_t *dest, ptrdiff_t line_size, int16_t *block);
void kr_simple_idct_add_w8h4(uint8_t *dest, ptrdiff_t line_size, int16_t *block);
void kr_simple_idct_add_w4h8(uint8_t *dest, ptrdiff_t line_size, int16_t *block);
void kr_simple_idct_add_w4h4(uint8_t *dest, ptrdiff_t line_size, int16_t *block);
