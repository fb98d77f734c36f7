// x86 members of the MPEG audio DSP table.
#pragma once

#include <cstddef>
#include <cstdint>

// The float member ignores round_carry; the parameter keeps its argument list in line with the
// fixed-point members.
void kr_mpa_window_float_sse(float *synth_buf, const float *window, int *round_carry,
                             float *out, ptrdiff_t stride);
void kr_mpa_dct32_float_sse2(float *out, const float *in);
// Setup prefers this to the SSE2 member only when the CPU flags do not also mark AVX as slow.
void kr_mpa_dct32_float_avx(float *out, const float *in);

void kr_mpa_imdct36_blocks_sse2(float *out, float *overlap, float *spectrum, int count,
                                int mixed_block_flag, int block_type);
void kr_mpa_imdct36_blocks_sse3(float *out, float *overlap, float *spectrum, int count,
                                int mixed_block_flag, int block_type);
void kr_mpa_imdct36_blocks_ssse3(float *out, float *overlap, float *spectrum, int count,
                                 int mixed_block_flag, int block_type);
// Setup assigns in rising order of instruction set, so with AVX present this replaces the SSE2,
// SSE3 and SSSE3 choices.
void kr_mpa_imdct36_blocks_avx(float *out, float *overlap, float *spectrum, int count,
                               int mixed_block_flag, int block_type);

// Fixed-point members: the same results as the portable ones, bit for bit.
void kr_mpa_imdct36_blocks_fixed_sse4(int32_t *out, int32_t *overlap, int32_t *spectrum,
                                      int count, int mixed_block_flag, int block_type);
void kr_mpa_imdct36_blocks_fixed_avx2(int32_t *out, int32_t *overlap, int32_t *spectrum,
                                      int count, int mixed_block_flag, int block_type);
// round_carry is read and rewritten: it comes back as the low 24 bits of the running total, 0 to
// 2^24 - 1, for the next call to continue from.
void kr_mpa_window_fixed_avx2(int32_t *synth_buf, const int32_t *window, int *round_carry,
                              int16_t *out, ptrdiff_t stride);
void kr_mpa_window_fixed_avx512(int32_t *synth_buf, const int32_t *window, int *round_carry,
                                int16_t *out, ptrdiff_t stride);
// All 32 inputs are loaded before the first store, so out may equal in.
void kr_mpa_dct32_fixed_avx2(int32_t *out, const int32_t *in);
