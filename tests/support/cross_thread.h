// Test helper: objects taken on some threads and released on others, as
// stage threads do with pooled packet buffers and records.
#pragma once

#include <cstddef>
#include <functional>

struct CrossThreadRun {
    int takers;
    int releasers;
    // Objects each taker takes.
    int per_taker;
    // Objects in flight between the two sides at most.
    size_t max_queued;
    // Takes one object and fills it for taker t; null counts as a failure.
    std::function<void *(int t, int i)> take;
    // Checks an object on a releasing thread and drops it; false counts as
    // a failure.
    std::function<bool(void *obj)> release;
};

// Runs the threads to the end; returns the number of failures.
int run_cross_thread(const CrossThreadRun &run);
