// PQ encoding and decoding, and the tone curves of the four intents.
#include "libpxscale/cms_tone.h"

#include <algorithm>
#include <cmath>

#include "libpxscale/pxscale.h"

namespace {

// Converts between luminance and PQ signal and bends intensities from a source range into a
// destination range. Decoding goes through a table built on first use, while encoding evaluates
// the formula. A curve must be initialised before it is mapped: the init step reduces each intent
// to a line or to two polynomial pieces around a pivot, and the map step evaluates them.
constexpr int kPqTableSize = kPxsPqTableSize;

// ST 2084 EOTF at i / 1023 in cd/m^2, with a copy of the last entry so that
// interpolation at the top needs no test.
struct PqTable {
    float v[kPqTableSize + 1];
    PqTable()
    {
        constexpr double m1 = 0.1593017578125, m2 = 78.84375;
        constexpr double c1 = 0.8359375, c2 = 18.8515625, c3 = 18.6875;
        for (int i = 0; i < kPqTableSize; i++) {
            const double e = std::pow(i / double(kPqTableSize - 1), 1.0 / m2);
            // At i = 0 the difference is negative and is clamped, giving 0; at the top both sides
            // are 0.1640625, giving 10000.
            const double y = std::max(e - c1, 0.0) / (c2 - c3 * e);
            v[i] = float(10000.0 * std::pow(y, 1.0 / m1));
        }
        v[kPqTableSize] = v[kPqTableSize - 1];
    }
};

const PqTable &pq_table()
{
    static const PqTable table;  // built once, thread-safe
    return table;
}

float smoothstep(float z)
{
    if (z <= 0.0f)
        return 0.0f;
    if (z > 1.0f)
        return 1.0f;
    return z * z * (3.0f - 2.0f * z);
}

float chroma_weight(float z)
{
    // Equals z * (z - 3)^2, which rises from 0 to 4 over [0, 1].
    return z * z * z - 6.0f * z * z + 9.0f * z;
}

} // namespace

float pxs_pq_encode(float luminance)
{
    const float y = std::pow(std::max(luminance * 1e-4f, 0.0f), 0.15930176f);
    return std::pow((0.8359375f + 18.851563f * y) / (1.0f + 18.6875f * y), 78.84375f);
}

const float *pxs_pq_table(void)
{
    return pq_table().v;
}

float pxs_pq_decode(float signal)
{
    return pxs_pq_decode_with(pq_table().v, signal);
}

// b to c is the destination's PQ range, d to e the source's, and a the source average, 0 if
// unknown.
void pxs_tone_curve_init(PXToneCurve *curve, int intent, float b, float c, float d, float e,
                         float a)
{
    *curve = {};
    curve->intent = intent;
    switch (intent) {
    case PXS_INTENT_SATURATION: {
        const float s = (c - b) / (e - d);
        curve->linear_slope = s;
        curve->linear_offset = b - d * s;
        return;
    }
    case PXS_INTENT_ABSOLUTE_COLORIMETRIC:
        curve->linear_slope = 1.0f;
        return;
    case PXS_INTENT_RELATIVE_COLORIMETRIC: {
        // Maps d to b. With both blacks at 0 the slope is 1, so highlights above c are left to the
        // gamut mapping.
        const float s = (e / (e - d)) / (c / (c - b));
        curve->linear_slope = s;
        curve->linear_offset = b - d * s;
        return;
    }
    default:
        break;
    }
    if (a == 0.0f)
        a = 0.4f * e + 0.6f * d;
    // Keeping the pivot off both ends keeps E and D, divisors below, away from zero while e > d.
    const float g = std::clamp(a, d + 0.1f * (e - d), d + 0.8f * (e - d));
    const float m = (g - d) / (e - d);
    const float t = (1.0f - m) * b + m * c;
    const float u = smoothstep((0.8f - m) / 0.4f);
    const float v = smoothstep((m - 0.1f) / 0.3f);
    const float omega = 0.6f * u * v;
    // For 0..0.8 onto 0..0.6 without an average, g is 0.32, t is 0.24 and omega is 0.6, so w is
    // 0.288.
    const float w = std::clamp(omega * g + (1.0f - omega) * t, b + 0.1f * (c - b),
                               b + 0.8f * (c - b));
    const float r = 1.5f * (e / c - 1.0f);
    const float exponent = r <= 0.2f ? 0.1f : r > 1.2f ? 0.6f : 0.5f * r;
    const float slope = std::pow((w - b) / (g - d), exponent);
    const float E = e - g, D = d - g;
    const float q = slope * E + w - c;
    curve->knee_src = g;
    curve->knee_dst = w;
    curve->slope = slope;
    // The upper cubic reaches c at e with zero curvature; the lower parabola reaches b at d.
    curve->spline[0] = -(3.0f * q / (2.0f * E * E));
    curve->spline[1] = q / (2.0f * E * E * E);
    curve->spline[2] = (b - w - slope * D) / (D * D);
    curve->spline[3] = 0.0f;
}

float pxs_tone_curve_map(const PXToneCurve *curve, float x)
{
    if (curve->intent != PXS_INTENT_PERCEPTUAL)
        return curve->linear_slope * x + curve->linear_offset;
    const float y = x - curve->knee_src;
    const float *k = y > 0.0f ? curve->spline : curve->spline + 2;
    return curve->knee_dst + curve->slope * y + k[0] * y * y + k[1] * y * y * y;
}

float pxs_tone_chroma_factor(float x, float mapped)
{
    // Either direction of change reduces chroma: 0.6 mapped to 0.5 gives min(1.2, 0.904).
    const float k = std::min(x / mapped, chroma_weight(mapped) / chroma_weight(x));
    // Black maps to black: 0/0 leaves the (absent) chroma alone.
    return std::isfinite(k) ? k : 1.0f;
}
