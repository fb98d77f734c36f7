// The intra prediction driver of one transform block: decides which
// neighbouring samples may be referenced, gathers them into a top and a
// left line, substitutes the rest, smooths the lines where the mode asks
// for it and calls the predictor of the mode. One member per bit depth and
// block size; installed by kr_hevc_pred_init.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "libnxcodec/hevc/ctu.h"
#include "libnxcodec/hevc/hevcdec.h"
#include "libnxcodec/hevc/hevcpred_template.h"
#include "libnxcodec/hevc/mvs.h"
#include "libnxutil/frame.h"
#include "libnxutil/nxassert.h"

namespace {

// What gathering the reference lines of one block needs.
struct KRHevcIntraRefSource {
    const void *src;   // sample (x, y) of the block in its plane
    ptrdiff_t stride;  // in samples
    int x0, y0;        // luma position of the block
    int hs, vs;        // the component's subsampling shifts
    int pic_width, pic_height;
    // The five regions, after the z-scan order tests.
    int bl, l, ul, u, ur;
    // Constrained intra prediction: the motion field (null when off) whose
    // pred_flag 0 marks samples of intra coding units.
    const KRHEVCBlockMotion *motion_field;
    int min_pb_width, log2_min_pb_size;
};

// Sample counts of the below-left and above-right regions inside the
// picture.
inline int hevc_intra_below_left_inside(const KRHevcIntraRefSource &in, int n)
{
    const int h = n << in.vs;
    return (std::min(in.y0 + 2 * h, in.pic_height) - (in.y0 + h)) >> in.vs;
}

inline int hevc_intra_above_right_inside(const KRHevcIntraRefSource &in, int n)
{
    const int w = n << in.hs;
    return (std::min(in.x0 + 2 * w, in.pic_width) - (in.x0 + w)) >> in.hs;
}

template <typename Pixel>
inline void hevc_intra_fill(Pixel *p, int count, Pixel v)
{
    for (int i = 0; i < count; i++)
        p[i] = v;
}

// Lines without constrained intra prediction: whole regions are available
// or not, and the substitution of unavailable regions reduces to copies of
// the nearest available sample.
template <int D, int N>
void hevc_intra_refs_regions(const KRHevcIntraRefSource &in,
                             typename KRHevcPredDepth<D>::Pixel *top,
                             typename KRHevcPredDepth<D>::Pixel *left)
{
    using Pixel = typename KRHevcPredDepth<D>::Pixel;
    const Pixel *src = static_cast<const Pixel *>(in.src);
    const ptrdiff_t s = in.stride;
    int bl = in.bl, l = in.l, ul = in.ul, u = in.u, ur = in.ur;

    if (ul)
        top[-1] = left[-1] = src[-s - 1];
    if (u)
        std::memcpy(top, src - s, N * sizeof(Pixel));
    // A region that lies wholly outside the picture is unavailable (a tile
    // end past the picture's right edge lets the record flag one).
    const int trs = std::min(hevc_intra_above_right_inside(in, N), N);
    const int bls = std::min(hevc_intra_below_left_inside(in, N), N);
    ur = ur && trs > 0;
    bl = bl && bls > 0;
    if (ur) {
        // Mostly whole: a copy of fixed size stays inline.
        if (trs == N)
            std::memcpy(top + N, src - s + N, N * sizeof(Pixel));
        else
            std::memcpy(top + N, src - s + N, trs * sizeof(Pixel));
        hevc_intra_fill(top + N + trs, N - trs, top[N + trs - 1]);
    }
    // The column loads unrolled: one load and one store a sample, where
    // the loop's own steps would be more than half the work.
    if (l) {
#pragma GCC unroll 8
        for (int i = 0; i < N; i++)
            left[i] = src[i * s - 1];
    }
    if (bl) {
        if (bls == N) {
#pragma GCC unroll 8
            for (int i = 0; i < N; i++)
                left[N + i] = src[(N + i) * s - 1];
        } else {
            for (int i = 0; i < bls; i++)
                left[N + i] = src[(N + i) * s - 1];
            hevc_intra_fill(left + N + bls, N - bls, left[N + bls - 1]);
        }
    }

    if (!bl) {
        if (l) {
            hevc_intra_fill(left + N, N, left[N - 1]);
        } else if (ul) {
            hevc_intra_fill(left, 2 * N, left[-1]);
            l = 1;
        } else if (u) {
            left[-1] = top[0];
            hevc_intra_fill(left, 2 * N, top[0]);
            ul = l = 1;
        } else if (ur) {
            hevc_intra_fill(top, N, top[N]);
            left[-1] = top[N];
            hevc_intra_fill(left, 2 * N, top[N]);
            u = ul = l = 1;
        } else {
            const Pixel v = Pixel(1 << (D - 1));
            hevc_intra_fill(left - 1, 2 * N + 1, v);
            hevc_intra_fill(top, 2 * N, v);
            u = ul = l = ur = 1;
        }
    }
    if (!l)
        hevc_intra_fill(left, N, left[N]);
    if (!ul)
        left[-1] = left[0];
    if (!u)
        hevc_intra_fill(top, N, left[-1]);
    if (!ur)
        hevc_intra_fill(top + N, N, top[N - 1]);
    top[-1] = left[-1];
}

// Lines under constrained intra prediction, sample by sample: a sample is
// usable when its region is available, it lies inside the picture and its
// coding unit is intra. The 4N + 1 samples are walked from the bottom of
// the left line up through the corner and along the top line; an unusable
// one takes the value before it (the first usable one at the start), and
// with none usable all take 1 << (D - 1).
template <int D, int N>
void hevc_intra_refs_constrained(const KRHevcIntraRefSource &in,
                                 typename KRHevcPredDepth<D>::Pixel *top,
                                 typename KRHevcPredDepth<D>::Pixel *left)
{
    using Pixel = typename KRHevcPredDepth<D>::Pixel;
    constexpr int kCount = 4 * N + 1;
    const Pixel *src = static_cast<const Pixel *>(in.src);
    const ptrdiff_t s = in.stride;
    const int bls = hevc_intra_below_left_inside(in, N);
    const int trs = hevc_intra_above_right_inside(in, N);
    const int lp = in.log2_min_pb_size;
    // Luma column left of the block and row above it; only looked up when
    // the region is available, which keeps them inside the picture.
    const int xl = in.x0 - (1 << in.hs), ya = in.y0 - (1 << in.vs);
    auto intra = [&](int xx, int yy) {
        return in.motion_field[(yy >> lp) * in.min_pb_width + (xx >> lp)].pred_flag ==
               KR_HEVC_PF_INTRA;
    };

    // ref[0] = left[2N - 1] ... ref[2N - 1] = left[0], ref[2N] the corner,
    // ref[2N + 1 + k] = top[k].
    Pixel ref[kCount];
    bool usable[kCount];
    for (int k = 0; k < 2 * N; k++) {
        const int i = 2 * N - 1 - k;
        const bool ok = (k < N ? in.l : in.bl && k < N + bls) && intra(xl, in.y0 + (k << in.vs));
        usable[i] = ok;
        if (ok)
            ref[i] = src[k * s - 1];
    }
    usable[2 * N] = in.ul && intra(xl, ya);
    if (usable[2 * N])
        ref[2 * N] = src[-s - 1];
    for (int k = 0; k < 2 * N; k++) {
        const int i = 2 * N + 1 + k;
        const bool ok = (k < N ? in.u : in.ur && k < N + trs) && intra(in.x0 + (k << in.hs), ya);
        usable[i] = ok;
        if (ok)
            ref[i] = src[-s + k];
    }

    int first = 0;
    while (first < kCount && !usable[first])
        first++;
    if (first == kCount) {
        hevc_intra_fill(ref, kCount, Pixel(1 << (D - 1)));
    } else {
        if (!usable[0])
            ref[0] = ref[first];
        for (int i = 1; i < kCount; i++)
            if (!usable[i])
                ref[i] = ref[i - 1];
    }
    for (int k = 0; k < 2 * N; k++) {
        left[k] = ref[2 * N - 1 - k];
        top[k] = ref[2 * N + 1 + k];
    }
    left[-1] = top[-1] = ref[2 * N];
}

// The driver. The lines hold indices -1 .. 2N - 1 (index 0 at offset 1).
template <int D, int N>
void kr_hevc_intra_block(KRHEVCLocalContext *lc, const KRHEVCPPS *pps, int x0, int y0, int c_idx)
{
    using Pixel = typename KRHevcPredDepth<D>::Pixel;
    constexpr int kLog2 = hevc_pred_log2<N>();
    const KRHEVCContext *s = lc->decoder;
    const KRHEVCSPS *sps = pps->sps;
    const NXFrame *pic = s->current_pic->tf.f;
    const int hs = sps->chroma_shift_x[c_idx], vs = sps->chroma_shift_y[c_idx];
    const int w = N << hs, h = N << vs;
    const int x = x0 >> hs, y = y0 >> vs;
    const ptrdiff_t stride = pic->linesize[c_idx] / ptrdiff_t(sizeof(Pixel));
    Pixel *dst = reinterpret_cast<Pixel *>(pic->data[c_idx]) + y * stride + x;
    const int mode = c_idx ? lc->tu.intra_pred_mode_c : lc->tu.intra_pred_mode;
    nx_assert0(mode >= 0 && mode <= 34);

    // Inside the CTB the availability record knows nothing of the decoding
    // order: the z-scan ranks of the minimum transform blocks decide it.
    const int lt = sps->log2_min_tb_size, m = sps->ctb_min_tb_mask;
    const int zs_stride = m + 2;
    const int32_t *zs = pps->min_tb_addr_zs;
    const int xt = (x0 >> lt) & m, yt = (y0 >> lt) & m;
    const int cur = zs[yt * zs_stride + xt];
    // A 4:2:2 chroma block lower than one minimum transform block is the
    // lower one of a pair; its above-right samples are not decoded yet.
    int lower = 0, allow_ur = 1;
    if (c_idx && !(h >> lt)) {
        lower = ((2 * y0) >> lt) & 1;
        allow_ur = !lower;
    }
    const KRHEVCNeighbourAvail &nb = lc->nbr_avail;
    KRHevcIntraRefSource in;
    in.src = dst;
    in.stride = stride;
    in.x0 = x0;
    in.y0 = y0;
    in.hs = hs;
    in.vs = vs;
    in.pic_width = sps->pic_width_in_luma_samples;
    in.pic_height = sps->pic_height_in_luma_samples;
    in.bl = nb.avail_below_left &&
            cur > zs[((yt + (h >> lt) + lower) & m) * zs_stride + xt - 1];
    in.l = nb.avail_left;
    in.ul = nb.avail_above_left;
    in.u = nb.avail_above;
    in.ur = nb.avail_above_right && allow_ur &&
            cur > zs[(yt - 1) * zs_stride + ((xt + (w >> lt)) & m)];
    in.motion_field = nullptr;
    in.min_pb_width = sps->pic_width_in_min_pbs;
    in.log2_min_pb_size = sps->log2_min_pb_size;

    // One spare sample past each line lets the smoothing below run a whole
    // number of vectors (its last output is replaced).
    Pixel top_buf[2 * N + 2], left_buf[2 * N + 2];
    Pixel *top = top_buf + 1, *left = left_buf + 1;
    top[2 * N] = left[2 * N] = 0;
    if (pps->constrained_intra_pred_flag == 1) {
        in.motion_field = s->current_pic->motion_field;
        hevc_intra_refs_constrained<D, N>(in, top, left);
    } else {
        hevc_intra_refs_regions<D, N>(in, top, left);
    }

    const KRHEVCPredFuncs &pf = s->hpc;
    if (mode == 1) {
        pf.dc(dst, top, left, stride, kLog2, c_idx);
        return;
    }
    if constexpr (N >= 8) {
        constexpr int kThreshold = N == 8 ? 7 : N == 16 ? 1 : 0;
        const int dist = std::min(std::abs(mode - 26), std::abs(mode - 10));
        if (!sps->intra_smoothing_disabled_flag && (c_idx == 0 || sps->chroma_format_idc == 3) &&
            dist > kThreshold) {
            Pixel ftop_buf[2 * N + 1], fleft_buf[2 * N + 1];
            Pixel *ftop = ftop_buf + 1, *fleft = fleft_buf + 1;
            constexpr int kLast = 2 * N - 1;
            bool strong = false;
            if constexpr (N == 32) {
                constexpr int kLimit = 1 << (D - 5);
                strong = sps->strong_intra_smoothing_enabled_flag && c_idx == 0 &&
                         std::abs(top[-1] + top[kLast] - 2 * top[N - 1]) < kLimit &&
                         std::abs(left[-1] + left[kLast] - 2 * left[N - 1]) < kLimit;
            }
            // The loops run over all 2N samples, a whole number of vectors,
            // and the last one is put back afterwards.
            if (strong) {
                // Bilinear lines between the corner and the far ends.
                const int c = top[-1], ct = top[kLast], cl = left[kLast];
                ftop[-1] = fleft[-1] = Pixel(c);
                for (int i = 0; i < 2 * N; i++)
                    ftop[i] = Pixel(((kLast - i) * c + (i + 1) * ct + N) >> (kLog2 + 1));
                for (int i = 0; i < 2 * N; i++)
                    fleft[i] = Pixel(((kLast - i) * c + (i + 1) * cl + N) >> (kLog2 + 1));
            } else {
                ftop[-1] = fleft[-1] = Pixel((left[0] + 2 * left[-1] + top[0] + 2) >> 2);
                for (int i = 0; i < 2 * N; i++)
                    ftop[i] = Pixel((top[i - 1] + 2 * top[i] + top[i + 1] + 2) >> 2);
                for (int i = 0; i < 2 * N; i++)
                    fleft[i] = Pixel((left[i - 1] + 2 * left[i] + left[i + 1] + 2) >> 2);
            }
            ftop[kLast] = top[kLast];
            fleft[kLast] = left[kLast];
            top = ftop;
            left = fleft;
            if (mode == 0)
                pf.planar[kLog2 - 2](dst, top, left, stride);
            else
                pf.angular[kLog2 - 2](dst, top, left, stride, c_idx, mode);
            return;
        }
    }
    if (mode == 0)
        pf.planar[kLog2 - 2](dst, top, left, stride);
    else
        pf.angular[kLog2 - 2](dst, top, left, stride, c_idx, mode);
}

} // namespace
