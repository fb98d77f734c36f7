// Threading entry points of the codec framework in their single-threaded
// form: every context runs with one thread and no active thread type, the
// decoders and encoders run their callbacks on the caller's thread.
#include <climits>

#include "libnxcodec/decode.h"
#include "libnxcodec/internal.h"
#include "libnxcodec/threadprogress.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"

int kr_thread_setup(NXCodecContext *ctx)
{
    ctx->threads = 1;
    ctx->active_thread_type = 0;
    return 0;
}

void kr_thread_free(NXCodecContext *ctx)
{
    ctx->internal->thread_ctx = nullptr;
}

// Only reached with frame threading active, which this form never starts.
int kr_thread_receive_frame(NXCodecContext *ctx, NXFrame *frame, unsigned flags)
{
    (void)flags;
    return kr_decode_simple_frame(ctx, frame);
}

void kr_thread_flush(NXCodecContext *ctx)
{
    if (ctx->codec->flush)
        ctx->codec->flush(ctx);
}

int kr_thread_get_packet(NXCodecContext *ctx, NXPacket *pkt)
{
    (void)ctx;
    (void)pkt;
    return NXERROR(EAGAIN);
}

int thread_get_buffer(NXCodecContext *ctx, NXFrame *frame, int flags)
{
    const int ret = kr_get_buffer(ctx, frame, flags);
    if (ret < 0)
        nx_log(ctx, NX_LOG_ERROR, "thread_get_buffer() failed\n");
    return ret;
}

int kr_frame_thread_encoder_init(NXCodecContext *ctx)
{
    (void)ctx;
    return 0;
}

void kr_frame_thread_encoder_free(NXCodecContext *ctx)
{
    ctx->internal->frame_thread_encoder = nullptr;
}

int kr_frame_thread_encode(NXCodecContext *ctx, NXPacket *pkt, NXFrame *frame, int *got_packet)
{
    (void)ctx;
    (void)pkt;
    (void)frame;
    (void)got_packet;
    return NXERROR(ENOSYS);
}

int kr_threadprogress_init(KRThreadProgress *pro, int init_mode)
{
    pro->init = 0;
    if (!init_mode) {
        pro->progress.store(INT_MAX, std::memory_order_relaxed);
        return 0;
    }
    pro->progress.store(-1, std::memory_order_relaxed);
    int ret = pthread_mutex_init(&pro->progress_mutex, nullptr);
    if (ret)
        return NXERROR(ret);
    pro->init = 1;
    ret = pthread_cond_init(&pro->progress_cond, nullptr);
    if (ret)
        return NXERROR(ret);
    pro->init = 2;
    return 0;
}

void kr_threadprogress_destroy(KRThreadProgress *pro)
{
    if (pro->init >= 1)
        pthread_mutex_destroy(&pro->progress_mutex);
    if (pro->init >= 2)
        pthread_cond_destroy(&pro->progress_cond);
    pro->init = 0;
}

void kr_threadprogress_report(KRThreadProgress *pro, int n)
{
    if (pro->progress.load(std::memory_order_acquire) >= n)
        return;
    pthread_mutex_lock(&pro->progress_mutex);
    pro->progress.store(n, std::memory_order_release);
    pthread_cond_broadcast(&pro->progress_cond);
    pthread_mutex_unlock(&pro->progress_mutex);
}

void kr_threadprogress_await(const KRThreadProgress *cpro, int n)
{
    auto *pro = const_cast<KRThreadProgress *>(cpro);
    if (pro->progress.load(std::memory_order_acquire) >= n)
        return;
    pthread_mutex_lock(&pro->progress_mutex);
    while (pro->progress.load(std::memory_order_acquire) < n)
        pthread_cond_wait(&pro->progress_cond, &pro->progress_mutex);
    pthread_mutex_unlock(&pro->progress_mutex);
}
