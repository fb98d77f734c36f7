// The scale filter's size expressions: parsing with roll-back, the checks on
// the variables they use, their evaluation over the links' properties and
// the rules that turn the values into the output size.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

#include "libnxfilter/filter_internal.h"
#include "libnxfilter/scale.h"
#include "libnxutil/error.h"
#include "libnxutil/eval.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/opt.h"
#include "libnxutil/pixdesc.h"

// Each name's position is its KRScaleVar value, which also indexes var_values and the usage
// counts. A name added or moved here without the enum would make expressions read another
// variable.
const char *const kr_scale_var_names[KR_SCALE_VARS_NB + 1] = {
    "in_w", "iw", "in_h", "ih", "out_w", "ow", "out_h", "oh", "a", "sar", "dar", "hsub", "vsub",
    "ohsub", "ovsub", "n", "t", "ref_w", "rw", "ref_h", "rh", "ref_a", "ref_sar", "ref_dar",
    "rdar", "ref_hsub", "ref_vsub", "ref_n", "ref_t", "ref_pos", "main_w", "main_h", "main_a",
    "main_sar", "main_dar", "mdar", "main_hsub", "main_vsub", "main_n", "main_t", "main_pos",
    nullptr,
};

namespace {

// The range includes last. Callers pass the first and last enumerators of a group, so aliases such
// as OUT_W and OW must stay next to each other in the enum.
bool uses(const unsigned *count, int first, int last)
{
    for (int i = first; i <= last; i++)
        if (count[i])
            return true;
    return false;
}

double sar_of(NXRational sar)
{
    // An unset ratio such as 0/1 counts as square pixels, which keeps the display aspect ratio
    // equal to the plain one.
    return sar.num && sar.den ? static_cast<double>(sar.num) / sar.den : 1.0;
}

// The reference variables that describe the "ref" link's properties.
void set_ref_vars(double *v, const NXFilterLink *link)
{
    // A format without a descriptor counts as unsubsampled, so its factors are 1; a log2 shift of
    // 1 gives a factor of 2. The reference's n, t and pos are not set here.
    const NXPixFmtDescriptor *d = nx_pix_fmt_desc_get(link->format);
    v[KR_SCALE_VAR_REF_W] = v[KR_SCALE_VAR_RW] = link->w;
    v[KR_SCALE_VAR_REF_H] = v[KR_SCALE_VAR_RH] = link->h;
    v[KR_SCALE_VAR_REF_A] = static_cast<double>(link->w) / link->h;
    v[KR_SCALE_VAR_REF_SAR] = sar_of(link->sample_aspect_ratio);
    v[KR_SCALE_VAR_REF_DAR] = v[KR_SCALE_VAR_RDAR] = v[KR_SCALE_VAR_REF_A] * v[KR_SCALE_VAR_REF_SAR];
    v[KR_SCALE_VAR_REF_HSUB] = d ? 1 << d->log2_chroma_w : 1;
    v[KR_SCALE_VAR_REF_VSUB] = d ? 1 << d->log2_chroma_h : 1;
}

// A dimension from its value: false for NaN and values outside int32,
// which are checked here rather than left to a cast.
bool dimension_of(double v, int fallback, int *out)
{
    // The comparison is written as a negation so that NaN, which fails every comparison, is
    // refused. The open bounds admit fractions that truncate into range, such as 2147483647.9.
    if (!(v > -2147483649.0 && v < 2147483648.0))
        return false;
    // Truncation comes before the zero test, so 0.7 also selects the fallback.
    const int i = static_cast<int>(v);
    *out = i ? i : fallback;
    return true;
}

// a * b / c rounded to nearest, then times m; INT64_MIN when any step
// leaves the 64-bit range or c is not positive.
int64_t rescale_times(int64_t a, int64_t b, int64_t c, int64_t m)
{
    const int64_t r = nx_rescale(a, b, c);
    int64_t p;
    // The product is checked as well, because a quotient that fits can still overflow when
    // multiplied by m.
    if (r == INT64_MIN || __builtin_mul_overflow(r, m, &p))
        return INT64_MIN;
    return p;
}

// The input width times the width factor, truncated; INT64_MIN when it is
// not a finite 64-bit value.
int64_t scaled_width(int64_t in_w, double f, int64_t extra)
{
    const double v = static_cast<double>(in_w) * f * static_cast<double>(extra);
    // The limits lie just inside the 64-bit range, about 9.22e18, so the cast below is always
    // defined; NaN and infinities fail the test too.
    if (!(v > -9.2e18 && v < 9.2e18))
        return INT64_MIN;
    return static_cast<int64_t>(v);
}

} // namespace

int kr_scale_check_exprs(NXFilterContext *ctx)
{
    auto *s = static_cast<KRScaleContext *>(ctx->priv);
    unsigned vw[KR_SCALE_VARS_NB] = {0}, vh[KR_SCALE_VARS_NB] = {0};
    // One missing expression is accepted, because the two are parsed one after the other; checks
    // that involve both take effect once the second is in place.
    if (!s->w_pexpr && !s->h_pexpr)
        return NXERROR(EINVAL);
    if (s->w_pexpr)
        nx_expr_count_vars(s->w_pexpr, vw, KR_SCALE_VARS_NB);
    if (s->h_pexpr)
        nx_expr_count_vars(s->h_pexpr, vh, KR_SCALE_VARS_NB);

    if (uses(vw, KR_SCALE_VAR_OUT_W, KR_SCALE_VAR_OW)) {
        nx_log(ctx, NX_LOG_ERROR, "Width expression cannot be self-referencing: '%s'.\n", s->w_expr);
        return NXERROR(EINVAL);
    }
    if (uses(vh, KR_SCALE_VAR_OUT_H, KR_SCALE_VAR_OH)) {
        nx_log(ctx, NX_LOG_ERROR, "Height expression cannot be self-referencing: '%s'.\n", s->h_expr);
        return NXERROR(EINVAL);
    }
    // Only a warning, since kr_scale_eval_size evaluates the width twice and can resolve some of
    // these; a result that stays NaN is refused there.
    if (uses(vw, KR_SCALE_VAR_OUT_H, KR_SCALE_VAR_OH) && uses(vh, KR_SCALE_VAR_OUT_W, KR_SCALE_VAR_OW))
        nx_log(ctx, NX_LOG_WARNING,
               "Circular references detected for width '%s' and height '%s' - possibly invalid.\n",
               s->w_expr, s->h_expr);

    // The flag is only ever raised here; kr_scale_parse_expr puts the earlier value back when an
    // expression is refused.
    if (uses(vw, KR_SCALE_VAR_REF_W, KR_SCALE_VAR_REF_POS) ||
        uses(vh, KR_SCALE_VAR_REF_W, KR_SCALE_VAR_REF_POS))
        s->uses_ref = 1;

    if (uses(vw, KR_SCALE_VAR_MAIN_W, KR_SCALE_VAR_MAIN_POS) ||
        uses(vh, KR_SCALE_VAR_MAIN_W, KR_SCALE_VAR_MAIN_POS)) {
        nx_log(ctx, NX_LOG_ERROR, "Expressions with scale2ref variables are not valid in scale filter.\n");
        return NXERROR(EINVAL);
    }

    // Per-frame evaluation may use the frame number and time, so the check below applies only to
    // evaluation at initialisation.
    if (s->eval_mode == KR_SCALE_EVAL_FRAME)
        return 0;
    const int frame_vars[] = {KR_SCALE_VAR_N, KR_SCALE_VAR_T, KR_SCALE_VAR_MAIN_N,
                              KR_SCALE_VAR_MAIN_T, KR_SCALE_VAR_MAIN_POS};
    for (int v : frame_vars)
        if (vw[v] || vh[v]) {
            nx_log(ctx, NX_LOG_ERROR,
                   "Expressions with frame variables 'n', 't', 'pos' are not valid in init eval_mode.\n");
            return NXERROR(EINVAL);
        }
    return 0;
}

int kr_scale_parse_expr(NXFilterContext *ctx, const char *restore, NXExpr **slot,
                        const char *option, const char *text)
{
    auto *s = static_cast<KRScaleContext *>(ctx->priv);
    // Saved before the checks run, as they may raise the flag for an expression that is then
    // refused.
    const int uses_ref = s->uses_ref;
    char *backup = nullptr;
    int ret = 0;
    if (restore) {
        // Copied before nx_opt_set replaces the option text, since restore may point at that very
        // text.
        backup = nx_strdup(restore);
        if (!backup)
            return NXERROR(ENOMEM);
        if ((ret = nx_opt_set(s, option, text, 0)) < 0) {
            nx_free(backup);
            return ret;
        }
    }
    // The old expression is set aside rather than freed, so every later failure can return to it.
    // The slot has to hold the new one during the checks and the reconfiguration, which work from
    // the context.
    NXExpr *old = *slot;
    *slot = nullptr;

    ret = nx_expr_parse(slot, text, kr_scale_var_names, nullptr, nullptr, nullptr, nullptr, 0, ctx);
    if (ret < 0)
        nx_log(ctx, NX_LOG_ERROR, "Cannot parse expression for %s: '%s'\n", option, text);
    if (ret >= 0)
        ret = kr_scale_check_exprs(ctx);
    // A running instance takes the new size at once; before the links are
    // configured, their configuration evaluates it.
    NXFilterLink *outlink = ctx->nb_outputs ? ctx->outputs[0] : nullptr;
    // Without a previous expression this is the initial parse and there is no output size to
    // replace yet.
    if (ret >= 0 && old && outlink && outlink->config_state == KR_LINK_INIT)
        ret = kr_scale_config_output(outlink);
    // The old expression and text are released only here, when nothing can fail any more.
    if (ret >= 0) {
        nx_expr_free(old);
        nx_free(backup);
        return 0;
    }

    nx_expr_free(*slot);
    *slot = old;
    // A refused expression takes its reference input need back with it.
    s->uses_ref = uses_ref;
    // Without restore the option text was never changed, so there is nothing to put back.
    if (backup) {
        nx_opt_set(s, option, backup, 0);
        nx_free(backup);
    }
    return ret;
}

int kr_scale_eval_size(NXFilterContext *ctx, NXFilterLink *inlink, NXFilterLink *outlink,
                       NXFilterLink *reflink, int *ret_w, int *ret_h)
{
    auto *s = static_cast<KRScaleContext *>(ctx->priv);
    double *v = s->var_values;
    const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(inlink->format);
    const NXPixFmtDescriptor *out_desc = nx_pix_fmt_desc_get(outlink->format);

    v[KR_SCALE_VAR_IN_W] = v[KR_SCALE_VAR_IW] = inlink->w;
    v[KR_SCALE_VAR_IN_H] = v[KR_SCALE_VAR_IH] = inlink->h;
    // The output size is unknown at first. NaN carries through arithmetic, so a width that depends
    // on the height does not pass for a real value in the first round.
    v[KR_SCALE_VAR_OUT_W] = v[KR_SCALE_VAR_OW] = NAN;
    v[KR_SCALE_VAR_OUT_H] = v[KR_SCALE_VAR_OH] = NAN;
    v[KR_SCALE_VAR_A] = static_cast<double>(inlink->w) / inlink->h;
    v[KR_SCALE_VAR_SAR] = sar_of(inlink->sample_aspect_ratio);
    v[KR_SCALE_VAR_DAR] = v[KR_SCALE_VAR_A] * v[KR_SCALE_VAR_SAR];
    v[KR_SCALE_VAR_HSUB] = desc ? 1 << desc->log2_chroma_w : 1;
    v[KR_SCALE_VAR_VSUB] = desc ? 1 << desc->log2_chroma_h : 1;
    v[KR_SCALE_VAR_OHSUB] = out_desc ? 1 << out_desc->log2_chroma_w : 1;
    v[KR_SCALE_VAR_OVSUB] = out_desc ? 1 << out_desc->log2_chroma_h : 1;
    // The reference variables are refreshed only when an expression needs them and the link is
    // there.
    if (s->uses_ref && reflink)
        set_ref_vars(v, reflink);

    // A first width for the height expression to see; NaN stays NaN and
    // the final evaluation below decides.
    double res = nx_expr_eval(s->w_pexpr, v, nullptr);
    // Truncation and the zero rule match dimension_of, so the height expression sees the width the
    // final round would give: for width 0, height ow/2 and an input 1920 wide, it sees 1920 and
    // yields 960.
    if (!std::isnan(res)) {
        res = std::trunc(res);
        if (res == 0)
            res = inlink->w;
    }
    v[KR_SCALE_VAR_OUT_W] = v[KR_SCALE_VAR_OW] = res;

    int h = 0, w = 0;
    res = nx_expr_eval(s->h_pexpr, v, nullptr);
    if (!dimension_of(res, inlink->h, &h)) {
        nx_log(ctx, NX_LOG_ERROR, "Error when evaluating the expression '%s'.\n", s->h_expr);
        return NXERROR(EINVAL);
    }
    v[KR_SCALE_VAR_OUT_H] = v[KR_SCALE_VAR_OH] = h;

    // The width is evaluated again now that the height is known. For width oh*2 and height 360 the
    // first round gives NaN, the height becomes 360 and this round gives 720.
    res = nx_expr_eval(s->w_pexpr, v, nullptr);
    if (!dimension_of(res, inlink->w, &w)) {
        nx_log(ctx, NX_LOG_ERROR, "Error when evaluating the expression '%s'.\n", s->w_expr);
        return NXERROR(EINVAL);
    }
    v[KR_SCALE_VAR_OUT_W] = v[KR_SCALE_VAR_OW] = w;
    *ret_w = w;
    *ret_h = h;
    return 0;
}

int kr_scale_adjust_dimensions(const NXFilterLink *inlink, int *ret_w, int *ret_h,
                               int force_original_aspect_ratio, int force_divisible_by,
                               double w_adj)
{
    int64_t w = *ret_w, h = *ret_h;
    const int64_t in_w = inlink->w, in_h = inlink->h;
    // A size below -1 asks for a multiple of its magnitude: -2 gives a factor of 2, while -1 keeps
    // the ratio with a factor of 1.
    const int64_t factor_w = w < -1 ? -w : 1;
    const int64_t factor_h = h < -1 ? -h : 1;
    const int64_t in_w_adj = scaled_width(in_w, w_adj, 1);
    if (in_w_adj == INT64_MIN)
        return NXERROR(EINVAL);

    // With both sizes negative there is nothing to derive a ratio from, so the adjusted input size
    // is taken and the factors no longer apply.
    if (w < 0 && h < 0) {
        w = in_w_adj;
        h = in_h;
    }
    // Dividing by the factor before rounding and multiplying afterwards gives an exact multiple.
    // For a 1920x1080 input, width -2 and height 500, 500 * 1920 / 2160 rounds to 444 and becomes
    // 888.
    if (w < 0)
        w = rescale_times(h, in_w_adj, in_h * factor_w, factor_w);
    if (h < 0)
        h = rescale_times(w, in_h, scaled_width(in_w, w_adj, factor_h), factor_h);
    if (w == INT64_MIN || h == INT64_MIN)
        return NXERROR(EINVAL);

    if (force_original_aspect_ratio) {
        const int64_t d = force_divisible_by;
        int64_t dw;
        if (__builtin_mul_overflow(d, in_w_adj, &dw))
            return NXERROR(EINVAL);
        // tw is the width that fits the requested height and th the height that fits the requested
        // width, both multiples of d. A 1920x1080 input with 1000x1000 requested and d = 2 gives
        // tw = 1778 and th = 562.
        const int64_t tw = rescale_times(h, in_w_adj, in_h * d, d);
        const int64_t th = rescale_times(w, in_h, dw, d);
        if (tw == INT64_MIN || th == INT64_MIN)
            return NXERROR(EINVAL);
        // Mode 1 shrinks to fit inside the requested box, 1000x562 in that example; any other
        // non-zero mode grows to cover it, 1778x1000.
        if (force_original_aspect_ratio == 1) {
            w = std::min(w, tw);
            h = std::min(h, th);
            // Rounds down so the result stays inside the box: 1001 becomes 1000 for d = 2.
            if (d > 1) {
                w = w / d * d;
                h = h / d * d;
            }
        } else {
            w = std::max(w, tw);
            h = std::max(h, th);
            // Checked before d - 1 is added, so the rounding below works on values of int size and
            // stays within 64 bits.
            if (w > INT_MAX || h > INT_MAX)
                return NXERROR(EINVAL);
            // Rounds up so the box stays covered: 1001 becomes 1002 for d = 2. The result may pass
            // INT_MAX, which the final check catches.
            if (d > 1) {
                w = (w + d - 1) / d * d;
                h = (h + d - 1) / d * d;
            }
        }
    }

    // No picture has a size of zero or less either.
    if (w <= 0 || h <= 0 || w > INT_MAX || h > INT_MAX)
        return NXERROR(EINVAL);
    *ret_w = static_cast<int>(w);
    *ret_h = static_cast<int>(h);
    return 0;
}
