// x86 members of the SBR kernel table. Arrays need no particular
// alignment; every member leaves what lies past its last band untouched.
#pragma once

#include "libnxcodec/aac/sbrdsp.h"

using KRSBRAddNoiseFn = void (*)(float (*Y)[2], const float *s_m, const float *q_filt, int noise,
                                 int kx, int m_max);

// SSE.
void kr_sbr_sum_five_blocks_sse(float *z);
float kr_sbr_sum_of_squares_sse(const float (*x)[2], int n);
void kr_sbr_negate_odd_64_sse(float *x);
void kr_sbr_qmf_post_reorder_sse(float W[32][2], const float *z);
void kr_sbr_qmf_deinterleave_negate_sse(float *v, const float *src);
void kr_sbr_autocorrelate_sse(const float x[40][2], float phi[3][2][2]);
void kr_sbr_hf_predict_sse(float (*X_high)[2], const float (*X_low)[2], const float alpha0[2],
                           const float alpha1[2], float bw, int start, int end);
void kr_sbr_hf_apply_gain_sse(float (*Y)[2], const float (*X_high)[40][2], const float *g_filt,
                              int m_max, long ixh);

// SSE2.
void kr_sbr_qmf_pre_reorder_sse2(float *z);
void kr_sbr_qmf_deinterleave_butterfly_sse2(float *v, const float *src0, const float *src1);
// The four phases of one template.
extern const KRSBRAddNoiseFn kr_sbr_hf_add_noise_sse2[4];

// SSE3.
void kr_sbr_autocorrelate_sse3(const float x[40][2], float phi[3][2][2]);
