// The "rotate" filter: turns each picture by an angle (an expression per
// frame) about its centre, stepping 16.16 fixed-point source positions
// along each output row, with bilinear or nearest sampling and copy paths
// for exact quarter turns.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "libnxfilter/allfilters.h"
#include "libnxfilter/drawutils.h"
#include "libnxfilter/expr_int.h"
#include "libnxfilter/filter_internal.h"
#include "libnxfilter/framepool.h"
#include "libnxutil/error.h"
#include "libnxutil/eval.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/opt.h"
#include "libnxutil/parseutils.h"
#include "libnxutil/pixdesc.h"
#include "libnxutil/utils.h"

// Maps output pixels back to source positions and samples there, so the turned picture has no
// holes. Initialisation parses the fill colour; configuring the output then parses the angle
// expression, evaluates the output size and picks a bilinear sampler by bit depth. For a frame,
// the angle is evaluated and turned into fixed-point sine and cosine, the background is painted,
// and the planes go one after another through jobs that each fill a band of rows. The jobs share
// one ThreadData that they only read, and they write separate rows, so they need no locks. A
// runtime command can swap the angle expression, which the next evaluation then uses.
int kr_rotate_init(NXFilterContext *ctx);
void kr_rotate_uninit(NXFilterContext *ctx);
int kr_rotate_process_command(NXFilterContext *ctx, const char *cmd, const char *args, char *res,
                              int res_len, int flags);
int kr_rotate_config_output(NXFilterLink *outlink);
int kr_rotate_filter_frame(NXFilterLink *inlink, NXFrame *in);
int kr_rotate_filter_slice(NXFilterContext *ctx, void *arg, int jobnr, int nb_jobs);
double kr_rotate_expr_rotw(void *opaque, double angle);
double kr_rotate_expr_roth(void *opaque, double angle);
int64_t kr_rotate_fixed_sin(int64_t a);
uint8_t *kr_rotate_bilinear_sample8(uint8_t *dst, const uint8_t *src, int src_linesize,
                                    int pixstep, int64_t x, int64_t y, int max_x, int max_y);
uint8_t *kr_rotate_bilinear_sample16(uint8_t *dst, const uint8_t *src, int src_linesize,
                                     int pixstep, int64_t x, int64_t y, int max_x, int max_y);

namespace {

// The order must match the enum below. eval_size also relies on a long name being followed
// directly by its short alias, as it writes both slots from one index.
const char *const kVarNames[] = {"in_w", "iw", "in_h", "ih", "out_w", "ow", "out_h", "oh",
                                 "hsub", "vsub", "n", "t", nullptr};
enum {
    VAR_IN_W, VAR_IW, VAR_IN_H, VAR_IH, VAR_OUT_W, VAR_OW, VAR_OUT_H, VAR_OH, VAR_HSUB, VAR_VSUB,
    VAR_N, VAR_T, VAR_VARS_NB
};

// x and y are 16.16 source positions; max_x and max_y are the last valid column and row, not the
// plane's size.
typedef uint8_t *(*SampleFn)(uint8_t *dst, const uint8_t *src, int src_linesize, int pixstep,
                             int64_t x, int64_t y, int max_x, int max_y);

struct KRRotContext {
    const NXClass *nx_class;
    // Radians, as last evaluated. It is written before the jobs start, and they compare it with
    // the exact quarter turns.
    double angle;
    char *angle_expr_str;
    // Owned by this context. It is released on uninit, on a new configuration and when a command
    // replaces it.
    NXExpr *angle_expr;
    char *outw_expr_str, *outh_expr_str;
    int outh, outw;
    uint8_t fillcolor[4];
    char *fillcolor_str;
    int fillcolor_enable;
    int hsub, vsub;
    int nb_planes;
    int use_bilinear;
    // Kept between calls: the sizes are set at configuration, n and t for each frame. rotw and
    // roth read the input size from here.
    double var_values[VAR_VARS_NB];
    KRDrawContext draw;
    KRDrawColor color;
    SampleFn interpolate_bilinear;
};
NX_ASSERT_CLASS_FIRST(KRRotContext, nx_class);

// Filled in once per plane. All steps and offsets are 16.16 source distances: xi and yi lead from
// the middle of an output row to its left end, xprime and yprime from the picture's centre to the
// middle of the top row.
struct ThreadData {
    const NXFrame *in;
    NXFrame *out;
    int inw, inh, outw, outh, plane;
    int64_t xi, yi, xprime, yprime;
    int64_t c, s;
};

#define OFF(x) static_cast<int>(offsetof(KRRotContext, x))
constexpr int kFV = NX_OPT_FLAG_FILTERING_PARAM | NX_OPT_FLAG_VIDEO_PARAM;
// Just the two angle options carry the runtime flag, matching the names that
// kr_rotate_process_command accepts.
constexpr int kTFV = kFV | NX_OPT_FLAG_RUNTIME_PARAM;

const NXOption kRotateOptions[] = {
    {"angle", "set angle (in radians)", OFF(angle_expr_str), NX_OPT_TYPE_STRING, {.str = "0"}, 0, 0, kTFV, nullptr},
    {"a", "set angle (in radians)", OFF(angle_expr_str), NX_OPT_TYPE_STRING, {.str = "0"}, 0, 0, kTFV, nullptr},
    {"out_w", "set output width expression", OFF(outw_expr_str), NX_OPT_TYPE_STRING, {.str = "iw"}, 0, 0, kFV, nullptr},
    {"ow", "set output width expression", OFF(outw_expr_str), NX_OPT_TYPE_STRING, {.str = "iw"}, 0, 0, kFV, nullptr},
    {"out_h", "set output height expression", OFF(outh_expr_str), NX_OPT_TYPE_STRING, {.str = "ih"}, 0, 0, kFV, nullptr},
    {"oh", "set output height expression", OFF(outh_expr_str), NX_OPT_TYPE_STRING, {.str = "ih"}, 0, 0, kFV, nullptr},
    {"fillcolor", "set background fill color", OFF(fillcolor_str), NX_OPT_TYPE_STRING, {.str = "black"}, 0, 0, kFV, nullptr},
    {"c", "set background fill color", OFF(fillcolor_str), NX_OPT_TYPE_STRING, {.str = "black"}, 0, 0, kFV, nullptr},
    {"bilinear", "use bilinear interpolation", OFF(use_bilinear), NX_OPT_TYPE_BOOL, {.i64 = 1}, 0, 1, kFV, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const NXClass kRotateClass = {
    .class_name = "rotate",
    .item_name = nx_default_item_name,
    .option = kRotateOptions,
    .category = NX_CLASS_CATEGORY_FILTER,
};

// In these formats no plane but 1 and 2 is subsampled, which kr_rotate_filter_frame relies on.
// Those deeper than 8 bits keep a sample in two bytes, as kr_rotate_bilinear_sample16 expects. The
// -1 ends the list.
const int kPixFmts[] = {
    NX_PIX_FMT_GBRP, NX_PIX_FMT_GBRAP, NX_PIX_FMT_ARGB, NX_PIX_FMT_RGBA, NX_PIX_FMT_ABGR,
    NX_PIX_FMT_BGRA, NX_PIX_FMT_0RGB, NX_PIX_FMT_RGB0, NX_PIX_FMT_0BGR, NX_PIX_FMT_BGR0,
    NX_PIX_FMT_RGB24, NX_PIX_FMT_BGR24, NX_PIX_FMT_GRAY, NX_PIX_FMT_YUV410P, NX_PIX_FMT_YUV444P,
    NX_PIX_FMT_YUVJ444P, NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUVJ420P, NX_PIX_FMT_YUVA444P,
    NX_PIX_FMT_YUVA420P, NX_PIX_FMT_YUV420P10LE, NX_PIX_FMT_YUVA420P10LE, NX_PIX_FMT_YUV444P10LE,
    NX_PIX_FMT_YUVA444P10LE, NX_PIX_FMT_YUV420P12LE, NX_PIX_FMT_YUV444P12LE,
    NX_PIX_FMT_YUV444P16LE, NX_PIX_FMT_YUVA444P16LE, NX_PIX_FMT_YUV420P16LE,
    NX_PIX_FMT_YUVA420P16LE, NX_PIX_FMT_YUV444P9LE, NX_PIX_FMT_YUVA444P9LE, NX_PIX_FMT_YUV420P9LE,
    NX_PIX_FMT_YUVA420P9LE, -1,
};

// Names and functions are paired by position, and both lists end with a null.
const char *const kFunc1Names[] = {"rotw", "roth", nullptr};
const NXExprFunc1 kFunc1[] = {kr_rotate_expr_rotw, kr_rotate_expr_roth, nullptr};

const NXFilterPad kInputs[] = {
    {"default", NXMEDIA_TYPE_VIDEO, 0, {nullptr}, kr_rotate_filter_frame, nullptr, nullptr},
};
const NXFilterPad kOutputs[] = {
    {"default", NXMEDIA_TYPE_VIDEO, 0, {nullptr}, nullptr, nullptr, kr_rotate_config_output},
};

} // namespace

// Width of the upright box that holds the turned input: 640x480 at pi/6 needs 554.3 + 240 = 794.3.
// The opaque pointer must be the filter context, and the input size must already be in var_values.
double kr_rotate_expr_rotw(void *opaque, double angle)
{
    const auto *s = static_cast<const KRRotContext *>(static_cast<NXFilterContext *>(opaque)->priv);
    const float sinx = static_cast<float>(sin(angle)), cosx = static_cast<float>(cos(angle));
    return fabs(s->var_values[VAR_IN_W] * cosx) + fabs(s->var_values[VAR_IN_H] * sinx);
}

// Height of the same box, with sine and cosine trading places: 640x480 at pi/6 needs 415.7 + 320 =
// 735.7.
double kr_rotate_expr_roth(void *opaque, double angle)
{
    const auto *s = static_cast<const KRRotContext *>(static_cast<NXFilterContext *>(opaque)->priv);
    const float sinx = static_cast<float>(sin(angle)), cosx = static_cast<float>(cos(angle));
    return fabs(s->var_values[VAR_IN_H] * cosx) + fabs(s->var_values[VAR_IN_W] * sinx);
}

int kr_rotate_init(NXFilterContext *ctx)
{
    auto *s = static_cast<KRRotContext *>(ctx->priv);
    // The word "none" switches painting off, so pixels that the turned picture doesn't reach stay
    // as the buffer was allocated.
    if (!strcmp(s->fillcolor_str, "none")) {
        s->fillcolor_enable = 0;
    } else if (nx_parse_color(s->fillcolor, s->fillcolor_str, -1, ctx) >= 0) {
        s->fillcolor_enable = 1;
    } else {
        return NXERROR(EINVAL);
    }
    return 0;
}

void kr_rotate_uninit(NXFilterContext *ctx)
{
    auto *s = static_cast<KRRotContext *>(ctx->priv);
    nx_expr_free(s->angle_expr);
    s->angle_expr = nullptr;
}

int kr_rotate_config_output(NXFilterLink *outlink)
{
    NXFilterContext *ctx = outlink->src;
    auto *s = static_cast<KRRotContext *>(ctx->priv);
    NXFilterLink *inlink = ctx->inputs[0];
    const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(inlink->format);

    int ret = kr_draw_context_init_from_link(&s->draw, inlink, 0);
    if (ret < 0)
        return ret;
    kr_draw_set_color(&s->draw, &s->color, s->fillcolor);
    s->hsub = desc->log2_chroma_w;
    s->vsub = desc->log2_chroma_h;
    // The depth of the first component decides for the whole format.
    s->interpolate_bilinear = desc->comp[0].depth <= 8 ? kr_rotate_bilinear_sample8
                                                        : kr_rotate_bilinear_sample16;

    double *v = s->var_values;
    // Must be stored before any size expression runs, as rotw and roth work from these values.
    v[VAR_IN_W] = v[VAR_IW] = inlink->w;
    v[VAR_IN_H] = v[VAR_IH] = inlink->h;
    v[VAR_HSUB] = 1 << s->hsub;
    v[VAR_VSUB] = 1 << s->vsub;
    // No frame exists yet, so a size that depends on n or t comes out as NaN and is refused below.
    v[VAR_N] = v[VAR_T] = NAN;
    v[VAR_OUT_W] = v[VAR_OW] = NAN;
    v[VAR_OUT_H] = v[VAR_OH] = NAN;

    // Releases the expression of an earlier configuration, if there was one. The pointer is
    // cleared at once so that a failed parse can't leave a freed one for uninit.
    nx_expr_free(s->angle_expr);
    s->angle_expr = nullptr;
    if ((ret = nx_expr_parse(&s->angle_expr, s->angle_expr_str, kVarNames, kFunc1Names, kFunc1,
                             nullptr, nullptr, 0, ctx)) < 0) {
        nx_log(ctx, NX_LOG_ERROR, "Error occurred parsing angle expression '%s'\n", s->angle_expr_str);
        return ret;
    }

    double res;
    // Puts the unrounded value in the two variable slots at var0 and the nearest integer in dst:
    // 794.3 gives 794 and 735.7 gives 736. Without check, a failed or NaN result is stored as it
    // is and reported as success.
    auto eval_size = [&](const char *name, const char *expr, int *dst, int var0, bool check) {
        const int r = nx_expr_parse_and_eval(&res, expr, kVarNames, v, kFunc1Names, kFunc1, nullptr,
                                             nullptr, ctx, 0, ctx);
        if (check && (r < 0 || std::isnan(res) || std::isinf(res) || res <= 0)) {
            nx_log(ctx, NX_LOG_ERROR,
                   "Error parsing or evaluating expression for option %s: invalid expression '%s' "
                   "or non-positive or indefinite value %f\n",
                   name, expr, res);
            return r < 0 ? r : NXERROR(EINVAL);
        }
        v[var0] = v[var0 + 1] = res;
        *dst = kr_expr_trunc_int32(res + 0.5);
        return 0;
    };
    // The width may be written in terms of oh, which is unknown here, so this pass may fail. It
    // supplies ow for the height, and the checked pass after that sets the final width.
    eval_size("out_w", s->outw_expr_str, &s->outw, VAR_OUT_W, false);
    if ((ret = eval_size("out_h", s->outh_expr_str, &s->outh, VAR_OUT_H, true)) < 0)
        return ret;
    if ((ret = eval_size("out_w", s->outw_expr_str, &s->outw, VAR_OUT_W, true)) < 0)
        return ret;

    s->nb_planes = nx_pix_fmt_count_planes(inlink->format);
    outlink->w = s->outw;
    outlink->h = s->outh;
    return 0;
}

// Takes radians scaled by 2^20 and returns the sine scaled by 2^16, using integers throughout.
int64_t kr_rotate_fixed_sin(int64_t a)
{
    // Pi times 2^20, rounded.
    constexpr int64_t kPi = 3294199;
    if (a < 0)
        a = kPi - a; // sin(-a) = sin(pi + a)
    a %= 2 * kPi;
    // Folds the angle into -pi/2 to pi/2, where a short series is accurate. The last quarter
    // becomes negative, and the middle half is mirrored by sin(pi - a) = sin(a): 2470649 (135
    // degrees) becomes 823550 (45 degrees).
    if (a >= kPi * 3 / 2)
        a -= 2 * kPi;
    else if (a >= kPi / 2)
        a = kPi - a;
    // Taylor series, 16.16 result.
    const int64_t a2 = (a * a) / (1 << 20);
    int64_t res = 0, term = a;
    // Adds five terms, up to the ninth power. Each comes from the one before by a factor of -a2 /
    // (k * (k + 1)), so the divisors run 6, 20, 42 and so on. Dividing by 2^20 as well keeps the
    // scale.
    for (int k = 2; k <= 10; k += 2) {
        res += term;
        term = -term * a2 / ((static_cast<int64_t>(1) << 20) * k * (k + 1));
    }
    // Drops four fraction bits, from 2^20 to 2^16, with 8 added so that the result rounds to
    // nearest.
    return (res + 8) >> 4;
}

// Blends the four pixels around the position, first along x and then along y, for each byte of the
// pixel.
uint8_t *kr_rotate_bilinear_sample8(uint8_t *dst, const uint8_t *src, int src_linesize,
                                    int pixstep, int64_t x, int64_t y, int max_x, int max_y)
{
    const int64_t frac_x = x & 0xFFFF, frac_y = y & 0xFFFF;
    // kr_rotate_filter_slice lets through positions up to a pixel outside the plane, so the index
    // has to be clamped before it is used.
    const int int_x = static_cast<int>(std::clamp<int64_t>(x >> 16, 0, max_x));
    const int int_y = static_cast<int>(std::clamp<int64_t>(y >> 16, 0, max_y));
    // On the last column or row the neighbour is the pixel itself, so nothing beyond the plane is
    // read.
    const int int_x1 = std::min(int_x + 1, max_x), int_y1 = std::min(int_y + 1, max_y);
    for (int i = 0; i < pixstep; i++) {
        const int64_t s00 = src[pixstep * int_x + i + static_cast<ptrdiff_t>(src_linesize) * int_y];
        const int64_t s01 = src[pixstep * int_x1 + i + static_cast<ptrdiff_t>(src_linesize) * int_y];
        const int64_t s10 = src[pixstep * int_x + i + static_cast<ptrdiff_t>(src_linesize) * int_y1];
        const int64_t s11 = src[pixstep * int_x1 + i + static_cast<ptrdiff_t>(src_linesize) * int_y1];
        const int64_t s0 = (((1 << 16) - frac_x) * s00 + frac_x * s01);
        const int64_t s1 = (((1 << 16) - frac_x) * s10 + frac_x * s11);
        // The x and y weights add 16 fraction bits each, hence the shift by 32. Halfway between 10
        // and 20 on a whole row, s0 is 32768 * 10 + 32768 * 20 = 983040, and 983040 * 65536 >> 32
        // gives 15.
        dst[i] = static_cast<uint8_t>((((1 << 16) - frac_y) * s0 + frac_y * s1) >> 32);
    }
    return dst;
}

// The same blend for samples of two bytes. The weighted sum can come close to 2^48, so it needs
// the 64-bit arithmetic.
uint8_t *kr_rotate_bilinear_sample16(uint8_t *dst, const uint8_t *src, int src_linesize,
                                     int pixstep, int64_t x, int64_t y, int max_x, int max_y)
{
    const int64_t frac_x = x & 0xFFFF, frac_y = y & 0xFFFF;
    const int int_x = static_cast<int>(std::clamp<int64_t>(x >> 16, 0, max_x));
    const int int_y = static_cast<int>(std::clamp<int64_t>(y >> 16, 0, max_y));
    const int int_x1 = std::min(int_x + 1, max_x), int_y1 = std::min(int_y + 1, max_y);
    // px and py count pixels while i is a byte offset inside the pixel. Copying two bytes with
    // memcpy asks for no alignment of the source.
    auto at = [&](int px, int py, int i) {
        uint16_t v;
        memcpy(&v, src + pixstep * px + i + static_cast<ptrdiff_t>(src_linesize) * py, 2);
        return static_cast<int64_t>(v);
    };
    // pixstep is in bytes, so the step of 2 visits one sample at a time.
    for (int i = 0; i < pixstep; i += 2) {
        const int64_t s0 = ((1 << 16) - frac_x) * at(int_x, int_y, i) + frac_x * at(int_x1, int_y, i);
        const int64_t s1 = ((1 << 16) - frac_x) * at(int_x, int_y1, i) + frac_x * at(int_x1, int_y1, i);
        const uint16_t v = static_cast<uint16_t>((((1 << 16) - frac_y) * s0 + frac_y * s1) >> 32);
        memcpy(dst + i, &v, 2);
    }
    return dst;
}

// Fills one band of output rows in one plane, taking a plain copy path where the angle and sizes
// allow it and sampling otherwise.
int kr_rotate_filter_slice(NXFilterContext *ctx, void *arg, int job, int nb_jobs)
{
    const auto *s = static_cast<const KRRotContext *>(ctx->priv);
    const auto *td = static_cast<const ThreadData *>(arg);
    const NXFrame *in = td->in;
    NXFrame *out = td->out;
    const int outw = td->outw, outh = td->outh, inw = td->inw, inh = td->inh, plane = td->plane;
    const int64_t c = td->c, sn = td->s;
    // One job's end is the next job's start by the same formula, so no row is missed or done
    // twice: 100 rows in 3 jobs split at 33 and 66.
    const int start = (outh * job) / nb_jobs;
    const int end = (outh * (job + 1)) / nb_jobs;
    // 64-bit 16.16 positions: 32 bits overflow for planes wider than about 32K.
    int64_t xprime = td->xprime + start * sn;
    // Equals what the additions at the end of the row loop would have reached by this row, so the
    // bands join without a seam.
    int64_t yprime = td->yprime + start * c;
    const int pixstep = s->draw.pixel_bytes[plane];
    const ptrdiff_t ils = in->linesize[plane], ols = out->linesize[plane];
    const uint8_t *src = in->data[plane];
    // The angle comes out of floating-point arithmetic, so a quarter turn is recognised within
    // this tolerance rather than by equality.
    const double eps = 1.1920928955078125e-7;

    for (int j = start; j < end; j++) {
        // Source position of output column 0. The last term is the plane's centre, (inw - 1) / 2
        // in 16.16. With no turn and both planes 4 wide, xi is -98304 and the centre is +98304, so
        // the row starts at 0.
        int64_t x = xprime + td->xi + static_cast<int64_t>(inw - 1) * 32768;
        int64_t y = yprime + td->yi + static_cast<int64_t>(inh - 1) * 32768;
        uint8_t *dst = out->data[plane] + j * ols;
        // The copy paths also need plane sizes that match after the turn. The angle isn't reduced
        // to one turn first, so 2 * pi or -pi / 2 takes the sampling path.
        if (fabs(s->angle - 0) < eps && inw == outw && inh == outh) {
            memcpy(dst, src + j * ils, static_cast<size_t>(outw) * pixstep);
        } else if (fabs(s->angle - M_PI / 2) < eps && outw == inh && outh == inw) {
            // Output row j is source column j read from the bottom up, which is a clockwise
            // quarter turn.
            for (int i = 0; i < outw; i++)
                memcpy(dst + i * pixstep, src + (outw - 1 - i) * ils + j * pixstep, pixstep);
        } else if (fabs(s->angle - M_PI) < eps && outw == inw && outh == inh) {
            for (int i = 0; i < outw; i++)
                memcpy(dst + i * pixstep, src + (outh - 1 - j) * ils + (outw - 1 - i) * pixstep, pixstep);
        } else if (fabs(s->angle - M_PI * 3 / 2) < eps && outw == inh && outh == inw) {
            // Output row j is source column outh - 1 - j read from the top down, the turn the
            // other way.
            for (int i = 0; i < outw; i++)
                memcpy(dst + i * pixstep, src + i * ils + (outh - 1 - j) * pixstep, pixstep);
        } else {
            for (int i = 0; i < outw; i++) {
                const int64_t x1 = x >> 16, y1 = y >> 16;
                // The shift rounds down, so -0.5 gives -1. Accepting one pixel beyond each edge
                // lets the border be drawn from clamped source pixels; positions further out leave
                // the background showing.
                if (x1 >= -1 && x1 <= inw && y1 >= -1 && y1 <= inh) {
                    uint8_t *pout = dst + i * pixstep;
                    if (s->use_bilinear) {
                        s->interpolate_bilinear(pout, src, static_cast<int>(ils), pixstep, x, y, inw - 1, inh - 1);
                    } else {
                        const int64_t cx = std::clamp<int64_t>(x1, 0, inw - 1);
                        const int64_t cy = std::clamp<int64_t>(y1, 0, inh - 1);
                        memcpy(pout, src + cy * ils + cx * pixstep, pixstep);
                    }
                }
                // A step right in the output moves by (c, -s) in the source, and a step down by
                // (s, c). The steps are whole numbers, so the running sums pick up no rounding
                // error along the way.
                x += c;
                y -= sn;
            }
        }
        xprime += sn;
        yprime += c;
    }
    return 0;
}

// Takes over the input frame and frees it on failure as well as after the last plane.
int kr_rotate_filter_frame(NXFilterLink *inlink, NXFrame *in)
{
    NXFilterContext *ctx = inlink->dst;
    auto *s = static_cast<KRRotContext *>(ctx->priv);
    NXFilterLink *outlink = ctx->outputs[0];
    NXFrame *out = kr_link_get_video_buffer(outlink, outlink->w, outlink->h);
    if (!out) {
        nx_frame_free(&in);
        return NXERROR(ENOMEM);
    }
    nx_frame_copy_props(out, in);

    s->var_values[VAR_N] = static_cast<double>(inlink->frames_out);
    // Seconds, from the timestamp and the link's time base. A frame without a timestamp gives NaN,
    // which passes into any angle computed from t.
    s->var_values[VAR_T] = in->pts == NX_NOPTS_VALUE
                               ? NAN
                               : in->pts * (static_cast<double>(inlink->time_base.num) / inlink->time_base.den);
    s->angle = nx_expr_eval(s->angle_expr, s->var_values, ctx);
    nx_log(ctx, NX_LOG_DEBUG, "n:%f time:%f angle:%f/PI\n", s->var_values[VAR_N],
           s->var_values[VAR_T], s->angle / M_PI);

    // 16 bits and a further factor of 16 give the 2^20 scale of kr_rotate_fixed_sin, so pi / 2
    // becomes 1647099.
    const int angle_int = kr_expr_trunc_int32(s->angle * (1 << 16) * 16);
    const int64_t sn = kr_rotate_fixed_sin(angle_int);
    // cos(a) = sin(a + pi / 2), with pi / 2 in the same scale. Widening first keeps the sum from
    // overflowing for large angles.
    const int64_t c = kr_rotate_fixed_sin(static_cast<int64_t>(angle_int) + 1647099);

    // Must come before the jobs, which overwrite the picture area and skip what lies outside it.
    if (s->fillcolor_enable)
        kr_draw_fill_rect(&s->draw, &s->color, out->data, out->linesize, 0, 0, outlink->w, outlink->h);

    for (int plane = 0; plane < s->nb_planes; plane++) {
        const int hsub = plane == 1 || plane == 2 ? s->hsub : 0;
        const int vsub = plane == 1 || plane == 2 ? s->vsub : 0;
        // Negating around the shift rounds up, so an odd size keeps its last chroma column: 5 with
        // a shift of 1 gives 3, where a plain shift gives 2.
        const int outw = -((-outlink->w) >> hsub), outh = -((-outlink->h) >> vsub);
        ThreadData td;
        td.in = in;
        td.out = out;
        td.inw = -((-inlink->w) >> hsub);
        td.inh = -((-inlink->h) >> vsub);
        td.outw = outw;
        td.outh = outh;
        td.plane = plane;
        td.c = c;
        td.s = sn;
        // Multiplying before halving keeps the half pixel of even sizes: outw 4 with c 65536 gives
        // -98304, which is -1.5 pixels.
        td.xi = -static_cast<int64_t>(outw - 1) * c / 2;
        td.yi = static_cast<int64_t>(outw - 1) * sn / 2;
        td.xprime = -static_cast<int64_t>(outh - 1) * sn / 2;
        td.yprime = -static_cast<int64_t>(outh - 1) * c / 2;
        // td lives on this loop's stack and the input is freed below, so the jobs must have ended
        // when this call returns. Capping the count at outh avoids jobs without rows.
        kr_filter_execute_slices(ctx, kr_rotate_filter_slice, &td, nullptr,
                                 std::min(outh, kr_filter_thread_count(ctx)));
    }
    nx_frame_free(&in);
    return kr_link_push_frame(outlink, out);
}

int kr_rotate_process_command(NXFilterContext *ctx, const char *cmd, const char *args, char *,
                              int, int)
{
    auto *s = static_cast<KRRotContext *>(ctx->priv);
    if (strcmp(cmd, "angle") && strcmp(cmd, "a"))
        return NXERROR(ENOSYS);
    // Parsing goes into a local first, so a faulty expression leaves the current one in place and
    // the filter keeps turning by it. The old one is released after the new one has parsed.
    NXExpr *e = nullptr;
    const int ret = nx_expr_parse(&e, args, kVarNames, nullptr, nullptr, nullptr, nullptr, 0, ctx);
    if (ret < 0) {
        nx_log(ctx, NX_LOG_ERROR, "Error when parsing the expression '%s' for angle command\n", args);
        return ret;
    }
    nx_expr_free(s->angle_expr);
    s->angle_expr = e;
    return 0;
}

// The slice-thread flag holds as long as kr_rotate_filter_slice writes nothing but its own rows
// and leaves the shared context unchanged.
const NXFilterDescriptor kr_vf_rotate = {
    .name = "rotate",
    .description = "Rotate the input image.",
    .inputs = kInputs,
    .outputs = kOutputs,
    .private_class = &kRotateClass,
    .flags = NXFILTER_FLAG_SLICE_THREADS | NXFILTER_FLAG_SUPPORT_TIMELINE_GENERIC,
    .nb_inputs = 1,
    .nb_outputs = 1,
    .formats_kind = KR_FILTER_FORMATS_PIXFMT_LIST,
    .init = kr_rotate_init,
    .uninit = kr_rotate_uninit,
    .formats = {.pixels_list = kPixFmts},
    .private_size = sizeof(KRRotContext),
    .process_command = kr_rotate_process_command,
};
