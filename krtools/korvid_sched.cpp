// Scheduler graph: allocation, node registration, connections and the
// checks made before the start. The lock order is written down in
// korvid_sched_internal.h.
#include <climits>
#include <cstring>
#include <ctime>

#include "krtools/korvid_sched_internal.h"
#include "krtools/sync_queue.h"
#include "krtools/thread_queue.h"
#include "libnxcodec/packet.h"
#include "libnxutil/error.h"
#include "libnxutil/fifo.h"
#include "libnxutil/frame.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"
#include "libnxutil/threadmessage.h"

namespace {

// A muxer's input queue when -thread_queue_size does not set its length:
// long enough that the muxer, woken at half a queue, sleeps and wakes once
// per hundred-odd small packets (the bytes bound keeps large ones few).
constexpr unsigned kMuxQueuePackets = 256;
// This bound goes with the default length only: sch_validate passes 0 in its place when the muxer
// was given its own queue_capacity.
constexpr size_t kMuxQueueBytes = 8 << 20;

// Node messages carry the stage object's prefix: the task argument is the
// parent logging context.
#define SCH_NODE_CLASS(var, name, type)                                       \
    const NXClass var = {                                                     \
        .class_name = name,                                                   \
        .item_name = nx_default_item_name,                                    \
        .parent_log_context_offset = offsetof(type, task.thread_arg),         \
    }

// Each scheduler_add_ function stores the address of its class in the new node's klass, which lets
// the node itself be handed to nx_log as the context.
SCH_NODE_CLASS(kDemuxClass, "SchDemux", SchDemux);
SCH_NODE_CLASS(kMuxClass, "SchMux", SchMux);
SCH_NODE_CLASS(kDecClass, "SchDec", SchDec);
SCH_NODE_CLASS(kEncClass, "SchEnc", SchEnc);
SCH_NODE_CLASS(kFilterClass, "SchFilterGraph", SchFilterGraph);

// The scheduler has no parent context, so no offset is set.
const NXClass kSchedulerClass = {
    .class_name = "Scheduler",
    .item_name = nx_default_item_name,
};

// Grows an array by one zeroed element; the new element's address is
// returned through *elem.
int grow_array_zeroed(void *parray, size_t elem_size, unsigned *count, void **elem)
{
    // The limit keeps the new size in bytes within an int, and with it the indices that the add
    // functions return as int. For elements of 16 bytes, growth is refused once the count reaches
    // 134217726.
    if (*count >= INT_MAX / elem_size - 1) {
        nx_log(nullptr, NX_LOG_ERROR, "Array too big.\n");
        return NXERROR(ERANGE);
    }
    void **array = static_cast<void **>(parray);
    // The block may move, so a pointer to an element taken earlier is stale after any growth of
    // the same array. Nodes therefore refer to each other by index. On failure the old array and
    // its count stay as they were.
    uint8_t *tmp = static_cast<uint8_t *>(nx_realloc(*array, (*count + 1) * elem_size));
    if (!tmp)
        return NXERROR(ENOMEM);
    // Only the new element is cleared. The add functions rely on this: they set just the fields
    // whose start value is not zero.
    memset(static_cast<void *>(tmp + *count * elem_size), 0, elem_size);
    *array = tmp;
    *elem = tmp + (*count)++ * elem_size;
    return 0;
}

// A typed front for grow_array_zeroed. *elem is written only on success, so callers must test the
// result before they use it.
template <typename T> int grow(T **array, unsigned *count, T **elem)
{
    void *e;
    int ret = grow_array_zeroed(array, sizeof(T), count, &e);
    if (ret >= 0)
        *elem = static_cast<T *>(e);
    return ret;
}

// Ties a node to its scheduler and to its own place in the arrays. No thread is started here; the
// function and its argument are only kept for later.
void task_init(Scheduler *sch, SchThreadTask *task, SchNodeType type, unsigned idx,
               SchThreadFunc func, void *arg)
{
    task->owner = sch;
    task->node = SchNodeRef{static_cast<uint32_t>(type), idx, 0};
    task->thread_func = func;
    task->thread_arg = arg;
}

int gate_init(SchChokeGate *gate)
{
    int ret = pthread_mutex_init(&gate->gate_lock, nullptr);
    if (ret)
        return NXERROR(ret);
    // If the condition cannot be made, the mutex is destroyed again, so a gate that failed holds
    // nothing to release.
    ret = pthread_cond_init(&gate->gate_cond, nullptr);
    if (ret) {
        pthread_mutex_destroy(&gate->gate_lock);
        return NXERROR(ret);
    }
    return 0;
}

// Appends a copy of the reference. The list may move as it grows, so no pointer into it should be
// held across a call.
int add_dest(SchDestList *dl, SchNodeRef dst)
{
    SchNodeRef *d;
    int ret = grow(&dl->dsts, &dl->nb_dsts, &d);
    if (ret < 0)
        return ret;
    *d = dst;
    return 0;
}

// Records src as the single source of dst.
void set_source(Scheduler *sch, SchNodeRef src, SchNodeRef dst)
{
    SchNodeRef *slot = nullptr;
    // Muxers and filter graphs have one source for each stream or input, while a decoder or
    // encoder has one for the whole node. That is why idx_stream is looked at in only two of the
    // cases.
    switch (dst.type) {
    case SCH_NODE_MUXER:
        nx_assert0(dst.idx < sch->nb_mux && dst.idx_stream < sch->mux[dst.idx].nb_streams);
        slot = &sch->mux[dst.idx].streams[dst.idx_stream].src;
        break;
    case SCH_NODE_DECODER:
        nx_assert0(dst.idx < sch->nb_dec);
        slot = &sch->dec_nodes[dst.idx].src;
        break;
    case SCH_NODE_ENCODER:
        nx_assert0(dst.idx < sch->nb_enc);
        slot = &sch->enc_nodes[dst.idx].src;
        break;
    case SCH_NODE_FILTER_INPUT:
        nx_assert0(dst.idx < sch->nb_filters &&
                   dst.idx_stream < sch->filters[dst.idx].nb_inputs);
        slot = &sch->filters[dst.idx].inputs[dst.idx_stream].src;
        break;
    default:
        nx_assert0(!"Invalid destination node type?");
    }
    // New slots come zeroed, which reads as SCH_NODE_NONE. Connecting a second source to the same
    // destination stops here.
    nx_assert0(slot->type == SCH_NODE_NONE);
    *slot = src;
}

}  // namespace

// Makes a condition whose timed waits run on the monotonic clock. A caller must take its deadlines
// from CLOCK_MONOTONIC too, or they will mean another moment.
int sch_cond_init(pthread_cond_t *cond)
{
    pthread_condattr_t attr;
    int ret = pthread_condattr_init(&attr);
    if (ret)
        return NXERROR(ret);
    // A change of the wall clock must neither stall nor hurry timed waits.
    ret = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (!ret)
        ret = pthread_cond_init(cond, &attr);
    // The attributes are needed only while the condition is being made, so they are destroyed
    // whether or not that worked.
    pthread_condattr_destroy(&attr);
    return ret ? NXERROR(ret) : 0;
}

// Returns a scheduler with its locks and end condition ready, or null with everything undone.
Scheduler *scheduler_alloc(void)
{
    Scheduler *sch = static_cast<Scheduler *>(nx_mallocz(sizeof(*sch)));
    if (!sch)
        return nullptr;
    sch->klass = &kSchedulerClass;
    // This starts at 1 because each added muxer ANDs its own flag into it; from 0 it could never
    // become true.
    sch->sdp_auto_all = 1;
    sch->trailing_dts = NX_NOPTS_VALUE;

    // Counts the locks made so far, so that the code below undoes exactly those, in reverse. If
    // end_cond fails, made is 3 and all three are destroyed; if mux_start_lock fails, it is 1 and
    // only flow_lock is.
    int made = 0;
    if (!pthread_mutex_init(&sch->flow_lock, nullptr)) {
        made++;
        if (!pthread_mutex_init(&sch->mux_start_lock, nullptr)) {
            made++;
            if (!pthread_mutex_init(&sch->end_mutex, nullptr)) {
                made++;
                if (!sch_cond_init(&sch->end_cond))
                    return sch;
            }
        }
    }
    if (made > 2)
        pthread_mutex_destroy(&sch->end_mutex);
    if (made > 1)
        pthread_mutex_destroy(&sch->mux_start_lock);
    if (made > 0)
        pthread_mutex_destroy(&sch->flow_lock);
    nx_free(sch);
    return nullptr;
}

int scheduler_add_demuxer(Scheduler *sch, SchThreadFunc func, void *arg)
{
    // Taken before grow, which raises the count. The index is the node's lasting handle for later
    // calls, as its address can change when more nodes are added.
    const unsigned idx = sch->nb_demux;
    SchDemux *d;
    int ret = grow(&sch->demux, &sch->nb_demux, &d);
    if (ret < 0)
        return ret;
    d->klass = &kDemuxClass;
    task_init(sch, &d->task, SCH_NODE_DEMUXER, idx, func, arg);
    // A failure from here on leaves the node in the array and counted, with the fields not yet
    // reached still zero.
    d->fanout_packet = nx_packet_create();
    if (!d->fanout_packet)
        return NXERROR(ENOMEM);
    ret = gate_init(&d->gate);
    if (ret < 0)
        return ret;
    return idx;
}

int scheduler_add_demux_stream(Scheduler *sch, unsigned demux_idx)
{
    nx_assert0(demux_idx < sch->nb_demux);
    SchDemux *d = &sch->demux[demux_idx];
    SchDestList *ds;
    int ret = grow(&d->streams, &d->nb_streams, &ds);
    // The result is the stream's number within its demuxer, the one a SchNodeRef carries as
    // idx_stream in scheduler_connect.
    return ret < 0 ? ret : static_cast<int>(d->nb_streams - 1);
}

int scheduler_add_decoder(Scheduler *sch, SchThreadFunc func, void *arg, int send_end_ts)
{
    const unsigned idx = sch->nb_dec;
    SchDec *dec;
    int ret = grow(&sch->dec_nodes, &sch->nb_dec, &dec);
    if (ret < 0)
        return ret;
    dec->klass = &kDecClass;
    // The end times start as unknown, since the zero left by grow would be a valid timestamp.
    dec->in_end = NX_NOPTS_VALUE;
    dec->out_end = NX_NOPTS_VALUE;
    task_init(sch, &dec->task, SCH_NODE_DECODER, idx, func, arg);
    dec->fanout_frame = nx_frame_alloc();
    if (!dec->fanout_frame)
        return NXERROR(ENOMEM);
    // Every decoder has output 0 from the start. Further calls for the same decoder return 1, 2
    // and so on, and sch_validate demands a destination for each of them.
    ret = scheduler_add_decoder_output(sch, idx);
    if (ret < 0)
        return ret;
    dec->queue = thread_queue_alloc(1, 8, THREAD_QUEUE_HOLDS_PACKETS);
    if (!dec->queue)
        return NXERROR(ENOMEM);
    // The queue for end timestamps exists only on request and has room for one message. Otherwise
    // the pointer stays null.
    if (send_end_ts) {
        ret = nx_thread_message_queue_alloc(&dec->end_ts_queue, 1, sizeof(SchEndTs));
        if (ret < 0)
            return ret;
    }
    return idx;
}

int scheduler_add_decoder_output(Scheduler *sch, unsigned dec_idx)
{
    nx_assert0(dec_idx < sch->nb_dec);
    SchDec *dec = &sch->dec_nodes[dec_idx];
    SchDestList *out;
    int ret = grow(&dec->outputs, &dec->nb_outputs, &out);
    return ret < 0 ? ret : static_cast<int>(dec->nb_outputs - 1);
}

int scheduler_add_encoder(Scheduler *sch, SchThreadFunc func, void *arg, SchEncOpenFunc open_func)
{
    const unsigned idx = sch->nb_enc;
    SchEnc *enc;
    int ret = grow(&sch->enc_nodes, &sch->nb_enc, &enc);
    if (ret < 0)
        return ret;
    enc->klass = &kEncClass;
    enc->open_func = open_func;
    // Zero is a valid queue and stream number, so -1 marks an encoder outside any sync queue.
    // scheduler_encoder_use_sync_queue replaces both values.
    enc->sq_idx[0] = enc->sq_idx[1] = -1;
    task_init(sch, &enc->task, SCH_NODE_ENCODER, idx, func, arg);
    enc->fanout_packet = nx_packet_create();
    if (!enc->fanout_packet)
        return NXERROR(ENOMEM);
    enc->queue = thread_queue_alloc(1, 2, THREAD_QUEUE_HOLDS_FRAMES);
    if (!enc->queue)
        return NXERROR(ENOMEM);
    return idx;
}

int scheduler_add_filter_graph(Scheduler *sch, unsigned nb_inputs, unsigned nb_outputs,
                               SchThreadFunc func, void *arg)
{
    const unsigned idx = sch->nb_filters;
    SchFilterGraph *fg;
    int ret = grow(&sch->filters, &sch->nb_filters, &fg);
    if (ret < 0)
        return ret;
    fg->klass = &kFilterClass;
    // The inputs and outputs of a graph share its index, so the task of the whole graph is
    // registered under the input type.
    task_init(sch, &fg->task, SCH_NODE_FILTER_INPUT, idx, func, arg);
    if (nb_inputs) {
        fg->inputs = static_cast<SchFilterInput *>(nx_calloc(nb_inputs, sizeof(*fg->inputs)));
        if (!fg->inputs)
            return NXERROR(ENOMEM);
        // The count is set only once its array exists, so after a failed allocation no loop over
        // the inputs runs into a null pointer.
        fg->nb_inputs = nb_inputs;
    }
    if (nb_outputs) {
        fg->outputs = static_cast<SchFilterOutput *>(nx_calloc(nb_outputs, sizeof(*fg->outputs)));
        if (!fg->outputs)
            return NXERROR(ENOMEM);
        fg->nb_outputs = nb_outputs;
    }
    ret = gate_init(&fg->gate);
    if (ret < 0)
        return ret;
    // The queue has one stream more than the graph has inputs, so a graph without inputs still
    // gets a queue with one stream.
    fg->queue = thread_queue_alloc(nb_inputs + 1, 2, THREAD_QUEUE_HOLDS_FRAMES);
    if (!fg->queue)
        return NXERROR(ENOMEM);
    return idx;
}

// No packet queue is made here, because its size depends on the number of streams, which are added
// later. sch_validate allocates it once they are all known.
int scheduler_add_muxer(Scheduler *sch, SchThreadFunc func, SchMuxInitFunc init_cb, void *arg,
                        int sdp_auto, unsigned queue_capacity)
{
    const unsigned idx = sch->nb_mux;
    SchMux *mux;
    int ret = grow(&sch->mux, &sch->nb_mux, &mux);
    if (ret < 0)
        return ret;
    mux->klass = &kMuxClass;
    mux->init_cb = init_cb;
    mux->queue_capacity = queue_capacity;
    task_init(sch, &mux->task, SCH_NODE_MUXER, idx, func, arg);
    // The flag stays 1 only while every muxer added so far passed a nonzero value. The double
    // negation matters for the bitwise AND: a plain 2 would turn 1 into 0.
    sch->sdp_auto_all &= !!sdp_auto;
    return idx;
}

int scheduler_add_mux_stream(Scheduler *sch, unsigned mux_idx)
{
    nx_assert0(mux_idx < sch->nb_mux);
    SchMux *mux = &sch->mux[mux_idx];
    SchMuxInput *ms;
    int ret = grow(&mux->streams, &mux->nb_streams, &ms);
    if (ret < 0)
        return ret;
    // The queue holds packet pointers, not packets, and starts with room for eight.
    ms->prequeue = nx_fifo_alloc(8, sizeof(NXPacket *), 0);
    if (!ms->prequeue)
        return NXERROR(ENOMEM);
    ms->latest_dts = NX_NOPTS_VALUE;
    ms->muxed_dts = NX_NOPTS_VALUE;
    ms->trail_pos = kTrailOut;
    ret = trail_reserve(sch);
    if (ret < 0)
        return ret;
    return mux->nb_streams - 1;
}

void scheduler_mux_stream_limits(Scheduler *sch, unsigned mux_idx, unsigned stream_idx,
                                 size_t byte_threshold, int max_packets)
{
    nx_assert0(mux_idx < sch->nb_mux);
    SchMux *mux = &sch->mux[mux_idx];
    nx_assert0(stream_idx < mux->nb_streams);
    mux->streams[stream_idx].prequeue_byte_threshold = byte_threshold;
    mux->streams[stream_idx].prequeue_max_packets = max_packets;
}

// Called once for each stream of a muxer. The call that makes the last one ready also starts the
// muxer if the scheduler is running, and returns the result of that start.
int scheduler_mux_stream_ready(Scheduler *sch, unsigned mux_idx, unsigned stream_idx)
{
    nx_assert0(mux_idx < sch->nb_mux);
    SchMux *mux = &sch->mux[mux_idx];
    nx_assert0(stream_idx < mux->nb_streams);
    int ret = 0;

    // The lock makes counting and comparing one step: when two streams become ready at the same
    // moment, only one caller sees the full count and the muxer is started once.
    pthread_mutex_lock(&sch->mux_start_lock);
    nx_assert0(mux->nb_streams_ready < mux->nb_streams);
    // With three streams the first two calls only raise the count to 1 and 2, and the third starts
    // the muxer. Before SCH_STATE_RUNNING even the last call just counts.
    if (++mux->nb_streams_ready == mux->nb_streams && sch->state == SCH_STATE_RUNNING)
        ret = mux_init_and_start(sch, mux_idx);
    pthread_mutex_unlock(&sch->mux_start_lock);
    return ret;
}

int scheduler_mux_sub_heartbeat(Scheduler *sch, unsigned mux_idx, unsigned stream_idx,
                                unsigned dec_idx)
{
    nx_assert0(mux_idx < sch->nb_mux);
    SchMux *mux = &sch->mux[mux_idx];
    nx_assert0(stream_idx < mux->nb_streams);
    nx_assert0(dec_idx < sch->nb_dec);
    SchMuxInput *ms = &mux->streams[stream_idx];

    // The decoder is kept by index, since its node can move when further decoders are added.
    unsigned *d;
    int ret = grow(&ms->heartbeat_decs, &ms->nb_heartbeat_decs, &d);
    if (ret < 0)
        return ret;
    *d = dec_idx;
    // One packet serves all heartbeat streams of the muxer and is made with the first
    // registration.
    if (!mux->heartbeat_packet) {
        mux->heartbeat_packet = nx_packet_create();
        if (!mux->heartbeat_packet)
            return NXERROR(ENOMEM);
    }
    return 0;
}

int scheduler_add_encoder_sync_queue(Scheduler *sch, int64_t buffer_duration_us, void *log_ctx)
{
    const unsigned idx = sch->nb_sq_enc;
    SchEncSyncQueue *sq;
    int ret = grow(&sch->enc_sync_queues, &sch->nb_sq_enc, &sq);
    if (ret < 0)
        return ret;
    // The lock first: a queue with sq set always has an initialised lock.
    ret = pthread_mutex_init(&sq->lock, nullptr);
    if (ret)
        return NXERROR(ret);
    sq->sq = sync_queue_alloc(SYNC_QUEUE_FRAMES, buffer_duration_us, log_ctx);
    if (!sq->sq) {
        // With sq unset nobody could tell that the lock exists, so it is destroyed here. When the
        // frame below fails, sq is already set and the lock stays with it.
        pthread_mutex_destroy(&sq->lock);
        return NXERROR(ENOMEM);
    }
    sq->out_frame = nx_frame_alloc();
    if (!sq->out_frame)
        return NXERROR(ENOMEM);
    return idx;
}

int scheduler_encoder_use_sync_queue(Scheduler *sch, unsigned sq_idx, unsigned enc_idx,
                                     int limiting, int64_t max_frames)
{
    nx_assert0(sq_idx < sch->nb_sq_enc);
    nx_assert0(enc_idx < sch->nb_enc);
    SchEncSyncQueue *sq = &sch->enc_sync_queues[sq_idx];
    SchEnc *enc = &sch->enc_nodes[enc_idx];

    unsigned *e;
    int ret = grow(&sq->enc_list, &sq->nb_enc_list, &e);
    if (ret < 0)
        return ret;
    *e = enc_idx;

    // A result that is not negative is the encoder's stream number inside the sync queue. It is
    // kept beside the queue's own index and is also what the frame limit is set on.
    ret = sync_queue_add_stream(sq->sq, limiting);
    if (ret < 0)
        return ret;
    enc->sq_idx[0] = sq_idx;
    enc->sq_idx[1] = ret;
    // INT64_MAX stands for no limit and leaves the stream as it is.
    if (max_frames != INT64_MAX)
        sync_queue_limit_stream_frames(sq->sq, ret, max_frames);
    return 0;
}

// Records a connection at both ends: in the source's list of destinations and as the single source
// of the destination. Both nodes, and the streams or outputs named, must have been added before. A
// pairing that the node types do not allow fails an assertion.
int scheduler_connect(Scheduler *sch, SchNodeRef src, SchNodeRef dst)
{
    int ret = 0;
    switch (src.type) {
    case SCH_NODE_DEMUXER: {
        nx_assert0(src.idx < sch->nb_demux && src.idx_stream < sch->demux[src.idx].nb_streams);
        nx_assert0(dst.type == SCH_NODE_MUXER || dst.type == SCH_NODE_DECODER);
        SchDemux *d = &sch->demux[src.idx];
        SchDestList *ds = &d->streams[src.idx_stream];
        // Decoder destinations are also listed for the demuxer as a whole, by stream and by
        // position in that stream's list. The position is read before add_dest appends: for stream
        // 2 with one destination so far, the entry is {2, 1}.
        if (dst.type != SCH_NODE_MUXER) {
            SchFlowDest *fd;
            ret = grow(&d->flow_dsts, &d->nb_flow_dsts, &fd);
            if (ret < 0)
                return ret;
            *fd = SchFlowDest{src.idx_stream, ds->nb_dsts};
        }
        ret = add_dest(ds, dst);
        // Without its destination the entry just added would point past the end of the stream's
        // list, so it is taken back.
        if (ret < 0 && dst.type != SCH_NODE_MUXER)
            d->nb_flow_dsts--;
        break;
    }
    case SCH_NODE_DECODER: {
        nx_assert0(src.idx < sch->nb_dec &&
                   src.idx_stream < sch->dec_nodes[src.idx].nb_outputs);
        nx_assert0(dst.type == SCH_NODE_ENCODER || dst.type == SCH_NODE_FILTER_INPUT);
        ret = add_dest(&sch->dec_nodes[src.idx].outputs[src.idx_stream], dst);
        break;
    }
    case SCH_NODE_FILTER_OUTPUT: {
        nx_assert0(src.idx < sch->nb_filters &&
                   src.idx_stream < sch->filters[src.idx].nb_outputs);
        nx_assert0(dst.type == SCH_NODE_ENCODER || dst.type == SCH_NODE_FILTER_INPUT);
        SchFilterOutput *out = &sch->filters[src.idx].outputs[src.idx_stream];
        // A filter output feeds exactly one destination, unlike the outputs of demuxers, decoders
        // and encoders, which keep growing lists.
        nx_assert0(out->dst.type == SCH_NODE_NONE);
        out->dst = dst;
        break;
    }
    case SCH_NODE_ENCODER: {
        nx_assert0(src.idx < sch->nb_enc);
        nx_assert0(dst.type == SCH_NODE_MUXER || dst.type == SCH_NODE_DECODER);
        SchEnc *enc = &sch->enc_nodes[src.idx];
        SchNodeRef *d;
        ret = grow(&enc->dsts, &enc->nb_dsts, &d);
        if (ret >= 0)
            *d = dst;
        break;
    }
    default:
        nx_assert0(!"Invalid source node type?");
    }
    if (ret < 0)
        return ret;
    // This comes after the source's side has succeeded, so a failed connection leaves the
    // destination free to be connected again.
    set_source(sch, src, dst);
    sch->trail_stale = 1;
    return 0;
}

int scheduler_set_sdp_name(Scheduler *sch, const char *name)
{
    // The copy is made before the old name is freed. If memory runs out the old name remains, and
    // passing the stored name itself also works.
    char *copy = nx_strdup(name);
    if (!copy)
        return NXERROR(ENOMEM);
    nx_free(sch->sdp_file_name);
    sch->sdp_file_name = copy;
    return 0;
}

// Releases what a finished graph holds but keeps its place in the array, so the indices of the
// other graphs stay valid. Its thread must have ended, as its queue and its arrays go away here.
void filter_graph_task_free(Scheduler *sch, unsigned fg_idx)
{
    nx_assert0(fg_idx < sch->nb_filters);
    SchFilterGraph *fg = &sch->filters[fg_idx];
    nx_assert0(!fg->task.thread_running);
    fg->task = SchThreadTask{};
    thread_queue_free(&fg->queue);
    nx_freep(&fg->inputs);
    // Cleared together with the array, so that loops over the inputs find none instead of a null
    // pointer.
    fg->nb_inputs = 0;
    nx_freep(&fg->outputs);
    fg->nb_outputs = 0;
    fg->thread_exited = 1;
}

namespace {

int alloc_dst_done(SchDestList *dl)
{
    nx_freep(&dl->dst_done);
    // One zeroed flag for each destination. An empty list still asks for one byte, because a
    // zero-sized allocation may return null and would pass for a lack of memory.
    dl->dst_done = static_cast<uint8_t *>(nx_calloc(dl->nb_dsts ? dl->nb_dsts : 1, 1));
    return dl->dst_done ? 0 : NXERROR(ENOMEM);
}

// Moves the destination lists of a demuxer's streams into one block: a
// file of many tracks reads another stream's for every packet.
int pack_demux_dests(SchDemux *d)
{
    // This cannot stay 0: sch_validate has refused streams without a destination, and calls this
    // only for demuxers that have streams.
    size_t total = 0;
    for (unsigned j = 0; j < d->nb_streams; j++)
        total += d->streams[j].nb_dsts;
    // The references of all streams come first and the flag bytes after them, as the start of the
    // block is aligned for references and bytes need no alignment. Two streams with 2 and 3
    // destinations give five references followed by five flags, and the second stream's parts
    // begin at index 2 of each.
    auto *block = static_cast<uint8_t *>(nx_mallocz(total * (sizeof(SchNodeRef) + 1)));
    if (!block)
        return NXERROR(ENOMEM);
    auto *refs = reinterpret_cast<SchNodeRef *>(block);
    uint8_t *done = block + total * sizeof(SchNodeRef);
    for (unsigned j = 0; j < d->nb_streams; j++) {
        SchDestList *ds = &d->streams[j];
        memcpy(refs, ds->dsts, ds->nb_dsts * sizeof(*refs));
        memcpy(done, ds->dst_done, ds->nb_dsts);
        nx_freep(&ds->dsts);
        nx_freep(&ds->dst_done);
        // From here the lists are slices of the block. They must not be grown or freed one by one;
        // the block is released as a whole through dst_block.
        ds->dsts = refs;
        ds->dst_done = done;
        refs += ds->nb_dsts;
        done += ds->nb_dsts;
    }
    nx_free(d->dst_block);
    d->dst_block = block;
    return 0;
}

// Depth-first search over the filter graphs, following every input up
// through decoders and encoders to the graph output that feeds it.
int check_cycles(Scheduler *sch)
{
    // A place in the walk: a graph and the next of its inputs to follow.
    struct Pos {
        unsigned graph;
        unsigned next_input;
    };
    uint8_t *mark = static_cast<uint8_t *>(nx_malloc(sch->nb_filters));
    Pos *stack = static_cast<Pos *>(nx_malloc_array(sch->nb_filters, sizeof(Pos)));
    int ret = 0;
    if (!mark || !stack) {
        ret = NXERROR(ENOMEM);
        goto end;
    }

    for (unsigned root = 0; root < sch->nb_filters && !ret; root++) {
        // The marks are 0 for a graph not reached from this root, 1 for one on the path being
        // followed and 2 for one whose inputs are all done.
        memset(mark, 0, sch->nb_filters);
        unsigned depth = 0;
        Pos cur = {root, 0};
        mark[root] = 1;
        for (;;) {
            const SchFilterGraph *fg = &sch->filters[cur.graph];
            // All inputs of this graph have been followed. The walk goes back to the graph that
            // led here, or ends if this was the root.
            if (cur.next_input >= fg->nb_inputs) {
                mark[cur.graph] = 2;
                if (!depth)
                    break;
                cur = stack[--depth];
                continue;
            }
            // The input number is advanced before cur is saved on the stack, so the walk resumes
            // at the next input when it comes back.
            SchNodeRef src = fg->inputs[cur.next_input++].src;
            // Decoders and encoders have a single source, so they need no place on the stack. An
            // input fed by a decoder that reads an encoder's output leads to the graph feeding
            // that encoder.
            while (src.type == SCH_NODE_DECODER || src.type == SCH_NODE_ENCODER)
                src = src.type == SCH_NODE_DECODER ? sch->dec_nodes[src.idx].src
                                                   : sch->enc_nodes[src.idx].src;
            // A demuxer has no inputs, so this branch ends without a cycle.
            if (src.type == SCH_NODE_DEMUXER)
                continue;
            nx_assert0(src.type == SCH_NODE_FILTER_OUTPUT && "Invalid source node type?");
            // Meeting a graph that is still on the path closes a cycle. If graph 0 reads from
            // graph 1 and graph 1 from graph 0, the walk from 0 marks both with 1 and then finds 0
            // again. A graph that feeds itself is caught at its first step.
            if (mark[src.idx] == 1) {
                nx_log(&sch->filters[root], NX_LOG_ERROR, "Transcoding graph has a cycle\n");
                ret = NXERROR(EINVAL);
                break;
            }
            // The path holds each graph at most once, so a stack with one place for each graph is
            // deep enough.
            nx_assert0(depth < sch->nb_filters);
            stack[depth++] = cur;
            cur = Pos{src.idx, 0};
            mark[cur.graph] = 1;
        }
    }

end:
    nx_free(mark);
    nx_free(stack);
    return ret;
}

}  // namespace

// Checks that every node is connected, makes the memory that depends on the final number of
// connections and moves the scheduler to the running state. It has to follow all add and connect
// calls. On an error the state is left unchanged.
int sch_validate(Scheduler *sch)
{
    int ret;

    for (unsigned i = 0; i < sch->nb_demux; i++) {
        SchDemux *d = &sch->demux[i];
        for (unsigned j = 0; j < d->nb_streams; j++) {
            if (!d->streams[j].nb_dsts) {
                nx_log(d, NX_LOG_ERROR, "Demuxer stream %u not connected to any sink\n", j);
                return NXERROR(EINVAL);
            }
            // The flags can be sized only now that the number of destinations is final.
            if ((ret = alloc_dst_done(&d->streams[j])) < 0)
                return ret;
        }
    }

    for (unsigned i = 0; i < sch->nb_dec; i++) {
        SchDec *dec = &sch->dec_nodes[i];
        if (dec->src.type == SCH_NODE_NONE) {
            nx_log(dec, NX_LOG_ERROR, "Decoder not connected to a source\n");
            return NXERROR(EINVAL);
        }
        for (unsigned j = 0; j < dec->nb_outputs; j++) {
            if (!dec->outputs[j].nb_dsts) {
                nx_log(dec, NX_LOG_ERROR, "Decoder output %u not connected to any sink\n", j);
                return NXERROR(EINVAL);
            }
            if ((ret = alloc_dst_done(&dec->outputs[j])) < 0)
                return ret;
        }
    }

    for (unsigned i = 0; i < sch->nb_enc; i++) {
        SchEnc *enc = &sch->enc_nodes[i];
        if (enc->src.type == SCH_NODE_NONE) {
            nx_log(enc, NX_LOG_ERROR, "Encoder not connected to a source\n");
            return NXERROR(EINVAL);
        }
        if (!enc->nb_dsts) {
            nx_log(enc, NX_LOG_ERROR, "Encoder not connected to any sink\n");
            return NXERROR(EINVAL);
        }
        // Flags left by an earlier attempt that failed further on are released before new ones are
        // made.
        nx_freep(&enc->dst_done);
        enc->dst_done = static_cast<uint8_t *>(nx_calloc(enc->nb_dsts, 1));
        if (!enc->dst_done)
            return NXERROR(ENOMEM);
    }

    for (unsigned i = 0; i < sch->nb_mux; i++) {
        SchMux *mux = &sch->mux[i];
        for (unsigned j = 0; j < mux->nb_streams; j++) {
            if (mux->streams[j].src.type == SCH_NODE_NONE) {
                nx_log(mux, NX_LOG_ERROR, "Muxer stream #%u not connected to a source\n", j);
                return NXERROR(EINVAL);
            }
        }
        thread_queue_free(&mux->queue);
        // Packets come fast and small in a stream copy: a longer queue,
        // bounded in bytes unless its length was asked for, lets them go
        // over in batches rather than waking the muxer for each.
        mux->queue = thread_queue_alloc(mux->nb_streams,
                                        mux->queue_capacity ? mux->queue_capacity : kMuxQueuePackets,
                                        THREAD_QUEUE_HOLDS_PACKETS);
        if (!mux->queue)
            return NXERROR(ENOMEM);
        thread_queue_set_batched(mux->queue, 1, mux->queue_capacity ? 0 : kMuxQueueBytes);
    }

    for (unsigned i = 0; i < sch->nb_filters; i++) {
        SchFilterGraph *fg = &sch->filters[i];
        // A graph needs every input fed and every output taken; one loose end is enough to refuse
        // the whole set-up.
        for (unsigned j = 0; j < fg->nb_inputs; j++) {
            if (fg->inputs[j].src.type == SCH_NODE_NONE) {
                nx_log(fg, NX_LOG_ERROR, "Filtergraph input %u not connected to a source\n", j);
                return NXERROR(EINVAL);
            }
        }
        for (unsigned j = 0; j < fg->nb_outputs; j++) {
            if (fg->outputs[j].dst.type == SCH_NODE_NONE) {
                nx_log(fg, NX_LOG_ERROR, "Filtergraph %u output %u not connected to a sink\n", i,
                       j);
                return NXERROR(EINVAL);
            }
        }
    }

    // This runs after the source checks above, because the walk follows the src fields and expects
    // none to be empty. Without filter graphs it is skipped, which also avoids allocations of size
    // zero.
    if (sch->nb_filters && (ret = check_cycles(sch)) < 0)
        return ret;

    // The graph is complete: no connection changes the lists from here on.
    for (unsigned i = 0; i < sch->nb_demux; i++)
        if (sch->demux[i].nb_streams && (ret = pack_demux_dests(&sch->demux[i])) < 0)
            return ret;

    // A second successful call would stop here. Once the state is set, scheduler_mux_stream_ready
    // starts a muxer itself as soon as its last stream is ready.
    nx_assert0(sch->state == SCH_STATE_UNINIT);
    sch->state = SCH_STATE_RUNNING;
    return 0;
}
