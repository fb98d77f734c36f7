// The PCM decoders: packets of interleaved raw samples into frames.
#pragma once

#include "libnxcodec/codec_internal.h"

// Bytes one sample occupies in a packet (2, 3 or 4).
struct KRPCMDecodeContext {
    int sample_size;
};

int kr_pcm_decode_init(NXCodecContext *ctx);
int kr_pcm_decode_frame(NXCodecContext *ctx, NXFrame *frame, int *got_frame, NXPacket *pkt);

extern const KRCodec kr_pcm_f32le_decoder;
extern const KRCodec kr_pcm_s16be_decoder;
extern const KRCodec kr_pcm_s16le_decoder;
extern const KRCodec kr_pcm_s24be_decoder;
extern const KRCodec kr_pcm_s24le_decoder;
