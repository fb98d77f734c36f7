// HEVC entropy decoding: the context states of a decoding thread, their
// start at slices, tiles and wavefront rows, the saved copy that the next
// row and dependent slice segments inherit, the syntax element decoders of
// the coding tree and the residual coding of one transform block.
#pragma once

#include <cstdint>

#include "libnxcodec/cabac.h"
#include "libnxcodec/cabac_functions.h"
#include "libnxcodec/hevc/ps.h"

struct KRHEVCContext;
struct KRHEVCLocalContext;

// Context states per thread; the order of the runs below is the layout of
// the saved state and of the init-value table.
#define KR_HEVC_CONTEXTS 199

enum KRHEVCContextOffset {
    KR_HEVC_CTX_SAO_MERGE_FLAG = 0,
    KR_HEVC_CTX_SAO_TYPE_IDX = 1,
    KR_HEVC_CTX_SPLIT_CU_FLAG = 2,
    KR_HEVC_CTX_CU_TRANSQUANT_BYPASS_FLAG = 5,
    KR_HEVC_CTX_SKIP_FLAG = 6,
    KR_HEVC_CTX_CU_QP_DELTA = 9,
    KR_HEVC_CTX_PRED_MODE_FLAG = 12,
    KR_HEVC_CTX_PART_MODE = 13,
    KR_HEVC_CTX_PREV_INTRA_LUMA_PRED_FLAG = 17,
    KR_HEVC_CTX_INTRA_CHROMA_PRED_MODE = 18,
    KR_HEVC_CTX_MERGE_FLAG = 20,
    KR_HEVC_CTX_MERGE_IDX = 21,
    KR_HEVC_CTX_INTER_PRED_IDC = 22,
    KR_HEVC_CTX_REF_IDX = 27,
    KR_HEVC_CTX_ABS_MVD_GREATER0 = 31,
    KR_HEVC_CTX_ABS_MVD_GREATER1 = 33,
    KR_HEVC_CTX_MVP_FLAG = 35,
    KR_HEVC_CTX_RQT_ROOT_CBF = 36,
    KR_HEVC_CTX_SPLIT_TRANSFORM_FLAG = 37,
    KR_HEVC_CTX_CBF_LUMA = 40,
    KR_HEVC_CTX_CBF_CHROMA = 42,
    KR_HEVC_CTX_TRANSFORM_SKIP_FLAG = 47,
    KR_HEVC_CTX_EXPLICIT_RDPCM_FLAG = 49,
    KR_HEVC_CTX_EXPLICIT_RDPCM_DIR_FLAG = 51,
    KR_HEVC_CTX_LAST_X_PREFIX = 53,
    KR_HEVC_CTX_LAST_Y_PREFIX = 71,
    KR_HEVC_CTX_CODED_SUB_BLOCK_FLAG = 89,
    KR_HEVC_CTX_SIG_COEFF_FLAG = 93,
    KR_HEVC_CTX_GREATER1_FLAG = 137,
    KR_HEVC_CTX_GREATER2_FLAG = 161,
    KR_HEVC_CTX_LOG2_RES_SCALE_ABS = 167,
    KR_HEVC_CTX_RES_SCALE_SIGN_FLAG = 175,
    KR_HEVC_CTX_CU_CHROMA_QP_OFFSET_FLAG = 177,
    KR_HEVC_CTX_CU_CHROMA_QP_OFFSET_IDX = 178,
};

// The state handed from one wavefront row (or slice segment) to the next;
// one per decoder, pointed to by every local context.
struct KRHEVCEntropySnapshot {
    uint8_t ctx_state[KR_HEVC_CONTEXTS];
    uint8_t rice_stat[4];
};

// Init values, one row of KR_HEVC_CONTEXTS per init type (0 I, 1, 2).
extern const uint8_t kr_hevc_cabac_init_values[3][KR_HEVC_CONTEXTS];

// Context states and rice statistics -------------------------------------

// All states from the init row of the current slice and its QP; the rice
// statistics to 0.
void kr_hevc_init_contexts(KRHEVCLocalContext *lc, const KRHEVCContext *s);
// Before the SAO syntax of every CTB (tile-scan address ctb_addr_ts).
// own_substream: data points at this CTB's substream (row jobs), else one
// thread reads the slice segment data in order. 0 or a negative error.
int kr_hevc_cabac_start(KRHEVCLocalContext *lc, const KRHEVCPPS *pps, int ctb_addr_ts,
                        const uint8_t *data, int size, int own_substream);
// After every CTB, with the tile-scan address of the next one.
void kr_hevc_store_wpp_state(KRHEVCLocalContext *lc, const KRHEVCPPS *pps, int ctb_addr_ts);
// The engine's context-coded bin as one out-of-line routine.
int kr_hevc_decode_bin(KRCabacDecoder *c, uint8_t *state);

// n bypass bins as a fixed-length value, most significant first.
inline int kr_hevc_decode_bypass_bits(KRCabacDecoder *c, int n)
{
    int v = 0;
    for (int i = 0; i < n; i++)
        v = (v << 1) | kr_cabac_decode_bypass(c);
    return v;
}

// Syntax elements ---------------------------------------------------------

int kr_hevc_read_sao_merge_flag(KRHEVCLocalContext *lc);
// 0 not applied, 1 band offset, 2 edge offset.
int kr_hevc_read_sao_type(KRHEVCLocalContext *lc);
int kr_hevc_read_sao_offset_abs(KRHEVCLocalContext *lc, int bit_depth);
int kr_hevc_read_sao_offset_sign(KRHEVCLocalContext *lc);
int kr_hevc_read_sao_band_position(KRHEVCLocalContext *lc);
int kr_hevc_read_sao_eo_class(KRHEVCLocalContext *lc);
// end_of_slice_segment_flag and end_of_subset_one_bit: 0, or for a 1 the
// bytes consumed since the start of the decoder's range.
int kr_hevc_read_end_of_slice_flag(KRHEVCLocalContext *lc);
// depth_map: one byte per minimum coding block; x0, y0 in luma samples.
int kr_hevc_read_split_cu_flag(KRHEVCLocalContext *lc, const uint8_t *depth_map, int ct_depth,
                               int x0, int y0);
int kr_hevc_read_cu_transquant_bypass_flag(KRHEVCLocalContext *lc);
// skip_map: one byte per minimum coding block; (x0, y0) inside the CTB,
// (x_cb, y_cb) in minimum coding blocks, min_cb_width the map's stride.
int kr_hevc_read_skip_flag(KRHEVCLocalContext *lc, const uint8_t *skip_map, int x0, int y0,
                           int x_cb, int y_cb, int min_cb_width);
// 0 and up, or NXERROR_INVALIDDATA for an over-long suffix.
int kr_hevc_read_cu_qp_delta_abs(KRHEVCLocalContext *lc);
int kr_hevc_read_cu_qp_delta_sign(KRHEVCLocalContext *lc);
int kr_hevc_read_cu_chroma_qp_offset_flag(KRHEVCLocalContext *lc);
int kr_hevc_read_cu_chroma_qp_offset_idx(KRHEVCLocalContext *lc, int list_len_minus1);
int kr_hevc_read_pred_mode_flag(KRHEVCLocalContext *lc);
// Partition mode 0..7 (PART_2Nx2N .. PART_nRx2N).
int kr_hevc_read_part_mode(KRHEVCLocalContext *lc, int log2_cb_size);
int kr_hevc_read_pcm_flag(KRHEVCLocalContext *lc);
int kr_hevc_read_prev_intra_luma_pred_flag(KRHEVCLocalContext *lc);
int kr_hevc_read_mpm_idx(KRHEVCLocalContext *lc);
int kr_hevc_read_rem_intra_luma_pred_mode(KRHEVCLocalContext *lc);
int kr_hevc_read_intra_chroma_pred_mode(KRHEVCLocalContext *lc);
int kr_hevc_read_merge_flag(KRHEVCLocalContext *lc);
int kr_hevc_read_merge_idx(KRHEVCLocalContext *lc);
// 0 list 0, 1 list 1, 2 both.
int kr_hevc_read_inter_pred_idc(KRHEVCLocalContext *lc, int nPbW, int nPbH);
int kr_hevc_read_ref_idx(KRHEVCLocalContext *lc, int num_ref_idx_active);
int kr_hevc_read_mvp_flag(KRHEVCLocalContext *lc);
int kr_hevc_read_rqt_root_cbf(KRHEVCLocalContext *lc);
// Both components of mvd_coding into the local context's mvd.
void kr_hevc_read_mvd(KRHEVCLocalContext *lc);
int kr_hevc_read_split_transform_flag(KRHEVCLocalContext *lc, int log2_trafo_size);
int kr_hevc_read_cbf_luma(KRHEVCLocalContext *lc, int trafo_depth);
int kr_hevc_read_cbf_chroma(KRHEVCLocalContext *lc, int trafo_depth);
// idx 0 Cb, 1 Cr.
int kr_hevc_read_log2_res_scale_abs(KRHEVCLocalContext *lc, int idx);
int kr_hevc_read_res_scale_sign(KRHEVCLocalContext *lc, int idx);

// Residual coding -----------------------------------------------------------

// One transform block: parse, scale, inverse transform (or transform skip,
// RDPCM), cross-component prediction for chroma, and the add to plane
// c_idx of the current picture. (x0, y0) in luma samples; log2_trafo_size
// of this component's block (2..5); scan_idx 0 diagonal, 1 horizontal,
// 2 vertical.
void kr_hevc_read_coefficients(KRHEVCLocalContext *lc, const KRHEVCPPS *pps, int x0, int y0,
                               int log2_trafo_size, int scan_idx, int c_idx);
