// H.264 loop-filter kernels in SSE2 intrinsics on word lanes, one template
// over the sample depth, the edge direction and the number of lines, built
// once per instruction-set file (SSE2 and AVX encodings); the members of
// depth 10 use it, those of depth 8 the byte-lane kernels of
// h264_deblock8_x86_template.h.
//
// Eight lines share a register, one signed 16-bit lane per line, so every
// sum of the filters (at most 8 * 1023 + 4) is exact and every decision is
// a lane mask. Only the samples
// the filter may change are stored back (the strong luma filter across a
// vertical edge rewrites whole p3..q3 rows), and the tc array is read as its
// four bytes, never past them.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "libnxcodec/h264/x86/deblock8_x86_template.h"
#include "libnxcodec/h264/x86/samples_x86.h"
#include "libnxcodec/dsp/x86/transpose_x86.h"

namespace {

// Filters the lines that cross a block edge, up to eight per pass, by holding one register per
// distance from the edge, computing the candidate results for all lanes and letting masks pick the
// lanes that change. The drivers at the end cut an edge into passes: a normal pass expands its tc
// entries with dbk_tc and runs dbk_normal, an intra pass runs dbk_intra. Both load through
// DeblockLines, get their mask from dbk_decide, write results through p() and q() and finish with
// store(). Memory changes only in store(), and no state is kept between passes.
template <int Depth>
using DeblockX86 = H264SamplesX86<Depth>;

// |a - b| per signed lane: one of the two differences is the absolute value and the other its
// negative, so the larger is the answer. For 5 and 9 they are -4 and 4, giving 4. Sample values
// are small enough that neither subtraction wraps.
inline __m128i dbk_absdiff(__m128i a, __m128i b)
{
    return _mm_max_epi16(_mm_sub_epi16(a, b), _mm_sub_epi16(b, a));
}

// |a - b| < t as a lane mask.
inline __m128i dbk_below(__m128i a, __m128i b, __m128i t)
{
    // The comparison is strict, so a difference equal to the threshold fails, and a threshold of 0
    // turns the lane off whatever the samples are.
    return _mm_cmplt_epi16(dbk_absdiff(a, b), t);
}

// Clamps v to lo..hi per signed lane. The upper bound is applied last, so if lo exceeds hi the
// result is hi. That happens in lanes with a negative tc (-4 gives lo 4 and hi -4), and the
// callers' masks discard those lanes.
inline __m128i dbk_clip(__m128i v, __m128i lo, __m128i hi)
{
    return _mm_min_epi16(_mm_max_epi16(v, lo), hi);
}

// Takes `now` where the mask is set and `old` elsewhere. The blend is bitwise, so each lane of the
// mask must be all ones or all zeros, as the compares produce; a lane holding 1 would mix bits of
// both values.
inline __m128i dbk_select(__m128i mask, __m128i now, __m128i old)
{
    return _mm_or_si128(_mm_and_si128(mask, now), _mm_andnot_si128(mask, old));
}


// Eight rows of 4 words (r[0..7], low lanes) into 4 registers of 8 lines.
inline void dbk_transpose8x4(__m128i r[8])
{
    // Pairs words of neighbouring rows: a0 starts r0[0] r1[0] r0[1] r1[1]. Only the low halves are
    // read, so whatever lies in lanes 4 to 7 of a row has no effect.
    const __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpacklo_epi16(r[2], r[3]);
    const __m128i a2 = _mm_unpacklo_epi16(r[4], r[5]), a3 = _mm_unpacklo_epi16(r[6], r[7]);
    // Now four rows are together per column: b0 holds column 0 and then column 1 of rows 0 to 3,
    // b1 columns 2 and 3; b2 and b3 hold the same for rows 4 to 7.
    const __m128i b0 = _mm_unpacklo_epi32(a0, a1), b1 = _mm_unpackhi_epi32(a0, a1);
    const __m128i b2 = _mm_unpacklo_epi32(a2, a3), b3 = _mm_unpackhi_epi32(a2, a3);
    // Joining the halves gives r[j] = column j of rows 0 to 7, lane i being row i. r[4..7] keep
    // their old rows and mean nothing to the caller afterwards.
    r[0] = _mm_unpacklo_epi64(b0, b2);
    r[1] = _mm_unpackhi_epi64(b0, b2);
    r[2] = _mm_unpacklo_epi64(b1, b3);
    r[3] = _mm_unpackhi_epi64(b1, b3);
}

// The inverse: 4 registers of 8 lines (r[0..3]) into 8 rows of 4 words.
inline void dbk_transpose4x8(__m128i r[8])
{
    const __m128i c0 = _mm_unpacklo_epi16(r[0], r[1]), c1 = _mm_unpackhi_epi16(r[0], r[1]);
    const __m128i c2 = _mm_unpacklo_epi16(r[2], r[3]), c3 = _mm_unpackhi_epi16(r[2], r[3]);
    const __m128i d0 = _mm_unpacklo_epi32(c0, c2), d1 = _mm_unpackhi_epi32(c0, c2);
    const __m128i d2 = _mm_unpacklo_epi32(c1, c3), d3 = _mm_unpackhi_epi32(c1, c3);
    // Even rows keep the following line in their upper half, since only the low four words of a
    // row count. A caller must not store more than four samples from such a row.
    r[0] = d0;
    r[1] = _mm_srli_si128(d0, 8);
    r[2] = d1;
    r[3] = _mm_srli_si128(d1, 8);
    r[4] = d2;
    r[5] = _mm_srli_si128(d2, 8);
    r[6] = d3;
    r[7] = _mm_srli_si128(d3, 8);
}

// Up to eight lines of one edge as registers s[0..2K) = pK-1 .. p0, q0 .. qK-1
// (K = 4 for luma, 2 for chroma), one lane per line; `lines` is 8 or 4
// (the lanes past it are loaded as zero and never stored).
template <int Depth, bool Vertical, int K>
struct DeblockLines {
    using D = DeblockX86<Depth>;
    // With K = 4 all eight registers hold samples; with K = 2 only s[0..3] do after construction,
    // and the rest must not be used as samples.
    __m128i s[8];
    // Points at q0 of the first line, so the p samples lie before it: to the left for a vertical
    // edge, in the rows above for a horizontal one.
    uint8_t *pix;
    // Distance between rows in bytes, not samples, because it is added to a uint8_t pointer.
    ptrdiff_t stride;
    int lines;

    // Loads all 2K samples of each line at once, so K samples must be readable on both sides of
    // the edge even where the filter will change fewer.
    DeblockLines(uint8_t *p, ptrdiff_t st, int n) : pix(p), stride(st), lines(n)
    {
        if constexpr (Vertical) {
            // Rows of 2K samples; transposed into 2K registers of lines.
            for (int i = 0; i < 8; i++)
                s[i] = i < lines ? D::load(pix + i * stride - K * D::kBytes, 2 * K)
                                 : _mm_setzero_si128();
            // Four-sample rows fit the cheaper half transpose; eight-sample rows need the full 8x8
            // one. Either way s[j] ends up holding sample position j, with lane i belonging to
            // line i, the same layout the horizontal case loads directly.
            if constexpr (K == 2)
                dbk_transpose8x4(s);
            else
                transpose8x8_epi16(s);
        } else {
            // Across a horizontal edge the rows already are the wanted registers: row i - K goes
            // to s[i], so with K = 4 s[0] is the row four above pix and s[4] is the row at pix.
            for (int i = 0; i < 2 * K; i++)
                s[i] = D::load(pix + (i - K) * stride, lines);
        }
    }

    // Counts outwards from the edge, so p runs backwards through s: with K = 4, p(0) is s[3] and
    // p(3) is s[0]. It returns a reference, so an assignment changes what store() will write.
    // Valid i is 0 to K - 1.
    __m128i &p(int i) { return s[K - 1 - i]; }
    // Counts away from the edge in storage order: with K = 4, q(0) is s[4] and q(3) is s[7].
    __m128i &q(int i) { return s[K + i]; }

    // Stores samples p(n-1) .. q(n-1) of every line (n a constant: the
    // byte shift below takes an immediate).
    template <int n>
    void store()
    {
        // Needs 1 <= n <= K. Samples farther than n from the edge are left alone in memory, so a
        // change made to them through p() or q() would be lost.
        if constexpr (Vertical) {
            // The transposes work in place, so they run on a copy and leave s, and with it p() and
            // q(), in line order.
            __m128i r[8];
            for (int i = 0; i < 8; i++)
                r[i] = s[i];
            // Undoes the constructor's transpose with the matching routine, so that r[i] is again
            // line i from pK-1 to qK-1.
            if constexpr (K == 2)
                dbk_transpose4x8(r);
            else
                transpose8x8_epi16(r);
            // Stops at `lines`, because the remaining registers are the zero padding and storing
            // them would overwrite picture rows below the edge.
            for (int i = 0; i < lines; i++) {
                // Lanes K-n .. K+n-1 of row i.
                const __m128i v = _mm_srli_si128(r[i], 2 * (K - n));
                // Writes 2n samples starting n samples left of the edge. For K = 4 and n = 2 the
                // shift drops 4 bytes, so lanes 2 to 5, which are p1 p0 q0 q1, go to the four
                // samples around pix.
                D::store(pix + i * stride - n * D::kBytes, v, 2 * n);
            }
        } else {
            // Writes rows -n to n - 1 relative to pix. For K = 4 and n = 3 that is s[1] to s[6],
            // leaving the p3 and q3 rows untouched.
            for (int i = K - n; i < K + n; i++)
                D::store(pix + (i - K) * stride, s[i], lines);
        }
    }
};

// The filter decision of every line: |p0 - q0| < alpha, |p1 - p0| < beta,
// |q1 - q0| < beta, thresholds at the depth's scale.
template <int Depth, bool Vertical, int K>
__m128i dbk_decide(DeblockLines<Depth, Vertical, K> &l, __m128i alpha, __m128i beta)
{
    // All three tests must hold for a lane to be filtered. Only the two samples nearest the edge
    // on each side are read, so the same function serves the chroma layout with K = 2.
    return _mm_and_si128(dbk_below(l.p(0), l.q(0), alpha),
                         _mm_and_si128(dbk_below(l.p(1), l.p(0), beta), dbk_below(l.q(1), l.q(0), beta)));
}

// Normal filter of lines that share the tc vector `tc` (a negative lane is
// an unfiltered segment). Luma tc is the scaled tc0; chroma the final tc.
template <int Depth, bool Luma, bool Vertical>
[[gnu::always_inline]] inline void dbk_normal(uint8_t *pix, ptrdiff_t stride, int alpha, int beta, __m128i tc, int lines)
{
    using D = DeblockX86<Depth>;
    // Luma reads p2 and q2 and so takes the four-sample layout; chroma looks no farther than p1
    // and q1.
    constexpr int K = Luma ? 4 : 2;
    DeblockLines<Depth, Vertical, K> l(pix, stride, lines);
    // The scaled beta is kept in a register because luma uses it again for the p2 and q2 tests
    // below.
    const __m128i vbeta = _mm_set1_epi16(int16_t(beta * D::kScale));
    const __m128i zero = _mm_setzero_si128();
    __m128i mask = dbk_decide(l, _mm_set1_epi16(int16_t(alpha * D::kScale)), vbeta);
    // Removes lanes whose segment is off. Luma must keep tc 0, since the p2 and q2 tests can still
    // raise it to 1 or 2, so only negative lanes go; chroma tc already includes its 1, so there 0
    // means off.
    mask = _mm_and_si128(mask, _mm_cmpgt_epi16(tc, _mm_set1_epi16(Luma ? -1 : 0)));
    // Copies of the unfiltered samples. Luma overwrites l.p(1) and l.q(1) before delta is
    // computed, and delta has to use the old p1 and q1.
    const __m128i p0 = l.p(0), p1 = l.p(1), q0 = l.q(0), q1 = l.q(1);
    __m128i t = tc;
    if constexpr (Luma) {
        const __m128i p2 = l.p(2), q2 = l.q(2);
        // ap and aq say that the side is smooth as far as its third sample. They include the
        // filter mask, so they can select the p1 and q1 updates directly and add nothing to t in
        // unfiltered lanes.
        const __m128i ap = _mm_and_si128(mask, dbk_below(p2, p0, vbeta));
        const __m128i aq = _mm_and_si128(mask, dbk_below(q2, q0, vbeta));
        // The average rounds up, (p0 + q0 + 1) >> 1: 110 and 117 give 114.
        const __m128i m = _mm_avg_epu16(p0, q0);
        const __m128i ntc = _mm_sub_epi16(zero, tc);
        // p1 moves towards the mean of p2 and m by at most tc. With p2 = 100, p1 = 104, m = 114
        // and tc = 2 the mean is 107, the wanted step 3 is cut to 2 and p1 becomes 106. The step
        // never passes that mean, so no clamp to the sample range is needed.
        const __m128i np1 =
            _mm_add_epi16(p1, dbk_clip(_mm_sub_epi16(_mm_srai_epi16(_mm_add_epi16(p2, m), 1), p1), ntc, tc));
        // The q side uses the same m, taken from the unfiltered p0 and q0, so the order of the two
        // sides does not matter.
        const __m128i nq1 =
            _mm_add_epi16(q1, dbk_clip(_mm_sub_epi16(_mm_srai_epi16(_mm_add_epi16(q2, m), 1), q1), ntc, tc));
        // Each side changes on its own condition; p1 can be updated in a lane where q1 is not.
        l.p(1) = dbk_select(ap, np1, p1);
        l.q(1) = dbk_select(aq, nq1, q1);
        // A set mask lane is -1 as a number, so subtracting it adds 1. A tc of 4 with both sides
        // smooth becomes 6, with one side 5. The additions come after scaling and are not scaled
        // themselves.
        t = _mm_sub_epi16(_mm_sub_epi16(tc, ap), aq);
    }
    // Four times the step across the edge plus the p1 - q1 correction. For p1 = 104, p0 = 110, q0
    // = 117, q1 = 121 this is 28 - 17 = 11. At 10 bits the size stays within 5 * 1023, well inside
    // a signed word.
    __m128i delta = _mm_add_epi16(_mm_slli_epi16(_mm_sub_epi16(q0, p0), 2), _mm_sub_epi16(p1, q1));
    // Rounds and divides by 8: 11 + 4 = 15 gives 1. The shift must be arithmetic because delta is
    // negative when p0 lies well above q0; -11 + 4 = -7 gives -1.
    delta = _mm_srai_epi16(_mm_add_epi16(delta, _mm_set1_epi16(4)), 3);
    // Limits the correction to t either way. Lanes that are off may have a negative t and yield a
    // meaningless delta here, which the mask throws away below.
    delta = dbk_clip(delta, _mm_sub_epi16(zero, t), t);
    const __m128i vmax = _mm_set1_epi16(int16_t(D::kMax));
    // p0 gains what q0 loses, so 110 and 117 with delta 1 become 111 and 116. The clamp is needed
    // because the p1 - q1 term can push past the range: at 10 bits p0 = 1022 plus a delta of 3
    // would give 1025.
    l.p(0) = dbk_select(mask, dbk_clip(_mm_add_epi16(p0, delta), zero, vmax), p0);
    l.q(0) = dbk_select(mask, dbk_clip(_mm_sub_epi16(q0, delta), zero, vmax), q0);
    // Luma may have changed p1 to q1, chroma only p0 and q0, so no more than that is written back.
    l.template store<Luma ? 2 : 1>();
}

// (a + b + c + ... + round) >> shift on words, all sums exact.
inline __m128i dbk_sum_shift(__m128i sum, int round, int shift)
{
    // The logical shift is right only because the sums passed in are never negative; it could not
    // be used for the signed delta of the normal filter.
    return _mm_srli_epi16(_mm_add_epi16(sum, _mm_set1_epi16(int16_t(round))), shift);
}

// The weak intra update of p0 (or of q0 with the roles swapped):
// (2 * p1 + p0 + q1 + 2) >> 2.
inline __m128i dbk_weak(__m128i p0, __m128i p1, __m128i q1)
{
    // The weights 2 + 1 + 1 add up to 4, so the result stays within the sample range without a
    // clamp. With p1 = 100, p0 = 104, q1 = 112 the sum is 416, plus 2 is 418, and the result is
    // 104.
    return dbk_sum_shift(_mm_add_epi16(_mm_add_epi16(p1, p1), _mm_add_epi16(p0, q1)), 2, 2);
}

// Filters lines without any tc limit. Each side of a luma line gets either the strong filter over
// three samples or the weak one over a single sample, while chroma has the weak one only. All
// candidates are computed from the unfiltered samples, then masks choose among them.
template <int Depth, bool Luma, bool Vertical>
[[gnu::always_inline]] inline void dbk_intra(uint8_t *pix, ptrdiff_t stride, int alpha, int beta, int lines)
{
    using D = DeblockX86<Depth>;
    constexpr int K = Luma ? 4 : 2;
    DeblockLines<Depth, Vertical, K> l(pix, stride, lines);
    // The scaled alpha stays a plain integer because the strong test derives a second threshold
    // from it.
    const int a = alpha * D::kScale;
    const __m128i vbeta = _mm_set1_epi16(int16_t(beta * D::kScale));
    const __m128i mask = dbk_decide(l, _mm_set1_epi16(int16_t(a)), vbeta);
    const __m128i p0 = l.p(0), p1 = l.p(1), q0 = l.q(0), q1 = l.q(1);
    // Passing q0, q1 and p1 gives the mirrored formula. Both are computed before anything is
    // assigned, so q0 does not see the filtered p0.
    const __m128i wp0 = dbk_weak(p0, p1, q1), wq0 = dbk_weak(q0, q1, p1);
    if constexpr (Luma) {
        const __m128i p2 = l.p(2), q2 = l.q(2), p3 = l.p(3), q3 = l.q(3);
        // The strong filter also needs a small step at the edge. A scaled alpha of 160 gives 40 +
        // 2 = 42, so a step of 41 qualifies and one of 42 falls back to the weak filter.
        const __m128i strong =
            _mm_and_si128(mask, dbk_below(p0, q0, _mm_set1_epi16(int16_t((a >> 2) + 2))));
        // Each side also has to be smooth to its third sample, judged separately, so one line can
        // get the strong filter on p and the weak one on q.
        const __m128i sp = _mm_and_si128(strong, dbk_below(p2, p0, vbeta));
        const __m128i sq = _mm_and_si128(strong, dbk_below(q2, q0, vbeta));
        // p0 + q0 occurs in all the strong sums of both sides, so it is added once and shared.
        const __m128i pq = _mm_add_epi16(p0, q0);
        // p side: (p2 + 2p1 + 2p0 + 2q0 + q1 + 4) >> 3, (p2 + p1 + p0 + q0 + 2) >> 2,
        // (2p3 + 3p2 + p1 + p0 + q0 + 4) >> 3; the q side mirrors it.
        const __m128i s4p = _mm_add_epi16(_mm_add_epi16(p2, p1), pq);
        const __m128i s4q = _mm_add_epi16(_mm_add_epi16(q2, q1), pq);
        // s4p already has p2, p1, p0 and q0 once each; adding pq and p1 + q1 brings the weights to
        // 1, 2, 2, 2, 1. They total 8, matching the shift by 3, so no clamp is needed.
        const __m128i np0 = dbk_sum_shift(_mm_add_epi16(_mm_add_epi16(s4p, pq), _mm_add_epi16(p1, q1)), 4, 3);
        const __m128i nq0 = dbk_sum_shift(_mm_add_epi16(_mm_add_epi16(s4q, pq), _mm_add_epi16(p1, q1)), 4, 3);
        // s4p is itself the four-sample sum for p1, needing only rounding and the shift by 2.
        const __m128i np1 = dbk_sum_shift(s4p, 2, 2);
        const __m128i nq1 = dbk_sum_shift(s4q, 2, 2);
        // Two p3 and two more p2 on top of s4p give the weights 2, 3, 1, 1, 1, again 8 in total.
        // This is the only use of p3, which is read but not changed.
        const __m128i np2 = dbk_sum_shift(
            _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(p3, p3), _mm_add_epi16(p2, p2)), s4p), 4, 3);
        const __m128i nq2 = dbk_sum_shift(
            _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(q3, q3), _mm_add_epi16(q2, q2)), s4q), 4, 3);
        // Lanes that pass the filter decision but not the strong test of their side. sp lies
        // within mask, so strong and weak lanes never overlap and together make up mask.
        const __m128i wp = _mm_andnot_si128(sp, mask), wq = _mm_andnot_si128(sq, mask);
        // Three-way choice per lane: strong result, weak result, or the old sample where neither
        // mask is set.
        l.p(0) = dbk_select(sp, np0, dbk_select(wp, wp0, p0));
        l.q(0) = dbk_select(sq, nq0, dbk_select(wq, wq0, q0));
        // The weak filter changes p0 and q0 only, so the samples farther out depend on sp and sq
        // alone.
        l.p(1) = dbk_select(sp, np1, p1);
        l.q(1) = dbk_select(sq, nq1, q1);
        l.p(2) = dbk_select(sp, np2, p2);
        l.q(2) = dbk_select(sq, nq2, q2);
        // Rows of a vertical edge are stored whole (p3 and q3 unchanged).
        l.template store<Vertical ? 4 : 3>();
    } else {
        // Chroma has no strong form, so the filter mask alone decides and one sample per side is
        // stored.
        l.p(0) = dbk_select(mask, wp0, p0);
        l.q(0) = dbk_select(mask, wq0, q0);
        l.template store<1>();
    }
}

// The tc of lanes 0..7 of a pass: entry first + lane / per of the array
// (per 2 or 4), scaled to the depth. Luma tc0 keeps its sign (-1, "off",
// stays negative); chroma holds tc0 + 1, 0 being "off", and becomes
// (tc0 * scale) + 1, or 0. Only the four entries are read.
template <int Depth, bool Luma>
__m128i dbk_tc(const int8_t *tc, int first, int per)
{
    // 0 at depth 8 and 2 at depth 10; a depth below 8 would make the shift count negative.
    constexpr int kShift = Depth - 8;
    int32_t bytes;
    // Copying through memcpy allows tc to have any alignment and avoids reading int8_t data
    // through an int32_t pointer.
    std::memcpy(&bytes, tc, 4);
    const __m128i b = _mm_cvtsi32_si128(bytes);
    // Doubling each byte puts it in the upper half of its word, and the arithmetic shift brings it
    // down with its sign: 0xFF becomes 0xFFFF, which is still -1.
    __m128i t = _mm_srai_epi16(_mm_unpacklo_epi8(b, b), 8);  // words t0..t3
    t = _mm_unpacklo_epi16(t, t);                            // t0 t0 t1 t1 ...
    // With two lines per entry the register is already complete. With four, a pass covers only two
    // entries, so the wanted pair must be picked and doubled again.
    if (per == 4) {
        // `first` is 0 or 2 here. For the second pass the shift moves t2 t2 t3 t3 to the low half,
        // which the next step widens to four lanes of t2 and four of t3.
        if (first)
            t = _mm_srli_si128(t, 8);
        t = _mm_unpacklo_epi32(t, t);
    }
    // At depth 10 a tc0 of 3 becomes 12 and -1 becomes -4, which the caller's greater-than -1 test
    // still rejects.
    if constexpr (Luma)
        return _mm_slli_epi16(t, kShift);
    // The 1 is taken off before scaling and put back after, so it is not scaled itself. At depth
    // 10 an entry of 3 gives 2 * 4 + 1 = 9 and an entry of 1 gives 1; an entry of 0 gives -3,
    // which the maximum turns into 0.
    const __m128i one = _mm_set1_epi16(1);
    return _mm_max_epi16(_mm_add_epi16(_mm_slli_epi16(_mm_sub_epi16(t, one), kShift), one), _mm_setzero_si128());
}

// A normal member of `Lines` lines: passes of 8 lines (4 for the 4-line
// chroma edge), Lines / 4 lines per tc entry. The passes are inlined so
// that their line count is a constant: the loads, stores and transposes
// then carry no per-line tests.
template <int Depth, bool Luma, bool Vertical, int Lines>
void h264_deblock_x86(uint8_t *pix, ptrdiff_t stride, int alpha, int beta, const int8_t *tc0)
{
    constexpr int kPass = Lines < 8 ? Lines : 8;
    // Byte step from one line of the edge to the next: down a row for a vertical edge, right by
    // one sample for a horizontal one.
    const ptrdiff_t along = Vertical ? stride : ptrdiff_t(DeblockX86<Depth>::kBytes);
    for (int line = 0; line < Lines; line += kPass)
        dbk_normal<Depth, Luma, Vertical>(pix + line * along, stride, alpha, beta,
                                          dbk_tc<Depth, Luma>(tc0, line / (Lines / 4), Lines / 4), kPass);
}

// Runs the intra filter in the same passes as the normal driver. There is no tc array, so no
// segment can be switched off and only the sample thresholds decide.
template <int Depth, bool Luma, bool Vertical, int Lines>
void h264_deblock_intra_x86(uint8_t *pix, ptrdiff_t stride, int alpha, int beta)
{
    constexpr int kPass = Lines < 8 ? Lines : 8;
    // The same step along the edge as in the normal driver, in bytes.
    const ptrdiff_t along = Vertical ? stride : ptrdiff_t(DeblockX86<Depth>::kBytes);
    for (int line = 0; line < Lines; line += kPass)
        dbk_intra<Depth, Luma, Vertical>(pix + line * along, stride, alpha, beta, kPass);
}

} // namespace

// The members of one instruction-set file; the SSE2 and AVX files expand
// this with their level name.
#define KR_H264_DEBLOCK_MEMBERS(level)                                                             \
    void kr_h264dsp_deblock_luma_v_##level(uint8_t *p, ptrdiff_t s, int a, int b, const int8_t *t) \
    {                                                                                              \
        h264_deblock8_x86<true, false, 16>(p, s, a, b, t);                                         \
    }                                                                                              \
    void kr_h264dsp_deblock_luma_h_##level(uint8_t *p, ptrdiff_t s, int a, int b, const int8_t *t) \
    {                                                                                              \
        h264_deblock8_x86<true, true, 16>(p, s, a, b, t);                                          \
    }                                                                                              \
    void kr_h264dsp_deblock_luma_h_mbaff_##level(uint8_t *p, ptrdiff_t s, int a, int b,            \
                                                 const int8_t *t)                                  \
    {                                                                                              \
        h264_deblock8_x86<true, true, 8>(p, s, a, b, t);                                           \
    }                                                                                              \
    void kr_h264dsp_deblock_luma_mb_h_##level(uint8_t *p, ptrdiff_t s, const KRH264DeblockMBThresholds *t, \
                                              const int16_t bs[4][4], int e)                       \
    {                                                                                              \
        h264_deblock8_luma_mb_x86(p, s, t, bs, e);                                                 \
    }                                                                                              \
    void kr_h264dsp_deblock_luma_mb_v_##level(uint8_t *p, ptrdiff_t s, const KRH264DeblockMBThresholds *t, \
                                              const int16_t bs[4][4], int e)                       \
    {                                                                                              \
        h264_deblock8_luma_mb_rows_x86(p, s, t, bs, e);                                            \
    }                                                                                              \
    void kr_h264dsp_deblock_chroma_mb_v_##level(uint8_t *u, uint8_t *v, ptrdiff_t s,               \
                                                const KRH264DeblockMBThresholds *t,                \
                                                const int16_t bs[4][4], int e)                     \
    {                                                                                              \
        h264_deblock8_chroma_mb_x86<false>(u, v, s, t, bs, e);                                     \
    }                                                                                              \
    void kr_h264dsp_deblock_chroma_mb_h_##level(uint8_t *u, uint8_t *v, ptrdiff_t s,               \
                                                const KRH264DeblockMBThresholds *t,                \
                                                const int16_t bs[4][4], int e)                     \
    {                                                                                              \
        h264_deblock8_chroma_mb_x86<true>(u, v, s, t, bs, e);                                      \
    }                                                                                              \
    void kr_h264dsp_deblock_chroma_pair_v_##level(uint8_t *u, uint8_t *v, ptrdiff_t s, int a, int b, \
                                                  const int8_t *t)                                 \
    {                                                                                              \
        h264_deblock8_chroma_pair_x86<false, false>(u, v, s, a, b, dbk8_pair_tc(t));               \
    }                                                                                              \
    void kr_h264dsp_deblock_chroma_pair_h_##level(uint8_t *u, uint8_t *v, ptrdiff_t s, int a, int b, \
                                                  const int8_t *t)                                 \
    {                                                                                              \
        h264_deblock8_chroma_pair_x86<false, true>(u, v, s, a, b, dbk8_pair_tc(t));                \
    }                                                                                              \
    void kr_h264dsp_deblock_chroma_pair_intra_v_##level(uint8_t *u, uint8_t *v, ptrdiff_t s, int a, \
                                                        int b)                                     \
    {                                                                                              \
        h264_deblock8_chroma_pair_x86<true, false>(u, v, s, a, b, _mm_setzero_si128());            \
    }                                                                                              \
    void kr_h264dsp_deblock_chroma_pair_intra_h_##level(uint8_t *u, uint8_t *v, ptrdiff_t s, int a, \
                                                        int b)                                     \
    {                                                                                              \
        h264_deblock8_chroma_pair_x86<true, true>(u, v, s, a, b, _mm_setzero_si128());             \
    }                                                                                              \
    void kr_h264dsp_deblock_luma_intra_v_##level(uint8_t *p, ptrdiff_t s, int a, int b)            \
    {                                                                                              \
        h264_deblock8_intra_x86<true, false, 16>(p, s, a, b);                                      \
    }                                                                                              \
    void kr_h264dsp_deblock_luma_intra_h_##level(uint8_t *p, ptrdiff_t s, int a, int b)            \
    {                                                                                              \
        h264_deblock8_intra_x86<true, true, 16>(p, s, a, b);                                       \
    }                                                                                              \
    void kr_h264dsp_deblock_chroma_v_##level(uint8_t *p, ptrdiff_t s, int a, int b,                \
                                             const int8_t *t)                                      \
    {                                                                                              \
        h264_deblock8_x86<false, false, 8>(p, s, a, b, t);                                         \
    }                                                                                              \
    void kr_h264dsp_deblock_chroma_h_##level(uint8_t *p, ptrdiff_t s, int a, int b,                \
                                             const int8_t *t)                                      \
    {                                                                                              \
        h264_deblock8_x86<false, true, 8>(p, s, a, b, t);                                          \
    }                                                                                              \
    void kr_h264dsp_deblock_chroma422_h_##level(uint8_t *p, ptrdiff_t s, int a, int b,             \
                                                const int8_t *t)                                   \
    {                                                                                              \
        h264_deblock8_x86<false, true, 16>(p, s, a, b, t);                                         \
    }                                                                                              \
    void kr_h264dsp_deblock_chroma_intra_v_##level(uint8_t *p, ptrdiff_t s, int a, int b)          \
    {                                                                                              \
        h264_deblock8_intra_x86<false, false, 8>(p, s, a, b);                                      \
    }                                                                                              \
    void kr_h264dsp_deblock_chroma_intra_h_##level(uint8_t *p, ptrdiff_t s, int a, int b)          \
    {                                                                                              \
        h264_deblock8_intra_x86<false, true, 8>(p, s, a, b);                                       \
    }                                                                                              \
    void kr_h264dsp_deblock_chroma422_intra_h_##level(uint8_t *p, ptrdiff_t s, int a, int b)       \
    {                                                                                              \
        h264_deblock8_intra_x86<false, true, 16>(p, s, a, b);                                      \
    }                                                                                              \
    void kr_h264dsp_deblock_luma_v_10_##level(uint8_t *p, ptrdiff_t s, int a, int b,               \
                                              const int8_t *t)                                     \
    {                                                                                              \
        h264_deblock_x86<10, true, false, 16>(p, s, a, b, t);                                      \
    }                                                                                              \
    void kr_h264dsp_deblock_luma_h_10_##level(uint8_t *p, ptrdiff_t s, int a, int b,               \
                                              const int8_t *t)                                     \
    {                                                                                              \
        h264_deblock_x86<10, true, true, 16>(p, s, a, b, t);                                       \
    }                                                                                              \
    void kr_h264dsp_deblock_luma_intra_v_10_##level(uint8_t *p, ptrdiff_t s, int a, int b)         \
    {                                                                                              \
        h264_deblock_intra_x86<10, true, false, 16>(p, s, a, b);                                   \
    }                                                                                              \
    void kr_h264dsp_deblock_luma_intra_h_10_##level(uint8_t *p, ptrdiff_t s, int a, int b)         \
    {                                                                                              \
        h264_deblock_intra_x86<10, true, true, 16>(p, s, a, b);                                    \
    }                                                                                              \
    void kr_h264dsp_deblock_chroma_v_10_##level(uint8_t *p, ptrdiff_t s, int a, int b,             \
                                                const int8_t *t)                                   \
    {                                                                                              \
        h264_deblock_x86<10, false, false, 8>(p, s, a, b, t);                                      \
    }                                                                                              \
    void kr_h264dsp_deblock_chroma_h_10_##level(uint8_t *p, ptrdiff_t s, int a, int b,             \
                                                const int8_t *t)                                   \
    {                                                                                              \
        h264_deblock_x86<10, false, true, 8>(p, s, a, b, t);                                       \
    }                                                                                              \
    void kr_h264dsp_deblock_chroma422_h_10_##level(uint8_t *p, ptrdiff_t s, int a, int b,          \
                                                   const int8_t *t)                                \
    {                                                                                              \
        h264_deblock_x86<10, false, true, 16>(p, s, a, b, t);                                      \
    }                                                                                              \
    void kr_h264dsp_deblock_chroma_intra_v_10_##level(uint8_t *p, ptrdiff_t s, int a, int b)       \
    {                                                                                              \
        h264_deblock_intra_x86<10, false, false, 8>(p, s, a, b);                                   \
    }
