// Vector kernels under the AAC encoder's band quantisers.
#pragma once

struct KRAACEncDSPFuncs {
    // out[i] = |in[i]|^(3/4).
    void (*abs_pow34)(float *out, const float *in, int n);
    // out[i] = min(maxval, (int)(scaled[i] * q34 + rounding)), negated where
    // is_signed and in[i] < 0.
    void (*quantize_bands)(int *out, const float *in, const float *scaled, int n, int is_signed,
                           int maxval, float q34, float rounding);
    // With r[i] = values[q[i] + offset] * iq and a[i] = in[i] (is_signed) or
    // |in[i]|: err2[i] = (a[i] - r[i])^2 and r2[i] = r[i]^2, each rounded
    // as written (no fused steps). values has an entry for every
    // q[i] + offset. n is a multiple of 4, at most 96.
    void (*band_errors)(float *err2, float *r2, const int *q, const float *in,
                        const float *values, int offset, float iq, int n, int is_signed);
};

// The portable kernels, then what the CPU runs faster.
void kr_aac_enc_dsp_setup(KRAACEncDSPFuncs *dsp);
void kr_aac_enc_dsp_setup_x86(KRAACEncDSPFuncs *dsp);

void kr_aac_abs_pow34_c(float *out, const float *in, int n);
void kr_aac_quantize_bands_c(int *out, const float *in, const float *scaled, int n,
                             int is_signed, int maxval, float q34, float rounding);
void kr_aac_band_errors_c(float *err2, float *r2, const int *q, const float *in,
                          const float *values, int offset, float iq, int n, int is_signed);
