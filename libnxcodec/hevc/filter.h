// HEVC in-loop filters: SAO parameters and filtering, quantisation-group
// QpY, deblocking boundary strengths and edge filtering, and the driver that
// filters each CTB once its neighbourhood is decoded and reports finished
// rows to frame threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libnxcodec/hevc/hevcdsp.h" // KRHEVCSAOParams

struct KRHEVCContext;
struct KRHEVCLayerContext;
struct KRHEVCLocalContext;
struct KRHEVCPPS;
struct KRHEVCSPS;
struct KRHEVCBlockMotion;
struct KRHEVCSliceRefLists;

// sao_type_idx after the component of a CTB was filtered.
#define KR_HEVC_SAO_DONE 3

// Deblocking offsets of the slice that decoded a CTB.
struct KRHEVCDeblockParams {
    int32_t beta_offset; // 2 x slice_beta_offset_div2
    int32_t tc_offset;   // 2 x slice_tc_offset_div2
};

// SAO (sao.cpp).

// Reads the SAO syntax of CTB (rx, ry) into sao_params[ry * W + rx].
void kr_hevc_parse_sao(KRHEVCLocalContext *lc, KRHEVCLayerContext *l, const KRHEVCPPS *pps,
                       const KRHEVCSPS *sps, int rx, int ry);
// Applies SAO to the deblocked CTB at luma (x, y).
void kr_hevc_sao_filter_ctb(KRHEVCLocalContext *lc, KRHEVCLayerContext *l,
                            const KRHEVCContext *s, const KRHEVCPPS *pps, const KRHEVCSPS *sps,
                            int x, int y);
// Saves the pre-SAO first/last rows and columns of a CTB component.
void kr_hevc_copy_ctb_border(KRHEVCLayerContext *l, const KRHEVCSPS *sps, const uint8_t *src,
                             ptrdiff_t stride, int x0, int y0, int width, int height, int c_idx,
                             int x_ctb, int y_ctb);

// Deblocking and the filter driver (filter.cpp).

// QpY of the coding unit at (xBase, yBase) into the local context.
void kr_hevc_set_qpy(KRHEVCLocalContext *lc, KRHEVCLayerContext *l, const KRHEVCPPS *pps,
                     int xBase, int yBase, int log2CbSize);
// Boundary strengths of a transform block's top and left edges and of the
// prediction-block edges inside it.
void kr_hevc_deblocking_boundary_strengths(KRHEVCLocalContext *lc, KRHEVCLayerContext *l,
                                           const KRHEVCPPS *pps, int x0, int y0,
                                           int log2_trafo_size);
// Motion part of the boundary strength between the current block and a
// neighbour: 0 or 1.
int kr_hevc_edge_strength(const KRHEVCContext *s, int mv0_x, int mv0_y, int mv1_x, int mv1_y,
                          int ref_idx0, int ref_idx1, int pred_flag,
                          const KRHEVCBlockMotion *neigh, const KRHEVCSliceRefLists *neigh_refs);
// Deblocks the CTB at (x, y), runs SAO on CTBs that became final and
// reports progress to frame threads.
void kr_hevc_filter_ctb(KRHEVCLocalContext *lc, KRHEVCLayerContext *l, const KRHEVCPPS *pps,
                        int x, int y, int ctb_size);
// Filters the CTBs that the just-decoded CTB at (x, y) completes.
void kr_hevc_filter_ctb_neighbours(KRHEVCLocalContext *lc, KRHEVCLayerContext *l,
                                   const KRHEVCPPS *pps, int x, int y, int ctb_size);
