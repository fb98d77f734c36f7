// Internal to the x86 forward DCTs: the SSE2 transform up to its last
// row pass, leaving the coefficients in registers column by column (entry
// k, lane u = coefficient (u, k)). The quantisers take them there, so the
// levels land in the column-major order of the inverse transform with no
// transpose back. Anonymous namespace: each file keeps its own copy built
// for its instruction set.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "libnxcodec/dsp/x86/transpose_x86.h"

namespace {

constexpr int16_t kTg1 = 13036, kTg2 = 27146, kTg3 = -21746, kOc4 = 23170;

// T_g(0..7) with T(4) = T(0), rows of the groups 0..3.
constexpr int16_t kT[4][8] = {
    {16384, 22725, 21407, 19266, 16384, 12873, 8867, 4520},
    {22725, 31521, 29692, 26722, 22725, 17855, 12299, 6270},
    {21407, 29692, 27969, 25172, 21407, 16819, 11585, 5906},
    {19266, 26722, 25172, 22654, 19266, 15137, 10426, 5315},
};
constexpr int kGroupOfRow[8] = {0, 1, 2, 3, 0, 3, 2, 1};

// Output k of the row pass: Z_k = first pair . (c[0], c[1]) + second pair
// . (c[2], c[3]), with c given as (index into T, sign) per term.
struct Term {
    int8_t idx, sign;
};
constexpr Term kTerms[8][4] = {
    {{0, 1}, {0, 1}, {0, 1}, {0, 1}},     // Z0 on s
    {{1, 1}, {3, 1}, {5, 1}, {7, 1}},     // Z1 on d
    {{2, 1}, {6, 1}, {6, -1}, {2, -1}},   // Z2 on s
    {{3, 1}, {7, -1}, {1, -1}, {5, -1}},  // Z3 on d
    {{4, 1}, {4, -1}, {4, -1}, {4, 1}},   // Z4 on s
    {{5, 1}, {1, -1}, {7, 1}, {3, 1}},    // Z5 on d
    {{6, 1}, {2, -1}, {2, 1}, {6, -1}},   // Z6 on s
    {{7, 1}, {5, -1}, {3, 1}, {1, -1}},   // Z7 on d
};

// Per output, pair (0 or 1) and half (rows 0..3 or 4..7): lane pairs of
// coefficients for _mm_madd_epi16.
struct RowCoefs {
    alignas(16) int16_t c[8][2][2][8];
    constexpr RowCoefs() : c{}
    {
#pragma GCC unroll 8
        for (int k = 0; k < 8; k++)
            for (int pair = 0; pair < 2; pair++)
                for (int half = 0; half < 2; half++)
                    for (int lane = 0; lane < 4; lane++) {
                        const int g = kGroupOfRow[4 * half + lane];
                        for (int e = 0; e < 2; e++) {
                            const Term t = kTerms[k][2 * pair + e];
                            c[k][pair][half][2 * lane + e] = int16_t(t.sign * kT[g][t.idx]);
                        }
                    }
    }
};
constexpr RowCoefs kRowCoefs;

__m128i mh(__m128i p, int16_t c)
{
    return _mm_mulhi_epi16(p, _mm_set1_epi16(c));
}

__m128i coef(int k, int pair, int half)
{
    return _mm_load_si128(reinterpret_cast<const __m128i *>(kRowCoefs.c[k][pair][half]));
}

// The transform of a 16-byte aligned block, by columns.
[[gnu::always_inline]] inline void fdct8x8_by_columns(const int16_t *block, __m128i out[8])
{
    __m128i x[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; i++)
        x[i] = _mm_load_si128(reinterpret_cast<const __m128i *>(block + 8 * i));

    // Column pass, eight columns side by side.
    const __m128i one = _mm_set1_epi16(1);
    const __m128i tp07 = _mm_slli_epi16(_mm_adds_epi16(x[0], x[7]), 3);
    const __m128i tp16 = _mm_slli_epi16(_mm_adds_epi16(x[1], x[6]), 3);
    const __m128i tp25 = _mm_slli_epi16(_mm_adds_epi16(x[2], x[5]), 3);
    const __m128i tp34 = _mm_slli_epi16(_mm_adds_epi16(x[3], x[4]), 3);
    const __m128i tm07 = _mm_slli_epi16(_mm_subs_epi16(x[0], x[7]), 3);
    const __m128i tm16 = _mm_slli_epi16(_mm_subs_epi16(x[1], x[6]), 4);
    const __m128i tm25 = _mm_slli_epi16(_mm_subs_epi16(x[2], x[5]), 4);
    const __m128i tm34 = _mm_slli_epi16(_mm_subs_epi16(x[3], x[4]), 3);
    const __m128i a = _mm_subs_epi16(tp16, tp25), b = _mm_adds_epi16(tp16, tp25);
    const __m128i c = _mm_subs_epi16(tp07, tp34), d = _mm_adds_epi16(tp07, tp34);
    __m128i y[8];
    y[0] = _mm_adds_epi16(d, b);
    y[4] = _mm_subs_epi16(d, b);
    y[2] = _mm_or_si128(_mm_adds_epi16(mh(a, kTg2), c), one);
    y[6] = _mm_or_si128(_mm_subs_epi16(mh(c, kTg2), a), one);
    const __m128i p = _mm_or_si128(mh(_mm_adds_epi16(tm16, tm25), kOc4), one);
    const __m128i q = mh(_mm_subs_epi16(tm16, tm25), kOc4);
    const __m128i u = _mm_adds_epi16(tm34, q), v = _mm_subs_epi16(tm34, q);
    const __m128i w = _mm_subs_epi16(tm07, p), z = _mm_adds_epi16(tm07, p);
    y[1] = _mm_or_si128(_mm_adds_epi16(mh(u, kTg1), z), one);
    y[7] = _mm_subs_epi16(mh(z, kTg1), u);
    y[3] = _mm_subs_epi16(w, _mm_adds_epi16(mh(v, kTg3), v));
    y[5] = _mm_adds_epi16(_mm_adds_epi16(mh(w, kTg3), w), v);

    // Row pass: after the transpose y[i] holds entry i of every row, one
    // row per lane, each lane with its row's coefficient group.
    transpose8x8_epi16(y);
    __m128i s[4], df[4];
#pragma GCC unroll 8
    for (int i = 0; i < 4; i++) {
        s[i] = _mm_adds_epi16(y[i], y[7 - i]);
        df[i] = _mm_subs_epi16(y[i], y[7 - i]);
    }
    const __m128i sp[2][2] = {{_mm_unpacklo_epi16(s[0], s[1]), _mm_unpackhi_epi16(s[0], s[1])},
                              {_mm_unpacklo_epi16(s[2], s[3]), _mm_unpackhi_epi16(s[2], s[3])}};
    const __m128i dp[2][2] = {
        {_mm_unpacklo_epi16(df[0], df[1]), _mm_unpackhi_epi16(df[0], df[1])},
        {_mm_unpacklo_epi16(df[2], df[3]), _mm_unpackhi_epi16(df[2], df[3])}};
    const __m128i round = _mm_set1_epi32(65536);
#pragma GCC unroll 8
    for (int k = 0; k < 8; k++) {
        const auto &src = (k & 1) ? dp : sp;
        __m128i half[2];
#pragma GCC unroll 8
        for (int h = 0; h < 2; h++) {
            const __m128i zk = _mm_add_epi32(_mm_madd_epi16(src[0][h], coef(k, 0, h)),
                                             _mm_madd_epi16(src[1][h], coef(k, 1, h)));
            half[h] = _mm_srai_epi32(_mm_add_epi32(zk, round), 17);
        }
        out[k] = _mm_packs_epi32(half[0], half[1]);
    }
}

} // namespace
