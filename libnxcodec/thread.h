// Codec threading: the set-up that open and close call, slice jobs on the
// slice-thread pool, frame-threaded decoding with its buffer requests and
// per-frame progress, and the lock helpers the threading records share.
// Only the codec library and codec implementations use it.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>

#include "libnxcodec/progressframe.h"
#include "libnxcodec/threadprogress.h"

struct NXCodecContext;
struct NXFrame;
struct NXPacket;

// Offset of a lock member inside its record, for the offset tables below.
#define KR_THREAD_OFFSET(type, member) static_cast<unsigned>(offsetof(type, member))

// Offset table: the offset of the record's unsigned counter, the offsets
// of its mutexes ended by 0, then those of its conditions ended by 0. The
// counter tracks how many of the listed objects are initialised, so a
// partial init can be undone.
int kr_pthread_init(void *obj, const unsigned *offsets);
void kr_pthread_free(void *obj, const unsigned *offsets);

// Chooses single, frame or slice threading and the thread count at open,
// and starts the chosen machinery; 0 or a negative error code.
int kr_thread_setup(NXCodecContext *ctx);
void kr_thread_free(NXCodecContext *ctx);
// Settles the thread count of slice or frame threading of a decoder: 0
// becomes one more than the processors (limited to one per 16 rows when
// asked), at most 16. A result of 1 or less means no threading, and the
// active type is then cleared.
int kr_thread_decoder_count(NXCodecContext *ctx, bool limit_by_rows);

// Slice threading.
int kr_slice_thread_init(NXCodecContext *ctx);
void kr_slice_thread_free(NXCodecContext *ctx);
int kr_slice_thread_execute(NXCodecContext *ctx, int (*func)(NXCodecContext *c, void *arg),
                            void *arg, int *ret, int job_count, int job_size);
int kr_slice_thread_execute2(NXCodecContext *ctx,
                             int (*func)(NXCodecContext *c, void *arg, int jobnr, int threadnr),
                             void *arg, int *ret, int job_count);
int kr_slice_thread_execute_with_mainfunc(
    NXCodecContext *ctx, int (*func)(NXCodecContext *c, void *arg, int jobnr, int threadnr),
    int (*main_func)(NXCodecContext *c), void *arg, int *ret, int job_count);
// Callbacks of the slice-thread pool; priv is the codec context.
void kr_slice_thread_worker(void *priv, int jobnr, int threadnr, int nb_jobs, int nb_threads);
void kr_slice_thread_main_function(void *priv);

// Frame-threaded decoding.
int kr_frame_thread_init(NXCodecContext *ctx);
void kr_frame_thread_free(NXCodecContext *ctx, int thread_count);
// Bit 0 of flags asks for synchronous output.
int kr_thread_receive_frame(NXCodecContext *ctx, NXFrame *frame, unsigned flags);
void kr_thread_flush(NXCodecContext *ctx);
int kr_thread_get_packet(NXCodecContext *ctx, NXPacket *pkt);
void kr_thread_finish_setup(NXCodecContext *ctx);
int kr_thread_can_start_frame(NXCodecContext *ctx);
// Picture-buffer request of frame-threaded decoders.
int thread_get_buffer(NXCodecContext *ctx, NXFrame *frame, int flags);
// For a worker copy other than the first: points the reference at the
// given offset of the private data to the first worker's object and
// returns 0; 1 for the first worker, 2 without frame threading.
int kr_thread_sync_ref(NXCodecContext *ctx, size_t offset);

// Top- and bottom-field progress of a thread frame, -1 when allocated.
struct KRThreadFrameProgress {
    std::atomic<int> progress[2];
};

int kr_thread_frame_get_buffer(NXCodecContext *ctx, KRThreadFrame *f, int flags);
void kr_thread_frame_unref(KRThreadFrame *f);
// field: 0 top, 1 bottom.
void kr_thread_report_progress(KRThreadFrame *f, int progress, int field);
void kr_thread_await_progress(const KRThreadFrame *f, int progress, int field);
