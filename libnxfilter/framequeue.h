// Per-link FIFO of frames: the first frame lives in an inline slot, the
// ring grows in powers of two, and one graph-wide record caps how many
// frames all links of a graph may hold together.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libnxutil/rational.h"

struct NXFrame;

struct KRFrameQueueGlobal {
    uint64_t limit; // frames allowed on all links together
    uint64_t count; // frames queued on all links now
};

struct KRFrameQueue {
    KRFrameQueueGlobal *limits;
    NXFrame **ring;
    size_t capacity; // always a power of two
    size_t oldest;
    size_t count;
    NXFrame *inline_slot;
    uint64_t frames_added, frames_taken;
    uint64_t samples_added, samples_taken;
    int samples_skipped;
};

void kr_frame_queue_global_init(KRFrameQueueGlobal *global);
void kr_frame_queue_init(KRFrameQueue *fq, KRFrameQueueGlobal *global);
void kr_frame_queue_free(KRFrameQueue *fq);
// Takes ownership of the frame on success; -12 (nothing changed) when the
// graph-wide limit is reached or the ring cannot grow.
int kr_frame_queue_add(KRFrameQueue *fq, NXFrame *frame);
NXFrame *kr_frame_queue_take(KRFrameQueue *fq);
// The frame idx places after the oldest (idx below the count).
NXFrame *kr_frame_queue_peek(KRFrameQueue *fq, size_t idx);
// Drops the first samples of the oldest frame (fewer than it holds),
// moving its pts (when set) by that duration in time_base.
void kr_frame_queue_skip_samples(KRFrameQueue *fq, size_t samples, NXRational time_base);

inline size_t kr_frame_queue_queued_frames(const KRFrameQueue *fq) { return fq->count; }
inline uint64_t kr_frame_queue_queued_samples(const KRFrameQueue *fq)
{
    return fq->samples_added - fq->samples_taken;
}
