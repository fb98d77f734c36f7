// What every filtered frame goes through before it leaves its graph: the
// output time base chosen by the first frame, contiguous audio timestamps,
// and video frame-rate conversion by duplicating and dropping frames.
#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cmath>

#include "krtools/korvid.h"
#include "krtools/korvid_filter_internal.h"
#include "krtools/korvid_opt.h"
#include "krtools/korvid_sched.h"
#include "libnxfilter/buffersink.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/nxassert.h"
#include "libnxutil/timestamp.h"
#include "libnxutil/utils.h"

namespace {

constexpr NXRational kMicroseconds = {1, 1000000};

double q2d(NXRational q) { return q.num / static_cast<double>(q.den); }

int64_t median3(const int64_t h[3])
{
    return std::max(std::min(h[0], h[1]), std::min(std::max(h[0], h[1]), h[2]));
}

// Sends one frame (or, with none, the end of stream) from ofp; a refused
// send ends only this output.
int send_frame(OutputFilter *ofp, FilterThreadState *fgt, NXFrame *frame)
{
    FilterGraph *fg = ofp->graph;
    const int ret = scheduler_filter_send(fg->sch, fg->sch_idx, ofp->index, frame);
    if (ret < 0) {
        if (frame)
            nx_frame_unref(frame);
        if (!fgt->eof_out[ofp->index]) {
            fgt->eof_out[ofp->index] = 1;
            fg->nb_outputs_done++;
        }
        return ret == NXERROR_EOF ? 0 : ret;
    }
    return 1;
}

// The exact timestamp of frame in the output time base, with more
// precision than that base has; also rescales the frame into it.
double exact_timestamp(OutputFilter *ofp, NXFrame *frame)
{
    if (frame->pts == NX_NOPTS_VALUE)
        return -9223372036854775808.0;
    const NXRational tb = ofp->tb_out;
    int k = 29 - static_cast<int>(std::floor(std::log2(static_cast<double>(tb.den))));
    k = std::clamp(k, 0, 16);
    const NXRational tb_ext = {tb.num, tb.den << k};
    double e = static_cast<double>(nx_rescale_q(frame->pts, frame->time_base, tb_ext) -
                                   nx_rescale_q(ofp->ts_offset, kMicroseconds, tb_ext)) /
               static_cast<double>(1 << k);
    if (e != std::floor(e))
        e += e > 0 ? 1.0 / (1 << 17) : -1.0 / (1 << 17);
    frame->pts = nx_rescale_q(frame->pts, frame->time_base, tb) -
                 nx_rescale_q(ofp->ts_offset, kMicroseconds, tb);
    frame->time_base = tb;
    if (debug_ts) {
        char t[NX_TS_MAX_STRING_SIZE];
        char pts[32];
        filter_pts_text(pts, frame->pts);
        nx_log(ofp, NX_LOG_INFO, "filter -> pts:%s pts_time:%s exact:%f time_base:%d/%d\n", pts,
               nx_ts_make_time_string(t, frame->pts, tb), e, tb.num, tb.den);
    }
    return e;
}

// Output time bases stay plain enough for every muxer: MOV warns above
// this, and its 32-bit durations shrink with a finer base.
constexpr int kMaxGridTimeBaseDen = 100000;

// A stated rate is only what the container claims: a variable-rate
// stream may hold frames closer together than it, and on its grid they
// would share a tick and be dropped. Where the timestamps' own base is
// finer than that grid, the output takes the coarsest base that holds both
// exactly, or, for timestamps finer than a plain base can hold, the grid
// divided as finely as one allows. A codec bound to a list of rates or to
// short time bases keeps the grid.
NXRational rate_grid_time_base(OutputFilter *ofp, NXRational grid, NXRational ts_tb)
{
    if (ts_tb.num <= 0 || ts_tb.den <= 0 || ofp->framerate_supported || ofp->framerate_clip)
        return grid;
    nx_reduce(&grid.num, &grid.den, grid.num, grid.den, INT_MAX);
    nx_reduce(&ts_tb.num, &ts_tb.den, ts_tb.num, ts_tb.den, INT_MAX);
    if (static_cast<int64_t>(ts_tb.num) * grid.den >= static_cast<int64_t>(grid.num) * ts_tb.den)
        return grid;
    NXRational tb = nx_gcd_q(grid, ts_tb, kMaxGridTimeBaseDen + 1, NXRational{0, 0});
    if (!tb.den)
        tb = NXRational{grid.num, grid.den * std::max(1, kMaxGridTimeBaseDen / grid.den)};
    ofp->rate_grid_step = static_cast<int64_t>(grid.num) * tb.den /
                          (static_cast<int64_t>(grid.den) * tb.num);
    // A time off the grid by its own rounding and that of the start it is
    // counted from (at least a millisecond's, which many writers round to
    // whatever their base) goes back on it; a quarter of a frame is as far
    // as a time may move.
    const double tick_s = static_cast<double>(tb.num) / tb.den;
    const double grid_s = static_cast<double>(grid.num) / grid.den;
    const double ts_s = static_cast<double>(ts_tb.num) / ts_tb.den;
    ofp->rate_grid_tolerance = std::min(std::max(ts_s, 0.001), grid_s / 4) / tick_s;
    return tb;
}

// Puts a time or a length (in the output base) on the stated rate's grid
// where it lies within the rounding of the timestamps it came from.
double on_rate_grid(const OutputFilter *ofp, double t)
{
    const double step = static_cast<double>(ofp->rate_grid_step);
    const double at = std::nearbyint(t / step) * step;
    return std::fabs(t - at) <= ofp->rate_grid_tolerance ? at : t;
}

// How many times to send the frame (nb_frames) and how many of those
// repeat the previous picture (nb_prev).
void video_sync(OutputFilter *ofp, NXFrame *frame, int64_t *nb_frames, int64_t *nb_prev)
{
    double duration = static_cast<double>(frame->duration) * q2d(frame->time_base) /
                      q2d(ofp->tb_out);
    double sync_ipts = exact_timestamp(ofp, frame);
    if (ofp->rate_grid_step > 1 && frame->pts != NX_NOPTS_VALUE) {
        sync_ipts = on_rate_grid(ofp, sync_ipts);
        if (duration > 0)
            duration = on_rate_grid(ofp, duration);
    }
    double delta0 = sync_ipts - static_cast<double>(ofp->next_pts);
    double delta = delta0 + duration;

    *nb_frames = 1;
    *nb_prev = 0;

    if (delta0 < 0 && delta > 0 && ofp->fps_mode != VSYNC_PASSTHROUGH &&
        ofp->fps_mode != VSYNC_DROP) {
        if (delta0 < -0.6)
            nx_log(ofp, NX_LOG_VERBOSE, "Past duration %f too large\n", -delta0);
        else
            nx_log(ofp, NX_LOG_DEBUG, "Clipping frame in rate conversion by %f\n", -delta0);
        sync_ipts = static_cast<double>(ofp->next_pts);
        duration = delta;
        delta0 = 0;
    }

    switch (ofp->fps_mode) {
    case VSYNC_VSCFR:
        if (ofp->frame_number == 0 && delta0 >= 0.5) {
            nx_log(ofp, NX_LOG_DEBUG, "Not duplicating %d initial frames\n",
                   static_cast<int>(std::lrint(delta0)));
            delta = duration;
            delta0 = 0;
            ofp->next_pts = std::llrint(sync_ipts);
        }
        [[fallthrough]];
    case VSYNC_CFR:
        if (frame_drop_threshold && delta < frame_drop_threshold && ofp->frame_number) {
            *nb_frames = 0;
        } else if (delta < -1.1) {
            *nb_frames = 0;
        } else if (delta > 1.1) {
            *nb_frames = std::llrintf(static_cast<float>(delta));
            if (delta0 > 1.1)
                *nb_prev = std::llrintf(static_cast<float>(delta0 - 0.6));
        }
        frame->duration = 1;
        break;
    case VSYNC_VFR:
        if (delta <= -0.6)
            *nb_frames = 0;
        else if (delta > 0.6)
            ofp->next_pts = std::llrint(sync_ipts);
        frame->duration = std::llrint(duration);
        break;
    case VSYNC_DROP:
    case VSYNC_PASSTHROUGH:
        ofp->next_pts = std::llrint(sync_ipts);
        frame->duration = std::llrint(duration);
        break;
    default:
        nx_assert0(0);
    }
}

// Counters and history after the decision for one frame (or the flush).
void account(OutputFilter *ofp, NXFrame *frame, int64_t *nb_frames, int64_t nb_prev)
{
    ofp->frames_prev_hist[2] = ofp->frames_prev_hist[1];
    ofp->frames_prev_hist[1] = ofp->frames_prev_hist[0];
    ofp->frames_prev_hist[0] = nb_prev;

    if (nb_prev == 0 && ofp->last_dropped) {
        ofp->nb_frames_drop.fetch_add(1);
        nx_log(ofp, NX_LOG_VERBOSE, "*** dropping frame %" PRId64 " at ts %" PRId64 "\n",
               ofp->frame_number, ofp->last_frame->pts);
    }
    const int64_t s = (nb_prev > 0 && ofp->last_dropped) + (*nb_frames > nb_prev);
    if (*nb_frames > s) {
        if (static_cast<float>(*nb_frames) > dts_error_threshold * 30) {
            nx_log(ofp, NX_LOG_ERROR, "%" PRId64 " frame duplication too large, skipping\n",
                   *nb_frames - 1);
            ofp->nb_frames_drop.fetch_add(1);
            *nb_frames = 0;
            return;
        }
        const uint64_t prev = ofp->nb_frames_dup.fetch_add(static_cast<uint64_t>(*nb_frames - s));
        nx_log(ofp, NX_LOG_VERBOSE, "*** %" PRId64 " dup!\n", *nb_frames - 1);
        if (prev > ofp->dup_warning) {
            nx_log(ofp, NX_LOG_WARNING, "More than %" PRIu64 " frames duplicated\n",
                   ofp->dup_warning);
            ofp->dup_warning *= 10;
        }
    }
    ofp->last_dropped = *nb_frames == nb_prev && frame;
    if (ofp->last_dropped && (frame->flags & NX_FRAME_FLAG_KEY))
        ofp->dropped_keyframe = 1;
}

// Sends a parameters-only frame so that an encoder that never got a frame
// can still open, then the end of stream.
int close_output(OutputFilter *ofp, FilterThreadState *fgt)
{
    // Nothing from an input that ends before the start: opening the
    // encoder on parameters alone would fail on some other cause, or write
    // an output of nothing.
    char cause[512];
    if (!fgt->got_frame && input_ends_before_start_describe(cause, sizeof(cause))) {
        nx_log(ofp, NX_LOG_ERROR, "Nothing to encode: %s\n", cause);
        failure_cause_set("%s", cause);
    } else if (!fgt->got_frame) {
        NXFrame *frame = fgt->frame;
        nx_assert0(!frame->buf[0]);
        frame->time_base = ofp->tb_out;
        frame->format = ofp->format;
        frame->width = ofp->width;
        frame->height = ofp->height;
        frame->sample_aspect_ratio = ofp->sample_aspect_ratio;
        frame->sample_rate = ofp->sample_rate;
        if (ofp->ch_layout.nb_channels) {
            const int ret = nx_channel_layout_copy(&frame->ch_layout, &ofp->ch_layout);
            if (ret < 0)
                return ret;
        }
        FrameSideRecord *fd = frame_side_record_writable(frame);
        if (!fd)
            return NXERROR(ENOMEM);
        nx_frame_side_data_free(&fd->carried_side_data, &fd->nb_carried_side_data);
        for (int i = 0; i < ofp->nb_side_data; i++) {
            const int ret = nx_frame_side_data_clone(&fd->carried_side_data,
                                                     &fd->nb_carried_side_data,
                                                     ofp->side_data[i], 0);
            if (ret < 0)
                return ret;
        }
        fd->filter_frame_rate = ofp->framerate;
        nx_log(ofp, NX_LOG_WARNING,
               "No filtered frames for output stream, trying to initialize anyway.\n");
        const int ret =
            scheduler_filter_send(ofp->graph->sch, ofp->graph->sch_idx, ofp->index, frame);
        if (ret < 0) {
            nx_frame_unref(frame);
            return ret;
        }
    }
    fgt->eof_out[ofp->index] = 1;
    const int ret = scheduler_filter_send(ofp->graph->sch, ofp->graph->sch_idx, ofp->index, nullptr);
    return ret == NXERROR_EOF ? 0 : ret;
}

} // namespace

int choose_out_timebase(OutputFilter *ofp, NXFrame *frame)
{
    NXRational tb = {0, 0};
    NXRational fr = ofp->framerate;

    if (ofp->enc_timebase.num == ENC_TIME_BASE_DEMUX) {
        const FrameSideRecord *fd = frame_side_record_readonly(frame);
        if (!fd || fd->dec_time_base.num <= 0 || fd->dec_time_base.den <= 0) {
            nx_log(ofp, NX_LOG_ERROR,
                   "Demuxing timebase not available - cannot use it for encoding\n");
            return NXERROR(EINVAL);
        }
        tb = fd->dec_time_base;
    } else if (ofp->enc_timebase.num == ENC_TIME_BASE_FILTER) {
        tb = frame->time_base;
    } else if (ofp->enc_timebase.num) {
        tb = ofp->enc_timebase;
    }

    if (ofp->type != NXMEDIA_TYPE_VIDEO) {
        ofp->tb_out = tb.num ? tb : NXRational{1, frame->sample_rate};
        ofp->tb_out_locked = 1;
        return 0;
    }

    if (!fr.num && ofp->filter) {
        const NXRational sink_fr = nx_buffersink_get_frame_rate(ofp->filter);
        if (sink_fr.num > 0 && sink_fr.den > 0)
            fr = sink_fr;
    }
    if (ofp->fps_mode == VSYNC_CFR || ofp->fps_mode == VSYNC_VSCFR) {
        if (!fr.num && !ofp->max_framerate.num) {
            fr = NXRational{25, 1};
            nx_log(ofp, NX_LOG_WARNING,
                   "No information about the input framerate is available. Falling back to a "
                   "default value of 25fps. Use the -r option if you want a different "
                   "framerate.\n");
        }
        if (ofp->max_framerate.num && (q2d(fr) > q2d(ofp->max_framerate) || !fr.den))
            fr = ofp->max_framerate;
    }
    if (fr.num > 0) {
        if (ofp->framerate_supported)
            fr = ofp->framerate_supported[nx_find_nearest_q_idx(fr, ofp->framerate_supported)];
        if (ofp->framerate_clip)
            nx_reduce(&fr.num, &fr.den, fr.num, fr.den, ofp->framerate_clip);
    }
    ofp->rate_grid_step = 0;
    if (tb.num <= 0 || tb.den <= 0) {
        tb = NXRational{fr.den, fr.num};
        if (tb.num <= 0 || tb.den <= 0)
            tb = frame->time_base;
        else if (ofp->fps_mode == VSYNC_VFR || ofp->fps_mode == VSYNC_PASSTHROUGH)
            tb = rate_grid_time_base(ofp, tb, frame->time_base);
    }
    ofp->framerate = fr;
    ofp->tb_out = tb;
    ofp->tb_out_locked = 1;
    return 0;
}

int fps_mode_dup_drop(OutputFilter *ofp, FilterThreadState *fgt, NXFrame *frame)
{
    FilterGraph *fg = ofp->graph;

    if (ofp->type != NXMEDIA_TYPE_VIDEO) {
        if (!frame)
            return close_output(ofp, fgt);
        if (frame->pts == NX_NOPTS_VALUE)
            frame->pts = ofp->next_pts;
        else
            frame->pts = nx_rescale_q(frame->pts, frame->time_base, ofp->tb_out) -
                         nx_rescale_q(ofp->ts_offset, kMicroseconds, ofp->tb_out);
        frame->time_base = ofp->tb_out;
        frame->duration =
            nx_rescale_q(frame->nb_samples, NXRational{1, frame->sample_rate}, ofp->tb_out);
        ofp->next_pts = frame->pts + frame->duration;
        const int ret = send_frame(ofp, fgt, frame);
        if (ret <= 0)
            return ret;
        fgt->got_frame = 1;
        return 0;
    }

    if (!frame && !fgt->got_frame)
        return close_output(ofp, fgt);

    int64_t nb_frames, nb_prev;
    if (frame) {
        video_sync(ofp, frame, &nb_frames, &nb_prev);
    } else {
        nb_frames = nb_prev = median3(ofp->frames_prev_hist);
        if (!nb_frames && ofp->last_dropped) {
            ofp->nb_frames_drop.fetch_add(1);
            ofp->last_dropped++;
        }
    }
    account(ofp, frame, &nb_frames, nb_prev);

    for (int64_t i = 0; i < nb_frames; i++) {
        NXFrame *src = (i < nb_prev && ofp->last_frame->buf[0]) ? ofp->last_frame : frame;
        if (!src)
            break;
        NXFrame *out = fg->frame_enc;
        nx_frame_unref(out);
        int ret = nx_frame_ref(out, src);
        if (ret < 0)
            return ret;
        out->pts = ofp->next_pts;
        if (ofp->dropped_keyframe) {
            out->flags |= NX_FRAME_FLAG_KEY;
            ofp->dropped_keyframe = 0;
        }
        ret = send_frame(ofp, fgt, out);
        if (ret <= 0)
            return ret;
        ofp->frame_number++;
        ofp->next_pts++;
        if (i == nb_prev && frame)
            frame->flags &= ~NX_FRAME_FLAG_KEY;
        fgt->got_frame = 1;
    }

    if (frame) {
        nx_frame_unref(ofp->last_frame);
        nx_frame_move_ref(ofp->last_frame, frame);
        return 0;
    }
    return close_output(ofp, fgt);
}
