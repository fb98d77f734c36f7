// Reading packets from an open input: the raw reader that holds packets back
// while codecs are probed, the frame reader that keeps codec contexts in step
// and repairs timestamps, and the public reader that can generate pts.
#include <cinttypes>
#include <climits>
#include <cstring>

#include "libnxcodec/bsf.h"
#include "libnxcodec/codec_desc.h"
#include "libnxcodec/codec_par.h"
#include "libnxcodec/parser.h"
#include "libnxformat/demux.h"
#include "libnxformat/nxio.h"
#include "libnxformat/seek.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/log.h"
#include "libnxutil/macros.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/nxassert.h"
#include "libnxutil/opt.h"
#include "libnxutil/time.h"

namespace {

// Offset carried by the timestamps that kr_is_relative accepts. It has to come off before a
// timestamp is used as a plain time, as in the sample arithmetic of read_frame_internal and on
// return from nx_read_frame.
constexpr int64_t REL = KR_RELATIVE_TS_BASE;

// Creates the parser of a stream's codec and sets the flags its parsing
// mode asks for; null when no parser handles the codec.
NXCodecParserContext *create_parser(NXCodecID id, int mode)
{
    NXCodecParserContext *pc = nx_parser_init(id);
    if (!pc)
        return nullptr;
    kr_parser_apply_mode(pc, mode);
    return pc;
}

// Resets the pointer as well, because read_frame_internal creates a parser only where the pointer
// is null; a closed parser is thus replaced at the stream's next packet that needs parsing.
void close_parser(KRStreamInternal *sti)
{
    nx_parser_close(sti->parser);
    sti->parser = nullptr;
}

// Converts through ts * sample_rate * num / den, rounded to nearest: ts 20 in a 1/1000 time base
// at 44100 Hz gives 882 samples. The rate is widened first so that its product with num is
// computed in 64 bits. Callers check that sample_rate is positive.
int64_t ts_to_samples(NXStream *st, int64_t ts)
{
    return nx_rescale_rnd(ts, static_cast<int64_t>(st->codecpar->sample_rate) * st->time_base.num,
                          st->time_base.den, NX_ROUND_NEAR_INF);
}

// Forces a decision on streams still being probed, by passing a null packet to kr_probe_codec. The
// assertion states what kr_read_packet relies on afterwards: with no probe pending, the head of
// the raw queue can be released.
void end_probing_all(NXFormatContext *s)
{
    for (unsigned i = 0; i < s->nb_streams; i++) {
        NXStream *st = s->streams[i];
        KRStreamInternal *sti = kr_sti(st);
        if (sti->request_probe > 0)
            kr_probe_codec(s, st, nullptr);
        nx_assert0(sti->request_probe <= 0);
    }
}

// Brings the codec context in line with codecpar before the packet is parsed. On failure the
// packet is already cleared, so the caller just returns the error.
int update_context_from_params(NXFormatContext *s, NXStream *st, NXPacket *pkt, int new_extradata)
{
    KRStreamInternal *sti = kr_sti(st);
    if (nx_codec_is_open(sti->avctx)) {
        nx_log(s, NX_LOG_DEBUG,
               "Demuxer context update while decoder is open, closing and trying to re-open\n");
        int ret = kr_rebuild_stream_decoder_context(st);
        if (ret < 0) {
            nx_packet_clear(pkt);
            return ret;
        }
        if (sti->info)
            sti->info->found_decoder = 0;
    }
    // This test must come before the parameters are copied below, since it compares the context's
    // old codec id with the new one. A parser set up for another codec or for old extradata must
    // not see the new packets.
    if (sti->parser && (sti->avctx->codec_id != st->codecpar->codec_id || new_extradata))
        close_parser(sti);
    int ret = nx_codec_params_to_context(sti->avctx, st->codecpar);
    if (ret < 0) {
        nx_packet_clear(pkt);
        return ret;
    }
    sti->avctx_inited = 1;
    // With no extradata in the parameters, the packet itself is searched for it. parse_pkt can
    // serve as scratch here because kr_parse_packet runs later, after this update has finished.
    if (!sti->avctx->extradata) {
        sti->extract_extradata.inited = 0;
        ret = kr_pull_stream_extradata(kr_fci(s)->parse_pkt, st, pkt);
        if (ret < 0) {
            nx_packet_clear(pkt);
            return ret;
        }
    }
    sti->codec_desc = nx_codec_descriptor_by_id(sti->avctx->codec_id);
    // Cleared only after every step has succeeded, so a failed update is tried again with the next
    // packet.
    sti->need_context_update = 0;
    return 0;
}

// Indexes keyframes by dts for formats that ask for a generic index. A packet without dts is left
// out, as it would have no time to be found by. kr_reduce_index runs before the new entry is
// added.
void add_generic_index(NXFormatContext *s, NXStream *st, const NXPacket *pkt)
{
    if ((s->iformat->flags & NXFMT_GENERIC_INDEX) && (pkt->flags & NX_PKT_FLAG_KEY) &&
        pkt->dts != NX_NOPTS_VALUE) {
        kr_reduce_index(s, st->index);
        nx_add_index_entry(st, pkt->pos, pkt->dts, 0, 0, NX_INDEX_FLAG_KEYFRAME);
    }
}

} // namespace

// This and the two accessors below accept a null parser, which is what an unparsed stream has, and
// answer 0 for it.
int kr_parser_pict_type(const NXCodecParserContext *pc)
{
    return pc ? pc->pict_type : 0;
}
int kr_parser_repeat_pict(const NXCodecParserContext *pc)
{
    return pc ? pc->repeat_pict : 0;
}
int64_t kr_parser_offset(const NXCodecParserContext *pc)
{
    return pc ? pc->offset : 0;
}

// The flag is added to those already set, and modes not listed here leave the parser as it is.
// NX_PARSER_FLAG_COMPLETE_FRAMES also steers kr_parse_packet, which then keeps the timing of empty
// packets and copies the container's duration.
void kr_parser_apply_mode(NXCodecParserContext *pc, int mode)
{
    if (mode == KR_STREAM_PARSE_HEADERS)
        pc->flags |= NX_PARSER_FLAG_COMPLETE_FRAMES;
    else if (mode == KR_STREAM_PARSE_FULL_ONCE)
        pc->flags |= NX_PARSER_FLAG_ONCE;
    else if (mode == KR_STREAM_PARSE_FULL_RAW)
        pc->flags |= NX_PARSER_FLAG_USE_CODEC_TS;
}

// Feeds one packet to the stream's parser and appends the resulting frames to parse_queue, from
// which read_frame_internal takes them. One input may give no output, or several. The input packet
// is consumed on success and on failure alike. The stream must have a parser; with flush set, the
// input is empty and the parser is drained and then closed.
int kr_parse_packet(NXFormatContext *s, NXPacket *pkt, int stream_index, int flush)
{
    KRFormatContextInternal *fci = kr_fci(s);
    NXStream *st = s->streams[stream_index];
    KRStreamInternal *sti = kr_sti(st);
    NXCodecContext *avctx = sti->avctx;
    NXCodecParserContext *pc = sti->parser;
    NXPacket *out_pkt = fci->parse_pkt;
    // The codec context may borrow extradata from the packet below, so the original pointer and
    // size are kept here and put back at the exit.
    uint8_t *const orig_extradata = avctx->extradata;
    const int orig_extradata_size = avctx->extradata_size;
    const uint8_t *data = pkt->data;
    int size = pkt->size;
    int ret = 0;
    // Starting from flush lets the loop run once with no input; after that, draining goes on for
    // as long as the parser keeps producing output.
    bool got_output = flush;
    bool side_data_handed = false;

    if (!size && !flush && (pc->flags & NX_PARSER_FLAG_COMPLETE_FRAMES)) {
        // An empty packet carries timing only; a Theora one is a real frame.
        kr_compute_pkt_fields(s, st, pc, pkt, pkt->dts, pkt->pts);
        if (st->codecpar->codec_id == NX_CODEC_ID_THEORA &&
            (ret = kr_input_queue_put(s, &fci->parse_queue, pkt)) < 0)
            goto fail;
    }

    {
        size_t nd_size = 0;
        uint8_t *nd = nx_packet_side_data_get(pkt, NX_PKT_DATA_NEW_EXTRADATA, &nd_size);
        if (nd && nd_size <= INT_MAX) {
            // Seen by the parser for this packet only.
            avctx->extradata = nd;
            avctx->extradata_size = static_cast<int>(nd_size);
        }
    }

    while (size > 0 || (flush && got_output)) {
        // The timestamps are saved before the packet's own are wiped below. kr_compute_pkt_fields
        // still gets them for the frame made in this round.
        const int64_t next_pts = pkt->pts;
        const int64_t next_dts = pkt->dts;
        const uint8_t *out_data = nullptr;
        int out_size = 0;
        const int len = nx_parser_parse(pc, avctx, &out_data, &out_size, data, size, pkt->pts,
                                        pkt->dts, pkt->pos);
        // The packet's times and position are offered to the parser once. If they stayed, a packet
        // holding three frames would give all three the same pts and dts.
        pkt->pts = pkt->dts = NX_NOPTS_VALUE;
        pkt->pos = -1;
        if (len > 0) {
            data += len;
            size -= len;
        }
        got_output = out_size > 0;
        if (!got_output) {
            // A parser that neither consumes nor produces would hold the
            // reader here for ever.
            if (len <= 0 && size > 0)
                break;
            continue;
        }

        // The output only borrows the parser's pointer at this stage; the buffer handling below
        // gives it a reference of its own before it is queued.
        out_pkt->data = const_cast<uint8_t *>(out_data);
        out_pkt->size = out_size;

        // The side data array can have just one owner. The first output takes it over, and later
        // outputs from the same input get copies made from it, so they carry the same entries.
        if (pkt->side_data_elems && !out_pkt->side_data_elems) {
            if (!side_data_handed) {
                out_pkt->side_data = pkt->side_data;
                out_pkt->side_data_elems = pkt->side_data_elems;
                side_data_handed = true;
            } else {
                for (int i = 0; i < pkt->side_data_elems; i++) {
                    const NXPacketSideData *src = &pkt->side_data[i];
                    uint8_t *dst = nx_packet_side_data_new(out_pkt, src->type, src->size);
                    if (!dst) {
                        ret = NXERROR(ENOMEM);
                        goto fail;
                    }
                    if (src->size)
                        memcpy(dst, src->data, src->size);
                }
            }
        }

        // This case needs the input to be used up. If bytes remained, a later output could still
        // need the reference, so the next branch adds one instead.
        if (pkt->buf && out_pkt->data == pkt->data && !size && !flush) {
            // The input's last output (a whole packet, as stream copy reads
            // them): its reference moves on instead of a new one being made
            // here and the old one dropped.
            out_pkt->buf = pkt->buf;
            pkt->buf = nullptr;
        } else if (pkt->buf && out_pkt->data == pkt->data) {
            out_pkt->buf = nx_buffer_ref(pkt->buf);
            if (!out_pkt->buf) {
                ret = NXERROR(ENOMEM);
                goto fail;
            }
        } else if ((ret = nx_packet_make_refcounted(out_pkt)) < 0) {
            goto fail;
        }

        // A container duration describes the whole input packet, so it is copied only when packets
        // are complete frames. Otherwise audio uses the parser's sample count, rounded down: 1024
        // samples at 48000 Hz in a 1/1000 time base give 21.
        out_pkt->duration = (pc->flags & NX_PARSER_FLAG_COMPLETE_FRAMES) ? pkt->duration : 0;
        if (avctx->codec_type == NXMEDIA_TYPE_AUDIO) {
            if (!out_pkt->duration && avctx->sample_rate > 0 && pc->duration > 0)
                out_pkt->duration = nx_rescale_q_rnd(pc->duration, NXRational{1, avctx->sample_rate},
                                                     st->time_base, NX_ROUND_DOWN);
        } else if (st->codecpar->codec_id == NX_CODEC_ID_GIF && st->time_base.num > 0 &&
                   st->time_base.den > 0 && pc->duration) {
            out_pkt->duration = pc->duration;
        }

        out_pkt->stream_index = st->index;
        out_pkt->pts = pc->pts;
        out_pkt->dts = pc->dts;
        out_pkt->pos = pc->pos;
        // The corrupt and discard marks apply to everything cut from the input. The key flag is
        // not copied with them, since one keyframe packet may yield several frames; the test below
        // decides it for each.
        out_pkt->flags |= pkt->flags & (NX_PKT_FLAG_CORRUPT | NX_PKT_FLAG_DISCARD);
        if (sti->need_parsing == KR_STREAM_PARSE_FULL_RAW)
            out_pkt->pos = pc->frame_offset;
        // A key_frame of 1 is taken as it is, and -1 means the parser did not say. Then picture
        // type 1 counts as a keyframe, and type 0, also undecided, falls back to the container's
        // flag. A key_frame of 0 leaves the flag unset even if the container set it.
        if (pc->key_frame == 1 || (pc->key_frame == -1 && pc->pict_type == 1) ||
            (pc->key_frame == -1 && pc->pict_type == 0 && (pkt->flags & NX_PKT_FLAG_KEY)))
            out_pkt->flags |= NX_PKT_FLAG_KEY;

        kr_compute_pkt_fields(s, st, pc, out_pkt, next_dts, next_pts);

        // Breaking out rather than returning keeps the shared cleanup below, including the closing
        // of the parser on a flush.
        if ((ret = kr_input_queue_put(s, &fci->parse_queue, out_pkt)) < 0)
            break;
    }

    if (flush)
        close_parser(sti);

// Successful runs pass through here too. The context's extradata is restored before the packet is
// cleared, as it may point into that packet's side data.
fail:
    avctx->extradata = orig_extradata;
    avctx->extradata_size = orig_extradata_size;
    if (side_data_handed) {
        // The first output owns the array now.
        pkt->side_data = nullptr;
        pkt->side_data_elems = 0;
    }
    if (ret < 0)
        nx_packet_clear(out_pkt);
    nx_packet_clear(pkt);
    return ret;
}

// Runs the packet through the extract_extradata filter until the codec context has extradata or
// the filter has no more to give. Finding none is not an error: the result is 0 and extradata
// stays null, so callers must test the pointer. The packet passed in is left untouched, as the
// filter works on a reference held in spare.
int kr_pull_stream_extradata(NXPacket *spare, NXStream *st, const NXPacket *pkt)
{
    KRStreamInternal *sti = kr_sti(st);
    int ret;
    if (!sti->extract_extradata.inited) {
        const NXBitStreamFilter *f = nx_bsf_find_by_name("extract_extradata");
        bool listed = false;
        if (f && f->codec_ids)
            for (const NXCodecID *id = f->codec_ids; *id != NX_CODEC_ID_NONE; id++)
                if (*id == st->codecpar->codec_id)
                    listed = true;
        if (listed) {
            ret = nx_bsf_alloc(f, &sti->extract_extradata.bsf);
            if (ret < 0)
                return ret;
            ret = nx_codec_params_copy(sti->extract_extradata.bsf->par_in, st->codecpar);
            if (ret >= 0) {
                sti->extract_extradata.bsf->time_base_in = st->time_base;
                ret = nx_bsf_init(sti->extract_extradata.bsf);
            }
            if (ret < 0) {
                nx_bsf_free(&sti->extract_extradata.bsf);
                return ret;
            }
        }
        // Set even when the filter does not list the codec. The missing bsf then ends later calls
        // at once, without another search through the codec ids.
        sti->extract_extradata.inited = 1;
    }
    if (!sti->extract_extradata.bsf)
        return 0;
    ret = nx_packet_ref(spare, pkt);
    if (ret < 0)
        return ret;
    ret = nx_bsf_send_packet(sti->extract_extradata.bsf, spare);
    if (ret < 0) {
        nx_packet_clear(spare);
        return ret;
    }
    while (!sti->avctx->extradata) {
        ret = nx_bsf_receive_packet(sti->extract_extradata.bsf, spare);
        if (ret < 0) {
            // EAGAIN and end of file mean that this packet held no extradata, which counts as
            // success; other codes are real failures.
            if (ret != NXERROR(EAGAIN) && ret != NXERROR_EOF)
                return ret;
            return 0;
        }
        for (int i = 0; i < spare->side_data_elems; i++) {
            NXPacketSideData *sd = &spare->side_data[i];
            if (sd->type == NX_PKT_DATA_NEW_EXTRADATA) {
                // The context takes over the side data buffer without a copy. The entry is emptied
                // so that clearing spare below cannot free memory the context now owns.
                sti->avctx->extradata = sd->data;
                sti->avctx->extradata_size = static_cast<int>(sd->size);
                sd->data = nullptr;
                sd->size = 0;
                break;
            }
        }
        nx_packet_clear(spare);
    }
    return 0;
}

// Checks and corrects a packet fresh from the demuxer. It returns 0 when the caller may use pkt at
// once, 1 when the packet was queued or dropped and reading should go on, and a negative error
// with pkt cleared.
int kr_handle_new_packet(NXFormatContext *s, NXPacket *pkt, int allow_passthrough)
{
    KRFormatContextInternal *fci = kr_fci(s);
    char buf[32];

    // A demuxer handing out an index it never created is a fault of the
    // demuxer; refuse the packet rather than read past the stream array.
    if (pkt->stream_index < 0 || static_cast<unsigned>(pkt->stream_index) >= s->nb_streams) {
        nx_log(s, NX_LOG_ERROR, "Invalid stream index %d\n", pkt->stream_index);
        nx_packet_clear(pkt);
        return NXERROR_BUG;
    }
    NXStream *st = s->streams[pkt->stream_index];
    KRStreamInternal *sti = kr_sti(st);

    if (pkt->flags & NX_PKT_FLAG_CORRUPT) {
        const bool drop = s->flags & NXFMT_FLAG_DISCARD_CORRUPT;
        nx_log(s, NX_LOG_WARNING, "Packet corrupt (stream = %d, dts = %s)%s.\n",
               pkt->stream_index, kr_ts_text(buf, pkt->dts), drop ? ", dropping it" : "");
        // Dropping also returns 1, so that kr_read_packet fetches another packet instead of
        // passing on an empty one.
        if (drop) {
            nx_packet_clear(pkt);
            return 1;
        }
    }

    // When this packet settles the wrap reference, times already stored for the stream go through
    // the same unwrapping as the packet's, or the two could no longer be compared. Relative times
    // are left alone, because they are offset by the relative base.
    if (kr_settle_wrap_reference(s, st, pkt->stream_index, pkt) &&
        sti->pts_wrap_behavior == -1) {
        if (!kr_is_relative(sti->first_dts))
            sti->first_dts = kr_unwrap_timestamp(st, sti->first_dts);
        if (!kr_is_relative(st->start_time))
            st->start_time = kr_unwrap_timestamp(st, st->start_time);
        if (!kr_is_relative(sti->cur_dts))
            sti->cur_dts = kr_unwrap_timestamp(st, sti->cur_dts);
    }
    pkt->dts = kr_unwrap_timestamp(st, pkt->dts);
    pkt->pts = kr_unwrap_timestamp(st, pkt->pts);

    kr_force_codec_ids(s, st);

    // Done after unwrapping, so the clock value replaces the container's times and is not itself
    // unwrapped.
    if (s->use_wallclock_as_timestamps)
        pkt->dts = pkt->pts = nx_rescale_q(nx_gettime(), NXRational{1, 1000000}, st->time_base);

    // A packet may bypass the queue only while the queue is empty. Otherwise a packet of a stream
    // with a known codec would overtake earlier ones held back for another stream's probe.
    if (sti->request_probe <= 0 && allow_passthrough && !fci->raw_packet_buffer.head)
        return 0;

    int ret = kr_packet_list_put(&fci->raw_packet_buffer, pkt, nullptr, 0);
    if (ret < 0) {
        nx_packet_clear(pkt);
        return ret;
    }
    // Size and probing use the queued entry rather than pkt, since the queue now holds the packet.
    // kr_read_packet subtracts the same measure when it takes the entry out.
    NXPacket *queued = &fci->raw_packet_buffer.tail->pkt;
    fci->raw_packet_buffer_size += kr_packet_held_bytes(queued);
    if (sti->request_probe > 0)
        kr_probe_codec(s, st, queued);
    return 1;
}

// For code that wants a packet held for later reading. Passthrough is off, so an accepted packet
// goes to the raw queue even if nothing is being probed, and the result 1 becomes plain success.
int kr_buffer_packet(NXFormatContext *s, NXPacket *pkt)
{
    int ret = kr_handle_new_packet(s, pkt, 0);
    return ret < 0 ? ret : 0;
}

// Returns the next packet in demuxer order. While the stream at the head of the raw queue is being
// probed, it keeps reading and queueing, so one call may read many packets.
int kr_read_packet(NXFormatContext *s, NXPacket *pkt)
{
    KRFormatContextInternal *fci = kr_fci(s);
    nx_packet_clear(pkt);
    for (;;) {
        KRPacketListEntry *head = fci->raw_packet_buffer.head;
        if (head) {
            NXStream *st = s->streams[head->pkt.stream_index];
            // Limits how much is held for a probe. With a probesize of 1000 and packets of 400,
            // 400 and 300 held bytes, the total reaches 1100 and the head stream has to settle
            // with what it has seen.
            if (fci->raw_packet_buffer_size >= s->probesize && kr_sti(st)->request_probe > 0)
                kr_probe_codec(s, st, nullptr);
            if (kr_sti(st)->request_probe <= 0) {
                kr_packet_list_get(&fci->raw_packet_buffer, pkt);
                fci->raw_packet_buffer_size -= kr_packet_held_bytes(pkt);
                return 0;
            }
        }

        int ret = s->iformat->read_packet(s, pkt);
        if (ret < 0) {
            nx_packet_clear(pkt);
            if (ret == KR_ERROR_REDO)
                continue;
            // EAGAIN goes straight back, so probes can continue on the next call. After any other
            // error the held packets are still delivered: probing ends for all streams and the
            // loop returns the head. Once the queue is empty, the demuxer is asked again and its
            // error is returned.
            if (!fci->raw_packet_buffer.head || ret == NXERROR(EAGAIN))
                return ret;
            end_probing_all(s);
            continue;
        }

        // A size the demuxer cannot back with data would send every later
        // reader past the payload.
        if (pkt->size < 0 || (pkt->size && !pkt->data)) {
            nx_log(s, NX_LOG_ERROR, "Invalid packet size %d\n", pkt->size);
            nx_packet_clear(pkt);
            return NXERROR_BUG;
        }
        // A packet may wait in a queue while the demuxer reads on, so its data must be held by a
        // reference of its own.
        ret = nx_packet_make_refcounted(pkt);
        if (ret < 0) {
            nx_packet_clear(pkt);
            return ret;
        }
        // A result of 1 loops back to the queue check, as this packet may have just completed the
        // head stream's probe.
        ret = kr_handle_new_packet(s, pkt, 1);
        if (ret != 1)
            return ret;
    }
}

// Returns one frame: a packet from an unparsed stream as it was read, or the next entry of
// parse_queue. That queue is emptied before more input is read, which keeps the frames cut from
// one packet together and in order.
int read_frame_internal(NXFormatContext *s, NXPacket *pkt)
{
    KRFormatContextInternal *fci = kr_fci(s);
    int ret = 0, got_packet = 0;
    char b1[32], b2[32];

    while (!got_packet && !fci->parse_queue.head) {
        ret = kr_read_packet(s, pkt);
        if (ret < 0) {
            // No flush here, since more data may follow and the parsers still hold the start of
            // unfinished frames.
            if (ret == NXERROR(EAGAIN))
                return ret;
            // At the end of input the parsers may still hold a last frame, so each is drained into
            // parse_queue. If that yields something, the fetch after the loop replaces the error
            // in ret; the error comes back on a later call, when the queue is empty.
            for (unsigned i = 0; i < s->nb_streams; i++) {
                NXStream *st = s->streams[i];
                KRStreamInternal *sti = kr_sti(st);
                if (sti->parser && sti->need_parsing)
                    kr_parse_packet(s, pkt, static_cast<int>(i), 1); // pkt is empty here
            }
            break;
        }
        NXStream *st = s->streams[pkt->stream_index];
        KRStreamInternal *sti = kr_sti(st);
        st->event_flags |= NXSTREAM_EVENT_FLAG_NEW_PACKETS;

        const int new_extradata =
            nx_packet_side_data_get(pkt, NX_PKT_DATA_NEW_EXTRADATA, nullptr) != nullptr;
        if (new_extradata)
            kr_mark_context_update(s, st);
        if (sti->need_context_update) {
            ret = update_context_from_params(s, st, pkt, new_extradata);
            if (ret < 0)
                return ret;
        }

        if (pkt->pts != NX_NOPTS_VALUE && pkt->dts != NX_NOPTS_VALUE && pkt->pts < pkt->dts)
            nx_log(s, NX_LOG_WARNING, "Invalid timestamps stream=%d, pts=%s, dts=%s, size=%d\n",
                   pkt->stream_index, kr_ts_text(b1, pkt->pts), kr_ts_text(b2, pkt->dts),
                   pkt->size);
        if (s->debug & NXFMT_DEBUG_TS)
            nx_log(s, NX_LOG_DEBUG,
                   "kr_read_packet stream=%d, pts=%s, dts=%s, size=%d, duration=%" PRId64
                   ", flags=%d\n",
                   pkt->stream_index, kr_ts_text(b1, pkt->pts), kr_ts_text(b2, pkt->dts),
                   pkt->size, pkt->duration, pkt->flags);

        if (sti->need_parsing && !sti->parser && !(s->flags & NXFMT_FLAG_NOPARSE)) {
            sti->parser = create_parser(st->codecpar->codec_id, sti->need_parsing);
            if (!sti->parser) {
                nx_log(s, NX_LOG_VERBOSE,
                       "parser not found for codec %s, packets or times may be invalid.\n",
                       nx_codec_name(st->codecpar->codec_id));
                // Turns parsing off for the stream, so the search and this message are not
                // repeated for every packet.
                sti->need_parsing = KR_STREAM_PARSE_NONE;
            }
        }

        if (!sti->need_parsing || !sti->parser) {
            kr_compute_pkt_fields(s, st, nullptr, pkt, NX_NOPTS_VALUE, NX_NOPTS_VALUE);
            add_generic_index(s, st, pkt);
            // With skip_to_keyframe set, packets are dropped until the first keyframe, which also
            // clears the setting. A dropped packet leaves got_packet at 0, so the loop reads on.
            if (pkt->flags & NX_PKT_FLAG_KEY) {
                sti->skip_to_keyframe = 0;
                got_packet = 1;
            } else if (sti->skip_to_keyframe) {
                nx_packet_clear(pkt);
            } else {
                got_packet = 1;
            }
        } else if (st->discard < NX_DISCARD_ALL) {
            ret = kr_parse_packet(s, pkt, st->index, 0);
            if (ret < 0)
                return ret;
            // Parsing can fill in or change these values in the codec context, so they are carried
            // back to the public parameters.
            st->codecpar->sample_rate = sti->avctx->sample_rate;
            st->codecpar->bit_rate = sti->avctx->bit_rate;
            ret = nx_channel_layout_copy(&st->codecpar->ch_layout, &sti->avctx->ch_layout);
            if (ret < 0)
                return ret;
            st->codecpar->codec_id = sti->avctx->codec_id;
        } else {
            nx_packet_clear(pkt);
        }
    }

    if (!got_packet && fci->parse_queue.head)
        ret = kr_input_queue_get(s, &fci->parse_queue, pkt);

    if (ret >= 0) {
        NXStream *st = s->streams[pkt->stream_index];
        KRStreamInternal *sti = kr_sti(st);
        int64_t discard = 0;
        // Finds how many samples at the packet's end fall past first_discard_sample. With a range
        // of 48000 to 48640, a packet at sample 47616 lasting 1024 ends at 48640, so 640 are
        // discarded. A packet wholly past the start is limited to its own duration.
        if (sti->first_discard_sample && pkt->pts != NX_NOPTS_VALUE &&
            st->codecpar->sample_rate > 0) {
            int64_t pts = pkt->pts - (kr_is_relative(pkt->pts) ? REL : 0);
            int64_t sample = ts_to_samples(st, pts);
            int64_t duration = ts_to_samples(st, pkt->duration);
            int64_t end_sample, past_first;
            // Sample counts from damaged timestamps must not wrap around.
            if (duration > 0 && !__builtin_add_overflow(sample, duration, &end_sample) &&
                end_sample >= sti->first_discard_sample && sample < sti->last_discard_sample &&
                !__builtin_sub_overflow(end_sample, sti->first_discard_sample, &past_first))
                discard = NXMIN(NXMIN(duration, past_first), static_cast<int64_t>(UINT32_MAX));
        }
        // The start skip belongs to the packet at time zero, which on the relative scale is the
        // base itself. It is clamped because skip_samples is an int.
        if (sti->start_skip_samples && (pkt->pts == 0 || pkt->pts == REL))
            sti->skip_samples = static_cast<int>(
                NXMIN(NXMAX(sti->start_skip_samples, int64_t{0}), static_cast<int64_t>(INT_MAX)));
        sti->skip_samples = NXMAX(0, sti->skip_samples);
        if (sti->skip_samples || discard) {
            // What the container states for the packet (an Opus stream of
            // one packet has its end padding on its first) is kept where
            // this says nothing.
            size_t own_size = 0;
            // The container's values are read out as integers before the new entry is made below,
            // so no pointer into the old one is needed afterwards. Skip is at byte 0 and discard
            // at byte 4, both little-endian; an entry shorter than 10 bytes is ignored.
            const uint8_t *own = nx_packet_side_data_get(pkt, NX_PKT_DATA_SKIP_SAMPLES, &own_size);
            const uint32_t own_skip = own && own_size >= 10 ? NX_RL32(own) : 0;
            const uint32_t own_discard = own && own_size >= 10 ? NX_RL32(own + 4) : 0;
            if (!sti->skip_samples)
                sti->skip_samples = static_cast<int>(NXMIN(own_skip, static_cast<uint32_t>(INT_MAX)));
            if (!discard)
                discard = own_discard;
            uint8_t *p = nx_packet_side_data_new(pkt, NX_PKT_DATA_SKIP_SAMPLES, 10);
            if (p) {
                NX_WL32(p, sti->skip_samples);
                NX_WL32(p + 4, discard);
                nx_log(s, NX_LOG_DEBUG, "demuxer injecting skip %u / discard %u\n",
                       static_cast<unsigned>(sti->skip_samples), static_cast<unsigned>(discard));
            }
            // The skip is spent on this packet; left in place, it would be applied to the next one
            // too.
            sti->skip_samples = 0;
        }
    }

    // Picks up metadata that the demuxer published through its options while reading. The option
    // is emptied afterwards so the same update is not reported twice, and metafree ends the
    // lookups once the option is found not to exist.
    if (!fci->metafree) {
        NXDictionary *meta = nullptr;
        int r = nx_opt_get_dict_val(s, "metadata", NX_OPT_SEARCH_CHILDREN, &meta);
        if (meta) {
            s->event_flags |= NXFMT_EVENT_FLAG_METADATA_UPDATED;
            nx_dict_copy(&s->metadata, meta, 0);
            nx_dict_free(&meta);
            nx_opt_set_dict_val(s, "metadata", nullptr, NX_OPT_SEARCH_CHILDREN);
        }
        fci->metafree = r == NXERROR_OPTION_NOT_FOUND;
    }

    if (s->debug & NXFMT_DEBUG_TS)
        nx_log(s, NX_LOG_DEBUG,
               "read_frame_internal stream=%d, pts=%s, dts=%s, size=%d, duration=%" PRId64
               ", flags=%d\n",
               pkt->stream_index, kr_ts_text(b1, pkt->pts), kr_ts_text(b2, pkt->dts), pkt->size,
               pkt->duration, pkt->flags);

    // A demuxer may report a failed read as end of file. The I/O error is returned instead, so the
    // caller can tell a broken input from a finished one.
    if (ret == NXERROR_EOF && s->pb && s->pb->error < 0 && s->pb->error != NXERROR(EAGAIN))
        ret = s->pb->error;
    return ret;
}

// Without NXFMT_FLAG_GENPTS this passes on the next frame, taking buffered packets first to keep
// their order. With it, frames collect in packet_buffer until the head's missing pts can be worked
// out from later packets of the same stream.
int nx_read_frame(NXFormatContext *s, NXPacket *pkt)
{
    KRFormatContextInternal *fci = kr_fci(s);
    const int genpts = s->flags & NXFMT_FLAG_GENPTS;
    int eof = 0;
    int ret;

    if (!genpts) {
        ret = fci->packet_buffer.head ? kr_input_queue_get(s, &fci->packet_buffer, pkt)
                                      : read_frame_internal(s, pkt);
        if (ret < 0)
            return ret;
        goto return_packet;
    }

    for (;;) {
        KRPacketListEntry *pktl = fci->packet_buffer.head;
        if (pktl) {
            NXPacket *next_pkt = &pktl->pkt;
            NXStream *nst = s->streams[next_pkt->stream_index];
            if (next_pkt->dts != NX_NOPTS_VALUE) {
                const int wrap_bits = nst->pts_wrap_bits;
                // A 33-bit timestamp wraps at 8589934592. Shifting a 64-bit value by 64 is
                // undefined in C++, so the full width is given as 0, which is 2^64 in unsigned
                // 64-bit arithmetic.
                const uint64_t mod = wrap_bits >= 64 ? 0 : (1ULL << wrap_bits);
                int64_t last_dts = next_pkt->dts;
                // Takes the pts from the dts of the next later packet in the stream whose pts and
                // dts differ. If the head has dts 1 and is followed by packets with pts equal to
                // dts at 2 and 3, then by one with dts 4 and pts 7, the head gets pts 4 and is
                // shown after those two.
                for (; pktl && next_pkt->pts == NX_NOPTS_VALUE; pktl = pktl->next) {
                    NXPacket *q = &pktl->pkt;
                    if (q->stream_index == next_pkt->stream_index &&
                        nx_compare_mod(static_cast<uint64_t>(next_pkt->dts),
                                       static_cast<uint64_t>(q->dts), mod) < 0) {
                        if (nx_compare_mod(static_cast<uint64_t>(q->pts),
                                           static_cast<uint64_t>(q->dts), mod))
                            next_pkt->pts = q->dts;
                        if (last_dts != NX_NOPTS_VALUE)
                            last_dts = q->dts;
                    }
                }
                // No later packet can settle the pts now, so the head is placed after the last dts
                // seen: with dts 1, 2 and 3 queued and a duration of 1, it gets 4.
                if (eof && next_pkt->pts == NX_NOPTS_VALUE && last_dts != NX_NOPTS_VALUE)
                    next_pkt->pts = last_dts + next_pkt->duration;
            }
            // The head waits only while waiting can help: its pts is missing, its dts is known,
            // the stream is not discarded and input remains. In other cases it is returned as it
            // is, perhaps still without a pts.
            if (!(next_pkt->pts == NX_NOPTS_VALUE && nst->discard < NX_DISCARD_ALL &&
                  next_pkt->dts != NX_NOPTS_VALUE && !eof)) {
                ret = kr_input_queue_get(s, &fci->packet_buffer, pkt);
                goto return_packet;
            }
        }

        ret = read_frame_internal(s, pkt);
        if (ret < 0) {
            // An error with packets still buffered is treated as the end of input, so they are
            // delivered first. EAGAIN is returned instead, because later packets may still supply
            // the pts.
            if (fci->packet_buffer.head && ret != NXERROR(EAGAIN)) {
                eof = 1;
                continue;
            }
            return ret;
        }
        ret = kr_input_queue_put(s, &fci->packet_buffer, pkt);
        if (ret < 0) {
            nx_packet_clear(pkt);
            return ret;
        }
    }

return_packet:
    {
        NXStream *st = s->streams[pkt->stream_index];
        // Frames that came through a parser get their index entry here, as read_frame_internal
        // adds one only for unparsed packets.
        add_generic_index(s, st, pkt);
        if (kr_is_relative(pkt->pts))
            pkt->pts -= REL;
        if (kr_is_relative(pkt->dts))
            pkt->dts -= REL;
    }
    return ret;
}
