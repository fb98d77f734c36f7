// The floor under a kernel that is bound by its stores (a block copy, a
// fill): the same stores of a block with nothing else, called like a
// kernel. The copy and fill benchmarks set their time per store beside it.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace bench {

// Stores one row of row_bytes (4, 8, 16 or 32) takes: one per 16 bytes.
constexpr int stores_per_row(int row_bytes)
{
    return row_bytes > 16 ? row_bytes / 16 : 1;
}

// Rows rows of RowBytes of v at dst, stride apart, and nothing else.
template <int Rows, int RowBytes>
__attribute__((noinline)) void store_rows(uint8_t *dst, ptrdiff_t stride, __m128i v)
{
#pragma GCC unroll 16
    for (int r = 0; r < Rows; r++, dst += stride) {
        if constexpr (RowBytes >= 16) {
            for (int k = 0; k < RowBytes; k += 16)
                _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + k), v);
        } else if constexpr (RowBytes == 8) {
            _mm_storel_epi64(reinterpret_cast<__m128i *>(dst), v);
        } else {
            const int32_t w = _mm_cvtsi128_si32(v);
            memcpy(dst, &w, 4);
        }
    }
}

// The store floor of a Rows x RowBytes block as a callable on dst.
using StoreRowsFunc = void (*)(uint8_t *, ptrdiff_t, __m128i);

inline StoreRowsFunc store_rows_for(int rows, int row_bytes)
{
    switch (rows * 100 + row_bytes) {
    case 404:
        return store_rows<4, 4>;
    case 408:
        return store_rows<4, 8>;
    case 808:
        return store_rows<8, 8>;
    case 816:
        return store_rows<8, 16>;
    case 1616:
        return store_rows<16, 16>;
    default:
        return store_rows<16, 32>;
    }
}

} // namespace bench
