// Motion-estimation context of the video encoder core: the comparison
// functions of each phase, the visited-point map and candidate scoring.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libnxcodec/dsp/hpeldsp.h"
#include "libnxcodec/dsp/me_cmp.h"
#include "libnxcodec/dsp/qpeldsp.h"

struct NXCodecContext;
struct KRMPVEncContext;
struct KRMPVMainEncContext;

#define KR_ME_MAP_SIZE 64
#define KR_ME_MAP_SHIFT 3
#define KR_ME_MAP_MV_BITS 11

#define KR_ME_FLAG_QPEL   1
#define KR_ME_FLAG_CHROMA 2
#define KR_ME_FLAG_DIRECT 4

#define KR_ME_DIRECT_OUT_OF_RANGE 536870912

#define KR_ME_ZERO 0
#define KR_ME_EPZS 1
#define KR_ME_XONE 2

// Sub-pel refinement: (encoder context, in/out vector, dmin, src index,
// ref index, size, h) -> score.
using KRSubpelSearchFunc = int (*)(KRMPVEncContext *s, int *mx_ptr, int *my_ptr, int dmin,
                                   int src_index, int ref_index, int size, int h);

struct KRMotionEstContext {
    NXCodecContext *nxctx;
    int motion_est;
    int skip;
    int co_located_mv[4][2];
    int direct_base_mv[4][2];
    uint8_t *scratchpad;
    uint8_t *temp;
    uint32_t map_generation;
    int pre_penalty_factor, penalty_factor, subpel_penalty_factor, mb_penalty_factor;
    int flags, subpel_flags, mb_flags;
    int pre_pass;
    int dia_size;
    int mv_unrestricted;
    int xmin, xmax, ymin, ymax;
    int pred_x, pred_y;
    const uint8_t *src[4][4];
    const uint8_t *ref[4][4];
    int stride, uvstride;
    int64_t mc_var_sum;
    int64_t var_sum;
    int scene_change_score;
    KRCmpFunc pre_cmp[6], cmp[6], subpel_cmp[6], mb_cmp[6];
    KRCmpFunc sad_hpel[2][4];
    KRCmpFunc sse;
    KRHpelFunc (*hpel_put)[4];
    KRHpelFunc (*hpel_avg)[4];
    const KRQpelFunc (*qpel_put)[16];
    const KRQpelFunc (*qpel_avg)[16];
    const uint8_t *mv_penalty;
    const uint8_t *current_mv_penalty;
    KRSubpelSearchFunc subpel_search;
    uint32_t map[KR_ME_MAP_SIZE];
    int32_t score_map[KR_ME_MAP_SIZE];
};

int kr_me_init(KRMotionEstContext *c, NXCodecContext *avctx, const KRMECmpFuncs *mecc,
               int mpvenc);

int kr_me_cmp_fullpel(KRMPVEncContext *s, int x, int y, int size, int h, int ref_index,
                      int src_index, KRCmpFunc cmp, KRCmpFunc chroma_cmp, int flags);
int kr_me_cmp_subpel(KRMPVEncContext *s, int x, int y, int subx, int suby, int size, int h,
                     int ref_index, int src_index, KRCmpFunc cmp, KRCmpFunc chroma_cmp,
                     int flags);
int kr_me_cmp_halfpel(KRMPVEncContext *s, int x, int y, int subx, int suby, int size, int h,
                      int ref_index, int src_index, KRCmpFunc cmp, KRCmpFunc chroma_cmp,
                      int flags);
int kr_me_mb_score(KRMPVEncContext *s, int mx, int my, int src_index, int ref_index, int size,
                   int h, int add_rate);
int kr_me_zero_cmp(KRMPVEncContext *s, const uint8_t *a, const uint8_t *b, ptrdiff_t stride,
                   int h);
void kr_me_hpel_nop(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);

// Starts a new generation of the visited-point map (clearing it on wrap).
void kr_me_new_map_generation(KRMotionEstContext *c);

// Sub-pel refiners chosen by kr_me_init: (mx, my) come in full-pel and go
// out in half-pel units (quarter-pel for kr_me_qpel_refine).
int kr_me_hpel_refine(KRMPVEncContext *s, int *mx_ptr, int *my_ptr, int dmin, int src_index,
                      int ref_index, int size, int h);
int kr_me_sad_hpel_refine(KRMPVEncContext *s, int *mx_ptr, int *my_ptr, int dmin,
                          int src_index, int ref_index, int size, int h);
int kr_me_qpel_refine(KRMPVEncContext *s, int *mx_ptr, int *my_ptr, int dmin, int src_index,
                      int ref_index, int size, int h);
int kr_me_subpel_none(KRMPVEncContext *s, int *mx_ptr, int *my_ptr, int dmin, int src_index,
                      int ref_index, int size, int h);

// Per picture and slice context: the interpolation tables and line sizes
// of the picture, the 4-wide put row silenced, the picture sums cleared.
void kr_me_init_pic(KRMPVEncContext *s);

// The estimators of predicted pictures, per macroblock.
void kr_estimate_p_frame_motion(KRMPVEncContext *s, int mb_x, int mb_y);
void kr_pre_estimate_p_frame_motion(KRMPVEncContext *s, int mb_x, int mb_y);
void kr_estimate_b_frame_motion(KRMPVEncContext *s, int mb_x, int mb_y);

// Vector-cost weight of a comparison metric (its code's low byte).
int kr_me_penalty_factor(int lambda, int lambda2, int type);
// Full-pel vector range of the 16x16 block at pixel (x, y).
void kr_me_set_range(KRMPVEncContext *s, int x, int y, int b_picture);
// B pictures: the direct-mode delta search and a one-direction search;
// both write their table entry and return the score.
int kr_search_direct_mode(KRMPVEncContext *s, int mb_x, int mb_y);
int kr_search_b_direction(KRMPVEncContext *s, int mb_x, int mb_y, int16_t (*mv_table)[2],
                          int ref_index, int f_code);

// Range codes of a predicted picture and the vectors they cannot reach.
int kr_get_best_fcode(KRMPVMainEncContext *m, const int16_t (*mv_table)[2], int type);
void kr_fix_long_p_mvs(KRMPVEncContext *s, int type);
void kr_fix_long_mvs(KRMPVEncContext *s, uint8_t *field_select_table, int field_select,
                     int16_t (*mv_table)[2], int f_code, int type, int truncate);
