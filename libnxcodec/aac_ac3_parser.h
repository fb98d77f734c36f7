// The frame-boundary search shared by the AAC and AC-3 parsers.
#pragma once

#include <cstdint>

#include "libnxcodec/parser.h"
#include "libnxutil/crc.h"

struct KRAACAC3ParseContext {
    KRParseContext pc;
    int header_size;
    // Frame length when the newest header_size bytes of state are a
    // header, else 0.
    int (*sync)(uint64_t state, int *need_next_header, int *new_frame_start);
    const NXCRC *crc_ctx; // AC-3 only
    int remaining_size;   // bytes of the current frame not yet joined
    uint64_t state;
    int need_next_header;
    int frame_number; // for the running bit-rate average
};

int kr_aac_ac3_parse(NXCodecParserContext *s1, NXCodecContext *avctx, const uint8_t **poutbuf,
                     int *poutbuf_size, const uint8_t *buf, int buf_size);
