// The buffer sources "buffer" and "abuffer": where frames enter a graph.
#pragma once

#include "libnxfilter/filters.h"

// Flags of nx_buffersrc_add_frame_flags.
#define NX_BUFFERSRC_FLAG_NO_CHECK_FORMAT 1
#define NX_BUFFERSRC_FLAG_PUSH            4
// Each flag is a single bit (1, 4 or 8), so they can be combined with OR.
#define NX_BUFFERSRC_FLAG_KEEP_REF        8

// One struct serves both sources: the picture size, aspect and frame rate describe video, while
// sample_rate and ch_layout describe audio. Whoever frees it must leave hw_frames_ctx and
// side_data alone.
struct NXBufferSrcParameters {
    int format;
    NXRational time_base;
    int width, height;
    NXRational sample_aspect_ratio;
    NXRational frame_rate;
    NXBufferRef *hw_frames_ctx; // not owned
    int sample_rate;
    NXChannelLayout ch_layout;
    int color_space;
    int color_range;
    NXFrameSideData **side_data; // not owned
    // Length of side_data, which carries none itself, so the two must be set together.
    int nb_side_data;
    int alpha_mode;
};

NXBufferSrcParameters *nx_buffersrc_parameters_alloc(void);
int nx_buffersrc_parameters_set(NXFilterContext *ctx, NXBufferSrcParameters *param);
int nx_buffersrc_add_frame_flags(NXFilterContext *ctx, NXFrame *frame, int flags);
int nx_buffersrc_add_frame(NXFilterContext *ctx, NXFrame *frame);
int nx_buffersrc_write_frame(NXFilterContext *ctx, const NXFrame *frame);
int nx_buffersrc_close(NXFilterContext *ctx, int64_t pts, unsigned flags);
int nx_buffersrc_get_status(NXFilterContext *ctx);
unsigned nx_buffersrc_get_nb_failed_requests(NXFilterContext *ctx);

extern const NXFilterDescriptor kr_vsrc_buffer;
extern const NXFilterDescriptor kr_asrc_abuffer;
