#include "libnxcodec/aac/aacencdsp.h"

#include <cmath>

void kr_aac_abs_pow34_c(float *out, const float *in, int n)
{
    for (int i = 0; i < n; i++) {
        const float a = fabsf(in[i]);
        out[i] = sqrtf(a * sqrtf(a));
    }
}

void kr_aac_quantize_bands_c(int *out, const float *in, const float *scaled, int n,
                             int is_signed, int maxval, float q34, float rounding)
{
    const float maxf = float(maxval);
    for (int i = 0; i < n; i++) {
        const float v = scaled[i] * q34 + rounding;
        int q = maxf < v ? int(maxf) : int(v);
        if (is_signed && in[i] < 0.0f)
            q = -q;
        out[i] = q;
    }
}

void kr_aac_enc_dsp_setup(KRAACEncDSPFuncs *dsp)
{
    dsp->abs_pow34 = kr_aac_abs_pow34_c;
    dsp->quantize_bands = kr_aac_quantize_bands_c;
    kr_aac_enc_dsp_setup_x86(dsp);
}
