// Idle entries of a pool whose entries are often taken on one thread and
// returned on another (packet buffers are filled on the demuxing thread and
// dropped on the muxing one). Returns push onto a lock-free stack; takers,
// one at a time under a lock of their own, move that stack whole into a
// list of their own and hand entries out from it. The two sides thus meet
// on a shared cache line once per batch rather than per entry, and never on
// a contended mutex. The stack is only ever taken whole, so a pop cannot
// suffer ABA.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>

template <class Entry, Entry *Entry::*Next>
struct KRPoolStack {
    // Counts of the pool's own count taken ahead of need, a batch at a
    // time, so that handing out an entry seldom writes the count that the
    // returning threads also write.
    static constexpr size_t kCountBatch = 64;

    // Returned since the takers last looked; pushed from any thread.
    alignas(64) std::atomic<Entry *> returned;
    // The takers' side: touched only under take_mutex.
    alignas(64) pthread_mutex_t take_mutex;
    Entry *taken;
    size_t counts_held;

    int init()
    {
        returned.store(nullptr, std::memory_order_relaxed);
        taken = nullptr;
        counts_held = 0;
        return pthread_mutex_init(&take_mutex, nullptr);
    }

    void destroy() { pthread_mutex_destroy(&take_mutex); }

    void lock() { pthread_mutex_lock(&take_mutex); }
    void unlock() { pthread_mutex_unlock(&take_mutex); }

    // From any thread, without a lock.
    void push(Entry *e)
    {
        Entry *head = returned.load(std::memory_order_relaxed);
        do {
            e->*Next = head;
        } while (!returned.compare_exchange_weak(head, e, std::memory_order_release,
                                                 std::memory_order_relaxed));
    }

    // Under lock(): the most recently returned idle entry, or null.
    Entry *pop_locked()
    {
        if (!taken)
            taken = returned.exchange(nullptr, std::memory_order_acquire);
        Entry *e = taken;
        if (e) {
            taken = e->*Next;
            e->*Next = nullptr;
            // The next one was last written on the returning thread: start
            // fetching it now, so the next take finds it near.
            if (taken) {
                const char *const p = reinterpret_cast<const char *>(taken);
                __builtin_prefetch(p, 1);
                if (sizeof(Entry) > 64)
                    __builtin_prefetch(p + 64, 1);
            }
        }
        return e;
    }

    // Under lock(), for an entry about to be handed out: how much to add to
    // the pool's count first (0 while the counts held ahead last).
    size_t count_for_one()
    {
        if (counts_held) {
            counts_held--;
            return 0;
        }
        counts_held = kCountBatch - 1;
        return kCountBatch;
    }

    // Hands every idle entry to destroy, outside the lock (callbacks never
    // run locked); returns the counts the takers held ahead, which the
    // caller takes off the pool's count.
    template <class Destroy>
    size_t drain(Destroy destroy)
    {
        lock();
        Entry *lists[2] = {taken, returned.exchange(nullptr, std::memory_order_acquire)};
        taken = nullptr;
        const size_t counts = counts_held;
        counts_held = 0;
        unlock();
        for (Entry *list : lists) {
            for (Entry *e = list; e;) {
                Entry *next = e->*Next;
                destroy(e);
                e = next;
            }
        }
        return counts;
    }
};
