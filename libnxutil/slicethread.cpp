/*
 * Runs numbered jobs on a pool of sleeping threads and blocks the caller until the last job is
 * done. nx_slicethread_execute sets the job counters, wakes as many workers as the run needs, and
 * then takes jobs itself or runs the main function. Participants draw job numbers from shared
 * atomic counters, and the one that makes the final draw reports the end of the run through done.
 * Each worker has its own mutex and condition for being woken, while done has a separate pair.
 * Runs share one set of counters, so a pool handles one execute call at a time.
 */
#include "libnxutil/slicethread.h"

#include <pthread.h>

#include <atomic>
#include <new>

#include "libnxutil/cpu.h"
#include "libnxutil/error.h"
#include "libnxutil/macros.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"

namespace {
// Limits the automatic choice alone; an explicit thread count may be higher.
constexpr int kMaxAutoThreads = 16;
}  // namespace

struct KRSliceThreadWorker {
    NXSliceThread *ctx;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    pthread_t thread;
    // Set by the worker when it waits for work, cleared to hand it work.
    int ready;
};

struct NXSliceThread {
    KRSliceThreadWorker *workers;
    int nb_threads;
    int nb_workers;  // threads started
    int nb_active;
    int nb_jobs;

    // Hands out participant numbers, which double as each participant's first job.
    std::atomic<unsigned> first_job;
    // Next job to draw after the first ones; it starts at nb_active and runs past nb_jobs as
    // participants find nothing left.
    std::atomic<unsigned> current_job;
    pthread_mutex_t done_mutex;
    pthread_cond_t done_cond;
    // Guarded by done_mutex. It stays set if the last worker finishes before the caller starts
    // waiting, so the signal cannot be missed.
    int done;
    int finished;

    void *priv;
    NXSliceWorkerFn worker_func;
    NXSliceMainFn main_func;
};

namespace {

// Runs jobs as one participant; true when it was the last to finish.
bool run_jobs(NXSliceThread *ctx)
{
    // Copied first: once this participant's final fetch is done, the caller
    // may already be setting up the next run.
    const unsigned nb_jobs = static_cast<unsigned>(ctx->nb_jobs);
    const unsigned nb_active = static_cast<unsigned>(ctx->nb_active);
    const unsigned thread = ctx->first_job.fetch_add(1);
    unsigned job = thread;
    do {
        ctx->worker_func(ctx->priv, static_cast<int>(job), static_cast<int>(thread),
                         static_cast<int>(nb_jobs), static_cast<int>(nb_active));
        job = ctx->current_job.fetch_add(1);
    } while (job < nb_jobs);
    // Every job is followed by one draw, so a run makes nb_jobs draws starting from nb_active.
    // With 5 jobs and 3 participants the draws return 3, 4, 5, 6 and 7; only the last to finish
    // sees 7 = 5 + 3 - 1.
    return job == nb_jobs + nb_active - 1;
}

// A worker holds its mutex except while waiting, so this blocks until a worker still leaving the
// previous run is back in its wait. The lock also makes the run's plain fields visible to it.
void wake_worker(KRSliceThreadWorker *w)
{
    pthread_mutex_lock(&w->mutex);
    w->ready = 0;
    pthread_cond_signal(&w->cond);
    pthread_mutex_unlock(&w->mutex);
}

// Stops and joins the started workers, then releases everything.
void destroy(NXSliceThread *ctx, int nb_inited)
{
    // Set before any worker is woken; each sees it through its own mutex.
    ctx->finished = 1;
    for (int i = 0; i < ctx->nb_workers; i++)
        wake_worker(&ctx->workers[i]);
    for (int i = 0; i < ctx->nb_workers; i++)
        pthread_join(ctx->workers[i].thread, nullptr);
    for (int i = 0; i < nb_inited; i++) {
        pthread_cond_destroy(&ctx->workers[i].cond);
        pthread_mutex_destroy(&ctx->workers[i].mutex);
    }
    pthread_cond_destroy(&ctx->done_cond);
    pthread_mutex_destroy(&ctx->done_mutex);
    nx_free(ctx->workers);
    ctx->~NXSliceThread();
    nx_free(ctx);
}

}  // namespace

void *nx_slicethread_worker(void *arg)
{
    KRSliceThreadWorker *w = static_cast<KRSliceThreadWorker *>(arg);
    NXSliceThread *ctx = w->ctx;

    pthread_mutex_lock(&w->mutex);
    pthread_cond_signal(&w->cond);
    for (;;) {
        w->ready = 1;
        while (w->ready)
            pthread_cond_wait(&w->cond, &w->mutex);
        if (ctx->finished) {
            pthread_mutex_unlock(&w->mutex);
            return nullptr;
        }
        // Runs with w->mutex held, which is what keeps wake_worker from clearing ready too early.
        if (run_jobs(ctx)) {
            pthread_mutex_lock(&ctx->done_mutex);
            ctx->done = 1;
            pthread_cond_signal(&ctx->done_cond);
            pthread_mutex_unlock(&ctx->done_mutex);
        }
    }
}

int nx_slicethread_create(NXSliceThread **pctx, void *priv, NXSliceWorkerFn worker_func,
                          NXSliceMainFn main_func, int nb_threads)
{
    if (!pctx || !worker_func)
        return NXERROR(EINVAL);
    *pctx = nullptr;
    nx_assert0(nb_threads >= 0);
    if (!nb_threads) {
        const int nb_cpus = nx_cpu_count();
        // One CPU gives 1 thread, 8 give 9, and 32 are capped at 16.
        nb_threads = nb_cpus < 2 ? 1 : NXMIN(nb_cpus + 1, kMaxAutoThreads);
    }
    // Without a main function the caller is one of the threads, so one worker fewer is started; a
    // pool of 1 then has no workers at all.
    const int nb_workers = main_func ? nb_threads : nb_threads - 1;

    void *mem = nx_mallocz(sizeof(NXSliceThread));
    if (!mem)
        return NXERROR(ENOMEM);
    // The atomics need construction, so the object is built in place, and every release runs the
    // destructor before nx_free.
    NXSliceThread *ctx = new (mem) NXSliceThread();
    if (nb_workers) {
        ctx->workers = static_cast<KRSliceThreadWorker *>(
            nx_calloc(nb_workers, sizeof(*ctx->workers)));
        if (!ctx->workers) {
            ctx->~NXSliceThread();
            nx_free(ctx);
            return NXERROR(ENOMEM);
        }
    }
    ctx->priv = priv;
    ctx->worker_func = worker_func;
    ctx->main_func = main_func;
    ctx->nb_threads = nb_threads;

    int ret = pthread_mutex_init(&ctx->done_mutex, nullptr);
    if (ret) {
        nx_free(ctx->workers);
        ctx->~NXSliceThread();
        nx_free(ctx);
        return NXERROR(ret);
    }
    ret = pthread_cond_init(&ctx->done_cond, nullptr);
    if (ret) {
        pthread_mutex_destroy(&ctx->done_mutex);
        nx_free(ctx->workers);
        ctx->~NXSliceThread();
        nx_free(ctx);
        return NXERROR(ret);
    }

    for (int i = 0; i < nb_workers; i++) {
        KRSliceThreadWorker *w = &ctx->workers[i];
        w->ctx = ctx;
        ret = pthread_mutex_init(&w->mutex, nullptr);
        if (ret) {
            destroy(ctx, i);
            return NXERROR(ret);
        }
        ret = pthread_cond_init(&w->cond, nullptr);
        if (ret) {
            pthread_mutex_destroy(&w->mutex);
            destroy(ctx, i);
            return NXERROR(ret);
        }
        // Held across thread creation, so the new worker cannot proceed until the wait below
        // releases the mutex.
        pthread_mutex_lock(&w->mutex);
        w->ready = 0;
        ret = pthread_create(&w->thread, nullptr, nx_slicethread_worker, w);
        if (ret) {
            pthread_mutex_unlock(&w->mutex);
            destroy(ctx, i + 1);
            return NXERROR(ret);
        }
        ctx->nb_workers = i + 1;
        // Once ready is seen, the worker is inside its wait. Returning earlier would let a wake-up
        // clear ready before the worker sets it to 1, and that wake-up would be lost.
        while (!w->ready)
            pthread_cond_wait(&w->cond, &w->mutex);
        pthread_mutex_unlock(&w->mutex);
    }

    *pctx = ctx;
    return nb_threads;
}

void nx_slicethread_execute(NXSliceThread *ctx, int nb_jobs, int execute_main)
{
    nx_assert0(nb_jobs > 0);
    if (!ctx)
        return;
    const bool run_main = ctx->main_func && execute_main;
    ctx->nb_jobs = nb_jobs;
    ctx->nb_active = NXMIN(nb_jobs, ctx->nb_threads);
    ctx->first_job.store(0);
    // Jobs 0 to nb_active - 1 are already claimed through first_job.
    ctx->current_job.store(static_cast<unsigned>(ctx->nb_active));

    const int nb_wake = run_main ? ctx->nb_active : ctx->nb_active - 1;
    for (int i = 0; i < nb_wake; i++)
        wake_worker(&ctx->workers[i]);

    if (run_main) {
        // The caller draws no jobs here, so the last participant is a worker and done will be set.
        ctx->main_func(ctx->priv);
    } else if (run_jobs(ctx)) {
        // The caller finished last, so no worker sets done and waiting would never end.
        return;
    }

    pthread_mutex_lock(&ctx->done_mutex);
    while (!ctx->done)
        pthread_cond_wait(&ctx->done_cond, &ctx->done_mutex);
    ctx->done = 0;
    pthread_mutex_unlock(&ctx->done_mutex);
}

void nx_slicethread_free(NXSliceThread **pctx)
{
    if (!pctx || !*pctx)
        return;
    destroy(*pctx, (*pctx)->nb_workers);
    *pctx = nullptr;
}
