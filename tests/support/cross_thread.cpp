/*
 * Passes objects from taker threads to releaser threads through one bounded queue and counts the
 * failures of both sides. Takers wait while the queue is full and releasers while it is empty,
 * until the last taker has finished. The mutex guards the queue and the count of running takers;
 * failures is atomic because it is raised outside the lock.
 */
#include "tests/support/cross_thread.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

int run_cross_thread(const CrossThreadRun &run)
{
    std::mutex lock;
    std::condition_variable changed;
    std::deque<void *> queue;
    int takers_left = run.takers;
    std::atomic<int> failures{0};

    std::vector<std::thread> threads;
    for (int t = 0; t < run.takers; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < run.per_taker; i++) {
                void *obj = run.take(t, i);
                if (!obj) {
                    failures++;
                    continue;
                }
                std::unique_lock<std::mutex> l(lock);
                // max_queued must be at least 1, or a taker with an object waits here forever.
                changed.wait(l, [&] { return queue.size() < run.max_queued; });
                queue.push_back(obj);
                // Takers and releasers share one condition variable, so waking a single thread
                // could pick one that cannot proceed.
                changed.notify_all();
            }
            std::lock_guard<std::mutex> l(lock);
            takers_left--;
            changed.notify_all();
        });
    }
    for (int r = 0; r < run.releasers; r++) {
        threads.emplace_back([&] {
            for (;;) {
                void *obj;
                {
                    std::unique_lock<std::mutex> l(lock);
                    changed.wait(l, [&] { return !queue.empty() || !takers_left; });
                    // Empty after the wait means that no taker is left; objects still queued are
                    // released first.
                    if (queue.empty())
                        return;
                    obj = queue.front();
                    queue.pop_front();
                    changed.notify_all();
                }
                if (!run.release(obj))
                    failures++;
            }
        });
    }
    for (std::thread &th : threads)
        th.join();
    return failures.load();
}
