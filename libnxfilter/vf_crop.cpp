// The "crop" filter: passes on a rectangle of each frame by moving the plane
// pointers (or, for hardware frames, the crop fields); no pixel is copied.
// The size is evaluated per configuration, the position per frame.
#include <climits>
#include <cmath>
#include <cstring>

#include "libnxfilter/allfilters.h"
#include "libnxfilter/expr_int.h"
#include "libnxfilter/filter_internal.h"
#include "libnxfilter/formats.h"
#include "libnxutil/error.h"
#include "libnxutil/eval.h"
#include "libnxutil/imgutils.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/opt.h"
#include "libnxutil/pixdesc.h"
#include "libnxutil/rational.h"
#include "libnxutil/utils.h"

// Narrows frames to a rectangle whose size is fixed when the input link is configured and whose
// position is worked out again for each frame. Input configuration evaluates the size and parses x
// and y into expression trees; output configuration then publishes the size, so it has to run
// second. The variable table is shared by both stages and carries x and y over from one frame to
// the next. A runtime command stores the new option text and runs both configuration steps again,
// putting back the old rectangle if the first of them fails.
int kr_crop_query_formats(NXFilterContext *ctx);
int kr_crop_config_input(NXFilterLink *inlink);
int kr_crop_config_output(NXFilterLink *outlink);
int kr_crop_filter_frame(NXFilterLink *inlink, NXFrame *frame);
int kr_crop_process_command(NXFilterContext *ctx, const char *cmd, const char *args, char *res,
                            int res_len, int flags);
void kr_crop_uninit(NXFilterContext *ctx);

namespace {

// The order has to match the enum below, as a name's position here is its index in var_values.
// Aliases have slots of their own, so both must be written whenever a value changes.
const char *const kVarNames[] = {"in_w", "iw",   "in_h", "ih",  "out_w", "ow", "out_h", "oh", "a",
                                 "sar",  "dar",  "hsub", "vsub", "x",    "y",  "n",     "t",  nullptr};
enum {
    VAR_IN_W, VAR_IW, VAR_IN_H, VAR_IH, VAR_OUT_W, VAR_OW, VAR_OUT_H, VAR_OH, VAR_A, VAR_SAR,
    VAR_DAR, VAR_HSUB, VAR_VSUB, VAR_X, VAR_Y, VAR_N, VAR_T, VAR_VARS_NB
};

struct KRCropContext {
    const NXClass *nx_class;
    int x, y, w, h;
    NXRational out_sar;
    int keep_aspect;
    int exact;
    // Bytes from one pixel to the next in each plane, used to turn a column into a byte offset.
    int max_step[4];
    int hsub, vsub; // alignment shifts
    char *x_expr, *y_expr, *w_expr, *h_expr;
    NXExpr *x_pexpr, *y_pexpr;
    double var_values[VAR_VARS_NB];
};
// nx_opt_set is handed a pointer to this struct and finds the options through the class pointer at
// its start.
NX_ASSERT_CLASS_FIRST(KRCropContext, nx_class);

#define OFF(x) static_cast<int>(offsetof(KRCropContext, x))
constexpr int kFV = NX_OPT_FLAG_FILTERING_PARAM | NX_OPT_FLAG_VIDEO_PARAM;
// Size and position may be changed by a command while running; keep_aspect and exact lack this
// flag.
constexpr int kTFV = kFV | NX_OPT_FLAG_RUNTIME_PARAM;

const NXOption kCropOptions[] = {
    {"out_w", "set the width crop area expression", OFF(w_expr), NX_OPT_TYPE_STRING, {.str = "iw"}, 0, 0, kTFV, nullptr},
    {"w", "set the width crop area expression", OFF(w_expr), NX_OPT_TYPE_STRING, {.str = "iw"}, 0, 0, kTFV, nullptr},
    {"out_h", "set the height crop area expression", OFF(h_expr), NX_OPT_TYPE_STRING, {.str = "ih"}, 0, 0, kTFV, nullptr},
    {"h", "set the height crop area expression", OFF(h_expr), NX_OPT_TYPE_STRING, {.str = "ih"}, 0, 0, kTFV, nullptr},
    {"x", "set the x crop area expression", OFF(x_expr), NX_OPT_TYPE_STRING, {.str = "(in_w-out_w)/2"}, 0, 0, kTFV, nullptr},
    {"y", "set the y crop area expression", OFF(y_expr), NX_OPT_TYPE_STRING, {.str = "(in_h-out_h)/2"}, 0, 0, kTFV, nullptr},
    {"keep_aspect", "keep aspect ratio", OFF(keep_aspect), NX_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, kFV, nullptr},
    {"exact", "do exact cropping", OFF(exact), NX_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, kFV, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const NXClass kCropClass = {
    .class_name = "crop",
    .item_name = nx_default_item_name,
    .option = kCropOptions,
    .category = NX_CLASS_CATEGORY_FILTER,
};

const NXFilterPad kInputs[] = {
    {"default", NXMEDIA_TYPE_VIDEO, 0, {nullptr}, kr_crop_filter_frame, nullptr, kr_crop_config_input},
};
const NXFilterPad kOutputs[] = {
    {"default", NXMEDIA_TYPE_VIDEO, 0, {nullptr}, nullptr, nullptr, kr_crop_config_output},
};

} // namespace

int kr_crop_query_formats(NXFilterContext *ctx)
{
    // Bitstream formats pack pixels into parts of bytes, so moving a plane pointer could not reach
    // every column.
    return kr_set_common_formats(
        ctx, kr_formats_by_pixdesc_flags(0, static_cast<unsigned>(NX_PIX_FMT_FLAG_BITSTREAM) |
                                                KR_PIX_FMT_FLAG_FLAT_SUBSAMPLED));
}

void kr_crop_uninit(NXFilterContext *ctx)
{
    auto *s = static_cast<KRCropContext *>(ctx->priv);
    nx_expr_free(s->x_pexpr);
    // Cleared so that a later free or configuration does not meet a stale pointer.
    s->x_pexpr = nullptr;
    nx_expr_free(s->y_pexpr);
    s->y_pexpr = nullptr;
}

int kr_crop_config_input(NXFilterLink *inlink)
{
    NXFilterContext *ctx = inlink->dst;
    auto *s = static_cast<KRCropContext *>(ctx->priv);
    const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(inlink->format);
    double *v = s->var_values;

    v[VAR_IN_W] = v[VAR_IW] = inlink->w;
    v[VAR_IN_H] = v[VAR_IH] = inlink->h;
    v[VAR_A] = static_cast<double>(static_cast<float>(inlink->w) / static_cast<float>(inlink->h));
    // An unknown aspect ratio, stored as 0, counts as square pixels so that dar stays usable.
    v[VAR_SAR] = inlink->sample_aspect_ratio.num
                     ? static_cast<double>(inlink->sample_aspect_ratio.num) /
                           inlink->sample_aspect_ratio.den
                     : 1;
    v[VAR_DAR] = v[VAR_A] * v[VAR_SAR];
    v[VAR_HSUB] = 1 << desc->log2_chroma_w;
    v[VAR_VSUB] = 1 << desc->log2_chroma_h;
    // Values not known yet are NaN, which spreads through arithmetic and so exposes an expression
    // that uses them too early.
    v[VAR_X] = v[VAR_Y] = NAN;
    v[VAR_OUT_W] = v[VAR_OW] = NAN;
    v[VAR_OUT_H] = v[VAR_OH] = NAN;
    v[VAR_T] = NAN;
    v[VAR_N] = 0;

    nx_image_fill_max_pixsteps(s->max_step, nullptr, desc);
    if (desc->flags & NX_PIX_FMT_FLAG_HWACCEL) {
        // Hardware frames are aligned to even positions and sizes, whatever their descriptor says
        // about chroma.
        s->hsub = 1;
        s->vsub = 1;
    } else {
        s->hsub = desc->log2_chroma_w;
        s->vsub = desc->log2_chroma_h;
    }

    double res;
    const char *expr;
    int ret;
    auto fail_expr = [&] {
        nx_log(ctx, NX_LOG_ERROR, "Error when evaluating the expression '%s'\n", expr);
        return ret;
    };
    // The result is not checked here because the width may refer to the height, which is still
    // NaN. With w "oh" and h "ih/2" on a 1080-line input, this pass gives NaN, the height becomes
    // 540, and the second width pass gives 540.
    nx_expr_parse_and_eval(&res, (expr = s->w_expr), kVarNames, v, nullptr, nullptr, nullptr,
                           nullptr, nullptr, 0, ctx);
    v[VAR_OUT_W] = v[VAR_OW] = res;
    if ((ret = nx_expr_parse_and_eval(&res, (expr = s->h_expr), kVarNames, v, nullptr, nullptr,
                                      nullptr, nullptr, nullptr, 0, ctx)) < 0)
        return fail_expr();
    v[VAR_OUT_H] = v[VAR_OH] = res;
    // The width again, as it may depend on the height.
    if ((ret = nx_expr_parse_and_eval(&res, (expr = s->w_expr), kVarNames, v, nullptr, nullptr,
                                      nullptr, nullptr, nullptr, 0, ctx)) < 0)
        return fail_expr();
    v[VAR_OUT_W] = v[VAR_OW] = res;

    // Rejects values that do not fit an int, and the NaN left behind when width and height depend
    // on each other or on themselves.
    if (kr_expr_to_int32(v[VAR_OUT_W], &s->w) != KR_EXPR_INT_OK ||
        kr_expr_to_int32(v[VAR_OUT_H], &s->h) != KR_EXPR_INT_OK) {
        nx_log(ctx, NX_LOG_ERROR,
               "Too big value or invalid expression for out_w/ow or out_h/oh. Maybe the "
               "expression for out_w:'%s' or for out_h:'%s' is self-referencing.\n",
               s->w_expr, s->h_expr);
        return NXERROR(EINVAL);
    }

    if (!s->exact) {
        // Rounds down to whole chroma samples: with hsub 1 a width of 101 becomes 100. With exact
        // set the size is used as evaluated.
        s->w &= ~((1 << s->hsub) - 1);
        s->h &= ~((1 << s->vsub) - 1);
    }

    // Parse into new trees and swap only when both parse: a failed command must
    // leave the filter with working position expressions.
    NXExpr *x_pexpr = nullptr, *y_pexpr = nullptr;
    if (nx_expr_parse(&x_pexpr, s->x_expr, kVarNames, nullptr, nullptr, nullptr, nullptr, 0,
                      ctx) < 0 ||
        nx_expr_parse(&y_pexpr, s->y_expr, kVarNames, nullptr, nullptr, nullptr, nullptr, 0,
                      ctx) < 0) {
        // x may have parsed before y failed, so its new tree has to be released.
        nx_expr_free(x_pexpr);
        return NXERROR(EINVAL);
    }
    nx_expr_free(s->x_pexpr);
    s->x_pexpr = x_pexpr;
    nx_expr_free(s->y_pexpr);
    s->y_pexpr = y_pexpr;

    if (s->keep_aspect) {
        // Keeps the display shape by changing the pixel shape. A 1920x1080 input with square
        // pixels has the ratio 16:9; cropped to 1080x1080, its pixels become 16:9. The products
        // are 64-bit because ratio times size can exceed an int.
        const NXRational dar = nx_mul_q(inlink->sample_aspect_ratio, NXRational{inlink->w, inlink->h});
        nx_reduce(&s->out_sar.num, &s->out_sar.den, static_cast<int64_t>(dar.num) * s->h,
                  static_cast<int64_t>(dar.den) * s->w, INT_MAX);
    } else {
        s->out_sar = inlink->sample_aspect_ratio;
    }

    nx_log(ctx, NX_LOG_VERBOSE, "w:%d h:%d sar:%d/%d -> w:%d h:%d sar:%d/%d\n", inlink->w,
           inlink->h, inlink->sample_aspect_ratio.num, inlink->sample_aspect_ratio.den, s->w, s->h,
           s->out_sar.num, s->out_sar.den);

    // Checked after rounding, which can turn a width of 1 into 0. Passing this also ensures that a
    // position of at least 0 exists for the rectangle.
    if (s->w <= 0 || s->h <= 0 || s->w > inlink->w || s->h > inlink->h) {
        nx_log(ctx, NX_LOG_ERROR, "Invalid too big or non positive size for width '%d' or height '%d'\n",
               s->w, s->h);
        return NXERROR(EINVAL);
    }

    // A centred position to begin with, 420 for a width of 1080 in 1920. It remains in use while
    // the position expressions give NaN.
    s->x = (inlink->w - s->w) >> 1;
    s->y = (inlink->h - s->h) >> 1;
    if (!s->exact) {
        s->x &= ~((1 << s->hsub) - 1);
        s->y &= ~((1 << s->vsub) - 1);
    }
    return 0;
}

int kr_crop_config_output(NXFilterLink *outlink)
{
    const auto *s = static_cast<const KRCropContext *>(outlink->src->priv);
    const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(outlink->src->inputs[0]->format);
    // Hardware frames keep their full surface size and carry the rectangle in their crop fields,
    // so the link size is left alone.
    if (!(desc->flags & NX_PIX_FMT_FLAG_HWACCEL)) {
        outlink->w = s->w;
        outlink->h = s->h;
    }
    outlink->sample_aspect_ratio = s->out_sar;
    return 0;
}

int kr_crop_filter_frame(NXFilterLink *inlink, NXFrame *frame)
{
    NXFilterContext *ctx = inlink->dst;
    auto *s = static_cast<KRCropContext *>(ctx->priv);
    const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(inlink->format);
    double *v = s->var_values;

    v[VAR_N] = static_cast<double>(inlink->frames_out); // frames before this one
    // Time in seconds, or NaN for a frame without a timestamp, so expressions using t then keep
    // the old position.
    v[VAR_T] = frame->pts == NX_NOPTS_VALUE
                   ? NAN
                   : frame->pts * (static_cast<double>(inlink->time_base.num) / inlink->time_base.den);
    // This first pass still sees the x and y of the previous frame, or NaN right after
    // configuration. y is then evaluated with the new x.
    v[VAR_X] = nx_expr_eval(s->x_pexpr, v, nullptr);
    v[VAR_Y] = nx_expr_eval(s->y_pexpr, v, nullptr);
    // x again, as it may depend on y.
    v[VAR_X] = nx_expr_eval(s->x_pexpr, v, nullptr);

    kr_expr_to_int32(v[VAR_X], &s->x); // NaN keeps the previous position
    kr_expr_to_int32(v[VAR_Y], &s->y);
    // Negative values go first, since the unsigned comparison below would read them as huge
    // numbers.
    if (s->x < 0)
        s->x = 0;
    if (s->y < 0)
        s->y = 0;
    // The sum is unsigned because x can be close to INT_MAX and adding the width would overflow an
    // int. With an input of 1920 and a width of 1080, an x of 1000 is pulled back to 840.
    if (static_cast<unsigned>(s->x) + static_cast<unsigned>(s->w) > static_cast<unsigned>(inlink->w))
        s->x = inlink->w - s->w;
    if (static_cast<unsigned>(s->y) + static_cast<unsigned>(s->h) > static_cast<unsigned>(inlink->h))
        s->y = inlink->h - s->h;
    // Rounding down after clamping cannot push the rectangle past the right or bottom edge.
    if (!s->exact) {
        s->x &= ~((1 << s->hsub) - 1);
        s->y &= ~((1 << s->vsub) - 1);
    }

    nx_log(ctx, NX_LOG_TRACE, "n:%d t:%f x:%d y:%d x+w:%d y+h:%d\n", static_cast<int>(v[VAR_N]),
           v[VAR_T], s->x, s->y, s->x + s->w, s->y + s->h);

    if (desc->flags & NX_PIX_FMT_FLAG_HWACCEL) {
        frame->crop_top += s->y;
        frame->crop_bottom = frame->height - frame->crop_bottom - s->h - frame->crop_top;
        frame->crop_left += s->x;
        frame->crop_right = frame->width - frame->crop_right - s->w - frame->crop_left;
    } else {
        frame->width = s->w;
        frame->height = s->h;
        // Only the pointer moves and the linesize stays, so rows are still found at the old
        // distance. For y 4, x 10, a linesize of 2048 and 4 bytes per pixel, the offset is 8192 +
        // 40 = 8232.
        frame->data[0] += static_cast<ptrdiff_t>(s->y) * frame->linesize[0] +
                          static_cast<ptrdiff_t>(s->x) * s->max_step[0];
        // In palette formats plane 1 holds the colour table, which must not move with the picture.
        if (!(desc->flags & NX_PIX_FMT_FLAG_PAL)) {
            for (int i = 1; i < 3; i++) {
                // Multiplying before the shift also suits interleaved chroma: x 10 with a step of
                // 2 and hsub 1 gives 10 bytes, or five pairs. The row is shifted before it is
                // multiplied, so the offset is a whole number of lines.
                if (frame->data[i])
                    frame->data[i] += ((static_cast<ptrdiff_t>(s->x) * s->max_step[i]) >> s->hsub) +
                                      static_cast<ptrdiff_t>(s->y >> s->vsub) * frame->linesize[i];
            }
        }
        // The fourth plane has full resolution, so the chroma shifts do not apply.
        if (frame->data[3])
            frame->data[3] += static_cast<ptrdiff_t>(s->x) * s->max_step[3] +
                              static_cast<ptrdiff_t>(s->y) * frame->linesize[3];
    }
    return kr_link_push_frame(ctx->outputs[0], frame);
}

int kr_crop_process_command(NXFilterContext *ctx, const char *cmd, const char *args, char *,
                            int, int)
{
    auto *s = static_cast<KRCropContext *>(ctx->priv);
    // strcmp returns 0 on a match, so this is true only if the command matches none of the six
    // names.
    if (strcmp(cmd, "out_w") && strcmp(cmd, "w") && strcmp(cmd, "out_h") && strcmp(cmd, "h") &&
        strcmp(cmd, "x") && strcmp(cmd, "y"))
        return NXERROR(ENOSYS);

    // Saved because configuration writes the new size into the context before all its checks have
    // passed.
    const int old_x = s->x, old_y = s->y, old_w = s->w, old_h = s->h;
    int ret = nx_opt_set(s, cmd, args, 0);
    if (ret < 0)
        return ret;
    // Runs the full input configuration even for x or y, as this is where the position strings are
    // parsed.
    ret = kr_crop_config_input(ctx->inputs[0]);
    if (ret < 0) {
        s->x = old_x;
        s->y = old_y;
        s->w = old_w;
        s->h = old_h;
        return ret;
    }
    // Brings the output link's size and pixel aspect in line with the new rectangle.
    return kr_crop_config_output(ctx->outputs[0]);
}

const NXFilterDescriptor kr_vf_crop = {
    .name = "crop",
    .description = "Crop the input video.",
    .inputs = kInputs,
    .outputs = kOutputs,
    .private_class = &kCropClass,
    .nb_inputs = 1,
    .nb_outputs = 1,
    .formats_kind = KR_FILTER_FORMATS_QUERY_FUNC,
    .uninit = kr_crop_uninit,
    .formats = {.query_func = kr_crop_query_formats},
    .private_size = sizeof(KRCropContext),
    .process_command = kr_crop_process_command,
};
