// Context initialisation: option checks, geometry, cascades, filters,
// function slots, line stages and slice threads.
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>

#include "libnxutil/cpu.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/imgutils.h"
#include "libnxutil/mem.h"
#include "libnxutil/opt.h"
#include "libnxutil/slicethread.h"
#include "libpxscale/packed_pixel.h"
#include "libpxscale/pxscale_internal.h"
#include "libpxscale/x86/scale_x86.h"

namespace {

// Turns a context's sizes, formats and flags into one of three things that can run: an unscaled
// converter, a cascade of child contexts, or filter banks with line stages. pxs_init_context fixes
// the formats, then initialises either a set of slice contexts or the context itself through
// pxs_init_single_context. There flags and chroma shifts are settled first, because sizes,
// increments and filters derive from them, and a cascade or converter returns early. Cascade
// children pass through the same initialisation, so the tests that choose a cascade must let its
// children through. Children and buffers are stored in the context as soon as they exist, which
// keeps them reachable after a failure.
constexpr struct {
    unsigned flag;
    const char *description;
} kAlgorithms[] = {
    {PXS_FAST_BILINEAR, "fast bilinear"},
    {PXS_BILINEAR, "bilinear"},
    {PXS_BICUBIC, "bicubic"},
    {PXS_X, "experimental"},
    {PXS_POINT, "nearest neighbor"},
    {PXS_AREA, "averaging area"},
    {PXS_BICUBLIN, "luma bicubic, chroma bilinear"},
    {PXS_GAUSS, "gaussian approximation"},
    {PXS_SINC, "sinc"},
    {PXS_LANCZOS, "lanczos (sinc/sinc)"},
    {PXS_SPLINE, "natural bicubic spline"},
};

const NXPixFmtDescriptor *desc(int fmt)
{
    return nx_pix_fmt_desc_get(fmt);
}

// Mono formats count as RGB here, so they follow the same chroma and component-depth decisions as
// real RGB formats. An unknown format gives a null descriptor and is decided by the mono test
// alone.
bool is_rgb_like(int fmt)
{
    const NXPixFmtDescriptor *d = desc(fmt);
    return (d && (d->flags & NX_PIX_FMT_FLAG_RGB)) || pxs_is_mono(fmt);
}

bool is_planar_rgb(int fmt)
{
    const NXPixFmtDescriptor *d = desc(fmt);
    return d && (d->flags & NX_PIX_FMT_FLAG_PLANAR) && (d->flags & NX_PIX_FMT_FLAG_RGB);
}

bool is_bayer(int fmt)
{
    const NXPixFmtDescriptor *d = desc(fmt);
    return d && (d->flags & NX_PIX_FMT_FLAG_BAYER);
}

// Divides by 1 << shift, rounding up, because the right shift of a negative number rounds towards
// minus infinity. With n = 5 and shift = 1, -5 >> 1 is -3, so the result is 3, and an odd picture
// keeps a chroma sample for its last column or line.
int chroma_size(int n, int shift)
{
    return -((-n) >> shift);
}

// A vector with a single coefficient does not count as an extra filter, and neither does a missing
// one, so neither of them blocks the unscaled paths.
bool vector_long(const PXVector *v)
{
    return v && v->length > 1;
}

// The alpha-less twin of a format with alpha, or NONE.
int alpha_less_twin(int fmt)
{
    switch (fmt) {
    case NX_PIX_FMT_ARGB:
    case NX_PIX_FMT_RGBA: return NX_PIX_FMT_RGB24;
    case NX_PIX_FMT_ABGR:
    case NX_PIX_FMT_BGRA: return NX_PIX_FMT_BGR24;
    case NX_PIX_FMT_YUVA420P: return NX_PIX_FMT_YUV420P;
    case NX_PIX_FMT_YUVA422P: return NX_PIX_FMT_YUV422P;
    case NX_PIX_FMT_YUVA444P: return NX_PIX_FMT_YUV444P;
    case NX_PIX_FMT_YA8: return NX_PIX_FMT_GRAY;
    // For samples wider than a byte both byte orders map to the little-endian twin. A big-endian
    // destination therefore never equals the twin, and such a conversion goes through the blend
    // cascade even when the size does not change.
    case NX_PIX_FMT_YUVA420P9BE: case NX_PIX_FMT_YUVA420P9LE: return NX_PIX_FMT_YUV420P9LE;
    case NX_PIX_FMT_YUVA422P9BE: case NX_PIX_FMT_YUVA422P9LE: return NX_PIX_FMT_YUV422P9LE;
    case NX_PIX_FMT_YUVA444P9BE: case NX_PIX_FMT_YUVA444P9LE: return NX_PIX_FMT_YUV444P9LE;
    case NX_PIX_FMT_YUVA420P10BE: case NX_PIX_FMT_YUVA420P10LE: return NX_PIX_FMT_YUV420P10LE;
    case NX_PIX_FMT_YUVA422P10BE: case NX_PIX_FMT_YUVA422P10LE: return NX_PIX_FMT_YUV422P10LE;
    case NX_PIX_FMT_YUVA444P10BE: case NX_PIX_FMT_YUVA444P10LE: return NX_PIX_FMT_YUV444P10LE;
    case NX_PIX_FMT_YUVA420P16BE: case NX_PIX_FMT_YUVA420P16LE: return NX_PIX_FMT_YUV420P16LE;
    case NX_PIX_FMT_YUVA422P16BE: case NX_PIX_FMT_YUVA422P16LE: return NX_PIX_FMT_YUV422P16LE;
    case NX_PIX_FMT_YUVA444P16BE: case NX_PIX_FMT_YUVA444P16LE: return NX_PIX_FMT_YUV444P16LE;
    case NX_PIX_FMT_RGBA64BE: case NX_PIX_FMT_RGBA64LE: return NX_PIX_FMT_RGB48LE;
    case NX_PIX_FMT_BGRA64BE: case NX_PIX_FMT_BGRA64LE: return NX_PIX_FMT_BGR48LE;
    case NX_PIX_FMT_YA16BE: case NX_PIX_FMT_YA16LE: return NX_PIX_FMT_GRAY16LE;
    case NX_PIX_FMT_GBRAP: return NX_PIX_FMT_GBRP;
    case NX_PIX_FMT_GBRAP10BE: case NX_PIX_FMT_GBRAP10LE: return NX_PIX_FMT_GBRP10LE;
    case NX_PIX_FMT_GBRAP12BE: case NX_PIX_FMT_GBRAP12LE: return NX_PIX_FMT_GBRP12LE;
    case NX_PIX_FMT_GBRAP14BE: case NX_PIX_FMT_GBRAP14LE: return NX_PIX_FMT_GBRP14LE;
    case NX_PIX_FMT_GBRAP16BE: case NX_PIX_FMT_GBRAP16LE: return NX_PIX_FMT_GBRP16LE;
    // NONE keeps the caller from choosing the blend cascade, so a format with alpha that is
    // missing from this table carries on along the ordinary path.
    default: return NX_PIX_FMT_NONE;
    }
}

// A temporary image of this context; its plane sizes are checked against
// the allocator's limits by the image allocation.
int alloc_tmp(PXScaler *c, int index, int w, int h, int fmt)
{
    const int ret = nx_image_alloc(c->cascaded_tmp[index], c->cascaded_tmp_stride[index], w, h,
                                   fmt, 64);
    // Success may be reported as a positive number, which is folded to 0 so that callers can
    // return the result as their own status.
    return ret < 0 ? ret : 0;
}

// Builds one child at `index`. The child receives this context's flags as they stand at the time
// of the call, including those forced during initialisation, and its scaler parameters. Ranges,
// dither, alpha blending and the gamma flag are not passed on. pxs_get_context reports failure
// just by a null result, so whatever went wrong in the child comes back as -12.
int make_cascade(PXScaler *c, int index, int sw, int sh, int sf, int dw, int dh, int df,
                 PXFilter *sfil, PXFilter *dfil)
{
    c->cascaded_context[index] = pxs_get_context(sw, sh, NXPixelFormat(sf), dw, dh,
                                                 NXPixelFormat(df), int(c->flags), sfil, dfil,
                                                 c->scaler_params);
    return c->cascaded_context[index] ? 0 : -12;
}

// Gamma-correct scaling: the scaling context works in linear light.  Its
// input stage applies power `gamma` to the source's gamma-encoded RGB, its
// output stage power 1 / `gamma` to return to the source's encoding.
int make_gamma_middle(PXScaler *c, double gamma)
{
    // The old tables go first, so the function can run again on the same context. The exponents
    // are crossed with regard to the field names: for a gamma of 2.2, inv_gamma is built with 2.2
    // and gamma with 1 / 2.2, about 0.45.
    nx_freep(&c->gamma);
    nx_freep(&c->inv_gamma);
    c->inv_gamma = pxs_alloc_gamma_table(gamma);
    c->gamma = pxs_alloc_gamma_table(1.0 / gamma);
    if (!c->gamma || !c->inv_gamma)
        return -12;
    // Must be set before the line stages are built, since it marks this context as the one that
    // carries the gamma stages. It is set after the allocation test, so a context without both
    // tables is not marked.
    c->is_gamma_middle = 1;
    return 0;
}

// Source -> rgba64le at the source size, the gamma scaling rgba64le ->
// rgba64le, then rgba64le -> destination when that is another format.
int init_gamma_cascade(PXScaler *c, PXFilter *src_filter, PXFilter *dst_filter)
{
    const int tf = NX_PIX_FMT_RGBA64LE;
    const int sw = c->src_w, sh = c->src_h, dw = c->dst_w, dh = c->dst_h;
    int ret;
    // The `||` chain stops at the first failure and keeps its code in ret. The user's filters go
    // to context 1, the one that changes the size; context 0 converts the format at the source
    // size.
    if ((ret = alloc_tmp(c, 0, sw, sh, tf)) < 0 ||
        (ret = make_cascade(c, 0, sw, sh, c->src_format, sw, sh, tf, nullptr, nullptr)) < 0 ||
        (ret = make_cascade(c, 1, sw, sh, tf, dw, dh, tf, src_filter, dst_filter)) < 0)
        return ret;
    PXScaler *mid = c->cascaded_context[1];
    // A middle context that itself cascades sizes has no line stages to
    // carry the gamma stages.
    if (mid->cascaded_context[0])
        return NXERROR(ENOSYS);
    if ((ret = make_gamma_middle(mid, c->gamma_value)) < 0)
        return ret;
    // The middle context was fully initialised by make_cascade before it had gamma tables, so its
    // line stages lack the gamma steps. They are dropped and built again now that the tables and
    // is_gamma_middle are in place.
    pxs_free_line_stages(mid);
    if ((ret = pxs_init_line_stages(mid)) < 0) {
        pxs_free_context(&c->cascaded_context[1]);
        return ret;
    }
    // When the destination is rgba64le itself, context 1 already produces the final picture, so
    // neither a second temporary image nor a third context is needed.
    if (c->dst_format == tf)
        return 0;
    if ((ret = alloc_tmp(c, 1, dw, dh, tf)) < 0)
        return ret;
    return make_cascade(c, 2, dw, dh, tf, dw, dh, c->dst_format, nullptr, nullptr);
}

// Bayer sources are demosaiced at their own size into rgb24 (8-bit) or
// rgb48le (16-bit), which the second context converts and scales.
int init_bayer_cascade(PXScaler *c, PXFilter *src_filter, PXFilter *dst_filter)
{
    // The descriptors give a 2x2 cell's bits per component, green's being
    // 4 for 8-bit samples and 8 for 16-bit ones.
    const int tf = nx_pix_fmt_desc_get(c->src_format)->comp[1].depth == 8 ? NX_PIX_FMT_RGB48LE
                                                                          : NX_PIX_FMT_RGB24;
    const int sw = c->src_w, sh = c->src_h;
    int ret;
    // The first child keeps the size and targets rgb24 or rgb48le, which are among the cases the
    // bayer test in pxs_init_single_context lets through, so it does not start a cascade of its
    // own. The source filter goes to this child and the destination filter to the scaling one.
    if ((ret = alloc_tmp(c, 0, sw, sh, tf)) < 0 ||
        (ret = make_cascade(c, 0, sw, sh, c->src_format, sw, sh, tf, src_filter, nullptr)) < 0)
        return ret;
    return make_cascade(c, 1, sw, sh, tf, c->dst_w, c->dst_h, c->dst_format, nullptr,
                        dst_filter);
}

// 1 when both a picture's line and its plane sizes fit in int.
bool picture_fits(int w, int h, int fmt)
{
    int lines[4];
    if (nx_image_fill_linesizes(lines, fmt, w) < 0)
        return false;
    // Each plane is tested against the full height, which is stricter than needed for subsampled
    // chroma. The product is taken in 64 bits so it cannot wrap: a line of 40000 bytes and 60000
    // lines give 2400000000, above INT_MAX, and the picture is refused.
    for (int l : lines)
        if (int64_t(l) * h > INT_MAX)
            return false;
    return true;
}

// Creates the pool and one child context per thread. Returns a negative error, 1 when the platform
// has no slice threads, or 0 otherwise. The caller tells the cases apart by c->threads, which is 1
// if the context must do the work itself.
int init_slice_threads(PXScaler *c, PXFilter *sfil, PXFilter *dfil)
{
    int ret = nx_slicethread_create(&c->slicethread, c, pxs_slice_thread_worker, nullptr,
                                    c->threads);
    if (ret == NXERROR(ENOSYS)) {
        c->threads = 1;
        return 1;
    }
    if (ret < 0)
        return ret;
    // The pool decides the final count, which can differ from the requested one. The arrays below
    // are sized by it, so it has to be stored before they are used.
    c->threads = ret;
    c->slice_ctx = static_cast<PXScaler **>(nx_mallocz(sizeof(PXScaler *) * size_t(ret)));
    c->slice_err = static_cast<int *>(nx_mallocz(sizeof(int) * size_t(ret)));
    if (!c->slice_ctx || !c->slice_err)
        return -12;
    for (int i = 0; i < c->threads; i++) {
        PXScaler *s = pxs_alloc_context();
        if (!s)
            return -12;
        // The child is attached and counted before it is initialised, so when a later step fails
        // the parent still knows about it and can release it.
        c->slice_ctx[i] = s;
        s->parent = c;
        c->nb_slice_ctx++;
        if ((ret = nx_opt_copy(s, c)) < 0)
            return ret;
        // A slice context works on one thread and starts no pool, whatever count the copied
        // options brought along.
        s->threads = 1;
        if ((ret = pxs_init_single_context(s, sfil, dfil)) < 0)
            return ret;
        // Error diffusion carries the error of one line into the next, so slices cannot run
        // independently. The test comes after the child's initialisation because that step may
        // itself switch the dither to error diffusion. The loop ends with nb_slice_ctx at 1, while
        // c->threads keeps the size of the pool.
        if (s->dither == PXS_DITHER_ED) {
            nx_log(c, NX_LOG_VERBOSE,
                   "Error-diffusion dither is in use, scaling will be single-threaded.");
            break;
        }
    }
    return 0;
}

}  // namespace

// Entry point for a context whose fields are filled in. Returns a negative error on failure and
// does not free the context, which stays with the caller. The filters may be null. Calling it
// again keeps the two frames already allocated.
int pxs_init_context(PXScaler *c, PXFilter *src_filter, PXFilter *dst_filter)
{
    c->is_legacy_init = 1;
    if (!c->frame_src)
        c->frame_src = nx_frame_alloc();
    if (!c->frame_dst)
        c->frame_dst = nx_frame_alloc();
    if (!c->frame_src || !c->frame_dst)
        return -12;

    const int sf = c->src_format, df = c->dst_format;
    // The result is or-ed into the range flag, so a deprecated format can turn the flag on, but a
    // flag the caller has set is never cleared here. The formats noted just above serve to detect
    // the replacement and warn about it.
    c->src_range |= pxs_fix_deprecated_format(&c->src_format);
    c->dst_range |= pxs_fix_deprecated_format(&c->dst_format);
    if (sf != c->src_format || df != c->dst_format)
        nx_log(c, NX_LOG_WARNING,
               "deprecated pixel format used, make sure you did set range correctly\n");

    if (c->threads != 1) {
        const int ret = init_slice_threads(c, src_filter, dst_filter);
        if (ret < 0)
            return ret;
        // With several threads the slice contexts hold the filters and stages, and this context
        // gets none of its own. When the pool ends up with one thread, or cannot be created on
        // this platform, control goes on to initialise the context directly.
        if (c->threads > 1)
            return 0;
    }
    return pxs_init_single_context(c, src_filter, dst_filter);
}

// Initialises one context without threading. The order matters: formats and flags are settled,
// then chroma shifts, then sizes and increments, then the shortcuts that may return early, and
// last the filters, function slots and line stages. A return of 0 may therefore mean that just a
// converter or child contexts were set up. Errors leave partly built state in the context.
int pxs_init_single_context(PXScaler *c, PXFilter *src_filter, PXFilter *dst_filter)
{
    const int cpu_flags = nx_get_cpu_flags();
    c->cpu_flags = cpu_flags;
    int ret;
    if ((ret = pxs_init_packed_pixel_funcs()) < 0)
        return ret;

    // All three being zero is taken as a context whose colour details were never set, so it gets
    // default coefficients with its present ranges. dst_bpp is filled in further down, which keeps
    // a repeated initialisation from overwriting details chosen in between.
    if (!c->contrast && !c->saturation && !c->dst_bpp) {
        const int *coeffs = pxs_get_coefficients(5);
        pxs_set_colorspace_details(c, coeffs, c->src_range, coeffs, c->dst_range, 0, 1 << 16,
                                   1 << 16);
    }
    if ((ret = pxs_handle_formats(c)) < 0)
        return ret;
    // Turning blending off here keeps both the blend cascade and the single-step blend converter
    // below from being selected.
    if (c->src0_alpha)
        c->alpha_blend = PXS_ALPHA_BLEND_NONE;

    // Read after pxs_handle_formats, so that a format it replaces is seen in its new form. The
    // rest of the function works on these copies.
    const int src_w = c->src_w, src_h = c->src_h, dst_w = c->dst_w, dst_h = c->dst_h;
    const int sf = c->src_format, df = c->dst_format;
    const bool unscaled = src_w == dst_w && src_h == dst_h;

    // A pure byte swap at the same size never interprets the samples, so such a pair is accepted
    // even if the format cannot be read or written by the scaler.
    if (!(unscaled && pxs_is_supported_endianness_conversion(NXPixelFormat(sf)) &&
          nx_pix_fmt_swap_endianness(sf) == df)) {
        if (!pxs_is_supported_input(NXPixelFormat(sf))) {
            nx_log(c, NX_LOG_ERROR, "%s is not supported as input pixel format\n",
                   nx_get_pix_fmt_name(sf));
            return -22;
        }
        if (!pxs_is_supported_output(NXPixelFormat(df))) {
            nx_log(c, NX_LOG_ERROR, "%s is not supported as output pixel format\n",
                   nx_get_pix_fmt_name(df));
            return -22;
        }
    }

    // algo & (algo - 1) clears the lowest set bit, so anything left means that two or more
    // algorithms were asked for. With bits 0110 the result is 0100 and the call fails; with 0100
    // it is 0. No algorithm at all selects bicubic.
    const unsigned algo = c->flags & PXS_ALGORITHM_MASK;
    if (!algo)
        c->flags |= PXS_BICUBIC;
    else if (algo & (algo - 1)) {
        nx_log(c, NX_LOG_ERROR, "Exactly one scaler algorithm must be chosen, got %X\n", algo);
        return -22;
    }

    // This must come before the increments, which divide by the destination width and height.
    if (src_w < 1 || src_h < 1 || dst_w < 1 || dst_h < 1) {
        nx_log(c, NX_LOG_ERROR, "%dx%d -> %dx%d is invalid scaling dimension\n", src_w, src_h,
               dst_w, dst_h);
        return -22;
    }
    // Every line and plane of both pictures must be addressable with int
    // strides and sizes.
    if (!picture_fits(src_w, src_h, sf) || !picture_fits(dst_w, dst_h, df))
        return -22;

    // Exactly one algorithm bit is set at this point, so the exclusive or clears the fast bilinear
    // bit and sets the plain bilinear one. It applies to sources under 8 samples and to
    // destinations of up to 8.
    if ((c->flags & PXS_FAST_BILINEAR) && (src_w < 8 || dst_w <= 8))
        c->flags ^= PXS_FAST_BILINEAR | PXS_BILINEAR;

    // An empty filter stands in for a missing one, so the code below can read its vectors without
    // testing the filter pointer; the vectors are then null, which vector_long accepts.
    PXFilter dummy{};
    if (!src_filter)
        src_filter = &dummy;
    if (!dst_filter)
        dst_filter = &dummy;

    // Source step per output sample in 1/65536 units, rounded to nearest. Going from 1920 to 1280
    // gives (125829120 + 640) / 1280 = 98304, which is 1.5 samples. The 64-bit type is needed
    // because a width of 32768 shifted left by 16 no longer fits an int.
    int64_t lum_xinc = ((int64_t(src_w) << 16) + dst_w / 2) / dst_w;
    int64_t lum_yinc = ((int64_t(src_h) << 16) + dst_h / 2) / dst_h;

    c->dst_bpp = nx_get_bits_per_pixel(desc(df));
    c->src_bpp = nx_get_bits_per_pixel(desc(sf));

    // Extra user filters change the picture even when the size stays the same, so these two flags
    // shut off the unscaled shortcuts. A horizontal one also rules out the generated fast bilinear
    // code.
    const bool uses_vfilter = vector_long(src_filter->lum_v) || vector_long(src_filter->chr_v) ||
                              vector_long(dst_filter->lum_v) || vector_long(dst_filter->chr_v);
    const bool uses_hfilter = vector_long(src_filter->lum_h) || vector_long(src_filter->chr_h) ||
                              vector_long(dst_filter->lum_h) || vector_long(dst_filter->chr_h);

    const NXPixFmtDescriptor *sd = desc(sf), *dd = desc(df);
    c->src_chroma_shift_x = sd->log2_chroma_w;
    c->src_chroma_shift_y = sd->log2_chroma_h;
    c->dst_chroma_shift_x = dd->log2_chroma_w;
    c->dst_chroma_shift_y = dd->log2_chroma_h;
    c->dst_slice_align = 1 << c->dst_chroma_shift_y;

    // Without the full-chroma flag an RGB destination gets its chroma interpolated at half width.
    // An odd width does not divide evenly into pairs, and a source without subsampling would lose
    // chroma detail, so both cases ask for full chroma; the second yields to ordered dither and
    // fast bilinear.
    if (is_rgb_like(df) && !(c->flags & PXS_FULL_CHR_H_INT)) {
        if (dst_w & 1) {
            nx_log(c, NX_LOG_DEBUG, "Forcing full internal H chroma due to odd output size\n");
            c->flags |= PXS_FULL_CHR_H_INT;
        }
        if (!c->src_chroma_shift_x && !c->src_chroma_shift_y && c->dither != PXS_DITHER_BAYER &&
            !(c->flags & PXS_FAST_BILINEAR)) {
            nx_log(c, NX_LOG_DEBUG,
                   "Forcing full internal H chroma due to input having non subsampled chroma\n");
            c->flags |= PXS_FULL_CHR_H_INT;
        }
    }
    if (c->dither == PXS_DITHER_AUTO && (c->flags & PXS_ERROR_DIFFUSION))
        c->dither = PXS_DITHER_ED;
    // The three steps depend on their order: resolve the automatic choice, switch on full chroma
    // for dithers that need it, then replace ordered dither where full chroma is on. A 1281-wide
    // rgb8 output with automatic dither already had full chroma forced by its odd width, so it
    // gets error diffusion. A 1280-wide one without the flag gets ordered dither and keeps half
    // chroma.
    if (df == NX_PIX_FMT_BGR8 || df == NX_PIX_FMT_BGR4_BYTE || df == NX_PIX_FMT_RGB8 ||
        df == NX_PIX_FMT_RGB4_BYTE) {
        if (c->dither == PXS_DITHER_AUTO)
            c->dither = (c->flags & PXS_FULL_CHR_H_INT) ? PXS_DITHER_ED : PXS_DITHER_BAYER;
        if (!(c->flags & PXS_FULL_CHR_H_INT) &&
            (c->dither == PXS_DITHER_ED || c->dither == PXS_DITHER_A_DITHER ||
             c->dither == PXS_DITHER_X_DITHER || c->dither == PXS_DITHER_NONE)) {
            nx_log(c, NX_LOG_DEBUG,
                   "Desired dithering only supported in full chroma interpolation for "
                   "destination format '%s'\n",
                   nx_get_pix_fmt_name(df));
            c->flags |= PXS_FULL_CHR_H_INT;
        }
        if ((c->flags & PXS_FULL_CHR_H_INT) && c->dither == PXS_DITHER_BAYER) {
            nx_log(c, NX_LOG_DEBUG,
                   "Ordered dither is not supported in full chroma interpolation for "
                   "destination format '%s'\n",
                   nx_get_pix_fmt_name(df));
            c->dither = PXS_DITHER_ED;
        }
    }
    if (is_planar_rgb(df) && !(c->flags & PXS_FULL_CHR_H_INT)) {
        nx_log(c, NX_LOG_DEBUG,
               "%s output is not supported with half chroma resolution, switching to full\n",
               nx_get_pix_fmt_name(df));
        c->flags |= PXS_FULL_CHR_H_INT;
    }
    // Packed formats missing from this list lose the flag again, even when it was forced above
    // because of an odd width. They go on with half-width chroma, whose size is rounded up.
    if ((c->flags & PXS_FULL_CHR_H_INT) && is_rgb_like(df) && !is_planar_rgb(df)) {
        static constexpr int kFull[] = {
            NX_PIX_FMT_RGB24,    NX_PIX_FMT_BGR24,    NX_PIX_FMT_ARGB,      NX_PIX_FMT_RGBA,
            NX_PIX_FMT_ABGR,     NX_PIX_FMT_BGRA,     NX_PIX_FMT_RGB48BE,   NX_PIX_FMT_RGB48LE,
            NX_PIX_FMT_BGR48BE,  NX_PIX_FMT_BGR48LE,  NX_PIX_FMT_RGBA64BE,  NX_PIX_FMT_RGBA64LE,
            NX_PIX_FMT_BGRA64BE, NX_PIX_FMT_BGRA64LE, NX_PIX_FMT_BGR8,      NX_PIX_FMT_BGR4_BYTE,
            NX_PIX_FMT_RGB8,     NX_PIX_FMT_RGB4_BYTE, NX_PIX_FMT_X2RGB10LE, NX_PIX_FMT_X2BGR10LE,
        };
        bool listed = false;
        for (int f : kFull)
            listed |= f == df;
        if (!listed) {
            nx_log(c, NX_LOG_WARNING,
                   "full chroma interpolation for destination format '%s' not yet implemented\n",
                   nx_get_pix_fmt_name(df));
            c->flags &= ~unsigned(PXS_FULL_CHR_H_INT);
        }
    }
    // RGB descriptors carry no chroma subsampling, so half-width chroma has to be written into the
    // shift by hand. It has to follow the last change to the flag.
    if (is_rgb_like(df) && !(c->flags & PXS_FULL_CHR_H_INT))
        c->dst_chroma_shift_x = 1;

    c->vchr_drop = int((c->flags >> 16) & 3);
    c->src_chroma_shift_y += c->vchr_drop;

    // Reads the chroma of an RGB source at half width when the output cannot show more. Scaling
    // 1920 to 1280 with half-width output chroma needs 640 samples, no more than 960, so the
    // source is halved. Scaling 1280 to 1920 with full chroma needs 1920, more than 640, and stays
    // at full width. Fast bilinear skips this comparison, but the width must be even in any case.
    if (is_rgb_like(sf) && !(src_w & 1) && !(c->flags & PXS_FULL_CHR_H_INP) &&
        sf != NX_PIX_FMT_BGR8 && sf != NX_PIX_FMT_BGR4 && sf != NX_PIX_FMT_BGR4_BYTE &&
        sf != NX_PIX_FMT_RGB8 && sf != NX_PIX_FMT_RGB4 && sf != NX_PIX_FMT_RGB4_BYTE &&
        !(is_planar_rgb(sf) && sf != NX_PIX_FMT_GBRP && sf != NX_PIX_FMT_GBRAP) &&
        ((dst_w >> c->dst_chroma_shift_x) <= (src_w >> 1) || (c->flags & PXS_FAST_BILINEAR)))
        c->src_chroma_shift_x = 1;

    // These sizes use the final shifts, so any new adjustment of a shift belongs above this point.
    // The chroma increments and filter banks below are derived from them.
    c->chr_src_w = chroma_size(src_w, c->src_chroma_shift_x);
    c->chr_src_h = chroma_size(src_h, c->src_chroma_shift_y);
    c->chr_dst_w = chroma_size(dst_w, c->dst_chroma_shift_x);
    c->chr_dst_h = chroma_size(dst_h, c->dst_chroma_shift_y);

    // Ring lines (up to four bytes a sample) come in pairs of one block
    // each: refuse widths whose blocks, converted source lines or
    // conversion buffer do not fit an int.
    const int64_t conv_size = ((4 * int64_t(src_w) + 186) / 32) * 32;
    // The sums are 64-bit so they cannot wrap before they are tested, and halving INT_MAX leaves
    // room for both lines of a pair. By the second test the widest accepted destination is
    // 134217682 samples.
    if (conv_size > INT_MAX || 4 * (2 * int64_t(dst_w) + 82) > INT_MAX / 2 - 32 ||
        2 * int64_t(src_w) + 78 > INT_MAX / 2 - 32)
        return -22;
    nx_freep(&c->format_conv_buf);
    // Four bytes a sample plus slack, rounded down to a multiple of 32. A source 100 samples wide
    // gives (586 / 32) * 32 = 576 bytes. Rounding down takes at most 31 of the 186 extra bytes, so
    // at least 155 remain past the samples.
    c->format_conv_buf = static_cast<uint8_t *>(nx_mallocz(size_t(conv_size)));
    if (!c->format_conv_buf)
        return -12;

    // Depths below 8 count as 8. RGB-like and palette sources are then raised to 16 whatever their
    // stored depth, which also excludes them from the fast scalers, since fast_fits asks for 8-bit
    // source components.
    c->src_component_bits = sd->comp[0].depth > 8 ? sd->comp[0].depth : 8;
    c->dst_component_bits = dd->comp[0].depth > 8 ? dd->comp[0].depth : 8;
    if (is_rgb_like(sf) || sf == NX_PIX_FMT_PAL8)
        c->src_component_bits = 16;

    // Two bytes a sample plus padding, rounded down to a multiple of 16 after adding 15. A width
    // of 1920 gives 3921 and so 3920. Destinations with 16-bit components use intermediate samples
    // twice as wide, hence 7840.
    int64_t stride = (2 * int64_t(dst_w) + 66 + 15) & ~int64_t(15);
    if (c->dst_component_bits == 16)
        stride *= 2;

    // The x86 fast-bilinear scalers run the planner's tables in splits of
    // whole groups of four outputs: eight luma splits (the width a multiple
    // of 32) and four per chroma line (the chroma width a multiple of 16, so
    // a chroma line subsampled by 4 may not qualify). They only enlarge.
    const bool fast_fits = c->dst_component_bits <= 14 && c->src_component_bits == 8 &&
                           dst_w >= src_w && c->chr_dst_w >= c->chr_src_w && !(src_w & 15);
    c->can_use_generated_code = (cpu_flags & NX_CPU_FLAG_MMXEXT) && fast_fits && !(dst_w & 31) &&
                                !(c->chr_dst_w & 15) && !uses_hfilter;
    if (fast_fits && (dst_w & 31) && (cpu_flags & NX_CPU_FLAG_MMXEXT) &&
        (c->flags & PXS_FAST_BILINEAR) && (c->flags & PXS_PRINT_INFO))
        nx_log(c, NX_LOG_INFO, "output width is not a multiple of 32 -> no MMXEXT scaler\n");

    int64_t chr_xinc = ((int64_t(c->chr_src_w) << 16) + c->chr_dst_w / 2) / c->chr_dst_w;
    int64_t chr_yinc = ((int64_t(c->chr_src_h) << 16) + c->chr_dst_h / 2) / c->chr_dst_h;
    // Armed, the increments run 20/65536 of a sample fast so that the last
    // outputs reach the last source sample (the scalers' right-edge repair
    // takes them); the two-tap filters elsewhere keep the plain increments.
    if ((c->flags & PXS_FAST_BILINEAR) && c->can_use_generated_code) {
        lum_xinc += 20;
        chr_xinc += 20;
    }

    // Tested while still 64-bit, before the narrowing to int. The lower limit refuses enlargements
    // beyond about 6554 times, and the upper one reductions of 32768 times or more.
    for (int64_t inc : {lum_xinc, lum_yinc, chr_xinc, chr_yinc})
        if (inc < 10 || inc > 0x7fffffff)
            return NXERROR_PATCHWELCOME;
    c->lum_xinc = int(lum_xinc);
    c->lum_yinc = int(lum_yinc);
    c->chr_xinc = int(chr_xinc);
    c->chr_yinc = int(chr_yinc);
    c->gamma_value = 2.2;

    // Maps 0 to 255 onto 0.0 to 1.0 for the same-size conversion to float gray. Other conversions
    // do not need the table, so it is left alone.
    if (unscaled && sf != NX_PIX_FMT_NONE && sd->comp[0].depth == 8 &&
        df == NX_PIX_FMT_GRAYF32LE)
        for (int i = 0; i < 256; i++)
            c->gray8_to_f32[i] = float(i) * (1.0f / 255.0f);
    // Float sources go through the scaler as 16-bit components. The exceptions are same-size
    // conversions to the same format or from little-endian float to 8-bit gray.
    if ((sf == NX_PIX_FMT_GRAYF32BE || sf == NX_PIX_FMT_GRAYF32LE) &&
        !(unscaled && (df == sf || (sf == NX_PIX_FMT_GRAYF32LE && df == NX_PIX_FMT_GRAY))))
        c->src_component_bits = 16;

    // A pair of rgba64le formats is let through because this context can then apply the gamma
    // stages itself, at the end of the function. Same-size conversions ignore the gamma flag.
    if (!unscaled && c->gamma_flag && !(sf == NX_PIX_FMT_RGBA64LE && df == NX_PIX_FMT_RGBA64LE))
        return init_gamma_cascade(c, src_filter, dst_filter);
    // The three same-size destinations listed are left to the unscaled converters further down;
    // other bayer conversions are split in two.
    if (is_bayer(sf) && !(unscaled && (df == NX_PIX_FMT_YUV420P || df == NX_PIX_FMT_RGB24 ||
                                       df == NX_PIX_FMT_RGB48LE)))
        return init_bayer_cascade(c, src_filter, dst_filter);

    const int twin = alpha_less_twin(sf);
    // Blends alpha away at the source size first and scales the alpha-less result afterwards. The
    // cascade is skipped if the picture is unscaled, unfiltered, keeps its range and goes straight
    // to the twin format, because one converter below then does the whole job.
    if (pxs_has_alpha(sf) && !pxs_has_alpha(df) && twin != NX_PIX_FMT_NONE &&
        c->alpha_blend != PXS_ALPHA_BLEND_NONE &&
        !(unscaled && df == twin && !uses_hfilter && !uses_vfilter &&
          c->src_range == c->dst_range)) {
        c->cascaded_mainindex = 1;
        if ((ret = alloc_tmp(c, 0, src_w, src_h, twin)) < 0)
            return ret;
        PXScaler *c1 = pxs_alloc_context();
        // A failed allocation is out of memory, not a bad argument.
        if (!c1)
            return -12;
        // Stored before it is initialised, so that the child belongs to this context even when its
        // initialisation fails.
        c->cascaded_context[0] = c1;
        c1->src_w = c1->dst_w = src_w;
        c1->src_h = c1->dst_h = src_h;
        c1->src_format = sf;
        c1->dst_format = twin;
        c1->alpha_blend = c->alpha_blend;
        c1->flags = c->flags;
        // A count other than 1 would make pxs_init_context start a pool for this child.
        c1->threads = 1;
        if ((ret = pxs_init_context(c1, nullptr, nullptr)) < 0)
            return ret;
        PXScaler *c2 = pxs_alloc_context();
        if (!c2)
            return -12;
        c->cascaded_context[1] = c2;
        // The second child takes over what concerns scaling: the ranges, dither, scaler parameters
        // and user filters. It gets no blend mode, since its source format no longer has alpha.
        c2->src_w = src_w;
        c2->src_h = src_h;
        c2->src_format = twin;
        c2->dst_w = dst_w;
        c2->dst_h = dst_h;
        c2->dst_format = df;
        c2->src_range = c->src_range;
        c2->dst_range = c->dst_range;
        c2->flags = c->flags;
        c2->dither = c->dither;
        c2->scaler_params[0] = c->scaler_params[0];
        c2->scaler_params[1] = c->scaler_params[1];
        c2->threads = 1;
        ret = pxs_init_context(c2, src_filter, dst_filter);
        return ret < 0 ? ret : 0;
    }

    // Same-size conversions without user filters try to finish here. A converter that is found
    // ends the initialisation, so no filter banks or line stages exist in that case.
    if (unscaled && !uses_hfilter && !uses_vfilter) {
        if (c->alpha_blend != PXS_ALPHA_BLEND_NONE && pxs_has_alpha(sf) &&
            (c->src_range == c->dst_range || is_rgb_like(df)) && df == twin) {
            c->convert_unscaled = pxs_alpha_blend_away;
            if (c->flags & PXS_PRINT_INFO)
                nx_log(c, NX_LOG_INFO, "using alpha blendaway %s -> %s special converter\n",
                       nx_get_pix_fmt_name(sf), nx_get_pix_fmt_name(df));
            return 0;
        }
        // A difference in range normally needs the full scaler. RGB destinations, float formats
        // and bayer sources may still look for a converter.
        if (c->src_range == c->dst_range || is_rgb_like(df) || pxs_is_float(sf) ||
            pxs_is_float(df) || is_bayer(sf)) {
            if ((ret = pxs_get_unscaled_converter(c)) < 0)
                return ret;
            // Finding no converter is not an error: the picture then goes through the normal
            // scaler with a step of one sample.
            if (c->convert_unscaled) {
                if (c->flags & PXS_PRINT_INFO)
                    nx_log(c, NX_LOG_INFO, "using unscaled %s -> %s special converter\n",
                           nx_get_pix_fmt_name(sf), nx_get_pix_fmt_name(df));
                return 0;
            }
        }
    }

    if (!pxs_input_is_readable(sf))
        return NXERROR(ENOSYS);

    // Filter sizes follow the x86 kernels: horizontal taps in fours,
    // vertical ones in pairs (a one-tap vertical filter stays one tap).
    const bool x86_align = cpu_flags & NX_CPU_FLAG_MMX;
    const int h_align = x86_align ? 4 : 1, v_align = x86_align ? 2 : 1;
    // Luma samples sit at their own positions.
    const int luma_pos = pxs_chroma_filter_pos(0, 0);
    // Builds one filter bank. It reads the shared ret and passes an earlier error straight
    // through, so the calls below can follow one another and be checked once at the end. The value
    // of `one` also tells the direction: 1 << 14 means horizontal and 1 << 12 vertical, which
    // selects the tap alignment.
    auto bank = [&](int16_t **coeffs, int32_t **pos, int *size, int inc, int sw, int dw, int one,
                    const PXVector *sv, const PXVector *dv, int spos, int dpos) {
        const int filter_align = one == (1 << 14) ? h_align : v_align;
        if (ret < 0)
            return ret;
        int r = initFilter(coeffs, pos, size, inc, sw, dw, filter_align, one, int(c->flags),
                           cpu_flags, sv, dv, c->scaler_params, spos, dpos);
        // Every tap reads its source sample: a horizontal filter padded past
        // a narrow source would read beyond the line, so it stays unpadded
        // (and the portable scaler serves it).
        if (r >= 0 && filter_align > 1 && one == (1 << 14) && *size > sw) {
            // The padded bank is released before its replacement is built into the same pointers.
            // For example, a filter padded to 4 taps over a source 2 samples wide is built again
            // with an alignment of 1.
            nx_freep(coeffs);
            nx_freep(pos);
            r = initFilter(coeffs, pos, size, inc, sw, dw, 1, one, int(c->flags), cpu_flags, sv,
                           dv, c->scaler_params, spos, dpos);
        }
        return r;
    };
    ret = 0;
    // Marks of earlier banks would not fit the banks built here.
    nx_freep(&c->hscale_shared_luma);
    nx_freep(&c->hscale_shared_chroma);
    // The planner's tables replace both horizontal banks, so the later steps that inspect or
    // rearrange those banks are skipped when this is set. The vertical banks are built either way.
    const bool fast_tables = (c->flags & PXS_FAST_BILINEAR) && c->can_use_generated_code;
    if (fast_tables) {
        if ((ret = pxs_init_fast_bilinear_tables(c)) < 0)
            return ret;
    } else {
        ret = bank(&c->hfilter_luma, &c->hfilter_luma_pos, &c->hfilter_luma_size, c->lum_xinc,
                   src_w, dst_w, 1 << 14, src_filter->lum_h, dst_filter->lum_h, luma_pos, luma_pos);
        // Chroma takes its own sizes and increment. Its sample positions are worked out from the
        // final shifts, so they match the halving decided above for RGB.
        ret = bank(&c->hfilter_chroma, &c->hfilter_chroma_pos, &c->hfilter_chroma_size,
                   c->chr_xinc, c->chr_src_w, c->chr_dst_w, 1 << 14, src_filter->chr_h,
                   dst_filter->chr_h, pxs_chroma_filter_pos(c->src_h_chr_pos, c->src_chroma_shift_x),
                   pxs_chroma_filter_pos(c->dst_h_chr_pos, c->dst_chroma_shift_x));
    }
    ret = bank(&c->vfilter_luma, &c->vfilter_luma_pos, &c->vfilter_luma_size, c->lum_yinc, src_h,
               dst_h, 1 << 12, src_filter->lum_v, dst_filter->lum_v, luma_pos, luma_pos);
    ret = bank(&c->vfilter_chroma, &c->vfilter_chroma_pos, &c->vfilter_chroma_size, c->chr_yinc,
               c->chr_src_h, c->chr_dst_h, 1 << 12, src_filter->chr_v, dst_filter->chr_v,
               pxs_chroma_filter_pos(c->src_v_chr_pos, c->src_chroma_shift_y),
               pxs_chroma_filter_pos(c->dst_v_chr_pos, c->dst_chroma_shift_y));
    // A filter that would grow too large is replaced by two smaller reductions, which is accepted
    // just when the source area is more than four times the destination's.
    if (ret == PXS_ERROR_NEEDS_CASCADE) {
        if (int64_t(src_w) * src_h <= 4 * int64_t(dst_w) * dst_h)
            return -22;
        // The intermediate size would have no gamma stages.
        if (c->gamma_flag)
            return NXERROR(ENOSYS);
        // The geometric mean splits the reduction evenly between the two steps. From 8000x8000 to
        // 80x80 the intermediate picture is 800x800, so each step reduces by 10 instead of one
        // step by 100.
        const int tw = int(std::sqrt(double(src_w) * dst_w));
        const int th = int(std::sqrt(double(src_h) * dst_h));
        const int tf = pxs_has_alpha(sf) ? NX_PIX_FMT_YUVA420P : NX_PIX_FMT_YUV420P;
        if ((ret = alloc_tmp(c, 0, tw, th, tf)) < 0)
            return ret;
        if ((ret = make_cascade(c, 0, src_w, src_h, sf, tw, th, tf, src_filter, nullptr)) < 0)
            return ret;
        return make_cascade(c, 1, tw, th, tf, dst_w, dst_h, df, nullptr, dst_filter);
    }
    if (ret < 0)
        return ret;
    c->hscale_block16 = pxs_x86_hscale_reads_blocks(c);
    // Before the banks are rearranged for the wide kernels.
    c->hscale_luma_identity = !fast_tables && pxs_hfilter_is_identity(c->hfilter_luma, c->hfilter_luma_pos,
                                                                      c->hfilter_luma_size, src_w, dst_w);
    c->hscale_chroma_identity =
        !fast_tables && pxs_hfilter_is_identity(c->hfilter_chroma, c->hfilter_chroma_pos,
                                                c->hfilter_chroma_size, c->chr_src_w, c->chr_dst_w);
    // The vertical-first order keeps the banks in the plain layout.
    if (!fast_tables && (ret = pxs_vertical_first_setup(c)) < 0)
        return ret;
    // Changes the coefficient layout of the bank, so code that expects the plain layout, such as
    // the identity tests above, has to run before this.
    if (!fast_tables && c->hfilter_luma &&
        (ret = pxs_shuffle_filter_coefficients(c, c->hfilter_luma_pos, c->hfilter_luma_size,
                                               c->hfilter_luma, dst_w)) < 0)
        return -12;
    if (!fast_tables && c->hfilter_chroma &&
        (ret = pxs_shuffle_filter_coefficients(c, c->hfilter_chroma_pos, c->hfilter_chroma_size,
                                               c->hfilter_chroma, c->chr_dst_w)) < 0)
        return -12;
    // Comes after the rearrangement so that the marks describe the banks in their final layout.
    if (!fast_tables && c->hscale_block16 && pxs_x86_hscale_mark_shared(c, dst_w) < 0)
        return -12;

    // Zeroed so that the first line starts without carried error, with three entries beyond the
    // line width. The old buffers are freed first because the width may have changed since an
    // earlier initialisation.
    for (int32_t *&e : c->dither_error) {
        nx_freep(&e);
        e = static_cast<int32_t *>(nx_mallocz(sizeof(int32_t) * (size_t(dst_w) + 3)));
        if (!e)
            return -12;
    }

    // Alpha is carried through the scaler when both ends have it; otherwise there is nothing to
    // read or nowhere to write it.
    c->needs_alpha = pxs_has_alpha(sf) && pxs_has_alpha(df);
    // Rounds the destination depth down to whole bytes, so 10 bits count as 8. For an 8-bit output
    // 1920 wide the stride is 3920, which gives uv_off = 1960 + 8 = 1968 and uv_offx2 = 3936.
    const int bits8 = (c->dst_component_bits / 8) * 8;
    c->uv_off = int(stride / 2 + 64 / (bits8 ? bits8 : 8));
    c->uv_offx2 = int(stride + 16);

    if (c->flags & PXS_PRINT_INFO) {
        const char *name = "ehh flags invalid?!";
        for (const auto &a : kAlgorithms)
            if (c->flags & a.flag) {
                name = a.description;
                break;
            }
        const bool dithered = df == NX_PIX_FMT_BGR565LE || df == NX_PIX_FMT_BGR555LE ||
                              df == NX_PIX_FMT_RGB444LE || df == NX_PIX_FMT_RGB444BE ||
                              df == NX_PIX_FMT_BGR444LE || df == NX_PIX_FMT_BGR444BE;
        nx_log(c, NX_LOG_INFO, "%s scaler, from %s to %s%s ", name, nx_get_pix_fmt_name(sf),
               dithered ? "dithered " : "", nx_get_pix_fmt_name(df));
        nx_log(c, NX_LOG_INFO, "using %s\n",
               (cpu_flags & NX_CPU_FLAG_MMXEXT) ? "MMXEXT"
               : (cpu_flags & NX_CPU_FLAG_MMX)  ? "MMX"
                                                : "C");
        nx_log(c, NX_LOG_VERBOSE, "%dx%d -> %dx%d\n", src_w, src_h, dst_w, dst_h);
        nx_log(c, NX_LOG_DEBUG, "lum srcW=%d srcH=%d dstW=%d dstH=%d xInc=%d yInc=%d\n", src_w,
               src_h, dst_w, dst_h, c->lum_xinc, c->lum_yinc);
        nx_log(c, NX_LOG_DEBUG, "chr srcW=%d srcH=%d dstW=%d dstH=%d xInc=%d yInc=%d\n",
               c->chr_src_w, c->chr_src_h, c->chr_dst_w, c->chr_dst_h, c->chr_xinc, c->chr_yinc);
    }

    // Chooses the function slots from the flags, depths and filters settled above, so it has to
    // follow them. The tests after it turn a combination without a writer into an error here
    // instead of a failure while scaling.
    pxs_init_scale_funcs(c);
    // Packed, RGB and any-format destinations have no writers yet.
    if (!c->write_packed_x && !c->write_any_x && !(pxs_is_planar_yuv(df) || pxs_is_gray(df)))
        return NXERROR(ENOSYS);
    if (!c->write_plane_1)
        return NXERROR(ENOSYS);
    // rgba64le scaled to rgba64le needs no cascade: this context itself
    // applies the gamma stages.
    if (c->gamma_flag && !unscaled && !c->is_gamma_middle &&
        (ret = make_gamma_middle(c, c->gamma_value)) < 0)
        return ret;
    // Stages left from an earlier initialisation are dropped first. Building them comes last
    // because the gamma tables and function slots must already be in place; init_gamma_cascade
    // repeats this same pair after adding gamma tables to a finished context.
    pxs_free_line_stages(c);
    return pxs_init_line_stages(c);
}

// Allocates and initialises a context in one step. A null param leaves the scaler parameters as
// the allocation set them. Any failure, from lack of memory to an unsupported format, comes back
// as null without its error code.
PXScaler *pxs_get_context(int src_w, int src_h, NXPixelFormat src_format, int dst_w, int dst_h,
                          NXPixelFormat dst_format, int flags, PXFilter *src_filter,
                          PXFilter *dst_filter, const double *param)
{
    PXScaler *c = pxs_alloc_context();
    if (!c)
        return nullptr;
    c->src_w = src_w;
    c->src_h = src_h;
    c->src_format = src_format;
    c->dst_w = dst_w;
    c->dst_h = dst_h;
    c->dst_format = dst_format;
    c->flags = unsigned(flags);
    if (param) {
        c->scaler_params[0] = param[0];
        c->scaler_params[1] = param[1];
    }
    // The return below relies on pxs_free_context clearing the pointer it is given, so that the
    // caller gets null.
    if (pxs_init_context(c, src_filter, dst_filter) < 0)
        pxs_free_context(&c);
    return c;
}

// Returns the given context unchanged when its sizes, formats, flags and scaler parameters match
// the request. Otherwise it builds a new one and frees the old, so the caller must go on with the
// returned pointer and not with the one passed in.
PXScaler *pxs_get_cached_context(PXScaler *c, int src_w, int src_h, NXPixelFormat src_format,
                                 int dst_w, int dst_h, NXPixelFormat dst_format, int flags,
                                 PXFilter *src_filter, PXFilter *dst_filter, const double *param)
{
    // Null parameters are replaced before the comparison, so a context built with the defaults
    // still matches a call that gives none.
    const double defaults[2] = {PXS_PARAM_DEFAULT, PXS_PARAM_DEFAULT};
    if (!param)
        param = defaults;
    if (c && c->src_w == src_w && c->src_h == src_h && c->src_format == src_format &&
        c->dst_w == dst_w && c->dst_h == dst_h && c->dst_format == dst_format &&
        c->flags == unsigned(flags) && c->scaler_params[0] == param[0] &&
        c->scaler_params[1] == param[1])
        return c;
    PXScaler *n = pxs_alloc_context();
    if (!n)
        return nullptr;
    if (c) {
        // Options that are not among the arguments carry over from the old context. If the copy
        // fails, the old context has not been freed yet.
        if (nx_opt_copy(n, c) < 0) {
            pxs_free_context(&n);
            return nullptr;
        }
        pxs_free_context(&c);
    }
    // Written after the copy, so the arguments win over the values taken from the old context.
    n->src_w = src_w;
    n->src_h = src_h;
    n->src_format = src_format;
    n->dst_w = dst_w;
    n->dst_h = dst_h;
    n->dst_format = dst_format;
    n->flags = unsigned(flags);
    n->scaler_params[0] = param[0];
    n->scaler_params[1] = param[1];
    // By now the old context is gone, so a failure here leaves neither the old context nor a new
    // one.
    if (pxs_init_context(n, src_filter, dst_filter) < 0)
        pxs_free_context(&n);
    return n;
}
