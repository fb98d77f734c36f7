// The full codec table (KRCodec): the public NXCodec followed by what the
// framework needs to drive the codec, with its capability bits and
// callback kinds. Only the codec library and codec implementations use it.
#pragma once

#include <cstdint>

#include "libnxcodec/codec.h"

struct NXCodecContext;
struct NXFrame;
struct NXPacket;
struct NXSubtitle;
struct KRHWAccel;

// Internal capability bits (KRCodec::caps_internal).
// Open holds the global codec mutex around thread set-up and init.
#define KR_CODEC_CAP_INIT_NOT_THREADSAFE    (1 << 0)
// close is called even when init failed.
#define KR_CODEC_CAP_INIT_CLEANUP           (1 << 1)
// The decoder sets each frame's packet DTS itself.
#define KR_CODEC_CAP_SETS_PKT_DTS           (1 << 2)
// Stream parameters are filled even when frames are skipped.
#define KR_CODEC_CAP_SKIP_FRAME_FILL_PARAM  (1 << 3)
// The decoder sets the crop fields of its frames.
#define KR_CODEC_CAP_EXPORTS_CROPPING       (1 << 4)
#define KR_CODEC_CAP_SLICE_THREAD_HAS_MF    (1 << 5)
#define KR_CODEC_CAP_USES_PROGRESS_FRAMES   (1 << 6)
// The codec manages its threads itself.
#define KR_CODEC_CAP_AUTO_THREADS           (1 << 7)
// The decoder sets frame properties from packets itself.
#define KR_CODEC_CAP_SETS_FRAME_PROPS       (1 << 8)
// Carried by one encoder; the framework gives it no meaning.
#define KR_CODEC_CAP_UNINTERPRETED          (1 << 9)
// Delay encoder whose packets still take the frame timestamps, DTS = PTS.
#define KR_CODEC_CAP_EOF_FLUSH              (1 << 10)
// The decoder writes every sample of a picture before reading it, so the
// default buffer provider need not zero picture memory for it.
#define KR_CODEC_CAP_WRITES_EVERY_SAMPLE    (1 << 11)

// Colour ranges (KRCodec::color_ranges): bit 0 limited, bit 1 full.
#define KR_CODEC_COLOR_RANGE_LIMITED (1 << 0)
#define KR_CODEC_COLOR_RANGE_FULL    (1 << 1)
// Alpha modes (KRCodec::alpha_modes): bit 0 premultiplied, bit 1 straight.
#define KR_CODEC_ALPHA_PREMULTIPLIED (1 << 0)
#define KR_CODEC_ALPHA_STRAIGHT      (1 << 1)

// Which member of KRCodec::cb is set.
enum KRCodecCBType {
    KR_CODEC_CB_TYPE_DECODE = 0,
    KR_CODEC_CB_TYPE_DECODE_SUB,
    KR_CODEC_CB_TYPE_RECEIVE_FRAME,
    KR_CODEC_CB_TYPE_ENCODE,
    KR_CODEC_CB_TYPE_ENCODE_SUB,
    KR_CODEC_CB_TYPE_RECEIVE_PACKET,
};

// An option value applied after the class defaults when a context is
// allocated for the codec.
struct KRCodecDefault {
    const char *key;
    const char *value;
};

// Hardware configuration methods.
#define KR_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX (1 << 0)
#define KR_CODEC_HW_CONFIG_METHOD_HW_FRAMES_CTX (1 << 1)
#define KR_CODEC_HW_CONFIG_METHOD_INTERNAL      (1 << 2)
#define KR_CODEC_HW_CONFIG_METHOD_AD_HOC        (1 << 3)

struct KRCodecHWConfig {
    NXPixelFormat pix_fmt;
    int methods;
    int device_type;
    const KRHWAccel *hwaccel;
};

// Decoders return bytes consumed and set *got_frame; encoders return 0 and
// set *got_packet; the receive kinds return 0, -11 or end of file.
typedef int (*KRDecodeCB)(NXCodecContext *ctx, NXFrame *frame, int *got_frame,
                          NXPacket *pkt);
typedef int (*KRDecodeSubCB)(NXCodecContext *ctx, NXSubtitle *sub, int *got_sub,
                             const NXPacket *pkt);
typedef int (*KRReceiveFrameCB)(NXCodecContext *ctx, NXFrame *frame);
typedef int (*KREncodeCB)(NXCodecContext *ctx, NXPacket *pkt, const NXFrame *frame,
                          int *got_packet);
typedef int (*KREncodeSubCB)(NXCodecContext *ctx, uint8_t *buf, int buf_size,
                             const NXSubtitle *sub);
typedef int (*KRReceivePacketCB)(NXCodecContext *ctx, NXPacket *pkt);

// The one-time start-up fill writes the lists of codecs that have
// get_supported_config and leave a list null; such codecs must therefore
// not be defined const.
struct KRCodec {
    NXCodec p;

    unsigned caps_internal : 24; // KR_CODEC_CAP_*
    unsigned is_decoder : 1;
    unsigned color_ranges : 2;   // KR_CODEC_COLOR_RANGE_*
    unsigned alpha_modes : 2;    // KR_CODEC_ALPHA_*
    unsigned cb_type : 3;        // KRCodecCBType

    int priv_data_size;
    int (*update_thread_context)(NXCodecContext *dst, const NXCodecContext *src);
    int (*update_thread_context_for_user)(NXCodecContext *dst, const NXCodecContext *src);
    const KRCodecDefault *defaults; // ended by a null key, or null
    int (*init)(NXCodecContext *ctx);
    union {
        KRDecodeCB decode;
        KRDecodeSubCB decode_sub;
        KRReceiveFrameCB receive_frame;
        KREncodeCB encode;
        KREncodeSubCB encode_sub;
        KRReceivePacketCB receive_packet;
    } cb;
    int (*close)(NXCodecContext *ctx);
    void (*flush)(NXCodecContext *ctx);
    const char *bsfs;                          // decoder bitstream-filter chain, or null
    const KRCodecHWConfig *const *hw_configs;  // null-terminated, or null
    const uint32_t *codec_tags;
    int (*get_supported_config)(const NXCodecContext *ctx, const NXCodec *codec,
                                NXCodecConfig config, unsigned flags,
                                const void **out_configs, int *out_num_configs);
};

inline const KRCodec *kr_codec(const NXCodec *codec)
{
    return reinterpret_cast<const KRCodec *>(codec);
}

// Lookups over an explicit null-terminated list; the public finders run
// them over the registry.
const KRCodec *kr_codec_list_find(const KRCodec *const *list, NXCodecID id, int want_encoder);
const KRCodec *kr_codec_list_find_by_name(const KRCodec *const *list, const char *name,
                                          int want_encoder);

// The skip_frame_fill_param bit of the codec.
int kr_codec_cap_skip_frame_fill_param(const KRCodec *codec);
