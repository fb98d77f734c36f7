// Parsers: cut an unframed or loosely framed byte stream of one codec into
// whole frames and report per frame what the container layer needs.
#pragma once

#include <cstdint>

#include "libnxcodec/codec_id.h"

struct NXCodecContext;
struct NXCodecParserContext;

// A parser's static table.
struct NXCodecParser {
    int codec_ids[7]; // unused slots are 0
    int priv_data_size;
    int (*parser_init)(NXCodecParserContext *s);
    // Returns the input bytes consumed; a negative count means the frame
    // ended that many bytes before this input. *poutbuf_size is 0 when no
    // frame is complete yet.
    int (*parser_parse)(NXCodecParserContext *s, NXCodecContext *avctx,
                        const uint8_t **poutbuf, int *poutbuf_size, const uint8_t *buf,
                        int buf_size);
    void (*parser_close)(NXCodecParserContext *s);
    int (*split)(NXCodecContext *avctx, const uint8_t *buf, int buf_size);
};

#define NX_PARSER_PTS_NB 4

// The caller feeds whole frames; they pass through as they are.
#define NX_PARSER_FLAG_COMPLETE_FRAMES 0x0001
#define NX_PARSER_FLAG_ONCE            0x0002
// Set on the first call.
#define NX_PARSER_FLAG_FETCHED_OFFSET  0x0004
#define NX_PARSER_FLAG_USE_CODEC_TS    0x1000

// One parsed stream.
struct NXCodecParserContext {
    void *priv_data;
    const NXCodecParser *parser;
    int64_t frame_offset;      // where the current output frame starts
    int64_t cur_offset;        // next input byte not yet consumed
    int64_t next_frame_offset; // where the frame after the current one starts
    int pict_type;
    int repeat_pict;
    int64_t pts;
    int64_t dts;
    int64_t last_pts;
    int64_t last_dts;
    int fetch_timestamp;
    // The last four distinct inputs, a ring indexed by cur_frame_start_index.
    int cur_frame_start_index;
    int64_t cur_frame_offset[NX_PARSER_PTS_NB];
    int64_t cur_frame_pts[NX_PARSER_PTS_NB];
    int64_t cur_frame_dts[NX_PARSER_PTS_NB];
    int64_t cur_frame_end[NX_PARSER_PTS_NB];
    int64_t cur_frame_pos[NX_PARSER_PTS_NB];
    int flags; // NX_PARSER_FLAG_*
    int64_t offset;
    int key_frame; // -1 unknown
    int dts_sync_point;
    int dts_ref_dts_delta;
    int pts_dts_delta;
    int64_t pos;
    int64_t last_pos;
    int duration;
    int field_order;
    int picture_structure;
    int output_picture_number;
    int width;
    int height;
    int coded_width;
    int coded_height;
    int format;
};

// Frame-joining state; the first member of a parser's private data.
struct KRParseContext {
    uint8_t *buffer;
    int index;
    int last_index;
    unsigned int buffer_size;
    uint32_t state;
    int frame_start_found;
    int overread;
    int overread_index;
    uint64_t state64;
};

// The next-frame position meaning "no frame end in this input".
#define KR_END_NOT_FOUND (-100)

// The most bytes one joined frame may hold. No coded frame comes near it
// (the largest coded picture buffer any codec level allows is 800 Mbit);
// a stream that never shows a frame end is refused here instead of growing
// the buffer up to the allocator's limit.
#define KR_PARSER_MAX_FRAME_SIZE (256 << 20)

const NXCodecParser *nx_parser_iterate(void **opaque);
NXCodecParserContext *nx_parser_init(int codec_id);
// buf_size 0 signals the end of the stream; call again until no frame
// comes out.
int nx_parser_parse(NXCodecParserContext *s, NXCodecContext *avctx, const uint8_t **poutbuf,
                    int *poutbuf_size, const uint8_t *buf, int buf_size, int64_t pts,
                    int64_t dts, int64_t pos);
void nx_parser_close(NXCodecParserContext *s);

int kr_combine_frame(KRParseContext *pc, int next, const uint8_t **buf, int *buf_size);
void kr_parse_close(NXCodecParserContext *s);
void kr_fetch_timestamp(NXCodecParserContext *s, int off, int remove, int fuzzy);
