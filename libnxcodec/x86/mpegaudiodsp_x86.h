// x86 members of the MPEG audio DSP table (float slots only).
#pragma once

#include <cstddef>

// Declares float kernels for the windowing, the 32-point DCT and the 36-point IMDCT, with one
// signature per family, so a single function pointer type fits each instruction-set variant.
void kr_mpa_window_float_sse(float *synth_buf, const float *window, int *round_carry,
                             float *out, ptrdiff_t stride);
void kr_mpa_dct32_float_sse2(float *out, const float *in);
void kr_mpa_dct32_float_avx(float *out, const float *in);

// Neither overlap nor spectrum is const, unlike the DCT input, so a caller must allow for both
// being changed.
void kr_mpa_imdct36_blocks_sse2(float *out, float *overlap, float *spectrum, int count,
                                int mixed_block_flag, int block_type);
void kr_mpa_imdct36_blocks_sse3(float *out, float *overlap, float *spectrum, int count,
                                int mixed_block_flag, int block_type);
void kr_mpa_imdct36_blocks_ssse3(float *out, float *overlap, float *spectrum, int count,
                                 int mixed_block_flag, int block_type);
void kr_mpa_imdct36_blocks_avx(float *out, float *overlap, float *spectrum, int count,
                               int mixed_block_flag, int block_type);
