// Scheduler data paths: routing packets and frames between the nodes,
// pre-mux queues, encoder sync queues, and flow control that keeps every
// output stream within SCHEDULE_TOLERANCE_US of the trailing one. The lock
// order is written down in korvid_sched_internal.h.
#include <atomic>
#include <climits>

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

const NXRational kMicroseconds = {1, 1000000};

// The demuxer whose thread this is, once it sends in runs: where the
// thread may wait, its runs go over first.
struct OwnDemux {
    Scheduler *sch;
    unsigned idx;
};
thread_local OwnDemux own_demux = {nullptr, 0};

void demux_runs_flush(Scheduler *sch, const SchDemux *d)
{
    if (!d->mux_runs)
        return;
    for (unsigned m = 0; m < sch->nb_mux; m++)
        if (d->mux_runs[m] && d->mux_runs[m]->n)
            thread_queue_run_flush(sch->mux[m].queue, d->mux_runs[m]);
}

// ---- flow control ----------------------------------------------------

void unchoke_upstream(Scheduler *sch, SchNodeRef src);

void unchoke_upstream_step(Scheduler *sch, SchNodeRef dst)
{
    switch (dst.type) {
    case SCH_NODE_DECODER: {
        const SchDec *dec = &sch->dec_nodes[dst.idx];
        for (unsigned i = 0; i < dec->nb_outputs; i++)
            for (unsigned j = 0; j < dec->outputs[i].nb_dsts; j++)
                unchoke_upstream_step(sch, dec->outputs[i].dsts[j]);
        break;
    }
    case SCH_NODE_ENCODER: {
        const SchEnc *enc = &sch->enc_nodes[dst.idx];
        for (unsigned j = 0; j < enc->nb_dsts; j++)
            unchoke_upstream_step(sch, enc->dsts[j]);
        break;
    }
    case SCH_NODE_MUXER:
        // Muxers are never choked.
        break;
    case SCH_NODE_FILTER_INPUT: {
        SchFilterGraph *fg = &sch->filters[dst.idx];
        if (fg->wanted_input == fg->nb_inputs)
            fg->gate.will_choke = 0;
        else
            unchoke_upstream(sch, fg->inputs[fg->wanted_input].src);
        break;
    }
    default:
        nx_assert0(!"Invalid destination node type?");
    }
}

void unchoke_upstream(Scheduler *sch, SchNodeRef src)
{
    for (;;) {
        switch (src.type) {
        case SCH_NODE_ENCODER:
            src = sch->enc_nodes[src.idx].src;
            continue;
        case SCH_NODE_DECODER:
            src = sch->dec_nodes[src.idx].src;
            continue;
        case SCH_NODE_FILTER_OUTPUT: {
            SchFilterGraph *fg = &sch->filters[src.idx];
            if (fg->wanted_input == fg->nb_inputs) {
                fg->gate.will_choke = 0;
                return;
            }
            src = fg->inputs[fg->wanted_input].src;
            continue;
        }
        case SCH_NODE_DEMUXER: {
            SchDemux *d = &sch->demux[src.idx];
            if (!d->gate.will_choke)
                return;
            d->gate.will_choke = 0;
            // Muxers are never choked: only the other destinations matter.
            for (unsigned i = 0; i < d->nb_flow_dsts; i++) {
                sch->flow_visits++;
                const SchFlowDest &fd = d->flow_dsts[i];
                unchoke_upstream_step(sch, d->streams[fd.stream].dsts[fd.dst]);
            }
            return;
        }
        default:
            nx_assert0(!"Invalid source node type?");
        }
    }
}

void gate_set(SchChokeGate *gate, int value)
{
    pthread_mutex_lock(&gate->gate_lock);
    gate->choked = value;
    pthread_cond_signal(&gate->gate_cond);
    pthread_mutex_unlock(&gate->gate_lock);
}

// ---- destinations ----------------------------------------------------

// How a time reached a muxer stream: the end of a packet it was sent, or of
// a frame given to the encoder that feeds it.
enum class StreamTime { Muxed, Fed };

// An end time (or, with null, the end) of a muxer stream. An encoded stream
// stands at the furthest of where its encoder was given frames and where
// the packets it returned are, which is the first: an encoder holds
// seconds of pictures (its look-ahead), and the inputs of the other
// streams, held to its packets, would be read that much behind its own
// input, to be cut there at a stop.
void mux_stream_update(Scheduler *sch, SchMuxInput *ms, const int64_t *latest_dts,
                       StreamTime how = StreamTime::Muxed)
{
    // A copy, the one stream still fed, moving on: no gate can change and
    // no other stream has a place to keep, so the time goes without the
    // lock. A pass meanwhile reads it as it was or as it is, alike for one
    // stream. A copy's times are set by its demuxer's thread alone (an
    // encoded stream's by the encoder's and by the thread feeding it).
    if (latest_dts && ms->src.type == SCH_NODE_DEMUXER && !sch->terminating &&
        relaxed_load(sch->live_mux_streams) == 1 && !relaxed_load(ms->source_done) &&
        ms->latest_dts != NX_NOPTS_VALUE) {
        relaxed_store(ms->muxed_dts, *latest_dts);
        relaxed_store(ms->latest_dts, *latest_dts);
        sch->trailing_dts.store(*latest_dts, std::memory_order_relaxed);
        return;
    }
    pthread_mutex_lock(&sch->flow_lock);
    if (latest_dts) {
        if (how == StreamTime::Muxed)
            relaxed_store(ms->muxed_dts, *latest_dts);
        // No gate can change: a stream no longer fed has no place, and an
        // encoded one does not go back.
        const int64_t at = relaxed_load(ms->latest_dts);
        if (ms->source_done || (ms->src.type == SCH_NODE_ENCODER && at != NX_NOPTS_VALUE && *latest_dts <= at)) {
            pthread_mutex_unlock(&sch->flow_lock);
            return;
        }
    }
    // Another thread may end a stream whose own thread sets its times.
    const int64_t before = relaxed_load(ms->latest_dts);
    if (latest_dts)
        relaxed_store(ms->latest_dts, *latest_dts);
    else
        relaxed_store(ms->source_done, 1);
    // Every packet's time passes by here. No source's gate can change (and
    // every other change of the flow makes a pass of its own) where the one
    // stream still fed moves on, staying the trailing one and within the
    // tolerance of itself, or where a stream ahead of the trailing one moves
    // on without crossing the tolerance.
    const int64_t trailing = sch->trailing_dts;
    const bool moves_on = latest_dts && !ms->source_done && before != NX_NOPTS_VALUE;
    const bool alone = moves_on && sch->live_mux_streams == 1;
    const bool ahead = moves_on && trailing != NX_NOPTS_VALUE && before > trailing && *latest_dts >= before &&
                       (before - trailing < SCHEDULE_TOLERANCE_US) == (*latest_dts - trailing < SCHEDULE_TOLERANCE_US);
    // Where every stream still fed comes from one source, that source's
    // least stream is the trailing one: a pass always lets it run, and
    // nothing else, whatever the times.
    const bool one_source = moves_on && sch->nb_trail_groups == 1 && !sch->trail_stale;
    if (!sch->terminating && alone) {
        // The one stream still fed has no other to pass in the order.
        sch->trailing_dts.store(ms->latest_dts, std::memory_order_relaxed);
    } else {
        trail_update(sch, ms, before);
        if (!sch->terminating && one_source)
            sch->trailing_dts.store(relaxed_load(sch->trail_heap[sch->trail_groups[0].begin]->latest_dts),
                                    std::memory_order_relaxed);
        else if (!sch->terminating && !ahead)
            choke_update(sch);
    }
    pthread_mutex_unlock(&sch->flow_lock);
}

// The end of a packet or frame, in microseconds, where it has a time.
int64_t end_us(int64_t ts, int64_t duration, NXRational tb)
{
    if (ts == NX_NOPTS_VALUE || tb.num <= 0 || tb.den <= 0)
        return NX_NOPTS_VALUE;
    return nx_rescale_q(nx_sat_add64(ts, NXMAX(duration, INT64_C(0))), tb, kMicroseconds);
}

void note_end(std::atomic<int64_t> *at, int64_t ts, int64_t duration, NXRational tb)
{
    const int64_t end = end_us(ts, duration, tb);
    if (end != NX_NOPTS_VALUE)
        at->store(end, std::memory_order_relaxed);
}

// How far ahead of the frames given to an encoder its input was read: the
// lead of the decoder that alone feeds it (directly or through a graph of
// one input), 0 where there is none.
int64_t enc_read_lead(const Scheduler *sch, const SchEnc *enc)
{
    SchNodeRef src = enc->src;
    if (src.type == SCH_NODE_FILTER_OUTPUT) {
        const SchFilterGraph *fg = &sch->filters[src.idx];
        if (fg->nb_inputs != 1)
            return 0;
        src = fg->inputs[0].src;
    }
    if (src.type != SCH_NODE_DECODER)
        return 0;
    const SchDec *dec = &sch->dec_nodes[src.idx];
    const int64_t in = dec->in_end.load(std::memory_order_relaxed);
    const int64_t out = dec->out_end.load(std::memory_order_relaxed);
    return in == NX_NOPTS_VALUE || out == NX_NOPTS_VALUE ? 0 : NXMAX(in - out, INT64_C(0));
}

// Holds a packet (or the end-of-stream mark) until the muxer runs.
int prequeue_put(SchMux *mux, SchMuxInput *ms, NXPacket *pkt)
{
    if (!nx_fifo_can_write(ms->prequeue)) {
        const size_t n = nx_fifo_can_read(ms->prequeue);
        const size_t size = pkt ? pkt->size : 0;
        const size_t limit = ms->prequeue_bytes + size > ms->prequeue_byte_threshold
                                 ? static_cast<size_t>(NXMAX(ms->prequeue_max_packets, 0))
                                 : SIZE_MAX;
        // The end-of-stream mark always fits: losing it would leave the
        // muxer waiting for this stream forever once it starts.
        const size_t room = pkt ? NXMIN(2 * n, limit) : n + 1;
        if (room <= n) {
            nx_log(mux, NX_LOG_ERROR, "Too many packets buffered for output stream.\n");
            return NXERROR_BUFFER_TOO_SMALL;
        }
        int ret = nx_fifo_grow(ms->prequeue, room - n);
        if (ret < 0)
            return ret;
    }

    NXPacket *held = nullptr;
    if (pkt) {
        held = nx_packet_create();
        if (!held)
            return NXERROR(ENOMEM);
        nx_packet_move(held, pkt);
        ms->prequeue_bytes += held->size;
    }
    int ret = nx_fifo_write(ms->prequeue, &held, 1);
    nx_assert0(ret >= 0);
    return 0;
}

// The encoder input without a sync queue.
int enc_queue_send(SchEnc *enc, NXFrame *frame)
{
    if (!frame) {
        thread_queue_send_finished(enc->queue, 0);
        return 0;
    }
    if (enc->input_closed)
        return NXERROR_EOF;
    int ret = thread_queue_send(enc->queue, 0, frame);
    if (ret < 0)
        enc->input_closed = 1;
    return ret;
}

int enc_sync_queue_send(Scheduler *sch, SchEnc *enc, NXFrame *frame)
{
    SchEncSyncQueue *sq = &sch->enc_sync_queues[enc->sq_idx[0]];

    // The sync queue may hold the end back while other streams run: tell
    // flow control now that no more input comes along this path.
    if (!frame) {
        for (unsigned i = 0; i < enc->nb_dsts; i++) {
            if (enc->dsts[i].type != SCH_NODE_MUXER)
                continue;
            SchMux *mux = &sch->mux[enc->dsts[i].idx];
            mux_stream_update(sch, &mux->streams[enc->dsts[i].idx_stream], nullptr);
        }
    }

    pthread_mutex_lock(&sq->lock);
    int ret = sync_queue_send(sq->sq, enc->sq_idx[1], frame);
    if (ret < 0)
        goto done;

    for (;;) {
        ret = sync_queue_receive(sq->sq, -1, sq->out_frame);
        if (ret == NXERROR(EAGAIN)) {
            ret = 0;
            break;
        }
        if (ret < 0)
            break;
        const unsigned k = ret;
        SchEnc *dst = &sch->enc_nodes[sq->enc_list[k]];
        ret = enc_queue_send(dst, sq->out_frame);
        if (ret < 0) {
            nx_frame_unref(sq->out_frame);
            if (ret != NXERROR_EOF)
                break;
            sync_queue_send(sq->sq, k, nullptr);
        }
    }

    if (ret < 0) {
        for (unsigned i = 0; i < sq->nb_enc_list; i++)
            thread_queue_send_finished(sch->enc_nodes[sq->enc_list[i]].queue, 0);
    }

done:
    pthread_mutex_unlock(&sq->lock);
    return ret;
}

// Sends to one destination of a demuxer stream (from: the demuxer) or an
// encoder (from: null), closing it on end of file. pkt is consumed or left
// for the caller to release.
int packet_send_to_dest(Scheduler *sch, const SchDemux *from, SchNodeRef dst, uint8_t *done,
                        NXPacket *pkt, unsigned flags)
{
    // The main thread may end the destinations of a demuxer or an encoder
    // while it still runs (task_finished at a stop): each is closed once,
    // by whichever claims it.
    if (dst_ended(done))
        return NXERROR_EOF;
    int ret;
    if (dst.type == SCH_NODE_MUXER) {
        ThreadQueueRun *run = from && from->mux_runs ? from->mux_runs[dst.idx] : nullptr;
        if (flags & DEMUX_FLAG_COPY_EOF)
            ret = NXERROR_EOF;
        else
            ret = mux_send_packet(sch, dst.idx, dst.idx_stream, pkt, run);
        if (ret == NXERROR_EOF && dst_claim(done))
            mux_send_packet(sch, dst.idx, dst.idx_stream, nullptr, run);
    } else {
        nx_assert0(dst.type == SCH_NODE_DECODER);
        // A decoder's queue may be full: nothing waits in a run meanwhile.
        if (from)
            demux_runs_flush(sch, from);
        note_end(&sch->dec_nodes[dst.idx].in_end, pkt->dts, pkt->duration, pkt->time_base);
        ret = thread_queue_send(sch->dec_nodes[dst.idx].queue, 0, pkt);
        if (ret == NXERROR_EOF && dst_claim(done))
            thread_queue_send_finished(sch->dec_nodes[dst.idx].queue, 0);
    }
    // Ended by the other side between the look and the send: the queue
    // refused the packet because the destination is over, not in error.
    if (ret < 0 && ret != NXERROR_EOF && dst_ended(done))
        ret = NXERROR_EOF;
    return ret;
}

// Fan-out of a packet: the spare packet carries a new reference for every
// destination but the last, which gets the caller's packet. End of file
// when every destination is done.
int packet_fanout(Scheduler *sch, const SchDemux *from, const SchNodeRef *dsts, uint8_t *dst_done,
                  unsigned nb_dsts, NXPacket *spare, NXPacket *pkt, unsigned flags)
{
    unsigned nb_done = 0;
    for (unsigned i = 0; i < nb_dsts; i++) {
        NXPacket *to_send = pkt;
        if (i < nb_dsts - 1 && !dst_ended(&dst_done[i])) {
            to_send = spare;
            int ret = nx_packet_ref(to_send, pkt);
            if (ret < 0)
                return ret;
        }
        int ret = packet_send_to_dest(sch, from, dsts[i], &dst_done[i], to_send, flags);
        if (to_send == spare || i == nb_dsts - 1)
            nx_packet_clear(to_send);
        if (ret == NXERROR_EOF)
            nb_done++;
        else if (ret < 0)
            return ret;
    }
    return nb_done == nb_dsts ? NXERROR_EOF : 0;
}

int frame_send_to_dest(Scheduler *sch, SchNodeRef dst, uint8_t *done, NXFrame *frame)
{
    if (dst_ended(done))
        return NXERROR_EOF;
    int ret;
    if (dst.type == SCH_NODE_ENCODER) {
        ret = encoder_send_via_sync_queue(sch, dst.idx, frame);
        if (ret == NXERROR_EOF && dst_claim(done))
            encoder_send_via_sync_queue(sch, dst.idx, nullptr);
    } else {
        nx_assert0(dst.type == SCH_NODE_FILTER_INPUT);
        ret = thread_queue_send(sch->filters[dst.idx].queue, dst.idx_stream, frame);
        if (ret == NXERROR_EOF && dst_claim(done))
            filter_input_eos(sch, dst.idx, dst.idx_stream);
    }
    return ret;
}

}  // namespace

void choke_update(Scheduler *sch)
{
    trail_refresh(sch);

    // 1. The trailing DTS over the muxer streams still fed: the least of
    // the sources' least, none where a stream has no time yet.
    int64_t trailing = INT64_MAX;
    bool any = false;
    unsigned live = 0;
    for (unsigned g = 0; g < sch->nb_trail_groups; g++) {
        const SchTrailGroup *group = &sch->trail_groups[g];
        sch->flow_visits++;
        if (!group->size)
            continue;
        any = true;
        live += group->size;
        trailing = NXMIN(trailing, relaxed_load(sch->trail_heap[group->begin]->latest_dts));
    }
    if (!any)
        trailing = NX_NOPTS_VALUE;
    sch->trailing_dts = trailing;

    // 2. Everything chokes unless some stream needs it.
    for (unsigned i = 0; i < sch->nb_demux; i++) {
        sch->demux[i].gate.was_choked = sch->demux[i].gate.choked;
        sch->demux[i].gate.will_choke = 1;
    }
    for (unsigned i = 0; i < sch->nb_filters; i++) {
        sch->filters[i].gate.was_choked = sch->filters[i].gate.choked;
        sch->filters[i].gate.will_choke = 1;
    }

    // 3. Sources of the streams close enough to the trailing one run: a
    // source runs where its least stream is close enough.
    bool unchoked = false;
    for (unsigned g = 0; g < sch->nb_trail_groups; g++) {
        const SchTrailGroup *group = &sch->trail_groups[g];
        if (!group->size)
            continue;
        const int64_t least = relaxed_load(sch->trail_heap[group->begin]->latest_dts);
        const bool qualifies = trailing == NX_NOPTS_VALUE ? least == NX_NOPTS_VALUE
                                                          : least - trailing < SCHEDULE_TOLERANCE_US;
        if (qualifies) {
            unchoke_upstream(sch, group->src);
            unchoked = true;
        }
    }

    relaxed_store(sch->live_mux_streams, live);
    sch->choke_passes++;

    // 4. A source whose data is no longer wanted runs to its end.
    for (unsigned i = 0; i < sch->nb_filters; i++) {
        const SchFilterGraph *fg = &sch->filters[i];
        for (unsigned j = 0; j < fg->nb_inputs; j++)
            if (fg->inputs[j].recv_done && !fg->inputs[j].send_done)
                unchoke_upstream(sch, fg->inputs[j].src);
    }

    // 5. Something must always run.
    if (!unchoked) {
        bool found = false;
        for (unsigned i = 0; i < sch->nb_demux && !found; i++) {
            if (!sch->demux[i].thread_exited) {
                sch->demux[i].gate.will_choke = 0;
                found = true;
            }
        }
        for (unsigned i = 0; i < sch->nb_filters && !found; i++) {
            if (!sch->filters[i].thread_exited) {
                sch->filters[i].gate.will_choke = 0;
                found = true;
            }
        }
    }

    // 6. Apply the changes.
    for (unsigned i = 0; i < sch->nb_demux; i++) {
        SchChokeGate *gate = &sch->demux[i].gate;
        if (gate->will_choke == gate->was_choked)
            continue;
        gate_set(gate, gate->will_choke);
        demux_choke_queues(sch, i, gate->will_choke);
    }
    for (unsigned i = 0; i < sch->nb_filters; i++) {
        SchChokeGate *gate = &sch->filters[i].gate;
        if (gate->will_choke != gate->was_choked)
            gate_set(gate, gate->will_choke);
    }
}

int64_t mux_trailing_dts(Scheduler *sch)
{
    int64_t trailing = INT64_MAX;
    bool any = false;
    pthread_mutex_lock(&sch->flow_lock);
    for (unsigned i = 0; i < sch->nb_mux; i++) {
        for (unsigned j = 0; j < sch->mux[i].nb_streams; j++) {
            const SchMuxInput *ms = &sch->mux[i].streams[j];
            if (ms->source_done)
                continue;
            any = true;
            trailing = NXMIN(trailing, relaxed_load(ms->muxed_dts));
        }
    }
    pthread_mutex_unlock(&sch->flow_lock);
    return any ? trailing : NX_NOPTS_VALUE;
}

void choke_update_locked_pass(Scheduler *sch)
{
    pthread_mutex_lock(&sch->flow_lock);
    if (!sch->terminating)
        choke_update(sch);
    pthread_mutex_unlock(&sch->flow_lock);
}

void demux_choke_queues(Scheduler *sch, unsigned demux_idx, int choked)
{
    const SchDemux *d = &sch->demux[demux_idx];
    // A stream's queue is its first destination's, where that is no muxer.
    for (unsigned i = 0; i < d->nb_flow_dsts; i++) {
        if (d->flow_dsts[i].dst)
            continue;
        const SchNodeRef dst = d->streams[d->flow_dsts[i].stream].dsts[0];
        switch (dst.type) {
        case SCH_NODE_DECODER:
            thread_queue_set_choked(sch->dec_nodes[dst.idx].queue, choked);
            break;
        case SCH_NODE_ENCODER:
            thread_queue_set_choked(sch->enc_nodes[dst.idx].queue, choked);
            break;
        case SCH_NODE_FILTER_INPUT:
            if (sch->filters[dst.idx].nb_inputs == 1)
                thread_queue_set_choked(sch->filters[dst.idx].queue, choked);
            break;
        default:
            break;
        }
    }
}

void filter_input_eos(Scheduler *sch, unsigned fg_idx, unsigned in_idx)
{
    SchFilterGraph *fg = &sch->filters[fg_idx];
    pthread_mutex_lock(&sch->flow_lock);
    if (!fg->inputs[in_idx].send_done) {
        fg->inputs[in_idx].send_done = 1;
        thread_queue_send_finished(fg->queue, in_idx);
        if (++fg->nb_inputs_send_done == fg->nb_inputs)
            thread_queue_send_finished(fg->queue, fg->nb_inputs);
    }
    if (!sch->terminating)
        choke_update(sch);
    pthread_mutex_unlock(&sch->flow_lock);
}

int mux_send_packet(Scheduler *sch, unsigned mux_idx, unsigned stream_idx, NXPacket *pkt,
                    ThreadQueueRun *run)
{
    SchMux *mux = &sch->mux[mux_idx];
    SchMuxInput *ms = &mux->streams[stream_idx];
    const int64_t end_dts =
        pkt && pkt->dts != NX_NOPTS_VALUE
            ? nx_rescale_q(pkt->dts + pkt->duration, pkt->time_base, kMicroseconds)
            : NX_NOPTS_VALUE;
    int ret;

    bool queued = false;
    if (!mux->running) {
        pthread_mutex_lock(&sch->mux_start_lock);
        if (!mux->running) {
            ret = prequeue_put(mux, ms, pkt);
            pthread_mutex_unlock(&sch->mux_start_lock);
            if (ret < 0)
                return ret;
            queued = true;
        } else {
            pthread_mutex_unlock(&sch->mux_start_lock);
        }
    }

    if (!queued) {
        if (pkt) {
            if (ms->eof_before_start)
                return NXERROR_EOF;
            ret = run ? thread_queue_run_send(mux->queue, run, stream_idx, pkt)
                      : thread_queue_send(mux->queue, stream_idx, pkt);
            if (ret < 0)
                return ret;
        } else {
            // The stream's packets in the run come before its end.
            if (run)
                thread_queue_run_flush(mux->queue, run);
            thread_queue_send_finished(mux->queue, stream_idx);
        }
    }

    if (!pkt)
        mux_stream_update(sch, ms, nullptr);
    else if (end_dts != NX_NOPTS_VALUE)
        mux_stream_update(sch, ms, &end_dts);
    return 0;
}

int mux_flush_prequeue(Scheduler *sch, unsigned mux_idx)
{
    SchMux *mux = &sch->mux[mux_idx];
    for (;;) {
        int best = -1;
        const NXPacket *best_pkt = nullptr;
        for (unsigned i = 0; i < mux->nb_streams; i++) {
            NXPacket *first;
            if (nx_fifo_peek(mux->streams[i].prequeue, &first, 1, 0) < 0)
                continue;
            if (!first || first->dts == NX_NOPTS_VALUE) {
                best = i;
                break;
            }
            if (best < 0 || nx_compare_ts(first->dts, first->time_base, best_pkt->dts,
                                          best_pkt->time_base) < 0) {
                best = i;
                best_pkt = first;
            }
        }
        if (best < 0)
            break;

        SchMuxInput *ms = &mux->streams[best];
        NXPacket *pkt;
        nx_fifo_read(ms->prequeue, &pkt, 1);
        if (!pkt) {
            thread_queue_send_finished(mux->queue, best);
            continue;
        }
        ms->prequeue_bytes -= pkt->size;
        int ret = 0;
        if (!ms->eof_before_start)
            ret = thread_queue_send(mux->queue, best, pkt);
        nx_packet_destroy(&pkt);
        if (ret == NXERROR_EOF)
            ms->eof_before_start = 1;
        else if (ret < 0)
            return ret;
    }
    mux->running = 1;
    return 0;
}

int encoder_send_via_sync_queue(Scheduler *sch, unsigned enc_idx, NXFrame *frame)
{
    SchEnc *enc = &sch->enc_nodes[enc_idx];

    if (enc->open_func && frame && !enc->is_open) {
        int ret = enc->open_func(enc->task.thread_arg, frame);
        if (ret < 0)
            return ret;
        if (ret > 0) {
            nx_assert0(enc->sq_idx[0] >= 0);
            SchEncSyncQueue *sq = &sch->enc_sync_queues[enc->sq_idx[0]];
            pthread_mutex_lock(&sq->lock);
            sync_queue_set_frame_size(sq->sq, enc->sq_idx[1], ret);
            pthread_mutex_unlock(&sq->lock);
        }
        enc->is_open = 1;
        // A frame without data only carried the parameters to open with.
        if (!frame->buf[0]) {
            nx_frame_unref(frame);
            return 0;
        }
    }

    // The stream stands where the input of these frames was read: a
    // decoder's threads hold frames too.
    int64_t end = frame ? end_us(frame->pts, frame->duration, frame->time_base) : NX_NOPTS_VALUE;
    if (end != NX_NOPTS_VALUE)
        end = nx_sat_add64(end, enc_read_lead(sch, enc));
    const int ret = enc->sq_idx[0] < 0 ? enc_queue_send(enc, frame) : enc_sync_queue_send(sch, enc, frame);
    if (ret >= 0 && end != NX_NOPTS_VALUE) {
        for (unsigned i = 0; i < enc->nb_dsts; i++) {
            if (enc->dsts[i].type != SCH_NODE_MUXER)
                continue;
            SchMux *mux = &sch->mux[enc->dsts[i].idx];
            mux_stream_update(sch, &mux->streams[enc->dsts[i].idx_stream], &end, StreamTime::Fed);
        }
    }
    return ret;
}

int scheduler_demux_send(Scheduler *sch, unsigned demux_idx, NXPacket *pkt, unsigned flags)
{
    nx_assert0(demux_idx < sch->nb_demux);
    SchDemux *d = &sch->demux[demux_idx];

    if (d->gate.choked) {
        demux_runs_flush(sch, d);
        pthread_mutex_lock(&d->gate.gate_lock);
        while (d->gate.choked && !sch->terminating)
            pthread_cond_wait(&d->gate.gate_cond, &d->gate.gate_lock);
        pthread_mutex_unlock(&d->gate.gate_lock);
        if (sch->terminating)
            return NXERROR_EXIT;
    }

    if (pkt->stream_index == -1) {
        // The input loops: flush the decoders and collect their end times.
        nx_assert0(!pkt->data && !pkt->buf && !pkt->side_data_elems);
        demux_runs_flush(sch, d);
        SchEndTs max_end = {NX_NOPTS_VALUE, {0, 0}};
        for (unsigned i = 0; i < d->nb_streams; i++) {
            const SchDestList *ds = &d->streams[i];
            for (unsigned j = 0; j < ds->nb_dsts; j++) {
                if (dst_ended(&ds->dst_done[j]) || ds->dsts[j].type != SCH_NODE_DECODER)
                    continue;
                SchDec *dec = &sch->dec_nodes[ds->dsts[j].idx];
                int ret = thread_queue_send(dec->queue, 0, pkt);
                if (ret < 0)
                    return ret;
                if (dec->end_ts_queue) {
                    SchEndTs ts;
                    ret = nx_thread_message_queue_recv(dec->end_ts_queue, &ts, 0);
                    if (ret < 0)
                        return ret;
                    if (max_end.ts == NX_NOPTS_VALUE ||
                        (ts.ts != NX_NOPTS_VALUE &&
                         nx_compare_ts(max_end.ts, max_end.tb, ts.ts, ts.tb) < 0))
                        max_end = ts;
                }
            }
        }
        pkt->pts = max_end.ts;
        pkt->time_base = max_end.tb;
        return 0;
    }

    nx_assert0(pkt->stream_index >= 0 && (unsigned)pkt->stream_index < d->nb_streams);
    SchDestList *ds = &d->streams[pkt->stream_index];
    return packet_fanout(sch, d, ds->dsts, ds->dst_done, ds->nb_dsts, d->fanout_packet, pkt, flags);
}

int scheduler_demux_send_runs(Scheduler *sch, unsigned demux_idx)
{
    nx_assert0(demux_idx < sch->nb_demux);
    SchDemux *d = &sch->demux[demux_idx];
    if (d->mux_runs || !sch->nb_mux)
        return 0;
    auto **runs = static_cast<ThreadQueueRun **>(nx_calloc(sch->nb_mux, sizeof(ThreadQueueRun *)));
    if (!runs)
        return NXERROR(ENOMEM);
    for (unsigned m = 0; m < sch->nb_mux; m++) {
        if (!(runs[m] = thread_queue_run_alloc())) {
            for (unsigned k = 0; k < m; k++)
                thread_queue_run_free(&runs[k]);
            nx_free(runs);
            return NXERROR(ENOMEM);
        }
    }
    d->mux_runs = runs;
    own_demux = OwnDemux{sch, demux_idx};
    return 0;
}

void demux_own_runs_flush(Scheduler *sch, unsigned demux_idx)
{
    if (own_demux.sch == sch && own_demux.idx == demux_idx)
        demux_runs_flush(sch, &sch->demux[demux_idx]);
}

void scheduler_demux_may_wait(Scheduler *sch, unsigned demux_idx)
{
    nx_assert0(demux_idx < sch->nb_demux);
    demux_own_runs_flush(sch, demux_idx);
}

void scheduler_thread_may_wait(void)
{
    if (own_demux.sch)
        demux_runs_flush(own_demux.sch, &own_demux.sch->demux[own_demux.idx]);
}

int scheduler_dec_receive(Scheduler *sch, unsigned dec_idx, NXPacket *pkt)
{
    nx_assert0(dec_idx < sch->nb_dec);
    SchDec *dec = &sch->dec_nodes[dec_idx];

    if (dec->end_ts_pending) {
        SchEndTs ts = {pkt->pts, pkt->time_base};
        int ret = nx_thread_message_queue_send(dec->end_ts_queue, &ts, 0);
        if (ret < 0)
            return ret;
        dec->end_ts_pending = 0;
    }

    int idx;
    int ret = thread_queue_receive(dec->queue, &idx, pkt);
    nx_assert0(idx == 0 || idx == -1);
    if (ret >= 0 && !pkt->data && !pkt->side_data_elems && dec->end_ts_queue)
        dec->end_ts_pending = 1;
    return ret;
}

int scheduler_dec_send(Scheduler *sch, unsigned dec_idx, unsigned out_idx, NXFrame *frame)
{
    nx_assert0(dec_idx < sch->nb_dec);
    SchDec *dec = &sch->dec_nodes[dec_idx];
    nx_assert0(out_idx < dec->nb_outputs);
    SchDestList *out = &dec->outputs[out_idx];
    note_end(&dec->out_end, frame->pts, frame->duration, frame->time_base);

    unsigned nb_done = 0;
    for (unsigned i = 0; i < out->nb_dsts; i++) {
        NXFrame *to_send = frame;
        if (i < out->nb_dsts - 1 && !dst_ended(&out->dst_done[i])) {
            to_send = dec->fanout_frame;
            // A frame without data only carries properties.
            int ret = frame->buf[0] ? nx_frame_ref(to_send, frame)
                                    : nx_frame_copy_props(to_send, frame);
            if (ret < 0) {
                nx_frame_unref(to_send);
                return ret;
            }
        }
        int ret = frame_send_to_dest(sch, out->dsts[i], &out->dst_done[i], to_send);
        if (to_send == dec->fanout_frame || i == out->nb_dsts - 1)
            nx_frame_unref(to_send);
        if (ret == NXERROR_EOF)
            nb_done++;
        else if (ret < 0)
            return ret;
    }
    return nb_done == out->nb_dsts ? NXERROR_EOF : 0;
}

int scheduler_enc_receive(Scheduler *sch, unsigned enc_idx, NXFrame *frame)
{
    nx_assert0(enc_idx < sch->nb_enc);
    int idx;
    int ret = thread_queue_receive(sch->enc_nodes[enc_idx].queue, &idx, frame);
    nx_assert0(idx == 0 || idx == -1);
    return ret;
}

int scheduler_enc_send(Scheduler *sch, unsigned enc_idx, NXPacket *pkt)
{
    nx_assert0(enc_idx < sch->nb_enc);
    SchEnc *enc = &sch->enc_nodes[enc_idx];
    int ret = packet_fanout(sch, nullptr, enc->dsts, enc->dst_done, enc->nb_dsts, enc->fanout_packet, pkt, 0);
    return ret == NXERROR_EOF ? 0 : ret;
}

int scheduler_filter_receive(Scheduler *sch, unsigned fg_idx, unsigned *in_idx, NXFrame *frame)
{
    nx_assert0(fg_idx < sch->nb_filters);
    SchFilterGraph *fg = &sch->filters[fg_idx];
    nx_assert0(*in_idx <= fg->nb_inputs);

    // Only this thread writes wanted_input: comparing needs no lock.
    if (*in_idx != fg->wanted_input) {
        pthread_mutex_lock(&sch->flow_lock);
        fg->wanted_input = *in_idx;
        if (!sch->terminating)
            choke_update(sch);
        pthread_mutex_unlock(&sch->flow_lock);
    }

    if (*in_idx == fg->nb_inputs) {
        if (!fg->gate.choked)
            return NXERROR(EAGAIN);
        pthread_mutex_lock(&fg->gate.gate_lock);
        while (fg->gate.choked && !sch->terminating)
            pthread_cond_wait(&fg->gate.gate_cond, &fg->gate.gate_lock);
        pthread_mutex_unlock(&fg->gate.gate_lock);
        return sch->terminating ? NXERROR_EOF : NXERROR(EAGAIN);
    }

    for (;;) {
        int idx;
        int ret = thread_queue_receive(fg->queue, &idx, frame);
        if (idx < 0)
            return NXERROR_EOF;
        if (ret >= 0) {
            *in_idx = idx;
            return 0;
        }
        // The end of one input reaches the graph through its frames.
    }
}

void scheduler_filter_receive_finished(Scheduler *sch, unsigned fg_idx, unsigned in_idx)
{
    nx_assert0(fg_idx < sch->nb_filters);
    SchFilterGraph *fg = &sch->filters[fg_idx];
    nx_assert0(in_idx < fg->nb_inputs);

    pthread_mutex_lock(&sch->flow_lock);
    if (!fg->inputs[in_idx].recv_done) {
        fg->inputs[in_idx].recv_done = 1;
        thread_queue_receive_finished(fg->queue, in_idx);
        if (++fg->nb_inputs_recv_done == fg->nb_inputs)
            thread_queue_receive_finished(fg->queue, fg->nb_inputs);
    }
    if (!sch->terminating)
        choke_update(sch);
    pthread_mutex_unlock(&sch->flow_lock);
}

int scheduler_filter_send(Scheduler *sch, unsigned fg_idx, unsigned out_idx, NXFrame *frame)
{
    nx_assert0(fg_idx < sch->nb_filters);
    SchFilterGraph *fg = &sch->filters[fg_idx];
    nx_assert0(out_idx < fg->nb_outputs);
    const SchNodeRef dst = fg->outputs[out_idx].dst;

    if (dst.type == SCH_NODE_ENCODER) {
        int ret = encoder_send_via_sync_queue(sch, dst.idx, frame);
        if (ret == NXERROR_EOF)
            encoder_send_via_sync_queue(sch, dst.idx, nullptr);
        return ret;
    }
    nx_assert0(dst.type == SCH_NODE_FILTER_INPUT);
    if (!frame) {
        filter_input_eos(sch, dst.idx, dst.idx_stream);
        return 0;
    }
    int ret = thread_queue_send(sch->filters[dst.idx].queue, dst.idx_stream, frame);
    if (ret == NXERROR_EOF)
        filter_input_eos(sch, dst.idx, dst.idx_stream);
    return ret;
}

int scheduler_filter_command(Scheduler *sch, unsigned fg_idx, NXFrame *frame)
{
    nx_assert0(fg_idx < sch->nb_filters);
    SchFilterGraph *fg = &sch->filters[fg_idx];
    return thread_queue_send(fg->queue, fg->nb_inputs, frame);
}

void scheduler_filter_choke_request(Scheduler *sch, unsigned fg_idx)
{
    nx_assert0(fg_idx < sch->nb_filters);
    pthread_mutex_lock(&sch->flow_lock);
    sch->filters[fg_idx].wanted_input = sch->filters[fg_idx].nb_inputs;
    if (!sch->terminating)
        choke_update(sch);
    pthread_mutex_unlock(&sch->flow_lock);
}

int scheduler_mux_receive(Scheduler *sch, unsigned mux_idx, NXPacket *pkt)
{
    nx_assert0(mux_idx < sch->nb_mux);
    int idx;
    int ret = thread_queue_receive(sch->mux[mux_idx].queue, &idx, pkt);
    pkt->stream_index = idx;
    return ret;
}

void scheduler_mux_receive_finished(Scheduler *sch, unsigned mux_idx, unsigned stream_idx)
{
    nx_assert0(mux_idx < sch->nb_mux);
    SchMux *mux = &sch->mux[mux_idx];
    nx_assert0(stream_idx < mux->nb_streams);
    thread_queue_receive_finished(mux->queue, stream_idx);
    mux_stream_update(sch, &mux->streams[stream_idx], nullptr);
}

int scheduler_mux_sub_heartbeat_send(Scheduler *sch, unsigned mux_idx, unsigned stream_idx,
                                     const NXPacket *pkt)
{
    nx_assert0(mux_idx < sch->nb_mux);
    SchMux *mux = &sch->mux[mux_idx];
    nx_assert0(stream_idx < mux->nb_streams);
    const SchMuxInput *ms = &mux->streams[stream_idx];

    for (unsigned i = 0; i < ms->nb_heartbeat_decs; i++) {
        SchDec *dec = &sch->dec_nodes[ms->heartbeat_decs[i]];
        int ret = nx_packet_copy_props(mux->heartbeat_packet, pkt);
        if (ret < 0)
            return ret;
        thread_queue_send(dec->queue, 0, mux->heartbeat_packet);
        nx_packet_clear(mux->heartbeat_packet);
    }
    return 0;
}
