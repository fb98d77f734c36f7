// Slice threading: a codec hands a batch of jobs to the slice-thread pool
// through the context's execute hooks and waits for them, working on jobs
// itself meanwhile.
#include <cstddef>

#include "libnxcodec/internal.h"
#include "libnxcodec/thread.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "libnxutil/slicethread.h"

namespace {

// Runs a codec's jobs on a slice-thread pool, or passes them to the default execute functions when
// slice threading is inactive or there is at most one thread. Init builds the pool and installs
// the hooks. A hook call then stores its callback and arguments in the one context held in
// internal->thread_ctx, and the pool calls back into the worker, which reads them from there. That
// context describes a single batch, so a second batch must not start on the same codec context
// before the first has finished.
typedef int (*JobFn)(NXCodecContext *c, void *arg);
typedef int (*Job2Fn)(NXCodecContext *c, void *arg, int jobnr, int threadnr);
typedef int (*MainFn)(NXCodecContext *c);

// The stored fields are written before the pool starts and only read by
// the jobs.
struct KRSliceThreadContext {
    NXSliceThread *thread;
    JobFn func;
    Job2Fn func2;
    MainFn mainfunc;
    void *args;
    int *rets;
    int job_size;
};

KRSliceThreadContext *slice_ctx(NXCodecContext *ctx)
{
    return static_cast<KRSliceThreadContext *>(ctx->internal->thread_ctx);
}

bool runs_serially(const NXCodecContext *ctx)
{
    return !(ctx->active_thread_type & NX_THREAD_SLICE) || ctx->threads <= 1;
}

// Returns 0 even when jobs fail; a job's own result reaches the caller only through ret.
int run_pool(NXCodecContext *ctx, void *arg, int *ret, int job_count)
{
    if (job_count <= 0)
        return 0;
    KRSliceThreadContext *c = slice_ctx(ctx);
    c->args = arg;
    c->rets = ret;
    nx_slicethread_execute(c->thread, job_count, !!c->mainfunc);
    return 0;
}

} // namespace

void kr_slice_thread_worker(void *priv, int jobnr, int threadnr, int, int)
{
    auto *ctx = static_cast<NXCodecContext *>(priv);
    const KRSliceThreadContext *c = slice_ctx(ctx);
    // func wins when set, so func2 runs only if the hook cleared func. The char cast makes
    // job_size a byte stride: job 3 with job_size 48 gets args + 144.
    const int ret = c->func
                        ? c->func(ctx, static_cast<char *>(c->args) + static_cast<ptrdiff_t>(jobnr) * c->job_size)
                        : c->func2(ctx, c->args, jobnr, threadnr);
    // Each job writes only its own slot, so the jobs need no lock here. A null ret discards the
    // results.
    if (c->rets)
        c->rets[jobnr] = ret;
}

void kr_slice_thread_main_function(void *priv)
{
    auto *ctx = static_cast<NXCodecContext *>(priv);
    slice_ctx(ctx)->mainfunc(ctx);
}

int kr_slice_thread_execute(NXCodecContext *ctx, int (*func)(NXCodecContext *c, void *arg),
                            void *arg, int *ret, int job_count, int job_size)
{
    if (runs_serially(ctx))
        return nx_codec_default_execute(ctx, func, arg, ret, job_count, job_size);
    if (job_count <= 0)
        return 0;
    KRSliceThreadContext *c = slice_ctx(ctx);
    c->func = func;
    c->job_size = job_size;
    return run_pool(ctx, arg, ret, job_count);
}

int kr_slice_thread_execute2(NXCodecContext *ctx,
                             int (*func)(NXCodecContext *c, void *arg, int jobnr, int threadnr),
                             void *arg, int *ret, int job_count)
{
    if (runs_serially(ctx))
        return nx_codec_default_execute2(ctx, func, arg, ret, job_count);
    KRSliceThreadContext *c = slice_ctx(ctx);
    c->func2 = func;
    // The worker tests func first, so one left by an earlier kr_slice_thread_execute() would run
    // in place of func2.
    c->func = nullptr;
    c->job_size = 0;
    return run_pool(ctx, arg, ret, job_count);
}

int kr_slice_thread_execute_with_mainfunc(
    NXCodecContext *ctx, int (*func)(NXCodecContext *c, void *arg, int jobnr, int threadnr),
    int (*main_func)(NXCodecContext *c), void *arg, int *ret, int job_count)
{
    if (runs_serially(ctx))
        return nx_codec_default_execute2(ctx, func, arg, ret, job_count);
    KRSliceThreadContext *c = slice_ctx(ctx);
    c->mainfunc = main_func;
    c->func2 = func;
    c->func = nullptr;
    c->job_size = 0;
    return run_pool(ctx, arg, ret, job_count);
}

void kr_slice_thread_free(NXCodecContext *ctx)
{
    KRSliceThreadContext *c = slice_ctx(ctx);
    // The pool goes first, because its handle lives in the context released below and its workers
    // read that context.
    if (c)
        nx_slicethread_free(&c->thread);
    nx_freep(&ctx->internal->thread_ctx);
}

int kr_slice_thread_init(NXCodecContext *ctx)
{
    const int thread_count = kr_thread_decoder_count(ctx, true);
    if (thread_count <= 1)
        return 0;

    auto *c = static_cast<KRSliceThreadContext *>(nx_mallocz(sizeof(KRSliceThreadContext)));
    if (!c)
        return NXERROR(ENOMEM);
    // Stored before the pool exists because the worker finds it through ctx, as does
    // kr_slice_thread_free() on the failure path.
    ctx->internal->thread_ctx = c;

    const bool has_main = ctx->codec->caps_internal & KR_CODEC_CAP_SLICE_THREAD_HAS_MF;
    const int ret = nx_slicethread_create(&c->thread, ctx, kr_slice_thread_worker,
                                          has_main ? kr_slice_thread_main_function : nullptr,
                                          thread_count);
    // ret is the thread count obtained and replaces the requested one. At 0 or 1 the pool is
    // dropped and init still succeeds with threads set to 1; a negative ret is returned as the
    // error after the same cleanup.
    if (ret > 1) {
        ctx->threads = ret;
        ctx->execute = kr_slice_thread_execute;
        ctx->execute2 = kr_slice_thread_execute2;
        return 0;
    }
    kr_slice_thread_free(ctx);
    ctx->threads = 1;
    ctx->active_thread_type = 0;
    return ret < 0 ? ret : 0;
}
