// Test helper for the AAC decoder: opens it on an AudioSpecificConfig (or
// a rate and channel count), feeds packets straight to its decode callback
// and collects the planes it outputs; and a bit appender for hand-made
// configurations and blocks.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "libnxcodec/aac/aacdec.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxcodec/put_bits.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/dict.h"
#include "libnxutil/frame.h"
#include "libnxutil/mem.h"

struct AacTestDecoder {
    NXCodecContext *ctx = nullptr;
    int open_ret = 0;
    // Output so far, one vector per channel of the first frame.
    std::vector<std::vector<float>> planes;
    std::vector<int> frame_samples;
    // Per frame, the decoder's marks (NX_FRAME_META_NOT_DECODED and
    // NX_FRAME_META_NOT_APPLIED; empty when absent).
    std::vector<std::string> not_decoded, not_applied;

    explicit AacTestDecoder(std::vector<uint8_t> extradata, int rate = 0, int channels = 0,
                            int channel_order = 0)
    {
        const NXCodec *codec = nx_codec_find_decoder_by_name("aac");
        ctx = nx_codec_context_alloc(codec);
        if (!extradata.empty()) {
            ctx->extradata = static_cast<uint8_t *>(
                nx_mallocz(extradata.size() + NX_INPUT_BUFFER_PADDING_SIZE));
            memcpy(ctx->extradata, extradata.data(), extradata.size());
            ctx->extradata_size = static_cast<int>(extradata.size());
        }
        ctx->sample_rate = rate;
        if (channels)
            nx_channel_layout_default(&ctx->ch_layout, channels);
        NXDictionary *opts = nullptr;
        if (channel_order)
            nx_dict_set(&opts, "channel_order", "coded", 0);
        open_ret = nxcodec_open2(ctx, codec, &opts);
        nx_dict_free(&opts);
    }
    ~AacTestDecoder() { nx_codec_context_free(&ctx); }
    AacTestDecoder(const AacTestDecoder &) = delete;
    AacTestDecoder &operator=(const AacTestDecoder &) = delete;
    KRAACDecContext *ac() const { return static_cast<KRAACDecContext *>(ctx->priv_data); }

    // Decodes one packet; the decoder's return (bytes or error). A frame's
    // planes are appended to planes.
    int decode(const std::vector<uint8_t> &data, int *got)
    {
        NXPacket *pkt = nx_packet_create();
        NXFrame *frame = nx_frame_alloc();
        nx_packet_new_payload(pkt, static_cast<int>(data.size()));
        memcpy(pkt->data, data.data(), data.size());
        *got = 0;
        const int ret = kr_aac_decoder.cb.decode(ctx, frame, got, pkt);
        if (*got) {
            const int n = frame->ch_layout.nb_channels;
            if (planes.empty())
                planes.resize(n);
            for (int c = 0; c < n && c < (int)planes.size(); c++) {
                const float *p = reinterpret_cast<const float *>(frame->extended_data[c]);
                planes[c].insert(planes[c].end(), p, p + frame->nb_samples);
            }
            frame_samples.push_back(frame->nb_samples);
            const auto mark = [frame](const char *key) {
                const NXDictionaryEntry *e = nx_dict_get(frame->metadata, key, nullptr, 0);
                return std::string(e ? e->value : "");
            };
            not_decoded.push_back(mark(NX_FRAME_META_NOT_DECODED));
            not_applied.push_back(mark(NX_FRAME_META_NOT_APPLIED));
        }
        nx_frame_free(&frame);
        nx_packet_destroy(&pkt);
        return ret;
    }
};

// Bits appended MSB first.
struct AacBits {
    std::vector<uint8_t> buf = std::vector<uint8_t>(1 << 16);
    KRBitWriter pb;
    AacBits() { kr_put_bits_init(&pb, buf.data(), static_cast<int>(buf.size())); }
    AacBits &put(int n, uint32_t v)
    {
        kr_put_bits(&pb, n, v);
        return *this;
    }
    int count() const { return put_bits_count(&pb); }
    std::vector<uint8_t> bytes()
    {
        kr_put_bits_flush(&pb);
        return std::vector<uint8_t>(buf.begin(), buf.begin() + (put_bits_count(&pb) + 7) / 8);
    }
};

// An AudioSpecificConfig of object type, sampling index and configuration
// (GASpecificConfig flags: frame length flag, no core coder, no extension).
inline std::vector<uint8_t> aac_asc(int aot, int sr_index, int chan_config, int short_frames = 0)
{
    AacBits b;
    b.put(5, aot).put(4, sr_index).put(4, chan_config).put(1, short_frames).put(2, 0);
    if (aot == KR_AAC_AOT_ER_LC || aot == KR_AAC_AOT_ER_LD)
        b.put(2, 0); // epConfig
    return b.bytes();
}
