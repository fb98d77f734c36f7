#include "krtools/thread_queue.h"

#include <errno.h>
#include <time.h>

#include "libnxcodec/packet.h"
#include "libnxutil/container_fifo.h"
#include "libnxutil/error.h"
#include "libnxutil/fifo.h"
#include "libnxutil/macros.h"
#include "libnxutil/frame.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"

namespace {

enum {
    FINISHED_SEND = (1 << 0),
    FINISHED_RECV = (1 << 1),
};

void tq_unref_object(const ThreadQueue *tq, void *obj)
{
    if (tq->type == THREAD_QUEUE_HOLDS_PACKETS)
        nx_packet_clear(static_cast<NXPacket *>(obj));
    else
        nx_frame_unref(static_cast<NXFrame *>(obj));
}

size_t payload_size(const ThreadQueue *tq, const void *obj)
{
    if (tq->type != THREAD_QUEUE_HOLDS_PACKETS)
        return 0;
    const int size = static_cast<const NXPacket *>(obj)->size;
    return size > 0 ? static_cast<size_t>(size) : 0;
}

bool queue_full(const ThreadQueue *tq)
{
    if (!nx_fifo_can_write(tq->stream_index_fifo))
        return true;
    // One object always fits, however large.
    return tq->max_bytes && tq->bytes >= tq->max_bytes &&
           nx_fifo_can_read(tq->stream_index_fifo) > 0;
}

// Enough queued to wake the receiver of a batched queue.
bool half_full(const ThreadQueue *tq)
{
    return nx_fifo_can_read(tq->stream_index_fifo) >= (tq->capacity + 1) / 2 ||
           (tq->max_bytes && tq->bytes >= tq->max_bytes / 2);
}

// Drained enough to wake senders blocked on a full queue.
bool half_empty(const ThreadQueue *tq)
{
    return nx_fifo_can_read(tq->stream_index_fifo) <= tq->capacity / 2 &&
           (!tq->max_bytes || tq->bytes <= tq->max_bytes / 2);
}

// Marks a stream finished one way, keeping the counts of the streams the
// receiver is done with and of those whose end it has yet to report.
void mark_finished(ThreadQueue *tq, unsigned idx, int how)
{
    const int was = tq->finished[idx];
    const int now = was | how;
    tq->finished[idx] = now;
    tq->nb_recv_done += (now & FINISHED_RECV) && !(was & FINISHED_RECV);
    const bool pending_was = (was & FINISHED_SEND) && !(was & FINISHED_RECV);
    const bool pending_now = (now & FINISHED_SEND) && !(now & FINISHED_RECV);
    tq->nb_end_unreported += (unsigned)pending_now - (unsigned)pending_was;
    if (pending_now && !pending_was && idx < tq->end_scan_from)
        tq->end_scan_from = idx;
}

// Outcome of one pass of the receiver over the queue.
enum RecvOutcome { RECV_GOT, RECV_EOF, RECV_WAIT };

RecvOutcome receive_locked(ThreadQueue *tq, int *stream_idx, void *data, int *ret)
{
    if (tq->choked)
        return RECV_WAIT;

    while (nx_container_fifo_can_read(tq->fifo)) {
        unsigned idx;
        int r = nx_fifo_read(tq->stream_index_fifo, &idx, 1);
        nx_assert0(r >= 0);
        r = nx_container_fifo_read(tq->fifo, data, 0);
        nx_assert0(r >= 0);
        tq->bytes -= NXMIN(tq->bytes, payload_size(tq, data));
        if (tq->finished[idx] & FINISHED_RECV) {
            // Nobody wants this stream any more: drop what is left of it.
            tq_unref_object(tq, data);
            continue;
        }
        *stream_idx = idx;
        *ret = 0;
        return RECV_GOT;
    }

    // The streams are looked through only for an end to report, from the
    // first that may have one: reporting every stream's end walks them once.
    for (unsigned i = tq->end_scan_from; tq->nb_end_unreported && i < tq->nb_streams; i++) {
        if (!tq->finished[i] || (tq->finished[i] & FINISHED_RECV))
            continue;
        // Sending finished and not yet reported: report it once.
        mark_finished(tq, i, FINISHED_RECV);
        tq->end_scan_from = i + 1;
        *stream_idx = i;
        *ret = NXERROR_EOF;
        return RECV_EOF;
    }
    if (tq->nb_recv_done == tq->nb_streams) {
        *ret = NXERROR_EOF;
        return RECV_EOF;
    }
    return RECV_WAIT;
}

// Called with the lock held after a change waiters may be waiting for:
// whether anyone is waiting, to be woken once the lock is released (a
// woken thread then finds the lock free instead of blocking on it again).
bool has_waiters(const ThreadQueue *tq)
{
    return tq->nb_waiting > 0;
}

// Waits for a change of the queue. Called and returns with the lock held.
void wait_for_change(ThreadQueue *tq)
{
    tq->nb_waiting++;
    pthread_cond_wait(&tq->cond, &tq->lock);
    tq->nb_waiting--;
}

// Longest time a receiver of a batched queue sleeps without looking.
constexpr long kBatchWaitNs = 2000000;

// The receiver's wait: bounded on a batched queue, whose senders may leave
// a few objects queued without a wake-up.
void wait_for_objects(ThreadQueue *tq)
{
    if (!tq->batched) {
        wait_for_change(tq);
        return;
    }
    timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += kBatchWaitNs;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec++;
        until.tv_nsec -= 1000000000L;
    }
    tq->nb_waiting++;
    pthread_cond_timedwait(&tq->cond, &tq->lock, &until);
    tq->nb_waiting--;
}

}  // namespace

ThreadQueue *thread_queue_alloc(unsigned int nb_streams, size_t queue_size, int type)
{
    ThreadQueue *tq = static_cast<ThreadQueue *>(nx_mallocz(sizeof(*tq)));
    if (!tq)
        return nullptr;

    if (pthread_cond_init(&tq->cond, nullptr)) {
        nx_free(tq);
        return nullptr;
    }
    // The two sides hold the lock only to move one object in or out; a
    // waiter spinning that long is cheaper than sleeping in the kernel.
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    const int init_err = pthread_mutex_init(&tq->lock, &attr);
    pthread_mutexattr_destroy(&attr);
    if (init_err) {
        pthread_cond_destroy(&tq->cond);
        nx_free(tq);
        return nullptr;
    }

    tq->type = type;
    tq->nb_streams = nb_streams;
    tq->finished = static_cast<int *>(nx_calloc(nb_streams ? nb_streams : 1, sizeof(*tq->finished)));
    if (tq->finished) {
        tq->fifo = type == THREAD_QUEUE_HOLDS_PACKETS ? nx_packet_fifo_alloc(0)
                                                      : nx_container_fifo_alloc_frame(0);
        if (tq->fifo)
            tq->stream_index_fifo = nx_fifo_alloc(queue_size, sizeof(unsigned), 0);
        tq->capacity = queue_size;
    }
    if (!tq->stream_index_fifo) {
        thread_queue_free(&tq);
        return nullptr;
    }
    return tq;
}

void thread_queue_free(ThreadQueue **ptq)
{
    ThreadQueue *tq = *ptq;
    if (!tq)
        return;
    nx_container_fifo_free(&tq->fifo);
    nx_fifo_freep(&tq->stream_index_fifo);
    nx_freep(&tq->finished);
    pthread_cond_destroy(&tq->cond);
    pthread_mutex_destroy(&tq->lock);
    nx_freep(ptq);
}

int thread_queue_send(ThreadQueue *tq, unsigned int stream_idx, void *data)
{
    nx_assert0(stream_idx < tq->nb_streams);
    int ret;
    bool wake = false;
    size_t size = 0;

    pthread_mutex_lock(&tq->lock);

    if (tq->finished[stream_idx] & FINISHED_SEND) {
        ret = NXERROR(EINVAL);
        goto done;
    }

    while (!(tq->finished[stream_idx] & FINISHED_RECV) && queue_full(tq))
        wait_for_change(tq);

    if (tq->finished[stream_idx] & FINISHED_RECV) {
        // The receiver's decision reaches the sender: closed both ways now.
        mark_finished(tq, stream_idx, FINISHED_SEND);
        ret = NXERROR_EOF;
        goto done;
    }

    // The object goes in first: its write can fail (allocation), the index
    // write cannot (a slot is free), so a failure leaves nothing queued.
    size = payload_size(tq, data);
    ret = nx_container_fifo_write(tq->fifo, data, 0);
    if (ret < 0)
        goto done;
    ret = nx_fifo_write(tq->stream_index_fifo, &stream_idx, 1);
    nx_assert0(ret >= 0);
    tq->bytes += size;
    // A thread waits on a queue that is not full only for objects: with
    // batching, it is woken for half a queue's worth at once.
    wake = has_waiters(tq) && (!tq->batched || half_full(tq));

done:
    pthread_mutex_unlock(&tq->lock);
    if (wake)
        pthread_cond_broadcast(&tq->cond);
    return ret;
}

int thread_queue_receive(ThreadQueue *tq, int *stream_idx, void *data)
{
    int ret = 0;
    bool wake = false;
    *stream_idx = -1;

    pthread_mutex_lock(&tq->lock);
    for (;;) {
        size_t level = nx_container_fifo_can_read(tq->fifo);
        RecvOutcome out = receive_locked(tq, stream_idx, data, &ret);
        // Wake senders blocked on a full queue once it has drained to half:
        // a wake-up per object taken would have both threads take turns on
        // every object. The receiver drains the queue before it waits, so a
        // blocked sender is always woken before that.
        if (nx_container_fifo_can_read(tq->fifo) != level && half_empty(tq))
            wake = has_waiters(tq) || wake;
        if (out != RECV_WAIT)
            break;
        if (wake) {
            pthread_cond_broadcast(&tq->cond);
            wake = false;
        }
        wait_for_objects(tq);
    }
    pthread_mutex_unlock(&tq->lock);
    if (wake)
        pthread_cond_broadcast(&tq->cond);
    return ret;
}

void thread_queue_send_finished(ThreadQueue *tq, unsigned int stream_idx)
{
    nx_assert0(stream_idx < tq->nb_streams);
    pthread_mutex_lock(&tq->lock);
    mark_finished(tq, stream_idx, FINISHED_SEND);
    // Let the consumer see the end even when flow control choked the queue.
    tq->choked = 0;
    pthread_cond_broadcast(&tq->cond);
    pthread_mutex_unlock(&tq->lock);
}

void thread_queue_receive_finished(ThreadQueue *tq, unsigned int stream_idx)
{
    nx_assert0(stream_idx < tq->nb_streams);
    pthread_mutex_lock(&tq->lock);
    mark_finished(tq, stream_idx, FINISHED_RECV);
    pthread_cond_broadcast(&tq->cond);
    pthread_mutex_unlock(&tq->lock);
}

void thread_queue_set_choked(ThreadQueue *tq, int choked)
{
    pthread_mutex_lock(&tq->lock);
    int old = tq->choked;
    tq->choked = choked;
    if (old != choked) {
            pthread_cond_broadcast(&tq->cond);
    }
    pthread_mutex_unlock(&tq->lock);
}

void thread_queue_set_batched(ThreadQueue *tq, int batched, size_t max_bytes)
{
    pthread_mutex_lock(&tq->lock);
    tq->batched = batched;
    tq->max_bytes = max_bytes;
    // A receiver asleep without a bound must not miss the first batch.
    pthread_cond_broadcast(&tq->cond);
    pthread_mutex_unlock(&tq->lock);
}
