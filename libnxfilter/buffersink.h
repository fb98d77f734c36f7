// The buffer sinks "buffersink" and "abuffersink": where frames leave a
// graph, with getters for the negotiated stream parameters.
#pragma once

#include "libnxfilter/filters.h"

// Flags of nx_buffersink_get_frame_flags.
#define NX_BUFFERSINK_FLAG_PEEK       1
// Takes only what is already queued and returns EAGAIN otherwise, without running the graph.
#define NX_BUFFERSINK_FLAG_NO_REQUEST 2

// Returns zero with a frame or a negative code. frame may be null when peeking, and only then.
int nx_buffersink_get_frame_flags(NXFilterContext *ctx, NXFrame *frame, int flags);
int nx_buffersink_get_frame(NXFilterContext *ctx, NXFrame *frame);
// Meant for audio: asks for frames of nb_samples samples whatever frame size was set before.
int nx_buffersink_get_samples(NXFilterContext *ctx, NXFrame *frame, int nb_samples);
// Works before or after the link is configured; zero goes back to frames as they arrive.
void nx_buffersink_set_frame_size(NXFilterContext *ctx, unsigned frame_size);

// This and the getters below need a sink whose input is linked.
int nx_buffersink_get_type(const NXFilterContext *ctx);
NXRational nx_buffersink_get_time_base(const NXFilterContext *ctx);
int nx_buffersink_get_format(const NXFilterContext *ctx);
int nx_buffersink_get_width(const NXFilterContext *ctx);
int nx_buffersink_get_height(const NXFilterContext *ctx);
NXRational nx_buffersink_get_sample_aspect_ratio(const NXFilterContext *ctx);
int nx_buffersink_get_colorspace(const NXFilterContext *ctx);
int nx_buffersink_get_color_range(const NXFilterContext *ctx);
int nx_buffersink_get_alpha_mode(const NXFilterContext *ctx);
int nx_buffersink_get_sample_rate(const NXFilterContext *ctx);
NXRational nx_buffersink_get_frame_rate(const NXFilterContext *ctx);
NXBufferRef *nx_buffersink_get_hw_frames_ctx(const NXFilterContext *ctx);
int nx_buffersink_get_channels(const NXFilterContext *ctx);
// On success the caller owns the copied layout and has to release it.
int nx_buffersink_get_ch_layout(const NXFilterContext *ctx, NXChannelLayout *ch_layout);
const NXFrameSideData *const *nx_buffersink_get_side_data(const NXFilterContext *ctx,
                                                          int *nb_side_data);

extern const NXFilterDescriptor kr_vsink_buffer;
extern const NXFilterDescriptor kr_asink_abuffer;
