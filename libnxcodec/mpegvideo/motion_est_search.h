// Motion searches of the video encoder core: the full-pel patterns, the
// predictor searches that start them, and the four-vector and field
// searches. The sub-pel refiners are declared with the context
// (motion_est.h).
#pragma once

#include <cstdint>

#include "libnxcodec/mpegvideo/motion_est.h"

struct KRMPVEncContext;

// Predictor slots of the predictor searches.
#define KR_ME_PRED_LEFT     1
#define KR_ME_PRED_TOP      2
#define KR_ME_PRED_TOPRIGHT 3
#define KR_ME_PRED_MEDIAN   4
#define KR_ME_PRED_COARSE   9
#define KR_ME_PRED_COUNT    10

// Score of the block searches when no candidate was scored.
#define KR_ME_BLOCK_NO_SCORE 1000000

// A four-vector or field result equal to the one-vector one.
#define KR_ME_SAME_AS_FRAME 2147483647

// Full-pel patterns. best is the full-pel vector, read and written; dmin
// its score plus cost. Each returns the new best score.
int kr_me_small_diamond_search(KRMPVEncContext *s, int best[2], int dmin, int src_index,
                               int ref_index, int penalty_factor, int size, int h, int flags);
int kr_me_dia_pow2_search(KRMPVEncContext *s, int best[2], int dmin, int src_index,
                          int ref_index, int penalty_factor, int size, int h, int flags);
int kr_me_growing_diamond_search(KRMPVEncContext *s, int best[2], int dmin, int src_index,
                                 int ref_index, int penalty_factor, int size, int h, int flags);
int kr_me_large_small_diamond_search(KRMPVEncContext *s, int best[2], int dmin, int src_index,
                                     int ref_index, int penalty_factor, int size, int h,
                                     int flags);
int kr_me_hex_search(KRMPVEncContext *s, int best[2], int dmin, int src_index, int ref_index,
                     int penalty_factor, int size, int h, int flags, int dia_size);
int kr_me_multi_hex_search(KRMPVEncContext *s, int best[2], int dmin, int src_index,
                           int ref_index, int penalty_factor, int size, int h, int flags);
int kr_me_full_search(KRMPVEncContext *s, int best[2], int dmin, int src_index, int ref_index,
                      int penalty_factor, int size, int h, int flags);
// The SAB diamond starts from the map alone: it takes no best score.
int kr_me_sab_diamond_search(KRMPVEncContext *s, int best[2], int src_index, int ref_index,
                             int penalty_factor, int size, int h, int flags);

// Runs the pattern that the context's dia_size selects.
int kr_me_diamond_search(KRMPVEncContext *s, int best[2], int dmin, int src_index,
                         int ref_index, int penalty_factor, int size, int h, int flags);

// Predictor searches: P holds the predictors (KR_ME_PRED_*) in the units
// of the search; last_mv the previous picture's vectors per macroblock,
// scaled by ref_mv_scale / 65536. They write the best full-pel vector and
// return its score plus cost.
int kr_epzs_motion_search(KRMPVEncContext *s, int *mx_ptr, int *my_ptr,
                          const int P[KR_ME_PRED_COUNT][2], int src_index, int ref_index,
                          const int16_t (*last_mv)[2], int ref_mv_scale, int size, int h);
int kr_epzs_block_search(KRMPVEncContext *s, int *mx_ptr, int *my_ptr,
                         const int P[KR_ME_PRED_COUNT][2], int src_index, int ref_index,
                         const int16_t (*last_mv)[2], int ref_mv_scale, int size);

// Four 8x8 vectors around the one-vector result (mx, my), in sub-pel units
// with shift = 1 + quarter_sample. Writes them to the current picture's
// vector table; returns their score, or KR_ME_SAME_AS_FRAME.
int kr_me_mv4_search(KRMPVEncContext *s, int mx, int my, int shift);

// Two field vectors, each into either reference field. mv_tables[field]
// [reference field] receive the vectors, field_select_tables[field] the
// chosen reference field; (mx, my) is the frame vector in half-pel units.
// Returns their score, or KR_ME_SAME_AS_FRAME.
int kr_me_interlaced_search(KRMPVEncContext *s, int ref_index,
                            int16_t (*mv_tables[2][2])[2], uint8_t *field_select_tables[2],
                            int mx, int my);

// Chroma vector of four-vector mode from the sum of the four luma vectors
// (half-pel units).
int kr_me_mv4_chroma_vector(int sum);
