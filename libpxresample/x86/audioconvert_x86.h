// The x86 bulk kernels of the sample-format converters, named
// pxr_conv_<output>_<input>[_<channels>ch]_<instruction set>.
#pragma once

#include <cstdint>

// All kernels share one signature so that pxr_converter_init_x86 can store whichever fits in the
// converter's single bulk_kernel field. Output comes first in the name and in the arguments: this
// one reads s16 and writes s32. out and in are arrays of plane pointers, and a packed side uses
// only element 0. None of these functions tests the CPU itself, so a caller must have checked the
// flag for the instruction set in the suffix.
void pxr_conv_s32_s16_sse2(uint8_t *const *out, uint8_t *const *in, int len);
void pxr_conv_s16_s32_sse2(uint8_t *const *out, uint8_t *const *in, int len);
void pxr_conv_flt_s16_sse2(uint8_t *const *out, uint8_t *const *in, int len);
void pxr_conv_s16_flt_sse2(uint8_t *const *out, uint8_t *const *in, int len);
void pxr_conv_flt_s32_sse2(uint8_t *const *out, uint8_t *const *in, int len);
void pxr_conv_s32_flt_sse2(uint8_t *const *out, uint8_t *const *in, int len);
// For kernels with a channel count in the name, len is in frames, and the planar side must supply
// that many plane pointers.
void pxr_conv_s16_s16p_2ch_sse2(uint8_t *const *out, uint8_t *const *in, int len);
// The s32 to s32p moves, in both directions and for each channel count, are also the float ones,
// which is why no flt from fltp kernel is declared.
void pxr_conv_s32_s32p_2ch_sse2(uint8_t *const *out, uint8_t *const *in, int len);
void pxr_conv_s32_s16p_2ch_sse2(uint8_t *const *out, uint8_t *const *in, int len);
void pxr_conv_s16_s32p_2ch_sse2(uint8_t *const *out, uint8_t *const *in, int len);
void pxr_conv_flt_s32p_2ch_sse2(uint8_t *const *out, uint8_t *const *in, int len);
void pxr_conv_s32_fltp_2ch_sse2(uint8_t *const *out, uint8_t *const *in, int len);
void pxr_conv_flt_s16p_2ch_sse2(uint8_t *const *out, uint8_t *const *in, int len);
void pxr_conv_s16_fltp_2ch_sse2(uint8_t *const *out, uint8_t *const *in, int len);
void pxr_conv_s16p_s16_2ch_sse2(uint8_t *const *out, uint8_t *const *in, int len);
void pxr_conv_s32p_s32_2ch_sse2(uint8_t *const *out, uint8_t *const *in, int len);
void pxr_conv_s32p_s16_2ch_sse2(uint8_t *const *out, uint8_t *const *in, int len);
void pxr_conv_s16p_s32_2ch_sse2(uint8_t *const *out, uint8_t *const *in, int len);
void pxr_conv_fltp_s32_2ch_sse2(uint8_t *const *out, uint8_t *const *in, int len);
void pxr_conv_s32p_flt_2ch_sse2(uint8_t *const *out, uint8_t *const *in, int len);
void pxr_conv_fltp_s16_2ch_sse2(uint8_t *const *out, uint8_t *const *in, int len);
void pxr_conv_s16p_flt_2ch_sse2(uint8_t *const *out, uint8_t *const *in, int len);
// The two _sse kernels are selected on the SSE flag, without requiring SSE2.
void pxr_conv_s32_s32p_6ch_sse(uint8_t *const *out, uint8_t *const *in, int len);
void pxr_conv_s32p_s32_6ch_sse(uint8_t *const *out, uint8_t *const *in, int len);
void pxr_conv_flt_s32p_6ch_sse2(uint8_t *const *out, uint8_t *const *in, int len);
void pxr_conv_s32_fltp_6ch_sse2(uint8_t *const *out, uint8_t *const *in, int len);
void pxr_conv_fltp_s32_6ch_sse2(uint8_t *const *out, uint8_t *const *in, int len);
void pxr_conv_s32p_flt_6ch_sse2(uint8_t *const *out, uint8_t *const *in, int len);
// There is no eight-channel split; these three and their AVX counterparts all write packed output.
void pxr_conv_s32_s32p_8ch_sse2(uint8_t *const *out, uint8_t *const *in, int len);
void pxr_conv_flt_s32p_8ch_sse2(uint8_t *const *out, uint8_t *const *in, int len);
void pxr_conv_s32_fltp_8ch_sse2(uint8_t *const *out, uint8_t *const *in, int len);
// Drop-in replacements for the SSE2 kernels of the same name, with the same meaning of len and the
// same plane counts.
void pxr_conv_s16p_s16_2ch_ssse3(uint8_t *const *out, uint8_t *const *in, int len);
void pxr_conv_s32p_s16_2ch_ssse3(uint8_t *const *out, uint8_t *const *in, int len);
void pxr_conv_fltp_s16_2ch_ssse3(uint8_t *const *out, uint8_t *const *in, int len);
void pxr_conv_s32_s32p_6ch_avx(uint8_t *const *out, uint8_t *const *in, int len);
void pxr_conv_s32p_s32_6ch_avx(uint8_t *const *out, uint8_t *const *in, int len);
void pxr_conv_flt_s32p_6ch_avx(uint8_t *const *out, uint8_t *const *in, int len);
void pxr_conv_s32_fltp_6ch_avx(uint8_t *const *out, uint8_t *const *in, int len);
void pxr_conv_fltp_s32_6ch_avx(uint8_t *const *out, uint8_t *const *in, int len);
void pxr_conv_s32p_flt_6ch_avx(uint8_t *const *out, uint8_t *const *in, int len);
void pxr_conv_s32_s32p_8ch_avx(uint8_t *const *out, uint8_t *const *in, int len);
void pxr_conv_flt_s32p_8ch_avx(uint8_t *const *out, uint8_t *const *in, int len);
void pxr_conv_s32_fltp_8ch_avx(uint8_t *const *out, uint8_t *const *in, int len);
// This and the AVX2 kernel below use 256-bit vectors and handle 16 samples per round, so len is
// effectively rounded up to a multiple of 16. Aligned moves are used only if both buffers start on
// a 32-byte boundary.
void pxr_conv_flt_s32_avx(uint8_t *const *out, uint8_t *const *in, int len);
void pxr_conv_s32_flt_avx2(uint8_t *const *out, uint8_t *const *in, int len);
