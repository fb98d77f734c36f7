// Portable HEVC deblocking of one 8-line edge piece, luma and chroma: one
// template per direction over the bit depth, each filtering its two 4-line
// segments through a segment core. `across` steps from q0 to q1 (and,
// negated, from p0 to p1), `along` from one line to the next.
#pragma once

#include <cstdlib>

#include "libnxcodec/hevc/hevcdsp_template.h"

namespace {

template <typename Pixel>
struct HevcEdgeLine {
    Pixel *q0;  // q0 of the line
    ptrdiff_t across;
    int p(int k) const { return q0[-(k + 1) * across]; }
    int q(int k) const { return q0[k * across]; }
    void set_p(int k, int v) const { q0[-(k + 1) * across] = Pixel(v); }
    void set_q(int k, int v) const { q0[k * across] = Pixel(v); }
};

// The strong filter: p2..q2 pulled towards their smoothed values, at most
// `bound` away; the results stay within the samples' range.
template <typename Pixel>
void hevc_deblock_luma_strong(Pixel *pix, ptrdiff_t across, ptrdiff_t along, int bound,
                              bool skip_p, bool skip_q)
{
    for (int i = 0; i < 4; i++) {
        const HevcEdgeLine<Pixel> l{pix + i * along, across};
        const int p0 = l.p(0), p1 = l.p(1), p2 = l.p(2), p3 = l.p(3);
        const int q0 = l.q(0), q1 = l.q(1), q2 = l.q(2), q3 = l.q(3);
        auto pull = [bound](int x, int f) { return x + hevc_clip3(-bound, bound, f - x); };
        if (!skip_p) {
            l.set_p(0, pull(p0, (p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3));
            l.set_p(1, pull(p1, (p2 + p1 + p0 + q0 + 2) >> 2));
            l.set_p(2, pull(p2, (2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3));
        }
        if (!skip_q) {
            l.set_q(0, pull(q0, (p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3));
            l.set_q(1, pull(q1, (p0 + q0 + q1 + q2 + 2) >> 2));
            l.set_q(2, pull(q2, (p0 + q0 + q1 + 3 * q2 + 2 * q3 + 4) >> 3));
        }
    }
}

// The normal filter: p0 and q0, and p1 / q1 where the side is flat enough
// (p_count / q_count 2).
template <int Depth>
void hevc_deblock_luma_normal(typename KRHevcDepth<Depth>::Pixel *pix, ptrdiff_t across,
                              ptrdiff_t along, int tc, bool skip_p, bool skip_q, int p_count,
                              int q_count)
{
    constexpr int kMax = KRHevcDepth<Depth>::kMax;
    for (int i = 0; i < 4; i++) {
        const HevcEdgeLine<typename KRHevcDepth<Depth>::Pixel> l{pix + i * along, across};
        const int p0 = l.p(0), p1 = l.p(1), p2 = l.p(2);
        const int q0 = l.q(0), q1 = l.q(1), q2 = l.q(2);
        int delta = (9 * (q0 - p0) - 3 * (q1 - p1) + 8) >> 4;
        if (std::abs(delta) >= 10 * tc)
            continue;
        delta = hevc_clip3(-tc, tc, delta);
        if (!skip_p) {
            l.set_p(0, hevc_clip(p0 + delta, kMax));
            if (p_count == 2)
                l.set_p(1, hevc_clip(p1 + hevc_clip3(-(tc >> 1), tc >> 1,
                                                     (((p2 + p0 + 1) >> 1) - p1 + delta) >> 1),
                                     kMax));
        }
        if (!skip_q) {
            l.set_q(0, hevc_clip(q0 - delta, kMax));
            if (q_count == 2)
                l.set_q(1, hevc_clip(q1 + hevc_clip3(-(tc >> 1), tc >> 1,
                                                     (((q2 + q0 + 1) >> 1) - q1 - delta) >> 1),
                                     kMax));
        }
    }
}

// Decisions of one 4-line segment from its first and last line, then the
// filter they choose. beta and tc are scaled to the depth.
template <int Depth>
void hevc_deblock_luma_segment(typename KRHevcDepth<Depth>::Pixel *pix, ptrdiff_t across,
                               ptrdiff_t along, int beta, int tc, bool skip_p, bool skip_q)
{
    using Pixel = typename KRHevcDepth<Depth>::Pixel;
    const HevcEdgeLine<Pixel> first{pix, across}, last{pix + 3 * along, across};
    auto dp = [](const HevcEdgeLine<Pixel> &l) { return std::abs(l.p(2) - 2 * l.p(1) + l.p(0)); };
    auto dq = [](const HevcEdgeLine<Pixel> &l) { return std::abs(l.q(2) - 2 * l.q(1) + l.q(0)); };
    const int dp0 = dp(first), dq0 = dq(first), dp3 = dp(last), dq3 = dq(last);
    if (dp0 + dq0 + dp3 + dq3 >= beta)
        return;
    auto strong_line = [&](const HevcEdgeLine<Pixel> &l, int dpl, int dql) {
        return 2 * (dpl + dql) < (beta >> 2) &&
               std::abs(l.p(3) - l.p(0)) + std::abs(l.q(0) - l.q(3)) < (beta >> 3) &&
               std::abs(l.p(0) - l.q(0)) < ((5 * tc + 1) >> 1);
    };
    if (strong_line(first, dp0, dq0) && strong_line(last, dp3, dq3)) {
        hevc_deblock_luma_strong<Pixel>(pix, across, along, 2 * tc, skip_p, skip_q);
        return;
    }
    const int side = (beta + (beta >> 1)) >> 3;
    hevc_deblock_luma_normal<Depth>(pix, across, along, tc, skip_p, skip_q,
                                    dp0 + dp3 < side ? 2 : 1, dq0 + dq3 < side ? 2 : 1);
}

// An 8-line piece of a vertical edge (lines are rows, P to the left) or a
// horizontal one (lines are columns, P above).
template <int Depth, bool Vertical>
struct HevcEdgePiece {
    using Pixel = typename KRHevcDepth<Depth>::Pixel;
    Pixel *pix;
    ptrdiff_t across, along;
    HevcEdgePiece(uint8_t *p, ptrdiff_t stride)
        : pix(hevc_as<Pixel>(p)), across(Vertical ? 1 : hevc_step<Pixel>(stride)),
          along(Vertical ? hevc_step<Pixel>(stride) : 1)
    {
    }
    Pixel *segment(int seg) const { return pix + 4 * seg * along; }
};

template <int Depth, bool Vertical>
void hevc_deblock_luma(uint8_t *pix, ptrdiff_t stride, int beta, const int32_t *tc,
                       const uint8_t *skip_p, const uint8_t *skip_q)
{
    constexpr int kScale = KRHevcDepth<Depth>::kScale;
    const HevcEdgePiece<Depth, Vertical> e(pix, stride);
    for (int seg = 0; seg < 2; seg++)
        hevc_deblock_luma_segment<Depth>(e.segment(seg), e.across, e.along, beta * kScale,
                                         tc[seg] * kScale, skip_p[seg], skip_q[seg]);
}

// Chroma: p0 and q0 only, segments whose scaled tc is not positive skipped.
template <int Depth>
void hevc_deblock_chroma_segment(typename KRHevcDepth<Depth>::Pixel *pix, ptrdiff_t across,
                                 ptrdiff_t along, int tc, bool skip_p, bool skip_q)
{
    constexpr int kMax = KRHevcDepth<Depth>::kMax;
    for (int i = 0; i < 4; i++) {
        const HevcEdgeLine<typename KRHevcDepth<Depth>::Pixel> l{pix + i * along, across};
        const int p0 = l.p(0), p1 = l.p(1), q0 = l.q(0), q1 = l.q(1);
        const int delta = hevc_clip3(-tc, tc, ((q0 - p0) * 4 + p1 - q1 + 4) >> 3);
        if (!skip_p)
            l.set_p(0, hevc_clip(p0 + delta, kMax));
        if (!skip_q)
            l.set_q(0, hevc_clip(q0 - delta, kMax));
    }
}

template <int Depth, bool Vertical>
void hevc_deblock_chroma(uint8_t *pix, ptrdiff_t stride, const int32_t *tc,
                         const uint8_t *skip_p, const uint8_t *skip_q)
{
    const HevcEdgePiece<Depth, Vertical> e(pix, stride);
    for (int seg = 0; seg < 2; seg++) {
        const int tcs = tc[seg] * KRHevcDepth<Depth>::kScale;
        if (tcs > 0)
            hevc_deblock_chroma_segment<Depth>(e.segment(seg), e.across, e.along, tcs,
                                               skip_p[seg], skip_q[seg]);
    }
}

} // namespace
