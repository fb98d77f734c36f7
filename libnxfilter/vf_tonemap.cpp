// The "tonemap" filter: compresses the dynamic range of linear-light planar
// float RGB with one of six curves, optionally desaturating highlights
// first. The peak comes from an option or the frame's HDR side data and is
// written back into the output's side data.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "libnxfilter/allfilters.h"
#include "libnxfilter/colorspace.h"
#include "libnxfilter/filter_internal.h"
#include "libnxfilter/framepool.h"
#include "libnxutil/csp.h"
#include "libnxutil/error.h"
#include "libnxutil/imgutils.h"
#include "libnxutil/log.h"
#include "libnxutil/opt.h"
#include "libnxutil/pixdesc.h"
#include "libnxutil/utils.h"
#include "libnxutil/video_side_data.h"

// Maps each frame's RGB through the selected curve, relative to a signal peak measured in units
// where 1.0 stands for 100 cd/m². Init settles the curve parameter once; for each incoming frame
// the filter callback then finds the peak, looks up the luma weights and runs row slices that work
// pixel by pixel into a new frame. The slices only read the private context and a small per-frame
// struct, so both must be complete before the slices start. Alpha bypasses the curve and is copied
// or set opaque afterwards.
int kr_tonemap_init(NXFilterContext *ctx);
int kr_tonemap_filter_frame(NXFilterLink *link, NXFrame *in);
int kr_tonemap_slice(NXFilterContext *ctx, void *arg, int job, int nb_jobs);
double kr_determine_signal_peak(const NXFrame *in);
void kr_update_hdr_metadata(NXFrame *in, double peak);

namespace {

enum TonemapAlgorithm {
    TONEMAP_NONE,
    TONEMAP_LINEAR,
    TONEMAP_GAMMA,
    TONEMAP_CLIP,
    TONEMAP_REINHARD,
    TONEMAP_HABLE,
    TONEMAP_MOBIUS,
    TONEMAP_MAX,
};

struct KRTonemapContext {
    const NXClass *nx_class;
    int tonemap;
    // The meaning depends on the curve: a gain for linear and clip, the inverse of the exponent
    // for gamma, the knee for mobius, and for reinhard an offset that init derives from the user's
    // value. NaN means not set, until init replaces it.
    double param;
    // Luma above which colours are pulled towards grey; 0 turns this off. The frame callback also
    // stores 0 here when it has no usable luma weights.
    double desat;
    // Override in units of 100 cd/m²; 0 means the peak is worked out for each frame.
    double peak;
    // Looked up again for each frame before the slices run. It is dereferenced only while desat is
    // above 0, so it may be null otherwise.
    const NXLumaCoefficients *coeffs;
};
NX_ASSERT_CLASS_FIRST(KRTonemapContext, nx_class);

struct ThreadData {
    NXFrame *in, *out;
    const NXPixFmtDescriptor *desc;
    double peak;
};

#define OFF(x) static_cast<int>(offsetof(KRTonemapContext, x))
constexpr int kFV = NX_OPT_FLAG_FILTERING_PARAM | NX_OPT_FLAG_VIDEO_PARAM;

// NaN as the default of param lets init tell an unset value from a chosen one. Its range starts at
// DBL_MIN, which excludes zero, because the gamma curve and the reinhard conversion divide by it.
const NXOption kTonemapOptions[] = {
    {"tonemap", "tonemap algorithm selection", OFF(tonemap), NX_OPT_TYPE_INT, {.i64 = TONEMAP_NONE}, TONEMAP_NONE, TONEMAP_MAX - 1, kFV, "tonemap"},
    {"none", nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = TONEMAP_NONE}, 0, 0, kFV, "tonemap"},
    {"linear", nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = TONEMAP_LINEAR}, 0, 0, kFV, "tonemap"},
    {"gamma", nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = TONEMAP_GAMMA}, 0, 0, kFV, "tonemap"},
    {"clip", nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = TONEMAP_CLIP}, 0, 0, kFV, "tonemap"},
    {"reinhard", nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = TONEMAP_REINHARD}, 0, 0, kFV, "tonemap"},
    {"hable", nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = TONEMAP_HABLE}, 0, 0, kFV, "tonemap"},
    {"mobius", nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = TONEMAP_MOBIUS}, 0, 0, kFV, "tonemap"},
    {"param", "tonemap parameter", OFF(param), NX_OPT_TYPE_DOUBLE, {.dbl = NAN}, DBL_MIN, DBL_MAX, kFV, nullptr},
    {"desat", "desaturation strength", OFF(desat), NX_OPT_TYPE_DOUBLE, {.dbl = 2}, 0, DBL_MAX, kFV, nullptr},
    {"peak", "signal peak override", OFF(peak), NX_OPT_TYPE_DOUBLE, {.dbl = 0}, 0, DBL_MAX, kFV, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const NXClass kTonemapClass = {
    .class_name = "tonemap",
    .item_name = nx_default_item_name,
    .option = kTonemapOptions,
    .category = NX_CLASS_CATEGORY_FILTER,
};

const NXFilterPad kInputs[] = {
    {"default", NXMEDIA_TYPE_VIDEO, 0, {nullptr}, kr_tonemap_filter_frame, nullptr, nullptr},
};
const NXFilterPad kOutputs[] = {
    {"default", NXMEDIA_TYPE_VIDEO, 0, {nullptr}, nullptr, nullptr, nullptr},
};

// The list ends at -1. Both formats store 32-bit floats, which the casts in sample() and the 4
// bytes per pixel of the alpha copy rely on.
constexpr int kPixFmts[] = {NX_PIX_FMT_GBRPF32LE, NX_PIX_FMT_GBRAPF32LE, -1};

// The filmic curve with A 0.15, B 0.50, C 0.10, D 0.20, E 0.02, F 0.30.
float hable(float in)
{
    const float a = 0.15f, b = 0.50f, c = 0.10f, d = 0.20f, e = 0.02f, f = 0.30f;
    // Subtracting e / f cancels the curve's offset at zero, where the fraction is d * e / (d * f),
    // so black stays black. The result is not normalised; the caller divides it by the curve's
    // value at the peak.
    return (in * (in * a + b * c) + d * e) / (in * (in * a + b) + d * f) - e / f;
}

// Leaves values up to the knee j alone and bends the rest so that the peak lands on 1.0. With j
// 0.3 and peak 10, a is about -0.085 and b about 0.454; an input of 0.3 then gives 0.3, so the two
// parts meet, and an input of 10 gives 1.0.
float mobius(float in, float j, double peak)
{
    if (in <= j)
        return in;
    const double a = -j * j * (peak - 1.0) / (j * j - 2.0 * j + peak);
    // The floor on the divisor keeps a peak of exactly 1.0 from dividing by zero.
    const double b = (j * j - 2.0 * j * peak + peak) / std::max(peak - 1.0, 1e-6);
    return static_cast<float>((b * b + 2.0 * b * j + j * j) / (b - a) * (in + a) / (in + b));
}

float *sample(NXFrame *f, int plane, int x, int y)
{
    // Line sizes count bytes, so the row offset is added before the cast to float and x after it.
    // The ptrdiff_t product keeps large offsets from overflowing int.
    return reinterpret_cast<float *>(f->data[plane] + static_cast<ptrdiff_t>(y) * f->linesize[plane]) + x;
}

// Applies the curve to the largest channel only and scales all three by the same ratio, which
// keeps their proportions and so the hue. hable_peak is passed in because it is the same for the
// whole frame.
void tonemap_pixel(const KRTonemapContext *s, float *r_out, float *g_out, float *b_out,
                   const float *r_in, const float *g_in, const float *b_in, double peak, float hable_peak)
{
    *r_out = *r_in;
    *g_out = *g_in;
    *b_out = *b_in;

    // Desaturate towards luma where the signal exceeds desat, so that
    // highlights roll off to white rather than to over-saturated colours.
    if (s->desat > 0) {
        const float luma = static_cast<float>(kr_q2d(s->coeffs->cr) * *r_in + kr_q2d(s->coeffs->cg) * *g_in +
                                              kr_q2d(s->coeffs->cb) * *b_in);
        // The share of luma mixed in: with desat 2 and luma 4 it is (4 - 2) / 4 = 0.5, and it
        // nears 1 as luma grows. Below desat the numerator is held at 1e-6, so the share is
        // negligible unless luma itself is that small; the floor on the divisor covers black.
        const float overbright = static_cast<float>(std::max(luma - s->desat, 1e-6) / std::max(luma, 1e-6f));
        *r_out = *r_out * (1.0f - overbright) + luma * overbright;
        *g_out = *g_out * (1.0f - overbright) + luma * overbright;
        *b_out = *b_out * (1.0f - overbright) + luma * overbright;
    }

    // The floor of 1e-6 keeps the final division by sig_orig defined for black pixels.
    float sig = std::max({*r_out, *g_out, *b_out, 1e-6f});
    const float sig_orig = sig;
    const double p = s->param;
    switch (s->tonemap) {
    default:
    // An unchanged sig gives a ratio of 1, so only the desaturation above has an effect.
    case TONEMAP_NONE: break;
    case TONEMAP_LINEAR: sig = static_cast<float>(sig * p / peak); break;
    case TONEMAP_GAMMA:
        // Below 0.05 a straight line replaces the power curve, whose slope grows without bound
        // towards zero. At 0.05 both branches give pow(0.05 / peak, 1 / p), so there is no step.
        sig = static_cast<float>(sig > 0.05f ? std::pow(sig / peak, 1.0 / p)
                                             : sig * std::pow(0.05 / peak, 1.0 / p) / 0.05f);
        break;
    case TONEMAP_CLIP: sig = static_cast<float>(std::clamp(sig * p, 0.0, 1.0)); break;
    // At sig equal to peak the factors cancel to 1.0, whatever p is.
    case TONEMAP_REINHARD: sig = static_cast<float>(sig / (sig + p) * (p + peak) / peak); break;
    case TONEMAP_HABLE: sig = hable(sig) / hable_peak; break;
    case TONEMAP_MOBIUS: sig = mobius(sig, static_cast<float>(p), peak); break;
    }

    *r_out *= sig / sig_orig;
    *g_out *= sig / sig_orig;
    *b_out *= sig / sig_orig;
}

} // namespace

// Replaces an unset param with the curve's default and converts the one for reinhard. It
// overwrites param in place, so it must run once per context: a second run would convert
// reinhard's value again.
int kr_tonemap_init(NXFilterContext *ctx)
{
    auto *s = static_cast<KRTonemapContext *>(ctx->priv);
    switch (s->tonemap) {
    case TONEMAP_GAMMA:
        if (std::isnan(s->param))
            s->param = 1.8f;
        break;
    case TONEMAP_REINHARD:
        // Turns the user's contrast value into the offset the curve adds: 0.5 becomes 1.0 and 0.25
        // becomes 3.0. An unset value stays NaN here and gets 1.0 below.
        if (!std::isnan(s->param))
            s->param = (1.0 - s->param) / s->param;
        break;
    case TONEMAP_MOBIUS:
        if (std::isnan(s->param))
            s->param = 0.3f;
        break;
    default: break;
    }
    // Has to follow the switch, or gamma and mobius would never see NaN and would lose their own
    // defaults.
    if (std::isnan(s->param))
        s->param = 1.0;
    return 0;
}

// Tries the content light level first, then the mastering display's maximum, then a fixed guess. A
// zero from one source counts as missing and leads on to the next. A MaxCLL of 1000 cd/m² gives a
// peak of 10.0.
double kr_determine_signal_peak(const NXFrame *in)
{
    double peak = 0;
    if (const NXFrameSideData *sd = nx_frame_get_side_data(in, NX_FRAME_DATA_CONTENT_LIGHT_LEVEL)) {
        const auto *clm = reinterpret_cast<const NXContentLightMetadata *>(sd->data);
        peak = static_cast<float>(clm->MaxCLL) / 100.0f;
    }
    if (!peak) {
        if (const NXFrameSideData *sd = nx_frame_get_side_data(in, NX_FRAME_DATA_MASTERING_DISPLAY_METADATA)) {
            const auto *md = reinterpret_cast<const NXMasteringDisplayMetadata *>(sd->data);
            if (md->has_luminance)
                peak = kr_q2d(md->max_luminance) / 100.0;
        }
    }
    // The PQ transfer function reaches 10000 cd/m², which is 100.0 in these units; other transfers
    // get 10.0.
    if (!peak)
        peak = in->color_trc == NXCOL_TRC_SMPTE2084 ? 100.0 : 10.0;
    return peak;
}

// The inverse scaling of kr_determine_signal_peak: a peak of 10.0 is stored as 1000. It only
// changes entries that exist already and adds none.
void kr_update_hdr_metadata(NXFrame *in, double peak)
{
    if (NXFrameSideData *sd = nx_frame_get_side_data(in, NX_FRAME_DATA_CONTENT_LIGHT_LEVEL)) {
        auto *clm = reinterpret_cast<NXContentLightMetadata *>(sd->data);
        clm->MaxCLL = static_cast<unsigned>(peak * 100);
    }
    if (NXFrameSideData *sd = nx_frame_get_side_data(in, NX_FRAME_DATA_MASTERING_DISPLAY_METADATA)) {
        auto *md = reinterpret_cast<NXMasteringDisplayMetadata *>(sd->data);
        if (md->has_luminance)
            md->max_luminance = nx_d2q(peak * 100, 10000);
    }
}

int kr_tonemap_slice(NXFilterContext *ctx, void *arg, int job, int nb_jobs)
{
    const auto *s = static_cast<const KRTonemapContext *>(ctx->priv);
    const auto *td = static_cast<const ThreadData *>(arg);
    NXFrame *in = td->in, *out = td->out;
    const NXPixFmtDescriptor *desc = td->desc;
    // The end of one job is computed exactly like the start of the next, so the bands neither
    // overlap nor leave gaps: 1080 rows in 7 jobs start at 0, 154, 308 and so on. The 64-bit
    // product avoids overflow.
    const int start = static_cast<int>(static_cast<int64_t>(in->height) * job / nb_jobs);
    const int end = static_cast<int>(static_cast<int64_t>(in->height) * (job + 1) / nb_jobs);
    const float hable_peak = hable(static_cast<float>(td->peak));
    // Components are in red, green, blue order while the planes of GBR formats are not, so the
    // plane numbers come from the descriptor.
    const int rp = desc->comp[0].plane, gp = desc->comp[1].plane, bp = desc->comp[2].plane;
    for (int y = start; y < end; y++)
        for (int x = 0; x < out->width; x++)
            tonemap_pixel(s, sample(out, rp, x, y), sample(out, gp, x, y), sample(out, bp, x, y),
                          sample(in, rp, x, y), sample(in, gp, x, y), sample(in, bp, x, y), td->peak,
                          hable_peak);
    return 0;
}

// Takes ownership of the input frame and frees it on each path, errors included. The output is
// always a new frame.
int kr_tonemap_filter_frame(NXFilterLink *link, NXFrame *in)
{
    NXFilterContext *ctx = link->dst;
    auto *s = static_cast<KRTonemapContext *>(ctx->priv);
    NXFilterLink *outlink = ctx->outputs[0];
    const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(link->format);
    const NXPixFmtDescriptor *odesc = nx_pix_fmt_desc_get(outlink->format);
    if (!desc || !odesc) {
        nx_frame_free(&in);
        return NXERROR_BUG;
    }
    NXFrame *out = kr_link_get_video_buffer(outlink, outlink->w, outlink->h);
    if (!out) {
        nx_frame_free(&in);
        return NXERROR(ENOMEM);
    }
    int ret = nx_frame_copy_props(out, in);
    if (ret < 0) {
        nx_frame_free(&in);
        nx_frame_free(&out);
        return ret;
    }

    if (in->color_trc == NXCOL_TRC_UNSPECIFIED) {
        nx_log(s, NX_LOG_WARNING, "Untagged transfer, assuming linear light\n");
        out->color_trc = NXCOL_TRC_LINEAR;
    } else if (in->color_trc != NXCOL_TRC_LINEAR) {
        nx_log(s, NX_LOG_WARNING, "Tonemapping works on linear light only\n");
    }

    // Kept in a local variable, so that an automatic peak is determined afresh for the next frame
    // instead of turning into an override.
    double peak = s->peak;
    if (!peak) {
        peak = kr_determine_signal_peak(in);
        nx_log(s, NX_LOG_DEBUG, "Computed signal peak: %f\n", peak);
    }

    s->coeffs = nx_csp_luma_coeffs_from_csp(in->colorspace);
    if (s->desat > 0 && (in->colorspace == NXCOL_SPC_UNSPECIFIED || !s->coeffs)) {
        if (in->colorspace == NXCOL_SPC_UNSPECIFIED)
            nx_log(s, NX_LOG_WARNING, "Missing color space information, ");
        else
            nx_log(s, NX_LOG_WARNING, "Unsupported color space '%s', ",
                   nx_color_space_name(in->colorspace));
        nx_log(s, NX_LOG_WARNING, "desaturation is disabled\n");
        // Stops tonemap_pixel from using coeffs, which may be null here. The zero stays in the
        // context, so the warning is not repeated for later frames.
        s->desat = 0;
    }

    ThreadData td = {in, out, desc, peak};
    kr_filter_execute_slices(ctx, kr_tonemap_slice, &td, nullptr,
                             std::max(1, std::min(kr_filter_thread_count(ctx), in->height)));

    if ((desc->flags & NX_PIX_FMT_FLAG_ALPHA) && (odesc->flags & NX_PIX_FMT_FLAG_ALPHA)) {
        // Rows of the input's length: a narrower input has shorter rows
        // than the output's line size.
        nx_image_copy_plane(out->data[3], out->linesize[3], in->data[3], in->linesize[3],
                            static_cast<ptrdiff_t>(std::min(in->width, out->width)) * 4,
                            std::min(in->height, out->height));
    } else if (odesc->flags & NX_PIX_FMT_FLAG_ALPHA) {
        for (int y = 0; y < out->height; y++)
            for (int x = 0; x < out->width; x++)
                *sample(out, 3, x, y) = 1.0f;
    }

    nx_frame_free(&in);
    // Works on the properties copied from the input, so it has to come after nx_frame_copy_props.
    kr_update_hdr_metadata(out, peak);
    return kr_link_push_frame(outlink, out);
}

const NXFilterDescriptor kr_vf_tonemap = {
    .name = "tonemap",
    .description = "Conversion to/from different dynamic ranges.",
    .inputs = kInputs,
    .outputs = kOutputs,
    .private_class = &kTonemapClass,
    .flags = NXFILTER_FLAG_SLICE_THREADS,
    .nb_inputs = 1,
    .nb_outputs = 1,
    .formats_kind = KR_FILTER_FORMATS_PIXFMT_LIST,
    .init = kr_tonemap_init,
    .formats = {.pixels_list = kPixFmts},
    .private_size = sizeof(KRTonemapContext),
};
