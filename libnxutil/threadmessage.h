// A bounded blocking queue of fixed-size messages between threads; either
// side can post an error code that stops the other.
#pragma once

struct NXThreadMessageQueue;

enum NXThreadMessageFlags {
    // Return -11 instead of blocking.
    NX_THREAD_MESSAGE_NONBLOCK = 1,
};

int nx_thread_message_queue_alloc(NXThreadMessageQueue **mq, unsigned nelem,
                                  unsigned elsize);
void nx_thread_message_queue_free(NXThreadMessageQueue **mq);
int nx_thread_message_queue_send(NXThreadMessageQueue *mq, void *msg, unsigned flags);
int nx_thread_message_queue_recv(NXThreadMessageQueue *mq, void *msg, unsigned flags);
// Later sends return err; waiting senders wake.
void nx_thread_message_queue_set_err_send(NXThreadMessageQueue *mq, int err);
// Receives return err once the queue is empty; waiting receivers wake.
void nx_thread_message_queue_set_err_recv(NXThreadMessageQueue *mq, int err);
void nx_thread_message_queue_set_free_func(NXThreadMessageQueue *mq,
                                           void (*free_func)(void *msg));
int nx_thread_message_queue_nb_elems(NXThreadMessageQueue *mq);
// Disposes of queued messages through the free function, when one is set.
void nx_thread_message_flush(NXThreadMessageQueue *mq);
