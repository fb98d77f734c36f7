// The "pad" filter: places the picture inside a larger one and paints the
// rest in a uniform colour. Frames that already have room around the
// picture (as the ones from this filter's own get-buffer do) are padded in
// place; others are copied into a new frame.
#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>

#include "libnxfilter/allfilters.h"
#include "libnxfilter/drawutils.h"
#include "libnxfilter/expr_int.h"
#include "libnxfilter/filter_internal.h"
#include "libnxfilter/formats.h"
#include "libnxfilter/framepool.h"
#include "libnxutil/error.h"
#include "libnxutil/eval.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/opt.h"
#include "libnxutil/pixdesc.h"
#include "libnxutil/rational.h"
#include "libnxutil/utils.h"

// Works out a larger canvas from user expressions and paints border bars around the picture inside
// it. Configuring the input turns the options into a geometry held in KRPadContext; it must run
// before the output is configured, a buffer is handed out or a frame is filtered, since they all
// read that geometry. The buffer callback allocates an oversized frame and moves its plane
// pointers to where the picture will lie. Filtering checks that a frame has such margins and moves
// the pointers back, or else allocates a canvas and copies. In per-frame mode a change in the
// input's properties first runs the input configuration again.
int kr_pad_query_formats(NXFilterContext *ctx);
int kr_pad_config_input(NXFilterLink *inlink);
int kr_pad_config_output(NXFilterLink *outlink);
NXFrame *kr_pad_get_video_buffer(NXFilterLink *inlink, int w, int h);
int kr_pad_filter_frame(NXFilterLink *inlink, NXFrame *in);

namespace {

// Position i here names slot i of the value array, so the order must match the enum below entry
// for entry. The null ends the list.
const char *const kVarNames[] = {"in_w", "iw", "in_h", "ih", "out_w", "ow", "out_h", "oh",
                                 "x",    "y",  "a",    "sar", "dar", "hsub", "vsub", nullptr};
enum {
    VAR_IN_W, VAR_IW, VAR_IN_H, VAR_IH, VAR_OUT_W, VAR_OW, VAR_OUT_H, VAR_OH, VAR_X, VAR_Y,
    VAR_A, VAR_SAR, VAR_DAR, VAR_HSUB, VAR_VSUB, VARS_NB
};

// The eval option stores these as an integer limited to 0 to 1, so a further mode also needs that
// upper bound raised.
enum { EVAL_MODE_INIT, EVAL_MODE_FRAME };

// The options fill in the expression strings, aspect, rgba_color and eval_mode.
// kr_pad_config_input derives the other fields from these and from the input link.
struct KRPadContext {
    const NXClass *nx_class;
    int w, h;
    int x, y;
    int in_w, in_h; // rounded to the chroma grid
    // Input size at the last configuration, compared with the incoming frame in per-frame mode.
    // inlink_w is -1 after a failed reconfiguration.
    int inlink_w, inlink_h;
    // Zero in either part leaves the aspect step out.
    NXRational aspect;
    char *w_expr, *h_expr, *x_expr, *y_expr;
    uint8_t rgba_color[4];
    KRDrawContext draw;
    KRDrawColor color;
    int eval_mode;
};
NX_ASSERT_CLASS_FIRST(KRPadContext, nx_class);

#define OFF(x) static_cast<int>(offsetof(KRPadContext, x))
constexpr int kFV = NX_OPT_FLAG_FILTERING_PARAM | NX_OPT_FLAG_VIDEO_PARAM;

// Long and short names write to the same field, so their defaults must stay equal.
const NXOption kPadOptions[] = {
    {"width", "set the pad area width expression", OFF(w_expr), NX_OPT_TYPE_STRING, {.str = "iw"}, 0, 0, kFV, nullptr},
    {"w", "set the pad area width expression", OFF(w_expr), NX_OPT_TYPE_STRING, {.str = "iw"}, 0, 0, kFV, nullptr},
    {"height", "set the pad area height expression", OFF(h_expr), NX_OPT_TYPE_STRING, {.str = "ih"}, 0, 0, kFV, nullptr},
    {"h", "set the pad area height expression", OFF(h_expr), NX_OPT_TYPE_STRING, {.str = "ih"}, 0, 0, kFV, nullptr},
    {"x", "set the x offset expression for the input image position", OFF(x_expr), NX_OPT_TYPE_STRING, {.str = "0"}, 0, 0, kFV, nullptr},
    {"y", "set the y offset expression for the input image position", OFF(y_expr), NX_OPT_TYPE_STRING, {.str = "0"}, 0, 0, kFV, nullptr},
    {"color", "set the color of the padded area border", OFF(rgba_color), NX_OPT_TYPE_COLOR, {.str = "black"}, 0, 0, kFV, nullptr},
    {"eval", "specify when to evaluate expressions", OFF(eval_mode), NX_OPT_TYPE_INT, {.i64 = EVAL_MODE_INIT}, 0, 1, kFV, "eval"},
    {"init", "eval expressions once during initialization", 0, NX_OPT_TYPE_CONST, {.i64 = EVAL_MODE_INIT}, 0, 0, kFV, "eval"},
    {"frame", "eval expressions during initialization and per-frame", 0, NX_OPT_TYPE_CONST, {.i64 = EVAL_MODE_FRAME}, 0, 0, kFV, "eval"},
    {"aspect", "pad to fit an aspect instead of a resolution", OFF(aspect), NX_OPT_TYPE_RATIONAL, {.dbl = 0}, 0, DBL_MAX, kFV, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const NXClass kPadClass = {
    .class_name = "pad",
    .item_name = nx_default_item_name,
    .option = kPadOptions,
    .category = NX_CLASS_CATEGORY_FILTER,
};

const NXFilterPad kInputs[] = {
    {"default", NXMEDIA_TYPE_VIDEO, 0, {.video = kr_pad_get_video_buffer}, kr_pad_filter_frame, nullptr, kr_pad_config_input},
};
const NXFilterPad kOutputs[] = {
    {"default", NXMEDIA_TYPE_VIDEO, 0, {nullptr}, nullptr, nullptr, kr_pad_config_output},
};

int sign(ptrdiff_t v)
{
    return v > 0 ? 1 : -1;
}

// Whether the frame's planes have room for the borders inside their own
// buffers, without growing into another plane of the same buffer.
bool buffer_needs_copy(const KRPadContext *s, const NXFrame *frame)
{
    // Padding in place paints into the frame's own memory, so nobody else may hold a reference to
    // it.
    if (!nx_frame_is_writable(frame))
        return true;
    // Planes are grouped by the buffer they point into, as a frame may keep several planes in one
    // buffer or give each its own.
    for (int i = 0; i < 4 && frame->buf[i]; i++) {
        const NXBufferRef *buf = frame->buf[i];
        int planes[4], nb = 0;
        for (int p = 0; p < 4 && frame->data[p]; p++)
            if (frame->data[p] >= buf->data && frame->data[p] < buf->data + buf->size)
                planes[nb++] = p;
        for (int k = 0; k < nb; k++) {
            const int p = planes[k];
            const int sx = s->draw.shift_x[p], sy = s->draw.shift_y[p], ps = s->draw.pixel_bytes[p];
            const ptrdiff_t ls = frame->linesize[p];
            // One stride must hold a full padded row, or the right border would spill into the
            // next row. A negative stride fails this test too and leads to a copy.
            if (ls < static_cast<ptrdiff_t>(s->w >> sx) * ps)
                return true;
            const uint8_t *start = frame->data[p];
            const uint8_t *end = start + static_cast<ptrdiff_t>(frame->height >> sy) * ls;
            // Bytes needed ahead of the picture: y rows plus x pixels. With x 16, y 8, one byte
            // per pixel and a stride of 256 that is 16 + 8 * 256 = 2064.
            const ptrdiff_t before = static_cast<ptrdiff_t>(s->x >> sx) * ps + static_cast<ptrdiff_t>(s->y >> sy) * ls;
            const ptrdiff_t after = static_cast<ptrdiff_t>((s->w - s->x - frame->width) >> sx) * ps +
                                    static_cast<ptrdiff_t>((s->h - s->y - frame->height) >> sy) * ls;
            if (start - buf->data < before || (buf->data + buf->size) - end < after)
                return true;
            for (int m = 0; m < nb; m++) {
                const int q = planes[m];
                if (q == p)
                    continue;
                const int qsy = s->draw.shift_y[q];
                const uint8_t *qstart = frame->data[q];
                const uint8_t *qend = qstart + static_cast<ptrdiff_t>(frame->height >> qsy) * frame->linesize[q];
                // A changed sign means that the growth would carry this plane across its
                // neighbour. If it starts 100 bytes past the end of q and needs 160 bytes before
                // it, 100 turns into -60 and the frame must be copied.
                if (sign(start - qend) != sign(start - qend - before) ||
                    sign(end - qstart) != sign(end - qstart + after))
                    return true;
            }
        }
    }
    return false;
}

} // namespace

int kr_pad_query_formats(NXFilterContext *ctx)
{
    return kr_set_common_formats(ctx, kr_draw_supported_formats(0));
}

// Runs again from kr_pad_filter_frame in per-frame mode, with the link already set to the new
// frame's properties. Results are stored as they are found, so a failure can leave the context
// half updated.
int kr_pad_config_input(NXFilterLink *inlink)
{
    NXFilterContext *ctx = inlink->dst;
    auto *s = static_cast<KRPadContext *>(ctx->priv);
    int ret = kr_draw_context_init_from_link(&s->draw, inlink, 0);
    if (ret < 0) {
        nx_log(ctx, NX_LOG_ERROR, "Failed to initialize KRDrawContext\n");
        return ret;
    }
    kr_draw_set_color(&s->draw, &s->color, s->rgba_color);

    double v[VARS_NB];
    v[VAR_IN_W] = v[VAR_IW] = inlink->w;
    v[VAR_IN_H] = v[VAR_IH] = inlink->h;
    // These are not known yet, and NaN marks any result that uses one of them too early.
    v[VAR_OUT_W] = v[VAR_OW] = NAN;
    v[VAR_OUT_H] = v[VAR_OH] = NAN;
    v[VAR_X] = v[VAR_Y] = NAN;
    v[VAR_A] = static_cast<double>(inlink->w) / inlink->h;
    // A zero numerator means that the ratio is unset, which counts as square pixels and also
    // avoids a zero divisor in the usual 0/1 form.
    v[VAR_SAR] = inlink->sample_aspect_ratio.num
                     ? static_cast<double>(inlink->sample_aspect_ratio.num) / inlink->sample_aspect_ratio.den
                     : 1;
    v[VAR_DAR] = v[VAR_A] * v[VAR_SAR];
    v[VAR_HSUB] = 1 << s->draw.shift_x_max;
    v[VAR_VSUB] = 1 << s->draw.shift_y_max;

    double res;
    const char *expr;
    auto eval = [&](const char *e) {
        expr = e;
        return nx_expr_parse_and_eval(&res, e, kVarNames, v, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, 0, ctx);
    };
    // Captures ret and expr by reference, so it names the expression evaluated last and returns
    // the code just stored by the caller.
    auto fail = [&] {
        nx_log(ctx, NX_LOG_ERROR, "Error when evaluating the expression '%s'\n", expr);
        return ret;
    };

    // The error is ignored because the width may refer to oh, which is still NaN. For a 640x480
    // input with w "oh*2" and h "ih", this pass gives NaN, the height becomes 480 and the second
    // width pass gives 960.
    eval(s->w_expr);
    s->w = kr_expr_trunc_int32(v[VAR_OUT_W] = v[VAR_OW] = res);
    if ((ret = eval(s->h_expr)) < 0)
        return fail();
    s->h = kr_expr_trunc_int32(v[VAR_OUT_H] = v[VAR_OH] = res);
    // Zero asks for the input height. The variables are set along with the field so that the
    // second width pass sees the real height.
    if (!s->h)
        v[VAR_OUT_H] = v[VAR_OH] = s->h = inlink->h;
    // The width again, as it may use the height.
    if ((ret = eval(s->w_expr)) < 0)
        return fail();
    s->w = kr_expr_trunc_int32(v[VAR_OUT_W] = v[VAR_OW] = res);
    if (!s->w)
        v[VAR_OUT_W] = v[VAR_OW] = s->w = inlink->w;

    // Dividing by the sample aspect ratio turns a display ratio into a ratio of stored pixels. The
    // side that is too short is then enlarged: 640x480 with square pixels and 16:9 would need a
    // height of 360, which 480 already exceeds, so the width grows to about 853 instead.
    if (s->aspect.num && s->aspect.den) {
        const NXRational adjusted = nx_div_q(s->aspect, inlink->sample_aspect_ratio);
        const int64_t h = nx_rescale(s->w, adjusted.den, adjusted.num);
        if (s->h < h) {
            s->h = static_cast<int>(std::clamp<int64_t>(h, INT_MIN, INT_MAX));
            v[VAR_OUT_H] = v[VAR_OH] = s->h;
        } else {
            const int64_t w = nx_rescale(s->h, adjusted.num, adjusted.den);
            s->w = static_cast<int>(std::clamp<int64_t>(w, INT_MIN, INT_MAX));
            v[VAR_OUT_W] = v[VAR_OW] = s->w;
        }
    }

    // x and y may refer to each other, so x gets two passes like the width, and an error counts in
    // the second one.
    eval(s->x_expr);
    s->x = kr_expr_trunc_int32(v[VAR_X] = res);
    if ((ret = eval(s->y_expr)) < 0)
        return fail();
    s->y = kr_expr_trunc_int32(v[VAR_Y] = res);
    if ((ret = eval(s->x_expr)) < 0)
        return fail();
    s->x = kr_expr_trunc_int32(v[VAR_X] = res);

    // 64-bit sums: positions and sizes may be anywhere in the 32-bit range here.
    if (s->x < 0 || static_cast<int64_t>(s->x) + inlink->w > s->w)
        s->x = static_cast<int>((static_cast<int64_t>(s->w) - inlink->w) / 2);
    // An offset that is negative or pushes the picture over the edge is replaced by centring: a
    // height of 720 around 480 rows gives y = 120.
    if (s->y < 0 || static_cast<int64_t>(s->y) + inlink->h > s->h)
        s->y = static_cast<int>((static_cast<int64_t>(s->h) - inlink->h) / 2);

    // Rounding can take a little off a size that just fitted, so the comparison with the input has
    // to come after it.
    s->w = kr_draw_round_to_subsampling(&s->draw, 0, -1, s->w);
    s->h = kr_draw_round_to_subsampling(&s->draw, 1, -1, s->h);
    if (s->w < inlink->w || s->h < inlink->h) {
        nx_log(ctx, NX_LOG_ERROR, "Padded dimensions cannot be smaller than input dimensions.\n");
        return NXERROR(EINVAL);
    }
    // With offsets on the chroma grid, the shifts by shift_x and shift_y used later lose no
    // remainder, and all planes move by the same distance.
    s->x = kr_draw_round_to_subsampling(&s->draw, 0, -1, s->x);
    s->y = kr_draw_round_to_subsampling(&s->draw, 1, -1, s->y);
    s->in_w = kr_draw_round_to_subsampling(&s->draw, 0, -1, inlink->w);
    s->in_h = kr_draw_round_to_subsampling(&s->draw, 1, -1, inlink->h);
    s->inlink_w = inlink->w;
    s->inlink_h = inlink->h;

    nx_log(ctx, NX_LOG_VERBOSE, "w:%d h:%d -> w:%d h:%d x:%d y:%d color:0x%02X%02X%02X%02X\n",
           inlink->w, inlink->h, s->w, s->h, s->x, s->y, s->rgba_color[0], s->rgba_color[1],
           s->rgba_color[2], s->rgba_color[3]);

    // Negative offsets are ruled out first. The sums are unsigned because two large positive ints
    // could overflow a signed one.
    if (s->x < 0 || s->y < 0 || s->w <= 0 || s->h <= 0 ||
        static_cast<unsigned>(s->w) < static_cast<unsigned>(s->x) + static_cast<unsigned>(inlink->w) ||
        static_cast<unsigned>(s->h) < static_cast<unsigned>(s->y) + static_cast<unsigned>(inlink->h)) {
        nx_log(ctx, NX_LOG_ERROR,
               "Input area %d:%d:%d:%d not within the padded area 0:0:%d:%d or zero-sized\n", s->x,
               s->y, s->x + inlink->w, s->y + inlink->h, s->w, s->h);
        return NXERROR(EINVAL);
    }
    return 0;
}

int kr_pad_config_output(NXFilterLink *outlink)
{
    const auto *s = static_cast<const KRPadContext *>(outlink->src->priv);
    outlink->w = s->w;
    outlink->h = s->h;
    return 0;
}

// Gives upstream a frame that looks w by h but has the canvas margins around it in memory.
NXFrame *kr_pad_get_video_buffer(NXFilterLink *inlink, int w, int h)
{
    const auto *s = static_cast<const KRPadContext *>(inlink->dst->priv);
    // After a failed reconfiguration the stored geometry can't be used to lay out a buffer.
    if (s->inlink_w <= 0)
        return nullptr;
    // Moving a plane right by x pixels also moves its end, counted in whole strides, by x pixels
    // past the last row. The extra row keeps that end inside the buffer.
    NXFrame *frame = kr_link_get_video_buffer(inlink->dst->outputs[0], w + (s->w - s->in_w),
                                              h + (s->h - s->in_h) + (s->x > 0));
    if (!frame)
        return nullptr;
    frame->width = w;
    frame->height = h;
    // kr_pad_filter_frame subtracts this same offset, so the two formulas must change together.
    for (int p = 0; p < 4 && frame->data[p] && frame->linesize[p]; p++)
        frame->data[p] += static_cast<ptrdiff_t>(s->x >> s->draw.shift_x[p]) * s->draw.pixel_bytes[p] +
                          static_cast<ptrdiff_t>(s->y >> s->draw.shift_y[p]) * frame->linesize[p];
    return frame;
}

// Takes over the input frame: it is freed on errors and after a copy, and otherwise goes on
// downstream as the output.
int kr_pad_filter_frame(NXFilterLink *inlink, NXFrame *in)
{
    NXFilterContext *ctx = inlink->dst;
    auto *s = static_cast<KRPadContext *>(ctx->priv);
    NXFilterLink *outlink = ctx->outputs[0];

    if (s->eval_mode == EVAL_MODE_FRAME &&
        (in->width != s->inlink_w || in->height != s->inlink_h || in->format != outlink->format ||
         in->sample_aspect_ratio.den != outlink->sample_aspect_ratio.den ||
         in->sample_aspect_ratio.num != outlink->sample_aspect_ratio.num)) {
        inlink->format = in->format;
        inlink->w = in->width;
        inlink->h = in->height;
        inlink->sample_aspect_ratio = in->sample_aspect_ratio;
        const int ret = kr_pad_config_input(inlink);
        if (ret < 0) {
            // No frame width equals -1, so in per-frame mode the next frame tries the
            // configuration again.
            s->inlink_w = -1;
            nx_frame_free(&in);
            return ret;
        }
        outlink->w = s->w;
        outlink->h = s->h;
    }

    NXFrame *out;
    // The margins are tested against the present geometry, which may have changed since the buffer
    // was handed out.
    if (!buffer_needs_copy(s, in)) {
        out = in;
        for (int p = 0; p < 4 && out->data[p] && out->linesize[p]; p++)
            out->data[p] -= static_cast<ptrdiff_t>(s->x >> s->draw.shift_x[p]) * s->draw.pixel_bytes[p] +
                            static_cast<ptrdiff_t>(s->y >> s->draw.shift_y[p]) * out->linesize[p];
    } else {
        nx_log(ctx, NX_LOG_DEBUG, "Direct padding impossible allocating new frame\n");
        out = kr_link_get_video_buffer(outlink, std::max(inlink->w, s->w), std::max(inlink->h, s->h));
        if (!out) {
            nx_frame_free(&in);
            return NXERROR(ENOMEM);
        }
        nx_frame_copy_props(out, in);
    }

    // The top and bottom bars span the whole canvas, so the side bars cover just the picture's
    // rows. For 640x480 at 80,60 in 800x600 these are two bars of 800x60 and two of 80x480.
    if (s->y)
        kr_draw_fill_rect(&s->draw, &s->color, out->data, out->linesize, 0, 0, s->w, s->y);
    if (s->h > s->y + s->in_h)
        kr_draw_fill_rect(&s->draw, &s->color, out->data, out->linesize, 0, s->y + s->in_h, s->w,
                          s->h - s->y - s->in_h);
    kr_draw_fill_rect(&s->draw, &s->color, out->data, out->linesize, 0, s->y, s->x, in->height);
    // In the in-place case the pixels already lie at x, y, seen from the pointers moved back
    // above.
    if (out != in)
        kr_draw_copy_rect(&s->draw, out->data, out->linesize, in->data, in->linesize, s->x, s->y,
                          0, 0, in->width, in->height);
    kr_draw_fill_rect(&s->draw, &s->color, out->data, out->linesize, s->x + s->in_w, s->y,
                      s->w - s->x - s->in_w, in->height);

    // A frame padded in place still carries the picture's size, and a new one may have been
    // allocated larger than the canvas.
    out->width = s->w;
    out->height = s->h;
    if (in != out)
        nx_frame_free(&in);
    return kr_link_push_frame(outlink, out);
}

const NXFilterDescriptor kr_vf_pad = {
    .name = "pad",
    .description = "Pad the input video.",
    .inputs = kInputs,
    .outputs = kOutputs,
    .private_class = &kPadClass,
    .nb_inputs = 1,
    .nb_outputs = 1,
    .formats_kind = KR_FILTER_FORMATS_QUERY_FUNC,
    .formats = {.query_func = kr_pad_query_formats},
    .private_size = sizeof(KRPadContext),
};
