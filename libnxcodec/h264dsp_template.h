// Portable weighted prediction and deblocking filters of H.264, one
// template per family over the bit depth.
#pragma once

#include <cstdlib>

#include "libnxcodec/h264dsp_depth.h"

namespace {

// Unidirectional weighting in place; the offset is folded into the
// rounding addend (it is a whole multiple of 2^log2_denom there).
template <int Depth, int W>
void h264_weight_pixels(uint8_t *block, ptrdiff_t stride, int height, int log2_denom,
                        int weight, int offset)
{
    using T = H264Depth<Depth>;
    using Pixel = typename T::Pixel;
    Pixel *p = h264_px<Pixel>(block);
    const ptrdiff_t s = h264_step<Pixel>(stride);
    // The offset is given at 8-bit scale. At depth 8 with log2_denom 5, offset 3 becomes 96, plus
    // 16 for rounding; sample 100 at weight 40 gives (4000 + 112) >> 5 = 128. The unsigned shift
    // keeps negative offsets well defined.
    int add = int(unsigned(offset) << (log2_denom + Depth - 8));
    // A zero denominator needs no rounding, and the shift count would be -1.
    if (log2_denom > 0)
        add += 1 << (log2_denom - 1);
    for (int y = 0; y < height; y++, p += s)
        for (int x = 0; x < W; x++)
            p[x] = Pixel(h264_clip((p[x] * weight + add) >> log2_denom, T::kMax));
}

// Bidirectional weighting; offset is the sum of both references' offsets.
// ((O + 1) | 1) carries the rounding term and the halved, rounded offset.
template <int Depth, int W>
void h264_biweight_pixels(uint8_t *dst_, const uint8_t *src_, ptrdiff_t stride, int height,
                          int log2_denom, int weight_dst, int weight_src, int offset)
{
    using T = H264Depth<Depth>;
    using Pixel = typename T::Pixel;
    Pixel *dst = h264_px<Pixel>(dst_);
    const Pixel *src = h264_px<Pixel>(src_);
    const ptrdiff_t s = h264_step<Pixel>(stride);
    // With depth 8, offset sum 3 and log2_denom 5, (3 + 1) | 1 = 5 gives 160. Under the final
    // shift by 6 that is 2 * 64 + 32: the halved offset 2 plus one half for rounding.
    const int add = int(unsigned((int(unsigned(offset) << (Depth - 8)) + 1) | 1) << log2_denom);
    for (int y = 0; y < height; y++, dst += s, src += s)
        for (int x = 0; x < W; x++)
            dst[x] = Pixel(h264_clip((dst[x] * weight_dst + src[x] * weight_src + add) >> (log2_denom + 1),
                                     T::kMax));
}

// Edge geometry: `across` steps from p0 towards p3 (negated) and q3, `along`
// to the next line. A horizontal edge has its p samples in the rows above.
template <typename Pixel, bool Vertical>
struct H264Edge {
    // Both steps count samples, not bytes. The filters keep their pointer on q0, so p0 is at
    // -across and q1 at +across.
    ptrdiff_t across, along;
    explicit H264Edge(ptrdiff_t stride)
        : across(Vertical ? 1 : h264_step<Pixel>(stride)),
          along(Vertical ? h264_step<Pixel>(stride) : 1)
    {
    }
};

// The comparisons are strict, so an alpha or beta of 0 turns the filter off. Larger steps are
// taken for picture content and left alone.
inline bool h264_edge_passes(int p0, int p1, int q0, int q1, int alpha, int beta)
{
    return std::abs(p0 - q0) < alpha && std::abs(p1 - p0) < beta && std::abs(q1 - q0) < beta;
}

// Needs lo <= hi; the callers pass -t and t with t not negative.
inline int h264_clip3(int v, int lo, int hi)
{
    return v < lo ? lo : v > hi ? hi : v;
}

// Luma filter for boundary strengths 1..3: `Lines` lines, Lines / 4 per tc0 entry.
template <int Depth, bool Vertical, int Lines>
void h264_deblock_luma(uint8_t *pix_, ptrdiff_t stride, int alpha, int beta, const int8_t *tc0)
{
    using T = H264Depth<Depth>;
    using Pixel = typename T::Pixel;
    const H264Edge<Pixel, Vertical> e(stride);
    const ptrdiff_t a = e.across;
    // Thresholds arrive at 8-bit scale: alpha 40 becomes 160 at depth 10.
    alpha *= T::kScale;
    beta *= T::kScale;
    Pixel *pix = h264_px<Pixel>(pix_);
    for (int i = 0; i < 4; i++) {
        // A negative entry skips its quarter of the edge, but the pointer must still advance so
        // that the next entry meets its own lines. An entry of 0 is still filtered, since the side
        // tests below can raise tc.
        if (tc0[i] < 0) {
            pix += (Lines / 4) * e.along;
            continue;
        }
        const int t0 = tc0[i] * T::kScale;
        for (int l = 0; l < Lines / 4; l++, pix += e.along) {
            // All samples are loaded before any is written, so the changes to p1 and q1 do not
            // feed into delta.
            const int p0 = pix[-a], p1 = pix[-2 * a], p2 = pix[-3 * a];
            const int q0 = pix[0], q1 = pix[a], q2 = pix[2 * a];
            if (!h264_edge_passes(p0, p1, q0, q1, alpha, beta))
                continue;
            int tc = t0;
            // Each smooth side widens the limit for p0 and q0 by one; p1 and q1 themselves may
            // move by t0 at most.
            if (std::abs(p2 - p0) < beta) {
                if (t0)
                    pix[-2 * a] = Pixel(p1 + h264_clip3(((p2 + ((p0 + q0 + 1) >> 1)) >> 1) - p1, -t0, t0));
                tc++;
            }
            if (std::abs(q2 - q0) < beta) {
                if (t0)
                    pix[a] = Pixel(q1 + h264_clip3(((q2 + ((p0 + q0 + 1) >> 1)) >> 1) - q1, -t0, t0));
                tc++;
            }
            // With p side 60, q side 70 and t0 = 1, both sides are smooth and tc is 3. Delta is
            // (40 - 10 + 4) >> 3 = 4, clipped to 3, so p0 becomes 63 and q0 67.
            const int delta = h264_clip3((((q0 - p0) * 4) + (p1 - q1) + 4) >> 3, -tc, tc);
            pix[-a] = Pixel(h264_clip(p0 + delta, T::kMax));
            pix[0] = Pixel(h264_clip(q0 - delta, T::kMax));
        }
    }
}

// Luma filter for boundary strength 4.
template <int Depth, bool Vertical, int Lines>
void h264_deblock_luma_intra(uint8_t *pix_, ptrdiff_t stride, int alpha, int beta)
{
    using T = H264Depth<Depth>;
    using Pixel = typename T::Pixel;
    const H264Edge<Pixel, Vertical> e(stride);
    const ptrdiff_t a = e.across;
    alpha *= T::kScale;
    beta *= T::kScale;
    Pixel *pix = h264_px<Pixel>(pix_);
    for (int l = 0; l < Lines; l++, pix += e.along) {
        const int p0 = pix[-a], p1 = pix[-2 * a], p2 = pix[-3 * a];
        const int q0 = pix[0], q1 = pix[a], q2 = pix[2 * a];
        if (!h264_edge_passes(p0, p1, q0, q1, alpha, beta))
            continue;
        // The long filter needs a small step: with alpha 40 the difference must be below 12. The 2
        // is added after depth scaling and is not scaled itself.
        const bool strong = std::abs(p0 - q0) < (alpha >> 2) + 2;
        if (strong && std::abs(p2 - p0) < beta) {
            const int p3 = pix[-4 * a];
            // The weights of each formula add up to its divisor, so a flat area keeps its value
            // and no clipping is needed.
            pix[-a] = Pixel((p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3);
            pix[-2 * a] = Pixel((p2 + p1 + p0 + q0 + 2) >> 2);
            pix[-3 * a] = Pixel((2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3);
        } else {
            pix[-a] = Pixel((2 * p1 + p0 + q1 + 2) >> 2);
        }
        // Each side chooses for itself, so one may get the long filter and the other the short
        // one. The p values used here are those from before filtering.
        if (strong && std::abs(q2 - q0) < beta) {
            const int q3 = pix[3 * a];
            pix[0] = Pixel((p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3);
            pix[a] = Pixel((p0 + q0 + q1 + q2 + 2) >> 2);
            pix[2 * a] = Pixel((2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3);
        } else {
            pix[0] = Pixel((2 * q1 + q0 + p1 + 2) >> 2);
        }
    }
}

// Chroma filter for boundary strengths 1..3; a tc0 entry carries tC0 + 1.
template <int Depth, bool Vertical, int Lines>
void h264_deblock_chroma(uint8_t *pix_, ptrdiff_t stride, int alpha, int beta, const int8_t *tc0)
{
    using T = H264Depth<Depth>;
    using Pixel = typename T::Pixel;
    const H264Edge<Pixel, Vertical> e(stride);
    const ptrdiff_t a = e.across;
    alpha *= T::kScale;
    beta *= T::kScale;
    Pixel *pix = h264_px<Pixel>(pix_);
    for (int i = 0; i < 4; i++) {
        // Since an entry is tC0 + 1, 0 means no filtering here, whereas the luma filter still
        // works on a 0.
        if (tc0[i] <= 0) {
            pix += (Lines / 4) * e.along;
            continue;
        }
        // Only tC0 scales with depth, not the added one: entry 3 at depth 10 gives 2 * 4 + 1 = 9.
        const int tc = (tc0[i] - 1) * T::kScale + 1;
        for (int l = 0; l < Lines / 4; l++, pix += e.along) {
            const int p0 = pix[-a], p1 = pix[-2 * a];
            const int q0 = pix[0], q1 = pix[a];
            if (!h264_edge_passes(p0, p1, q0, q1, alpha, beta))
                continue;
            // Chroma changes just p0 and q0, by equal and opposite amounts before clipping to the
            // sample range.
            const int delta = h264_clip3((((q0 - p0) * 4) + (p1 - q1) + 4) >> 3, -tc, tc);
            pix[-a] = Pixel(h264_clip(p0 + delta, T::kMax));
            pix[0] = Pixel(h264_clip(q0 - delta, T::kMax));
        }
    }
}

// Chroma filter for boundary strength 4.
template <int Depth, bool Vertical, int Lines>
void h264_deblock_chroma_intra(uint8_t *pix_, ptrdiff_t stride, int alpha, int beta)
{
    using T = H264Depth<Depth>;
    using Pixel = typename T::Pixel;
    const H264Edge<Pixel, Vertical> e(stride);
    const ptrdiff_t a = e.across;
    alpha *= T::kScale;
    beta *= T::kScale;
    Pixel *pix = h264_px<Pixel>(pix_);
    // There are no tc0 entries at this strength, so the whole edge runs as one loop without
    // segments.
    for (int l = 0; l < Lines; l++, pix += e.along) {
        const int p0 = pix[-a], p1 = pix[-2 * a];
        const int q0 = pix[0], q1 = pix[a];
        if (!h264_edge_passes(p0, p1, q0, q1, alpha, beta))
            continue;
        // Both results use the values loaded above, so the order of the two writes does not
        // matter.
        pix[-a] = Pixel((2 * p1 + p0 + q1 + 2) >> 2);
        pix[0] = Pixel((2 * q1 + q0 + p1 + 2) >> 2);
    }
}

} // namespace
