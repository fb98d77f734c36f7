// The 7-byte ADTS frame header of AAC (ISO/IEC 13818-7, 14496-3).
#pragma once

#include <cstdint>

#include "libnxcodec/get_bits.h"

#define KR_ADTS_HEADER_SIZE 7

// Error codes of the ADTS and AC-3 header readers.
#define KR_AAC_AC3_PARSE_ERROR_SYNC        (-0x1030c0a)
#define KR_AAC_AC3_PARSE_ERROR_BSID        (-0x2030c0a)
#define KR_AAC_AC3_PARSE_ERROR_SAMPLE_RATE (-0x3030c0a)
#define KR_AAC_AC3_PARSE_ERROR_FRAME_SIZE  (-0x4030c0a)
#define KR_AAC_AC3_PARSE_ERROR_FRAME_TYPE  (-0x5030c0a)
#define KR_AAC_AC3_PARSE_ERROR_CHANNEL_MAP (-0x7030c0a)

struct KRADTSHeader {
    uint32_t sample_rate;
    uint32_t samples;
    uint32_t bit_rate;
    uint8_t crc_absent;
    uint8_t object_type;
    uint8_t sampling_index;
    uint8_t chan_config;
    uint8_t num_aac_frames; // raw data blocks
    uint32_t frame_length;  // bytes, header included
};

// Both return the frame length or one of the error codes above.
int kr_adts_header_parse_bits(KRBitReader *gb, KRADTSHeader *hdr);
// buf: the 7 header bytes, or null (reads as an empty header).
int kr_adts_header_parse_buf(const uint8_t *buf, KRADTSHeader *hdr);

// Sync function of the AAC parser: the frame length when the 7 newest
// bytes of state are a readable header, else 0.
int kr_adts_sync(uint64_t state, int *need_next_header, int *new_frame_start);
