// What decoders call into the framework for: packets from the bitstream
// filter chain, frame buffers and properties, side data with the caller's
// preference, output format negotiation and palettes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libnxcodec/internal.h"
#include "libnxcodec/nxcodec.h"
#include "libnxutil/frame.h"
#include "libnxutil/video_side_data.h"

// Per-frame decode data, attached as the frame's private_ref by the buffer
// request (a reference-counted object).
struct KRFrameDecodeData {
    // Run on the frame before it is returned to the caller.
    int (*post_process)(NXCodecContext *ctx, NXFrame *frame);
    void *post_process_opaque;
    void (*post_process_opaque_free)(void *opaque);
    void *hwaccel_priv;
    void (*hwaccel_priv_free)(void *priv);
};

// The next packet that passed the bitstream-filter chain: 0, -11 when none
// is available yet, end of file when draining, or an error.
int kr_decode_get_packet(NXCodecContext *ctx, NXPacket *pkt);
// The decode loop for one output frame, without frame threading.
int kr_decode_simple_frame(NXCodecContext *ctx, NXFrame *frame);

int kr_decode_frame_props(NXCodecContext *ctx, NXFrame *frame);
int kr_decode_frame_props_from_pkt(const NXCodecContext *ctx, NXFrame *frame,
                                   const NXPacket *pkt);

// Side data under the caller's preference: when the frame already has an
// entry of the type and the type is preferred from the container, the
// existing entry stays and *sd (or *out) becomes null.
int kr_frame_new_side_data(const NXCodecContext *ctx, NXFrame *frame, NXFrameSideDataType type,
                           size_t size, NXFrameSideData **sd);
int kr_frame_side_data_add_buf(const NXCodecContext *ctx, NXFrameSideData ***sd, int *nb_sd,
                               NXFrameSideDataType type, NXBufferRef **buf);
int kr_frame_new_side_data_from_buf(const NXCodecContext *ctx, NXFrame *frame,
                                    NXFrameSideDataType type, NXBufferRef **buf);
int kr_decode_mastering_display_new(const NXCodecContext *ctx, NXFrameSideData ***sd,
                                    int *nb_sd, NXMasteringDisplayMetadata **mdm);
int kr_decode_mastering_display_new_frame(const NXCodecContext *ctx, NXFrame *frame,
                                          NXMasteringDisplayMetadata **mdm);
int kr_decode_content_light_new(const NXCodecContext *ctx, NXFrameSideData ***sd, int *nb_sd,
                                NXContentLightMetadata **clm);
int kr_decode_content_light_new_frame(const NXCodecContext *ctx, NXFrame *frame,
                                      NXContentLightMetadata **clm);

const NXPacketSideData *kr_codec_coded_side_data_get(const NXCodecContext *ctx,
                                                     NXPacketSideDataType type);

// 1 when the packet carries a 1024-byte palette (copied to dst), else 0.
int kr_copy_palette(void *dst, const NXPacket *src, void *logctx);

// Frame buffers: flag 1 asks for a buffer kept as a reference.
#define KR_GET_BUFFER_FLAG_REF (1 << 0)
int kr_get_buffer(NXCodecContext *ctx, NXFrame *frame, int flags);
// Makes a video frame writable for in-place updates, keeping its content.
int reget_buffer(NXCodecContext *ctx, NXFrame *frame, int flags);

// The output format among the candidates (ended by NX_PIX_FMT_NONE), or
// NX_PIX_FMT_NONE.
NXPixelFormat kr_get_format(NXCodecContext *ctx, const NXPixelFormat *fmt);
