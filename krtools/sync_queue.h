// Releases the frames or packets of several streams in timestamp order, so
// that no stream runs ahead of what the others have already shown; also
// enforces per-stream frame limits and cuts audio into fixed-size frames.
// Not thread-safe: the owner holds a lock around every call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libnxutil/rational.h"

struct NXContainerFifo;

enum SyncQueueType {
    SYNC_QUEUE_PACKETS = 0,
    SYNC_QUEUE_FRAMES = 1,
};

struct SyncQueueStream {
    NXContainerFifo *fifo;
    NXRational tb;
    // Audio samples queued in fifo (frame queues only).
    uint64_t samples_queued;
    // The largest end timestamp seen, in tb.
    int64_t head_ts;
    int is_limiting;
    int done;
    uint64_t frames_in;
    uint64_t samples_in;
    uint64_t frames_max;
    // When non-zero, released audio frames have exactly this many samples.
    int fixed_frame_size;
};

struct SyncQueue {
    int type;
    void *log_ctx;
    int all_done;
    // The limiting stream with the smallest head_ts; -1 until every
    // limiting stream has one.
    int queue_head;
    // The finished limiting stream with the smallest head_ts.
    int finished_head;
    int64_t max_buffer_us;
    SyncQueueStream *streams;
    unsigned int nb_streams;
    int have_limiting;
    uintptr_t align_mask;
};

// item arguments are an NXFrame for frame queues, an NXPacket otherwise.
SyncQueue *sync_queue_alloc(int type, int64_t buffer_duration_us, void *log_ctx);
void sync_queue_free(SyncQueue **psq);

int sync_queue_add_stream(SyncQueue *sq, int limiting);
void sync_queue_limit_stream_frames(SyncQueue *sq, unsigned int stream_idx, uint64_t max_frames);
void sync_queue_set_frame_size(SyncQueue *sq, unsigned int stream_idx, int frame_size);

// A null item ends the stream. End of file when the stream is done (the
// item stays with the caller).
int sync_queue_send(SyncQueue *sq, unsigned int stream_idx, void *item);
// stream_idx -1 means any stream. Returns the index of the stream the
// item belongs to, -11 when nothing can be released now, or end of file.
int sync_queue_receive(SyncQueue *sq, int stream_idx, void *item);
// The stream is finished and holds nothing more to release.
int sync_queue_stream_drained(const SyncQueue *sq, unsigned int stream_idx);
