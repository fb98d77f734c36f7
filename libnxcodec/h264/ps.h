// H.264 sequence and picture parameter sets and their store.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "libnxcodec/get_bits.h"
#include "libnxcodec/h2645_vui.h"

struct NXCodecContext;

#define KR_H264_MAX_SPS_COUNT 32
#define KR_H264_MAX_PPS_COUNT 256
#define KR_H264_MAX_DPB_FRAMES 16
#define KR_H264_MAX_CPB_CNT 32
#define KR_H264_PS_RAW_SIZE 4096
#define KR_H264_QP_ROWS 88 // 0..max QP at 14 bits

// A stored sequence parameter set; never changed once stored.
struct KRH264SPS {
    unsigned sps_id;
    int profile_idc;
    int level_idc;
    int chroma_format_idc;
    int qpprime_y_zero_transform_bypass_flag;
    int log2_max_frame_num;
    int pic_order_cnt_type;
    int log2_max_pic_order_cnt_lsb;
    int delta_pic_order_always_zero_flag;
    int offset_for_non_ref_pic;
    int offset_for_top_to_bottom_field;
    int num_ref_frames_in_pic_order_cnt_cycle;
    int max_num_ref_frames;
    int gaps_in_frame_num_allowed_flag;
    int mb_width;
    int mb_height; // of the frame
    int frame_mbs_only_flag;
    int mb_adaptive_frame_field_flag;
    int direct_8x8_inference_flag;
    int frame_cropping_flag;
    unsigned crop_left; // in luma samples
    unsigned crop_right;
    unsigned crop_top;
    unsigned crop_bottom;
    int vui_parameters_present_flag;
    KRH2645VUI vui;
    int timing_info_present_flag;
    uint32_t num_units_in_tick;
    uint32_t time_scale;
    int fixed_frame_rate_flag;
    int32_t offset_for_ref_frame[256];
    int bitstream_restriction_flag;
    int num_reorder_frames;
    int max_dec_frame_buffering;
    int scaling_lists_present;
    uint16_t scaling_list_present_mask;
    uint8_t weight_scale4x4[6][16]; // raster order
    uint8_t weight_scale8x8[6][64];
    int nal_hrd_parameters_present_flag;
    int vcl_hrd_parameters_present_flag;
    int pic_struct_present_flag;
    int time_offset_length;
    int cpb_cnt;
    int bit_rate_scale;
    uint32_t bit_rate_value[KR_H264_MAX_CPB_CNT];
    uint32_t cpb_size_value[KR_H264_MAX_CPB_CNT];
    uint32_t cbr_flags;
    int initial_cpb_removal_delay_length;
    int cpb_removal_delay_length;
    int dpb_output_delay_length;
    int bit_depth_luma;
    int bit_depth_chroma;
    int separate_colour_plane_flag;
    int constraint_flags;
    uint8_t raw_data[KR_H264_PS_RAW_SIZE];
    int64_t raw_data_size;
};

// A stored picture parameter set with its derived tables.
struct KRH264PPS {
    unsigned pps_id;
    unsigned sps_id;
    int entropy_coding_mode_flag;
    int bottom_field_pic_order_in_frame_present_flag;
    int num_slice_groups;
    int slice_group_map_type;
    int num_ref_idx_default_active[2];
    int weighted_pred_flag;
    int weighted_bipred_idc;
    int pic_init_qp;
    int pic_init_qs;
    int chroma_qp_index_offset[2];
    int deblocking_filter_control_present_flag;
    int constrained_intra_pred_flag;
    int redundant_pic_cnt_present_flag;
    int transform_8x8_mode_flag;
    int pic_scaling_matrix_present_flag;
    uint16_t scaling_list_present_mask;
    uint8_t weight_scale4x4[6][16];
    uint8_t weight_scale8x8[6][64];
    uint8_t chroma_qp_map[2][KR_H264_QP_ROWS];
    int chroma_qp_offsets_differ;
    uint8_t raw_data[KR_H264_PS_RAW_SIZE];
    int64_t raw_data_size;
    // Owned: KR_H264_QP_ROWS rows for each distinct list only, outside the
    // zeroed object, which every parameter set would otherwise pay for.
    uint32_t *dequant_storage;
    uint32_t (*dequant4_lists[6])[16];
    uint32_t (*dequant8_lists[6])[64]; // null without transform_8x8_mode_flag
    const KRH264SPS *sps_ref; // counted reference
};

struct KRH264ParamSetStore {
    const KRH264SPS *sps_slots[KR_H264_MAX_SPS_COUNT];
    const KRH264PPS *pps_slots[KR_H264_MAX_PPS_COUNT];
    const KRH264PPS *active_pps; // counted reference
    const KRH264SPS *active_sps; // borrowed from active_pps
    int overread_log_state[2];   // "SPS", "VUI"
};

int kr_h264_decode_sps(KRBitReader *gb, NXCodecContext *avctx, KRH264ParamSetStore *ps,
                       int ignore_truncation);
int kr_h264_decode_hrd_parameters(KRBitReader *gb, void *logctx, KRH264SPS *sps);
int kr_h264_decode_pps(KRBitReader *gb, NXCodecContext *avctx, KRH264ParamSetStore *ps,
                       int bit_length);
// Returns is_sps when the matrices were read, 0 when absent, or an error.
int kr_h264_decode_scaling_matrices(KRBitReader *gb, const KRH264SPS *sps, const KRH264PPS *pps,
                                    int is_sps, int present_flag, uint16_t *mask,
                                    uint8_t (*scaling_matrix4)[16],
                                    uint8_t (*scaling_matrix8)[64]);
int kr_h264_decode_scaling_list4(KRBitReader *gb, uint8_t *factors, const uint8_t *jvt_list,
                                 const uint8_t *fallback_list, uint16_t *mask, int pos);
int kr_h264_decode_scaling_list8(KRBitReader *gb, uint8_t *factors, const uint8_t *jvt_list,
                                 const uint8_t *fallback_list, uint16_t *mask, int pos);
void kr_h264_pps_free(void *opaque, void *obj);
void kr_h264_free_param_sets(KRH264ParamSetStore *ps);

// QPc per bit depth 8..14 and qPi (Table 8-15, shifted by QpBdOffset).
extern const std::array<std::array<uint8_t, KR_H264_QP_ROWS>, 7> kr_h264_chroma_qp;
