// Intra prediction table of the HEVC decoder: per block size a driver that
// prepares the block's reference samples and picks the predictor of its
// mode, and the three predictors it calls (planar, DC, angular).
//
// Names: the driver slot is `intra_block` (family kr_hevc_intra_block), the
// predictors are the families kr_hevc_intra_planar, kr_hevc_intra_dc and
// kr_hevc_intra_angular; the same slots are elsewhere called
// predict_block / intra_predict_block and kr_hevc_planar / _dc / _angular.
//
// Predictor conventions:
// - Samples are bytes at depth 8 and uint16_t at depths 9 to 12; pointers
//   are passed untyped and each member reads its own sample type.
// - `sample_stride` counts samples, not bytes (a 16-bit plane's byte line
//   size halved), unlike every stride of KRHEVCDSPFuncs.
// - top[i] is the sample above column i of the N x N block, left[j] the one
//   left of row j; indices N .. 2N-1 continue above-right and below-left,
//   index -1 of both is the above-left corner (the same value in both).
//   The caller fills -1 .. 2N-1 of both; the lines never overlap the block.
// - Exactly the N x N block is written. The members validate nothing (a
//   decoder fault trips an assertion in debug builds).
// - The DC and angular edge filters apply to luma blocks below 32x32 and
//   have no switch: lossless coding with implicit residual DPCM, which turns
//   them off in the range extensions, is not taken into account here.
#pragma once

#include <cstddef>
#include <cstdint>

struct KRHEVCLocalContext;
struct KRHEVCPPS;

// Predicts component c_idx (0 luma, 1 Cb, 2 Cr) of the transform block at
// luma position (x0, y0) into the picture being decoded, with the mode of
// the local context's transform unit and its neighbour availability
// (kr_hevc_block_availability just before).
typedef void (*KRHEVCIntraBlockFunc)(KRHEVCLocalContext *lc, const KRHEVCPPS *pps, int x0,
                                     int y0, int c_idx);
// Reads top[0 .. N] and left[0 .. N].
typedef void (*KRHEVCIntraPlanarFunc)(void *dst, const void *top, const void *left,
                                      ptrdiff_t sample_stride);
// log2_size 2 .. 5; reads top[0 .. N-1] and left[0 .. N-1].
typedef void (*KRHEVCIntraDCFunc)(void *dst, const void *top, const void *left,
                                  ptrdiff_t sample_stride, int log2_size, int c_idx);
// mode 2 .. 34; reads within top[-1 .. 2N-1] and left[-1 .. 2N-1].
typedef void (*KRHEVCIntraAngularFunc)(void *dst, const void *top, const void *left,
                                       ptrdiff_t sample_stride, int c_idx, int mode);

// Arrays by block size are indexed by log2(N) - 2: N = 4, 8, 16, 32.
struct KRHEVCPredFuncs {
    KRHEVCIntraBlockFunc intra_block[4];
    KRHEVCIntraPlanarFunc planar[4];
    KRHEVCIntraDCFunc dc;
    KRHEVCIntraAngularFunc angular[4];
};

// Fills every slot with the members of bit depth 9, 10 or 12, or of depth 8
// for any other value.
void kr_hevc_pred_init(KRHEVCPredFuncs *p, int bit_depth);
