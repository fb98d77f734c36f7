// Timestamps and durations for encoders whose output lags their input:
// every queued frame keeps its start and sample count, the encoder's
// priming delay is added once, and any number of samples taken off the
// front gets the timestamp and duration that cover them.
#pragma once

#include <cstdint>

struct NXCodecContext;
struct NXFrame;

struct KRAudioFrameQueueEntry {
    int64_t pts;      // in samples (1 / sample rate), or NX_NOPTS_VALUE
    int32_t duration; // samples of the entry still queued
};

struct KRAudioFrameQueue {
    NXCodecContext *owner;   // logging, sample rate, time base, initial padding
    int32_t remaining_delay; // priming samples not yet attached to a frame
    int32_t remaining_samples; // queued and not removed, priming included
    KRAudioFrameQueueEntry *frames; // oldest first; the first slot outlives its entry
    int32_t frame_count;
    unsigned frame_alloc; // bytes allocated for frames
};

void kr_af_queue_init(NXCodecContext *avctx, KRAudioFrameQueue *afq);
// Returns 0, or NXERROR(ENOMEM) with the queue unchanged.
int kr_af_queue_add(KRAudioFrameQueue *afq, const NXFrame *frame);
// Takes nb_samples off the front; pts and duration (either may be null)
// receive the timestamp of the first sample and the span that was queued,
// in the codec context's time base.
void kr_af_queue_remove(KRAudioFrameQueue *afq, int nb_samples, int64_t *pts,
                        int64_t *duration);
void kr_af_queue_close(KRAudioFrameQueue *afq);
