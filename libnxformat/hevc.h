// HEVC configuration records: the hvcC and lhvC payloads built from Annex B
// parameter sets or rewritten from a finished hvcC, the parameter-set
// reading that fills their header fields, and the conversion of Annex B
// samples to 4-byte length-prefixed form.
#pragma once

#include <cstdint>

#include "libnxcodec/get_bits.h"
#include "libnxformat/nxio.h"

// Flags of one record write.
#define KR_HVCC_FLAG_PS_ARRAY_COMPLETENESS 1 // mark the parameter-set arrays complete
#define KR_HVCC_FLAG_IS_RECORD             2 // input is a finished hvcC (set internally)
#define KR_HVCC_FLAG_LHVC                  4 // write lhvC instead of hvcC

// Fixed array slots of a record, in writing order.
enum KRHEVCArraySlot {
    KR_HVCC_SLOT_VPS,
    KR_HVCC_SLOT_SPS,
    KR_HVCC_SLOT_PPS,
    KR_HVCC_SLOT_SEI_PREFIX,
    KR_HVCC_SLOT_SEI_SUFFIX,
    KR_HVCC_NB_SLOTS,
};

struct KRHEVCNalEntry {
    uint8_t nuh_layer_id;
    uint8_t parameter_set_id; // vps/sps/pps id; unset for SEI
    uint16_t nal_unit_length;
    const uint8_t *nal_unit;  // header included; borrowed, not copied
    uint8_t vps_max_sub_layers_minus1; // VPS only
};

struct KRHEVCNalArray {
    uint8_t array_completeness;
    uint8_t nal_unit_type;
    uint16_t num_nalus;
    KRHEVCNalEntry *nal; // num_nalus entries, freed with nx_free
};

struct KRHEVCConfigRecord {
    uint8_t configuration_version;
    uint8_t general_profile_space;
    uint8_t general_tier_flag;
    uint8_t general_profile_idc;
    uint32_t general_profile_compatibility_flags;
    uint64_t general_constraint_indicator_flags; // low 48 bits
    uint8_t general_level_idc;
    uint16_t min_spatial_segmentation_idc; // 4097: none seen yet
    uint8_t parallelism_type;
    uint8_t chroma_format;
    uint8_t bit_depth_luma_minus8;
    uint8_t bit_depth_chroma_minus8;
    uint16_t avg_frame_rate;
    uint8_t constant_frame_rate;
    uint8_t num_temporal_layers;
    uint8_t temporal_id_nested;
    uint8_t length_size_minus_one;
    uint8_t num_of_arrays;
    KRHEVCNalArray arrays[KR_HVCC_NB_SLOTS];
    uint8_t alpha_layer_id; // layer of an auxiliary alpha picture, 0 when none
};

// Write the hvcC / lhvC payload for HEVC extradata (Annex B or a finished
// hvcC). Nothing is written on failure. Return 0 or a negative error.
int kr_isom_write_hvcc(NXIOContext *pb, const uint8_t *data, int size,
                       int ps_array_completeness, void *logctx);
int kr_isom_write_lhvc(NXIOContext *pb, const uint8_t *data, int size,
                       int ps_array_completeness, void *logctx);

// The common builder and writer behind both, with KR_HVCC_FLAG_* flags.
int kr_hvcc_write(void *logctx, NXIOContext *pb, const uint8_t *data, int size, int flags);

// Adds one unit (header included) to an array slot of the record and, for
// Annex B input, reads its parameter set into the record's header fields.
int kr_hvcc_add_nal(const uint8_t *nal, int len, KRHEVCConfigRecord *hvcc, int flags,
                    unsigned slot);

// Normalises the record, logs it at trace level, checks completeness and
// writes it. Returns 0 or NXERROR_INVALIDDATA (then nothing is written).
int kr_hvcc_write_record(void *logctx, NXIOContext *pb, KRHEVCConfigRecord *hvcc, int flags);

// profile_tier_level(): merges the general profile, tier and level into
// the record and skips the sub-layer parts.
void kr_hvcc_merge_ptl(KRBitReader *br, KRHEVCConfigRecord *hvcc, int profile_present,
                       unsigned max_sub_layers_minus1);

// Skips hrd_parameters().
void kr_hvcc_skip_hrd(KRBitReader *br, int common_inf_present, unsigned max_sub_layers_minus1);

// Reads an SPS (reader placed after the 2-byte header) into the record and
// the entry. Returns 0 or NXERROR_INVALIDDATA.
int kr_hvcc_scan_sps(KRBitReader *br, KRHEVCNalEntry *entry, KRHEVCConfigRecord *hvcc);

// Writes the units of an Annex B sample length-prefixed, leaving VPS, SPS
// and PPS out when filter_ps is set (their number goes to *ps_count when
// given). Returns the bytes written or a negative error.
int kr_hevc_annexb2mp4(NXIOContext *pb, const uint8_t *buf_in, int size, int filter_ps,
                       int *ps_count);

// As above into a new buffer owned by the caller (64 zero bytes behind it);
// *size is the input size on entry and the output size on return.
int kr_hevc_annexb2mp4_buf(const uint8_t *buf_in, uint8_t **buf_out, int *size,
                           int filter_ps, int *ps_count);
