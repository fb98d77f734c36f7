// The "setsar" filter: stamps a sample aspect ratio, given as a ratio or
// as an expression over the input's geometry, on the video stream.
#include <climits>

#include "libnxfilter/allfilters.h"
#include "libnxfilter/filter_internal.h"
#include "libnxutil/error.h"
#include "libnxutil/eval.h"
#include "libnxutil/log.h"
#include "libnxutil/opt.h"
#include "libnxutil/parseutils.h"
#include "libnxutil/pixdesc.h"
#include "libnxutil/rational.h"
#include "libnxutil/utils.h"

// Replaces the sample aspect ratio of a video stream without altering its pixels. When the output
// link is configured, the option string is evaluated against the input's geometry, and the
// resulting ratio is stored in the private context and on the link. Each frame is then stamped
// with the stored ratio and passed on, so configuration has to come before the first frame.
int kr_setsar_config_output(NXFilterLink *outlink);
int kr_setsar_filter_frame(NXFilterLink *inlink, NXFrame *frame);

namespace {

struct KRAspectContext {
    // Must remain the first field, as the assertion below requires.
    const NXClass *nx_class;
    NXRational sar;
    // Upper bound for the terms when a value is turned into a fraction.
    int max;
    char *ratio_expr;
};
NX_ASSERT_CLASS_FIRST(KRAspectContext, nx_class);

#define OFF(x) static_cast<int>(offsetof(KRAspectContext, x))
constexpr int kFV = NX_OPT_FLAG_FILTERING_PARAM | NX_OPT_FLAG_VIDEO_PARAM;

// The three spellings write to the same string. The default "0" gives a numerator of 0, which
// display_ratio treats as unset.
const NXOption kSetsarOptions[] = {
    {"sar", "set sample (pixel) aspect ratio", OFF(ratio_expr), NX_OPT_TYPE_STRING, {.str = "0"}, 0, 0, kFV, nullptr},
    {"ratio", "set sample (pixel) aspect ratio", OFF(ratio_expr), NX_OPT_TYPE_STRING, {.str = "0"}, 0, 0, kFV, nullptr},
    {"r", "set sample (pixel) aspect ratio", OFF(ratio_expr), NX_OPT_TYPE_STRING, {.str = "0"}, 0, 0, kFV, nullptr},
    {"max", "set max value for nominator or denominator in the ratio", OFF(max), NX_OPT_TYPE_INT, {.i64 = 100}, 1, INT_MAX, kFV, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const NXClass kSetsarClass = {
    .class_name = "setsar",
    .item_name = nx_default_item_name,
    .option = kSetsarOptions,
    .category = NX_CLASS_CATEGORY_FILTER,
};

// The names and the enum below are matched by position, so both must be changed together. The null
// ends the list for the parser.
const char *const kVarNames[] = {"w", "h", "a", "dar", "sar", "hsub", "vsub", nullptr};
enum { VAR_W, VAR_H, VAR_A, VAR_DAR, VAR_SAR, VAR_HSUB, VAR_VSUB, VAR_COUNT };

// The display aspect ratio of a w x h picture with sample aspect sar.
NXRational display_ratio(int w, int h, NXRational sar)
{
    NXRational dar;
    // An unset ratio counts as square pixels. For 720x576 with 64:45 the products are 46080:25920,
    // which reduces to 16:9; they are formed in 64 bits to avoid overflow.
    if (sar.num && sar.den)
        nx_reduce(&dar.num, &dar.den, static_cast<int64_t>(w) * sar.num,
                  static_cast<int64_t>(h) * sar.den, INT_MAX);
    else
        nx_reduce(&dar.num, &dar.den, w, h, INT_MAX);
    return dar;
}

const NXFilterPad kInputs[] = {
    {"default", NXMEDIA_TYPE_VIDEO, 0, {nullptr}, kr_setsar_filter_frame, nullptr, nullptr},
};
const NXFilterPad kOutputs[] = {
    {"default", NXMEDIA_TYPE_VIDEO, 0, {nullptr}, nullptr, nullptr, kr_setsar_config_output},
};

} // namespace

int kr_setsar_config_output(NXFilterLink *outlink)
{
    NXFilterContext *ctx = outlink->src;
    auto *s = static_cast<KRAspectContext *>(ctx->priv);
    const NXFilterLink *inlink = ctx->inputs[0];
    const NXRational in_sar = inlink->sample_aspect_ratio;

    double var[VAR_COUNT];
    var[VAR_W] = inlink->w;
    var[VAR_H] = inlink->h;
    var[VAR_A] = static_cast<double>(inlink->w) / inlink->h;
    // An unknown input ratio is presented to expressions as 1, so "dar" then equals "a".
    var[VAR_SAR] = in_sar.num ? static_cast<double>(in_sar.num) / in_sar.den : 1;
    var[VAR_DAR] = var[VAR_A] * var[VAR_SAR];
    int hshift = 0, vshift = 0;
    nx_pix_fmt_get_chroma_sub_sample(inlink->format, &hshift, &vshift);
    // The shifts become divisors: a shift of 1 gives 2, and unsubsampled chroma gives 1.
    var[VAR_HSUB] = 1 << hshift;
    var[VAR_VSUB] = 1 << vshift;

    double res;
    NXRational sar;
    // The string is tried as an expression first, so "4/3" is evaluated to 1.333 and turned back
    // into a fraction within max. Only if that fails is it parsed as a ratio.
    if (nx_expr_parse_and_eval(&res, s->ratio_expr, kVarNames, var, nullptr, nullptr, nullptr,
                               nullptr, nullptr, 0, ctx) >= 0) {
        sar = nx_d2q(res, s->max);
    } else {
        const int ret = nx_parse_ratio(&sar, s->ratio_expr, s->max, 0, ctx);
        if (ret < 0) {
            nx_log(ctx, NX_LOG_ERROR, "Error when evaluating the expression '%s'\n", s->ratio_expr);
            return ret;
        }
    }
    // A numerator of 0 is allowed and means unset, but a negative term or a zero denominator is
    // refused before anything is stored.
    if (sar.num < 0 || sar.den <= 0) {
        nx_log(ctx, NX_LOG_ERROR, "Invalid string '%s' for aspect ratio\n", s->ratio_expr);
        return NXERROR(EINVAL);
    }
    s->sar = sar;
    outlink->sample_aspect_ratio = sar;

    // The display ratios serve the log line only.
    const NXRational old_dar = display_ratio(inlink->w, inlink->h, in_sar);
    const NXRational new_dar = display_ratio(inlink->w, inlink->h, sar);
    nx_log(ctx, NX_LOG_VERBOSE, "w:%d h:%d sar:%d/%d dar:%d/%d -> sar:%d/%d dar:%d/%d\n",
           inlink->w, inlink->h, in_sar.num, in_sar.den, old_dar.num, old_dar.den, sar.num,
           sar.den, new_dar.num, new_dar.den);
    return 0;
}

// Changes the frame's metadata only and passes the same frame on, returning the result of the
// push.
int kr_setsar_filter_frame(NXFilterLink *inlink, NXFrame *frame)
{
    const auto *s = static_cast<const KRAspectContext *>(inlink->dst->priv);
    frame->sample_aspect_ratio = s->sar;
    return kr_link_push_frame(inlink->dst->outputs[0], frame);
}

// Formats pass through unchanged, in keeping with the metadata-only flag.
const NXFilterDescriptor kr_vf_setsar = {
    .name = "setsar",
    .description = "Set the pixel sample aspect ratio.",
    .inputs = kInputs,
    .outputs = kOutputs,
    .private_class = &kSetsarClass,
    .flags = NXFILTER_FLAG_METADATA_ONLY,
    .nb_inputs = 1,
    .nb_outputs = 1,
    .formats_kind = KR_FILTER_FORMATS_PASSTHROUGH,
    .private_size = sizeof(KRAspectContext),
};
