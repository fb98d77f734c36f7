// Reference integer 8x8 inverse DCT (rows in even/odd order, pattern
// dependent weights on sparse inputs) and its reduced 4x4, 2x2 and 1x1
// forms for decoding at reduced resolution. All write 8-bit pixels.
#pragma once

#include <cstddef>
#include <cstdint>

void kr_ref_idct_8x8(int16_t *block);
void kr_ref_idct_put(uint8_t *dest, ptrdiff_t line_size, int16_t *block);
void kr_ref_idct_add(uint8_t *dest, ptrdiff_t line_size, int16_t *block);
void kr_ref_idct_4x4(int16_t *block);
void kr_ref_idct_4x4_put(uint8_t *dest, ptrdiff_t line_size, int16_t *block);
void kr_ref_idct_4x4_add(uint8_t *dest, ptrdiff_t line_size, int16_t *block);
void kr_ref_idct_2x2(int16_t *block);
void kr_ref_idct_2x2_put(uint8_t *dest, ptrdiff_t line_size, int16_t *block);
void kr_ref_idct_2x2_add(uint8_t *dest, ptrdiff_t line_size, int16_t *block);
void kr_ref_idct_1x1(int16_t *block);
void kr_ref_idct_1x1_put(uint8_t *dest, ptrdiff_t line_size, int16_t *block);
void kr_ref_idct_1x1_add(uint8_t *dest, ptrdiff_t line_size, int16_t *block);
