// Block comparison functions: one table of scoring functions per metric and
// block width, and the selection of a metric's row by its code.
#pragma once

#include <cstddef>
#include <cstdint>

struct NXCodecContext;
struct KRMPVEncContext;

// Score of block 2 (the prediction) against block 1; lower is better. The
// context is an encoder context or null (only dct, psnr, bit, rd, dctmax
// and nsse read it; nsse also accepts null).
typedef int (*KRCmpFunc)(KRMPVEncContext *c, const uint8_t *blk1, const uint8_t *blk2,
                         ptrdiff_t stride, int h);

// Metric codes of the comparison options (low 8 bits) and the chroma flag.
enum : int {
    KR_CMP_SAD = 0,
    KR_CMP_SSE = 1,
    KR_CMP_SATD = 2,
    KR_CMP_DCT = 3,
    KR_CMP_PSNR = 4,
    KR_CMP_BIT = 5,
    KR_CMP_RD = 6,
    KR_CMP_ZERO = 7,
    KR_CMP_VSAD = 8,
    KR_CMP_VSSE = 9,
    KR_CMP_NSSE = 10,
    KR_CMP_DCTMAX = 13,
    KR_CMP_DCT264 = 14,
    KR_CMP_MEDIAN_SAD = 15,
    KR_CMP_CHROMA = 256,
};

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

// Empties the table, installs the portable functions, then the x86 ones.
// The codec context may be null (no bit-exact request, no codec).
void kr_me_cmp_setup(KRMECmpFuncs *c, NXCodecContext *avctx);
void kr_me_cmp_setup_x86(KRMECmpFuncs *c, NXCodecContext *avctx);

// Copies the row of metric `type` into cmp[6]; 0, or -22 with a logged
// message for a code without functions or an encoder-only metric asked for
// without the encoder flag (cmp is then untouched).
int kr_set_cmp(const KRMECmpFuncs *c, KRCmpFunc *cmp, int type, int mpvenc);

// Sum of absolute differences of two 16-sample-wide blocks of h rows.
int kr_cmp_sad_16(KRMPVEncContext *c, const uint8_t *blk1, const uint8_t *blk2, ptrdiff_t stride,
                  int h);
int kr_cmp_zero(KRMPVEncContext *c, const uint8_t *blk1, const uint8_t *blk2, ptrdiff_t stride,
                int h);
int kr_sum_abs_coeffs(const int16_t *block);
