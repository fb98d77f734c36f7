#include "krtools/thread_queue.h"

#include <errno.h>
#include <time.h>

#include <atomic>
#include <utility>

#include "libnxcodec/packet.h"
#include "libnxutil/error.h"
#include "libnxutil/macros.h"
#include "libnxutil/frame.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"

namespace {

enum {
    FINISHED_SEND = (1 << 0),
    FINISHED_RECV = (1 << 1),
};

// Bytes of payload at which a sender's run goes over before it is full.
constexpr size_t kRunBytes = 256 << 10;

bool holds_packets(const ThreadQueue *tq) { return tq->type == THREAD_QUEUE_HOLDS_PACKETS; }

void *object_alloc(const ThreadQueue *tq)
{
    return holds_packets(tq) ? static_cast<void *>(nx_packet_create()) : static_cast<void *>(nx_frame_alloc());
}

void object_free(const ThreadQueue *tq, void *obj)
{
    if (holds_packets(tq)) {
        NXPacket *pkt = static_cast<NXPacket *>(obj);
        nx_packet_destroy(&pkt);
    } else {
        NXFrame *frame = static_cast<NXFrame *>(obj);
        nx_frame_free(&frame);
    }
}

void object_unref(const ThreadQueue *tq, void *obj)
{
    if (holds_packets(tq))
        nx_packet_clear(static_cast<NXPacket *>(obj));
    else
        nx_frame_unref(static_cast<NXFrame *>(obj));
}

void object_move(const ThreadQueue *tq, void *dst, void *src)
{
    if (holds_packets(tq))
        nx_packet_move(static_cast<NXPacket *>(dst), static_cast<NXPacket *>(src));
    else
        nx_frame_move_ref(static_cast<NXFrame *>(dst), static_cast<NXFrame *>(src));
}

size_t payload_size(const ThreadQueue *tq, const void *obj)
{
    if (!holds_packets(tq))
        return 0;
    const int size = static_cast<const NXPacket *>(obj)->size;
    return size > 0 ? static_cast<size_t>(size) : 0;
}

// A stream's finished bits as the lock-free side of a run sees them.
int finished_of(const ThreadQueue *tq, unsigned idx)
{
    return std::atomic_ref<int>(tq->finished[idx]).load(std::memory_order_relaxed);
}

bool queue_full(const ThreadQueue *tq)
{
    if (tq->count >= tq->capacity)
        return true;
    // One object always fits, however large.
    return tq->max_bytes && tq->bytes >= tq->max_bytes && tq->count > 0;
}

// Enough queued to wake the receiver of a batched queue.
bool half_full(const ThreadQueue *tq)
{
    return tq->count >= (tq->capacity + 1) / 2 || (tq->max_bytes && tq->bytes >= tq->max_bytes / 2);
}

// Drained enough to wake senders blocked on a full queue.
bool half_empty(const ThreadQueue *tq)
{
    return tq->count <= tq->capacity / 2 && (!tq->max_bytes || tq->bytes <= tq->max_bytes / 2);
}

size_t tail_slot(const ThreadQueue *tq)
{
    const size_t at = tq->head + tq->count;
    return at >= tq->capacity ? at - tq->capacity : at;
}

// Queues *obj by swapping it for the free slot's object (which may be
// null), so the caller keeps an empty object, or none, in its place.
void push_swap(ThreadQueue *tq, unsigned idx, void **obj)
{
    const size_t at = tail_slot(tq);
    tq->bytes += payload_size(tq, *obj);
    std::swap(tq->slots[at], *obj);
    tq->slot_stream[at] = idx;
    tq->count++;
}

// Takes the oldest object by swapping it for *obj (an empty object, or
// null).
unsigned pop_swap(ThreadQueue *tq, void **obj)
{
    const size_t at = tq->head;
    std::swap(tq->slots[at], *obj);
    tq->bytes -= NXMIN(tq->bytes, payload_size(tq, *obj));
    tq->head = at + 1 == tq->capacity ? 0 : at + 1;
    tq->count--;
    return tq->slot_stream[at];
}

// Marks a stream finished one way, keeping the counts of the streams the
// receiver is done with and of those whose end it has yet to report.
void mark_finished(ThreadQueue *tq, unsigned idx, int how)
{
    const int was = tq->finished[idx];
    const int now = was | how;
    std::atomic_ref<int>(tq->finished[idx]).store(now, std::memory_order_relaxed);
    tq->nb_recv_done += (now & FINISHED_RECV) && !(was & FINISHED_RECV);
    const bool pending_was = (was & FINISHED_SEND) && !(was & FINISHED_RECV);
    const bool pending_now = (now & FINISHED_SEND) && !(now & FINISHED_RECV);
    tq->nb_end_unreported += (unsigned)pending_now - (unsigned)pending_was;
    if (pending_now && !pending_was && idx < tq->end_scan_from)
        tq->end_scan_from = idx;
}

// The next object of the receiver's run, skipping those of streams it has
// finished since they were taken; false when the run is out.
bool take_next(ThreadQueue *tq, int *stream_idx, void *data)
{
    while (tq->take_head < tq->take_count) {
        const unsigned k = tq->take_head++;
        const unsigned idx = tq->take_stream[k];
        if (finished_of(tq, idx) & FINISHED_RECV) {
            object_unref(tq, tq->take[k]);
            continue;
        }
        object_move(tq, data, tq->take[k]);
        *stream_idx = idx;
        return true;
    }
    return false;
}

// A batched queue's receiver takes what is queued (up to a run, and a
// share of the byte bound) at once.
void take_run(ThreadQueue *tq)
{
    size_t taken_bytes = 0;
    unsigned n = 0;
    while (tq->count && n < kThreadQueueTake) {
        if (n && tq->max_bytes && taken_bytes >= tq->max_bytes / 8)
            break;
        tq->take_stream[n] = pop_swap(tq, &tq->take[n]);
        taken_bytes += payload_size(tq, tq->take[n]);
        n++;
    }
    tq->take_head = 0;
    tq->take_count = n;
}

// Outcome of one pass of the receiver over the queue.
enum RecvOutcome { RECV_GOT, RECV_EOF, RECV_WAIT };

RecvOutcome receive_locked(ThreadQueue *tq, int *stream_idx, void *data, int *ret)
{
    if (tq->choked)
        return RECV_WAIT;

    while (tq->count) {
        if (tq->batched) {
            take_run(tq);
            if (take_next(tq, stream_idx, data)) {
                *ret = 0;
                return RECV_GOT;
            }
            continue;
        }
        const size_t at = tq->head;
        const unsigned idx = tq->slot_stream[at];
        void *obj = tq->slots[at];
        tq->bytes -= NXMIN(tq->bytes, payload_size(tq, obj));
        tq->head = at + 1 == tq->capacity ? 0 : at + 1;
        tq->count--;
        if (tq->finished[idx] & FINISHED_RECV) {
            // Nobody wants this stream any more: drop what is left of it.
            object_unref(tq, obj);
            continue;
        }
        object_move(tq, data, obj);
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

// A run goes over at this many packets: a short queue takes a few at once.
unsigned run_limit(const ThreadQueue *tq)
{
    return static_cast<unsigned>(NXMIN(size_t(kThreadQueueRunMax), NXMAX(tq->capacity / 4, size_t(1))));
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
    // The two sides hold the lock only to move a few objects in or out; a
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
    tq->capacity = queue_size ? queue_size : 1;
    tq->finished = static_cast<int *>(nx_calloc(nb_streams ? nb_streams : 1, sizeof(*tq->finished)));
    if (tq->finished) {
        tq->slots = static_cast<void **>(nx_calloc(tq->capacity, sizeof(*tq->slots)));
        tq->slot_stream = static_cast<unsigned *>(nx_calloc(tq->capacity, sizeof(*tq->slot_stream)));
    }
    if (!tq->slots || !tq->slot_stream) {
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
    if (tq->slots)
        for (size_t i = 0; i < tq->capacity; i++)
            if (tq->slots[i])
                object_free(tq, tq->slots[i]);
    for (void *obj : tq->take)
        if (obj)
            object_free(tq, obj);
    nx_freep(&tq->slots);
    nx_freep(&tq->slot_stream);
    nx_freep(&tq->finished);
    pthread_cond_destroy(&tq->cond);
    pthread_mutex_destroy(&tq->lock);
    nx_freep(ptq);
}

int thread_queue_send(ThreadQueue *tq, unsigned int stream_idx, void *data)
{
    nx_assert0(stream_idx < tq->nb_streams);
    int ret = 0;
    bool wake = false;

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

    {
        // A slot's object is made the first time it is used; a failure
        // leaves nothing queued and the object with the caller.
        const size_t at = tail_slot(tq);
        void *&slot = tq->slots[at];
        if (!slot && !(slot = object_alloc(tq))) {
            ret = NXERROR(ENOMEM);
            goto done;
        }
        tq->bytes += payload_size(tq, data);
        object_move(tq, slot, data);
        tq->slot_stream[at] = stream_idx;
        tq->count++;
    }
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
    *stream_idx = -1;
    // What the receiver took out before goes first, without the lock.
    if (tq->take_head < tq->take_count && take_next(tq, stream_idx, data))
        return 0;

    int ret = 0;
    bool wake = false;
    pthread_mutex_lock(&tq->lock);
    for (;;) {
        const size_t level = tq->count;
        RecvOutcome out = receive_locked(tq, stream_idx, data, &ret);
        // Wake senders blocked on a full queue once it has drained to half:
        // a wake-up per object taken would have both threads take turns on
        // every object. The receiver drains the queue before it waits, so a
        // blocked sender is always woken before that.
        if (tq->count != level && half_empty(tq))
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

ThreadQueueRun *thread_queue_run_alloc(void)
{
    return static_cast<ThreadQueueRun *>(nx_mallocz(sizeof(ThreadQueueRun)));
}

void thread_queue_run_free(ThreadQueueRun **prun)
{
    ThreadQueueRun *run = *prun;
    if (!run)
        return;
    for (NXPacket *&p : run->pkts)
        nx_packet_destroy(&p);
    nx_freep(prun);
}

int thread_queue_run_send(ThreadQueue *tq, ThreadQueueRun *run, unsigned int stream_idx,
                          NXPacket *pkt)
{
    nx_assert0(stream_idx < tq->nb_streams && holds_packets(tq));
    // An ended stream is the queue's to refuse, in order after the run.
    if (finished_of(tq, stream_idx)) {
        thread_queue_run_flush(tq, run);
        return thread_queue_send(tq, stream_idx, pkt);
    }
    NXPacket *&held = run->pkts[run->n];
    if (!held && !(held = nx_packet_create()))
        return NXERROR(ENOMEM);
    run->bytes += payload_size(tq, pkt);
    nx_packet_move(held, pkt);
    run->stream[run->n++] = stream_idx;
    if (run->n >= run_limit(tq) || run->bytes >= kRunBytes)
        thread_queue_run_flush(tq, run);
    return 0;
}

void thread_queue_run_flush(ThreadQueue *tq, ThreadQueueRun *run)
{
    if (!run->n)
        return;
    pthread_mutex_lock(&tq->lock);
    for (unsigned i = 0; i < run->n; i++) {
        const unsigned idx = run->stream[i];
        while (!(tq->finished[idx] & FINISHED_RECV) && queue_full(tq)) {
            // What went in before is the receiver's to take meanwhile.
            if (has_waiters(tq))
                pthread_cond_broadcast(&tq->cond);
            wait_for_change(tq);
        }
        if (tq->finished[idx]) {
            // Ended since it was added: the queue would have dropped it.
            nx_packet_clear(run->pkts[i]);
            continue;
        }
        void *obj = run->pkts[i];
        push_swap(tq, idx, &obj);
        run->pkts[i] = static_cast<NXPacket *>(obj);
    }
    const bool wake = has_waiters(tq) && (!tq->batched || half_full(tq));
    pthread_mutex_unlock(&tq->lock);
    if (wake)
        pthread_cond_broadcast(&tq->cond);
    run->n = 0;
    run->bytes = 0;
}
