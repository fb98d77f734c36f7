// Scheduler tasks: starting the node threads, turning the end of a thread
// into end of stream downstream, waiting, stopping and freeing. The lock
// order is written down in korvid_sched_internal.h.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "krtools/korvid.h"
#include "krtools/korvid_sched_internal.h"
#include "krtools/sync_queue.h"
#include "krtools/thread_queue.h"
#include "libnxcodec/packet.h"
#include "libnxutil/error.h"
#include "libnxutil/fifo.h"
#include "libnxutil/frame.h"
#include "libnxutil/log.h"
#include "libnxutil/macros.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"
#include "libnxutil/threadmessage.h"

namespace {

bool is_real_error(int ret) { return ret < 0 && ret != NXERROR_EOF; }

// How long the muxers of a stopped run get once every input of theirs has
// ended: they write what they hold, which takes far less on any machine
// that still runs; past it a muxer is stuck in its output.
constexpr int64_t kMuxFinishUs = 10000000;

// The first error that is not end of file wins; end of file only when no
// other error occurred.
int merge_result(int merged, int ret)
{
    if ((merged == 0 || merged == NXERROR_EOF) && ret < 0)
        return ret;
    return merged;
}

void *task_thread_entry(void *arg)
{
    SchThreadTask *task = static_cast<SchThreadTask *>(arg);
    Scheduler *sch = task->owner;

    int ret = task->thread_func(task->thread_arg);
    // Left behind at stop: the main thread already closed what this thread
    // feeds and is ending the process.
    if (sch->abandoned.load())
        return reinterpret_cast<void *>(static_cast<intptr_t>(NXERROR_EXIT));
    if (ret < 0)
        nx_log(task->thread_arg, NX_LOG_ERROR, "Task finished with error code: %d (%s)\n", ret,
               ret == KRERROR_DECODE_ERROR_RATE ? kDecodeErrorRateText : nx_err2str(ret));

    const int err = task_finished(sch, task->node);
    if (!is_real_error(ret) && !is_real_error(err)) {
        nx_log(task->thread_arg, NX_LOG_VERBOSE, "Terminating thread with return code %d (%s)\n",
               0, "success");
        return reinterpret_cast<void *>(static_cast<intptr_t>(0));
    }

    ret = is_real_error(ret) ? ret : err;
    // A muxer that failed has ended its own output only (its inputs were
    // closed, so what fed it alone stops): the other outputs are finished.
    if (task->node.type != SCH_NODE_MUXER) {
        pthread_mutex_lock(&sch->end_mutex);
        sch->any_task_failed = 1;
        pthread_cond_signal(&sch->end_cond);
        pthread_mutex_unlock(&sch->end_mutex);
    }
    nx_log(task->thread_arg, NX_LOG_ERROR, "Terminating thread with return code %d (%s)\n", ret,
           ret == KRERROR_DECODE_ERROR_RATE ? kDecodeErrorRateText : nx_err2str(ret));
    return reinterpret_cast<void *>(static_cast<intptr_t>(ret));
}

// deadline: null to wait for the thread however long it takes, else the
// CLOCK_REALTIME time after which the thread is left running.
int task_stop(Scheduler *sch, SchThreadTask *task, const struct timespec *deadline)
{
    if (!task->owner)
        return 0;
    if (!task->thread_running)
        return task_finished(sch, task->node);

    void *thread_ret;
    int ret;
    if (deadline) {
        ret = pthread_timedjoin_np(task->thread, &thread_ret, deadline);
        if (ret == ETIMEDOUT) {
            // A library call (an encoder at a slow preset) can block for
            // seconds. The thread is not joined and nothing it may use is
            // freed: the process exits with it still inside the call. What
            // it feeds is ended here so the muxers finish with what they
            // have; a demuxer or an encoder ends its destinations, the
            // others end with the encoders after them.
            task->abandoned = 1;
            sch->abandoned.exchange(1);
            // Never joined now: should it end before the process does, its
            // resources go with it.
            pthread_detach(task->thread);
            if (task->node.type == SCH_NODE_DEMUXER || task->node.type == SCH_NODE_ENCODER)
                task_finished(sch, task->node);
            return NXERROR_EXIT;
        }
    } else {
        ret = pthread_join(task->thread, &thread_ret);
    }
    nx_assert0(!ret);
    task->thread_running = 0;
    return static_cast<int>(reinterpret_cast<intptr_t>(thread_ret));
}

void deadline_after(struct timespec *ts, int64_t us)
{
    clock_gettime(CLOCK_REALTIME, ts);
    const int64_t ns = ts->tv_sec * INT64_C(1000000000) + ts->tv_nsec + us * 1000;
    ts->tv_sec = ns / 1000000000;
    ts->tv_nsec = ns % 1000000000;
}

// Collects the RTP outputs for the SDP text. This build has no RTP muxer,
// so there never are any.
int sdp_write_output(Scheduler *sch, const char *)
{
    nx_log(sch, NX_LOG_ERROR, "No output streams in the SDP.\n");
    return NXERROR(EINVAL);
}

void gate_close(SchChokeGate *gate)
{
    pthread_mutex_lock(&gate->gate_lock);
    gate->choked = 1;
    pthread_cond_signal(&gate->gate_cond);
    pthread_mutex_unlock(&gate->gate_lock);
}

void gate_free(SchChokeGate *gate)
{
    pthread_mutex_destroy(&gate->gate_lock);
    pthread_cond_destroy(&gate->gate_cond);
}

void close_dest(Scheduler *sch, SchNodeRef dst)
{
    switch (dst.type) {
    case SCH_NODE_MUXER:
        mux_send_packet(sch, dst.idx, dst.idx_stream, nullptr);
        break;
    case SCH_NODE_DECODER:
        thread_queue_send_finished(sch->dec_nodes[dst.idx].queue, 0);
        break;
    default:
        nx_assert0(!"Invalid destination node type?");
    }
}

}  // namespace

int task_start_thread(SchThreadTask *task)
{
    if (!task->owner)
        return 0;
    nx_log(task->thread_arg, NX_LOG_VERBOSE, "Starting thread...\n");
    nx_assert0(!task->thread_running);
    int ret = pthread_create(&task->thread, nullptr, task_thread_entry, task);
    if (ret) {
        nx_log(task->thread_arg, NX_LOG_ERROR, "pthread_create() failed: %s\n", strerror(ret));
        return NXERROR(ret);
    }
    task->thread_running = 1;
    return 0;
}

int task_finished(Scheduler *sch, SchNodeRef node)
{
    switch (node.type) {
    case SCH_NODE_DEMUXER: {
        SchDemux *d = &sch->demux[node.idx];
        for (unsigned i = 0; i < d->nb_streams; i++)
            scheduler_demux_stream_end(sch, node.idx, i);
        pthread_mutex_lock(&sch->flow_lock);
        d->thread_exited = 1;
        if (!sch->terminating)
            choke_update(sch);
        pthread_mutex_unlock(&sch->flow_lock);
        return 0;
    }
    case SCH_NODE_MUXER: {
        SchMux *mux = &sch->mux[node.idx];
        pthread_mutex_lock(&sch->flow_lock);
        for (unsigned i = 0; i < mux->nb_streams; i++) {
            thread_queue_receive_finished(mux->queue, i);
            relaxed_store(mux->streams[i].source_done, 1);
            trail_update(sch, &mux->streams[i], relaxed_load(mux->streams[i].latest_dts));
        }
        if (!sch->terminating)
            choke_update(sch);
        pthread_mutex_unlock(&sch->flow_lock);

        pthread_mutex_lock(&sch->end_mutex);
        nx_assert0(sch->nb_mux_done < sch->nb_mux);
        sch->nb_mux_done++;
        pthread_cond_signal(&sch->end_cond);
        pthread_mutex_unlock(&sch->end_mutex);
        return 0;
    }
    case SCH_NODE_DECODER: {
        SchDec *dec = &sch->dec_nodes[node.idx];
        thread_queue_receive_finished(dec->queue, 0);
        // Release a demuxer waiting for this decoder's end timestamp.
        if (dec->end_ts_queue)
            nx_thread_message_queue_set_err_recv(dec->end_ts_queue, NXERROR_EOF);
        for (unsigned i = 0; i < dec->nb_outputs; i++) {
            SchDestList *out = &dec->outputs[i];
            for (unsigned j = 0; j < out->nb_dsts; j++) {
                if (!dst_claim(&out->dst_done[j]))
                    continue;
                const SchNodeRef dst = out->dsts[j];
                if (dst.type == SCH_NODE_FILTER_INPUT)
                    filter_input_eos(sch, dst.idx, dst.idx_stream);
                else
                    encoder_send_via_sync_queue(sch, dst.idx, nullptr);
            }
        }
        return 0;
    }
    case SCH_NODE_ENCODER: {
        SchEnc *enc = &sch->enc_nodes[node.idx];
        thread_queue_receive_finished(enc->queue, 0);
        // The main thread ends an encoder it left running at a stop while
        // the encoder may still be sending: each destination is claimed once.
        for (unsigned j = 0; j < enc->nb_dsts; j++)
            if (dst_claim(&enc->dst_done[j]))
                close_dest(sch, enc->dsts[j]);
        return 0;
    }
    case SCH_NODE_FILTER_INPUT: {
        SchFilterGraph *fg = &sch->filters[node.idx];
        int ret = 0;
        for (unsigned i = 0; i <= fg->nb_inputs; i++)
            thread_queue_receive_finished(fg->queue, i);
        for (unsigned i = 0; i < fg->nb_outputs; i++) {
            const SchNodeRef dst = fg->outputs[i].dst;
            if (dst.type == SCH_NODE_ENCODER) {
                int err = encoder_send_via_sync_queue(sch, dst.idx, nullptr);
                if (is_real_error(err) && !ret)
                    ret = err;
            } else {
                filter_input_eos(sch, dst.idx, dst.idx_stream);
            }
        }
        pthread_mutex_lock(&sch->flow_lock);
        fg->thread_exited = 1;
        if (!sch->terminating)
            choke_update(sch);
        pthread_mutex_unlock(&sch->flow_lock);
        return ret;
    }
    default:
        nx_assert0(!"Invalid node type?");
    }
    return 0;
}

int mux_init_and_start(Scheduler *sch, unsigned mux_idx)
{
    SchMux *mux = &sch->mux[mux_idx];
    int ret = mux->init_cb ? mux->init_cb(mux->task.thread_arg) : 0;
    if (ret < 0 && sch->nb_mux > 1 && !sch->sdp_file_name && !sch->sdp_auto_all) {
        // An output refused at its header fails alone, as one failing
        // later does: what is sent to it meets its end, the others go on
        // (an SDP, which waits for every header, fails the run).
        mux->running = 1;
        ret = task_finished(sch, SchNodeRef{SCH_NODE_MUXER, mux_idx, 0});
        mux->task.owner = nullptr;
        return ret;
    }
    if (ret < 0)
        return ret;
    sch->nb_mux_initialised++;

    if (sch->sdp_file_name || sch->sdp_auto_all) {
        if (sch->nb_mux_initialised < sch->nb_mux)
            return 0;
        ret = sdp_write_output(sch, sch->sdp_file_name);
        if (ret < 0) {
            nx_log(sch, NX_LOG_ERROR, "Error writing the SDP.\n");
            return ret;
        }
        for (unsigned i = 0; i < sch->nb_mux; i++) {
            ret = task_start_thread(&sch->mux[i].task);
            if (ret < 0)
                return ret;
            ret = mux_flush_prequeue(sch, i);
            if (ret < 0)
                return ret;
        }
        return 0;
    }

    ret = task_start_thread(&mux->task);
    if (ret < 0)
        return ret;
    ret = mux_flush_prequeue(sch, mux_idx);
    return ret < 0 ? ret : 0;
}

int scheduler_start(Scheduler *sch)
{
    int ret = sch_validate(sch);
    if (ret < 0)
        return ret;

    pthread_mutex_lock(&sch->mux_start_lock);
    for (unsigned i = 0; i < sch->nb_mux && ret >= 0; i++)
        if (sch->mux[i].nb_streams_ready == sch->mux[i].nb_streams)
            ret = mux_init_and_start(sch, i);
    pthread_mutex_unlock(&sch->mux_start_lock);

    for (unsigned i = 0; i < sch->nb_enc && ret >= 0; i++)
        ret = task_start_thread(&sch->enc_nodes[i].task);
    for (unsigned i = 0; i < sch->nb_filters && ret >= 0; i++)
        ret = task_start_thread(&sch->filters[i].task);
    for (unsigned i = 0; i < sch->nb_dec && ret >= 0; i++)
        ret = task_start_thread(&sch->dec_nodes[i].task);
    for (unsigned i = 0; i < sch->nb_demux && ret >= 0; i++)
        if (sch->demux[i].nb_streams)
            ret = task_start_thread(&sch->demux[i].task);
    if (ret < 0) {
        scheduler_stop(sch, nullptr);
        return ret;
    }

    choke_update_locked_pass(sch);
    return 0;
}

int scheduler_wait(Scheduler *sch, int64_t timeout_us, int64_t *trailing_dts)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    int64_t deadline_ns = ts.tv_sec * INT64_C(1000000000) + ts.tv_nsec + timeout_us * 1000;
    ts.tv_sec = deadline_ns / 1000000000;
    ts.tv_nsec = deadline_ns % 1000000000;

    pthread_mutex_lock(&sch->end_mutex);
    if (sch->nb_mux_done < sch->nb_mux && !sch->any_task_failed)
        pthread_cond_timedwait(&sch->end_cond, &sch->end_mutex, &ts);
    const int ret = sch->nb_mux_done == sch->nb_mux || sch->any_task_failed;
    pthread_mutex_unlock(&sch->end_mutex);

    *trailing_dts = mux_trailing_dts(sch);
    return ret;
}

int scheduler_stop(Scheduler *sch, int64_t *trailing_dts)
{
    if (sch->state != SCH_STATE_RUNNING)
        return 0;

    sch->terminating.exchange(1);

    for (unsigned i = 0; i < sch->nb_filters; i++)
        gate_close(&sch->filters[i].gate);
    for (unsigned i = 0; i < sch->nb_demux; i++) {
        gate_close(&sch->demux[i].gate);
        // Let the consumers drain what the demuxer already queued.
        demux_choke_queues(sch, i, 0);
    }

    // After a signal the run must end promptly: up to 0.5 s until the main
    // loop sees it, then 0.8 s for the demuxers, decoders, filters and
    // encoders together; a thread still inside a library call then is left
    // running. What the muxers were sent is theirs to finish, whatever the
    // stages before them still do: every muxer input is ended, and the
    // muxers, which only write, get kMuxFinishUs more (a loaded machine
    // may starve them); only a muxer stuck in its output is left.
    struct timespec node_deadline, mux_deadline;
    const struct timespec *nd = nullptr;
    if (sch->stop_bounded) {
        deadline_after(&node_deadline, 800000);
        nd = &node_deadline;
    }

    int ret = 0;
    for (unsigned i = 0; i < sch->nb_demux; i++)
        ret = merge_result(ret, task_stop(sch, &sch->demux[i].task, nd));
    for (unsigned i = 0; i < sch->nb_dec; i++)
        ret = merge_result(ret, task_stop(sch, &sch->dec_nodes[i].task, nd));
    for (unsigned i = 0; i < sch->nb_filters; i++)
        ret = merge_result(ret, task_stop(sch, &sch->filters[i].task, nd));
    for (unsigned i = 0; i < sch->nb_enc; i++)
        ret = merge_result(ret, task_stop(sch, &sch->enc_nodes[i].task, nd));
    if (nd) {
        for (unsigned i = 0; i < sch->nb_mux; i++)
            if (sch->mux[i].task.thread_running)
                for (unsigned j = 0; j < sch->mux[i].nb_streams; j++)
                    mux_send_packet(sch, i, j, nullptr);
        deadline_after(&mux_deadline, kMuxFinishUs);
    }
    for (unsigned i = 0; i < sch->nb_mux; i++)
        ret = merge_result(ret, task_stop(sch, &sch->mux[i].task, nd ? &mux_deadline : nullptr));

    if (trailing_dts) {
        int64_t min_dts = INT64_MAX;
        bool any = false;
        for (unsigned i = 0; i < sch->nb_mux; i++) {
            for (unsigned j = 0; j < sch->mux[i].nb_streams; j++) {
                const int64_t dts = relaxed_load(sch->mux[i].streams[j].muxed_dts);
                any = true;
                if (dts == NX_NOPTS_VALUE) {
                    min_dts = NX_NOPTS_VALUE;
                    break;
                }
                min_dts = NXMIN(min_dts, dts);
            }
            if (min_dts == NX_NOPTS_VALUE)
                break;
        }
        *trailing_dts = any ? min_dts : NX_NOPTS_VALUE;
    }

    sch->state = SCH_STATE_STOPPED;
    return ret;
}

void scheduler_bound_stop(Scheduler *sch) { sch->stop_bounded = 1; }

int scheduler_task_failed(Scheduler *sch)
{
    pthread_mutex_lock(&sch->end_mutex);
    const int ret = sch->any_task_failed;
    pthread_mutex_unlock(&sch->end_mutex);
    return ret;
}

void scheduler_demux_stream_end(Scheduler *sch, unsigned demux_idx, unsigned stream_idx)
{
    nx_assert0(demux_idx < sch->nb_demux && stream_idx < sch->demux[demux_idx].nb_streams);
    SchDestList *ds = &sch->demux[demux_idx].streams[stream_idx];
    // The stream's packets the demuxer's thread holds go before its end.
    demux_own_runs_flush(sch, demux_idx);
    // The demuxer's thread and the main thread, ending a demuxer it left
    // running, may both get here: each destination is claimed once.
    for (unsigned j = 0; j < ds->nb_dsts; j++)
        if (dst_claim(&ds->dst_done[j]))
            close_dest(sch, ds->dsts[j]);
}

int scheduler_left_running(const Scheduler *sch) { return sch->abandoned.load(); }

int scheduler_mux_left_running(const Scheduler *sch, unsigned mux_idx)
{
    return mux_idx < sch->nb_mux && sch->mux[mux_idx].task.abandoned;
}

void scheduler_free(Scheduler **psch)
{
    Scheduler *sch = *psch;
    if (!sch)
        return;
    scheduler_stop(sch, nullptr);
    // A thread left running still uses the scheduler; the process is ending.
    if (sch->abandoned.load())
        return;

    for (unsigned i = 0; i < sch->nb_demux; i++) {
        SchDemux *d = &sch->demux[i];
        if (d->dst_block) {
            nx_freep(&d->dst_block);
        } else {
            for (unsigned j = 0; j < d->nb_streams; j++) {
                nx_freep(&d->streams[j].dsts);
                nx_freep(&d->streams[j].dst_done);
            }
        }
        nx_freep(&d->streams);
        nx_freep(&d->flow_dsts);
        nx_packet_destroy(&d->fanout_packet);
        if (d->mux_runs)
            for (unsigned m = 0; m < sch->nb_mux; m++)
                thread_queue_run_free(&d->mux_runs[m]);
        nx_freep(&d->mux_runs);
        gate_free(&d->gate);
    }
    nx_freep(&sch->demux);

    for (unsigned i = 0; i < sch->nb_mux; i++) {
        SchMux *mux = &sch->mux[i];
        for (unsigned j = 0; j < mux->nb_streams; j++) {
            SchMuxInput *ms = &mux->streams[j];
            if (ms->prequeue) {
                NXPacket *pkt;
                while (nx_fifo_read(ms->prequeue, &pkt, 1) >= 0)
                    nx_packet_destroy(&pkt);
                nx_fifo_freep(&ms->prequeue);
            }
            nx_freep(&ms->heartbeat_decs);
        }
        nx_freep(&mux->streams);
        nx_packet_destroy(&mux->heartbeat_packet);
        thread_queue_free(&mux->queue);
    }
    nx_freep(&sch->mux);
    nx_freep(&sch->trail_heap);
    nx_freep(&sch->trail_groups);

    for (unsigned i = 0; i < sch->nb_dec; i++) {
        SchDec *dec = &sch->dec_nodes[i];
        thread_queue_free(&dec->queue);
        nx_thread_message_queue_free(&dec->end_ts_queue);
        for (unsigned j = 0; j < dec->nb_outputs; j++) {
            nx_freep(&dec->outputs[j].dsts);
            nx_freep(&dec->outputs[j].dst_done);
        }
        nx_freep(&dec->outputs);
        nx_frame_free(&dec->fanout_frame);
    }
    nx_freep(&sch->dec_nodes);

    for (unsigned i = 0; i < sch->nb_enc; i++) {
        SchEnc *enc = &sch->enc_nodes[i];
        thread_queue_free(&enc->queue);
        nx_packet_destroy(&enc->fanout_packet);
        nx_freep(&enc->dsts);
        nx_freep(&enc->dst_done);
    }
    nx_freep(&sch->enc_nodes);

    for (unsigned i = 0; i < sch->nb_sq_enc; i++) {
        SchEncSyncQueue *sq = &sch->enc_sync_queues[i];
        // A queue whose lock failed to initialise was never completed.
        if (sq->sq)
            pthread_mutex_destroy(&sq->lock);
        sync_queue_free(&sq->sq);
        nx_frame_free(&sq->out_frame);
        nx_freep(&sq->enc_list);
    }
    nx_freep(&sch->enc_sync_queues);

    for (unsigned i = 0; i < sch->nb_filters; i++) {
        SchFilterGraph *fg = &sch->filters[i];
        thread_queue_free(&fg->queue);
        nx_freep(&fg->inputs);
        nx_freep(&fg->outputs);
        gate_free(&fg->gate);
    }
    nx_freep(&sch->filters);

    nx_freep(&sch->sdp_file_name);
    pthread_mutex_destroy(&sch->flow_lock);
    pthread_mutex_destroy(&sch->mux_start_lock);
    pthread_mutex_destroy(&sch->end_mutex);
    pthread_cond_destroy(&sch->end_cond);
    nx_freep(psch);
}
