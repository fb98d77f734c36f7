// Vector kernels of parametric stereo. A complex value is a pair of floats,
// real part first; a QMF matrix is float[2][38][64] (real plane, imaginary
// plane; [slot][subband]); a hybrid buffer is complex[bands][32].
#pragma once

#include <cstddef>

struct KRPSDSPFuncs {
    // dst[i] += |src[i]|^2 for i < n.
    void (*accumulate_power)(float *dst, const float (*src)[2], int n);
    // dst[i] = src[i] * gain[i] for i < n.
    void (*scale_by_gain)(float (*dst)[2], const float (*src)[2], const float *gain, int n);
    // One output of n hybrid sub-bands from 13 inputs (taps 7..12 are the
    // conjugates of taps 5..0); sub-band i goes to out[i * stride].
    void (*hybrid_filter)(float (*out)[2], const float (*in)[2], const float (*filter)[8][2],
                          ptrdiff_t stride, int n);
    // out[b][t] = L[.][t][b] for b = first..63, t < len.
    void (*qmf_to_hybrid)(float (*out)[32][2], const float L[2][38][64], int first, int len);
    // out[.][t][b] = in[b][t] for b = first..63, t < len.
    void (*hybrid_to_qmf)(float out[2][38][64], const float (*in)[32][2], int first, int len);
    // Fractional delay, three all-pass links, then the gain.
    void (*allpass_decorrelate)(float (*out)[2], const float (*in)[2], float (*ap_delay)[37][2],
                                const float phi_fract[2], const float (*q_fract)[2],
                                const float *gain, float decay_slope, int len);
    // 2x2 mixing with coefficients h[0] = (h11, h12, h21, h22) that advance
    // by h_step before each slot; mix_complex also uses and advances the
    // imaginary parts h[1].
    void (*mix_real)(float (*l)[2], float (*r)[2], float h[2][4], float h_step[2][4], int len);
    void (*mix_complex)(float (*l)[2], float (*r)[2], float h[2][4], float h_step[2][4],
                        int len);
};

// The portable kernels, then what the CPU runs faster.
void kr_psdsp_setup(KRPSDSPFuncs *dsp);
void kr_psdsp_setup_x86(KRPSDSPFuncs *dsp);

void kr_ps_accumulate_power_c(float *dst, const float (*src)[2], int n);
void kr_ps_scale_by_gain_c(float (*dst)[2], const float (*src)[2], const float *gain, int n);
void kr_ps_hybrid_filter_c(float (*out)[2], const float (*in)[2], const float (*filter)[8][2],
                           ptrdiff_t stride, int n);
void kr_ps_qmf_to_hybrid_c(float (*out)[32][2], const float L[2][38][64], int first, int len);
void kr_ps_hybrid_to_qmf_c(float out[2][38][64], const float (*in)[32][2], int first, int len);
void kr_ps_allpass_decorrelate_c(float (*out)[2], const float (*in)[2], float (*ap_delay)[37][2],
                                 const float phi_fract[2], const float (*q_fract)[2],
                                 const float *gain, float decay_slope, int len);
void kr_ps_mix_real_c(float (*l)[2], float (*r)[2], float h[2][4], float h_step[2][4], int len);
void kr_ps_mix_complex_c(float (*l)[2], float (*r)[2], float h[2][4], float h_step[2][4],
                         int len);
