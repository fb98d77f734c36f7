// Opening and closing inputs, keeping each stream's internal codec context in
// step with its parameters, and recognising codecs from packet payloads.
#include "libnxformat/demux.h"

#include <cinttypes>
#include <cstring>

#include "libnxcodec/codec.h"
#include "libnxcodec/codec_internal.h"
#include "libnxcodec/codec_par.h"
#include "libnxcodec/parser.h"
#include "libnxformat/id3v2.h"
#include "libnxformat/nxio.h"
#include "libnxformat/url.h"
#include "libnxformat/url_utils.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxstring.h"
#include "libnxutil/opt.h"

namespace {

// Opens and closes inputs, names codecs from collected packet payloads and carries codec
// parameters over to each stream's internal codec context. Opening applies the options, finds the
// format, runs its header reader and then syncs the streams; once the early checks have passed, a
// failure frees the whole context. Codec changes are written to codecpar first and reach avctx
// only when update_stream_avctx visits a stream marked for update. Probing is spread over many
// calls, with its buffer and remaining packet budget kept in the stream's internal state.
struct ProbeNameRow {
    const char *name;
    NXCodecID id;
    NXMediaType type;
};

// Names are compared exactly with the name of the detected input format; a format without a row
// here names no codec, however high its score.
constexpr ProbeNameRow probe_name_table[] = {
    {"aac", NX_CODEC_ID_AAC, NXMEDIA_TYPE_AUDIO},
    {"ac3", NX_CODEC_ID_AC3, NXMEDIA_TYPE_AUDIO},
    {"aptx", NX_CODEC_ID_APTX, NXMEDIA_TYPE_AUDIO},
    {"av1", NX_CODEC_ID_AV1, NXMEDIA_TYPE_VIDEO},
    {"dts", NX_CODEC_ID_DTS, NXMEDIA_TYPE_AUDIO},
    {"dvbsub", NX_CODEC_ID_DVB_SUBTITLE, NXMEDIA_TYPE_SUBTITLE},
    {"dvbtxt", NX_CODEC_ID_DVB_TELETEXT, NXMEDIA_TYPE_SUBTITLE},
    {"eac3", NX_CODEC_ID_EAC3, NXMEDIA_TYPE_AUDIO},
    {"h264", NX_CODEC_ID_H264, NXMEDIA_TYPE_VIDEO},
    {"hevc", NX_CODEC_ID_HEVC, NXMEDIA_TYPE_VIDEO},
    {"loas", NX_CODEC_ID_AAC_LATM, NXMEDIA_TYPE_AUDIO},
    {"m4v", NX_CODEC_ID_MPEG4, NXMEDIA_TYPE_VIDEO},
    {"mjpeg_2000", NX_CODEC_ID_JPEG2000, NXMEDIA_TYPE_VIDEO},
    {"mp3", NX_CODEC_ID_MP3, NXMEDIA_TYPE_AUDIO},
    {"mpegvideo", NX_CODEC_ID_MPEG2VIDEO, NXMEDIA_TYPE_VIDEO},
    {"truehd", NX_CODEC_ID_TRUEHD, NXMEDIA_TYPE_AUDIO},
    {"evc", NX_CODEC_ID_EVC, NXMEDIA_TYPE_VIDEO},
    {"vvc", NX_CODEC_ID_VVC, NXMEDIA_TYPE_VIDEO},
};

// Runs the format probes over the collected payloads; returns the score of
// the qualifying row that named the codec, 0 when none did.
int set_codec_from_probe_data(NXFormatContext *s, NXStream *st, NXProbeData *pd)
{
    KRStreamInternal *sti = kr_sti(st);
    int score = 0;
    const NXInputFormat *fmt = nx_probe_input_format3(pd, 1, &score);
    if (!fmt)
        return 0;
    nx_log(s, NX_LOG_DEBUG, "Probe with size=%d, packets=%d detected %s with score=%d\n",
           pd->buf_size, s->max_probe_packets - sti->probe_packets, fmt->name, score);
    for (const ProbeNameRow &row : probe_name_table) {
        if (strcmp(fmt->name, row.name))
            continue;
        // A sample rate already set marks the stream as audio, so video and subtitle rows are
        // refused.
        if (row.type != NXMEDIA_TYPE_AUDIO && st->codecpar->sample_rate)
            continue;
        // request_probe serves as the minimum score. With request_probe 50 and a score of 25, a
        // row is accepted only if it confirms the codec id the stream already has.
        if (sti->request_probe > score && st->codecpar->codec_id != row.id)
            continue;
        st->codecpar->codec_id = row.id;
        st->codecpar->codec_type = row.type;
        kr_mark_context_update(s, st);
        return score;
    }
    return 0;
}

int init_input(NXFormatContext *s, const char *filename, NXDictionary **options)
{
    // Without payload data only the filename can be judged. This starting value is also what a
    // preset NXFMT_NOFILE format returns, as no probe runs for it.
    int score = NXPROBE_SCORE_RETRY;
    NXProbeData pd = {filename, nullptr, 0, nullptr};

    // I/O supplied by the caller is used as it is: its content is probed only when no format was
    // chosen, and a preset format returns score 0.
    if (s->pb) {
        s->flags |= NXFMT_FLAG_CUSTOM_IO;
        if (!s->iformat)
            return nx_probe_input_buffer2(s->pb, &s->iformat, filename, s, 0,
                                          static_cast<unsigned>(s->format_probesize));
        if (s->iformat->flags & NXFMT_NOFILE)
            nx_log(s, NX_LOG_WARNING,
                   "Custom NXIOContext makes no sense and will be ignored with "
                   "NXFMT_NOFILE format.\n");
        return 0;
    }

    // In both cases nothing is opened here: either the preset format does its own I/O, or the
    // filename alone was enough to pick a format.
    if ((s->iformat && (s->iformat->flags & NXFMT_NOFILE)) ||
        (!s->iformat && (s->iformat = nx_probe_input_format2(&pd, 0, &score))))
        return score;

    int ret = s->io_open(s, &s->pb, filename, NXIO_FLAG_READ | s->nxio_flags, options);
    if (ret < 0)
        return ret;
    // A format forced by the caller is not checked against the content, hence score 0.
    if (s->iformat)
        return 0;
    return nx_probe_input_buffer2(s->pb, &s->iformat, filename, s, 0,
                                  static_cast<unsigned>(s->format_probesize));
}

int update_stream_avctx(NXFormatContext *s)
{
    KRFormatContextInternal *fci = kr_fci(s);
    // The whole pass is skipped while neither the epoch nor the stream count has moved since the
    // last complete pass.
    if (fci->context_synced_epoch == fci->context_update_epoch &&
        fci->context_synced_streams == s->nb_streams)
        return 0;
    // Taken before the loop, so that an epoch change during the pass differs from the stored value
    // and causes another pass.
    const unsigned epoch = fci->context_update_epoch;
    fci->info_stream_visits += s->nb_streams;
    for (unsigned i = 0; i < s->nb_streams; i++) {
        NXStream *st = s->streams[i];
        KRStreamInternal *sti = kr_sti(st);
        if (!sti->need_context_update)
            continue;
        // An open decoder is not updated in place; its context is replaced by a fresh, unopened
        // one before the new parameters are copied in.
        if (nx_codec_is_open(sti->avctx)) {
            nx_log(s, NX_LOG_DEBUG,
                   "Demuxer context update while decoder is open, closing and trying to "
                   "re-open\n");
            int ret = kr_rebuild_stream_decoder_context(st);
            if (ret < 0)
                return ret;
            if (sti->info)
                sti->info->found_decoder = 0;
        }
        // The parser belongs to the old codec. This test must come before the parameter copy
        // below, which overwrites the avctx codec id it compares.
        if (sti->parser && sti->avctx->codec_id != st->codecpar->codec_id) {
            nx_parser_close(sti->parser);
            sti->parser = nullptr;
        }
        int ret = nx_codec_params_to_context(sti->avctx, st->codecpar);
        if (ret < 0)
            return ret;
        sti->avctx_inited = 1;
        sti->codec_desc = nx_codec_descriptor_by_id(sti->avctx->codec_id);
        // Cleared only after the copy succeeded. An error returns earlier, leaving this stream
        // marked and the synced epoch unchanged, so the next call tries again.
        sti->need_context_update = 0;
    }
    fci->context_synced_epoch = epoch;
    fci->context_synced_streams = s->nb_streams;
    return 0;
}

} // namespace

int kr_sync_stream_codec_contexts(NXFormatContext *s)
{
    return update_stream_avctx(s);
}

// Builds the replacement from the old context's own parameters, not from codecpar; only the
// decoder choice looks at the new codec id. update_stream_avctx copies codecpar in afterwards,
// which also lets it still compare the old id when deciding about the parser.
int kr_rebuild_stream_decoder_context(NXStream *st)
{
    KRStreamInternal *sti = kr_sti(st);
    NXCodecContext *old = sti->avctx;
    // With an unchanged id the decoder in use is kept, which may be none; a changed id looks up a
    // decoder for the new codec.
    const NXCodec *codec = (old->codec_id == st->codecpar->codec_id)
                               ? (old->codec ? &old->codec->p : nullptr)
                               : nx_codec_find_decoder(st->codecpar->codec_id);
    NXCodecContext *fresh = nx_codec_context_alloc(codec);
    NXCodecParameters *par = nx_codec_params_create();
    int ret = NXERROR(ENOMEM);
    if (!fresh || !par)
        goto fail;
    ret = nx_codec_params_from_context(par, old);
    if (ret < 0)
        goto fail;
    ret = nx_codec_params_to_context(fresh, par);
    if (ret < 0)
        goto fail;
    fresh->pkt_timebase = old->pkt_timebase;
    // The old context is released only after the last step that can fail, so on error the stream
    // still has it.
    nx_codec_context_free(&sti->avctx);
    sti->avctx = fresh;
    nx_codec_params_destroy(&par);
    return 0;
fail:
    nx_codec_context_free(&fresh);
    nx_codec_params_destroy(&par);
    return ret;
}

// Overrides the codec id with the one the user forced for the stream's media type. A zero id means
// no override, and types not listed keep their codec.
void kr_force_codec_ids(NXFormatContext *s, NXStream *st)
{
    switch (st->codecpar->codec_type) {
    case NXMEDIA_TYPE_VIDEO:
        if (s->video_codec_id)
            st->codecpar->codec_id = s->video_codec_id;
        break;
    case NXMEDIA_TYPE_AUDIO:
        if (s->audio_codec_id)
            st->codecpar->codec_id = s->audio_codec_id;
        break;
    case NXMEDIA_TYPE_SUBTITLE:
        if (s->subtitle_codec_id)
            st->codecpar->codec_id = s->subtitle_codec_id;
        break;
    case NXMEDIA_TYPE_DATA:
        if (s->data_codec_id)
            st->codecpar->codec_id = s->data_codec_id;
        break;
    default:
        break;
    }
}

// Adds one packet to the stream's probe buffer and probes when enough new data has arrived. A null
// pkt means no more data will come, so the decision is made on what was collected. Each call uses
// up one packet of the budget.
void kr_probe_codec(NXFormatContext *s, NXStream *st, const NXPacket *pkt)
{
    KRFormatContextInternal *fci = kr_fci(s);
    KRStreamInternal *sti = kr_sti(st);
    NXProbeData *pd = &sti->probe_data;

    nx_log(s, NX_LOG_DEBUG, "probing stream %d pp:%d\n", st->index, sti->probe_packets);
    --sti->probe_packets;

    bool have_pkt = pkt != nullptr;
    if (pkt) {
        // The sum is formed in 64 bits so that a huge payload cannot wrap it.
        int64_t new_size = static_cast<int64_t>(pd->buf_size) + pkt->size;
        uint8_t *new_buf = nullptr;
        // A negative or oversized packet leaves new_buf null and so shares the path of a failed
        // reallocation. The bytes collected earlier stay in pd->buf and still get a final probe.
        if (pkt->size >= 0 && new_size <= INT32_MAX - NXPROBE_PADDING_SIZE)
            new_buf = static_cast<uint8_t *>(
                nx_realloc(pd->buf, static_cast<size_t>(new_size) + NXPROBE_PADDING_SIZE));
        if (!new_buf) {
            nx_log(s, NX_LOG_WARNING, "Failed to reallocate probe buffer for stream %d\n",
                   st->index);
            have_pkt = false;
        } else {
            pd->buf = new_buf;
            // An empty packet may have no data pointer, which memcpy must not be given.
            if (pkt->size)
                memcpy(pd->buf + pd->buf_size, pkt->data, static_cast<size_t>(pkt->size));
            pd->buf_size = static_cast<int>(new_size);
            // The padding is zeroed again after each append, because the new payload overwrote the
            // previous padding.
            memset(pd->buf + pd->buf_size, 0, NXPROBE_PADDING_SIZE);
        }
    }
    if (!have_pkt) {
        sti->probe_packets = 0;
        if (!pd->buf_size)
            nx_log(s, NX_LOG_WARNING, "nothing to probe for stream %d\n", st->index);
    }

    // Probing ends when data runs out, when the queued raw packets reach probesize, or when the
    // packet budget is spent.
    const bool end = !have_pkt || fci->raw_packet_buffer_size >= s->probesize ||
                     sti->probe_packets <= 0;
    if (!end) {
        // Probing again is only worth it once the data doubled.
        int before = pd->buf_size - pkt->size;
        // In detail, the test is whether the size crossed a power of two: growing from 3000 to
        // 5000 bytes moves the logarithm from 11 to 12 and probes, while 5000 to 7000 stays at 12
        // and returns. The | 1 keeps an empty buffer from asking for the logarithm of 0. As end is
        // false, pkt is not null here.
        if (nx_log2(static_cast<unsigned>(pd->buf_size) | 1) ==
            nx_log2(static_cast<unsigned>(before) | 1))
            return;
    }

    int score = pd->buf ? set_codec_from_probe_data(s, st, pd) : 0;
    // A codec found with a weak score is only provisional: the buffer is kept and later packets
    // may change it. At the end the result stands, whatever its score.
    if ((st->codecpar->codec_id != NX_CODEC_ID_NONE && score > NXPROBE_SCORE_STREAM_RETRY) ||
        end) {
        pd->buf_size = 0;
        nx_freep(&pd->buf);
        // The value -1 marks probing as finished for this stream.
        sti->request_probe = -1;
        if (st->codecpar->codec_id != NX_CODEC_ID_NONE)
            nx_log(s, NX_LOG_DEBUG, "probed stream %d\n", st->index);
        else
            nx_log(s, NX_LOG_WARNING, "probed stream %d failed\n", st->index);
    }
    // Runs after the probe so that a codec forced by the user replaces the detected one.
    kr_force_codec_ids(s, st);
}

// Works on *ps when given, else on a new context, and stores the result in *ps only on success.
// Past the class_record check a failure frees the context, even one the caller passed in, and sets
// *ps to null. Returns 0 or a negative error.
int nx_format_open_input(NXFormatContext **ps, const char *filename, const NXInputFormat *fmt,
                         NXDictionary **options)
{
    NXFormatContext *s = *ps;
    NXDictionary *tmp = nullptr;
    KRID3v2ExtraMeta *id3v2_extra_meta = nullptr;
    KRFormatContextInternal *fci;
    int ret = 0;

    if (!s && !(s = nxformat_alloc_context()))
        return NXERROR(ENOMEM);
    fci = kr_fci(s);
    if (!s->class_record) {
        nx_log(nullptr, NX_LOG_ERROR,
               "Input context has not been properly allocated by nxformat_alloc_context() "
               "and is not NULL either\n");
        return NXERROR(EINVAL);
    }
    if (fmt)
        s->iformat = fmt;

    // Work is done on a copy, so the caller's dictionary stays intact if opening fails. On success
    // it is replaced by the entries left over.
    if (options && (ret = nx_dict_copy(&tmp, *options, 0)) < 0)
        goto fail;

    // Must be set before the first step that can open I/O, since the failure path closes s->pb
    // unless this flag says it is the caller's.
    if (s->pb)
        s->flags |= NXFMT_FLAG_CUSTOM_IO;

    if ((ret = nx_opt_set_dict(s, &tmp)) < 0)
        goto fail;

    if (!(s->url = nx_strdup(filename ? filename : ""))) {
        ret = NXERROR(ENOMEM);
        goto fail;
    }

    if ((ret = init_input(s, s->url, &tmp)) < 0)
        goto fail;
    s->probe_score = ret;

    // The I/O layer's protocol lists are taken over only where the context has none of its own.
    if (!s->protocol_whitelist && s->pb && s->pb->protocol_whitelist) {
        s->protocol_whitelist = nx_strdup(s->pb->protocol_whitelist);
        if (!s->protocol_whitelist) {
            ret = NXERROR(ENOMEM);
            goto fail;
        }
    }
    if (!s->protocol_blacklist && s->pb && s->pb->protocol_blacklist) {
        s->protocol_blacklist = nx_strdup(s->pb->protocol_blacklist);
        if (!s->protocol_blacklist) {
            ret = NXERROR(ENOMEM);
            goto fail;
        }
    }

    // The format may be known only after probing, so the whitelist is applied here, before any of
    // the format's own code reads the header.
    if (s->format_whitelist && nx_match_list(s->iformat->name, s->format_whitelist, ',') <= 0) {
        nx_log(s, NX_LOG_ERROR, "Format not on whitelist '%s'\n", s->format_whitelist);
        ret = NXERROR(EINVAL);
        goto fail;
    }

    nxio_skip(s->pb, s->skip_initial_bytes);

    if ((s->iformat->flags & NXFMT_NEEDNUMBER) && !nx_filename_number_test(s->url)) {
        ret = NXERROR(EINVAL);
        goto fail;
    }

    // Set to unknown before the header is read, so that values found by the reader are not
    // overwritten.
    s->duration = s->start_time = NX_NOPTS_VALUE;

    if (s->iformat->priv_data_size > 0) {
        if (!(s->priv_data = nx_mallocz(static_cast<size_t>(s->iformat->priv_data_size)))) {
            ret = NXERROR(ENOMEM);
            goto fail;
        }
        // A format with a priv_class must have the class pointer as the first member of its
        // private data, because it is stored at the very start of the block. Defaults go in before
        // the user's options so that the latter win.
        if (s->iformat->priv_class) {
            *static_cast<const NXClass **>(s->priv_data) = s->iformat->priv_class;
            nx_opt_set_defaults(s->priv_data);
            if ((ret = nx_opt_set_dict(s->priv_data, &tmp)) < 0)
                goto fail;
        }
    }

    // The leading ID3v2 tag is consumed before the header reader runs. Its entries wait in
    // id3v2_meta until it is known whether the reader supplies metadata itself.
    if (s->pb && (s->iformat->flags_internal & KR_FMT_FLAG_ID3V2_AUTO))
        kr_id3v2_read_dict(s->pb, &fci->id3v2_meta, KR_ID3V2_DEFAULT_MAGIC, &id3v2_extra_meta);

    if (s->iformat->read_header && (ret = s->iformat->read_header(s)) < 0) {
        // Whatever a reader made of a read the user's stop cut short.
        if (s->pb && s->pb->error == NXERROR_EXIT)
            ret = NXERROR_EXIT;
        // Only formats with this flag get read_close after a failed header; the others must
        // release what they acquired before returning the error.
        if (s->iformat->flags_internal & KR_FMT_FLAG_INIT_CLEANUP)
            goto close;
        goto fail;
    }

    // Ownership moves to s->metadata, and clearing the source pointer keeps the dictionary from
    // having two owners. Metadata set by the reader takes precedence over the ID3 tags.
    if (!s->metadata) {
        s->metadata = fci->id3v2_meta;
        fci->id3v2_meta = nullptr;
    } else if (fci->id3v2_meta) {
        nx_log(s, NX_LOG_WARNING, "Discarding ID3 tags because more suitable tags were found.\n");
        nx_dict_free(&fci->id3v2_meta);
    }

    // From here on the header has been read successfully, so errors go through close to give the
    // reader its read_close call.
    if (id3v2_extra_meta) {
        if ((ret = kr_id3v2_parse_apic(s, id3v2_extra_meta)) < 0 ||
            (ret = kr_id3v2_parse_chapters(s, id3v2_extra_meta)) < 0 ||
            (ret = kr_id3v2_parse_priv(s, id3v2_extra_meta)) < 0)
            goto close;
        kr_id3v2_free_extra_meta(&id3v2_extra_meta);
    }

    if ((ret = kr_queue_stream_pictures(s)) < 0)
        goto close;

    // A reader that left data_offset at 0 gets the position where its header reading stopped.
    if (s->pb && !fci->data_offset)
        fci->data_offset = nxio_tell(s->pb);

    // Bytes queued while opening do not count towards the probesize limit checked in
    // kr_probe_codec.
    fci->raw_packet_buffer_size = 0;

    update_stream_avctx(s);

    if (options) {
        nx_dict_free(options);
        *options = tmp;
    } else {
        nx_dict_free(&tmp);
    }
    *ps = s;
    return 0;

// Falls through into fail, so the reader is closed while s->pb and the private data still exist.
close:
    if (s->iformat->read_close)
        s->iformat->read_close(s);
fail:
    kr_id3v2_free_extra_meta(&id3v2_extra_meta);
    nx_dict_free(&tmp);
    if (s->pb && !(s->flags & NXFMT_FLAG_CUSTOM_IO))
        nxio_closep(&s->pb);
    nx_format_free_context(s);
    *ps = nullptr;
    return ret;
}

void nx_format_close_input(NXFormatContext **ps)
{
    if (!ps || !*ps)
        return;
    NXFormatContext *s = *ps;
    NXIOContext *pb = s->pb;

    if (s->iformat) {
        // I/O that is not to be closed here is dropped from the local pointer: the caller's own,
        // and that of NXFMT_NOFILE formats, with image2 as the exception.
        if ((strcmp(s->iformat->name, "image2") && (s->iformat->flags & NXFMT_NOFILE)) ||
            (s->flags & NXFMT_FLAG_CUSTOM_IO))
            pb = nullptr;
        // The reader closes first, while s->pb is still open and set.
        if (s->iformat->read_close)
            s->iformat->read_close(s);
    } else if (s->flags & NXFMT_FLAG_CUSTOM_IO) {
        pb = nullptr;
    }
    kr_format_io_close(s, &pb);
    // Cleared before the context is freed, so that no stale pointer to closed I/O remains in it.
    s->pb = nullptr;
    nx_format_free_context(s);
    *ps = nullptr;
}
