// H.264 CABAC macroblock decoding: shared tables and the pieces the
// macroblock layer and the residual decoder share.
#pragma once

#include <cstdint>

#include "libnxcodec/h264/h264dec.h"

// (m, n) of every context: for I and SI slices, and per cabac_init_idc for
// P, SP and B slices.
extern const int8_t kr_h264_cabac_context_init_i[1024][2];
extern const int8_t kr_h264_cabac_context_init_pb[3][1024][2];

// Scanning positions of the significant coefficients of a block of at most
// 16 (max) coefficients, in increasing order, into pos; returns their count
// (1..max). last_offset is the distance from the significance contexts to
// the last-coefficient contexts.
int kr_h264_decode_significance(KRCabacDecoder *c, int max, uint8_t *significant_ctx,
                                uint8_t *pos, int last_offset);

// Residual of the macroblock just parsed: coefficient blocks into mb_coeffs
// and dc_coeffs, counts into nnz_grid, DC flags into mb_cbp. cbp is the coded
// block pattern; the field bit and 8x8 transform bit come from mb_type.
void kr_h264_decode_cabac_residual(KRH264Context *h, KRH264SliceContext *sl, uint32_t mb_type,
                                   int cbp);

// Syntax elements of the macroblock layer, exposed for tests.
int kr_h264_decode_mb_skip_flag(KRH264Context *h, KRH264SliceContext *sl, int mb_x, int mb_y);
int kr_h264_decode_intra_mb_type(KRH264SliceContext *sl, int ctx_base, int intra_slice);
int kr_h264_decode_ref_idx(KRH264SliceContext *sl, int list, int n);
// Signed motion-vector difference component; *magnitude receives the
// stored magnitude (capped at 70). INT32_MIN after an overflowing escape.
int kr_h264_decode_cabac_mb_mvd(KRH264SliceContext *sl, int ctx_base, int amvd, int *magnitude);
