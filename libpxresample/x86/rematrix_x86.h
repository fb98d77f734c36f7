// x86 mixing kernels of the rematrix stage. Each checks the alignment of
// the planes it touches and runs an unaligned body otherwise; callers pass
// multiples of 16 samples.
#pragma once

// s16: coefficients are (multiplier, shift) pairs of int16.
void pxr_mix_1_1_s16_sse2(void *out, const void *in, void *coeffp, int index, int len);
void pxr_mix_2_1_s16_sse2(void *out, const void *in1, const void *in2, void *coeffp, int index1,
                          int index2, int len);
void pxr_mix_1_1_flt_sse(void *out, const void *in, void *coeffp, int index, int len);
void pxr_mix_2_1_flt_sse(void *out, const void *in1, const void *in2, void *coeffp, int index1,
                         int index2, int len);
void pxr_mix_1_1_flt_avx(void *out, const void *in, void *coeffp, int index, int len);
void pxr_mix_2_1_flt_avx(void *out, const void *in1, const void *in2, void *coeffp, int index1,
                         int index2, int len);
