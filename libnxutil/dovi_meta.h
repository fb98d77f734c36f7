// Dolby Vision records: the stream-level decoder configuration record and
// the per-frame metadata block (RPU header, data mapping, colour metadata
// and display-management extension blocks). Consumers reach the sections
// of the metadata block through its offset table, never by position.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libnxutil/csp.h"
#include "libnxutil/rational.h"

struct NXDOVIDecoderConfigurationRecord {
    uint8_t dv_version_major;
    uint8_t dv_version_minor;
    uint8_t dv_profile;
    uint8_t dv_level;
    uint8_t rpu_present_flag;
    uint8_t el_present_flag;
    uint8_t bl_present_flag;
    uint8_t dv_bl_signal_compatibility_id;
    uint8_t dv_md_compression;
};

enum NXDOVICompression : int {
    NX_DOVI_COMPRESSION_NONE = 0,
    NX_DOVI_COMPRESSION_LIMITED = 1,
    NX_DOVI_COMPRESSION_RESERVED = 2,
    NX_DOVI_COMPRESSION_EXTENDED = 3,
};

// A zeroed configuration record; *size (when given) is set only on success.
NXDOVIDecoderConfigurationRecord *nx_dovi_alloc(size_t *size);

struct NXDOVIRpuDataHeader {
    uint8_t rpu_type;
    uint16_t rpu_format;
    uint8_t vdr_rpu_profile;
    uint8_t vdr_rpu_level;
    uint8_t chroma_resampling_explicit_filter_flag;
    uint8_t coef_data_type; // NX_DOVI_COEFF_*
    uint8_t coef_log2_denom;
    uint8_t vdr_rpu_normalized_idc;
    uint8_t bl_video_full_range_flag;
    uint8_t bl_bit_depth;
    uint8_t el_bit_depth;
    uint8_t vdr_bit_depth;
    uint8_t spatial_resampling_filter_flag;
    uint8_t el_spatial_resampling_filter_flag;
    uint8_t disable_residual_flag;
    uint8_t ext_mapping_idc_0_4; // low 5 bits of ext_mapping_idc
    uint8_t ext_mapping_idc_5_7; // its bits 5 to 7
};

enum NXDOVICoeffType : int {
    NX_DOVI_COEFF_FIXED = 0,
    NX_DOVI_COEFF_FLOAT = 1,
};

enum NXDOVIMappingMethod : int {
    NX_DOVI_MAPPING_POLYNOMIAL = 0,
    NX_DOVI_MAPPING_MMR = 1,
};

#define NX_DOVI_MAX_PIECES 8

// The mapping of one colour component: pieces between pivots, each a
// polynomial or an MMR curve. Coefficients are fixed point with
// coef_log2_denom fraction bits.
struct NXDOVIReshapingCurve {
    uint8_t num_pivots; // 2 to 9
    uint16_t pivots[NX_DOVI_MAX_PIECES + 1];
    NXDOVIMappingMethod mapping_idc[NX_DOVI_MAX_PIECES];
    uint8_t poly_order[NX_DOVI_MAX_PIECES]; // 1 or 2
    int64_t poly_coef[NX_DOVI_MAX_PIECES][3];
    uint8_t mmr_order[NX_DOVI_MAX_PIECES]; // 1 to 3
    int64_t mmr_constant[NX_DOVI_MAX_PIECES];
    int64_t mmr_coef[NX_DOVI_MAX_PIECES][3][7];
};

enum NXDOVINLQMethod : int {
    NX_DOVI_NLQ_NONE = -1,
    NX_DOVI_NLQ_LINEAR_DZ = 0,
};

struct NXDOVINLQParams {
    uint16_t nlq_offset;
    uint64_t vdr_in_max;
    uint64_t linear_deadzone_slope;
    uint64_t linear_deadzone_threshold;
};

struct NXDOVIDataMapping {
    uint8_t vdr_rpu_id;
    uint8_t mapping_color_space;
    uint8_t mapping_chroma_format_idc;
    NXDOVIReshapingCurve curves[3];
    NXDOVINLQMethod nlq_method_idc;
    uint32_t num_x_partitions;
    uint32_t num_y_partitions;
    NXDOVINLQParams nlq[3];
    uint16_t nlq_pivots[2];
};

// Display-management level 0.
struct NXDOVIColorMetadata {
    uint8_t dm_metadata_id;
    uint8_t scene_refresh_flag;
    NXRational ycc_to_rgb_matrix[9];
    NXRational ycc_to_rgb_offset[3];
    NXRational rgb_to_lms_matrix[9];
    uint16_t signal_eotf;
    uint16_t signal_eotf_param0;
    uint16_t signal_eotf_param1;
    uint32_t signal_eotf_param2;
    uint8_t signal_bit_depth;
    uint8_t signal_color_space;
    uint8_t signal_chroma_format;
    uint8_t signal_full_range_flag;
    uint16_t source_min_pq;
    uint16_t source_max_pq;
    uint16_t source_diagonal;
};

struct NXDOVIDmLevel1 {
    uint16_t min_pq;
    uint16_t max_pq;
    uint16_t avg_pq;
};

struct NXDOVIDmLevel2 {
    uint16_t target_max_pq;
    uint16_t trim_slope;
    uint16_t trim_offset;
    uint16_t trim_power;
    uint16_t trim_chroma_weight;
    uint16_t trim_saturation_gain;
    int16_t ms_weight;
};

struct NXDOVIDmLevel3 {
    uint16_t min_pq_offset;
    uint16_t max_pq_offset;
    uint16_t avg_pq_offset;
};

struct NXDOVIDmLevel4 {
    uint16_t anchor_pq;
    uint16_t anchor_power;
};

struct NXDOVIDmLevel5 {
    uint16_t left_offset;
    uint16_t right_offset;
    uint16_t top_offset;
    uint16_t bottom_offset;
};

struct NXDOVIDmLevel6 {
    uint16_t max_luminance;
    uint16_t min_luminance;
    uint16_t max_cll;
    uint16_t max_fall;
};

struct NXDOVIDmLevel8 {
    uint8_t target_display_index;
    uint16_t trim_slope;
    uint16_t trim_offset;
    uint16_t trim_power;
    uint16_t trim_chroma_weight;
    uint16_t trim_saturation_gain;
    uint16_t ms_weight;
    uint16_t target_mid_contrast;
    uint16_t clip_trim;
    uint8_t saturation_vector_field[6];
    uint8_t hue_vector_field[6];
};

struct NXDOVIDmLevel9 {
    uint8_t source_primary_index;
    NXColorPrimariesDesc source_display_primaries;
};

struct NXDOVIDmLevel10 {
    uint8_t target_display_index;
    uint16_t target_max_pq;
    uint16_t target_min_pq;
    uint8_t target_primary_index;
    NXColorPrimariesDesc target_display_primaries;
};

struct NXDOVIDmLevel11 {
    uint8_t content_type;
    uint8_t whitepoint;
    uint8_t reference_mode_flag;
};

struct NXDOVIDmLevel254 {
    uint8_t dm_mode;
    uint8_t dm_version_index;
};

struct NXDOVIDmLevel255 {
    uint8_t dm_run_mode;
    uint8_t dm_run_version;
    uint8_t dm_debug[4];
};

// One extension block: its level, then the fields of that level.
struct NXDOVIDmData {
    uint8_t level;
    union {
        NXDOVIDmLevel1 l1;
        NXDOVIDmLevel2 l2;
        NXDOVIDmLevel3 l3;
        NXDOVIDmLevel4 l4;
        NXDOVIDmLevel5 l5;
        NXDOVIDmLevel6 l6;
        NXDOVIDmLevel8 l8;
        NXDOVIDmLevel9 l9;
        NXDOVIDmLevel10 l10;
        NXDOVIDmLevel11 l11;
        NXDOVIDmLevel254 l254;
        NXDOVIDmLevel255 l255;
    };
};

// Extension blocks the metadata block has room for.
#define NX_DOVI_MAX_EXT_BLOCKS 32

struct NXDOVIMetadata {
    size_t header_offset;
    size_t mapping_offset;
    size_t color_offset;
    size_t ext_block_offset;
    size_t ext_block_size;
    int num_ext_blocks; // in use; at most NX_DOVI_MAX_EXT_BLOCKS
};

inline NXDOVIRpuDataHeader *nx_dovi_get_header(const NXDOVIMetadata *data)
{
    return reinterpret_cast<NXDOVIRpuDataHeader *>(
        reinterpret_cast<uintptr_t>(data) + data->header_offset);
}

inline NXDOVIDataMapping *nx_dovi_get_mapping(const NXDOVIMetadata *data)
{
    return reinterpret_cast<NXDOVIDataMapping *>(
        reinterpret_cast<uintptr_t>(data) + data->mapping_offset);
}

inline NXDOVIColorMetadata *nx_dovi_get_color(const NXDOVIMetadata *data)
{
    return reinterpret_cast<NXDOVIColorMetadata *>(
        reinterpret_cast<uintptr_t>(data) + data->color_offset);
}

// Extension block index, 0 <= index < NX_DOVI_MAX_EXT_BLOCKS.
inline NXDOVIDmData *nx_dovi_get_ext(const NXDOVIMetadata *data, int index)
{
    return reinterpret_cast<NXDOVIDmData *>(reinterpret_cast<uintptr_t>(data) +
                                            data->ext_block_offset +
                                            data->ext_block_size * index);
}

// A zeroed metadata block with its offset table filled and room for
// NX_DOVI_MAX_EXT_BLOCKS extension blocks; *size (when given) is set only
// on success.
NXDOVIMetadata *nx_dovi_metadata_alloc(size_t *size);

// The first extension block in use whose level is the given one, or null.
NXDOVIDmData *nx_dovi_find_level(const NXDOVIMetadata *data, uint8_t level);
