// NXFrame: one decoded picture or block of audio samples, with timing,
// colour description, metadata and side data; its memory is shared by
// reference between pipeline stages.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libnxutil/buffer.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/pixfmt.h"
#include "libnxutil/rational.h"
#include "libnxutil/side_data.h"

struct NXDictionary;

// Sizes data, linesize and buf together, so a new value moves the later fields of NXFrame and code
// built against this header has to be rebuilt.
#define NX_NUM_DATA_POINTERS 8

// Frame flags, set and read by the codec framework.
#define NX_FRAME_FLAG_CORRUPT        (1 << 0)
#define NX_FRAME_FLAG_KEY            (1 << 1)
#define NX_FRAME_FLAG_DISCARD        (1 << 2)
#define NX_FRAME_FLAG_INTERLACED     (1 << 3)
#define NX_FRAME_FLAG_TOP_FIELD_FIRST (1 << 4)
#define NX_FRAME_FLAG_LOSSLESS       (1 << 5)

// Allows a left crop that breaks plane alignment.
#define NX_FRAME_CROP_UNALIGNED (1 << 0)

struct NXFrame {
    uint8_t *data[NX_NUM_DATA_POINTERS];
    int linesize[NX_NUM_DATA_POINTERS];
    uint8_t **extended_data;
    int width, height;
    int nb_samples;
    int format;
    int pict_type;
    NXRational sample_aspect_ratio;
    int64_t pts;
    int64_t pkt_dts;
    NXRational time_base;
    int quality;
    void *opaque;
    int repeat_pict;
    int sample_rate;
    // NXBufferRef pointers sit in this fixed array, in the separately counted extended_buf, and in
    // hw_frames_ctx and opaque_ref; code that must visit all the references held here has to cover
    // the four places.
    NXBufferRef *buf[NX_NUM_DATA_POINTERS];
    NXBufferRef **extended_buf;
    int nb_extended_buf;
    NXFrameSideData **side_data;
    int nb_side_data;
    int flags;
    NXColorRange color_range;
    NXColorPrimaries color_primaries;
    NXColorTransferCharacteristic color_trc;
    NXColorSpace colorspace;
    NXChromaLocation chroma_location;
    int64_t best_effort_timestamp;
    NXDictionary *metadata;
    int decode_error_flags;
    NXBufferRef *hw_frames_ctx;
    NXBufferRef *opaque_ref;
    // The crop amounts are unsigned while width and height are int, so mixed arithmetic wraps:
    // width 16 less a left and a right crop of 10 each gives a huge number, not -4. Compare before
    // subtracting.
    size_t crop_top;
    size_t crop_bottom;
    size_t crop_left;
    size_t crop_right;
    void *private_ref;
    NXChannelLayout ch_layout;
    int64_t duration;
    NXAlphaMode alpha_mode;
};

NXFrame *nx_frame_alloc(void);
void nx_frame_free(NXFrame **frame);
void nx_frame_unref(NXFrame *frame);
int nx_frame_get_buffer(NXFrame *frame, int align);
int nx_frame_ref(NXFrame *dst, const NXFrame *src);
int nx_frame_replace(NXFrame *dst, const NXFrame *src);
// Unlike nx_frame_ref, this takes a non-const src, so the source may be changed by the call.
void nx_frame_move_ref(NXFrame *dst, NXFrame *src);
NXFrame *nx_frame_clone(const NXFrame *src);
int nx_frame_is_writable(const NXFrame *frame);
int nx_frame_make_writable(NXFrame *frame);
int nx_frame_copy(NXFrame *dst, const NXFrame *src);
int nx_frame_copy_props(NXFrame *dst, const NXFrame *src);
NXBufferRef *nx_frame_get_plane_buffer(const NXFrame *frame, int plane);
NXFrameSideData *nx_frame_new_side_data(NXFrame *frame, NXFrameSideDataType type, size_t size);
NXFrameSideData *nx_frame_new_side_data_from_buf(NXFrame *frame, NXFrameSideDataType type,
                                                 NXBufferRef *buf);
NXFrameSideData *nx_frame_get_side_data(const NXFrame *frame, NXFrameSideDataType type);
void nx_frame_remove_side_data(NXFrame *frame, NXFrameSideDataType type);
// The flags are NX_FRAME_CROP_ values, not those of NXFrame::flags; NX_FRAME_CROP_UNALIGNED and
// NX_FRAME_FLAG_CORRUPT are both bit 0, so mixing the two sets compiles unnoticed.
int nx_frame_apply_cropping(NXFrame *frame, int flags);

struct NXPixFmtDescriptor;
// As a parameter, offsets[4] is a plain pointer whose length goes unchecked; the caller supplies
// four elements, fewer than the eight in data.
int kr_frame_calc_cropping_offsets(size_t offsets[4], const NXFrame *frame,
                                   const NXPixFmtDescriptor *desc);
