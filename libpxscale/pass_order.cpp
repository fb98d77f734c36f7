// The order of the classic scaler's two passes, chosen by their cost. The
// horizontal-first order scales every source row the vertical filter reads
// and filters the scaled rows; the vertical-first one filters source rows
// of source width into one line per output line and scales that line. Per
// pass the cost is its output samples times (taps x a per-tap weight + a
// per-sample weight), the weights those of the kernel class that runs the
// pass, measured on the wide kernels. The cost is summed over the planes
// (4:2:0 luma and chroma have the same ratios) and one order serves the
// picture. Horizontal-first stays where it costs as much or less.
#include <algorithm>

#include "libnxutil/cpu.h"
#include "libpxscale/pxscale_internal.h"

namespace {

struct Weight {
    double tap, sample;
};

// Nanoseconds per output sample, per class: horizontal 8-bit rows to
// 15-bit lines (block layout), horizontal 14-bit lines to 8-bit samples
// (block layout, the writer's rounding in the kernel), vertical 15-bit
// lines to 8-bit samples, vertical 8-bit rows to a line; the copy of an
// unchanged width and the one-line writer (after the plain-layout
// horizontal kernels). Fitted to whole 1920x1080 yuv420p pictures scaled
// in each order with each filter (bench/libpxscale/frame_bench.cpp gives
// both orders' times): the per-sample parts hold what the pictures'
// memory traffic costs each pass.
struct Weights {
    Weight h8, h14, v15, v8;
    double copy, write1;
};

constexpr Weights kWide = {{0.045, 0.35}, {0.05, 0.65}, {0.067, 0.10}, {0.115, 0.25}, 0.10, 0.10};
// The fit is coarse (the machine the weights come from was shared): the
// vertical-first order is taken only where it costs a tenth less.
constexpr double kMargin = 0.9;

bool plain_8bit_yuv(const NXPixFmtDescriptor *d)
{
    if (!d || (d->flags & (NX_PIX_FMT_FLAG_RGB | NX_PIX_FMT_FLAG_ALPHA | NX_PIX_FMT_FLAG_FLOAT |
                           NX_PIX_FMT_FLAG_BAYER | NX_PIX_FMT_FLAG_PAL | NX_PIX_FMT_FLAG_HWACCEL |
                           NX_PIX_FMT_FLAG_BITSTREAM | NX_PIX_FMT_FLAG_XYZ)))
        return false;
    if (d->nb_components != 1 && d->nb_components != 3)
        return false;
    if (d->nb_components == 3 && !(d->flags & NX_PIX_FMT_FLAG_PLANAR))
        return false;
    for (int i = 0; i < d->nb_components; i++)
        if (d->comp[i].depth != 8 || d->comp[i].plane != i || d->comp[i].step != 1 ||
            d->comp[i].shift || d->comp[i].offset)
            return false;
    return true;
}

// What the vertical-first loop serves: 8-bit planar YUV or gray to the
// same kind, both orders' kernels at hand, no stage between the passes
// (range conversion, gamma) and no flag that asks for the classic
// rounding.
bool served(const PXScaler *c)
{
    const NXPixFmtDescriptor *sd = nx_pix_fmt_desc_get(c->src_format);
    const NXPixFmtDescriptor *dd = nx_pix_fmt_desc_get(c->dst_format);
    if (!plain_8bit_yuv(sd) || !plain_8bit_yuv(dd) || sd->nb_components != dd->nb_components)
        return false;
    if (c->cascaded_context[0] || c->convert_unscaled || c->gamma_flag || c->is_gamma_middle ||
        c->vchr_drop || c->src_range != c->dst_range || c->luma_convert || c->chroma_convert)
        return false;
    if (c->flags & (PXS_FAST_BILINEAR | PXS_ACCURATE_RND | PXS_BITEXACT))
        return false;
    if (!c->hfilter_luma || !c->hfilter_chroma || !c->vfilter_luma || !c->vfilter_chroma ||
        !c->hfilter_luma_pos || !c->vfilter_luma_pos)
        return false;
    return true;
}

// The measured weights are the wide kernels'; elsewhere the order stays.
bool wide_kernels()
{
    const int f = nx_get_cpu_flags();
    return (f & (NX_CPU_FLAG_AVX2 | NX_CPU_FLAG_AVXSLOW | NX_CPU_FLAG_SPLIT256)) == NX_CPU_FLAG_AVX2;
}

// Whether the block-layout member that writes the samples takes the
// horizontal pass (pxs_init_vertical_first_x86).
bool fused(const PXScaler *c, int taps)
{
    return c->hscale_block16 && taps > 0 && taps % 4 == 0;
}

double pass(double samples, const Weight &w, int taps)
{
    return samples * (w.tap * taps + w.sample);
}

// The two orders' costs of one plane.
void plane_costs(const Weights &w, int src_w, int src_h, int dst_w, int dst_h, int hn, int vn,
                 const int32_t *vpos, bool copy, bool fused, double *hfirst, double *vfirst)
{
    // The horizontal-first order scales each source row the vertical
    // filter reads, once (few of them where the taps skip rows).
    double rows = 0;
    for (int y = 0, next = 0; y < dst_h; y++) {
        const int lo = std::max(vpos[y], next), hi = std::min(src_h, vpos[y] + vn);
        rows += std::max(0, hi - lo);
        next = std::max(next, hi);
    }
    const double h_first_h = copy ? rows * dst_w * w.copy : pass(rows * dst_w, w.h8, hn);
    const double h_first_v = vn == 1 ? double(dst_h) * dst_w * w.write1
                                     : pass(double(dst_h) * dst_w, w.v15, vn);
    *hfirst = h_first_h + h_first_v;
    const double v_first_v = pass(double(dst_h) * src_w, w.v8, vn);
    const double v_first_h = copy ? 0 : pass(double(dst_h) * dst_w, w.h14, hn);
    const double v_first_w = copy || fused ? 0 : double(dst_h) * dst_w * w.write1;
    *vfirst = v_first_v + v_first_h + v_first_w;
}

}  // namespace

int pxs_pass_order_forced = 0;

int pxs_pass_order_vertical_first(const PXScaler *c)
{
    if (!served(c) || c->dst_h < 1 || c->chr_dst_h < 1 || pxs_pass_order_forced == 1)
        return 0;
    if (pxs_pass_order_forced == 2)
        return 1;
    if (!wide_kernels())
        return 0;
    const NXPixFmtDescriptor *dd = nx_pix_fmt_desc_get(c->dst_format);
    double hfirst = 0, vfirst = 0, h, v;
    plane_costs(kWide, c->src_w, c->src_h, c->dst_w, c->dst_h, c->hfilter_luma_size,
                c->vfilter_luma_size, c->vfilter_luma_pos, c->hscale_luma_identity,
                fused(c, c->hfilter_luma_size), &h, &v);
    hfirst += h;
    vfirst += v;
    if (dd->nb_components == 3) {
        plane_costs(kWide, c->chr_src_w, c->chr_src_h, c->chr_dst_w, c->chr_dst_h,
                    c->hfilter_chroma_size, c->vfilter_chroma_size, c->vfilter_chroma_pos,
                    c->hscale_chroma_identity, fused(c, c->hfilter_chroma_size), &h, &v);
        hfirst += 2 * h;
        vfirst += 2 * v;
    }
    return vfirst < kMargin * hfirst;
}
