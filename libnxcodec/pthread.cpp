// Thread set-up of codec contexts: which kind of threading an opened
// context uses and with how many threads, and the shared helpers that
// create and destroy the locks of the threading records.
#include <pthread.h>

#include <algorithm>
#include <cstdint>

#include "libnxcodec/internal.h"
#include "libnxcodec/thread.h"
#include "libnxutil/cpu.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"

namespace {

// A warning threshold, not a cap: a larger request is logged and still used. The automatic count
// stops at 15 + 1 = 16, so it stays within the limit.
constexpr int kMaxRecommendedThreads = 16;

template <typename T>
T *member_at(void *obj, unsigned offset)
{
    return reinterpret_cast<T *>(static_cast<uint8_t *>(obj) + offset);
}

// Frame threading wins over slice threading when the codec and the user allow both. A count of 0,
// meaning automatic, passes through here and is settled later by kr_thread_decoder_count.
void choose_thread_type(NXCodecContext *ctx)
{
    const KRCodec *codec = ctx->codec;
    const bool frame_ok = (codec->p.capabilities & NX_CODEC_CAP_FRAME_THREADS) &&
                          !(ctx->flags & NX_CODEC_FLAG_LOW_DELAY) &&
                          !(ctx->flags2 & NX_CODEC_FLAG2_CHUNKS);

    if (ctx->threads == 1) {
        ctx->active_thread_type = 0;
    } else if (frame_ok && (ctx->thread_type & NX_THREAD_FRAME)) {
        ctx->active_thread_type = NX_THREAD_FRAME;
    } else if ((codec->p.capabilities & NX_CODEC_CAP_SLICE_THREADS) &&
               (ctx->thread_type & NX_THREAD_SLICE)) {
        ctx->active_thread_type = NX_THREAD_SLICE;
    } else {
        // A codec that runs its own threads reads the requested count itself.
        if (!(codec->caps_internal & KR_CODEC_CAP_AUTO_THREADS))
            ctx->threads = 1;
        ctx->active_thread_type = 0;
    }
}

} // namespace

// The list holds the offset of a counter, then mutex offsets up to a 0, then condition variable
// offsets up to a 0. Since 0 ends a list, no lock may be the first member of its record. The
// counter rises after each success, so that a failure half way can be undone exactly.
int kr_pthread_init(void *obj, const unsigned *offsets)
{
    auto *cnt = member_at<unsigned>(obj, *offsets++);
    *cnt = 0;
    for (; *offsets; offsets++) {
        const int err = pthread_mutex_init(member_at<pthread_mutex_t>(obj, *offsets), nullptr);
        if (err)
            return NXERROR(err);
        ++*cnt;
    }
    for (offsets++; *offsets; offsets++) {
        const int err = pthread_cond_init(member_at<pthread_cond_t>(obj, *offsets), nullptr);
        if (err)
            return NXERROR(err);
        ++*cnt;
    }
    return 0;
}

// Walks the list in the order of creation and stops when the count runs out: with a count of 2 and
// three mutexes listed, the first two are destroyed. The counter is zeroed first, so a second call
// does nothing.
void kr_pthread_free(void *obj, const unsigned *offsets)
{
    auto *cnt = member_at<unsigned>(obj, *offsets++);
    unsigned left = *cnt;
    *cnt = 0;
    for (; *offsets; offsets++, left--) {
        if (!left)
            return;
        pthread_mutex_destroy(member_at<pthread_mutex_t>(obj, *offsets));
    }
    for (offsets++; *offsets; offsets++, left--) {
        if (!left)
            return;
        pthread_cond_destroy(member_at<pthread_cond_t>(obj, *offsets));
    }
}

// Replaces a count of 0 by the processors plus one, at most 16: without the row limit, 8
// processors give 9 threads, 32 give 16 and 1 gives 1.
int kr_thread_decoder_count(NXCodecContext *ctx, bool limit_by_rows)
{
    if (!ctx->threads) {
        int nb_cpus = nx_cpu_count();
        // No more than one slice thread per 16 rows.
        if (limit_by_rows && ctx->height)
            nb_cpus = std::min(nb_cpus, (ctx->height + 15) / 16);
        ctx->threads = nb_cpus <= 1 ? 1 : std::min(nb_cpus, 15) + 1;
    }
    // With the type cleared, kr_thread_free will not take the frame branch for a context that got
    // no workers.
    if (ctx->threads <= 1)
        ctx->active_thread_type = 0;
    return ctx->threads;
}

int kr_thread_setup(NXCodecContext *ctx)
{
    choose_thread_type(ctx);

    if (ctx->threads > kMaxRecommendedThreads)
        nx_log(ctx, NX_LOG_WARNING,
               "Application has requested %d threads. Using a thread count greater than %d "
               "is not recommended.\n",
               ctx->threads, kMaxRecommendedThreads);

    if (ctx->active_thread_type & NX_THREAD_SLICE)
        return kr_slice_thread_init(ctx);
    if (ctx->active_thread_type & NX_THREAD_FRAME)
        return kr_frame_thread_init(ctx);
    return 0;
}

void kr_thread_free(NXCodecContext *ctx)
{
    if (ctx->active_thread_type & NX_THREAD_FRAME)
        kr_frame_thread_free(ctx, ctx->threads);
    else
        kr_slice_thread_free(ctx);
}
