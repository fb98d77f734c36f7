// The parser framework: creation, the per-call timestamp bookkeeping and
// the frame-joining routine shared by parsers that find frame ends
// themselves.
#include "libnxcodec/parser.h"

#include <climits>
#include <cstring>

#include "libnxcodec/codec_desc.h"
#include "libnxcodec/defs.h"
#include "libnxcodec/nxcodec.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"
#include "libnxutil/utils.h"

// Matches a codec to its parser and drives that parser over a byte stream, keeping track of where
// inputs and frames lie so that timestamps can be tied to frames. nx_parser_init finds and sets up
// the parser, nx_parser_parse is then called repeatedly with the input not yet consumed, and
// nx_parser_close releases everything. Positions are absolute stream offsets, and a ring of recent
// inputs links them to pts, dts and pos. Parsers that find frame ends themselves call
// kr_combine_frame from their parse callback to gather a frame spread over several inputs.
NXCodecParserContext *nx_parser_init(int codec_id)
{
    if (codec_id == NX_CODEC_ID_NONE)
        return nullptr;

    const NXCodecParser *parser = nullptr;
    void *i = nullptr;
    while ((parser = nx_parser_iterate(&i))) {
        bool match = false;
        for (int id : parser->codec_ids)
            match = match || id == codec_id;
        if (match)
            break;
    }
    if (!parser)
        return nullptr;

    auto *s = static_cast<NXCodecParserContext *>(nx_mallocz(sizeof(NXCodecParserContext)));
    if (!s)
        return nullptr;
    s->parser = parser;
    s->priv_data = nx_mallocz(parser->priv_data_size);
    if (!s->priv_data) {
        nx_free(s);
        return nullptr;
    }
    s->fetch_timestamp = 1;
    s->pict_type = 1; // intra
    // parser_close is not called on this path, so a failing parser_init must release what it
    // allocated itself.
    if (parser->parser_init && parser->parser_init(s)) {
        nx_free(s->priv_data);
        nx_free(s);
        return nullptr;
    }
    // Set after parser_init, so these values replace whatever it stored in the same fields;
    // fetch_timestamp and pict_type above are set before it and may be changed there.
    s->key_frame = -1;
    s->dts_sync_point = INT_MIN;
    s->dts_ref_dts_delta = INT_MIN;
    s->pts_dts_delta = INT_MIN;
    s->format = -1;
    return s;
}

// Gives the frame the timestamps of the input it starts in, unless an earlier frame already began
// there. With one input covering bytes 0 to 100, the frame at 0 gets its pts; a second frame at 60
// finds frame_offset 0 not below the input's offset 0, and keeps NX_NOPTS_VALUE. In fuzzy mode the
// old values stay unless a matching input has a known dts.
void kr_fetch_timestamp(NXCodecParserContext *s, int off, int remove, int fuzzy)
{
    if (!fuzzy) {
        s->dts = s->pts = NX_NOPTS_VALUE;
        s->pos = -1;
        s->offset = 0;
    }
    for (int i = 0; i < NX_PARSER_PTS_NB; i++) {
        if (s->cur_offset + off >= s->cur_frame_offset[i] &&
            (s->frame_offset < s->cur_frame_offset[i] ||
             (!s->frame_offset && !s->next_frame_offset)) && // first field/frame
            s->cur_frame_end[i]) {
            if (!fuzzy || s->cur_frame_dts[i] != NX_NOPTS_VALUE) {
                s->dts = s->cur_frame_dts[i];
                s->pts = s->cur_frame_pts[i];
                s->pos = s->cur_frame_pos[i];
                // How far into the input the frame starts: 30 for a frame at 130 in an input that
                // began at 100.
                s->offset = s->next_frame_offset - s->cur_frame_offset[i];
            }
            // No position reaches this offset, so the entry cannot match a second time.
            if (remove)
                s->cur_frame_offset[i] = INT64_MAX;
            // The position lies inside this input, so the search is over; otherwise a later slot
            // may still replace the values.
            if (s->cur_offset + off < s->cur_frame_end[i])
                break;
        }
    }
}

int nx_parser_parse(NXCodecParserContext *s, NXCodecContext *avctx, const uint8_t **poutbuf,
                    int *poutbuf_size, const uint8_t *buf, int buf_size, int64_t pts,
                    int64_t dts, int64_t pos)
{
    // Stands in for the input at the end of the stream, so that parsers
    // may look ahead into padding.
    static const uint8_t dummy_buf[NX_INPUT_BUFFER_PADDING_SIZE] = {};

    if (!(s->flags & NX_PARSER_FLAG_FETCHED_OFFSET)) {
        s->next_frame_offset = s->cur_offset = pos;
        s->flags |= NX_PARSER_FLAG_FETCHED_OFFSET;
    }

    // The unconsumed rest of an input ends at the same stream offset as the input did, which is
    // how a repeated call is told from new data: 100 bytes at offset 0 with 60 consumed come back
    // as 60 + 40 = 100 and are not recorded again.
    if (buf_size == 0) {
        buf = dummy_buf;
    } else if (s->cur_offset + buf_size != s->cur_frame_end[s->cur_frame_start_index]) {
        // A new input: remember where it lies and its timestamps.
        const int i = (s->cur_frame_start_index + 1) & (NX_PARSER_PTS_NB - 1);
        // The mask wraps the index, which needs NX_PARSER_PTS_NB to be a power of two: slot 3 is
        // followed by slot 0.
        s->cur_frame_start_index = i;
        s->cur_frame_offset[i] = s->cur_offset;
        s->cur_frame_end[i] = s->cur_offset + buf_size;
        s->cur_frame_pts[i] = pts;
        s->cur_frame_dts[i] = dts;
        s->cur_frame_pos[i] = pos;
    }

    // The previous call completed a frame, or this is the first one. The old timestamps move to
    // last_* before the fetch overwrites them.
    if (s->fetch_timestamp) {
        s->fetch_timestamp = 0;
        s->last_pts = s->pts;
        s->last_dts = s->dts;
        s->last_pos = s->pos;
        kr_fetch_timestamp(s, 0, 0, 0);
    }

    int index = s->parser->parser_parse(s, avctx, poutbuf, poutbuf_size, buf, buf_size);
    nx_assert0(index > -0x20000000); // consistency check of the parser's result

    // Values found in the stream only fill fields that are still unset; what the codec context
    // already holds wins.
    if (avctx->codec_type == NXMEDIA_TYPE_VIDEO) {
        if (s->field_order && !avctx->field_order)
            avctx->field_order = s->field_order;
        if (s->coded_width > 0 && avctx->coded_width <= 0)
            avctx->coded_width = s->coded_width;
        if (s->coded_height > 0 && avctx->coded_height <= 0)
            avctx->coded_height = s->coded_height;
        if (s->width > 0 && avctx->width <= 0)
            avctx->width = s->width;
        if (s->height > 0 && avctx->height <= 0)
            avctx->height = s->height;
        const NXCodecDescriptor *desc = nx_codec_descriptor_by_id(avctx->codec_id);
        if (desc && (desc->props & NX_CODEC_PROP_ENHANCEMENT) && s->format >= 0 &&
            avctx->pix_fmt < 0)
            avctx->pix_fmt = static_cast<NXPixelFormat>(s->format);
    }

    // Must run before a negative index is clamped. With cur_offset 200 and index -3 the next frame
    // starts at 197, yet nothing of this input counts as consumed and the call returns 0.
    if (*poutbuf_size) {
        s->frame_offset = s->next_frame_offset;
        s->next_frame_offset = s->cur_offset + index;
        s->fetch_timestamp = 1;
    } else {
        // Never hand out the stand-in block.
        *poutbuf = nullptr;
    }
    if (index < 0)
        index = 0;
    s->cur_offset += index;
    return index;
}

void nx_parser_close(NXCodecParserContext *s)
{
    if (!s)
        return;
    // Runs while priv_data still exists, because the callback frees buffers reached through it.
    if (s->parser->parser_close)
        s->parser->parser_close(s);
    nx_freep(&s->priv_data);
    nx_free(s);
}

namespace {

// Makes room for min_size bytes, padding included. The size is 64-bit so that the callers' sums
// cannot overflow before the limit is checked, and pc->buffer changes only on success.
int grow_buffer(KRParseContext *pc, int64_t min_size)
{
    if (min_size > int64_t{KR_PARSER_MAX_FRAME_SIZE} + NX_INPUT_BUFFER_PADDING_SIZE) {
        nx_log(nullptr, NX_LOG_ERROR, "Parsed frame larger than %d bytes, dropped\n",
               KR_PARSER_MAX_FRAME_SIZE);
        return NXERROR_INVALIDDATA;
    }
    void *grown = nx_fast_realloc(pc->buffer, &pc->buffer_size, static_cast<size_t>(min_size));
    if (!grown) {
        nx_log(nullptr, NX_LOG_ERROR, "Failed to reallocate parser buffer to %d\n",
               static_cast<int>(min_size));
        return NXERROR(ENOMEM);
    }
    pc->buffer = static_cast<uint8_t *>(grown);
    return 0;
}

} // namespace

// Joins inputs into one frame. next is the frame's end relative to *buf, negative if it lies in
// bytes buffered earlier. Returns 0 with *buf and *buf_size set to the frame, -1 when more input
// is needed, or an error code. If 100 bytes are buffered and next is -3, the frame is 97 bytes
// long and the last 3 open the next frame on the following call.
int kr_combine_frame(KRParseContext *pc, int next, const uint8_t **buf, int *buf_size)
{
    // Carry the bytes of this frame that ended up at the end of the last one.
    for (; pc->overread > 0; pc->overread--)
        pc->buffer[pc->index++] = pc->buffer[pc->overread_index++];

    if (next > *buf_size)
        return NXERROR(EINVAL);

    // Flush what is buffered at the end of the stream.
    if (!*buf_size && next == KR_END_NOT_FOUND)
        next = 0;

    // Remembers the end of the buffered bytes, since index is reset before the re-scan below needs
    // it.
    pc->last_index = pc->index;

    // No frame end yet: keep everything.
    if (next == KR_END_NOT_FOUND) {
        const int ret = grow_buffer(pc, int64_t{*buf_size} + pc->index + NX_INPUT_BUFFER_PADDING_SIZE);
        if (ret < 0) {
            // Drops the bytes gathered so far, so that joining starts afresh with the next input.
            pc->index = 0;
            return ret;
        }
        memcpy(&pc->buffer[pc->index], *buf, static_cast<size_t>(*buf_size));
        memset(&pc->buffer[pc->index + *buf_size], 0, NX_INPUT_BUFFER_PADDING_SIZE);
        pc->index += *buf_size;
        return -1;
    }

    // A frame may end before this input only inside what is buffered.
    nx_assert0(next >= 0 || (pc->buffer && -next <= pc->index));
    *buf_size = pc->overread_index = pc->index + next;

    // Append the frame's tail to the buffered part.
    if (pc->index) {
        const int ret = grow_buffer(pc, int64_t{next} + pc->index + NX_INPUT_BUFFER_PADDING_SIZE);
        if (ret < 0) {
            pc->overread_index = pc->index = 0;
            *buf_size = 0;
            return ret;
        }
        // Copies the frame's tail plus padding, so the input must be readable that far past its
        // end. For a more negative next the length would not be positive, and the buffer already
        // holds enough bytes behind the frame.
        if (next > -NX_INPUT_BUFFER_PADDING_SIZE)
            memcpy(&pc->buffer[pc->index], *buf,
                   static_cast<size_t>(next + NX_INPUT_BUFFER_PADDING_SIZE));
        pc->index = 0;
        *buf = pc->buffer;
    }

    // state64 holds just 8 bytes, so older ones need no re-scan but still count as overread: for
    // next = -12, 4 are added here and 8 in the loop.
    if (next < -8) {
        pc->overread += -8 - next;
        next = -8;
    }
    // Re-scan the next frame's first bytes so that the search state is right.
    for (; next < 0; next++) {
        pc->state = pc->state << 8 | pc->buffer[pc->last_index + next];
        pc->state64 = pc->state64 << 8 | pc->buffer[pc->last_index + next];
        pc->overread++;
    }
    return 0;
}

// Usable as parser_close only if KRParseContext comes first in priv_data. The private block itself
// is left to nx_parser_close.
void kr_parse_close(NXCodecParserContext *s)
{
    auto *pc = static_cast<KRParseContext *>(s->priv_data);
    nx_freep(&pc->buffer);
}
