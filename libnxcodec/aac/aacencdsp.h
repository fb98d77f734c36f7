// Vector kernels under the AAC encoder's band quantisers.
#pragma once

struct KRAACEncDSPFuncs {
    // out[i] = |in[i]|^(3/4).
    void (*abs_pow34)(float *out, const float *in, int n);
    // out[i] = min(maxval, (int)(scaled[i] * q34 + rounding)), negated where
    // is_signed and in[i] < 0.
    void (*quantize_bands)(int *out, const float *in, const float *scaled, int n, int is_signed,
                           int maxval, float q34, float rounding);
};

// The portable kernels, then what the CPU runs faster.
void kr_aac_enc_dsp_setup(KRAACEncDSPFuncs *dsp);
void kr_aac_enc_dsp_setup_x86(KRAACEncDSPFuncs *dsp);

void kr_aac_abs_pow34_c(float *out, const float *in, int n);
void kr_aac_quantize_bands_c(int *out, const float *in, const float *scaled, int n,
                             int is_signed, int maxval, float q34, float rounding);
