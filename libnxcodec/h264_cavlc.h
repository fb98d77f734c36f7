// H.264 CAVLC residual decoding (shared with tests).
#pragma once

#include <cstdint>

#include "libnxcodec/h264dec.h"

// One residual block n (0..47 4x4 blocks; 48..50 the luma/Cb/Cr DC blocks)
// into block (int16, or int32 above depth 8) at the scan positions given,
// dequantised with qmul unless it is a DC block. 0 or negative.
int kr_h264_decode_residual(const KRH264Context *h, KRH264SliceContext *sl, KRBitReader *gb,
                            int16_t *block, int n, const uint8_t *scantable,
                            const uint32_t *qmul, int max_coeff);

// A 4x4 block that is not DC (max_coeff 15 or 16) as the macroblock layer
// reads it, through its short look-ups; kr_h264_decode_residual reads the
// same syntax through the general path alone.
int kr_h264_decode_residual_4x4(const KRH264Context *h, KRH264SliceContext *sl, KRBitReader *gb,
                                int16_t *block, int n, const uint8_t *scantable,
                                const uint32_t *qmul, int max_coeff);
