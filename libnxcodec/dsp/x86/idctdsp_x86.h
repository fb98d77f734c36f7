// x86 members of the inverse and forward DCT tables.
#pragma once

#include <cstddef>
#include <cstdint>

void kr_clamp_put_8x8_sse2(const int16_t *block, uint8_t *pixels, ptrdiff_t line_size);
void kr_clamp_put_signed_8x8_sse2(const int16_t *block, uint8_t *pixels, ptrdiff_t line_size);
void kr_clamp_add_8x8_sse2(const int16_t *block, uint8_t *pixels, ptrdiff_t line_size);

// Simple IDCT on column-major blocks (16-byte aligned). They saturate where
// the portable transform wraps, and the 12-bit ones use the 10-bit weights
// with shifts of their own, so their results are not those of the portable
// members on every block. The 10- and 12-bit puts need dest and line_size
// to be multiples of 16 bytes.
void kr_simple_idct_8_sse2(int16_t *block);
void kr_simple_idct_put_8_sse2(uint8_t *dest, ptrdiff_t line_size, int16_t *block);
void kr_simple_idct_add_8_sse2(uint8_t *dest, ptrdiff_t line_size, int16_t *block);
void kr_simple_idct_10_sse2(int16_t *block);
void kr_simple_idct_put_10_sse2(uint8_t *dest, ptrdiff_t line_size, int16_t *block);
void kr_simple_idct_12_sse2(int16_t *block);
void kr_simple_idct_put_12_sse2(uint8_t *dest, ptrdiff_t line_size, int16_t *block);
void kr_simple_idct_8_avx(int16_t *block);
void kr_simple_idct_put_8_avx(uint8_t *dest, ptrdiff_t line_size, int16_t *block);
void kr_simple_idct_add_8_avx(uint8_t *dest, ptrdiff_t line_size, int16_t *block);
void kr_simple_idct_10_avx(int16_t *block);
void kr_simple_idct_put_10_avx(uint8_t *dest, ptrdiff_t line_size, int16_t *block);
void kr_simple_idct_12_avx(int16_t *block);
void kr_simple_idct_put_12_avx(uint8_t *dest, ptrdiff_t line_size, int16_t *block);

// Forward DCT of a 16-byte aligned block; not bit-exact with any portable
// transform (a zero block gives five +-1 coefficients).
void kr_fdct_sse2(int16_t *block);
