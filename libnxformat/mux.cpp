// The mux core: output contexts, stream validation, the header, packet
// writing with timestamp completion, bitstream filters, interleaving,
// negative-timestamp avoidance and the trailer.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "libnxcodec/bsf.h"
#include "libnxcodec/defs.h"
#include "libnxformat/mux.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"

namespace {

// Carries packets from the caller to a muxer's callbacks. A context is allocated, optionally
// initialised early, then given its header, its packets and its trailer, in that order. Packets
// from either write call pass through write_packets_common, which checks them and runs them
// through the stream's bitstream filter if there is one. Their timestamps are then completed, and
// they go straight to write_packet or first through the interleaving callback. The dts
// interleaving keeps one linked list in the context, plus running counts of which streams are
// queued, ended or still awaited. These counts must change together with each stream's
// last_in_packet_buffer, and il_recount rebuilds them from nothing.
void il_recount(NXFormatContext *s);

// A stream the interleaving waits for or counts as ended: not an
// attachment, which has no packets, nor SMPTE 2038 data.
bool interleaved_stream(const NXCodecParameters *par)
{
    // The same test sets nb_interleaved_streams in init_muxer and il_counted in il_recount. The
    // two have to agree, because the interleaver compares a total from one with counts from the
    // other.
    return par->codec_type != NXMEDIA_TYPE_ATTACHMENT && par->codec_id != NX_CODEC_ID_SMPTE_2038;
}

// Microseconds, the common unit in which output_ts_offset, audio_preload, max_chunk_duration and
// max_interleave_delta are converted or compared.
constexpr NXRational TIME_BASE_Q = {1, 1000000};

// Decimal text of a timestamp, "NOPTS" when there is none.
struct TsText {
    // The longest int64_t takes 20 characters with its sign, so 32 bytes hold it and the
    // terminator.
    char s[32];
};
// Returns the text by value, so each call in one log statement has its own buffer. The temporary
// lives until the end of the full expression, which is long enough for the log call to read it.
TsText ts_text(int64_t ts)
{
    TsText t;
    if (ts == NX_NOPTS_VALUE)
        snprintf(t.s, sizeof(t.s), "NOPTS");
    else
        snprintf(t.s, sizeof(t.s), "%" PRId64, ts);
    return t;
}

double q2d(NXRational q)
{
    return static_cast<double>(q.num) / q.den;
}

// Sets up a running value of val + num / den with half a unit added in advance, so that the
// integer part reads as the rounded total and not the truncated one. From 0 with den 44100, num
// starts at 22050. A den of zero or less must be refused before the call, as init_pts does.
void frac_init(KRFrac *f, int64_t val, int64_t num, int64_t den)
{
    num += den >> 1;
    if (num >= den) {
        val += num / den;
        num = num % den;
    }
    f->val = val;
    f->num = num;
    f->den = den;
}

// Adds incr / den and brings num back into 0 <= num < den, carrying whole units into val, so that
// repeated steps gather no rounding error. With den 44100 and an increment of 1024000 (1024
// samples in a 1/1000 time base), starting at num 22050, val goes 23, 46, 70 where the exact times
// are 23.2, 46.4 and 69.7.
void frac_add(KRFrac *f, int64_t incr)
{
    int64_t num = f->num + incr;
    const int64_t den = f->den;
    // Division truncates toward zero, so a negative sum needs one more borrow. With num -5 and den
    // 3, val changes by -1 and the remainder is -2; adding den makes it 1 and val drops once more,
    // giving -2 + 1/3, which is -5/3.
    if (num < 0) {
        f->val += num / den;
        num = num % den;
        if (num < 0) {
            num += den;
            f->val--;
        }
    } else if (num >= den) {
        f->val += num / den;
        num = num % den;
    }
    f->num = num;
}

// A tag that the muxer's tables give to another codec is refused; a codec
// that the tables tag differently is refused when compliance is normal or
// stricter.
int validate_codec_tag(const NXFormatContext *s, const NXStream *st)
{
    NXCodecID id = NX_CODEC_ID_NONE;
    const unsigned uppercase_tag = kr_toupper4(st->codecpar->codec_tag);
    // Held in 64 bits so that -1 can mean that the tables do not list the codec, apart from every
    // 32-bit tag.
    int64_t tag = -1;

    // The outer array ends with a null pointer and each table with a NX_CODEC_ID_NONE entry. The
    // search goes on after a tag match on another codec, since a later entry may pair the same tag
    // with this one. Tags are compared without regard to case.
    for (int n = 0; s->oformat->codec_tag[n]; n++) {
        for (const NXCodecTag *t = s->oformat->codec_tag[n]; t->id != NX_CODEC_ID_NONE; t++) {
            if (kr_toupper4(t->tag) == uppercase_tag) {
                id = t->id;
                if (id == st->codecpar->codec_id)
                    return 1;
            }
            if (t->id == st->codecpar->codec_id)
                tag = t->tag;
        }
    }
    // Reaching here with an id means the tag was found, but only for other codecs. If neither the
    // tag nor the codec is in the tables, the function falls through and accepts.
    if (id != NX_CODEC_ID_NONE)
        return 0;
    if (tag >= 0 && s->strict_std_compliance >= NX_COMPLIANCE_NORMAL)
        return 0;
    return 1;
}

// Runs the muxer's deinit only after a completed init, and clears the flags so that a second call
// does not run it again. When the muxer's own init fails, initialized is not yet set, so
// init_muxer calls deinit itself.
void deinit_muxer(NXFormatContext *s)
{
    KRFormatContextInternal *fci = kr_fci(s);
    if (s->oformat && s->oformat->deinit && fci->initialized)
        s->oformat->deinit(s);
    fci->initialized = 0;
    fci->streams_initialized = 0;
}

// Fills in what the stream leaves unset (time base, block alignment, codec tag) and refuses what
// the format cannot hold. nb_type is shared by the calls for all streams of one context, which is
// how a second stream of the same type is noticed.
int check_stream(NXFormatContext *s, NXStream *st, unsigned nb_type[NXMEDIA_TYPE_NB])
{
    const NXOutputFormat *of = s->oformat;
    NXCodecParameters *par = st->codecpar;
    KRStreamInternal *sti = kr_sti(st);

    if (!st->time_base.num) {
        // Audio counts samples; everything else 90 kHz ticks.
        if (par->codec_type == NXMEDIA_TYPE_AUDIO && par->sample_rate)
            kr_set_pts_info(st, 64, 1, static_cast<unsigned>(par->sample_rate));
        else
            kr_set_pts_info(st, 33, 1, 90000);
    }

    switch (par->codec_type) {
    case NXMEDIA_TYPE_AUDIO:
        if (par->sample_rate <= 0) {
            nx_log(s, NX_LOG_ERROR, "sample rate not set\n");
            return NXERROR(EINVAL);
        }
        // Bytes for one sample across all channels: 2 channels of 16 bits give 32 >> 3 = 4.
        if (!par->block_align)
            par->block_align = (par->ch_layout.nb_channels * nx_bits_per_sample(par->codec_id)) >> 3;
        break;
    case NXMEDIA_TYPE_VIDEO:
        // A cover is kept as its bytes: where its header is damaged and
        // states no size, a stream copy still holds it whole.
        if ((par->width <= 0 || par->height <= 0) && !(of->flags & NXFMT_NODIMENSIONS) &&
            st->disposition != NX_DISPOSITION_ATTACHED_PIC) {
            nx_log(s, NX_LOG_ERROR, "dimensions not set\n");
            return NXERROR(EINVAL);
        }
        // Cross multiplication finds equal ratios without rounding, in 64 bits so that the
        // products fit. Ratios that differ are still accepted within 0.4 percent: 16/15 against
        // 1067/1000 differs by about 0.0003, where 0.0043 is allowed.
        if (static_cast<int64_t>(st->sample_aspect_ratio.num) * par->sample_aspect_ratio.den !=
                static_cast<int64_t>(par->sample_aspect_ratio.num) * st->sample_aspect_ratio.den &&
            std::fabs(q2d(st->sample_aspect_ratio) - q2d(par->sample_aspect_ratio)) >
                0.004 * q2d(st->sample_aspect_ratio)) {
            // A zero numerator or denominator means that side states no ratio, so there is nothing
            // to contradict. This also discards the infinities or NaNs that a zero denominator
            // brings into the comparison above.
            if (st->sample_aspect_ratio.num != 0 && st->sample_aspect_ratio.den != 0 &&
                par->sample_aspect_ratio.num != 0 && par->sample_aspect_ratio.den != 0) {
                nx_log(s, NX_LOG_ERROR,
                       "Aspect ratio mismatch between muxer (%d/%d) and encoder layer (%d/%d)\n",
                       st->sample_aspect_ratio.num, st->sample_aspect_ratio.den,
                       par->sample_aspect_ratio.num, par->sample_aspect_ratio.den);
                return NXERROR(EINVAL);
            }
        }
        break;
    default:
        break;
    }

    if (of->flags_internal & (KR_FMT_FLAG_MAX_ONE_OF_EACH | KR_FMT_FLAG_ONLY_DEFAULT_CODECS)) {
        const NXMediaType type = par->codec_type;
        NXCodecID default_codec_id = NX_CODEC_ID_NONE;
        unsigned nb = 0;
        // Other types, attachments among them, keep default_codec_id at NONE and are refused below
        // when either flag is set. Data streams are counted but also have no default codec, so
        // they are refused as well.
        if (type == NXMEDIA_TYPE_VIDEO || type == NXMEDIA_TYPE_AUDIO ||
            type == NXMEDIA_TYPE_DATA || type == NXMEDIA_TYPE_SUBTITLE) {
            nb = ++nb_type[type];
            default_codec_id = type == NXMEDIA_TYPE_VIDEO   ? of->video_codec
                               : type == NXMEDIA_TYPE_AUDIO ? of->audio_codec
                               : type == NXMEDIA_TYPE_SUBTITLE ? of->subtitle_codec
                                                               : NX_CODEC_ID_NONE;
        }
        const char *type_str = nx_get_media_type_string(type);
        if ((of->flags_internal & KR_FMT_FLAG_ONLY_DEFAULT_CODECS) &&
            default_codec_id != NX_CODEC_ID_NONE && par->codec_id != default_codec_id) {
            nx_log(s, NX_LOG_ERROR, "%s muxer supports only codec %s for type %s\n", of->name,
                   nx_codec_name(default_codec_id), type_str ? type_str : "unknown");
            return NXERROR(EINVAL);
        }
        if (default_codec_id == NX_CODEC_ID_NONE ||
            ((of->flags_internal & KR_FMT_FLAG_MAX_ONE_OF_EACH) && nb > 1)) {
            nx_log(s, NX_LOG_ERROR, "%s muxer does not support %s stream of type %s\n", of->name,
                   default_codec_id == NX_CODEC_ID_NONE ? "any" : "more than one",
                   type_str ? type_str : "unknown");
            return NXERROR(EINVAL);
        }
    }

    // The reorder and intra-only marks come from the codec alone. prepare_input_packet later uses
    // is_intra_only to flag every packet of such a stream as a key packet.
    const NXCodecDescriptor *desc = nx_codec_descriptor_by_id(par->codec_id);
    if (desc && (desc->props & NX_CODEC_PROP_REORDER))
        sti->reorder = 1;
    sti->is_intra_only = kr_is_intra_only(par->codec_id);

    // Formats without tag tables leave the caller's tag as it is. With tables, a tag set by the
    // caller is validated, and a tag of 0 is replaced by the table's own, which may itself be 0.
    if (of->codec_tag) {
        const unsigned table_tag = nx_codec_get_tag(of->codec_tag, par->codec_id);
        if (par->codec_tag && par->codec_id == NX_CODEC_ID_RAWVIDEO &&
            (table_tag == 0 || table_tag == static_cast<unsigned>(NXMKTAG('r', 'a', 'w', ' '))) &&
            !validate_codec_tag(s, st)) {
            // A pixel-format tag of raw video that these tables cannot store.
            par->codec_tag = 0;
        }
        if (par->codec_tag) {
            if (!validate_codec_tag(s, st)) {
                char tagbuf[NX_FOURCC_MAX_STRING_SIZE], otagbuf[NX_FOURCC_MAX_STRING_SIZE];
                nx_log(s, NX_LOG_ERROR, "Tag %s incompatible with output codec id '%d' (%s)\n",
                       nx_fourcc_make_string(tagbuf, par->codec_tag), par->codec_id,
                       nx_fourcc_make_string(otagbuf, table_tag));
                return NXERROR_INVALIDDATA;
            }
        } else {
            par->codec_tag = table_tag;
        }
    }
    return 0;
}

// Returns 1 when the muxer's init initialised the streams, 0 when the
// header will, or an error.
int init_muxer(NXFormatContext *s, NXDictionary **options)
{
    KRFormatContextInternal *fci = kr_fci(s);
    const NXOutputFormat *of = s->oformat;
    NXDictionary *tmp = nullptr;
    // Starts at zero for each initialisation, so the per-type limits cover this context's streams
    // only.
    unsigned nb_type[NXMEDIA_TYPE_NB] = {};
    int ret = 0;

    auto fail = [&](int err) {
        nx_dict_free(&tmp);
        return err;
    };

    // The work is done on a copy, so the caller's dictionary stays untouched if the options or
    // streams are refused. It is replaced by what the copy holds only after those checks.
    if (options && (ret = nx_dict_copy(&tmp, *options, 0)) < 0)
        return fail(ret);
    if ((ret = nx_opt_set_dict(s, &tmp)) < 0)
        return fail(ret);
    // The first field of private data is its class pointer. Comparing it with the format's class
    // keeps options from being applied to data laid out for something else.
    if (s->priv_data && of->priv_class &&
        *static_cast<const NXClass **>(s->priv_data) == of->priv_class &&
        (ret = nx_opt_set_dict2(s->priv_data, &tmp, NX_OPT_SEARCH_CHILDREN)) < 0)
        return fail(ret);

    if (!s->url && !(s->url = nx_strdup("")))
        return fail(NXERROR(ENOMEM));

    if (s->nb_streams == 0 && !(of->flags & NXFMT_NOSTREAMS)) {
        nx_log(s, NX_LOG_ERROR, "No streams to mux were specified\n");
        return fail(NXERROR(EINVAL));
    }

    // Counted again from zero here, since the number decides the default interleaving just below
    // and later tells the interleaver when every stream is accounted for.
    fci->nb_interleaved_streams = 0;
    for (unsigned i = 0; i < s->nb_streams; i++) {
        NXStream *st = s->streams[i];
        if ((ret = check_stream(s, st, nb_type)) < 0)
            return fail(ret);
        if (interleaved_stream(st->codecpar))
            fci->nb_interleaved_streams++;
    }
    // The muxer's own interleaving wins. Otherwise, with at most one interleaved stream there is
    // nothing to order, so packets pass straight through without waiting in a queue.
    fci->interleave_packet = of->interleave_packet;
    if (!fci->interleave_packet)
        fci->interleave_packet = fci->nb_interleaved_streams > 1 ? kr_interleave_packet_per_dts
                                                                 : kr_interleave_packet_passthrough;

    // Private data is normally made by nx_format_alloc_output_context. A context that arrives
    // without it gets it here, and then the options that could not be applied above. The class
    // pointer has to be stored before the defaults are set, because the option calls work from it.
    if (!s->priv_data && of->priv_data_size > 0) {
        s->priv_data = nx_mallocz(static_cast<size_t>(of->priv_data_size));
        if (!s->priv_data)
            return fail(NXERROR(ENOMEM));
        if (of->priv_class) {
            *static_cast<const NXClass **>(s->priv_data) = of->priv_class;
            nx_opt_set_defaults(s->priv_data);
            if ((ret = nx_opt_set_dict2(s->priv_data, &tmp, NX_OPT_SEARCH_CHILDREN)) < 0)
                return fail(ret);
        }
    }

    if (!(s->flags & NXFMT_FLAG_BITEXACT))
        nx_dict_set(&s->metadata, "encoder", KR_LIBNXFORMAT_IDENT, 0);
    else
        nx_dict_set(&s->metadata, "encoder", nullptr, 0);
    const NXDictionaryEntry *e;
    // Each search starts again from the beginning, so the loop ends only because setting a null
    // value deletes the entry just found.
    while ((e = nx_dict_get(s->metadata, "encoder-", nullptr, NX_DICT_IGNORE_SUFFIX)))
        nx_dict_set(&s->metadata, e->key, nullptr, 0);

    if (options) {
        nx_dict_free(options);
        *options = tmp;
        tmp = nullptr;
    }
    nx_dict_free(&tmp);

    // From the muxer's init, 0 means the streams are ready, which becomes 1 for the caller, while
    // a positive value leaves them to the header and becomes 0. The comparison with 0 makes this
    // swap.
    if (of->init) {
        if ((ret = of->init(s)) < 0) {
            if (of->deinit)
                of->deinit(s);
            return ret;
        }
        return ret == 0;
    }
    return 0;
}

// Must run once the time bases are final, since the denominators are built from them. That is
// after the muxer's init if it set up the streams, and otherwise after write_header.
int init_pts(NXFormatContext *s)
{
    KRFormatContextInternal *fci = kr_fci(s);

    for (unsigned i = 0; i < s->nb_streams; i++) {
        NXStream *st = s->streams[i];
        int64_t den = NX_NOPTS_VALUE;
        switch (st->codecpar->codec_type) {
        case NXMEDIA_TYPE_AUDIO:
            // compute_muxer_pkt_fields adds time_base.den * samples to a fraction with this
            // denominator, which gives samples converted to ticks. For 1024 samples at 48000 Hz in
            // 1/90000 that is 92160000 / 48000 = 1920.
            den = static_cast<int64_t>(st->time_base.num) * st->codecpar->sample_rate;
            break;
        case NXMEDIA_TYPE_VIDEO:
            // The video step added for each packet equals this denominator, so the predicted time
            // moves on by exactly one tick per packet.
            den = static_cast<int64_t>(st->time_base.num) * st->time_base.den;
            break;
        default:
            break;
        }
        if (den != NX_NOPTS_VALUE) {
            // A zero or negative time base or sample rate would break the division in the fraction
            // code, so it stops here as invalid data.
            if (den <= 0)
                return NXERROR_INVALIDDATA;
            frac_init(&kr_sti(st)->priv_pts, 0, 0, den);
        }
    }

    fci->avoid_negative_ts_status = KR_AVOID_NEG_TS_UNKNOWN;
    // A negative setting means automatic: formats that accept negative timestamps, or have none,
    // get no shifting, and others are shifted to start at or above their lowest allowed time. The
    // status otherwise stays unknown until the first packet with a timestamp fixes the offset.
    if (s->avoid_negative_ts < 0) {
        if (s->oformat->flags & (NXFMT_TS_NEGATIVE | NXFMT_NOTIMESTAMPS)) {
            s->avoid_negative_ts = NXFMT_AVOID_NEG_TS_DISABLED;
            fci->avoid_negative_ts_status = KR_AVOID_NEG_TS_DISABLED;
        } else {
            s->avoid_negative_ts = NXFMT_AVOID_NEG_TS_MAKE_NON_NEGATIVE;
        }
    } else if (s->avoid_negative_ts == NXFMT_AVOID_NEG_TS_DISABLED) {
        fci->avoid_negative_ts_status = KR_AVOID_NEG_TS_DISABLED;
    }
    // The streams are as the muxer set them up: the interleaving counts
    // start from them.
    il_recount(s);
    return 0;
}

void flush_if_needed(NXFormatContext *s)
{
    // Nothing is flushed once the I/O context holds an error. A flush_packets of 1, or the flag,
    // flushes at once. Another nonzero value only marks a point where the output may flush, and 0
    // does neither.
    if (s->pb && s->pb->error >= 0) {
        if (s->flush_packets == 1 || (s->flags & NXFMT_FLAG_FLUSH_PACKETS))
            nxio_flush(s->pb);
        else if (s->flush_packets && !(s->oformat->flags & NXFMT_NOFILE))
            nxio_write_marker(s->pb, NX_NOPTS_VALUE, NXIO_DATA_MARKER_FLUSH_POINT);
    }
}

// Completes pts and dts, refuses times that go backwards, and moves the stream's predicted clock
// on for the next packet. guess_pkt_duration must have run first, since the reorder step
// extrapolates with the duration.
int compute_muxer_pkt_fields(NXFormatContext *s, NXStream *st, NXPacket *pkt)
{
    KRStreamInternal *sti = kr_sti(st);
    const int delay = st->codecpar->video_delay;
    // Shared by all contexts in the process, so the warning about made-up timestamps appears once
    // per process and not once per file.
    static int made_up_warned;

    if (s->debug & NXFMT_DEBUG_TS)
        nx_log(s, NX_LOG_DEBUG,
               "compute_muxer_pkt_fields: pts:%s dts:%s cur_dts:%s b:%d size:%d st:%d\n",
               ts_text(pkt->pts).s, ts_text(pkt->dts).s, ts_text(sti->cur_dts).s, delay,
               pkt->size, pkt->stream_index);

    // Without reordering, packets are shown in the order they are decoded, so the decoding time
    // also serves as the presentation time.
    if (pkt->pts == NX_NOPTS_VALUE && pkt->dts != NX_NOPTS_VALUE && !delay)
        pkt->pts = pkt->dts;

    // A pts of 0 without a dts is treated as unset, like a missing one. Both then come from
    // priv_pts, which the previous packet left at its own dts plus its duration for audio, or plus
    // one tick for video.
    if ((pkt->pts == 0 || pkt->pts == NX_NOPTS_VALUE) && pkt->dts == NX_NOPTS_VALUE && !delay) {
        if (!made_up_warned) {
            nx_log(s, NX_LOG_WARNING, "Encoder did not produce proper pts, making some up.\n");
            made_up_warned = 1;
        }
        pkt->dts = pkt->pts = sti->priv_pts.val;
    }

    // Decoding times from presentation times through the reorder buffer.
    if (pkt->pts != NX_NOPTS_VALUE && pkt->dts == NX_NOPTS_VALUE && delay <= KR_MAX_REORDER_DELAY) {
        // The buffer holds delay + 1 times in rising order, and slot 0, already issued as the last
        // dts, is reused for the new pts. Empty slots are first filled backwards from the first
        // pts. With delay 2, duration 10 and pts 0, 20, 10, the sorted buffers are (-20, -10, 0),
        // (-10, 0, 20) and (0, 10, 20), so the dts values are -20, -10 and 0.
        sti->pts_buffer[0] = pkt->pts;
        for (int i = 1; i < delay + 1 && sti->pts_buffer[i] == NX_NOPTS_VALUE; i++)
            sti->pts_buffer[i] = pkt->pts + (i - delay - 1) * pkt->duration;
        // One pass is enough, as only the new entry in slot 0 can be out of place. It moves up
        // until its neighbour is not smaller, which leaves the smallest time in slot 0.
        for (int i = 0; i < delay && sti->pts_buffer[i] > sti->pts_buffer[i + 1]; i++) {
            const int64_t t = sti->pts_buffer[i];
            sti->pts_buffer[i] = sti->pts_buffer[i + 1];
            sti->pts_buffer[i + 1] = t;
        }
        pkt->dts = sti->pts_buffer[0];
    }

    // A repeated dts is refused even when it is 0.
    const NXMediaType type = st->codecpar->codec_type;
    // Equal times are allowed only for subtitles, data and formats flagged as non-strict; going
    // backwards is refused for all. A missing dts compares below every real time, so it too fails
    // here once the stream has had a dts. write_packet_common disregards this error for formats
    // without timestamps.
    if (sti->cur_dts != NX_NOPTS_VALUE &&
        ((!(s->oformat->flags & NXFMT_TS_NONSTRICT) && type != NXMEDIA_TYPE_SUBTITLE &&
          type != NXMEDIA_TYPE_DATA && sti->cur_dts >= pkt->dts) ||
         sti->cur_dts > pkt->dts)) {
        nx_log(s, NX_LOG_ERROR,
               "Application provided invalid, non monotonically increasing dts to muxer in "
               "stream %d: %s >= %s\n",
               st->index, ts_text(sti->cur_dts).s, ts_text(pkt->dts).s);
        return NXERROR(EINVAL);
    }
    if (pkt->dts != NX_NOPTS_VALUE && pkt->pts != NX_NOPTS_VALUE && pkt->pts < pkt->dts) {
        nx_log(s, NX_LOG_ERROR, "pts (%s) < dts (%s) in stream %d\n", ts_text(pkt->pts).s,
               ts_text(pkt->dts).s, st->index);
        return NXERROR(EINVAL);
    }

    if (s->debug & NXFMT_DEBUG_TS)
        nx_log(s, NX_LOG_DEBUG, "nx_write_frame: pts2:%s dts2:%s\n", ts_text(pkt->pts).s,
               ts_text(pkt->dts).s);

    // The clock is set to the real dts before the step is added, but the fraction in num is kept,
    // so rounding stays even across packets.
    sti->cur_dts = pkt->dts;
    sti->priv_pts.val = pkt->dts;

    if (type == NXMEDIA_TYPE_AUDIO) {
        // An uncoded packet's data is not media but one pointer to a frame, so its sample count is
        // read from the frame itself.
        const int frame_size = (pkt->flags & KR_PKT_FLAG_UNCODED_FRAME)
                                   ? (*reinterpret_cast<NXFrame **>(pkt->data))->nb_samples
                                   : nx_frame_duration(st->codecpar, pkt->size);
        // An empty packet does not advance a clock that is still in its initial state, with value
        // 0 and the fraction at the half unit frac_init gave it. A negative frame size is skipped.
        if (frame_size >= 0 && (pkt->size || sti->priv_pts.num != sti->priv_pts.den >> 1 ||
                                sti->priv_pts.val))
            frac_add(&sti->priv_pts, static_cast<int64_t>(st->time_base.den) * frame_size);
    } else if (type == NXMEDIA_TYPE_VIDEO) {
        frac_add(&sti->priv_pts, static_cast<int64_t>(st->time_base.den) * st->time_base.num);
    }
    return 0;
}

// Chooses one time shift for the whole output at the first packet with a usable timestamp, then
// applies it to each packet. The shift is the same length of time for every stream, so they stay
// in step with each other.
void handle_avoid_negative_ts(NXFormatContext *s, NXStream *st, NXPacket *pkt)
{
    KRFormatContextInternal *fci = kr_fci(s);
    KRStreamInternal *sti = kr_sti(st);
    const int use_pts = fci->avoid_negative_ts_use_pts;

    if (fci->avoid_negative_ts_status == KR_AVOID_NEG_TS_DISABLED)
        return;

    if (fci->avoid_negative_ts_status == KR_AVOID_NEG_TS_UNKNOWN) {
        int64_t ts = use_pts ? pkt->pts : pkt->dts;
        NXRational tb = st->time_base;
        // The status stays unknown and the packet goes out unshifted; the next packet with a
        // timestamp decides instead.
        if (ts == NX_NOPTS_VALUE)
            return;
        // Times are measured from the lowest one the stream may carry, so a stream that allows
        // some negative time is shifted only for what lies below that.
        ts -= sti->lowest_ts_allowed;

        // Queued packets may start earlier than this one.
        for (const KRPacketListEntry *e = fci->packet_buffer.head; e; e = e->next) {
            const NXStream *st2 = s->streams[e->pkt.stream_index];
            const NXRational cmp_tb = st2->time_base;
            int64_t cmp_ts = use_pts ? e->pkt.pts : e->pkt.dts;
            if (cmp_ts == NX_NOPTS_VALUE)
                continue;
            cmp_ts -= kr_sti(st2)->lowest_ts_allowed;
            // write_packet has already added the output offset to the packet in hand, but queued
            // packets do not have it yet. It is added here so that both are compared on the same
            // time line.
            if (s->output_ts_offset)
                cmp_ts += nx_rescale_q(s->output_ts_offset, TIME_BASE_Q, cmp_tb);
            if (nx_compare_ts(cmp_ts, cmp_tb, ts, tb) < 0) {
                ts = cmp_ts;
                tb = cmp_tb;
            }
        }

        // Positive starts are moved only when the start has to be exactly zero. Rounding up keeps
        // the earliest packet from falling just below the limit: -1024 in 1/48000 becomes a shift
        // of 1920 in 1/90000, and of 22, not 21, in 1/1000.
        if (ts < 0 || (ts > 0 && s->avoid_negative_ts == NXFMT_AVOID_NEG_TS_MAKE_ZERO)) {
            for (unsigned i = 0; i < s->nb_streams; i++) {
                NXStream *st2 = s->streams[i];
                kr_sti(st2)->mux_ts_offset =
                    nx_rescale_q_rnd(-ts, tb, st2->time_base, NX_ROUND_UP);
            }
        }
        // Settled even when no shift was needed, so later packets cannot alter the offset halfway
        // through the output.
        fci->avoid_negative_ts_status = KR_AVOID_NEG_TS_KNOWN;
    }

    if (pkt->dts != NX_NOPTS_VALUE)
        pkt->dts += sti->mux_ts_offset;
    if (pkt->pts != NX_NOPTS_VALUE)
        pkt->pts += sti->mux_ts_offset;

    // The offset is fixed by now, so a later packet that still lies too low only causes a warning
    // and is written as it is.
    if (use_pts) {
        if (pkt->pts != NX_NOPTS_VALUE && pkt->pts < sti->lowest_ts_allowed)
            nx_log(s, NX_LOG_WARNING,
                   "failed to avoid negative pts %s in stream %d.\n"
                   "Try -avoid_negative_ts 1 as a possible workaround.\n",
                   ts_text(pkt->pts).s, pkt->stream_index);
    } else if (pkt->dts != NX_NOPTS_VALUE && pkt->dts < sti->lowest_ts_allowed) {
        nx_log(s, NX_LOG_WARNING,
               "Packets poorly interleaved, failed to avoid negative timestamp %s in stream "
               "%d.\nTry -max_interleave_delta 0 as a possible workaround.\n",
               ts_text(pkt->dts).s, pkt->stream_index);
    }
}

// Hands one packet to the muxer.
int write_packet(NXFormatContext *s, NXPacket *pkt)
{
    NXStream *st = s->streams[pkt->stream_index];
    int ret;

    KRStreamInternal *sti = kr_sti(st);
    // Taken before the offsets below are added, so written_end stays in the caller's times.
    // kr_interleave_kept_ends compares it with queued packets, which have not been shifted either.
    const int64_t end = kr_packet_shown_end(pkt, pkt->duration);
    // No end is NX_NOPTS_VALUE, below every end.
    if (end > sti->written_end)
        sti->written_end = end;

    if (s->output_ts_offset) {
        const int64_t offset = nx_rescale_q(s->output_ts_offset, TIME_BASE_Q, st->time_base);
        if (pkt->dts != NX_NOPTS_VALUE)
            pkt->dts += offset;
        if (pkt->pts != NX_NOPTS_VALUE)
            pkt->pts += offset;
    }
    // Has to follow the output offset, as the shift is worked out from times that already include
    // it.
    handle_avoid_negative_ts(s, st, pkt);

    if (pkt->flags & KR_PKT_FLAG_UNCODED_FRAME) {
        nx_assert0(pkt->size == sizeof(NXFrame *));
        auto **frame = reinterpret_cast<NXFrame **>(pkt->data);
        ret = s->oformat->write_uncoded_frame(s, pkt->stream_index, frame, 0);
    } else {
        ret = s->oformat->write_packet(s, pkt);
    }

    // Writes through the I/O context can fail without the muxer's callback reporting it, so its
    // stored error is checked after the write and again after the flush. Only packets that pass
    // both are counted in nb_frames.
    if (s->pb && ret >= 0) {
        if (s->pb->error < 0) {
            ret = s->pb->error;
        } else {
            flush_if_needed(s);
            if (s->pb->error < 0)
                ret = s->pb->error;
        }
    }
    if (ret >= 0)
        st->nb_frames++;
    return ret;
}

int prepare_input_packet(NXFormatContext *s, NXPacket *pkt)
{
    // Checked before anything else because the index is used to reach the stream from here on.
    if (pkt->stream_index < 0 || pkt->stream_index >= static_cast<int>(s->nb_streams)) {
        nx_log(s, NX_LOG_ERROR, "Invalid packet stream index: %d\n", pkt->stream_index);
        return NXERROR(EINVAL);
    }
    NXStream *st = s->streams[pkt->stream_index];
    if (st->codecpar->codec_type == NXMEDIA_TYPE_ATTACHMENT) {
        nx_log(s, NX_LOG_ERROR, "Received a packet for an attachment stream.\n");
        return NXERROR(EINVAL);
    }
    if (kr_sti(st)->is_intra_only)
        pkt->flags |= NX_PKT_FLAG_KEY;
    if (!pkt->data && !pkt->side_data_elems) {
        // An empty packet ends the stream for bitstream filters; give it an
        // empty payload so that it does not.
        nx_buffer_unref(&pkt->buf);
        return nx_packet_make_refcounted(pkt);
    }
    return 0;
}

// Lets the muxer look at packets until it answers 1; after a 0 it is asked again with the next
// packet. Any result but an error is reported as 1, so callers need only test for a negative
// value.
int check_bitstream(NXFormatContext *s, NXStream *st, NXPacket *pkt)
{
    KRStreamInternal *sti = kr_sti(st);
    if (!(s->flags & NXFMT_FLAG_AUTO_BSF))
        return 1;
    if (s->oformat->check_bitstream && !sti->bitstream_checked) {
        const int ret = s->oformat->check_bitstream(s, st, pkt);
        if (ret < 0)
            return ret;
        if (ret == 1)
            sti->bitstream_checked = 1;
    }
    return 1;
}

void guess_pkt_duration(NXFormatContext *s, NXStream *st, NXPacket *pkt)
{
    // Negative durations are reset and then guessed, except for subtitles, which keep theirs. Only
    // a duration of exactly 0 is guessed.
    if (pkt->duration < 0 && st->codecpar->codec_type != NXMEDIA_TYPE_SUBTITLE) {
        nx_log(s, NX_LOG_WARNING, "Packet with invalid duration %" PRId64 " in stream %d\n",
               pkt->duration, pkt->stream_index);
        pkt->duration = 0;
    }
    if (!pkt->duration)
        pkt->duration = kr_guess_packet_duration(st, pkt);
}

// Offers the packet once, then keeps asking for output until the interleaver has none. After the
// first round pkt is only an empty slot that receives the next packet to write, so one call may
// write no packets or many. A failed write stops the loop and leaves the rest queued.
int interleaved_write_packet(NXFormatContext *s, NXPacket *pkt, int flush, int has_packet)
{
    KRFormatContextInternal *fci = kr_fci(s);
    for (;;) {
        int ret = fci->interleave_packet(s, pkt, flush, has_packet);
        if (ret <= 0)
            return ret;
        has_packet = 0;
        ret = write_packet(s, pkt);
        nx_packet_clear(pkt);
        if (ret < 0)
            return ret;
    }
}

int write_packet_common(NXFormatContext *s, NXStream *st, NXPacket *pkt, int interleaved)
{
    KRFormatContextInternal *fci = kr_fci(s);

    if (s->debug & NXFMT_DEBUG_TS)
        nx_log(s, NX_LOG_DEBUG, "%s size:%d dts:%s pts:%s\n", "write_packet_common", pkt->size,
               ts_text(pkt->dts).s, ts_text(pkt->pts).s);

    guess_pkt_duration(s, st, pkt);

    // Warns once per context. Formats without timestamps, and cover pictures that are not timed
    // thumbnails, may leave their times unset.
    if (!fci->missing_ts_warning && !(s->oformat->flags & NXFMT_NOTIMESTAMPS) &&
        (!(st->disposition & NX_DISPOSITION_ATTACHED_PIC) ||
         (st->disposition & NX_DISPOSITION_TIMED_THUMBNAILS)) &&
        (pkt->pts == NX_NOPTS_VALUE || pkt->dts == NX_NOPTS_VALUE)) {
        nx_log(s, NX_LOG_WARNING,
               "Timestamps are unset in a packet for stream %d. This is deprecated and will stop "
               "working in the future. Fix your code to set the timestamps properly\n",
               st->index);
        fci->missing_ts_warning = 1;
    }

    const int ret = compute_muxer_pkt_fields(s, st, pkt);
    // Formats without timestamps ignore the timestamp check, so a missing or repeated time does
    // not stop them.
    if (ret < 0 && !(s->oformat->flags & NXFMT_NOTIMESTAMPS))
        return ret;

    if (interleaved) {
        // The queue is ordered by dts, so a packet without one has no place in it.
        if (pkt->dts == NX_NOPTS_VALUE && !(s->oformat->flags & NXFMT_NOTIMESTAMPS))
            return NXERROR(EINVAL);
        return interleaved_write_packet(s, pkt, 0, 1);
    }
    return write_packet(s, pkt);
}

// One packet in may yield none, one or several out, all received into the same pkt. Needing more
// input and having reached the end both count as success. After an error the packet may still hold
// data, and the callers clear it.
int write_packets_from_bsfs(NXFormatContext *s, NXStream *st, NXPacket *pkt, int interleaved)
{
    NXBSFContext *bsfc = kr_sti(st)->bsfc;
    int ret = nx_bsf_send_packet(bsfc, pkt);
    if (ret < 0) {
        nx_log(s, NX_LOG_ERROR, "Failed to send packet to filter %s for stream %d\n",
               bsfc->filter->name, st->index);
        return ret;
    }

    do {
        ret = nx_bsf_receive_packet(bsfc, pkt);
        if (ret < 0) {
            if (ret == NXERROR(EAGAIN) || ret == NXERROR_EOF)
                return 0;
            nx_log(s, NX_LOG_ERROR,
                   "Error applying bitstream filters to an output packet for stream #%d: %s\n",
                   st->index, nx_err2str(ret));
            return ret;
        }
        // A filter may output in a time base of its own, while everything after this point expects
        // the stream's.
        nx_packet_rescale_ts(pkt, bsfc->time_base_out, st->time_base);
        ret = write_packet_common(s, st, pkt, interleaved);
        // Interleaved writing already took the packet.
        if (ret >= 0 && !interleaved)
            nx_packet_clear(pkt);
    } while (ret >= 0);
    return ret;
}

int write_packets_common(NXFormatContext *s, NXPacket *pkt, int interleaved)
{
    int ret = prepare_input_packet(s, pkt);
    if (ret < 0)
        return ret;
    NXStream *st = s->streams[pkt->stream_index];
    ret = check_bitstream(s, st, pkt);
    if (ret < 0)
        return ret;
    // Read after check_bitstream, so a filter attached during the check already receives the
    // packet that prompted it.
    if (kr_sti(st)->bsfc)
        return write_packets_from_bsfs(s, st, pkt, interleaved);
    return write_packet_common(s, st, pkt, interleaved);
}

// Runs when the last reference to an uncoded packet's buffer goes. It frees the frame the slot
// points to, then the slot itself.
void uncoded_frame_free(void *, uint8_t *data)
{
    nx_frame_free(reinterpret_cast<NXFrame **>(data));
    nx_free(data);
}

// Owns the frame from the moment it is called and frees it on each failure. On success a small
// reference-counted buffer holds only the pointer, so the frame travels through the ordinary
// packet path. A null frame leaves pkt null, which the write calls take as a flush.
int write_uncoded_frame_internal(NXFormatContext *s, int stream_index, NXFrame *frame,
                                 int interleaved)
{
    NXPacket *pkt = nullptr;

    if (!s->oformat->write_uncoded_frame) {
        nx_frame_free(&frame);
        return NXERROR(ENOSYS);
    }
    if (frame) {
        pkt = kr_fci(s)->parse_pkt;
        const size_t bufsize = sizeof(frame) + NX_INPUT_BUFFER_PADDING_SIZE;
        auto *framep = static_cast<NXFrame **>(nx_mallocz(bufsize));
        if (!framep) {
            nx_frame_free(&frame);
            return NXERROR(ENOMEM);
        }
        // Once the buffer exists, its release callback owns both slot and frame. Before that, the
        // failure path has to free them separately.
        pkt->buf = nx_buffer_create(reinterpret_cast<uint8_t *>(framep), bufsize,
                                    uncoded_frame_free, nullptr, 0);
        if (!pkt->buf) {
            nx_free(framep);
            nx_frame_free(&frame);
            return NXERROR(ENOMEM);
        }
        *framep = frame;
        pkt->data = reinterpret_cast<uint8_t *>(framep);
        // The size is that of one pointer, without the padding, and write_packet asserts exactly
        // this value before it reads the pointer back.
        pkt->size = sizeof(frame);
        pkt->pts = pkt->dts = frame->pts;
        pkt->duration = frame->duration;
        pkt->stream_index = stream_index;
        pkt->flags |= KR_PKT_FLAG_UNCODED_FRAME;
    }
    return interleaved ? nx_interleaved_write_frame(s, pkt) : nx_write_frame(s, pkt);
}

} // namespace

// Returns the duration in the stream's time base, or 0 when it cannot tell.
int64_t kr_guess_packet_duration(const NXStream *st, const NXPacket *pkt)
{
    switch (st->codecpar->codec_type) {
    case NXMEDIA_TYPE_VIDEO:
        // One frame lasts the inverse of the frame rate: 25 fps in a 1/90000 time base gives 3600.
        if (st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0)
            return nx_rescale_q(1, NXRational{st->avg_frame_rate.den, st->avg_frame_rate.num},
                                st->time_base);
        // Without a frame rate, a tick longer than a millisecond is taken to be one frame: 1/25
        // gives 1000 > 25, so 1. A fine time base such as 1/90000 says nothing about the frame
        // length, so the result is 0.
        return st->time_base.num * 1000LL > st->time_base.den ? 1 : 0;
    case NXMEDIA_TYPE_AUDIO: {
        const int frame_size = nx_frame_duration(st->codecpar, pkt->size);
        const int rate = st->codecpar->sample_rate;
        // A stream timed in its samples (the usual case) needs no rescale.
        if (frame_size && rate && st->time_base.num == 1 && st->time_base.den == rate)
            return frame_size;
        if (frame_size && rate)
            return nx_rescale_q(frame_size, NXRational{1, rate}, st->time_base);
        return 0;
    }
    default:
        return 0;
    }
}

// The format is taken from oformat if given, else looked up by name, else guessed from the
// filename. The output pointer is set only at the very end, so it is null after any failure, and
// the partly built context is freed.
int nx_format_alloc_output_context(NXFormatContext **avctx, const NXOutputFormat *oformat,
                                   const char *format, const char *filename)
{
    *avctx = nullptr;
    NXFormatContext *s = nxformat_alloc_context();
    if (!s)
        return NXERROR(ENOMEM);

    if (!oformat) {
        if (format) {
            oformat = nx_guess_format(format, nullptr, nullptr);
            if (!oformat) {
                nx_log(s, NX_LOG_ERROR, "Requested output format '%s' is not known.\n", format);
                nx_format_free_context(s);
                return NXERROR(EINVAL);
            }
        } else {
            oformat = nx_guess_format(nullptr, filename, nullptr);
            if (!oformat) {
                nx_log(s, NX_LOG_ERROR,
                       "Unable to choose an output format for '%s'; use a standard extension "
                       "for the filename or specify the format manually.\n",
                       filename);
                nx_format_free_context(s);
                return NXERROR(EINVAL);
            }
        }
    }

    s->oformat = oformat;
    if (oformat->priv_data_size > 0) {
        s->priv_data = nx_mallocz(static_cast<size_t>(oformat->priv_data_size));
        if (!s->priv_data) {
            nx_log(s, NX_LOG_ERROR, "Out of memory\n");
            nx_format_free_context(s);
            return NXERROR(ENOMEM);
        }
        // The class pointer goes into the first field of the zeroed block before any option call,
        // since those calls find the options through it.
        if (oformat->priv_class) {
            *static_cast<const NXClass **>(s->priv_data) = oformat->priv_class;
            nx_opt_set_defaults(s->priv_data);
        }
    }
    if (filename && !(s->url = nx_strdup(filename))) {
        nx_log(s, NX_LOG_ERROR, "Out of memory\n");
        nx_format_free_context(s);
        return NXERROR(ENOMEM);
    }
    *avctx = s;
    return 0;
}

// Optional early initialisation, which nx_format_write_header does itself if it has not been done.
// Returns 1 when the streams are already set up and 0 when that waits for the header.
int nx_format_init_output(NXFormatContext *s, NXDictionary **options)
{
    KRFormatContextInternal *fci = kr_fci(s);
    int ret = init_muxer(s, options);
    if (ret < 0)
        return ret;
    fci->initialized = 1;
    fci->streams_initialized = ret;
    if (s->oformat->init && ret) {
        if ((ret = init_pts(s)) < 0)
            return ret;
        return 1;
    }
    return 0;
}

// Returns 1 only if an earlier nx_format_init_output had already set up the streams, and 0 if this
// call did it; the state is therefore saved before anything runs.
int nx_format_write_header(NXFormatContext *s, NXDictionary **options)
{
    KRFormatContextInternal *fci = kr_fci(s);
    const int already_initialized = fci->initialized;
    const int streams_already_initialized = fci->streams_initialized;
    int ret = 0;

    if (!already_initialized)
        if ((ret = nx_format_init_output(s, options)) < 0)
            return ret;

    if (s->oformat->write_header) {
        if (!(s->oformat->flags & NXFMT_NOFILE) && s->pb)
            nxio_write_marker(s->pb, NX_NOPTS_VALUE, NXIO_DATA_MARKER_HEADER);
        ret = s->oformat->write_header(s);
        // An I/O error stored during the header counts as a failed header, even when the muxer
        // reported success. Either way the muxer is deinitialised, as no trailer will follow to do
        // it.
        if (ret >= 0 && s->pb && s->pb->error < 0)
            ret = s->pb->error;
        if (ret < 0) {
            deinit_muxer(s);
            return ret;
        }
        flush_if_needed(s);
    }
    if (!(s->oformat->flags & NXFMT_NOFILE) && s->pb)
        nxio_write_marker(s->pb, NX_NOPTS_VALUE, NXIO_DATA_MARKER_UNKNOWN);

    // Reads the current flag, not the one saved at the start. When init left the streams to the
    // header, their time bases are final only now.
    if (!fci->streams_initialized) {
        if ((ret = init_pts(s)) < 0) {
            deinit_muxer(s);
            return ret;
        }
    }
    return streams_already_initialized;
}

// Returns 1 for supported, 0 for unsupported and NXERROR_PATCHWELCOME when the format's
// description does not settle it. The sources are tried from the most exact to the least: the
// format's own callback, its tag tables, its default codecs and last its restriction flags.
int nx_format_query_codec(const NXOutputFormat *ofmt, NXCodecID codec_id, int std_compliance)
{
    if (!ofmt)
        return NXERROR_PATCHWELCOME;
    if (ofmt->query_codec)
        return ofmt->query_codec(codec_id, std_compliance);
    if (ofmt->codec_tag)
        return !!nx_codec_get_tag(ofmt->codec_tag, codec_id);
    if (codec_id != NX_CODEC_ID_NONE &&
        (codec_id == ofmt->video_codec || codec_id == ofmt->audio_codec ||
         codec_id == ofmt->subtitle_codec))
        return 1;
    if (ofmt->flags_internal & KR_FMT_FLAG_ONLY_DEFAULT_CODECS)
        return 0;
    // A format limited to one stream of each type refuses a type for which it names no default
    // codec. For a type it does name, another codec stays undecided and ends in the final return.
    if (ofmt->flags_internal & KR_FMT_FLAG_MAX_ONE_OF_EACH) {
        const NXMediaType type = nx_codec_type_of(codec_id);
        switch (type) {
        case NXMEDIA_TYPE_AUDIO:
            if (ofmt->audio_codec == NX_CODEC_ID_NONE)
                return 0;
            break;
        case NXMEDIA_TYPE_VIDEO:
            if (ofmt->video_codec == NX_CODEC_ID_NONE)
                return 0;
            break;
        case NXMEDIA_TYPE_SUBTITLE:
            if (ofmt->subtitle_codec == NX_CODEC_ID_NONE)
                return 0;
            break;
        default:
            return 0;
        }
    }
    return NXERROR_PATCHWELCOME;
}

// Writes without queueing, so the caller has to supply packets in the right order. A null packet
// asks the muxer to flush its own buffers, and 1 is returned if the format does not support that.
int nx_write_frame(NXFormatContext *s, NXPacket *in)
{
    KRFormatContextInternal *fci = kr_fci(s);
    int ret;

    if (!in) {
        if (s->oformat->flags_internal & KR_FMT_FLAG_ALLOW_FLUSH) {
            ret = s->oformat->write_packet(s, nullptr);
            flush_if_needed(s);
            if (ret >= 0 && s->pb && s->pb->error < 0)
                ret = s->pb->error;
            return ret;
        }
        return 1;
    }

    NXPacket *pkt;
    // An uncoded packet is already the core's scratch packet, so it is used directly and emptied
    // below. Others are referenced, because completing and shifting timestamps changes the packet.
    if (in->flags & KR_PKT_FLAG_UNCODED_FRAME) {
        pkt = in;
    } else {
        // The caller keeps its packet; the core writes a new reference.
        pkt = fci->pkt;
        ret = nx_packet_ref(pkt, in);
        if (ret < 0)
            return ret;
    }
    ret = write_packets_common(s, pkt, 0);
    nx_packet_clear(pkt);
    return ret;
}

// Takes over the packet's contents whether it succeeds or not: they are queued, written or
// cleared. A null packet drains the whole queue through the scratch packet.
int nx_interleaved_write_frame(NXFormatContext *s, NXPacket *pkt)
{
    if (pkt) {
        // The buffer's record, which the queue's count reads, was written
        // by the thread that read the packet: asked for while the packet's
        // times are completed.
        if (pkt->buf)
            __builtin_prefetch(pkt->buf);
        // The queue's head goes out next, most likely: what its writing
        // reads of its stream's parameters and the muxer's record of the
        // stream, and its buffer's record, asked for too (its stream's
        // records were when it became the head).
        if (const KRPacketListEntry *head = kr_fci(s)->packet_buffer.head) {
            const NXStream *head_st = s->streams[head->pkt.stream_index];
            __builtin_prefetch(head_st->codecpar);
            __builtin_prefetch(head_st->priv_data);
            if (head->pkt.buf)
                __builtin_prefetch(head->pkt.buf);
        }
        const int ret = write_packets_common(s, pkt, 1);
        if (ret < 0)
            nx_packet_clear(pkt);
        return ret;
    }
    nx_log(s, NX_LOG_TRACE, "nx_interleaved_write_frame FLUSH\n");
    return interleaved_write_packet(s, kr_fci(s)->parse_pkt, 1, 0);
}

// Drains in the order the data flows: first the filters, whose last packets still enter the queue,
// then the queue, then the trailer. A failure does not stop the later steps, so that everything is
// still released, and the first error is the one returned.
int nx_write_trailer(NXFormatContext *s)
{
    KRFormatContextInternal *fci = kr_fci(s);
    NXPacket *pkt = fci->parse_pkt;
    int ret = 0, ret1;

    for (unsigned i = 0; i < s->nb_streams; i++) {
        if (kr_sti(s->streams[i])->bsfc) {
            // The empty scratch packet ends the filter's stream.
            ret1 = write_packets_from_bsfs(s, s->streams[i], pkt, 1);
            // The same scratch packet goes to the next stream's filter, where leftover content
            // would be taken as a packet instead of the end of the stream.
            if (ret1 < 0)
                nx_packet_clear(pkt);
            if (ret >= 0)
                ret = ret1;
        }
    }
    ret1 = interleaved_write_packet(s, pkt, 1, 0);
    if (ret >= 0)
        ret = ret1;

    if (s->oformat->write_trailer) {
        if (!(s->oformat->flags & NXFMT_NOFILE) && s->pb)
            nxio_write_marker(s->pb, NX_NOPTS_VALUE, NXIO_DATA_MARKER_TRAILER);
        ret1 = s->oformat->write_trailer(s);
        if (ret >= 0)
            ret = ret1;
    }

    // Must come before the stream records and the private data are freed below, since the muxer's
    // deinit may still use them.
    deinit_muxer(s);

    if (s->pb)
        nxio_flush(s->pb);
    if (ret == 0)
        ret = s->pb ? s->pb->error : 0;
    for (unsigned i = 0; i < s->nb_streams; i++) {
        nx_freep(&s->streams[i]->priv_data);
        nx_freep(&kr_sti(s->streams[i])->index_entries);
        kr_sti(s->streams[i])->nb_index_entries = 0;
    }
    // Option values are freed while the class pointer in the private data can still be read, and
    // only then the block itself.
    if (s->oformat->priv_class && s->priv_data)
        nx_opt_free(s->priv_data);
    nx_freep(&s->priv_data);
    nx_packet_clear(fci->pkt);
    return ret;
}

int nx_write_uncoded_frame(NXFormatContext *s, int stream_index, NXFrame *frame)
{
    return write_uncoded_frame_internal(s, stream_index, frame, 0);
}

int nx_interleaved_write_uncoded_frame(NXFormatContext *s, int stream_index, NXFrame *frame)
{
    return write_uncoded_frame_internal(s, stream_index, frame, 1);
}

// Asks the muxer whether it takes uncoded frames for this stream. No frame is passed, and the
// query flag tells the callback that nothing is to be written.
int nx_write_uncoded_frame_query(NXFormatContext *s, int stream_index)
{
    nx_assert0(s->oformat);
    if (!s->oformat->write_uncoded_frame)
        return NXERROR(ENOSYS);
    return s->oformat->write_uncoded_frame(s, stream_index, nullptr,
                                           NX_WRITE_UNCODED_FRAME_QUERY);
}

int nx_get_output_timestamp(NXFormatContext *s, int stream, int64_t *dts, int64_t *wall)
{
    if (!s->oformat || !s->oformat->get_output_timestamp)
        return NXERROR(ENOSYS);
    s->oformat->get_output_timestamp(s, stream, dts, wall);
    return 0;
}

// Interleaving.

namespace {

// A stream's share of the interleaving counts while it has no packet queued.
void il_count_unqueued(KRFormatContextInternal *fci, const KRStreamInternal *sti, int sign)
{
    // An ended stream counts only as ended and no longer holds back the output, so it adds nothing
    // to the other two counts.
    if (sti->interleave_ended) {
        fci->il_ended += sti->il_counted ? sign : 0;
        return;
    }
    // A stream can count here twice: as one whose absence permits forced output, and as one that
    // may still send a packet sorting first.
    fci->il_written_around += sti->il_around ? sign : 0;
    fci->il_awaited += sti->il_awaitable ? sign : 0;
}

// A stream's share of the interleaving counts in its present state.
void il_count(KRFormatContextInternal *fci, const KRStreamInternal *sti, int sign)
{
    if (sti->last_in_packet_buffer)
        fci->il_queued += sign;
    else
        il_count_unqueued(fci, sti, sign);
}

// A stream's first packet was queued (queued) or its last left the queue.
void il_queued_changed(KRFormatContextInternal *fci, const KRStreamInternal *sti, bool queued)
{
    // Moves the stream between its two shares in one step. When an ended stream's last packet
    // leaves, il_queued falls by one and il_ended rises by one, so their sum stays the same.
    const int sign = queued ? 1 : -1;
    fci->il_queued += sign;
    il_count_unqueued(fci, sti, -sign);
}

// Rebuilds the counts and each stream's il_ marks in one pass, for use when many streams changed
// at once. Single changes go through il_queued_changed or il_count, which avoids a walk over all
// streams for every packet.
void il_recount(NXFormatContext *s)
{
    KRFormatContextInternal *fci = kr_fci(s);
    fci->il_queued = fci->il_ended = fci->il_written_around = fci->il_awaited = 0;
    fci->il_stream_visits += s->nb_streams;
    for (unsigned i = 0; i < s->nb_streams; i++) {
        NXStream *st = s->streams[i];
        const NXCodecParameters *par = st->codecpar;
        KRStreamInternal *sti = kr_sti(st);
        sti->il_counted = interleaved_stream(par);
        // A VP8 or VP9 stream with nothing queued is not written around: until it delivers or
        // ends, a long queue alone does not force output.
        sti->il_around = sti->il_counted && par->codec_id != NX_CODEC_ID_VP8 &&
                         par->codec_id != NX_CODEC_ID_VP9;
        // An attached picture is one packet, whenever it comes: nothing
        // later can sort before what is queued.
        sti->il_awaitable = !(st->disposition & NX_DISPOSITION_ATTACHED_PIC) &&
                            (par->codec_type == NXMEDIA_TYPE_AUDIO ||
                             par->codec_type == NXMEDIA_TYPE_VIDEO);
        il_count(fci, sti, 1);
    }
}

// The latest of the queued streams' last dts that are not subtitles, as
// the order allows: where the queue is in plain dts order, that of the
// last such packet in it, else looked for.
int64_t il_latest_dts(NXFormatContext *s)
{
    KRFormatContextInternal *fci = kr_fci(s);
    // With preload or chunks the queue no longer follows plain dts order, so il_latest cannot be
    // relied on and each stream's last packet is examined. INT64_MIN stands for no usable packet.
    if (!s->audio_preload && !s->max_chunk_size && !s->max_chunk_duration) {
        const KRPacketListEntry *e = fci->il_latest;
        if (!e || e->pkt.dts == NX_NOPTS_VALUE)
            return INT64_MIN;
        return nx_rescale_q(e->pkt.dts, s->streams[e->pkt.stream_index]->time_base, TIME_BASE_Q);
    }
    fci->il_stream_visits += s->nb_streams;
    int64_t latest = INT64_MIN;
    for (unsigned i = 0; i < s->nb_streams; i++) {
        const NXStream *st = s->streams[i];
        const KRPacketListEntry *last = kr_sti(st)->last_in_packet_buffer;
        if (!last || st->codecpar->codec_type == NXMEDIA_TYPE_SUBTITLE)
            continue;
        latest = std::max(latest, nx_rescale_q(last->pkt.dts, st->time_base, TIME_BASE_Q));
    }
    return latest;
}

} // namespace

// Empties pkt on every path, by moving it into the queue or clearing it on failure. compare(next,
// pkt) must be nonzero when next belongs after pkt.
int kr_interleave_add_packet(NXFormatContext *s, NXPacket *pkt,
                             int (*compare)(NXFormatContext *, const NXPacket *, const NXPacket *))
{
    KRFormatContextInternal *fci = kr_fci(s);
    NXStream *st = s->streams[pkt->stream_index];
    KRStreamInternal *sti = kr_sti(st);
    const int chunked = s->max_chunk_size || s->max_chunk_duration;

    KRPacketListEntry *this_pktl = kr_packet_list_new_entry(&fci->packet_buffer);
    if (!this_pktl) {
        nx_packet_clear(pkt);
        return NXERROR(ENOMEM);
    }
    // A queued packet outlives this call, so its data has to belong to a buffer it holds a
    // reference to.
    int ret = nx_packet_make_refcounted(pkt);
    if (ret < 0) {
        nx_free(this_pktl);
        nx_packet_clear(pkt);
        return ret;
    }
    nx_packet_init_defaults(&this_pktl->pkt);
    nx_packet_move(&this_pktl->pkt, pkt);
    pkt = &this_pktl->pkt;
    fci->interleave_queued_bytes += kr_packet_held_bytes(pkt);

    // The search starts behind the stream's own last queued packet, since its dts never go back.
    // next_point is the address of a link, so inserting at the head and in the middle take the
    // same code.
    KRPacketListEntry **next_point =
        sti->last_in_packet_buffer ? &sti->last_in_packet_buffer->next : &fci->packet_buffer.head;

    if (chunked) {
        const int64_t max = nx_rescale_q_rnd(s->max_chunk_duration, TIME_BASE_Q, st->time_base,
                                             NX_ROUND_UP);
        sti->interleaver_chunk_size += pkt->size;
        sti->interleaver_chunk_duration += pkt->duration;
        // Once either limit is passed, this packet starts a new chunk. A maximum of 0 turns that
        // limit off.
        if ((s->max_chunk_size && sti->interleaver_chunk_size > s->max_chunk_size) ||
            (max && sti->interleaver_chunk_duration > max)) {
            sti->interleaver_chunk_size = 0;
            pkt->flags |= KR_PKT_FLAG_CHUNK_START;
            if (max && sti->interleaver_chunk_duration > max) {
                // Pulls chunk starts toward a grid of max, with video half a step away from the
                // rest. For audio with max 1000, dts 4040 and an accumulated 1010, syncto is 4000
                // and the new count is 1010 + 40 / 8 - 1000 = 15, so the next chunk begins
                // slightly sooner.
                const int64_t syncoffset = (st->codecpar->codec_type == NXMEDIA_TYPE_VIDEO) * max / 2;
                const int64_t syncto = nx_rescale(pkt->dts + syncoffset, 1, max) * max - syncoffset;
                sti->interleaver_chunk_duration += (pkt->dts - syncto) / 8 - max;
            } else {
                sti->interleaver_chunk_duration = 0;
            }
        }
    }

    bool at_end = true;
    if (*next_point) {
        // Within a chunk the packet goes directly behind the stream's previous one, without
        // comparing times, which keeps the chunk in one piece.
        if (chunked && !(pkt->flags & KR_PKT_FLAG_CHUNK_START)) {
            at_end = false;
        } else if (compare(s, &fci->packet_buffer.tail->pkt, pkt)) {
            // Walks to the first packet that sorts after this one. With chunks on, packets that do
            // not start one are stepped over, so no chunk is split. If the tail does not sort
            // after the new packet, the walk is skipped and the packet is appended.
            while (*next_point &&
                   ((chunked && !((*next_point)->pkt.flags & KR_PKT_FLAG_CHUNK_START)) ||
                    !compare(s, &(*next_point)->pkt, pkt)))
                next_point = &(*next_point)->next;
            at_end = !*next_point;
        } else {
            next_point = &fci->packet_buffer.tail->next;
        }
    }
    if (at_end)
        fci->packet_buffer.tail = this_pktl;
    this_pktl->next = *next_point;
    // Read before the next line overwrites the pointer, as the counts change only for the stream's
    // first queued packet.
    const bool first = !sti->last_in_packet_buffer;
    sti->last_in_packet_buffer = *next_point = this_pktl;
    if (first)
        il_queued_changed(fci, sti, true);
    // A stream's dts never go back, so the queue stays in order: a packet
    // put last, or past the latest that is not subtitles, is the latest.
    if (st->codecpar->codec_type != NXMEDIA_TYPE_SUBTITLE &&
        (at_end || !fci->il_latest ||
         (fci->il_latest != fci->packet_buffer.tail && !compare(s, &fci->il_latest->pkt, pkt))))
        fci->il_latest = this_pktl;
    return 0;
}

// Nonzero when next should leave after pkt. On equal times the lower stream index goes first, and
// two packets of one stream give 0, which keeps them in order of arrival.
int kr_interleave_compare_dts(NXFormatContext *s, const NXPacket *next, const NXPacket *pkt)
{
    const NXStream *st = s->streams[pkt->stream_index];
    const NXStream *st2 = s->streams[next->stream_index];
    int comp = nx_compare_ts(next->dts, st2->time_base, pkt->dts, st->time_base);

    if (s->audio_preload) {
        int64_t preload = st->codecpar->codec_type == NXMEDIA_TYPE_AUDIO;
        int64_t preload2 = st2->codecpar->codec_type == NXMEDIA_TYPE_AUDIO;
        // The preload applies only between an audio packet and one of another type, since between
        // two audio packets it would cancel out. With a preload of 500000, audio at 1.5 s is
        // compared as 1.0 s and goes before video at 1.2 s.
        if (preload != preload2) {
            preload *= s->audio_preload;
            preload2 *= s->audio_preload;
            int64_t ts = nx_rescale_q(pkt->dts, st->time_base, TIME_BASE_Q) - preload;
            int64_t ts2 = nx_rescale_q(next->dts, st2->time_base, TIME_BASE_Q) - preload2;
            // Rounding to microseconds can make different times look equal, so the difference is
            // worked out again as a cross product of the unrounded values. Unsigned arithmetic
            // wraps in a defined way, and the sign of the difference gives the order.
            if (ts == ts2) {
                const uint64_t a =
                    (static_cast<uint64_t>(pkt->dts) * st->time_base.num * 1000000 -
                     static_cast<uint64_t>(preload) * st->time_base.den) *
                    st2->time_base.den;
                const uint64_t b =
                    (static_cast<uint64_t>(next->dts) * st2->time_base.num * 1000000 -
                     static_cast<uint64_t>(preload2) * st2->time_base.den) *
                    st->time_base.den;
                ts = static_cast<int64_t>(a - b);
                ts2 = 0;
            }
            comp = (ts2 > ts) - (ts2 < ts);
        }
    }
    if (comp == 0)
        return pkt->stream_index < next->stream_index;
    return comp > 0;
}

// Queues the packet, if any, and returns 1 with the head moved into pkt once the head may leave,
// or 0 if it has to wait. interleaved_write_packet calls again until 0, so one new packet can
// release several.
int kr_interleave_packet_per_dts(NXFormatContext *s, NXPacket *pkt, int flush, int has_packet)
{
    KRFormatContextInternal *fci = kr_fci(s);
    if (has_packet) {
        const int ret = kr_interleave_add_packet(s, pkt, kr_interleave_compare_dts);
        if (ret < 0)
            return ret;
    }
    if (fci->interleave_frozen && !flush)
        return 0;

    const int stream_count = fci->il_queued;
    const int ended_count = fci->il_ended;
    // An audio or video stream that may still send a packet sorting first.
    const bool awaited = fci->il_awaited > 0;

    // Every stream either has a packet queued or will send none, so nothing can still sort before
    // the head. With three streams, two queued and one ended give 2 + 1 = 3 and the head goes out.
    if (fci->nb_interleaved_streams == stream_count + ended_count)
        flush = 1;

    // Forcing output past a stream that has only not yet delivered makes
    // the order follow the threads' timing; a caller that reports stream
    // ends has it wait, within its byte bound.
    const bool hold = awaited && fci->interleave_hold_bytes > 0 &&
                      fci->interleave_queued_bytes < fci->interleave_hold_bytes;

    // Limits how far the queue may stretch while a sparse stream stays silent. It applies only if
    // each stream without a packet has ended or may be written around. With a limit of 10000000, a
    // head at 2 s and a latest packet at 12.5 s differ by 10500000, so output is forced.
    if (s->max_interleave_delta > 0 && fci->packet_buffer.head &&
        fci->packet_buffer.head->pkt.dts != NX_NOPTS_VALUE && !flush && !hold &&
        fci->nb_interleaved_streams == stream_count + ended_count + fci->il_written_around) {
        const NXPacket *top_pkt = &fci->packet_buffer.head->pkt;
        const int64_t top_dts =
            nx_rescale_q(top_pkt->dts, s->streams[top_pkt->stream_index]->time_base, TIME_BASE_Q);
        // Times at the ends of their range saturate rather than wrap.
        const int64_t latest = il_latest_dts(s);
        const int64_t delta_dts = latest == INT64_MIN ? INT64_MIN : nx_sat_sub64(latest, top_dts);
        if (delta_dts > s->max_interleave_delta) {
            nx_log(s, NX_LOG_DEBUG,
                   "Delay between the first packet and last packet in the muxing queue is "
                   "%" PRId64 " > %" PRId64 ": forcing output\n",
                   delta_dts, s->max_interleave_delta);
            flush = 1;
        }
    }

    if (stream_count && flush) {
        KRPacketListEntry *pktl = fci->packet_buffer.head;
        NXStream *st = s->streams[pktl->pkt.stream_index];
        KRStreamInternal *sti = kr_sti(st);
        // Done before the entry is taken off the list, while pktl can still be compared and its
        // stream looked up.
        if (sti->last_in_packet_buffer == pktl) {
            sti->last_in_packet_buffer = nullptr;
            il_queued_changed(fci, sti, false);
        }
        // In plain dts order only subtitles can follow the latest packet of another type, so if it
        // was the head, nothing left in the queue can replace it.
        if (fci->il_latest == pktl)
            fci->il_latest = nullptr;
        kr_packet_list_get(&fci->packet_buffer, pkt);
        fci->interleave_queued_bytes -= kr_packet_held_bytes(pkt);
        // The next packet out is most likely the new head: its stream's
        // records, which lie far back in the caches with many streams, are
        // asked for while this one is written.
        if (const KRPacketListEntry *next = fci->packet_buffer.head) {
            const NXStream *next_st = s->streams[next->pkt.stream_index];
            __builtin_prefetch(next_st);
            __builtin_prefetch(kr_sti(next_st));
        }
        return 1;
    }
    return 0;
}

void kr_interleave_hold(NXFormatContext *s, int64_t max_bytes)
{
    // While fewer bytes than this are queued, an awaited audio or video stream is waited for even
    // past max_interleave_delta. Zero or less turns the waiting off.
    kr_fci(s)->interleave_hold_bytes = max_bytes;
}

void kr_interleave_freeze(NXFormatContext *s)
{
    // Packets are still queued after this, but only a flush takes them out, such as the one in
    // nx_write_trailer.
    kr_fci(s)->interleave_frozen = 1;
}

// Takes the stream out of those the interleaver waits for. Packets it has queued still go out in
// order, and a repeated call changes nothing. Nothing is written here; the effect shows at the
// next interleaving call.
void kr_interleave_stream_end(NXFormatContext *s, int stream_index)
{
    if (stream_index < 0 || (unsigned)stream_index >= s->nb_streams)
        return;
    KRFormatContextInternal *fci = kr_fci(s);
    KRStreamInternal *sti = kr_sti(s->streams[stream_index]);
    // The old share is removed before the state changes, because the same function computes both
    // shares from the current state. Setting the flag first would subtract the wrong counts.
    il_count(fci, sti, -1);
    sti->interleave_ended = 1;
    il_count(fci, sti, 1);
}

// Removes queued packets whose dts is at or after end, given in tb, and keeps those without a dts.
// The callback sees each packet just before it is cleared, so it must not hold on to the pointer.
void kr_interleave_drop_from(NXFormatContext *s, int64_t end, NXRational tb,
                             void (*dropped)(void *opaque, const NXPacket *pkt), void *opaque)
{
    KRFormatContextInternal *fci = kr_fci(s);
    // Each pointer that could refer to a dropped entry is reset first, then set again from the
    // packets that are kept. As the walk goes from head to tail, the last assignment for each is
    // the right one.
    for (unsigned i = 0; i < s->nb_streams; i++)
        kr_sti(s->streams[i])->last_in_packet_buffer = nullptr;
    fci->packet_buffer.tail = nullptr;
    fci->il_latest = nullptr;
    KRPacketListEntry **link = &fci->packet_buffer.head;
    while (KRPacketListEntry *e = *link) {
        NXPacket *pkt = &e->pkt;
        NXStream *st = s->streams[pkt->stream_index];
        if (pkt->dts != NX_NOPTS_VALUE && nx_compare_ts(pkt->dts, st->time_base, end, tb) >= 0) {
            if (dropped)
                dropped(opaque, pkt);
            // Subtracted while the packet still has its buffers, since its size is measured from
            // them. The link is moved past the entry before the entry is freed.
            fci->interleave_queued_bytes -= kr_packet_held_bytes(pkt);
            *link = e->next;
            nx_packet_clear(pkt);
            nx_free(e);
            continue;
        }
        kr_sti(st)->last_in_packet_buffer = e;
        fci->packet_buffer.tail = e;
        if (st->codecpar->codec_type != NXMEDIA_TYPE_SUBTITLE)
            fci->il_latest = e;
        link = &e->next;
    }
    // The streams' last packets changed: one pass over them counts again.
    il_recount(s);
}

// Fills ends, which must have room for every stream, with the latest shown end of the packets
// written or still queued, each in its stream's time base. A stream with none gets NX_NOPTS_VALUE.
void kr_interleave_kept_ends(NXFormatContext *s, int64_t *ends)
{
    for (unsigned i = 0; i < s->nb_streams; i++) {
        const KRStreamInternal *sti = kr_sti(s->streams[i]);
        ends[i] = sti->written_end;
    }
    // One pass over the queue, whatever the streams.
    for (const KRPacketListEntry *e = kr_fci(s)->packet_buffer.head; e; e = e->next) {
        const int64_t queued = kr_packet_shown_end(&e->pkt, e->pkt.duration);
        int64_t &end = ends[e->pkt.stream_index];
        if (queued != NX_NOPTS_VALUE && (end == NX_NOPTS_VALUE || queued > end))
            end = queued;
    }
}

int kr_interleave_packet_passthrough(NXFormatContext *, NXPacket *, int, int has_packet)
{
    // The packet stays in pkt, so 1 sends it on for writing at once. The loop's next call passes 0
    // and ends it, and a flush has nothing to give out.
    return has_packet;
}

// Returns the stream's earliest queued packet without taking it out, or null. The packet still
// belongs to the queue, so the pointer is good only until that entry is written or dropped.
const NXPacket *kr_interleaved_peek(NXFormatContext *s, int stream)
{
    // Spares a walk over the whole queue when the stream has nothing in it.
    if (!kr_sti(s->streams[stream])->last_in_packet_buffer)
        return nullptr;
    for (const KRPacketListEntry *e = kr_fci(s)->packet_buffer.head; e; e = e->next)
        if (e->pkt.stream_index == stream)
            return &e->pkt;
    return nullptr;
}

// Gives the stream its one bitstream filter, set up from the stream's parameters and time base as
// they are now. Returns 1 on success or an error.
int kr_stream_add_bitstream_filter(NXStream *st, const char *name, const char *args)
{
    KRStreamInternal *sti = kr_sti(st);
    NXBSFContext *bsfc = nullptr;
    nx_assert0(!sti->bsfc);

    const NXBitStreamFilter *filter = nx_bsf_find_by_name(name);
    if (!filter) {
        nx_log(nullptr, NX_LOG_ERROR, "Unknown bitstream filter '%s'\n", name);
        return NXERROR_BSF_NOT_FOUND;
    }
    int ret = nx_bsf_alloc(filter, &bsfc);
    if (ret < 0)
        return ret;

    bsfc->time_base_in = st->time_base;
    // The parameters and options have to be in place before the filter's init reads them.
    // Arguments are written as key=value pairs separated by colons, and are left unused if the
    // filter has no options.
    if ((ret = nx_codec_params_copy(bsfc->par_in, st->codecpar)) < 0 ||
        (args && bsfc->filter->priv_class &&
         (ret = nx_set_options_string(bsfc->priv_data, args, "=", ":")) < 0) ||
        (ret = nx_bsf_init(bsfc)) < 0) {
        nx_bsf_free(&bsfc);
        return ret;
    }

    // Stored only after init succeeds, so a stream never carries a half-built filter;
    // write_packets_common would otherwise start sending packets to it.
    sti->bsfc = bsfc;
    nx_log(nullptr, NX_LOG_VERBOSE, "Automatically inserted bitstream filter '%s'; args='%s'\n",
           name, args ? args : "");
    return 1;
}
