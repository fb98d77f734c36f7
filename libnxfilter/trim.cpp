// The "trim" and "atrim" filters: keep one continuous section of a stream
// and end the stream once it is over. Video keeps or drops whole frames;
// audio cuts frames at sample precision.
#include <algorithm>
#include <climits>
#include <cstdint>

#include "libnxfilter/allfilters.h"
#include "libnxfilter/filter_internal.h"
#include "libnxfilter/framepool.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/opt.h"
#include "libnxutil/samplefmt.h"
#include "libnxutil/utils.h"

// Limits a stream to one section given by counts, timestamps or a duration, with one private
// context type for both video and audio. Configuration turns the time options into link or sample
// units and picks the frame function for the media type, so it has to run before the first
// activation. An activation pulls queued frames through that function, pushes the first survivor
// and returns, or else handles end of stream or asks for more input. Limits combine loosely:
// reaching one start limit is enough to begin, and the section goes on while one end limit still
// allows it.
int kr_trim_init(NXFilterContext *ctx);
void kr_trim_uninit(NXFilterContext *ctx);
int kr_trim_activate(NXFilterContext *ctx);
int kr_trim_config_input(NXFilterLink *inlink);
int kr_trim_video_frame(NXFilterLink *inlink, NXFrame *frame);
int kr_atrim_audio_frame(NXFilterLink *inlink, NXFrame *frame);

namespace {

struct KRTrimContext {
    const NXClass *nx_class;
    // 0 means no limit; kr_trim_config_input converts other values into duration_tb.
    int64_t duration;   // microseconds
    int64_t start_time; // microseconds
    int64_t end_time;   // microseconds
    // Both count input frames from 0. A start of -1 and an end of INT64_MAX switch the limit off.
    int64_t start_frame, end_frame;
    // For audio these are compared in units of one sample, whatever the link's time base is.
    int64_t start_pts, end_pts; // link units
    int64_t start_sample, end_sample;
    // Counts the input, dropped frames included, so that it can be compared with start_frame and
    // end_frame.
    int64_t nb_frames;
    int64_t nb_samples;
    // Where the kept section began, the base for the duration; NX_NOPTS_VALUE until then.
    int64_t first_pts;
    int64_t duration_tb;
    // Where the next audio frame is expected to begin, in samples; it stands in for a missing
    // timestamp.
    int64_t next_pts;
    int eof;
    int start_shown;
    // The last frame dropped before the start that is still on view at it.
    NXFrame *shown;
    // Returns 1 to pass the frame on, 0 to drop it, or a negative error. In the last two cases
    // kr_trim_activate frees the frame.
    int (*filter_frame)(NXFilterLink *inlink, NXFrame *frame);
};
NX_ASSERT_CLASS_FIRST(KRTrimContext, nx_class);

#define OFF(x) static_cast<int>(offsetof(KRTrimContext, x))
constexpr int kFV = NX_OPT_FLAG_FILTERING_PARAM | NX_OPT_FLAG_VIDEO_PARAM;
constexpr int kFA = NX_OPT_FLAG_FILTERING_PARAM | NX_OPT_FLAG_AUDIO_PARAM;

// Names with and without the trailing i write the same field, so the one set last counts.
#define COMMON_OPTS(flags)                                                                        \
    {"start", "Timestamp of the first frame that should be passed", OFF(start_time),              \
     NX_OPT_TYPE_DURATION, {.i64 = INT64_MAX}, static_cast<double>(INT64_MIN),                    \
     static_cast<double>(INT64_MAX), flags, nullptr},                                             \
    {"starti", "Timestamp of the first frame that should be passed", OFF(start_time),             \
     NX_OPT_TYPE_DURATION, {.i64 = INT64_MAX}, static_cast<double>(INT64_MIN),                    \
     static_cast<double>(INT64_MAX), flags, nullptr},                                             \
    {"end", "Timestamp of the first frame that should be dropped again", OFF(end_time),           \
     NX_OPT_TYPE_DURATION, {.i64 = INT64_MAX}, static_cast<double>(INT64_MIN),                    \
     static_cast<double>(INT64_MAX), flags, nullptr},                                             \
    {"endi", "Timestamp of the first frame that should be dropped again", OFF(end_time),          \
     NX_OPT_TYPE_DURATION, {.i64 = INT64_MAX}, static_cast<double>(INT64_MIN),                    \
     static_cast<double>(INT64_MAX), flags, nullptr},                                             \
    {"start_pts", "Timestamp of the first frame that should be  passed", OFF(start_pts),          \
     NX_OPT_TYPE_INT64, {.i64 = INT64_MIN}, static_cast<double>(INT64_MIN),                       \
     static_cast<double>(INT64_MAX), flags, nullptr},                                             \
    {"end_pts", "Timestamp of the first frame that should be dropped again", OFF(end_pts),        \
     NX_OPT_TYPE_INT64, {.i64 = INT64_MIN}, static_cast<double>(INT64_MIN),                       \
     static_cast<double>(INT64_MAX), flags, nullptr},                                             \
    {"duration", "Maximum duration of the output", OFF(duration), NX_OPT_TYPE_DURATION,           \
     {.i64 = 0}, 0, static_cast<double>(INT64_MAX), flags, nullptr},                              \
    {"durationi", "Maximum duration of the output", OFF(duration), NX_OPT_TYPE_DURATION,          \
     {.i64 = 0}, 0, static_cast<double>(INT64_MAX), flags, nullptr}

const NXOption kTrimOptions[] = {
    COMMON_OPTS(kFV),
    {"start_shown", "At the end, pass the frame on view at the start if none began after it",
     OFF(start_shown), NX_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, kFV, nullptr},
    {"start_frame", "Number of the first frame that should be passed to the output",
     OFF(start_frame), NX_OPT_TYPE_INT64, {.i64 = -1}, -1, static_cast<double>(INT64_MAX), kFV,
     nullptr},
    {"end_frame", "Number of the first frame that should be dropped again", OFF(end_frame),
     NX_OPT_TYPE_INT64, {.i64 = INT64_MAX}, 0, static_cast<double>(INT64_MAX), kFV, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};

const NXOption kAtrimOptions[] = {
    COMMON_OPTS(kFA),
    {"start_sample", "Number of the first audio sample that should be passed to the output",
     OFF(start_sample), NX_OPT_TYPE_INT64, {.i64 = -1}, -1, static_cast<double>(INT64_MAX), kFA,
     nullptr},
    {"end_sample", "Number of the first audio sample that should be dropped again",
     OFF(end_sample), NX_OPT_TYPE_INT64, {.i64 = INT64_MAX}, 0, static_cast<double>(INT64_MAX),
     kFA, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef COMMON_OPTS
#undef OFF

const NXClass kTrimClass = {
    .class_name = "trim",
    .item_name = nx_default_item_name,
    .option = kTrimOptions,
    .category = NX_CLASS_CATEGORY_FILTER,
};
const NXClass kAtrimClass = {
    .class_name = "atrim",
    .item_name = nx_default_item_name,
    .option = kAtrimOptions,
    .category = NX_CLASS_CATEGORY_FILTER,
};

// No frame callback is set, because kr_trim_activate pulls the frames itself.
const NXFilterPad kTrimInputs[] = {
    {"default", NXMEDIA_TYPE_VIDEO, 0, {nullptr}, nullptr, nullptr, kr_trim_config_input},
};
const NXFilterPad kTrimOutputs[] = {
    {"default", NXMEDIA_TYPE_VIDEO, 0, {nullptr}, nullptr, nullptr, nullptr},
};
const NXFilterPad kAtrimInputs[] = {
    {"default", NXMEDIA_TYPE_AUDIO, 0, {nullptr}, nullptr, nullptr, kr_trim_config_input},
};
const NXFilterPad kAtrimOutputs[] = {
    {"default", NXMEDIA_TYPE_AUDIO, 0, {nullptr}, nullptr, nullptr, nullptr},
};

// A frame that begins before the start but is still shown at it: kept
// aside, in case no frame begins at or after the start.
int hold_if_shown_at_start(KRTrimContext *s, NXFrame *frame)
{
    // Holding needs a start given by timestamp alone and a frame with a known extent. The
    // subtraction tests for overflow before pts and duration are added; with pts at or below 0 the
    // sum cannot overflow. For a start of 50, a frame at 40 lasting 25 ends at 65 and is held,
    // while one at 20 lasting 30 ends exactly at 50 and is not.
    if (!s->start_shown || s->start_frame >= 0 || s->start_pts == NX_NOPTS_VALUE ||
        frame->pts == NX_NOPTS_VALUE || frame->duration <= 0 ||
        (frame->pts > 0 && frame->duration > INT64_MAX - frame->pts) ||
        frame->pts + frame->duration <= s->start_pts)
        return 0;
    // The holder is allocated on first use and then reused for later candidates.
    if (!s->shown && !(s->shown = nx_frame_alloc()))
        return NXERROR(ENOMEM);
    // A later candidate replaces the earlier one, so the last frame covering the start wins. The
    // move leaves the caller an empty frame, which it still has to free.
    nx_frame_unref(s->shown);
    nx_frame_move_ref(s->shown, frame);
    return 0;
}

// The section is over: close the input, end the output at this frame.
void end_section(KRTrimContext *s, NXFilterLink *inlink, const NXFrame *frame)
{
    // Input that still arrives after this is dropped by the check at the top of both frame
    // functions.
    s->eof = 1;
    kr_link_set_out_status(inlink, NXERROR_EOF);
    kr_link_set_in_status(inlink->dst->outputs[0], NXERROR_EOF, frame->pts);
}

} // namespace

int kr_trim_init(NXFilterContext *ctx)
{
    // 0 is a valid timestamp, so "not begun" needs its own marker.
    static_cast<KRTrimContext *>(ctx->priv)->first_pts = NX_NOPTS_VALUE;
    return 0;
}

void kr_trim_uninit(NXFilterContext *ctx)
{
    // Releases a held frame that end of stream never used.
    nx_frame_free(&static_cast<KRTrimContext *>(ctx->priv)->shown);
}

int kr_trim_config_input(NXFilterLink *inlink)
{
    auto *s = static_cast<KRTrimContext *>(inlink->dst->priv);
    const bool audio = inlink->type == NXMEDIA_TYPE_AUDIO;
    // Audio is measured in samples, so that cuts can fall inside a frame; video stays in the
    // link's time base.
    const NXRational tb = audio ? NXRational{1, inlink->sample_rate} : inlink->time_base;
    s->filter_frame = audio ? kr_atrim_audio_frame : kr_trim_video_frame;
    if (s->start_time != INT64_MAX) {
        const int64_t start_pts = nx_rescale_q(s->start_time, NXRational{1, 1000000}, tb);
        // With both forms of the start given, the earlier one wins. At a time base of 1/25, a
        // start of 2 seconds becomes 50, and a start_pts of 40 would stay at 40.
        if (s->start_pts == NX_NOPTS_VALUE || start_pts < s->start_pts)
            s->start_pts = start_pts;
    }
    if (s->end_time != INT64_MAX) {
        const int64_t end_pts = nx_rescale_q(s->end_time, NXRational{1, 1000000}, tb);
        // The later end wins, matching the rule that one open limit keeps the section going.
        if (s->end_pts == NX_NOPTS_VALUE || end_pts > s->end_pts)
            s->end_pts = end_pts;
    }
    if (s->duration)
        s->duration_tb = nx_rescale_q(s->duration, NXRational{1, 1000000}, tb);
    return 0;
}

int kr_trim_video_frame(NXFilterLink *inlink, NXFrame *frame)
{
    auto *s = static_cast<KRTrimContext *>(inlink->dst->priv);
    if (s->eof)
        return 0;

    // With no start limit set, the section begins at the first frame. Otherwise one satisfied
    // limit is enough, and a frame without a timestamp can only pass by its number.
    if (s->start_frame >= 0 || s->start_pts != NX_NOPTS_VALUE) {
        bool pass = false;
        if (s->start_frame >= 0 && s->nb_frames >= s->start_frame)
            pass = true;
        if (s->start_pts != NX_NOPTS_VALUE && frame->pts != NX_NOPTS_VALUE &&
            frame->pts >= s->start_pts)
            pass = true;
        if (!pass) {
            // Dropped frames are counted too, or start_frame would never be reached.
            s->nb_frames++;
            return hold_if_shown_at_start(s, frame);
        }
    }
    // A frame has reached the start, so the held one is no longer needed as a substitute.
    if (s->shown)
        nx_frame_unref(s->shown);

    // Has to come before the duration test below, which subtracts first_pts from the same frame's
    // timestamp.
    if (s->first_pts == NX_NOPTS_VALUE && frame->pts != NX_NOPTS_VALUE)
        s->first_pts = frame->pts;

    // The frame stays if one of the set limits still allows it. With first_pts 50 and duration_tb
    // 100, a frame at 149 stays and one at 150 ends the section, unless end_frame or end_pts
    // reaches further.
    if (s->end_frame != INT64_MAX || s->end_pts != NX_NOPTS_VALUE || s->duration_tb) {
        bool stay = false;
        if (s->end_frame != INT64_MAX && s->nb_frames < s->end_frame)
            stay = true;
        if (s->end_pts != NX_NOPTS_VALUE && frame->pts != NX_NOPTS_VALUE &&
            frame->pts < s->end_pts)
            stay = true;
        if (s->duration_tb && frame->pts != NX_NOPTS_VALUE &&
            frame->pts - s->first_pts < s->duration_tb)
            stay = true;
        if (!stay) {
            s->nb_frames++;
            end_section(s, inlink, frame);
            return 0;
        }
    }
    s->nb_frames++;
    return 1;
}

int kr_atrim_audio_frame(NXFilterLink *inlink, NXFrame *frame)
{
    NXFilterContext *ctx = inlink->dst;
    auto *s = static_cast<KRTrimContext *>(ctx->priv);
    if (s->eof)
        return 0;

    const int64_t n = frame->nb_samples;
    const int64_t nb = s->nb_samples;
    const NXRational stb = {1, inlink->sample_rate};
    // From here on pts is in samples. A frame without a timestamp continues where the previous one
    // ended.
    const int64_t pts = frame->pts != NX_NOPTS_VALUE
                            ? nx_rescale_q(frame->pts, inlink->time_base, stb)
                            : s->next_pts;
    // Updated before the early returns, so that dropped frames also move the expected position
    // forward.
    s->next_pts = pts + n;

    int64_t start = 0;
    if (s->start_sample >= 0 || s->start_pts != NX_NOPTS_VALUE) {
        // start is an offset into this frame. Beginning at n means nothing is kept until a limit
        // falls inside or before the frame.
        start = n;
        bool candidate = false;
        if (s->start_sample >= 0 && nb + n > s->start_sample) {
            candidate = true;
            // The smaller offset wins, so the earliest satisfied limit decides. With 1000 samples
            // already seen, a frame of 1024 and start_sample 1500, the cut is at 500. An offset is
            // negative when its limit lies before the frame, and is clamped further down.
            start = std::min(start, s->start_sample - nb);
        }
        if (s->start_pts != NX_NOPTS_VALUE && pts != NX_NOPTS_VALUE &&
            pts + n > s->start_pts) {
            candidate = true;
            start = std::min(start, s->start_pts - pts);
        }
        if (!candidate) {
            s->nb_samples += n;
            return 0;
        }
    }

    // Fixed once, at the first cut: pts 1000 and an offset of 500 give 1500, and the duration
    // counts from there.
    if (s->first_pts == NX_NOPTS_VALUE)
        s->first_pts = pts + start;

    int64_t end = n;
    if (s->end_sample != INT64_MAX || s->end_pts != NX_NOPTS_VALUE || s->duration_tb) {
        // end is the offset behind the last kept sample. It starts at 0 and grows to the most
        // generous limit.
        end = 0;
        bool stay = false;
        if (s->end_sample != INT64_MAX && nb < s->end_sample) {
            stay = true;
            // With 2048 samples already seen and end_sample 2500, this gives 452. A limit beyond
            // the frame gives more than n and is clamped below.
            end = std::max(end, s->end_sample - nb);
        }
        if (s->end_pts != NX_NOPTS_VALUE && pts != NX_NOPTS_VALUE && pts < s->end_pts) {
            stay = true;
            end = std::max(end, s->end_pts - pts);
        }
        if (s->duration_tb && pts - s->first_pts < s->duration_tb) {
            stay = true;
            // With first_pts 1500, a duration of 1000 samples and pts 2048, 452 samples are left
            // to keep.
            end = std::max(end, s->first_pts + s->duration_tb - pts);
        }
        // The section is closed only by a frame lying wholly behind the limits. A frame that
        // contains the end is shortened instead, and the next one gets here.
        if (!stay) {
            s->nb_samples += n;
            end_section(s, inlink, frame);
            return 0;
        }
    }

    s->nb_samples += n;
    // Offsets may lie outside the frame on either side, so both are brought into 0 to n before
    // they are used as sample counts.
    start = std::max<int64_t>(0, start);
    end = std::min(n, end);
    // An empty frame, or a start at or behind the end, leaves nothing to pass on.
    if (start >= end || !n)
        return 0;

    // When only the tail is cut, lowering the sample count is enough and no data is copied.
    if (!start) {
        frame->nb_samples = static_cast<int>(end);
        return 1;
    }

    // Cutting the head needs a new buffer, into which the kept samples are copied from offset
    // start to offset 0.
    NXFrame *out = kr_link_get_audio_buffer(ctx->outputs[0], static_cast<int>(end - start));
    if (!out)
        return NXERROR(ENOMEM);
    nx_frame_copy_props(out, frame);
    nx_samples_copy(out->extended_data, frame->extended_data, 0, static_cast<int>(start),
                    out->nb_samples, inlink->ch_layout.nb_channels,
                    static_cast<NXSampleFormat>(frame->format));
    // The first kept sample is later than the old frame start. Dropping 480 samples at 48000 Hz
    // moves the timestamp by 10 in a time base of 1/1000.
    if (out->pts != NX_NOPTS_VALUE)
        out->pts += nx_rescale_q(start, stb, inlink->time_base);
    // The result goes back in the caller's frame, which kr_trim_activate pushes. The old data is
    // released first, as moving a reference does not free what the target holds.
    nx_frame_unref(frame);
    nx_frame_move_ref(frame, out);
    nx_frame_free(&out);
    return 1;
}

int kr_trim_activate(NXFilterContext *ctx)
{
    auto *s = static_cast<KRTrimContext *>(ctx->priv);
    NXFilterLink *inlink = ctx->inputs[0];
    NXFilterLink *outlink = ctx->outputs[0];

    const int out_status = kr_outlink_get_status(outlink);
    // The consumer has finished, so its status is passed upstream and no more input is processed.
    if (out_status) {
        kr_link_set_out_status(inlink, out_status);
        return 0;
    }

    NXFrame *frame = nullptr;
    int ret;
    // Dropped frames do not end the loop, so a long run before the start is skipped in one
    // activation. One surviving frame is pushed per call.
    while ((ret = kr_inlink_consume_frame(inlink, &frame)) != 0) {
        if (ret < 0)
            return ret;
        ret = s->filter_frame(inlink, frame);
        if (ret > 0)
            return kr_link_push_frame(outlink, frame);
        // Freed before the error check, so that a failing frame function does not leak its frame.
        nx_frame_free(&frame);
        if (ret < 0)
            return ret;
    }

    int status;
    int64_t pts;
    if (kr_inlink_acknowledge_status(inlink, &status, &pts)) {
        // Nothing began at or after the start: the frame on view there is
        // what the section shows, from the start to its own end.
        if (status == NXERROR_EOF && s->shown && s->shown->buf[0] && !s->eof &&
            s->first_pts == NX_NOPTS_VALUE) {
            NXFrame *out = nx_frame_alloc();
            if (!out)
                return NXERROR(ENOMEM);
            nx_frame_move_ref(out, s->shown);
            // The duration has to be worked out before pts is overwritten. A frame at 40 lasting
            // 25 with the start at 50 becomes one at 50 lasting 15, so it still ends at 65.
            out->duration = out->pts + out->duration - s->start_pts;
            out->pts = s->start_pts;
            // Marks the section as begun, so the held frame cannot be sent a second time.
            s->first_pts = out->pts;
            s->nb_frames++;
            ret = kr_link_push_frame(outlink, out);
            if (ret < 0)
                return ret;
            pts = std::max(pts, out->pts + out->duration);
        }
        kr_link_set_in_status(outlink, status, pts);
        return 0;
    }
    // Input is requested only on demand from the output, which keeps frames from piling up there.
    if (!kr_outlink_frame_wanted(outlink))
        return KR_ERROR_NOT_READY;
    kr_inlink_request_frame(inlink);
    return 0;
}

const NXFilterDescriptor kr_vf_trim = {
    .name = "trim",
    .description = "Pick one continuous section from the input, drop the rest.",
    .inputs = kTrimInputs,
    .outputs = kTrimOutputs,
    .private_class = &kTrimClass,
    .flags = NXFILTER_FLAG_METADATA_ONLY,
    .nb_inputs = 1,
    .nb_outputs = 1,
    .init = kr_trim_init,
    .uninit = kr_trim_uninit,
    .private_size = sizeof(KRTrimContext),
    .activate = kr_trim_activate,
};

// There is no uninit because the held frame belongs to the video path; the audio function never
// fills it.
const NXFilterDescriptor kr_af_atrim = {
    .name = "atrim",
    .description = "Pick one continuous section from the input, drop the rest.",
    .inputs = kAtrimInputs,
    .outputs = kAtrimOutputs,
    .private_class = &kAtrimClass,
    .flags = NXFILTER_FLAG_METADATA_ONLY,
    .nb_inputs = 1,
    .nb_outputs = 1,
    .init = kr_trim_init,
    .private_size = sizeof(KRTrimContext),
    .activate = kr_trim_activate,
};
