// What encoders call into the framework for: input frames, packet
// buffers, coded-picture-buffer properties, quality statistics and the
// range check of custom quantisation matrices.
#pragma once

#include <cstdint>

#include "libnxcodec/internal.h"
#include "libnxcodec/nxcodec.h"
#include "libnxutil/frame.h"

// The next input frame: 0, -11 when none is waiting, end of file when
// draining. Encoders of the receive-packet kind pull input with it.
int kr_encode_get_frame(NXCodecContext *ctx, NXFrame *frame);
// Runs the encode callback with timestamp, duration and opaque
// propagation; the frame (when given) is released.
int kr_encode_encode_cb(NXCodecContext *ctx, NXPacket *pkt, NXFrame *frame, int *got_packet);

// A payload in the context's reusable scratch buffer, copied into a
// reference-counted buffer after the callback returns.
int kr_alloc_packet(NXCodecContext *ctx, NXPacket *pkt, int64_t size);
// A reference-counted payload from get_encode_buffer, with zeroed padding.
int kr_get_encode_buffer(NXCodecContext *ctx, NXPacket *pkt, int64_t size, int flags);
// A video frame of the context's format and size from the default provider.
int kr_encode_alloc_frame(NXCodecContext *ctx, NXFrame *frame);

NXCPBProperties *kr_encode_add_cpb_side_data(NXCodecContext *ctx);
int kr_packet_add_quality_stats(NXPacket *pkt, int quality, const int64_t *error,
                                int error_count, int pict_type);

// Mask bits of kr_check_codec_matrices.
#define KR_MATRIX_INTRA        (1 << 0)
#define KR_MATRIX_INTER        (1 << 1)
#define KR_MATRIX_CHROMA_INTRA (1 << 2)
int kr_check_codec_matrices(NXCodecContext *ctx, unsigned types, uint16_t min, uint16_t max);

int kr_encode_copy_opaque(NXCodecContext *ctx, NXPacket *pkt, const NXFrame *frame);
