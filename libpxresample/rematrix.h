// Rematrixing: the matrix build, the preparation of native coefficients and
// the mixing kernels (portable here, x86 in x86/rematrix_x86.h).
#pragma once

#include <cstdint>

#include "libpxresample/pxresample_internal.h"

typedef void (*PXMixOneKernel)(void *out, const void *in, void *coeffp, int index, int len);
typedef void (*PXMixTwoKernel)(void *out, const void *in1, const void *in2, void *coeffp,
                               int index1, int index2, int len);
typedef void (*PXMixAnyKernel)(uint8_t **out, const uint8_t **in, void *coeffp, int len);

int pxr_rematrix_init(PXResampler *s);
int pxr_rematrix_init_x86(PXResampler *s);
void pxr_rematrix_free(PXResampler *s);
// The matrix stage over `len` samples; `must_copy` when `out` is the
// caller's buffer, whose plane pointers must stay.
int pxr_rematrix(PXResampler *s, PXAudioBuffer *out, PXAudioBuffer *in, int len, int must_copy);

// Portable kernels. Coefficients: int32 17.15 fixed point for s16 and s32,
// float for flt, double for dbl.
void pxr_mix_1_1_flt(void *out, const void *in, void *coeffp, int index, int len);
void pxr_mix_1_1_dbl(void *out, const void *in, void *coeffp, int index, int len);
void pxr_mix_1_1_s16(void *out, const void *in, void *coeffp, int index, int len);
void pxr_mix_1_1_s16_clip(void *out, const void *in, void *coeffp, int index, int len);
void pxr_mix_1_1_s32(void *out, const void *in, void *coeffp, int index, int len);
void pxr_mix_2_1_flt(void *out, const void *in1, const void *in2, void *coeffp, int index1,
                     int index2, int len);
void pxr_mix_2_1_dbl(void *out, const void *in1, const void *in2, void *coeffp, int index1,
                     int index2, int len);
void pxr_mix_2_1_s16(void *out, const void *in1, const void *in2, void *coeffp, int index1,
                     int index2, int len);
void pxr_mix_2_1_s16_clip(void *out, const void *in1, const void *in2, void *coeffp, int index1,
                          int index2, int len);
void pxr_mix_2_1_s32(void *out, const void *in1, const void *in2, void *coeffp, int index1,
                     int index2, int len);
void pxr_mix_6to2_flt(uint8_t **out, const uint8_t **in, void *coeffp, int len);
void pxr_mix_6to2_dbl(uint8_t **out, const uint8_t **in, void *coeffp, int len);
void pxr_mix_6to2_s16(uint8_t **out, const uint8_t **in, void *coeffp, int len);
void pxr_mix_6to2_s16_clip(uint8_t **out, const uint8_t **in, void *coeffp, int len);
void pxr_mix_6to2_s32(uint8_t **out, const uint8_t **in, void *coeffp, int len);
void pxr_mix_8to2_flt(uint8_t **out, const uint8_t **in, void *coeffp, int len);
void pxr_mix_8to2_dbl(uint8_t **out, const uint8_t **in, void *coeffp, int len);
void pxr_mix_8to2_s16(uint8_t **out, const uint8_t **in, void *coeffp, int len);
void pxr_mix_8to2_s16_clip(uint8_t **out, const uint8_t **in, void *coeffp, int len);
void pxr_mix_8to2_s32(uint8_t **out, const uint8_t **in, void *coeffp, int len);
