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

#include "libnxcodec/dsp/x86/transpose_x86.h"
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

// tc[0] over lanes 0..3 and tc[1] over lanes 4..7, scaled to the depth.
template <int Depth>
[[gnu::always_inline]] inline __m128i hevc_tc_lanes(const int32_t *tc)
{
    const __m128i t = _mm_packs_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(tc)), _mm_setzero_si128());
    return _mm_slli_epi16(_mm_shuffle_epi32(_mm_unpacklo_epi16(t, t), 0x50), Depth - 8);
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

// The eight lines of a luma edge piece, one lane per line.
struct HevcLumaLines {
    __m128i p3, p2, p1, p0, q0, q1, q2, q3;
};

// 8 rows of 8 bytes at p - 4 .. p + 3 (a vertical edge) to the columns
// p3 .. q3 as words: transposed as bytes, then widened.
[[gnu::always_inline]] inline HevcLumaLines hevc_load_columns8(const uint8_t *p, ptrdiff_t stride)
{
    auto row = [p, stride](int i) { return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p + i * stride)); };
    const __m128i t0 = _mm_unpacklo_epi8(row(0), row(1)), t1 = _mm_unpacklo_epi8(row(2), row(3));
    const __m128i t2 = _mm_unpacklo_epi8(row(4), row(5)), t3 = _mm_unpacklo_epi8(row(6), row(7));
    const __m128i u0 = _mm_unpacklo_epi16(t0, t1), u1 = _mm_unpackhi_epi16(t0, t1);  // lines 0-3
    const __m128i u2 = _mm_unpacklo_epi16(t2, t3), u3 = _mm_unpackhi_epi16(t2, t3);  // lines 4-7
    // Columns 2k and 2k + 1 of all 8 lines.
    const __m128i c01 = _mm_unpacklo_epi32(u0, u2), c23 = _mm_unpackhi_epi32(u0, u2);
    const __m128i c45 = _mm_unpacklo_epi32(u1, u3), c67 = _mm_unpackhi_epi32(u1, u3);
    const __m128i z = _mm_setzero_si128();
    return {_mm_unpacklo_epi8(c01, z), _mm_unpackhi_epi8(c01, z), _mm_unpacklo_epi8(c23, z),
            _mm_unpackhi_epi8(c23, z), _mm_unpacklo_epi8(c45, z), _mm_unpackhi_epi8(c45, z),
            _mm_unpacklo_epi8(c67, z), _mm_unpackhi_epi8(c67, z)};
}

// The inverse, narrowing with unsigned saturation. Columns k and k + 4
// share a register, so that the byte interleave needs no half moves, and
// the odd rows leave from the high halves.
[[gnu::always_inline]] inline void hevc_store_columns8(uint8_t *p, ptrdiff_t stride, const HevcLumaLines &l)
{
    const __m128i a04 = _mm_packus_epi16(l.p3, l.q0), a15 = _mm_packus_epi16(l.p2, l.q1);
    const __m128i a26 = _mm_packus_epi16(l.p1, l.q2), a37 = _mm_packus_epi16(l.p0, l.q3);
    const __m128i t01 = _mm_unpacklo_epi8(a04, a15), t45 = _mm_unpackhi_epi8(a04, a15);
    const __m128i t23 = _mm_unpacklo_epi8(a26, a37), t67 = _mm_unpackhi_epi8(a26, a37);
    const __m128i lo03 = _mm_unpacklo_epi16(t01, t23), hi03 = _mm_unpackhi_epi16(t01, t23);  // columns 0-3
    const __m128i lo47 = _mm_unpacklo_epi16(t45, t67), hi47 = _mm_unpackhi_epi16(t45, t67);  // columns 4-7
    const __m128i rows[4] = {_mm_unpacklo_epi32(lo03, lo47), _mm_unpackhi_epi32(lo03, lo47),
                             _mm_unpacklo_epi32(hi03, hi47), _mm_unpackhi_epi32(hi03, hi47)};
    _mm_storel_epi64(reinterpret_cast<__m128i *>(p), rows[0]);
    _mm_storeh_pi(reinterpret_cast<__m64 *>(p + stride), _mm_castsi128_ps(rows[0]));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(p + 2 * stride), rows[1]);
    _mm_storeh_pi(reinterpret_cast<__m64 *>(p + 3 * stride), _mm_castsi128_ps(rows[1]));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(p + 4 * stride), rows[2]);
    _mm_storeh_pi(reinterpret_cast<__m64 *>(p + 5 * stride), _mm_castsi128_ps(rows[2]));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(p + 6 * stride), rows[3]);
    _mm_storeh_pi(reinterpret_cast<__m64 *>(p + 7 * stride), _mm_castsi128_ps(rows[3]));
}

// 8 rows of words to their columns and back (depths above 8).
[[gnu::always_inline]] inline HevcLumaLines hevc_transpose_lines(const HevcLumaLines &l)
{
    __m128i r[8] = {l.p3, l.p2, l.p1, l.p0, l.q0, l.q1, l.q2, l.q3};
    transpose8x8_epi16(r);
    return {r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]};
}

template <int Depth, bool Vertical>
[[gnu::always_inline]] inline HevcLumaLines hevc_load_luma(const uint8_t *pix, ptrdiff_t stride)
{
    constexpr int kBps = Depth > 8 ? 2 : 1;
    if constexpr (Vertical && Depth == 8) {
        return hevc_load_columns8(pix - 4, stride);
    } else if constexpr (Vertical) {
        auto row = [pix, stride](int i) { return hevc_load8<Depth>(pix + i * stride - 4 * kBps); };
        return hevc_transpose_lines({row(0), row(1), row(2), row(3), row(4), row(5), row(6), row(7)});
    } else {
        auto row = [pix, stride](int i) { return hevc_load8<Depth>(pix + i * stride); };
        return {row(-4), row(-3), row(-2), row(-1), row(0), row(1), row(2), row(3)};
    }
}

template <int Depth, bool Vertical>
[[gnu::always_inline]] inline void hevc_store_luma(uint8_t *pix, ptrdiff_t stride, const HevcLumaLines &l)
{
    constexpr int kBps = Depth > 8 ? 2 : 1;
    if constexpr (Vertical && Depth == 8) {
        hevc_store_columns8(pix - 4, stride, l);
    } else if constexpr (Vertical) {
        const HevcLumaLines r = hevc_transpose_lines(l);
        const __m128i rows[8] = {r.p3, r.p2, r.p1, r.p0, r.q0, r.q1, r.q2, r.q3};
        for (int i = 0; i < 8; i++)
            hevc_store8<Depth>(pix + i * stride - 4 * kBps, rows[i]);
    } else {
        // p3 and q3 never change.
        hevc_store8<Depth>(pix - 3 * stride, l.p2);
        hevc_store8<Depth>(pix - 2 * stride, l.p1);
        hevc_store8<Depth>(pix - stride, l.p0);
        hevc_store8<Depth>(pix, l.q0);
        hevc_store8<Depth>(pix + stride, l.q1);
        hevc_store8<Depth>(pix + 2 * stride, l.q2);
    }
}

// Lane 0 over lanes 0..3 and lane 4 over lanes 4..7: a segment's decision,
// taken in its first lane, over its four lines.
[[gnu::always_inline]] inline __m128i hevc_segment_broadcast(__m128i x)
{
    return _mm_shufflehi_epi16(_mm_shufflelo_epi16(x, 0), 0);
}

// Lane 0 plus lane 3, and lane 4 plus lane 7: a segment's first and last
// line, in its first lane (the other lanes hold nothing of use).
[[gnu::always_inline]] inline __m128i hevc_segment_ends(__m128i x)
{
    return _mm_add_epi16(x, _mm_srli_epi64(x, 48));
}

// Filters the lines in place: decisions per segment in its first lane,
// then the strong and the normal filter under lane masks. Returns false
// when no segment is filtered (nothing to store).
template <int Depth>
[[gnu::always_inline]] inline bool hevc_luma_filter(HevcLumaLines &l, int beta, const int32_t *tc)
{
    const __m128i p3 = l.p3, p2 = l.p2, p1 = l.p1, p0 = l.p0, q0 = l.q0, q1 = l.q1, q2 = l.q2, q3 = l.q3;
    const __m128i zero = _mm_setzero_si128();
    const __m128i tcv = hevc_tc_lanes<Depth>(tc);
    const __m128i b = _mm_set1_epi16(int16_t(beta << (Depth - 8)));

    const __m128i dp = hevc_abs16(_mm_sub_epi16(_mm_add_epi16(p2, p0), _mm_add_epi16(p1, p1)));
    const __m128i dq = hevc_abs16(_mm_sub_epi16(_mm_add_epi16(q2, q0), _mm_add_epi16(q1, q1)));
    const __m128i dps = hevc_segment_ends(dp), dqs = hevc_segment_ends(dq);
    const __m128i pass = _mm_cmpgt_epi16(b, _mm_add_epi16(dps, dqs));

    // Strong where both decision lines are flat, smooth and with a small step.
    const __m128i dpq = _mm_add_epi16(dp, dq);
    const __m128i flat = _mm_add_epi16(hevc_abs16(_mm_sub_epi16(p3, p0)), hevc_abs16(_mm_sub_epi16(q0, q3)));
    const __m128i tc25 = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(tcv, 2), tcv), _mm_set1_epi16(1)), 1);
    const __m128i line = _mm_and_si128(
        _mm_and_si128(_mm_cmpgt_epi16(_mm_srai_epi16(b, 2), _mm_add_epi16(dpq, dpq)),
                      _mm_cmpgt_epi16(_mm_srai_epi16(b, 3), flat)),
        _mm_cmpgt_epi16(tc25, hevc_abs16(_mm_sub_epi16(p0, q0))));
    const __m128i strong = _mm_and_si128(pass, _mm_and_si128(line, _mm_srli_epi64(line, 48)));
    const __m128i normal = _mm_andnot_si128(strong, pass);
    constexpr int kFirstLanes = 0x0303;  // movemask bits of lanes 0 and 4
    const int any_strong = _mm_movemask_epi8(strong) & kFirstLanes;
    const int any_normal = _mm_movemask_epi8(normal) & kFirstLanes;
    if (!(any_strong | any_normal))
        return false;

    if (any_strong) {
        // Each result at most 2 tc from the sample it replaces; a bound of 0
        // outside the strong segments keeps their samples.
        const __m128i tc2 = _mm_and_si128(hevc_segment_broadcast(strong), _mm_add_epi16(tcv, tcv));
        auto pull = [tc2](__m128i x, __m128i f) {
            return hevc_clip16(f, _mm_sub_epi16(x, tc2), _mm_add_epi16(x, tc2));
        };
        const __m128i two = _mm_set1_epi16(2), four = _mm_set1_epi16(4);
        const __m128i p0q0 = _mm_add_epi16(p0, q0);
        const __m128i sp = _mm_add_epi16(_mm_add_epi16(p2, p1), p0q0);  // p2 + p1 + p0 + q0
        const __m128i sq = _mm_add_epi16(_mm_add_epi16(q2, q1), p0q0);
        l.p0 = pull(p0, _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(sp, _mm_add_epi16(p1, p0q0)),
                                                     _mm_add_epi16(q1, four)), 3));
        l.p1 = pull(p1, _mm_srai_epi16(_mm_add_epi16(sp, two), 2));
        l.p2 = pull(p2, _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(sp, _mm_add_epi16(p3, p3)),
                                                     _mm_add_epi16(_mm_add_epi16(p2, p2), four)), 3));
        l.q0 = pull(q0, _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(sq, _mm_add_epi16(q1, p0q0)),
                                                     _mm_add_epi16(p1, four)), 3));
        l.q1 = pull(q1, _mm_srai_epi16(_mm_add_epi16(sq, two), 2));
        l.q2 = pull(q2, _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(sq, _mm_add_epi16(q3, q3)),
                                                     _mm_add_epi16(_mm_add_epi16(q2, q2), four)), 3));
    }

    if (any_normal) {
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
        const __m128i tc10 = _mm_slli_epi16(_mm_add_epi16(_mm_slli_epi16(tcv, 2), tcv), 1);
        const __m128i m = _mm_and_si128(hevc_segment_broadcast(normal), _mm_cmpgt_epi16(tc10, hevc_abs16(delta)));
        // Zero outside the filtered lines, so the sums below keep them.
        delta = _mm_and_si128(m, hevc_clip16(delta, _mm_sub_epi16(zero, tcv), tcv));
        l.p0 = _mm_add_epi16(l.p0, delta);
        l.q0 = _mm_sub_epi16(l.q0, delta);
        const __m128i half = _mm_srai_epi16(tcv, 1), nhalf = _mm_sub_epi16(zero, half);
        const __m128i dpp = _mm_srai_epi16(_mm_add_epi16(_mm_sub_epi16(_mm_avg_epu16(p2, p0), p1), delta), 1);
        const __m128i dqq = _mm_srai_epi16(_mm_sub_epi16(_mm_sub_epi16(_mm_avg_epu16(q2, q0), q1), delta), 1);
        const __m128i side = _mm_srai_epi16(_mm_add_epi16(b, _mm_srai_epi16(b, 1)), 3);
        const __m128i mp = _mm_and_si128(m, hevc_segment_broadcast(_mm_cmpgt_epi16(side, dps)));
        const __m128i mq = _mm_and_si128(m, hevc_segment_broadcast(_mm_cmpgt_epi16(side, dqs)));
        l.p1 = _mm_add_epi16(l.p1, _mm_and_si128(mp, hevc_clip16(dpp, nhalf, half)));
        l.q1 = _mm_add_epi16(l.q1, _mm_and_si128(mq, hevc_clip16(dqq, nhalf, half)));
        // Only the normal filter leaves the range (depth 8 saturates as it
        // stores).
        l.p1 = hevc_clamp<Depth>(l.p1);
        l.p0 = hevc_clamp<Depth>(l.p0);
        l.q0 = hevc_clamp<Depth>(l.q0);
        l.q1 = hevc_clamp<Depth>(l.q1);
    }
    return true;
}

template <int Depth, bool Vertical>
void hevc_deblock_luma_x86(uint8_t *pix, ptrdiff_t stride, int beta, const int32_t *tc,
                           const uint8_t *, const uint8_t *)
{
    nx_assert2(tc[0] >= 0 && tc[1] >= 0);
    // Nothing passes the decisions with beta 0, and tc 0 changes nothing.
    if (beta <= 0 || (tc[0] | tc[1]) == 0)
        return;
    HevcLumaLines l = hevc_load_luma<Depth, Vertical>(pix, stride);
    if (hevc_luma_filter<Depth>(l, beta, tc))
        hevc_store_luma<Depth, Vertical>(pix, stride, l);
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
    const __m128i tcv = hevc_tc_lanes<Depth>(tc);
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
