// The decoder thread: packets in from the scheduler, frames out to the
// decoder's outputs with usable timestamps, time bases and durations;
// subtitles wrapped into frames and, on request, their durations fixed;
// flushes of looping inputs; the end-of-stream timestamp and the check of
// the decode error rate.
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

#include "krtools/korvid.h"
#include "krtools/korvid_dec_internal.h"
#include "krtools/korvid_opt.h"
#include "krtools/korvid_sched.h"
#include "krtools/korvid_ts_text.h"
#include "libnxcodec/codec_internal.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxcodec/subtitle.h"
#include "libnxutil/buffer.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/hwcontext.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"
#include "libnxutil/nxstring.h"
#include "libnxutil/time.h"
#include "libnxutil/utils.h"

// Runs one decoder from its first packet to its final verdict. decode_loop takes packets from the
// scheduler and packet_decode feeds them to the codec, or passes them to subtitles_decode; a null
// packet there means drain. Decoded frames get their timestamps from audio_ts_process or
// video_frame_process and leave through send_to_output. DecoderPriv carries the last pts, duration
// estimate and time base from frame to frame; the three belong together, since missing timestamps
// and the end timestamp are computed from them. After the loop a closing frame carries that end
// timestamp, the error rate is judged and the codec context is freed.
int decode_stage_thread(void *arg);

namespace {

// The unit of NXSubtitle pts values here: heartbeat times are rescaled to it before they are
// compared with a subtitle's pts.
constexpr NXRational kMicroseconds = {1, 1000000};

// Frame and packet opaque markers between the stages.
constexpr intptr_t kMarkSubHeartbeat = 1;
constexpr intptr_t kMarkFixSubHeartbeat = 2;
// Shares the value 2 with kMarkFixSubHeartbeat without a clash: that one is read from packets
// coming in, this one is set on the frame going out. A new mark has to be distinct only among
// those travelling in the same direction.
constexpr intptr_t kMarkEofTimestamp = 2;

intptr_t opaque_value(const void *opaque)
{
    return reinterpret_cast<intptr_t>(opaque);
}

// Turns the scheduler's end of file into NXERROR_EXIT because NXERROR_EOF already has a meaning in
// decode_loop: the codec is drained and may be flushed for another pass. Without the translation,
// vanished consumers would look like a finished drain. On failure the frame is unreferenced here,
// so callers need not do it.
int send_to_output(DecoderPriv *dp, unsigned out_idx, NXFrame *frame)
{
    const int ret = scheduler_dec_send(dp->sch, dp->sch_idx, out_idx, frame);
    if (ret < 0)
        nx_frame_unref(frame);
    // End of file: every consumer is gone.
    return ret == NXERROR_EOF ? NXERROR_EXIT : ret;
}

// ---- Audio and video timestamps ------------------------------------------

int audio_ts_process(DecoderPriv *dp, NXFrame *frame)
{
    // A rate of zero or less is refused at once, since the rate becomes a denominator and a
    // divisor below.
    const int sr = frame->sample_rate;
    if (sr <= 0)
        return NXERROR_INVALIDDATA;
    const NXRational tb_filter = {1, sr};

    if (sr != dp->last_frame_sample_rate) {
        // A time base that holds both the old and the new sample grid.
        const int prev = dp->last_frame_tb.den;
        // The new denominator is the least common multiple of the old one and the new rate. Going
        // from 44100 to 48000 the gcd is 300, so 44100 / 300 * 48000 gives 1/7056000, in which a
        // sample of either rate is a whole number of ticks.
        const int64_t gcd = nx_gcd(prev, sr);
        NXRational tb_new;
        // Tests for int overflow by division, before multiplying. With 96000 and 44101 the gcd is
        // 1 and INT_MAX / 44101 is 48694, so 96000 is too large and the fixed time base is used,
        // at the price of rounding.
        if (prev / gcd >= INT_MAX / sr) {
            nx_log(dp, NX_LOG_WARNING,
                   "Audio timestamps cannot be represented exactly after sample rate change: "
                   "%d -> %d\n",
                   prev, sr);
            tb_new = NXRational{1, 28224000};
        } else {
            tb_new = NXRational{1, static_cast<int>(prev / gcd * sr)};
        }
        // The frame's own time base is preferred when it is finer and a whole multiple, as 1/96000
        // is of 1/48000: the sample grid still fits and the incoming timestamps lose nothing.
        if (frame->time_base.num == 1 && frame->time_base.den > tb_new.den &&
            frame->time_base.den % tb_new.den == 0)
            tb_new = frame->time_base;

        // The stored position and duration are converted while last_frame_tb still holds the old
        // time base. Replacing it first would leave both values counted in the wrong unit, and the
        // next prediction would jump.
        if (dp->last_frame_pts != NX_NOPTS_VALUE)
            dp->last_frame_pts = nx_rescale_q(dp->last_frame_pts, dp->last_frame_tb, tb_new);
        dp->last_frame_duration_est =
            nx_rescale_q(dp->last_frame_duration_est, dp->last_frame_tb, tb_new);
        dp->last_frame_tb = tb_new;
        dp->last_frame_sample_rate = sr;
    }
    const NXRational tb = dp->last_frame_tb;

    // Where this frame should start if it follows the previous one without a break; the first
    // frame of a stream without timestamps starts at 0.
    const int64_t pts_pred = dp->last_frame_pts == NX_NOPTS_VALUE
                                 ? 0
                                 : dp->last_frame_pts + dp->last_frame_duration_est;
    // A frame without a timestamp takes the prediction together with its time base, because the
    // two only make sense as a pair. For a frame that has one, the prediction is rounded up into
    // the frame's coarser or finer unit, so that a difference due to rounding alone is not taken
    // for a gap.
    if (frame->pts == NX_NOPTS_VALUE) {
        frame->pts = pts_pred;
        frame->time_base = tb;
    } else if (dp->last_frame_pts != NX_NOPTS_VALUE &&
               frame->pts > nx_rescale_q_rnd(pts_pred, tb, frame->time_base, NX_ROUND_UP)) {
        // A gap: the sample-exact carry starts afresh.
        dp->last_filter_in_rescale_delta = NX_NOPTS_VALUE;
    }

    // The carry in last_filter_in_rescale_delta persists between calls and lets successive frames
    // be placed by their sample counts instead of by separately rounded timestamps.
    frame->pts = nx_rescale_delta(frame->time_base, frame->pts, tb, frame->nb_samples,
                                  &dp->last_filter_in_rescale_delta, tb);
    // The state is kept in tb, while the frame itself leaves in 1/sample_rate. With tb 1/7056000
    // and 1024 samples at 48000, the stored duration is 150528 and the frame's own is 1024.
    // Anything that reads last_frame_pts must therefore pair it with last_frame_tb, not with the
    // time base of the frame sent.
    dp->last_frame_pts = frame->pts;
    dp->last_frame_duration_est = nx_rescale_q(frame->nb_samples, tb_filter, tb);

    frame->pts = nx_rescale_q(frame->pts, tb, tb_filter);
    frame->duration = frame->nb_samples;
    frame->time_base = tb_filter;
    return 0;
}

// Picks a duration in the frame's time base from the best source at hand, in falling order: the
// frame's own duration, the codec's frame rate if timestamps are unreliable, the distance from the
// previous frame, then whatever else is known. Apart from the forced rate, where the caller has
// set the duration to 1, every branch returns a value above zero, so predicted timestamps keep
// advancing.
int64_t video_duration_estimate(const DecoderPriv *dp, const NXFrame *frame)
{
    const bool ts_unreliable = dp->flags & DECODER_FLAG_TS_UNRELIABLE;
    const bool fr_forced = dp->flags & DECODER_FLAG_FRAMERATE_FORCED;
    // Stays -1 if either timestamp is missing, which fails both the "> 2" and the "> 0" tests
    // below.
    const int64_t ts_diff = frame->pts != NX_NOPTS_VALUE && dp->last_frame_pts != NX_NOPTS_VALUE
                                ? frame->pts - dp->last_frame_pts
                                : -1;
    // A duration of 1 tick while timestamps advance by more than 2 is taken as a placeholder: at a
    // step of 40 ticks the frame gets 40, not 1.
    const bool duration_unreliable = frame->duration == 1 && ts_diff > 2;

    if (fr_forced || (frame->duration > 0 && !ts_unreliable && !duration_unreliable))
        return frame->duration;

    int64_t codec_duration = 0;
    const NXRational codec_rate = dp->dec_ctx->framerate;
    if (codec_rate.num && codec_rate.den) {
        // Counts in fields so that repeated ones lengthen the frame. At 25 frames per second the
        // field rate is 50; with repeat_pict 0 two fields make 3600 ticks of 1/90000, with
        // repeat_pict 1 three fields make 5400.
        const int fields = frame->repeat_pict + 2;
        const NXRational field_rate = nx_mul_q(codec_rate, NXRational{2, 1});
        codec_duration = nx_rescale_q(fields, NXRational{field_rate.den, field_rate.num},
                                      frame->time_base);
    }
    if (ts_unreliable && codec_duration > 0)
        return codec_duration;
    if (ts_diff > 0)
        return ts_diff;
    if (frame->duration > 0)
        return frame->duration;
    if (codec_duration > 0)
        return codec_duration;
    if (dp->framerate_in.num && dp->framerate_in.den) {
        const int64_t d = nx_rescale_q(1, NXRational{dp->framerate_in.den, dp->framerate_in.num},
                                       frame->time_base);
        // A frame time shorter than half a tick can round to 0, which would stall the clock, so it
        // falls through to the previous estimate or 1.
        if (d > 0)
            return d;
    }
    return dp->last_frame_duration_est > 1 ? dp->last_frame_duration_est : 1;
}

// Moves a frame that lives in the hardware format into the chosen output
// format.
int hwaccel_retrieve(DecoderPriv *dp, NXFrame *frame)
{
    // Nothing to do when the chosen output format is the hardware format itself: the frame stays
    // where it is.
    if (frame->format == dp->hwaccel_output_format)
        return 0;
    NXFrame *output = nx_frame_alloc();
    if (!output)
        return NXERROR(ENOMEM);
    output->format = dp->hwaccel_output_format;
    int ret = nx_hwframe_transfer_data(output, frame, 0);
    if (ret < 0) {
        nx_log(dp->dec_ctx, NX_LOG_ERROR, "Failed to transfer data to output frame: %d.\n", ret);
    } else {
        // The transfer is followed by a copy of the properties so that timestamps and other
        // metadata survive the change of format. The original is released only after both have
        // succeeded; on failure the caller still holds it. After the move, output is an empty
        // shell, so freeing it below is right on both paths.
        ret = nx_frame_copy_props(output, frame);
        if (ret >= 0) {
            nx_frame_unref(frame);
            nx_frame_move_ref(frame, output);
        }
    }
    nx_frame_free(&output);
    return ret;
}

// Settles a decoded video frame's format, timestamp, duration, aspect ratio and cropping in place.
// *outputs_mask is written only if the frame's opaque value is set, so the caller must preset a
// default. A negative return leaves the frame with the caller, who unreferences it.
int video_frame_process(DecoderPriv *dp, NXFrame *frame, uint64_t *outputs_mask)
{
    if (dp->flags & DECODER_FLAG_TOP_FIELD_FIRST) {
        nx_log(dp, NX_LOG_WARNING, "-top is deprecated, use the setfield filter instead\n");
        frame->flags |= NX_FRAME_FLAG_TOP_FIELD_FIRST;
    }

    if (dp->hwaccel_pix_fmt >= 0 && frame->format == dp->hwaccel_pix_fmt) {
        const int ret = hwaccel_retrieve(dp, frame);
        if (ret < 0)
            return ret;
    }

    frame->pts = frame->best_effort_timestamp;
    // With a forced rate the stream's timestamps are discarded and frames are simply counted. At
    // 25/1 the time base becomes 1/25 and each duration 1, so the fallback below yields 0, 1, 2
    // and so on.
    if (dp->flags & DECODER_FLAG_FRAMERATE_FORCED) {
        frame->pts = NX_NOPTS_VALUE;
        frame->duration = 1;
        frame->time_base = NXRational{dp->framerate_in.den, dp->framerate_in.num};
    }
    if (frame->pts == NX_NOPTS_VALUE)
        frame->pts = dp->last_frame_pts == NX_NOPTS_VALUE
                         ? 0
                         : dp->last_frame_pts + dp->last_frame_duration_est;

    // Must run before last_frame_pts is overwritten, since the estimate measures the distance from
    // the previous frame; afterwards that distance would be 0 for every frame.
    dp->last_frame_duration_est = video_duration_estimate(dp, frame);
    dp->last_frame_pts = frame->pts;
    dp->last_frame_tb = frame->time_base;

    if (debug_ts)
        nx_log(dp, NX_LOG_INFO,
               "decoder -> pts:%s pts_time:%s pkt_dts:%s pkt_dts_time:%s duration:%s "
               "duration_time:%s keyframe:%d frame_type:%d time_base:%d/%d\n",
               TsText(frame->pts).buf, TimeText(frame->pts, frame->time_base).buf,
               TsText(frame->pkt_dts).buf, TimeText(frame->pkt_dts, frame->time_base).buf,
               TsText(frame->duration).buf, TimeText(frame->duration, frame->time_base).buf,
               !!(frame->flags & NX_FRAME_FLAG_KEY), frame->pict_type, frame->time_base.num,
               frame->time_base.den);

    if (dp->sar_override.num)
        frame->sample_aspect_ratio = dp->sar_override;

    if (dp->apply_cropping) {
        const int ret = nx_frame_apply_cropping(frame, NX_FRAME_CROP_UNALIGNED);
        if (ret < 0) {
            nx_log(dp, NX_LOG_ERROR, "Error applying decoder cropping\n");
            return ret;
        }
    }

    // The opaque pointer holds a bit mask of outputs, not an address; bit 0 stands for output 0.
    // frames_send limits it to outputs that exist.
    if (frame->opaque)
        *outputs_mask = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(frame->opaque));
    return 0;
}

// ---- Subtitles ---------------------------------------------------------------

void decoder_buffer_free(void *, uint8_t *data)
{
    // Frees the contents and then the struct, so a buffer using this callback must own both: the
    // NXSubtitle is allocated on its own and its rects are shared with nothing else.
    NXSubtitle *sub = reinterpret_cast<NXSubtitle *>(data);
    nx_subtitle_free(sub);
    nx_free(sub);
}

// The subtitle travels as the data of the frame's first buffer. Null means the frame carries none,
// as with an empty sub_prev slot.
NXSubtitle *frame_subtitle(const NXFrame *frame)
{
    return frame->buf[0] ? reinterpret_cast<NXSubtitle *>(frame->buf[0]->data) : nullptr;
}

void subtitle_rect_free(NXSubtitleRect *rect)
{
    for (uint8_t *&d : rect->data)
        nx_freep(&d);
    nx_freep(&rect->text);
    nx_freep(&rect->ass);
    nx_free(rect);
}

NXSubtitleRect *subtitle_rect_copy(const NXSubtitleRect *src)
{
    auto *dst = static_cast<NXSubtitleRect *>(nx_memdup(src, sizeof(*src)));
    if (!dst)
        return nullptr;
    // The duplicated struct still points at the source's planes and strings. They are cleared
    // before anything can fail, or subtitle_rect_free on an error path would release memory that
    // src owns.
    for (uint8_t *&d : dst->data)
        d = nullptr;
    dst->text = dst->ass = nullptr;

    for (int i = 0; i < 4; i++) {
        if (!src->data[i])
            continue;
        // The second plane of a bitmap is its palette.
        size_t size;
        // The palette's size does not follow from the rectangle's height and line size, so it is
        // fixed at 1024 bytes. Other planes take h * linesize, for example 10 * 64 = 640 bytes;
        // one with a height or line size of zero or less stays null in the copy.
        if (src->type == NX_SUBTITLE_BITMAP && i == 1) {
            size = 1024;
        } else {
            if (src->h <= 0 || src->linesize[i] <= 0)
                continue;
            size = static_cast<size_t>(src->h) * static_cast<size_t>(src->linesize[i]);
        }
        dst->data[i] = static_cast<uint8_t *>(nx_memdup(src->data[i], size));
        if (!dst->data[i]) {
            subtitle_rect_free(dst);
            return nullptr;
        }
    }
    if ((src->text && !(dst->text = nx_strdup(src->text))) ||
        (src->ass && !(dst->ass = nx_strdup(src->ass)))) {
        subtitle_rect_free(dst);
        return nullptr;
    }
    return dst;
}

// A deep copy of src wrapped into frame's first buffer.
int subtitle_copy_to_frame(NXFrame *frame, const NXSubtitle *src)
{
    auto *sub = static_cast<NXSubtitle *>(nx_mallocz(sizeof(NXSubtitle)));
    if (!sub)
        return NXERROR(ENOMEM);
    *sub = *src;
    // The struct assignment also copied the rects pointer. It is reset before the buffer exists,
    // so releasing the frame can never free the source's rectangles.
    sub->rects = nullptr;
    sub->num_rects = 0;
    NXBufferRef *buf =
        nx_buffer_create(reinterpret_cast<uint8_t *>(sub), sizeof(*sub), decoder_buffer_free,
                         nullptr, 0);
    if (!buf) {
        nx_free(sub);
        return NXERROR(ENOMEM);
    }
    // From here the frame owns the copy. Later failures just return, and the caller's unref of the
    // frame releases whatever was built.
    frame->buf[0] = buf;
    if (!src->num_rects)
        return 0;
    sub->rects = static_cast<NXSubtitleRect **>(nx_calloc(src->num_rects, sizeof(*sub->rects)));
    if (!sub->rects)
        return NXERROR(ENOMEM);
    for (unsigned i = 0; i < src->num_rects; i++) {
        sub->rects[i] = subtitle_rect_copy(src->rects[i]);
        if (!sub->rects[i])
            return NXERROR(ENOMEM);
        // Raised one by one, so that after a failed copy the count covers only complete rectangles
        // and the free callback does not touch the missing one.
        sub->num_rects++;
    }
    return 0;
}

// Emits a subtitle frame; with fix subtitle duration it is held back one
// step so that its successor can cut its display time.
int subtitle_duration_fixup(DecoderPriv *dp, NXFrame *frame)
{
    NXSubtitle *subtitle = frame_subtitle(frame);

    if (dp->flags & DECODER_FLAG_FIX_SUB_DURATION) {
        NXSubtitle *prev = frame_subtitle(dp->sub_prev[0]);
        // Stays 1 when there is nothing to compare, so the drop test below does not fire.
        int64_t end = 1;
        if (prev && subtitle) {
            // Microseconds become the milliseconds of end_display_time. Pts 1000000 followed by
            // 3500000 gives 2500, so a display time of 4000 is cut to 2500, while one of 2000 is
            // kept.
            end = nx_rescale(subtitle->pts - prev->pts, 1000, 1000000);
            if (end < static_cast<int64_t>(prev->end_display_time)) {
                nx_log(dp, NX_LOG_DEBUG, "Subtitle duration reduced from %" PRIu32 " to %" PRId64
                       "%s\n", prev->end_display_time, end, end <= 0 ? ", dropping it" : "");
                prev->end_display_time = end > 0 ? static_cast<uint32_t>(end) : 0;
            }
        }
        // The new frame goes into the spare slot and the swap makes it the held one, while the old
        // one is sent from sub_prev[1]. The old frame's slot is cleared on the next call, which
        // also disposes of a subtitle dropped for a duration of 0 or less. For the first subtitle
        // the outgoing slot is empty and nothing is sent.
        nx_frame_unref(dp->sub_prev[1]);
        nx_frame_move_ref(dp->sub_prev[1], frame);
        frame = dp->sub_prev[0];
        subtitle = frame_subtitle(frame);
        std::swap(dp->sub_prev[0], dp->sub_prev[1]);
        if (end <= 0)
            return 0;
    }

    if (!subtitle)
        return 0;
    return send_to_output(dp, 0, frame);
}

// Splits a long held subtitle at signal_pts so that output need not wait for the next real one.
// Held at 1000000 for 5000 ms and signalled at 3000000, it goes out with 2000 ms, and a copy
// starting at 3000000 takes its place. The copy is made before the cut, so it carries the 5000 ms.
int fix_sub_duration_heartbeat(DecoderPriv *dp, int64_t signal_pts)
{
    if (!(dp->flags & DECODER_FLAG_FIX_SUB_DURATION))
        return 0;
    const NXSubtitle *prev = frame_subtitle(dp->sub_prev[0]);
    // An event without rectangles has nothing to continue, and a signal at or before its start
    // would give a duration of 0 or less and drop it.
    if (!prev || !prev->num_rects || signal_pts <= prev->pts)
        return 0;

    nx_frame_unref(dp->sub_heartbeat);
    const int ret = subtitle_copy_to_frame(dp->sub_heartbeat, prev);
    if (ret < 0) {
        nx_frame_unref(dp->sub_heartbeat);
        return ret;
    }
    frame_subtitle(dp->sub_heartbeat)->pts = signal_pts;
    return subtitle_duration_fixup(dp, dp->sub_heartbeat);
}

int subtitles_decode(DecoderPriv *dp, const NXPacket *pkt, NXFrame *frame)
{
    const intptr_t mark = pkt ? opaque_value(pkt->opaque) : 0;
    // Passed straight on as a frame with only a time and the mark; the codec never sees heartbeat
    // packets.
    if (mark == kMarkSubHeartbeat) {
        frame->opaque = reinterpret_cast<void *>(kMarkSubHeartbeat);
        frame->pts = pkt->pts;
        frame->time_base = pkt->time_base;
        return send_to_output(dp, 0, frame);
    }
    if (mark == kMarkFixSubHeartbeat)
        return fix_sub_duration_heartbeat(dp, nx_rescale_q(pkt->pts, pkt->time_base, kMicroseconds));

    NXSubtitle subtitle{};
    int got = 0;
    // Draining passes the decoder's own empty packet.
    nx_packet_clear(dp->pkt);
    int ret = nx_codec_decode_subtitle(dp->dec_ctx, &subtitle, &got, pkt ? pkt : dp->pkt);
    if (ret < 0) {
        nx_log(dp, NX_LOG_ERROR, "Error decoding subtitles: %s\n", nx_err2str(ret));
        // Decode errors are counted for the final error rate; without xerror the packet is skipped
        // and decoding goes on.
        dp->dec.decode_errors++;
        return xerror ? ret : 0;
    }
    if (!got) {
        if (pkt)
            return 0;
        // End of stream: the subtitle held back for a successor that never
        // came goes out with the duration it has.
        if ((dp->flags & DECODER_FLAG_FIX_SUB_DURATION) && frame_subtitle(dp->sub_prev[0])) {
            ret = send_to_output(dp, 0, dp->sub_prev[0]);
            nx_frame_unref(dp->sub_prev[0]);
            if (ret < 0)
                return ret;
        }
        return NXERROR_EOF;
    }

    dp->dec.frames_decoded++;

    // The frame's buffer takes the subtitle over.
    auto *sub = static_cast<NXSubtitle *>(nx_memdup(&subtitle, sizeof(subtitle)));
    // The copy is shallow: it takes over the rectangles that the local subtitle points to. On
    // failure only the heap struct is freed directly and the rectangles go once, through the local
    // variable; after success the local one must not be freed.
    NXBufferRef *buf = sub ? nx_buffer_create(reinterpret_cast<uint8_t *>(sub), sizeof(*sub),
                                              decoder_buffer_free, nullptr, 0)
                           : nullptr;
    if (!buf) {
        nx_free(sub);
        nx_subtitle_free(&subtitle);
        return NXERROR(ENOMEM);
    }
    frame->buf[0] = buf;
    frame->width = dp->dec_ctx->width;
    frame->height = dp->dec_ctx->height;
    return subtitle_duration_fixup(dp, frame);
}

// ---- Audio and video ---------------------------------------------------------

// The decoder outputs that exist: one per requested view, at least one.
uint64_t outputs_existing(const DecoderPriv *dp)
{
    const int n = dp->nb_views_requested > 1 ? dp->nb_views_requested : 1;
    // Two views give mask 3. Sixty-four need the separate case, because shifting a 64-bit value by
    // 64 is undefined.
    return n >= 64 ? ~uint64_t(0) : (uint64_t(1) << n) - 1;
}

int frames_send(DecoderPriv *dp, NXFrame *frame, uint64_t outputs_mask)
{
    // A stray opaque value never names outputs that do not exist.
    outputs_mask &= outputs_existing(dp);
    if (!outputs_mask)
        outputs_mask = 1;
    for (unsigned i = 0; outputs_mask; i++) {
        const uint64_t bit = uint64_t(1) << i;
        if (!(outputs_mask & bit))
            continue;
        // Clearing the bit first tells whether more outputs follow. With mask 5, output 0 gets a
        // new reference because bit 2 is still set, and output 2, the last, gets the frame itself.
        // With a single output no extra reference is made.
        outputs_mask &= ~bit;
        NXFrame *to_send = frame;
        if (outputs_mask) {
            if (!dp->frame_tmp_ref && !(dp->frame_tmp_ref = nx_frame_alloc()))
                return NXERROR(ENOMEM);
            to_send = dp->frame_tmp_ref;
            const int ret = nx_frame_ref(to_send, frame);
            if (ret < 0)
                return ret;
        }
        const int ret = send_to_output(dp, i, to_send);
        if (ret < 0)
            return ret;
    }
    return 0;
}

// Audio and video decode into the decoder's own frame; subtitles into the
// thread's frame.
// The decoder's marks on a frame it could not decode whole: each kind is
// logged once per stream, and frames not decoded are counted. The marks are
// taken off so that they go no further.
void frame_marks_take(DecoderPriv *dp, NXFrame *frame)
{
    if (const NXDictionaryEntry *e = nx_dict_get(frame->metadata, NX_FRAME_META_NOT_DECODED,
                                                 nullptr, NX_DICT_MATCH_CASE)) {
        // The count rises for each marked frame, but only the first one is logged and has its name
        // kept for the closing messages.
        if (!dp->frames_not_decoded++) {
            snprintf(dp->not_decoded_what, sizeof(dp->not_decoded_what), "%s", e->value);
            nx_log(dp, NX_LOG_WARNING, "%s are not decoded: they come out as silence\n",
                   e->value);
        }
        nx_dict_set(&frame->metadata, NX_FRAME_META_NOT_DECODED, nullptr, NX_DICT_MATCH_CASE);
    }
    if (const NXDictionaryEntry *e = nx_dict_get(frame->metadata, NX_FRAME_META_NOT_APPLIED,
                                                 nullptr, NX_DICT_MATCH_CASE)) {
        if (!dp->not_applied_noted) {
            nx_log(dp, NX_LOG_WARNING, "%s\n", e->value);
            dp->not_applied_noted = true;
        }
        nx_dict_set(&frame->metadata, NX_FRAME_META_NOT_APPLIED, nullptr, NX_DICT_MATCH_CASE);
    }
}

int packet_decode(DecoderPriv *dp, NXPacket *pkt, NXFrame *frame)
{
    if (dp->dec.type == NXMEDIA_TYPE_SUBTITLE)
        return subtitles_decode(dp, pkt, frame);

    NXCodecContext *ctx = dp->dec_ctx;
    frame = dp->frame;
    // A packet with side data but no payload gets past decode_loop's test and heartbeats may reach
    // here too; neither has anything to decode. This differs from a null packet, which starts the
    // drain.
    if (pkt && !pkt->size)
        return 0;

    if (pkt) {
        if (dp->flags & DECODER_FLAG_TS_UNRELIABLE)
            pkt->pts = pkt->dts = NX_NOPTS_VALUE;
        FrameSideRecord *fd = packet_side_record_writable(pkt);
        if (!fd)
            return NXERROR(ENOMEM);
        fd->stage_times[1] = nx_gettime_relative();
    }

    int ret = nx_codec_send_packet(ctx, pkt);
    // End of file in answer to a null packet means that the decoder was already draining, so the
    // loop below still runs to collect its result. Other errors are counted, and without xerror
    // the frames already inside the decoder are still fetched.
    if (ret < 0 && !(ret == NXERROR_EOF && !pkt)) {
        if (ret == NXERROR(EAGAIN)) {
            nx_log(dp, NX_LOG_FATAL,
                   "A decoder returned an unexpected error code. This is a bug, please report "
                   "it.\n");
            return NXERROR_BUG;
        }
        nx_log(dp, NX_LOG_ERROR, "Error submitting %s to decoder: %s\n", pkt ? "packet" : "EOF",
               nx_err2str(ret));
        if (ret == NXERROR_EOF)
            return ret;
        dp->dec.decode_errors++;
        if (xerror)
            return ret;
    }

    const char *type_name = nx_get_media_type_string(static_cast<NXMediaType>(dp->dec.type));
    // One packet can yield no frame or several, so frames are taken until the decoder asks for
    // more input or reports its end. The synchronous flag is passed until the first frame has been
    // decoded.
    for (;;) {
        nx_frame_unref(frame);
        benchmark_line(nullptr);
        ret = nx_codec_receive_frame_flags(
            ctx, frame, dp->dec.frames_decoded ? 0 : NX_CODEC_RECEIVE_FRAME_FLAG_SYNCHRONOUS);
        benchmark_line("decode_%s %s", type_name ? type_name : "unknown", dp->parent_name);

        if (ret == NXERROR(EAGAIN)) {
            // A draining decoder always has a frame or the end.
            nx_assert0(pkt);
            return 0;
        }
        if (ret == NXERROR_EOF)
            return ret;
        if (ret < 0) {
            nx_log(dp, NX_LOG_ERROR, "Decoding error: %s\n", nx_err2str(ret));
            dp->dec.decode_errors++;
            if (xerror)
                return ret;
            continue;
        }

        if (frame->metadata)
            frame_marks_take(dp, frame);
        if (frame->decode_error_flags || (frame->flags & NX_FRAME_FLAG_CORRUPT)) {
            nx_log(dp, xerror ? NX_LOG_FATAL : NX_LOG_WARNING, "corrupt decoded frame\n");
            if (xerror)
                return NXERROR_INVALIDDATA;
        }

        FrameSideRecord *fd = frame_side_record_writable(frame);
        if (!fd) {
            nx_frame_unref(frame);
            return NXERROR(ENOMEM);
        }
        // Records the decoder's own timestamp and time base before the steps below rewrite them.
        fd->dec_pts = frame->pts;
        fd->dec_time_base = ctx->pkt_timebase;
        fd->dec_frame_num = static_cast<uint64_t>(ctx->frame_number - 1);
        fd->bits_per_raw_sample = ctx->bits_per_raw_sample;
        fd->stage_times[2] = nx_gettime_relative();
        // Has to be set before the timestamp functions run: they read frame->time_base as the unit
        // of frame->pts.
        frame->time_base = ctx->pkt_timebase;

        uint64_t outputs_mask = 1;
        if (ctx->codec_type == NXMEDIA_TYPE_AUDIO) {
            dp->dec.samples_decoded += static_cast<uint64_t>(frame->nb_samples);
            ret = audio_ts_process(dp, frame);
        } else {
            ret = video_frame_process(dp, frame, &outputs_mask);
            if (ret < 0)
                nx_log(dp, NX_LOG_FATAL, "Error while processing the decoded data\n");
        }
        if (ret < 0) {
            nx_frame_unref(frame);
            return ret;
        }

        // Counted before sending, so a frame counts as decoded even if its consumers are gone.
        dp->dec.frames_decoded++;

        ret = frames_send(dp, frame, outputs_mask);
        if (ret < 0)
            return ret;
    }
}

// ---- The thread ----------------------------------------------------------------

struct ThreadState {
    NXFrame *frame = nullptr;
    NXPacket *pkt = nullptr;
    // Releases both on every return from decode_stage_thread, early ones included.
    ~ThreadState()
    {
        nx_frame_free(&frame);
        nx_packet_destroy(&pkt);
    }
};

void thread_name_set(const DecoderPriv *dp)
{
    char name[64];
    if (dp->index >= 0)
        snprintf(name, sizeof(name), "dec%d", dp->index);
    else
        snprintf(name, sizeof(name), "dec%s", dp->parent_name ? dp->parent_name : "");
    // A loopback decoder has no context yet when its thread starts, so its name lacks the codec
    // part. With index 2 and a codec called opus the name is "dec2:opus".
    if (dp->dec_ctx) {
        const size_t len = strlen(name);
        snprintf(name + len, sizeof(name) - len, ":%s", dp->dec_ctx->codec->p.name);
    }
    kr_thread_set_name("%s", name);
}

// The end of the last frame, in last_frame_tb units, or no timestamp if nothing with a pts was
// decoded.
int64_t end_timestamp(const DecoderPriv *dp)
{
    return dp->last_frame_pts == NX_NOPTS_VALUE
               ? NX_NOPTS_VALUE
               : dp->last_frame_pts + dp->last_frame_duration_est;
}

// *finished: the thread ends with the result as it is, without the
// end-of-stream frame (a loopback decoder that never opened).
int decode_loop(DecoderPriv *dp, ThreadState *t, bool *finished)
{
    int ret = 0;
    int input_status = 0;
    while (!input_status) {
        input_status = scheduler_dec_receive(dp->sch, dp->sch_idx, t->pkt);
        const intptr_t mark = opaque_value(t->pkt->opaque);
        // Separates three cases: something to process, a successful receive with nothing in it,
        // which asks for a flush, and a negative status, which is the end of input. The last two
        // both drain with a null packet and differ in what follows NXERROR_EOF: the codec is reset
        // and the loop goes on, or the loop ends.
        const bool have_data = input_status >= 0 &&
                               (t->pkt->data || t->pkt->side_data_elems ||
                                mark == kMarkSubHeartbeat || mark == kMarkFixSubHeartbeat);
        bool flush_buffers = input_status >= 0 && !have_data;
        if (!have_data)
            nx_log(dp, NX_LOG_VERBOSE, "Decoder thread received %s packet\n",
                   flush_buffers ? "flush" : "EOF");

        // A loopback decoder opens on its first packet.
        if (!dp->dec_ctx) {
            // Nothing has been decoded yet, so there is nothing to flush.
            if (flush_buffers)
                continue;
            *finished = true;
            if (input_status < 0) {
                nx_log(dp, NX_LOG_ERROR, "Cannot initialize a standalone decoder\n");
                return input_status;
            }
            ret = decoder_standalone_open(dp, t->pkt);
            if (ret < 0)
                return ret;
            *finished = false;
        }

        ret = packet_decode(dp, have_data ? t->pkt : nullptr, t->frame);
        // Clearing comes before the end timestamp is stored in the same packet further down; the
        // other way round it would be wiped before the next receive.
        nx_packet_clear(t->pkt);
        nx_frame_unref(t->frame);

        // The consumers are gone: finish without flushing.
        if (ret == NXERROR_EXIT) {
            ret = NXERROR_EOF;
            flush_buffers = false;
        }
        if (ret == NXERROR_EOF) {
            nx_log(dp, NX_LOG_VERBOSE, "Decoder returned EOF, %s\n",
                   flush_buffers ? "resetting" : "finishing");
            if (!flush_buffers)
                break;
            // The scheduler reads these at the next receive as the end
            // timestamp of this pass over a looping input.
            if (dp->dec.type == NXMEDIA_TYPE_AUDIO) {
                t->pkt->pts = end_timestamp(dp);
                t->pkt->time_base = dp->last_frame_tb;
            }
            // A drained codec accepts no more input until it is flushed. Setting ret to 0 keeps
            // the finished pass from being taken for the end of the stream.
            nx_codec_flush(dp->dec_ctx);
            ret = 0;
        } else if (ret < 0) {
            nx_log(dp, NX_LOG_ERROR, "Error processing packet in decoder: %s\n", nx_err2str(ret));
            break;
        }
    }
    return ret;
}

} // namespace

// Returns 0 for a normal end, including the case where all consumers have left, and a negative
// code otherwise. Processing errors from the loop skip the closing frame but still go through the
// error rate check, whose code then replaces theirs if the limit is exceeded.
int decode_stage_thread(void *arg)
{
    DecoderPriv *dp = static_cast<DecoderPriv *>(arg);
    ThreadState t;
    t.frame = nx_frame_alloc();
    t.pkt = nx_packet_create();
    if (!t.frame || !t.pkt)
        return NXERROR(ENOMEM);

    thread_name_set(dp);

    bool finished = false;
    int ret = decode_loop(dp, &t, &finished);
    if (finished) {
        nx_codec_context_free(&dp->dec_ctx);
        return ret;
    }
    if (ret == NXERROR_EOF)
        ret = 0;

    if (ret >= 0) {
        t.frame->opaque = reinterpret_cast<void *>(kMarkEofTimestamp);
        t.frame->pts = end_timestamp(dp);
        t.frame->time_base = dp->last_frame_tb;
        // Calls the scheduler directly, since here end of file only means that nobody is left to
        // need the timestamp, which is no failure.
        ret = scheduler_dec_send(dp->sch, dp->sch_idx, 0, t.frame);
        nx_frame_unref(t.frame);
        if (ret < 0 && ret != NXERROR_EOF) {
            nx_log(dp, NX_LOG_FATAL, "Error signalling EOF timestamp: %s\n", nx_err2str(ret));
            nx_codec_context_free(&dp->dec_ctx);
            return ret;
        }
        ret = 0;
    }

    // Frames that stand in for undecoded ones were output (and counted as
    // decoded) but count as errors too.
    const uint64_t damaged = dp->dec.decode_errors;
    const uint64_t not_decoded = dp->frames_not_decoded;
    const uint64_t errors = damaged + not_decoded;
    // Only damaged is added, because undecoded frames are already in frames_decoded. With 90
    // frames output, 20 of them undecoded, and 10 decode errors, the rate is 30 / 100 = 0.3.
    const uint64_t total = dp->dec.frames_decoded + damaged;
    if (not_decoded)
        nx_log(dp, NX_LOG_WARNING, "%" PRIu64 " of %" PRIu64 " frames came out as silence: %s are not decoded\n",
               not_decoded, dp->dec.frames_decoded, dp->not_decoded_what);
    // A stream that yielded neither frames nor errors has rate 0 instead of a division by zero.
    const float err_rate = total ? static_cast<float>(errors) / static_cast<float>(total) : 0.0f;
    if (err_rate > max_error_rate) {
        nx_log(dp, NX_LOG_FATAL, "Decode error rate %g exceeds maximum %g\n", err_rate,
               max_error_rate);
        const char *stream = dp->parent_name ? dp->parent_name : "a decoder";
        if (!not_decoded)
            failure_cause_set("input stream #%s could not decode %" PRIu64 " of its %" PRIu64
                              " packets (error rate %g, more than -max_error_rate %g): the "
                              "input's data is damaged",
                              stream, errors, total, err_rate, max_error_rate);
        else if (!damaged)
            failure_cause_set("input stream #%s could not decode %" PRIu64 " of its %" PRIu64
                              " packets (error rate %g, more than -max_error_rate %g): they are "
                              "%s, which this build does not decode",
                              stream, errors, total, err_rate, max_error_rate,
                              dp->not_decoded_what);
        else
            failure_cause_set("input stream #%s could not decode %" PRIu64 " of its %" PRIu64
                              " packets (error rate %g, more than -max_error_rate %g): %" PRIu64
                              " are %s, which this build does not decode, and %" PRIu64
                              " are damaged",
                              stream, errors, total, err_rate, max_error_rate, not_decoded,
                              dp->not_decoded_what, damaged);
        ret = KRERROR_DECODE_ERROR_RATE;
    } else if (err_rate) {
        nx_log(dp, NX_LOG_VERBOSE, "Decode error rate %g\n", err_rate);
    }

    nx_codec_context_free(&dp->dec_ctx);
    return ret;
}
