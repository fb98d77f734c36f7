// Internal to the x86 block comparison files: kernels shared by the SSE2
// and SSSE3 members, in an anonymous namespace so that each file keeps its
// own copy built for its instruction set.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace {

// W bytes of a row: 16 with an aligned or unaligned load, 8 in the low half.
template <int W, bool Aligned = false>
inline __m128i load_row(const uint8_t *p)
{
    if constexpr (W == 8)
        return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
    else if constexpr (Aligned)
        return _mm_load_si128(reinterpret_cast<const __m128i *>(p));
    else
        return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

inline int hsum_sad(__m128i acc)
{
    return _mm_cvtsi128_si32(acc) + _mm_cvtsi128_si32(_mm_srli_si128(acc, 8));
}

inline int hsum_epi32(__m128i acc)
{
    acc = _mm_add_epi32(acc, _mm_srli_si128(acc, 8));
    acc = _mm_add_epi32(acc, _mm_srli_si128(acc, 4));
    return _mm_cvtsi128_si32(acc);
}

// Sum of squared differences of W-wide rows.
template <int W>
int sse_kernel(const uint8_t *a, const uint8_t *b, ptrdiff_t stride, int h)
{
    const __m128i zero = _mm_setzero_si128();
    __m128i acc = zero;
    for (int y = 0; y < h; y++, a += stride, b += stride) {
        const __m128i pa = load_row<W>(a), pb = load_row<W>(b);
        const __m128i lo = _mm_sub_epi16(_mm_unpacklo_epi8(pa, zero), _mm_unpacklo_epi8(pb, zero));
        acc = _mm_add_epi32(acc, _mm_madd_epi16(lo, lo));
        if constexpr (W == 16) {
            const __m128i hi =
                _mm_sub_epi16(_mm_unpackhi_epi8(pa, zero), _mm_unpackhi_epi8(pb, zero));
            acc = _mm_add_epi32(acc, _mm_madd_epi16(hi, hi));
        }
    }
    return hsum_epi32(acc);
}

// 8-lane butterfly stage between rows i and i + half.
inline void butterflies(__m128i r[8], int half)
{
    for (int i = 0; i < 8; i++)
        if (!(i & half)) {
            const __m128i p = r[i], q = r[i + half];
            r[i] = _mm_add_epi16(p, q);
            r[i + half] = _mm_sub_epi16(p, q);
        }
}

inline void transpose8x8(__m128i r[8])
{
    __m128i t[8], u[8];
    for (int i = 0; i < 4; i++) {
        t[2 * i] = _mm_unpacklo_epi16(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm_unpackhi_epi16(r[2 * i], r[2 * i + 1]);
    }
    for (int i = 0; i < 2; i++) {
        u[4 * i + 0] = _mm_unpacklo_epi32(t[4 * i + 0], t[4 * i + 2]);
        u[4 * i + 1] = _mm_unpackhi_epi32(t[4 * i + 0], t[4 * i + 2]);
        u[4 * i + 2] = _mm_unpacklo_epi32(t[4 * i + 1], t[4 * i + 3]);
        u[4 * i + 3] = _mm_unpackhi_epi32(t[4 * i + 1], t[4 * i + 3]);
    }
    for (int i = 0; i < 4; i++) {
        r[2 * i] = _mm_unpacklo_epi64(u[i], u[4 + i]);
        r[2 * i + 1] = _mm_unpackhi_epi64(u[i], u[4 + i]);
    }
}

// The Hadamard score of b - a with the sum of magnitudes saturated at
// 65535; Abs is the 16-bit magnitude of the instruction set.
template <typename Abs>
int satd8x8_kernel(const uint8_t *a, const uint8_t *b, ptrdiff_t stride, Abs abs16)
{
    const __m128i zero = _mm_setzero_si128();
    __m128i r[8];
    for (int y = 0; y < 8; y++)
        r[y] = _mm_sub_epi16(_mm_unpacklo_epi8(load_row<8>(b + y * stride), zero),
                             _mm_unpacklo_epi8(load_row<8>(a + y * stride), zero));
    for (int half = 1; half < 8; half <<= 1)
        butterflies(r, half);
    transpose8x8(r);
    for (int half = 1; half < 8; half <<= 1)
        butterflies(r, half);
    __m128i acc = zero;
    for (int y = 0; y < 8; y++)
        acc = _mm_adds_epu16(acc, abs16(r[y]));
    acc = _mm_adds_epu16(acc, _mm_srli_si128(acc, 8));
    acc = _mm_adds_epu16(acc, _mm_srli_si128(acc, 4));
    acc = _mm_adds_epu16(acc, _mm_srli_si128(acc, 2));
    return _mm_cvtsi128_si32(acc) & 0xFFFF;
}

// Sum of 64 coefficient magnitudes saturated at 65535.
template <typename Abs>
int sum_abs_kernel(const int16_t *block, Abs abs16)
{
    __m128i acc = _mm_setzero_si128();
    for (int i = 0; i < 64; i += 8)
        acc = _mm_adds_epu16(acc,
                             abs16(_mm_load_si128(reinterpret_cast<const __m128i *>(block + i))));
    acc = _mm_adds_epu16(acc, _mm_srli_si128(acc, 8));
    acc = _mm_adds_epu16(acc, _mm_srli_si128(acc, 4));
    acc = _mm_adds_epu16(acc, _mm_srli_si128(acc, 2));
    return _mm_cvtsi128_si32(acc) & 0xFFFF;
}

} // namespace
