/*
 * Portable loops that raise coefficient magnitudes to the 3/4 power, quantise them and measure
 * squared errors, and the setup that installs them in the encoder's function table.
 */
#include "libnxcodec/aac/aacencdsp.h"

#include <cmath>

void kr_aac_abs_pow34_c(float *out, const float *in, int n)
{
    for (int i = 0; i < n; i++) {
        const float a = fabsf(in[i]);
        // Two square roots give a^(3/4): 16 becomes sqrt(16 * 4) = 8.
        out[i] = sqrtf(a * sqrtf(a));
    }
}

void kr_aac_quantize_bands_c(int *out, const float *in, const float *scaled, int n,
                             int is_signed, int maxval, float q34, float rounding)
{
    const float maxf = float(maxval);
    for (int i = 0; i < n; i++) {
        const float v = scaled[i] * q34 + rounding;
        // The limit is tested in float, so a large v is not converted to an out-of-range int.
        int q = maxf < v ? int(maxf) : int(v);
        if (is_signed && in[i] < 0.0f)
            q = -q;
        out[i] = q;
    }
}

void kr_aac_band_errors_c(float *err2, float *r2, const int *q, const float *in,
                          const float *values, int offset, float iq, int n, int is_signed)
{
    for (int i = 0; i < n; i++) {
        const float r = values[q[i] + offset] * iq;
        const float a = is_signed ? in[i] : fabsf(in[i]);
        const float err = a - r;
        err2[i] = err * err;
        r2[i] = r * r;
    }
}

void kr_aac_enc_dsp_setup(KRAACEncDSPFuncs *dsp)
{
    dsp->abs_pow34 = kr_aac_abs_pow34_c;
    dsp->quantize_bands = kr_aac_quantize_bands_c;
    dsp->band_errors = kr_aac_band_errors_c;
    // Runs last, so that the portable pointers do not overwrite its choices.
    kr_aac_enc_dsp_setup_x86(dsp);
}
