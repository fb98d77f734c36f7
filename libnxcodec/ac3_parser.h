// AC-3 and E-AC-3 frame headers (ATSC A/52 and its Annex E) and the
// frame-boundary search of the AC-3 parser.
#pragma once

#include <cstdint>

#include "libnxcodec/aac/adts_header.h"
#include "libnxcodec/get_bits.h"

#define KR_AC3_HEADER_SIZE 7

// Channel masks by audio coding mode (acmod), without the LFE channel.
extern const uint64_t kr_ac3_channel_layout_tab[8];

enum KREAC3FrameType {
    KR_EAC3_FRAME_TYPE_INDEPENDENT = 0,
    KR_EAC3_FRAME_TYPE_DEPENDENT,
    KR_EAC3_FRAME_TYPE_AC3_CONVERT,
    KR_EAC3_FRAME_TYPE_RESERVED,
};

struct KRAC3HeaderInfo {
    uint16_t sync_word;
    uint16_t crc1;
    uint8_t sr_code;
    uint8_t bitstream_id;
    uint8_t bitstream_mode;
    uint8_t channel_mode;
    uint8_t lfe_on;
    uint8_t frame_type;
    int substreamid;
    int center_mix_level; // index
    int surround_mix_level; // index
    uint8_t channel_map_present;
    uint16_t channel_map;
    int num_blocks;
    int dolby_surround_mode;
    uint8_t sr_shift;
    uint16_t sample_rate;
    uint32_t bit_rate;
    uint8_t channels;
    uint16_t frame_size;
    uint64_t channel_layout;
    int8_t ac3_bit_rate_code;
    // Second elements: the second programme of a 1+1 (dual mono) stream.
    int8_t dialog_normalization[2];
    uint8_t compression_exists[2];
    uint8_t heavy_dynamic_range[2];
    uint8_t center_mix_level_ltrt;
    uint8_t surround_mix_level_ltrt;
    uint8_t dolby_headphone_mode;
    uint8_t dolby_surround_ex_mode;
    uint8_t lfe_mix_level_exists;
    uint8_t lfe_mix_level;
    uint8_t preferred_downmix;
    uint8_t eac3_extension_type_a;
    uint8_t complexity_index_type_a;
};

// 0 or one of the KR_AAC_AC3_PARSE_ERROR_* codes.
int kr_ac3_parse_header_bits(KRBitReader *gbc, KRAC3HeaderInfo *hdr);
// Allocates *phdr (zeroed) when null. The data must be followed by the
// input padding. Returns the bits read or a negative error code.
int kr_ac3_parse_header_buf(KRAC3HeaderInfo **phdr, const uint8_t *buf, size_t size);
int nx_ac3_parse_header(const uint8_t *buf, size_t size, uint8_t *bitstream_id,
                        uint16_t *frame_size);
// Offset of the first sync word in either byte order, or NXERROR_INVALIDDATA.
int kr_ac3_find_syncword(const uint8_t *buf, int buf_size);
// Sync function of the AC-3 parser: the frame size when the 7 newest bytes
// of state are a readable header, else 0.
int kr_ac3_sync(uint64_t state, int *need_next_header, int *new_frame_start);
