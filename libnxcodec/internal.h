// Framework state behind an open codec context, and the entry points that
// the open, decode and encode paths share with each other and with
// threading. Only the codec library and codec implementations use it.
#pragma once

#include <cstdint>

#include "libnxcodec/codec_internal.h"
#include "libnxcodec/frame_thread_encoder.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/thread.h"
#include "libnxutil/frame.h"

struct NXBSFContext;
struct KRRefStructPool;
struct KRFramePool;

// State common to decoders and encoders; the decoder and encoder forms
// below start with it.
struct KRCodecInternal {
    int is_worker_copy;
    int is_frame_worker;
    // Encoders: the last short audio frame is padded to a multiple of this
    // (0: frame_size).
    int pad_samples;
    KRFramePool *frame_pool;                // reference-counted object
    KRRefStructPool *progress_frame_pool;
    void *thread_ctx;
    NXPacket *in_pkt;
    NXBSFContext *bsf;
    NXPacket *last_pkt_props;
    uint8_t *byte_buffer;
    unsigned int byte_buffer_size;
    void *frame_thread_encoder;
    NXFrame *in_frame;
    NXFrame *recon_frame;
    int needs_close;
    int skip_samples;
    void *hwaccel_priv_data;
    int draining;
    NXPacket *buffer_pkt;
    NXFrame *buffer_frame;
    int draining_done;
    int hw_pool_warned;
};

struct KRDecodeContext {
    KRCodecInternal p;
    int intra_only_flag;   // frame flags set on every decoded frame
    int initial_pict_type;
    int nb_draining_errors;
    int draining_started;
    int64_t faulty_pts_count;
    int64_t faulty_dts_count;
    int64_t last_pts;
    int64_t last_dts;
    // Bit n: frame side data of type n from packets or the stream wins over
    // the decoder's own.
    uint64_t side_data_pref_mask;
};

struct KREncodeContext {
    KRCodecInternal p;
    int intra_only_flag;   // packet flags set on every output packet
    int last_audio_frame;
};

inline KRDecodeContext *kr_decode_ctx(KRCodecInternal *i)
{
    return reinterpret_cast<KRDecodeContext *>(i);
}
inline KREncodeContext *kr_encode_ctx(KRCodecInternal *i)
{
    return reinterpret_cast<KREncodeContext *>(i);
}

inline int kr_codec_is_decoder(const KRCodec *codec)
{
    return codec->is_decoder;
}
inline int kr_codec_is_encoder(const KRCodec *codec)
{
    return !codec->is_decoder;
}

// A row of the side-data mapping tables; each table ends with a row whose
// packet type is NX_PKT_DATA_NB.
struct KRSideDataMap {
    NXPacketSideDataType packet;
    NXFrameSideDataType frame;
};
// Stream-level and packet side data.
extern const KRSideDataMap kr_sd_global_map[];
// Applied from packets only.
extern const KRSideDataMap kr_sd_packet_map[];

// Decoder and encoder set-up at open; an error leaves the context unopened.
int kr_decode_preinit(NXCodecContext *ctx);
int kr_encode_preinit(NXCodecContext *ctx);
void kr_decode_flush(NXCodecContext *ctx);
void kr_encode_flush(NXCodecContext *ctx);
int kr_decode_receive_frame(NXCodecContext *ctx, NXFrame *frame, unsigned flags);
int kr_encode_receive_recon_frame(NXCodecContext *ctx, NXFrame *frame);
void kr_decode_internal_sync(NXCodecContext *dst, const NXCodecContext *src);

// The process-wide lock around thread set-up and init of codecs that
// declare init_not_threadsafe.
void kr_lock_codec(void);
void kr_unlock_codec(void);
