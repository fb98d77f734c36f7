// Progress frames: pooled, reference-counted frames with a decoding
// progress value, and the thread frames of frame-threaded decoders.
#pragma once

#include "libnxcodec/nxcodec.h"
#include "libnxutil/frame.h"

struct KRProgressFrameEntry;

// A frame shared between decoding threads; empty when f is null.
struct KRProgressFrame {
    NXFrame *f;
    KRProgressFrameEntry *progress; // reference to the pooled entry
};

// The pool of progress-frame entries of a decoder (set-up at open).
int kr_progress_frame_pool_init(NXCodecContext *ctx);

// An entry from the pool without picture memory; 0 or -12.
int kr_progress_frame_alloc(NXCodecContext *ctx, KRProgressFrame *f);
int kr_progress_frame_get_buffer(NXCodecContext *ctx, KRProgressFrame *f, int flags);
void kr_progress_frame_ref(KRProgressFrame *dst, const KRProgressFrame *src);
void kr_progress_frame_unref(KRProgressFrame *f);
void kr_progress_frame_replace(KRProgressFrame *dst, const KRProgressFrame *src);
void kr_progress_frame_report(KRProgressFrame *f, int progress);
void kr_progress_frame_await(const KRProgressFrame *f, int progress);

// Top- and bottom-field progress of a thread frame (frame threading).
struct KRThreadFrameProgress;

struct KRThreadFrame {
    NXFrame *f;
    NXCodecContext *owner[2];
    KRThreadFrameProgress *progress; // reference-counted, or null
};

int kr_thread_frame_ref(KRThreadFrame *dst, const KRThreadFrame *src);
int kr_thread_frame_replace(KRThreadFrame *dst, const KRThreadFrame *src);
