// The transcoder's scheduler: the graph of demuxer, decoder, filter-graph,
// encoder and muxer nodes, one thread per node, the queues on every edge,
// and flow control that keeps all output streams close together in time.
#pragma once

#include <cstddef>
#include <cstdint>

struct NXFrame;
struct NXPacket;
struct Scheduler;

enum SchNodeType {
    SCH_NODE_NONE = 0,
    SCH_NODE_DEMUXER = 1,
    SCH_NODE_MUXER = 2,
    SCH_NODE_DECODER = 3,
    SCH_NODE_ENCODER = 4,
    SCH_NODE_FILTER_INPUT = 5,
    SCH_NODE_FILTER_OUTPUT = 6,
};

// A node, or a stream, output or input inside a node.
struct SchNodeRef {
    uint32_t type;
    uint32_t idx;
    uint32_t idx_stream;
};

enum SchState {
    SCH_STATE_UNINIT = 0,
    SCH_STATE_RUNNING = 1,
    SCH_STATE_STOPPED = 2,
};

// A muxer stream whose latest DTS is less than this ahead of the trailing
// DTS keeps its sources running.
#define SCHEDULE_TOLERANCE_US 100000

// Demuxer send flag: muxer destinations get end of stream, not the packet.
#define DEMUX_FLAG_COPY_EOF (1 << 0)

typedef int (*SchThreadFunc)(void *arg);
// Opens an encoder on its first frame: negative error, 0, or the fixed
// audio frame size the encoder needs.
typedef int (*SchEncOpenFunc)(void *arg, const NXFrame *frame);
typedef int (*SchMuxInitFunc)(void *arg);

Scheduler *scheduler_alloc(void);
void scheduler_free(Scheduler **psch);

int scheduler_add_demuxer(Scheduler *sch, SchThreadFunc func, void *arg);
int scheduler_add_demux_stream(Scheduler *sch, unsigned demux_idx);
int scheduler_add_decoder(Scheduler *sch, SchThreadFunc func, void *arg, int send_end_ts);
int scheduler_add_decoder_output(Scheduler *sch, unsigned dec_idx);
int scheduler_add_encoder(Scheduler *sch, SchThreadFunc func, void *arg, SchEncOpenFunc open_func);
int scheduler_add_filter_graph(Scheduler *sch, unsigned nb_inputs, unsigned nb_outputs,
                               SchThreadFunc func, void *arg);
int scheduler_add_muxer(Scheduler *sch, SchThreadFunc func, SchMuxInitFunc init_cb, void *arg,
                        int sdp_auto, unsigned queue_capacity);
int scheduler_add_mux_stream(Scheduler *sch, unsigned mux_idx);
void scheduler_mux_stream_limits(Scheduler *sch, unsigned mux_idx, unsigned stream_idx,
                                 size_t byte_threshold, int max_packets);
int scheduler_mux_stream_ready(Scheduler *sch, unsigned mux_idx, unsigned stream_idx);
int scheduler_mux_sub_heartbeat(Scheduler *sch, unsigned mux_idx, unsigned stream_idx,
                                unsigned dec_idx);
int scheduler_add_encoder_sync_queue(Scheduler *sch, int64_t buffer_duration_us, void *log_ctx);
int scheduler_encoder_use_sync_queue(Scheduler *sch, unsigned sq_idx, unsigned enc_idx,
                                     int limiting, int64_t max_frames);
int scheduler_connect(Scheduler *sch, SchNodeRef src, SchNodeRef dst);
int scheduler_set_sdp_name(Scheduler *sch, const char *name);
// Empties a filter-graph node whose thread never ran, so that it is never
// started, stopped or scheduled.
void filter_graph_task_free(Scheduler *sch, unsigned fg_idx);

int scheduler_start(Scheduler *sch);
// 1 when the run should end (every muxer finished, or a task failed),
// else 0 after the timeout; *trailing_dts gets the trailing DTS.
int scheduler_wait(Scheduler *sch, int64_t timeout_us, int64_t *trailing_dts);
int scheduler_stop(Scheduler *sch, int64_t *trailing_dts);
// Makes the next scheduler_stop wait for each thread a bounded time, so a
// signal ends the run even while a thread is blocked inside a library call.
void scheduler_bound_stop(Scheduler *sch);
// 1 when a task other than a muxer failed (a muxer's failure ends its own
// output only).
int scheduler_task_failed(Scheduler *sch);
// 1 when scheduler_stop left a thread running: nothing that thread may use
// (the scheduler, the codec and format contexts) may then be freed.
int scheduler_left_running(const Scheduler *sch);
// 1 when that thread is the muxer's of mux_idx: its output file is still
// in use.
int scheduler_mux_left_running(const Scheduler *sch, unsigned mux_idx);

// Node-side operations, each called from the node's own thread.
int scheduler_demux_send(Scheduler *sch, unsigned demux_idx, NXPacket *pkt, unsigned flags);
// From a demuxer's own thread, before its first packet: its packets for the
// muxers go over a few at a time. Every wait of the thread must then come
// after scheduler_demux_may_wait (the reads of its input's I/O layer call
// scheduler_thread_may_wait). 0, or -12 with packets going over one by one.
int scheduler_demux_send_runs(Scheduler *sch, unsigned demux_idx);
// The demuxer's thread may wait next: what it sent reaches the muxers now.
void scheduler_demux_may_wait(Scheduler *sch, unsigned demux_idx);
// As scheduler_demux_may_wait, for the demuxer whose thread calls it, if
// any (any thread may call it).
void scheduler_thread_may_wait(void);
// Ends one stream of a demuxer before the end of its input: every
// destination it feeds gets its end of stream now.
void scheduler_demux_stream_end(Scheduler *sch, unsigned demux_idx, unsigned stream_idx);
int scheduler_dec_receive(Scheduler *sch, unsigned dec_idx, NXPacket *pkt);
int scheduler_dec_send(Scheduler *sch, unsigned dec_idx, unsigned out_idx, NXFrame *frame);
int scheduler_enc_receive(Scheduler *sch, unsigned enc_idx, NXFrame *frame);
int scheduler_enc_send(Scheduler *sch, unsigned enc_idx, NXPacket *pkt);
// *in_idx: the input wanted (nb_inputs for none); on return, the input the
// frame belongs to (nb_inputs for a filter command).
int scheduler_filter_receive(Scheduler *sch, unsigned fg_idx, unsigned *in_idx, NXFrame *frame);
void scheduler_filter_receive_finished(Scheduler *sch, unsigned fg_idx, unsigned in_idx);
int scheduler_filter_send(Scheduler *sch, unsigned fg_idx, unsigned out_idx, NXFrame *frame);
int scheduler_filter_command(Scheduler *sch, unsigned fg_idx, NXFrame *frame);
void scheduler_filter_choke_request(Scheduler *sch, unsigned fg_idx);
int scheduler_mux_receive(Scheduler *sch, unsigned mux_idx, NXPacket *pkt);
void scheduler_mux_receive_finished(Scheduler *sch, unsigned mux_idx, unsigned stream_idx);
int scheduler_mux_sub_heartbeat_send(Scheduler *sch, unsigned mux_idx, unsigned stream_idx,
                                     const NXPacket *pkt);
