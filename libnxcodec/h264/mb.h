// H.264 decoder, macroblock level: slice execution, macroblock parsing
// (CAVLC and CABAC), neighbours and motion-vector prediction, direct
// prediction, reconstruction, the loop filter and error concealment.
#pragma once

#include <cstdint>

#include "libnxcodec/h264/h264dec.h"

// Slice execution: decodes the queued slices (on slice threads when there
// are several) and sets queued_slice_count to 0. 0 or a negative error.
int kr_h264_run_queued_slices(KRH264Context *h);

// Macroblock parsing; 0, or a negative error on damaged data.
int kr_h264_decode_mb_cavlc(KRH264Context *h, KRH264SliceContext *sl);
int kr_h264_decode_mb_cabac(KRH264Context *h, KRH264SliceContext *sl);
// One-time construction of the CAVLC code tables (thread-safe).
void kr_h264_cavlc_init_tables();
// Context states of a CABAC slice from its QP and cabac_init_idc.
void kr_h264_init_cabac_states(KRH264Context *h, KRH264SliceContext *sl);

// Neighbour derivation and cache filling for the macroblock at
// (sl->mb_x, sl->mb_y) with the given type word.
void kr_h264_fill_decode_neighbours(KRH264Context *h, KRH264SliceContext *sl, int mb_type);
void kr_h264_fill_decode_caches(KRH264Context *h, KRH264SliceContext *sl, int mb_type);

// Direct prediction.
void kr_h264_direct_ref_list_init(KRH264Context *h, KRH264SliceContext *sl);
void kr_h264_direct_dist_scale_factor(KRH264Context *h, KRH264SliceContext *sl);
void kr_h264_pred_direct_motion(KRH264Context *h, KRH264SliceContext *sl, int *mb_type);

// Reconstruction of the macroblock just parsed into the current picture.
void kr_h264_hl_decode_mb(KRH264Context *h, KRH264SliceContext *sl);

// Loop filter of macroblock columns [start_x, end_x) of the slice's row.
void kr_h264_deblock_row(KRH264Context *h, KRH264SliceContext *sl, int start_x, int end_x);

// A finished band of the current picture to the codec context's band
// callback, if any.
void kr_h264_deliver_band(KRH264Context *h, KRH264SliceContext *sl, int y, int height);

// Concealment's redraw of one macroblock from list-0 reference ref with
// the vector mv[0][0], through the first slice context.
void kr_h264_er_decode_mb(void *opaque, int ref, int mv_dir, int mv_type, int (*mv)[2][4][2],
                          int mb_x, int mb_y, int mb_intra, int mb_skipped);

// Error concealment.
int kr_er_init(KRERContext *er);
void kr_er_frame_start(KRERContext *er);
void kr_er_add_slice(KRERContext *er, int start_x, int start_y, int end_x, int end_y,
                     int status);
void kr_er_frame_end(KRERContext *er, int *decode_error_flags);
