// Frame-threaded encoding: each input frame becomes a task in a ring;
// workers with their own opened encoder contexts take tasks in order, and
// the user's thread collects the packets in the order of the frames.
#include "libnxcodec/frame_thread_encoder.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "libnxcodec/codec_par.h"
#include "libnxcodec/encode.h"
#include "libnxcodec/internal.h"
#include "libnxcodec/thread.h"
#include "libnxutil/cpu.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"
#include "libnxutil/opt.h"

namespace {

constexpr int kMaxThreads = 64;
// Up to threads + 1 outstanding tasks must differ from none modulo the
// task count.
constexpr int kMaxTasks = kMaxThreads + 2;
constexpr size_t kMatrixSize = 64 * sizeof(uint16_t);

struct Task {
    NXFrame *indata;
    NXPacket *outdata;
    int return_code;
    int finished;
    int got_packet;
};

} // namespace

struct KRFrameThreadEncoderContext {
    NXCodecContext *parent_avctx;
    pthread_mutex_t task_fifo_mutex; // submitted and the exit request
    pthread_cond_t task_fifo_cond;
    unsigned pthread_init_cnt;
    unsigned max_tasks;
    Task tasks[kMaxTasks];
    pthread_mutex_t finished_task_mutex; // the finished flags
    pthread_cond_t finished_task_cond;
    // Frames handed in so far: frame n sits in task n % max_tasks and is
    // coded by worker n % threads, whatever the timing, so that every
    // worker context (its rate control among it) sees the same frames on
    // every run.
    uint64_t submitted;
    unsigned thread_count;
    std::atomic<unsigned> workers_started;
    unsigned task_index;          // where the next input goes; user's thread only
    unsigned finished_task_index; // the next task whose packet goes out
    pthread_t worker[kMaxThreads];
    std::atomic<int> exit;
};

namespace {

constexpr unsigned kEncoderOffsets[] = {
    KR_THREAD_OFFSET(KRFrameThreadEncoderContext, pthread_init_cnt),
    KR_THREAD_OFFSET(KRFrameThreadEncoderContext, task_fifo_mutex),
    KR_THREAD_OFFSET(KRFrameThreadEncoderContext, finished_task_mutex),
    0,
    KR_THREAD_OFFSET(KRFrameThreadEncoderContext, task_fifo_cond),
    KR_THREAD_OFFSET(KRFrameThreadEncoderContext, finished_task_cond),
    0,
};

KRFrameThreadEncoderContext *encoder_ctx(const NXCodecContext *ctx)
{
    return static_cast<KRFrameThreadEncoderContext *>(ctx->internal->frame_thread_encoder);
}

int dup_matrix(uint16_t **dst, const uint16_t *src)
{
    if (!src)
        return 0;
    *dst = static_cast<uint16_t *>(nx_memdup(src, kMatrixSize));
    return *dst ? 0 : NXERROR(ENOMEM);
}

// Whether the settings allow frame threading at all, and the thread count
// they leave; logs why a count is forced.
void settle_thread_count(NXCodecContext *ctx)
{
    const bool mjpeg_cbr =
        ctx->codec_id == NX_CODEC_ID_MJPEG && !(ctx->flags & NX_CODEC_FLAG_QSCALE);

    if (!ctx->threads && mjpeg_cbr) {
        nx_log(ctx, NX_LOG_DEBUG,
               "Forcing thread count to 1 for MJPEG encoding, use -thread_type slice or a "
               "constant quantizer if you want to use multiple cpu cores\n");
        ctx->threads = 1;
    }
    if (ctx->threads > 1 && mjpeg_cbr)
        nx_log(ctx, NX_LOG_WARNING,
               "MJPEG CBR encoding works badly with frame multi-threading, consider using "
               "-threads 1, -thread_type slice or a constant quantizer.\n");

    if (ctx->codec_id == NX_CODEC_ID_HUFFYUV || ctx->codec_id == NX_CODEC_ID_KRVHUFF) {
        int64_t context_model = 0, non_deterministic = 0;
        bool forced = ctx->flags & NX_CODEC_FLAG_PASS1;
        if (!forced && ctx->priv_data &&
            nx_opt_get_int(ctx->priv_data, "context", 0, &context_model) >= 0 &&
            context_model > 0)
            forced = nx_opt_get_int(ctx->priv_data, "non_deterministic", 0,
                                    &non_deterministic) < 0 ||
                     !non_deterministic;
        if (forced) {
            nx_log(ctx, NX_LOG_WARNING,
                   "Forcing thread count to 1 for huffyuv encoding with first pass or "
                   "context 1\n");
            ctx->threads = 1;
        }
    }

    if (!ctx->threads)
        ctx->threads = std::min(nx_cpu_count(), kMaxThreads);
}

// A fully opened encoder context for one worker, set up like the user's.
int open_worker_context(NXCodecContext *ctx, const NXCodecParameters *par,
                        KRFrameThreadEncoderContext *c, NXCodecContext **out)
{
    const KRCodec *codec = ctx->codec;
    NXCodecContext *thread_nxctx = nx_codec_context_alloc(&codec->p);
    if (!thread_nxctx)
        return NXERROR(ENOMEM);

    int ret = nx_codec_params_to_context(thread_nxctx, par);
    if (ret >= 0)
        ret = nx_opt_copy(thread_nxctx, ctx);
    if (ret >= 0 && codec->p.priv_class)
        ret = nx_opt_copy(thread_nxctx->priv_data, ctx->priv_data);
    if (ret < 0) {
        nx_codec_context_free(&thread_nxctx);
        return ret;
    }

    thread_nxctx->threads = 1;
    thread_nxctx->active_thread_type &= ~NX_THREAD_FRAME;

    if (dup_matrix(&thread_nxctx->intra_matrix, ctx->intra_matrix) < 0 ||
        dup_matrix(&thread_nxctx->chroma_intra_matrix, ctx->chroma_intra_matrix) < 0 ||
        dup_matrix(&thread_nxctx->inter_matrix, ctx->inter_matrix) < 0) {
        nx_codec_context_free(&thread_nxctx);
        return NXERROR(ENOMEM);
    }

    thread_nxctx->opaque = ctx->opaque;
    thread_nxctx->get_encode_buffer = ctx->get_encode_buffer;
    thread_nxctx->execute = ctx->execute;
    thread_nxctx->execute2 = ctx->execute2;
    thread_nxctx->stats_in = ctx->stats_in;

    ret = nxcodec_open2(thread_nxctx, &codec->p, nullptr);
    if (ret < 0) {
        nx_codec_context_free(&thread_nxctx);
        return ret;
    }
    nx_assert0(!thread_nxctx->internal->frame_thread_encoder);
    thread_nxctx->internal->frame_thread_encoder = c;
    *out = thread_nxctx;
    return 0;
}

} // namespace

void *kr_frame_encoder_worker(void *arg)
{
    auto *ctx = static_cast<NXCodecContext *>(arg);
    KRFrameThreadEncoderContext *c = encoder_ctx(ctx);

    // The contexts are opened alike, so which thread takes which share
    // does not matter; that the shares are fixed does.
    uint64_t next = c->workers_started.fetch_add(1);
    while (!c->exit.load()) {
        pthread_mutex_lock(&c->task_fifo_mutex);
        while (c->submitted <= next || c->exit.load()) {
            if (c->exit.load()) {
                pthread_mutex_unlock(&c->task_fifo_mutex);
                goto end;
            }
            pthread_cond_wait(&c->task_fifo_cond, &c->task_fifo_mutex);
        }
        Task *task = &c->tasks[next % c->max_tasks];
        next += c->thread_count;
        pthread_mutex_unlock(&c->task_fifo_mutex);

        // The task's frame, packet and code belong to this worker until
        // finished is set.
        const int ret = kr_encode_encode_cb(ctx, task->outdata, task->indata, &task->got_packet);

        pthread_mutex_lock(&c->finished_task_mutex);
        task->return_code = ret;
        task->finished = 1;
        pthread_cond_signal(&c->finished_task_cond);
        pthread_mutex_unlock(&c->finished_task_mutex);
    }
end:
    nx_codec_context_free(&ctx);
    return nullptr;
}

int kr_frame_thread_encoder_init(NXCodecContext *ctx)
{
    const KRCodec *codec = ctx->codec;
    if (!(ctx->thread_type & NX_THREAD_FRAME) ||
        !(codec->p.capabilities & NX_CODEC_CAP_FRAME_THREADS))
        return 0;

    settle_thread_count(ctx);
    if (ctx->threads <= 1)
        return 0;
    if (ctx->threads > kMaxThreads)
        return NXERROR(EINVAL);

    nx_assert0(!ctx->internal->frame_thread_encoder);
    auto *c = static_cast<KRFrameThreadEncoderContext *>(
        nx_mallocz(sizeof(KRFrameThreadEncoderContext)));
    if (!c)
        return NXERROR(ENOMEM);
    ctx->internal->frame_thread_encoder = c;
    c->parent_avctx = ctx;

    const int thread_count = ctx->threads;
    int started = 0;
    NXCodecParameters *par = nullptr;
    int ret = kr_pthread_init(c, kEncoderOffsets);
    if (ret < 0)
        goto fail;
    c->exit.store(0);
    c->max_tasks = thread_count + 2;
    c->thread_count = static_cast<unsigned>(thread_count);
    for (unsigned i = 0; i < c->max_tasks; i++) {
        c->tasks[i].indata = nx_frame_alloc();
        c->tasks[i].outdata = nx_packet_create();
        if (!c->tasks[i].indata || !c->tasks[i].outdata) {
            ret = NXERROR(ENOMEM);
            goto fail;
        }
    }

    par = nx_codec_params_create();
    if (!par) {
        ret = NXERROR(ENOMEM);
        goto fail;
    }
    ret = nx_codec_params_from_context(par, ctx);
    if (ret < 0)
        goto fail;

    for (; started < thread_count; started++) {
        NXCodecContext *thread_nxctx = nullptr;
        ret = open_worker_context(ctx, par, c, &thread_nxctx);
        if (ret < 0)
            goto fail;
        ret = pthread_create(&c->worker[started], nullptr, kr_frame_encoder_worker,
                             thread_nxctx);
        if (ret) {
            nx_codec_context_free(&thread_nxctx);
            ret = NXERROR(ret);
            goto fail;
        }
    }

    nx_codec_params_destroy(&par);
    ctx->active_thread_type = NX_THREAD_FRAME;
    return 0;

fail:
    nx_codec_params_destroy(&par);
    // Only the started workers are joined.
    ctx->threads = started;
    nx_log(ctx, NX_LOG_ERROR, "kr_frame_thread_encoder_init failed\n");
    kr_frame_thread_encoder_free(ctx);
    return ret;
}

void kr_frame_thread_encoder_free(NXCodecContext *ctx)
{
    KRFrameThreadEncoderContext *c = encoder_ctx(ctx);
    if (!c)
        return;

    if (ctx->threads > 0) {
        pthread_mutex_lock(&c->task_fifo_mutex);
        c->exit.store(1);
        pthread_cond_broadcast(&c->task_fifo_cond);
        pthread_mutex_unlock(&c->task_fifo_mutex);
        for (int i = 0; i < ctx->threads; i++)
            pthread_join(c->worker[i], nullptr);
    }

    for (unsigned i = 0; i < c->max_tasks; i++) {
        nx_frame_free(&c->tasks[i].indata);
        nx_packet_destroy(&c->tasks[i].outdata);
    }
    kr_pthread_free(c, kEncoderOffsets);
    nx_freep(&ctx->internal->frame_thread_encoder);
}

int kr_frame_thread_encode(NXCodecContext *ctx, NXPacket *pkt, NXFrame *frame,
                           int *got_packet)
{
    KRFrameThreadEncoderContext *c = encoder_ctx(ctx);
    Task *outtask = &c->tasks[c->finished_task_index];

    if (frame) {
        nx_frame_move_ref(c->tasks[c->task_index].indata, frame);
        pthread_mutex_lock(&c->task_fifo_mutex);
        c->task_index = (c->task_index + 1) % c->max_tasks;
        c->submitted++;
        // The frame is one worker's; any of them may be waiting.
        pthread_cond_broadcast(&c->task_fifo_cond);
        pthread_mutex_unlock(&c->task_fifo_mutex);
    }

    pthread_mutex_lock(&c->finished_task_mutex);
    if (c->task_index == c->finished_task_index ||
        (frame && !outtask->finished &&
         (c->task_index - c->finished_task_index + c->max_tasks) % c->max_tasks <=
             static_cast<unsigned>(ctx->threads))) {
        pthread_mutex_unlock(&c->finished_task_mutex);
        return 0;
    }
    while (!outtask->finished)
        pthread_cond_wait(&c->finished_task_cond, &c->finished_task_mutex);
    pthread_mutex_unlock(&c->finished_task_mutex);

    // The worker is done with the task; it belongs to this thread now.
    outtask->finished = 0;
    nx_packet_move(pkt, outtask->outdata);
    *got_packet = outtask->got_packet;
    c->finished_task_index = (c->finished_task_index + 1) % c->max_tasks;
    return outtask->return_code;
}
