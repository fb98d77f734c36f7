// HEVC parameter sets (VPS, SPS, PPS), the records they share (profile,
// tier and level, HRD, short-term reference picture sets, scaling lists),
// the reference-counted store that holds them and picture order count.
#pragma once

#include <cstdint>

#include "libnxcodec/get_bits.h"
#include "libnxcodec/h2645_vui.h"

// Holds parsed HEVC headers as plain records that slice decoding reads directly. A bit reader
// feeds the parsers, which fill a VPS, SPS or PPS, and the store keeps finished sets in slots
// indexed by id. Each SPS points to its VPS and each PPS to its SPS through counted references, so
// the order of arrival matters: a set needs its parent first. Stored sets are reached through
// const pointers and may be shared, so a change in the stream means a new set and not an edit of
// the old one.
struct NXCodecContext;

// These three counts size the store's slot arrays. The store functions index by id without a range
// test, so an id has to be below its count before it reaches them.
#define KR_HEVC_MAX_VPS_COUNT 16
#define KR_HEVC_MAX_SPS_COUNT 16
#define KR_HEVC_MAX_PPS_COUNT 64
#define KR_HEVC_MAX_SUB_LAYERS 7
#define KR_HEVC_MAX_SHORT_TERM_REF_PIC_SETS 64
#define KR_HEVC_MAX_LONG_TERM_REF_PICS 32
// Sizes the arrays indexed by layer index, which is not the same as nuh_layer_id; layer_idx and
// layer_id_in_nuh in the VPS translate between the two.
#define KR_HEVC_MAX_LAYERS 2
#define KR_HEVC_MAX_PALETTE_PREDICTOR_SIZE 128

// Scalability mask bits, flag 0 in the most significant bit.
#define KR_HEVC_SCALABILITY_MULTIVIEW 0x4000
// Flag i is 0x8000 >> i in the 16-bit mask: flag 3 gives 0x1000 here and flag 1 the 0x4000 above.
#define KR_HEVC_SCALABILITY_AUXILIARY 0x1000

// One profile, tier and level record. The same layout serves the whole stream and a single
// temporal sub-layer.
struct KRHEVCProfileEntry {
    uint8_t profile_space;
    uint8_t tier_flag;
    uint8_t profile_idc;
    // Indexed by profile number, since a stream may conform to several profiles besides the one in
    // profile_idc.
    uint8_t profile_compatibility_flag[32];
    uint8_t progressive_source_flag;
    uint8_t interlaced_source_flag;
    uint8_t non_packed_constraint_flag;
    uint8_t frame_only_constraint_flag;
    uint8_t max_12bit_constraint_flag;
    uint8_t max_10bit_constraint_flag;
    uint8_t max_8bit_constraint_flag;
    uint8_t max_422chroma_constraint_flag;
    uint8_t max_420chroma_constraint_flag;
    uint8_t max_monochrome_constraint_flag;
    uint8_t intra_constraint_flag;
    uint8_t one_picture_only_constraint_flag;
    uint8_t lower_bit_rate_constraint_flag;
    uint8_t max_14bit_constraint_flag;
    uint8_t inbld_flag;
    // Thirty times the level number, so level 4.1 is 123.
    uint8_t level_idc;
};

// A sub-layer's profile part and level part are signalled separately, so check the matching
// present flag before relying on either half of a sub_layer entry.
struct KRHEVCProfileTierLevel {
    KRHEVCProfileEntry general;
    KRHEVCProfileEntry sub_layer[KR_HEVC_MAX_SUB_LAYERS];
    uint8_t sub_layer_profile_present_flag[KR_HEVC_MAX_SUB_LAYERS];
    uint8_t sub_layer_level_present_flag[KR_HEVC_MAX_SUB_LAYERS];
};

// Rates and buffer sizes of one sub-layer, indexed by CPB. The limit of 32 CPBs is also what lets
// cbr_flag hold one bit for each.
struct KRHEVCSubLayerHrd {
    uint32_t bit_rate_value_minus1[32];
    uint32_t cpb_size_value_minus1[32];
    uint32_t cpb_size_du_value_minus1[32];
    uint32_t bit_rate_du_value_minus1[32];
    uint32_t cbr_flag; // bit i for CPB i
};

struct KRHEVCHrdParameters {
    // Eight bits are enough, as there are at most 7 sub-layers.
    uint8_t fixed_pic_rate_general; // bit i for sub-layer i
    uint8_t fixed_pic_rate_within_cvs;
    uint8_t low_delay_hrd;
    uint8_t nal_hrd_parameters_present_flag;
    uint8_t vcl_hrd_parameters_present_flag;
    uint8_t sub_pic_hrd_params_present_flag;
    uint8_t sub_pic_cpb_params_in_pic_timing_sei_flag;
    uint8_t tick_divisor_minus2;
    uint8_t du_cpb_removal_delay_increment_length_minus1;
    uint8_t dpb_output_delay_du_length_minus1;
    uint8_t bit_rate_scale;
    uint8_t cpb_size_scale;
    uint8_t cpb_size_du_scale;
    uint8_t initial_cpb_removal_delay_length_minus1;
    uint8_t au_cpb_removal_delay_length_minus1;
    uint8_t dpb_output_delay_length_minus1;
    // One less than the number of CPBs, so 0 still means that entry 0 of the sub-layer's arrays is
    // in use.
    uint8_t cpb_cnt_minus1[KR_HEVC_MAX_SUB_LAYERS];
    uint16_t elemental_duration_in_tc_minus1[KR_HEVC_MAX_SUB_LAYERS];
    KRHEVCSubLayerHrd nal[KR_HEVC_MAX_SUB_LAYERS];
    KRHEVCSubLayerHrd vcl[KR_HEVC_MAX_SUB_LAYERS];
};

// Short-term reference pictures given as distances from the current picture's order count.
// num_negative_pics marks where the earlier pictures end and num_delta_pocs where the list ends.
// Deltas -1, -3 and 2 are stored in that order with counts 2 and 3; used = 5 then selects -1 and 2
// and leaves -3 held only for later pictures.
struct KRHEVCStRefPicSet {
    int32_t delta_poc[32]; // negatives first (-1, -2, ...), then positives ascending
    uint32_t used;         // bit i: entry i is used by the current picture
    uint8_t delta_idx;
    uint8_t num_negative_pics;
    uint8_t num_delta_pocs;
    uint8_t ref_num_delta_pocs;
    // With delta_rps_sign this is the shift applied to another set's deltas when the set is coded
    // by prediction from it.
    uint16_t abs_delta_rps;
    // One-bit fields keep only the low bit of an assigned value, so store 0 or 1; their address
    // cannot be taken.
    uint8_t delta_rps_sign : 1;
    uint8_t inter_ref_pic_set_prediction_flag : 1;
    uint8_t use_delta_flag : 1;
};

// A 4x4 matrix uses 16 of the 64 entries. Larger transforms reuse an 8x8 matrix, each entry
// covering 2x2 coefficients at 16x16 and 4x4 at 32x32, with the DC factor held apart.
struct KRHEVCScalingListData {
    // [sizeId][matrixId]: raster order of the coded 4x4 or 8x8 matrix.
    uint8_t factors[4][6][64];
    // Indexed by sizeId - 2, because the two smaller sizes have no separate DC factor.
    uint8_t dc[2][6]; // 16x16, 32x32
};

// Root of the chain of sets: it refers to no other set, and owns only hrd and raw_data, which its
// release callback frees.
struct KRHEVCVPS {
    int vps_id;
    uint8_t vps_temporal_id_nesting_flag;
    int vps_max_layers;
    int vps_max_sub_layers;
    KRHEVCProfileTierLevel ptl;
    int vps_sub_layer_ordering_info_present_flag;
    // Indexed by sub-layer, as are the two arrays after it.
    int vps_max_dec_pic_buffering[KR_HEVC_MAX_SUB_LAYERS];
    int vps_max_num_reorder_pics[KR_HEVC_MAX_SUB_LAYERS];
    int vps_max_latency_increase[KR_HEVC_MAX_SUB_LAYERS];
    int vps_max_layer_id;
    int vps_num_layer_sets;
    int vps_timing_info_present_flag;
    uint32_t vps_num_units_in_tick;
    uint32_t vps_time_scale;
    int vps_poc_proportional_to_timing_flag;
    int vps_num_ticks_poc_diff_one;
    int vps_num_hrd_parameters;
    KRHEVCHrdParameters *hrd; // vps_num_hrd_parameters entries

    int num_layers;
    uint16_t scalability_mask;
    // The last valid index is 62, while the 6-bit nuh_layer_id can reach 63, so that value must be
    // ruled out before a lookup.
    int8_t layer_idx[63]; // by nuh_layer_id
    uint8_t layer_id_in_nuh[KR_HEVC_MAX_LAYERS];
    uint8_t default_ref_layers_active_flag;
    uint8_t max_one_active_ref_layer_flag;
    uint8_t vps_poc_lsb_aligned_flag;
    uint8_t poc_lsb_not_present; // bit i for layer index i
    int ml_max_dec_pic_buffering;
    int ml_max_num_reorder_pics;
    int ml_max_latency_increase;
    uint16_t view_id_val[KR_HEVC_MAX_LAYERS];
    uint64_t ols1_output_layer_mask;
    uint8_t direct_dependency_flag;
    uint8_t num_add_layer_sets;
    // Picture format carried by the VPS extension, from which the SPS of an enhancement layer can
    // take its size, chroma format and bit depths instead of coding them.
    uint16_t rep_pic_width;
    uint16_t rep_pic_height;
    uint8_t rep_chroma_format_idc;
    uint8_t rep_separate_colour_plane_flag;
    uint8_t rep_bit_depth_luma;
    uint8_t rep_bit_depth_chroma;
    struct {
        uint16_t left, right, top, bottom;
    } rep_conformance_window;

    // Owned copy of the payload, compared by kr_hevc_ps_raw_equal to recognise a set that is sent
    // again unchanged. raw_size is in bytes.
    uint8_t *raw_data;
    int raw_size;
};

// Distances inward from each edge, not coordinates: a height of 1088 with bottom 8 leaves 1080.
// They are unsigned, so subtracting more than the picture size wraps to a huge value.
struct KRHEVCWindowOffsets {
    uint32_t left;
    uint32_t right;
    uint32_t top;
    uint32_t bottom;
};

struct KRHEVCVuiParameters {
    KRH2645VUI common;
    int neutral_chroma_indication_flag;
    int field_seq_flag;
    int frame_field_info_present_flag;
    int default_display_window_flag;
    KRHEVCWindowOffsets default_display_window;
    int vui_timing_info_present_flag;
    // A tick lasts num_units_in_tick / time_scale seconds: 1001 over 30000 is about 29.97 ticks a
    // second. Test time_scale for zero before dividing.
    uint32_t vui_num_units_in_tick;
    uint32_t vui_time_scale;
    int vui_poc_proportional_to_timing_flag;
    int vui_num_ticks_poc_diff_one_minus1;
    int vui_hrd_parameters_present_flag;
    int bitstream_restriction_flag;
    int tiles_fixed_structure_flag;
    int motion_vectors_over_pic_boundaries_flag;
    int restricted_ref_pic_lists_flag;
    int min_spatial_segmentation_idc;
    int max_bytes_per_pic_denom;
    int max_bits_per_min_cu_denom;
    int log2_max_mv_length_horizontal;
    int log2_max_mv_length_vertical;
};

// Buffer limits that apply when decoding stops at this sub-layer, so an entry covers the lower
// sub-layers too.
struct KRHEVCSubLayerDpb {
    int max_dec_pic_buffering;
    int max_num_reorder_pics;
    int max_latency_increase;
};

// Sequence-wide settings: coded syntax elements next to values derived from them, such as sizes
// counted in blocks. The derived ones have to agree with the log2 sizes, because block code uses
// them to index maps without checking.
struct KRHEVCSPS {
    // kr_hevc_ps_store_vps compares this id with the slot being replaced to decide whether the SPS
    // must go.
    int vps_id;
    int chroma_format_idc;
    KRHEVCWindowOffsets cropping_window;
    KRHEVCWindowOffsets conformance_window;
    KRHEVCHrdParameters hrd;
    int bit_depth_luma;
    int bit_depth_chroma;
    // Turns a sample offset into bytes: at 1, column 10 starts at byte 20; at 0 the two are equal.
    int sample_shift;
    int pixel_format; // NXPixelFormat
    // The modulus used by kr_hevc_compute_poc is 1 << this: 8 gives low bits from 0 to 255.
    int log2_max_poc_lsb;
    int sps_max_sub_layers;
    KRHEVCSubLayerDpb sub_layer_dpb[KR_HEVC_MAX_SUB_LAYERS];
    int vui_parameters_present_flag;
    KRHEVCVuiParameters vui;
    KRHEVCProfileTierLevel ptl;
    KRHEVCScalingListData scaling_list;
    // Number of st_rps entries in use; the array itself has a fixed size.
    unsigned num_short_term_ref_pic_sets;
    KRHEVCStRefPicSet st_rps[KR_HEVC_MAX_SHORT_TERM_REF_PIC_SETS];
    uint16_t lt_ref_pic_poc_lsb_sps[KR_HEVC_MAX_LONG_TERM_REF_PICS];
    // One bit for each entry of lt_ref_pic_poc_lsb_sps, whose 32 entries fill the word.
    uint32_t used_by_curr_pic_lt_sps;
    uint8_t num_long_term_ref_pics_sps;
    uint8_t pcm_bit_depth;
    uint8_t pcm_bit_depth_chroma;
    int log2_min_pcm_cb_size;
    int log2_max_pcm_cb_size;
    // Block sizes are kept as logarithms so that positions convert by shifts: with 3, luma column
    // 40 lies in coding block column 5.
    int log2_min_cb_size;
    int log2_diff_max_min_coding_block_size;
    int log2_min_tb_size;
    int log2_max_tb_size;
    int log2_ctb_size;
    // Granularity of the motion field. Prediction shifts a luma position by this and steps rows by
    // pic_width_in_min_pbs, so both must match the field's allocation.
    int log2_min_pb_size;
    int log2_diff_max_min_transform_block_size;
    int max_transform_hierarchy_depth_inter;
    int max_transform_hierarchy_depth_intra;
    uint8_t separate_colour_plane_flag;
    uint8_t conformance_window_flag;
    uint8_t pcm_enabled_flag;
    uint8_t pcm_loop_filter_disabled_flag;
    uint8_t sps_sub_layer_ordering_info_present_flag;
    uint8_t sps_temporal_id_nesting_flag;
    uint8_t sps_extension_present_flag;
    uint8_t scaling_list_enabled_flag;
    uint8_t amp_enabled_flag;
    uint8_t sample_adaptive_offset_enabled_flag;
    uint8_t long_term_ref_pics_present_flag;
    uint8_t sps_temporal_mvp_enabled_flag;
    uint8_t strong_intra_smoothing_enabled_flag;
    uint8_t sps_range_extension_flag;
    uint8_t transform_skip_rotation_enabled_flag;
    uint8_t transform_skip_context_enabled_flag;
    uint8_t implicit_rdpcm_enabled_flag;
    uint8_t explicit_rdpcm_enabled_flag;
    uint8_t extended_precision_processing_flag;
    uint8_t intra_smoothing_disabled_flag;
    uint8_t high_precision_offsets_enabled_flag;
    uint8_t persistent_rice_adaptation_enabled_flag;
    uint8_t cabac_bypass_alignment_enabled_flag;
    uint8_t sps_multilayer_extension_flag;
    uint8_t sps_3d_extension_flag;
    uint8_t sps_scc_extension_flag;
    uint8_t sps_curr_pic_ref_enabled_flag;
    uint8_t palette_mode_enabled_flag;
    uint8_t sps_palette_predictor_initializers_present_flag;
    uint8_t intra_boundary_filtering_disabled_flag;
    int palette_max_size;
    int delta_palette_max_predictor_size;
    int sps_num_palette_predictor_initializers;
    int sps_palette_predictor_initializer[3][KR_HEVC_MAX_PALETTE_PREDICTOR_SIZE];
    int motion_vector_resolution_control_idc;
    int pic_width_in_luma_samples;
    int pic_height_in_luma_samples;
    int pic_width_in_ctbs;
    int pic_height_in_ctbs;
    int pic_size_in_ctbs;
    // Row stride of maps with one entry per smallest coding block, such as the skip map read by
    // inter prediction.
    int pic_width_in_min_cbs;
    int pic_height_in_min_cbs;
    int pic_width_in_min_tbs;
    int pic_height_in_min_tbs;
    int pic_width_in_min_pbs;
    int pic_height_in_min_pbs;
    // Smallest transform blocks across a CTB, less one. A 64x64 CTB with 4x4 blocks gives 15, and
    // rows of 17 entries in the PPS table min_tb_addr_zs.
    int ctb_min_tb_mask;
    // Indexed by plane, luma first. For 4:2:0 both chroma planes have shift 1 in x and y; for
    // 4:2:2 only x is shifted.
    int chroma_shift_x[3];
    int chroma_shift_y[3];
    // Widens the QP range for deeper samples by 6 per bit above 8, so 10-bit video has 12.
    int qp_bd_offset;
    uint8_t *raw_data;
    int raw_size;
    const KRHEVCVPS *vps; // counted reference
};

// Picture-level settings together with the tile and scan tables. The tables depend on the SPS's
// picture and block sizes, so a PPS is valid only with the SPS it points to, and the store drops
// it when that SPS is replaced.
struct KRHEVCPPS {
    int pps_id;
    int sps_id;
    uint8_t sign_data_hiding_enabled_flag;
    uint8_t cabac_init_present_flag;
    int num_ref_idx_l0_default_active;
    int num_ref_idx_l1_default_active;
    // Add 26 to get the starting QP; the stored value can be negative.
    int init_qp_minus26;
    uint8_t constrained_intra_pred_flag;
    uint8_t transform_skip_enabled_flag;
    uint8_t cu_qp_delta_enabled_flag;
    // Levels below the CTB at which a QP delta can be sent: with 64x64 CTBs, 1 means one per 32x32
    // area.
    int diff_cu_qp_delta_depth;
    int pps_cb_qp_offset;
    int pps_cr_qp_offset;
    uint8_t pps_slice_chroma_qp_offsets_present_flag;
    // Applies to P slices; weighted_bipred_flag does the same for B slices, even for their blocks
    // predicted from one list.
    uint8_t weighted_pred_flag;
    uint8_t weighted_bipred_flag;
    uint8_t output_flag_present_flag;
    uint8_t transquant_bypass_enabled_flag;
    uint8_t dependent_slice_segments_enabled_flag;
    uint8_t tiles_enabled_flag;
    uint8_t entropy_coding_sync_enabled_flag;
    uint16_t num_tile_columns;
    uint16_t num_tile_rows;
    uint8_t uniform_spacing_flag;
    uint8_t loop_filter_across_tiles_enabled_flag;
    uint8_t pps_loop_filter_across_slices_enabled_flag;
    uint8_t deblocking_filter_control_present_flag;
    uint8_t deblocking_filter_override_enabled_flag;
    uint8_t pps_deblocking_filter_disabled_flag;
    int beta_offset;
    int tc_offset;
    uint8_t pps_scaling_list_data_present_flag;
    KRHEVCScalingListData scaling_list;
    uint8_t lists_modification_present_flag;
    int log2_parallel_merge_level;
    int num_extra_slice_header_bits;
    uint8_t slice_segment_header_extension_present_flag;
    uint8_t log2_max_transform_skip_block_size;
    uint8_t pps_extension_present_flag;
    uint8_t pps_range_extension_flag;
    uint8_t pps_multilayer_extension_flag;
    uint8_t pps_3d_extension_flag;
    uint8_t pps_scc_extension_flag;
    uint8_t cross_component_prediction_enabled_flag;
    uint8_t chroma_qp_offset_list_enabled_flag;
    uint8_t diff_cu_chroma_qp_offset_depth;
    // One less than the entries used in the two lists below, so 5 is the largest value their size
    // allows.
    uint8_t chroma_qp_offset_list_len_minus1;
    int8_t cb_qp_offset_list[6];
    int8_t cr_qp_offset_list[6];
    uint8_t log2_sao_offset_scale_luma;
    uint8_t log2_sao_offset_scale_chroma;
    uint8_t poc_reset_info_present_flag;
    uint8_t pps_infer_scaling_list_flag;
    uint8_t pps_scaling_list_ref_layer_id;
    uint8_t num_ref_loc_offsets;
    uint8_t ref_loc_offset_layer_id[64];
    uint8_t scaled_ref_layer_offset_present_flag[64];
    int16_t scaled_ref_layer_left_offset[64];
    int16_t scaled_ref_layer_top_offset[64];
    int16_t scaled_ref_layer_right_offset[64];
    int16_t scaled_ref_layer_bottom_offset[64];
    uint8_t ref_region_offset_present_flag[64];
    int16_t ref_region_left_offset[64];
    int16_t ref_region_top_offset[64];
    int16_t ref_region_right_offset[64];
    int16_t ref_region_bottom_offset[64];
    uint8_t resample_phase_set_present_flag[64];
    uint8_t phase_hor_luma[64];
    uint8_t phase_ver_luma[64];
    int8_t phase_hor_chroma[64];
    int8_t phase_ver_chroma[64];
    uint8_t colour_mapping_enabled_flag;
    uint8_t num_cm_ref_layers;
    uint8_t cm_ref_layer_id[62];
    // Each level splits the colour cube into eight: depth 0 keeps it whole and depth 1 gives 8
    // octants.
    uint8_t cm_octant_depth;
    uint8_t cm_y_part_num_log2;
    uint8_t luma_bit_depth_cm_input;
    uint8_t chroma_bit_depth_cm_input;
    uint8_t luma_bit_depth_cm_output;
    uint8_t chroma_bit_depth_cm_output;
    uint8_t cm_res_quant_bits;
    uint8_t cm_delta_flc_bits;
    int8_t cm_adapt_threshold_u_delta;
    int8_t cm_adapt_threshold_v_delta;
    uint8_t pps_bit_depth_for_depth_layers_minus8;
    uint8_t pps_curr_pic_ref_enabled_flag;
    uint8_t residual_adaptive_colour_transform_enabled_flag;
    uint8_t pps_slice_act_qp_offsets_present_flag;
    int8_t pps_act_y_qp_offset;
    int8_t pps_act_cb_qp_offset;
    int8_t pps_act_cr_qp_offset;
    uint8_t pps_palette_predictor_initializers_present_flag;
    uint8_t pps_num_palette_predictor_initializers;
    uint8_t monochrome_palette_flag;
    uint8_t luma_bit_depth_entry;
    uint8_t chroma_bit_depth_entry;
    uint16_t pps_palette_predictor_initializer[3][KR_HEVC_MAX_PALETTE_PREDICTOR_SIZE];

    // From here to min_tb_addr_zs_tab the pointers are tables, released with the PPS. Only
    // min_tb_addr_zs has no memory of its own.
    int32_t *col_width;
    int32_t *row_height;
    // Running sums of the widths: tile columns 3 and 4 CTBs wide start at 0 and 3.
    int32_t *col_boundary;
    int32_t *row_boundary;
    int32_t *ctb_col_to_tile_col;
    // Raster to tile-scan address; the next table is its inverse. With 4 CTBs per row and two tile
    // columns of 2, raster address 4, the start of the second row, is 2 in tile scan.
    int32_t *ctb_addr_rs_to_ts;
    int32_t *ctb_addr_ts_to_rs;
    int32_t *tile_id; // by tile-scan address
    int32_t *tile_first_ctb_rs;
    // Points inside min_tb_addr_zs_tab so that index -1 is valid for the left and upper
    // neighbours. With a mask of 15, x = y = -1 gives index -18, so the pointer has to sit 18
    // entries into the table.
    int32_t *min_tb_addr_zs; // [y * (ctb_min_tb_mask + 2) + x], x and y from -1
    int32_t *min_tb_addr_zs_tab;

    uint8_t *raw_data;
    int raw_size;
    const KRHEVCSPS *sps; // counted reference
};

// A slot is null or holds one counted reference. The store functions test slots for null, so the
// store must start zeroed.
struct KRHEVCParamSetStore {
    const KRHEVCVPS *vps_list[KR_HEVC_MAX_VPS_COUNT];
    const KRHEVCSPS *sps_list[KR_HEVC_MAX_SPS_COUNT];
    const KRHEVCPPS *pps_list[KR_HEVC_MAX_PPS_COUNT];
};

// Profile, tier, level and HRD.
int kr_hevc_parse_profile_entry(KRBitReader *gb, void *logctx, KRHEVCProfileEntry *entry);
int kr_hevc_parse_profile_tier_level(KRBitReader *gb, void *logctx, int profile_present,
                                     KRHEVCProfileTierLevel *ptl, int max_sub_layers);
void kr_hevc_parse_hrd(KRBitReader *gb, int common_inf_present, KRHEVCHrdParameters *hrd,
                       int max_sub_layers);
// nb_cpb must not exceed 32, the length of the arrays in par.
void kr_hevc_parse_sub_layer_hrd(KRBitReader *gb, int nb_cpb, KRHEVCSubLayerHrd *par,
                                 int subpic_params_present);

// Short-term reference picture sets and scaling lists.
int kr_hevc_parse_st_ref_pic_set(KRBitReader *gb, void *logctx, KRHEVCStRefPicSet *rps,
                                 const KRHEVCSPS *sps, int is_slice_header);
void kr_hevc_set_default_scaling_lists(KRHEVCScalingListData *sl);
int kr_hevc_parse_scaling_list_data(KRBitReader *gb, void *logctx, KRHEVCScalingListData *sl,
                                    const KRHEVCSPS *sps);

// Video parameter set.
int kr_hevc_decode_vps(KRBitReader *gb, NXCodecContext *avctx, KRHEVCParamSetStore *ps);
int kr_hevc_parse_vps_extension(KRBitReader *gb, void *logctx, KRHEVCVPS *vps,
                                uint64_t layer1_id_included);

// Sequence parameter set.
int kr_hevc_decode_sps(KRBitReader *gb, NXCodecContext *avctx, KRHEVCParamSetStore *ps,
                       unsigned nuh_layer_id, int apply_defdispwin);
// Takes the VPS list as read-only pointers, so reading the fields cannot change the stored VPS
// slots.
int kr_hevc_parse_sps_fields(KRHEVCSPS *sps, KRBitReader *gb, unsigned *sps_id,
                             unsigned nuh_layer_id, int apply_defdispwin,
                             const KRHEVCVPS *const *vps_list, NXCodecContext *avctx);
void kr_hevc_parse_vui(KRBitReader *gb, NXCodecContext *avctx, int apply_defdispwin,
                       KRHEVCSPS *sps);

// Picture parameter set.
int kr_hevc_decode_pps(KRBitReader *gb, NXCodecContext *avctx, KRHEVCParamSetStore *ps);
// Needs the SPS because tile and scan tables are laid out in its CTB and transform block sizes.
int kr_hevc_pps_build_tables(KRHEVCPPS *pps, const KRHEVCSPS *sps);
int kr_hevc_parse_colour_mapping_table(KRBitReader *gb, void *logctx, KRHEVCPPS *pps);

// Store and picture order count.
void kr_hevc_vps_release_cb(void *opaque, void *obj);
void kr_hevc_sps_release_cb(void *opaque, void *obj);
void kr_hevc_pps_release_cb(void *opaque, void *obj);
// Byte-exact comparison of a stored set's raw copy with the reader's payload.
bool kr_hevc_ps_raw_equal(const uint8_t *raw, int raw_size, const KRBitReader *gb);
void kr_hevc_ps_store_vps(KRHEVCParamSetStore *ps, int id, const KRHEVCVPS *vps);
void kr_hevc_ps_store_sps(KRHEVCParamSetStore *ps, int id, const KRHEVCSPS *sps);
void kr_hevc_ps_uninit(KRHEVCParamSetStore *ps);
// poc_tid0 is the full count of the earlier reference picture, not just its low bits; the result
// is the full count of the current one.
int kr_hevc_compute_poc(int log2_max_poc_lsb, int poc_tid0, int poc_lsb, int nal_unit_type);
