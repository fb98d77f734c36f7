// The "scale" filter: resizing and pixel-format, matrix, range, primaries
// and transfer conversion of whole frames through the scaler library. It is
// also the converter that negotiation inserts between video filters. The
// output size comes from two expressions; expressions over a reference
// video add a "ref" input, paired with the main one by a frame synchroniser.
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "libnxfilter/allfilters.h"
#include "libnxfilter/filter_internal.h"
#include "libnxfilter/formats.h"
#include "libnxfilter/framepool.h"
#include "libnxfilter/scale.h"
#include "libnxutil/error.h"
#include "libnxutil/eval.h"
#include "libnxutil/imgutils.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/opt.h"
#include "libnxutil/parseutils.h"
#include "libnxutil/pixdesc.h"
#include "libnxutil/utils.h"
#include "libpxscale/format.h"
#include "libpxscale/pxscale.h"

// Resizes and converts video frames, working out the output geometry when the output link is
// configured and again when the input or the expressions require it. Init turns the options into
// parsed size expressions and scaler settings, and the format query then offers what the scaler
// can read and write. At run time activate drives the frame synchroniser, whose event callback
// fetches the frames, reconfigures if the reference frame changed and hands the main frame to
// kr_scale_frame. That function overrides tags, scales or passes the frame through, and gives back
// the frame to push. The private context carries the expressions, variable values and last size
// between these steps.
int kr_scale_preinit(NXFilterContext *ctx);
int kr_scale_init(NXFilterContext *ctx);
void kr_scale_uninit(NXFilterContext *ctx);
int kr_scale_query_formats(const NXFilterContext *ctx, NXFilterFormatsConfig **cfg_in,
                           NXFilterFormatsConfig **cfg_out);
int kr_scale_activate(NXFilterContext *ctx);
int kr_scale_on_event(KRFrameSync *fs);
int kr_scale_frame(NXFilterLink *link, NXFrame *in, NXFrame **frame_out);
int kr_scale_process_command(NXFilterContext *ctx, const char *cmd, const char *args, char *res,
                             int res_len, int flags);
void *kr_scale_child_next(void *obj, void *prev);
const NXClass *kr_scale_child_class_iterate(void **iter);

// The option calls receive the private context itself as their object, so its class pointer has to
// sit at offset zero.
NX_ASSERT_CLASS_FIRST(KRScaleContext, nx_class);

namespace {

// The value of param0/param1 that means "not set".
constexpr double kParamUnset = DBL_MAX;

// Options are written through byte offsets into KRScaleContext, so a field's type must agree with
// the option type given beside its offset.
#define OFF(x) static_cast<int>(offsetof(KRScaleContext, x))
constexpr int kFV = NX_OPT_FLAG_FILTERING_PARAM | NX_OPT_FLAG_VIDEO_PARAM;
// Just the four width and height entries carry the runtime flag, which matches the names
// kr_scale_process_command accepts.
constexpr int kTFV = kFV | NX_OPT_FLAG_RUNTIME_PARAM;
// A named constant has no storage, hence the offset of 0. The unit string ties it to the options
// that accept it, so one name can have different values: "auto" is -1 in "color" but 0 in
// "chroma_loc".
#define CONST(name, help, val, unit) {name, help, 0, NX_OPT_TYPE_CONST, {.i64 = val}, INT_MIN, INT_MAX, kFV, unit}

// Long and short spellings share one offset, so "w" and "width" set the same string. Width and
// height default to null rather than to "iw" and "ih" so that init can tell whether the user gave
// them. The table ends with the entry whose name is null.
const NXOption kScaleOptions[] = {
    {"w", "Output video width", OFF(w_expr), NX_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, kTFV, nullptr},
    {"width", "Output video width", OFF(w_expr), NX_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, kTFV, nullptr},
    {"h", "Output video height", OFF(h_expr), NX_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, kTFV, nullptr},
    {"height", "Output video height", OFF(h_expr), NX_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, kTFV, nullptr},
    {"flags", "Flags to pass to libpxscale", OFF(flags_str), NX_OPT_TYPE_STRING, {.str = ""}, 0, 0, kFV, nullptr},
    {"interl", "set interlacing", OFF(interlaced), NX_OPT_TYPE_BOOL, {.i64 = 0}, -1, 1, kFV, nullptr},
    {"size", "set video size", OFF(size_str), NX_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, kFV, nullptr},
    {"s", "set video size", OFF(size_str), NX_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, kFV, nullptr},
    {"in_color_matrix", "set input YCbCr type", OFF(in_color_matrix), NX_OPT_TYPE_INT, {.i64 = -1}, -1, NXCOL_SPC_NB - 1, kFV, "color"},
    {"out_color_matrix", "set output YCbCr type", OFF(out_color_matrix), NX_OPT_TYPE_INT, {.i64 = NXCOL_SPC_UNSPECIFIED}, 0, NXCOL_SPC_NB - 1, kFV, "color"},
    CONST("auto", nullptr, -1, "color"),
    CONST("bt601", nullptr, NXCOL_SPC_BT470BG, "color"),
    CONST("bt470", nullptr, NXCOL_SPC_BT470BG, "color"),
    CONST("smpte170m", nullptr, NXCOL_SPC_BT470BG, "color"),
    CONST("bt470bg", nullptr, NXCOL_SPC_BT470BG, "color"),
    CONST("bt709", nullptr, NXCOL_SPC_BT709, "color"),
    CONST("fcc", nullptr, NXCOL_SPC_FCC, "color"),
    CONST("smpte240m", nullptr, NXCOL_SPC_SMPTE240M, "color"),
    CONST("bt2020", nullptr, NXCOL_SPC_BT2020_NCL, "color"),
    CONST("bt2020nc", nullptr, NXCOL_SPC_BT2020_NCL, "color"),
    {"in_range", "set input color range", OFF(in_range), NX_OPT_TYPE_INT, {.i64 = NXCOL_RANGE_UNSPECIFIED}, 0, 2, kFV, "range"},
    {"out_range", "set output color range", OFF(out_range), NX_OPT_TYPE_INT, {.i64 = NXCOL_RANGE_UNSPECIFIED}, 0, 2, kFV, "range"},
    CONST("auto", nullptr, NXCOL_RANGE_UNSPECIFIED, "range"),
    CONST("unknown", nullptr, NXCOL_RANGE_UNSPECIFIED, "range"),
    CONST("full", nullptr, NXCOL_RANGE_JPEG, "range"),
    CONST("limited", nullptr, NXCOL_RANGE_MPEG, "range"),
    CONST("jpeg", nullptr, NXCOL_RANGE_JPEG, "range"),
    CONST("mpeg", nullptr, NXCOL_RANGE_MPEG, "range"),
    CONST("tv", nullptr, NXCOL_RANGE_MPEG, "range"),
    CONST("pc", nullptr, NXCOL_RANGE_JPEG, "range"),
    {"in_chroma_loc", "set input chroma sample location", OFF(in_chroma_loc), NX_OPT_TYPE_INT, {.i64 = 0}, 0, 6, kFV, "chroma_loc"},
    {"out_chroma_loc", "set output chroma sample location", OFF(out_chroma_loc), NX_OPT_TYPE_INT, {.i64 = 0}, 0, 6, kFV, "chroma_loc"},
    CONST("auto", nullptr, 0, "chroma_loc"),
    CONST("unknown", nullptr, 0, "chroma_loc"),
    CONST("left", nullptr, 1, "chroma_loc"),
    CONST("center", nullptr, 2, "chroma_loc"),
    CONST("topleft", nullptr, 3, "chroma_loc"),
    CONST("top", nullptr, 4, "chroma_loc"),
    CONST("bottomleft", nullptr, 5, "chroma_loc"),
    CONST("bottom", nullptr, 6, "chroma_loc"),
    {"in_primaries", "set input primaries", OFF(in_primaries), NX_OPT_TYPE_INT, {.i64 = -1}, -1, 22, kFV, "primaries"},
    {"out_primaries", "set output primaries", OFF(out_primaries), NX_OPT_TYPE_INT, {.i64 = -1}, -1, 22, kFV, "primaries"},
    CONST("auto", nullptr, -1, "primaries"),
    CONST("bt709", nullptr, 1, "primaries"),
    CONST("bt470m", nullptr, 4, "primaries"),
    CONST("bt470bg", nullptr, 5, "primaries"),
    CONST("smpte170m", nullptr, 6, "primaries"),
    CONST("smpte240m", nullptr, 7, "primaries"),
    CONST("film", nullptr, 8, "primaries"),
    CONST("bt2020", nullptr, 9, "primaries"),
    CONST("smpte428", nullptr, 10, "primaries"),
    CONST("smpte431", nullptr, 11, "primaries"),
    CONST("smpte432", nullptr, 12, "primaries"),
    CONST("jedec-p22", nullptr, 22, "primaries"),
    CONST("ebu3213", nullptr, 22, "primaries"),
    {"in_transfer", "set output color transfer", OFF(in_transfer), NX_OPT_TYPE_INT, {.i64 = -1}, -1, 18, kFV, "transfer"},
    {"out_transfer", "set output color transfer", OFF(out_transfer), NX_OPT_TYPE_INT, {.i64 = -1}, -1, 18, kFV, "transfer"},
    CONST("auto", nullptr, -1, "transfer"),
    CONST("bt709", nullptr, 1, "transfer"),
    CONST("bt470m", nullptr, 4, "transfer"),
    CONST("gamma22", nullptr, 4, "transfer"),
    CONST("bt470bg", nullptr, 5, "transfer"),
    CONST("gamma28", nullptr, 5, "transfer"),
    CONST("smpte170m", nullptr, 6, "transfer"),
    CONST("smpte240m", nullptr, 7, "transfer"),
    CONST("linear", nullptr, 8, "transfer"),
    CONST("iec61966-2-1", nullptr, 13, "transfer"),
    CONST("srgb", nullptr, 13, "transfer"),
    CONST("iec61966-2-4", nullptr, 11, "transfer"),
    CONST("xvycc", nullptr, 11, "transfer"),
    CONST("bt1361e", nullptr, 12, "transfer"),
    CONST("bt2020-10", nullptr, 14, "transfer"),
    CONST("bt2020-12", nullptr, 15, "transfer"),
    CONST("smpte2084", nullptr, 16, "transfer"),
    CONST("smpte428", nullptr, 17, "transfer"),
    CONST("arib-std-b67", nullptr, 18, "transfer"),
    {"in_v_chr_pos", "input vertical chroma position in luma grid/256", OFF(in_v_chr_pos), NX_OPT_TYPE_INT, {.i64 = -513}, -513, 512, kFV, nullptr},
    {"in_h_chr_pos", "input horizontal chroma position in luma grid/256", OFF(in_h_chr_pos), NX_OPT_TYPE_INT, {.i64 = -513}, -513, 512, kFV, nullptr},
    {"out_v_chr_pos", "output vertical chroma position in luma grid/256", OFF(out_v_chr_pos), NX_OPT_TYPE_INT, {.i64 = -513}, -513, 512, kFV, nullptr},
    {"out_h_chr_pos", "output horizontal chroma position in luma grid/256", OFF(out_h_chr_pos), NX_OPT_TYPE_INT, {.i64 = -513}, -513, 512, kFV, nullptr},
    {"force_original_aspect_ratio", "decrease or increase w/h if necessary to keep the original AR", OFF(force_original_aspect_ratio), NX_OPT_TYPE_INT, {.i64 = 0}, 0, 2, kFV, "force_oar"},
    CONST("disable", nullptr, 0, "force_oar"),
    CONST("decrease", nullptr, 1, "force_oar"),
    CONST("increase", nullptr, 2, "force_oar"),
    {"force_divisible_by", "enforce that the output resolution is divisible by a defined integer when force_original_aspect_ratio is used", OFF(force_divisible_by), NX_OPT_TYPE_INT, {.i64 = 1}, 1, 256, kFV, nullptr},
    {"reset_sar", "reset SAR to 1 and scale to square pixels if scaling proportionally", OFF(reset_sar), NX_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, kFV, nullptr},
    {"param0", "Scaler param 0", OFF(param[0]), NX_OPT_TYPE_DOUBLE, {.dbl = kParamUnset}, -DBL_MAX, DBL_MAX, kFV, nullptr},
    {"param1", "Scaler param 1", OFF(param[1]), NX_OPT_TYPE_DOUBLE, {.dbl = kParamUnset}, -DBL_MAX, DBL_MAX, kFV, nullptr},
    {"eval", "specify when to evaluate expressions", OFF(eval_mode), NX_OPT_TYPE_INT, {.i64 = KR_SCALE_EVAL_INIT}, 0, 1, kFV, "eval"},
    CONST("init", "eval expressions once during initialization", KR_SCALE_EVAL_INIT, "eval"),
    CONST("frame", "eval expressions during initialization and per-frame", KR_SCALE_EVAL_FRAME, "eval"),
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef CONST
#undef OFF

// The two child hooks let option handling reach the scaler context and the synchroniser, whose
// options are kept outside kScaleOptions.
const NXClass kScaleClass = {
    .class_name = "scale",
    .item_name = nx_default_item_name,
    .option = kScaleOptions,
    .category = NX_CLASS_CATEGORY_FILTER,
    .child_next = kr_scale_child_next,
    .child_class_iterate = kr_scale_child_class_iterate,
};

// The pad has no frame callback because frames are pulled by kr_scale_activate through the
// synchroniser instead of being delivered one by one.
const NXFilterPad kInputs[] = {
    {"default", NXMEDIA_TYPE_VIDEO, 0, {nullptr}, nullptr, nullptr, nullptr},
};
const NXFilterPad kOutputs[] = {
    {"default", NXMEDIA_TYPE_VIDEO, 0, {nullptr}, nullptr, nullptr, kr_scale_config_output},
};
// Kept apart from kInputs because init appends it only when an expression refers to the reference
// video.
const NXFilterPad kRefPad = {"ref", NXMEDIA_TYPE_VIDEO, 0, {nullptr}, nullptr, nullptr, nullptr};

KRScaleContext *priv_of(const NXFilterContext *ctx)
{
    return static_cast<KRScaleContext *>(ctx->priv);
}

// Gives a missing timestamp as NAN, so an expression using the time sees "unknown" and not a huge
// negative number. For example, pts 9000 with a time base of 1/90000 gives 0.1.
double seconds(int64_t pts, NXRational tb)
{
    return pts == NX_NOPTS_VALUE ? NAN : static_cast<double>(pts) * tb.num / tb.den;
}

int set_decimal(void *obj, const char *name, int value)
{
    // The longest int, -2147483648, needs 11 characters and a terminator, so 16 bytes are enough.
    char buf[16];
    snprintf(buf, sizeof(buf), "%d", value);
    // Setting the value through the option keeps w_expr and h_expr as option-managed strings, the
    // same as if the user had typed the number.
    return nx_opt_set(obj, name, buf, 0);
}

// Decides whether the link's configuration still holds for a frame. The fields compared must be
// those that link_take_frame_props copies: one compared but not copied would stay different and
// force a reconfiguration on every frame. Aspect ratios are compared term by term, so 2:2 and 1:1
// count as different.
bool frame_matches_link(const NXFrame *f, const NXFilterLink *l)
{
    return f->width == l->w && f->height == l->h && f->format == l->format &&
           f->sample_aspect_ratio.num == l->sample_aspect_ratio.num &&
           f->sample_aspect_ratio.den == l->sample_aspect_ratio.den &&
           f->colorspace == l->colorspace && f->color_range == l->color_range;
}

// Makes the input link describe the given frame, after which frame_matches_link holds for the two.
// It has to run before kr_scale_config_output, which reads the geometry and aspect ratio from the
// link and not from the frame.
void link_take_frame_props(NXFilterLink *l, const NXFrame *f)
{
    l->format = f->format;
    l->w = f->width;
    l->h = f->height;
    l->sample_aspect_ratio = f->sample_aspect_ratio;
    l->colorspace = f->colorspace;
    l->color_range = f->color_range;
}

// Whether either expression uses the frame number or time.
bool exprs_use_frame_vars(const KRScaleContext *s)
{
    // One zeroed array serves both expressions, as it only matters whether a variable occurs at
    // all. Both expressions must already be parsed.
    unsigned count[KR_SCALE_VARS_NB] = {0};
    nx_expr_count_vars(s->w_pexpr, count, KR_SCALE_VARS_NB);
    nx_expr_count_vars(s->h_pexpr, count, KR_SCALE_VARS_NB);
    return count[KR_SCALE_VAR_N] || count[KR_SCALE_VAR_T];
}

// The frame count before the current frame: the synchroniser has already
// consumed it (and possibly the next one) from the link.
double frames_before(const NXFilterLink *link, int queued)
{
    // With 5 frames taken from the link and 1 of them queued as the next, the current frame has 3
    // before it. The result is held at 0 when the subtraction goes negative.
    const int64_t n = link->frames_out - 1 - queued;
    return n > 0 ? static_cast<double>(n) : 0.0;
}

// Validates one colour option against the scaler. The output argument is 0 to test the value as a
// source and 1 as a destination, and message must contain exactly one %s for the name.
int color_check(NXFilterContext *ctx, int value, int output, int (*test)(int, int),
                const char *(*name)(int), const char *message)
{
    // -1 stands for "auto": there is no fixed value to test, so it is accepted here.
    if (value == -1 || test(value, output))
        return 0;
    const char *n = name(value);
    // The name lookup can give null, which must not reach the %s.
    nx_log(ctx, NX_LOG_ERROR, message, n ? n : "unknown");
    return NXERROR(EINVAL);
}

} // namespace

// Walks the child objects in a fixed order: the scaler first, then the synchroniser, then null to
// end. The caller passes back the previous result to get the next one.
void *kr_scale_child_next(void *obj, void *prev)
{
    auto *s = static_cast<KRScaleContext *>(obj);
    if (!prev)
        return s->pxs;
    if (prev == s->pxs)
        return &s->fs;
    return nullptr;
}

const NXClass *kr_scale_child_class_iterate(void **iter)
{
    // The iterator is no real pointer but a counter stored in one. It starts as null, so 0 yields
    // the scaler class, 1 the synchroniser class, and anything higher ends the walk with null.
    const uintptr_t i = reinterpret_cast<uintptr_t>(*iter);
    const NXClass *c = i == 0 ? pxs_get_class() : i == 1 ? &kr_framesync_class : nullptr;
    *iter = reinterpret_cast<void *>(i + 1);
    return c;
}

int kr_scale_preinit(NXFilterContext *ctx)
{
    KRScaleContext *s = priv_of(ctx);
    // The scaler context is created before init because it has options of its own, which must have
    // somewhere to go while the filter's options are being set.
    s->pxs = pxs_alloc_context();
    if (!s->pxs)
        return NXERROR(ENOMEM);
    // 0 until init, which takes the filter's thread count.
    nx_opt_set_int(s->pxs, "threads", 0, 0);
    kr_framesync_preinit(&s->fs);
    return 0;
}

// Settles the options in a fixed order: size strings become width and height, missing expressions
// get defaults, and only then is anything parsed. The reference pad comes last because uses_ref is
// read after both expressions have been parsed.
int kr_scale_init(NXFilterContext *ctx)
{
    KRScaleContext *s = priv_of(ctx);
    int ret;

    // Both forms end up in the same two expression strings, so accepting them together would
    // silently drop one.
    if (s->size_str && (s->w_expr || s->h_expr)) {
        nx_log(ctx, NX_LOG_ERROR, "Size and width/height expressions cannot be set at the same time.\n");
        return NXERROR(EINVAL);
    }
    // A lone first value such as 1280x720 is a size.
    if (s->w_expr && !s->h_expr) {
        // The string changes owner here. Clearing w_expr leaves one pointer to it, so it cannot be
        // freed twice, and lets the code below set a new width. With "1280x720" the string moves
        // to size_str, is parsed, and comes back as w "1280" and h "720".
        char *w = s->w_expr;
        s->w_expr = nullptr;
        nx_free(s->size_str);
        s->size_str = w;
    }
    if (s->size_str) {
        int w = 0, h = 0;
        if ((ret = nx_parse_video_size(&w, &h, s->size_str)) < 0) {
            nx_log(ctx, NX_LOG_ERROR, "Invalid size '%s'\n", s->size_str);
            return ret;
        }
        if ((ret = set_decimal(s, "w", w)) < 0 || (ret = set_decimal(s, "h", h)) < 0)
            return ret;
    }
    // The default keeps the input's size on that axis, so a filter used purely for format
    // conversion does not resize.
    if (!s->w_expr && (ret = nx_opt_set(s, "w", "iw", 0)) < 0)
        return ret;
    if (!s->h_expr && (ret = nx_opt_set(s, "h", "ih", 0)) < 0)
        return ret;

    // Parsed without a previous expression to fall back on, hence the null argument. A command
    // passes the current string there instead.
    if ((ret = kr_scale_parse_expr(ctx, nullptr, &s->w_pexpr, "width", s->w_expr)) < 0 ||
        (ret = kr_scale_parse_expr(ctx, nullptr, &s->h_pexpr, "height", s->h_expr)) < 0)
        return ret;

    // Checking the colour options now makes an unsupported choice fail at creation and not at the
    // first frame.
    if ((ret = color_check(ctx, s->in_primaries, 0, pxs_test_primaries, nx_color_primaries_name,
                           "Unsupported input primaries '%s'\n")) < 0 ||
        (ret = color_check(ctx, s->out_primaries, 1, pxs_test_primaries, nx_color_primaries_name,
                           "Unsupported output primaries '%s'\n")) < 0 ||
        (ret = color_check(ctx, s->in_transfer, 0, pxs_test_transfer, nx_color_transfer_name,
                           "Unsupported input transfer '%s'\n")) < 0 ||
        (ret = color_check(ctx, s->out_transfer, 1, pxs_test_transfer, nx_color_transfer_name,
                           "Unsupported output transfer '%s'\n")) < 0 ||
        (ret = color_check(ctx, s->in_color_matrix, 0, pxs_test_colour_matrix, nx_color_space_name,
                           "Unsupported input color matrix '%s'\n")) < 0 ||
        (ret = color_check(ctx, s->out_color_matrix, 1, pxs_test_colour_matrix, nx_color_space_name,
                           "Unsupported output color matrix '%s'\n")) < 0)
        return ret;

    nx_log(ctx, NX_LOG_VERBOSE, "w:%s h:%s flags:'%s' interl:%d\n", s->w_expr, s->h_expr,
           s->flags_str ? s->flags_str : "", s->interlaced);

    // An empty flags string is skipped, which leaves the scaler's own flags as they are.
    if (s->flags_str && *s->flags_str && (ret = nx_opt_set(s->pxs, "pxs_flags", s->flags_str, 0)) < 0)
        return ret;
    // The parameter is forwarded only if the user set it. Because the marker is DBL_MAX, 0 remains
    // usable as a real value.
    if (s->param[0] != kParamUnset && (ret = nx_opt_set_double(s->pxs, "param0", s->param[0], 0)) < 0)
        return ret;
    if (s->param[1] != kParamUnset && (ret = nx_opt_set_double(s->pxs, "param1", s->param[1], 0)) < 0)
        return ret;
    if ((ret = nx_opt_set_int(s->pxs, "src_v_chr_pos", s->in_v_chr_pos, 0)) < 0 ||
        (ret = nx_opt_set_int(s->pxs, "src_h_chr_pos", s->in_h_chr_pos, 0)) < 0 ||
        (ret = nx_opt_set_int(s->pxs, "dst_v_chr_pos", s->out_v_chr_pos, 0)) < 0 ||
        (ret = nx_opt_set_int(s->pxs, "dst_h_chr_pos", s->out_h_chr_pos, 0)) < 0)
        return ret;
    int64_t threads = 0;
    if ((ret = nx_opt_get_int(s->pxs, "threads", 0, &threads)) < 0)
        return ret;
    // Still 0 means that no thread count was given to the scaler directly, so the filter's count
    // applies. A nonzero value set by the user is kept.
    if (!threads && (ret = nx_opt_set_int(s->pxs, "threads", kr_filter_thread_count(ctx), 0)) < 0)
        return ret;

    if (s->uses_ref && (ret = kr_filter_append_input_pad(ctx, &kRefPad)) < 0)
        return ret;
    return 0;
}

void kr_scale_uninit(NXFilterContext *ctx)
{
    KRScaleContext *s = priv_of(ctx);
    nx_expr_free(s->w_pexpr);
    nx_expr_free(s->h_pexpr);
    // Cleared after freeing so that the context holds no dangling expression pointers.
    s->w_pexpr = s->h_pexpr = nullptr;
    kr_framesync_uninit(&s->fs);
    pxs_free_context(&s->pxs);
}

// Builds separate input and output lists for pixel formats, colour matrices and ranges, since the
// two sides may differ when the filter converts between them. Until a list is attached to a config
// it belongs to this function, which has to release it on failure.
int kr_scale_query_formats(const NXFilterContext *ctx, NXFilterFormatsConfig **cfg_in,
                           NXFilterFormatsConfig **cfg_out)
{
    const KRScaleContext *s = priv_of(ctx);
    NXFilterFormats *in_fmts = nullptr, *out_fmts = nullptr;
    int ret = 0;
    // Each known pixel format is tested twice, with 0 as a source and with 1 as a destination, so
    // it may land in either list, both or neither.
    for (const NXPixFmtDescriptor *d = nullptr; (d = nx_pix_fmt_desc_next(d));) {
        const int id = nx_pix_fmt_desc_get_id(d);
        const auto fmt = static_cast<NXPixelFormat>(id);
        if (pxs_test_format(fmt, 0) && (ret = kr_formats_add_value(&in_fmts, id)) < 0)
            break;
        // PAL8 is offered as output whatever the scaler says, because kr_scale_frame produces it
        // by scaling to BGR8 and attaching a fixed palette.
        if ((pxs_test_format(fmt, 1) || fmt == NX_PIX_FMT_PAL8) &&
            (ret = kr_formats_add_value(&out_fmts, id)) < 0)
            break;
    }
    // The loop may stop with both lists partly filled, so both are released.
    if (ret < 0) {
        kr_formats_unref(&in_fmts);
        kr_formats_unref(&out_fmts);
        return ret;
    }
    if ((ret = kr_formats_ref(in_fmts, &cfg_in[0]->formats)) < 0) {
        // The output list is not attached to anything yet, so an early return would leak it.
        kr_formats_unref(&out_fmts);
        return ret;
    }
    if ((ret = kr_formats_ref(out_fmts, &cfg_out[0]->formats)) < 0)
        return ret;

    NXFilterFormats *all = kr_formats_all_color_spaces();
    NXFilterFormats *in_spaces = nullptr, *out_spaces = nullptr;
    // The loop also runs zero times when the full list could not be allocated, and it stops at the
    // first failed addition with ret negative.
    for (unsigned i = 0; all && i < all->nb_formats && ret >= 0; i++) {
        const int csp = all->formats[i];
        if (pxs_test_colour_matrix(csp, 0))
            ret = kr_formats_add_value(&in_spaces, csp);
        // Output matrices are collected only while no output matrix was requested. Otherwise the
        // list is built below from that single value.
        if (ret >= 0 && s->out_color_matrix == NXCOL_SPC_UNSPECIFIED && pxs_test_colour_matrix(csp, 1))
            ret = kr_formats_add_value(&out_spaces, csp);
    }
    kr_formats_unref(&all);
    if (ret < 0) {
        kr_formats_unref(&in_spaces);
        kr_formats_unref(&out_spaces);
        return ret;
    }
    // An explicit matrix leaves one choice, which makes negotiation settle on it for the output
    // link.
    if (s->out_color_matrix != NXCOL_SPC_UNSPECIFIED)
        out_spaces = kr_formats_make_single(s->out_color_matrix);
    if ((ret = kr_formats_ref(in_spaces, &cfg_in[0]->color_spaces)) < 0) {
        kr_formats_unref(&out_spaces);
        return ret;
    }
    if ((ret = kr_formats_ref(out_spaces, &cfg_out[0]->color_spaces)) < 0 ||
        (ret = kr_formats_ref(kr_formats_all_color_ranges(), &cfg_in[0]->color_ranges)) < 0)
        return ret;
    // Range 0 is "auto" and allows all ranges on the output. Any other value is the only one
    // offered.
    NXFilterFormats *out_ranges =
        s->out_range ? kr_formats_make_single(s->out_range) : kr_formats_all_color_ranges();
    if ((ret = kr_formats_ref(out_ranges, &cfg_out[0]->color_ranges)) < 0)
        return ret;

    // When the scaler is set to blend alpha away, the input is limited to straight alpha. If the
    // option cannot be read, alpha modes are left unrestricted.
    int64_t alphablend = 0;
    if (nx_opt_get_int(s->pxs, "alphablend", 0, &alphablend) >= 0 && alphablend)
        return kr_formats_ref(kr_formats_make_single(NX_ALPHA_MODE_STRAIGHT), &cfg_in[0]->alpha_modes);
    return 0;
}

// Evaluates the size, derives the output link's geometry and aspect ratio, and on the first call
// sets up the synchroniser. It runs again in mid-stream from kr_scale_on_event and kr_scale_frame,
// so it must cope with being repeated.
int kr_scale_config_output(NXFilterLink *outlink)
{
    NXFilterContext *ctx = outlink->src;
    KRScaleContext *s = priv_of(ctx);
    NXFilterLink *inlink = ctx->inputs[0];
    NXFilterLink *reflink = ctx->nb_inputs > 1 ? ctx->inputs[1] : nullptr;
    int ret;

    if (s->uses_ref && !reflink) {
        // Only a command can bring reference variables to an instance
        // created without the "ref" input.
        nx_log(ctx, NX_LOG_ERROR, "Reference variables need the \"ref\" input, which this instance does not have.\n");
        return NXERROR(EINVAL);
    }

    int w = 0, h = 0;
    if ((ret = kr_scale_eval_size(ctx, inlink, outlink, reflink, &w, &h)) < 0)
        return ret;
    int ow = w, oh = h;
    // With reset_sar the pixels become square, so the width has to absorb the old aspect ratio: a
    // 2:1 input gives a factor of 2.0. An unset ratio, with 0 in either term, counts as 1.0.
    const double w_adj = s->reset_sar && inlink->sample_aspect_ratio.num && inlink->sample_aspect_ratio.den
                             ? static_cast<double>(inlink->sample_aspect_ratio.num) / inlink->sample_aspect_ratio.den
                             : 1.0;
    if ((ret = kr_scale_adjust_dimensions(inlink, &ow, &oh, s->force_original_aspect_ratio,
                                          s->force_divisible_by, w_adj)) < 0)
        return ret;
    // The aspect-ratio products below are taken in int.
    if (static_cast<int64_t>(inlink->w) * oh > INT_MAX || static_cast<int64_t>(ow) * inlink->h > INT_MAX) {
        nx_log(ctx, NX_LOG_ERROR, "Rescaled value for width or height is too big.\n");
        return NXERROR(EINVAL);
    }
    // The stored size is the evaluated one, before the aspect-ratio adjustment. When
    // kr_scale_frame later freezes the expressions to it, the adjustment is applied afresh to the
    // new input. Nothing is stored until the checks have passed, so a failure leaves the former
    // size in place.
    s->w = w;
    s->h = h;
    outlink->w = ow;
    outlink->h = oh;

    // Without reset_sar the display shape is kept by changing the pixel shape. Scaling 1920x1080
    // with square pixels to 960x1080 gives (1080*1920):(960*1080), or 2:1. A ratio whose numerator
    // is 0 is unknown and is copied unchanged.
    if (s->reset_sar)
        outlink->sample_aspect_ratio = NXRational{1, 1};
    else if (inlink->sample_aspect_ratio.num)
        outlink->sample_aspect_ratio =
            nx_mul_q(NXRational{oh * inlink->w, ow * inlink->h}, inlink->sample_aspect_ratio);
    else
        outlink->sample_aspect_ratio = inlink->sample_aspect_ratio;

    char *flags = nullptr;
    nx_opt_get(s->pxs, "pxs_flags", 0, &flags);
    nx_log(ctx, NX_LOG_VERBOSE,
           "w:%d h:%d fmt:%s csp:%s range:%s sar:%d/%d -> w:%d h:%d fmt:%s csp:%s range:%s sar:%d/%d flags:%s\n",
           inlink->w, inlink->h, nx_get_pix_fmt_name(inlink->format), nx_color_space_name(inlink->colorspace),
           nx_color_range_name(inlink->color_range), inlink->sample_aspect_ratio.num,
           inlink->sample_aspect_ratio.den, outlink->w, outlink->h, nx_get_pix_fmt_name(outlink->format),
           nx_color_space_name(outlink->colorspace), nx_color_range_name(outlink->color_range),
           outlink->sample_aspect_ratio.num, outlink->sample_aspect_ratio.den, flags ? flags : "");
    nx_free(flags);

    // Side data on the link that describes the old size or colours would be wrong downstream. The
    // colour test here compares options, as there is no frame yet; kr_scale_frame repeats it with
    // the real tags.
    int props = 0;
    if (outlink->w != inlink->w || outlink->h != inlink->h)
        props |= NX_SIDE_DATA_PROP_SIZE_DEPENDENT;
    if (s->out_primaries != s->in_primaries || s->out_transfer != s->in_transfer)
        props |= NX_SIDE_DATA_PROP_COLOR_DEPENDENT;
    if (props)
        nx_frame_side_data_remove_by_props(&outlink->side_data, &outlink->nb_side_data, props);

    // The synchroniser is set up once: rebuilding it on a reconfiguration
    // in the middle of the stream would free the frames it holds, the
    // reference frame in use among them.
    if (s->fs.in)
        return 0;
    if ((ret = kr_framesync_init(&s->fs, ctx, ctx->nb_inputs)) < 0)
        return ret;
    // The callback and the per-input settings must be in place before kr_framesync_configure,
    // which is called last.
    s->fs.on_event = kr_scale_on_event;
    s->fs.in[0].time_base = inlink->time_base;
    s->fs.in[0].sync = 1;
    s->fs.in[0].before = KR_FRAMESYNC_EXT_STOP;
    s->fs.in[0].after = KR_FRAMESYNC_EXT_STOP;
    // Only the main input has a nonzero sync value. The reference is allowed to be absent, and the
    // event callback accepts a null frame for it. The check at the top guarantees that reflink is
    // not null here.
    if (s->uses_ref) {
        s->fs.in[1].time_base = reflink->time_base;
        s->fs.in[1].sync = 0;
        s->fs.in[1].before = KR_FRAMESYNC_EXT_NULL;
        s->fs.in[1].after = KR_FRAMESYNC_EXT_INFINITY;
    }
    ret = kr_framesync_configure(&s->fs);
    // A positive result also means success and is folded to 0 for the caller.
    return ret > 0 ? 0 : ret;
}

int kr_scale_activate(NXFilterContext *ctx)
{
    return kr_framesync_activate(&priv_of(ctx)->fs);
}

// Handles one synchronised set of frames. The main frame is owned here until kr_scale_frame takes
// it over, while the reference stays with the synchroniser and is never freed in this function.
int kr_scale_on_event(KRFrameSync *fs)
{
    NXFilterContext *ctx = fs->parent;
    KRScaleContext *s = priv_of(ctx);
    NXFilterLink *outlink = ctx->outputs[0];
    NXFrame *in = nullptr, *ref = nullptr, *out = nullptr;

    // The last argument asks for ownership of the main frame, which is needed because its tags are
    // modified later. The reference is fetched with 0 and only read.
    int ret = kr_framesync_get_frame(fs, 0, &in, 1);
    if (ret < 0)
        return ret;
    if (s->uses_ref && (ret = kr_framesync_get_frame(fs, 1, &ref, 0)) < 0) {
        nx_frame_free(&in);
        return ret;
    }
    if (!in)
        return NXERROR_BUG;

    if (ref) {
        NXFilterLink *reflink = ctx->inputs[1];
        // The size expressions may depend on the reference video, so a change in its properties
        // calls for a new configuration even if the main input stayed the same.
        if (!frame_matches_link(ref, reflink)) {
            link_take_frame_props(reflink, ref);
            if ((ret = kr_scale_config_output(outlink)) < 0) {
                nx_frame_free(&in);
                return ret;
            }
        }
        if (s->eval_mode == KR_SCALE_EVAL_FRAME) {
            // Stored before kr_scale_frame runs, as that is where a per-frame evaluation may
            // happen. A queued next frame has already been counted by the link and is subtracted.
            s->var_values[KR_SCALE_VAR_REF_N] = frames_before(reflink, fs->in[1].have_next);
            s->var_values[KR_SCALE_VAR_REF_T] = seconds(ref->pts, fs->time_base);
        }
    }

    // No cleanup follows on failure because kr_scale_frame has already released the input.
    if ((ret = kr_scale_frame(ctx->inputs[0], in, &out)) < 0)
        return ret;
    // The timestamp is taken from the synchroniser and converted to the output link's units: 40 in
    // units of 1/1000 becomes 1 in units of 1/25. This also covers a passed-through input frame,
    // which still carries its old timestamp.
    out->pts = nx_rescale_q_rnd(fs->pts, fs->time_base, outlink->time_base,
                                NX_ROUND_NEAR_INF | NX_ROUND_PASS_MINMAX);
    return kr_link_push_frame(outlink, out);
}

// Takes ownership of the input on every path: it is freed, or it is returned as the output when no
// conversion is needed. On failure the output pointer stays null.
int kr_scale_frame(NXFilterLink *link, NXFrame *in, NXFrame **frame_out)
{
    NXFilterContext *ctx = link->dst;
    KRScaleContext *s = priv_of(ctx);
    NXFilterLink *outlink = ctx->outputs[0];
    int ret;
    *frame_out = nullptr;

    bool reconfigure = false;
    if (frame_matches_link(in, link)) {
        // For an unchanged input, a new evaluation is worthwhile only in per-frame mode, and then
        // only if an expression uses the frame number or time, or no valid size has been stored
        // yet.
        reconfigure = s->eval_mode == KR_SCALE_EVAL_FRAME &&
                      (exprs_use_frame_vars(s) || !s->w || !s->h);
    } else {
        reconfigure = true;
        // In init mode the expressions must not be evaluated against the new input. Replacing them
        // with constants, say "1280" and "720", keeps the output size steady while the
        // reconfiguration below still updates the aspect ratio.
        if (s->eval_mode == KR_SCALE_EVAL_INIT) {
            // The expressions become the size reached so far.
            if ((ret = set_decimal(s, "w", s->w)) < 0 || (ret = set_decimal(s, "h", s->h)) < 0 ||
                (ret = kr_scale_parse_expr(ctx, nullptr, &s->w_pexpr, "width", s->w_expr)) < 0 ||
                (ret = kr_scale_parse_expr(ctx, nullptr, &s->h_pexpr, "height", s->h_expr)) < 0) {
                nx_frame_free(&in);
                return ret;
            }
        }
    }
    if (reconfigure) {
        // The variables and the link properties are updated first because kr_scale_config_output
        // evaluates the expressions from them.
        s->var_values[KR_SCALE_VAR_N] = frames_before(link, 0);
        s->var_values[KR_SCALE_VAR_T] = seconds(in->pts, link->time_base);
        link_take_frame_props(link, in);
        if ((ret = kr_scale_config_output(outlink)) < 0) {
            nx_frame_free(&in);
            return ret;
        }
    }

    // Allocated after any reconfiguration, so the buffer has the new output size.
    NXFrame *out = kr_link_get_video_buffer(outlink, outlink->w, outlink->h);
    if (!out) {
        nx_frame_free(&in);
        return NXERROR(ENOMEM);
    }

    // Saved because the interlacing override below is meant for the scaler alone. The original
    // flags are put back on whichever frame is returned.
    const int in_flags = in->flags;
    // The overrides are written into the input frame so that the scaler interprets the source by
    // them. They precede the property copy, so the output inherits them unless an output option
    // replaces them.
    if (s->in_color_matrix != -1)
        in->colorspace = static_cast<NXColorSpace>(s->in_color_matrix);
    if (s->in_primaries != -1)
        in->color_primaries = static_cast<NXColorPrimaries>(s->in_primaries);
    if (s->in_transfer != -1)
        in->color_trc = static_cast<NXColorTransferCharacteristic>(s->in_transfer);
    if (s->in_range)
        in->color_range = static_cast<NXColorRange>(s->in_range);
    if (s->in_chroma_loc)
        in->chroma_location = static_cast<NXChromaLocation>(s->in_chroma_loc);
    // The option has three states: 1 forces interlaced scaling, 0 forces progressive, and -1
    // leaves the frame's own flag in effect.
    if (s->interlaced == 1)
        in->flags |= NX_FRAME_FLAG_INTERLACED;
    else if (s->interlaced == 0)
        in->flags &= ~NX_FRAME_FLAG_INTERLACED;

    if ((ret = nx_frame_copy_props(out, in)) < 0) {
        nx_frame_free(&in);
        nx_frame_free(&out);
        return ret;
    }
    // The copied properties describe the source, so geometry, range, matrix and alpha mode are
    // replaced by those of the output link.
    out->width = outlink->w;
    out->height = outlink->h;
    out->color_range = static_cast<NXColorRange>(outlink->color_range);
    out->colorspace = static_cast<NXColorSpace>(outlink->colorspace);
    out->alpha_mode = static_cast<NXAlphaMode>(outlink->alpha_mode);
    if (s->out_chroma_loc)
        out->chroma_location = static_cast<NXChromaLocation>(s->out_chroma_loc);
    // At -1 the output keeps the input's primaries, including any override made above, so no
    // primaries conversion is requested.
    if (s->out_primaries != -1)
        out->color_primaries = static_cast<NXColorPrimaries>(s->out_primaries);
    if (s->out_transfer != -1)
        out->color_trc = static_cast<NXColorTransferCharacteristic>(s->out_transfer);

    int props = 0;
    // Compares the final tags of the two frames, so it also catches a change that comes from the
    // frame itself and not from an option.
    if (out->width != in->width || out->height != in->height)
        props |= NX_SIDE_DATA_PROP_SIZE_DEPENDENT;
    if (out->color_primaries != in->color_primaries || out->color_trc != in->color_trc)
        props |= NX_SIDE_DATA_PROP_COLOR_DEPENDENT;
    if (props)
        nx_frame_side_data_remove_by_props(&out->side_data, &out->nb_side_data, props);

    // Computed from the frame's own ratio with the same formula as in the configuration, but in 64
    // bits. From 1280x720 to 640x720, 1:1 becomes 921600:460800, which reduces to 2:1.
    if (s->reset_sar)
        out->sample_aspect_ratio = outlink->sample_aspect_ratio;
    else
        nx_reduce(&out->sample_aspect_ratio.num, &out->sample_aspect_ratio.den,
                  static_cast<int64_t>(in->sample_aspect_ratio.num) * outlink->h * link->w,
                  static_cast<int64_t>(outlink->w) * in->sample_aspect_ratio.den * link->h, INT_MAX);

    // If source and destination agree, the input frame is returned without touching its pixels and
    // the unused buffer is freed.
    if (pxs_frames_same_format(out, in)) {
        nx_frame_free(&out);
        in->flags = in_flags;
        *frame_out = in;
        return 0;
    }

    // The scaler is told to write BGR8, whose byte values then serve as indices into the matching
    // systematic palette stored in the second plane. The real format is restored after scaling.
    if (out->format == NX_PIX_FMT_PAL8) {
        out->format = NX_PIX_FMT_BGR8;
        if (out->data[1])
            nx_image_systematic_palette(reinterpret_cast<uint32_t *>(out->data[1]), NX_PIX_FMT_BGR8);
    }
    ret = pxs_scale_frame(s->pxs, out, in);
    nx_frame_free(&in);
    // The flags were copied while the interlacing override was active, so the saved ones are
    // written back.
    out->flags = in_flags;
    out->format = outlink->format;
    if (ret < 0) {
        nx_frame_free(&out);
        return ret;
    }
    *frame_out = out;
    return 0;
}

// Replaces one size expression while the filter is running. An unknown command keeps ENOSYS and is
// logged as a failure as well.
int kr_scale_process_command(NXFilterContext *ctx, const char *cmd, const char *args, char *, int, int)
{
    KRScaleContext *s = priv_of(ctx);
    int ret = NXERROR(ENOSYS);
    // The current string is handed over together with the parsed expression, unlike in init, where
    // no earlier one exists.
    if (!strcmp(cmd, "width") || !strcmp(cmd, "w"))
        ret = kr_scale_parse_expr(ctx, s->w_expr, &s->w_pexpr, "width", args);
    else if (!strcmp(cmd, "height") || !strcmp(cmd, "h"))
        ret = kr_scale_parse_expr(ctx, s->h_expr, &s->h_pexpr, "height", args);
    if (ret < 0)
        nx_log(ctx, NX_LOG_ERROR, "Failed to process command. Continuing with existing parameters.\n");
    return ret;
}

// One input is declared statically, and the dynamic-inputs flag allows init to append the
// reference pad. The formats_kind value must name the union member that is filled in, here
// query_func2.
const NXFilterDescriptor kr_vf_scale = {
    .name = "scale",
    .description = "Scale the input video size and/or convert the image format.",
    .inputs = kInputs,
    .outputs = kOutputs,
    .private_class = &kScaleClass,
    .flags = NXFILTER_FLAG_DYNAMIC_INPUTS,
    .nb_inputs = 1,
    .nb_outputs = 1,
    .formats_kind = KR_FILTER_FORMATS_QUERY_FUNC2,
    .preinit = kr_scale_preinit,
    .init = kr_scale_init,
    .uninit = kr_scale_uninit,
    .formats = {.query_func2 = kr_scale_query_formats},
    .private_size = sizeof(KRScaleContext),
    .process_command = kr_scale_process_command,
    .activate = kr_scale_activate,
};
