// Motion of HEVC prediction units: the per-block motion record, merge and
// AMVP candidate derivation with temporal (collocated) vectors, and the
// prediction unit itself with its motion compensation.
#pragma once

#include <cstddef>
#include <cstdint>

struct KRHEVCContext;
struct KRHEVCLocalContext;
struct KRHEVCPPS;
struct KRHEVCSPS;
struct KRHEVCFrame;
struct KRHEVCRefPicList;
struct KRHEVCSliceRefLists;

// A motion vector in quarter luma samples.
struct KRHEVCMv {
    int16_t x, y;
};

// Motion of one minimum prediction block. pred_flag bit 0: list 0 used,
// bit 1: list 1 used; 0 marks an intra block.
struct KRHEVCBlockMotion {
    KRHEVCMv mv[2];
    int8_t ref_idx[2];
    uint8_t pred_flag;
};

enum { KR_HEVC_PF_INTRA = 0, KR_HEVC_PF_L0 = 1, KR_HEVC_PF_L1 = 2, KR_HEVC_PF_BI = 3 };

// Prediction units (pred_unit.cpp).

// Decodes one inter prediction block, stores its motion in the picture's
// motion field and predicts its samples in the current picture.
void kr_hevc_prediction_unit(KRHEVCLocalContext *lc, const uint8_t *cu_skip_map,
                             const KRHEVCPPS *pps, const KRHEVCSPS *sps, int x0, int y0,
                             int nPbW, int nPbH, int log2CbSize, int partIdx);
// Index of a block width in the motion-compensation slot arrays
// (2, 4, 6, 8, 12, 16, 24, 32, 48, 64 -> 0..9).
int kr_hevc_mc_width_index(int width);
// The address where sample (x, y) of a plane would be, formed in integer
// arithmetic so that a position outside the plane never makes an
// out-of-range pointer; only the edge copy's clipped reads dereference it.
const uint8_t *kr_hevc_plane_position(const uint8_t *plane, ptrdiff_t linesize, int x, int y,
                                      int sample_shift);

// Motion vector prediction (mvs.cpp).

// Fills mv with merge candidate merge_idx of the prediction block.
void kr_hevc_merge_candidate(KRHEVCLocalContext *lc, const KRHEVCPPS *pps, int xPb, int yPb,
                             int nPbW, int nPbH, int log2CbSize, int partIdx, int merge_idx,
                             KRHEVCBlockMotion *mv);
// Reads ref_idx[X] of mv and writes the predictor of list X into mv[X].
void kr_hevc_amvp_predictor(KRHEVCLocalContext *lc, const KRHEVCPPS *pps, int xPb, int yPb,
                            int nPbW, int nPbH, int log2CbSize, int partIdx,
                            KRHEVCBlockMotion *mv, int mvp_lx_flag, int X);
// 1 when the collocated picture supplies a temporal vector.
int kr_hevc_temporal_candidate(const KRHEVCContext *s, const KRHEVCSPS *sps, int xPb, int yPb,
                               int nPbW, int nPbH, int refIdxLX, KRHEVCMv *mvLXCol, int X);
int kr_hevc_collocated_vector(const KRHEVCContext *s, const KRHEVCBlockMotion *temp_col,
                              int refIdxLX, KRHEVCMv *mvLXCol, int X, int colPic,
                              const KRHEVCSliceRefLists *refPicList_col);
int kr_hevc_scale_collocated_mv(KRHEVCMv *mvLXCol, const KRHEVCMv *mvCol, int colPic,
                                int poc, const KRHEVCRefPicList *refPicList, int X,
                                int refIdxLX, const KRHEVCRefPicList *refPicList_col,
                                int listCol, int refIdxCol);
// 1 when the neighbour at (x, y) (minimum prediction blocks) supplies a
// vector of list elist for list X at ref_idx_curr, scaled when needed.
int kr_hevc_scaled_neighbour_mv(const KRHEVCContext *s, int min_pu_width, int x, int y,
                                int elist, KRHEVCMv *mv, int X, int refIdxLX);
