// A bounded queue of packets or frames from any number of producer threads
// to one consumer thread, multiplexing several logical streams; each stream
// can be closed by either side, and the other side learns of it as end of
// file.
#pragma once

#include <pthread.h>

struct NXContainerFifo;
struct NXFifo;

enum ThreadQueueType {
    THREAD_QUEUE_HOLDS_FRAMES = 0,
    THREAD_QUEUE_HOLDS_PACKETS = 1,
};

struct ThreadQueue {
    // While non-zero, the receiver takes nothing out and waits.
    int choked;
    // Per stream: bit 0 sending finished, bit 1 receiving finished; the
    // streams finished receiving, and those finished sending whose end the
    // receiver has not had yet.
    int *finished;
    unsigned int nb_streams;
    unsigned int nb_recv_done;
    unsigned int nb_end_unreported;
    // No stream before this one has an end to report.
    unsigned int end_scan_from;
    int type;
    NXContainerFifo *fifo;
    // Stream index of every queued object, in the same order as fifo.
    NXFifo *stream_index_fifo;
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
    // that stopped to wait for input still go out promptly.
    int batched;
    // When non-zero, the queue also counts as full from this many bytes of
    // packet payload on, so that a long queue of large packets stays small.
    size_t max_bytes;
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
