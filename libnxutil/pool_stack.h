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
    // Returned since the takers last looked; pushed from any thread.
    alignas(64) std::atomic<Entry *> returned;
    // The takers' side: a list only touched under take_mutex.
    alignas(64) pthread_mutex_t take_mutex;
    Entry *taken;

    int init()
    {
        returned.store(nullptr, std::memory_order_relaxed);
        taken = nullptr;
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

    // Under lock(): the most recently returned idle entry, or null. *moved
    // is the number of entries that came over from the returned stack with
    // this call (the one handed out included).
    Entry *pop_locked(size_t *moved)
    {
        *moved = 0;
        if (!taken) {
            taken = returned.exchange(nullptr, std::memory_order_acquire);
            for (Entry *e = taken; e; e = e->*Next)
                ++*moved;
        }
        Entry *e = taken;
        if (e) {
            taken = e->*Next;
            e->*Next = nullptr;
        }
        return e;
    }

    // Hands every idle entry to destroy, outside the lock (callbacks never
    // run locked); returns how many came from the takers' side.
    template <class Destroy>
    size_t drain(Destroy destroy)
    {
        lock();
        Entry *lists[2] = {taken, returned.exchange(nullptr, std::memory_order_acquire)};
        taken = nullptr;
        unlock();
        size_t nb_taken = 0;
        for (int l = 0; l < 2; l++) {
            for (Entry *e = lists[l]; e;) {
                Entry *next = e->*Next;
                nb_taken += l == 0;
                destroy(e);
                e = next;
            }
        }
        return nb_taken;
    }
};
