// Per-link frame FIFO; see framequeue.h.
#include "libnxfilter/framequeue.h"

#include <cstdint>
#include <cstring>

#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/macros.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"
#include "libnxutil/samplefmt.h"

namespace {

// Finds the slot idx places after the oldest. The mask replaces a modulo and works only for
// power-of-two capacities: with capacity 8 and oldest 6, idx 3 gives 9 & 7 = 1.
NXFrame **slot_at(KRFrameQueue *fq, size_t idx)
{
    return &fq->ring[(fq->oldest + idx) & (fq->capacity - 1)];
}

} // namespace

void kr_frame_queue_global_init(KRFrameQueueGlobal *global)
{
    global->limit = UINT64_MAX;
    global->count = 0;
}

// The ring starts out pointing into fq itself, so an initialised queue must not be copied or moved
// in memory. A null global means no shared limit.
void kr_frame_queue_init(KRFrameQueue *fq, KRFrameQueueGlobal *global)
{
    memset(fq, 0, sizeof(*fq));
    fq->limits = global;
    fq->ring = &fq->inline_slot;
    fq->capacity = 1;
}

// Empties the queue through kr_frame_queue_take so that the shared count drops as well, then
// returns to the inline slot, ready for new frames.
void kr_frame_queue_free(KRFrameQueue *fq)
{
    while (fq->count) {
        NXFrame *frame = kr_frame_queue_take(fq);
        nx_frame_free(&frame);
    }
    if (fq->ring != &fq->inline_slot)
        nx_freep(&fq->ring);
    fq->ring = &fq->inline_slot;
    fq->capacity = 1;
    fq->oldest = 0;
}

int kr_frame_queue_add(KRFrameQueue *fq, NXFrame *frame)
{
    if (fq->limits && fq->limits->count >= fq->limits->limit)
        return NXERROR(ENOMEM);
    if (fq->count == fq->capacity) {
        // The inline slot is not heap memory and cannot be reallocated, so the first growth copies
        // its one frame to a new ring.
        if (fq->capacity == 1) {
            auto **ring = static_cast<NXFrame **>(nx_malloc_array(8, sizeof(NXFrame *)));
            if (!ring)
                return NXERROR(ENOMEM);
            ring[0] = fq->inline_slot;
            fq->ring = ring;
            fq->capacity = 8;
            fq->oldest = 0;
        } else {
            if (fq->capacity > SIZE_MAX / 2 / sizeof(*fq->ring))
                return NXERROR(ENOMEM);
            // With capacity 8 and oldest 3, slots 0 to 2 are copied to 8 to 10, and the order then
            // runs from slot 3 to 10 with oldest unchanged.
            auto **ring = static_cast<NXFrame **>(
                nx_realloc_array(fq->ring, fq->capacity * 2, sizeof(NXFrame *)));
            if (!ring)
                return NXERROR(ENOMEM);
            // The oldest frames sat at the end; the wrapped ones follow them
            // into the new upper half so that the ring stays contiguous.
            if (fq->oldest)
                memcpy(ring + fq->capacity, ring, fq->oldest * sizeof(NXFrame *));
            fq->ring = ring;
            fq->capacity *= 2;
        }
    }
    *slot_at(fq, fq->count) = frame;
    fq->count++;
    if (fq->limits)
        fq->limits->count++;
    fq->frames_added++;
    fq->samples_added += frame->nb_samples;
    return 0;
}

// Hands the oldest frame to the caller, who then owns it. The queue must not be empty.
NXFrame *kr_frame_queue_take(KRFrameQueue *fq)
{
    nx_assert1(fq->count);
    NXFrame *frame = *slot_at(fq, 0);
    *slot_at(fq, 0) = nullptr;
    fq->oldest = (fq->oldest + 1) & (fq->capacity - 1);
    fq->count--;
    if (fq->limits)
        fq->limits->count--;
    fq->frames_taken++;
    // Counts only what kr_frame_queue_skip_samples left: 1024 samples with 100 skipped add 100
    // there and 924 here.
    fq->samples_taken += frame->nb_samples;
    fq->samples_skipped = 0;
    return frame;
}

// The queue keeps ownership of the frame returned.
NXFrame *kr_frame_queue_peek(KRFrameQueue *fq, size_t idx)
{
    nx_assert1(idx < fq->count);
    return *slot_at(fq, idx);
}

void kr_frame_queue_skip_samples(KRFrameQueue *fq, size_t samples, NXRational time_base)
{
    nx_assert1(fq->count);
    NXFrame *frame = *slot_at(fq, 0);
    nx_assert1(samples < static_cast<size_t>(frame->nb_samples));
    const auto fmt = static_cast<NXSampleFormat>(frame->format);
    const int planar = nx_sample_fmt_is_planar(fmt);
    const int channels = frame->ch_layout.nb_channels;
    const int planes = planar ? channels : 1;
    // Bytes to skip in each plane. For 16-bit stereo, 100 samples are 200 bytes in each of two
    // planes, or 400 in one packed plane.
    const size_t bytes =
        samples * nx_get_bytes_per_sample(fmt) * (planar ? 1 : static_cast<size_t>(channels));
    if (frame->pts != NX_NOPTS_VALUE && frame->sample_rate > 0)
        frame->pts += nx_rescale_q(static_cast<int64_t>(samples), NXRational{1, frame->sample_rate},
                                   time_base);
    frame->nb_samples -= static_cast<int>(samples);
    frame->linesize[0] -= static_cast<int>(bytes);
    for (int i = 0; i < planes; i++)
        frame->extended_data[i] += bytes;
    // data repeats the first entries of extended_data and has to move with them.
    for (int i = 0; i < planes && i < NX_NUM_DATA_POINTERS; i++)
        frame->data[i] = frame->extended_data[i];
    fq->samples_taken += samples;
    fq->samples_skipped = 1;
}
