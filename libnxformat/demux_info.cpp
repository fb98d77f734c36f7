// Stream-information discovery: read and decode the first packets of an
// input until every stream's parameters, frame rate and timing are known or
// a limit is reached; the packets read stay queued for the caller.
#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "libnxcodec/bsf.h"
#include "libnxcodec/codec.h"
#include "libnxcodec/codec_desc.h"
#include "libnxcodec/codec_internal.h"
#include "libnxcodec/codec_par.h"
#include "libnxcodec/parser.h"
#include "libnxcodec/picture_header.h"
#include "libnxcodec/raw.h"
#include "libnxcodec/subtitle.h"
#include "libnxformat/demux.h"
#include "libnxformat/nxio.h"
#include "libnxformat/url.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/opt.h"

namespace {

// Time base for everything measured here: stream ticks are rescaled to it before they are compared
// with a limit, so limits and analysed times share one unit.
constexpr NXRational MICROSECONDS = {1, 1000000};
constexpr int64_t SECOND = 1000000;

// Three bounds in microseconds. The read loop picks one for the packet at hand: overall once no
// stream wants more data but reading goes on, subtitle for a subtitle stream, stream for the rest.
struct Limits {
    int64_t overall, stream, subtitle;
};

// A nonzero max_analyze_duration replaces all three bounds, whatever the format. At zero the
// format name picks the defaults: "mpegts" gives 5 s overall, 7 s per stream and 30 s for
// subtitles.
Limits analysis_limits(const NXFormatContext *ic)
{
    const int64_t d = ic->max_analyze_duration;
    if (d)
        return {d, d, d};
    Limits l = {5 * SECOND, 5 * SECOND, 30 * SECOND};
    const char *name = ic->iformat ? ic->iformat->name : "";
    if (!strcmp(name, "flv"))
        l.stream = 90 * SECOND;
    if (!strcmp(name, "mpeg") || !strcmp(name, "mpegts"))
        l.stream = 7 * SECOND;
    return l;
}

// Whether the extradata extraction filter exists and handles the codec.
bool extraction_possible(const NXStream *st)
{
    const NXBitStreamFilter *f = nx_bsf_find_by_name("extract_extradata");
    // A filter without a codec list counts as handling nothing, so a stream is not kept waiting
    // for extradata that cannot come this way. The list itself ends at NX_CODEC_ID_NONE.
    if (!f || !f->codec_ids)
        return false;
    for (const NXCodecID *id = f->codec_ids; *id != NX_CODEC_ID_NONE; id++)
        if (*id == st->codecpar->codec_id)
            return true;
    return false;
}

// Tells the read loop whether a stream still justifies reading packets. The tests run from missing
// parameters through frame rate, reordering and extradata to the first dts, and the first one
// unmet answers true. It reads counters that the loop updates after each packet, and it needs
// sti->info to exist.
bool needs_more_data(NXFormatContext *ic, NXStream *st)
{
    KRStreamInternal *sti = kr_sti(st);
    const KRStreamInfo *info = sti->info;
    const NXMediaType type = st->codecpar->codec_type;

    if (!kr_stream_params_complete(st))
        return true;

    // Number of duration measurements wanted before the frame rate is left alone. Ticks longer
    // than half a millisecond double it: 1/1000 gives 1 > 0.5 and so 40, while 1/90000 gives 1 >
    // 45, which is false, and stays at 20. The tests below are ordered by strength: a later one
    // overrides an earlier one, so an attached picture ends at 0 even when fps_probe_size is set.
    int target = 20;
    if (static_cast<double>(st->time_base.num) > 0.0005 * st->time_base.den)
        target *= 2;
    if (!kr_time_base_is_unreliable(ic, st))
        target = 0;
    if (ic->fps_probe_size >= 0)
        target = ic->fps_probe_size;
    if (st->disposition & NX_DISPOSITION_ATTACHED_PIC)
        target = 0;
    // Formats without timestamps yield no dts differences to count, so the packets' fields are
    // used instead. Two fields make a frame: 40 fields count as 20 measurements.
    const int64_t measured = (ic->iformat->flags & NXFMT_NOTIMESTAMPS)
                                 ? info->codec_info_duration_fields / 2
                                 : info->duration_count;
    // Both rates must be known to skip this wait; with either one missing, reading goes on until
    // the target is met.
    if (type == NXMEDIA_TYPE_VIDEO && !(st->r_frame_rate.num && st->avg_frame_rate.num) &&
        measured < target)
        return true;
    // Reordering seen but no decoder delay known yet: look at a few frames.
    if (info->frame_delay_evidence && measured < 2 && sti->avctx->has_b_frames == 0)
        return true;
    // Missing extradata is worth waiting for while the extraction filter has not been set up yet
    // or is still at work. Once it is marked inited without a bsf, the wait ends, otherwise such a
    // stream would hold the loop up to its limits.
    if (!sti->avctx->extradata &&
        (!sti->extract_extradata.inited || sti->extract_extradata.bsf) &&
        extraction_possible(st))
        return true;
    // Caps the wait for a first dts by packet count, so a stream that never carries one cannot
    // keep discovery going. An attached picture gets one packet.
    const int ts_probe = (st->disposition & NX_DISPOSITION_ATTACHED_PIC) ? 1 : ic->max_ts_probe;
    return sti->first_dts == NX_NOPTS_VALUE &&
           (!(ic->iformat->flags & NXFMT_NOTIMESTAMPS) ||
            sti->need_parsing == KR_STREAM_PARSE_FULL_RAW) &&
           sti->codec_info_nb_frames < ts_probe &&
           (type == NXMEDIA_TYPE_VIDEO || type == NXMEDIA_TYPE_AUDIO);
}

// Follows the run of increasing dts values that the analysed time of a
// stream may fall back on; a step back or a jump restarts it.
void track_dts_run(NXFormatContext *ic, NXStream *st, const NXPacket *pkt)
{
    KRStreamInternal *sti = kr_sti(st);
    KRStreamInfo *info = sti->info;
    // Number of packets already counted for this stream, because the read loop increments it after
    // this call. The first packet sees 0 and the second 1; both are left out of the run.
    const int n = sti->codec_info_nb_frames;
    if (pkt->dts == NX_NOPTS_VALUE || n <= 1)
        return;
    // An equal dts restarts the run as well. Clearing both ends makes the block further down open
    // a new run at the present packet.
    if (info->fps_last_dts != NX_NOPTS_VALUE && info->fps_last_dts >= pkt->dts) {
        nx_log(ic, NX_LOG_DEBUG,
               "Non-increasing DTS in stream %d: packet %d with DTS %" PRId64
               ", packet %d with DTS %" PRId64 "\n",
               st->index, info->fps_last_dts_idx, info->fps_last_dts, n, pkt->dts);
        info->fps_first_dts = info->fps_last_dts = NX_NOPTS_VALUE;
    } else if (info->fps_last_dts != NX_NOPTS_VALUE &&
               info->fps_last_dts_idx > info->fps_first_dts_idx) {
        // The gap to the new packet, divided by 1000, is compared with the average step of the
        // run, so a jump is a gap of more than about a thousand steps. With dts 0 at packet 2 and
        // 3000 at packet 3 the step is 3000: a gap of 3000000 still passes, one of 3001000
        // restarts the run. Unsigned subtraction keeps far-apart values from overflowing, and the
        // index test above rules out a division by zero.
        const uint64_t jump =
            (static_cast<uint64_t>(pkt->dts) - static_cast<uint64_t>(info->fps_last_dts)) / 1000;
        const uint64_t step =
            (static_cast<uint64_t>(info->fps_last_dts) - static_cast<uint64_t>(info->fps_first_dts)) /
            static_cast<uint64_t>(info->fps_last_dts_idx - info->fps_first_dts_idx);
        if (jump > step) {
            nx_log(ic, NX_LOG_WARNING,
                   "DTS discontinuity in stream %d: packet %d with DTS %" PRId64
                   ", packet %d with DTS %" PRId64 "\n",
                   st->index, info->fps_last_dts_idx, info->fps_last_dts, n, pkt->dts);
            info->fps_first_dts = info->fps_last_dts = NX_NOPTS_VALUE;
        }
    }
    // Reached with no start both for the first usable packet and after a restart, so the packet
    // that broke the old run becomes the start of the new one.
    if (info->fps_first_dts == NX_NOPTS_VALUE) {
        info->fps_first_dts = pkt->dts;
        info->fps_first_dts_idx = n;
    }
    info->fps_last_dts = pkt->dts;
    info->fps_last_dts_idx = n;
}

// How much of the stream discovery has seen, in microseconds.
int64_t analysed_time(const NXStream *st)
{
    const KRStreamInternal *sti = kr_sti(st);
    const KRStreamInfo *info = sti->info;
    // Takes the longer of the summed packet durations and the time implied by the frame count. The
    // dts run is consulted just when both give 0, which happens with packets that state no
    // duration in a stream without a known rate.
    int64_t t = 0;
    if (st->time_base.den > 0)
        t = nx_rescale_q(info->codec_info_duration, st->time_base, MICROSECONDS);
    // The inverted frame rate serves as a time base of one frame per tick: 50 packets at 25/1
    // become 50 ticks of 1/25 s, or 2000000 microseconds.
    if (st->avg_frame_rate.num > 0)
        t = std::max(t, nx_rescale_q(sti->codec_info_nb_frames,
                                     NXRational{st->avg_frame_rate.den, st->avg_frame_rate.num},
                                     MICROSECONDS));
    if (t == 0 && sti->codec_info_nb_frames > 30 && info->fps_first_dts != NX_NOPTS_VALUE &&
        info->fps_last_dts != NX_NOPTS_VALUE) {
        int64_t span;
        // A span too wide for 64 bits is pinned to the nearest extreme instead of wrapping, and a
        // negative result counts as no time at all.
        if (__builtin_sub_overflow(info->fps_last_dts, info->fps_first_dts, &span))
            span = info->fps_last_dts > info->fps_first_dts ? INT64_MAX : INT64_MIN;
        t = std::max<int64_t>(0, nx_rescale_q(span, st->time_base, MICROSECONDS));
    }
    return t;
}

// Adds one packet to the totals that analysed_time and finish_video work from. A packet with no
// positive duration, or one whose addition would overflow, changes neither total, so duration and
// field count keep describing the same packets.
void count_coded_duration(NXStream *st, const NXPacket *pkt)
{
    KRStreamInternal *sti = kr_sti(st);
    KRStreamInfo *info = sti->info;
    int64_t sum;
    if (pkt->duration <= 0 || __builtin_add_overflow(info->codec_info_duration, pkt->duration, &sum))
        return;
    int64_t since_start;
    // Subtitle durations can overlap, so their sum may run ahead of the real position. The total
    // is held to the distance from the stream start: with a start of 0, a pts of 1000 and a sum of
    // 5000, it becomes 1000.
    if (st->codecpar->codec_type == NXMEDIA_TYPE_SUBTITLE && pkt->pts != NX_NOPTS_VALUE &&
        st->start_time != NX_NOPTS_VALUE && pkt->pts >= st->start_time &&
        !__builtin_sub_overflow(pkt->pts, st->start_time, &since_start))
        info->codec_info_duration = std::min(since_start, sum);
    else
        info->codec_info_duration = sum;
    // Length in fields, two to a plain frame. When a parser is in use and the codec has the fields
    // property, repeat_pict decides: 1 gives the usual 2 fields, 2 gives 3. finish_video relies on
    // this unit when it halves the count.
    const bool fields = sti->parser && sti->need_parsing && sti->codec_desc &&
                        (sti->codec_desc->props & NX_CODEC_PROP_FIELDS);
    info->codec_info_duration_fields += fields ? sti->parser->repeat_pict + 1 : 2;
}

// Options for each decoder opened by the discovery code's first two opening places. They go into
// the dictionary handed in, so a caller who supplied one gets these entries in it too.
void set_decoder_options(NXFormatContext *ic, NXDictionary **opts)
{
    nx_dict_set(opts, "threads", "1", 0);
    nx_dict_set(opts, "lowres", "0", 0);
    if (ic->codec_whitelist)
        nx_dict_set(opts, "codec_whitelist", ic->codec_whitelist, 0);
}

// The caller's array has one dictionary per stream that existed at the call. A stream that
// appeared while reading has an index past its end, for instance index 2 when 2 streams existed,
// and gets null, which makes the users fall back on a dictionary of their own.
NXDictionary **stream_options(NXDictionary **options, unsigned i, unsigned nb_at_call)
{
    return options && i < nb_at_call ? &options[i] : nullptr;
}

// Gives every chapter without an end the start of the next chapter, or the
// end of the input.
int close_chapter_ends(NXFormatContext *ic)
{
    if (!ic->nb_chapters)
        return 0;
    // End of the input in microseconds, with 0 meaning unknown. An unset duration or an addition
    // that overflows both come out as unknown.
    int64_t max_time = 0;
    const int64_t start = ic->start_time == NX_NOPTS_VALUE ? 0 : ic->start_time;
    if (ic->duration > 0 && __builtin_add_overflow(ic->duration, start, &max_time))
        max_time = 0;
    if (ic->duration <= 0)
        max_time = 0;

    // A sorted array of pointers leaves the order of ic->chapters as it was, while the ends are
    // still written into the chapters themselves.
    auto *sorted =
        static_cast<NXChapter **>(nx_malloc_array(ic->nb_chapters, sizeof(NXChapter *)));
    if (!sorted)
        return NXERROR(ENOMEM);
    std::copy(ic->chapters, ic->chapters + ic->nb_chapters, sorted);
    // Starts are compared across time bases, since chapters may use different ones. Equal starts
    // are ordered by id, so the result does not depend on how the sort treats ties.
    std::sort(sorted, sorted + ic->nb_chapters, [](const NXChapter *a, const NXChapter *b) {
        const int c = nx_compare_ts(a->start, a->time_base, b->start, b->time_base);
        return c ? c < 0 : a->id < b->id;
    });
    for (unsigned i = 0; i < ic->nb_chapters; i++) {
        NXChapter *ch = sorted[i];
        if (ch->end != NX_NOPTS_VALUE)
            continue;
        // Starts from the end of the input and moves earlier if the next chapter begins first.
        // Chapters at 0, 60 and 120 s in a 200 s input that starts at 0 get the ends 60, 120 and
        // 200 s. INT64_MAX marks an end still unknown.
        int64_t end = max_time ? nx_rescale_q(max_time, MICROSECONDS, ch->time_base) : INT64_MAX;
        if (i + 1 < ic->nb_chapters) {
            const NXChapter *next = sorted[i + 1];
            const int64_t next_start = nx_rescale_q(next->start, next->time_base, ch->time_base);
            // The next start must lie strictly after this one in this chapter's own ticks. Starts
            // that coincide, also after rounding, would otherwise give a chapter of no length.
            if (next_start > ch->start && next_start < end)
                end = next_start;
        }
        // With no known end, or one before the start, the chapter closes where it begins, so end
        // is never left below start by this function.
        ch->end = (end == INT64_MAX || end < ch->start) ? ch->start : end;
    }
    nx_free(sorted);
    return 0;
}

// Copies what the decoders found back into the codec parameters, keeping
// colour properties the container stated.
int export_stream_params(NXStream *st)
{
    KRStreamInternal *sti = kr_sti(st);
    NXCodecContext *avctx = sti->avctx;
    // Snapshot of the container's parameters, taken because nx_codec_params_from_context below
    // rewrites st->codecpar. The deleter releases it on every return path.
    std::unique_ptr<NXCodecParameters, void (*)(NXCodecParameters *)> orig(
        nx_codec_params_create(), [](NXCodecParameters *p) { nx_codec_params_destroy(&p); });
    if (!orig)
        return NXERROR(ENOMEM);
    int ret = nx_codec_params_copy(orig.get(), st->codecpar);
    if (ret < 0)
        return ret;
    ret = nx_codec_params_from_context(st->codecpar, avctx);
    if (ret < 0)
        return ret;
    NXCodecParameters *par = st->codecpar;
    if (orig->color_range != 0)
        par->color_range = orig->color_range;
    // The three values are restored as a group once one of them differs from 2. A container that
    // states just the primaries therefore also brings back its own trc and space in place of what
    // the decoder reported.
    if (orig->color_primaries != 2 || orig->color_trc != 2 || orig->color_space != 2) {
        par->color_primaries = orig->color_primaries;
        par->color_trc = orig->color_trc;
        par->color_space = orig->color_space;
    }
    if (orig->chroma_location != 0)
        par->chroma_location = orig->chroma_location;

    // Rate control limits have no plain field here and travel as side data. Failing to allocate or
    // attach them is not treated as an error: the stream is still exported and 0 returned.
    if (avctx->bufsize > 0 || avctx->maxrate > 0 || avctx->minrate) {
        size_t size = 0;
        NXCPBProperties *props = nx_cpb_properties_alloc(&size);
        if (props) {
            if (avctx->bufsize > 0)
                props->buffer_size = avctx->bufsize;
            if (avctx->minrate > 0)
                props->min_bitrate = avctx->minrate;
            if (avctx->maxrate > 0)
                props->max_bitrate = avctx->maxrate;
            // A failed add leaves props with this function, which must free it. After a successful
            // add it is reached through par->coded_side_data and must not be freed here.
            if (!nx_side_data_array_add(&par->coded_side_data, &par->nb_coded_side_data,
                                        NX_PKT_DATA_CPB_PROPERTIES, props, size))
                nx_free(props);
        }
    }
    return 0;
}

void finish_audio(NXStream *st)
{
    NXCodecContext *avctx = kr_sti(st)->avctx;
    // Fills the gap in the decoder context, which export_stream_params later copies into the codec
    // parameters, so this has to run before the export. A value already present is kept.
    if (!avctx->bits_per_coded_sample)
        avctx->bits_per_coded_sample = nx_bits_per_sample(avctx->codec_id);
    // The assignment replaces the whole disposition rather than adding a flag. Service types
    // without a case leave it as the demuxer set it.
    switch (avctx->audio_service_type) {
    case 1: st->disposition = NX_DISPOSITION_CLEAN_EFFECTS; break;
    case 2: st->disposition = NX_DISPOSITION_VISUAL_IMPAIRED; break;
    case 3: st->disposition = NX_DISPOSITION_HEARING_IMPAIRED; break;
    case 5: st->disposition = NX_DISPOSITION_COMMENT; break;
    case 8: st->disposition = NX_DISPOSITION_KARAOKE; break;
    default: break;
    }
}

void finish_video(NXFormatContext *ic, NXStream *st)
{
    KRStreamInternal *sti = kr_sti(st);
    KRStreamInfo *info = sti->info;
    NXCodecContext *avctx = sti->avctx;
    const NXRational tb = st->time_base;

    // A tag is stored just when looking it up in the raw format list leads back to the same pixel
    // format. Without that round trip, a reader of the tag could end up with another format.
    if (avctx->codec_id == NX_CODEC_ID_RAWVIDEO && !avctx->codec_tag &&
        !avctx->bits_per_coded_sample) {
        const uint32_t tag = kr_raw_pix_fmt_tag(avctx->pix_fmt);
        if (kr_raw_pix_fmt_find(KR_PIX_FMT_LIST_RAW, tag) == avctx->pix_fmt)
            avctx->codec_tag = tag;
    }

    // Average rate = fields * den / (duration * 2 * num). 50 packets of 3600 ticks at 1/90000 give
    // 100 fields and 180000 ticks: 9000000 / 360000 = 25. The comparisons beforehand keep both
    // products within 64 bits, and a rate that is already known is not touched.
    if (info->codec_info_duration_fields && !st->avg_frame_rate.num &&
        info->codec_info_duration && tb.num > 0 && tb.den > 0 &&
        !(info->codec_info_duration >= INT64_MAX / tb.num / 2 ||
          info->codec_info_duration_fields >= INT64_MAX / tb.den ||
          info->codec_info_duration < 0)) {
        nx_reduce(&st->avg_frame_rate.num, &st->avg_frame_rate.den,
                  info->codec_info_duration_fields * tb.den,
                  info->codec_info_duration * 2 * tb.num, 60000);
        kr_snap_avg_frame_rate(ic, st);
    }

    if (!st->r_frame_rate.num) {
        const bool fields = sti->codec_desc && (sti->codec_desc->props & NX_CODEC_PROP_FIELDS);
        // For a codec with the fields property the rate is doubled to count fields. The test below
        // compares it with the tick rate: 25/1 fits a base of 1/90000 and is taken, but at 1/10
        // the comparison 25 <= 10 fails and the stream gets 10/1 from its time base.
        const NXRational fr = nx_mul_q(avctx->framerate, NXRational{fields ? 2 : 1, 1});
        // The codec's rate counts when one frame spans at least one tick.
        if (fr.num > 0 && fr.den > 0 &&
            static_cast<int64_t>(tb.num) * fr.num <= static_cast<int64_t>(tb.den) * fr.den)
            st->r_frame_rate = fr;
        else
            st->r_frame_rate = NXRational{tb.den, tb.num};
    }
    st->codecpar->framerate = avctx->framerate;
    // Pixel shape = display shape * height / width. A 16:9 display ratio on 720x576 gives
    // 9216/6480, which is 64:45. Both frame dimensions must be positive because the width becomes
    // a denominator.
    if (sti->display_aspect_ratio.num && sti->display_aspect_ratio.den && avctx->width > 0 &&
        avctx->height > 0)
        st->sample_aspect_ratio =
            nx_mul_q(sti->display_aspect_ratio, NXRational{avctx->height, avctx->width});
}

// An attached picture states its size in its own header: read there, it
// needs no decoder (this build may have none for it) and no packet read.
void fill_attached_picture_params(NXStream *st)
{
    NXCodecParameters *par = st->codecpar;
    const NXPacket *pic = &st->attached_pic;
    // A known width means the container or an earlier step settled the size, and it is kept.
    if (!(st->disposition & NX_DISPOSITION_ATTACHED_PIC) || par->codec_type != NXMEDIA_TYPE_VIDEO ||
        par->width || !pic->data || pic->size <= 0)
        return;
    KRPictureHeader h;
    // A header that cannot be read leaves the parameters untouched; attached_picture_damaged later
    // tells whether that was damage.
    if (kr_picture_header_parse(par->codec_id, pic->data, static_cast<size_t>(pic->size), &h) < 0)
        return;
    par->width = h.width;
    par->height = h.height;
    // A negative format stands for unset; one that is already given wins over the header's.
    if (par->format < 0)
        par->format = h.pix_fmt;
}

// An attached picture whose own header states no size: damaged, since
// probing further cannot find what the picture does not hold.
bool attached_picture_damaged(const NXStream *st)
{
    const NXPacket *pic = &st->attached_pic;
    KRPictureHeader h;
    // NXERROR_INVALIDDATA alone counts as damage. Other failures say nothing about the picture
    // itself, so they must not produce the damage message.
    return (st->disposition & NX_DISPOSITION_ATTACHED_PIC) && pic->data && pic->size > 0 &&
           kr_picture_header_parse(st->codecpar->codec_id, pic->data,
                                   static_cast<size_t>(pic->size), &h) == NXERROR_INVALIDDATA;
}

void free_info(NXStream *st)
{
    KRStreamInternal *sti = kr_sti(st);
    // duration_error hangs off info and has to go first. The null check lets this run for streams
    // that have no info.
    if (sti->info) {
        nx_freep(&sti->info->duration_error);
        nx_freep(&sti->info);
    }
}

} // namespace

// Decides whether a stream's decoder context holds what its codec type requires. needs_more_data
// and the decode loop use it as a stop condition, and the final pass uses it to report what is
// lacking. On failure errmsg, if given, points to a constant string that the caller must not free;
// on success it is left as it was.
bool kr_stream_params_complete(NXStream *st, const char **errmsg)
{
    const KRStreamInternal *sti = kr_sti(st);
    const NXCodecContext *avctx = sti->avctx;
    // Positive once a decoder has been opened for probing, 0 while untried, negative after a
    // failure. A negative value drops the demands that a decoder alone could meet, such as the
    // sample or pixel format, so that discovery does not wait for them. Without info it counts as
    // untried.
    const int found = sti->info ? sti->info->found_decoder : 0;
    const NXCodecID id = avctx->codec_id;
    auto fail = [errmsg](const char *m) {
        if (errmsg)
            *errmsg = m;
        return false;
    };

    // A stream only listed gets no packet to complete it from.
    if (sti->unreadable[0])
        return true;
    // A data stream or an attached file has no codec to find parameters of.
    if (id == NX_CODEC_ID_NONE)
        return avctx->codec_type == NXMEDIA_TYPE_DATA || avctx->codec_type == NXMEDIA_TYPE_ATTACHMENT
                   ? true
                   : fail("unknown codec");

    switch (avctx->codec_type) {
    case NXMEDIA_TYPE_AUDIO:
        if (!avctx->frame_size && (id == NX_CODEC_ID_MP1 || id == NX_CODEC_ID_MP2 ||
                                   id == NX_CODEC_ID_MP3 || id == NX_CODEC_ID_CODEC2))
            return fail("unspecified frame size");
        if (found >= 0 && avctx->sample_fmt == NX_SAMPLE_FMT_NONE)
            return fail("unspecified sample format");
        if (!avctx->sample_rate)
            return fail("unspecified sample rate");
        if (!avctx->ch_layout.nb_channels)
            return fail("unspecified number of channels");
        // For this codec the header values are not enough: as long as a decoder may work, at least
        // one decoded frame is required.
        if (found >= 0 && !sti->nb_decoded_frames && id == NX_CODEC_ID_DTS)
            return fail("no decodable DTS frames");
        break;
    case NXMEDIA_TYPE_VIDEO:
        if (!avctx->width)
            return fail("unspecified size");
        if (found >= 0 && avctx->pix_fmt == NX_PIX_FMT_NONE)
            return fail("unspecified pixel format");
        // A missing aspect ratio holds these two codecs back until the first packet has been
        // counted. After that they pass without one.
        if ((id == NX_CODEC_ID_RV30 || id == NX_CODEC_ID_RV40) && !st->sample_aspect_ratio.num &&
            !st->codecpar->sample_aspect_ratio.num && !sti->codec_info_nb_frames)
            return fail("no frame in rv30/40 and no sar");
        break;
    case NXMEDIA_TYPE_SUBTITLE:
        if (id == NX_CODEC_ID_HDMV_PGS_SUBTITLE && !avctx->width)
            return fail("unspecified size");
        break;
    default:
        break;
    }
    return true;
}

// Chooses the decoder used for probing, which need not be the one used for playback. The result
// may be null, and the callers test for it before opening.
const NXCodec *kr_pick_info_decoder(NXFormatContext *s, NXStream *st, NXCodecID codec_id)
{
    if (codec_id == NX_CODEC_ID_H264)
        return nx_codec_find_decoder_by_name("h264");
    const NXCodec *codec = kr_find_decoder(s, st, codec_id);
    if (!codec || !(codec->capabilities & NX_CODEC_CAP_AVOID_PROBING))
        return codec;
    // That decoder asks not to be used for probing: take the first other
    // one of the codec that does not mind, if there is one.
    void *it = nullptr;
    // The iterator state must start as null and is carried from call to call. Experimental
    // decoders are passed over too; if no other decoder qualifies, the reluctant one is still
    // returned.
    for (const NXCodec *c; (c = nx_codec_iterate(&it));) {
        if (c->id == codec_id && nx_codec_is_decoder(c) &&
            !(c->capabilities & (NX_CODEC_CAP_AVOID_PROBING | NX_CODEC_CAP_EXPERIMENTAL)))
            return c;
    }
    return codec;
}

// Feeds one packet to the stream's decoder, opening it first if needed, until the parameters are
// complete. A packet without data drains the decoder instead. Returns a negative value on failure,
// otherwise 1 if the last pass produced a frame and 0 if it did not or no pass ran. sti->info must
// exist, so calls are valid just while discovery runs.
int kr_decode_for_stream_info(NXFormatContext *s, NXStream *st, NXPacket *pkt,
                              NXDictionary **options)
{
    KRStreamInternal *sti = kr_sti(st);
    KRStreamInfo *info = sti->info;
    NXCodecContext *avctx = sti->avctx;
    NXDictionary *tmp = nullptr;
    int ret = 0;
    bool skip_frame_set = false;
    int saved_skip_frame = 0;

    if (!info)
        return NXERROR_BUG;
    NXFrame *frame = nx_frame_alloc();
    if (!frame)
        return NXERROR(ENOMEM);

    bool pkt_to_send = pkt->size > 0;
    int got_frame = 1;

    // A failed attempt is remembered as the negated codec id, so the same codec is not tried again
    // for each packet. If codec 5 failed, found_decoder is -5 and the test blocks codec 5, but
    // once the stream's codec changes to 6 it is tried afresh.
    if (!nx_codec_is_open(avctx) && info->found_decoder <= 0 &&
        (st->codecpar->codec_id != -info->found_decoder || !st->codecpar->codec_id)) {
        const NXCodec *codec = kr_pick_info_decoder(s, st, st->codecpar->codec_id);
        if (!codec) {
            info->found_decoder = -st->codecpar->codec_id;
            ret = -1;
            goto done;
        }
        // The caller's dictionary remains the caller's. tmp stays null in that case, and freeing
        // it at the end does not touch the other.
        NXDictionary **opts = options ? options : &tmp;
        set_decoder_options(s, opts);
        ret = nxcodec_open2(avctx, codec, opts);
        if (ret < 0) {
            info->found_decoder = -avctx->codec_id;
            goto done;
        }
        info->found_decoder = 1;
    } else if (!info->found_decoder && nx_codec_is_open(avctx)) {
        info->found_decoder = 1;
    }

    if (info->found_decoder < 0) {
        ret = -1;
        goto done;
    }

    // skip_frame belongs to the decoder context, which outlives this call, so the old value is
    // kept and put back at done, on the error paths as well.
    if (avctx->codec && kr_codec_cap_skip_frame_fill_param(avctx->codec)) {
        saved_skip_frame = avctx->skip_frame;
        avctx->skip_frame = NX_DISCARD_ALL;
        skip_frame_set = true;
    }

    // A packet with data keeps the loop going until the decoder accepts it; an empty one keeps it
    // going as long as frames come out, for which got_frame starts at 1. Complete parameters and a
    // known reorder depth end it early, except that a codec with the CHANNEL_CONF capability still
    // gets the stream's first packet decoded.
    while ((pkt_to_send || (!pkt->data && got_frame)) && ret >= 0 &&
           (!kr_stream_params_complete(st) || !kr_reorder_depth_known(st) ||
            (!sti->codec_info_nb_frames && avctx->codec &&
             (avctx->codec->p.capabilities & NX_CODEC_CAP_CHANNEL_CONF)))) {
        got_frame = 0;
        if (avctx->codec_type == NXMEDIA_TYPE_VIDEO || avctx->codec_type == NXMEDIA_TYPE_AUDIO) {
            ret = nx_codec_send_packet(avctx, pkt);
            // EAGAIN means the decoder must give up a frame before taking more. pkt_to_send then
            // stays set, and the same packet is sent again after the receive below.
            if (ret < 0 && ret != NXERROR(EAGAIN) && ret != NXERROR_EOF)
                break;
            if (ret >= 0)
                pkt_to_send = false;
            ret = nx_codec_receive_frame(avctx, frame);
            if (ret >= 0)
                got_frame = 1;
            // Having no frame ready, or no more to come, is a normal outcome here and must not end
            // the loop as an error.
            if (ret == NXERROR(EAGAIN) || ret == NXERROR_EOF)
                ret = 0;
            // The picture or sound is of no interest; what counts is what decoding left in avctx.
            nx_frame_unref(frame);
        } else if (avctx->codec_type == NXMEDIA_TYPE_SUBTITLE) {
            NXSubtitle sub = {};
            ret = nx_codec_decode_subtitle(avctx, &sub, &got_frame, pkt);
            if (got_frame)
                nx_subtitle_free(&sub);
            if (ret >= 0)
                pkt_to_send = false;
        } else {
            break;
        }
        if (ret >= 0) {
            if (got_frame)
                sti->nb_decoded_frames++;
            // Turns the last pass into the return value: a consumed byte count from the subtitle
            // decoder, for one, is not passed on.
            ret = got_frame;
        }
    }

done:
    if (skip_frame_set)
        avctx->skip_frame = saved_skip_frame;
    nx_frame_free(&frame);
    nx_dict_free(&tmp);
    return ret;
}

// Sets up parsers and contexts, then reads packets until no stream needs more, a limit is met,
// input ends or the caller interrupts. Afterwards it drains decoders if needed, settles rates and
// times, reports incomplete streams and exports the parameters. One complete stream is enough for
// 0; with none the result is normally negative, and an interruption gives NXERROR_EXIT. options,
// if given, must hold a dictionary for each stream present at the call.
int nxformat_find_stream_info(NXFormatContext *ic, NXDictionary **options)
{
    KRFormatContextInternal *fci = kr_fci(ic);
    NXPacket *pkt1 = fci->pkt;
    // Remembered before reading moves the position, for the start and duration estimate near the
    // end.
    const int64_t old_offset = ic->pb ? nxio_seek(ic->pb, 0, SEEK_CUR) : 0;
    const unsigned nb_at_call = ic->nb_streams;
    const int64_t probesize = ic->probesize;
    // Draining is pointless when no packets may be read, and it is switched off again if the loop
    // finds nothing missing.
    bool flush_codecs = probesize > 0;
    int64_t read_size = 0;
    int count = 0, ret = 0;
    bool eof_reached = false;
    bool interrupted = false;
    const Limits limits = analysis_limits(ic);
    unsigned wanting = 0; // the first stream last found wanting more data

    nx_opt_set_int(ic, "skip_clear", 1, NX_OPT_SEARCH_CHILDREN);
    fci->finding_stream_info = 1;
    if (ic->pb)
        nx_log(ic, NX_LOG_DEBUG,
               "Before nxformat_find_stream_info() pos: %" PRId64 " bytes read:%" PRId64
               " seeks:%d nb_streams:%d\n",
               nxio_tell(ic->pb), ic->pb->bytes_read, ic->pb->seek_count, ic->nb_streams);

    for (unsigned i = 0; i < ic->nb_streams; i++) {
        NXStream *st = ic->streams[i];
        KRStreamInternal *sti = kr_sti(st);
        NXCodecContext *avctx = sti->avctx;

        // A stream whose codec is still being probed gets no parser yet, since the parser depends
        // on the codec id.
        if (!sti->parser && !(ic->flags & NXFMT_FLAG_NOPARSE) && sti->request_probe <= 0) {
            sti->parser = nx_parser_init(st->codecpar->codec_id);
            if (sti->parser) {
                if (sti->need_parsing == KR_STREAM_PARSE_HEADERS)
                    sti->parser->flags |= NX_PARSER_FLAG_COMPLETE_FRAMES;
                else if (sti->need_parsing == KR_STREAM_PARSE_FULL_RAW)
                    sti->parser->flags |= NX_PARSER_FLAG_USE_CODEC_TS;
            } else if (sti->need_parsing) {
                nx_log(ic, NX_LOG_VERBOSE,
                       "parser not found for codec %s, packets or times may be invalid.\n",
                       nx_codec_name(st->codecpar->codec_id));
            }
        }

        // Has to come before the copy into avctx, so that a size read from the picture header
        // reaches the completeness check and may spare opening a decoder.
        fill_attached_picture_params(st);
        ret = nx_codec_params_to_context(avctx, st->codecpar);
        if (ret < 0)
            goto end;
        if (sti->request_probe <= 0)
            sti->avctx_inited = 1;

        const NXCodec *codec = kr_pick_info_decoder(ic, st, st->codecpar->codec_id);
        NXDictionary *tmp = nullptr;
        NXDictionary **opts = options ? &options[i] : &tmp;
        set_decoder_options(ic, opts);
        // Opens early just where decoding looks necessary: parameters missing with a settled
        // codec, or a subtitle stream. A failure is merely logged, because found_decoder is still
        // 0 and the packet path will try again.
        if (((!kr_stream_params_complete(st) && sti->request_probe <= 0) ||
             st->codecpar->codec_type == NXMEDIA_TYPE_SUBTITLE) &&
            codec && !avctx->codec) {
            if (nxcodec_open2(avctx, codec, opts) < 0)
                nx_log(ic, NX_LOG_WARNING, "Failed to open codec in %s\n",
                       "nxformat_find_stream_info");
        }
        // Frees the local dictionary alone; with caller options tmp is still null.
        nx_dict_free(&tmp);
    }

    for (;;) {
        if (kr_check_interrupt(&ic->interrupt_callback)) {
            ret = NXERROR_EXIT;
            interrupted = true;
            nx_log(ic, NX_LOG_DEBUG, "interrupted\n");
            break;
        }

        ret = kr_sync_stream_codec_contexts(ic);
        if (ret < 0)
            goto end;

        // The streams before the first found wanting were done when last
        // looked at; they are looked at again only once the rest are, so
        // that a packet costs no look at every stream.
        unsigned i = wanting < ic->nb_streams ? wanting : 0;
        const unsigned from = i;
        while (i < ic->nb_streams && !needs_more_data(ic, ic->streams[i]))
            i++;
        // Counts the streams looked at, including the one that stopped the scan if there was one.
        fci->info_stream_visits += i - from + (i < ic->nb_streams);
        // The tail is satisfied, so the streams before the starting point are checked once more.
        // With 4 streams and a start at 2, the order is 2, 3, 0, 1; if none wants data, i is set
        // to 4, the same "none" value as after a full scan.
        if (i == ic->nb_streams && from) {
            i = 0;
            while (i < from && !needs_more_data(ic, ic->streams[i]))
                i++;
            fci->info_stream_visits += i + (i < from);
            if (i == from)
                i = ic->nb_streams;
        }
        wanting = i;
        bool all_analysed = false;
        if (i == ic->nb_streams && !fci->missing_streams) {
            all_analysed = true;
            // A format flagged as having no header can still bring new streams, so reading goes on
            // even though the known ones are done. all_analysed then selects the overall limit for
            // the time check.
            if (!(ic->ctx_flags & NXFMTCTX_NOHEADER)) {
                ret = count;
                nx_log(ic, NX_LOG_DEBUG, "All info found\n");
                flush_codecs = false;
                break;
            }
        }

        // Tested before the read, so the total may pass probesize by the last packet. A probesize
        // of 0 stops here before the first one.
        if (read_size >= probesize) {
            ret = count;
            nx_log(ic, NX_LOG_DEBUG, "Probe buffer size limit of %" PRId64 " bytes reached\n",
                   probesize);
            for (unsigned j = 0; j < ic->nb_streams; j++) {
                NXStream *st = ic->streams[j];
                if (st->codecpar->codec_type == NXMEDIA_TYPE_VIDEO && !st->r_frame_rate.num &&
                    kr_sti(st)->info->duration_count <= 1 && strcmp(ic->iformat->name, "image2"))
                    nx_log(ic, NX_LOG_WARNING,
                           "Stream #%d: not enough frames to estimate rate; consider increasing "
                           "probesize\n",
                           st->index);
            }
            break;
        }

        ret = read_frame_internal(ic, pkt1);
        // No packet yet, but no end either. Starting the loop over passes the interrupt check, so
        // a waiting caller can still stop it.
        if (ret == NXERROR(EAGAIN))
            continue;
        // Read errors are handled like the end of the input: what was gathered is still evaluated,
        // and ret keeps the error unless a stream turns out complete.
        if (ret < 0) {
            eof_reached = true;
            break;
        }

        NXPacket *pkt = pkt1;
        if (!(ic->flags & NXFMT_FLAG_NOBUFFER)) {
            ret = kr_input_queue_put(ic, &fci->packet_buffer, pkt1);
            if (ret < 0) {
                nx_packet_clear(pkt1);
                goto end;
            }
            // From here the queued packet is the one worked on. In NOBUFFER mode nothing is queued
            // and pkt1 itself is used, which is why it has to be cleared at the end of the pass.
            pkt = &fci->packet_buffer.tail->pkt;
        }

        NXStream *st = ic->streams[pkt->stream_index];
        KRStreamInternal *sti = kr_sti(st);
        NXCodecContext *avctx = sti->avctx;
        // Cover art can be large and says nothing about the timed streams, so it does not use up
        // the probe size.
        if (!(st->disposition & NX_DISPOSITION_ATTACHED_PIC))
            read_size += kr_packet_held_bytes(pkt);

        // Catches streams skipped at setup because their codec was being probed, and streams that
        // appeared since.
        if (!sti->avctx_inited) {
            ret = nx_codec_params_to_context(avctx, st->codecpar);
            if (ret < 0) {
                nx_packet_clear(pkt1);
                goto end;
            }
            sti->avctx_inited = 1;
        }

        // Must see the packet before codec_info_nb_frames is incremented, as it uses that count as
        // the packet's index.
        track_dts_run(ic, st, pkt);

        // Time is measured from the third packet on. The limit is checked against the time before
        // this packet is added, and one stream reaching its limit ends the reading for all of
        // them.
        if (sti->codec_info_nb_frames > 1) {
            const int64_t t = analysed_time(st);
            const int64_t limit = all_analysed ? limits.overall
                                  : st->codecpar->codec_type == NXMEDIA_TYPE_SUBTITLE
                                      ? limits.subtitle
                                      : limits.stream;
            if (t >= limit) {
                nx_log(ic, NX_LOG_VERBOSE,
                       "max_analyze_duration %" PRId64 " reached at %" PRId64
                       " microseconds st:%d\n",
                       limit, t, st->index);
                if (ic->flags & NXFMT_FLAG_NOBUFFER)
                    nx_packet_clear(pkt1);
                break;
            }
            count_coded_duration(st, pkt);
        }

        if (st->codecpar->codec_type == NXMEDIA_TYPE_VIDEO) {
            // Collects dts values that kr_rfps_calculate evaluates after the loop.
            ret = kr_rfps_add_frame(ic, st, pkt->dts);
            if (ret < 0) {
                nx_packet_clear(pkt1);
                goto end;
            }
            // Differing pts and dts show that frames are reordered; needs_more_data then asks for
            // more packets while no decoder delay is known.
            if (pkt->dts != pkt->pts && pkt->dts != NX_NOPTS_VALUE && pkt->pts != NX_NOPTS_VALUE)
                sti->info->frame_delay_evidence = 1;
        }

        if (!avctx->extradata) {
            ret = kr_pull_stream_extradata(fci->parse_pkt, st, pkt);
            if (ret < 0) {
                nx_packet_clear(pkt1);
                goto end;
            }
        }

        // The result is ignored on purpose: a packet that fails to decode does not end discovery,
        // since a later one may supply the parameters.
        kr_decode_for_stream_info(ic, st, pkt,
                                  stream_options(options, static_cast<unsigned>(st->index),
                                                 nb_at_call));

        if (ic->flags & NXFMT_FLAG_NOBUFFER)
            nx_packet_clear(pkt1);
        // Incremented after decoding, because the decoder step treats 0 as "first packet of the
        // stream".
        sti->codec_info_nb_frames++;
        count++;
    }

    if (eof_reached) {
        std::vector<uint8_t> rederive(ic->nb_streams);
        bool any_rederive = false;
        for (unsigned i = 0; i < ic->nb_streams; i++) {
            NXStream *st = ic->streams[i];
            KRStreamInternal *sti = kr_sti(st);
            if (!kr_stream_params_complete(st)) {
                const NXCodec *codec = kr_pick_info_decoder(ic, st, st->codecpar->codec_id);
                if (codec && !sti->avctx->codec) {
                    NXDictionary *tmp = nullptr;
                    NXDictionary **opts = stream_options(options, i, nb_at_call);
                    if (!opts)
                        opts = &tmp;
                    if (ic->codec_whitelist)
                        nx_dict_set(opts, "codec_whitelist", ic->codec_whitelist, 0);
                    if (nxcodec_open2(sti->avctx, codec, opts) < 0)
                        nx_log(ic, NX_LOG_WARNING, "Failed to open codec in %s\n",
                               "nxformat_find_stream_info");
                    nx_dict_free(&tmp);
                }
            }
            // No more packets will come: settle the queued dts with the
            // reorder depth known so far.
            if (fci->packet_buffer.head && !kr_reorder_depth_known(st)) {
                // Streams are only marked here, and one call below handles the queue for the
                // marked ones together.
                rederive[i] = 1;
                any_rederive = true;
            }
        }
        if (any_rederive)
            kr_rederive_queued_dts_of(ic, rederive);
    }

    // Decoders may hold back frames, so an empty packet draws them out and can still complete the
    // parameters. Streams without a decoder opened for probing are passed over.
    if (flush_codecs) {
        NXPacket *empty = fci->pkt;
        nx_packet_clear(empty);
        for (unsigned i = 0; i < ic->nb_streams; i++) {
            NXStream *st = ic->streams[i];
            if (kr_sti(st)->info->found_decoder != 1)
                continue;
            if (kr_decode_for_stream_info(ic, st, empty, stream_options(options, i, nb_at_call)) < 0)
                nx_log(ic, NX_LOG_INFO, "decoding for stream %d failed\n", st->index);
        }
    }

    // Goes before finish_video, which fills in a frame rate just where none has been set.
    kr_rfps_calculate(ic);

    for (unsigned i = 0; i < ic->nb_streams; i++) {
        NXStream *st = ic->streams[i];
        if (kr_sti(st)->avctx->codec_type == NXMEDIA_TYPE_AUDIO)
            finish_audio(st);
        else if (kr_sti(st)->avctx->codec_type == NXMEDIA_TYPE_VIDEO)
            finish_video(ic, st);
    }

    // close_chapter_ends further down works from the input's start time and duration, so the
    // estimate has to precede it.
    if (probesize)
        kr_estimate_start_and_duration(ic, old_offset);
    nx_opt_set_int(ic, "skip_clear", 0, NX_OPT_SEARCH_CHILDREN);

    // Success is re-earned in the loop below, where a complete stream sets 0 and a later
    // incomplete one does not undo it: of two streams, one complete is enough.
    if (ret >= 0 && ic->nb_streams)
        ret = -1; // until a stream turns out complete
    for (unsigned i = 0; i < ic->nb_streams; i++) {
        NXStream *st = ic->streams[i];
        KRStreamInternal *sti = kr_sti(st);
        if (!sti->avctx_inited) {
            // The sample format a decoder may have found exists just in avctx. It is moved into
            // the parameters first, because the copy that follows goes the other way.
            if (st->codecpar->codec_type == NXMEDIA_TYPE_AUDIO &&
                st->codecpar->format == NX_SAMPLE_FMT_NONE)
                st->codecpar->format = sti->avctx->sample_fmt;
            ret = nx_codec_params_to_context(sti->avctx, st->codecpar);
            if (ret < 0)
                goto end;
        }
        const char *errmsg = "";
        if (!kr_stream_params_complete(st, &errmsg)) {
            char buf[256];
            nx_codec_describe(buf, sizeof(buf), sti->avctx, 0);
            // Only decoding tells an unset frame size; without a decoder in
            // the build no amount of probing finds it, and a stream copy
            // does without it: nothing for the user to act on.
            // So for the size of an attached picture whose header is not
            // read here (a GIF, a BMP): a copy keeps it as its bytes.
            const bool undecodable_frame_size =
                (!strcmp(errmsg, "unspecified frame size") ||
                 (!strcmp(errmsg, "unspecified size") && (st->disposition & NX_DISPOSITION_ATTACHED_PIC) &&
                  !attached_picture_damaged(st))) &&
                !nx_codec_find_decoder(st->codecpar->codec_id);
            // Damage the demuxer named explains the missing packets; more
            // probing would not.
            const char *damage = nx_format_damage(ic, nullptr);
            // The most specific cause is reported first: the picture's own damage, then damage
            // named by the demuxer, then the advice to probe more.
            if (attached_picture_damaged(st))
                nx_log(ic, NX_LOG_WARNING,
                       "Could not find codec parameters for stream %d (%s): %s (the attached "
                       "picture's header is damaged)\n",
                       i, buf, errmsg);
            else if (damage)
                nx_log(ic, undecodable_frame_size ? NX_LOG_VERBOSE : NX_LOG_WARNING,
                       "Could not find codec parameters for stream %d (%s): %s (the input is "
                       "damaged: %s)\n",
                       i, buf, errmsg, damage);
            else
                nx_log(ic, undecodable_frame_size ? NX_LOG_VERBOSE : NX_LOG_WARNING,
                       "Could not find codec parameters for stream %d (%s): %s\n"
                       "Consider increasing the value for the 'analyzeduration' (%" PRId64
                       ") and 'probesize' (%" PRId64 ") options\n",
                       i, buf, errmsg, ic->max_analyze_duration, ic->probesize);
        } else {
            ret = 0;
        }
    }

    // A stopped discovery is reported as such even when some stream is
    // complete: the caller asked to stop.
    if (interrupted)
        ret = NXERROR_EXIT;

    {
        const int err = close_chapter_ends(ic);
        if (err < 0) {
            ret = err;
            goto end;
        }
    }

    for (unsigned i = 0; i < ic->nb_streams; i++) {
        NXStream *st = ic->streams[i];
        // Contexts that were not set up from the parameters have no findings to export, so such a
        // stream keeps what the container stated.
        if (!kr_sti(st)->avctx_inited)
            continue;
        const int err = export_stream_params(st);
        if (err < 0) {
            ret = err;
            goto end;
        }
    }
    for (unsigned i = 0; i < ic->nb_streams; i++)
        kr_sti(ic->streams[i])->avctx_inited = 0;

    for (unsigned i = 0; i < ic->nb_stream_groups; i++) {
        NXStreamGroup *stg = ic->stream_groups[i];
        if (stg->type != NX_STREAM_GROUP_PARAMS_LCEVC || !stg->params.lcevc)
            continue;
        NXStreamGroupLCEVC *lcevc = stg->params.lcevc;
        // Fills in a group size when width or height is missing, taking both from the stream at
        // lcevc_index. The index must lie inside the group: in a group of 2 streams, index 2 is
        // skipped. The export above must be done, since codecpar gets its final size there.
        if ((lcevc->width && lcevc->height) || lcevc->lcevc_index >= stg->nb_streams)
            continue;
        const NXCodecParameters *par = stg->streams[lcevc->lcevc_index]->codecpar;
        lcevc->width = par->width;
        lcevc->height = par->height;
    }

end:
    // Normal completion and the error jumps both come through here, so what was set up for
    // discovery is released in one place. sti->info has to last until now because the steps above
    // read it.
    fci->finding_stream_info = 0;
    for (unsigned i = 0; i < ic->nb_streams; i++) {
        NXStream *st = ic->streams[i];
        KRStreamInternal *sti = kr_sti(st);
        free_info(st);
        if (nx_codec_is_open(sti->avctx)) {
            const int err = kr_rebuild_stream_decoder_context(st);
            // An earlier error takes precedence; a failed rebuild is reported just when everything
            // before it succeeded.
            if (err < 0 && ret >= 0)
                ret = err;
        }
        nx_bsf_free(&sti->extract_extradata.bsf);
    }
    if (ic->pb)
        nx_log(ic, NX_LOG_DEBUG,
               "After nxformat_find_stream_info() pos: %" PRId64 " bytes read:%" PRId64
               " seeks:%d frames:%d\n",
               nxio_tell(ic->pb), ic->pb->bytes_read, ic->pb->seek_count, count);
    return ret;
}
