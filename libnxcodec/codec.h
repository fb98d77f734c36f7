// Codecs as callers see them: the public part of every codec table, the
// capability bits, and the queries over the registered codec list.
#pragma once

#include <cstdint>

#include "libnxcodec/codec_desc.h"
#include "libnxcodec/codec_id.h"
#include "libnxutil/log.h"
#include "libnxutil/pixfmt.h"
#include "libnxutil/rational.h"
#include "libnxutil/samplefmt.h"
#include "libnxutil/utils.h"

struct NXChannelLayout;
struct KRCodecHWConfig;

// Public capability bits (NXCodec::capabilities).
#define NX_CODEC_CAP_DRAW_HORIZ_BAND     (1 << 0)
// Every frame buffer comes from the frame-buffer request.
#define NX_CODEC_CAP_DR1                 (1 << 1)
// Must be drained with a null input at the end.
#define NX_CODEC_CAP_DELAY               (1 << 5)
// An audio encoder accepts a short last frame.
#define NX_CODEC_CAP_SMALL_LAST_FRAME    (1 << 6)
#define NX_CODEC_CAP_EXPERIMENTAL        (1 << 9)
#define NX_CODEC_CAP_CHANNEL_CONF        (1 << 10)
#define NX_CODEC_CAP_FRAME_THREADS       (1 << 12)
#define NX_CODEC_CAP_SLICE_THREADS       (1 << 13)
#define NX_CODEC_CAP_PARAM_CHANGE        (1 << 14)
#define NX_CODEC_CAP_OTHER_THREADS       (1 << 15)
#define NX_CODEC_CAP_VARIABLE_FRAME_SIZE (1 << 16)
#define NX_CODEC_CAP_AVOID_PROBING       (1 << 17)
#define NX_CODEC_CAP_HARDWARE            (1 << 18)
#define NX_CODEC_CAP_HYBRID              (1 << 19)
#define NX_CODEC_CAP_ENCODER_REORDERED_OPAQUE (1 << 20)
#define NX_CODEC_CAP_ENCODER_FLUSH       (1 << 21)
#define NX_CODEC_CAP_ENCODER_RECON_FRAME (1 << 22)

// Kinds of supported-configuration queries.
enum NXCodecConfig {
    NX_CODEC_CONFIG_PIX_FORMAT = 0,
    NX_CODEC_CONFIG_FRAME_RATE,
    NX_CODEC_CONFIG_SAMPLE_RATE,
    NX_CODEC_CONFIG_SAMPLE_FORMAT,
    NX_CODEC_CONFIG_CHANNEL_LAYOUT,
    NX_CODEC_CONFIG_COLOR_RANGE,
    NX_CODEC_CONFIG_COLOR_SPACE,
    NX_CODEC_CONFIG_ALPHA_MODE,
};

// Public part of a codec table (the first member of KRCodec).
struct NXCodec {
    const char *name;      // unique per direction; a decoder and an encoder may share it
    const char *long_name;
    NXMediaType type;
    NXCodecID id;
    int capabilities;      // NX_CODEC_CAP_*
    uint8_t max_lowres;
    const NXRational *supported_framerates;   // ended by {0, 0}, or null
    const NXPixelFormat *pix_fmts;            // ended by NX_PIX_FMT_NONE, or null
    const int *supported_samplerates;         // ended by 0, or null
    const NXSampleFormat *sample_fmts;        // ended by NX_SAMPLE_FMT_NONE, or null
    const NXClass *priv_class;
    const NXProfile *profiles;                // ended by NX_PROFILE_UNKNOWN, or null
    const char *wrapper_name;                 // outside library wrapped, or null
    const NXChannelLayout *ch_layouts;        // ended by a layout with 0 channels, or null
};

// The registered codecs in list order; *opaque starts at null (index 0).
const NXCodec *nx_codec_iterate(void **opaque);

// Lookups prefer a non-experimental codec of the identifier.
const NXCodec *nx_codec_find_decoder(NXCodecID id);
const NXCodec *nx_codec_find_encoder(NXCodecID id);
const NXCodec *nx_codec_find_decoder_by_name(const char *name);
const NXCodec *nx_codec_find_encoder_by_name(const char *name);

int nx_codec_is_encoder(const NXCodec *codec);
int nx_codec_is_decoder(const NXCodec *codec);

// Name of the profile in the codec's own list, or null.
const char *nx_codec_get_profile_name(const NXCodec *codec, int profile);

// The index-th hardware configuration of the codec, or null.
const KRCodecHWConfig *nx_codec_hw_config(const NXCodec *codec, int index);
