/*
 * Tracks the timing of input frames for an encoder whose packets don't line up with them. Adding a
 * frame appends an entry counted in samples; removing samples consumes entries from the front and
 * converts the result to the context's time base. Initialisation comes first, because the later
 * calls read the sample rate and time base through the stored owner. Closing frees the array and
 * zeroes the struct, so the queue needs initialising again before reuse.
 */
#include "libnxcodec/audio_frame_queue.h"

#include <algorithm>
#include <cstring>

#include "libnxcodec/nxcodec.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"

namespace {

NXRational sample_base(const NXCodecContext *avctx)
{
    return NXRational{1, avctx->sample_rate};
}

} // namespace

// Leaves frames and frame_alloc alone, so they must be zero or describe a live allocation
// beforehand.
void kr_af_queue_init(NXCodecContext *avctx, KRAudioFrameQueue *afq)
{
    afq->owner = avctx;
    afq->remaining_delay = avctx->initial_padding;
    afq->remaining_samples = avctx->initial_padding;
    afq->frame_count = 0;
}

int kr_af_queue_add(KRAudioFrameQueue *afq, const NXFrame *frame)
{
    const size_t need = sizeof(KRAudioFrameQueueEntry) * (size_t(afq->frame_count) + 1);
    void *grown = nx_fast_realloc(afq->frames, &afq->frame_alloc, need);
    if (!grown)
        return NXERROR(ENOMEM);
    afq->frames = static_cast<KRAudioFrameQueueEntry *>(grown);

    KRAudioFrameQueueEntry *e = &afq->frames[afq->frame_count];
    // The first frame absorbs the priming samples: with padding 1024, a 1024-sample frame at pts 0
    // becomes an entry of 2048 samples starting at -1024.
    e->duration = frame->nb_samples + afq->remaining_delay;
    if (frame->pts == NX_NOPTS_VALUE) {
        e->pts = NX_NOPTS_VALUE;
    } else {
        e->pts = nx_rescale_q(frame->pts, afq->owner->time_base, sample_base(afq->owner)) -
                 afq->remaining_delay;
        if (afq->frame_count && e[-1].pts >= e->pts)
            nx_log(afq->owner, NX_LOG_WARNING, "Queue input is backward in time\n");
    }

    afq->remaining_samples += frame->nb_samples;
    afq->remaining_delay = 0;
    afq->frame_count++;
    return 0;
}

void kr_af_queue_remove(KRAudioFrameQueue *afq, int nb_samples, int64_t *pts,
                        int64_t *duration)
{
    const NXRational base = sample_base(afq->owner);
    int64_t out_pts = NX_NOPTS_VALUE;
    // The first slot remains readable after its entry is gone, so an emptied queue can still
    // supply a timestamp.
    if (afq->frame_count || afq->frame_alloc)
        out_pts = afq->frames->pts;
    if (!afq->frame_count)
        nx_log(afq->owner, NX_LOG_WARNING,
               "Trying to remove %d samples, but the queue is empty\n", nb_samples);
    if (pts)
        *pts = out_pts == NX_NOPTS_VALUE ? NX_NOPTS_VALUE
                                         : nx_rescale_q(out_pts, base, afq->owner->time_base);

    int removed = 0;
    int i = 0;
    for (; i < afq->frame_count && nb_samples; i++) {
        KRAudioFrameQueueEntry *e = &afq->frames[i];
        // An entry may be consumed in part: taking 1024 from 2048 samples at -1024 leaves 1024
        // samples at 0.
        const int n = std::min<int>(e->duration, nb_samples);
        e->duration -= n;
        nb_samples -= n;
        removed += n;
        if (e->pts != NX_NOPTS_VALUE)
            e->pts += n;
    }
    afq->remaining_samples -= removed;
    // The last entry visited stays while it still holds samples.
    const int dropped = i && afq->frames[i - 1].duration ? i - 1 : i;
    if (dropped) {
        memmove(afq->frames, afq->frames + dropped,
                sizeof(*afq->frames) * size_t(afq->frame_count - dropped));
        afq->frame_count -= dropped;
    }

    // Samples left over mean the queue ran dry. The timestamp in the first slot is moved on by the
    // excess, so the next removal continues from there.
    if (nb_samples) {
        nx_assert0(!afq->frame_count);
        nx_assert0(afq->remaining_samples == afq->remaining_delay);
        if (afq->frames && afq->frames->pts != NX_NOPTS_VALUE)
            afq->frames->pts += nb_samples;
        nx_log(afq->owner, NX_LOG_DEBUG,
               "Trying to remove %d more samples than there are in the queue\n", nb_samples);
    }
    if (duration)
        *duration = nx_rescale_q(removed, base, afq->owner->time_base);
}

void kr_af_queue_close(KRAudioFrameQueue *afq)
{
    if (afq->frame_count)
        nx_log(afq->owner, NX_LOG_WARNING, "%d frames left in the queue on closing\n",
               afq->frame_count);
    nx_freep(&afq->frames);
    memset(afq, 0, sizeof(*afq));
}
