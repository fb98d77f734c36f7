// Vorbis packet durations without decoding: block sizes from the
// identification header, the block flag of every mode from the end of the
// setup header.
#pragma once

#include <cstdint>

#include "libnxutil/log.h"

#define NX_VORBIS_FLAG_HEADER  0x00000001
#define NX_VORBIS_FLAG_COMMENT 0x00000002
#define NX_VORBIS_FLAG_SETUP   0x00000004

struct NXVorbisParseContext {
    const NXClass *class_record;
    int extradata_parsed;
    int valid_extradata; // durations are only computed with it
    int blocksize[2];    // short and long window sizes
    int previous_blocksize;
    int mode_blocksize[64]; // 0 short, 1 long, per mode
    int mode_count;
    int mode_mask;
    int prev_mask;
};

NXVorbisParseContext *nx_vorbis_parser_init(const uint8_t *extradata, int extradata_size);
void nx_vorbis_parser_free(NXVorbisParseContext **s);
// Samples in the packet; header packets give 0 and set their flag.
int nx_vorbis_packet_duration(NXVorbisParseContext *s, const uint8_t *buf, int buf_size,
                              int *flags);
// As above, but a header packet is an error.
int nx_vorbis_packet_duration_simple(NXVorbisParseContext *s, const uint8_t *buf, int buf_size);
void nx_vorbis_parser_reset(NXVorbisParseContext *s);
