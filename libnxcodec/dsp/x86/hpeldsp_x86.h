// x86 half-pel kernels and the full-sample kernels that also serve the
// H.264 quarter-sample table. Full, horizontal and vertical kernels need h
// a positive multiple of 4, centre kernels a positive even h; the 16-wide
// ones a 16-byte aligned dst and line_size a multiple of 16.
#pragma once

#include <cstddef>
#include <cstdint>

void kr_hpel_put8_h_mmxext(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_put8_v_mmxext(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_avg8_full_mmxext(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_avg8_h_mmxext(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_avg8_v_mmxext(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_put_no_round8_h_mmxext(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_put_no_round8_v_mmxext(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
// Truncating averages that give one more than exact where the lowered
// operand is 0 and the other odd; kept out under bitexact.
void kr_hpel_put_no_round8_h_mmxext_approx(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_put_no_round8_v_mmxext_approx(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_put16_full_sse2(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_put16_h_sse2(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_put16_v_sse2(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_put16_hv_sse2(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_put8_full_x86(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_avg16_full_sse2(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_avg16_h_sse2(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_avg16_v_sse2(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_avg16_hv_sse2(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_put_no_round16_h_sse2(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_put_no_round16_v_sse2(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_put_no_round16_hv_sse2(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_avg_no_round16_h_sse2(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_avg_no_round16_v_sse2(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_avg_no_round16_hv_sse2(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_put16_hv_ssse3(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_put8_hv_ssse3(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_avg16_hv_ssse3(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_avg8_hv_ssse3(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_put_no_round8_hv_ssse3(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);

// Fixed-size forms for the quarter-sample table (16 or 8 rows).
void kr_avg8x8_full_mmxext(uint8_t *dst, const uint8_t *src, ptrdiff_t stride);
void kr_put16x16_full_sse2(uint8_t *dst, const uint8_t *src, ptrdiff_t stride);
void kr_avg16x16_full_sse2(uint8_t *dst, const uint8_t *src, ptrdiff_t stride);
void kr_put8x8_full_x86(uint8_t *dst, const uint8_t *src, ptrdiff_t stride);
