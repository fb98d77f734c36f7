// Frame-threaded decoding: each worker owns a copy of the decoder context
// and decodes one packet at a time; packets go to the workers in turn and
// frames come back in packet order. A worker may start once the previous
// one has finished setting up its frame; after that, reference pixels are
// waited for through per-frame progress counters.
#include <pthread.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

#include "libnxcodec/decode.h"
#include "libnxcodec/hwaccel_internal.h"
#include "libnxcodec/internal.h"
#include "libnxcodec/thread.h"
#include "libnxutil/buffer.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"
#include "libnxutil/opt.h"
#include "libnxutil/refstruct.h"
#include "libnxutil/side_data.h"

namespace {

// Worker states.
enum {
    // Idle: the last packet is finished, and the user's thread may read the worker's frames,
    // result and context.
    STATE_INPUT_READY = 0,
    // Set by submit_packet. The context is still changing, so the next worker must not copy from
    // it yet.
    STATE_SETTING_UP = 1,
    // Set by kr_thread_finish_setup. The next worker may copy the context while this one goes on
    // decoding.
    STATE_SETUP_FINISHED = 2,
};

// What teardown has to undo for a worker.
enum {
    // Has to be 0, because the worker array is allocated zeroed and teardown may meet a worker
    // whose set-up stopped early.
    UNINITIALIZED = 0,
    // The codec's close must run, but there is no thread to join.
    NEEDS_CLOSE = 1,
    // The thread exists as well: it is told to die and joined before the codec is closed.
    INITIALIZED = 2,
};

} // namespace

// Frames 0 .. nb_f - 1 hold data in order; the allocated objects after
// them are empty and reused.
struct KRDecodedFrames {
    NXFrame **f;
    size_t nb_f;
    size_t nb_f_allocated;
};

struct KRFrameThreadContext;

// One worker. The user's thread fills avpkt and sets the state, the worker decodes into df and
// result, and the user's thread collects both once the state is back at STATE_INPUT_READY.
struct KRPerThreadContext {
    KRFrameThreadContext *parent;
    pthread_t thread;
    int thread_init;
    unsigned pthread_init_cnt;
    pthread_cond_t input_cond;    // a packet is ready or the worker must die
    pthread_cond_t progress_cond; // state or frame progress changed
    pthread_cond_t output_cond;   // the packet is finished
    pthread_mutex_t mutex;          // input hand-over and the die flag
    pthread_mutex_t progress_mutex; // state and progress of frames this worker owns
    // The worker's own context, whose internal->thread_ctx points back to this record.
    NXCodecContext *nxctx;
    NXPacket *avpkt;
    KRDecodedFrames df;
    // Outcome of the last packet; running out of input is stored as 0, while end of stream and
    // errors are kept.
    int result;
    // Atomic so that waits can test it before locking. Changes that end a wait are made under
    // progress_mutex; the start of a packet is stored under mutex.
    std::atomic<int> state;
    int die;
    // Set while this worker holds the parent's hwaccel_mutex.
    int hwaccel_serializing;
    // Set while this worker holds the parent's async lock, which it must give back when the packet
    // is done.
    int async_serializing;
    int hwaccel_threadsafe;
    // Copy of the user's debug flag, atomic because other workers read it when they wait for this
    // worker's frames.
    std::atomic<int> debug_threads;
};

// Shared by all workers of one decoder and reached from the user's context through
// internal->thread_ctx. The workers form a ring: packets enter at next_decoding and results leave
// at next_finished, which keeps the output in packet order.
struct KRFrameThreadContext {
    KRPerThreadContext *threads;
    // The worker that got the latest packet, and so the source of state for the next one. Null
    // before the first packet and after a flush, when there is nothing to copy.
    KRPerThreadContext *prev_thread;
    unsigned pthread_init_cnt;
    pthread_mutex_t buffer_mutex;
    pthread_mutex_t hwaccel_mutex;
    pthread_mutex_t async_mutex;
    pthread_cond_t async_cond;
    // Guarded by async_mutex. The user's thread holds it whenever it is outside
    // kr_thread_receive_frame, so a worker that needs it waits until the user is inside that call.
    int async_lock;
    KRDecodedFrames df;
    // Error or end of stream from a collected worker, held back until the frames in df have been
    // handed out.
    int result;
    NXPacket *next_pkt;
    int next_decoding;
    int next_finished;
    // Parking place for an accelerator on its way from one worker to the next; submit_packet
    // empties it and kr_thread_finish_setup fills it.
    const KRHWAccel *stash_hwaccel;
    void *stash_hwaccel_context;
    void *stash_hwaccel_priv;
};

namespace {

constexpr unsigned kThreadCtxOffsets[] = {
    KR_THREAD_OFFSET(KRFrameThreadContext, pthread_init_cnt),
    KR_THREAD_OFFSET(KRFrameThreadContext, buffer_mutex),
    KR_THREAD_OFFSET(KRFrameThreadContext, hwaccel_mutex),
    KR_THREAD_OFFSET(KRFrameThreadContext, async_mutex),
    0,
    KR_THREAD_OFFSET(KRFrameThreadContext, async_cond),
    0,
};

constexpr unsigned kPerThreadOffsets[] = {
    KR_THREAD_OFFSET(KRPerThreadContext, pthread_init_cnt),
    KR_THREAD_OFFSET(KRPerThreadContext, progress_mutex),
    KR_THREAD_OFFSET(KRPerThreadContext, mutex),
    0,
    KR_THREAD_OFFSET(KRPerThreadContext, input_cond),
    KR_THREAD_OFFSET(KRPerThreadContext, progress_cond),
    KR_THREAD_OFFSET(KRPerThreadContext, output_cond),
    0,
};

// The init member doubles as the counter of created locks, so a record with init 0 has nothing to
// destroy.
constexpr unsigned kThreadProgressOffsets[] = {
    KR_THREAD_OFFSET(KRThreadProgress, init),
    KR_THREAD_OFFSET(KRThreadProgress, progress_mutex),
    0,
    KR_THREAD_OFFSET(KRThreadProgress, progress_cond),
    0,
};

// Valid for worker contexts only: in the user's context the same pointer leads to a
// KRFrameThreadContext.
KRPerThreadContext *per_thread(const NXCodecContext *ctx)
{
    return static_cast<KRPerThreadContext *>(ctx->internal->thread_ctx);
}

bool frame_threading(const NXCodecContext *ctx)
{
    return ctx->active_thread_type & NX_THREAD_FRAME;
}

// No accelerator table of this build carries a thread-safe or async-safe
// capability, so any accelerator in use is serialised.
bool hwaccel_thread_safe(const NXCodecContext *)
{
    return false;
}

// An empty packet is the signal to drain. One that carries side data without a payload still
// counts as input.
bool packet_is_empty(const NXPacket *pkt)
{
    return !pkt->data && !pkt->side_data_elems;
}

void async_lock(KRFrameThreadContext *fctx)
{
    pthread_mutex_lock(&fctx->async_mutex);
    while (fctx->async_lock)
        pthread_cond_wait(&fctx->async_cond, &fctx->async_mutex);
    fctx->async_lock = 1;
    pthread_mutex_unlock(&fctx->async_mutex);
}

// The caller must hold the lock, which the assertion checks. Broadcasts because the user's thread
// and workers can wait for it together.
void async_unlock(KRFrameThreadContext *fctx)
{
    pthread_mutex_lock(&fctx->async_mutex);
    nx_assert0(fctx->async_lock);
    fctx->async_lock = 0;
    pthread_cond_broadcast(&fctx->async_cond);
    pthread_mutex_unlock(&fctx->async_mutex);
}

// A free frame object after the ones holding data; the array grows by one
// object at a time and keeps emptied objects for reuse.
NXFrame *decoded_frames_get_free(KRDecodedFrames *df)
{
    if (df->nb_f == df->nb_f_allocated) {
        auto **tmp = static_cast<NXFrame **>(
            nx_realloc_array(df->f, df->nb_f_allocated + 1, sizeof(*df->f)));
        if (!tmp)
            return nullptr;
        // Stored before the frame is allocated, since the old array may already be gone. If the
        // allocation below fails, the count stays as it was and the next call tries the same slot
        // again.
        df->f = tmp;
        df->f[df->nb_f] = nx_frame_alloc();
        if (!df->f[df->nb_f])
            return nullptr;
        df->nb_f_allocated++;
    }
    // Objects past nb_f have to be empty, or the decoder would write over a frame that still holds
    // data.
    nx_assert0(!df->f[df->nb_f]->buf[0]);
    return df->f[df->nb_f];
}

// Needs at least one frame, since nb_f - 1 would wrap at 0. The emptied object moves behind the
// remaining data: A, B, C with nb_f 3 becomes B, C, A with nb_f 2, and A is the next free object.
void decoded_frames_pop(KRDecodedFrames *df, NXFrame *dst)
{
    NXFrame *first = df->f[0];
    nx_frame_move_ref(dst, first);
    memmove(df->f, df->f + 1, (df->nb_f - 1) * sizeof(*df->f));
    df->f[--df->nb_f] = first;
}

void decoded_frames_flush(KRDecodedFrames *df)
{
    for (size_t i = 0; i < df->nb_f; i++)
        nx_frame_unref(df->f[i]);
    df->nb_f = 0;
}

// Runs to nb_f_allocated rather than nb_f, so the empty objects kept for reuse are freed too.
void decoded_frames_free(KRDecodedFrames *df)
{
    for (size_t i = 0; i < df->nb_f_allocated; i++)
        nx_frame_free(&df->f[i]);
    nx_freep(&df->f);
    df->nb_f = df->nb_f_allocated = 0;
}

// Tests without the lock first, then again under progress_mutex, where the state changes are
// signalled; without the second test a change just before the wait would be missed. The loop also
// covers spurious wake-ups.
void wait_for_state_not(KRPerThreadContext *p, int state, pthread_cond_t *cond)
{
    if (p->state.load() != state)
        return;
    pthread_mutex_lock(&p->progress_mutex);
    while (p->state.load() == state)
        pthread_cond_wait(cond, &p->progress_mutex);
    pthread_mutex_unlock(&p->progress_mutex);
}

void wait_until_idle(KRPerThreadContext *p)
{
    if (p->state.load() == STATE_INPUT_READY)
        return;
    pthread_mutex_lock(&p->progress_mutex);
    while (p->state.load() != STATE_INPUT_READY)
        pthread_cond_wait(&p->output_cond, &p->progress_mutex);
    pthread_mutex_unlock(&p->progress_mutex);
}

// Waits for the workers to finish their current packets. The caller must hold the async lock,
// which is given up meanwhile: a worker blocked on it in kr_thread_finish_setup could otherwise
// never become idle.
void park_frame_workers(KRFrameThreadContext *fctx, int thread_count)
{
    async_unlock(fctx);
    for (int i = 0; i < thread_count; i++)
        wait_until_idle(&fctx->threads[i]);
    async_lock(fctx);
}

// Carries the decoder state that the next frame depends on from one
// context to another: from a worker to the next worker (for_user 0), or
// from a worker to the user's context (for_user 1).
int update_context_from_thread(NXCodecContext *dst, const NXCodecContext *src, int for_user)
{
    const KRCodec *codec = dst->codec;

    // Between workers the fields are copied only if the codec has an update callback; a codec
    // without one treats its packets independently. The user's context gets them in either case.
    if (dst != src && (for_user || codec->update_thread_context)) {
        dst->time_base = src->time_base;
        dst->framerate = src->framerate;
        dst->width = src->width;
        dst->height = src->height;
        dst->coded_width = src->coded_width;
        dst->coded_height = src->coded_height;
        dst->pix_fmt = src->pix_fmt;
        dst->sw_pix_fmt = src->sw_pix_fmt;
        dst->has_b_frames = src->has_b_frames;
        dst->idct = src->idct;
        dst->bits_per_coded_sample = src->bits_per_coded_sample;
        dst->sample_aspect_ratio = src->sample_aspect_ratio;
        dst->profile = src->profile;
        dst->level = src->level;
        dst->properties = src->properties;
        dst->bits_per_raw_sample = src->bits_per_raw_sample;
        dst->alpha_mode = src->alpha_mode;
        dst->color_primaries = src->color_primaries;
        dst->color_trc = src->color_trc;
        dst->colorspace = src->colorspace;
        dst->color_range = src->color_range;
        dst->chroma_sample_location = src->chroma_sample_location;
        dst->sample_rate = src->sample_rate;
        dst->sample_fmt = src->sample_fmt;

        int err = nx_channel_layout_copy(&dst->ch_layout, &src->ch_layout);
        if (err < 0)
            return err;

        // The reference is replaced only if one side lacks it or the two point to different
        // buffers. If the source has none, the destination ends with none.
        if (!!dst->hw_frames_ctx != !!src->hw_frames_ctx ||
            (dst->hw_frames_ctx && dst->hw_frames_ctx->buffer != src->hw_frames_ctx->buffer)) {
            nx_buffer_unref(&dst->hw_frames_ctx);
            if (src->hw_frames_ctx) {
                dst->hw_frames_ctx = nx_buffer_ref(src->hw_frames_ctx);
                if (!dst->hw_frames_ctx)
                    return NXERROR(ENOMEM);
            }
        }
        dst->hwaccel_flags = src->hwaccel_flags;
        nx_refstruct_replace(&dst->internal->frame_pool, src->internal->frame_pool);
        kr_decode_internal_sync(dst, src);
    }

    // Must return before the accelerator checks below, because the user's context has no
    // KRPerThreadContext for per_thread to find.
    if (for_user)
        return codec->update_thread_context_for_user
                   ? codec->update_thread_context_for_user(dst, src)
                   : 0;

    if (codec->update_thread_context) {
        const int err = codec->update_thread_context(dst, src);
        if (err < 0)
            return err;
    }

    // Only a thread-safe accelerator may be carried from worker to worker;
    // any other one is handed over through the stash instead.
    KRPerThreadContext *p_dst = per_thread(dst);
    nx_assert0(p_dst->hwaccel_threadsafe || (!dst->hwaccel && !dst->internal->hwaccel_priv_data));
    if (p_dst->hwaccel_threadsafe &&
        (!per_thread(src)->hwaccel_threadsafe || dst->hwaccel != src->hwaccel)) {
        kr_hwaccel_uninit(dst);
        p_dst->hwaccel_threadsafe = 0;
    }
    return 0;
}

// The fields the user may change between packets.
int update_context_from_user(NXCodecContext *dst, const NXCodecContext *src)
{
    dst->flags = src->flags;
    dst->flags2 = src->flags2;
    dst->draw_horiz_band = src->draw_horiz_band;
    dst->get_buffer2 = src->get_buffer2;
    dst->opaque = src->opaque;
    dst->debug = src->debug;
    dst->slice_flags = src->slice_flags;
    dst->export_side_data = src->export_side_data;
    dst->skip_loop_filter = src->skip_loop_filter;
    dst->skip_idct = src->skip_idct;
    dst->skip_frame = src->skip_frame;
    dst->frame_number = src->frame_number;

    // Drops the properties of the worker's earlier packet before those of the new one are copied
    // in.
    nx_packet_clear(dst->internal->last_pkt_props);
    return nx_packet_copy_props(dst->internal->last_pkt_props, src->internal->last_pkt_props);
}

// Main loop of a worker. It keeps p->mutex locked except while it waits on input_cond, so whoever
// locks that mutex, to submit a packet or to end the thread, first waits for the current packet to
// finish.
void *frame_worker_thread(void *arg)
{
    auto *p = static_cast<KRPerThreadContext *>(arg);
    NXCodecContext *ctx = p->nxctx;
    const KRCodec *codec = ctx->codec;

    // The buffer matches the 16 bytes Linux allows for a thread name. "nx:" with 7 codec letters
    // and ":df" takes 13, which leaves two digits and the terminator.
    char name[16];
    snprintf(name, sizeof(name), "nx:%.7s:df%d", codec->p.name,
             static_cast<int>(p - p->parent->threads));
    pthread_setname_np(pthread_self(), name);

    pthread_mutex_lock(&p->mutex);
    for (;;) {
        while (p->state.load() == STATE_INPUT_READY && !p->die)
            pthread_cond_wait(&p->input_cond, &p->mutex);
        if (p->die)
            break;

        // Without an update callback the next worker takes nothing from this one, so it is
        // released before decoding even begins.
        if (!codec->update_thread_context)
            kr_thread_finish_setup(ctx);

        nx_assert0(!p->hwaccel_serializing);
        // The accelerator came out of the stash in submit_packet, but the previous worker may
        // still be using it; the mutex waits for that worker's packet to end.
        if (ctx->hwaccel && !hwaccel_thread_safe(ctx)) {
            pthread_mutex_lock(&p->parent->hwaccel_mutex);
            p->hwaccel_serializing = 1;
        }

        bool alloc_failed = false;
        int ret = 0;
        // Goes on until the decoder returns a negative value, so that all frames of one packet are
        // collected. Only a return of 0 keeps the frame, by raising nb_f; otherwise the same
        // object serves the next round.
        while (ret >= 0) {
            NXFrame *frame = decoded_frames_get_free(&p->df);
            if (!frame) {
                p->result = NXERROR(ENOMEM);
                alloc_failed = true;
                break;
            }
            ret = kr_decode_simple_frame(ctx, frame);
            if (ret == 0)
                p->df.nb_f++;
            else if (ret < 0)
                nx_frame_unref(frame);
            // Running out of input is the normal end of a packet and is not reported as an error.
            p->result = ret == NXERROR(EAGAIN) ? 0 : ret;
        }

        // The decoder may return, for instance on an error, without having finished set-up. Doing
        // it here releases the next worker and puts an accelerator into the stash before the
        // pointers are cleared below.
        if (!alloc_failed && p->state.load() == STATE_SETTING_UP)
            kr_thread_finish_setup(ctx);

        if (p->hwaccel_serializing) {
            // The accelerator went to the stash at finish setup.
            ctx->hwaccel = nullptr;
            ctx->hwaccel_context = nullptr;
            ctx->internal->hwaccel_priv_data = nullptr;
            p->hwaccel_serializing = 0;
            pthread_mutex_unlock(&p->parent->hwaccel_mutex);
        }
        nx_assert0(!ctx->hwaccel || hwaccel_thread_safe(ctx));

        // Taken in kr_thread_finish_setup. Until it is given back, the user's thread cannot leave
        // kr_thread_receive_frame.
        if (p->async_serializing) {
            p->async_serializing = 0;
            async_unlock(p->parent);
        }

        // Under the progress mutex so that a wait for the output cannot
        // miss the change.
        pthread_mutex_lock(&p->progress_mutex);
        p->state.store(STATE_INPUT_READY);
        pthread_cond_broadcast(&p->progress_cond);
        // One signal is enough, as only the user's side waits on output_cond, in wait_until_idle.
        // Several workers can wait on progress_cond, hence the broadcast.
        pthread_cond_signal(&p->output_cond);
        pthread_mutex_unlock(&p->progress_mutex);
    }
    pthread_mutex_unlock(&p->mutex);
    return nullptr;
}

// Hands the packet (leaving it empty) to worker p and starts it once the
// previous worker has finished setting up.
int submit_packet(KRPerThreadContext *p, NXCodecContext *user_ctx, NXPacket *in_pkt)
{
    KRFrameThreadContext *fctx = p->parent;
    KRPerThreadContext *prev = fctx->prev_thread;
    NXCodecContext *ctx = p->nxctx;
    const KRCodec *codec = ctx->codec;

    // The worker holds this mutex while it decodes, so from here on it is known to be back at its
    // input wait.
    pthread_mutex_lock(&p->mutex);

    nx_packet_clear(p->avpkt);
    nx_packet_move(p->avpkt, in_pkt);
    // The flag makes kr_thread_get_packet report end of stream instead of asking for more input.
    if (packet_is_empty(p->avpkt))
        ctx->internal->draining = 1;

    int ret = update_context_from_user(ctx, user_ctx);
    if (ret < 0) {
        pthread_mutex_unlock(&p->mutex);
        return ret;
    }
    p->debug_threads.store(!!(ctx->debug & NX_DEBUG_THREADS));

    if (prev) {
        // Either later state will do: the previous worker may still be decoding its pixels or may
        // already be idle.
        wait_for_state_not(prev, STATE_SETTING_UP, &prev->progress_cond);
        // A codec without NX_CODEC_CAP_DELAY holds no frames back, so a worker that is only
        // draining needs no state from its predecessor.
        if (!(ctx->internal->draining && !(codec->p.capabilities & NX_CODEC_CAP_DELAY))) {
            ret = update_context_from_thread(ctx, prev->nxctx, 0);
            if (ret) {
                pthread_mutex_unlock(&p->mutex);
                return ret;
            }
        }
    }

    nx_assert0(!p->nxctx->hwaccel || p->hwaccel_threadsafe);
    // The worker's own pointers are null here, so the swap hands it the parked accelerator and
    // leaves the stash empty, as the assertion in kr_thread_finish_setup requires.
    if (!p->hwaccel_threadsafe) {
        std::swap(ctx->hwaccel, fctx->stash_hwaccel);
        std::swap(ctx->hwaccel_context, fctx->stash_hwaccel_context);
        std::swap(ctx->internal->hwaccel_priv_data, fctx->stash_hwaccel_priv);
    }

    // Set and signalled under the mutex that the worker holds when it tests the state, so the
    // wake-up cannot be lost.
    p->state.store(STATE_SETTING_UP);
    pthread_cond_signal(&p->input_cond);
    pthread_mutex_unlock(&p->mutex);

    // Moved on only after a successful start. When a step above fails, the same worker is chosen
    // again and the state source stays unchanged.
    fctx->prev_thread = p;
    fctx->next_decoding = (fctx->next_decoding + 1) % user_ctx->threads;
    return 0;
}

// Releases what a worker copy's set-up created; the copy itself stays.
void free_worker_copy(KRPerThreadContext *p)
{
    NXCodecContext *ctx = p->nxctx;
    const KRCodec *codec = ctx->codec;

    // Locking the mutex waits for the worker to reach its input wait; it then sees die and leaves
    // its loop.
    if (p->thread_init == INITIALIZED) {
        pthread_mutex_lock(&p->mutex);
        p->die = 1;
        pthread_cond_signal(&p->input_cond);
        pthread_mutex_unlock(&p->mutex);
        pthread_join(p->thread, nullptr);
    }
    // Comes after the join, because the thread uses the codec's private data that close may
    // release.
    if (codec->close && p->thread_init != UNINITIALIZED)
        codec->close(ctx);

    kr_hwaccel_uninit(ctx);
    if (ctx->priv_data) {
        // Options can own memory of their own, which must be released before the block that points
        // to it.
        if (codec->p.priv_class)
            nx_opt_free(ctx->priv_data);
        nx_freep(&ctx->priv_data);
    }

    KRCodecInternal *in = ctx->internal;
    nx_refstruct_unref(&in->frame_pool);
    in->progress_frame_pool = nullptr; // the user's, borrowed
    nx_packet_destroy(&in->in_pkt);
    nx_packet_destroy(&in->last_pkt_props);
    nx_packet_destroy(&in->buffer_pkt);
    nx_frame_free(&in->buffer_frame);
    // A null internal also tells kr_frame_thread_free that a worker has nothing for this function
    // to release.
    nx_freep(&ctx->internal);

    nx_buffer_unref(&ctx->hw_frames_ctx);
    nx_frame_side_data_free(&ctx->decoded_side_data, &ctx->nb_decoded_side_data);
    nx_channel_layout_uninit(&ctx->ch_layout);
}

// Sets *touched to index + 1 as soon as the worker's copy exists.
int init_thread(KRPerThreadContext *p, int *touched, NXCodecContext *user_ctx, int index)
{
    const KRCodec *codec = user_ctx->codec;
    KRFrameThreadContext *fctx = static_cast<KRFrameThreadContext *>(user_ctx->internal->thread_ctx);

    p->state.store(STATE_INPUT_READY);
    p->parent = fctx;

    auto *copy = static_cast<NXCodecContext *>(nx_malloc(sizeof(NXCodecContext)));
    if (!copy)
        return NXERROR(ENOMEM);
    // A shallow copy: until the lines below replace them, its pointers are the user's, and freeing
    // through them would destroy the user's data.
    memcpy(copy, user_ctx, sizeof(*copy));
    // Everything the copy frees itself is made its own; the rest stays
    // shared with the user's context and is never freed through the copy.
    copy->internal = nullptr;
    copy->priv_data = nullptr;
    copy->decoded_side_data = nullptr;
    copy->nb_decoded_side_data = 0;
    copy->hw_frames_ctx = nullptr;
    copy->ch_layout = NXChannelLayout{};
    p->nxctx = copy;
    *touched = index + 1;

    // A whole KRDecodeContext is allocated although the pointer is a KRCodecInternal, which
    // therefore has to sit at its start.
    copy->internal = static_cast<KRCodecInternal *>(nx_mallocz(sizeof(KRDecodeContext)));
    if (!copy->internal)
        return NXERROR(ENOMEM);

    KRCodecInternal *in = copy->internal;
    kr_decode_internal_sync(copy, user_ctx);
    in->thread_ctx = p;
    in->progress_frame_pool = user_ctx->internal->progress_frame_pool;
    copy->delay = user_ctx->delay;

    int ret = nx_channel_layout_copy(&copy->ch_layout, &user_ctx->ch_layout);
    if (ret < 0)
        return ret;
    if (user_ctx->hw_frames_ctx) {
        copy->hw_frames_ctx = nx_buffer_ref(user_ctx->hw_frames_ctx);
        if (!copy->hw_frames_ctx)
            return NXERROR(ENOMEM);
    }

    if (codec->priv_data_size > 0) {
        copy->priv_data = nx_mallocz(codec->priv_data_size);
        if (!copy->priv_data)
            return NXERROR(ENOMEM);
        // The option functions find the option table through a class pointer in the first field of
        // the object, so it is written before the options are copied.
        if (codec->p.priv_class) {
            *static_cast<const NXClass **>(copy->priv_data) = codec->p.priv_class;
            ret = nx_opt_copy(copy->priv_data, user_ctx->priv_data);
            if (ret < 0)
                return ret;
        }
    }

    ret = kr_pthread_init(p, kPerThreadOffsets);
    if (ret < 0)
        return ret;
    p->avpkt = nx_packet_create();
    if (!p->avpkt)
        return NXERROR(ENOMEM);

    in->is_frame_worker = 1;
    in->is_worker_copy = index > 0;
    in->in_pkt = nx_packet_create();
    in->last_pkt_props = nx_packet_create();
    in->buffer_pkt = nx_packet_create();
    in->buffer_frame = nx_frame_alloc();
    if (!in->in_pkt || !in->last_pkt_props || !in->buffer_pkt || !in->buffer_frame)
        return NXERROR(ENOMEM);

    if (codec->init) {
        ret = codec->init(copy);
        // A failed init is followed by close only if the codec declares that its close can handle
        // a half-built state.
        if (ret < 0) {
            if (codec->caps_internal & KR_CODEC_CAP_INIT_CLEANUP)
                p->thread_init = NEEDS_CLOSE;
            return ret;
        }
    }
    // From here on each failure has to close the codec, even though no thread runs yet.
    p->thread_init = NEEDS_CLOSE;

    // The first worker's init determined the stream parameters, so they are passed back for the
    // user to see once the codec is open. No lock is needed, as this worker's thread is created
    // further down.
    if (index == 0) {
        ret = update_context_from_thread(user_ctx, copy, 1);
        if (ret < 0)
            return ret;
        nx_frame_side_data_free(&user_ctx->decoded_side_data, &user_ctx->nb_decoded_side_data);
        for (int j = 0; j < copy->nb_decoded_side_data; j++) {
            ret = nx_frame_side_data_clone(&user_ctx->decoded_side_data,
                                           &user_ctx->nb_decoded_side_data,
                                           copy->decoded_side_data[j], 0);
            if (ret < 0)
                return ret;
        }
    }

    p->debug_threads.store(!!(copy->debug & NX_DEBUG_THREADS));

    // Comes last, since the thread reads the context, locks and packet at once. pthread_create
    // returns its error code directly instead of setting errno.
    ret = pthread_create(&p->thread, nullptr, frame_worker_thread, p);
    if (ret)
        return NXERROR(ret);
    p->thread_init = INITIALIZED;
    return 0;
}

} // namespace

// Builds the shared record first and then the workers in index order. With one thread or fewer it
// returns success without a record, and kr_thread_decoder_count has cleared the threading type.
int kr_frame_thread_init(NXCodecContext *ctx)
{
    const int thread_count = kr_thread_decoder_count(ctx, false);
    if (thread_count <= 1)
        return 0;

    auto *fctx = static_cast<KRFrameThreadContext *>(nx_mallocz(sizeof(KRFrameThreadContext)));
    if (!fctx)
        return NXERROR(ENOMEM);
    ctx->internal->thread_ctx = fctx;

    int ret = kr_pthread_init(fctx, kThreadCtxOffsets);
    if (ret < 0) {
        kr_pthread_free(fctx, kThreadCtxOffsets);
        nx_freep(&ctx->internal->thread_ctx);
        return ret;
    }
    // The user's thread starts out as the holder of the async lock; kr_thread_receive_frame and
    // park_frame_workers rely on that when they release it.
    fctx->async_lock = 1;

    fctx->next_pkt = nx_packet_create();
    if (!fctx->next_pkt) {
        kr_frame_thread_free(ctx, 0);
        return NXERROR(ENOMEM);
    }

    // All workers get a packet before the first frame comes out: with 4 threads, frame 1 appears
    // once packet 4 is in, 3 packets late. Set before the workers are made, because they copy it.
    if (ctx->codec_type == NXMEDIA_TYPE_VIDEO)
        ctx->delay = thread_count - 1;

    fctx->threads = static_cast<KRPerThreadContext *>(
        nx_calloc(thread_count, sizeof(KRPerThreadContext)));
    if (!fctx->threads) {
        kr_frame_thread_free(ctx, 0);
        return NXERROR(ENOMEM);
    }

    for (int i = 0; i < thread_count; i++) {
        // Tells teardown how far to go. If worker 2 fails before its copy exists the value stays 2
        // and workers 0 and 1 are freed; if it fails later the value is 3 and worker 2 is freed as
        // well.
        int touched = i;
        ret = init_thread(&fctx->threads[i], &touched, ctx, i);
        if (ret < 0) {
            kr_frame_thread_free(ctx, touched);
            return ret;
        }
    }
    return 0;
}

// Also undoes a partial set-up, where thread_count covers only the workers that were begun.
void kr_frame_thread_free(NXCodecContext *ctx, int thread_count)
{
    auto *fctx = static_cast<KRFrameThreadContext *>(ctx->internal->thread_ctx);
    if (!fctx)
        return;

    // A worker whose thread was never started is still at STATE_INPUT_READY, so the wait returns
    // without touching locks that may not exist.
    if (fctx->threads)
        park_frame_workers(fctx, thread_count);

    // Two passes: all threads are joined and all codecs closed before any lock or context is
    // freed, because frames refer to the worker that owns them and may be held by another.
    for (int i = 0; fctx->threads && i < thread_count; i++) {
        KRPerThreadContext *p = &fctx->threads[i];
        if (p->nxctx && p->nxctx->internal)
            free_worker_copy(p);
    }
    for (int i = 0; fctx->threads && i < thread_count; i++) {
        KRPerThreadContext *p = &fctx->threads[i];
        decoded_frames_free(&p->df);
        kr_pthread_free(p, kPerThreadOffsets);
        nx_packet_destroy(&p->avpkt);
        nx_freep(&p->nxctx);
    }

    decoded_frames_free(&fctx->df);
    nx_packet_destroy(&fctx->next_pkt);
    nx_freep(&fctx->threads);
    kr_pthread_free(fctx, kThreadCtxOffsets);

    // Whatever accelerator is in the stash goes back to the user's context before the shared
    // record that holds it is freed.
    nx_assert0(!ctx->hwaccel);
    ctx->hwaccel = fctx->stash_hwaccel;
    ctx->hwaccel_context = fctx->stash_hwaccel_context;
    ctx->internal->hwaccel_priv_data = fctx->stash_hwaccel_priv;

    nx_freep(&ctx->internal->thread_ctx);
}

// Feeds packets until the ring is full, then collects the oldest worker, and repeats this until
// there is a frame or a result to return. Frames left over from an earlier packet are handed out
// without any decoding.
int kr_thread_receive_frame(NXCodecContext *ctx, NXFrame *frame, unsigned flags)
{
    auto *fctx = static_cast<KRFrameThreadContext *>(ctx->internal->thread_ctx);
    int ret = 0;

    // The user's thread gives up the async lock while it waits here.
    async_unlock(fctx);

    while (!fctx->df.nb_f && !fctx->result) {
        // At this point equal indexes mean that no packet is outstanding, since a full ring is
        // collected from below before the loop comes round again.
        const bool busy = fctx->next_decoding != fctx->next_finished;
        // In synchronous mode a new packet is fed only when nothing is outstanding; otherwise the
        // pending worker is collected first.
        if (!(busy && (flags & NX_CODEC_RECEIVE_FRAME_FLAG_SYNCHRONOUS))) {
            nx_packet_clear(fctx->next_pkt);
            ret = kr_decode_get_packet(ctx, fctx->next_pkt);
            if (ret < 0 && ret != NXERROR_EOF)
                goto finish;
            // At end of stream the cleared packet is submitted all the same; being empty, it makes
            // the worker drain.
            ret = submit_packet(&fctx->threads[fctx->next_decoding], ctx, fctx->next_pkt);
            if (ret < 0)
                goto finish;
            // No frame comes out before every worker has work.
            if (fctx->next_decoding != fctx->next_finished && !ctx->internal->draining)
                continue;
        }

        KRPerThreadContext *p = &fctx->threads[fctx->next_finished];
        fctx->next_finished = (fctx->next_finished + 1) % ctx->threads;
        // Waits for the oldest packet even if a later worker is already done, which keeps the
        // frames in packet order.
        wait_until_idle(p);

        ret = update_context_from_thread(ctx, p->nxctx, 1);
        // The worker's own error takes precedence; a failure to copy its parameters is reported
        // only if the decoding itself had none.
        fctx->result = p->result;
        p->result = 0;
        if (ret < 0 && !fctx->result)
            fctx->result = ret;
        // The shared list is empty here, by the loop condition, so the worker gets back an empty
        // array whose frame objects it can reuse.
        if (p->df.nb_f)
            std::swap(fctx->df, p->df);
    }

    // Frames go out before the error of the same packet. With two frames and an error, two calls
    // return frames and the third returns the error, which is then cleared.
    if (fctx->df.nb_f) {
        decoded_frames_pop(&fctx->df, frame);
        ret = 0;
    } else {
        ret = fctx->result;
        fctx->result = 0;
    }

finish:
    // Waits for any worker still using a serialised accelerator, so none is active in one when the
    // user's code runs again.
    async_lock(fctx);
    return ret;
}

// Drops pending output and starts the ring again at worker 0. All workers are idle after the
// parking, so their records can be changed here without their locks.
void kr_thread_flush(NXCodecContext *ctx)
{
    auto *fctx = static_cast<KRFrameThreadContext *>(ctx->internal->thread_ctx);
    if (!fctx)
        return;

    park_frame_workers(fctx, ctx->threads);

    // Worker 0 goes next, so it starts from the newest state.
    if (fctx->prev_thread && fctx->prev_thread != fctx->threads)
        update_context_from_thread(fctx->threads[0].nxctx, fctx->prev_thread->nxctx, 0);

    fctx->next_decoding = fctx->next_finished = 0;
    // Worker 0 already has the newest state, so the next submit must not copy from any
    // predecessor.
    fctx->prev_thread = nullptr;
    decoded_frames_flush(&fctx->df);
    fctx->result = 0;

    for (int i = 0; i < ctx->threads; i++) {
        KRPerThreadContext *p = &fctx->threads[i];
        decoded_frames_flush(&p->df);
        p->result = 0;
        nx_codec_flush(p->nxctx);
    }
}

// Called with a worker's context. The packet is moved out once; a later call finds it empty and
// returns EAGAIN, or end of stream when draining.
int kr_thread_get_packet(NXCodecContext *ctx, NXPacket *pkt)
{
    KRPerThreadContext *p = per_thread(ctx);
    if (packet_is_empty(p->avpkt))
        return ctx->internal->draining ? NXERROR_EOF : NXERROR(EAGAIN);
    nx_packet_move(pkt, p->avpkt);
    return 0;
}

// Called once the fields that the next worker copies are final; they must not change afterwards,
// because that worker may read them while this one decodes.
void kr_thread_finish_setup(NXCodecContext *ctx)
{
    if (!frame_threading(ctx))
        return;
    KRPerThreadContext *p = per_thread(ctx);
    KRFrameThreadContext *fctx = p->parent;

    p->hwaccel_threadsafe = ctx->hwaccel && hwaccel_thread_safe(ctx);
    if (ctx->hwaccel && !p->hwaccel_threadsafe) {
        // The mutex is already held if the accelerator was passed on from an earlier worker, but
        // not if this packet has just set one up.
        if (!p->hwaccel_serializing) {
            pthread_mutex_lock(&fctx->hwaccel_mutex);
            p->hwaccel_serializing = 1;
        }
        // Not async-safe either: the user's thread must be inside receive.
        p->async_serializing = 1;
        async_lock(fctx);

        nx_assert0(!p->parent->stash_hwaccel);
        // Stored before the state changes below: the next submit_packet waits for that change and
        // then takes the accelerator from here.
        fctx->stash_hwaccel = ctx->hwaccel;
        fctx->stash_hwaccel_context = ctx->hwaccel_context;
        fctx->stash_hwaccel_priv = ctx->internal->hwaccel_priv_data;
    }

    pthread_mutex_lock(&p->progress_mutex);
    if (p->state.load() == STATE_SETUP_FINISHED)
        nx_log(ctx, NX_LOG_WARNING, "Multiple kr_thread_finish_setup() calls\n");
    p->state.store(STATE_SETUP_FINISHED);
    pthread_cond_broadcast(&p->progress_cond);
    pthread_mutex_unlock(&p->progress_mutex);
}

// Returns 0 once set-up has been finished for this packet: the next worker may already have copied
// the state, so another frame must not alter it.
int kr_thread_can_start_frame(NXCodecContext *ctx)
{
    if (frame_threading(ctx) && ctx->codec->update_thread_context &&
        per_thread(ctx)->state.load() != STATE_SETTING_UP)
        return 0;
    return 1;
}

int thread_get_buffer(NXCodecContext *ctx, NXFrame *frame, int flags)
{
    int ret;
    if (!frame_threading(ctx)) {
        ret = kr_get_buffer(ctx, frame, flags);
    } else {
        KRPerThreadContext *p = per_thread(ctx);
        // The next worker may be copying the context by now, so a late allocation is refused.
        // Codecs without an update callback finish set-up before decoding and are exempt.
        if (p->state.load() != STATE_SETTING_UP && ctx->codec->update_thread_context) {
            nx_log(ctx, NX_LOG_ERROR,
                   "get_buffer() cannot be called after kr_thread_finish_setup()\n");
            ret = -1;
        } else {
            // The user's get_buffer2 is never entered by two workers at once.
            pthread_mutex_lock(&p->parent->buffer_mutex);
            ret = kr_get_buffer(ctx, frame, flags);
            pthread_mutex_unlock(&p->parent->buffer_mutex);
        }
    }
    if (ret < 0)
        nx_log(ctx, NX_LOG_ERROR, "thread_get_buffer() failed\n");
    return ret;
}

// Makes a worker share the reference-counted object that the first worker holds at the same offset
// of its private data. Returns 2 without frame threading, 1 on the first worker, which must supply
// the object itself, and 0 once shared.
int kr_thread_sync_ref(NXCodecContext *ctx, size_t offset)
{
    if (!frame_threading(ctx))
        return 2;
    KRPerThreadContext *p = per_thread(ctx);
    KRPerThreadContext *first = p->parent->threads;
    if (p == first)
        return 1;
    auto *dst = reinterpret_cast<void **>(static_cast<uint8_t *>(ctx->priv_data) + offset);
    auto *src = reinterpret_cast<void **>(static_cast<uint8_t *>(first->nxctx->priv_data) + offset);
    nx_refstruct_replace(dst, *src);
    return 0;
}

int kr_thread_frame_get_buffer(NXCodecContext *ctx, KRThreadFrame *f, int flags)
{
    f->owner[0] = f->owner[1] = ctx;
    // No progress record is made here; reporting and waiting return at once when the pointer is
    // null.
    if (!frame_threading(ctx))
        return kr_get_buffer(ctx, f->f, flags);

    f->progress = static_cast<KRThreadFrameProgress *>(
        nx_refstruct_alloc_ext(sizeof(KRThreadFrameProgress), 0, nullptr, nullptr));
    if (!f->progress)
        return NXERROR(ENOMEM);
    // -1 means nothing is finished, so even a wait for 0 blocks.
    f->progress->progress[0].store(-1);
    f->progress->progress[1].store(-1);

    const int ret = thread_get_buffer(ctx, f->f, flags);
    if (ret)
        nx_refstruct_unref(&f->progress);
    return ret;
}

void kr_thread_frame_unref(KRThreadFrame *f)
{
    nx_refstruct_unref(&f->progress);
    f->owner[0] = f->owner[1] = nullptr;
    if (f->f)
        nx_frame_unref(f->f);
}

// Progress only rises: a value at or below the current one is ignored. The lock belongs to the
// owning worker and serves all its frames, so the broadcast may wake waits for other frames, which
// test their own value and sleep again.
void kr_thread_report_progress(KRThreadFrame *f, int n, int field)
{
    KRThreadFrameProgress *pr = f->progress;
    if (!pr || pr->progress[field].load(std::memory_order_acquire) >= n)
        return;

    KRPerThreadContext *p = per_thread(f->owner[field]);
    if (p->debug_threads.load())
        nx_log(f->owner[field], NX_LOG_DEBUG, "%p finished %d field %d\n",
               static_cast<void *>(pr), n, field);

    pthread_mutex_lock(&p->progress_mutex);
    // The release pairs with the acquire in the waiter's first test, so whoever sees the new value
    // also sees the pixels written before it.
    pr->progress[field].store(n, std::memory_order_release);
    pthread_cond_broadcast(&p->progress_cond);
    pthread_mutex_unlock(&p->progress_mutex);
}

// Blocks until the owner has reported n or more: at progress 7 a wait for 15 sleeps until 15 or
// higher arrives. Nothing else ends the wait, so an owner must report its frame as finished even
// when decoding fails.
void kr_thread_await_progress(const KRThreadFrame *f, int n, int field)
{
    KRThreadFrameProgress *pr = f->progress;
    if (!pr || pr->progress[field].load(std::memory_order_acquire) >= n)
        return;

    KRPerThreadContext *p = per_thread(f->owner[field]);
    if (p->debug_threads.load())
        nx_log(f->owner[field], NX_LOG_DEBUG, "thread awaiting %d field %d from %p\n", n,
               field, static_cast<void *>(pr));

    pthread_mutex_lock(&p->progress_mutex);
    // Relaxed order suffices, since holding the mutex already orders this read after the owner's
    // store.
    while (pr->progress[field].load(std::memory_order_relaxed) < n)
        pthread_cond_wait(&p->progress_cond, &p->progress_mutex);
    pthread_mutex_unlock(&p->progress_mutex);
}

// Mode 0 is for use without waiting: progress starts at INT_MAX, so reports and waits return
// before touching the locks, which are not created. Otherwise it starts at -1, and a failed set-up
// can still be passed to kr_threadprogress_destroy.
int kr_threadprogress_init(KRThreadProgress *pro, int init_mode)
{
    if (!init_mode) {
        pro->init = 0;
        pro->progress.store(INT_MAX, std::memory_order_relaxed);
        return 0;
    }
    pro->progress.store(-1, std::memory_order_relaxed);
    return kr_pthread_init(pro, kThreadProgressOffsets);
}

void kr_threadprogress_destroy(KRThreadProgress *pro)
{
    kr_pthread_free(pro, kThreadProgressOffsets);
}

// Works like the frame version, but with a lock and condition of its own, so it does not depend on
// a worker or on frame threading.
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
    // Waiters get a read-only view of the record, yet waiting has to lock its mutex; the progress
    // value itself is not changed here.
    auto *pro = const_cast<KRThreadProgress *>(cpro);
    if (pro->progress.load(std::memory_order_acquire) >= n)
        return;
    pthread_mutex_lock(&pro->progress_mutex);
    while (pro->progress.load(std::memory_order_acquire) < n)
        pthread_cond_wait(&pro->progress_cond, &pro->progress_mutex);
    pthread_mutex_unlock(&pro->progress_mutex);
}
