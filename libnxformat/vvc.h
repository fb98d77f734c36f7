// The VVC decoder configuration record (vvcC payload) built from Annex B
// extradata, and the conversion of Annex B VVC samples to length-prefixed
// NAL units.
#pragma once

#include <cstdint>

#include "libnxcodec/get_bits.h"
#include "libnxformat/nxio.h"

#define KR_VVC_MAX_SUBLAYERS 7 // max_sublayers_minus1 is at most 6

// NAL units of one type.
struct KRVVCNALUnitArray {
    uint8_t array_completeness;
    uint8_t NAL_unit_type;
    uint16_t num_nalus;
    uint16_t *nal_unit_length;
    uint8_t **nal_unit; // into the converted extradata, not owned
};

// Profile, tier and level.
struct KRVVCPTLRecord {
    uint8_t num_bytes_constraint_info; // 0 (none parsed), 1 or 9
    uint8_t general_profile_idc;
    uint8_t general_tier_flag;
    uint8_t general_level_idc;
    uint8_t ptl_frame_only_constraint_flag;
    uint8_t ptl_multilayer_enabled_flag;
    uint8_t general_constraint_info[9]; // byte 8 holds 7 bits
    uint8_t ptl_sublayer_level_present_flag[KR_VVC_MAX_SUBLAYERS - 1];
    uint8_t sublayer_level_idc[KR_VVC_MAX_SUBLAYERS - 1];
    uint8_t ptl_num_sub_profiles;
    uint32_t general_sub_profile_idc[256];
};

// Arrays in this order: OPI, VPS, SPS, PPS, prefix SEI, suffix SEI.
#define KR_VVCC_NUM_ARRAYS 6

struct KRVVCDecoderConfigurationRecord {
    uint8_t lengthSizeMinusOne;
    uint8_t ptl_present_flag;
    uint16_t ols_idx;
    uint8_t num_sublayers;
    uint8_t constant_frame_rate;
    uint8_t chroma_format_idc;
    uint8_t bit_depth_minus8;
    KRVVCPTLRecord ptl;
    uint16_t max_picture_width;
    uint16_t max_picture_height;
    uint16_t avg_frame_rate;
    uint8_t num_of_arrays;
    KRVVCNALUnitArray arrays[KR_VVCC_NUM_ARRAYS];
};

// Writes the vvcC payload for extradata that is a finished record (first
// byte 0xF8 or more, copied) or an Annex B stream of NAL units. Nothing is
// written on failure.
int kr_isom_write_vvcc(NXIOContext *pb, const uint8_t *data, int size, int ps_array_completeness);

// Writes the NAL units of an Annex B buffer behind 4-byte lengths. With
// filter_ps, VPS, SPS and PPS units are left out and counted into
// *ps_count (when given). Returns the bytes written or a negative error.
int kr_vvc_annexb2mp4(NXIOContext *pb, const uint8_t *buf_in, int size, int filter_ps,
                      int *ps_count);

// As kr_vvc_annexb2mp4 into a new buffer (followed by 64 zero bytes, owned
// by the caller); *size is the input size on entry and the output size on
// return.
int kr_vvc_annexb2mp4_buf(const uint8_t *buf_in, uint8_t **buf_out, int *size, int filter_ps,
                          int *ps_count);

// Reads one profile_tier_level structure and merges it into the record.
// Returns 0, or invalid data for more sublayers than the record holds.
int kr_vvcc_parse_ptl(KRBitReader *br, KRVVCDecoderConfigurationRecord *vvcc,
                      unsigned profile_tier_present_flag, unsigned max_sublayers_minus1);
