// The filter thread of a graph: takes frames, ends of stream, subtitle
// heartbeats and commands from the scheduler, builds the library graph once
// every input knows its parameters and rebuilds it when they change, pushes
// frames in and pulls filtered frames out, renders subtitles onto a video
// canvas, and flushes every output at the end.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "krtools/korvid.h"
#include "krtools/korvid_filter_internal.h"
#include "krtools/korvid_opt.h"
#include "krtools/korvid_sched.h"
#include "libnxcodec/subtitle.h"
#include "libnxfilter/buffersink.h"
#include "libnxfilter/buffersrc.h"
#include "libnxfilter/filters.h"
#include "libnxutil/bprint.h"
#include "libnxutil/buffer.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/error.h"
#include "libnxutil/fifo.h"
#include "libnxutil/frame.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"
#include "libnxutil/pixdesc.h"
#include "libnxutil/samplefmt.h"
#include "libnxutil/time.h"
#include "libnxutil/timestamp.h"
#include "libnxutil/utils.h"

namespace {

// Reasons for rebuilding the graph.
enum {
    // The reasons are separate bits because one frame can change several things at once: a new
    // size together with a new matrix gives 1 | 4 = 5, and both end up in the log message.
    REINIT_VIDEO = 1 << 0,
    REINIT_AUDIO = 1 << 1,
    REINIT_MATRIX = 1 << 2,
    REINIT_DOWNMIX = 1 << 3,
    // Set by send_frame from hw_changed, not by reinit_reasons, so it still forces a rebuild when
    // the other reasons have been cleared.
    REINIT_HWACCEL = 1 << 4,
};

const char *name_or_unknown(const char *s) { return s ? s : "unknown"; }

// Releases the state after full or partial initialisation. thread_state_init clears the structure
// before allocating, so a member it never reached is null here.
void thread_state_uninit(FilterThreadState *fgt)
{
    nx_frame_free(&fgt->frame);
    nx_freep(&fgt->eof_in);
    nx_freep(&fgt->eof_out);
    nx_filter_graph_free(&fgt->graph);
}

int thread_state_init(FilterGraph *fg, FilterThreadState *fgt)
{
    *fgt = FilterThreadState{};
    fgt->frame = nx_frame_alloc();
    // One spare byte keeps the size above zero. A graph with no inputs would otherwise request
    // nothing and might get null, which the check below takes for a failure.
    fgt->eof_in = static_cast<uint8_t *>(nx_mallocz(fg->nb_inputs + 1));
    fgt->eof_out = static_cast<uint8_t *>(nx_mallocz(fg->nb_outputs + 1));
    if (!fgt->frame || !fgt->eof_in || !fgt->eof_out)
        return NXERROR(ENOMEM);
    return 0;
}

// Tells the scheduler, once per input, that this graph takes no more data there. ifp->eof records
// that notice, whereas eof_in in the thread state records that the sender has ended.
void close_input(FilterGraph *fg, InputFilter *ifp)
{
    if (ifp->eof)
        return;
    scheduler_filter_receive_finished(fg->sch, fg->sch_idx, ifp->index);
    ifp->eof = 1;
}

// Precondition for building the graph. It is also true for a graph with no inputs, so such a graph
// is built as soon as the thread starts.
bool all_inputs_have_format(const FilterGraph *fg)
{
    for (int i = 0; i < fg->nb_inputs; i++)
        if (fg->inputs[i]->format < 0)
            return false;
    return true;
}

// Moves the frame's contents into a new frame on the input's queue. The caller keeps its own
// frame, now blank, and can unref or reuse it. If the write fails, the new frame and its contents
// are freed.
int queue_frame(InputFilter *ifp, NXFrame *frame)
{
    NXFrame *tmp = nx_frame_alloc();
    if (!tmp)
        return NXERROR(ENOMEM);
    nx_frame_move_ref(tmp, frame);
    const int ret = nx_fifo_write(ifp->frame_queue, &tmp, 1);
    if (ret < 0) {
        nx_frame_free(&tmp);
        return ret;
    }
    return 0;
}

int filter_sink_pull(FilterGraph *fg, FilterThreadState *fgt, NXFrame *frame);

// The two HDR transfer curves, PQ and HLG.
bool hdr_transfer(int trc)
{
    return trc == NXCOL_TRC_SMPTE2084 || trc == NXCOL_TRC_ARIB_STD_B67;
}

// True when the graph took PQ or HLG input to another stated transfer (tone
// mapping): the input's mastering-display and content-light records would
// then tell players that the SDR picture is HDR. An untagged output keeps
// them, as it may still be HDR.
bool left_hdr(const FilterGraph *fg, const NXFrame *frame)
{
    if (hdr_transfer(frame->color_trc) || frame->color_trc == NXCOL_TRC_UNSPECIFIED ||
        frame->color_trc == NXCOL_TRC_RESERVED0)
        return false;
    // The inputs' transfers were stored by ifilter_parameters_from_frame. One HDR video input is
    // enough, even if other inputs are SDR.
    for (int i = 0; i < fg->nb_inputs; i++)
        if (fg->inputs[i]->type == NXMEDIA_TYPE_VIDEO && hdr_transfer(fg->inputs[i]->color_trc))
            return true;
    return false;
}

// One frame from ofp's sink: 1 when nothing more is available now, 0 when
// more may follow, or an error.
int output_step(FilterGraph *fg, FilterThreadState *fgt, OutputFilter *ofp, NXFrame *frame)
{
    NXFilterContext *sink = ofp->filter;
    // Takes what is already waiting in the sink and requests nothing upstream; filter_sink_pull
    // makes the requests itself.
    int ret = nx_buffersink_get_frame_flags(sink, frame, NX_BUFFERSINK_FLAG_NO_REQUEST);
    // The first end of file on a sink is passed on as a null frame, which flushes and closes the
    // output. Once eof_out is set, later ones fall through to the plain "nothing more" case.
    if (ret == NXERROR_EOF && !fgt->eof_out[ofp->index]) {
        ret = fps_mode_dup_drop(ofp, fgt, nullptr);
        return ret < 0 ? ret : 1;
    }
    if (ret == NXERROR(EAGAIN) || ret == NXERROR_EOF)
        return 1;
    if (ret < 0) {
        nx_log(ofp, NX_LOG_WARNING, "Error in retrieving a frame from the filtergraph: %s\n",
               nx_err2str(ret));
        return ret;
    }
    // An output may be finished while its sink still delivers. The frame is discarded, and 0 makes
    // the caller go on until the sink is empty.
    if (fgt->eof_out[ofp->index]) {
        nx_frame_unref(frame);
        return 0;
    }

    frame->time_base = nx_buffersink_get_time_base(sink);
    if (debug_ts) {
        char t[NX_TS_MAX_STRING_SIZE];
        char pts[32];
        filter_pts_text(pts, frame->pts);
        nx_log(ofp, NX_LOG_INFO, "filter_raw -> pts:%s pts_time:%s time_base:%d/%d\n", pts,
               nx_ts_make_time_string(t, frame->pts, frame->time_base), frame->time_base.num,
               frame->time_base.den);
    }

    // The output time base is fixed once, from the first frame, so timestamps already sent keep
    // their meaning when the graph is rebuilt.
    if (!ofp->tb_out_locked) {
        ret = choose_out_timebase(ofp, frame);
        if (ret < 0) {
            nx_log(ofp, NX_LOG_ERROR, "Could not choose an output time base\n");
            nx_frame_unref(frame);
            return ret;
        }
    }

    FrameSideRecord *fd = frame_side_record_writable(frame);
    if (!fd) {
        nx_frame_unref(frame);
        return NXERROR(ENOMEM);
    }
    // The record may have travelled with the frame from the input side, so what it carried is
    // cleared first. The output's own list is then attached while no frame has yet been sent.
    nx_frame_side_data_free(&fd->carried_side_data, &fd->nb_carried_side_data);
    if (!fgt->got_frame) {
        for (int i = 0; i < ofp->nb_side_data; i++) {
            ret = nx_frame_side_data_clone(&fd->carried_side_data, &fd->nb_carried_side_data,
                                           ofp->side_data[i], 0);
            if (ret < 0) {
                nx_frame_unref(frame);
                return ret;
            }
        }
        if (ofp->type == NXMEDIA_TYPE_VIDEO && left_hdr(fg, frame)) {
            nx_frame_side_data_remove(&fd->carried_side_data, &fd->nb_carried_side_data,
                                      NX_FRAME_DATA_MASTERING_DISPLAY_METADATA);
            nx_frame_side_data_remove(&fd->carried_side_data, &fd->nb_carried_side_data,
                                      NX_FRAME_DATA_CONTENT_LIGHT_LEVEL);
        }
    }
    fd->stage_times[4] = nx_gettime_relative();
    // The raw sample depth described the input samples and is kept just for graphs marked is_meta.
    if (!fg->is_meta)
        fd->bits_per_raw_sample = 0;

    if (ofp->type == NXMEDIA_TYPE_VIDEO) {
        // A missing duration is derived from the sink's frame rate: at 25/1 and a time base of
        // 1/90000, one frame lasts 3600 ticks. Without a valid rate it stays 0.
        if (!frame->duration) {
            const NXRational fr = nx_buffersink_get_frame_rate(sink);
            if (fr.num > 0 && fr.den > 0)
                frame->duration = nx_rescale_q(1, NXRational{fr.den, fr.num}, frame->time_base);
        }
        fd->filter_frame_rate = ofp->framerate;
    }

    ret = fps_mode_dup_drop(ofp, fgt, frame);
    nx_frame_unref(frame);
    return ret < 0 ? ret : 0;
}

// Pulls everything available from all sinks and picks the input to ask
// for next; end of file once every output is done.
int filter_sink_pull(FilterGraph *fg, FilterThreadState *fgt, NXFrame *frame)
{
    // Without a graph there is nothing to pull, so the first input that has neither a format nor
    // an end of stream is asked for next. An input that ends without a format makes send_eof fail,
    // and once all formats are known the graph gets built, so the assertion marks a broken state.
    if (!fgt->graph) {
        for (int i = 0; i < fg->nb_inputs; i++) {
            if (fg->inputs[i]->format < 0 && !fgt->eof_in[i]) {
                fgt->next_in = i;
                return 0;
            }
        }
        nx_assert0(0);
        return NXERROR_BUG;
    }

    bool did_step = false;
    // Each round first empties every sink, then requests one more step from the graph. Reading the
    // sinks first keeps finished frames from piling up inside it.
    while (fg->nb_outputs_done < static_cast<unsigned>(fg->nb_outputs)) {
        for (int i = 0; i < fg->nb_outputs; i++) {
            int ret;
            while (!(ret = output_step(fg, fgt, fg->outputs[i], frame)))
                ;
            if (ret < 0)
                return ret;
        }
        // A graph with its own sources could go on producing without ever needing input. Returning
        // after one step gives the thread loop a chance to talk to the scheduler again.
        if (did_step && fg->have_sources)
            return 0;

        const int ret = nx_filter_graph_request_oldest(fgt->graph);
        if (ret == NXERROR(EAGAIN)) {
            // The graph is starved, so the live input with the most failed requests is chosen.
            // Counts of 0, 3 and 3 select input 1, because a tie stays with the earlier one. If
            // every input has ended, next_in remains nb_inputs, meaning none.
            fgt->next_in = fg->nb_inputs;
            unsigned best = 0;
            bool found = false;
            for (int i = 0; i < fg->nb_inputs; i++) {
                if (fgt->eof_in[i])
                    continue;
                const unsigned nb = nx_buffersrc_get_nb_failed_requests(fg->inputs[i]->filter);
                if (!found || nb > best) {
                    best = nb;
                    fgt->next_in = i;
                    found = true;
                }
            }
            return 0;
        }
        if (ret == NXERROR_EOF) {
            nx_log(fg, NX_LOG_VERBOSE, "Filtergraph returned EOF, finishing\n");
            return ret;
        }
        if (ret < 0) {
            nx_log(fg, NX_LOG_ERROR, "Error requesting a frame from the filtergraph: %s\n",
                   nx_err2str(ret));
            return ret;
        }
        // The request made progress, so no particular input is needed at this point.
        fgt->next_in = fg->nb_inputs;
        did_step = true;
    }
    return NXERROR_EOF;
}

// Compares the raw bytes. A record that is too short counts as different and is never read past
// its end.
bool downmix_equal(const DownmixInfo &a, const NXFrameSideData *sd)
{
    return sd->size >= sizeof(DownmixInfo) && !memcmp(&a, sd->data, sizeof(DownmixInfo));
}

// Compares a frame with the parameters stored for its input and returns the REINIT bits that
// apply. On an input's first frame the stored format is normally still -1, which already reports a
// change.
int reinit_reasons(const InputFilter *ifp, const NXFrame *frame)
{
    int need = 0;
    switch (ifp->type) {
    case NXMEDIA_TYPE_VIDEO:
        if (ifp->format != frame->format || ifp->width != frame->width ||
            ifp->height != frame->height || ifp->color_space != frame->colorspace ||
            ifp->color_range != frame->color_range || ifp->alpha_mode != frame->alpha_mode)
            need |= REINIT_VIDEO;
        break;
    case NXMEDIA_TYPE_AUDIO:
        if (ifp->format != frame->format || ifp->sample_rate != frame->sample_rate ||
            nx_channel_layout_compare(&ifp->ch_layout, &frame->ch_layout))
            need |= REINIT_AUDIO;
        break;
    default:
        break;
    }

    // A record that appears, disappears or changes its contents each counts as a change. The
    // downmix record below is treated the same way.
    const NXFrameSideData *sd = nx_frame_get_side_data(frame, NX_FRAME_DATA_DISPLAYMATRIX);
    if (sd) {
        if (!ifp->displaymatrix_present || sd->size < sizeof(ifp->displaymatrix) ||
            memcmp(sd->data, ifp->displaymatrix, sizeof(ifp->displaymatrix)))
            need |= REINIT_MATRIX;
    } else if (ifp->displaymatrix_present) {
        need |= REINIT_MATRIX;
    }

    sd = nx_frame_get_side_data(frame, NX_FRAME_DATA_DOWNMIX_INFO);
    if (sd) {
        if (!ifp->downmixinfo_present || !downmix_equal(ifp->downmixinfo, sd))
            need |= REINIT_DOWNMIX;
    } else if (ifp->downmixinfo_present) {
        need |= REINIT_DOWNMIX;
    }
    return need;
}

// Hardware frames contexts match when both are absent or when both references share the same data.
// Comparing data instead of the reference pointers matters, because each frame holds its own
// reference.
bool hw_changed(const InputFilter *ifp, const NXFrame *frame)
{
    if (!!ifp->hw_frames_ctx != !!frame->hw_frames_ctx)
        return true;
    return ifp->hw_frames_ctx && ifp->hw_frames_ctx->data != frame->hw_frames_ctx->data;
}

// Stores a frame's parameters on the input, ready for filter_graph_configure. It replaces what was
// there step by step, so after an error the input may hold a mix of old and new values and the
// caller has to give up.
int ifilter_parameters_from_frame(InputFilter *ifp, const NXFrame *frame)
{
    int ret = nx_buffer_replace(&ifp->hw_frames_ctx, frame->hw_frames_ctx);
    if (ret < 0)
        return ret;
    // Audio counts in samples, so 48000 Hz gives 1/48000. Constant-rate video uses one tick per
    // frame, so 30000/1001 gives 1001/30000. Other video keeps the frame's own time base.
    if (ifp->type == NXMEDIA_TYPE_AUDIO)
        ifp->time_base = NXRational{1, frame->sample_rate};
    else if (ifp->opts.flags & IFILTER_FLAG_CFR)
        ifp->time_base = NXRational{ifp->opts.framerate.den, ifp->opts.framerate.num};
    else
        ifp->time_base = frame->time_base;

    ifp->format = frame->format;
    ifp->width = frame->width;
    ifp->height = frame->height;
    ifp->sample_aspect_ratio = frame->sample_aspect_ratio;
    ifp->color_space = frame->colorspace;
    ifp->color_range = frame->color_range;
    ifp->color_trc = frame->color_trc;
    ifp->alpha_mode = frame->alpha_mode;
    ifp->sample_rate = frame->sample_rate;
    nx_channel_layout_uninit(&ifp->ch_layout);
    ret = nx_channel_layout_copy(&ifp->ch_layout, &frame->ch_layout);
    if (ret < 0)
        return ret;

    nx_frame_side_data_free(&ifp->side_data, &ifp->nb_side_data);
    for (int i = 0; i < frame->nb_side_data; i++) {
        const NXFrameSideData *sd = frame->side_data[i];
        const NXSideDataDescriptor *desc = nx_frame_side_data_desc(sd->type);
        // Just the records that describe the whole stream are kept. The display matrix is left out
        // because it has its own field on the input.
        if (!desc || !(desc->props & NX_SIDE_DATA_PROP_GLOBAL) ||
            sd->type == NX_FRAME_DATA_DISPLAYMATRIX)
            continue;
        ret = nx_frame_side_data_clone(&ifp->side_data, &ifp->nb_side_data, sd, 0);
        if (ret < 0)
            return ret;
    }

    const NXFrameSideData *sd = nx_frame_get_side_data(frame, NX_FRAME_DATA_DISPLAYMATRIX);
    ifp->displaymatrix_present = sd && sd->size >= sizeof(ifp->displaymatrix);
    if (ifp->displaymatrix_present)
        memcpy(ifp->displaymatrix, sd->data, sizeof(ifp->displaymatrix));

    sd = nx_frame_get_side_data(frame, NX_FRAME_DATA_DOWNMIX_INFO);
    ifp->downmixinfo_present = sd && sd->size >= sizeof(DownmixInfo);
    if (ifp->downmixinfo_present) {
        // The loop above may already have copied this record if it is a global type; the replace
        // flag avoids a second one.
        ret = nx_frame_side_data_clone(&ifp->side_data, &ifp->nb_side_data, sd,
                                       NX_FRAME_SIDE_DATA_FLAG_REPLACE);
        if (ret < 0)
            return ret;
        memcpy(&ifp->downmixinfo, sd->data, sizeof(DownmixInfo));
    }

    // The input is fed by another graph's output. That output supplies a frame rate if none is
    // set, and its side data overrides records of the same type taken from the frame.
    if (const OutputFilter *src = ifp->ofilter_src) {
        if (!ifp->opts.framerate.num) {
            ifp->opts.framerate = src->framerate;
            if (ifp->opts.framerate.num > 0 && ifp->opts.framerate.den > 0)
                ifp->opts.flags |= IFILTER_FLAG_CFR;
        }
        for (int i = 0; i < src->nb_side_data; i++) {
            ret = nx_frame_side_data_clone(&ifp->side_data, &ifp->nb_side_data,
                                           src->side_data[i], NX_FRAME_SIDE_DATA_FLAG_REPLACE);
            if (ret < 0)
                return ret;
        }
    }
    return 0;
}

// Writes the reasons as readable text. It must run after ifilter_parameters_from_frame, because it
// prints the input's stored values as the new ones.
void reinit_reason_text(NXBPrint *bp, const InputFilter *ifp, int need)
{
    if (need & REINIT_AUDIO) {
        nx_bprintf(bp, "audio parameters changed to %d Hz, ", ifp->sample_rate);
        nx_channel_layout_describe_bprint(&ifp->ch_layout, bp);
        nx_bprintf(bp, ", %s, ",
                   name_or_unknown(nx_get_sample_fmt_name(static_cast<NXSampleFormat>(ifp->format))));
    }
    if (need & REINIT_VIDEO) {
        nx_bprintf(bp, "video parameters changed to %s(%s, %s), %dx%d, %s alpha,",
                   name_or_unknown(nx_get_pix_fmt_name(ifp->format)),
                   name_or_unknown(nx_color_space_name(ifp->color_space)),
                   name_or_unknown(nx_color_range_name(ifp->color_range)), ifp->width,
                   ifp->height, name_or_unknown(nx_alpha_mode_name(ifp->alpha_mode)));
    }
    if (need & REINIT_MATRIX)
        nx_bprintf(bp, "display matrix changed, ");
    if (need & REINIT_DOWNMIX)
        nx_bprintf(bp, "downmix medatata changed, ");
    if (need & REINIT_HWACCEL)
        nx_bprintf(bp, "hwaccel changed, ");
    // Each part ends in a separator, and the last one is cut off: ", " loses two characters, while
    // the video text, which ends in a bare comma, loses one.
    if (bp->len > 1 && bp->str[bp->len - 1] == ' ' && bp->str[bp->len - 2] == ',') {
        bp->len -= 2;
        bp->str[bp->len] = 0;
    } else if (bp->len && bp->str[bp->len - 1] == ',') {
        bp->str[--bp->len] = 0;
    }
}

// Delivers one frame to the graph, building or rebuilding it first if needed. The frame is
// consumed, queued, dropped or left for the caller to unref. End of file means that the graph
// accepts nothing more on this input.
int send_frame(FilterGraph *fg, FilterThreadState *fgt, InputFilter *ifp, NXFrame *frame)
{
    int need = reinit_reasons(ifp, frame);

    // With this flag a changed frame is dropped and the running graph stays as it is. The first
    // drop is logged as a warning and later ones at debug level, so a long run of changed frames
    // does not flood the log.
    if (need && fgt->graph && (ifp->opts.flags & IFILTER_FLAG_DROPCHANGED)) {
        ifp->nb_dropped++;
        char pts[32];
        filter_pts_text(pts, frame->pts);
        nx_log(fg, ifp->drop_warned ? NX_LOG_DEBUG : NX_LOG_WARNING,
               "Avoiding reinit; dropping frame pts: %s bound for %s\n", pts, ifp->name);
        ifp->drop_warned = 1;
        nx_frame_unref(frame);
        return 0;
    }
    // A running graph is rebuilt for changed parameters only if the input allows it. The hardware
    // check comes afterwards on purpose, so a different frames context triggers a rebuild even
    // without that permission.
    if (fgt->graph && !(ifp->opts.flags & IFILTER_FLAG_REINIT))
        need = 0;
    if (hw_changed(ifp, frame))
        need |= REINIT_HWACCEL;

    int ret;
    if (need) {
        ret = ifilter_parameters_from_frame(ifp, frame);
        if (ret < 0)
            return ret;
    }

    if (need || !fgt->graph) {
        // Another input has not shown its format yet, so the frame waits in the queue. This
        // input's parameters are already stored, which lets the last input to report trigger the
        // build.
        if (!all_inputs_have_format(fg))
            return queue_frame(ifp, frame);

        // Frames already filtered are pulled out before the old graph is replaced, or they would
        // be lost. End of file from this pull is no obstacle to rebuilding.
        if (fgt->graph) {
            NXFrame *tmp = nx_frame_alloc();
            if (!tmp)
                return NXERROR(ENOMEM);
            ret = filter_sink_pull(fg, fgt, tmp);
            nx_frame_free(&tmp);
            if (ret < 0 && ret != NXERROR_EOF)
                return ret;

            NXBPrint reason;
            nx_bprint_init(&reason, 0, NX_BPRINT_SIZE_AUTOMATIC);
            reinit_reason_text(&reason, ifp, need);
            nx_log(fg, NX_LOG_INFO, "Reconfiguring filter graph%s%s\n",
                   reason.len ? " because " : "", reason.str);
            nx_bprint_finalize(&reason, nullptr);
        } else {
            // Sent for the first build; a rebuild does not repeat it.
            scheduler_filter_choke_request(fg->sch, fg->sch_idx);
        }

        ret = filter_graph_configure(fg, fgt);
        if (ret < 0) {
            nx_log(fg, NX_LOG_ERROR, "Error reinitializing filters!\n");
            return ret;
        }
    }

    // The buffer source counts in ifp->time_base, which can differ from the frame's. A pts of 3000
    // in 1/90000 becomes 1 in 1/30. Both values are converted before time_base is overwritten, as
    // the conversion reads the old one.
    frame->pts = nx_rescale_q(frame->pts, frame->time_base, ifp->time_base);
    frame->duration = nx_rescale_q(frame->duration, frame->time_base, ifp->time_base);
    frame->time_base = ifp->time_base;
    // The graph already applies the rotation, so leaving the matrix on the frame would have it
    // applied again further on.
    if (ifp->displaymatrix_applied)
        nx_frame_remove_side_data(frame, NX_FRAME_DATA_DISPLAYMATRIX);

    FrameSideRecord *fd = frame_side_record_writable(frame);
    if (!fd)
        return NXERROR(ENOMEM);
    fd->stage_times[3] = nx_gettime_relative();

    ret = nx_buffersrc_add_frame_flags(ifp->filter, frame, NX_BUFFERSRC_FLAG_PUSH);
    if (ret < 0) {
        nx_frame_unref(frame);
        // End of file is an ordinary answer here; the thread loop reacts by closing the input.
        if (ret != NXERROR_EOF)
            nx_log(fg, NX_LOG_ERROR, "Error while filtering: %s\n", nx_err2str(ret));
        return ret;
    }
    return 0;
}

// Handles the end of one input. With a buffer source in place the source is closed at the given
// time. Without one, the input's format has to be known already or come from the fallback frame,
// as the graph could never be built otherwise.
int send_eof(FilterGraph *fg, FilterThreadState *fgt, InputFilter *ifp, int64_t pts,
             NXRational tb)
{
    // A repeated end of stream does nothing, so the source is closed at most once from here.
    if (fgt->eof_in[ifp->index])
        return 0;
    fgt->eof_in[ifp->index] = 1;

    if (ifp->filter) {
        // The min/max rounding flag passes the extreme 64-bit values through unchanged, so a
        // special timestamp is not scaled into an ordinary one.
        pts = nx_rescale_q_rnd(pts, tb, ifp->time_base, NX_ROUND_NEAR_INF | NX_ROUND_PASS_MINMAX);
        return nx_buffersrc_close(ifp->filter, pts, NX_BUFFERSRC_FLAG_PUSH);
    }

    if (ifp->format < 0) {
        const NXFrame *fb = ifp->opts.fallback;
        // No frame ever arrived. The fallback supplies all the parameters a real frame would have,
        // and if this was the last input without a format, the graph is built right here.
        if (fb) {
            ifp->format = fb->format;
            ifp->width = fb->width;
            ifp->height = fb->height;
            ifp->sample_aspect_ratio = fb->sample_aspect_ratio;
            ifp->color_space = fb->colorspace;
            ifp->color_range = fb->color_range;
            ifp->alpha_mode = fb->alpha_mode;
            ifp->sample_rate = fb->sample_rate;
            ifp->time_base = fb->time_base;
            nx_channel_layout_uninit(&ifp->ch_layout);
            int ret = nx_channel_layout_copy(&ifp->ch_layout, &fb->ch_layout);
            if (ret < 0)
                return ret;
            nx_frame_side_data_free(&ifp->side_data, &ifp->nb_side_data);
            for (int i = 0; i < fb->nb_side_data; i++) {
                ret = nx_frame_side_data_clone(&ifp->side_data, &ifp->nb_side_data,
                                               fb->side_data[i], 0);
                if (ret < 0)
                    return ret;
            }
            if (all_inputs_have_format(fg)) {
                ret = filter_graph_configure(fg, fgt);
                if (ret < 0) {
                    nx_log(fg, NX_LOG_ERROR, "Error initializing filters!\n");
                    return ret;
                }
            }
        }
        // Neither a frame nor a fallback gave a format, so the error ends the filter thread.
        if (ifp->format < 0) {
            nx_log(fg, NX_LOG_ERROR, "Cannot determine format of input %s after EOF\n",
                   ifp->opts.name ? ifp->opts.name : ifp->name);
            return NXERROR_INVALIDDATA;
        }
    }
    return 0;
}

} // namespace

// Draws a subtitle, or an empty picture when sub is null, onto a new canvas and pushes it into the
// graph. The input needs its size, format and buffer source by then. The picture stays in
// sub2video.frame so that heartbeats can repeat it.
void sub2video_render(InputFilter *ifp, int64_t heartbeat_pts, const NXSubtitle *sub)
{
    NXFrame *frame = ifp->sub2video.frame;
    int64_t pts, end_pts;
    unsigned num_rects = 0;
    NXSubtitleRect **rects = nullptr;

    if (sub) {
        // The subtitle's pts is in microseconds and its display times are in milliseconds. A pts
        // of 2,000,000 with a start of 500 gives 2,500,000, or 2500 in a 1/1000 time base.
        pts = nx_rescale_q(sub->pts + sub->start_display_time * 1000LL, NXRational{1, 1000000},
                           ifp->time_base);
        end_pts = nx_rescale_q(sub->pts + sub->end_display_time * 1000LL,
                               NXRational{1, 1000000}, ifp->time_base);
        num_rects = sub->num_rects;
        rects = sub->rects;
    } else {
        // An empty picture starts where the last subtitle ended, or at the heartbeat if nothing
        // has been shown yet. It has no end of its own, so it lasts until something replaces it.
        pts = ifp->sub2video.initialize ? heartbeat_pts : ifp->sub2video.end_pts;
        end_pts = INT64_MAX;
    }

    // The old buffer is let go and a new one is allocated, because the graph may still hold a
    // reference to the previous picture, which must not be drawn over.
    nx_frame_unref(frame);
    frame->width = ifp->width;
    frame->height = ifp->height;
    frame->format = ifp->format;
    frame->colorspace = static_cast<NXColorSpace>(ifp->color_space);
    frame->color_range = static_cast<NXColorRange>(ifp->color_range);
    frame->alpha_mode = static_cast<NXAlphaMode>(ifp->alpha_mode);
    if (nx_frame_get_buffer(frame, 0) < 0) {
        nx_log(ifp->graph, NX_LOG_ERROR, "Impossible to get a blank canvas.\n");
        return;
    }
    // Clears every row, padding included, so pixels outside the rectangles are all zero.
    memset(frame->data[0], 0, static_cast<size_t>(frame->height) * frame->linesize[0]);

    for (unsigned i = 0; i < num_rects; i++) {
        const NXSubtitleRect *r = rects[i];
        if (r->type != NX_SUBTITLE_BITMAP) {
            nx_log(ifp->graph, NX_LOG_WARNING, "sub2video: non-bitmap subtitle\n");
            continue;
        }
        // Subtracting the size from the canvas avoids an overflow that x + w could cause. On a
        // canvas 720 wide, a rectangle 700 wide may start at x = 20 at most. Rectangles that do
        // not fit are skipped, not clipped.
        if (r->x < 0 || r->y < 0 || r->w < 0 || r->h < 0 || r->x > frame->width - r->w ||
            r->y > frame->height - r->h) {
            nx_log(ifp->graph, NX_LOG_WARNING,
                   "sub2video: rectangle (%d %d %d %d) overflowing %d %d\n", r->x, r->y, r->w,
                   r->h, frame->width, frame->height);
            continue;
        }
        const uint32_t *pal = reinterpret_cast<const uint32_t *>(r->data[1]);
        for (int y = 0; y < r->h; y++) {
            const uint8_t *src = r->data[0] + static_cast<ptrdiff_t>(y) * r->linesize[0];
            // linesize counts bytes, so the row is found on the byte pointer first; r->x is added
            // after the cast and counts 4-byte pixels.
            uint32_t *dst = reinterpret_cast<uint32_t *>(
                frame->data[0] + static_cast<ptrdiff_t>(r->y + y) * frame->linesize[0]) +
                r->x;
            for (int x = 0; x < r->w; x++)
                dst[x] = pal[src[x]];
        }
    }

    frame->pts = pts;
    ifp->sub2video.last_pts = pts;
    // Keeping the reference leaves the picture in sub2video.frame after the push, where
    // sub2video_handle_frame needs it for repeats.
    const int ret = nx_buffersrc_add_frame_flags(
        ifp->filter, frame, NX_BUFFERSRC_FLAG_KEEP_REF | NX_BUFFERSRC_FLAG_PUSH);
    if (ret < 0 && ret != NXERROR_EOF)
        nx_log(ifp->graph, NX_LOG_WARNING, "Error while add the frame to buffer source(%s).\n",
               nx_err2str(ret));
    ifp->sub2video.end_pts = end_pts;
    ifp->sub2video.initialize = 0;
}

// Handles whatever arrives on a subtitle input: a subtitle packed in buf[0], a heartbeat without a
// buffer, or null for the end. buffer is nonzero while no graph exists.
int sub2video_handle_frame(InputFilter *ifp, NXFrame *frame, int buffer)
{
    // Subtitles and heartbeats wait in the queue until there is a graph. The end of stream cannot
    // be queued as a frame, so it is skipped here, and the caller has already marked it in eof_in.
    if (buffer) {
        if (!frame)
            return 0;
        return queue_frame(ifp, frame);
    }

    if (frame && !frame->buf[0]) {
        // A heartbeat: repeat the current picture, or clear it once over.
        int64_t pts2 = nx_rescale_q(frame->pts, frame->time_base, ifp->time_base) - 1;
        // pts2 lies one tick before the heartbeat: a heartbeat at 100 gives 99. If a picture was
        // already sent at or after that time, nothing is needed.
        if (pts2 <= ifp->sub2video.last_pts)
            return 0;
        // Either the subtitle is over or nothing has been drawn yet, so an empty picture is sent.
        // Adding 1 restores the heartbeat's own time for the case where no picture exists.
        if (pts2 >= ifp->sub2video.end_pts || ifp->sub2video.initialize) {
            sub2video_render(ifp, pts2 + 1, nullptr);
        } else if (ifp->sub2video.frame->buf[0]) {
            // The subtitle is still showing. The same picture goes out again with a later
            // timestamp, so filters waiting on this input can move on.
            ifp->sub2video.frame->pts = pts2;
            ifp->sub2video.last_pts = pts2;
            nx_buffersrc_add_frame_flags(ifp->filter, ifp->sub2video.frame,
                                         NX_BUFFERSRC_FLAG_KEEP_REF | NX_BUFFERSRC_FLAG_PUSH);
        }
        return 0;
    }

    if (!frame) {
        // A subtitle with a finite end is cleared by one last empty picture before the source is
        // closed. When end_pts is INT64_MAX the picture on screen is already the empty one.
        if (ifp->sub2video.end_pts < INT64_MAX)
            sub2video_render(ifp, INT64_MAX, nullptr);
        return nx_buffersrc_add_frame(ifp->filter, nullptr);
    }

    // The frame may carry a canvas size; a zero in either dimension keeps the current one.
    if (frame->width && frame->height) {
        ifp->width = frame->width;
        ifp->height = frame->height;
    }
    const NXSubtitle *sub = reinterpret_cast<const NXSubtitle *>(frame->buf[0]->data);
    // The heartbeat argument is not read when a subtitle is given, so its value has no effect.
    sub2video_render(ifp, INT64_MIN, sub);
    return 0;
}

void filter_graph_command(FilterGraph *fg, NXFilterGraph *graph, double time, const char *target,
                          const char *command, const char *arg, int all_filters)
{
    // A command that arrives before the first graph is built is dropped.
    if (!graph)
        return;
    // A negative time means "now": the command runs at once and its reply is printed. Any other
    // time queues it, which is allowed only when it addresses all filters.
    if (time < 0) {
        char response[4096] = "";
        const int ret = nx_filter_graph_send_command(graph, target, command, arg, response,
                                                     sizeof(response),
                                                     all_filters ? 0 : NXFILTER_CMD_FLAG_ONE);
        fprintf(stderr, "Command reply for stream %d: ret:%d res:\n%s", fg->index, ret, response);
    } else if (!all_filters) {
        fprintf(stderr,
                "Queuing commands only on filters supporting the specific command is unsupported\n");
    } else {
        const int ret = nx_filter_graph_queue_command(graph, target, command, arg, 0, time);
        if (ret < 0)
            fprintf(stderr, "Queuing command failed with error %s\n", nx_err2str(ret));
    }
}

// Each pass receives one item, hands it to the graph and then pulls all finished frames. That pull
// also decides which input to ask for next. After the loop the outputs still open are flushed, and
// every exit goes through finish.
int filter_stage_thread(void *arg)
{
    FilterGraph *fg = static_cast<FilterGraph *>(arg);
    FilterThreadState fgt;
    InputFilter *ifp = nullptr;
    int ret = thread_state_init(fg, &fgt);
    if (ret < 0)
        goto finish;

    if (fg->is_simple) {
        const OutputFilter *ofp = fg->outputs[0];
        const char *type = nx_get_media_type_string(static_cast<NXMediaType>(ofp->type));
        kr_thread_set_name("%cf%s", type ? type[0] : '?', ofp->output_name ? ofp->output_name : "");
    } else {
        kr_thread_set_name("fc%d", fg->index);
    }

    // True at the start when no input is waiting for a format, as with a graph made of sources.
    // Otherwise send_frame or send_eof builds it later.
    if (all_inputs_have_format(fg)) {
        ret = filter_graph_configure(fg, &fgt);
        if (ret < 0) {
            nx_log(fg, NX_LOG_ERROR, "Error configuring filter graph: %s\n", nx_err2str(ret));
            goto finish;
        }
    }

    for (;;) {
        // The call overwrites this index: it goes in as the wanted input and comes back as the one
        // that delivered, which may be a different one.
        unsigned input_idx = fgt.next_in;
        ifp = nullptr;
        ret = scheduler_filter_receive(fg->sch, fg->sch_idx, &input_idx, fgt.frame);
        if (ret == NXERROR_EOF) {
            nx_log(fg, NX_LOG_VERBOSE, "Filtering thread received EOF\n");
            break;
        }
        // EAGAIN means that no item came with this wake-up, so the graph is simply pulled again.
        if (ret != NXERROR(EAGAIN)) {
            if (ret < 0)
                goto finish;
            NXFrame *frame = fgt.frame;
            // The index one past the last input marks a command frame. Nothing was added to the
            // graph's inputs, so the pull is skipped.
            if (input_idx == static_cast<unsigned>(fg->nb_inputs)) {
                if (frame->buf[0]) {
                    const auto *fc = reinterpret_cast<const QueuedFilterCommand *>(frame->buf[0]->data);
                    filter_graph_command(fg, fgt.graph, fc->time, fc->target, fc->command,
                                         fc->arg, fc->all_filters);
                }
                nx_frame_unref(frame);
                continue;
            }

            ifp = fg->inputs[input_idx];
            if (fgt.eof_in[input_idx]) {
                // The input has ended: late frames have no effect.
                nx_frame_unref(frame);
                ret = 0;
            } else if (ifp->type_src == NXMEDIA_TYPE_SUBTITLE) {
                // Heartbeats and the end of stream both arrive without a buffer; the opaque marker
                // tells them apart. Mixing them up would end the subtitles at the first heartbeat.
                const bool heartbeat =
                    frame->opaque == reinterpret_cast<void *>(intptr_t(FRAME_OPAQUE_SUB_HEARTBEAT));
                if (!frame->buf[0] && !heartbeat)
                    fgt.eof_in[input_idx] = 1;
                ret = sub2video_handle_frame(ifp, (frame->buf[0] || heartbeat) ? frame : nullptr,
                                             !fgt.graph);
            } else if (frame->buf[0]) {
                ret = send_frame(fg, &fgt, ifp, frame);
            } else {
                ret = send_eof(fg, &fgt, ifp, frame->pts, frame->time_base);
            }
            nx_frame_unref(frame);
            // The graph has finished with this input alone. The scheduler is told so, and the loop
            // goes on with the others.
            if (ret == NXERROR_EOF) {
                nx_log(fg, NX_LOG_VERBOSE, "Input %u no longer accepts new data\n", input_idx);
                close_input(fg, ifp);
                continue;
            }
            if (ret < 0)
                goto finish;
        }

        ret = filter_sink_pull(fg, &fgt, fgt.frame);
        // All outputs are done, so the thread stops even if some inputs still have data.
        if (ret == NXERROR_EOF) {
            nx_log(fg, NX_LOG_VERBOSE, "All consumers returned EOF\n");
            if (ifp && (ifp->opts.flags & IFILTER_FLAG_DROPCHANGED))
                nx_log(fg, NX_LOG_INFO, "Total changed input frames dropped : %" PRIu64 "\n",
                       ifp->nb_dropped);
            break;
        }
        if (ret < 0) {
            nx_log(fg, NX_LOG_ERROR, "Error sending frames to consumers: %s\n", nx_err2str(ret));
            goto finish;
        }

        // The graph can close an input by itself, for example once a trim has passed its end.
        // Telling the scheduler stops the sender from working for nothing; close_input ignores
        // repeats.
        if (fgt.graph) {
            for (int i = 0; i < fg->nb_inputs; i++) {
                InputFilter *in = fg->inputs[i];
                if (in->filter && nx_buffersrc_get_status(in->filter))
                    close_input(fg, in);
            }
        }
    }

    // Clears the end-of-file code that ended the loop, so a thread with nothing left to flush
    // reports success.
    ret = 0;
    if (fgt.graph) {
        for (int i = 0; i < fg->nb_outputs; i++) {
            if (fgt.eof_out[i])
                continue;
            // Outputs that have not seen their end get the closing null frame here, so their
            // consumers are not left waiting.
            ret = fps_mode_dup_drop(fg->outputs[i], &fgt, nullptr);
            if (ret < 0)
                goto finish;
        }
    }

finish:
    // Reached from every path, also when thread_state_init failed halfway. The library graph
    // belongs to the thread state and is freed with it, while the FilterGraph outlives the thread.
    thread_state_uninit(&fgt);
    // End of file is a normal way to stop and is reported as success.
    return ret == NXERROR_EOF ? 0 : ret;
}
