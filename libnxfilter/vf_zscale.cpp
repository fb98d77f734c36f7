// The "zscale" filter: resizing and colour, transfer, primaries, range,
// chroma-location and depth conversion through zimg. Each picture is cut
// into horizontal bands, one zimg graph per band run as a slice job; the
// graphs are kept while the formats and parameters stay the same.
#include <zimg.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "libnxfilter/allfilters.h"
#include "libnxfilter/filter_internal.h"
#include "libnxfilter/formats.h"
#include "libnxfilter/framepool.h"
#include "libnxutil/error.h"
#include "libnxutil/eval.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/opt.h"
#include "libnxutil/parseutils.h"
#include "libnxutil/pixdesc.h"
#include "libnxutil/utils.h"

// These declarations precede the unnamed namespace because the pad tables inside it already name
// kr_zscale_filter_frame and kr_zscale_config_output, whose definitions come much later.
int kr_zscale_init(NXFilterContext *ctx);
void kr_zscale_uninit(NXFilterContext *ctx);
int kr_zscale_query_formats(const NXFilterContext *ctx, NXFilterFormatsConfig **cfg_in,
                            NXFilterFormatsConfig **cfg_out);
int kr_zscale_config_output(NXFilterLink *outlink);
int kr_zscale_filter_frame(NXFilterLink *link, NXFrame *in);
int kr_zscale_process_command(NXFilterContext *ctx, const char *cmd, const char *args, char *res,
                              int res_len, int flags);
int kr_zscale_filter_slice(NXFilterContext *ctx, void *data, int job, int nb_jobs);

namespace {

// Upper bound on bands per picture. It sizes the per-band arrays of the context, so the thread
// count chosen in kr_zscale_filter_frame is clamped to it before any array is indexed.
constexpr int kMaxBands = 64;
// API version given to the zimg default setters, which initialise the format and parameter
// structures for that version.
constexpr unsigned kZimgApi = ZIMG_MAKE_API_VERSION(2, 4);

// Private state of one filter instance. Options are written into it by the option system,
// kr_zscale_filter_frame derives the formats, parameters and band limits from them for each
// converted picture, and the slice jobs then read those while writing just their own entries in
// graph and tmp.
struct KRZScaleContext {
    // Has to stay the first member, as the assertion after the struct enforces; nx_opt_set is
    // handed the context pointer itself.
    const NXClass *nx_class;
    // Hold the result of parsing size_str during init. The output size in force is the one on the
    // output link, not this pair.
    int w, h;
    int dither;
    int filter;
    // Output-side choices, where -1 means taking the value from the frame. The next line holds the
    // matching overrides for the input side, with the same meaning of -1.
    int colorspace, trc, primaries, range, chromal;
    int colorspace_in, trc_in, primaries_in, range_in, chromal_in;
    char *size_str;
    // NaN by default, like param_a and param_b, which is why parameters are compared through
    // same_double.
    double nominal_peak_luminance;
    int approximate_gamma;
    double param_a, param_b;
    // Width and height expressions. After a picture has been converted they hold plain decimal
    // numbers, because kr_zscale_filter_frame writes the configured size back into them.
    char *w_expr, *h_expr;
    // Set by kr_zscale_config_output and cleared once kr_zscale_filter_frame has rebuilt formats
    // and parameters. While it is set, frames can't take the pass-through shortcut.
    int params_changed;
    // Scratch memory for each band, allocated together with its graph with 64 spare bytes, so that
    // the pointer can be rounded up to a 64-byte boundary before use.
    void *tmp[kMaxBands];
    int nb_threads;
    int jobs_ret[kMaxBands];
    // Input limits are doubles because an output row boundary seldom falls on a whole input row
    // when the height changes. Output limits are whole rows.
    double in_slice_start[kMaxBands], in_slice_end[kMaxBands];
    int out_slice_start[kMaxBands], out_slice_end[kMaxBands];
    zimg_image_format src_format, dst_format;
    // Formats and parameters of the last picture whose jobs all succeeded. The jobs compare the
    // current ones with these to decide whether a graph has to be rebuilt.
    zimg_image_format src_format_tmp, dst_format_tmp;
    zimg_graph_builder_params params, params_tmp;
    // Owned zimg graphs indexed by job number; null until that band has been built for the first
    // time.
    zimg_filter_graph *graph[kMaxBands];
};
NX_ASSERT_CLASS_FIRST(KRZScaleContext, nx_class);

// Arguments common to all slice jobs of one picture. The object lives on the stack of
// kr_zscale_filter_frame, and the jobs treat it as read-only; they write to the output picture in
// separate bands.
struct ThreadData {
    const NXPixFmtDescriptor *desc, *odesc;
    NXFrame *in, *out;
};

#define OFF(x) static_cast<int>(offsetof(KRZScaleContext, x))
constexpr int kFV = NX_OPT_FLAG_FILTERING_PARAM | NX_OPT_FLAG_VIDEO_PARAM;
// Only the width and height options carry the runtime flag, which matches the four names that
// kr_zscale_process_command accepts.
constexpr int kTFV = kFV | NX_OPT_FLAG_RUNTIME_PARAM;
// A named value for the options sharing the same unit string. It stores nothing itself, hence the
// offset 0.
#define CONST(name, help, val, unit) {name, help, 0, NX_OPT_TYPE_CONST, {.i64 = val}, 0, 0, kFV, unit}

// Option table, ended by the entry with a null name. Aliases such as "w" and "width" share one
// offset, so whichever is set last wins. Input and output variants share a unit and therefore the
// same value names. For the colour options -1, also spelled "input", defers to the frame;
// "unknown" means -1 for the range, but the explicit unspecified value for primaries, transfer and
// matrix.
const NXOption kZScaleOptions[] = {
    {"w", "Output video width", OFF(w_expr), NX_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, kTFV, nullptr},
    {"width", "Output video width", OFF(w_expr), NX_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, kTFV, nullptr},
    {"h", "Output video height", OFF(h_expr), NX_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, kTFV, nullptr},
    {"height", "Output video height", OFF(h_expr), NX_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, kTFV, nullptr},
    {"size", "set video size", OFF(size_str), NX_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, kFV, nullptr},
    {"s", "set video size", OFF(size_str), NX_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, kFV, nullptr},
    {"dither", "set dither type", OFF(dither), NX_OPT_TYPE_INT, {.i64 = 0}, 0, ZIMG_DITHER_ERROR_DIFFUSION, kFV, "dither"},
    {"d", "set dither type", OFF(dither), NX_OPT_TYPE_INT, {.i64 = 0}, 0, ZIMG_DITHER_ERROR_DIFFUSION, kFV, "dither"},
    CONST("none", nullptr, ZIMG_DITHER_NONE, "dither"),
    CONST("ordered", nullptr, ZIMG_DITHER_ORDERED, "dither"),
    CONST("random", nullptr, ZIMG_DITHER_RANDOM, "dither"),
    CONST("error_diffusion", nullptr, ZIMG_DITHER_ERROR_DIFFUSION, "dither"),
    {"filter", "set filter type", OFF(filter), NX_OPT_TYPE_INT, {.i64 = ZIMG_RESIZE_BILINEAR}, 0, ZIMG_RESIZE_LANCZOS, kFV, "filter"},
    {"f", "set filter type", OFF(filter), NX_OPT_TYPE_INT, {.i64 = ZIMG_RESIZE_BILINEAR}, 0, ZIMG_RESIZE_LANCZOS, kFV, "filter"},
    CONST("point", nullptr, ZIMG_RESIZE_POINT, "filter"),
    CONST("bilinear", nullptr, ZIMG_RESIZE_BILINEAR, "filter"),
    CONST("bicubic", nullptr, ZIMG_RESIZE_BICUBIC, "filter"),
    CONST("spline16", nullptr, ZIMG_RESIZE_SPLINE16, "filter"),
    CONST("spline36", nullptr, ZIMG_RESIZE_SPLINE36, "filter"),
    CONST("spline64", nullptr, ZIMG_RESIZE_SPLINE64, "filter"),
    CONST("lanczos", nullptr, ZIMG_RESIZE_LANCZOS, "filter"),
    {"out_range", "set color range", OFF(range), NX_OPT_TYPE_INT, {.i64 = -1}, -1, ZIMG_RANGE_FULL, kFV, "range"},
    {"range", "set color range", OFF(range), NX_OPT_TYPE_INT, {.i64 = -1}, -1, ZIMG_RANGE_FULL, kFV, "range"},
    {"r", "set color range", OFF(range), NX_OPT_TYPE_INT, {.i64 = -1}, -1, ZIMG_RANGE_FULL, kFV, "range"},
    CONST("input", nullptr, -1, "range"),
    CONST("limited", nullptr, ZIMG_RANGE_LIMITED, "range"),
    CONST("full", nullptr, ZIMG_RANGE_FULL, "range"),
    CONST("unknown", nullptr, -1, "range"),
    CONST("tv", nullptr, ZIMG_RANGE_LIMITED, "range"),
    CONST("pc", nullptr, ZIMG_RANGE_FULL, "range"),
    {"primaries", "set color primaries", OFF(primaries), NX_OPT_TYPE_INT, {.i64 = -1}, -1, INT_MAX, kFV, "primaries"},
    {"p", "set color primaries", OFF(primaries), NX_OPT_TYPE_INT, {.i64 = -1}, -1, INT_MAX, kFV, "primaries"},
    CONST("input", nullptr, -1, "primaries"),
    CONST("709", nullptr, ZIMG_PRIMARIES_709, "primaries"),
    CONST("unspecified", nullptr, ZIMG_PRIMARIES_UNSPECIFIED, "primaries"),
    CONST("170m", nullptr, ZIMG_PRIMARIES_170M, "primaries"),
    CONST("240m", nullptr, ZIMG_PRIMARIES_240M, "primaries"),
    CONST("2020", nullptr, ZIMG_PRIMARIES_2020, "primaries"),
    CONST("unknown", nullptr, ZIMG_PRIMARIES_UNSPECIFIED, "primaries"),
    CONST("bt709", nullptr, ZIMG_PRIMARIES_BT709, "primaries"),
    CONST("bt470m", nullptr, ZIMG_PRIMARIES_BT470_M, "primaries"),
    CONST("bt470bg", nullptr, ZIMG_PRIMARIES_BT470_BG, "primaries"),
    CONST("smpte170m", nullptr, ZIMG_PRIMARIES_ST170_M, "primaries"),
    CONST("smpte240m", nullptr, ZIMG_PRIMARIES_ST240_M, "primaries"),
    CONST("film", nullptr, ZIMG_PRIMARIES_FILM, "primaries"),
    CONST("bt2020", nullptr, ZIMG_PRIMARIES_BT2020, "primaries"),
    CONST("smpte428", nullptr, ZIMG_PRIMARIES_ST428, "primaries"),
    CONST("smpte431", nullptr, ZIMG_PRIMARIES_ST431_2, "primaries"),
    CONST("smpte432", nullptr, ZIMG_PRIMARIES_ST432_1, "primaries"),
    CONST("jedec-p22", nullptr, ZIMG_PRIMARIES_EBU3213_E, "primaries"),
    CONST("ebu3213", nullptr, ZIMG_PRIMARIES_EBU3213_E, "primaries"),
    {"transfer", "set transfer characteristic", OFF(trc), NX_OPT_TYPE_INT, {.i64 = -1}, -1, INT_MAX, kFV, "transfer"},
    {"t", "set transfer characteristic", OFF(trc), NX_OPT_TYPE_INT, {.i64 = -1}, -1, INT_MAX, kFV, "transfer"},
    CONST("input", nullptr, -1, "transfer"),
    CONST("709", nullptr, ZIMG_TRANSFER_709, "transfer"),
    CONST("unspecified", nullptr, ZIMG_TRANSFER_UNSPECIFIED, "transfer"),
    CONST("601", nullptr, ZIMG_TRANSFER_601, "transfer"),
    CONST("linear", nullptr, ZIMG_TRANSFER_LINEAR, "transfer"),
    CONST("2020_10", nullptr, ZIMG_TRANSFER_2020_10, "transfer"),
    CONST("2020_12", nullptr, ZIMG_TRANSFER_2020_12, "transfer"),
    CONST("unknown", nullptr, ZIMG_TRANSFER_UNSPECIFIED, "transfer"),
    CONST("bt470m", nullptr, ZIMG_TRANSFER_BT470_M, "transfer"),
    CONST("bt470bg", nullptr, ZIMG_TRANSFER_BT470_BG, "transfer"),
    CONST("smpte170m", nullptr, ZIMG_TRANSFER_BT601, "transfer"),
    CONST("smpte240m", nullptr, ZIMG_TRANSFER_ST240_M, "transfer"),
    CONST("bt709", nullptr, ZIMG_TRANSFER_BT709, "transfer"),
    CONST("linear", nullptr, ZIMG_TRANSFER_LINEAR, "transfer"),
    CONST("log100", nullptr, ZIMG_TRANSFER_LOG_100, "transfer"),
    CONST("log316", nullptr, ZIMG_TRANSFER_LOG_316, "transfer"),
    CONST("bt2020-10", nullptr, ZIMG_TRANSFER_BT2020_10, "transfer"),
    CONST("bt2020-12", nullptr, ZIMG_TRANSFER_BT2020_12, "transfer"),
    CONST("smpte2084", nullptr, ZIMG_TRANSFER_ST2084, "transfer"),
    CONST("iec61966-2-4", nullptr, ZIMG_TRANSFER_IEC_61966_2_4, "transfer"),
    CONST("iec61966-2-1", nullptr, ZIMG_TRANSFER_IEC_61966_2_1, "transfer"),
    CONST("arib-std-b67", nullptr, ZIMG_TRANSFER_ARIB_B67, "transfer"),
    {"matrix", "set colorspace matrix", OFF(colorspace), NX_OPT_TYPE_INT, {.i64 = -1}, -1, INT_MAX, kFV, "matrix"},
    {"m", "set colorspace matrix", OFF(colorspace), NX_OPT_TYPE_INT, {.i64 = -1}, -1, INT_MAX, kFV, "matrix"},
    CONST("input", nullptr, -1, "matrix"),
    CONST("709", nullptr, ZIMG_MATRIX_709, "matrix"),
    CONST("unspecified", nullptr, ZIMG_MATRIX_UNSPECIFIED, "matrix"),
    CONST("470bg", nullptr, ZIMG_MATRIX_470BG, "matrix"),
    CONST("170m", nullptr, ZIMG_MATRIX_170M, "matrix"),
    CONST("2020_ncl", nullptr, ZIMG_MATRIX_2020_NCL, "matrix"),
    CONST("2020_cl", nullptr, ZIMG_MATRIX_2020_CL, "matrix"),
    CONST("unknown", nullptr, ZIMG_MATRIX_UNSPECIFIED, "matrix"),
    CONST("gbr", nullptr, ZIMG_MATRIX_RGB, "matrix"),
    CONST("bt709", nullptr, ZIMG_MATRIX_BT709, "matrix"),
    CONST("fcc", nullptr, ZIMG_MATRIX_FCC, "matrix"),
    CONST("bt470bg", nullptr, ZIMG_MATRIX_BT470_BG, "matrix"),
    CONST("smpte170m", nullptr, ZIMG_MATRIX_ST170_M, "matrix"),
    CONST("smpte240m", nullptr, ZIMG_MATRIX_ST240_M, "matrix"),
    CONST("ycgco", nullptr, ZIMG_MATRIX_YCGCO, "matrix"),
    CONST("bt2020nc", nullptr, ZIMG_MATRIX_BT2020_NCL, "matrix"),
    CONST("bt2020c", nullptr, ZIMG_MATRIX_BT2020_CL, "matrix"),
    CONST("chroma-derived-nc", nullptr, ZIMG_MATRIX_CHROMATICITY_DERIVED_NCL, "matrix"),
    CONST("chroma-derived-c", nullptr, ZIMG_MATRIX_CHROMATICITY_DERIVED_CL, "matrix"),
    CONST("ictcp", nullptr, ZIMG_MATRIX_ICTCP, "matrix"),
    {"in_range", "set input color range", OFF(range_in), NX_OPT_TYPE_INT, {.i64 = -1}, -1, ZIMG_RANGE_FULL, kFV, "range"},
    {"rangein", "set input color range", OFF(range_in), NX_OPT_TYPE_INT, {.i64 = -1}, -1, ZIMG_RANGE_FULL, kFV, "range"},
    {"rin", "set input color range", OFF(range_in), NX_OPT_TYPE_INT, {.i64 = -1}, -1, ZIMG_RANGE_FULL, kFV, "range"},
    {"primariesin", "set input color primaries", OFF(primaries_in), NX_OPT_TYPE_INT, {.i64 = -1}, -1, INT_MAX, kFV, "primaries"},
    {"pin", "set input color primaries", OFF(primaries_in), NX_OPT_TYPE_INT, {.i64 = -1}, -1, INT_MAX, kFV, "primaries"},
    {"transferin", "set input transfer characteristic", OFF(trc_in), NX_OPT_TYPE_INT, {.i64 = -1}, -1, INT_MAX, kFV, "transfer"},
    {"tin", "set input transfer characteristic", OFF(trc_in), NX_OPT_TYPE_INT, {.i64 = -1}, -1, INT_MAX, kFV, "transfer"},
    {"matrixin", "set input colorspace matrix", OFF(colorspace_in), NX_OPT_TYPE_INT, {.i64 = -1}, -1, INT_MAX, kFV, "matrix"},
    {"min", "set input colorspace matrix", OFF(colorspace_in), NX_OPT_TYPE_INT, {.i64 = -1}, -1, INT_MAX, kFV, "matrix"},
    {"chromal", "set output chroma location", OFF(chromal), NX_OPT_TYPE_INT, {.i64 = -1}, -1, ZIMG_CHROMA_BOTTOM, kFV, "chroma"},
    {"c", "set output chroma location", OFF(chromal), NX_OPT_TYPE_INT, {.i64 = -1}, -1, ZIMG_CHROMA_BOTTOM, kFV, "chroma"},
    CONST("input", nullptr, -1, "chroma"),
    CONST("left", nullptr, ZIMG_CHROMA_LEFT, "chroma"),
    CONST("center", nullptr, ZIMG_CHROMA_CENTER, "chroma"),
    CONST("topleft", nullptr, ZIMG_CHROMA_TOP_LEFT, "chroma"),
    CONST("top", nullptr, ZIMG_CHROMA_TOP, "chroma"),
    CONST("bottomleft", nullptr, ZIMG_CHROMA_BOTTOM_LEFT, "chroma"),
    CONST("bottom", nullptr, ZIMG_CHROMA_BOTTOM, "chroma"),
    {"chromalin", "set input chroma location", OFF(chromal_in), NX_OPT_TYPE_INT, {.i64 = -1}, -1, ZIMG_CHROMA_BOTTOM, kFV, "chroma"},
    {"cin", "set input chroma location", OFF(chromal_in), NX_OPT_TYPE_INT, {.i64 = -1}, -1, ZIMG_CHROMA_BOTTOM, kFV, "chroma"},
    {"npl", "set nominal peak luminance", OFF(nominal_peak_luminance), NX_OPT_TYPE_DOUBLE, {.dbl = NAN}, 0, DBL_MAX, kFV, nullptr},
    {"agamma", "allow approximate gamma", OFF(approximate_gamma), NX_OPT_TYPE_BOOL, {.i64 = 1}, 0, 1, kFV, nullptr},
    {"param_a", "parameter A, which is parameter \"b\" for bicubic, and the number of filter taps for lanczos", OFF(param_a), NX_OPT_TYPE_DOUBLE, {.dbl = NAN}, -DBL_MAX, DBL_MAX, kFV, nullptr},
    {"param_b", "parameter B, which is parameter \"c\" for bicubic", OFF(param_b), NX_OPT_TYPE_DOUBLE, {.dbl = NAN}, -DBL_MAX, DBL_MAX, kFV, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef CONST
#undef OFF

const NXClass kZScaleClass = {
    .class_name = "zscale",
    .item_name = nx_default_item_name,
    .option = kZScaleOptions,
    .category = NX_CLASS_CATEGORY_FILTER,
};

const NXFilterPad kInputs[] = {
    {"default", NXMEDIA_TYPE_VIDEO, 0, {nullptr}, kr_zscale_filter_frame, nullptr, nullptr},
};
const NXFilterPad kOutputs[] = {
    {"default", NXMEDIA_TYPE_VIDEO, 0, {nullptr}, nullptr, nullptr, kr_zscale_config_output},
};

// Accepted on both input and output, ended by NX_PIX_FMT_NONE. format_init takes the sample depth
// from component 0 alone, so a format added here needs equal depth in its components.
constexpr NXPixelFormat kPixFmts[] = {
    NX_PIX_FMT_YUV410P, NX_PIX_FMT_YUV411P, NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV422P, NX_PIX_FMT_YUV440P,
    NX_PIX_FMT_YUV444P, NX_PIX_FMT_YUVJ420P, NX_PIX_FMT_YUVJ422P, NX_PIX_FMT_YUVJ440P,
    NX_PIX_FMT_YUVJ444P, NX_PIX_FMT_YUVJ411P, NX_PIX_FMT_YUV420P9LE, NX_PIX_FMT_YUV422P9LE,
    NX_PIX_FMT_YUV444P9LE, NX_PIX_FMT_YUV420P10LE, NX_PIX_FMT_YUV422P10LE, NX_PIX_FMT_YUV444P10LE,
    NX_PIX_FMT_YUV420P12LE, NX_PIX_FMT_YUV422P12LE, NX_PIX_FMT_YUV444P12LE, NX_PIX_FMT_YUV420P14LE,
    NX_PIX_FMT_YUV422P14LE, NX_PIX_FMT_YUV444P14LE, NX_PIX_FMT_YUV420P16LE, NX_PIX_FMT_YUV422P16LE,
    NX_PIX_FMT_YUV444P16LE, NX_PIX_FMT_YUVA420P, NX_PIX_FMT_YUVA422P, NX_PIX_FMT_YUVA444P,
    NX_PIX_FMT_YUVA420P9LE, NX_PIX_FMT_YUVA422P9LE, NX_PIX_FMT_YUVA444P9LE, NX_PIX_FMT_YUVA420P10LE,
    NX_PIX_FMT_YUVA422P10LE, NX_PIX_FMT_YUVA444P10LE, NX_PIX_FMT_YUVA444P12LE, NX_PIX_FMT_YUVA422P12LE,
    NX_PIX_FMT_YUVA420P16LE, NX_PIX_FMT_YUVA422P16LE, NX_PIX_FMT_YUVA444P16LE, NX_PIX_FMT_GRAY,
    NX_PIX_FMT_GRAY9LE, NX_PIX_FMT_GRAY10LE, NX_PIX_FMT_GBRP, NX_PIX_FMT_GBRP9LE, NX_PIX_FMT_GBRP10LE,
    NX_PIX_FMT_GBRP12LE, NX_PIX_FMT_GBRP14LE, NX_PIX_FMT_GBRP16LE, NX_PIX_FMT_GBRAP,
    NX_PIX_FMT_GBRAP10LE, NX_PIX_FMT_GBRAP12LE, NX_PIX_FMT_GBRAP14LE, NX_PIX_FMT_GBRAP16LE,
    NX_PIX_FMT_GRAYF16LE, NX_PIX_FMT_GBRPF16LE, NX_PIX_FMT_GBRAPF16LE, NX_PIX_FMT_GRAYF32LE,
    NX_PIX_FMT_GBRPF32LE, NX_PIX_FMT_GBRAPF32LE, NX_PIX_FMT_NONE,
};

// Names usable in the size expressions. The order must match the enum below, since the evaluator
// pairs name i with value i: "ow" is entry 5, as is VAR_OW. The null ends the list.
const char *const kVarNames[] = {"in_w", "iw", "in_h", "ih", "out_w", "ow", "out_h", "oh", "a",
                                 "sar", "dar", "hsub", "vsub", "ohsub", "ovsub", nullptr};
enum {
    VAR_IN_W, VAR_IW, VAR_IN_H, VAR_IH, VAR_OUT_W, VAR_OW, VAR_OUT_H, VAR_OH, VAR_A, VAR_SAR,
    VAR_DAR, VAR_HSUB, VAR_VSUB, VAR_OHSUB, VAR_OVSUB, VARS_NB
};

// Maps a frame's matrix number to zimg's. The two share their numbering, so accepted values pass
// through unchanged: 1 stays 1, which is ZIMG_MATRIX_709. Negative values, values above 14, and 3
// and 11 become unspecified.
int convert_matrix(int colorspace)
{
    if (colorspace < 0 || colorspace > 14 || colorspace == 3 || colorspace == 11)
        return ZIMG_MATRIX_UNSPECIFIED;
    return colorspace;
}

// Same scheme as convert_matrix, with 1 to 12 passing through except 3. The value 22 lies outside
// that run and is tested first, otherwise the range check would turn it into unspecified.
int convert_primaries(int primaries)
{
    if (primaries == 22)
        return ZIMG_PRIMARIES_EBU3213_E;
    if (primaries < 1 || primaries > 12 || primaries == 3)
        return ZIMG_PRIMARIES_UNSPECIFIED;
    return primaries;
}

// Passes 1 to 18 through apart from 3, 12 and 17; anything else, including 0 and negative numbers,
// becomes unspecified.
int convert_trc(int trc)
{
    if (trc < 1 || trc > 18 || trc == 3 || trc == 12 || trc == 17)
        return ZIMG_TRANSFER_UNSPECIFIED;
    return trc;
}

// RGB counts as full range whatever the frame says. For other formats only an explicit JPEG range
// gives full, so an unspecified range is read as limited.
int convert_range(int range, const NXPixFmtDescriptor *desc)
{
    return range == NXCOL_RANGE_JPEG || (desc->flags & NX_PIX_FMT_FLAG_RGB) ? ZIMG_RANGE_FULL
                                                                          : ZIMG_RANGE_LIMITED;
}

// Frame locations are numbered one higher than zimg's: 2 becomes 1, ZIMG_CHROMA_CENTER, and 6
// becomes 5, ZIMG_CHROMA_BOTTOM. An unspecified 0, the value 1 and anything out of range fall back
// to left. kr_zscale_filter_frame adds the 1 again when it tags the output.
int convert_chroma_location(int loc)
{
    return loc >= 2 && loc <= 6 ? loc - 1 : ZIMG_CHROMA_LEFT;
}

// Fills a zimg format from a frame and its pixel format, with each colour argument overriding the
// frame's tag unless it is -1. The format must already hold zimg's defaults, because fields such
// as alpha are written only under a condition.
void format_init(zimg_image_format *format, const NXFrame *frame, const NXPixFmtDescriptor *desc,
                 int colorspace, int primaries, int transfer, int range, int location)
{
    format->width = static_cast<unsigned>(frame->width);
    format->height = static_cast<unsigned>(frame->height);
    format->subsample_w = desc->log2_chroma_w;
    format->subsample_h = desc->log2_chroma_h;
    format->depth = static_cast<unsigned>(desc->comp[0].depth);
    // Sample storage follows from the float flag and depth: 32-bit float gives FLOAT, 16-bit float
    // HALF, integer depths 9 to 16 WORD, and 8 BYTE. A 10-bit picture is thus WORD with depth 10.
    format->pixel_type = (desc->flags & NX_PIX_FMT_FLAG_FLOAT)
                             ? (desc->comp[0].depth > 16 ? ZIMG_PIXEL_FLOAT : ZIMG_PIXEL_HALF)
                             : (desc->comp[0].depth > 8 ? ZIMG_PIXEL_WORD : ZIMG_PIXEL_BYTE);
    // The RGB flag is tested before the component count, and a single component means grey. An
    // alpha plane doesn't change the family; it is described by the alpha field.
    format->color_family = (desc->flags & NX_PIX_FMT_FLAG_RGB) ? ZIMG_COLOR_RGB
                           : desc->nb_components < 2           ? ZIMG_COLOR_GREY
                                                               : ZIMG_COLOR_YUV;
    // For RGB the matrix is fixed, and so is the range further down, so the matrix and range
    // options have no effect on an RGB side.
    format->matrix_coefficients = (desc->flags & NX_PIX_FMT_FLAG_RGB)
                                      ? ZIMG_MATRIX_RGB
                                      : static_cast<zimg_matrix_coefficients_e>(
                                            colorspace == -1 ? convert_matrix(frame->colorspace) : colorspace);
    format->color_primaries = static_cast<zimg_color_primaries_e>(
        primaries == -1 ? convert_primaries(frame->color_primaries) : primaries);
    format->transfer_characteristics = static_cast<zimg_transfer_characteristics_e>(
        transfer == -1 ? convert_trc(frame->color_trc) : transfer);
    format->pixel_range = (desc->flags & NX_PIX_FMT_FLAG_RGB)
                              ? ZIMG_RANGE_FULL
                              : static_cast<zimg_pixel_range_e>(
                                    range == -1 ? convert_range(frame->color_range, desc) : range);
    format->chroma_location = static_cast<zimg_chroma_location_e>(
        location == -1 ? convert_chroma_location(frame->chroma_location) : location);
    // Without an alpha plane the field keeps the default it had on entry.
    if (desc->flags & NX_PIX_FMT_FLAG_ALPHA)
        format->alpha = frame->alpha_mode == NX_ALPHA_MODE_PREMULTIPLIED ? ZIMG_ALPHA_PREMULTIPLIED
                                                                         : ZIMG_ALPHA_STRAIGHT;
}

bool formats_differ(const zimg_image_format *a, const zimg_image_format *b)
{
    return a->chroma_location != b->chroma_location || a->alpha != b->alpha ||
           a->color_family != b->color_family || a->color_primaries != b->color_primaries ||
           a->depth != b->depth || a->field_parity != b->field_parity || a->height != b->height ||
           a->matrix_coefficients != b->matrix_coefficients || a->pixel_range != b->pixel_range ||
           a->pixel_type != b->pixel_type || a->subsample_w != b->subsample_w ||
           a->transfer_characteristics != b->transfer_characteristics || a->width != b->width;
}

// Whether the previous frame's source and destination formats differ in
// anything a conversion would change.
bool conversion_needed(const zimg_image_format *a, const zimg_image_format *b)
{
    return a->chroma_location != b->chroma_location || a->color_family != b->color_family ||
           a->color_primaries != b->color_primaries || a->depth != b->depth ||
           a->matrix_coefficients != b->matrix_coefficients || a->field_parity != b->field_parity ||
           a->pixel_range != b->pixel_range || a->pixel_type != b->pixel_type ||
           a->transfer_characteristics != b->transfer_characteristics;
}

// Equality that treats two NaNs as equal. The peak luminance and both filter parameters default to
// NaN, and with a plain comparison they would differ from themselves, so every band would rebuild
// its graph for every picture.
bool same_double(double a, double b)
{
    return a == b || (std::isnan(a) && std::isnan(b));
}

bool params_differ(const zimg_graph_builder_params *a, const zimg_graph_builder_params *b)
{
    return a->allow_approximate_gamma != b->allow_approximate_gamma || a->dither_type != b->dither_type ||
           a->resample_filter != b->resample_filter || a->resample_filter_uv != b->resample_filter_uv ||
           !same_double(a->nominal_peak_luminance, b->nominal_peak_luminance) ||
           !same_double(a->filter_param_a, b->filter_param_a) ||
           !same_double(a->filter_param_a_uv, b->filter_param_a_uv) ||
           !same_double(a->filter_param_b, b->filter_param_b) ||
           !same_double(a->filter_param_b_uv, b->filter_param_b_uv);
}

// Logs zimg's last error and turns it into the filter's generic external error. zimg keeps that
// error per thread, so this must run on the thread whose zimg call failed, which is why the slice
// job calls it directly.
int print_zimg_error(void *log_ctx)
{
    char err_msg[1024];
    const int err_code = zimg_get_last_error(err_msg, sizeof(err_msg));
    nx_log(log_ctx, NX_LOG_ERROR, "code %d: %s\n", err_code, err_msg);
    return NXERROR_EXTERNAL;
}

// True when the pointer and stride of each plane in use are multiples of 64, which makes the start
// of each row aligned as well.
bool aligned64(const NXFrame *f, const NXPixFmtDescriptor *desc)
{
    for (int c = 0; c < desc->nb_components; c++) {
        const int p = desc->comp[c].plane;
        // OR-ing pointer and stride lets one mask test the low six bits of both. A stride of 1920
        // is 30 times 64 and passes; 1928 leaves 8 and fails.
        if ((reinterpret_cast<uintptr_t>(f->data[p]) | static_cast<uintptr_t>(f->linesize[p])) & 63)
            return false;
    }
    return true;
}

// Splits the output into nb_threads bands that touch without gap or overlap, then projects each
// limit onto the input. It relies on nb_threads being at least 1 and already settled for this
// picture.
void slice_bounds(KRZScaleContext *s, int in_h, int out_h)
{
    for (int i = 0; i < s->nb_threads; i++) {
        // Starts are rounded up to an even row, so that with chroma halved vertically a band
        // begins on a whole chroma row. With 1080 output rows and 8 bands, band 1 starts at 135
        // rounded to 136, band 2 at 270 and band 3 at 405 rounded to 406. The 64-bit product
        // avoids overflow.
        const int start = i ? ((static_cast<int>(static_cast<int64_t>(i) * out_h / s->nb_threads) + 1) & ~1) : 0;
        s->out_slice_start[i] = start;
        if (i)
            s->out_slice_end[i - 1] = start;
    }
    // The last band ends at the exact picture height and takes whatever the rounding left over.
    s->out_slice_end[s->nb_threads - 1] = out_h;
    for (int i = 0; i < s->nb_threads; i++) {
        // Kept fractional so neighbouring bands sample the input at consistent positions. Scaling
        // 720 rows to 1080, output row 136 maps to 136 * 720 / 1080, about 90.67; rounding it
        // would shift that band against the one above.
        s->in_slice_start[i] = s->out_slice_start[i] * in_h / static_cast<double>(out_h);
        s->in_slice_end[i] = s->out_slice_end[i] * in_h / static_cast<double>(out_h);
    }
}

// Fills the alpha plane with the largest value of its sample type. It covers the full width and
// height, as alpha is not subsampled.
void opaque_alpha(NXFrame *out, const NXPixFmtDescriptor *odesc)
{
    const int plane = odesc->comp[3].plane, depth = odesc->comp[3].depth;
    for (int y = 0; y < out->height; y++) {
        uint8_t *row = out->data[plane] + static_cast<ptrdiff_t>(y) * out->linesize[plane];
        if (odesc->flags & NX_PIX_FMT_FLAG_FLOAT) {
            if (depth == 16) {
                // 0x3C00 is the bit pattern of 1.0 in half precision, written as an integer
                // because the samples are handled as 16-bit words.
                for (int x = 0; x < out->width; x++)
                    reinterpret_cast<uint16_t *>(row)[x] = 0x3C00;
            } else {
                for (int x = 0; x < out->width; x++)
                    reinterpret_cast<float *>(row)[x] = 1.0f;
            }
        } else if (depth == 8) {
            memset(row, 255, static_cast<size_t>(out->width));
        } else {
            // Depths above 8 bits sit in 16-bit words, with the maximum set by the depth: 10 bits
            // give 1023 and 16 bits give 65535.
            for (int x = 0; x < out->width; x++)
                reinterpret_cast<uint16_t *>(row)[x] = static_cast<uint16_t>((1 << depth) - 1);
        }
    }
}

} // namespace

// Sets zimg defaults and reduces the size options to a pair of expressions, so that
// kr_zscale_config_output can count on both w_expr and h_expr being in place.
int kr_zscale_init(NXFilterContext *ctx)
{
    auto *s = static_cast<KRZScaleContext *>(ctx->priv);
    zimg_image_format_default(&s->src_format, kZimgApi);
    zimg_image_format_default(&s->dst_format, kZimgApi);
    zimg_image_format_default(&s->src_format_tmp, kZimgApi);
    zimg_image_format_default(&s->dst_format_tmp, kZimgApi);
    zimg_graph_builder_params_default(&s->params, kZimgApi);
    zimg_graph_builder_params_default(&s->params_tmp, kZimgApi);

    // Must come before the swap below, which relies on size_str being null whenever a width was
    // given.
    if (s->size_str && (s->w_expr || s->h_expr)) {
        nx_log(ctx, NX_LOG_ERROR, "Size and width/height expressions cannot be set at the same time.\n");
        return NXERROR(EINVAL);
    }
    // A width without a height is taken as a size string, which lets a single value such as
    // 1280x720 set both dimensions. The swap leaves w_expr null, and it is filled again from the
    // parsed size.
    if (s->w_expr && !s->h_expr)
        std::swap(s->w_expr, s->size_str);
    if (s->size_str) {
        const int ret = nx_parse_video_size(&s->w, &s->h, s->size_str);
        if (ret < 0) {
            nx_log(ctx, NX_LOG_ERROR, "Invalid size '%s'\n", s->size_str);
            return ret;
        }
        char buf[32];
        snprintf(buf, sizeof(buf), "%d", s->w);
        nx_opt_set(s, "w", buf, 0);
        snprintf(buf, sizeof(buf), "%d", s->h);
        nx_opt_set(s, "h", buf, 0);
    }
    // Expressions still missing fall back to the input size.
    if (!s->w_expr)
        nx_opt_set(s, "w", "iw", 0);
    if (!s->h_expr)
        nx_opt_set(s, "h", "ih", 0);
    return 0;
}

void kr_zscale_uninit(NXFilterContext *ctx)
{
    auto *s = static_cast<KRZScaleContext *>(ctx->priv);
    // Goes over all possible bands rather than nb_threads, since an earlier picture may have used
    // more bands than the last one. Entries never used are null, which zimg_filter_graph_free
    // accepts.
    for (int i = 0; i < kMaxBands; i++) {
        nx_freep(&s->tmp[i]);
        zimg_filter_graph_free(s->graph[i]);
        s->graph[i] = nullptr;
    }
}

// Offers the same pixel formats on both sides, independently of each other, because zimg can
// convert between them. Input colour properties are left open, while the output's are narrowed to
// whatever the options demand.
int kr_zscale_query_formats(const NXFilterContext *ctx, NXFilterFormatsConfig **cfg_in,
                            NXFilterFormatsConfig **cfg_out)
{
    const auto *s = static_cast<const KRZScaleContext *>(ctx->priv);
    int ret;
    if ((ret = kr_formats_ref(kr_formats_make_pixel_format_list(kPixFmts), &cfg_in[0]->formats)) < 0 ||
        (ret = kr_formats_ref(kr_formats_make_pixel_format_list(kPixFmts), &cfg_out[0]->formats)) < 0 ||
        (ret = kr_formats_ref(kr_formats_all_color_spaces(), &cfg_in[0]->color_spaces)) < 0 ||
        (ret = kr_formats_ref(kr_formats_all_color_ranges(), &cfg_in[0]->color_ranges)) < 0)
        return ret;
    // Only a concrete positive matrix pins the output colour space. The values -1 for input, 0 for
    // RGB and unspecified leave the choice open.
    NXFilterFormats *spaces = s->colorspace == ZIMG_MATRIX_UNSPECIFIED || s->colorspace <= 0
                                  ? kr_formats_all_color_spaces()
                                  : kr_formats_make_single(s->colorspace);
    if ((ret = kr_formats_ref(spaces, &cfg_out[0]->color_spaces)) < 0)
        return ret;
    // Translates the range option from zimg's constants to the frame constants used in
    // negotiation, with -1 leaving both ranges possible.
    NXFilterFormats *ranges = s->range == -1 ? kr_formats_all_color_ranges()
                              : s->range == ZIMG_RANGE_FULL ? kr_formats_make_single(NXCOL_RANGE_JPEG)
                                                            : kr_formats_make_single(NXCOL_RANGE_MPEG);
    if ((ret = kr_formats_ref(ranges, &cfg_out[0]->color_ranges)) < 0)
        return ret;
    if ((ret = kr_formats_ref(kr_formats_all_alpha_modes(), &cfg_in[0]->alpha_modes)) < 0)
        return ret;
    return kr_formats_ref(kr_formats_all_alpha_modes(), &cfg_out[0]->alpha_modes);
}

// Works out the output size from the expressions, checks it against overflow and chroma
// subsampling, and adapts the pixel aspect ratio. It also runs again from
// kr_zscale_process_command, so it must cope with being called in mid-stream.
int kr_zscale_config_output(NXFilterLink *outlink)
{
    NXFilterContext *ctx = outlink->src;
    NXFilterLink *inlink = ctx->inputs[0];
    auto *s = static_cast<KRZScaleContext *>(ctx->priv);
    const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(inlink->format);
    const NXPixFmtDescriptor *out_desc = nx_pix_fmt_desc_get(outlink->format);
    if (!desc || !out_desc)
        return NXERROR_BUG;

    double v[VARS_NB];
    v[VAR_IN_W] = v[VAR_IW] = inlink->w;
    v[VAR_IN_H] = v[VAR_IH] = inlink->h;
    // The output size is unknown at first, and NaN makes an expression that uses it too early come
    // out as NaN instead of some plausible number.
    v[VAR_OUT_W] = v[VAR_OW] = NAN;
    v[VAR_OUT_H] = v[VAR_OH] = NAN;
    v[VAR_A] = static_cast<double>(inlink->w) / inlink->h;
    // A zero numerator means the aspect ratio is unknown; square pixels are assumed for the
    // expressions only.
    v[VAR_SAR] = inlink->sample_aspect_ratio.num
                     ? static_cast<double>(inlink->sample_aspect_ratio.num) / inlink->sample_aspect_ratio.den
                     : 1;
    v[VAR_DAR] = v[VAR_A] * v[VAR_SAR];
    v[VAR_HSUB] = 1 << desc->log2_chroma_w;
    v[VAR_VSUB] = 1 << desc->log2_chroma_h;
    v[VAR_OHSUB] = 1 << out_desc->log2_chroma_w;
    v[VAR_OVSUB] = 1 << out_desc->log2_chroma_h;

    double res = 0;
    const char *expr = nullptr;
    int ret = 0;
    // Values outside the int range or NaN fail here, before any cast.
    auto eval = [&](const char *e, bool checked) {
        // Remembered so that the failure message can name the expression that went wrong.
        expr = e;
        ret = nx_expr_parse_and_eval(&res, e, kVarNames, v, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, 0, ctx);
        if (ret >= 0 && checked && !(res >= INT_MIN && res <= INT_MAX))
            ret = NXERROR(EINVAL);
        return ret >= 0;
    };
    auto fail = [&] {
        nx_log(ctx, NX_LOG_ERROR,
               "Error when evaluating the expression '%s'.\nMaybe the expression for out_w:'%s' or for out_h:'%s' is self-referencing.\n",
               expr, s->w_expr, s->h_expr);
        return ret;
    };
    // The width is evaluated twice because either dimension may refer to the other. This first
    // result may be unusable and its failure is ignored. With w "oh*2" and h "360" the first pass
    // gives NaN, the height then gives 360, and the second pass gives 720.
    eval(s->w_expr, false);
    // Drops the fraction without a cast to int, which would be undefined for NaN or huge values.
    // From 2^52 upwards a double has no fraction left, so such values, like NaN, are kept as they
    // are.
    v[VAR_OUT_W] = v[VAR_OW] = std::fabs(res) < 4503599627370496.0 ? std::trunc(res) : res;
    if (!eval(s->h_expr, true))
        return fail();
    v[VAR_OUT_H] = v[VAR_OH] = res;
    int h = static_cast<int>(res);
    if (!eval(s->w_expr, true))
        return fail();
    v[VAR_OUT_W] = v[VAR_OW] = res;
    int w = static_cast<int>(res);

    // Widened to 64 bits so that negating INT_MIN and the products below can't overflow an int.
    int64_t w64 = w, h64 = h;
    // Two negative values leave no dimension to derive the other from, so the input size is used.
    // Past this point at most one of them is negative.
    if (w < 0 && h < 0) {
        w64 = inlink->w;
        h64 = inlink->h;
    }
    // Zero means the input dimension. This is resolved before the negative cases, so w=0 with h=-1
    // derives the height from the input width.
    if (!w64)
        w64 = inlink->w;
    if (!h64)
        h64 = inlink->h;
    // A negative width -n asks for the width that keeps the input's proportions, as a multiple of
    // n; -1 asks for no particular multiple. For 1920x1080 input and h=540, w=-1 gives 540 * 1920
    // / 1080 = 960.
    if (w64 < 0) {
        const int64_t n = w64 < -1 ? -w64 : 1;
        w64 = nx_rescale(h64, inlink->w, inlink->h * n) * n;
    }
    // The same for the height. With 1920x1080 input, w=1000 and h=-2, the division 1000 * 1080 /
    // 3840 gives 281, and doubling it gives 562, an even number near the exact 562.5.
    if (h64 < 0) {
        const int64_t n = h64 < -1 ? -h64 : 1;
        h64 = nx_rescale(w64, inlink->h, inlink->w * n) * n;
    }
    // The product checks are what keep the aspect arithmetic below in range.
    if (w64 > INT_MAX || h64 > INT_MAX || w64 <= 0 || h64 <= 0 ||
        h64 * inlink->w > INT_MAX || w64 * inlink->h > INT_MAX) {
        nx_log(ctx, NX_LOG_ERROR, "Rescaled value for width or height is too big.\n");
        return NXERROR(EINVAL);
    }
    // The link is changed before the subsampling check below, so a refusal there leaves the new
    // size behind; kr_zscale_process_command restores the old one in that case.
    outlink->w = static_cast<int>(w64);
    outlink->h = static_cast<int>(h64);
    // The converter takes only whole chroma samples: refuse here, naming the
    // size, rather than fail on the first frame.
    const struct {
        const char *side;
        int w, h;
        const NXPixFmtDescriptor *desc;
    } sides[] = {{"Input", inlink->w, inlink->h, desc}, {"Output", outlink->w, outlink->h, out_desc}};
    for (const auto &side : sides) {
        // Sample block covered by one chroma sample. For 4:2:0 it is 2x2, so a width of 853 is
        // refused.
        const int sw = 1 << side.desc->log2_chroma_w, sh = 1 << side.desc->log2_chroma_h;
        if (side.w % sw || side.h % sh) {
            nx_log(ctx, NX_LOG_ERROR,
                   "%s size %dx%d is not a multiple of the %dx%d chroma subsampling of %s.\n",
                   side.side, side.w, side.h, sw, sh, side.desc->name);
            return NXERROR(EINVAL);
        }
    }
    s->params_changed = 1;

    // Stretches the pixel shape so that the displayed proportions survive the resize. Going from
    // 1920x1080 with square pixels to 1280x1080 gives 1080 * 1920 / (1280 * 1080) = 3:2. The int
    // products fit because of the limits checked above.
    if (inlink->sample_aspect_ratio.num)
        outlink->sample_aspect_ratio = nx_mul_q(NXRational{outlink->h * inlink->w, outlink->w * inlink->h},
                                                inlink->sample_aspect_ratio);
    else
        outlink->sample_aspect_ratio = inlink->sample_aspect_ratio;

    nx_log(ctx, NX_LOG_DEBUG,
           "w:%d h:%d fmt:%s csp:%s range:%s sar:%d/%d -> w:%d h:%d fmt:%s csp:%s range:%s sar:%d/%d\n",
           inlink->w, inlink->h, nx_get_pix_fmt_name(inlink->format), nx_color_space_name(inlink->colorspace),
           nx_color_range_name(inlink->color_range), inlink->sample_aspect_ratio.num,
           inlink->sample_aspect_ratio.den, outlink->w, outlink->h, nx_get_pix_fmt_name(outlink->format),
           nx_color_space_name(outlink->colorspace), nx_color_range_name(outlink->color_range),
           outlink->sample_aspect_ratio.num, outlink->sample_aspect_ratio.den);
    return 0;
}

// Converts one band. The job rebuilds its graph if the formats or parameters changed, then runs it
// on the whole input and its own part of the output. Jobs may run at the same time, so each one
// writes only graph[job], tmp[job] and its own output rows.
int kr_zscale_filter_slice(NXFilterContext *ctx, void *data, int job, int)
{
    auto *s = static_cast<KRZScaleContext *>(ctx->priv);
    const auto *td = static_cast<const ThreadData *>(data);
    const NXPixFmtDescriptor *desc = td->desc, *odesc = td->odesc;

    if (formats_differ(&s->src_format, &s->src_format_tmp) ||
        formats_differ(&s->dst_format, &s->dst_format_tmp) ||
        params_differ(&s->params, &s->params_tmp) || !s->graph[job]) {
        // Works on copies, since the formats in the context are shared with the other jobs and are
        // compared again for the next picture.
        zimg_image_format src_band = s->src_format, dst_band = s->dst_format;
        src_band.active_region.left = 0;
        // The source keeps its full height and the band is chosen through active_region, whose
        // fields are doubles and can hold fractional limits. The destination has no such selection
        // here, so its format is simply made as high as the band.
        src_band.active_region.top = s->in_slice_start[job];
        src_band.active_region.width = td->in->width;
        src_band.active_region.height = s->in_slice_end[job] - s->in_slice_start[job];
        dst_band.height = static_cast<unsigned>(s->out_slice_end[job] - s->out_slice_start[job]);
        dst_band.width = static_cast<unsigned>(td->out->width);

        zimg_filter_graph_free(s->graph[job]);
        s->graph[job] = zimg_filter_graph_build(&src_band, &dst_band, &s->params);
        if (!s->graph[job])
            return print_zimg_error(ctx);
        size_t size = 0;
        if (zimg_filter_graph_get_tmp_size(s->graph[job], &size))
            return print_zimg_error(ctx);
        nx_freep(&s->tmp[job]);
        // The spare 64 bytes cover the rounding up of the pointer before processing, which moves
        // it by at most 63.
        s->tmp[job] = nx_calloc(1, size + 64);
        if (!s->tmp[job])
            return print_zimg_error(ctx);
    }
    if (!s->graph[job])
        return NXERROR(EINVAL);

    zimg_image_buffer_const src_buf = {ZIMG_API_VERSION, {}};
    zimg_image_buffer dst_buf = {ZIMG_API_VERSION, {}};
    // Planes are assigned by component, not by storage order, so zimg receives R, G, B even where
    // the planes are stored in a different order. The pointers are those of the full picture,
    // because active_region already selects the rows.
    for (int c = 0; c < desc->nb_components; c++) {
        const int p = desc->comp[c].plane;
        src_buf.plane[c].data = td->in->data[p];
        src_buf.plane[c].stride = td->in->linesize[p];
        // Tells zimg that the buffer holds the whole plane rather than a ring of a few lines.
        src_buf.plane[c].mask = ZIMG_BUFFER_MAX;
    }
    for (int c = 0; c < odesc->nb_components; c++) {
        const int p = odesc->comp[c].plane;
        // Only components 1 and 2 can be vertically subsampled; alpha is full height. For a 4:2:0
        // band starting at row 136, luma and alpha start at row 136 and chroma at row 68.
        const int vs = (c == 1 || c == 2) ? odesc->log2_chroma_h : 0;
        dst_buf.plane[c].data = td->out->data[p] +
                                static_cast<ptrdiff_t>(s->out_slice_start[job] >> vs) * td->out->linesize[p];
        dst_buf.plane[c].stride = td->out->linesize[p];
        dst_buf.plane[c].mask = ZIMG_BUFFER_MAX;
    }
    // Rounds up to the next multiple of 64, so an address ending in 0x10 moves to 0x40. The
    // unrounded pointer stays in tmp[job], as that is the one to free.
    void *tmp = reinterpret_cast<void *>((reinterpret_cast<uintptr_t>(s->tmp[job]) + 63) & ~uintptr_t(63));
    if (zimg_filter_graph_process(s->graph[job], &src_buf, &dst_buf, tmp, nullptr, nullptr, nullptr, nullptr))
        return print_zimg_error(ctx);
    return 0;
}

// Takes ownership of the input frame: it is either passed on unchanged or freed on every way out.
// Otherwise the picture is converted by preparing formats and bands, running the jobs, and
// remembering what the graphs were built for.
int kr_zscale_filter_frame(NXFilterLink *link, NXFrame *in)
{
    NXFilterContext *ctx = link->dst;
    auto *s = static_cast<KRZScaleContext *>(ctx->priv);
    NXFilterLink *outlink = ctx->outputs[0];
    const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(in->format);
    const NXPixFmtDescriptor *odesc = nx_pix_fmt_desc_get(outlink->format);
    if (!desc || !odesc) {
        nx_frame_free(&in);
        return NXERROR_BUG;
    }

    // Pass-through when nothing would change. src_format and dst_format still describe the last
    // converted picture, so this can't be judged until one has gone through; params_changed, set
    // at configuration, guarantees that.
    if (outlink->format == link->format && outlink->w == link->w && outlink->h == link->h &&
        outlink->colorspace == link->colorspace && outlink->color_range == link->color_range &&
        !s->params_changed && !conversion_needed(&s->src_format, &s->dst_format))
        return kr_link_push_frame(outlink, in);

    NXFrame *out = kr_link_default_video_buffer(outlink, outlink->w, outlink->h, 64);
    if (!out) {
        nx_frame_free(&in);
        return NXERROR(ENOMEM);
    }
    // Copied before the colour tags are set, because the copy would otherwise overwrite them with
    // the input's values. Tags not set later stay equal to the input's, and format_init reads them
    // for output options left at -1.
    int ret = nx_frame_copy_props(out, in);
    if (ret < 0) {
        nx_frame_free(&in);
        nx_frame_free(&out);
        return ret;
    }
    out->colorspace = static_cast<NXColorSpace>(outlink->colorspace);
    out->color_range = static_cast<NXColorRange>(outlink->color_range);

    // The graphs are built with ZIMG_CPU_AUTO_64B, which expects buffers on 64-byte boundaries.
    // Input frames come from elsewhere and may not comply, so those are copied into an aligned
    // buffer that replaces the original from here on.
    if (!aligned64(in, desc)) {
        NXFrame *aligned = kr_link_default_video_buffer(link, in->width, in->height, 64);
        if (!aligned) {
            nx_frame_free(&in);
            nx_frame_free(&out);
            return NXERROR(ENOMEM);
        }
        if ((ret = nx_frame_copy(aligned, in)) < 0 || (ret = nx_frame_copy_props(aligned, in)) < 0) {
            nx_frame_free(&aligned);
            nx_frame_free(&in);
            nx_frame_free(&out);
            return ret;
        }
        nx_frame_free(&in);
        in = aligned;
    }

    // Freezes the size options at the configured numbers. A later command that changes only one
    // dimension therefore finds the other as a number, not as the expression first given.
    char buf[32];
    snprintf(buf, sizeof(buf), "%d", outlink->w);
    nx_opt_set(s, "w", buf, 0);
    snprintf(buf, sizeof(buf), "%d", outlink->h);
    nx_opt_set(s, "h", buf, 0);
    // Brings the input link in line with the actual frame, since the band count, the aspect ratio
    // and the next shortcut test all read the link.
    link->format = in->format;
    link->w = in->width;
    link->h = in->height;
    link->colorspace = in->colorspace;
    link->color_range = in->color_range;

    // Bands are limited so that each has about 64 rows or more in the smaller of the two heights.
    // From 1080 to 720 rows at most 720 / 64 = 11 bands are used; below 64 rows the division gives
    // 0 and the clamp raises it to 1.
    s->nb_threads = std::clamp(std::min(kr_filter_thread_count(ctx), std::min(outlink->h, link->h) / 64), 1,
                               kMaxBands);
    slice_bounds(s, in->height, out->height);

    // Starts from defaults for each picture, because format_init doesn't write every field.
    // Otherwise the alpha type of an earlier picture would remain after a change to a format
    // without alpha.
    zimg_image_format_default(&s->src_format, kZimgApi);
    zimg_image_format_default(&s->dst_format, kZimgApi);
    zimg_graph_builder_params_default(&s->params, kZimgApi);
    format_init(&s->src_format, in, desc, s->colorspace_in, s->primaries_in, s->trc_in, s->range_in,
                s->chromal_in);
    format_init(&s->dst_format, out, odesc, s->colorspace, s->primaries, s->trc, s->range, s->chromal);
    s->params.dither_type = static_cast<zimg_dither_type_e>(s->dither);
    s->params.cpu_type = ZIMG_CPU_AUTO_64B;
    s->params.resample_filter = static_cast<zimg_resample_filter_e>(s->filter);
    // Chroma gets the same filter as luma, and the same holds for both filter parameters below.
    s->params.resample_filter_uv = static_cast<zimg_resample_filter_e>(s->filter);
    s->params.nominal_peak_luminance = s->nominal_peak_luminance;
    s->params.allow_approximate_gamma = static_cast<char>(s->approximate_gamma);
    s->params.filter_param_a = s->params.filter_param_a_uv = s->param_a;
    s->params.filter_param_b = s->params.filter_param_b_uv = s->param_b;
    s->params_changed = 0;

    // Primaries, transfer and chroma location are retagged only where an option asked for them;
    // otherwise the tags copied from the input stand.
    if (s->primaries != -1)
        out->color_primaries = static_cast<NXColorPrimaries>(s->dst_format.color_primaries);
    if (s->trc != -1)
        out->color_trc = static_cast<NXColorTransferCharacteristic>(s->dst_format.transfer_characteristics);
    // Undoes the offset of one that convert_chroma_location applies: ZIMG_CHROMA_LEFT, 0, becomes
    // location 1.
    if (s->chromal != -1)
        out->chroma_location = static_cast<NXChromaLocation>(static_cast<int>(s->dst_format.chroma_location) + 1);
    // Replaces the copied aspect ratio with one matching the new size, based on the frame's own
    // ratio rather than the link's. The cast makes the products 64-bit before nx_reduce brings
    // them back to int range.
    nx_reduce(&out->sample_aspect_ratio.num, &out->sample_aspect_ratio.den,
              static_cast<int64_t>(in->sample_aspect_ratio.num) * outlink->h * link->w,
              static_cast<int64_t>(in->sample_aspect_ratio.den) * outlink->w * link->h, INT_MAX);
    // Drops side data that no longer holds after a resize or a colour change. It has to follow the
    // retagging above, because it compares the final output tags with the input's.
    int props = 0;
    if (in->width != out->width || in->height != out->height)
        props |= NX_SIDE_DATA_PROP_SIZE_DEPENDENT;
    if (in->color_primaries != out->color_primaries || in->color_trc != out->color_trc)
        props |= NX_SIDE_DATA_PROP_COLOR_DEPENDENT;
    if (props)
        nx_frame_side_data_remove_by_props(&out->side_data, &out->nb_side_data, props);

    ThreadData td = {desc, odesc, in, out};
    ret = kr_filter_execute_slices(ctx, kr_zscale_filter_slice, &td, s->jobs_ret, s->nb_threads);
    // Picks the first band that failed. Job results are read only if the run itself succeeded.
    for (int i = 0; ret >= 0 && i < s->nb_threads; i++)
        if (s->jobs_ret[i] < 0)
            ret = s->jobs_ret[i];
    if (ret < 0) {
        nx_frame_free(&in);
        nx_frame_free(&out);
        return ret;
    }

    // Updated after all jobs have finished, not inside them: a job that changed these while others
    // were still comparing could make them keep an outdated graph.
    s->src_format_tmp = s->src_format;
    s->dst_format_tmp = s->dst_format;
    s->params_tmp = s->params;

    // The source has no alpha plane to convert, so the whole output alpha plane is set to opaque
    // here, once the jobs are done with the picture.
    if (!(desc->flags & NX_PIX_FMT_FLAG_ALPHA) && (odesc->flags & NX_PIX_FMT_FLAG_ALPHA))
        opaque_alpha(out, odesc);

    nx_frame_free(&in);
    return kr_link_push_frame(outlink, out);
}

// Changes the width or height while running by setting the option and repeating the output
// configuration. That also sets params_changed, so the next frame is converted with the new size.
int kr_zscale_process_command(NXFilterContext *ctx, const char *cmd, const char *args, char *, int, int)
{
    auto *s = static_cast<KRZScaleContext *>(ctx->priv);
    if (strcmp(cmd, "width") && strcmp(cmd, "w") && strcmp(cmd, "h") && strcmp(cmd, "height"))
        return NXERROR(ENOSYS);
    const int old_w = ctx->outputs[0]->w, old_h = ctx->outputs[0]->h;
    int ret = nx_opt_set(s, cmd, args, 0);
    if (ret < 0)
        return ret;
    // Configuration may fail after it has already stored the new size on the link, as with an odd
    // width for 4:2:0. The old size is put back so that further frames keep the previous
    // dimensions.
    if ((ret = kr_zscale_config_output(ctx->outputs[0])) < 0) {
        ctx->outputs[0]->w = old_w;
        ctx->outputs[0]->h = old_h;
    }
    return ret;
}

// Registration entry tying the callbacks together. The slice flag goes with the job-based
// conversion, formats_kind must name the member of formats that is filled in, and private_size
// sets how much memory ctx->priv gets.
const NXFilterDescriptor kr_vf_zscale = {
    .name = "zscale",
    .description = "Apply resizing, colorspace and bit depth conversion.",
    .inputs = kInputs,
    .outputs = kOutputs,
    .private_class = &kZScaleClass,
    .flags = NXFILTER_FLAG_SLICE_THREADS,
    .nb_inputs = 1,
    .nb_outputs = 1,
    .formats_kind = KR_FILTER_FORMATS_QUERY_FUNC2,
    .init = kr_zscale_init,
    .uninit = kr_zscale_uninit,
    .formats = {.query_func2 = kr_zscale_query_formats},
    .private_size = sizeof(KRZScaleContext),
    .process_command = kr_zscale_process_command,
};
