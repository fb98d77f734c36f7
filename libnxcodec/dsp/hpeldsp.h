// Half-pel motion compensation of 8-bit blocks: full-sample copies and the
// horizontal, vertical and centre half-sample interpolations, each written
// (put) or averaged into the destination (avg), rounding or truncating.
#pragma once

#include <cstddef>
#include <cstdint>

// A kernel reads (width + hx) x (h + hy) samples at src and writes width x h
// at dst; dst and src share line_size, which may be negative.
using KRHpelFunc = void (*)(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);

// Second index: position hx + 2 * hy (0 full, 1 horizontal, 2 vertical,
// 3 centre). Width index 0, 1, 2, 3 = 16, 8, 4, 2 samples.
//
// Caller contract, whatever is installed: centre kernels get an even h; the
// 16- and 8-wide slots a positive multiple of 4; the 16-wide slots a dst
// aligned to 16 bytes and a line_size that is a multiple of 16.
struct KRHpelDSPFuncs {
    KRHpelFunc put[4][4];
    KRHpelFunc avg[4][4];
    KRHpelFunc put_no_round[3][4];  // the 4-wide row is not filled
    KRHpelFunc avg_no_round[4];     // 16 wide
};

// flags: the codec context's flags (its bitexact bit keeps approximate x86
// kernels out). Slots put_no_round[2][*] are left as the owner had them.
void kr_hpeldsp_setup(KRHpelDSPFuncs *c, int flags);
void kr_hpeldsp_setup_x86(KRHpelDSPFuncs *c, int flags);

void kr_hpel_put16_full(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_put16_h(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_put16_v(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_put16_hv(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_put8_full(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_put8_h(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_put8_v(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_put8_hv(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_put4_full(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_put4_h(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_put4_v(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_put4_hv(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_put2_full(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_put2_h(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_put2_v(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_put2_hv(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_avg16_full(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_avg16_h(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_avg16_v(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_avg16_hv(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_avg8_full(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_avg8_h(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_avg8_v(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_avg8_hv(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_avg4_full(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_avg4_h(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_avg4_v(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_avg4_hv(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_avg2_full(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_avg2_h(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_avg2_v(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_avg2_hv(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_put_no_round16_h(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_put_no_round16_v(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_put_no_round16_hv(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_put_no_round8_h(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_put_no_round8_v(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_put_no_round8_hv(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_avg_no_round16_h(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_avg_no_round16_v(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_hpel_avg_no_round16_hv(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
