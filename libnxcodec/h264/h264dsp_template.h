// Portable weighted prediction and deblocking filters of H.264, one
// template per family over the bit depth.
#pragma once

#include <cstdlib>

#include "libnxcodec/h264/h264dsp.h"
#include "libnxcodec/h264/h264dsp_depth.h"

namespace {

// Unidirectional weighting in place; the offset is folded into the
// rounding addend (it is a whole multiple of 2^log2_denom there).
template <int Depth, int W>
void h264_weight_pixels(uint8_t *block, ptrdiff_t stride, int height, int log2_denom,
                        int weight, int offset)
{
    using T = H264Depth<Depth>;
    using Pixel = typename T::Pixel;
    Pixel *p = h264_as<Pixel>(block);
    const ptrdiff_t s = h264_step<Pixel>(stride);
    int add = int(unsigned(offset) << (log2_denom + Depth - 8));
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
    Pixel *dst = h264_as<Pixel>(dst_);
    const Pixel *src = h264_as<Pixel>(src_);
    const ptrdiff_t s = h264_step<Pixel>(stride);
    const int add = int(unsigned((int(unsigned(offset) << (Depth - 8)) + 1) | 1) << log2_denom);
    for (int y = 0; y < height; y++, dst += s, src += s)
        for (int x = 0; x < W; x++)
            dst[x] = Pixel(h264_clip((dst[x] * weight_dst + src[x] * weight_src + add) >> (log2_denom + 1),
                                     T::kMax));
}

// One edge: `across` steps from p0 towards p3 (negated) and q3, `along` to
// the next line; a horizontal edge has its p samples in the rows above.
// The thresholds are scaled from 8-bit to the depth.
template <int Depth, bool Vertical>
struct H264Edge {
    using Pixel = typename H264Depth<Depth>::Pixel;
    Pixel *pix;
    ptrdiff_t across, along;
    int alpha, beta;
    H264Edge(uint8_t *p, ptrdiff_t stride, int alpha8, int beta8)
        : pix(h264_as<Pixel>(p)), across(Vertical ? 1 : h264_step<Pixel>(stride)),
          along(Vertical ? h264_step<Pixel>(stride) : 1), alpha(alpha8 * H264Depth<Depth>::kScale),
          beta(beta8 * H264Depth<Depth>::kScale)
    {
    }
};

inline bool h264_edge_passes(int p0, int p1, int q0, int q1, int alpha, int beta)
{
    return std::abs(p0 - q0) < alpha && std::abs(p1 - p0) < beta && std::abs(q1 - q0) < beta;
}

inline int h264_clip3(int v, int lo, int hi)
{
    return v < lo ? lo : v > hi ? hi : v;
}

// Filter for boundary strengths 1..3: `Lines` lines, Lines / 4 per tc0
// entry. Luma reads p2..q2 and may change p1..q1, with -1 skipping a
// segment; chroma reads p1..q1, changes p0 and q0, and its entries carry
// tC0 + 1 (0 or less skips).
template <int Depth, bool Luma, bool Vertical, int Lines>
void h264_deblock(uint8_t *pix_, ptrdiff_t stride, int alpha, int beta, const int8_t *tc0)
{
    using T = H264Depth<Depth>;
    using Pixel = typename T::Pixel;
    const H264Edge<Depth, Vertical> e(pix_, stride, alpha, beta);
    const ptrdiff_t a = e.across;
    Pixel *pix = e.pix;
    for (int i = 0; i < 4; i++) {
        if (Luma ? tc0[i] < 0 : tc0[i] <= 0) {
            pix += (Lines / 4) * e.along;
            continue;
        }
        const int t0 = Luma ? tc0[i] * T::kScale : (tc0[i] - 1) * T::kScale + 1;
        for (int l = 0; l < Lines / 4; l++, pix += e.along) {
            const int p0 = pix[-a], p1 = pix[-2 * a];
            const int q0 = pix[0], q1 = pix[a];
            if (!h264_edge_passes(p0, p1, q0, q1, e.alpha, e.beta))
                continue;
            int tc = t0;
            if constexpr (Luma) {
                const int p2 = pix[-3 * a], q2 = pix[2 * a];
                if (std::abs(p2 - p0) < e.beta) {
                    if (t0)
                        pix[-2 * a] = Pixel(p1 + h264_clip3(((p2 + ((p0 + q0 + 1) >> 1)) >> 1) - p1, -t0, t0));
                    tc++;
                }
                if (std::abs(q2 - q0) < e.beta) {
                    if (t0)
                        pix[a] = Pixel(q1 + h264_clip3(((q2 + ((p0 + q0 + 1) >> 1)) >> 1) - q1, -t0, t0));
                    tc++;
                }
            }
            const int delta = h264_clip3((((q0 - p0) * 4) + (p1 - q1) + 4) >> 3, -tc, tc);
            pix[-a] = Pixel(h264_clip(p0 + delta, T::kMax));
            pix[0] = Pixel(h264_clip(q0 - delta, T::kMax));
        }
    }
}

// Filter for boundary strength 4. Luma lines close enough across the edge
// get the strong smoothing of p2..q2; everything else changes p0 and q0.
template <int Depth, bool Luma, bool Vertical, int Lines>
void h264_deblock_intra(uint8_t *pix_, ptrdiff_t stride, int alpha, int beta)
{
    using T = H264Depth<Depth>;
    using Pixel = typename T::Pixel;
    const H264Edge<Depth, Vertical> e(pix_, stride, alpha, beta);
    const ptrdiff_t a = e.across;
    Pixel *pix = e.pix;
    for (int l = 0; l < Lines; l++, pix += e.along) {
        const int p0 = pix[-a], p1 = pix[-2 * a];
        const int q0 = pix[0], q1 = pix[a];
        if (!h264_edge_passes(p0, p1, q0, q1, e.alpha, e.beta))
            continue;
        bool strong_p = false, strong_q = false;
        if constexpr (Luma) {
            const bool strong = std::abs(p0 - q0) < (e.alpha >> 2) + 2;
            const int p2 = pix[-3 * a], q2 = pix[2 * a];
            strong_p = strong && std::abs(p2 - p0) < e.beta;
            strong_q = strong && std::abs(q2 - q0) < e.beta;
            if (strong_p) {
                const int p3 = pix[-4 * a];
                pix[-a] = Pixel((p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3);
                pix[-2 * a] = Pixel((p2 + p1 + p0 + q0 + 2) >> 2);
                pix[-3 * a] = Pixel((2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3);
            }
            if (strong_q) {
                const int q3 = pix[3 * a];
                pix[0] = Pixel((p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3);
                pix[a] = Pixel((p0 + q0 + q1 + q2 + 2) >> 2);
                pix[2 * a] = Pixel((2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3);
            }
        }
        if (!strong_p)
            pix[-a] = Pixel((2 * p1 + p0 + q1 + 2) >> 2);
        if (!strong_q)
            pix[0] = Pixel((2 * q1 + q0 + p1 + 2) >> 2);
    }
}

// A chroma edge of both planes (see KRH264DeblockPairFunc).
template <int Depth, bool Vertical, int Lines>
void h264_deblock_chroma_pair(uint8_t *cb, uint8_t *cr, ptrdiff_t stride, int alpha, int beta,
                              const int8_t *tc)
{
    h264_deblock<Depth, false, Vertical, Lines>(cb, stride, alpha, beta, tc);
    h264_deblock<Depth, false, Vertical, Lines>(cr, stride, alpha, beta, tc);
}

template <int Depth, bool Vertical, int Lines>
void h264_deblock_chroma_pair_intra(uint8_t *cb, uint8_t *cr, ptrdiff_t stride, int alpha, int beta)
{
    h264_deblock_intra<Depth, false, Vertical, Lines>(cb, stride, alpha, beta);
    h264_deblock_intra<Depth, false, Vertical, Lines>(cr, stride, alpha, beta);
}

// Both chroma edges of one direction of a 4:2:0 macroblock (see
// KRH264DeblockChromaMBFunc).
template <int Depth, bool Vertical>
void h264_deblock_chroma_edges(uint8_t *cb, uint8_t *cr, ptrdiff_t stride, const KRH264DeblockMBThresholds *t,
                               const int16_t bs[4][4], int edges)
{
    int8_t tc[4];
    if (edges & 1) {
        if (edges & 16) {
            h264_deblock_chroma_pair_intra<Depth, Vertical, 8>(cb, cr, stride, t->alpha[0], t->beta[0]);
        } else {
            kr_h264_deblock_edge_tc(tc, t->tc[0], bs[0]);
            h264_deblock_chroma_pair<Depth, Vertical, 8>(cb, cr, stride, t->alpha[0], t->beta[0], tc);
        }
    }
    if (edges & 2) {
        const ptrdiff_t inner = Vertical ? 4 * ptrdiff_t(sizeof(typename H264Depth<Depth>::Pixel)) : 4 * stride;
        kr_h264_deblock_edge_tc(tc, t->tc[1], bs[2]);
        h264_deblock_chroma_pair<Depth, Vertical, 8>(cb + inner, cr + inner, stride, t->alpha[1], t->beta[1], tc);
    }
}

// The vertical or horizontal luma edges of a macroblock (see
// KRH264DeblockLumaMBFunc).
template <int Depth, bool Vertical>
void h264_deblock_luma_edges(uint8_t *pix, ptrdiff_t stride, const KRH264DeblockMBThresholds *t,
                             const int16_t bs[4][4], int edges)
{
    for (int e = 0; e < 4; e++) {
        if (!(edges >> e & 1))
            continue;
        uint8_t *p = pix + (Vertical ? 4 * e * ptrdiff_t(sizeof(typename H264Depth<Depth>::Pixel))
                                     : 4 * e * stride);
        const int k = e != 0;
        if (e == 0 && (edges & 16)) {
            h264_deblock_intra<Depth, true, Vertical, 16>(p, stride, t->alpha[0], t->beta[0]);
        } else {
            int8_t tc[4];
            kr_h264_deblock_edge_tc(tc, t->tc[k], bs[e]);
            h264_deblock<Depth, true, Vertical, 16>(p, stride, t->alpha[k], t->beta[k], tc);
        }
    }
}

} // namespace
