// x86 kernels of parametric stereo. The SSE accumulate_power and
// scale_by_gain take n a multiple of 4; the mixing kernels run len >= 1
// slots.
#pragma once

#include <cstddef>

// Both accumulate_power forms need dst and src 16-byte aligned.
void kr_ps_accumulate_power_sse(float *dst, const float (*src)[2], int n);
void kr_ps_accumulate_power_sse3(float *dst, const float (*src)[2], int n);
void kr_ps_scale_by_gain_sse(float (*dst)[2], const float (*src)[2], const float *gain, int n);
// Both filter forms read in[0] to in[12] and need 16-byte aligned filter rows; output i goes to
// out[i * stride].
void kr_ps_hybrid_filter_sse(float (*out)[2], const float (*in)[2], const float (*filter)[8][2],
                             ptrdiff_t stride, int n);
void kr_ps_hybrid_filter_fma3(float (*out)[2], const float (*in)[2], const float (*filter)[8][2],
                              ptrdiff_t stride, int n);
// The conversions between QMF and hybrid layout handle subbands first to 63 and accept unaligned
// arrays.
void kr_ps_qmf_to_hybrid_sse(float (*out)[32][2], const float L[2][38][64], int first, int len);
void kr_ps_hybrid_to_qmf_sse(float out[2][38][64], const float (*in)[32][2], int first, int len);
void kr_ps_hybrid_to_qmf_sse4(float out[2][38][64], const float (*in)[32][2], int first, int len);
// Uses row 0 of h and h_step, while the complex form reads both rows; l and r are overwritten.
void kr_ps_mix_real_sse3(float (*l)[2], float (*r)[2], float h[2][4], float h_step[2][4], int len);
void kr_ps_mix_complex_sse3(float (*l)[2], float (*r)[2], float h[2][4], float h_step[2][4],
                            int len);
