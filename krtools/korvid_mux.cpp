// The mux stage: one thread per output file that receives packets from the
// scheduler, trims copied streams, runs output bitstream filters, orders
// packets through the file's sync queue, repairs timestamps and writes
// them; the header callback, stream readiness, the trailer with the file's
// statistics, and freeing the file.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include <unistd.h>

#include "krtools/korvid.h"
#include "krtools/korvid_ts_text.h"
#include "krtools/korvid_mux_internal.h"
#include "krtools/korvid_opt.h"
#include "krtools/korvid_sched.h"
#include "krtools/sync_queue.h"
#include "libnxcodec/bsf.h"
#include "libnxcodec/codec_par.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxformat/dump.h"
#include "libnxformat/mux.h"
#include "libnxformat/nxformat.h"
#include "libnxformat/nxio.h"
#include "libnxformat/url.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/eval.h"
#include "libnxutil/frame.h"
#include "libnxutil/log.h"
#include "libnxutil/macros.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"
#include "libnxutil/time.h"
#include "libnxutil/timestamp.h"
#include "libnxutil/utils.h"

std::atomic<unsigned> nb_outputs_described;

namespace {

// Packets from the demuxer or an encoder whose timestamps the stages
// trust; the container must not see the flag.
constexpr int PKT_FLAG_TRUSTED = 8;
// Heartbeat marker of a packet's opaque value.
constexpr uintptr_t PKT_OPAQUE_FIX_SUB_DURATION = 2;

const NXRational tb_us = {1, 1000000};
// Bytes the interleaver may hold while it waits for a late stream; past
// them it writes around the stream after max_interleave_delta as before.
constexpr int64_t kInterleaveHoldBytes = 50 * 1024 * 1024;

int64_t file_size_now(OutputFile *of)
{
    NXIOContext *pb = of->ctx ? of->ctx->pb : nullptr;
    if (!pb)
        return -1;
    // The size on disk lags behind what sits in the write buffer: the
    // position counts that too, so the limit is not overshot by a buffer.
    const int64_t size = nxio_size(pb);
    const int64_t pos = nxio_tell(pb);
    return size > pos ? size : pos;
}

// "total:..ms, a-b: ..ms/..%" for -debug_ts: which stages the packet's
// time went to.
void latency_text(char *buf, size_t size, const FrameSideRecord *fsr)
{
    static const char *const names[] = {"demux", "decode", "decode", "filter",
                                        "filter", "encode", "encode"};
    const int64_t now = nx_gettime_relative();
    size_t len = 0;
    buf[0] = 0;

    auto append = [&](const char *fmt, auto... args) {
        if (len >= size)
            return;
        const int n = snprintf(buf + len, size - len, fmt, args...);
        if (n > 0)
            len += (size_t)n;
    };

    int first = -1;
    for (int i = 0; i < 7; i++)
        if (fsr->stage_times[i] != NX_NOPTS_VALUE && fsr->stage_times[i]) {
            first = i;
            break;
        }
    if (first < 0)
        return;
    const int64_t total = now - fsr->stage_times[first];
    append("total:%gms", total / 1000.0);
    for (int i = first; i < 7; i++) {
        if (fsr->stage_times[i] == NX_NOPTS_VALUE || !fsr->stage_times[i])
            continue;
        int j = i + 1;
        while (j < 7 && (fsr->stage_times[j] == NX_NOPTS_VALUE || !fsr->stage_times[j]))
            j++;
        const int64_t tj = j < 7 ? fsr->stage_times[j] : now;
        const char *name_j = j < 7 ? names[j] : "mux";
        const int64_t d = tj - fsr->stage_times[i];
        if (100 * d > 5 * total) {
            append(", ");
            if (strcmp(names[i], name_j))
                append("%s-%s:", names[i], name_j);
            else
                append("%s", names[i]);
            append(" %gms/%d%%", d / 1000.0, (int)(total ? 100 * d / total : 0));
        }
    }
}

} // namespace

int mux_write_packet(OutputFile *of, OutputStream *ost, NXPacket *pkt)
{
    NXFormatContext *s = of->ctx;
    NXStream *st = ost->st;

    const int64_t size = file_size_now(of);
    of->bytes_written.store(size);
    if (size >= 0 && size >= of->limit_filesize) {
        nx_packet_clear(pkt);
        return NXERROR_EOF;
    }

    if (ost->type == NXMEDIA_TYPE_VIDEO && ost->ts_drop)
        pkt->pts = pkt->dts = NX_NOPTS_VALUE;

    if (!ost->enc && ost->type == NXMEDIA_TYPE_AUDIO && pkt->dts != NX_NOPTS_VALUE &&
        st->codecpar->sample_rate > 0) {
        int duration = nx_frame_duration(st->codecpar, pkt->size);
        if (!duration)
            duration = st->codecpar->frame_size;
        pkt->dts = nx_rescale_delta(pkt->time_base, pkt->dts,
                                    NXRational{1, st->codecpar->sample_rate}, duration,
                                    &ost->ts_rescale_delta_last, st->time_base);
        pkt->pts = pkt->dts;
        pkt->duration = nx_rescale_q(pkt->duration, pkt->time_base, st->time_base);
    } else {
        // Copied audio without a dts (an output bitstream filter may drop
        // it) cannot be rescaled sample-exactly: it is rescaled plainly.
        nx_packet_rescale_ts(pkt, pkt->time_base, st->time_base);
    }
    pkt->time_base = st->time_base;

    if (!(s->oformat->flags & NXFMT_NOTIMESTAMPS)) {
        if (pkt->dts != NX_NOPTS_VALUE && pkt->pts != NX_NOPTS_VALUE && pkt->dts > pkt->pts) {
            nx_log(s, NX_LOG_WARNING,
                   "Invalid DTS: %" PRId64 " PTS: %" PRId64 ", replacing by guess\n", pkt->dts,
                   pkt->pts);
            const int64_t last = ost->last_mux_dts + 1;
            pkt->pts = pkt->dts = pkt->pts + pkt->dts + last - NXMIN3(pkt->pts, pkt->dts, last) -
                                  NXMAX3(pkt->pts, pkt->dts, last);
        }
        if ((ost->type == NXMEDIA_TYPE_AUDIO || ost->type == NXMEDIA_TYPE_VIDEO ||
             ost->type == NXMEDIA_TYPE_SUBTITLE) &&
            pkt->dts != NX_NOPTS_VALUE && ost->last_mux_dts != NX_NOPTS_VALUE) {
            const int64_t max =
                ost->last_mux_dts + !(s->oformat->flags & NXFMT_TS_NONSTRICT);
            if (pkt->dts < max) {
                int level = NX_LOG_WARNING;
                if (xerror)
                    level = NX_LOG_ERROR;
                else if (max - pkt->dts <= 2 && ost->type != NXMEDIA_TYPE_VIDEO)
                    level = NX_LOG_DEBUG;
                nx_log(s, level,
                       "Non-monotonic DTS; previous: %" PRId64 ", current: %" PRId64 "; ",
                       ost->last_mux_dts, pkt->dts);
                if (xerror) {
                    nx_packet_clear(pkt);
                    return NXERROR(EINVAL);
                }
                nx_log(s, level,
                       "changing to %" PRId64 ". This may result in incorrect timestamps in "
                       "the output file.\n",
                       max);
                if (pkt->pts >= pkt->dts)
                    pkt->pts = NXMAX(pkt->pts, max);
                pkt->dts = max;
            }
        }
    }
    ost->last_mux_dts = pkt->dts;

    if (debug_ts) {
        char latency[512] = "N/A";
        const FrameSideRecord *fsr = packet_side_record_readonly(pkt);
        if (fsr) {
            latency_text(latency, sizeof(latency), fsr);
            if (!latency[0])
                snprintf(latency, sizeof(latency), "N/A");
        }
        nx_log(ost, NX_LOG_INFO,
               "muxer <- pts:%s pts_time:%s dts:%s dts_time:%s duration:%s duration_time:%s "
               "size:%d latency(%s)\n",
               TsText(pkt->pts).buf, TimeText(pkt->pts, st->time_base).buf, TsText(pkt->dts).buf,
               TimeText(pkt->dts, st->time_base).buf, TsText(pkt->duration).buf,
               TimeText(pkt->duration, st->time_base).buf, pkt->size, latency);
    }

    if (pkt->dts != NX_NOPTS_VALUE) {
        // Shown until then: reordered pictures are shown after they are
        // decoded. A packet of no known duration lasts a tick, so that the
        // track's end is past its start.
        const int64_t end = kr_packet_shown_end(
            pkt, pkt->duration > 0 ? pkt->duration : kr_guess_packet_duration(st, pkt));
        if (ost->mux_end == NX_NOPTS_VALUE || end > ost->mux_end)
            ost->mux_end = end;
    }
    ost->data_size_mux += (uint64_t)pkt->size;
    const uint64_t frame_num = ost->packets_written.fetch_add(1);
    pkt->stream_index = ost->index;

    if (ost->stats_mux_pre.io)
        stats_line_write(ost, &ost->stats_mux_pre, nullptr, pkt, frame_num);

    // What the stages still drain once the run is stopping stays queued,
    // for the cut at the trailer, whatever streams end meanwhile;
    // NOTIMESTAMPS outputs are not cut.
    if (run_stopping() && !(s->oformat->flags & NXFMT_NOTIMESTAMPS))
        kr_interleave_freeze(s);
    const int ret = nx_interleaved_write_frame(s, pkt);
    if (ret < 0) {
        nx_log(ost, NX_LOG_ERROR, "Error submitting a packet to the muxer: %s\n",
               nx_err2str(ret));
        nx_packet_clear(pkt);
        return ret;
    }
    return 0;
}

int mux_sync_queue_step(OutputFile *of, OutputStream *ost, NXPacket *pkt, bool *stream_eof)
{
    if (ost->sq_idx_mux < 0) {
        if (pkt)
            return mux_write_packet(of, ost, pkt);
        kr_interleave_stream_end(of->ctx, ost->index);
        return 0;
    }

    int ret = sync_queue_send(of->sq_mux, (unsigned)ost->sq_idx_mux, pkt);
    if (ret < 0) {
        if (pkt)
            nx_packet_clear(pkt);
        if (ret == NXERROR_EOF)
            *stream_eof = true;
        return ret;
    }

    // The queue's end of file (every stream done) ends the muxer.
    for (;;) {
        ret = sync_queue_receive(of->sq_mux, -1, of->sq_pkt);
        if (ret == NXERROR(EAGAIN)) {
            // A stream the queue has finished and emptied has handed the
            // interleaver its last packet.
            for (int i = 0; i < of->nb_streams; i++) {
                const OutputStream *o = of->streams[i];
                if (o->sq_idx_mux >= 0 && sync_queue_stream_drained(of->sq_mux, (unsigned)o->sq_idx_mux))
                    kr_interleave_stream_end(of->ctx, o->index);
            }
            return 0;
        }
        if (ret < 0)
            return ret;
        ret = mux_write_packet(of, of->streams[ret], of->sq_pkt);
        if (ret < 0)
            return ret;
    }
}

namespace {

// Trimming of copied streams: 1 to keep the packet (timestamps adjusted),
// 0 to drop it, -1 when the stream reached the recording time.
int streamcopy_filter(OutputFile *of, OutputStream *ost, NXPacket *pkt)
{
    const FrameSideRecord *fsr = packet_side_record_readonly(pkt);
    const int64_t dts = fsr ? fsr->dts_estimate : NX_NOPTS_VALUE;
    const int64_t start_time = of->start_time == NX_NOPTS_VALUE ? 0 : of->start_time;
    // When the packet is shown (µs), by its decoding time without a pts.
    const int64_t shown =
        pkt->pts != NX_NOPTS_VALUE ? nx_rescale_q(pkt->pts, pkt->time_base, tb_us) : dts;

    if (of->recording_time != INT64_MAX && dts != NX_NOPTS_VALUE &&
        dts >= of->recording_time + start_time)
        return -1;

    if (!ost->streamcopy_started) {
        if (!(pkt->flags & NX_PKT_FLAG_KEY) && !ost->copy_initial_nonkeyframes)
            return 0;
        // Only -copypriorss 0 drops what precedes the copy start; unset,
        // the packets between the key frame and the start are kept so that
        // the picture starts with the sound.
        if (ost->copy_prior_start == 0 && shown != NX_NOPTS_VALUE && shown < ost->ts_copy_start)
            return 0;
        // A key frame shown at the start is at the start, though its
        // decoding time runs ahead by the reordering delay: compared by
        // its dts alone it was dropped, and the copy began a whole GOP
        // later behind an empty edit.
        if (of->start_time != NX_NOPTS_VALUE && shown != NX_NOPTS_VALUE && shown < of->start_time)
            return 0;
    }

    // A copy ends by decoding time, so it keeps pictures decoded before the
    // end of the recording but shown after it (the references of the last
    // B-frames). They are there to be decoded, not shown: a container with
    // edit lists ends the presentation before them.
    if (!ost->copy_limit_known) {
        ost->copy_limit = ost->ist ? input_file_copy_limit(ost->ist->file) : INT64_MAX;
        ost->copy_limit_known = true;
    }
    int64_t end = ost->copy_limit;
    if (of->recording_time != INT64_MAX)
        end = std::min(end, of->recording_time + start_time);
    if (shown != NX_NOPTS_VALUE && shown >= end)
        pkt->flags |= NX_PKT_FLAG_DISCARD;

    const int64_t ts_offset = nx_rescale_q(start_time, tb_us, pkt->time_base);
    if (pkt->pts != NX_NOPTS_VALUE)
        pkt->pts -= ts_offset;
    if (pkt->dts == NX_NOPTS_VALUE) {
        if (dts != NX_NOPTS_VALUE)
            pkt->dts = nx_rescale_q(dts, tb_us, pkt->time_base) - ts_offset;
    } else {
        pkt->dts -= ts_offset;
        if (ost->type == NXMEDIA_TYPE_AUDIO)
            pkt->pts = pkt->dts;
    }
    ost->streamcopy_started = 1;
    return 1;
}

} // namespace

int mux_packet_filter(OutputFile *of, OutputStream *ost, NXPacket *pkt, NXPacket *hb_pkt,
                      bool *stream_eof)
{
    const char *err_msg = "submitting a packet to the muxer";
    int ret;

    if (pkt && !ost->enc) {
        ret = streamcopy_filter(of, ost, pkt);
        if (ret == 0) {
            nx_packet_clear(pkt);
            return 0;
        }
        if (ret < 0) {
            nx_packet_clear(pkt);
            pkt = nullptr;
            *stream_eof = true;
        }
    }

    if (pkt && (pkt->flags & NX_PKT_FLAG_KEY) && ost->fix_sub_duration_heartbeat) {
        nx_packet_clear(hb_pkt);
        hb_pkt->pts = pkt->pts;
        hb_pkt->time_base = pkt->time_base;
        hb_pkt->opaque = reinterpret_cast<void *>(PKT_OPAQUE_FIX_SUB_DURATION);
        ret = scheduler_mux_sub_heartbeat_send(of->sch, (unsigned)of->sch_idx,
                                               (unsigned)ost->sch_idx, hb_pkt);
        if (ret < 0) {
            nx_log(ost, NX_LOG_ERROR, "Error %s: %s\n",
                   "sending a fix-subtitle-duration heartbeat", nx_err2str(ret));
            return ret;
        }
    }

    if (ost->bsf_ctx) {
        NXBSFContext *bsf = ost->bsf_ctx;
        if (pkt)
            nx_packet_rescale_ts(pkt, pkt->time_base, bsf->time_base_in);
        ret = nx_bsf_send_packet(bsf, pkt);
        if (ret < 0) {
            if (pkt)
                nx_packet_clear(pkt);
            err_msg = "submitting a packet for bitstream filtering";
            goto fail;
        }
        for (;;) {
            ret = nx_bsf_receive_packet(bsf, ost->bsf_pkt);
            if (ret == NXERROR(EAGAIN))
                return 0;
            if (ret == NXERROR_EOF) {
                ret = mux_sync_queue_step(of, ost, nullptr, stream_eof);
                if (ret < 0 && ret != NXERROR_EOF)
                    goto fail;
                *stream_eof = true;
                return NXERROR_EOF;
            }
            if (ret < 0) {
                nx_log(ost, NX_LOG_ERROR, "Error applying bitstream filters to a packet: %s",
                       nx_err2str(ret));
                if (xerror)
                    return ret;
                continue;
            }
            ost->bsf_pkt->time_base = bsf->time_base_out;
            ret = mux_sync_queue_step(of, ost, ost->bsf_pkt, stream_eof);
            if (ret == NXERROR_EOF)
                return ret;
            if (ret < 0)
                goto fail;
        }
    }

    ret = mux_sync_queue_step(of, ost, pkt, stream_eof);
    if (ret == NXERROR_EOF)
        return ret;
    if (ret < 0)
        goto fail;
    return *stream_eof ? NXERROR_EOF : 0;

fail:
    nx_log(ost, NX_LOG_ERROR, "Error %s: %s\n", err_msg, nx_err2str(ret));
    return ret;
}

int mux_stage_thread(void *arg)
{
    OutputFile *of = static_cast<OutputFile *>(arg);
    NXPacket *pkt = nx_packet_create();
    NXPacket *hb_pkt = nx_packet_create();
    int ret = 0;

    if (!pkt || !hb_pkt) {
        ret = NXERROR(ENOMEM);
        goto finish;
    }
    kr_thread_set_name("mux%d:%s", of->index, of->ctx->oformat->name);

    for (;;) {
        ret = scheduler_mux_receive(of->sch, (unsigned)of->sch_idx, pkt);
        const int stream_idx = pkt->stream_index;
        if (stream_idx < 0) {
            nx_log(of, NX_LOG_VERBOSE, "All streams finished\n");
            ret = 0;
            break;
        }
        nx_assert0(stream_idx < of->nb_sch_stream_idx);
        OutputStream *ost = of->streams[of->sch_stream_idx[stream_idx]];
        pkt->stream_index = ost->index;
        pkt->flags &= ~PKT_FLAG_TRUSTED;

        const bool ends = ret < 0;
        bool stream_eof = false;
        ret = mux_packet_filter(of, ost, ends ? nullptr : pkt, hb_pkt, &stream_eof);
        nx_packet_clear(pkt);
        if ((ends || stream_eof) && !run_stopping())
            ost->ended_before_stop = 1;
        if (ret == NXERROR_EOF) {
            if (stream_eof) {
                scheduler_mux_receive_finished(of->sch, (unsigned)of->sch_idx,
                                               (unsigned)stream_idx);
                continue;
            }
            if (!run_stopping())
                for (int i = 0; i < of->nb_streams; i++)
                    of->streams[i]->ended_before_stop = 1;
            nx_log(of, NX_LOG_VERBOSE, "Muxer returned EOF\n");
            ret = 0;
            break;
        }
        if (ret < 0) {
            nx_log(of, NX_LOG_ERROR, "Error muxing a packet\n");
            break;
        }
    }

finish:
    // The other outputs go on: this one alone has failed.
    if (ret < 0) {
        of->fail_ret = ret;
        of->failed.store(1);
    }
    nx_packet_destroy(&pkt);
    nx_packet_destroy(&hb_pkt);
    return ret;
}

int mux_write_header(void *arg)
{
    OutputFile *of = static_cast<OutputFile *>(arg);
    // This stage reports every stream's end, so the interleaver can wait
    // for a stream that is late rather than write around it: the order
    // written then depends on the packets alone, not on which thread ran
    // first. The bound keeps memory as the queue before the header does.
    kr_interleave_hold(of->ctx, kInterleaveHoldBytes);
    int ret = nx_format_write_header(of->ctx, &of->opts);
    if (ret < 0) {
        // Only a refusal of the streams' parameters is one of the codec's;
        // other refusals (an output that cannot seek) the muxer has said.
        if (ret == NXERROR(EINVAL))
            nx_log(of, NX_LOG_ERROR,
                   "Could not write header (incorrect codec parameters ?): %s\n",
                   nx_err2str(ret));
        else
            nx_log(of, NX_LOG_ERROR, "Could not write header: %s\n", nx_err2str(ret));
        of->header_failed = 1;
        // Beside other outputs it fails alone (see mux_init_and_start).
        if (nb_output_files > 1) {
            of->fail_ret = ret;
            of->failed.store(1);
        }
        return ret;
    }
    of->header_written = 1;
    nx_dump_format(of->ctx, of->index, of->url, 1);
    nb_outputs_described.fetch_add(1);
    return 0;
}

int output_stream_ready(OutputFile *of, OutputStream *ost, const NXCodecContext *enc_ctx)
{
    NXStream *st = ost->st;
    int ret;

    if (enc_ctx) {
        if (st->time_base.num <= 0 || st->time_base.den <= 0)
            st->time_base = nx_add_q(enc_ctx->time_base, NXRational{0, 1});
        st->avg_frame_rate = enc_ctx->framerate;
        st->sample_aspect_ratio = enc_ctx->sample_aspect_ratio;
        ret = nx_codec_params_from_context(ost->par_in, enc_ctx);
        if (ret < 0) {
            nx_log(ost, NX_LOG_FATAL, "Error initializing the output stream codec parameters.\n");
            return ret;
        }
    }

    if (ost->bsf_ctx) {
        NXBSFContext *bsf = ost->bsf_ctx;
        ret = nx_codec_params_copy(bsf->par_in, ost->par_in);
        if (ret < 0)
            return ret;
        bsf->time_base_in = st->time_base;
        ret = nx_bsf_init(bsf);
        if (ret < 0) {
            nx_log(ost, NX_LOG_ERROR, "Error initializing bitstream filter: %s\n",
                   bsf->filter ? bsf->filter->name : "null");
            return ret;
        }
        ret = nx_codec_params_copy(st->codecpar, bsf->par_out);
        if (ret < 0)
            return ret;
        st->time_base = bsf->time_base_out;
        ost->bsf_pkt = nx_packet_create();
        if (!ost->bsf_pkt)
            return NXERROR(ENOMEM);
    } else {
        ret = nx_codec_params_copy(st->codecpar, ost->par_in);
        if (ret < 0)
            return ret;
    }

    if (ost->stream_duration)
        st->duration = nx_rescale_q(ost->stream_duration, ost->stream_duration_tb, st->time_base);

    if (ost->sch_idx >= 0)
        return scheduler_mux_stream_ready(of->sch, (unsigned)of->sch_idx, (unsigned)ost->sch_idx);
    return 0;
}

int64_t output_file_size(OutputFile *of)
{
    return of->bytes_written.load();
}

namespace {

void mux_final_stats(OutputFile *of)
{
    uint64_t total_packets = 0, total_size = 0;
    uint64_t video_size = 0, audio_size = 0, subtitle_size = 0, other_size = 0;
    uint64_t extra_size = 0;

    nx_log(of, NX_LOG_VERBOSE, "Output file #%d (%s):\n", of->index, of->url);
    for (int j = 0; j < of->nb_streams; j++) {
        OutputStream *ost = of->streams[j];
        const NXCodecParameters *par = ost->st->codecpar;
        const uint64_t s = ost->data_size_mux;

        switch (par->codec_type) {
        case NXMEDIA_TYPE_VIDEO: video_size += s; break;
        case NXMEDIA_TYPE_AUDIO: audio_size += s; break;
        case NXMEDIA_TYPE_SUBTITLE: subtitle_size += s; break;
        default: other_size += s; break;
        }
        extra_size += (uint64_t)par->extradata_size;
        total_size += s;
        total_packets += ost->packets_written.load();

        const char *type_name = nx_get_media_type_string((NXMediaType)ost->type);
        nx_log(of, NX_LOG_VERBOSE, "  Output stream #%d:%d (%s): ", of->index, j,
               type_name ? type_name : "unknown");
        if (ost->enc) {
            nx_log(of, NX_LOG_VERBOSE, "%" PRIu64 " frames encoded", ost->enc->frames_encoded);
            if (ost->type == NXMEDIA_TYPE_AUDIO)
                nx_log(of, NX_LOG_VERBOSE, " (%" PRIu64 " samples)", ost->enc->samples_encoded);
            nx_log(of, NX_LOG_VERBOSE, "; ");
        }
        nx_log(of, NX_LOG_VERBOSE, "%" PRIu64 " packets muxed (%" PRIu64 " bytes); ",
               ost->packets_written.load(), s);
        nx_log(of, NX_LOG_VERBOSE, "\n");
    }
    nx_log(of, NX_LOG_VERBOSE, "  Total: %" PRIu64 " packets (%" PRIu64 " bytes) muxed\n",
           total_packets, total_size);

    char overhead[32] = "unknown";
    const int64_t file_size = of->bytes_written.load();
    if (total_size && file_size > 0 && (uint64_t)file_size >= total_size)
        snprintf(overhead, sizeof(overhead), "%f%%",
                 100.0 * (double)((uint64_t)file_size - total_size) / (double)total_size);

    nx_log(nullptr, NX_LOG_INFO,
           "video:%1.0fKiB audio:%1.0fKiB subtitle:%1.0fKiB other streams:%1.0fKiB global "
           "headers:%1.0fKiB muxing overhead: %s\n",
           video_size / 1024.0, audio_size / 1024.0, subtitle_size / 1024.0,
           other_size / 1024.0, extra_size / 1024.0, overhead);
}

// What stopped the run, as "the run was stopped by ...", when the user
// stopped it (a signal or the [q] key); false otherwise.
bool stop_describe(char *buf, size_t size)
{
    if (const int sig = last_signal.load()) {
        snprintf(buf, size, "the run was stopped by signal %d", sig);
        return true;
    }
    if (stop_requested.load() == STOP_KEY) {
        snprintf(buf, size, "the run was stopped by the [q] key");
        return true;
    }
    return false;
}

uint64_t packets_in(const OutputFile *of)
{
    uint64_t n = 0;
    for (int i = 0; i < of->nb_streams; i++)
        n += of->streams[i]->packets_written.load();
    return n;
}

int mux_check_empty(OutputFile *of)
{
    uint64_t total_packets = 0;
    int pass1_only = 1;

    for (int i = 0; i < of->nb_streams; i++) {
        OutputStream *ost = of->streams[i];
        const uint64_t n = ost->packets_written.load();
        total_packets += n;
        if (!n && (abort_on_flags & ABORT_ON_FLAG_EMPTY_OUTPUT_STREAM)) {
            nx_log(ost, NX_LOG_FATAL, "Empty output stream\n");
            return NXERROR(EINVAL);
        }
        const NXCodecContext *enc = ost->enc ? ost->enc->enc_ctx : nullptr;
        if (!enc || !(enc->flags & NX_CODEC_FLAG_PASS1) || (enc->flags & NX_CODEC_FLAG_PASS2))
            pass1_only = 0;
    }

    if (!total_packets) {
        const int fatal = abort_on_flags & ABORT_ON_FLAG_EMPTY_OUTPUT;
        // A damaged input explains the empty output, and so does a stop;
        // the options do not.
        char damage[512];
        if (input_damage_describe(damage, sizeof(damage)))
            nx_log(of, fatal ? NX_LOG_FATAL : NX_LOG_WARNING,
                   "Output file is empty, nothing was encoded: %s\n", damage);
        else if (stop_describe(damage, sizeof(damage)))
            nx_log(of, fatal ? NX_LOG_FATAL : NX_LOG_WARNING,
                   "Output file is empty, nothing was encoded before %s\n", damage);
        else
            nx_log(of, fatal ? NX_LOG_FATAL : NX_LOG_WARNING,
                   "Output file is empty, nothing was encoded%s\n",
                   (pass1_only || !of->nb_streams) ? ""
                                                   : "(check -ss / -t / -frames parameters if used)");
        if (fatal)
            return NXERROR(EINVAL);
    }
    return 0;
}

// How far a track must lag its input's front, at least, to be taken for
// ended rather than interleaved behind: one second.
constexpr int64_t kEndedBehindUs = 1000000;

void count_dropped(void *opaque, const NXPacket *pkt)
{
    OutputStream *ost = static_cast<OutputFile *>(opaque)->streams[pkt->stream_index];
    ost->packets_written.fetch_sub(1);
    ost->data_size_mux -= (uint64_t)pkt->size;
}

// A stop cuts the tracks at different points: copied audio is read far
// ahead of a slow video encoder, whose drain is bounded, and a second
// input is stopped where its reading got. Every track ends where the audio
// or video track that got least far ends, so that the file does not play a
// tail of one track alone (which readers also take for a damaged track);
// what is still queued beyond that is dropped, in decoding order, so that
// what stays decodes. A track with nothing written holds the others at
// nothing. A track that has stopped sets no point: one that ended of
// itself before the stop, an attached picture (one packet, whatever the
// time), and one whose input read on past its last packet for longer than
// the interleaving waits for a track, or clearly longer than the input
// ever ran its tracks apart before (it ended there, though its input did
// not say so: a Matroska file, a looping input, a pipe).
bool stopped_before_cut(const OutputFile *of, const OutputStream *ost)
{
    if (ost->ended_before_stop || (ost->st->disposition & NX_DISPOSITION_ATTACHED_PIC))
        return true;
    const InputStream *ist = ost->ist;
    const int64_t allowance = of->ctx->max_interleave_delta;
    if (!ist || allowance <= 0)
        return false;
    // Written by the demuxer thread, which may still run (left inside a
    // call after a signal).
    const int64_t end = std::atomic_ref<int64_t>(const_cast<int64_t &>(ist->read_end)).load();
    const int64_t front =
        std::atomic_ref<int64_t>(const_cast<int64_t &>(ist->file->read_front)).load();
    if (end == NX_NOPTS_VALUE || front == NX_NOPTS_VALUE)
        return false;
    const int64_t behind = nx_sat_sub64(front, end);
    const int64_t spread =
        std::atomic_ref<int64_t>(const_cast<int64_t &>(ist->file->read_spread)).load();
    return behind > allowance ||
           (behind > kEndedBehindUs && behind > nx_sat_add64(spread, spread));
}

void cut_at_shortest(OutputFile *of)
{
    NXFormatContext *s = of->ctx;
    if (s->oformat->flags & NXFMT_NOTIMESTAMPS)
        return;
    // Where each running track ends: first where its packets reached, then,
    // after a cut, where what is left of it ends. A cut can leave a track
    // shorter than the cut itself (pictures reordered around the stop, of
    // which the later ones were decoded and the earlier not read): the cut
    // is made again at that end until every track reaches it.
    std::vector<int64_t> ends(of->nb_streams), kept(s->nb_streams);
    for (int i = 0; i < of->nb_streams; i++)
        ends[i] = of->streams[i]->mux_end;
    const uint64_t before = packets_in(of);
    int cut = -1;
    for (int round = 0; round < 8; round++) {
        int shortest = -1;
        for (int i = 0; i < of->nb_streams; i++) {
            const OutputStream *ost = of->streams[i];
            if ((ost->type != NXMEDIA_TYPE_AUDIO && ost->type != NXMEDIA_TYPE_VIDEO) ||
                stopped_before_cut(of, ost))
                continue;
            if (ends[i] == NX_NOPTS_VALUE) {
                shortest = i;
                break;
            }
            if (shortest < 0 || nx_compare_ts(ends[i], ost->st->time_base, ends[shortest],
                                              of->streams[shortest]->st->time_base) < 0)
                shortest = i;
        }
        if (shortest < 0 || (cut >= 0 && !nx_compare_ts(ends[shortest],
                                                       of->streams[shortest]->st->time_base,
                                                       ends[cut], of->streams[cut]->st->time_base)))
            break;
        cut = shortest;
        const NXRational tb = of->streams[cut]->st->time_base;
        kr_interleave_drop_from(s, ends[cut] == NX_NOPTS_VALUE ? INT64_MIN : ends[cut], tb,
                                count_dropped, of);
        if (ends[cut] == NX_NOPTS_VALUE)
            break;
        const int64_t at = ends[cut];
        kr_interleave_kept_ends(s, kept.data());
        for (int i = 0; i < of->nb_streams; i++)
            ends[i] = kept[of->streams[i]->index];
        // The track the cut was made at ends there at most.
        if (ends[cut] == NX_NOPTS_VALUE ||
            nx_compare_ts(ends[cut], of->streams[cut]->st->time_base, at, tb) > 0)
            ends[cut] = at;
    }
    if (cut < 0)
        return;
    const OutputStream *at = of->streams[cut];
    nx_log(of, NX_LOG_VERBOSE,
           "Stopped: every track cut at %s s, the end of stream #%d; %" PRIu64
           " packets queued past it dropped\n",
           TimeText(ends[cut], at->st->time_base).buf, at->index, before - packets_in(of));
}

} // namespace

int output_file_finish(OutputFile *of)
{
    if (!of->header_written) {
        // A header that was refused has been reported; no stream lacked
        // packets then.
        if (of->header_failed)
            return of->fail_ret ? of->fail_ret : NXERROR(EINVAL);
        char stop[128];
        if (stop_describe(stop, sizeof(stop)))
            nx_log(of, NX_LOG_ERROR,
                   "Nothing was written into output file: at least one of its streams had "
                   "received no packets before %s.\n",
                   stop);
        else
            nx_log(of, NX_LOG_ERROR,
                   "Nothing was written into output file, because at least one of its streams "
                   "received no packets.\n");
        return NXERROR(EINVAL);
    }

    if (run_stopping())
        cut_at_shortest(of);
    const int ret_meta = output_late_meta_apply(of);
    if (ret_meta < 0)
        nx_log(of, NX_LOG_ERROR, "Could not carry the metadata the input gave late: %s\n",
               nx_err2str(ret_meta));
    int ret = nx_write_trailer(of->ctx);
    if (ret < 0)
        nx_log(of, NX_LOG_ERROR, "Error writing trailer: %s\n", nx_err2str(ret));
    of->trailer_written = ret >= 0;
    of->bytes_written.store(file_size_now(of));

    if (!(of->ctx->oformat->flags & NXFMT_NOFILE)) {
        const int ret_close = nxio_closep(&of->ctx->pb);
        if (ret_close < 0) {
            nx_log(of, NX_LOG_ERROR, "Error closing file: %s\n", nx_err2str(ret_close));
            of->trailer_written = 0;
            if (ret >= 0 || ret == NXERROR_EOF)
                ret = ret_close;
        }
    }

    mux_final_stats(of);

    const int ret_empty = mux_check_empty(of);
    int result = ret < 0 && ret != NXERROR_EOF ? ret : ret_empty < 0 ? ret_empty
                                                : ret_meta < 0     ? ret_meta
                                                                   : ret;
    if (result < 0 && result != NXERROR_EOF && !of->failed.load()) {
        of->fail_ret = result;
        of->failed.store(1);
    }
    return result;
}

namespace {

void output_stream_free(OutputStream **post)
{
    OutputStream *ost = *post;
    if (!ost)
        return;

    encoder_free(&ost->enc);
    filter_graph_free(&ost->fg_simple);
    if (ost->logfile) {
        if (fclose(ost->logfile))
            nx_log(ost, NX_LOG_ERROR, "Error closing logfile, loss of information possible: %s\n",
                   nx_err2str(NXERROR(errno)));
        ost->logfile = nullptr;
    }
    nx_codec_params_destroy(&ost->par_in);
    nx_bsf_free(&ost->bsf_ctx);
    nx_packet_destroy(&ost->bsf_pkt);
    nx_packet_destroy(&ost->pkt);
    kf_force_ctx_uninit(&ost->kf);
    nx_freep(&ost->logfile_prefix);
    nx_freep(&ost->attachment_filename);
    stats_format_uninit(&ost->enc_stats_pre);
    stats_format_uninit(&ost->enc_stats_post);
    stats_format_uninit(&ost->stats_mux_pre);

    nx_freep(post);
}

} // namespace

void output_failures_describe(char *buf, size_t size)
{
    int failed = 0;
    const OutputFile *first = nullptr;
    for (int i = 0; i < nb_output_files; i++) {
        if (!output_files[i]->failed.load())
            continue;
        if (!first)
            first = output_files[i];
        failed++;
    }
    buf[0] = 0;
    if (!first)
        return;
    const int kept = nb_output_files - failed;
    char others[96] = "";
    if (failed > 1)
        snprintf(others, sizeof(others), " (and %d more output%s)", failed - 1,
                 failed > 2 ? "s" : "");
    char rest[96] = "";
    if (kept > 0)
        snprintf(rest, sizeof(rest), "; the other output%s %s finished and kept",
                 kept > 1 ? "s" : "", kept > 1 ? "were" : "was");
    // A stop after the failure ended the others: the line says so too.
    char stop[96] = "";
    if (stop_describe(stop + 2, sizeof(stop) - 2))
        memcpy(stop, "; ", 2);
    snprintf(buf, size, "Error: output #%d (%s) failed: %s%s%s%s\n", first->index, first->url,
             nx_err2str(first->fail_ret ? first->fail_ret : NXERROR(EIO)), others, rest, stop);
}

bool output_file_unkept(const OutputFile *of)
{
    // A failed run leaves no file of its own behind, nor one that holds
    // nothing playable when it was cut short. A file that was there before
    // is never touched.
    return of->created_file &&
           (!of->header_written || of->run_end == RUN_FAILED ||
            (of->run_end == RUN_CUT_SHORT && !(of->trailer_written && packets_in(of))));
}

void output_file_free(OutputFile **pof)
{
    OutputFile *of = *pof;
    if (!of)
        return;

    const bool discard = output_file_unkept(of);

    sync_queue_free(&of->sq_mux);
    for (int i = 0; i < of->nb_streams; i++)
        output_stream_free(&of->streams[i]);
    nx_freep(&of->streams);
    nx_freep(&of->sch_stream_idx);
    nx_dict_free(&of->opts);
    nx_dict_free(&of->enc_opts_used);
    nx_packet_destroy(&of->sq_pkt);
    meta_plan_free(of);

    NXFormatContext *s = of->ctx;
    if (s && s->oformat && !(s->oformat->flags & NXFMT_NOFILE))
        nxio_closep(&s->pb);
    nx_format_free_context(s);
    if (discard)
        unlink(of->created_file);
    nx_freep(&of->created_file);

    nx_freep(pof);
}
