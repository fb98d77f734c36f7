// H.264 8-bit loop-filter kernels on byte lanes: one unsigned byte lane
// per line, so a 16-line luma edge is one pass (16 lanes) and a chroma edge
// one pass in the low 8 lanes. Built once per instruction-set file (SSE2
// and AVX encodings).
//
// Nothing is widened. Means taken upward (avg) and downward (avg less the
// odd bit) and saturating adds replace the sums and clips of the portable
// filter with the same results:
// - the normal filter's delta is 161 + ((4 (q0 - p0) + (p1 - q1) + 4) >> 3)
//   built from three upward means, split into a positive and a negative
//   part of at most tc each (tc never exceeds 27, far from the 161 bias);
// - each weighted sum of the strong luma filter is a nest of means, exact
//   or one too large; the quotient's low bit, recomputed from the sum with
//   wrapping byte adds, tells which.
// A vertical edge loads its rows (8 or 4 samples) and transposes them into
// line registers; only the samples the filter may change are stored back
// (the strong luma filter rewrites whole p3..q3 rows). The tc array is read
// as its four bytes, never past them.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "libnxcodec/h264/h264dsp.h"

namespace {

// Per-line registers s[0..8) = p3 p2 p1 p0 q0 q1 q2 q3.
using Dbk8Lines = __m128i[8];

inline __m128i dbk8_absdiff(__m128i a, __m128i b)
{
    return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));
}

// Zero in the lanes where |a - b| <= t.
inline __m128i dbk8_over(__m128i a, __m128i b, __m128i t)
{
    return _mm_subs_epu8(dbk8_absdiff(a, b), t);
}

inline __m128i dbk8_zero_lanes(__m128i v)
{
    return _mm_cmpeq_epi8(v, _mm_setzero_si128());
}

// (a + b) >> 1 per byte.
inline __m128i dbk8_avg_down(__m128i a, __m128i b)
{
    return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
}

inline __m128i dbk8_merge(__m128i mask, __m128i now, __m128i old)
{
    return _mm_xor_si128(old, _mm_and_si128(_mm_xor_si128(now, old), mask));
}

// A threshold t as the byte limit t - 1 (|d| < t is |d| <= t - 1), clamped
// to the byte range: t <= 0 passes nothing (the caller returns first),
// t > 255 passes every difference.
inline int dbk8_limit(int t)
{
    return t > 256 ? 255 : t - 1;
}

// The lines that pass |p0 - q0| < alpha, |p1 - p0| < beta, |q1 - q0| < beta.
inline __m128i dbk8_decide(const Dbk8Lines s, __m128i alpha1, __m128i beta1)
{
    const __m128i over = _mm_or_si128(dbk8_over(s[3], s[4], alpha1),
                                      _mm_or_si128(dbk8_over(s[2], s[3], beta1), dbk8_over(s[5], s[4], beta1)));
    return dbk8_zero_lanes(over);
}

// The normal filter; tc holds each lane's tc0 (luma, negative = off) or
// tc0 + 1 (chroma, 0 = off). False, with nothing changed, where no line
// passes: on detailed pictures most luma edges have none, and the filter's
// arithmetic (and the caller's stores) are then skipped.
template <bool Luma>
[[gnu::always_inline]] inline bool dbk8_normal(Dbk8Lines s, int alpha, int beta, __m128i tc)
{
    const __m128i beta1 = _mm_set1_epi8(char(dbk8_limit(beta)));
    __m128i mask = dbk8_decide(s, _mm_set1_epi8(char(dbk8_limit(alpha))), beta1);
    mask = _mm_and_si128(mask, _mm_cmpgt_epi8(tc, _mm_set1_epi8(Luma ? -1 : 0)));
    if (!_mm_movemask_epi8(mask))
        return false;
    tc = _mm_and_si128(tc, mask);
    const __m128i p1 = s[2], p0 = s[3], q0 = s[4], q1 = s[5];
    if constexpr (Luma) {
        const __m128i p2 = s[1], q2 = s[6];
        const __m128i ap = _mm_and_si128(mask, dbk8_zero_lanes(dbk8_over(p2, p0, beta1)));
        const __m128i aq = _mm_and_si128(mask, dbk8_zero_lanes(dbk8_over(q2, q0, beta1)));
        // p1' = clip((p2 + ((p0 + q0 + 1) >> 1)) >> 1, p1 - tc0, p1 + tc0), tc0
        // forced to 0 where ap fails (p1 then stays); q1 likewise.
        const __m128i m = _mm_avg_epu8(p0, q0);
        const __m128i tp = _mm_and_si128(tc, ap), tq = _mm_and_si128(tc, aq);
        s[2] = _mm_min_epu8(_mm_max_epu8(dbk8_avg_down(p2, m), _mm_subs_epu8(p1, tp)), _mm_adds_epu8(p1, tp));
        s[5] = _mm_min_epu8(_mm_max_epu8(dbk8_avg_down(q2, m), _mm_subs_epu8(q1, tq)), _mm_adds_epu8(q1, tq));
        tc = _mm_sub_epi8(_mm_sub_epi8(tc, ap), aq);  // masks are -1: one each
    }
    // 161 + delta, from the p1 and q1 of before the call.
    const __m128i ones = _mm_set1_epi8(-1);
    __m128i t = _mm_avg_epu8(_mm_xor_si128(q1, ones), p1);  // 128 + floor((p1 - q1) / 2)
    t = _mm_avg_epu8(t, _mm_set1_epi8(3));                     // 66 + floor((p1 - q1) / 4)
    t = _mm_avg_epu8(t, _mm_and_si128(_mm_xor_si128(p0, q0), _mm_set1_epi8(1)));
    const __m128i d = _mm_adds_epu8(t, _mm_avg_epu8(_mm_xor_si128(p0, ones), q0));
    const __m128i bias = _mm_set1_epi8(char(161));
    const __m128i pos = _mm_min_epu8(_mm_subs_epu8(d, bias), tc);
    const __m128i neg = _mm_min_epu8(_mm_subs_epu8(bias, d), tc);
    s[3] = _mm_adds_epu8(_mm_subs_epu8(p0, neg), pos);
    s[4] = _mm_adds_epu8(_mm_subs_epu8(q0, pos), neg);
    return true;
}

// A nest of means `nest` (the quotient of `sum` >> shift or one more)
// made exact: `sum` is the rounded-up numerator with wrapping byte adds,
// whose bit `shift` is the exact quotient's low bit.
template <int Shift>
inline __m128i dbk8_exact(__m128i nest, __m128i sum)
{
    const __m128i low = _mm_and_si128(_mm_srli_epi16(sum, Shift), _mm_set1_epi8(1));
    return _mm_sub_epi8(nest, _mm_and_si128(_mm_xor_si128(nest, low), _mm_set1_epi8(1)));
}

// The strong filter of one side: a = p (or q) side samples a0..a3, b0, b1
// the first two of the other side. Returns the new a0, a1, a2 in n[0..3)
// for the lanes of `strong` and the weak a0 elsewhere in `mask`.
[[gnu::always_inline]] inline void dbk8_strong_side(__m128i a0, __m128i a1, __m128i a2, __m128i a3, __m128i b0,
                                                    __m128i b1, __m128i mask, __m128i strong, __m128i beta1,
                                                    __m128i n[3])
{
    const __m128i side = _mm_and_si128(strong, dbk8_zero_lanes(dbk8_over(a2, a0, beta1)));
    const __m128i two = _mm_set1_epi8(2), four = _mm_set1_epi8(4);
    const __m128i mab = _mm_avg_epu8(a0, b0);
    const __m128i s4 = _mm_add_epi8(_mm_add_epi8(a2, a1), _mm_add_epi8(a0, b0));
    // a1' = (a2 + a1 + a0 + b0 + 2) >> 2
    const __m128i n1 = dbk8_exact<2>(_mm_avg_epu8(_mm_avg_epu8(a2, a1), mab), _mm_add_epi8(s4, two));
    // a0' = (a2 + 2 a1 + 2 a0 + 2 b0 + b1 + 4) >> 3
    const __m128i s0 = _mm_add_epi8(_mm_add_epi8(s4, _mm_add_epi8(a1, b1)), _mm_add_epi8(_mm_add_epi8(a0, b0), four));
    const __m128i n0 = dbk8_exact<3>(_mm_avg_epu8(_mm_avg_epu8(_mm_avg_epu8(a2, b1), a1), mab), s0);
    // a2' = (2 a3 + 3 a2 + a1 + a0 + b0 + 4) >> 3
    const __m128i a32 = _mm_add_epi8(a3, a2);
    const __m128i s2 = _mm_add_epi8(_mm_add_epi8(_mm_add_epi8(a32, a32), s4), four);
    const __m128i n2 = dbk8_exact<3>(_mm_avg_epu8(_mm_avg_epu8(a3, a2), n1), s2);
    // Weak: a0' = (2 a1 + a0 + b1 + 2) >> 2
    const __m128i w0 = _mm_avg_epu8(dbk8_avg_down(a0, b1), a1);
    n[0] = dbk8_merge(side, n0, dbk8_merge(mask, w0, a0));
    n[1] = dbk8_merge(side, n1, a1);
    n[2] = dbk8_merge(side, n2, a2);
}

// The filter of boundary strength 4: luma strong (or weak where
// |p0 - q0| >= (alpha >> 2) + 2 or the side's |x2 - x0| >= beta), chroma weak.
// False, with nothing changed, where no line passes.
template <bool Luma>
[[gnu::always_inline]] inline bool dbk8_intra(Dbk8Lines s, int alpha, int beta)
{
    const __m128i beta1 = _mm_set1_epi8(char(dbk8_limit(beta)));
    const __m128i mask = dbk8_decide(s, _mm_set1_epi8(char(dbk8_limit(alpha))), beta1);
    if (!_mm_movemask_epi8(mask))
        return false;
    if constexpr (Luma) {
        const int a = alpha > 255 ? 255 : alpha;  // (a >> 2) + 2 caps at 65: any larger alpha passes all
        const __m128i strong =
            _mm_and_si128(mask, dbk8_zero_lanes(dbk8_over(s[3], s[4], _mm_set1_epi8(char((a >> 2) + 1)))));
        __m128i np[3], nq[3];
        dbk8_strong_side(s[3], s[2], s[1], s[0], s[4], s[5], mask, strong, beta1, np);
        dbk8_strong_side(s[4], s[5], s[6], s[7], s[3], s[2], mask, strong, beta1, nq);
#pragma GCC unroll 16
        for (int i = 0; i < 3; i++) {
            s[3 - i] = np[i];
            s[4 + i] = nq[i];
        }
    } else {
        const __m128i p1 = s[2], p0 = s[3], q0 = s[4], q1 = s[5];
        s[3] = dbk8_merge(mask, _mm_avg_epu8(dbk8_avg_down(p0, q1), p1), p0);
        s[4] = dbk8_merge(mask, _mm_avg_epu8(dbk8_avg_down(q0, p1), q1), q0);
    }
    return true;
}

// tc bytes spread over their lines: 16 lines (4 per entry) or 8 (2 each).
template <int Lines>
inline __m128i dbk8_tc(const int8_t *tc)
{
    int32_t w;
    std::memcpy(&w, tc, 4);
    const __m128i v = _mm_cvtsi32_si128(w);
    const __m128i v2 = _mm_unpacklo_epi8(v, v);
    if constexpr (Lines == 16)
        return _mm_unpacklo_epi16(v2, v2);
    return v2;
}

// A chroma pair's tc (Cb's 8 lines, then Cr's) from its four bytes.
inline __m128i dbk8_pair_tc(const int8_t *tc)
{
    const __m128i x = dbk8_tc<8>(tc);
    return _mm_unpacklo_epi64(x, x);
}

// The tc of a macroblock direction's edges, looked up from their bS: byte
// 4 e + i is segment i of edge e, from row t->tc[e != 0]. With SSSE3 one
// shuffle of the two 8-byte rows does every lookup.
struct Dbk8EdgeTc {
#if defined(__SSSE3__)
    __m128i packed;

    Dbk8EdgeTc(const KRH264DeblockMBThresholds *t, const int16_t bs[4][4])
    {
        // A row at a time: the callers have just stored the rows one by one,
        // and a load across two of those stores would wait for them.
        auto row = [bs](int e) { return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(bs[e])); };
        const __m128i seven = _mm_set1_epi16(7);
        const __m128i lo = _mm_and_si128(_mm_unpacklo_epi64(row(0), row(1)), seven);
        const __m128i hi = _mm_and_si128(_mm_unpacklo_epi64(row(2), row(3)), seven);
        // Edge 0 indexes the first row (bytes 0..7), the others the second.
        const __m128i index = _mm_add_epi8(_mm_packus_epi16(lo, hi),
                                           _mm_setr_epi8(0, 0, 0, 0, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8));
        const __m128i rows = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(t->tc[0])),
                                                _mm_loadl_epi64(reinterpret_cast<const __m128i *>(t->tc[1])));
        packed = _mm_shuffle_epi8(rows, index);
    }

    // Edge e's tc over 16 lines, 4 per segment.
    __m128i luma(int e) const
    {
        const __m128i spread = _mm_setr_epi8(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3);
        return _mm_shuffle_epi8(packed, _mm_add_epi8(spread, _mm_set1_epi8(char(4 * e))));
    }

    // Edge e's tc over Cb's 8 lines and Cr's 8, 2 per segment.
    __m128i chroma(int e) const
    {
        const __m128i spread = _mm_setr_epi8(0, 0, 1, 1, 2, 2, 3, 3, 0, 0, 1, 1, 2, 2, 3, 3);
        return _mm_shuffle_epi8(packed, _mm_add_epi8(spread, _mm_set1_epi8(char(4 * e))));
    }
#else
    int8_t packed[4][4];

    Dbk8EdgeTc(const KRH264DeblockMBThresholds *t, const int16_t bs[4][4])
    {
        for (int e = 0; e < 4; e++)
            kr_h264_deblock_edge_tc(packed[e], t->tc[e != 0], bs[e]);
    }

    __m128i luma(int e) const { return dbk8_tc<16>(packed[e]); }

    __m128i chroma(int e) const { return dbk8_pair_tc(packed[e]); }
#endif
};

// ---- Loads and stores. Lines across a horizontal edge are rows: 16 or 8
// samples of row i - 4 in s[i].

template <int Lanes>
inline __m128i dbk8_load_row(const uint8_t *p)
{
    if constexpr (Lanes == 16)
        return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
}

template <int Lanes>
inline void dbk8_store_row(uint8_t *p, __m128i v)
{
    if constexpr (Lanes == 16)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
    else
        _mm_storel_epi64(reinterpret_cast<__m128i *>(p), v);
}

// s[First .. Last) from rows First - 4 .. Last - 5.
template <int Lanes, int First, int Last>
inline void dbk8_load_rows(Dbk8Lines s, const uint8_t *pix, ptrdiff_t stride)
{
#pragma GCC unroll 16
    for (int i = First; i < Last; i++)
        s[i] = dbk8_load_row<Lanes>(pix + (i - 4) * stride);
}

template <int Lanes, int First, int Last>
inline void dbk8_store_rows(const Dbk8Lines s, uint8_t *pix, ptrdiff_t stride)
{
#pragma GCC unroll 16
    for (int i = First; i < Last; i++)
        dbk8_store_row<Lanes>(pix + (i - 4) * stride, s[i]);
}

// Per-group halves c[g][k] (the 8 lines of row group g) joined into line
// registers out[2 k], out[2 k + 1]: the two groups side by side for 16
// rows, the one group's halves spread for 8.
template <int Rows, int N>
[[gnu::always_inline]] inline void dbk8_join_groups(__m128i *out, const __m128i (&c)[2][N])
{
#pragma GCC unroll 16
    for (int k = 0; k < N; k++) {
        if constexpr (Rows == 16) {
            out[2 * k] = _mm_unpacklo_epi64(c[0][k], c[1][k]);
            out[2 * k + 1] = _mm_unpackhi_epi64(c[0][k], c[1][k]);
        } else {
            out[2 * k] = c[0][k];
            out[2 * k + 1] = _mm_unpackhi_epi64(c[0][k], c[0][k]);
        }
    }
}

// ---- Lines across a vertical edge are columns. The 8 samples from p on of
// Rows rows (16 or 8; rows 8..15 from p8) transposed into s[0..8).
template <int Rows>
[[gnu::always_inline]] inline void dbk8_load_cols8(Dbk8Lines s, const uint8_t *p, const uint8_t *p8, ptrdiff_t stride)
{
    // Per group of 8 rows: pairs of rows interleaved, then pairs of pairs:
    // c[g][k] holds columns 2k and 2k + 1 of the group's rows as two halves.
    __m128i c[2][4];
#pragma GCC unroll 16
    for (int g = 0; g < Rows / 8; g++) {
        __m128i a[4];
#pragma GCC unroll 16
        for (int k = 0; k < 4; k++) {
            const uint8_t *r = (g ? p8 : p) + 2 * k * stride;
            a[k] = _mm_unpacklo_epi8(dbk8_load_row<8>(r), dbk8_load_row<8>(r + stride));
        }
        const __m128i b0 = _mm_unpacklo_epi16(a[0], a[1]), b1 = _mm_unpackhi_epi16(a[0], a[1]);
        const __m128i b2 = _mm_unpacklo_epi16(a[2], a[3]), b3 = _mm_unpackhi_epi16(a[2], a[3]);
        c[g][0] = _mm_unpacklo_epi32(b0, b2);
        c[g][1] = _mm_unpackhi_epi32(b0, b2);
        c[g][2] = _mm_unpacklo_epi32(b1, b3);
        c[g][3] = _mm_unpackhi_epi32(b1, b3);
    }
    dbk8_join_groups<Rows>(s, c);
}

// Rows' 8 samples p3..q3 of a luma edge.
template <int Rows>
[[gnu::always_inline]] inline void dbk8_load_cols8(Dbk8Lines s, const uint8_t *pix, ptrdiff_t stride)
{
    dbk8_load_cols8<Rows>(s, pix - 4, pix - 4 + 8 * stride, stride);
}

// The 4 samples from p on of Rows rows, transposed into c[0..4); rows 8..15
// start at p8 (p + 8 stride for one block, the other plane's for a pair).
template <int Rows>
[[gnu::always_inline]] inline void dbk8_load_cols4(__m128i c4[4], const uint8_t *p, const uint8_t *p8,
                                                   ptrdiff_t stride)
{
    auto row = [&](int i) {
        int32_t w;
        std::memcpy(&w, (i < 8 ? p + i * stride : p8 + (i - 8) * stride), 4);
        return _mm_cvtsi32_si128(w);
    };
    // c[g][0]: columns 0, 1 of the group's 8 rows; c[g][1]: columns 2, 3.
    __m128i c[2][2];
#pragma GCC unroll 16
    for (int g = 0; g < Rows / 8; g++) {
        __m128i a[4];
#pragma GCC unroll 16
        for (int k = 0; k < 4; k++)
            a[k] = _mm_unpacklo_epi8(row(8 * g + 2 * k), row(8 * g + 2 * k + 1));
        const __m128i b0 = _mm_unpacklo_epi16(a[0], a[1]), b1 = _mm_unpacklo_epi16(a[2], a[3]);
        c[g][0] = _mm_unpacklo_epi32(b0, b1);
        c[g][1] = _mm_unpackhi_epi32(b0, b1);
    }
    dbk8_join_groups<Rows>(c4, c);
}

// Four rows of 4 bytes (the dwords of v) stored from p on.
inline void dbk8_store4x4(uint8_t *p, ptrdiff_t stride, __m128i v)
{
    const uint64_t lo = uint64_t(_mm_cvtsi128_si64(v));
    const uint64_t hi = uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v)));
    const uint32_t w[4] = {uint32_t(lo), uint32_t(lo >> 32), uint32_t(hi), uint32_t(hi >> 32)};
#pragma GCC unroll 16
    for (int i = 0; i < 4; i++)
        std::memcpy(p + i * stride, &w[i], 4);
}

// c[0..4) back into 4 samples from p on of Rows rows (rows 8..15 from p8).
template <int Rows>
[[gnu::always_inline]] inline void dbk8_store_cols4(const __m128i c[4], uint8_t *p, uint8_t *p8, ptrdiff_t stride)
{
    const __m128i x0 = _mm_unpacklo_epi8(c[0], c[1]), y0 = _mm_unpacklo_epi8(c[2], c[3]);
    dbk8_store4x4(p, stride, _mm_unpacklo_epi16(x0, y0));
    dbk8_store4x4(p + 4 * stride, stride, _mm_unpackhi_epi16(x0, y0));
    if constexpr (Rows == 16) {
        const __m128i x1 = _mm_unpackhi_epi8(c[0], c[1]), y1 = _mm_unpackhi_epi8(c[2], c[3]);
        dbk8_store4x4(p8, stride, _mm_unpacklo_epi16(x1, y1));
        dbk8_store4x4(p8 + 4 * stride, stride, _mm_unpackhi_epi16(x1, y1));
    }
}

// s[0..8) back into 8 samples from p on of Rows rows (rows 8..15 from p8).
template <int Rows>
[[gnu::always_inline]] inline void dbk8_store_cols8(const Dbk8Lines s, uint8_t *p, uint8_t *p8, ptrdiff_t stride)
{
#pragma GCC unroll 16
    for (int g = 0; g < Rows / 8; g++) {
        __m128i a[4];
#pragma GCC unroll 16
        for (int k = 0; k < 4; k++)
            a[k] = g ? _mm_unpackhi_epi8(s[2 * k], s[2 * k + 1]) : _mm_unpacklo_epi8(s[2 * k], s[2 * k + 1]);
        const __m128i b0 = _mm_unpacklo_epi16(a[0], a[1]), b1 = _mm_unpackhi_epi16(a[0], a[1]);
        const __m128i b2 = _mm_unpacklo_epi16(a[2], a[3]), b3 = _mm_unpackhi_epi16(a[2], a[3]);
        const __m128i r[4] = {_mm_unpacklo_epi32(b0, b2), _mm_unpackhi_epi32(b0, b2), _mm_unpacklo_epi32(b1, b3),
                              _mm_unpackhi_epi32(b1, b3)};
#pragma GCC unroll 16
        for (int k = 0; k < 4; k++) {
            uint8_t *row = (g ? p8 : p) + 2 * k * stride;
            _mm_storel_epi64(reinterpret_cast<__m128i *>(row), r[k]);
            _mm_storel_epi64(reinterpret_cast<__m128i *>(row + stride), _mm_unpackhi_epi64(r[k], r[k]));
        }
    }
}

// p3..q3 of a luma edge back into Rows rows.
template <int Rows>
[[gnu::always_inline]] inline void dbk8_store_cols8(const Dbk8Lines s, uint8_t *pix, ptrdiff_t stride)
{
    dbk8_store_cols8<Rows>(s, pix - 4, pix - 4 + 8 * stride, stride);
}

// ---- Members' bodies.

// One edge of `Lines` lines (Vertical: across a vertical edge), the normal
// filter with tc0 or (Intra) the filter of boundary strength 4. Luma reads
// p2..q2 (normal) or p3..q3 (strong), chroma p1..q1.
// tc: each line's tc (see dbk8_normal), unused by the intra filter.
template <bool Luma, bool Vertical, int Lines, bool Intra>
[[gnu::always_inline]] inline void h264_deblock8_edge_x86(uint8_t *pix, ptrdiff_t stride, int alpha, int beta,
                                                          __m128i tc)
{
    if (alpha <= 0 || beta <= 0)
        return;
    constexpr int K = Luma ? (Intra ? 4 : 3) : 2;  // samples read on each side
    constexpr int W = Luma ? (Intra ? 3 : 2) : 1;  // samples written on each side
    Dbk8Lines s;
    if constexpr (!Vertical)
        dbk8_load_rows<Lines, 4 - K, 4 + K>(s, pix, stride);
    else if constexpr (Luma)
        dbk8_load_cols8<Lines>(s, pix, stride);
    else
        dbk8_load_cols4<Lines>(s + 2, pix - 2, pix - 2 + 8 * stride, stride);
    bool changed;
    if constexpr (Intra)
        changed = dbk8_intra<Luma>(s, alpha, beta);
    else
        changed = dbk8_normal<Luma>(s, alpha, beta, tc);
    if (!changed)
        return;
    if constexpr (!Vertical)
        dbk8_store_rows<Lines, 4 - W, 4 + W>(s, pix, stride);
    else if constexpr (Luma && Intra)
        dbk8_store_cols8<Lines>(s, pix, stride);  // whole p3..q3 rows
    else
        dbk8_store_cols4<Lines>(s + 2, pix - 2, pix - 2 + 8 * stride, stride);
}

template <bool Luma, bool Vertical, int Lines>
void h264_deblock8_x86(uint8_t *pix, ptrdiff_t stride, int alpha, int beta, const int8_t *tc0)
{
    h264_deblock8_edge_x86<Luma, Vertical, Lines, false>(pix, stride, alpha, beta, dbk8_tc<Lines>(tc0));
}

template <bool Luma, bool Vertical, int Lines>
void h264_deblock8_intra_x86(uint8_t *pix, ptrdiff_t stride, int alpha, int beta)
{
    h264_deblock8_edge_x86<Luma, Vertical, Lines, true>(pix, stride, alpha, beta, _mm_setzero_si128());
}

// A 4:2:0 chroma edge of both planes in one pass: Cb's 8 lines in lanes
// 0..7, Cr's in lanes 8..15 (one QP, so one alpha, beta and tc; tc holds
// each lane's, unused by the intra filter).
template <bool Intra, bool Vertical>
[[gnu::always_inline]] inline void h264_deblock8_chroma_pair_x86(uint8_t *cb, uint8_t *cr, ptrdiff_t stride, int alpha,
                                                                 int beta, __m128i tc)
{
    if (alpha <= 0 || beta <= 0)
        return;
    Dbk8Lines s;
    if constexpr (Vertical) {
        dbk8_load_cols4<16>(s + 2, cb - 2, cr - 2, stride);
    } else {
#pragma GCC unroll 4
        for (int i = 2; i < 6; i++)
            s[i] = _mm_unpacklo_epi64(dbk8_load_row<8>(cb + (i - 4) * stride), dbk8_load_row<8>(cr + (i - 4) * stride));
    }
    bool changed;
    if constexpr (Intra) {
        changed = dbk8_intra<false>(s, alpha, beta);
    } else {
        changed = dbk8_normal<false>(s, alpha, beta, tc);
    }
    if (!changed)
        return;
    if constexpr (Vertical) {
        dbk8_store_cols4<16>(s + 2, cb - 2, cr - 2, stride);
    } else {
#pragma GCC unroll 2
        for (int i = 3; i < 5; i++) {
            _mm_storel_epi64(reinterpret_cast<__m128i *>(cb + (i - 4) * stride), s[i]);
            _mm_storel_epi64(reinterpret_cast<__m128i *>(cr + (i - 4) * stride), _mm_unpackhi_epi64(s[i], s[i]));
        }
    }
}

// Both chroma edges of one direction of a 4:2:0 macroblock (columns or rows
// 0 and 4). Across vertical edges in one pass: the 8 samples -2..5 across
// them of Cb's 8 rows in lanes 0..7 and Cr's in lanes 8..15, loaded and
// transposed once. Edge 0 takes alpha[0], beta[0] and tc[0] (the strong
// filter where bit 4 of `edges` is set), the inner edge the others. A
// single edge goes to the pair kernel (without bit 0 samples -2..-1 are not
// touched), and so do horizontal edges, one after the other: rows need no
// transposing, and loading all eight at once gained nothing.
template <bool Vertical>
inline void h264_deblock8_chroma_mb_x86(uint8_t *cb, uint8_t *cr, ptrdiff_t stride, const KRH264DeblockMBThresholds *t,
                                        const int16_t bs[4][4], int edges)
{
    const ptrdiff_t inner = Vertical ? 4 : 4 * stride;
    const int *alpha = t->alpha, *beta = t->beta;
    const Dbk8EdgeTc tc(t, bs);
    if (!Vertical || (edges & 3) != 3) {
        if (edges & 1) {
            if (edges & 16)
                h264_deblock8_chroma_pair_x86<true, Vertical>(cb, cr, stride, alpha[0], beta[0], _mm_setzero_si128());
            else
                h264_deblock8_chroma_pair_x86<false, Vertical>(cb, cr, stride, alpha[0], beta[0], tc.chroma(0));
        }
        if (edges & 2)
            h264_deblock8_chroma_pair_x86<false, Vertical>(cb + inner, cr + inner, stride, alpha[1], beta[1],
                                                           tc.chroma(2));
        return;
    }
    // v[2 + i]: sample i - 2 of every line; v[0] and v[1] are never read
    // (the chroma filter reads p1..q1 only).
    __m128i v[10];
    v[0] = v[1] = _mm_setzero_si128();
    dbk8_load_cols8<16>(v + 2, cb - 2, cr - 2, stride);
    bool outer_done = false, inner_done = false;
    if (alpha[0] > 0 && beta[0] > 0)
        outer_done = (edges & 16) ? dbk8_intra<false>(v, alpha[0], beta[0])
                                  : dbk8_normal<false>(v, alpha[0], beta[0], tc.chroma(0));
    if (alpha[1] > 0 && beta[1] > 0)
        inner_done = dbk8_normal<false>(v + 4, alpha[1], beta[1], tc.chroma(2));
    if (outer_done || inner_done)
        dbk8_store_cols8<16>(v + 2, cb - 2, cr - 2, stride);
}

// 16 registers of 16 bytes transposed by four rounds of interleaves (bytes,
// words, dwords, qwords) of registers i and i + 8. The rounds leave the
// lanes in bit-reversed order, so the rows go in bit-reversed: register
// dbk8_rev(i) holds row i, and the result is in order.
constexpr int dbk8_rev(int i)
{
    return ((i & 1) << 3) | ((i & 2) << 1) | ((i & 4) >> 1) | ((i & 8) >> 3);
}

template <int Round>
inline __m128i dbk8_interleave(__m128i a, __m128i b, bool high)
{
    if constexpr (Round == 0)
        return high ? _mm_unpackhi_epi8(a, b) : _mm_unpacklo_epi8(a, b);
    else if constexpr (Round == 1)
        return high ? _mm_unpackhi_epi16(a, b) : _mm_unpacklo_epi16(a, b);
    else if constexpr (Round == 2)
        return high ? _mm_unpackhi_epi32(a, b) : _mm_unpacklo_epi32(a, b);
    else
        return high ? _mm_unpackhi_epi64(a, b) : _mm_unpacklo_epi64(a, b);
}

template <int Round>
[[gnu::always_inline]] inline void dbk8_transpose_round(__m128i r[16])
{
    __m128i t[16];
#pragma GCC unroll 16
    for (int i = 0; i < 8; i++) {
        t[2 * i] = dbk8_interleave<Round>(r[i], r[i + 8], false);
        t[2 * i + 1] = dbk8_interleave<Round>(r[i], r[i + 8], true);
    }
#pragma GCC unroll 16
    for (int i = 0; i < 16; i++)
        r[i] = t[i];
}

[[gnu::always_inline]] inline void dbk8_transpose16(__m128i r[16])
{
    dbk8_transpose_round<0>(r);
    dbk8_transpose_round<1>(r);
    dbk8_transpose_round<2>(r);
    dbk8_transpose_round<3>(r);
}

#if defined(__AVX2__)
// The 16 x 16 transpose with rows i and i + 8 in the two 128-bit lanes of
// y[i]: three rounds of in-lane interleaves transpose both groups of 8 rows
// at once, and a qword permute joins the two halves of each column, so that
// d[k] holds columns 2 k (low lane) and 2 k + 1 (high lane): 32 shuffles
// and 8 lane moves each way where the 16-register network takes 64.
[[gnu::always_inline]] inline void dbk8_transpose16_lanes(const __m256i y[8], __m256i d[8])
{
    __m256i a[8], b[8];
#pragma GCC unroll 4
    for (int k = 0; k < 4; k++) {
        a[2 * k] = _mm256_unpacklo_epi8(y[2 * k], y[2 * k + 1]);
        a[2 * k + 1] = _mm256_unpackhi_epi8(y[2 * k], y[2 * k + 1]);
    }
    // b[0..3]: columns 0-3 and 4-7 of rows 0-3, then of rows 4-7; b[4..7]
    // the same of columns 8-15.
#pragma GCC unroll 2
    for (int h = 0; h < 2; h++) {
        b[4 * h] = _mm256_unpacklo_epi16(a[h], a[h + 2]);
        b[4 * h + 1] = _mm256_unpackhi_epi16(a[h], a[h + 2]);
        b[4 * h + 2] = _mm256_unpacklo_epi16(a[h + 4], a[h + 6]);
        b[4 * h + 3] = _mm256_unpackhi_epi16(a[h + 4], a[h + 6]);
    }
#pragma GCC unroll 4
    for (int k = 0; k < 4; k++) {
        const int lo = 4 * (k >> 1) + (k & 1);  // rows 0-3 of the column group; rows 4-7 two further
        const __m256i c0 = _mm256_unpacklo_epi32(b[lo], b[lo + 2]);
        const __m256i c1 = _mm256_unpackhi_epi32(b[lo], b[lo + 2]);
        d[2 * k] = _mm256_permute4x64_epi64(c0, _MM_SHUFFLE(3, 1, 2, 0));
        d[2 * k + 1] = _mm256_permute4x64_epi64(c1, _MM_SHUFFLE(3, 1, 2, 0));
    }
}

// 16 rows of 16 samples from pix on as column registers c[0..16) (one lane
// per row).
[[gnu::always_inline]] inline void dbk8_load_block16(__m128i c[16], const uint8_t *pix, ptrdiff_t stride)
{
    __m256i y[8], d[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; i++)
        y[i] = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(pix + i * stride))),
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(pix + (i + 8) * stride)), 1);
    dbk8_transpose16_lanes(y, d);
#pragma GCC unroll 8
    for (int k = 0; k < 8; k++) {
        c[2 * k] = _mm256_castsi256_si128(d[k]);
        c[2 * k + 1] = _mm256_extracti128_si256(d[k], 1);
    }
}

// Column registers c[0..16) back into 16 rows of 16 samples from pix on.
[[gnu::always_inline]] inline void dbk8_store_block16(const __m128i c[16], uint8_t *pix, ptrdiff_t stride)
{
    __m256i y[8], d[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; i++)
        y[i] = _mm256_inserti128_si256(_mm256_castsi128_si256(c[i]), c[i + 8], 1);
    dbk8_transpose16_lanes(y, d);
#pragma GCC unroll 8
    for (int k = 0; k < 8; k++) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(pix + 2 * k * stride), _mm256_castsi256_si128(d[k]));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(pix + (2 * k + 1) * stride), _mm256_extracti128_si256(d[k], 1));
    }
}
#else
[[gnu::always_inline]] inline void dbk8_load_block16(__m128i c[16], const uint8_t *pix, ptrdiff_t stride)
{
    __m128i r[16];
#pragma GCC unroll 16
    for (int i = 0; i < 16; i++)
        r[dbk8_rev(i)] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(pix + i * stride));
    dbk8_transpose16(r);
#pragma GCC unroll 16
    for (int k = 0; k < 16; k++)
        c[k] = r[k];
}

[[gnu::always_inline]] inline void dbk8_store_block16(const __m128i c[16], uint8_t *pix, ptrdiff_t stride)
{
    __m128i r[16];
#pragma GCC unroll 16
    for (int k = 0; k < 16; k++)
        r[dbk8_rev(k)] = c[k];
    dbk8_transpose16(r);
#pragma GCC unroll 16
    for (int i = 0; i < 16; i++)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(pix + i * stride), r[i]);
}
#endif

// The vertical luma edges of a macroblock in one pass: its 16 rows (and the
// 4 samples left of them when edge 0 is filtered) transposed once into
// column registers, the edges filtered in order on those, and the rows
// transposed back and stored whole. Each row is loaded and stored once, so
// the edges never reload samples that the previous edge has just stored.
inline void h264_deblock8_luma_mb_x86(uint8_t *pix, ptrdiff_t stride, const KRH264DeblockMBThresholds *t,
                                      const int16_t bs[4][4], int edges)
{
    const int *alpha = t->alpha, *beta = t->beta;
    const Dbk8EdgeTc tc(t, bs);
    __m128i c[20];  // columns -4 .. 15, one lane per row
    const bool left = edges & 1;
    if (left)
        dbk8_load_cols4<16>(c, pix - 4, pix - 4 + 8 * stride, stride);
    else
        c[0] = c[1] = c[2] = c[3] = _mm_setzero_si128();  // never used nor stored
    dbk8_load_block16(c + 4, pix, stride);
    // Bit e: edge e changed samples. Where none did (most edges of
    // detailed pictures), nothing is transposed back nor stored.
    int changed = 0;
#pragma GCC unroll 4
    for (int e = 0; e < 4; e++) {
        const int k = e != 0;
        if (!(edges >> e & 1) || alpha[k] <= 0 || beta[k] <= 0)
            continue;
        bool done;
        if (e == 0 && (edges & 16))
            done = dbk8_intra<true>(c, alpha[0], beta[0]);
        else
            done = dbk8_normal<true>(c + 4 * e, alpha[k], beta[k], tc.luma(e));
        changed |= int(done) << e;
    }
    if (!changed)
        return;
    dbk8_store_block16(c + 4, pix, stride);
    if (changed & 1)
        dbk8_store_cols4<16>(c, pix - 4, pix - 4 + 8 * stride, stride);
}

// The horizontal luma edges of a macroblock in one call. Each edge loads
// its own rows (those the edge before has just stored come straight from
// the store buffer) and stores them only where it changed a sample: keeping
// all 20 rows in registers spilled, and loaded rows no edge in the mask
// needed.
inline void h264_deblock8_luma_mb_rows_x86(uint8_t *pix, ptrdiff_t stride, const KRH264DeblockMBThresholds *t,
                                           const int16_t bs[4][4], int edges)
{
    const Dbk8EdgeTc tc(t, bs);
    if (edges & 1) {
        if (edges & 16)
            h264_deblock8_edge_x86<true, false, 16, true>(pix, stride, t->alpha[0], t->beta[0], _mm_setzero_si128());
        else
            h264_deblock8_edge_x86<true, false, 16, false>(pix, stride, t->alpha[0], t->beta[0], tc.luma(0));
    }
#pragma GCC unroll 4
    for (int e = 1; e < 4; e++)
        if (edges >> e & 1)
            h264_deblock8_edge_x86<true, false, 16, false>(pix + 4 * e * stride, stride, t->alpha[1], t->beta[1],
                                                           tc.luma(e));
}

} // namespace
