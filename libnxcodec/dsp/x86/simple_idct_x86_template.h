// The simple IDCT on column-major blocks in SSE2 intrinsics, built once per
// instruction-set file (SSE2 and AVX encodings). First pass: all eight rows
// at once, one per 16-bit lane, by multiply-adds of interleaved coefficient
// pairs; results saturated to 16 bits, then one transpose; second pass on
// all eight columns the same way.
#pragma once

#include <immintrin.h>

#include <cassert>
#include <cstddef>
#include <cstdint>

#include "libnxcodec/dsp/x86/transpose_x86.h"

namespace {

struct IdctX86Consts {
    int16_t w1, w2, w3, w4, w5, w6, w7;
    int32_t row_round;
    int row_shift;
    int16_t col_bias16;  // added to c0 in 16 bits (depths 8 and 12)
    int32_t col_bias32;  // added to a0..a3 in 32 bits (depth 10)
    int col_shift;
    int16_t max;
    bool dc_shortcut;
    bool wrap_rows;      // row results keep their low 16 bits instead of saturating
};

// The ProRes 10-bit transform: shifts 15 and 18, rounding 8, the DC bias
// 8192 on the first row between the passes, wrapping row results.
constexpr int kIdctProres10 = -10;

template <int Depth>
constexpr IdctX86Consts idct_x86_consts()
{
    if constexpr (Depth == 8)
        return {22725, 21407, 19266, 16383, 12873, 8867, 4520, 1024, 11, 32, 0, 20, 255, true};
    else if constexpr (Depth == kIdctProres10)
        return {22725, 21407, 19265, 16384, 12873, 8867, 4520, 1 << 14, 15, 8192, 16384 * 8, 18,
                1019, false, true};
    else if constexpr (Depth == 10)
        return {22725, 21407, 19265, 16384, 12873, 8867, 4520, 2048, 12, 0, 1 << 18, 19, 1023,
                false};
    else
        return {22725, 21407, 19265, 16384, 12873, 8867, 4520, 16384, 15, 2, 0, 16, 4095, false};
}

inline __m128i idct_pair(int16_t a, int16_t b)
{
    return _mm_set1_epi32(static_cast<int32_t>(static_cast<uint16_t>(a)) |
                          static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(b))
                                               << 16));
}

// One butterfly over eight lanes: in[k] holds input k of every lane; out[k]
// receives output k, shifted and saturated to 16 bits. Inlined with its
// constants so that they are built once, outside the data flow.
template <int Depth, bool Column>
[[gnu::always_inline]] inline void idct_x86_butterfly(const __m128i in[8], __m128i out[8])
{
    constexpr IdctX86Consts k = idct_x86_consts<Depth>();
    const __m128i round32 = _mm_set1_epi32(Column ? k.col_bias32 : k.row_round);
    constexpr int shift = Column ? k.col_shift : k.row_shift;
    const int16_t W1 = k.w1, W2 = k.w2, W3 = k.w3, W4 = k.w4, W5 = k.w5, W6 = k.w6, W7 = k.w7;
    const __m128i e0[2] = {_mm_unpacklo_epi16(in[0], in[2]), _mm_unpackhi_epi16(in[0], in[2])};
    const __m128i e1[2] = {_mm_unpacklo_epi16(in[4], in[6]), _mm_unpackhi_epi16(in[4], in[6])};
    const __m128i o0[2] = {_mm_unpacklo_epi16(in[1], in[3]), _mm_unpackhi_epi16(in[1], in[3])};
    const __m128i o1[2] = {_mm_unpacklo_epi16(in[5], in[7]), _mm_unpackhi_epi16(in[5], in[7])};

    const __m128i ca[4][2] = {
        {idct_pair(W4, W2), idct_pair(W4, W6)},
        {idct_pair(W4, W6), idct_pair(int16_t(-W4), int16_t(-W2))},
        {idct_pair(W4, int16_t(-W6)), idct_pair(int16_t(-W4), W2)},
        {idct_pair(W4, int16_t(-W2)), idct_pair(W4, int16_t(-W6))},
    };
    const __m128i cb[4][2] = {
        {idct_pair(W1, W3), idct_pair(W5, W7)},
        {idct_pair(W3, int16_t(-W7)), idct_pair(int16_t(-W1), int16_t(-W5))},
        {idct_pair(W5, int16_t(-W1)), idct_pair(W7, W3)},
        {idct_pair(W7, int16_t(-W5)), idct_pair(W3, int16_t(-W1))},
    };
#pragma GCC unroll 4
    for (int j = 0; j < 4; j++) {
        __m128i sum[2], diff[2];
#pragma GCC unroll 2
        for (int h = 0; h < 2; h++) {
            const __m128i a = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(e0[h], ca[j][0]),
                                                          _mm_madd_epi16(e1[h], ca[j][1])),
                                            round32);
            const __m128i b =
                _mm_add_epi32(_mm_madd_epi16(o0[h], cb[j][0]), _mm_madd_epi16(o1[h], cb[j][1]));
            sum[h] = _mm_srai_epi32(_mm_add_epi32(a, b), shift);
            diff[h] = _mm_srai_epi32(_mm_sub_epi32(a, b), shift);
            if constexpr (!Column && k.wrap_rows) {
                sum[h] = _mm_srai_epi32(_mm_slli_epi32(sum[h], 16), 16);
                diff[h] = _mm_srai_epi32(_mm_slli_epi32(diff[h], 16), 16);
            }
        }
        out[j] = _mm_packs_epi32(sum[0], sum[1]);
        out[7 - j] = _mm_packs_epi32(diff[0], diff[1]);
    }
}


// Both passes: y[k] receives output row k, one column per lane.
template <int Depth>
[[gnu::always_inline]] inline void idct_x86_rows(const int16_t *block, __m128i y[8])
{
    constexpr IdctX86Consts k = idct_x86_consts<Depth>();
    assert((reinterpret_cast<uintptr_t>(block) & 15) == 0);
    __m128i in[8], mid[8];
    for (int i = 0; i < 8; i++)
        in[i] = _mm_load_si128(reinterpret_cast<const __m128i *>(block + 8 * i));
    idct_x86_butterfly<Depth, false>(in, mid);
    if constexpr (k.dc_shortcut) {
        __m128i ac = in[1];
        for (int i = 2; i < 8; i++)
            ac = _mm_or_si128(ac, in[i]);
        const __m128i dc_only = _mm_cmpeq_epi16(ac, _mm_setzero_si128());
        const __m128i dc = _mm_slli_epi16(in[0], 3);
        for (int i = 0; i < 8; i++)
            mid[i] = _mm_or_si128(_mm_and_si128(dc_only, dc), _mm_andnot_si128(dc_only, mid[i]));
    }
    transpose8x8_epi16(mid);
    if constexpr (k.col_bias16)
        mid[0] = _mm_add_epi16(mid[0], _mm_set1_epi16(k.col_bias16));
    idct_x86_butterfly<Depth, true>(mid, y);
}

template <int Depth>
inline void idct_x86_inplace(int16_t *block)
{
    __m128i y[8];
    idct_x86_rows<Depth>(block, y);
    for (int i = 0; i < 8; i++)
        _mm_store_si128(reinterpret_cast<__m128i *>(block + 8 * i), y[i]);
}

// Put and add use the block as their work area, as the assembly forms do:
// it holds neither the coefficients nor the row-pass results afterwards.
template <int Depth>
inline void idct_x86_put(uint8_t *dest, ptrdiff_t line_size, int16_t *block)
{
    constexpr IdctX86Consts k = idct_x86_consts<Depth>();
    __m128i y[8];
    idct_x86_rows<Depth>(block, y);
    for (int i = 0; i < 8; i++)
        _mm_store_si128(reinterpret_cast<__m128i *>(block + 8 * i), y[i]);
    if constexpr (Depth == 8) {
        for (int i = 0; i < 8; i++)
            _mm_storel_epi64(reinterpret_cast<__m128i *>(dest + i * line_size),
                             _mm_packus_epi16(y[i], y[i]));
    } else {
        assert(((reinterpret_cast<uintptr_t>(dest) | uintptr_t(line_size)) & 15) == 0);
        const __m128i hi = _mm_set1_epi16(k.max), lo = _mm_setzero_si128();
        for (int i = 0; i < 8; i++)
            _mm_store_si128(reinterpret_cast<__m128i *>(dest + i * line_size),
                            _mm_min_epi16(_mm_max_epi16(y[i], lo), hi));
    }
}

inline void idct_x86_add8(uint8_t *dest, ptrdiff_t line_size, int16_t *block)
{
    __m128i y[8];
    idct_x86_rows<8>(block, y);
    for (int i = 0; i < 8; i++)
        _mm_store_si128(reinterpret_cast<__m128i *>(block + 8 * i), y[i]);
    const __m128i z = _mm_setzero_si128();
    for (int i = 0; i < 8; i++) {
        uint8_t *d = dest + i * line_size;
        const __m128i p =
            _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(d)), z);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(d),
                         _mm_packus_epi16(_mm_adds_epi16(p, y[i]), z));
    }
}

} // namespace
