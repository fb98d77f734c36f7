// Single-precision AAN forward and inverse 8x8 DCTs with the scale factors
// folded into a table: the forward gives 8 times the orthonormal DCT, the
// inverse takes orthonormal coefficients in natural order.
#pragma once

#include <cstddef>
#include <cstdint>

void kr_fdct_float_aan(int16_t *block);
void kr_fdct_float_aan_248(int16_t *block);
void kr_idct_float_aan(int16_t *block);
// Neither changes the block.
void kr_idct_float_aan_put(uint8_t *dest, ptrdiff_t line_size, int16_t *block);
void kr_idct_float_aan_add(uint8_t *dest, ptrdiff_t line_size, int16_t *block);
