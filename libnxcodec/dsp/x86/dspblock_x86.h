// x86 members of the block, byte-swap and pixel-block tables.
#pragma once

#include <immintrin.h>

#include <cassert>
#include <cstddef>
#include <cstdint>

// Declares the functions that the set-up code puts in the tables, and holds the row fill that the
// SSE2 and AVX2 files share. The template sits in an anonymous namespace, so each including file
// gets its own copy built for its instruction set.
void kr_zero_block_sse(int16_t *block);
void kr_zero_six_blocks_sse(int16_t *blocks);
void kr_zero_block_avx(int16_t *block);
void kr_zero_six_blocks_avx(int16_t *blocks);
void kr_fill_rows_16_sse2(uint8_t *dst, uint8_t value, ptrdiff_t stride, int h);
void kr_fill_rows_8_sse2(uint8_t *dst, uint8_t value, ptrdiff_t stride, int h);
void kr_fill_rows_16_avx2(uint8_t *dst, uint8_t value, ptrdiff_t stride, int h);
void kr_fill_rows_8_avx2(uint8_t *dst, uint8_t value, ptrdiff_t stride, int h);

// The swaps take any alignment and do nothing for a count of zero or less.
void kr_swap32_buffer_sse2(uint32_t *dst, const uint32_t *src, int count);
void kr_swap32_buffer_ssse3(uint32_t *dst, const uint32_t *src, int count);
void kr_swap32_buffer_avx2(uint32_t *dst, const uint32_t *src, int count);

// block must be 16-byte aligned; the pixel pointers and stride need not be.
void kr_fetch_block_8_sse2(int16_t *block, const uint8_t *pixels, ptrdiff_t stride);
void kr_diff_block_8_sse2(int16_t *block, const uint8_t *s1, const uint8_t *s2,
                          ptrdiff_t stride);

namespace {

// The fills of the SSE2 and AVX2 members: four rows per step, so they write
// 4 * ceil(h / 4) rows; 16-wide rows are aligned stores.
template <int Width>
inline void fill_rows_x86(uint8_t *dst, uint8_t value, ptrdiff_t stride, int h)
{
    assert(h > 0 && h % 4 == 0);
    // The stride counts too, as every row start must be a multiple of 16.
    assert(Width == 8 || ((reinterpret_cast<uintptr_t>(dst) | uintptr_t(stride)) & 15) == 0);
    const __m128i v = _mm_set1_epi8(static_cast<char>(value));
    // The test comes last, so four rows are written even before h is looked at.
    do {
        for (int r = 0; r < 4; r++) {
            if constexpr (Width == 16)
                _mm_store_si128(reinterpret_cast<__m128i *>(dst + r * stride), v);
            else
                _mm_storel_epi64(reinterpret_cast<__m128i *>(dst + r * stride), v);
        }
        dst += 4 * stride;
        h -= 4;
    } while (h > 0);
}

} // namespace
