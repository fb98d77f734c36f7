// Forward 8x8 DCT table for encoders: the ordinary transform and the 2-4-8
// transform of interlaced blocks (vertical direction as two 4-row fields),
// in place on 16-bit blocks, coefficients out in natural order. The
// encoder compares the slots with the functions below to pick its
// quantiser scaling, so each implementation is a distinct function.
#pragma once

#include <cstdint>

struct NXCodecContext;

using KRFDCTFunc = void (*)(int16_t *block);

struct KRFDCTDSPFuncs {
    KRFDCTFunc fdct_8x8;
    KRFDCTFunc fdct_2_4_8;
};

// Values of the codec context's "dct" option that the set-ups test.
enum : int {
    KR_DCT_AUTO = 0,
    KR_DCT_FASTINT = 1,
    KR_DCT_INT = 2,
    KR_DCT_MMX = 3,
    KR_DCT_FAAN = 6,
};

void kr_fdctdsp_setup(KRFDCTDSPFuncs *c, const NXCodecContext *ctx);
void kr_fdctdsp_setup_x86(KRFDCTDSPFuncs *c, const NXCodecContext *ctx, int high_depth);

// Fast integer (AAN factors left in the output) and accurate integer
// transforms; inputs |x| <= 255 at depth 8, |x| <= 1023 for the 10-bit ones.
void kr_fdct_fast_int(int16_t *block);
void kr_fdct_fast_int_248(int16_t *block);
void kr_fdct_accurate_8(int16_t *block);
void kr_fdct_accurate_248_8(int16_t *block);
void kr_fdct_accurate_10(int16_t *block);
void kr_fdct_accurate_248_10(int16_t *block);
