// A progress value that one thread raises and others wait for, used by
// frames shared between frame-threading workers.
#pragma once

#include <pthread.h>

#include <atomic>

struct KRThreadProgress {
    std::atomic<int> progress;
    unsigned init; // how many of the lock and condition exist
    pthread_mutex_t progress_mutex;
    pthread_cond_t progress_cond;
};

// Without threads the value is the largest int, so waiting never blocks
// and reports change nothing.
int kr_threadprogress_init(KRThreadProgress *pro, int init_mode);
void kr_threadprogress_destroy(KRThreadProgress *pro);
void kr_threadprogress_report(KRThreadProgress *pro, int progress);
void kr_threadprogress_await(const KRThreadProgress *pro, int progress);
