// The perceptual-quantiser curve and the tone curves of the colour mapping,
// both on the PQ-encoded intensity axis.
#pragma once

// SMPTE ST 2084 inverse EOTF: cd/m^2 -> signal 0..1.
float pxs_pq_encode(float luminance);
// Signal -> cd/m^2 through a 1024-entry table, linearly interpolated.
float pxs_pq_decode(float signal);

// The decoding table (1024 entries and a copy of the last), built once, and
// the decoding itself for loops that hold on to the table.
constexpr int kPxsPqTableSize = 1024;
const float *pxs_pq_table(void);
inline float pxs_pq_decode_with(const float *table, float signal)
{
    // The negated test sends NaN to the bottom entry too.
    if (!(signal > 0.0f))
        return table[0];
    if (signal > 1.0f)
        return table[kPxsPqTableSize - 1];
    const float x = signal * (kPxsPqTableSize - 1);
    int i = int(x);
    i = i < kPxsPqTableSize - 1 ? i : kPxsPqTableSize - 1;
    const float f = x - float(i);
    return table[i] + f * (table[i + 1] - table[i]);
}

// A tone curve from the source's intensity range [d, e] (knee guess a, 0 for
// none) to the destination's [b, c].
struct PXToneCurve {
    int intent;
    float knee_src, knee_dst, slope;
    // y^2 and y^3 terms above the knee, y^2 and y^3 terms at or below it.
    float spline[4];
    // The straight-line curves of the colorimetric and saturation intents.
    float linear_slope, linear_offset;
};

void pxs_tone_curve_init(PXToneCurve *curve, int intent, float b, float c, float d, float e,
                         float a);
float pxs_tone_curve_map(const PXToneCurve *curve, float x);
// How much chroma to keep when the intensity x becomes `mapped`.
float pxs_tone_chroma_factor(float x, float mapped);
