// Block comparison functions: one table of scoring functions per metric and
// block width. Only the portable 16-wide sum of absolute differences is in
// the build so far; every other slot stays null.
#pragma once

#include <cstddef>
#include <cstdint>

struct NXCodecContext;
struct KRMPVEncContext;

// Score of block 2 (the prediction) against block 1; lower is better. The
// context is an encoder context or null (the SAD never reads it).
typedef int (*KRCmpFunc)(KRMPVEncContext *c, const uint8_t *blk1, const uint8_t *blk2,
                         ptrdiff_t stride, int h);

struct KRMECmpFuncs {
    int (*sum_abs_coeffs)(const int16_t *block);
    // Per metric: [0] 16 wide, [1] 8 wide, [2] 4 wide, [3] unused,
    // [4] 16 wide source only, [5] 8 wide source only.
    KRCmpFunc sad[6];
    KRCmpFunc sse[6];
    KRCmpFunc satd[6];
    KRCmpFunc dct[6];
    KRCmpFunc psnr[6];
    KRCmpFunc bit[6];
    KRCmpFunc rd[6];
    KRCmpFunc vsad[6];
    KRCmpFunc vsse[6];
    KRCmpFunc nsse[6];
    KRCmpFunc unused11[6];
    KRCmpFunc unused12[6];
    KRCmpFunc dctmax[6];
    KRCmpFunc unused14[6];
    // [0] 16 wide, [1] 8 wide; [0] full, [1] horizontal, [2] vertical,
    // [3] diagonal half-sample position of block 2.
    KRCmpFunc sad_hpel[2][4];
    KRCmpFunc msad[6];
};

// Empties the table and installs the portable functions.
void kr_me_cmp_setup(KRMECmpFuncs *c, NXCodecContext *avctx);

// Sum of absolute differences of two 16-sample-wide blocks of h rows.
int kr_cmp_sad_16(KRMPVEncContext *c, const uint8_t *blk1, const uint8_t *blk2, ptrdiff_t stride,
                  int h);
