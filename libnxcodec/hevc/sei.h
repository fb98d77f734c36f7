// HEVC SEI messages: the record a decoder or parser keeps of them, and the
// reader of one prefix or suffix SEI NAL unit.
#pragma once

#include <cstdint>

#include "libnxcodec/get_bits.h"
#include "libnxcodec/h2645_sei.h"

struct KRHEVCParamSetStore;

enum {
    KR_HEVC_NAL_SEI_PREFIX = 39,
    KR_HEVC_NAL_SEI_SUFFIX = 40,
};

// Values of picture_struct.
enum {
    KR_HEVC_PICT_UNSPECIFIED = 0,
    KR_HEVC_PICT_TOP_FIELD = 1,
    KR_HEVC_PICT_BOTTOM_FIELD = 2,
    KR_HEVC_PICT_FRAME_DOUBLING = 7,
    KR_HEVC_PICT_FRAME_TRIPLING = 8,
};

struct KRHEVCSEIPictureHash {
    uint8_t md5[3][16]; // expected digest of planes 0, 1, 2
    uint8_t is_md5;
    // Planes whose whole digest the last message carried: a short message
    // must not leave an older picture's bytes to be compared.
    uint8_t md5_planes;
};

struct KRHEVCSEITimeCode {
    int present;
    uint8_t num_clock_ts;
    uint8_t clock_timestamp_flag[3];
    uint8_t units_field_based_flag[3];
    uint8_t counting_type[3];
    uint8_t full_timestamp_flag[3];
    uint8_t discontinuity_flag[3];
    uint8_t cnt_dropped_flag[3];
    uint16_t n_frames[3];
    uint8_t seconds_value[3];
    uint8_t minutes_value[3];
    uint8_t hours_value[3];
    uint8_t seconds_flag[3];
    uint8_t minutes_flag[3];
    uint8_t hours_flag[3];
    uint8_t time_offset_length[3];
    int32_t time_offset_value[3];
};

#define KR_HEVC_MAX_REF_DISPLAYS 32

struct KRHEVCSEITDRDI {
    uint8_t prec_ref_display_width;
    uint8_t ref_viewing_distance_flag;
    uint8_t prec_ref_viewing_dist;
    uint8_t num_ref_displays;
    uint16_t left_view_id[KR_HEVC_MAX_REF_DISPLAYS];
    uint16_t right_view_id[KR_HEVC_MAX_REF_DISPLAYS];
    uint8_t exponent_ref_display_width[KR_HEVC_MAX_REF_DISPLAYS];
    uint64_t mantissa_ref_display_width[KR_HEVC_MAX_REF_DISPLAYS];
    uint8_t exponent_ref_viewing_distance[KR_HEVC_MAX_REF_DISPLAYS];
    uint64_t mantissa_ref_viewing_distance[KR_HEVC_MAX_REF_DISPLAYS];
    uint8_t additional_shift_present_flag[KR_HEVC_MAX_REF_DISPLAYS];
    int16_t num_sample_shift[KR_HEVC_MAX_REF_DISPLAYS];
    uint8_t three_dimensional_reference_displays_extension_flag;
    int present;
};

struct KRHEVCSEIRecoveryPoint {
    int16_t recovery_poc_cnt;
    uint8_t exact_match_flag;
    uint8_t broken_link_flag;
    uint8_t has_recovery_poc;
};

struct KRHEVCSEI {
    KRH2645SEI common; // first: the shared reader is given the record itself
    KRHEVCSEIPictureHash picture_hash;
    int picture_struct;
    int active_seq_parameter_set_id;
    KRHEVCSEITimeCode time_code;
    KRHEVCSEITDRDI ref_displays;
    KRHEVCSEIRecoveryPoint recovery_point;
};

// Reads every message of one SEI NAL unit (gb placed after its header;
// nal_type 39 or 40). 1 when all were read, else a negative error; what
// earlier messages stored stays.
int kr_hevc_decode_sei(KRBitReader *gb, void *logctx, KRHEVCSEI *s,
                       const KRHEVCParamSetStore *ps, int nal_type);

// Forgets the time code, the reference displays and the shared part; the
// other members are cleared by their consumers.
void kr_hevc_reset_sei(KRHEVCSEI *s);
