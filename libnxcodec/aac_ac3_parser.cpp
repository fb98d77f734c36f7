// Frame-boundary search shared by the AAC and AC-3 parsers, and what they
// report from each frame's header.
#include "libnxcodec/aac_ac3_parser.h"

#include <algorithm>

#include "libnxcodec/ac3_parser.h"
#include "libnxcodec/aac/adts_header.h"
#include "libnxcodec/codec_desc.h"
#include "libnxcodec/nxcodec.h"
#include "libnxutil/channel_layout.h"

namespace {

// Reads the joined frame's header into the contexts; false when it does
// not read.
bool read_frame_header(NXCodecParserContext *s1, KRAACAC3ParseContext *s, NXCodecContext *avctx,
                       const uint8_t *buf, int buf_size, int64_t *bit_rate)
{
    if (avctx->codec_id == NX_CODEC_ID_AAC) {
        if (buf_size < KR_ADTS_HEADER_SIZE)
            return false;
        KRADTSHeader hdr;
        if (kr_adts_header_parse_buf(buf, &hdr) < 0)
            return false;
        // The rate and channels of the header may be those of the core of
        // an HE-AAC stream; only the decoder knows, so they are left alone.
        if (avctx->profile == NX_PROFILE_UNKNOWN)
            avctx->profile = hdr.object_type - 1;
        s1->key_frame = 1;
        *bit_rate = hdr.bit_rate;
        return true;
    }

    const int offset = kr_ac3_find_syncword(buf, buf_size);
    if (offset < 0)
        return false;
    buf += offset;
    buf_size -= offset;

    // An independent frame may be followed by dependent ones; the last
    // frame describes the whole.
    KRAC3HeaderInfo hdr;
    KRAC3HeaderInfo *phdr = &hdr;
    for (;;) {
        if (kr_ac3_parse_header_buf(&phdr, buf, static_cast<size_t>(buf_size)) < 0 ||
            hdr.frame_size > buf_size)
            return false;
        if (buf_size == hdr.frame_size)
            break;
        buf += hdr.frame_size;
        buf_size -= hdr.frame_size;
    }
    if (nx_crc(s->crc_ctx, 0, buf + 2, static_cast<size_t>(hdr.frame_size - 2)))
        return false;

    avctx->sample_rate = hdr.sample_rate;
    if (hdr.bitstream_id > 10)
        avctx->codec_id = NX_CODEC_ID_EAC3;

    nx_channel_layout_uninit(&avctx->ch_layout);
    if (hdr.channel_layout) {
        nx_channel_layout_from_mask(&avctx->ch_layout, hdr.channel_layout);
    } else {
        avctx->ch_layout.order = NX_CHANNEL_ORDER_UNSPEC;
        avctx->ch_layout.nb_channels = hdr.channels;
    }
    s1->duration = hdr.num_blocks * 256;
    avctx->audio_service_type = hdr.bitstream_mode;
    if (hdr.bitstream_mode == 0x7 && hdr.channels > 1)
        avctx->audio_service_type = 8; // karaoke
    *bit_rate = hdr.bit_rate;
    return true;
}

} // namespace

int kr_aac_ac3_parse(NXCodecParserContext *s1, NXCodecContext *avctx, const uint8_t **poutbuf,
                     int *poutbuf_size, const uint8_t *buf, int buf_size)
{
    auto *s = static_cast<KRAACAC3ParseContext *>(s1->priv_data);
    KRParseContext *pc = &s->pc;
    const int input_size = buf_size;
    int i;

    s1->key_frame = -1;

    if (s1->flags & NX_PARSER_FLAG_COMPLETE_FRAMES) {
        i = buf_size;
    } else {
    get_next:
        i = KR_END_NOT_FOUND;
        if (s->remaining_size <= buf_size) {
            if (s->remaining_size && !s->need_next_header) {
                i = s->remaining_size;
                s->remaining_size = 0;
            } else { // a header is needed first
                int len = 0;
                int new_frame_start = 0;
                for (i = s->remaining_size; i < buf_size; i++) {
                    s->state = (s->state << 8) + buf[i];
                    if ((len = s->sync(s->state, &s->need_next_header, &new_frame_start)))
                        break;
                }
                if (len <= 0) {
                    i = KR_END_NOT_FOUND;
                } else {
                    s->state = 0;
                    i -= s->header_size - 1;
                    s->remaining_size = len;
                    // A dependent frame, or the header of the frame being
                    // joined: keep looking past it.
                    if (!new_frame_start || pc->index + i <= 0) {
                        s->remaining_size += i;
                        goto get_next;
                    } else if (i < 0) {
                        s->remaining_size += i;
                    }
                }
            }
        }

        if (kr_combine_frame(pc, i, &buf, &buf_size) < 0) {
            s->remaining_size -= std::min(s->remaining_size, input_size);
            *poutbuf = nullptr;
            *poutbuf_size = 0;
            return input_size;
        }
    }

    *poutbuf = buf;
    *poutbuf_size = buf_size;

    // Every frame that comes out is described, whichever call found its
    // header: with small inputs the header and the end of a frame arrive in
    // different calls.
    if (buf_size > 0) {
        int64_t bit_rate = 0;
        if (!read_frame_header(s1, s, avctx, buf, buf_size, &bit_rate))
            return i;
        // Running average over the frames seen.
        s->frame_number++;
        avctx->bit_rate += (bit_rate - avctx->bit_rate) / s->frame_number;
    }
    return i;
}
