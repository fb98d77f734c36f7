// Choice of the direct converter for a same-size format pair.
#include <initializer_list>

#include "libpxscale/bayer.h"
#include "libpxscale/palette_gray_swap.h"
#include "libpxscale/pxscale_internal.h"
#include "libpxscale/unscaled_rgb.h"
#include "libpxscale/yuv_rgb_converters.h"

namespace {

// Chooses the direct converter for a format pair of equal size and stores it in the context.
// pxs_get_unscaled_converter runs through its tests in order, and a later match replaces an
// earlier one, so the order of the tests is their priority and the plain copy has the last word.
// The helpers classify formats by their descriptors or by explicit lists. They read descriptors
// without a null test, so both formats must be known ones. Some choices also set the line
// alignment that slices must keep.
const NXPixFmtDescriptor *desc(int fmt)
{
    return nx_pix_fmt_desc_get(fmt);
}

// Semi-planar formats pass this test as well; is_semi_planar tells them apart.
bool is_planar_yuv(const NXPixFmtDescriptor *d)
{
    return (d->flags & NX_PIX_FMT_FLAG_PLANAR) && !(d->flags & NX_PIX_FMT_FLAG_RGB) &&
           d->nb_components >= 2;
}

// The two chroma components sharing one plane is what marks formats such as NV12.
bool is_semi_planar(const NXPixFmtDescriptor *d)
{
    return is_planar_yuv(d) && d->comp[1].plane == d->comp[2].plane;
}

// Tells whether V is stored ahead of U. The copy rule compares this for both formats, since a
// plain copy between different orders would exchange the colours.
bool is_swapped_chroma(const NXPixFmtDescriptor *d)
{
    if ((d->flags & NX_PIX_FMT_FLAG_RGB) || d->nb_components < 2)
        return false;
    // Alpha is not a colour: YUVA has 4 - 1 = 3 and goes on, while gray with alpha has 2 - 1 = 1
    // and has no chroma order to compare.
    const int colours = d->nb_components - ((d->flags & NX_PIX_FMT_FLAG_ALPHA) ? 1 : 0);
    if (colours < 3)
        return false;
    if ((d->flags & NX_PIX_FMT_FLAG_PLANAR) && !is_semi_planar(d))
        return d->comp[2].plane < d->comp[1].plane;
    // Interleaved chroma shares a plane, so the byte offsets decide. In NV21 V is at 0 and U at 1,
    // which counts as swapped; NV12 has them the other way round.
    return d->comp[2].offset < d->comp[1].offset;
}

// The mono formats and PAL8 are listed by name, so they count as packed whatever their component
// count and flags say.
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
    // A copy cannot turn integers into floats or half floats into full ones, so both must be of
    // the same kind.
    if (bool(S->flags & NX_PIX_FMT_FLAG_FLOAT) != bool(T->flags & NX_PIX_FMT_FLAG_FLOAT) ||
        is_half_float(S) != is_half_float(T))
        return false;
    if ((sf == NX_PIX_FMT_YUV420P && df == NX_PIX_FMT_YUVA420P) ||
        (sf == NX_PIX_FMT_YUVA420P && df == NX_PIX_FMT_YUV420P))
        return true;
    // Gray pairs with any planar YUV format because luma has the same layout in both; the
    // subsampling does not matter then.
    const bool s_yuv = is_planar_yuv(S), t_yuv = is_planar_yuv(T);
    const bool s_gray = copyable_gray(sf), t_gray = copyable_gray(df);
    if ((s_yuv && t_gray) || (t_yuv && s_gray) || (s_gray && t_gray))
        return true;
    // Bit depth is not compared, so YUV420P and YUV420P10LE pass and the planar copy has to handle
    // the change of depth. NV12 and NV21 fail on the chroma order, NV12 and YUV420P on the plane
    // layout.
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
    // Each pair is tested both ways, as one converter adds or drops alpha.
    for (const auto &p : pairs)
        if ((sf == p[0] && df == p[1]) || (sf == p[1] && df == p[0]))
            return true;
    return false;
}

// One-bit mono counts as RGB, so conversions to and from it follow the RGB rules.
bool is_rgb_type(int fmt)
{
    return (desc(fmt)->flags & NX_PIX_FMT_FLAG_RGB) || pxs_is_mono(fmt);
}

// Fewer bits per pixel in an RGB destination than the source carries.
bool needs_dither(const PXScaler *c, int sf, int df)
{
    // From RGB24 to a 16-bit RGB format this is true, between two 16-bit ones it is false. A
    // source that is not RGB always counts as needing it below 24 bits.
    return is_rgb_type(df) && c->dst_bpp < 24 && (c->dst_bpp < c->src_bpp || !is_rgb_type(sf));
}

// Converters between RGB layouts: packed pairs through one primitive,
// packed and planar 8-bit RGB, planar RGB above 8 bits and 16- or 10-bit
// packed RGB.
PXConvertUnscaledFn rgb_layout_converter(const PXScaler *c, int sf, int df)
{
    // Here too a later match replaces an earlier one, and null tells the caller to keep its own
    // choice.
    PXConvertUnscaledFn fn = nullptr;
    // These packed 4:4:4 YUV formats differ in the order of their bytes, so they can use the same
    // packed-pixel primitives as RGB.
    const bool yuv444 = is_one_of(sf, {NX_PIX_FMT_VUYA, NX_PIX_FMT_VUYX, NX_PIX_FMT_AYUV,
                                       NX_PIX_FMT_UYVA}) &&
                        is_one_of(df, {NX_PIX_FMT_VUYA, NX_PIX_FMT_VUYX, NX_PIX_FMT_AYUV,
                                       NX_PIX_FMT_UYVA});
    // Where precision is lost, the direct route without dithering is taken only if the caller set
    // one of the two speed flags.
    const bool rgb_pair = is_rgb_type(sf) && is_rgb_type(df) &&
                          (!needs_dither(c, sf, df) || (c->flags & (PXS_FAST_BILINEAR | PXS_POINT)));
    // The format test alone is not enough: without a matching primitive the pair must stay
    // unclaimed.
    if ((yuv444 || rgb_pair) && find_rgb_conversion(c))
        fn = rgb_to_rgb_converter;
    // Only the byte layouts: the planar converters would refuse "0rgb" and
    // its kin on every slice and leave the destination unwritten.
    const bool byte_rgb = is_one_of(sf, {NX_PIX_FMT_RGB24, NX_PIX_FMT_BGR24, NX_PIX_FMT_ARGB,
                                         NX_PIX_FMT_RGBA, NX_PIX_FMT_ABGR, NX_PIX_FMT_BGRA});
    const bool to_byte_rgb = is_one_of(df, {NX_PIX_FMT_RGB24, NX_PIX_FMT_BGR24, NX_PIX_FMT_ARGB,
                                            NX_PIX_FMT_RGBA, NX_PIX_FMT_ABGR, NX_PIX_FMT_BGRA});
    if (sf == NX_PIX_FMT_GBRP && to_byte_rgb)
        fn = planar_rgb_to_rgb_converter;
    if (sf == NX_PIX_FMT_GBRAP && to_byte_rgb)
        fn = planar_rgba_to_rgb_converter;
    const NXPixFmtDescriptor *S = desc(sf), *T = desc(df);
    // Alpha makes no difference here. The shift test leaves out formats that keep the value in the
    // high bits, such as GBRP10MSBLE.
    auto deep_planar = [](const NXPixFmtDescriptor *d, int min_depth) {
        // Little- and big-endian planar RGB with the value in the low bits.
        return (d->flags & NX_PIX_FMT_FLAG_PLANAR) && (d->flags & NX_PIX_FMT_FLAG_RGB) &&
               !(d->flags & NX_PIX_FMT_FLAG_FLOAT) && d->comp[0].depth >= min_depth &&
               d->comp[0].depth <= 16 && d->comp[0].shift == 0;
    };
    const std::initializer_list<int> rgb16 = {
        NX_PIX_FMT_RGB48BE,  NX_PIX_FMT_RGB48LE,  NX_PIX_FMT_BGR48BE,  NX_PIX_FMT_BGR48LE,
        NX_PIX_FMT_RGBA64BE, NX_PIX_FMT_RGBA64LE, NX_PIX_FMT_BGRA64BE, NX_PIX_FMT_BGRA64LE};
    const std::initializer_list<int> rgb10 = {NX_PIX_FMT_X2RGB10LE, NX_PIX_FMT_X2BGR10LE};
    // The minimum depth depends on the packed side: GBRP9LE pairs with the 16-bit formats but not
    // with the 10-bit ones.
    if ((is_one_of(sf, rgb16) && deep_planar(T, 9)) || (is_one_of(sf, rgb10) && deep_planar(T, 10)))
        fn = rgb16_to_planar_rgb16_converter;
    if ((deep_planar(S, 9) && is_one_of(df, rgb16)) || (deep_planar(S, 10) && is_one_of(df, rgb10)))
        fn = planar_rgb16_to_rgb16_converter;
    if (byte_rgb && df == NX_PIX_FMT_GBRP)
        fn = rgb_to_planar_rgb_converter;
    if (byte_rgb && df == NX_PIX_FMT_GBRAP)
        fn = rgb_to_planar_rgba_converter;
    return fn;
}

// Formats whose two byte orders convert into each other by a swap of
// every 16-bit sample (little-endian forms listed).
bool byteswap16_pair(int sf, int df)
{
    static const int families[] = {
        NX_PIX_FMT_GRAY9LE,        NX_PIX_FMT_GRAY10LE,       NX_PIX_FMT_GRAY12LE,
        NX_PIX_FMT_GRAY14LE,       NX_PIX_FMT_GRAY16LE,       NX_PIX_FMT_YA16LE,
        NX_PIX_FMT_RGB48LE,        NX_PIX_FMT_BGR48LE,        NX_PIX_FMT_RGBA64LE,
        NX_PIX_FMT_BGRA64LE,       NX_PIX_FMT_RGB565LE,       NX_PIX_FMT_RGB555LE,
        NX_PIX_FMT_BGR565LE,       NX_PIX_FMT_BGR555LE,       NX_PIX_FMT_RGB444LE,
        NX_PIX_FMT_BGR444LE,       NX_PIX_FMT_XYZ12LE,        NX_PIX_FMT_AYUV64LE,
        NX_PIX_FMT_XV36LE,         NX_PIX_FMT_XV48LE,         NX_PIX_FMT_GBRP9LE,
        NX_PIX_FMT_GBRP10LE,       NX_PIX_FMT_GBRP12LE,       NX_PIX_FMT_GBRP14LE,
        NX_PIX_FMT_GBRP16LE,       NX_PIX_FMT_GBRAP10LE,      NX_PIX_FMT_GBRAP12LE,
        NX_PIX_FMT_GBRAP14LE,      NX_PIX_FMT_GBRAP16LE,      NX_PIX_FMT_GBRP10MSBLE,
        NX_PIX_FMT_GBRP12MSBLE,    NX_PIX_FMT_YUV420P9LE,     NX_PIX_FMT_YUV420P10LE,
        NX_PIX_FMT_YUV420P12LE,    NX_PIX_FMT_YUV420P14LE,    NX_PIX_FMT_YUV420P16LE,
        NX_PIX_FMT_YUV422P9LE,     NX_PIX_FMT_YUV422P10LE,    NX_PIX_FMT_YUV422P12LE,
        NX_PIX_FMT_YUV422P14LE,    NX_PIX_FMT_YUV422P16LE,    NX_PIX_FMT_YUV444P9LE,
        NX_PIX_FMT_YUV444P10LE,    NX_PIX_FMT_YUV444P12LE,    NX_PIX_FMT_YUV444P14LE,
        NX_PIX_FMT_YUV444P16LE,    NX_PIX_FMT_YUV440P10LE,    NX_PIX_FMT_YUV440P12LE,
        NX_PIX_FMT_YUV444P10MSBLE, NX_PIX_FMT_YUV444P12MSBLE, NX_PIX_FMT_BAYER_BGGR16LE,
        NX_PIX_FMT_BAYER_RGGB16LE, NX_PIX_FMT_BAYER_GBRG16LE, NX_PIX_FMT_BAYER_GRBG16LE,
    };
    for (int le : families) {
        // The big-endian partner is derived rather than listed, so a new family needs one entry.
        // Matching needs one format of each order, so identical formats do not match.
        const int be = nx_pix_fmt_swap_endianness(le);
        if ((sf == le && df == be) || (sf == be && df == le))
            return true;
    }
    return false;
}

// The same test for planar float RGB, whose samples are four bytes wide and need a different swap.
bool byteswap32_pair(int sf, int df)
{
    for (int le : {NX_PIX_FMT_GBRPF32LE, NX_PIX_FMT_GBRAPF32LE}) {
        const int be = nx_pix_fmt_swap_endianness(le);
        if ((sf == le && df == be) || (sf == be && df == le))
            return true;
    }
    return false;
}

// Packed 4:2:2 to and from planar 8-bit YUV.
PXConvertUnscaledFn packed_yuv_converter(const PXScaler *c, int sf, int df)
{
    // A YUVA420P source is accepted like YUV420P, as packed 4:2:2 has no place for alpha.
    const bool from_420 = is_one_of(sf, {NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUVA420P});
    const bool fast = c->flags & (PXS_FAST_BILINEAR | PXS_POINT);
    const bool to_420 = is_one_of(df, {NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUVA420P});
    // Packed 4:2:2 has twice the chroma lines of 4:2:0, so the missing ones must be made up. That
    // shortcut is open only with a speed flag.
    if (from_420 && fast && df == NX_PIX_FMT_YUYV422)
        return yuv420p_to_yuyv422_converter;
    if (from_420 && fast && df == NX_PIX_FMT_UYVY422)
        return yuv420p_to_uyvy422_converter;
    // Planar 4:2:2 has the same chroma resolution as the packed form. Samples just change place,
    // and no flag is asked for.
    if (sf == NX_PIX_FMT_YUV422P && df == NX_PIX_FMT_YUYV422)
        return yuv422p_to_yuyv422_converter;
    if (sf == NX_PIX_FMT_YUV422P && df == NX_PIX_FMT_UYVY422)
        return yuv422p_to_uyvy422_converter;
    // The way down to 4:2:0 is taken without a speed flag, unlike the way up.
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

// Returns 0 even when no converter was found, in which case convert_unscaled is null. A negative
// result is kept for Bayer sources with an unsupported destination.
int pxs_get_unscaled_converter(PXScaler *c)
{
    const int sf = c->src_format, df = c->dst_format;
    const NXPixFmtDescriptor *S = desc(sf);
    PXConvertUnscaledFn fn = nullptr;

    // One converter covers both destinations, since it looks at the destination format to order U
    // and V.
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
    // The converter builds chroma from groups of four luma lines. The height must therefore divide
    // by four, 720 but not 722, and slices are aligned to match.
    if (sf == NX_PIX_FMT_YUV410P && is_one_of(df, {NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUVA420P}) &&
        !(c->dst_h & 3) && !(c->flags & PXS_BITEXACT)) {
        fn = yuv410p_to_yuv420p_converter;
        c->dst_slice_align = 4;
    }
    // An odd width or a request for accurate rounding leaves this pair to the other tests.
    if (sf == NX_PIX_FMT_BGR24 && is_one_of(df, {NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUVA420P}) &&
        !(c->dst_w & 1) && !(c->flags & PXS_ACCURATE_RND))
        fn = bgr24_to_yuv420p_converter;
    // Covers the three planar YUV sources to RGB and mono. It needs an even height, as slices go
    // in line pairs, and steps aside if accurate rounding or some other dither method was asked
    // for.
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
    // A null result must not erase a converter found above, hence the test before the assignment.
    if (PXConvertUnscaledFn rgb = rgb_layout_converter(c, sf, df))
        fn = rgb;
    if (planar_rgb_alpha_pair(sf, df))
        fn = planar_rgb_alpha_converter;
    int ret = 0;
    if (S->flags & NX_PIX_FMT_FLAG_BAYER) {
        // The demosaicing converters work on line pairs.
        c->dst_slice_align = 2;
        if (df == NX_PIX_FMT_RGB24) {
            fn = bayer_to_rgb24_converter;
        } else if (df == NX_PIX_FMT_RGB48LE) {
            fn = bayer_to_rgb48_converter;
        } else if (df == NX_PIX_FMT_YUV420P) {
            // Bayer to Bayer passes through this chain without an error and is left to the byte
            // swap and copy tests further down.
            fn = bayer_to_yuv420p_converter;
        } else if (!(desc(df)->flags & NX_PIX_FMT_FLAG_BAYER)) {
            nx_log(c, NX_LOG_ERROR, "unsupported bayer conversion\n");
            fn = nullptr;
            // The error code is kept and returned at the end, so the remaining tests and the XYZ
            // setup still run.
            ret = -22;
        }
    }
    // Placed after the RGB tests so that a pair differing only in byte order, such as RGB48LE and
    // RGB48BE, gets the plain swap.
    if (byteswap16_pair(sf, df))
        fn = byteswap16_converter;
    if (byteswap32_pair(sf, df))
        fn = byteswap32_converter;
    if (sf == NX_PIX_FMT_GRAYF32LE && df == NX_PIX_FMT_GRAY)
        fn = float_to_gray_converter;
    if (sf == NX_PIX_FMT_GRAY && df == NX_PIX_FMT_GRAYF32LE)
        fn = gray_to_float_converter;
    // The source format is checked once, and two separate converters serve packed and planar RGB
    // output.
    if (pxs_is_palette_source(sf)) {
        if (is_one_of(df, {NX_PIX_FMT_RGB24, NX_PIX_FMT_BGR24, NX_PIX_FMT_ARGB, NX_PIX_FMT_RGBA,
                           NX_PIX_FMT_ABGR, NX_PIX_FMT_BGRA}))
            fn = palette_to_rgb_converter;
        if (is_one_of(df, {NX_PIX_FMT_GBRP, NX_PIX_FMT_GBRAP}))
            fn = palette_to_planar_rgb_converter;
    }
    if (is_one_of(sf, {NX_PIX_FMT_NV24, NX_PIX_FMT_NV42}) && df == NX_PIX_FMT_YUV420P)
        fn = nv24_to_yuv420p_converter;

    if (PXConvertUnscaledFn packed = packed_yuv_converter(c, sf, df))
        fn = packed;

    // Being last, this overrides earlier picks: identical RGB formats, for example, end up with a
    // copy even if a packed-pixel primitive was found.
    if (copy_rule(c, sf, df)) {
        if (is_packed(sf, S)) {
            fn = packed_copy_converter;
        } else {
            fn = planar_copy_converter;
            // With dithering, slices are held to blocks of lines counted in the most subsampled
            // plane: for 4:2:0 output, 8 << 1 asks for 16 luma lines, which are 8 chroma lines.
            if (c->dither != PXS_DITHER_NONE)
                c->dst_slice_align = 8 << c->dst_chroma_shift_y;
        }
    }

    c->convert_unscaled = fn;
    // Runs whatever was chosen above, a null converter included.
    pxs_init_xyz_converters(c);
    return ret;
}
