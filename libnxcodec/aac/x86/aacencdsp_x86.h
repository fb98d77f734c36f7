// x86 kernels of the AAC encoder's quantisers. n is a multiple of 4; the
// SSE forms want 16-byte aligned arrays.
#pragma once

void kr_aac_abs_pow34_sse(float *out, const float *in, int n);
void kr_aac_quantize_bands_sse2(int *out, const float *in, const float *scaled, int n,
                                int is_signed, int maxval, float q34, float rounding);
// Eight values per step; a remainder of four takes one 128-bit step, so
// nothing past n is read or written.
void kr_aac_quantize_bands_avx(int *out, const float *in, const float *scaled, int n,
                               int is_signed, int maxval, float q34, float rounding);
// Gathers the reconstruction values; a remainder of four takes one 128-bit
// step.
void kr_aac_band_errors_avx2(float *err2, float *r2, const int *q, const float *in,
                             const float *values, int offset, float iq, int n, int is_signed);
