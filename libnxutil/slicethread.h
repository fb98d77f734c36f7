// A fixed pool of worker threads that runs the jobs of one piece of work
// while the caller waits and works too.
#pragma once

struct NXSliceThread;

typedef void (*NXSliceWorkerFn)(void *priv, int jobnr, int threadnr, int nb_jobs,
                                int nb_threads);
typedef void (*NXSliceMainFn)(void *priv);

// Returns the pool's thread count (0 asks for one per CPU plus one, at most
// 16), or a negative error with *pctx null.
int nx_slicethread_create(NXSliceThread **pctx, void *priv, NXSliceWorkerFn worker_func,
                          NXSliceMainFn main_func, int nb_threads);
// Runs jobs 0 .. nb_jobs - 1 and returns when all are done. With
// execute_main and a main function, the caller runs that instead of jobs.
void nx_slicethread_execute(NXSliceThread *ctx, int nb_jobs, int execute_main);
void nx_slicethread_free(NXSliceThread **pctx);

// Thread entry of each worker (arg: its worker record).
void *nx_slicethread_worker(void *arg);
