// The "overlay" filter: draws the frames of its second input over those of
// its first at a position given by two expressions. The inputs are paired by
// time through a frame synchroniser (main drives, overlay is sampled); the
// blending runs in horizontal slices through one of the blend functions.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "libnxfilter/allfilters.h"
#include "libnxfilter/drawutils.h"
#include "libnxfilter/filter_internal.h"
#include "libnxfilter/formats.h"
#include "libnxfilter/overlay.h"
#include "libnxutil/error.h"
#include "libnxutil/eval.h"
#include "libnxutil/imgutils.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/opt.h"
#include "libnxutil/pixdesc.h"
#include "libnxutil/utils.h"

// Draws one video over another by blending into a writable copy or reference of the main frame,
// which is then sent on as the output. Negotiation restricts the overlay to formats with alpha,
// and link configuration stores pixel steps, chroma shifts and the expression variables in the
// shared context. The main input has to be configured before the overlay, since the overlay's
// setup may already compute a position from the main size and chroma shifts. After that,
// activation drives the synchroniser, which calls the blend function for each event. The position
// is computed either per frame or only at setup and on commands.
int kr_overlay_preinit(NXFilterContext *ctx);
int kr_overlay_init(NXFilterContext *ctx);
void kr_overlay_uninit(NXFilterContext *ctx);
int kr_overlay_query_formats(const NXFilterContext *ctx, NXFilterFormatsConfig **cfg_in,
                             NXFilterFormatsConfig **cfg_out);
int kr_overlay_config_input_main(NXFilterLink *inlink);
int kr_overlay_config_input_overlay(NXFilterLink *inlink);
int kr_overlay_config_output(NXFilterLink *outlink);
int kr_overlay_activate(NXFilterContext *ctx);
int kr_overlay_blend_frame(KRFrameSync *fs);
void kr_overlay_eval_position(KROverlayContext *s);
int kr_overlay_process_command(NXFilterContext *ctx, const char *cmd, const char *arg, char *res,
                               int res_len, int flags);
void *kr_overlay_child_next(void *obj, void *prev);

namespace {

// Names for the slots of var_values, so the order has to agree with the KR_OVERLAY_VAR_* indices.
// Sizes have a long and a short name, each with a slot of its own, which is why the code stores
// them in pairs.
const char *const kVarNames[] = {"main_w", "W", "main_h", "H", "overlay_w", "w", "overlay_h", "h",
                                 "hsub", "vsub", "x", "y", "n", "t", nullptr};

// Init mode computes the position at configuration and again after a command; frame mode does it
// before each blend.
enum { EVAL_MODE_INIT, EVAL_MODE_FRAME };

#define OFF(x) static_cast<int>(offsetof(KROverlayContext, x))
constexpr int kFV = NX_OPT_FLAG_FILTERING_PARAM | NX_OPT_FLAG_VIDEO_PARAM;
// Only x and y carry the runtime flag, and they are the two names kr_overlay_process_command
// accepts.
constexpr int kTFV = kFV | NX_OPT_FLAG_RUNTIME_PARAM;

// Options with an fs. offset are written straight into the embedded synchroniser. The string in
// the last column ties named constants to their option, so "auto" can appear under both "format"
// and "alpha_mode".
const NXOption kOverlayOptions[] = {
    {"x", "set the x expression", OFF(x_expr), NX_OPT_TYPE_STRING, {.str = "0"}, 0, 0, kTFV, nullptr},
    {"y", "set the y expression", OFF(y_expr), NX_OPT_TYPE_STRING, {.str = "0"}, 0, 0, kTFV, nullptr},
    {"eof_action", "Action to take when encountering EOF from secondary input ", OFF(fs.opt_eof_action), NX_OPT_TYPE_INT, {.i64 = KR_FRAMESYNC_EOF_REPEAT}, KR_FRAMESYNC_EOF_REPEAT, KR_FRAMESYNC_EOF_PASS, kFV, "eof_action"},
    {"repeat", "Repeat the previous frame.", 0, NX_OPT_TYPE_CONST, {.i64 = KR_FRAMESYNC_EOF_REPEAT}, 0, 0, kFV, "eof_action"},
    {"endall", "End both streams.", 0, NX_OPT_TYPE_CONST, {.i64 = KR_FRAMESYNC_EOF_ENDALL}, 0, 0, kFV, "eof_action"},
    {"pass", "Pass through the main input.", 0, NX_OPT_TYPE_CONST, {.i64 = KR_FRAMESYNC_EOF_PASS}, 0, 0, kFV, "eof_action"},
    {"eval", "specify when to evaluate expressions", OFF(eval), NX_OPT_TYPE_INT, {.i64 = EVAL_MODE_FRAME}, 0, 1, kFV, "eval"},
    {"init", "eval expressions once during initialization", 0, NX_OPT_TYPE_CONST, {.i64 = EVAL_MODE_INIT}, 0, 0, kFV, "eval"},
    {"frame", "eval expressions per-frame", 0, NX_OPT_TYPE_CONST, {.i64 = EVAL_MODE_FRAME}, 0, 0, kFV, "eval"},
    {"shortest", "force termination when the shortest input terminates", OFF(fs.opt_shortest), NX_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, kFV, nullptr},
    {"format", "set output format", OFF(format), NX_OPT_TYPE_INT, {.i64 = KR_OVERLAY_FORMAT_YUV420}, 0, KR_OVERLAY_FORMAT_AUTO, kFV, "format"},
    {"yuv420", "", 0, NX_OPT_TYPE_CONST, {.i64 = KR_OVERLAY_FORMAT_YUV420}, 0, 0, kFV, "format"},
    {"yuv420p10", "", 0, NX_OPT_TYPE_CONST, {.i64 = KR_OVERLAY_FORMAT_YUV420P10}, 0, 0, kFV, "format"},
    {"yuv422", "", 0, NX_OPT_TYPE_CONST, {.i64 = KR_OVERLAY_FORMAT_YUV422}, 0, 0, kFV, "format"},
    {"yuv422p10", "", 0, NX_OPT_TYPE_CONST, {.i64 = KR_OVERLAY_FORMAT_YUV422P10}, 0, 0, kFV, "format"},
    {"yuv444", "", 0, NX_OPT_TYPE_CONST, {.i64 = KR_OVERLAY_FORMAT_YUV444}, 0, 0, kFV, "format"},
    {"yuv444p10", "", 0, NX_OPT_TYPE_CONST, {.i64 = KR_OVERLAY_FORMAT_YUV444P10}, 0, 0, kFV, "format"},
    {"rgb", "", 0, NX_OPT_TYPE_CONST, {.i64 = KR_OVERLAY_FORMAT_RGB}, 0, 0, kFV, "format"},
    {"gbrp", "", 0, NX_OPT_TYPE_CONST, {.i64 = KR_OVERLAY_FORMAT_GBRP}, 0, 0, kFV, "format"},
    {"auto", "", 0, NX_OPT_TYPE_CONST, {.i64 = KR_OVERLAY_FORMAT_AUTO}, 0, 0, kFV, "format"},
    {"repeatlast", "repeat overlay of the last overlay frame", OFF(fs.opt_repeatlast), NX_OPT_TYPE_BOOL, {.i64 = 1}, 0, 1, kFV, nullptr},
    {"alpha", "alpha format", OFF(alpha), NX_OPT_TYPE_INT, {.i64 = NX_ALPHA_MODE_UNSPECIFIED}, 0, 2, kFV, "alpha_mode"},
    {"auto", "", 0, NX_OPT_TYPE_CONST, {.i64 = NX_ALPHA_MODE_UNSPECIFIED}, 0, 0, kFV, "alpha_mode"},
    {"unknown", "", 0, NX_OPT_TYPE_CONST, {.i64 = NX_ALPHA_MODE_UNSPECIFIED}, 0, 0, kFV, "alpha_mode"},
    {"straight", "", 0, NX_OPT_TYPE_CONST, {.i64 = NX_ALPHA_MODE_STRAIGHT}, 0, 0, kFV, "alpha_mode"},
    {"premultiplied", "", 0, NX_OPT_TYPE_CONST, {.i64 = NX_ALPHA_MODE_PREMULTIPLIED}, 0, 0, kFV, "alpha_mode"},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const NXClass kOverlayClass = {
    .class_name = "overlay",
    .item_name = nx_default_item_name,
    .option = kOverlayOptions,
    .category = NX_CLASS_CATEGORY_FILTER,
    .child_next = kr_overlay_child_next,
    .child_class_iterate = kr_framesync_child_class_iterate,
};

// The index of a pad is used throughout: 0 is the main picture, 1 the overlay. Neither has a frame
// callback, because frames are drawn in through activate.
const NXFilterPad kInputs[] = {
    {"main", NXMEDIA_TYPE_VIDEO, 0, {nullptr}, nullptr, nullptr, kr_overlay_config_input_main},
    {"overlay", NXMEDIA_TYPE_VIDEO, 0, {nullptr}, nullptr, nullptr, kr_overlay_config_input_overlay},
};
const NXFilterPad kOutputs[] = {
    {"default", NXMEDIA_TYPE_VIDEO, 0, {nullptr}, nullptr, nullptr, kr_overlay_config_output},
};

// Serves two purposes: the candidates when the format option is "auto", and the test for whether
// the main picture has alpha. An entry added here also needs a case in kr_overlay_format_class, or
// auto mode gets class -1 for it.
constexpr NXPixelFormat kAlphaFormats[] = {
    NX_PIX_FMT_YUVA420P, NX_PIX_FMT_YUVA422P, NX_PIX_FMT_YUVA444P, NX_PIX_FMT_YUVA420P10LE,
    NX_PIX_FMT_YUVA422P10LE, NX_PIX_FMT_YUVA444P10LE, NX_PIX_FMT_ARGB, NX_PIX_FMT_ABGR,
    NX_PIX_FMT_RGBA, NX_PIX_FMT_BGRA, NX_PIX_FMT_GBRAP, NX_PIX_FMT_NONE,
};

// The array sizes include the NONE terminator; the RGB row fills both completely.
struct FormatLists {
    // Shared by the main input and the output.
    NXPixelFormat main[7];
    // Holds only formats with alpha, as the overlay's own alpha controls the blend.
    NXPixelFormat overlay[5];
};
// Indexed by the format option, so the rows must stay in the order of the KR_OVERLAY_FORMAT_*
// values from YUV420 to GBRP. AUTO has no row and is dealt with before the lookup.
constexpr FormatLists kFormatLists[8] = {
    {{NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUVJ420P, NX_PIX_FMT_YUVA420P, NX_PIX_FMT_NV12, NX_PIX_FMT_NV21, NX_PIX_FMT_NONE},
     {NX_PIX_FMT_YUVA420P, NX_PIX_FMT_NONE}},
    {{NX_PIX_FMT_YUV420P10LE, NX_PIX_FMT_YUVA420P10LE, NX_PIX_FMT_NONE}, {NX_PIX_FMT_YUVA420P10LE, NX_PIX_FMT_NONE}},
    {{NX_PIX_FMT_YUV422P, NX_PIX_FMT_YUVJ422P, NX_PIX_FMT_YUVA422P, NX_PIX_FMT_NONE}, {NX_PIX_FMT_YUVA422P, NX_PIX_FMT_NONE}},
    {{NX_PIX_FMT_YUV422P10LE, NX_PIX_FMT_YUVA422P10LE, NX_PIX_FMT_NONE}, {NX_PIX_FMT_YUVA422P10LE, NX_PIX_FMT_NONE}},
    {{NX_PIX_FMT_YUV444P, NX_PIX_FMT_YUVJ444P, NX_PIX_FMT_YUVA444P, NX_PIX_FMT_NONE}, {NX_PIX_FMT_YUVA444P, NX_PIX_FMT_NONE}},
    {{NX_PIX_FMT_YUV444P10LE, NX_PIX_FMT_YUVA444P10LE, NX_PIX_FMT_NONE}, {NX_PIX_FMT_YUVA444P10LE, NX_PIX_FMT_NONE}},
    {{NX_PIX_FMT_ARGB, NX_PIX_FMT_RGBA, NX_PIX_FMT_ABGR, NX_PIX_FMT_BGRA, NX_PIX_FMT_RGB24, NX_PIX_FMT_BGR24, NX_PIX_FMT_NONE},
     {NX_PIX_FMT_ARGB, NX_PIX_FMT_RGBA, NX_PIX_FMT_ABGR, NX_PIX_FMT_BGRA, NX_PIX_FMT_NONE}},
    {{NX_PIX_FMT_GBRP, NX_PIX_FMT_GBRAP, NX_PIX_FMT_NONE}, {NX_PIX_FMT_GBRAP, NX_PIX_FMT_NONE}},
};

// A position from its expression value: NaN gives INT_MAX, values beyond
// the 32-bit range INT_MIN, others are truncated and put on the chroma grid.
int position_from_double(double v, int sub)
{
    // Has to come before the range test, which NaN would also fail. Both marker values lie outside
    // any picture: INT_MAX is never less than the main size, and INT_MIN plus the overlay size
    // stays negative, so nothing is drawn.
    if (std::isnan(v))
        return INT_MAX;
    // The bounds lie one beyond the int range because truncation comes afterwards: 2147483647.5
    // still fits once its fraction is cut.
    if (!(v > -2147483649.0 && v < 2147483648.0))
        return INT_MIN;
    const int i = static_cast<int>(v);
    // Clearing the low bits rounds down, also for negatives: with sub 1, 7.9 becomes 7 and then 6,
    // while -3 becomes -4. The work is done on unsigned to keep the mask well defined.
    return static_cast<int>(static_cast<unsigned>(i) & ~((1u << sub) - 1));
}

// Swaps in a new expression only once it has parsed. On failure the old one is put back, so a bad
// command leaves the overlay where it was.
int set_expr(NXExpr **pexpr, const char *expr, const char *option, void *log_ctx)
{
    NXExpr *old = *pexpr;
    const int ret = nx_expr_parse(pexpr, expr, kVarNames, nullptr, nullptr, nullptr, nullptr, 0,
                                  log_ctx);
    if (ret < 0) {
        nx_log(log_ctx, NX_LOG_ERROR, "Error when evaluating the expression '%s' for %s\n", expr,
               option);
        *pexpr = old;
        return ret;
    }
    nx_expr_free(old);
    return 0;
}

// The list must end in NX_PIX_FMT_NONE; there is no other bound.
bool in_list(int fmt, const NXPixelFormat *list)
{
    for (; *list != NX_PIX_FMT_NONE; list++)
        if (*list == fmt)
            return true;
    return false;
}

} // namespace

// The synchroniser is the only child object: it is returned for the first call, and any non-null
// prev ends the iteration.
void *kr_overlay_child_next(void *obj, void *prev)
{
    auto *s = static_cast<KROverlayContext *>(obj);
    return prev ? nullptr : &s->fs;
}

// Maps a format to its blend class for auto mode, where the option itself does not name one. It
// covers exactly the entries of kAlphaFormats; anything else gives -1.
int kr_overlay_format_class(int main_pix_fmt)
{
    switch (main_pix_fmt) {
    case NX_PIX_FMT_YUVA420P: return KR_OVERLAY_FORMAT_YUV420;
    case NX_PIX_FMT_YUVA420P10LE: return KR_OVERLAY_FORMAT_YUV420P10;
    case NX_PIX_FMT_YUVA422P: return KR_OVERLAY_FORMAT_YUV422;
    case NX_PIX_FMT_YUVA422P10LE: return KR_OVERLAY_FORMAT_YUV422P10;
    case NX_PIX_FMT_YUVA444P: return KR_OVERLAY_FORMAT_YUV444;
    case NX_PIX_FMT_YUVA444P10LE: return KR_OVERLAY_FORMAT_YUV444P10;
    case NX_PIX_FMT_ARGB:
    case NX_PIX_FMT_RGBA:
    case NX_PIX_FMT_ABGR:
    case NX_PIX_FMT_BGRA: return KR_OVERLAY_FORMAT_RGB;
    case NX_PIX_FMT_GBRAP: return KR_OVERLAY_FORMAT_GBRP;
    default: return -1;
    }
}

int kr_overlay_preinit(NXFilterContext *ctx)
{
    auto *s = static_cast<KROverlayContext *>(ctx->priv);
    kr_framesync_preinit(&s->fs);
    return 0;
}

// Registers the callback through which the synchroniser reaches the blending; nothing else in the
// filter calls it.
int kr_overlay_init(NXFilterContext *ctx)
{
    auto *s = static_cast<KROverlayContext *>(ctx->priv);
    s->fs.on_event = kr_overlay_blend_frame;
    return 0;
}

void kr_overlay_uninit(NXFilterContext *ctx)
{
    auto *s = static_cast<KROverlayContext *>(ctx->priv);
    kr_framesync_uninit(&s->fs);
    nx_expr_free(s->x_pexpr);
    nx_expr_free(s->y_pexpr);
    // Cleared so that the null checks in kr_overlay_process_command do not see freed expressions.
    s->x_pexpr = s->y_pexpr = nullptr;
}

int kr_overlay_query_formats(const NXFilterContext *ctx, NXFilterFormatsConfig **cfg_in,
                             NXFilterFormatsConfig **cfg_out)
{
    const auto *s = static_cast<const KROverlayContext *>(ctx->priv);
    int ret;
    // A non-zero alpha option narrows the overlay input to that one mode. The main input is not
    // affected.
    if (s->alpha && (ret = kr_formats_ref(kr_formats_make_single(s->alpha), &cfg_in[1]->alpha_modes)) < 0)
        return ret;
    // One common list for all links makes main, overlay and output agree on a single alpha format.
    if (s->format == KR_OVERLAY_FORMAT_AUTO)
        return kr_set_common_pixel_formats_cfg_array(ctx, cfg_in, cfg_out, kAlphaFormats);
    if (s->format < 0 || s->format > KR_OVERLAY_FORMAT_GBRP)
        return NXERROR(EINVAL);
    const FormatLists &l = kFormatLists[s->format];
    // The same list object is referenced from the main input and the output, so both settle on one
    // format. The blend needs this because it draws into the main frame and sends that on. The
    // overlay gets a list of its own: with yuv420 the main picture may be NV12 while the overlay
    // is YUVA420P.
    NXFilterFormats *main = kr_formats_make_pixel_format_list(l.main);
    if ((ret = kr_formats_ref(main, &cfg_in[0]->formats)) < 0)
        return ret;
    if ((ret = kr_formats_ref(main, &cfg_out[0]->formats)) < 0)
        return ret;
    return kr_formats_ref(kr_formats_make_pixel_format_list(l.overlay), &cfg_in[1]->formats);
}

int kr_overlay_config_input_main(NXFilterLink *inlink)
{
    auto *s = static_cast<KROverlayContext *>(inlink->dst->priv);
    s->main_desc = nx_pix_fmt_desc_get(inlink->format);
    if (!s->main_desc)
        return NXERROR_BUG;
    nx_image_fill_max_pixsteps(s->main_pix_step, nullptr, s->main_desc);
    // Kept as shifts, unlike the hsub and vsub expression variables, which are factors.
    s->hsub = s->main_desc->log2_chroma_w;
    s->vsub = s->main_desc->log2_chroma_h;
    kr_rgba_component_map(s->main_rgba_map, inlink->format);
    s->main_has_alpha = in_list(inlink->format, kAlphaFormats);
    return 0;
}

// Reads and updates var_values, then stores the rounded position in s->x and s->y. Both
// expressions must have been parsed, and the size variables filled in.
void kr_overlay_eval_position(KROverlayContext *s)
{
    double *v = s->var_values;
    // For x = "y+10" and y = "20", this first pass still sees the old y, NaN after configuration.
    // y then becomes 20 and the second pass gives x = 30. An expression for y that uses x sees the
    // first-pass value.
    v[KR_OVERLAY_VAR_X] = nx_expr_eval(s->x_pexpr, v, nullptr);
    v[KR_OVERLAY_VAR_Y] = nx_expr_eval(s->y_pexpr, v, nullptr);
    // Once more, as x may use y.
    v[KR_OVERLAY_VAR_X] = nx_expr_eval(s->x_pexpr, v, nullptr);
    // The grid is that of the main picture, as its chroma planes are the ones drawn into.
    s->x = position_from_double(v[KR_OVERLAY_VAR_X], s->hsub);
    s->y = position_from_double(v[KR_OVERLAY_VAR_Y], s->vsub);
}

int kr_overlay_config_input_overlay(NXFilterLink *inlink)
{
    NXFilterContext *ctx = inlink->dst;
    auto *s = static_cast<KROverlayContext *>(ctx->priv);
    const NXFilterLink *mainlink = ctx->inputs[0];
    const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(inlink->format);
    if (!desc)
        return NXERROR_BUG;
    nx_image_fill_max_pixsteps(s->overlay_pix_step, nullptr, desc);

    double *v = s->var_values;
    v[KR_OVERLAY_VAR_MAIN_W] = v[KR_OVERLAY_VAR_MW] = mainlink->w;
    v[KR_OVERLAY_VAR_MAIN_H] = v[KR_OVERLAY_VAR_MH] = mainlink->h;
    v[KR_OVERLAY_VAR_OVERLAY_W] = v[KR_OVERLAY_VAR_OW] = inlink->w;
    v[KR_OVERLAY_VAR_OVERLAY_H] = v[KR_OVERLAY_VAR_OH] = inlink->h;
    // A factor taken from the overlay's format: a shift of 1 gives 2.
    v[KR_OVERLAY_VAR_HSUB] = 1 << desc->log2_chroma_w;
    v[KR_OVERLAY_VAR_VSUB] = 1 << desc->log2_chroma_h;
    // Undefined until evaluated. In init mode t stays NaN, so a position such as x = "t" comes out
    // as NaN and the overlay is not drawn.
    v[KR_OVERLAY_VAR_X] = v[KR_OVERLAY_VAR_Y] = NAN;
    v[KR_OVERLAY_VAR_N] = 0;
    v[KR_OVERLAY_VAR_T] = NAN;

    int ret;
    // Parsing comes before the evaluation below and replaces expressions from an earlier
    // configuration.
    if ((ret = set_expr(&s->x_pexpr, s->x_expr, "x", ctx)) < 0 ||
        (ret = set_expr(&s->y_pexpr, s->y_expr, "y", ctx)) < 0)
        return ret;

    kr_rgba_component_map(s->overlay_rgba_map, inlink->format);

    // In frame mode the position waits for the first frame, when n and t are known.
    if (s->eval == EVAL_MODE_INIT) {
        kr_overlay_eval_position(s);
        nx_log(ctx, NX_LOG_VERBOSE, "x:%f xi:%d y:%f yi:%d\n", v[KR_OVERLAY_VAR_X], s->x,
               v[KR_OVERLAY_VAR_Y], s->y);
    }
    nx_log(ctx, NX_LOG_VERBOSE, "main w:%d h:%d fmt:%s overlay w:%d h:%d fmt:%s\n", mainlink->w,
           mainlink->h, nx_get_pix_fmt_name(mainlink->format), inlink->w, inlink->h,
           nx_get_pix_fmt_name(inlink->format));
    return 0;
}

int kr_overlay_config_output(NXFilterLink *outlink)
{
    NXFilterContext *ctx = outlink->src;
    auto *s = static_cast<KROverlayContext *>(ctx->priv);
    // A new configuration picks its time base afresh from the links.
    kr_framesync_uninit(&s->fs);
    s->fs.time_base = NXRational{0, 0};
    int ret = kr_framesync_init_dualinput(&s->fs, ctx);
    if (ret < 0)
        return ret;
    // The output takes its size and time base from the main input, so overlay parts beyond its
    // edges are not shown. These are set before the synchroniser is configured.
    outlink->w = ctx->inputs[0]->w;
    outlink->h = ctx->inputs[0]->h;
    outlink->time_base = ctx->inputs[0]->time_base;
    return kr_framesync_configure(&s->fs);
}

int kr_overlay_activate(NXFilterContext *ctx)
{
    auto *s = static_cast<KROverlayContext *>(ctx->priv);
    return kr_framesync_activate(&s->fs);
}

// Runs once per synchroniser event. The main frame is pushed on every path after it has been
// fetched, drawn on or not; second is only read and is not freed here.
int kr_overlay_blend_frame(KRFrameSync *fs)
{
    NXFilterContext *ctx = fs->parent;
    auto *s = static_cast<KROverlayContext *>(ctx->priv);
    NXFilterLink *inlink = ctx->inputs[0];
    NXFilterLink *outlink = ctx->outputs[0];
    NXFrame *mainpic = nullptr, *second = nullptr;
    int ret = kr_framesync_dualinput_get_writable(fs, &mainpic, &second);
    if (ret < 0)
        return ret;
    // No overlay picture for this moment, so the main frame goes out as it is.
    if (!second)
        return kr_link_push_frame(outlink, mainpic);
    // The blend functions read the planes the negotiated formats have.
    if (mainpic->format != outlink->format || second->format != ctx->inputs[1]->format)
        return kr_link_push_frame(outlink, mainpic);

    if (s->eval == EVAL_MODE_FRAME) {
        double *v = s->var_values;
        // Init mode skips this block and keeps the position it already has.
        v[KR_OVERLAY_VAR_N] = static_cast<double>(inlink->frames_out);
        // Seconds from the timestamp: pts 90 in a 1/30 time base gives 3. Without a timestamp t is
        // NaN.
        v[KR_OVERLAY_VAR_T] = mainpic->pts == NX_NOPTS_VALUE
                                  ? NAN
                                  : mainpic->pts * (static_cast<double>(inlink->time_base.num) /
                                                    inlink->time_base.den);
        // Sizes come from the frames themselves, replacing the link sizes stored at configuration.
        v[KR_OVERLAY_VAR_OVERLAY_W] = v[KR_OVERLAY_VAR_OW] = second->width;
        v[KR_OVERLAY_VAR_OVERLAY_H] = v[KR_OVERLAY_VAR_OH] = second->height;
        v[KR_OVERLAY_VAR_MAIN_W] = v[KR_OVERLAY_VAR_MW] = mainpic->width;
        v[KR_OVERLAY_VAR_MAIN_H] = v[KR_OVERLAY_VAR_MH] = mainpic->height;
        kr_overlay_eval_position(s);
        nx_log(ctx, NX_LOG_DEBUG, "n:%f t:%f x:%f xi:%d y:%f yi:%d\n", v[KR_OVERLAY_VAR_N],
               v[KR_OVERLAY_VAR_T], v[KR_OVERLAY_VAR_X], s->x, v[KR_OVERLAY_VAR_Y], s->y);
    }

    // 64-bit, as the sums below would overflow an int when the position is INT_MAX.
    const int64_t x = s->x, y = s->y;
    const int64_t ow = second->width, oh = second->height;
    const int64_t mw = mainpic->width, mh = mainpic->height;
    // Skips overlays lying fully outside. An overlay that just touches the left or top edge, such
    // as x = -ow, still passes with nothing visible.
    if (x < mw && x + ow >= 0 && y < mh && y + oh >= 0) {
        const int cls = s->format == KR_OVERLAY_FORMAT_AUTO ? kr_overlay_format_class(outlink->format)
                                                            : s->format;
        // An unspecified alpha mode on the main input counts as straight; for the overlay only an
        // explicit premultiplied mode counts as premultiplied.
        const bool straight = s->main_has_alpha && inlink->alpha_mode != NX_ALPHA_MODE_PREMULTIPLIED;
        const bool pm = ctx->inputs[1]->alpha_mode == NX_ALPHA_MODE_PREMULTIPLIED;
        // Chosen anew for each drawn frame, before kr_overlay_init_x86 gets the context. The null
        // test comes after both; without a function the main frame goes out undrawn.
        s->blend_slice = kr_overlay_choose_slice(cls, s->main_has_alpha, straight, pm);
        kr_overlay_init_x86(ctx);
        if (s->blend_slice) {
            // The number of visible rows, so that jobs are not split finer than that. With mh 100,
            // oh 40 and y 80 it is min(120, 40, 100, 20) = 20; with y -30 it is 10. At y = -oh it
            // would be 0, and the lower bound of 1 keeps the job count positive.
            const int64_t rows = std::max<int64_t>(1, std::min({y + oh, std::min(oh, mh), mh - y}));
            const int jobs = static_cast<int>(std::min<int64_t>(rows, kr_filter_thread_count(ctx)));
            // On the stack, so the slices have to be finished when the call returns; the push
            // below relies on that as well.
            KROverlayBlendArgs args = {mainpic, second};
            kr_filter_execute_slices(ctx, s->blend_slice, &args, nullptr, jobs);
        }
    }
    return kr_link_push_frame(outlink, mainpic);
}

// Replaces one expression at run time; other commands get ENOSYS.
int kr_overlay_process_command(NXFilterContext *ctx, const char *cmd, const char *arg, char *,
                               int, int)
{
    auto *s = static_cast<KROverlayContext *>(ctx->priv);
    NXExpr **target;
    if (!strcmp(cmd, "x"))
        target = &s->x_pexpr;
    else if (!strcmp(cmd, "y"))
        target = &s->y_pexpr;
    else
        return NXERROR(ENOSYS);
    // A null argument is passed to the parser as an empty expression.
    const int ret = set_expr(target, arg ? arg : "", cmd, ctx);
    if (ret < 0)
        return ret;
    // In init mode no frame would recompute the position, so it is done here, with the variables
    // left from configuration. The null checks cover a command that arrives before both
    // expressions exist. In frame mode the next blend picks up the change.
    if (s->eval == EVAL_MODE_INIT && s->x_pexpr && s->y_pexpr) {
        kr_overlay_eval_position(s);
        nx_log(ctx, NX_LOG_VERBOSE, "x:%f xi:%d y:%f yi:%d\n", s->var_values[KR_OVERLAY_VAR_X],
               s->x, s->var_values[KR_OVERLAY_VAR_Y], s->y);
    }
    return 0;
}

const NXFilterDescriptor kr_vf_overlay = {
    .name = "overlay",
    .description = "Overlay a video source on top of the input.",
    .inputs = kInputs,
    .outputs = kOutputs,
    .private_class = &kOverlayClass,
    .flags = NXFILTER_FLAG_SLICE_THREADS | NXFILTER_FLAG_SUPPORT_TIMELINE_INTERNAL,
    .nb_inputs = 2,
    .nb_outputs = 1,
    .formats_kind = KR_FILTER_FORMATS_QUERY_FUNC2,
    .preinit = kr_overlay_preinit,
    .init = kr_overlay_init,
    .uninit = kr_overlay_uninit,
    .formats = {.query_func2 = kr_overlay_query_formats},
    .private_size = sizeof(KROverlayContext),
    .process_command = kr_overlay_process_command,
    .activate = kr_overlay_activate,
};
