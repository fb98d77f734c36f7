// Progress frames and thread frames: frames shared by reference between
// decoding threads, with the progress value their users report and await.
#include <climits>

#include "libnxcodec/decode.h"
#include "libnxcodec/internal.h"
#include "libnxcodec/progressframe.h"
#include "libnxcodec/threadprogress.h"
#include "libnxutil/error.h"
#include "libnxutil/nxassert.h"
#include "libnxutil/refstruct.h"

// Each pool entry joins one NXFrame to the progress value that threads report and await on it. The
// pool made by kr_progress_frame_pool_init must exist before kr_progress_frame_alloc or
// kr_progress_frame_get_buffer takes an entry from it. Holders then share the entry by reference,
// and their f pointer is borrowed from it, so both members are set and cleared together. Thread
// frames differ: each has its own NXFrame reference and shares a separate progress object.
struct KRProgressFrameEntry {
    KRThreadProgress progress;
    NXFrame *f;
};

namespace {

int entry_init(void *opaque, void *obj)
{
    const auto *ctx = static_cast<const NXCodecContext *>(opaque);
    auto *e = static_cast<KRProgressFrameEntry *>(obj);
    // Waiting is enabled only when frame threading is active; entry_reset later tells the two
    // cases apart by the init member.
    const int ret =
        kr_threadprogress_init(&e->progress, !!(ctx->active_thread_type & NX_THREAD_FRAME));
    if (ret < 0)
        return ret;
    e->f = nx_frame_alloc();
    return e->f ? 0 : NXERROR(ENOMEM);
}

// Readies an entry for its next user: the picture reference is dropped, but the NXFrame itself
// stays allocated for reuse.
void entry_reset(void *, void *obj)
{
    auto *e = static_cast<KRProgressFrameEntry *>(obj);
    // Only a progress value with waiting enabled starts over at -1.
    e->progress.progress.store(e->progress.init ? -1 : INT_MAX, std::memory_order_relaxed);
    nx_frame_unref(e->f);
}

void entry_free(void *, void *obj)
{
    auto *e = static_cast<KRProgressFrameEntry *>(obj);
    kr_threadprogress_destroy(&e->progress);
    nx_frame_free(&e->f);
}

} // namespace

int kr_progress_frame_pool_init(NXCodecContext *ctx)
{
    // entry_init can fail after the progress value was set up, when nx_frame_alloc returns null;
    // the flag has entry_free clean up such an entry. ctx is the callbacks' opaque pointer, so it
    // must outlive the pool's use of it.
    ctx->internal->progress_frame_pool = nx_refstruct_pool_alloc_ext(
        sizeof(KRProgressFrameEntry), NX_REFSTRUCT_POOL_FLAG_FREE_ON_INIT_ERROR, ctx,
        entry_init, entry_reset, entry_free, nullptr);
    return ctx->internal->progress_frame_pool ? 0 : NXERROR(ENOMEM);
}

int kr_progress_frame_alloc(NXCodecContext *ctx, KRProgressFrame *f)
{
    nx_assert0(!f->f && !f->progress);
    f->progress = static_cast<KRProgressFrameEntry *>(
        nx_refstruct_pool_get(ctx->internal->progress_frame_pool));
    if (!f->progress)
        return NXERROR(ENOMEM);
    // Borrowed, not a second reference: it is valid only while f->progress is held.
    f->f = f->progress->f;
    return 0;
}

int kr_progress_frame_get_buffer(NXCodecContext *ctx, KRProgressFrame *f, int flags)
{
    int ret = kr_progress_frame_alloc(ctx, f);
    if (ret < 0)
        return ret;
    ret = thread_get_buffer(ctx, f->progress->f, flags);
    if (ret < 0) {
        // On failure f goes back to empty, so the caller has nothing to release and may pass it to
        // alloc again.
        f->f = nullptr;
        nx_refstruct_unref(&f->progress);
        return ret;
    }
    return 0;
}

void kr_progress_frame_ref(KRProgressFrame *dst, const KRProgressFrame *src)
{
    nx_assert0(src->progress && src->f && src->f == src->progress->f);
    nx_assert0(!dst->f && !dst->progress);
    dst->f = src->f;
    dst->progress = static_cast<KRProgressFrameEntry *>(nx_refstruct_ref(src->progress));
}

void kr_progress_frame_unref(KRProgressFrame *f)
{
    f->f = nullptr;
    nx_refstruct_unref(&f->progress);
}

void kr_progress_frame_replace(KRProgressFrame *dst, const KRProgressFrame *src)
{
    // Without this test, replacing a frame by itself would drop the reference before it could be
    // taken again.
    if (dst == src)
        return;
    kr_progress_frame_unref(dst);
    // An empty src leaves dst empty.
    if (src->f)
        kr_progress_frame_ref(dst, src);
}

void kr_progress_frame_report(KRProgressFrame *f, int progress)
{
    kr_threadprogress_report(&f->progress->progress, progress);
}

void kr_progress_frame_await(const KRProgressFrame *f, int progress)
{
    kr_threadprogress_await(&f->progress->progress, progress);
}

int kr_thread_frame_ref(KRThreadFrame *dst, const KRThreadFrame *src)
{
    // The owners are copied before the step that can fail, so after an error they already name
    // src's contexts.
    dst->owner[0] = src->owner[0];
    dst->owner[1] = src->owner[1];
    const int ret = nx_frame_ref(dst->f, src->f);
    if (ret < 0)
        return ret;
    nx_assert0(!dst->progress);
    if (src->progress)
        dst->progress = static_cast<KRThreadFrameProgress *>(nx_refstruct_ref(src->progress));
    return 0;
}

int kr_thread_frame_replace(KRThreadFrame *dst, const KRThreadFrame *src)
{
    dst->owner[0] = src->owner[0];
    dst->owner[1] = src->owner[1];
    const int ret = nx_frame_replace(dst->f, src->f);
    if (ret < 0)
        return ret;
    // Reached only once the frame was replaced, so an error leaves dst with its old progress
    // object.
    nx_refstruct_replace(&dst->progress, src->progress);
    return 0;
}
