// The scaling context: class and option table, allocation and release,
// format normalisation and the library getters.
#include <cstddef>

#include "libnxutil/frame.h"
#include "libnxutil/mem.h"
#include "libnxutil/opt.h"
#include "libnxutil/slicethread.h"
#include "libnxutil/version.h"
#include "libnxutil/version_info.h"
#include "libpxscale/graph.h"
#include "libpxscale/pxscale.h"
#include "libpxscale/pxscale_internal.h"
#include "libpxscale/version.h"

// Creates, describes and destroys the scaling context. The option table maps names to byte offsets
// inside PXScaler, the class object points to that table, and pxs_alloc_context puts the class
// into a zeroed context before asking for the option defaults. That call receives nothing but the
// context pointer, so the class has to be found through the object, and this check holds it at the
// front. pxs_free_context undoes the allocation together with the buffers and sub-contexts that
// were attached later. pxs_handle_formats swaps source and destination formats for ones the
// converters handle and records what was swapped.
NX_ASSERT_CLASS_FIRST(PXScaler, nx_class);

namespace {

// Offsets count from the start of PXScaler, so an option's value lands directly in the context
// field. A field's type must therefore keep matching the option type given in its row.
#define OFF(x) static_cast<int>(offsetof(PXScaler, x))
constexpr int kV = NX_OPT_FLAG_VIDEO_PARAM | NX_OPT_FLAG_ENCODING_PARAM;
constexpr double kIntMax = 2147483647;
constexpr double kIntMin = -2147483648.0;

// Rows of type CONST are not settings but named values, and their offset of 0 is no field. The
// last column ties them to their option: "none" occurs twice, once for "pxs_dither" and once for
// "alphablend", and "auto" likewise for "pxs_dither" and "threads". The flags row goes up to
// 4294967295, so that all 32 bits can be used. The row with a null name ends the table and has to
// stay last.
const NXOption kOptions[] = {
    {"pxs_flags", "pxscale flags", OFF(flags), NX_OPT_TYPE_FLAGS, {.i64 = PXS_BICUBIC}, 0, 4294967295.0, kV, "pxs_flags"},
    {"fast_bilinear", "fast bilinear", 0, NX_OPT_TYPE_CONST, {.i64 = PXS_FAST_BILINEAR}, kIntMin, kIntMax, kV, "pxs_flags"},
    {"bilinear", "bilinear", 0, NX_OPT_TYPE_CONST, {.i64 = PXS_BILINEAR}, kIntMin, kIntMax, kV, "pxs_flags"},
    {"bicubic", "bicubic", 0, NX_OPT_TYPE_CONST, {.i64 = PXS_BICUBIC}, kIntMin, kIntMax, kV, "pxs_flags"},
    {"experimental", "experimental", 0, NX_OPT_TYPE_CONST, {.i64 = PXS_X}, kIntMin, kIntMax, kV, "pxs_flags"},
    {"neighbor", "nearest neighbor", 0, NX_OPT_TYPE_CONST, {.i64 = PXS_POINT}, kIntMin, kIntMax, kV, "pxs_flags"},
    {"area", "averaging area", 0, NX_OPT_TYPE_CONST, {.i64 = PXS_AREA}, kIntMin, kIntMax, kV, "pxs_flags"},
    {"bicublin", "luma bicubic, chroma bilinear", 0, NX_OPT_TYPE_CONST, {.i64 = PXS_BICUBLIN}, kIntMin, kIntMax, kV, "pxs_flags"},
    {"gauss", "gaussian approximation", 0, NX_OPT_TYPE_CONST, {.i64 = PXS_GAUSS}, kIntMin, kIntMax, kV, "pxs_flags"},
    {"sinc", "sinc", 0, NX_OPT_TYPE_CONST, {.i64 = PXS_SINC}, kIntMin, kIntMax, kV, "pxs_flags"},
    {"lanczos", "lanczos (sinc/sinc)", 0, NX_OPT_TYPE_CONST, {.i64 = PXS_LANCZOS}, kIntMin, kIntMax, kV, "pxs_flags"},
    {"spline", "natural bicubic spline", 0, NX_OPT_TYPE_CONST, {.i64 = PXS_SPLINE}, kIntMin, kIntMax, kV, "pxs_flags"},
    {"print_info", "print info", 0, NX_OPT_TYPE_CONST, {.i64 = PXS_PRINT_INFO}, kIntMin, kIntMax, kV, "pxs_flags"},
    {"accurate_rnd", "accurate rounding", 0, NX_OPT_TYPE_CONST, {.i64 = PXS_ACCURATE_RND}, kIntMin, kIntMax, kV, "pxs_flags"},
    {"full_chroma_int", "full chroma interpolation", 0, NX_OPT_TYPE_CONST, {.i64 = PXS_FULL_CHR_H_INT}, kIntMin, kIntMax, kV, "pxs_flags"},
    {"full_chroma_inp", "full chroma input", 0, NX_OPT_TYPE_CONST, {.i64 = PXS_FULL_CHR_H_INP}, kIntMin, kIntMax, kV, "pxs_flags"},
    {"bitexact", "bit-exact mode", 0, NX_OPT_TYPE_CONST, {.i64 = PXS_BITEXACT}, kIntMin, kIntMax, kV, "pxs_flags"},
    {"error_diffusion", "error diffusion dither", 0, NX_OPT_TYPE_CONST, {.i64 = PXS_ERROR_DIFFUSION}, kIntMin, kIntMax, kV, "pxs_flags"},
    {"unstable", "allow experimental new code", 0, NX_OPT_TYPE_CONST, {.i64 = PXS_UNSTABLE}, kIntMin, kIntMax, kV, "pxs_flags"},
    {"param0", "scaler param 0", OFF(scaler_params[0]), NX_OPT_TYPE_DOUBLE, {.dbl = PXS_PARAM_DEFAULT}, kIntMin, kIntMax, kV, nullptr},
    {"param1", "scaler param 1", OFF(scaler_params[1]), NX_OPT_TYPE_DOUBLE, {.dbl = PXS_PARAM_DEFAULT}, kIntMin, kIntMax, kV, nullptr},
    {"srcw", "source width", OFF(src_w), NX_OPT_TYPE_INT, {.i64 = 16}, 1, kIntMax, kV, nullptr},
    {"srch", "source height", OFF(src_h), NX_OPT_TYPE_INT, {.i64 = 16}, 1, kIntMax, kV, nullptr},
    {"dstw", "destination width", OFF(dst_w), NX_OPT_TYPE_INT, {.i64 = 16}, 1, kIntMax, kV, nullptr},
    {"dsth", "destination height", OFF(dst_h), NX_OPT_TYPE_INT, {.i64 = 16}, 1, kIntMax, kV, nullptr},
    {"src_format", "source format", OFF(src_format), NX_OPT_TYPE_PIXEL_FMT, {.i64 = 0}, 0, kIntMax, kV, nullptr},
    {"dst_format", "destination format", OFF(dst_format), NX_OPT_TYPE_PIXEL_FMT, {.i64 = 0}, 0, kIntMax, kV, nullptr},
    {"src_range", "source is full range", OFF(src_range), NX_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, kV, nullptr},
    {"dst_range", "destination is full range", OFF(dst_range), NX_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, kV, nullptr},
    {"gamma", "gamma correct scaling", OFF(gamma_flag), NX_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, kV, nullptr},
    {"src_v_chr_pos", "source vertical chroma position in luma grid/256", OFF(src_v_chr_pos), NX_OPT_TYPE_INT, {.i64 = PXS_CHR_POS_UNSET}, -513, 1024, kV, nullptr},
    {"src_h_chr_pos", "source horizontal chroma position in luma grid/256", OFF(src_h_chr_pos), NX_OPT_TYPE_INT, {.i64 = PXS_CHR_POS_UNSET}, -513, 1024, kV, nullptr},
    {"dst_v_chr_pos", "destination vertical chroma position in luma grid/256", OFF(dst_v_chr_pos), NX_OPT_TYPE_INT, {.i64 = PXS_CHR_POS_UNSET}, -513, 1024, kV, nullptr},
    {"dst_h_chr_pos", "destination horizontal chroma position in luma grid/256", OFF(dst_h_chr_pos), NX_OPT_TYPE_INT, {.i64 = PXS_CHR_POS_UNSET}, -513, 1024, kV, nullptr},
    {"pxs_dither", "set dithering algorithm", OFF(dither), NX_OPT_TYPE_INT, {.i64 = PXS_DITHER_AUTO}, 0, 5, kV, "pxs_dither"},
    {"auto", "automatic selection", 0, NX_OPT_TYPE_CONST, {.i64 = PXS_DITHER_AUTO}, kIntMin, kIntMax, kV, "pxs_dither"},
    {"none", "no dithering", 0, NX_OPT_TYPE_CONST, {.i64 = PXS_DITHER_NONE}, kIntMin, kIntMax, kV, "pxs_dither"},
    {"bayer", "ordered matrix dither", 0, NX_OPT_TYPE_CONST, {.i64 = PXS_DITHER_BAYER}, kIntMin, kIntMax, kV, "pxs_dither"},
    {"ed", "full error diffusion", 0, NX_OPT_TYPE_CONST, {.i64 = PXS_DITHER_ED}, kIntMin, kIntMax, kV, "pxs_dither"},
    {"a_dither", "arithmetic addition dither", 0, NX_OPT_TYPE_CONST, {.i64 = PXS_DITHER_A_DITHER}, kIntMin, kIntMax, kV, "pxs_dither"},
    {"x_dither", "arithmetic xor dither", 0, NX_OPT_TYPE_CONST, {.i64 = PXS_DITHER_X_DITHER}, kIntMin, kIntMax, kV, "pxs_dither"},
    {"alphablend", "mode for alpha -> non alpha", OFF(alpha_blend), NX_OPT_TYPE_INT, {.i64 = PXS_ALPHA_BLEND_NONE}, 0, 2, kV, "alphablend"},
    {"none", "ignore alpha", 0, NX_OPT_TYPE_CONST, {.i64 = PXS_ALPHA_BLEND_NONE}, kIntMin, kIntMax, kV, "alphablend"},
    {"uniform_color", "blend onto a uniform color", 0, NX_OPT_TYPE_CONST, {.i64 = PXS_ALPHA_BLEND_UNIFORM}, kIntMin, kIntMax, kV, "alphablend"},
    {"checkerboard", "blend onto a checkerboard", 0, NX_OPT_TYPE_CONST, {.i64 = PXS_ALPHA_BLEND_CHECKERBOARD}, kIntMin, kIntMax, kV, "alphablend"},
    {"threads", "number of threads", OFF(threads), NX_OPT_TYPE_INT, {.i64 = 1}, 0, kIntMax, kV, "threads"},
    {"auto", "automatic selection", 0, NX_OPT_TYPE_CONST, {.i64 = 0}, kIntMin, kIntMax, kV, "threads"},
    {"intent", "color mapping intent", OFF(intent), NX_OPT_TYPE_INT, {.i64 = PXS_INTENT_RELATIVE_COLORIMETRIC}, 0, 3, kV, "intent"},
    {"perceptual", "perceptual tone mapping", 0, NX_OPT_TYPE_CONST, {.i64 = PXS_INTENT_PERCEPTUAL}, kIntMin, kIntMax, kV, "intent"},
    {"relative_colorimetric", "relative colorimetric clipping", 0, NX_OPT_TYPE_CONST, {.i64 = PXS_INTENT_RELATIVE_COLORIMETRIC}, kIntMin, kIntMax, kV, "intent"},
    {"saturation", "saturation mapping", 0, NX_OPT_TYPE_CONST, {.i64 = PXS_INTENT_SATURATION}, kIntMin, kIntMax, kV, "intent"},
    {"absolute_colorimetric", "absolute colorimetric clipping", 0, NX_OPT_TYPE_CONST, {.i64 = PXS_INTENT_ABSOLUTE_COLORIMETRIC}, kIntMin, kIntMax, kV, "intent"},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

// The argument is ignored, so all contexts share one name.
const char *pxs_item_name(void *)
{
    return "pxscaler";
}

// There is one class object for all contexts: pxs_alloc_context stores its address in each, and
// pxs_get_class returns the same address, which lets a caller inspect the options without having a
// context.
const NXClass kScalerClass = {
    .class_name = "PXScaler",
    .item_name = pxs_item_name,
    .option = kOptions,
    .version = LIBNXUTIL_VERSION_INT,
    .log_level_offset_offset = 0,
    .parent_log_context_offset = static_cast<int>(offsetof(PXScaler, parent)),
    .category = NX_CLASS_CATEGORY_SCALER,
};

// Format rewrites of pxs_handle_formats: the converters see an alpha byte
// where the format has a filler byte, and RGB where it has XYZ.
struct FormatRewrite {
    NXPixelFormat from, to;
    int filler;  // 1: filler is the first byte of a pixel, 4: the last
    // 1 when the format was XYZ, which makes pxs_handle_formats prepare the XYZ tables.
    int xyz;
};

// No target format appears as a source format in another row. A second pass over a rewritten
// format therefore finds nothing and changes nothing, which pxs_handle_formats depends on because
// each pxs_set_colorspace_details call that reaches a context without slices runs it again.
constexpr FormatRewrite kRewrites[] = {
    {NX_PIX_FMT_0RGB, NX_PIX_FMT_ARGB, 1, 0},       {NX_PIX_FMT_0BGR, NX_PIX_FMT_ABGR, 1, 0},
    {NX_PIX_FMT_RGB0, NX_PIX_FMT_RGBA, 4, 0},       {NX_PIX_FMT_BGR0, NX_PIX_FMT_BGRA, 4, 0},
    {NX_PIX_FMT_XYZ12LE, NX_PIX_FMT_RGB48LE, 0, 1}, {NX_PIX_FMT_XYZ12BE, NX_PIX_FMT_RGB48BE, 0, 1},
};

// Replaces the format by the first matching row and marks what it used to be. The marks are OR-ed
// in and not cleared when no row matches, so a repeated call keeps the record of the first one.
// BGR0, for example, becomes BGRA with filler 4, and later calls see BGRA and leave the 4 alone.
void rewrite_format(int *format, int *filler, int *xyz)
{
    for (const FormatRewrite &r : kRewrites) {
        if (*format != r.from)
            continue;
        *format = r.to;
        *filler |= r.filler;
        *xyz |= r.xyz;
        return;
    }
}

}  // namespace

const NXClass *pxs_get_class(void)
{
    return &kScalerClass;
}

unsigned pxs_version(void)
{
    return LIBPXSCALE_VERSION_INT;
}

const char *pxs_configuration(void)
{
    return KORVID_CONFIGURATION;
}

const char *pxs_license(void)
{
    return KORVID_LICENSE;
}

// Returns a context holding the option defaults, or null when memory runs out. It still needs its
// sizes and formats and a call such as pxs_init_context before use. The caller owns it and
// releases it with pxs_free_context.
PXScaler *pxs_alloc_context(void)
{
    auto *c = static_cast<PXScaler *>(nx_mallocz(sizeof(PXScaler)));
    if (!c)
        return nullptr;
    // Has to come before the defaults are set, since the option table is reached through this
    // class.
    c->nx_class = &kScalerClass;
    nx_opt_set_defaults(c);
    c->warned_unusable_bilinear = 0;
    c->warned_slice_order = 0;
    return c;
}

// Releases a context with all it owns, calling itself for slice and cascade contexts. A null
// pointer, or a pointer to null, is accepted. It also serves contexts whose set-up stopped
// halfway: the memory was zeroed at allocation, so members that were not reached yet are null
// here. A new owned member needs its release added to this list.
void pxs_free_context(PXScaler **pc)
{
    if (!pc || !*pc)
        return;
    PXScaler *c = *pc;

    // The slice contexts go before the array that holds their pointers. The array is tested
    // because the count may be set while there is no array.
    for (int i = 0; i < c->nb_slice_ctx; i++)
        if (c->slice_ctx)
            pxs_free_context(&c->slice_ctx[i]);
    nx_freep(&c->slice_ctx);
    nx_freep(&c->slice_err);
    // The count drops to zero together with the array, so that no later loop over the slices
    // indexes memory that is gone.
    c->nb_slice_ctx = 0;
    nx_slicethread_free(&c->slicethread);

    // Bound by reference, so that the address passed on is that of the context's own slot and not
    // of a loop copy.
    for (int32_t *&e : c->dither_error)
        nx_freep(&e);
    nx_frame_free(&c->frame_src);
    nx_frame_free(&c->frame_dst);
    nx_freep(&c->src_ranges.ranges);

    nx_freep(&c->hfilter_luma);
    nx_freep(&c->hfilter_chroma);
    nx_freep(&c->vfilter_luma);
    nx_freep(&c->vfilter_chroma);
    nx_freep(&c->hfilter_luma_pos);
    nx_freep(&c->hfilter_chroma_pos);
    nx_freep(&c->hscale_shared_luma);
    nx_freep(&c->hscale_shared_chroma);
    nx_freep(&c->vfilter_luma_pos);
    nx_freep(&c->vfilter_chroma_pos);
    pxs_vertical_first_free(c);
    // The planned fast-bilinear code lives in ordinary memory.
    nx_freep(&c->lum_code);
    nx_freep(&c->chr_code);

    nx_freep(&c->yuv2rgb.rgb_table);
    nx_freep(&c->format_conv_buf);
    for (PXScaler *&sub : c->cascaded_context)
        pxs_free_context(&sub);
    // Only the first plane pointer is released. The RGB temporary of a matrix cascade is a packed
    // image, so its single plane is the whole buffer.
    for (auto &img : c->cascaded_tmp)
        nx_freep(&img[0]);
    nx_freep(&c->gamma);
    nx_freep(&c->inv_gamma);
    nx_freep(&c->scale_dst_buf);
    nx_freep(&c->scale_src_buf);
    pxs_free_line_stages(c);
    pxs_graph_free(&c->graph[0]);
    pxs_graph_free(&c->graph[1]);
    // The context's own memory goes last, because all the calls above read their pointers from it.
    nx_freep(pc);
}

// Normalises both formats in place, so src_format and dst_format may differ afterwards from what
// the caller set. An XYZ12LE source turns into RGB48LE with src_xyz at 1. That mark outlives the
// rewrite, so later calls prepare the XYZ tables again even though the format now reads as RGB.
// The result is 0 in all cases.
int pxs_handle_formats(PXScaler *c)
{
    rewrite_format(&c->src_format, &c->src0_alpha, &c->src_xyz);
    rewrite_format(&c->dst_format, &c->dst0_alpha, &c->dst_xyz);
    if (c->src_xyz || c->dst_xyz)
        pxs_init_xyz_tables(c);
    return 0;
}
