// The CTU level of the HEVC decoder: the per-thread decoding state, the
// slice-data walk (sequential, or one wavefront row per slice-thread job),
// the coding quadtree, coding units and transform trees.
#pragma once

#include <cstdint>

#include "libnxcodec/cabac.h"
#include "libnxcodec/hevc/mvs.h"

struct NXCodecContext;
struct NXFrame;
struct KRHEVCContext;
struct KRHEVCLayerContext;
struct KRHEVCPPS;
struct KRHEVCSPS;
struct KRH2645NAL;
struct KRHEVCEntropySnapshot;

enum KRHEVCPredMode { KR_HEVC_MODE_INTER = 0, KR_HEVC_MODE_INTRA = 1, KR_HEVC_MODE_SKIP = 2 };

enum KRHEVCPartMode {
    KR_HEVC_PART_2Nx2N = 0,
    KR_HEVC_PART_2NxN = 1,
    KR_HEVC_PART_Nx2N = 2,
    KR_HEVC_PART_NxN = 3,
    KR_HEVC_PART_2NxnU = 4,
    KR_HEVC_PART_2NxnD = 5,
    KR_HEVC_PART_nLx2N = 6,
    KR_HEVC_PART_nRx2N = 7,
};

// State of the transform unit being decoded.
struct KRHEVCTransformUnit {
    int32_t cu_qp_delta;     // CuQpDeltaVal
    int32_t res_scale_val;   // ResScaleVal of cross-component prediction
    int32_t intra_pred_mode;   // IntraPredModeY of the unit
    int32_t intra_pred_mode_c; // IntraPredModeC of the unit (4:2:2 already mapped)
    int32_t chroma_mode_c;     // intra_chroma_pred_mode of the unit
    uint8_t is_cu_qp_delta_coded;
    uint8_t is_cu_chroma_qp_offset_coded;
    int8_t cu_qp_offset_cb;
    int8_t cu_qp_offset_cr;
    uint8_t ccp_active; // cross-component prediction runs for the unit's chroma
};

// State of the coding unit being decoded.
struct KRHEVCCodingUnit {
    int32_t x0;
    int32_t y0;
    int32_t pred_mode; // KRHEVCPredMode
    int32_t part_mode; // KRHEVCPartMode
    uint8_t intra_split_flag;
    uint8_t max_trafo_depth;
    uint8_t cu_transquant_bypass_flag;
};

// A decoded motion vector difference (quarter luma samples).
using KRHEVCMvd = KRHEVCMv;

// State of the prediction blocks of the coding unit.
struct KRHEVCPredictionUnit {
    int32_t mpm_idx;
    int32_t rem_intra_luma_pred_mode;
    uint8_t intra_pred_mode[4]; // IntraPredModeY per prediction block
    KRHEVCMvd mvd;
    uint8_t merge_flag;
    uint8_t intra_pred_mode_c[4]; // IntraPredModeC per prediction block
    uint8_t chroma_mode_c[4];     // intra_chroma_pred_mode per prediction block
};

// Which neighbours of the current block may be referenced (same picture,
// slice and tile, and at CTB level already decoded).
struct KRHEVCNeighbourAvail {
    int32_t avail_below_left;
    int32_t avail_left;
    int32_t avail_above;
    int32_t avail_above_left;
    int32_t avail_above_right;
    int32_t avail_above_right_raw; // before the tile-end test
};

// Boundary kinds of the current CTB (ctb_edge_kinds).
enum {
    KR_HEVC_EDGE_LEFT_SLICE = 1,
    KR_HEVC_EDGE_LEFT_TILE = 2,
    KR_HEVC_EDGE_UPPER_SLICE = 4,
    KR_HEVC_EDGE_UPPER_TILE = 8,
};

#define KR_HEVC_CONTEXTS 199
#define KR_HEVC_EDGE_BUF_SIZE (71 * 80 * 2)

// Per-thread CTU decoding state.
struct KRHEVCLocalContext {
    uint8_t ctx_state[KR_HEVC_CONTEXTS];
    uint8_t rice_stat[4];
    uint8_t first_quant_group;
    NXCodecContext *log_context;
    KRHEVCContext *decoder;
    KRCabacDecoder arith_dec;
    KRHEVCEntropySnapshot *wpp_snapshot;
    int8_t qp_luma;
    int32_t qp_luma_pred;
    KRHEVCTransformUnit tu;
    uint8_t ctb_avail_left;
    uint8_t ctb_avail_above;
    uint8_t ctb_avail_above_right;
    uint8_t ctb_avail_above_left;
    int32_t tile_end_x;
    int32_t ctb_row_end_y;
    alignas(32) uint8_t mc_edge_buf0[KR_HEVC_EDGE_BUF_SIZE];
    alignas(32) uint8_t mc_edge_buf1[KR_HEVC_EDGE_BUF_SIZE];
    alignas(32) int16_t mc_inter_buf[64 * 64];
    int32_t cu_depth;
    KRHEVCCodingUnit cu;
    KRHEVCPredictionUnit pu;
    KRHEVCNeighbourAvail nbr_avail;
    uint32_t ctb_edge_kinds;
    // Coefficients of residual coding, one block per role: [0] luma (after
    // reconstruction still the luma residual that cross-component
    // prediction reads), [1] chroma (also the chroma residual that
    // cross-component prediction builds when a chroma block has none).
    alignas(32) int16_t coeffs[2][32 * 32];
};

// Concealment (conceal.cpp). Every CTB of tile-scan addresses [begin, end)
// of the layer's current picture that no slice decoded (ctb_slice_addr -1)
// gets mid-grey samples, intra motion, no SAO and default deblocking.
void kr_hevc_conceal_ctbs(KRHEVCLayerContext *l, int begin, int end);
// The same from decoded_ts_end to the end of the picture, which then takes
// no more slices.
void kr_hevc_conceal_rest(KRHEVCLayerContext *l);
// Mid-grey samples over the luma area (x0, y0, w, h) and its chroma.
void kr_hevc_fill_grey(NXFrame *f, const KRHEVCSPS *sps, int x0, int y0, int w, int h);

// Slice data of the current slice segment; only the sign of the result
// matters to the caller. The CTBs it leaves undecoded are concealed and
// decoded_ts_end of the layer moves past the last CTB it reached.
int kr_hevc_slice_payload(KRHEVCContext *s, const KRH2645NAL *nal);
// The sequential walk; the tile-scan address after the last CTB decoded.
int kr_hevc_walk_ctbs(KRHEVCContext *s, const KRH2645NAL *nal);
// One wavefront row (job jobnr) on thread threadnr; arg is the local-context
// array (thread_ctx).
int kr_hevc_decode_entry_wpp(NXCodecContext *avctx, void *arg, int jobnr, int threadnr);
void kr_hevc_set_ctb_neighbours(KRHEVCLocalContext *lc, int32_t *ctb_slice_addr,
                                const KRHEVCPPS *pps, const KRHEVCSPS *sps, int x_ctb,
                                int y_ctb, int ctb_addr_ts);
// 1 when more coding units follow in the segment, 0 at its end, or a
// negative error code.
int kr_hevc_coding_quadtree(KRHEVCLocalContext *lc, KRHEVCLayerContext *l,
                            const KRHEVCPPS *pps, const KRHEVCSPS *sps, int x0, int y0,
                            int log2_cb_size, int cb_depth);
// Inline: it runs before every intra block and prediction block, and most
// of its tests fold away where the caller knows the block's size.
inline void kr_hevc_block_availability(KRHEVCLocalContext *lc, int x0, int y0, int width,
                                       int height, int log2_ctb_size)
{
    const int mask = (1 << log2_ctb_size) - 1;
    const int xb = x0 & mask, yb = y0 & mask;
    KRHEVCNeighbourAvail &nb = lc->nbr_avail;
    nb.avail_above = lc->ctb_avail_above || yb;
    nb.avail_left = lc->ctb_avail_left || xb;
    nb.avail_above_left = (xb | yb) ? nb.avail_left && nb.avail_above : lc->ctb_avail_above_left;
    nb.avail_above_right_raw =
        xb + width == (1 << log2_ctb_size) ? lc->ctb_avail_above_right && !yb : nb.avail_above;
    nb.avail_above_right = nb.avail_above_right_raw && x0 + width < lc->tile_end_x;
    nb.avail_below_left = y0 + height < lc->ctb_row_end_y ? nb.avail_left : 0;
}

int kr_hevc_coding_unit(KRHEVCLocalContext *lc, KRHEVCContext *s, KRHEVCLayerContext *l,
                        const KRHEVCPPS *pps, const KRHEVCSPS *sps, int x0, int y0,
                        int log2_cb_size);
// pcm_map = 2 (the deblocking filter leaves the samples alone) over a
// block, in minimum prediction blocks, clipped to the picture.
void kr_hevc_mark_no_deblock(KRHEVCLayerContext *l, const KRHEVCSPS *sps, int x0, int y0,
                             int size);
void kr_hevc_intra_default_modes(KRHEVCLocalContext *lc, KRHEVCLayerContext *l,
                                 int log2_min_pb_size, int min_pb_width, int x0, int y0,
                                 int log2_cb_size);

int kr_hevc_transform_tree(KRHEVCLocalContext *lc, KRHEVCLayerContext *l,
                           const KRHEVCPPS *pps, const KRHEVCSPS *sps, int x0, int y0,
                           int xBase, int yBase, int xCb, int yCb, int log2CbSize,
                           int log2TrafoSize, int trafoDepth, int blkIdx,
                           const int cbf_cb[2], const int cbf_cr[2]);
int kr_hevc_transform_unit(KRHEVCLocalContext *lc, KRHEVCLayerContext *l,
                           const KRHEVCPPS *pps, const KRHEVCSPS *sps, int x0, int y0,
                           int xBase, int yBase, int xCb, int yCb, int log2CbSize,
                           int log2TrafoSize, int blkIdx, int cbf_luma, const int cbf_cb[2],
                           const int cbf_cr[2]);
