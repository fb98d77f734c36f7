// Frame pools: per plane a pool of equally sized buffers, so that a steady
// stream of frames of one geometry reuses memory; and the buffer functions
// through which filters ask a link for a writable frame.
#pragma once

#include <cstddef>

#include "libnxfilter/filters.h"

struct NXBufferPool;

struct KRFramePool {
    int type;
    int width, height;
    int planes;
    int channels;
    int nb_samples;
    int format;
    int align;
    int linesize[4];
    NXBufferPool *pools[4];
};

typedef NXBufferRef *(*KRFramePoolAlloc)(size_t size);

KRFramePool *kr_frame_pool_video_init(KRFramePoolAlloc alloc, int width, int height, int format,
                                      int align);
KRFramePool *kr_frame_pool_audio_init(KRFramePoolAlloc alloc, int channels, int samples,
                                      int format, int align);
NXFrame *kr_frame_pool_get(KRFramePool *pool);
int kr_frame_pool_get_video_config(KRFramePool *pool, int *width, int *height, int *format,
                                   int *align);
int kr_frame_pool_get_audio_config(KRFramePool *pool, int *channels, int *nb_samples,
                                   int *format, int *align);
void kr_frame_pool_uninit(KRFramePool **pool);

NXFrame *kr_link_get_video_buffer(NXFilterLink *link, int w, int h);
NXFrame *kr_link_get_audio_buffer(NXFilterLink *link, int nb_samples);
NXFrame *kr_link_default_video_buffer(NXFilterLink *link, int w, int h, int align);
NXFrame *kr_link_default_video_buffer_aligned(NXFilterLink *link, int w, int h);
NXFrame *kr_link_default_audio_buffer(NXFilterLink *link, int nb_samples);
NXFrame *kr_link_passthrough_video_buffer(NXFilterLink *link, int w, int h);
NXFrame *kr_link_passthrough_audio_buffer(NXFilterLink *link, int nb_samples);
