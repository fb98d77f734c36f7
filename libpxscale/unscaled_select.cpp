// Choice of the direct converter for a same-size format pair.
#include <initializer_list>

#include "libpxscale/pxscale_internal.h"
#include "libpxscale/yuv_rgb_converters.h"

namespace {

const NXPixFmtDescriptor *desc(int fmt)
{
    return nx_pix_fmt_desc_get(fmt);
}

bool is_planar_yuv(const NXPixFmtDescriptor *d)
{
    return (d->flags & NX_PIX_FMT_FLAG_PLANAR) && !(d->flags & NX_PIX_FMT_FLAG_RGB) &&
           d->nb_components >= 2;
}

bool is_semi_planar(const NXPixFmtDescriptor *d)
{
    return is_planar_yuv(d) && d->comp[1].plane == d->comp[2].plane;
}

bool is_swapped_chroma(const NXPixFmtDescriptor *d)
{
    if ((d->flags & NX_PIX_FMT_FLAG_RGB) || d->nb_components < 2)
        return false;
    const int colours = d->nb_components - ((d->flags & NX_PIX_FMT_FLAG_ALPHA) ? 1 : 0);
    if (colours < 3)
        return false;
    if ((d->flags & NX_PIX_FMT_FLAG_PLANAR) && !is_semi_planar(d))
        return d->comp[2].plane < d->comp[1].plane;
    return d->comp[2].offset < d->comp[1].offset;
}

bool is_packed(int fmt, const NXPixFmtDescriptor *d)
{
    return (d->nb_components >= 2 && !(d->flags & NX_PIX_FMT_FLAG_PLANAR)) ||
           fmt == NX_PIX_FMT_MONOW || fmt == NX_PIX_FMT_MONOB || fmt == NX_PIX_FMT_PAL8;
}

bool is_half_float(const NXPixFmtDescriptor *d)
{
    return (d->flags & NX_PIX_FMT_FLAG_FLOAT) && d->comp[0].depth == 16;
}

// Gray-type formats the plain copy may take (the one- and two-bit and the
// gray-with-alpha formats excluded).
bool copyable_gray(int fmt)
{
    return pxs_is_gray(fmt) && fmt != NX_PIX_FMT_YA8 && fmt != NX_PIX_FMT_YA16BE &&
           fmt != NX_PIX_FMT_YA16LE;
}

bool copy_rule(const PXScaler *c, int sf, int df)
{
    if (sf == df)
        return true;
    const NXPixFmtDescriptor *S = desc(sf), *T = desc(df);
    if (bool(S->flags & NX_PIX_FMT_FLAG_FLOAT) != bool(T->flags & NX_PIX_FMT_FLAG_FLOAT) ||
        is_half_float(S) != is_half_float(T))
        return false;
    if ((sf == NX_PIX_FMT_YUV420P && df == NX_PIX_FMT_YUVA420P) ||
        (sf == NX_PIX_FMT_YUVA420P && df == NX_PIX_FMT_YUV420P))
        return true;
    const bool s_yuv = is_planar_yuv(S), t_yuv = is_planar_yuv(T);
    const bool s_gray = copyable_gray(sf), t_gray = copyable_gray(df);
    if ((s_yuv && t_gray) || (t_yuv && s_gray) || (s_gray && t_gray))
        return true;
    return s_yuv && t_yuv && c->src_chroma_shift_x == c->dst_chroma_shift_x &&
           c->src_chroma_shift_y == c->dst_chroma_shift_y &&
           is_semi_planar(S) == is_semi_planar(T) && is_swapped_chroma(S) == is_swapped_chroma(T);
}

bool is_one_of(int fmt, std::initializer_list<int> list)
{
    for (int f : list)
        if (f == fmt)
            return true;
    return false;
}

// Planar RGB with and without alpha at one depth (little-endian only).
bool planar_rgb_alpha_pair(int sf, int df)
{
    static const int pairs[][2] = {
        {NX_PIX_FMT_GBRP, NX_PIX_FMT_GBRAP},
        {NX_PIX_FMT_GBRP10LE, NX_PIX_FMT_GBRAP10LE},
        {NX_PIX_FMT_GBRP12LE, NX_PIX_FMT_GBRAP12LE},
        {NX_PIX_FMT_GBRP14LE, NX_PIX_FMT_GBRAP14LE},
        {NX_PIX_FMT_GBRP16LE, NX_PIX_FMT_GBRAP16LE},
    };
    for (const auto &p : pairs)
        if ((sf == p[0] && df == p[1]) || (sf == p[1] && df == p[0]))
            return true;
    return false;
}

// Packed 4:2:2 to and from planar 8-bit YUV.
PXConvertUnscaledFn packed_yuv_converter(const PXScaler *c, int sf, int df)
{
    const bool from_420 = is_one_of(sf, {NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUVA420P});
    const bool fast = c->flags & (PXS_FAST_BILINEAR | PXS_POINT);
    const bool to_420 = is_one_of(df, {NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUVA420P});
    if (from_420 && fast && df == NX_PIX_FMT_YUYV422)
        return yuv420p_to_yuyv422_converter;
    if (from_420 && fast && df == NX_PIX_FMT_UYVY422)
        return yuv420p_to_uyvy422_converter;
    if (sf == NX_PIX_FMT_YUV422P && df == NX_PIX_FMT_YUYV422)
        return yuv422p_to_yuyv422_converter;
    if (sf == NX_PIX_FMT_YUV422P && df == NX_PIX_FMT_UYVY422)
        return yuv422p_to_uyvy422_converter;
    if (sf == NX_PIX_FMT_YUYV422 && to_420)
        return yuyv422_to_yuv420p_converter;
    if (sf == NX_PIX_FMT_UYVY422 && to_420)
        return uyvy422_to_yuv420p_converter;
    if (sf == NX_PIX_FMT_YUYV422 && df == NX_PIX_FMT_YUV422P)
        return yuyv422_to_yuv422p_converter;
    if (sf == NX_PIX_FMT_UYVY422 && df == NX_PIX_FMT_YUV422P)
        return uyvy422_to_yuv422p_converter;
    return nullptr;
}

}  // namespace

int pxs_get_unscaled_converter(PXScaler *c)
{
    const int sf = c->src_format, df = c->dst_format;
    const NXPixFmtDescriptor *S = desc(sf);
    PXConvertUnscaledFn fn = nullptr;

    if (is_one_of(sf, {NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUVA420P}) &&
        is_one_of(df, {NX_PIX_FMT_NV12, NX_PIX_FMT_NV21}))
        fn = yuv420p_to_nv12_converter;
    if (is_one_of(sf, {NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUVA420P}) &&
        is_one_of(df, {NX_PIX_FMT_P010LE, NX_PIX_FMT_P016LE}))
        fn = yuv420p_to_p01x_converter;
    if (is_one_of(sf, {NX_PIX_FMT_YUV420P10LE, NX_PIX_FMT_YUV420P12LE, NX_PIX_FMT_YUV420P14LE,
                       NX_PIX_FMT_YUV420P16LE, NX_PIX_FMT_YUVA420P10LE,
                       NX_PIX_FMT_YUVA420P16LE}) &&
        is_one_of(df, {NX_PIX_FMT_P010LE, NX_PIX_FMT_P016LE}))
        fn = yuv420p16_to_p01x_converter;
    if (sf == NX_PIX_FMT_YUV410P && is_one_of(df, {NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUVA420P}) &&
        !(c->dst_h & 3) && !(c->flags & PXS_BITEXACT)) {
        fn = yuv410p_to_yuv420p_converter;
        c->dst_slice_align = 4;
    }
    if (sf == NX_PIX_FMT_BGR24 && is_one_of(df, {NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUVA420P}) &&
        !(c->dst_w & 1) && !(c->flags & PXS_ACCURATE_RND))
        fn = bgr24_to_yuv420p_converter;
    if (is_one_of(sf, {NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV422P, NX_PIX_FMT_YUVA420P}) &&
        ((desc(df)->flags & NX_PIX_FMT_FLAG_RGB) || pxs_is_mono(df)) &&
        !(c->flags & PXS_ACCURATE_RND) &&
        (c->dither == PXS_DITHER_AUTO || c->dither == PXS_DITHER_BAYER) && !(c->dst_h & 1)) {
        fn = pxs_yuv2rgb_get_converter(c);
        c->dst_slice_align = 2;
    }
    if (is_one_of(sf, {NX_PIX_FMT_YUV444P, NX_PIX_FMT_YUVA444P}) &&
        is_one_of(df, {NX_PIX_FMT_NV24, NX_PIX_FMT_NV42}))
        fn = yuv444p_to_nv24_converter;
    if (is_one_of(sf, {NX_PIX_FMT_NV12, NX_PIX_FMT_NV21}) && df == NX_PIX_FMT_YUV420P)
        fn = nv12_to_yuv420p_converter;
    if (is_one_of(sf, {NX_PIX_FMT_NV24, NX_PIX_FMT_NV42}) && df == NX_PIX_FMT_YUV444P)
        fn = nv24_to_yuv444p_converter;
    if (planar_rgb_alpha_pair(sf, df))
        fn = planar_rgb_alpha_converter;
    int ret = 0;
    if (S->flags & NX_PIX_FMT_FLAG_BAYER) {
        // Line pairs; the Bayer converters themselves are not built yet.
        c->dst_slice_align = 2;
        if (!(desc(df)->flags & NX_PIX_FMT_FLAG_BAYER) &&
            !is_one_of(df, {NX_PIX_FMT_RGB24, NX_PIX_FMT_RGB48LE, NX_PIX_FMT_YUV420P})) {
            nx_log(c, NX_LOG_ERROR, "unsupported bayer conversion\n");
            fn = nullptr;
            ret = -22;
        }
    }
    if (is_one_of(sf, {NX_PIX_FMT_NV24, NX_PIX_FMT_NV42}) && df == NX_PIX_FMT_YUV420P)
        fn = nv24_to_yuv420p_converter;

    if (PXConvertUnscaledFn packed = packed_yuv_converter(c, sf, df))
        fn = packed;

    if (copy_rule(c, sf, df)) {
        if (is_packed(sf, S)) {
            fn = packed_copy_converter;
        } else {
            fn = planar_copy_converter;
            if (c->dither != PXS_DITHER_NONE)
                c->dst_slice_align = 8 << c->dst_chroma_shift_y;
        }
    }

    c->convert_unscaled = fn;
    pxs_init_xyz_converters(c);
    return ret;
}
