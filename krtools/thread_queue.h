// A bounded queue of packets or frames from any number of producer threads
// to one consumer thread, multiplexing several logical streams; each stream
// can be closed by either side, and the other side learns of it as end of
// file.
#pragma once

#include <pthread.h>

#include <cstddef>

struct NXPacket;

enum ThreadQueueType {
    THREAD_QUEUE_HOLDS_FRAMES = 0,
    THREAD_QUEUE_HOLDS_PACKETS = 1,
};

// Objects a batched queue's receiver takes out under one lock at most.
constexpr unsigned kThreadQueueTake = 64;

struct ThreadQueue {
    // While non-zero, the receiver takes nothing out and waits.
    int choked;
    // Per stream: bit 0 sending finished, bit 1 receiving finished; the
    // streams finished receiving, and those finished sending whose end the
    // receiver has not had yet. finished is written under lock (as an
    // atomic) and read without it by a run of either side.
    int *finished;
    unsigned int nb_streams;
    unsigned int nb_recv_done;
    unsigned int nb_end_unreported;
    // No stream before this one has an end to report.
    unsigned int end_scan_from;
    int type;
    // The queued objects, a ring of capacity slots from head: each slot an
    // object of the queue's type, allocated when first used, and the
    // stream it belongs to. Objects are handed in and out by swapping the
    // slot's pointer where the other side has an object of its own.
    void **slots;
    unsigned *slot_stream;
    size_t head;
    size_t count;
    pthread_mutex_t lock;
    // One condition for both directions; always broadcast.
    pthread_cond_t cond;
    // Threads blocked on cond, counted under lock: a hand-off with nobody
    // waiting makes no wake-up call.
    int nb_waiting;
    // Objects the queue holds at most.
    size_t capacity;
    // Batched hand-off (thread_queue_set_batched): a sender wakes a waiting
    // receiver only once half the queue is filled; the receiver then never
    // sleeps longer than a short timeout, so objects left behind by a sender
    // that stopped to wait for input still go out promptly. Its receiver
    // takes what is queued out together and serves it without the lock;
    // flow control never chokes such a queue.
    int batched;
    // When non-zero, the queue also counts as full from this many bytes of
    // packet payload on, so that a long queue of large packets stays small.
    size_t max_bytes;
    size_t bytes;
    // The receiver's own run of a batched queue: objects taken out, served
    // from take_head on; touched by the receiving thread alone.
    void *take[kThreadQueueTake];
    unsigned take_stream[kThreadQueueTake];
    unsigned take_head;
    unsigned take_count;
};

// Packets at most that a sender's run holds before it hands them over.
constexpr unsigned kThreadQueueRunMax = 32;

// One sending thread's packets for one packet queue, not yet handed over:
// a thread sending many small packets takes the queue's lock once for a
// run of them. The thread must hand its run over (thread_queue_run_flush)
// before anything that may make it wait, so that no packet sits in a run
// while its sender sleeps.
struct ThreadQueueRun {
    NXPacket *pkts[kThreadQueueRunMax];
    unsigned stream[kThreadQueueRunMax];
    unsigned n;
    size_t bytes;
};

ThreadQueue *thread_queue_alloc(unsigned int nb_streams, size_t queue_size, int type);
void thread_queue_free(ThreadQueue **ptq);

// data is an NXPacket or NXFrame matching the queue's type; its contents
// are moved into the queue on success.
int thread_queue_send(ThreadQueue *tq, unsigned int stream_idx, void *data);
int thread_queue_receive(ThreadQueue *tq, int *stream_idx, void *data);

void thread_queue_send_finished(ThreadQueue *tq, unsigned int stream_idx);
void thread_queue_receive_finished(ThreadQueue *tq, unsigned int stream_idx);
void thread_queue_set_choked(ThreadQueue *tq, int choked);
// Batched hand-off; max_bytes (0 for none) bounds the queued packet payload.
void thread_queue_set_batched(ThreadQueue *tq, int batched, size_t max_bytes);

ThreadQueueRun *thread_queue_run_alloc(void);
// Packets still in the run are dropped.
void thread_queue_run_free(ThreadQueueRun **prun);
// As thread_queue_send on a packet queue, the packet added to the run: the
// run goes over once full. A stream the receiver is done with, or one
// whose sending finished, is refused as thread_queue_send refuses it (the
// run handed over first).
int thread_queue_run_send(ThreadQueue *tq, ThreadQueueRun *run, unsigned int stream_idx,
                          NXPacket *pkt);
// Hands the run over, waiting while the queue is full; packets of streams
// ended meanwhile are dropped, as the queue drops them.
void thread_queue_run_flush(ThreadQueue *tq, ThreadQueueRun *run);
