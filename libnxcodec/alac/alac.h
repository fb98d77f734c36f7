// The ALAC decoder: Apple Lossless frames of up to 8 channels, verbatim or
// Rice/LPC-coded channel elements with stereo unmixing.
#pragma once

#include <cstdint>

#include "libnxcodec/alac/alacdsp.h"
#include "libnxcodec/codec_internal.h"
#include "libnxcodec/get_bits.h"

struct NXClass;

// The buffers come in pairs because the DSP functions take arrays of two channel pointers.
struct KRALACContext {
    const NXClass *klass;
    NXCodecContext *ctx;
    KRBitReader br;
    int32_t channels;

    int32_t *predict_error_buffer[2];
    int32_t *output_samples_buffer[2];
    // These values are OR-ed in below the shifted samples, so each must fit in extra_bits bits or
    // it would corrupt the high part.
    int32_t *extra_bits_buffer[2];

    uint32_t max_samples_per_frame;
    uint8_t sample_size;
    uint8_t rice_history_mult;
    uint8_t rice_initial_history;
    uint8_t rice_limit;
    int32_t sample_rate;

    int32_t extra_bits;
    int32_t nb_samples;
    int32_t direct_output;
    int32_t extra_bit_bug;

    // Must be filled by kr_alacdsp_setup before any member is called.
    KRALACDSPFuncs dsp;
};

int kr_alac_decode_init(NXCodecContext *ctx);
int kr_alac_decode_frame(NXCodecContext *ctx, NXFrame *frame, int *got_frame, NXPacket *pkt);
int kr_alac_decode_close(NXCodecContext *ctx);

extern const KRCodec kr_alac_decoder;
