// The demuxer thread of one input: reads packets, repairs and offsets
// their timestamps, keeps the per-stream DTS estimates, throttles to the
// read rate, runs bitstream filters, loops the input on request and hands
// the packets to the scheduler.
#include <atomic>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "krtools/korvid.h"
#include "krtools/korvid_demux_internal.h"
#include "krtools/korvid_read_pace.h"
#include "krtools/korvid_ts_text.h"
#include "krtools/korvid_opt.h"
#include "krtools/korvid_sched.h"
#include "libnxcodec/bsf.h"
#include "libnxcodec/codec_desc.h"
#include "libnxcodec/codec_par.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxcodec/parser.h"
#include "libnxformat/demux.h"
#include "libnxformat/dump.h"
#include "libnxformat/nxformat.h"
#include "libnxformat/seek.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/nxassert.h"
#include "libnxutil/time.h"
#include "libnxutil/timestamp.h"
#include "libnxutil/utils.h"

namespace {

struct DemuxThreadContext {
    NXPacket *pkt_demux;
    NXPacket *pkt_bsf;
    // After a seek, the packets that end before the start point: sent as
    // soon as a packet reaches the point, dropped if the input ends first,
    // so that a seek past the end gives an empty output rather than the
    // last pictures before the point alone. More than held_bytes_max of
    // them (an input that could not seek and is read from its start),
    // counted as what they hold, are sent as they come.
    std::vector<NXPacket *> held;
    size_t held_bytes;
    int64_t held_end;
    bool holding;
    // Every stream was looked at once for having been read whole (a track
    // with no samples, or none past the seek, never sends a packet).
    bool all_looked_at;
    // The demuxer's count of possible stream ends at the last look.
    unsigned read_epoch;
    // -re: where the input's reading stands against the clock.
    KRReadPace pace;
};

constexpr size_t held_bytes_max = 64 << 20;

void held_free(DemuxThreadContext *dt)
{
    for (NXPacket *&p : dt->held)
        nx_packet_destroy(&p);
    dt->held.clear();
}

void debug_ts_log(const InputStream *ist, const NXPacket *pkt, const char *what)
{
    const InputFile *f = ist->file;
    nx_log(const_cast<InputStream *>(ist), NX_LOG_INFO,
           "%s -> ist_index:%d:%d type:%s pkt_pts:%s pkt_pts_time:%s pkt_dts:%s "
           "pkt_dts_time:%s duration:%s duration_time:%s\n",
           what, f->index, pkt->stream_index,
           nx_get_media_type_string(ist->par->codec_type), TsText(pkt->pts).buf,
           TimeText(pkt->pts, pkt->time_base).buf, TsText(pkt->dts).buf,
           TimeText(pkt->dts, pkt->time_base).buf, TsText(pkt->duration).buf,
           TimeText(pkt->duration, pkt->time_base).buf);
}

// Whether a time base is one the rescaling takes (a packet's is asked once).
bool valid_tb(NXRational tb)
{
    return tb.num > 0 && tb.den > 0;
}

// An offset in another time base: none (as in most copies) is none in any
// valid one, which the rescaling would find the long way.
int64_t offset_in(int64_t offset, NXRational from, NXRational to, bool to_valid)
{
    if (!offset && valid_tb(from) && to_valid)
        return 0;
    return nx_rescale_q(offset, from, to);
}

// nx_compare_ts, without the call where both times are in one valid time
// base (as a file's are, packet after packet).
int compare_ts(int64_t ts_a, NXRational tb_a, int64_t ts_b, NXRational tb_b, bool tb_b_valid)
{
    if (tb_b_valid && tb_a.num == tb_b.num && tb_a.den == tb_b.den)
        return (ts_a > ts_b) - (ts_a < ts_b);
    return nx_compare_ts(ts_a, tb_a, ts_b, tb_b);
}

// The timestamps compared here come from files and may be anywhere in the
// range (or unset, the range's minimum): their differences are held to it.

// True when |a| exceeds threshold seconds, compared in single precision.
bool beyond(int64_t a, float threshold)
{
    return std::fabs((float)a) > threshold * 1000000;
}

// |a - b|, held to the range.
int64_t distance(int64_t a, int64_t b)
{
    const int64_t d = nx_sat_sub64(a, b);
    return d == INT64_MIN ? INT64_MAX : std::llabs(d);
}

void discontinuity_shift(InputStream *ist, NXPacket *pkt, int64_t delta)
{
    const int64_t d = nx_rescale_q(delta, KR_US_TB, pkt->time_base);
    pkt->dts = nx_sat_sub64(pkt->dts, d);
    if (pkt->pts != NX_NOPTS_VALUE)
        pkt->pts = nx_sat_sub64(pkt->pts, d);
    (void)ist;
}

// Returns the packet's DTS, as it leaves it, in microseconds (the value it
// keeps as the file's last time), for the estimate not to rescale it again.
int64_t discontinuity_detect(InputFile *f, InputStream *ist, NXPacket *pkt)
{
    const int fmt_is_discont = f->ctx->iformat->flags & NXFMT_TS_DISCONT;
    const int bits = ist->st->pts_wrap_bits;
    const int rnd = NX_ROUND_NEAR_INF | NX_ROUND_PASS_MINMAX;
    const int64_t dts = pkt->dts;
    int64_t pkt_dts = nx_rescale_q_rnd(dts, pkt->time_base, KR_US_TB, rnd);

    bool enabled = !copyts;
    if (copyts && fmt_is_discont && ist->next_dts != NX_NOPTS_VALUE && bits < 60) {
        const int64_t wrap_dts = nx_rescale_q_rnd(nx_sat_add64(pkt->dts, 1LL << bits),
                                                  pkt->time_base, KR_US_TB, rnd);
        if (distance(wrap_dts, ist->next_dts) < distance(pkt_dts, ist->next_dts) / 10)
            enabled = true;
    }

    if (enabled && ist->next_dts != NX_NOPTS_VALUE) {
        const int64_t delta = nx_sat_sub64(pkt_dts, ist->next_dts);
        if (fmt_is_discont) {
            if (beyond(delta, dts_delta_threshold) || nx_sat_add64(pkt_dts, 100000) < ist->dts) {
                f->ts_offset_discont = nx_sat_sub64(f->ts_offset_discont, delta);
                nx_log(ist, NX_LOG_WARNING,
                       "timestamp discontinuity (stream id=%d): %" PRId64 ", new offset= %" PRId64
                       "\n",
                       ist->st->id, delta, f->ts_offset_discont);
                discontinuity_shift(ist, pkt, delta);
            }
        } else {
            if (beyond(delta, dts_error_threshold)) {
                nx_log(f, NX_LOG_WARNING, "DTS %" PRId64 ", next:%" PRId64 " st:%d invalid dropping\n",
                       pkt->dts, ist->next_dts, pkt->stream_index);
                pkt->dts = NX_NOPTS_VALUE;
            }
            if (pkt->pts != NX_NOPTS_VALUE) {
                // A PTS equal to the DTS (as audio's is) is the DTS
                // rescaled above (the extremes pass as they are there, not
                // here).
                const int64_t pkt_pts = pkt->pts == dts && dts != INT64_MAX
                                            ? pkt_dts
                                            : nx_rescale_q(pkt->pts, pkt->time_base, KR_US_TB);
                if (beyond(nx_sat_sub64(pkt_pts, ist->next_dts), dts_error_threshold)) {
                    nx_log(f, NX_LOG_WARNING,
                           "PTS %" PRId64 ", next:%" PRId64 " invalid dropping st:%d\n", pkt->pts,
                           ist->next_dts, pkt->stream_index);
                    pkt->pts = NX_NOPTS_VALUE;
                }
            }
        }
    } else if (!copyts && ist->next_dts == NX_NOPTS_VALUE && fmt_is_discont &&
               f->last_ts != NX_NOPTS_VALUE) {
        const int64_t delta = nx_sat_sub64(pkt_dts, f->last_ts);
        if (beyond(delta, dts_delta_threshold)) {
            f->ts_offset_discont = nx_sat_sub64(f->ts_offset_discont, delta);
            nx_log(f, NX_LOG_DEBUG,
                   "Inter stream timestamp discontinuity %" PRId64 ", new offset= %" PRId64 "\n",
                   delta, f->ts_offset_discont);
            discontinuity_shift(ist, pkt, delta);
        }
    }

    // The time rescaled above where the packet kept it (the extremes pass
    // as they are there, not here).
    f->last_ts = pkt->dts == dts && dts != INT64_MAX ? pkt_dts : nx_rescale_q(pkt->dts, pkt->time_base, KR_US_TB);
    return f->last_ts;
}

// dts_us: the packet's DTS in microseconds where it was rescaled already,
// else null.
void dts_estimate_update(InputStream *ist, const NXPacket *pkt, const int64_t *dts_us)
{
    const NXCodecParameters *par = ist->par;
    if (!ist->saw_first_ts) {
        const NXRational avg = ist->st->avg_frame_rate;
        ist->first_dts = ist->dts =
            avg.num ? (int64_t)(-(double)(par->video_delay * 1000000) / (avg.num / (double)avg.den))
                    : 0;
        if (pkt->pts != NX_NOPTS_VALUE) {
            const int64_t pts = nx_rescale_q(pkt->pts, pkt->time_base, KR_US_TB);
            ist->first_dts += pts;
            ist->dts += pts;
        }
        ist->saw_first_ts = 1;
    }
    if (ist->next_dts == NX_NOPTS_VALUE)
        ist->next_dts = ist->dts;
    if (pkt->dts != NX_NOPTS_VALUE)
        ist->next_dts = ist->dts = dts_us ? *dts_us : nx_rescale_q(pkt->dts, pkt->time_base, KR_US_TB);
    ist->dts = ist->next_dts;

    switch (par->codec_type) {
    case NXMEDIA_TYPE_AUDIO:
        if (par->sample_rate)
            ist->next_dts += (int64_t)par->frame_size * 1000000 / par->sample_rate;
        else
            ist->next_dts += nx_rescale_q(pkt->duration, pkt->time_base, KR_US_TB);
        break;
    case NXMEDIA_TYPE_VIDEO:
        if (ist->framerate.num) {
            const NXRational time_base_q = KR_US_TB;
            const NXRational inv = {ist->framerate.den, ist->framerate.num};
            const int64_t next_dts = nx_rescale_q(ist->next_dts, time_base_q, inv);
            ist->next_dts = nx_rescale_q(next_dts + 1, inv, time_base_q);
        } else if (pkt->duration) {
            ist->next_dts += nx_rescale_q(pkt->duration, pkt->time_base, KR_US_TB);
        } else if (par->framerate.num != 0) {
            const NXRational field_rate = nx_mul_q(par->framerate, NXRational{2, 1});
            int fields = 2;
            if (ist->codec_desc && (ist->codec_desc->props & NX_CODEC_PROP_FIELDS)) {
                if (const NXCodecParserContext *parser = nx_stream_get_parser(ist->st))
                    fields = 1 + parser->repeat_pict;
            }
            ist->next_dts += nx_rescale_q(fields, NXRational{field_rate.den, field_rate.num}, KR_US_TB);
        }
        break;
    default:
        break;
    }
}

int packet_process(InputFile *f, InputStream *ist, NXPacket *pkt, unsigned *send_flags)
{
    FrameSideRecord *fd = packet_side_record_writable(pkt);
    if (!fd)
        return NXERROR(ENOMEM);

    const NXRational tb = pkt->time_base = ist->st->time_base;
    const bool tb_valid = valid_tb(tb);
    if (debug_ts)
        debug_ts_log(ist, pkt, "demuxer");

    const int bits = ist->st->pts_wrap_bits;
    if (!ist->wrap_correction_done && f->start_time_effective != NX_NOPTS_VALUE && bits < 64) {
        const int64_t stime = nx_rescale_q(f->start_time_effective, KR_US_TB, pkt->time_base);
        const int64_t stime2 = stime + (1ULL << bits);
        ist->wrap_correction_done = 1;
        if (stime2 > stime) {
            const int64_t half = stime + (1ULL << (bits - 1));
            if (pkt->dts != NX_NOPTS_VALUE && pkt->dts > half) {
                pkt->dts -= 1ULL << bits;
                ist->wrap_correction_done = 0;
            }
            if (pkt->pts != NX_NOPTS_VALUE && pkt->pts > half) {
                pkt->pts -= 1ULL << bits;
                ist->wrap_correction_done = 0;
            }
        }
    }

    const int64_t offset = offset_in(f->ts_offset, KR_US_TB, tb, tb_valid);
    if (pkt->dts != NX_NOPTS_VALUE)
        pkt->dts += offset;
    if (pkt->pts != NX_NOPTS_VALUE)
        pkt->pts += offset;

    if (pkt->pts != NX_NOPTS_VALUE)
        pkt->pts = (int64_t)(pkt->pts * ist->ts_scale);
    if (pkt->dts != NX_NOPTS_VALUE)
        pkt->dts = (int64_t)(pkt->dts * ist->ts_scale);

    const int64_t loop = offset_in(f->duration, f->time_base, tb, tb_valid);
    if (pkt->pts != NX_NOPTS_VALUE) {
        pkt->pts += loop;
        const int64_t end = pkt->pts + (f->have_audio_dec ? 0 : pkt->duration);
        if (f->max_pts == NX_NOPTS_VALUE ||
            compare_ts(f->max_pts, f->max_pts_tb, end, tb, tb_valid) < 0) {
            f->max_pts = end;
            f->max_pts_tb = tb;
        }
        if (f->min_pts == NX_NOPTS_VALUE ||
            compare_ts(f->min_pts, f->min_pts_tb, pkt->pts, tb, tb_valid) > 0) {
            f->min_pts = pkt->pts;
            f->min_pts_tb = tb;
        }
    }
    if (pkt->dts != NX_NOPTS_VALUE)
        pkt->dts += loop;

    if (debug_ts)
        debug_ts_log(ist, pkt, "demuxer+tsfixup");

    const int64_t discont = offset_in(f->ts_offset_discont, KR_US_TB, tb, tb_valid);
    if (pkt->dts != NX_NOPTS_VALUE)
        pkt->dts += discont;
    if (pkt->pts != NX_NOPTS_VALUE)
        pkt->pts += discont;

    const NXMediaType type = ist->par->codec_type;
    int64_t dts_us = 0;
    const bool rescaled = (type == NXMEDIA_TYPE_VIDEO || type == NXMEDIA_TYPE_AUDIO) && pkt->dts != NX_NOPTS_VALUE;
    if (rescaled)
        dts_us = discontinuity_detect(f, ist, pkt);

    dts_estimate_update(ist, pkt, rescaled ? &dts_us : nullptr);
    fd->dts_estimate = ist->dts;

    if (ist->dts >= input_file_copy_limit(f))
        *send_flags |= DEMUX_FLAG_COPY_EOF;

    ist->data_size += pkt->size;
    ist->nb_packets++;
    // Read only by the latency of -debug_ts: no clock read per packet
    // without it.
    if (debug_ts)
        fd->stage_times[0] = nx_gettime_relative();

    if (debug_ts) {
        nx_log(ist, NX_LOG_INFO,
               "demuxer+korvid -> ist_index:%d:%d type:%s pkt_pts:%s pkt_pts_time:%s pkt_dts:%s "
               "pkt_dts_time:%s duration:%s duration_time:%s off:%s off_time:%s\n",
               f->index, pkt->stream_index, nx_get_media_type_string(type), TsText(pkt->pts).buf,
               TimeText(pkt->pts, pkt->time_base).buf, TsText(pkt->dts).buf,
               TimeText(pkt->dts, pkt->time_base).buf, TsText(pkt->duration).buf,
               TimeText(pkt->duration, pkt->time_base).buf, TsText(f->ts_offset).buf,
               TimeText(f->ts_offset, KR_US_TB).buf);
    }
    return 0;
}

bool dense(const InputStream *ist)
{
    return ist->par->codec_type == NXMEDIA_TYPE_VIDEO || ist->par->codec_type == NXMEDIA_TYPE_AUDIO;
}

// A sparse track (subtitles, data) read among pictures or sound goes with
// them, which set the pace: held to its own time, a line that the file
// stores ahead of them (a writer puts the gap after a line in its chunk)
// held them back, and the last one, past an output's end, held the run.
bool paced_by_others(const InputFile *f, const InputStream *ist)
{
    if (dense(ist))
        return false;
    for (int i = 0; i < f->nb_streams; i++) {
        const InputStream *o = f->streams[i];
        if (o != ist && !o->discard && !o->finished && dense(o))
            return true;
    }
    return false;
}

// Holds the packet of ist until the clock reaches it.
void readrate_sleep(InputFile *f, DemuxThreadContext *dt, InputStream *ist)
{
    if (ist->discard || ist->finished || ist->dts == NX_NOPTS_VALUE || paced_by_others(f, ist))
        return;
    const int64_t file_start =
        copyts ? ((f->start_time_effective != NX_NOPTS_VALUE && !start_at_zero
                       ? f->start_time_effective
                       : 0) +
                  (f->start_time != NX_NOPTS_VALUE ? f->start_time : 0))
               : 0;
    const int64_t stream_ts_offset =
        std::max(ist->first_dts != NX_NOPTS_VALUE ? ist->first_dts : 0, file_start);
    const KRReadRate rate = {f->readrate, f->readrate_catchup,
                             (int64_t)(KR_US_PER_SEC * f->readrate_initial_burst)};
    int64_t lag;
    const int64_t hold = kr_read_pace_hold(&dt->pace, rate, ist->dts - stream_ts_offset,
                                           nx_gettime_relative() - f->wallclock_start, &lag);
    if (lag)
        nx_log(ist, NX_LOG_WARNING,
               "Resumed reading at pts %0.3f with rate %0.3f after a lag of %0.3fs\n",
               (float)(stream_ts_offset + dt->pace.front) / KR_US_PER_SEC, f->readrate_catchup,
               (float)lag / KR_US_PER_SEC);
    if (hold) {
        scheduler_demux_may_wait(f->sch, f->index);
        nx_usleep((unsigned)std::min<int64_t>(hold, UINT_MAX));
    }
}

int input_stream_send_packet(InputFile *f, InputStream *ist, NXPacket *pkt, unsigned flags,
                             const char *what)
{
    pkt->stream_index = ist->sch_idx_stream;
    const int ret = scheduler_demux_send(f->sch, f->index, pkt, flags);
    if (ret == NXERROR_EOF) {
        nx_packet_clear(pkt);
        nx_log(ist, NX_LOG_VERBOSE, "All consumers of this stream are done\n");
        ist->finished = 1;
        if (++f->nb_streams_finished == f->nb_streams_used) {
            nx_log(f, NX_LOG_VERBOSE, "All consumers are done\n");
            return NXERROR_EOF;
        }
        return 0;
    }
    if (ret < 0) {
        if (ret != NXERROR_EXIT)
            nx_log(f, NX_LOG_ERROR, "Unable to send %s packet to consumers: %s\n", what,
                   nx_err2str(ret));
        return ret;
    }
    return 0;
}

int demux_send_packet(InputFile *f, DemuxThreadContext *dt, InputStream *ist, NXPacket *pkt,
                      unsigned flags)
{
    nx_assert0(pkt || ist->bsf);

    if (f->pkt_heartbeat && pkt && pkt->pts != NX_NOPTS_VALUE) {
        for (int i = 0; i < f->nb_streams; i++) {
            InputStream *ist1 = f->streams[i];
            if (ist1->finished || !ist1->have_sub2video)
                continue;
            f->pkt_heartbeat->pts = pkt->pts;
            f->pkt_heartbeat->time_base = pkt->time_base;
            f->pkt_heartbeat->opaque = reinterpret_cast<void *>(intptr_t(1));
            const int ret = input_stream_send_packet(f, ist1, f->pkt_heartbeat, 0, "heartbeat");
            if (ret < 0)
                return ret;
        }
    }

    if (!ist->bsf) {
        const int ret = input_stream_send_packet(f, ist, pkt, flags, "demuxed");
        return ret > 0 ? 0 : ret;
    }

    if (pkt)
        nx_packet_rescale_ts(pkt, pkt->time_base, ist->bsf->time_base_in);
    int ret = nx_bsf_send_packet(ist->bsf, pkt);
    if (ret < 0) {
        if (pkt)
            nx_packet_clear(pkt);
        nx_log(ist, NX_LOG_ERROR, "Error submitting a packet for filtering: %s\n",
               nx_err2str(ret));
        return ret;
    }
    while (true) {
        ret = nx_bsf_receive_packet(ist->bsf, dt->pkt_bsf);
        if (ret == NXERROR(EAGAIN))
            return 0;
        if (ret < 0) {
            if (ret != NXERROR_EOF)
                nx_log(ist, NX_LOG_ERROR, "Error applying bitstream filters to a packet: %s\n",
                       nx_err2str(ret));
            return ret;
        }
        dt->pkt_bsf->time_base = ist->bsf->time_base_out;
        ret = input_stream_send_packet(f, ist, dt->pkt_bsf, 0, "filtered");
        if (ret < 0)
            return ret;
    }
}

int bsfs_flush(InputFile *f, DemuxThreadContext *dt)
{
    for (int i = 0; i < f->nb_streams; i++) {
        InputStream *ist = f->streams[i];
        if (!ist->bsf)
            continue;
        int ret = demux_send_packet(f, dt, ist, nullptr, 0);
        ret = ret == NXERROR_EOF ? 0 : ret < 0 ? ret : NXERROR_BUG;
        if (ret < 0) {
            nx_log(ist, NX_LOG_ERROR, "Error flushing BSFs: %s\n", nx_err2str(ret));
            return ret;
        }
        nx_bsf_flush(ist->bsf);
    }
    return 0;
}

int seek_to_start(InputFile *f, int64_t end_ts, NXRational end_tb)
{
    NXFormatContext *is = f->ctx;
    const int ret = nx_format_seek_file(is, -1, INT64_MIN, is->start_time, is->start_time, 0);
    if (ret < 0)
        return ret;
    if (end_ts != NX_NOPTS_VALUE &&
        (f->max_pts == NX_NOPTS_VALUE ||
         nx_compare_ts(f->max_pts, f->max_pts_tb, end_ts, end_tb) < 0)) {
        f->max_pts = end_ts;
        f->max_pts_tb = end_tb;
    }
    if (f->max_pts != NX_NOPTS_VALUE) {
        const int64_t min_pts = f->min_pts == NX_NOPTS_VALUE ? 0 : f->min_pts;
        f->duration = f->max_pts - nx_rescale_q(min_pts, f->min_pts_tb, f->max_pts_tb);
    }
    f->time_base = f->max_pts_tb;
    if (f->loop > 0)
        f->loop--;
    // A track that ended before the input's end has a gap to the next
    // start that is no interleaving.
    for (int i = 0; i < f->nb_streams; i++)
        f->streams[i]->spread_from = NX_NOPTS_VALUE;
    return 0;
}

void programs_discard_set(InputFile *f)
{
    NXFormatContext *ic = f->ctx;
    for (unsigned i = 0; i < ic->nb_programs; i++) {
        NXProgram *p = ic->programs[i];
        int discard = NX_DISCARD_ALL;
        for (unsigned j = 0; j < p->nb_stream_indexes; j++) {
            const unsigned idx = p->stream_index[j];
            if (idx < (unsigned)f->nb_streams && !f->streams[idx]->discard) {
                discard = NX_DISCARD_DEFAULT;
                break;
            }
        }
        p->discard = discard;
    }
}

// A packet that ends before the start point: nothing of it would be
// shown. end_us gets its end on the input's time line. One without
// timestamps or without a duration (a lace of unknown length, a picture
// whose end the next one sets) may reach past the point and does not.
bool before_start(const InputFile *f, const InputStream *ist, const NXPacket *pkt,
                  int64_t *end_us)
{
    const int64_t ts = pkt->pts != NX_NOPTS_VALUE ? pkt->pts : pkt->dts;
    if (ts == NX_NOPTS_VALUE || pkt->duration <= 0)
        return false;
    const int64_t end = nx_sat_add64(ts, pkt->duration);
    *end_us = nx_rescale_q(end, ist->st->time_base, KR_US_TB);
    return nx_compare_ts(end, ist->st->time_base, f->start_point, KR_US_TB) <= 0;
}

// How far the input and the stream got, and how far apart the input
// interleaves its sound and pictures, for a stop that cuts the tracks.
// Only those two move the front: a subtitle may last far past the rest.
void read_ends_note(InputFile *f, InputStream *ist)
{
    const int64_t end = ist->next_dts;
    if (end == NX_NOPTS_VALUE)
        return;
    std::atomic_ref<int64_t>(ist->read_end).store(end, std::memory_order_relaxed);
    const NXMediaType type = ist->par->codec_type;
    if (type != NXMEDIA_TYPE_AUDIO && type != NXMEDIA_TYPE_VIDEO)
        return;
    std::atomic_ref<int64_t> front(f->read_front);
    const int64_t at = front.load(std::memory_order_relaxed);
    if (ist->spread_from != NX_NOPTS_VALUE && at != NX_NOPTS_VALUE &&
        nx_sat_sub64(at, ist->spread_from) > f->read_spread)
        std::atomic_ref<int64_t>(f->read_spread)
            .store(nx_sat_sub64(at, ist->spread_from), std::memory_order_relaxed);
    ist->spread_from = end;
    if (at == NX_NOPTS_VALUE || end > at)
        front.store(end, std::memory_order_relaxed);
}

int packet_send(InputFile *f, DemuxThreadContext *dt, InputStream *ist, NXPacket *pkt)
{
    unsigned send_flags = 0;
    const int ret = packet_process(f, ist, pkt, &send_flags);
    if (ret < 0) {
        nx_packet_clear(pkt);
        return ret;
    }
    read_ends_note(f, ist);
    if (f->readrate)
        readrate_sleep(f, dt, ist);
    return demux_send_packet(f, dt, ist, pkt, send_flags);
}

// 1 when the packet is held, 0 when it is to be sent (what was held sent
// before it), or an error.
int packet_hold(InputFile *f, DemuxThreadContext *dt, InputStream *ist, NXPacket *pkt)
{
    int64_t end_us = NX_NOPTS_VALUE;
    if (before_start(f, ist, pkt, &end_us) &&
        dt->held_bytes + (size_t)kr_packet_held_bytes(pkt) <= held_bytes_max) {
        NXPacket *h = nx_packet_create();
        if (!h) {
            nx_packet_clear(pkt);
            return NXERROR(ENOMEM);
        }
        nx_packet_move(h, pkt);
        dt->held.push_back(h);
        dt->held_bytes += (size_t)kr_packet_held_bytes(h);
        if (end_us != NX_NOPTS_VALUE && (dt->held_end == NX_NOPTS_VALUE || end_us > dt->held_end))
            dt->held_end = end_us;
        return 1;
    }
    dt->holding = false;
    for (NXPacket *h : dt->held) {
        const int ret = packet_send(f, dt, f->streams[h->stream_index], h);
        if (ret < 0) {
            nx_packet_clear(pkt);
            return ret;
        }
    }
    held_free(dt);
    return 0;
}

// A stream that has sent its last packet ends there, not at the end of the
// input: its outputs stop waiting for it (an attached picture is one
// packet; a track whose samples are all read has no more). The input is
// still read to its end, where damage is named. A looping input starts
// again, and a bitstream filter may still hold packets: they end at the
// end of the input.
void stream_end_if_read(InputFile *f, InputStream *ist)
{
    if (ist->finished || ist->discard || ist->bsf || ist->sch_idx_stream < 0)
        return;
    // A demuxer left running past its stop deadline: the main thread ends
    // its streams itself.
    if (scheduler_left_running(f->sch))
        return;
    bool demuxer_done = false;
    // A picture ends once its packet is sent: the pictures are queued
    // together, and a look at every stream as the first goes out finds
    // the others still to come.
    if (ist->st->disposition & NX_DISPOSITION_ATTACHED_PIC) {
        if (!ist->nb_packets)
            return;
    } else if (!kr_stream_read_all(f->ctx, ist->index, &demuxer_done)) {
        // Its last packets still wait in the demuxer's queues: looked at
        // again as they are sent.
        ist->read_end_pending = demuxer_done;
        return;
    }
    nx_log(ist, NX_LOG_VERBOSE, "All packets of this stream were read\n");
    scheduler_demux_stream_end(f->sch, f->index, (unsigned)ist->sch_idx_stream);
    ist->finished = 1;
}

void streams_end_if_read(InputFile *f, DemuxThreadContext *dt, InputStream *sent)
{
    // Every stream is looked at once, and again each time the demuxer may
    // have read the last packet of one; between, only a stream whose
    // last packets the demuxer has read, or a picture, as it is sent.
    // Nothing is looked at while packets are held or the input loops,
    // so a look has been made only with neither (holding never starts
    // again).
    const unsigned epoch = kr_streams_read_epoch(f->ctx);
    if (dt->all_looked_at && epoch == dt->read_epoch) {
        if (sent->read_end_pending || (sent->st->disposition & NX_DISPOSITION_ATTACHED_PIC))
            stream_end_if_read(f, sent);
        return;
    }
    if (f->loop != 0 || dt->holding)
        return;
    dt->all_looked_at = true;
    dt->read_epoch = epoch;
    for (int i = 0; i < f->nb_streams; i++)
        stream_end_if_read(f, f->streams[i]);
}

int demux_loop(InputFile *f, DemuxThreadContext *dt)
{
    NXPacket *pkt = dt->pkt_demux;
    int ret;
    while (true) {
        ret = nx_read_frame(f->ctx, pkt);
        if (ret == NXERROR(EAGAIN)) {
            scheduler_demux_may_wait(f->sch, f->index);
            nx_usleep(10000);
            continue;
        }
        // Before the end of the input is sent: the outputs take it then.
        // The file's flag comes with every late update: one test a packet.
        if (f->late_meta && (f->ctx->event_flags & NXFMT_EVENT_FLAG_METADATA_LATE)) {
            const int meta_ret = input_late_meta_update(f);
            if (meta_ret < 0)
                nx_log(f, NX_LOG_WARNING,
                       "The metadata the input gave after its media could not be kept (%s): the outputs "
                       "take what it held before.\n",
                       nx_err2str(meta_ret));
        }
        if (ret < 0) {
            int read_err = 0;
            if (ret == NXERROR_EOF) {
                nx_log(f, NX_LOG_VERBOSE, "EOF while reading input\n");
            } else if (ret == NXERROR_EXIT) {
                // A signal stopped the read: the run is ending anyway.
                return ret;
            } else {
                nx_log(f, NX_LOG_ERROR, "Error during demuxing: %s\n", nx_err2str(ret));
                read_err = xerror ? ret : 0;
                if (!f->read_error)
                    f->read_error = ret;
            }
            // Set before the end of the input reaches the decoders and
            // filters, which read it then.
            if (dt->holding) {
                f->ends_before_start = 1;
                f->end_before_start = dt->held_end;
                nx_log(f, NX_LOG_VERBOSE, "%zu packets before the start dropped\n",
                       dt->held.size());
            }
            held_free(dt);
            const int flush_ret = bsfs_flush(f, dt);
            ret = read_err ? read_err : flush_ret;
            if (f->loop == 0)
                return ret;

            pkt->stream_index = -1;
            ret = scheduler_demux_send(f->sch, f->index, pkt, 0);
            if (ret < 0)
                return ret;
            const int64_t end_ts = pkt->pts;
            const NXRational end_tb = pkt->time_base;
            nx_packet_clear(pkt);
            ret = seek_to_start(f, end_ts, end_tb);
            if (ret < 0)
                return ret;
            continue;
        }

        if (dump)
            nx_pkt_dump_log2(nullptr, NX_LOG_INFO, pkt, hex, f->ctx->streams[pkt->stream_index]);

        InputStream *ist =
            pkt->stream_index < f->nb_streams ? f->streams[pkt->stream_index] : nullptr;
        if (!ist || ist->discard || ist->finished) {
            if (pkt->stream_index >= f->nb_streams_warn) {
                const NXStream *st = f->ctx->streams[pkt->stream_index];
                nx_log(f, NX_LOG_WARNING,
                       "New %s stream with index %d at pos:%" PRId64 " and DTS:%ss\n",
                       nx_get_media_type_string(st->codecpar->codec_type), pkt->stream_index,
                       pkt->pos, TimeText(pkt->dts, st->time_base).buf);
                f->nb_streams_warn = pkt->stream_index + 1;
            }
            nx_packet_clear(pkt);
            continue;
        }

        if (pkt->flags & NX_PKT_FLAG_CORRUPT) {
            nx_log(f, xerror ? NX_LOG_FATAL : NX_LOG_WARNING,
                   "corrupt input packet in stream %d\n", pkt->stream_index);
            if (xerror) {
                nx_packet_clear(pkt);
                return NXERROR_INVALIDDATA;
            }
        }

        if (dt->holding) {
            const int held = packet_hold(f, dt, ist, pkt);
            if (held < 0)
                return held;
            if (held)
                continue;
        }

        ret = packet_send(f, dt, ist, pkt);
        if (ret < 0)
            return ret;
        streams_end_if_read(f, dt, ist);
    }
}

} // namespace

int64_t input_file_copy_limit(const InputFile *f)
{
    if (f->recording_time == INT64_MAX)
        return INT64_MAX;
    int64_t limit = f->recording_time;
    if (copyts) {
        limit += f->ctx->start_time != NX_NOPTS_VALUE ? f->ctx->start_time : 0;
        if (!start_at_zero && f->start_time_effective != NX_NOPTS_VALUE)
            limit += f->start_time_effective;
    }
    return limit;
}

int demux_stage_thread(void *arg)
{
    InputFile *f = static_cast<InputFile *>(arg);
    DemuxThreadContext dt{};
    dt.pkt_demux = nx_packet_create();
    dt.pkt_bsf = nx_packet_create();
    int ret;
    if (!dt.pkt_demux || !dt.pkt_bsf) {
        ret = NXERROR(ENOMEM);
    } else {
        kr_thread_set_name("dmx%d:%s", f->index, f->ctx->iformat->name);
        programs_discard_set(f);
        f->read_started = 1;
        f->wallclock_start = nx_gettime_relative();
        dt.holding = f->start_point != NX_NOPTS_VALUE;
        dt.held_end = NX_NOPTS_VALUE;
        kr_read_pace_init(&dt.pace);
        // Packets go over to the muxers a few at a time where every wait of
        // the reading asks the I/O layer's interrupt callback first (which
        // hands them over); an input read otherwise sends them one by one.
        if (f->ctx->pb && !(f->ctx->iformat->flags & NXFMT_NOFILE))
            scheduler_demux_send_runs(f->sch, f->index);
        ret = demux_loop(f, &dt);
    }
    held_free(&dt);
    nx_packet_destroy(&dt.pkt_demux);
    nx_packet_destroy(&dt.pkt_bsf);
    return ret == NXERROR_EOF || ret == NXERROR_EXIT ? 0 : ret;
}
