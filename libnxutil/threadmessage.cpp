/*
 * Passes fixed-size messages between threads through a bounded FIFO, blocking senders while it is
 * full and receivers while it is empty. One mutex guards the FIFO and both error codes, and two
 * conditions let each side wake the other. An error code of 0 means none; a send error takes
 * effect at once, while a receive error shows only after the queued messages are consumed. Freeing
 * the queue first flushes it, and no other thread may still be using it then.
 */
#include "libnxutil/threadmessage.h"

#include <pthread.h>

#include <climits>
#include <cstddef>

#include "libnxutil/error.h"
#include "libnxutil/fifo.h"
#include "libnxutil/mem.h"

struct NXThreadMessageQueue {
    NXFifo *fifo;
    pthread_mutex_t lock;
    pthread_cond_t cond_recv;  // a message arrived
    pthread_cond_t cond_send;  // space became free
    int err_send;
    int err_recv;
    unsigned elsize;
    // Null until set, in which case a flush leaves the messages queued.
    void (*free_func)(void *msg);
};

namespace {

// Holds the mutex for a scope, so the early returns below unlock too. A returned error code is
// read before the unlock.
class Locked {
public:
    explicit Locked(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
    ~Locked() { pthread_mutex_unlock(m_); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;

private:
    pthread_mutex_t *m_;
};

// Callback for nx_fifo_read_to_cb in the flush. It runs with the queue's lock held, so free_func
// must not call back into the same queue.
int free_each(void *opaque, void *buf, size_t *nb_elems)
{
    NXThreadMessageQueue *mq = static_cast<NXThreadMessageQueue *>(opaque);
    char *msg = static_cast<char *>(buf);
    for (size_t i = 0; i < *nb_elems; i++)
        mq->free_func(msg + i * mq->elsize);
    return 0;
}

}  // namespace

int nx_thread_message_queue_alloc(NXThreadMessageQueue **pmq, unsigned nelem,
                                  unsigned elsize)
{
    if (!pmq)
        return NXERROR(EINVAL);
    *pmq = nullptr;
    // Keeps the total byte size within INT_MAX, so the element count also fits the int returned by
    // nx_thread_message_queue_nb_elems. With 16-byte messages the limit is 134217727 elements.
    if (!elsize || nelem > INT_MAX / elsize)
        return NXERROR(EINVAL);

    NXThreadMessageQueue *mq =
        static_cast<NXThreadMessageQueue *>(nx_mallocz(sizeof(*mq)));
    if (!mq)
        return NXERROR(ENOMEM);
    int ret = pthread_mutex_init(&mq->lock, nullptr);
    if (ret) {
        nx_free(mq);
        return NXERROR(ret);
    }
    ret = pthread_cond_init(&mq->cond_recv, nullptr);
    if (ret) {
        pthread_mutex_destroy(&mq->lock);
        nx_free(mq);
        return NXERROR(ret);
    }
    ret = pthread_cond_init(&mq->cond_send, nullptr);
    if (ret) {
        pthread_cond_destroy(&mq->cond_recv);
        pthread_mutex_destroy(&mq->lock);
        nx_free(mq);
        return NXERROR(ret);
    }
    mq->fifo = nx_fifo_alloc(nelem, elsize, 0);
    if (!mq->fifo) {
        pthread_cond_destroy(&mq->cond_send);
        pthread_cond_destroy(&mq->cond_recv);
        pthread_mutex_destroy(&mq->lock);
        nx_free(mq);
        return NXERROR(ENOMEM);
    }
    mq->elsize = elsize;
    *pmq = mq;
    return 0;
}

// Takes no lock, so set the function before other threads share the queue.
void nx_thread_message_queue_set_free_func(NXThreadMessageQueue *mq,
                                           void (*free_func)(void *msg))
{
    mq->free_func = free_func;
}

void nx_thread_message_queue_free(NXThreadMessageQueue **pmq)
{
    if (!pmq || !*pmq)
        return;
    NXThreadMessageQueue *mq = *pmq;
    nx_thread_message_flush(mq);
    nx_fifo_freep(&mq->fifo);
    pthread_cond_destroy(&mq->cond_send);
    pthread_cond_destroy(&mq->cond_recv);
    pthread_mutex_destroy(&mq->lock);
    nx_freep(pmq);
}

int nx_thread_message_queue_nb_elems(NXThreadMessageQueue *mq)
{
    Locked l(&mq->lock);
    return static_cast<int>(nx_fifo_can_read(mq->fifo));
}

int nx_thread_message_queue_send(NXThreadMessageQueue *mq, void *msg, unsigned flags)
{
    if (!mq || !msg)
        return NXERROR(EINVAL);
    Locked l(&mq->lock);
    if (mq->err_send)
        return mq->err_send;
    // Checked again after each wake-up, because another sender may have taken the free slot first.
    while (nx_fifo_can_write(mq->fifo) == 0) {
        if (flags & NX_THREAD_MESSAGE_NONBLOCK)
            return NXERROR(EAGAIN);
        pthread_cond_wait(&mq->cond_send, &mq->lock);
        // nx_thread_message_queue_set_err_send wakes senders without making space, so the error
        // has to be tested before waiting again.
        if (mq->err_send)
            return mq->err_send;
    }
    nx_fifo_write(mq->fifo, msg, 1);
    pthread_cond_signal(&mq->cond_recv);
    return 0;
}

int nx_thread_message_queue_recv(NXThreadMessageQueue *mq, void *msg, unsigned flags)
{
    if (!mq || !msg)
        return NXERROR(EINVAL);
    Locked l(&mq->lock);
    // A posted error ends the wait, so a non-blocking receive on an empty queue returns that error
    // rather than EAGAIN.
    while (!mq->err_recv && nx_fifo_can_read(mq->fifo) == 0) {
        if (flags & NX_THREAD_MESSAGE_NONBLOCK)
            return NXERROR(EAGAIN);
        pthread_cond_wait(&mq->cond_recv, &mq->lock);
    }
    // Queued messages are still delivered after the error is set.
    if (nx_fifo_can_read(mq->fifo) == 0)
        return mq->err_recv;
    nx_fifo_read(mq->fifo, msg, 1);
    pthread_cond_signal(&mq->cond_send);
    return 0;
}

void nx_thread_message_queue_set_err_send(NXThreadMessageQueue *mq, int err)
{
    Locked l(&mq->lock);
    mq->err_send = err;
    // Broadcast, since every blocked sender has to see the error, not just one.
    pthread_cond_broadcast(&mq->cond_send);
}

void nx_thread_message_queue_set_err_recv(NXThreadMessageQueue *mq, int err)
{
    Locked l(&mq->lock);
    mq->err_recv = err;
    pthread_cond_broadcast(&mq->cond_recv);
}

void nx_thread_message_flush(NXThreadMessageQueue *mq)
{
    Locked l(&mq->lock);
    if (mq->free_func) {
        size_t n = nx_fifo_can_read(mq->fifo);
        nx_fifo_read_to_cb(mq->fifo, free_each, mq, &n);
    }
    // A flush can free many slots at once, so all waiting senders are woken.
    pthread_cond_broadcast(&mq->cond_send);
}
