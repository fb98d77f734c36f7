// Links between pads and the activation protocol: pushing, requesting and
// consuming frames, statuses travelling with timestamps, readiness, and
// the default activation of filters without an activate callback.
#include <cinttypes>
#include <cstring>
#include <initializer_list>

#include "libnxfilter/filter_internal.h"
#include "libnxfilter/formats.h"
#include "libnxfilter/framepool.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/log.h"
#include "libnxutil/macros.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"
#include "libnxutil/samplefmt.h"
#include "libnxutil/side_data.h"
#include "libnxutil/utils.h"

namespace {

constexpr NXRational kMicroseconds = {1, 1000000};

// Rounds to the nearest tick and passes the extreme int64 values through unscaled, so sentinel
// timestamps survive the change of unit. For example, 1500 ticks of 1/1000 become 1500000 in
// kMicroseconds.
int64_t rescale_ts(int64_t ts, NXRational from, NXRational to)
{
    return nx_rescale_q_rnd(ts, from, to,
                            static_cast<int>(NX_ROUND_NEAR_INF) | static_cast<int>(NX_ROUND_PASS_MINMAX));
}

// Lets the outputs back into the first request pass of default_activate, which skips outputs whose
// request is still pending. It is called whenever a frame or a status change may allow the filter
// to make progress.
void filter_unblock(NXFilterContext *filter)
{
    for (unsigned i = 0; i < filter->nb_outputs; i++)
        if (filter->outputs[i])
            filter->outputs[i]->request_pending = 0;
}

// Stores the link's clock in both its own time base and microseconds. An unknown timestamp leaves
// the clock at its last known value.
void update_link_current_time(NXFilterLink *link, int64_t pts)
{
    if (pts == NX_NOPTS_VALUE)
        return;
    link->current_time = pts;
    link->current_time_us = rescale_ts(pts, link->time_base, kMicroseconds);
    // The heap is refreshed only after both times are stored. A heap_index of -1, the value
    // nx_filter_link sets, skips this.
    if (link->graph && link->heap_index >= 0)
        kr_graph_update_sink_heap(link->graph, link);
}

// Bookkeeping for a frame that has just left the queue, shared by the frame and the sample
// consumers: the clock moves first, then due commands run, then the timeline state is evaluated.
void consume_update(NXFilterLink *link, const NXFrame *frame)
{
    update_link_current_time(link, frame->pts);
    kr_inlink_process_commands(link, frame);
    // Only a frame on the first input updates disabled here, so frames on secondary inputs do not
    // toggle the filter.
    if (link->dst->nb_inputs && link == link->dst->inputs[0])
        link->dst->disabled = kr_filter_timeline_disabled(link, frame);
    link->frames_out++;
    link->samples_out += frame->nb_samples;
}

// Builds one frame of min to max samples from the head of the queue. The caller must have checked
// that enough samples are queued, because the head is read without testing for an empty queue. The
// resulting frame belongs to the caller.
int take_samples(NXFilterLink *link, unsigned min, unsigned max, NXFrame **rframe)
{
    KRFrameQueue *q = &link->queue;
    NXFrame *frame = kr_frame_queue_peek(q, 0);
    // A whole head frame of fitting size is handed over without copying. This is not possible once
    // part of it has been skipped.
    if (!q->samples_skipped && static_cast<unsigned>(frame->nb_samples) >= min &&
        static_cast<unsigned>(frame->nb_samples) <= max) {
        *rframe = kr_frame_queue_take(q);
        return 0;
    }
    size_t nb_frames = 0;
    int64_t nb_samples = 0;
    const size_t queued = kr_frame_queue_queued_frames(q);
    for (;;) {
        // Whole frames are gathered while they fit in max, and a frame is split only if min is not
        // reached otherwise. With min = max = 1024 and frames of 400, two frames give 800, so the
        // size becomes 1024 and 224 samples come from the third. With min 500 and max 1000 the
        // result is just the 800.
        if (nb_samples + frame->nb_samples > static_cast<int64_t>(max)) {
            if (nb_samples < static_cast<int64_t>(min))
                nb_samples = max;
            break;
        }
        nb_samples += frame->nb_samples;
        nb_frames++;
        if (nb_frames == queued)
            break;
        frame = kr_frame_queue_peek(q, nb_frames);
    }
    // The allocation and the property copy come before anything is taken from the queue, so a
    // failure in either leaves the queued audio intact.
    NXFrame *buf = kr_link_get_audio_buffer(link, static_cast<int>(nb_samples));
    if (!buf)
        return NXERROR(ENOMEM);
    // Nothing has been taken yet, so the head is still the frame that holds the first output
    // sample, and its properties describe the result.
    int ret = nx_frame_copy_props(buf, kr_frame_queue_peek(q, 0));
    if (ret < 0) {
        nx_frame_free(&buf);
        return ret;
    }
    const auto fmt = static_cast<NXSampleFormat>(link->format);
    const int channels = link->ch_layout.nb_channels;
    int p = 0;
    for (size_t i = 0; i < nb_frames; i++) {
        frame = kr_frame_queue_take(q);
        nx_samples_copy(buf->extended_data, frame->extended_data, p, 0, frame->nb_samples,
                        channels, fmt);
        p += frame->nb_samples;
        nx_frame_free(&frame);
    }
    // The split frame stays queued. Only its first n samples are copied and then marked as
    // skipped, so the next read starts after them.
    if (p < nb_samples) {
        const int n = static_cast<int>(nb_samples) - p;
        frame = kr_frame_queue_peek(q, 0);
        nx_samples_copy(buf->extended_data, frame->extended_data, p, 0, n, channels, fmt);
        kr_frame_queue_skip_samples(q, static_cast<size_t>(n), link->time_base);
    }
    *rframe = buf;
    return 0;
}

// Estimates when an output ended if the filter gave only a status code. The result is in
// link_time_base, or NX_NOPTS_VALUE if no input offers a time.
int64_t guess_status_pts(NXFilterContext *ctx, int status, NXRational link_time_base)
{
    int64_t r = INT64_MAX;
    // The first choice is the earliest clock among the inputs that ended with the same status.
    for (unsigned i = 0; i < ctx->nb_inputs; i++) {
        const NXFilterLink *l = ctx->inputs[i];
        if (l && l->status_out == status && l->current_time != NX_NOPTS_VALUE)
            r = NXMIN(r, rescale_ts(l->current_time, l->time_base, link_time_base));
    }
    if (r < INT64_MAX)
        return r;
    nx_log(ctx, NX_LOG_WARNING, "EOF timestamp not reliable\n");
    // The fallback is the earliest time at which any input was told its status, whatever that
    // status was.
    for (unsigned i = 0; i < ctx->nb_inputs; i++) {
        const NXFilterLink *l = ctx->inputs[i];
        if (l && l->status_in_time != NX_NOPTS_VALUE)
            r = NXMIN(r, rescale_ts(l->status_in_time, l->time_base, link_time_base));
    }
    return r < INT64_MAX ? r : NX_NOPTS_VALUE;
}

// Takes one frame, or one block of samples if min_samples is set, and hands it to the pad's
// filter_frame callback. It returns 0 without calling the callback when nothing can be consumed.
int deliver_frame(NXFilterContext *filter, NXFilterLink *link)
{
    NXFrame *frame = nullptr;
    int ret = link->min_samples
                  ? kr_inlink_consume_samples(link, static_cast<unsigned>(link->min_samples),
                                              static_cast<unsigned>(link->max_samples), &frame)
                  : kr_inlink_consume_frame(link, &frame);
    if (ret < 0)
        return ret;
    if (!frame)
        return 0;
    filter_unblock(filter);
    // consume_update has already counted this frame. The count is lowered during the callback so
    // that the handler sees the number of frames before this one, and it is restored afterwards.
    link->frames_out--;
    int (*handler)(NXFilterLink *, NXFrame *) =
        link->dstpad->filter_frame ? link->dstpad->filter_frame : kr_filter_default_filter_frame;
    ret = 0;
    if (link->dstpad->flags & NXFILTERPAD_FLAG_NEEDS_WRITABLE) {
        // On failure the frame pointer is unchanged and still owned here, so it has to be freed
        // before the error is handled.
        ret = kr_inlink_make_frame_writable(link, &frame);
        if (ret < 0)
            nx_frame_free(&frame);
    }
    if (ret >= 0) {
        kr_inlink_process_commands(link, frame);
        filter->disabled = kr_filter_timeline_disabled(link, frame);
        // A disabled filter with generic timeline support is bypassed: the default handler passes
        // the frame on to the first output.
        if (filter->disabled && (filter->filter->flags & NXFILTER_FLAG_SUPPORT_TIMELINE_GENERIC))
            handler = kr_filter_default_filter_frame;
        ret = handler(link, frame);
    }
    link->frames_out++;
    // The filter is scheduled again because more frames or a status may already be waiting. An
    // error equal to the status already recorded on the link needs no second record, which would
    // trip the assertion in kr_link_record_out_status.
    if (ret >= 0 || ret == link->status_out) {
        kr_filter_set_ready(filter, KR_READY_FRAME);
        return ret;
    }
    // Any other error closes the input for good, with no timestamp, so the clock stays where it
    // was.
    kr_link_record_out_status(link, ret, NX_NOPTS_VALUE);
    return ret;
}

// Passes the end of an input on by requesting frames from the outputs. Those requests reach
// kr_link_request_frame on the input, which turns status_in into status_out once the queue is
// empty and so ends the loop.
int forward_status_change(NXFilterContext *filter, NXFilterLink *in)
{
    if (!filter->nb_outputs)
        return 0;
    unsigned out = 0;
    int progress = 0;
    while (!in->status_out) {
        NXFilterLink *o = filter->outputs[out];
        if (o && !o->status_in) {
            progress++;
            const int ret = kr_link_request_from_source(o);
            if (ret < 0)
                return ret;
        }
        if (++out == filter->nb_outputs) {
            // A full round over the outputs found none still open, so no request can reach the
            // input any more. Its status is acknowledged directly, otherwise the loop would never
            // end.
            if (!progress) {
                if (!in->status_out)
                    kr_link_record_out_status(in, in->status_in, in->status_in_time);
                return 0;
            }
            progress = 0;
            out = 0;
        }
    }
    kr_filter_set_ready(filter, KR_READY_STATUS);
    return 0;
}

// Does one step of work per call and picks it by urgency: closing, delivering a frame, forwarding
// a status, then requesting. Frames come before statuses so that queued data is not lost at the
// end of a stream.
int default_activate(NXFilterContext *filter)
{
    if (filter->nb_outputs) {
        // Once every output has ended with NXERROR_EOF, further input is useless, so the inputs
        // are closed towards their sources.
        bool all_eof = true;
        for (unsigned i = 0; i < filter->nb_outputs; i++)
            if (!filter->outputs[i] || filter->outputs[i]->status_in != NXERROR_EOF)
                all_eof = false;
        if (all_eof) {
            for (unsigned i = 0; i < filter->nb_inputs; i++)
                if (filter->inputs[i])
                    kr_link_set_out_status(filter->inputs[i], NXERROR_EOF);
            return 0;
        }
    }
    for (unsigned i = 0; i < filter->nb_inputs; i++) {
        NXFilterLink *in = filter->inputs[i];
        // With min_samples set, an input is ready when enough samples are queued, or with fewer
        // once its status is known, since no more will come.
        if (in && kr_inlink_queued_frames(in) &&
            (!in->min_samples ||
             kr_inlink_queued_samples(in) >= static_cast<uint64_t>(in->min_samples) ||
             in->status_in))
            return deliver_frame(filter, in);
    }
    for (unsigned i = 0; i < filter->nb_inputs; i++) {
        NXFilterLink *in = filter->inputs[i];
        if (in && in->status_in && !in->status_out)
            return forward_status_change(filter, in);
    }
    // Outputs without a pending request are served first. The second loop asks again even for
    // pending ones, so a wanted frame is not forgotten.
    for (unsigned i = 0; i < filter->nb_outputs; i++) {
        NXFilterLink *o = filter->outputs[i];
        if (o && o->frame_wanted_out && !o->request_pending)
            return kr_link_request_from_source(o);
    }
    for (unsigned i = 0; i < filter->nb_outputs; i++) {
        NXFilterLink *o = filter->outputs[i];
        if (o && o->frame_wanted_out)
            return kr_link_request_from_source(o);
    }
    // A filter without outputs has nobody downstream to ask for frames, so it keeps the flow going
    // by requesting from its own first input.
    if (!filter->nb_outputs) {
        if (filter->nb_inputs && filter->inputs[0])
            kr_inlink_request_frame(filter->inputs[0]);
        return 0;
    }
    return KR_ERROR_NOT_READY;
}

} // namespace

// Creates the link and stores it in both pad slots. It needs both filters initialized and in the
// same graph, and it refuses a pad that is already linked. The slots are written only after all
// checks and the allocation have succeeded.
int nx_filter_link(NXFilterContext *src, unsigned srcpad, NXFilterContext *dst, unsigned dstpad)
{
    nx_assert0(src->graph);
    nx_assert0(dst->graph);
    nx_assert0(src->graph == dst->graph);
    if (srcpad >= src->nb_outputs || dstpad >= dst->nb_inputs || src->outputs[srcpad] ||
        dst->inputs[dstpad])
        return NXERROR(EINVAL);
    if (!(src->state & 1) || !(dst->state & 1)) {
        nx_log(src, NX_LOG_ERROR, "Filters must be initialized before linking.\n");
        return NXERROR(EINVAL);
    }
    const int st = src->output_pads[srcpad].type, dt = dst->input_pads[dstpad].type;
    if (st != dt) {
        const char *sn = nx_get_media_type_string(static_cast<NXMediaType>(st));
        const char *dn = nx_get_media_type_string(static_cast<NXMediaType>(dt));
        nx_log(src, NX_LOG_ERROR,
               "Media type mismatch between the '%s' filter output pad %u (%s) and the '%s' "
               "filter input pad %u (%s)\n",
               src->name ? src->name : "", srcpad, sn ? sn : "?", dst->name ? dst->name : "",
               dstpad, dn ? dn : "?");
        return NXERROR(EINVAL);
    }
    auto *link = static_cast<NXFilterLink *>(nx_mallocz(sizeof(NXFilterLink)));
    if (!link)
        return NXERROR(ENOMEM);
    src->outputs[srcpad] = dst->inputs[dstpad] = link;
    link->src = src;
    link->dst = dst;
    link->srcpad = &src->output_pads[srcpad];
    link->dstpad = &dst->input_pads[dstpad];
    link->type = st;
    link->graph = src->graph;
    // The value -1 marks a format not yet negotiated; pick_formats tests for a negative format to
    // find such links.
    link->format = -1;
    link->colorspace = NXCOL_SPC_UNSPECIFIED;
    link->heap_index = -1;
    link->current_time = link->current_time_us = NX_NOPTS_VALUE;
    link->status_in_time = NX_NOPTS_VALUE;
    kr_frame_queue_init(&link->queue, &src->graph->queue_limits);
    return 0;
}

// Clears the slots of both filters that point to this link before releasing it, so neither end
// keeps a dangling pointer. A null link is accepted.
void kr_link_free(NXFilterLink **plink)
{
    NXFilterLink *link = *plink;
    if (!link)
        return;
    if (link->src)
        for (unsigned i = 0; i < link->src->nb_outputs; i++)
            if (link->src->outputs[i] == link)
                link->src->outputs[i] = nullptr;
    if (link->dst)
        for (unsigned i = 0; i < link->dst->nb_inputs; i++)
            if (link->dst->inputs[i] == link)
                link->dst->inputs[i] = nullptr;
    kr_formats_config_unref(&link->incfg);
    kr_formats_config_unref(&link->outcfg);
    kr_frame_queue_free(&link->queue);
    kr_frame_pool_uninit(&link->pool);
    nx_channel_layout_uninit(&link->ch_layout);
    nx_frame_side_data_free(&link->side_data, &link->nb_side_data);
    nx_buffer_unref(&link->hw_frames_ctx);
    // The slot cleared above may be *plink itself.
    nx_free(link);
    *plink = nullptr;
}

// Returns a new reference that the caller must release, or null if the link has no context.
NXBufferRef *nx_filter_link_get_hw_frames_ctx(NXFilterLink *link)
{
    return link->hw_frames_ctx ? nx_buffer_ref(link->hw_frames_ctx) : nullptr;
}

// The priority is only ever raised here, so a minor event cannot hide a more urgent one.
// kr_filter_activate resets it.
void kr_filter_set_ready(NXFilterContext *filter, unsigned priority)
{
    filter->ready = NXMAX(filter->ready, priority);
}

int kr_filter_activate(NXFilterContext *filter)
{
    // Readiness is cleared before the callback, so that anything the filter schedules during its
    // own activation is kept for the next run.
    filter->ready = 0;
    int ret = filter->filter->activate ? filter->filter->activate(filter) : default_activate(filter);
    if (ret == KR_ERROR_NOT_READY)
        ret = 0;
    return ret;
}

// Passes the frame to the first output. The frame is consumed in every case, including the error
// for a filter without a linked output.
int kr_filter_default_filter_frame(NXFilterLink *link, NXFrame *frame)
{
    if (!link->dst->nb_outputs || !link->dst->outputs[0]) {
        nx_frame_free(&frame);
        return NXERROR_BUG;
    }
    return kr_link_push_frame(link->dst->outputs[0], frame);
}

// Queues a frame on the link and wakes the destination. It takes ownership of the frame and frees
// it on failure, so callers must not touch it afterwards.
int kr_link_push_frame(NXFilterLink *link, NXFrame *frame)
{
    if (link->type == NXMEDIA_TYPE_AUDIO) {
        const char *msg = nullptr;
        if (frame->format != link->format)
            msg = "Format change is not supported\n";
        else if (nx_channel_layout_compare(&frame->ch_layout, &link->ch_layout))
            msg = "Channel layout change is not supported\n";
        else if (frame->sample_rate != link->sample_rate)
            msg = "Sample rate change is not supported\n";
        if (msg) {
            nx_frame_free(&frame);
            nx_log(link->dst, NX_LOG_ERROR, "%s", msg);
            return NXERROR_PATCHWELCOME;
        }
        // The duration is derived from the sample count: 480 samples at 48000 Hz last 10 ticks of
        // a 1/1000 time base.
        if (link->sample_rate > 0)
            frame->duration =
                nx_rescale_q(frame->nb_samples, NXRational{1, link->sample_rate}, link->time_base);
    }
    // The arriving frame answers the outstanding request, so both request flags are dropped.
    link->frame_wanted_out = 0;
    link->request_pending = 0;
    link->frames_in++;
    link->samples_in += frame->nb_samples;
    filter_unblock(link->dst);
    const int ret = kr_frame_queue_add(&link->queue, frame);
    if (ret < 0) {
        nx_frame_free(&frame);
        return ret;
    }
    kr_filter_set_ready(link->dst, KR_READY_FRAME);
    return 0;
}

// Called for the source side to say that no more frames will follow. Repeating the same status
// does nothing, but a different second one trips the assertion. Frames already queued stay
// readable.
void kr_link_set_in_status(NXFilterLink *link, int status, int64_t pts)
{
    if (link->status_in == status)
        return;
    nx_assert0(!link->status_in);
    link->status_in = status;
    link->status_in_time = pts;
    link->frame_wanted_out = 0;
    link->request_pending = 0;
    filter_unblock(link->dst);
    kr_filter_set_ready(link->dst, KR_READY_STATUS);
}

// Marks the status as seen by the destination and wakes the source. It may run only once per link,
// and not while a frame is still wanted.
void kr_link_record_out_status(NXFilterLink *link, int status, int64_t pts)
{
    nx_assert0(!link->frame_wanted_out);
    nx_assert0(!link->status_out);
    link->status_out = status;
    if (pts != NX_NOPTS_VALUE)
        update_link_current_time(link, pts);
    filter_unblock(link->dst);
    kr_filter_set_ready(link->src, KR_READY_STATUS);
}

// Lets the destination close the link early. The request flags are cleared, queued frames are
// dropped, and status_in is filled too if the source had not ended, so both ends agree that the
// link is finished.
void kr_link_set_out_status(NXFilterLink *link, int status)
{
    if (link->status_out)
        return;
    link->frame_wanted_out = 0;
    link->request_pending = 0;
    link->status_out = status;
    filter_unblock(link->dst);
    kr_filter_set_ready(link->src, KR_READY_STATUS);
    kr_frame_queue_free(&link->queue);
    if (!link->status_in)
        link->status_in = status;
}

// Asks for a frame without producing one: it only flags the wish and schedules the source. If the
// source has ended, queued frames are served first, and the status is recorded and returned only
// when none are left.
int kr_link_request_frame(NXFilterLink *link)
{
    if (link->status_out)
        return link->status_out;
    if (link->status_in) {
        if (kr_frame_queue_queued_frames(&link->queue))
            return 0;
        kr_link_record_out_status(link, link->status_in, link->status_in_time);
        return link->status_out;
    }
    link->frame_wanted_out = 1;
    kr_filter_set_ready(link->src, KR_READY_REQUEST);
    return 0;
}

// Makes the source filter work towards a frame, through the pad's callback or by passing the
// request to its first input. A failing request becomes the status of the link.
int kr_link_request_from_source(NXFilterLink *link)
{
    NXFilterContext *src = link->src;
    link->request_pending = 1;
    int ret;
    if (link->srcpad->request_frame)
        ret = link->srcpad->request_frame(link);
    else if (src->nb_inputs && src->inputs[0])
        ret = kr_link_request_frame(src->inputs[0]);
    else
        ret = -1;
    // NXERROR(EAGAIN) means no frame for now, so it must not end the link.
    if (ret >= 0 || ret == NXERROR(EAGAIN))
        return ret;
    if (ret != link->status_in)
        kr_link_set_in_status(link, ret, guess_status_pts(src, ret, link->time_base));
    // End of stream is now recorded on the link as a status, so it is not reported to the caller
    // as an error.
    return ret == NXERROR_EOF ? 0 : ret;
}

int kr_outlink_get_status(const NXFilterLink *link) { return link->status_in; }
int kr_outlink_frame_wanted(const NXFilterLink *link) { return link->frame_wanted_out; }

// True when the destination has a reason to run: its output wants a frame, or its input holds a
// frame or has ended.
int kr_inoutlink_check_flow(const NXFilterLink *inlink, const NXFilterLink *outlink)
{
    return outlink->frame_wanted_out || kr_frame_queue_queued_frames(&inlink->queue) ||
           inlink->status_out;
}

size_t kr_inlink_queued_frames(const NXFilterLink *link)
{
    return kr_frame_queue_queued_frames(&link->queue);
}

uint64_t kr_inlink_queued_samples(const NXFilterLink *link)
{
    return kr_frame_queue_queued_samples(&link->queue);
}

int kr_inlink_check_available_frame(const NXFilterLink *link)
{
    return kr_frame_queue_queued_frames(&link->queue) > 0;
}

// Once a status is set no more samples will come, so a short non-empty remainder counts as
// available too.
int kr_inlink_check_available_samples(const NXFilterLink *link, unsigned min)
{
    const uint64_t samples = kr_frame_queue_queued_samples(&link->queue);
    return samples >= min || (link->status_in && samples);
}

NXFrame *kr_inlink_peek_frame(NXFilterLink *link, size_t idx)
{
    return kr_frame_queue_peek(&link->queue, idx);
}

// Returns 1 with a frame the caller owns, 0 if none is queued, or a negative error. The output
// pointer is null unless 1 is returned.
int kr_inlink_consume_frame(NXFilterLink *link, NXFrame **rframe)
{
    *rframe = nullptr;
    if (!kr_inlink_check_available_frame(link))
        return 0;
    // A partly consumed head frame cannot be taken whole. Asking for exactly its remaining size
    // makes take_samples copy them out.
    if (link->queue.samples_skipped) {
        NXFrame *frame = kr_frame_queue_peek(&link->queue, 0);
        return kr_inlink_consume_samples(link, static_cast<unsigned>(frame->nb_samples),
                                         static_cast<unsigned>(frame->nb_samples), rframe);
    }
    NXFrame *frame = kr_frame_queue_take(&link->queue);
    consume_update(link, frame);
    *rframe = frame;
    return 1;
}

// Returns 1 with a frame of min to max samples, 0 if too few are queued, or a negative error. min
// must not be zero, and a max below min is raised to min.
int kr_inlink_consume_samples(NXFilterLink *link, unsigned min, unsigned max, NXFrame **rframe)
{
    *rframe = nullptr;
    nx_assert1(min);
    if (max < min)
        max = min;
    if (!kr_inlink_check_available_samples(link, min))
        return 0;
    // The last block may be short. If 300 samples remain and min is 1024, min becomes 300, so that
    // the remainder is still delivered.
    if (link->status_in)
        min = static_cast<unsigned>(NXMIN(static_cast<uint64_t>(min), kr_inlink_queued_samples(link)));
    NXFrame *frame = nullptr;
    const int ret = take_samples(link, min, max, &frame);
    if (ret < 0)
        return ret;
    consume_update(link, frame);
    *rframe = frame;
    return 1;
}

// Returns 1 only on the call that first acknowledges the status. Later calls return the stored
// status itself, and 0 means frames are still queued or there is no status yet.
int kr_inlink_acknowledge_status(NXFilterLink *link, int *rstatus, int64_t *rpts)
{
    *rpts = link->current_time;
    if (kr_frame_queue_queued_frames(&link->queue)) {
        *rstatus = 0;
        return 0;
    }
    if (link->status_out) {
        *rstatus = link->status_out;
        return link->status_out;
    }
    if (!link->status_in) {
        *rstatus = 0;
        return 0;
    }
    link->status_out = link->status_in;
    // The clock moves to the end time if it is known, and only then is it reported back.
    update_link_current_time(link, link->status_in_time);
    *rpts = link->current_time;
    *rstatus = link->status_in;
    return 1;
}

void kr_inlink_request_frame(NXFilterLink *link)
{
    link->frame_wanted_out = 1;
    kr_filter_set_ready(link->src, KR_READY_REQUEST);
}

// Replaces a shared frame with a private copy. On success the old frame is freed and *rframe
// updated; on error *rframe still points to the old frame, which the caller keeps.
int kr_inlink_make_frame_writable(NXFilterLink *link, NXFrame **rframe)
{
    NXFrame *frame = *rframe;
    if (nx_frame_is_writable(frame))
        return 0;
    nx_log(link->dst, NX_LOG_DEBUG, "Copying data in nxfilter.\n");
    NXFrame *out;
    switch (link->type) {
    case NXMEDIA_TYPE_VIDEO: out = kr_link_get_video_buffer(link, link->w, link->h); break;
    case NXMEDIA_TYPE_AUDIO: out = kr_link_get_audio_buffer(link, frame->nb_samples); break;
    default: return NXERROR(EINVAL);
    }
    if (!out)
        return NXERROR(ENOMEM);
    int ret = nx_frame_copy_props(out, frame);
    if (ret >= 0)
        ret = nx_frame_copy(out, frame);
    if (ret < 0) {
        nx_frame_free(&out);
        return ret;
    }
    nx_frame_free(&frame);
    *rframe = out;
    return 0;
}

// Runs the commands whose time has come, comparing seconds with the frame's timestamp. It stops at
// the first later command, so the list must be sorted by time.
int kr_inlink_process_commands(NXFilterLink *link, const NXFrame *frame)
{
    NXFilterContext *dst = link->dst;
    const double tb = link->time_base.den
                          ? static_cast<double>(link->time_base.num) / link->time_base.den
                          : 0;
    while (dst->commands && dst->commands->time <= static_cast<double>(frame->pts) * tb) {
        KRFilterCommand *cmd = dst->commands;
        nx_log(dst, NX_LOG_DEBUG, "Processing command time:%f command:%s arg:%s\n", cmd->time,
               cmd->command, cmd->arg);
        kr_filter_process_command(dst, cmd->command, cmd->arg, nullptr, 0, cmd->flags);
        // Each command is unlinked and freed only after it has run, because its name and argument
        // are used by the call.
        dst->commands = cmd->next;
        nx_free(cmd->command);
        nx_free(cmd->arg);
        nx_free(cmd);
    }
    return 0;
}
