// Codec parameters: the stream-level description of a coded stream that
// containers, bitstream filters, codecs and the transcoder hand around.
#pragma once

#include <cstdint>

#include "libnxcodec/codec_id.h"
#include "libnxcodec/packet.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/rational.h"
#include "libnxutil/utils.h"

struct NXCodecContext;

struct NXCodecParameters {
    // What a copied packet's timing reads (a writer's and a reader's
    // duration of audio, a muxer's delay), in the first cache line.
    NXMediaType codec_type;
    NXCodecID codec_id;
    uint32_t codec_tag;
    int extradata_size;
    uint8_t *extradata; // owned, followed by NX_INPUT_BUFFER_PADDING_SIZE zero bytes
    int64_t bit_rate;
    int bits_per_coded_sample;
    int format; // NXPixelFormat for video, NXSampleFormat for audio
    int video_delay;
    int sample_rate;
    int block_align;
    int frame_size;
    NXChannelLayout ch_layout; // owned
    NXPacketSideData *coded_side_data; // owned, entries and their data
    int nb_coded_side_data;
    int bits_per_raw_sample;
    int profile;
    int level;
    int width;
    int height;
    NXRational sample_aspect_ratio;
    NXRational framerate;
    int field_order;
    int color_range;
    int color_primaries;
    int color_trc;
    int color_space;
    int chroma_location;
    int initial_padding;
    int trailing_padding;
    int seek_preroll;
    int alpha_mode;
};

NXCodecParameters *nx_codec_params_create(void);
void nx_codec_params_destroy(NXCodecParameters **par);
int nx_codec_params_copy(NXCodecParameters *dst, const NXCodecParameters *src);
int nx_codec_params_from_context(NXCodecParameters *par, const NXCodecContext *ctx);
int nx_codec_params_to_context(NXCodecContext *ctx, const NXCodecParameters *par);
