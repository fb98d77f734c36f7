// Intra prediction table of the H.264 decoder: 4x4, 8x8, 16x16 and chroma
// predictors, and the vertical and horizontal predictors of lossless
// macroblocks that add their residual on the way.
//
// Predictors read the reconstructed neighbours around the block straight
// from the plane and check no availability: the caller picks a mode whose
// neighbours exist. Pointers are byte pointers, strides byte distances.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libnxcodec/codec_id.h"

// above_right: the four samples right of the row above (modes 3 and 7 only).
typedef void (*KRH264Pred4x4Func)(uint8_t *dst, const uint8_t *above_right, int stride);
// corner_avail, above_right_avail: any non-zero value means usable.
typedef void (*KRH264Pred8x8Func)(uint8_t *dst, int corner_avail, int above_right_avail,
                                  int stride);
typedef void (*KRH264PredBlockFunc)(uint8_t *dst, int stride);
// Residuals: int16_t at depth 8, int32_t above, in raster order; cleared.
typedef void (*KRH264PredAddFunc)(uint8_t *dst, int16_t *coeffs, ptrdiff_t stride);
typedef void (*KRH264Pred8x8FilteredAddFunc)(uint8_t *dst, int16_t *coeffs, int corner_avail,
                                             int above_right_avail, int stride);
typedef void (*KRH264PredBlocksAddFunc)(uint8_t *dst, const int *block_offsets, int16_t *coeffs,
                                        ptrdiff_t stride);

struct KRH264PredFuncs {
    // 0 vertical, 1 horizontal, 2 DC, 3 diagonal down-left, 4 diagonal
    // down-right, 5 vertical-right, 6 horizontal-down, 7 vertical-left,
    // 8 horizontal-up, 9 left DC, 10 top DC, 11 constant; 12..14 unused.
    KRH264Pred4x4Func intra4x4[15];
    KRH264Pred8x8Func intra8x8[12];
    // 0 DC, 1 horizontal, 2 vertical, 3 plane, 4 left DC, 5 top DC,
    // 6 constant, 7/8 upper/lower half of the left column and the top,
    // 9/10 upper/lower half of the left column only. 8x8, or 8x16 for 4:2:2.
    KRH264PredBlockFunc intra_chroma[11];
    // 0 DC, 1 horizontal, 2 vertical, 3 plane, 4 left DC, 5 top DC,
    // 6 constant; 7, 8 unused.
    KRH264PredBlockFunc intra16x16[9];
    KRH264PredAddFunc intra4x4_add[2];  // 0 vertical, 1 horizontal
    KRH264PredAddFunc intra8x8_add[2];  // from unfiltered neighbours
    KRH264Pred8x8FilteredAddFunc intra8x8_filtered_add[2];
    KRH264PredBlocksAddFunc intra_chroma_add[3];  // 1 horizontal, 2 vertical
    KRH264PredBlocksAddFunc intra16x16_add[3];    // 1 horizontal, 2 vertical
};

// bit_depth: at most 8, or 9, 10, 12, 14 (anything else aborts);
// chroma_format_idc 0..1 takes the 4:2:0 members, 2..3 the 4:2:2 ones.
void kr_h264_pred_setup(KRH264PredFuncs *p, NXCodecID codec_id, int bit_depth,
                        int chroma_format_idc);
void kr_h264_pred_setup_x86(KRH264PredFuncs *p, NXCodecID codec_id, int bit_depth,
                            int chroma_format_idc);
