// Colour mapping: tone and gamut mapping in an IPT space built on
// PQ-encoded cone responses, and the filling of the lookup tables on a
// slice-thread pool of its own.
#include "libpxscale/cms.h"

#include <algorithm>
#include <cmath>

#include "libnxutil/csp.h"
#include "libnxutil/slicethread.h"
#include "libpxscale/cms_tone.h"
#include "libpxscale/csp_math.h"
#include "libpxscale/pxscale.h"

namespace {

// Chroma values are stored around this offset: (P + offset) * 65534.
constexpr float kChromaOffset = 0.50001526f;

// One side of the mapping, prepared.
struct PXColorMapSpace {
    // source_to_ipt and ipt_to_destination use this pair, so table inputs and outputs stay in the
    // signalled primaries even when the colour volume is smaller.
    PXMatrix3x3 rgb2lms, lms2rgb;              // nominal encoding
    // Built from primaries_xy with the encoding's white point. The gamut test, map_saturation and
    // the final fit of map_perceptual work in this RGB.
    PXMatrix3x3 gamut_lms2rgb, gamut_rgb2lms;  // the colour volume in use
    nx_csp_eotf_function eotf, eotf_inv;
    // PQ-encoded levels on the same scale as IPT intensity. pq_avg is 0 when the scene average is
    // unset, and the perceptual tone curve then picks its own pivot.
    float pq_avg, pq_peak, pq_min, pq_max;
    float min_luma, max_luma;
    NXRational white_x, white_y;
    const float *pq_table;
    // Scratch of the table filling: the cusp for the current hue.
    float cusp_i, cusp_c, hue;
};

struct PXColorMapContext;
using GamutMapFn = void (*)(const PXColorMapContext *ctx, float ipt[3]);

// pxs_color_map_fill sets this up once and every job copies it, so the cusps and dst_cusp_ready
// can be overwritten per colour without locking.
struct PXColorMapContext {
    PXToneCurve tone;
    PXColorMapSpace src, src_shifted, dst;
    PXMatrix3x3 absolute;
    PXColorMapParams params;
    int intent;
    GamutMapFn map;
    // The tables being filled and how the jobs split them.
    uint16_t (*table_a)[3];
    // Null selects the static form, where table_a alone carries the whole mapping.
    uint16_t (*table_b)[3];
    int size_a, intensity_size, chroma_size;
    int rows_a, rows_b;
    // Whether dst.cusp_* hold the cusp of the current hue.
    bool dst_cusp_ready;
};

uint16_t store16(float v)
{
    // Adding a half before truncation rounds to nearest: 2.6 becomes 3.1 and is stored as 3. Both
    // ends saturate, because converting an out-of-range float to uint16_t is undefined.
    const float x = v + 0.5f;
    // NaN goes to 0 as well; truncation as for the positive values.
    if (!(x > 0.0f))
        return 0;
    return x >= 65535.0f ? 65535 : uint16_t(x);
}

// ---------------------------------------------------------------- IPT

void lms_to_ipt(const float lms[3], float ipt[3])
{
    const float l = pxs_pq_encode(lms[0]);
    const float m = pxs_pq_encode(lms[1]);
    const float s = pxs_pq_encode(lms[2]);
    // The first row sums to 1 and the other two to 0, so equal cone responses give that value as
    // intensity and no chroma. Neutral colours therefore sit on the axis P = T = 0.
    ipt[0] = 0.4f * l + 0.4f * m + 0.2f * s;
    ipt[1] = 4.455f * l - 4.851f * m + 0.396f * s;
    ipt[2] = 0.8056f * l + 0.3572f * m - 1.1628f * s;
}

// PQ-encoded cone responses of an IPT colour.
void ipt_to_lms_pq(const float ipt[3], float lms[3])
{
    // Inverse of the matrix in lms_to_ipt. Intensity enters each row with weight 1, so a colour
    // without chroma gets three equal responses.
    lms[0] = ipt[0] + 0.0975689f * ipt[1] + 0.205226f * ipt[2];
    lms[1] = ipt[0] - 0.113876f * ipt[1] + 0.133217f * ipt[2];
    lms[2] = ipt[0] + 0.0326151f * ipt[1] - 0.676887f * ipt[2];
}

void ipt_to_lms(const float ipt[3], float lms[3])
{
    const float *table = pxs_pq_table();
    ipt_to_lms_pq(ipt, lms);
    for (int i = 0; i < 3; i++)
        lms[i] = pxs_pq_decode_with(table, lms[i]);
}

// The hot test of the cusp searches: written out in full so that no call
// breaks it up (same arithmetic as the helpers above).
bool in_gamut(const PXColorMapSpace &s, const float ipt[3])
{
    const float lp = ipt[0] + 0.0975689f * ipt[1] + 0.205226f * ipt[2];
    const float mp = ipt[0] - 0.113876f * ipt[1] + 0.133217f * ipt[2];
    const float sp = ipt[0] + 0.0326151f * ipt[1] - 0.676887f * ipt[2];
    // Cheap rejection first: a cone response outside the PQ range of the space ends the test
    // before any decoding or matrix work.
    if (lp < s.pq_min || lp > s.pq_max || mp < s.pq_min || mp > s.pq_max || sp < s.pq_min ||
        sp > s.pq_max)
        return false;
    const float l = pxs_pq_decode_with(s.pq_table, lp);
    const float m = pxs_pq_decode_with(s.pq_table, mp);
    const float c = pxs_pq_decode_with(s.pq_table, sp);
    // The slack keeps rounding from rejecting colours on the boundary. For a range of 0 to 100
    // cd/m^2, channels from -0.0001 to 100.01 pass.
    const float lo = s.min_luma - 1e-4f, hi = s.max_luma + 0.01f;
    for (int i = 0; i < 3; i++) {
        const float *row = s.gamut_lms2rgb.m[i];
        const float v = row[0] * l + row[1] * m + row[2] * c;
        if (v < lo || v > hi)
            return false;
    }
    return true;
}

// ---------------------------------------------------------------- spaces

int prepare_space(PXColorMapSpace *s, const PXColorProps &p)
{
    *s = {};
    const NXColorPrimariesDesc *desc = nx_csp_primaries_desc_from_id(p.prim);
    s->eotf = nx_csp_eotf_from_id(p.trc);
    s->eotf_inv = nx_csp_eotf_inv_from_id(p.trc);
    // Reserved primaries have no chromaticities and some transfers no
    // display curve: nothing to map with.
    if (!desc || !s->eotf || !s->eotf_inv)
        return -22;
    s->rgb2lms = pxs_csp_rgb_to_lms(desc);
    s->lms2rgb = pxs_csp_lms_to_rgb(desc);
    // Same white point as the encoding but the primaries of the volume in use, so both RGB spaces
    // agree on white.
    const NXColorPrimariesDesc gamut = {
        desc->wp,
        {{p.primaries_xy[0][0], p.primaries_xy[0][1]},
         {p.primaries_xy[1][0], p.primaries_xy[1][1]},
         {p.primaries_xy[2][0], p.primaries_xy[2][1]}}};
    s->gamut_rgb2lms = pxs_csp_rgb_to_lms(&gamut);
    s->gamut_lms2rgb = pxs_csp_lms_to_rgb(&gamut);
    s->min_luma = pxs_q2f(p.min_luminance);
    s->max_luma = pxs_q2f(p.max_luminance);
    s->pq_min = pxs_pq_encode(s->min_luma);
    s->pq_max = pxs_pq_encode(s->max_luma);
    s->pq_avg = p.scene_average.den ? pxs_pq_encode(pxs_q2f(p.scene_average)) : 0.0f;
    // A peak of zero or less says nothing about the scene: take the display's.
    s->pq_peak = p.scene_peak.den && p.scene_peak.num > 0 ? pxs_pq_encode(pxs_q2f(p.scene_peak))
                                                          : s->pq_max;
    s->white_x = desc->wp.x;
    s->white_y = desc->wp.y;
    s->pq_table = pxs_pq_table();
    return 0;
}

// ---------------------------------------------------------------- cusps

// Largest in-gamut chroma at intensity i for the hue whose cosine and sine
// are ch and sh, bisected from [lo, 0.5].
float max_chroma(const PXColorMapSpace &s, float ch, float sh, float i, float lo)
{
    // Neither end is probed: lo is taken as inside and 0.5 as outside. If lo is in fact outside,
    // the bracket shrinks onto it and the result is about lo.
    float hi = 0.5f;
    lo = std::max(lo, 0.0f);
    // The tolerance scales with intensity. At i = 0.5 it is 2.5e-5, which takes 15 halvings of the
    // full bracket.
    const float width = 5e-5f * i;
    while (hi - lo > width) {
        const float mid = 0.5f * (lo + hi);
        // Floats run out before a tiny bracket does.
        if (mid <= lo || mid >= hi)
            break;
        const float ipt[3] = {i, mid * ch, mid * sh};
        if (in_gamut(s, ipt))
            lo = mid;
        else
            hi = mid;
    }
    return 0.5f * (lo + hi);
}

// The intensity of largest in-gamut chroma for the space's hue: golden
// section search over [pq_min, pq_max].
void find_cusp(PXColorMapSpace *s)
{
    // The two fractions sum to 1, so after each cut one old probe lands where a new one is needed
    // and only one max_chroma search is added. On [0, 1] the probes are 0.382 and 0.618; cutting
    // to [0, 0.618] keeps 0.382 as the upper probe and adds 0.236. The method relies on chroma
    // having a single peak over intensity.
    constexpr float kLower = 0.38196602f, kUpper = 0.618034f;
    float a = s->pq_min, b = s->pq_max;
    float len = b - a;
    // Chroma at the ends, once known (0 before).
    float ca = 0.0f, cb = 0.0f;
    const float ch = std::cos(s->hue), sh = std::sin(s->hue);
    // Captures a and b by reference, so the loop must move the bound before it evaluates the new
    // probe. The chroma known at the nearer end serves as the lower bracket, as chroma rises from
    // there towards the peak; the 5e-5 taken off covers the error of that earlier bisection.
    auto eval = [&](float x, float end_chroma) {
        if (x <= a || x >= b)
            return 0.0f;
        return max_chroma(*s, ch, sh, x, end_chroma - 5e-5f);
    };
    float x1 = a + kLower * len, x2 = a + kUpper * len;
    float c1 = eval(x1, 0.0f), c2 = eval(x2, 0.0f);
    while (len > 5e-5f) {
        len *= kUpper;
        if (c1 > c2) {
            b = x2;
            cb = c2;
            x2 = x1;
            c2 = c1;
            x1 = a + kLower * len;
            c1 = eval(x1, ca);
        } else {
            a = x1;
            ca = c1;
            x1 = x2;
            c1 = c2;
            x2 = a + kUpper * len;
            c2 = eval(x2, cb);
        }
    }
    if (c1 > c2) {
        s->cusp_i = x1;
        s->cusp_c = c1;
    } else {
        s->cusp_i = x2;
        s->cusp_c = c2;
    }
}

// ---------------------------------------------------------------- gamut mapping

void through_rgb(float ipt[3], const PXMatrix3x3 &lms2rgb, const PXMatrix3x3 *rgb_step,
                 const PXMatrix3x3 &rgb2lms)
{
    // The matrices need linear light, so the colour is PQ-decoded on the way in and encoded again
    // on the way out. rgb_step, if given, acts between the two matrices.
    float v[3];
    ipt_to_lms(ipt, v);
    pxs_matrix3x3_apply(&lms2rgb, v);
    if (rgb_step)
        pxs_matrix3x3_apply(rgb_step, v);
    pxs_matrix3x3_apply(&rgb2lms, v);
    lms_to_ipt(v, ipt);
}

// Source primaries onto destination primaries; nothing clipped.
void map_saturation(const PXColorMapContext *ctx, float ipt[3])
{
    through_rgb(ipt, ctx->src_shifted.gamut_lms2rgb, nullptr, ctx->dst.gamut_rgb2lms);
}

// Colours inside the gamut pass unchanged, and those at or below black become neutral black. The
// others slide along a curve towards the neutral axis until they just fit. dst.cusp_i and
// dst.cusp_c must already hold the cusp of this hue, which gamut_map sees to.
void map_relative(const PXColorMapContext *ctx, float ipt[3])
{
    const PXColorMapSpace &d = ctx->dst;
    const float i = ipt[0];
    if (i <= d.pq_min) {
        ipt[0] = d.pq_min;
        ipt[1] = ipt[2] = 0.0f;
        return;
    }
    if (in_gamut(d, ipt))
        return;
    const float p = ipt[1], t = ipt[2];
    const float chroma = std::sqrt(p * p + t * t);
    // Height above black relative to the cusp, cubed below, so dark colours lose chroma while
    // almost keeping their intensity. Halfway to the cusp at full chroma the exponent is 1.8 *
    // 0.125 = 0.225; halving the chroma then keeps 0.5^0.225, about 86 %, of the distance to the
    // cusp intensity.
    const float rel = std::fmax((i - d.pq_min) / (d.cusp_i - d.pq_min), 0.0f);
    const float exponent = 1.8f * rel * rel * rel * std::fmin(chroma / d.cusp_c, 1.0f);
    auto path = [&](float s, float out[3]) {
        out[0] = d.cusp_i + (i - d.cusp_i) * std::pow(s, exponent);
        out[1] = p * s;
        out[2] = t * s;
    };
    // s = 1 is the original colour, already known to be outside; s = 0 has no chroma. The
    // bisection looks for the largest s that still fits.
    float lo = 0.0f, hi = 1.0f;
    // The floor of 1e-7 takes over below an intensity of 0.002, where the proportional tolerance
    // would become needlessly fine.
    const float width = std::max(5e-5f * i, 1e-7f);
    while (hi - lo > width) {
        const float mid = 0.5f * (lo + hi);
        if (mid <= lo || mid >= hi)
            break;
        float probe[3];
        path(mid, probe);
        if (in_gamut(d, probe))
            lo = mid;
        else
            hi = mid;
    }
    path(0.5f * (lo + hi), ipt);
}

// Keeps absolute chromaticity: undo the white adaptation that the common
// cone space performs, then map as the relative intent does.
void map_absolute(const PXColorMapContext *ctx, float ipt[3])
{
    through_rgb(ipt, ctx->dst.lms2rgb, &ctx->absolute, ctx->dst.rgb2lms);
    map_relative(ctx, ipt);
}

// Blends the colour with its saturation-mapped version, more so as chroma grows, then compresses
// the result into the destination RGB range. It reads the cusps of both spaces, so find_cusps
// computes them up front for this intent.
void map_perceptual(const PXColorMapContext *ctx, float ipt[3])
{
    const PXColorMapSpace &d = ctx->dst;
    float sat[3] = {ipt[0], ipt[1], ipt[2]};
    map_saturation(ctx, sat);
    const float chroma = std::sqrt(ipt[1] * ipt[1] + ipt[2] * ipt[2]);
    // Up to 30 % of the larger cusp chroma a colour is left alone; from there a smooth step leads
    // to a share of 0.8 at the full cusp chroma. At 65 %, z is 0.5 and mix is 0.8 * 0.25 * 2 =
    // 0.4.
    const float z = (chroma / std::max(d.cusp_c, ctx->src_shifted.cusp_c) - 0.3f) / 0.7f;
    float mix;
    if (z <= 0.0f)
        mix = 0.0f;
    else if (z > 1.0f)
        mix = 0.8f;
    else
        mix = 0.8f * z * z * (3.0f - 2.0f * z);
    for (int k = 0; k < 3; k++)
        ipt[k] = (1.0f - mix) * ipt[k] + mix * sat[k];

    float rgb[3];
    ipt_to_lms(ipt, rgb);
    pxs_matrix3x3_apply(&d.gamut_lms2rgb, rgb);
    const float peak = d.max_luma;
    // The knee divides by the peak, so a destination of zero peak gets its black level directly.
    if (peak == 0.0f) {
        for (float &c : rgb)
            c = std::max(d.min_luma, 0.0f);
    } else {
        // Soft knee from 70 % of the peak that reaches the peak exactly at
        // the brightest channel.
        const float v = std::max({rgb[0], rgb[1], rgb[2]}) / peak;
        if (v > 1.0f) {
            // With v = 1.5, alpha is -0.22 and beta about -0.415: a channel at 0.7 stays at 0.7,
            // 1.0 becomes about 0.885 and 1.5 becomes 1. Channels up to 0.7 are untouched, and the
            // curve joins them without a jump.
            const float alpha = (0.49f - 0.4f * v) / std::max(v - 1.0f, 1e-6f);
            const float beta = -0.49f * (v - 1.0f) / (v - 0.91f);
            for (float &c : rgb) {
                const float x = c / peak;
                if (x > 0.7f)
                    c = peak * (alpha + 0.7f) * (alpha + 0.7f) / (alpha - beta) * (x + beta) /
                        (x + alpha);
            }
        }
    }
    // The knee only brings down the top; channels under the black level, negative ones included,
    // are lifted here.
    for (float &c : rgb)
        c = std::max(c, d.min_luma);
    pxs_matrix3x3_apply(&d.gamut_rgb2lms, rgb);
    lms_to_ipt(rgb, ipt);
}

// ---------------------------------------------------------------- set-up

int prepare_context(PXColorMapContext *ctx, const PXColorMapParams *params)
{
    *ctx = {};
    ctx->params = *params;
    ctx->intent = params->intent;
    int err = prepare_space(&ctx->src, params->src);
    if (err < 0)
        return err;
    err = prepare_space(&ctx->dst, params->dst);
    if (err < 0)
        return err;
    // The source gamut seen at the destination's levels.
    ctx->src_shifted = ctx->src;
    // Only the levels change, the matrices stay the source's. Intensities reach the gamut mapping
    // after tone mapping, so both cusps have to be found over the destination's range.
    ctx->src_shifted.pq_min = ctx->dst.pq_min;
    ctx->src_shifted.pq_max = ctx->dst.pq_max;
    ctx->src_shifted.min_luma = ctx->dst.min_luma;
    ctx->src_shifted.max_luma = ctx->dst.max_luma;
    switch (ctx->intent) {
    case PXS_INTENT_PERCEPTUAL:
        ctx->map = map_perceptual;
        break;
    case PXS_INTENT_RELATIVE_COLORIMETRIC:
        ctx->map = map_relative;
        break;
    case PXS_INTENT_SATURATION:
        ctx->map = map_saturation;
        break;
    case PXS_INTENT_ABSOLUTE_COLORIMETRIC:
        ctx->map = map_absolute;
        ctx->absolute = pxs_csp_rgb_white_adaptation(params->dst.primaries_xy, ctx->dst.white_x,
                                                     ctx->dst.white_y, ctx->src.white_x,
                                                     ctx->src.white_y);
        break;
    default:
        // Refusing other intents here means that map is set whenever this function returns 0, so
        // gamut_map can call it unchecked.
        return -22;
    }
    return 0;
}

// The static form has no scene data to follow, so it uses the source's full range and an average
// of 0. The dynamic form uses the current scene peak and average.
void init_tone(PXColorMapContext *ctx, bool dynamic)
{
    const PXColorMapSpace &s = ctx->src, &d = ctx->dst;
    pxs_tone_curve_init(&ctx->tone, ctx->intent, d.pq_min, d.pq_max, s.pq_min,
                        dynamic ? s.pq_peak : s.pq_max, dynamic ? s.pq_avg : 0.0f);
}

// Cusps for the hue in ctx->dst.hue / ctx->src_shifted.hue that the intent
// needs up front; the colorimetric intents look theirs up only for colours
// that leave the gamut.
void find_cusps(PXColorMapContext *ctx, float hue)
{
    ctx->dst.hue = ctx->src_shifted.hue = hue;
    // A cusp belongs to one hue. Without this reset gamut_map would go on using the cusp of the
    // previous hue.
    ctx->dst_cusp_ready = false;
    if (ctx->intent == PXS_INTENT_PERCEPTUAL) {
        find_cusp(&ctx->src_shifted);
        find_cusp(&ctx->dst);
        ctx->dst_cusp_ready = true;
    }
}

// Repeats the early exits of map_relative, for the absolute intent on the adapted colour that
// map_absolute passes to it. The two must stay in step, or map_relative would run its curve on a
// cusp that was not computed.
bool needs_dst_cusp(const PXColorMapContext *ctx, const float ipt[3])
{
    if (ctx->intent != PXS_INTENT_RELATIVE_COLORIMETRIC &&
        ctx->intent != PXS_INTENT_ABSOLUTE_COLORIMETRIC)
        return false;
    float v[3] = {ipt[0], ipt[1], ipt[2]};
    if (ctx->intent == PXS_INTENT_ABSOLUTE_COLORIMETRIC)
        through_rgb(v, ctx->dst.lms2rgb, &ctx->absolute, ctx->dst.rgb2lms);
    return v[0] > ctx->dst.pq_min && !in_gamut(ctx->dst, v);
}

// The cusp search costs many gamut tests, so it runs at most once per find_cusps call.
// fill_output_rows gains most, as a whole intensity column shares one hue.
void gamut_map(PXColorMapContext *ctx, float ipt[3])
{
    if (!ctx->dst_cusp_ready && needs_dst_cusp(ctx, ipt)) {
        find_cusp(&ctx->dst);
        ctx->dst_cusp_ready = true;
    }
    ctx->map(ctx, ipt);
}

void source_to_ipt(const PXColorMapSpace &s, int r, int g, int b, int size, float ipt[3])
{
    // The grid includes both ends of the signal range: with size 33, index 0 is 0.0, 16 is 0.5 and
    // 32 is 1.0.
    double v[3] = {r / double(size - 1), g / double(size - 1), b / double(size - 1)};
    s.eotf(s.max_luma, s.min_luma, v);
    float lin[3] = {float(v[0]), float(v[1]), float(v[2])};
    pxs_matrix3x3_apply(&s.rgb2lms, lin);
    lms_to_ipt(lin, ipt);
}

void ipt_to_destination(const PXColorMapSpace &d, const float ipt[3], uint16_t out[3])
{
    float lms[3];
    ipt_to_lms(ipt, lms);
    pxs_matrix3x3_apply(&d.lms2rgb, lms);
    // The inverse curve works in place on doubles. Its result is scaled so that 1.0 is stored as
    // 65534; store16 then clamps what an intent such as saturation leaves out of range.
    double v[3] = {lms[0], lms[1], lms[2]};
    d.eotf_inv(d.max_luma, d.min_luma, v);
    for (int k = 0; k < 3; k++)
        out[k] = store16(float(v[k]) * 65534.0f);
}

// ---------------------------------------------------------------- jobs

void fill_static_rows(PXColorMapContext *ctx, int b0, int b1)
{
    const int n = ctx->size_a;
    for (int b = b0; b < b1; b++)
        for (int g = 0; g < n; g++)
            for (int r = 0; r < n; r++) {
                float ipt[3];
                source_to_ipt(ctx->src, r, g, b, n, ipt);
                // Taken before tone mapping, which is fine because both chroma axes are scaled by
                // the same factor below, and a positive factor leaves the hue as it is.
                find_cusps(ctx, std::atan2(ipt[2], ipt[1]));
                const float mapped = pxs_tone_curve_map(&ctx->tone, ipt[0]);
                const float k = pxs_tone_chroma_factor(ipt[0], mapped);
                ipt[0] = mapped;
                ipt[1] *= k;
                ipt[2] *= k;
                gamut_map(ctx, ipt);
                ipt_to_destination(ctx->dst, ipt, ctx->table_a[(b * n + g) * n + r]);
            }
}

void fill_input_rows(PXColorMapContext *ctx, int b0, int b1)
{
    // Intensity is normalised to the source's own PQ range, so pq_min is stored as 0 and pq_max as
    // 65534. Zero chroma is stored as 32768.
    const PXColorMapSpace &s = ctx->src;
    const int n = ctx->size_a;
    const float range = s.pq_max - s.pq_min;
    for (int b = b0; b < b1; b++)
        for (int g = 0; g < n; g++)
            for (int r = 0; r < n; r++) {
                float ipt[3];
                source_to_ipt(s, r, g, b, n, ipt);
                uint16_t *e = ctx->table_a[(b * n + g) * n + r];
                e[0] = store16((ipt[0] - s.pq_min) / range * 65534.0f);
                e[1] = store16((ipt[1] + kChromaOffset) * 65534.0f);
                e[2] = store16((ipt[2] + kChromaOffset) * 65534.0f);
            }
}

void fill_output_rows(PXColorMapContext *ctx, int t0, int t1)
{
    // Intensity runs fastest, then P, then T. The intensity axis already spans the destination's
    // range and no tone curve is applied, so changed scene values need only a new tone table, not
    // a new output table.
    const PXColorMapSpace &d = ctx->dst;
    const int nc = ctx->chroma_size, ni = ctx->intensity_size;
    for (int j = t0; j < t1; j++)
        for (int i = 0; i < nc; i++) {
            const float t = j / float(nc - 1) - kChromaOffset;
            const float p = i / float(nc - 1) - kChromaOffset;
            find_cusps(ctx, std::atan2(t, p));
            for (int n = 0; n < ni; n++) {
                float ipt[3] = {d.pq_min + n * (d.pq_max - d.pq_min) / float(ni - 1), p, t};
                gamut_map(ctx, ipt);
                ipt_to_destination(d, ipt, ctx->table_b[(j * nc + i) * ni + n]);
            }
        }
}

void fill_job(void *priv, int job, int, int, int)
{
    // Cusps are scratch: every job works on its own copy.
    PXColorMapContext ctx = *static_cast<const PXColorMapContext *>(priv);
    // Rounding up the rows per job can run past the end, so both bounds are clamped to the table
    // and the last job may get fewer rows.
    const int a0 = std::min(job * ctx.rows_a, ctx.size_a);
    const int a1 = std::min(a0 + ctx.rows_a, ctx.size_a);
    if (!ctx.table_b) {
        fill_static_rows(&ctx, a0, a1);
        return;
    }
    fill_input_rows(&ctx, a0, a1);
    const int b0 = std::min(job * ctx.rows_b, ctx.chroma_size);
    const int b1 = std::min(b0 + ctx.rows_b, ctx.chroma_size);
    fill_output_rows(&ctx, b0, b1);
}

} // namespace

int pxs_color_map_is_identity(const PXColorMapParams *params)
{
    const PXColorProps &s = params->src, &d = params->dst;
    if (s.prim != d.prim || s.trc != d.trc)
        return 0;
    if (!pxs_rational_equal(s.min_luminance, d.min_luminance))
        return 0;
    // Perceptual and saturation mapping reshape the whole volume, so the primaries must match
    // exactly. The colorimetric intents leave colours inside the destination alone, so a source
    // volume within it is enough.
    switch (params->intent) {
    case PXS_INTENT_PERCEPTUAL:
    case PXS_INTENT_SATURATION:
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 2; j++)
                if (!pxs_rational_equal(s.primaries_xy[i][j], d.primaries_xy[i][j]))
                    return 0;
        break;
    case PXS_INTENT_RELATIVE_COLORIMETRIC:
    case PXS_INTENT_ABSOLUTE_COLORIMETRIC:
        if (!pxs_gamut_contains(d.primaries_xy, s.primaries_xy))
            return 0;
        break;
    default:
        // Not an identity: the table filling then refuses the intent.
        return 0;
    }
    return pxs_rational_equal(s.max_luminance, d.max_luminance);
}

int pxs_color_map_fill(uint16_t (*table_a)[3], uint16_t (*table_b)[3], int size_a,
                       int intensity_size, int chroma_size, const PXColorMapParams *params)
{
    // Grid positions are divided by size - 1, so each axis in use needs at least two points.
    if (size_a < 2 || (table_b && (intensity_size < 2 || chroma_size < 2)))
        return -22;
    PXColorMapContext ctx;
    int err = prepare_context(&ctx, params);
    if (err < 0)
        return err;
    // In the two-table form the tone curve lives in the separate tone table, and ctx.tone stays
    // zeroed.
    if (!table_b)
        init_tone(&ctx, false);
    ctx.table_a = table_a;
    ctx.table_b = table_b;
    ctx.size_a = size_a;
    ctx.intensity_size = intensity_size;
    ctx.chroma_size = chroma_size;

    NXSliceThread *pool = nullptr;
    const int threads = nx_slicethread_create(&pool, &ctx, fill_job, nullptr, 0);
    if (threads < 0)
        return threads;
    // Everything the jobs copy must be set before execution starts. With 33 rows and 8 threads,
    // rows_a is 5 and jobs is 7, the last one covering rows 30 to 32. rows_b is then derived from
    // jobs, not threads, so that the same jobs cover all of table_b.
    ctx.rows_a = (size_a + threads - 1) / threads;
    const int jobs = (size_a + ctx.rows_a - 1) / ctx.rows_a;
    ctx.rows_b = (chroma_size + jobs - 1) / jobs;
    nx_slicethread_execute(pool, jobs, 0);
    nx_slicethread_free(&pool);
    return 0;
}

int pxs_color_map_fill_static(uint16_t (*table)[3], int size, const PXColorMapParams *params)
{
    // The two sizes of 1 are placeholders: they are not checked without a table_b, and the jobs
    // return before using them.
    return pxs_color_map_fill(table, nullptr, size, 1, 1, params);
}

void pxs_color_map_fill_tone_table(uint16_t (*entries)[2], int count,
                                   const PXColorMapParams *params)
{
    PXColorMapContext ctx;
    // There is no error result: on failure the entries are left as the caller had them.
    if (count < 2 || prepare_context(&ctx, params) < 0)
        return;
    init_tone(&ctx, true);
    const PXColorMapSpace &s = ctx.src, &d = ctx.dst;
    for (int i = 0; i < count; i++) {
        const float x = s.pq_min + i * (s.pq_max - s.pq_min) / float(count - 1);
        const float mapped = pxs_tone_curve_map(&ctx.tone, x);
        // Normalised to the destination's PQ range, the same span as the intensity axis of the
        // output table.
        entries[i][0] = store16((mapped - d.pq_min) / (d.pq_max - d.pq_min) * 65534.0f);
        // A factor of 1.0 is stored as 32768, and factors of 2 or more saturate at 65535.
        entries[i][1] = store16(pxs_tone_chroma_factor(x, mapped) * 32768.0f);
    }
}
