// Small stand-in codecs, one per callback kind, for driving the open,
// decode and encode paths in tests; and helpers to make contexts,
// packets and frames for them.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "libnxcodec/decode.h"
#include "libnxcodec/encode.h"
#include "libnxcodec/internal.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/subtitle.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "tests/libnxcodec/padding.h"

namespace fake {

// What the fakes saw, reset by each test.
struct Stats {
    int decode_calls = 0;
    int unpadded_packets = 0;
    int init_calls = 0;
    int close_calls = 0;
    int flush_calls = 0;
    std::vector<std::string> packets; // payloads the codec received
};
inline Stats stats;

inline void record(const NXPacket *pkt)
{
    if (!pkt->data)
        return;
    stats.packets.emplace_back(reinterpret_cast<const char *>(pkt->data), pkt->size);
    if (!padding_is_zero(pkt->data + pkt->size))
        stats.unpadded_packets++;
}

inline int count_close(NXCodecContext *)
{
    stats.close_calls++;
    return 0;
}
inline void count_flush(NXCodecContext *)
{
    stats.flush_calls++;
}

// Decode kind, video: one frame per packet, the first payload byte in the
// first pixel. A packet starting with 0xEE is refused as invalid data.
inline int video_decode(NXCodecContext *ctx, NXFrame *frame, int *got, NXPacket *pkt)
{
    stats.decode_calls++;
    *got = 0;
    if (!pkt->size)
        return 0;
    record(pkt);
    if (pkt->data[0] == 0xEE)
        return NXERROR_INVALIDDATA;
    const int ret = kr_get_buffer(ctx, frame, 0);
    if (ret < 0)
        return ret;
    frame->data[0][0] = pkt->data[0];
    *got = 1;
    return pkt->size;
}

inline const KRCodec video_decoder = {
    .p = {.name = "fakevdec", .type = NXMEDIA_TYPE_VIDEO, .id = NX_CODEC_ID_H264,
          .capabilities = NX_CODEC_CAP_DR1},
    .is_decoder = 1,
    .cb_type = KR_CODEC_CB_TYPE_DECODE,
    .cb = {.decode = video_decode},
    .close = count_close,
    .flush = count_flush,
};

// Decode kind with one frame of delay: each packet's frame comes out with
// the next packet, the last one when draining.
struct DelayPriv {
    int have;
    uint8_t val;
};
inline int delay_decode(NXCodecContext *ctx, NXFrame *frame, int *got, NXPacket *pkt)
{
    auto *p = static_cast<DelayPriv *>(ctx->priv_data);
    stats.decode_calls++;
    *got = 0;
    record(pkt);
    if (p->have) {
        const int ret = kr_get_buffer(ctx, frame, 0);
        if (ret < 0)
            return ret;
        frame->data[0][0] = p->val;
        *got = 1;
        p->have = 0;
    }
    if (pkt->size) {
        p->have = 1;
        p->val = pkt->data[0];
    }
    return pkt->size;
}
inline void delay_flush(NXCodecContext *ctx)
{
    stats.flush_calls++;
    static_cast<DelayPriv *>(ctx->priv_data)->have = 0;
}
inline const KRCodec delay_decoder = {
    .p = {.name = "fakedelay", .type = NXMEDIA_TYPE_VIDEO, .id = NX_CODEC_ID_H264,
          .capabilities = NX_CODEC_CAP_DR1 | NX_CODEC_CAP_DELAY},
    .is_decoder = 1,
    .cb_type = KR_CODEC_CB_TYPE_DECODE,
    .priv_data_size = sizeof(DelayPriv),
    .cb = {.decode = delay_decode},
    .flush = delay_flush,
};

// Receive-frame kind: pulls one packet per frame itself.
inline int rf_receive(NXCodecContext *ctx, NXFrame *frame)
{
    NXPacket *pkt = nx_packet_create();
    int ret = kr_decode_get_packet(ctx, pkt);
    if (ret >= 0) {
        record(pkt);
        ret = kr_get_buffer(ctx, frame, 0);
        if (ret >= 0)
            frame->data[0][0] = pkt->size ? pkt->data[0] : 0;
    }
    nx_packet_destroy(&pkt);
    return ret;
}
inline const KRCodec receive_frame_decoder = {
    .p = {.name = "fakerf", .type = NXMEDIA_TYPE_VIDEO, .id = NX_CODEC_ID_HEVC,
          .capabilities = NX_CODEC_CAP_DR1 | NX_CODEC_CAP_DELAY},
    .is_decoder = 1,
    .cb_type = KR_CODEC_CB_TYPE_RECEIVE_FRAME,
    .cb = {.receive_frame = rf_receive},
    .flush = count_flush,
};

// Decode kind, audio: 16-bit mono samples straight from the payload.
inline int audio_decode(NXCodecContext *ctx, NXFrame *frame, int *got, NXPacket *pkt)
{
    stats.decode_calls++;
    *got = 0;
    if (!pkt->size)
        return 0;
    record(pkt);
    frame->nb_samples = pkt->size / 2;
    const int ret = kr_get_buffer(ctx, frame, 0);
    if (ret < 0)
        return ret;
    memcpy(frame->extended_data[0], pkt->data, static_cast<size_t>(frame->nb_samples) * 2);
    *got = 1;
    return pkt->size;
}
inline const NXSampleFormat s16_only[] = {NX_SAMPLE_FMT_S16, NX_SAMPLE_FMT_NONE};
inline const KRCodec audio_decoder = {
    .p = {.name = "fakeadec", .type = NXMEDIA_TYPE_AUDIO, .id = NX_CODEC_ID_PCM_S16LE,
          .capabilities = NX_CODEC_CAP_DR1 | NX_CODEC_CAP_PARAM_CHANGE},
    .is_decoder = 1,
    .cb_type = KR_CODEC_CB_TYPE_DECODE,
    .cb = {.decode = audio_decode},
};

// Subtitle kind: the payload becomes the ASS text of one rectangle.
inline int sub_decode(NXCodecContext *, NXSubtitle *sub, int *got, const NXPacket *pkt)
{
    record(pkt);
    sub->rects = static_cast<NXSubtitleRect **>(nx_mallocz(sizeof(*sub->rects)));
    sub->rects[0] = static_cast<NXSubtitleRect *>(nx_mallocz(sizeof(NXSubtitleRect)));
    sub->rects[0]->type = NX_SUBTITLE_ASS;
    sub->rects[0]->ass = nx_strndup(reinterpret_cast<const char *>(pkt->data), pkt->size);
    sub->num_rects = 1;
    *got = 1;
    return pkt->size;
}
inline const KRCodec subtitle_decoder = {
    .p = {.name = "fakesub", .type = NXMEDIA_TYPE_SUBTITLE, .id = NX_CODEC_ID_ASS},
    .is_decoder = 1,
    .cb_type = KR_CODEC_CB_TYPE_DECODE_SUB,
    .cb = {.decode_sub = sub_decode},
};

// Encode kind, video, intra-only identifier: a 10-byte packet in the
// scratch buffer holding the first pixel.
inline int video_encode(NXCodecContext *ctx, NXPacket *pkt, const NXFrame *frame, int *got)
{
    const int ret = kr_alloc_packet(ctx, pkt, 10);
    if (ret < 0)
        return ret;
    memset(pkt->data, frame->data[0][0], 10);
    *got = 1;
    return 0;
}
inline const NXPixelFormat venc_formats[] = {NX_PIX_FMT_YUVJ420P, NX_PIX_FMT_YUV420P,
                                             NX_PIX_FMT_NONE};
inline const KRCodec video_encoder = {
    .p = {.name = "fakevenc", .type = NXMEDIA_TYPE_VIDEO, .id = NX_CODEC_ID_MJPEG,
          .pix_fmts = venc_formats},
    .is_decoder = 0,
    .cb_type = KR_CODEC_CB_TYPE_ENCODE,
    .cb = {.encode = video_encode},
};

// Encode kind, audio, with one frame of delay, shaped like an AAC encoder
// (frame size 1024, thirteen sample rates).
struct AudioEncPriv {
    int have;
    int64_t pts;
    int nb_samples;
    float first;
};
inline int aenc_init(NXCodecContext *ctx)
{
    stats.init_calls++;
    ctx->frame_size = 1024;
    return 0;
}
inline int audio_encode(NXCodecContext *ctx, NXPacket *pkt, const NXFrame *frame, int *got)
{
    auto *p = static_cast<AudioEncPriv *>(ctx->priv_data);
    *got = 0;
    if (p->have) {
        const int ret = kr_get_encode_buffer(ctx, pkt, 8, 0);
        if (ret < 0)
            return ret;
        memcpy(pkt->data, &p->nb_samples, 4);
        memcpy(pkt->data + 4, &p->first, 4);
        pkt->pts = p->pts;
        *got = 1;
        p->have = 0;
    }
    if (frame) {
        p->have = 1;
        p->pts = frame->pts;
        p->nb_samples = frame->nb_samples;
        // The last sample of the frame: silence where it was padded.
        p->first = reinterpret_cast<const float *>(frame->extended_data[0])[frame->nb_samples - 1];
    }
    return 0;
}
inline const int aac_rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                22050, 16000, 12000, 11025, 8000,  7350,  0};
inline const NXSampleFormat fltp_only[] = {NX_SAMPLE_FMT_FLTP, NX_SAMPLE_FMT_NONE};
inline const KRCodec audio_encoder = {
    .p = {.name = "fakeaac", .type = NXMEDIA_TYPE_AUDIO, .id = NX_CODEC_ID_AAC,
          .capabilities = NX_CODEC_CAP_DELAY, .supported_samplerates = aac_rates,
          .sample_fmts = fltp_only},
    .is_decoder = 0,
    .cb_type = KR_CODEC_CB_TYPE_ENCODE,
    .priv_data_size = sizeof(AudioEncPriv),
    .init = aenc_init,
    .cb = {.encode = audio_encode},
};

// Receive-packet kind: pulls frames itself, a 4-byte packet per frame.
inline int rp_receive(NXCodecContext *ctx, NXPacket *pkt)
{
    NXFrame *frame = nx_frame_alloc();
    int ret = kr_encode_get_frame(ctx, frame);
    if (ret >= 0) {
        ret = nx_packet_new_payload(pkt, 4);
        if (ret >= 0) {
            memset(pkt->data, frame->data[0][0], 4);
            pkt->pts = frame->pts;
        }
    }
    nx_frame_free(&frame);
    return ret;
}
inline const KRCodec receive_packet_encoder = {
    .p = {.name = "fakerp", .type = NXMEDIA_TYPE_VIDEO, .id = NX_CODEC_ID_H264,
          .capabilities = NX_CODEC_CAP_DELAY | NX_CODEC_CAP_ENCODER_FLUSH},
    .is_decoder = 0,
    .cb_type = KR_CODEC_CB_TYPE_RECEIVE_PACKET,
    .cb = {.receive_packet = rp_receive},
    .flush = count_flush,
};

struct CtxDeleter {
    void operator()(NXCodecContext *c) const { nx_codec_context_free(&c); }
};
using Ctx = std::unique_ptr<NXCodecContext, CtxDeleter>;
struct PktDeleter {
    void operator()(NXPacket *p) const { nx_packet_destroy(&p); }
};
using Pkt = std::unique_ptr<NXPacket, PktDeleter>;
struct FrameDeleter {
    void operator()(NXFrame *f) const { nx_frame_free(&f); }
};
using Frame = std::unique_ptr<NXFrame, FrameDeleter>;

inline Ctx alloc(const KRCodec &codec)
{
    stats = Stats{};
    return Ctx(nx_codec_context_alloc(&codec.p));
}

// A reference-counted packet of size bytes of value, with a timestamp.
inline Pkt packet(uint8_t value, int size = 4, int64_t pts = NX_NOPTS_VALUE)
{
    Pkt p(nx_packet_create());
    if (nx_packet_new_payload(p.get(), size) < 0)
        return nullptr;
    memset(p->data, value, size);
    p->pts = pts;
    p->dts = pts;
    return p;
}

// A video decoder context of the given size, opened.
inline Ctx open_video(const KRCodec &codec, int w = 16, int h = 16)
{
    Ctx c = alloc(codec);
    c->width = w;
    c->height = h;
    c->pix_fmt = NX_PIX_FMT_YUV420P;
    if (nxcodec_open2(c.get(), nullptr, nullptr) < 0)
        return nullptr;
    return c;
}

// Audio frame of fltp mono samples counting up from 1.
inline Frame audio_frame(int nb_samples, int64_t pts, int channels = 1)
{
    Frame f(nx_frame_alloc());
    f->format = NX_SAMPLE_FMT_FLTP;
    f->nb_samples = nb_samples;
    f->sample_rate = 44100;
    nx_channel_layout_default(&f->ch_layout, channels);
    if (nx_frame_get_buffer(f.get(), 0) < 0)
        return nullptr;
    for (int c = 0; c < channels; c++)
        for (int i = 0; i < nb_samples; i++)
            reinterpret_cast<float *>(f->extended_data[c])[i] = static_cast<float>(i + 1);
    f->pts = pts;
    return f;
}

} // namespace fake
