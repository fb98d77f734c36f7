// Records of the scheduler, shared by its graph, task and data-path files.
//
// Lock order (a lock may only be taken while holding those above it in
// the same chain):
//   flow_lock -> a gate_lock -> a thread-queue lock
//   mux_start_lock -> a thread-queue lock
//   an encoder sync queue's lock -> a thread-queue lock
// end_mutex is always taken alone. flow_lock is never taken while
// mux_start_lock or a sync-queue lock is held.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "krtools/korvid_sched.h"
#include "libnxutil/rational.h"

struct NXClass;
struct NXFifo;
struct NXThreadMessageQueue;
struct SyncQueue;
struct ThreadQueue;
struct ThreadQueueRun;

struct SchThreadTask {
    // Null: the task is never started.
    Scheduler *owner;
    SchNodeRef node;
    SchThreadFunc thread_func;
    void *thread_arg;
    pthread_t thread;
    int thread_running;
    // Set by the main thread when it stopped waiting for the thread after a
    // signal; the thread is then left running until the process exits.
    int abandoned;
};

struct SchChokeGate {
    pthread_mutex_t gate_lock;
    pthread_cond_t gate_cond;
    // Written under gate_lock, read without it as a fast path.
    std::atomic<int> choked;
    // Used only inside one flow-control pass.
    int was_choked;
    int will_choke;
};

struct SchDestList {
    SchNodeRef *dsts;
    uint8_t *dst_done;
    unsigned nb_dsts;
};

// A destination is ended once, by whichever thread claims it first: the
// stage sending to it, or the main thread ending a stage it left running at
// a stop. Every look at a dst_done flag and every claim of one goes through
// these two.
inline bool dst_ended(uint8_t *done) { return std::atomic_ref<uint8_t>(*done).load(); }
inline bool dst_claim(uint8_t *done) { return !std::atomic_ref<uint8_t>(*done).exchange(1); }

// A destination of a demuxer stream other than a muxer: what a flow-control
// pass that lets the demuxer run must reach beyond it.
struct SchFlowDest {
    unsigned stream;
    unsigned dst;
};

struct SchDemux {
    const NXClass *klass;
    SchDestList *streams;
    unsigned nb_streams;
    SchFlowDest *flow_dsts;
    unsigned nb_flow_dsts;
    SchThreadTask task;
    SchChokeGate gate;
    NXPacket *fanout_packet;
    int thread_exited;
    // Every stream's destinations and their ends, one block stream after
    // stream (read for every packet: packed, they share lines), once the
    // graph is complete; null before.
    void *dst_block;
    // Per muxer, the demuxer thread's packets not yet handed over (null
    // while its packets go over one at a time): touched by its own thread
    // alone, which hands them over before it may wait.
    ThreadQueueRun **mux_runs;
};

struct SchMuxInput {
    SchNodeRef src;
    unsigned *heartbeat_decs;
    unsigned nb_heartbeat_decs;
    // Packet pointers held until the muxer runs; null marks end of stream.
    NXFifo *prequeue;
    int prequeue_max_packets;
    size_t prequeue_bytes;
    size_t prequeue_byte_threshold;
    int eof_before_start;
    // Where flow control sees the stream (the key of the trailing order):
    // the end of what was muxed for a copy, of what its encoder was given
    // for an encoded stream, whose pictures an encoder holds a while.
    int64_t latest_dts;
    // The end of what was muxed: the time a progress line shows.
    int64_t muxed_dts;
    int source_done;
    // Where the stream stands among the trailing order (see SchTrailGroup);
    // trail_pos is kTrailOut while it is not in its group's heap.
    unsigned trail_group;
    unsigned trail_pos;
};

constexpr unsigned kTrailOut = ~0u;

// A muxer stream's times and end, and the count of streams still fed: the
// one stream still fed moves its times on without flow_lock (see
// mux_stream_update), so these are set, and read by other threads, as
// atomics.
template <typename T>
T relaxed_load(const T &v)
{
    return std::atomic_ref<T>(const_cast<T &>(v)).load(std::memory_order_relaxed);
}
template <typename T>
void relaxed_store(T &v, T x)
{
    std::atomic_ref<T>(v).store(x, std::memory_order_relaxed);
}

// The muxer streams fed from one source (a demuxer or a filter graph's
// outputs, through any encoders and decoders between), those still fed
// kept as a heap on their latest DTS in trail_heap[begin, begin + size):
// a flow-control pass reads the trailing DTS, and whether the source must
// run, off the heap's top, however many streams the source feeds.
struct SchTrailGroup {
    SchNodeRef src;
    unsigned begin;
    unsigned size;
};

struct SchMux {
    const NXClass *klass;
    SchMuxInput *streams;
    unsigned nb_streams;
    unsigned nb_streams_ready;
    SchMuxInitFunc init_cb;
    SchThreadTask task;
    std::atomic<int> running;
    ThreadQueue *queue;
    unsigned queue_capacity;
    NXPacket *heartbeat_packet;
};

struct SchDec {
    const NXClass *klass;
    SchNodeRef src;
    SchDestList *outputs;
    unsigned nb_outputs;
    SchThreadTask task;
    ThreadQueue *queue;
    NXThreadMessageQueue *end_ts_queue;
    int end_ts_pending;
    NXFrame *fanout_frame;
    // The end of the last packet sent in and of the last frame out, in
    // microseconds (NX_NOPTS_VALUE before one): how far the input is read
    // ahead of the pictures a decoder (its threads, its queue) still holds.
    std::atomic<int64_t> in_end;
    std::atomic<int64_t> out_end;
};

struct SchEnc {
    const NXClass *klass;
    SchNodeRef src;
    SchNodeRef *dsts;
    uint8_t *dst_done;
    unsigned nb_dsts;
    // Sync queue index and this encoder's stream in it; -1 when none.
    int sq_idx[2];
    SchEncOpenFunc open_func;
    int is_open;
    SchThreadTask task;
    ThreadQueue *queue;
    int input_closed;
    NXPacket *fanout_packet;
};

struct SchFilterInput {
    SchNodeRef src;
    int send_done;
    int recv_done;
};

struct SchFilterOutput {
    SchNodeRef dst;
};

struct SchFilterGraph {
    const NXClass *klass;
    SchFilterInput *inputs;
    unsigned nb_inputs;
    unsigned nb_inputs_send_done;
    unsigned nb_inputs_recv_done;
    SchFilterOutput *outputs;
    unsigned nb_outputs;
    SchThreadTask task;
    // nb_inputs + 1 streams: the last one carries filter commands.
    ThreadQueue *queue;
    SchChokeGate gate;
    // nb_inputs: the graph wants no input and runs on its own sources.
    unsigned wanted_input;
    int thread_exited;
};

struct SchEncSyncQueue {
    SyncQueue *sq;
    NXFrame *out_frame;
    pthread_mutex_t lock;
    unsigned *enc_list;
    unsigned nb_enc_list;
};

struct Scheduler {
    const NXClass *klass;

    SchDemux *demux;
    unsigned nb_demux;

    SchMux *mux;
    unsigned nb_mux;
    unsigned nb_mux_initialised;
    pthread_mutex_t mux_start_lock;

    unsigned nb_mux_done;
    int any_task_failed;
    pthread_mutex_t end_mutex;
    pthread_cond_t end_cond;

    SchDec *dec_nodes;
    unsigned nb_dec;

    SchEnc *enc_nodes;
    unsigned nb_enc;

    SchEncSyncQueue *enc_sync_queues;
    unsigned nb_sq_enc;

    SchFilterGraph *filters;
    unsigned nb_filters;

    char *sdp_file_name;
    int sdp_auto_all;

    int state;
    std::atomic<int> terminating;
    // Some thread was left running at stop (see task_stop); a thread that
    // returns late then touches nothing the main thread may be using.
    std::atomic<int> abandoned;
    // Stop waits for the threads a bounded time (after a signal).
    int stop_bounded;

    pthread_mutex_t flow_lock;

    std::atomic<int64_t> trailing_dts;
    // Muxer streams still fed at the last flow-control pass, and the passes
    // made (a statistic for the tests); under flow_lock.
    unsigned live_mux_streams;
    uint64_t choke_passes;

    // The trailing order of the muxer streams, under flow_lock: a slot of
    // trail_heap and of trail_groups for every muxer stream, rebuilt from
    // the graph at the first pass after a connection (trail_stale).
    SchMuxInput **trail_heap;
    SchTrailGroup *trail_groups;
    unsigned trail_slots;
    unsigned nb_trail_groups;
    int trail_stale;
    // Groups, heap places and destinations a pass or a time's update
    // visited (a statistic for the tests); under flow_lock.
    uint64_t flow_visits;
};

// The end timestamp a decoder reports after a flush.
struct SchEndTs {
    int64_t ts;
    NXRational tb;
};

// Condition variables whose timed waits follow the monotonic clock.
int sch_cond_init(pthread_cond_t *cond);

int mux_init_and_start(Scheduler *sch, unsigned mux_idx);
int task_start_thread(SchThreadTask *task);
int task_finished(Scheduler *sch, SchNodeRef node);

// run: the sending demuxer thread's run for this muxer, or null.
int mux_send_packet(Scheduler *sch, unsigned mux_idx, unsigned stream_idx, NXPacket *pkt,
                    ThreadQueueRun *run = nullptr);
// Hands over the runs of a demuxer where the calling thread is its own.
void demux_own_runs_flush(Scheduler *sch, unsigned demux_idx);
int mux_flush_prequeue(Scheduler *sch, unsigned mux_idx);
int encoder_send_via_sync_queue(Scheduler *sch, unsigned enc_idx, NXFrame *frame);
// Ends one filter-graph input from the sending side; takes flow_lock.
void filter_input_eos(Scheduler *sch, unsigned fg_idx, unsigned in_idx);
// Room in the trailing order for one more muxer stream; 0 or -12.
int trail_reserve(Scheduler *sch);
// Rebuilds the trailing order from the graph where a connection changed it.
void trail_refresh(Scheduler *sch);
// Puts a muxer stream whose latest DTS (before: the one it had) or end
// changed back in order.
void trail_update(Scheduler *sch, SchMuxInput *ms, int64_t before);
// The least end muxed over the muxer streams still fed; takes flow_lock.
int64_t mux_trailing_dts(Scheduler *sch);
// Runs a flow-control pass; flow_lock must be held, terminating clear.
void choke_update(Scheduler *sch);
// Takes flow_lock and runs a pass unless the scheduler is terminating.
void choke_update_locked_pass(Scheduler *sch);
void demux_choke_queues(Scheduler *sch, unsigned demux_idx, int choked);
// Checks the graph before the start; 0, -22 with a message, or -12.
int sch_validate(Scheduler *sch);
