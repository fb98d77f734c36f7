// Start times, durations and the bit rate of an input after discovery: from
// the timestamps near the end of the file where the container gives no
// durations, from the streams' own durations, or from the bit rate and the
// file size as a last resort.
#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>

#include "libnxcodec/parser.h"
#include "libnxformat/demux.h"
#include "libnxformat/nxio.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/opt.h"
#include "libnxutil/timestamp.h"

namespace {

// Times of the whole input and of its programs are kept in microseconds, while each stream counts
// in its own time_base, so values are rescaled whenever they pass between the two.
constexpr NXRational MICROSECONDS = {1, 1000000};
constexpr int64_t SECOND = 1000000;

// The values index method_names and are stored in duration_estimation_method, so the order of the
// two lists must stay the same.
enum Method { FROM_PTS = 0, FROM_STREAM = 1, FROM_BITRATE = 2 };
const char *const method_names[] = {"pts", "stream", "bit rate"};

// Streams of these types are measured apart in kr_merge_stream_timings, so that one stray subtitle
// cannot stretch the whole input.
bool is_text(NXMediaType type)
{
    return type == NXMEDIA_TYPE_SUBTITLE || type == NXMEDIA_TYPE_DATA;
}

// These are the streams whose missing duration keeps the search at the end of the file going.
bool is_av(NXMediaType type)
{
    return type == NXMEDIA_TYPE_VIDEO || type == NXMEDIA_TYPE_AUDIO;
}

bool any_duration(const NXFormatContext *ic)
{
    for (unsigned i = 0; i < ic->nb_streams; i++)
        if (ic->streams[i]->duration != NX_NOPTS_VALUE)
            return true;
    return ic->duration != NX_NOPTS_VALUE;
}

// b << shift, saturating instead of overflowing.
int64_t shifted(int64_t b, int shift)
{
    // Comparing against the limit shifted down avoids doing the overflowing shift itself; this
    // holds for b of zero or more.
    return b > (INT64_MAX >> shift) ? INT64_MAX : b << shift;
}

// The duration is the payload size in bits divided by the bit rate, counted in the stream's time
// base. With 1000000 bytes after the data offset, 800000 bit/s and a time base of 1/1000,
// nx_rescale gives 1000000 * 8000 / 800000 = 10000 ticks, or 10 seconds.
void estimate_from_bit_rate(NXFormatContext *ic)
{
    // A rate the container already has is kept; otherwise the streams' rates are summed, and one
    // that lacks its own first takes the rate of its codec context.
    if (ic->bit_rate <= 0) {
        int64_t total = 0;
        for (unsigned i = 0; i < ic->nb_streams; i++) {
            NXStream *st = ic->streams[i];
            KRStreamInternal *sti = kr_sti(st);
            if (st->codecpar->bit_rate <= 0 && sti->avctx->bit_rate > 0)
                st->codecpar->bit_rate = sti->avctx->bit_rate;
            if (st->codecpar->bit_rate > 0) {
                // An overflowing sum is dropped to 0, which ends the estimate below instead of
                // giving a wrong duration.
                if (__builtin_add_overflow(total, st->codecpar->bit_rate, &total)) {
                    total = 0;
                    break;
                }
            } else if (st->codecpar->codec_type == NXMEDIA_TYPE_VIDEO &&
                       sti->codec_info_nb_frames > 1) {
                // A video stream of unknown rate would make any sum wrong.
                total = 0;
                break;
            }
        }
        ic->bit_rate = total;
    }
    if (ic->bit_rate <= 0)
        return;

    int64_t size = ic->pb ? nxio_size(ic->pb) : 0;
    const int64_t data_offset = kr_fci(ic)->data_offset;
    // Nothing is estimated when no payload lies after the data offset, which also covers an input
    // without an I/O context, whose size counts as 0.
    if (size <= data_offset)
        return;
    size -= data_offset;
    bool estimated = false;
    for (unsigned i = 0; i < ic->nb_streams; i++) {
        NXStream *st = ic->streams[i];
        // The first test keeps bit_rate * num in the rescale below from overflowing; the second
        // leaves known durations alone.
        if (st->time_base.num <= INT64_MAX / ic->bit_rate && st->duration == NX_NOPTS_VALUE) {
            st->duration = nx_rescale(size, 8LL * st->time_base.den,
                                      ic->bit_rate * static_cast<int64_t>(st->time_base.num));
            estimated = true;
        }
    }
    if (estimated)
        nx_log(ic, NX_LOG_WARNING, "Estimating duration from bitrate, this may be inaccurate\n");
}

// Takes the duration a packet near the end implies for its stream.
void note_end_packet(NXFormatContext *ic, const NXPacket *pkt)
{
    NXStream *st = ic->streams[pkt->stream_index];
    KRStreamInternal *sti = kr_sti(st);
    const NXRational tb = st->time_base;
    // An end time gives a length only when there is a start to subtract, either start_time or the
    // first dts.
    if (pkt->pts == NX_NOPTS_VALUE ||
        (st->start_time == NX_NOPTS_VALUE && sti->first_dts == NX_NOPTS_VALUE))
        return;

    int64_t pkt_duration = pkt->duration;
    if (!pkt_duration) {
        int num, den;
        kr_packet_frame_duration(ic, &num, &den, st, sti->parser, pkt);
        // One frame's length is turned into ticks, rounded down: 1/25 s in a time base of 1/90000
        // is 90000 / 25 = 3600.
        if (num && den)
            pkt_duration = nx_rescale_rnd(1, static_cast<int64_t>(num) * tb.den,
                                          static_cast<int64_t>(den) * tb.num, NX_ROUND_DOWN);
    }
    const int64_t start = st->start_time != NX_NOPTS_VALUE ? st->start_time : sti->first_dts;
    int64_t end, d;
    // A sum or difference that overflows, or an end not after the start, says nothing about the
    // length and is dropped.
    if (__builtin_add_overflow(pkt->pts, pkt_duration, &end) ||
        __builtin_sub_overflow(end, start, &d) || d <= 0)
        return;

    int64_t last = sti->info ? sti->info->last_duration : 0;
    // A jump of a minute or more from the last value is not believed unless
    // the stream has nothing better.
    const __int128 jump = static_cast<__int128>(d) - last;
    // The limit is in ticks, 5400000 for a time base of 1/90000. The 128-bit type keeps both this
    // product and the difference above from overflowing.
    const __int128 minute = tb.num > 0 ? static_cast<__int128>(60) * tb.den / tb.num : 0;
    if (st->duration == NX_NOPTS_VALUE || last <= 0 ||
        (st->duration < d && (jump < 0 ? -jump : jump) < minute))
        st->duration = d;
    // The value is noted even when it was not believed, so a second packet can confirm it. With
    // 100 s known, a packet at 500 s is refused, but one at 501 s right after it is only 1 s from
    // the last value and is taken.
    if (sti->info)
        sti->info->last_duration = d;
}

// Reads packets from ever earlier points near the end of the file and lets note_end_packet turn
// their timestamps into stream durations. It moves the read position and the streams' timestamp
// state, so both are put back before returning. The caller must have checked that the input has a
// size and can seek.
void estimate_from_pts(NXFormatContext *ic, int64_t old_offset)
{
    KRFormatContextInternal *fci = kr_fci(ic);
    NXPacket *pkt = fci->pkt;
    // Without a set probe size the search begins 250000 bytes from the end and may double that six
    // times, up to 16000000. With one, it looks at half the size and then at the full size.
    const int64_t budget = ic->duration_probesize ? ic->duration_probesize / 2 : 250000;
    const int max_retry = ic->duration_probesize ? 1 : 6;

    // Packets queued during discovery belong to the old position and must not mix with those read
    // near the end.
    kr_flush_packet_queues(ic);
    for (unsigned i = 0; i < ic->nb_streams; i++) {
        NXStream *st = ic->streams[i];
        KRStreamInternal *sti = kr_sti(st);
        if (st->start_time == NX_NOPTS_VALUE && sti->first_dts == NX_NOPTS_VALUE &&
            st->codecpar->codec_type != NXMEDIA_TYPE_UNKNOWN)
            nx_log(ic, NX_LOG_WARNING,
                   "start time for stream %d is not set in estimate_timings_from_pts\n", i);
        // A parser holds state from the start of the file, which does not fit data from its end.
        // The pointer is cleared because note_end_packet passes it on.
        nx_parser_close(sti->parser);
        sti->parser = nullptr;
    }

    if (ic->skip_estimate_duration_from_pts) {
        nx_log(ic, NX_LOG_INFO, "Skipping duration calculation in estimate_timings_from_pts\n");
    } else {
        // The option is raised just for the reads near the end and lowered again after the loop;
        // the result is ignored, so a demuxer that lacks it is no obstacle.
        nx_opt_set_int(ic, "skip_changes", 1, NX_OPT_SEARCH_CHILDREN);
        const int64_t size = ic->pb ? nxio_size(ic->pb) : 0;
        int retry = 0;
        bool found = false;
        for (;;) {
            // Taken before the pass, so the pass that first finds a usable timestamp may be
            // followed by one more, further back, which gives streams with rarer packets another
            // chance.
            const bool ended = found;
            const int64_t offset = std::max<int64_t>(0, size - shifted(budget, retry));
            nxio_seek(ic->pb, offset, SEEK_SET);
            // From the second retry on, a pass reads about half of its distance from the end,
            // since earlier passes covered the rest. With the default budget, retry 2 starts
            // 1000000 bytes before the end and reads 500000, up to where retry 1 began.
            const int64_t limit = shifted(budget, std::max(retry - 1, 0));
            int64_t read = 0;
            // The count is of packet payload, so container overhead is not included and the last
            // packet may exceed the limit.
            while (limit >= 1 && read < limit) {
                int ret;
                do {
                    ret = kr_read_packet(ic, pkt);
                } while (ret == NXERROR(EAGAIN));
                // End of file and real errors alike end just this pass; the durations noted so far
                // stay.
                if (ret != 0)
                    break;
                read += pkt->size;
                if (pkt->pts != NX_NOPTS_VALUE) {
                    const NXStream *st = ic->streams[pkt->stream_index];
                    if (st->start_time != NX_NOPTS_VALUE ||
                        kr_sti(st)->first_dts != NX_NOPTS_VALUE)
                        found = true;
                }
                note_end_packet(ic, pkt);
                // The packet is the context's shared one, so its data must be released before the
                // next read fills it.
                nx_packet_clear(pkt);
            }
            if (ended)
                break;
            // Subtitle and data streams are not waited for, as they may have no packet near the
            // end at all.
            bool all = true;
            for (unsigned i = 0; i < ic->nb_streams; i++)
                if (is_av(ic->streams[i]->codecpar->codec_type) &&
                    ic->streams[i]->duration == NX_NOPTS_VALUE)
                    all = false;
            // At offset 0 the pass already began at the start of the file, so a further retry
            // could not reach back any more.
            if (all || offset == 0 || retry >= max_retry)
                break;
            retry++;
        }
        nx_opt_set_int(ic, "skip_changes", 0, NX_OPT_SEARCH_CHILDREN);

        // The warning tells apart a stream with no start to measure from and one with a start but
        // no usable end.
        for (unsigned i = 0; i < ic->nb_streams; i++) {
            NXStream *st = ic->streams[i];
            if (!is_av(st->codecpar->codec_type) || st->duration != NX_NOPTS_VALUE)
                continue;
            if (st->start_time != NX_NOPTS_VALUE || kr_sti(st)->first_dts != NX_NOPTS_VALUE)
                nx_log(ic, NX_LOG_WARNING,
                       "stream %d : no PTS found at end of file, duration not set\n", i);
            else
                nx_log(ic, NX_LOG_WARNING,
                       "stream %d : no TS found at start of file, duration not set\n", i);
        }
    }

    // This runs even when the search was skipped, so streams without a start time still get the
    // container's values.
    kr_propagate_stream_timings(ic);
    nxio_seek(ic->pb, old_offset, SEEK_SET);
    // Reading starts again where discovery left it.
    for (unsigned i = 0; i < ic->nb_streams; i++) {
        KRStreamInternal *sti = kr_sti(ic->streams[i]);
        // The reads near the end moved these fields. Left as they are, the next packets from the
        // old position would be repaired against timestamps from the end of the file.
        sti->cur_dts = sti->first_dts;
        sti->last_IP_pts = NX_NOPTS_VALUE;
        sti->last_dts_for_order_check = NX_NOPTS_VALUE;
        for (int64_t &v : sti->pts_buffer)
            v = NX_NOPTS_VALUE;
    }
}

} // namespace

// Gathers the earliest start, latest end and longest duration of the streams, with text streams
// kept apart, and derives the container's start, duration and bit rate from them. It may run more
// than once: a container duration already set is kept, while the start and the bit rate are
// computed anew.
void kr_merge_stream_timings(NXFormatContext *ic)
{
    // The extreme values double as marks for "no stream had one", which the tests further down
    // rely on.
    int64_t start = INT64_MAX, start_text = INT64_MAX;
    int64_t end = INT64_MIN, end_text = INT64_MIN;
    int64_t duration = INT64_MIN, duration_text = INT64_MIN;

    for (unsigned i = 0; i < ic->nb_streams; i++) {
        NXStream *st = ic->streams[i];
        const bool text = is_text(st->codecpar->codec_type);
        if (st->start_time != NX_NOPTS_VALUE && st->time_base.den) {
            const int64_t s1 = nx_rescale_q(st->start_time, st->time_base, MICROSECONDS);
            (text ? start_text : start) = std::min(text ? start_text : start, s1);
            // PASS_MINMAX hands a missing duration through unscaled, so it can still be recognised
            // as NOPTS in the next test.
            int64_t e1 = nx_rescale_q_rnd(st->duration, st->time_base, MICROSECONDS,
                                          NX_ROUND_NEAR_INF | NX_ROUND_PASS_MINMAX);
            if (e1 != NX_NOPTS_VALUE && !__builtin_add_overflow(e1, s1, &e1))
                (text ? end_text : end) = std::max(text ? end_text : end, e1);
            // A stream may belong to several programs, and each of them is widened to take it in.
            for (NXProgram *p = kr_find_program_from_stream(ic, nullptr, static_cast<int>(i)); p;
                 p = kr_find_program_from_stream(ic, p, static_cast<int>(i))) {
                if (p->start_time == NX_NOPTS_VALUE || p->start_time > s1)
                    p->start_time = s1;
                if (p->end_time < e1)
                    p->end_time = e1;
            }
        }
        if (st->duration != NX_NOPTS_VALUE && st->time_base.den) {
            const int64_t d1 = nx_rescale_q(st->duration, st->time_base, MICROSECONDS);
            (text ? duration_text : duration) = std::max(text ? duration_text : duration, d1);
        }
    }

    // A text stream sets the start when nothing else has one, or when it leads by less than a
    // second. With video at 1.4 s, subtitles at 0.9 s move the start to 0.9 s, but subtitles at
    // 0.2 s are ignored as an outlier.
    if (start == INT64_MAX ||
        (start > start_text && static_cast<uint64_t>(start) - static_cast<uint64_t>(start_text) <
                                   static_cast<uint64_t>(SECOND)))
        start = start_text;
    else if (start > start_text)
        nx_log(ic, NX_LOG_VERBOSE, "Ignoring outlier non primary stream starttime %f\n",
               static_cast<double>(start_text / static_cast<float>(SECOND)));

    // The same rule mirrored: text may extend the end by less than a second.
    if (end == INT64_MIN ||
        (end < end_text &&
         static_cast<uint64_t>(end_text) - static_cast<uint64_t>(end) < static_cast<uint64_t>(SECOND)))
        end = end_text;
    else if (end < end_text)
        nx_log(ic, NX_LOG_VERBOSE, "Ignoring outlier non primary stream endtime %f\n",
               static_cast<double>(end_text / static_cast<float>(SECOND)));

    if (duration == INT64_MIN ||
        (duration < duration_text && static_cast<uint64_t>(duration_text) -
                                             static_cast<uint64_t>(duration) <
                                         static_cast<uint64_t>(SECOND)))
        duration = duration_text;
    else if (duration < duration_text)
        nx_log(ic, NX_LOG_VERBOSE, "Ignoring outlier non primary stream duration %f\n",
               static_cast<double>(duration_text / static_cast<float>(SECOND)));

    if (start != INT64_MAX) {
        ic->start_time = start;
        if (end != INT64_MIN) {
            int64_t span;
            // Programs can run on unrelated clocks, so each span is taken within one program. With
            // programs at 10 to 70 s and 1000 to 1050 s the result is 60 s, not 1040 s.
            if (ic->nb_programs > 1) {
                for (unsigned i = 0; i < ic->nb_programs; i++) {
                    const NXProgram *p = ic->programs[i];
                    if (p->start_time != NX_NOPTS_VALUE && p->end_time > p->start_time &&
                        !__builtin_sub_overflow(p->end_time, p->start_time, &span))
                        duration = std::max(duration, span);
                }
            } else if (end >= start && !__builtin_sub_overflow(end, start, &span)) {
                duration = std::max(duration, span);
            }
        }
    }
    if (duration > 0 && ic->duration == NX_NOPTS_VALUE)
        ic->duration = duration;

    const int64_t size = ic->pb ? nxio_size(ic->pb) : 0;
    if (size > 0 && ic->duration > 0) {
        // The average rate replaces any earlier one: 1000000 bytes over 8 s give 1000000 bit/s.
        // Doubles are used because the product could overflow 64 bits.
        const double rate = static_cast<double>(size) * 8.0 * SECOND / static_cast<double>(ic->duration);
        // 2^63 itself does not fit the field.
        if (rate >= 0 && rate < 9223372036854775808.0)
            ic->bit_rate = static_cast<int64_t>(rate);
    }
}

// Merges first, so that the container's values exist, then hands them to the streams without a
// start time. Such a stream takes the duration too, even over its own; one that has a start keeps
// both fields as they are.
void kr_propagate_stream_timings(NXFormatContext *ic)
{
    kr_merge_stream_timings(ic);
    for (unsigned i = 0; i < ic->nb_streams; i++) {
        NXStream *st = ic->streams[i];
        if (st->start_time != NX_NOPTS_VALUE)
            continue;
        if (ic->start_time != NX_NOPTS_VALUE)
            st->start_time = nx_rescale_q(ic->start_time, MICROSECONDS, st->time_base);
        if (ic->duration != NX_NOPTS_VALUE)
            st->duration = nx_rescale_q(ic->duration, MICROSECONDS, st->time_base);
    }
}

// Picks one of three ways to fill in the streams' times, then merges them into the container's.
// old_offset is the position to resume reading from, and matters just when the end of the file is
// searched.
void kr_estimate_start_and_duration(NXFormatContext *ic, int64_t old_offset)
{
    const char *name = ic->iformat ? ic->iformat->name : "";
    int64_t file_size = 0;
    // A format without a file, or a size that cannot be told, gives 0, which rules out the search
    // at the end.
    if (ic->pb && !(ic->iformat && (ic->iformat->flags & NXFMT_NOFILE)))
        file_size = std::max<int64_t>(0, nxio_size(ic->pb));

    Method method;
    if ((!strcmp(name, "mpeg") || !strcmp(name, "mpegts")) && file_size &&
        (ic->pb->seekable & NXIO_SEEKABLE_NORMAL)) {
        estimate_from_pts(ic, old_offset);
        method = FROM_PTS;
    } else if (any_duration(ic)) {
        kr_propagate_stream_timings(ic);
        // For "nut" the method is reported as pts, although the durations come in the same way as
        // for the other formats here.
        method = strcmp(name, "nut") ? FROM_STREAM : FROM_PTS;
    } else {
        estimate_from_bit_rate(ic);
        method = FROM_BITRATE;
    }
    ic->duration_estimation_method = method;
    // After the bit rate estimate this is what carries the streams' new durations to the
    // container.
    kr_merge_stream_timings(ic);

    // Two buffers are needed because both strings are used in a single log call.
    char b1[NX_TS_MAX_STRING_SIZE], b2[NX_TS_MAX_STRING_SIZE];
    for (unsigned i = 0; i < ic->nb_streams; i++) {
        const NXStream *st = ic->streams[i];
        if (st->time_base.den)
            nx_log(ic, NX_LOG_TRACE, "stream %u: start_time: %s duration: %s\n", i,
                   nx_ts_make_time_string(b1, st->start_time, st->time_base),
                   nx_ts_make_time_string(b2, st->duration, st->time_base));
    }
    nx_log(ic, NX_LOG_TRACE,
           "format: start_time: %s duration: %s (estimate from %s) bitrate=%" PRId64 " kb/s\n",
           nx_ts_make_time_string(b1, ic->start_time, MICROSECONDS),
           nx_ts_make_time_string(b2, ic->duration, MICROSECONDS), method_names[method],
           ic->bit_rate / 1000);
}
