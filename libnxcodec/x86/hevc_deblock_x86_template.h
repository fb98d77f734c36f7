// HEVC luma and chroma deblocking of one 8-line edge piece on x86, one
// template per kernel over the depth and the edge direction, compiled by
// each ISA file with its own instruction set (internal linkage).
//
// The 8 lines are 8 lanes of 16 bits (a vertical edge is transposed in
// registers); the per-segment decisions are taken on the four decision
// lines, then turn into lane masks. Nothing is stored when no segment is
// filtered; otherwise the whole window is written back, unchanged samples
// with their own values. The skip bytes are not read: the decoder calls
// the portable _ref slots for edges that have them set.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "libnxcodec/x86/transpose_x86.h"
#include "libnxutil/nxassert.h"

namespace {

[[gnu::always_inline]] inline __m128i hevc_abs16(__m128i v)
{
#if defined(__SSSE3__)
    return _mm_abs_epi16(v);
#else
    return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v));
#endif
}

[[gnu::always_inline]] inline __m128i hevc_clip16(__m128i v, __m128i lo, __m128i hi)
{
    return _mm_min_epi16(_mm_max_epi16(v, lo), hi);
}

[[gnu::always_inline]] inline __m128i hevc_blend(__m128i mask, __m128i a, __m128i b)
{
    return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}

// Lanes 0..3 from segment 0, 4..7 from segment 1.
[[gnu::always_inline]] inline __m128i hevc_segments(int v0, int v1)
{
    return _mm_unpacklo_epi64(_mm_set1_epi16(int16_t(v0)), _mm_set1_epi16(int16_t(v1)));
}

// Lane L of each segment (L = 0..3) over the segment's four lanes.
template <int L>
[[gnu::always_inline]] inline __m128i hevc_segment_lane(__m128i x)
{
    return _mm_shufflehi_epi16(_mm_shufflelo_epi16(x, L * 0x55), L * 0x55);
}

// 8 samples (bytes widened, or 16-bit words) of a row as 8 words.
template <int Depth>
[[gnu::always_inline]] inline __m128i hevc_load8(const uint8_t *p)
{
    if constexpr (Depth == 8)
        return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)), _mm_setzero_si128());
    else
        return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

// Clamps words to the depth's range; depth 8 narrows with unsigned
// saturation when it stores instead.
template <int Depth>
[[gnu::always_inline]] inline __m128i hevc_clamp(__m128i v)
{
    if constexpr (Depth == 8)
        return v;
    else
        return hevc_clip16(v, _mm_setzero_si128(), _mm_set1_epi16(int16_t((1 << Depth) - 1)));
}

// Stores 8 words as samples (bytes with unsigned saturation at depth 8).
template <int Depth>
[[gnu::always_inline]] inline void hevc_store8(uint8_t *p, __m128i v)
{
    if constexpr (Depth == 8)
        _mm_storel_epi64(reinterpret_cast<__m128i *>(p), _mm_packus_epi16(v, v));
    else
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
}

// 4 samples of a row as the low 4 words.
template <int Depth>
[[gnu::always_inline]] inline __m128i hevc_load4(const uint8_t *p)
{
    if constexpr (Depth == 8) {
        int32_t w;
        std::memcpy(&w, p, 4);
        return _mm_unpacklo_epi8(_mm_cvtsi32_si128(w), _mm_setzero_si128());
    } else {
        return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
    }
}

// Two rows of 4 words (low and high half of v) as samples.
template <int Depth>
[[gnu::always_inline]] inline void hevc_store4x2(uint8_t *p, ptrdiff_t stride, __m128i v)
{
    if constexpr (Depth == 8) {
        const __m128i b = _mm_packus_epi16(v, v);
        const int32_t lo = _mm_cvtsi128_si32(b), hi = _mm_cvtsi128_si32(_mm_srli_si128(b, 4));
        std::memcpy(p, &lo, 4);
        std::memcpy(p + stride, &hi, 4);
    } else {
        _mm_storel_epi64(reinterpret_cast<__m128i *>(p), v);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(p + stride), _mm_unpackhi_epi64(v, v));
    }
}

// An 8x8 block of bytes, rows `stride` apart, to 8 vectors of 8 words
// holding its columns: transposed as bytes, then widened.
[[gnu::always_inline]] inline void hevc_load_columns8(const uint8_t *p, ptrdiff_t stride, __m128i c[8])
{
    __m128i t[4];
    for (int i = 0; i < 4; i++)
        t[i] = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p + 2 * i * stride)),
                                 _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p + (2 * i + 1) * stride)));
    const __m128i u0 = _mm_unpacklo_epi16(t[0], t[1]), u1 = _mm_unpackhi_epi16(t[0], t[1]);
    const __m128i u2 = _mm_unpacklo_epi16(t[2], t[3]), u3 = _mm_unpackhi_epi16(t[2], t[3]);
    const __m128i v[4] = {_mm_unpacklo_epi32(u0, u2), _mm_unpackhi_epi32(u0, u2), _mm_unpacklo_epi32(u1, u3),
                          _mm_unpackhi_epi32(u1, u3)};  // columns 2k and 2k + 1
    const __m128i zero = _mm_setzero_si128();
    for (int k = 0; k < 4; k++) {
        c[2 * k] = _mm_unpacklo_epi8(v[k], zero);
        c[2 * k + 1] = _mm_unpackhi_epi8(v[k], zero);
    }
}

// The inverse: 8 vectors of column words, narrowed with unsigned
// saturation, back to 8 rows of 8 bytes (the same byte transpose, the
// columns taken as rows).
[[gnu::always_inline]] inline void hevc_store_columns8(uint8_t *p, ptrdiff_t stride, const __m128i c[8])
{
    __m128i t[4];
    for (int k = 0; k < 4; k++) {
        const __m128i v = _mm_packus_epi16(c[2 * k], c[2 * k + 1]);
        t[k] = _mm_unpacklo_epi8(v, _mm_srli_si128(v, 8));
    }
    const __m128i u0 = _mm_unpacklo_epi16(t[0], t[1]), u1 = _mm_unpackhi_epi16(t[0], t[1]);
    const __m128i u2 = _mm_unpacklo_epi16(t[2], t[3]), u3 = _mm_unpackhi_epi16(t[2], t[3]);
    const __m128i rows[4] = {_mm_unpacklo_epi32(u0, u2), _mm_unpackhi_epi32(u0, u2), _mm_unpacklo_epi32(u1, u3),
                             _mm_unpackhi_epi32(u1, u3)};  // rows 2i and 2i + 1
    for (int i = 0; i < 4; i++) {
        _mm_storel_epi64(reinterpret_cast<__m128i *>(p + 2 * i * stride), rows[i]);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(p + (2 * i + 1) * stride), _mm_unpackhi_epi64(rows[i], rows[i]));
    }
}

template <int Depth, bool Vertical>
void hevc_deblock_luma_x86(uint8_t *pix, ptrdiff_t stride, int beta, const int32_t *tc,
                           const uint8_t *, const uint8_t *)
{
    nx_assert2(tc[0] >= 0 && tc[1] >= 0);
    constexpr int kBps = Depth > 8 ? 2 : 1;
    __m128i v[8];  // p3 p2 p1 p0 q0 q1 q2 q3, lane = line
    if constexpr (Vertical && Depth == 8) {
        hevc_load_columns8(pix - 4, stride, v);
    } else if constexpr (Vertical) {
        for (int i = 0; i < 8; i++)
            v[i] = hevc_load8<Depth>(pix + i * stride - 4 * kBps);
        transpose8x8_epi16(v);
    } else {
        for (int i = 0; i < 8; i++)
            v[i] = hevc_load8<Depth>(pix + (i - 4) * stride);
    }
    const __m128i p3 = v[0], p2 = v[1], p1 = v[2], p0 = v[3], q0 = v[4], q1 = v[5], q2 = v[6], q3 = v[7];

    // Activity of each line; a segment's decisions read its first and last
    // line (lanes 0, 3 and 4, 7), and their results cover the segment.
    const __m128i dp = hevc_abs16(_mm_sub_epi16(_mm_add_epi16(p2, p0), _mm_add_epi16(p1, p1)));
    const __m128i dq = hevc_abs16(_mm_sub_epi16(_mm_add_epi16(q2, q0), _mm_add_epi16(q1, q1)));
    const __m128i dps = _mm_add_epi16(hevc_segment_lane<0>(dp), hevc_segment_lane<3>(dp));
    const __m128i dqs = _mm_add_epi16(hevc_segment_lane<0>(dq), hevc_segment_lane<3>(dq));
    const int b = beta << (Depth - 8);
    const int t[2] = {tc[0] << (Depth - 8), tc[1] << (Depth - 8)};
    const __m128i pass = _mm_cmpgt_epi16(_mm_set1_epi16(int16_t(b)), _mm_add_epi16(dps, dqs));
    if (!_mm_movemask_epi8(pass) || t[0] + t[1] == 0)
        return;

    // Strong: both decision lines flat, smooth and with a small step.
    const __m128i tcv = hevc_segments(t[0], t[1]);
    const __m128i flat = _mm_add_epi16(hevc_abs16(_mm_sub_epi16(p3, p0)), hevc_abs16(_mm_sub_epi16(q0, q3)));
    const __m128i d2 = _mm_add_epi16(_mm_add_epi16(dp, dq), _mm_add_epi16(dp, dq));
    const __m128i line = _mm_and_si128(
        _mm_and_si128(_mm_cmpgt_epi16(_mm_set1_epi16(int16_t(b >> 2)), d2),
                      _mm_cmpgt_epi16(_mm_set1_epi16(int16_t(b >> 3)), flat)),
        _mm_cmpgt_epi16(hevc_segments((5 * t[0] + 1) >> 1, (5 * t[1] + 1) >> 1),
                        hevc_abs16(_mm_sub_epi16(p0, q0))));
    const __m128i strong = _mm_and_si128(pass, _mm_and_si128(hevc_segment_lane<0>(line), hevc_segment_lane<3>(line)));
    const __m128i normal = _mm_andnot_si128(strong, pass);
    __m128i r[8] = {p3, p2, p1, p0, q0, q1, q2, q3};

    if (_mm_movemask_epi8(strong)) {
        const __m128i m = strong;
        const __m128i tc2 = _mm_add_epi16(tcv, tcv);
        const __m128i two = _mm_set1_epi16(2), four = _mm_set1_epi16(4);
        const __m128i p0q0 = _mm_add_epi16(p0, q0);
        // Each result at most 2 tc from the sample it replaces.
        auto put = [&](int i, __m128i f) {
            const __m128i x = v[i];
            r[i] = hevc_blend(m, hevc_clip16(f, _mm_sub_epi16(x, tc2), _mm_add_epi16(x, tc2)), x);
        };
        const __m128i sp = _mm_add_epi16(_mm_add_epi16(p2, p1), p0q0);  // p2 + p1 + p0 + q0
        const __m128i sq = _mm_add_epi16(_mm_add_epi16(q2, q1), p0q0);
        put(3, _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(sp, _mm_add_epi16(p1, p0q0)),
                                            _mm_add_epi16(q1, four)), 3));
        put(2, _mm_srai_epi16(_mm_add_epi16(sp, two), 2));
        put(1, _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(sp, _mm_add_epi16(p3, p3)),
                                            _mm_add_epi16(_mm_add_epi16(p2, p2), four)), 3));
        put(4, _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(sq, _mm_add_epi16(q1, p0q0)),
                                            _mm_add_epi16(p1, four)), 3));
        put(5, _mm_srai_epi16(_mm_add_epi16(sq, two), 2));
        put(6, _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(sq, _mm_add_epi16(q3, q3)),
                                            _mm_add_epi16(_mm_add_epi16(q2, q2), four)), 3));
    }

    if (_mm_movemask_epi8(normal)) {
        // delta = (9 (q0 - p0) - 3 (q1 - p1) + 8) >> 4 = (3 t + 8) >> 4 with
        // t = 3 (q0 - p0) - (q1 - p1); at depth 12, 3 t leaves the 16-bit
        // range and the sum is formed in 32 bits.
        const __m128i d0 = _mm_sub_epi16(q0, p0);
        const __m128i tt = _mm_sub_epi16(_mm_add_epi16(d0, _mm_add_epi16(d0, d0)), _mm_sub_epi16(q1, p1));
        __m128i delta;
        if constexpr (Depth < 12) {
            const __m128i t3 = _mm_add_epi16(tt, _mm_add_epi16(tt, tt));  // below 2^14
            delta = _mm_srai_epi16(_mm_add_epi16(t3, _mm_set1_epi16(8)), 4);
        } else {
            const __m128i k = _mm_set1_epi32(3 | (8 << 16));
            const __m128i one = _mm_set1_epi16(1);
            const __m128i lo = _mm_srai_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(tt, one), k), 4);
            const __m128i hi = _mm_srai_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(tt, one), k), 4);
            delta = _mm_packs_epi32(lo, hi);
        }
        const __m128i tc10 = hevc_segments(10 * t[0], 10 * t[1]);
        const __m128i m = _mm_and_si128(normal, _mm_cmpgt_epi16(tc10, hevc_abs16(delta)));
        const __m128i ntc = _mm_sub_epi16(_mm_setzero_si128(), tcv);
        delta = hevc_clip16(delta, ntc, tcv);
        r[3] = hevc_blend(m, _mm_add_epi16(p0, delta), r[3]);
        r[4] = hevc_blend(m, _mm_sub_epi16(q0, delta), r[4]);
        const __m128i half = _mm_srai_epi16(tcv, 1), nhalf = _mm_sub_epi16(_mm_setzero_si128(), half);
        const __m128i dpp = _mm_srai_epi16(_mm_add_epi16(_mm_sub_epi16(_mm_avg_epu16(p2, p0), p1), delta), 1);
        const __m128i dqq = _mm_srai_epi16(_mm_sub_epi16(_mm_sub_epi16(_mm_avg_epu16(q2, q0), q1), delta), 1);
        const __m128i side = _mm_set1_epi16(int16_t((b + (b >> 1)) >> 3));
        const __m128i mp = _mm_and_si128(m, _mm_cmpgt_epi16(side, dps));
        const __m128i mq = _mm_and_si128(m, _mm_cmpgt_epi16(side, dqs));
        r[2] = hevc_blend(mp, _mm_add_epi16(p1, hevc_clip16(dpp, nhalf, half)), r[2]);
        r[5] = hevc_blend(mq, _mm_add_epi16(q1, hevc_clip16(dqq, nhalf, half)), r[5]);
    }

    for (int i = 1; i < 7; i++)
        r[i] = hevc_clamp<Depth>(r[i]);
    if constexpr (Vertical && Depth == 8) {
        hevc_store_columns8(pix - 4, stride, r);
    } else if constexpr (Vertical) {
        transpose8x8_epi16(r);
        for (int i = 0; i < 8; i++)
            hevc_store8<Depth>(pix + i * stride - 4 * kBps, r[i]);
    } else {
        for (int i = 1; i < 7; i++)
            hevc_store8<Depth>(pix + (i - 4) * stride, r[i]);
    }
}

template <int Depth, bool Vertical>
void hevc_deblock_chroma_x86(uint8_t *pix, ptrdiff_t stride, const int32_t *tc,
                             const uint8_t *, const uint8_t *)
{
    nx_assert2(tc[0] >= 0 && tc[1] >= 0);
    constexpr int kBps = Depth > 8 ? 2 : 1;
    __m128i p1, p0, q0, q1;  // lane = line
    if constexpr (Vertical) {
        // 8 rows of p1 p0 q0 q1 to four vectors of 8 lines.
        __m128i a[4];
        for (int i = 0; i < 4; i++)
            a[i] = _mm_unpacklo_epi16(hevc_load4<Depth>(pix + 2 * i * stride - 2 * kBps),
                                      hevc_load4<Depth>(pix + (2 * i + 1) * stride - 2 * kBps));
        const __m128i b0 = _mm_unpacklo_epi32(a[0], a[1]), b1 = _mm_unpackhi_epi32(a[0], a[1]);
        const __m128i b2 = _mm_unpacklo_epi32(a[2], a[3]), b3 = _mm_unpackhi_epi32(a[2], a[3]);
        p1 = _mm_unpacklo_epi64(b0, b2);
        p0 = _mm_unpackhi_epi64(b0, b2);
        q0 = _mm_unpacklo_epi64(b1, b3);
        q1 = _mm_unpackhi_epi64(b1, b3);
    } else {
        p1 = hevc_load8<Depth>(pix - 2 * stride);
        p0 = hevc_load8<Depth>(pix - stride);
        q0 = hevc_load8<Depth>(pix);
        q1 = hevc_load8<Depth>(pix + stride);
    }
    const __m128i tcv = hevc_segments(tc[0] << (Depth - 8), tc[1] << (Depth - 8));
    __m128i delta = _mm_add_epi16(_mm_slli_epi16(_mm_sub_epi16(q0, p0), 2), _mm_sub_epi16(p1, q1));
    delta = _mm_srai_epi16(_mm_add_epi16(delta, _mm_set1_epi16(4)), 3);
    delta = hevc_clip16(delta, _mm_sub_epi16(_mm_setzero_si128(), tcv), tcv);
    p0 = hevc_clamp<Depth>(_mm_add_epi16(p0, delta));
    q0 = hevc_clamp<Depth>(_mm_sub_epi16(q0, delta));
    if constexpr (Vertical) {
        // Back to rows, two per vector; p1 and q1 go back as they were.
        const __m128i a0 = _mm_unpacklo_epi16(p1, p0), a1 = _mm_unpacklo_epi16(q0, q1);
        const __m128i a2 = _mm_unpackhi_epi16(p1, p0), a3 = _mm_unpackhi_epi16(q0, q1);
        uint8_t *row = pix - 2 * kBps;
        hevc_store4x2<Depth>(row, stride, _mm_unpacklo_epi32(a0, a1));
        hevc_store4x2<Depth>(row + 2 * stride, stride, _mm_unpackhi_epi32(a0, a1));
        hevc_store4x2<Depth>(row + 4 * stride, stride, _mm_unpacklo_epi32(a2, a3));
        hevc_store4x2<Depth>(row + 6 * stride, stride, _mm_unpackhi_epi32(a2, a3));
    } else {
        hevc_store8<Depth>(pix - stride, p0);
        hevc_store8<Depth>(pix, q0);
    }
}

} // namespace

// Named members of the deblocking slots, defined by each ISA file.
#define KR_HEVC_DEBLOCK_LUMA_MEMBERS(depth, level)                                                 \
    void kr_hevc_deblock_luma_h_##depth##_##level(uint8_t *pix, ptrdiff_t stride, int beta,        \
                                                  const int32_t *tc, const uint8_t *no_p,          \
                                                  const uint8_t *no_q)                             \
    {                                                                                              \
        hevc_deblock_luma_x86<depth, false>(pix, stride, beta, tc, no_p, no_q);                    \
    }                                                                                              \
    void kr_hevc_deblock_luma_v_##depth##_##level(uint8_t *pix, ptrdiff_t stride, int beta,        \
                                                  const int32_t *tc, const uint8_t *no_p,          \
                                                  const uint8_t *no_q)                             \
    {                                                                                              \
        hevc_deblock_luma_x86<depth, true>(pix, stride, beta, tc, no_p, no_q);                     \
    }
#define KR_HEVC_DEBLOCK_CHROMA_MEMBERS(depth, level)                                               \
    void kr_hevc_deblock_chroma_h_##depth##_##level(uint8_t *pix, ptrdiff_t stride,                \
                                                    const int32_t *tc, const uint8_t *no_p,        \
                                                    const uint8_t *no_q)                           \
    {                                                                                              \
        hevc_deblock_chroma_x86<depth, false>(pix, stride, tc, no_p, no_q);                        \
    }                                                                                              \
    void kr_hevc_deblock_chroma_v_##depth##_##level(uint8_t *pix, ptrdiff_t stride,                \
                                                    const int32_t *tc, const uint8_t *no_p,        \
                                                    const uint8_t *no_q)                           \
    {                                                                                              \
        hevc_deblock_chroma_x86<depth, true>(pix, stride, tc, no_p, no_q);                         \
    }
