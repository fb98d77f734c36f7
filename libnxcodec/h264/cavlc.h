// H.264 CAVLC residual decoding (shared with tests).
#pragma once

#include <cstdint>

#include "libnxcodec/h264/h264dec.h"

// One residual block n (0..47 4x4 blocks; 48..50 the luma/Cb/Cr DC blocks)
// into block (int16, or int32 above depth 8) at the scan positions given,
// dequantised with qmul unless it is a DC block. 0 or negative.
int kr_h264_decode_residual(const KRH264Context *h, KRH264SliceContext *sl, KRBitReader *gb,
                            int16_t *block, int n, const uint8_t *scantable,
                            const uint32_t *qmul, int max_coeff);

// A 4x4 block that is not DC (max_coeff 15 or 16), or the DC block of an
// intra 16x16 plane (n 48 + p, max_coeff 16), as the macroblock layer reads
// it, through its short look-ups; kr_h264_decode_residual reads the same
// syntax through the general path alone.
int kr_h264_decode_residual_4x4(const KRH264Context *h, KRH264SliceContext *sl, KRBitReader *gb,
                                int16_t *block, int n, const uint8_t *scantable,
                                const uint32_t *qmul, int max_coeff);

// The residual groups as the macroblock layer reads them (counts kept in
// registers between neighbouring blocks, empty chroma planes in one step);
// reading each block with kr_h264_decode_residual in the same order gives
// the same result.
// Both 4:2:0 chroma DC blocks and, with ac, the eight AC blocks (Cb then
// Cr, 15 positions at ac_scan); chroma_coeffs holds both planes 256
// coefficients apart. 0 or negative.
int kr_h264_decode_chroma420_residual(const KRH264Context *h, KRH264SliceContext *sl,
                                      KRBitReader *gb, int16_t *chroma_coeffs, bool ac,
                                      const uint8_t *ac_scan, const uint32_t *const qmul[2]);
// The 16 AC blocks of intra 16x16 plane p (blocks 16 p .. 16 p + 15). 0 or
// negative.
int kr_h264_decode_intra16_ac(const KRH264Context *h, KRH264SliceContext *sl, KRBitReader *gb,
                              int16_t *plane_coeffs, int p, const uint8_t *ac_scan,
                              const uint32_t *qmul);
// The 8x8 quarters of plane p coded in cbp: four 4x4 blocks each, or with
// dct8 the four interleaved scans of one 8x8 block (their summed count in
// the quarter's first cell). The coded-8x8 word, or negative.
int kr_h264_decode_luma_quarters(const KRH264Context *h, KRH264SliceContext *sl,
                                 KRBitReader *gb, int16_t *plane_coeffs, int p, int cbp,
                                 bool dct8, const uint8_t *scan, const uint32_t *qmul);

// The macroblock layer's Exp-Golomb reads, count in a row through its
// window reader (kinds[i] 0: a value below 31, 1: up to 25 bits, 2: up to
// 31 leading zeros, 3: signed, 4: a vector difference, two signed values
// into values[i] and values[i + 1], kinds[i + 1] unread), as the slice
// reader's kr_br_read_ue31, kr_br_read_ue, kr_br_read_ue_long and
// kr_br_read_se would read them; gb's position is left after them. 0.
int kr_h264_cavlc_read_golomb(KRBitReader *gb, const int *kinds, int count, int64_t *values);
