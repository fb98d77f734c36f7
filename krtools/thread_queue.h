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
    // Per stream: bit 0 sending finished, bit 1 receiving finished.
    int *finished;
    unsigned int nb_streams;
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
