// H.264 routines shared by the decoder and the parser: extradata, the
// explicit weight table, active reference counts, picture order count,
// intra-mode checks and the reported profile.
#pragma once

#include <cstdint>

#include "libnxcodec/get_bits.h"
#include "libnxcodec/h264/ps.h"

struct NXCodecContext;

#define KR_H264_PICT_TOP_FIELD    1
#define KR_H264_PICT_BOTTOM_FIELD 2
#define KR_H264_PICT_FRAME        3

// Slice types as picture-type codes.
#define KR_H264_SLICE_I 1
#define KR_H264_SLICE_P 2
#define KR_H264_SLICE_B 3

struct KRH264PredWeightTable {
    int weighting_mode; // 0 none, 1 explicit, 2 implicit
    int chroma_weighting;
    int luma_log2_weight_denom;
    int chroma_log2_weight_denom;
    int luma_weights_present[2];
    int chroma_weights_present[2];
    int luma_weights[48][2][2];      // [ref][list][weight, offset]
    int chroma_weights[48][2][2][2]; // [ref][list][Cb, Cr][weight, offset]
    int implicit_bipred_weights[48][48][2];
};

struct KRH264POCState {
    int poc_lsb;
    int poc_msb;
    int delta_pic_order_cnt_bottom;
    int delta_pic_order_cnt[2];
    int frame_num;
    int prev_poc_msb;
    int prev_poc_lsb; // below 0: unknown
    int frame_num_offset;
    int prev_frame_num_offset;
    int prev_frame_num;
};

// Returns size, or a negative error; an avcC record sets *is_avc and
// *nal_length_size.
int kr_h264_read_extradata(const uint8_t *data, int size, KRH264ParamSetStore *ps, int *is_avc,
                           int *nal_length_size, int err_recognition, NXCodecContext *avctx);
int kr_h264_decode_extradata(const uint8_t *data, int size, KRH264ParamSetStore *ps, int is_avc,
                             NXCodecContext *avctx);
int kr_h264_read_weight_table(KRBitReader *gb, const KRH264SPS *sps, const int *ref_count,
                              int slice_type, KRH264PredWeightTable *pwt, int picture_structure,
                              void *logctx);
int kr_h264_read_ref_counts(int *plist_count, int ref_count[2], KRBitReader *gb,
                            const KRH264PPS *pps, int slice_type, int picture_structure,
                            void *logctx);
int kr_h264_compute_poc(int pic_field_poc[2], int *pic_poc, const KRH264SPS *sps,
                        KRH264POCState *pc, int picture_structure, int nal_ref_idc);
// intra_mode_grid: the 40-entry mode cache, the macroblock's 4x4 blocks from
// entry 12 on in rows of 8.
int kr_h264_check_intra4x4_modes(int8_t *intra_mode_grid, void *logctx, int top_samples_available,
                                 int left_samples_available);
int kr_h264_check_intra_mode(void *logctx, int top_samples_available, int left_samples_available,
                             int mode, int is_chroma);
int kr_h264_profile_of_sps(const KRH264SPS *sps);
