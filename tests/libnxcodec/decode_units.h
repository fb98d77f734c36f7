// Test and benchmark helper: a registered decoder fed with whole packets
// (one access unit each, pts counting from 0) and drained at the end,
// every picture handed to a callback in output order.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxutil/dict.h"
#include "libnxutil/frame.h"
#include "libnxutil/mem.h"

namespace testdec {

struct DecodeSetup {
    int threads = 1;
    const char *thread_type = nullptr;            // "frame", "slice" or null
    std::vector<uint8_t> extradata;               // none when empty
    std::function<void(NXCodecContext *)> on_open; // after a successful open
    std::vector<std::pair<std::string, std::string>> options; // given to the open
};

// The picture count; 0 when the decoder cannot be opened.
inline int decode_units(const char *decoder, const std::vector<std::vector<uint8_t>> &units,
                        const DecodeSetup &setup, const std::function<void(const NXFrame *)> &on_frame)
{
    const NXCodec *codec = nx_codec_find_decoder_by_name(decoder);
    NXCodecContext *ctx = codec ? nx_codec_context_alloc(codec) : nullptr;
    if (!ctx)
        return 0;
    if (!setup.extradata.empty()) {
        ctx->extradata = static_cast<uint8_t *>(
            nx_mallocz(setup.extradata.size() + NX_INPUT_BUFFER_PADDING_SIZE));
        if (!ctx->extradata) {
            nx_codec_context_free(&ctx);
            return 0;
        }
        std::memcpy(ctx->extradata, setup.extradata.data(), setup.extradata.size());
        ctx->extradata_size = (int)setup.extradata.size();
    }
    NXDictionary *opts = nullptr;
    nx_dict_set_int(&opts, "threads", setup.threads, 0);
    if (setup.thread_type)
        nx_dict_set(&opts, "thread_type", setup.thread_type, 0);
    for (const auto &[key, value] : setup.options)
        nx_dict_set(&opts, key.c_str(), value.c_str(), 0);
    const int opened = nxcodec_open2(ctx, codec, &opts);
    nx_dict_free(&opts);
    NXPacket *pkt = nx_packet_create();
    NXFrame *frame = nx_frame_alloc();
    int count = 0;
    auto drain = [&] {
        while (nx_codec_receive_frame(ctx, frame) >= 0) {
            count++;
            if (on_frame)
                on_frame(frame);
            nx_frame_unref(frame);
        }
    };
    if (opened == 0 && pkt && frame) {
        if (setup.on_open)
            setup.on_open(ctx);
        int64_t pts = 0;
        for (const auto &data : units) {
            if (nx_packet_new_payload(pkt, (int)data.size()) < 0)
                break;
            std::memcpy(pkt->data, data.data(), data.size());
            pkt->pts = pkt->dts = pts++;
            nx_codec_send_packet(ctx, pkt);
            nx_packet_clear(pkt);
            drain();
        }
        nx_codec_send_packet(ctx, nullptr);
        drain();
    }
    nx_frame_free(&frame);
    nx_packet_destroy(&pkt);
    nx_codec_context_free(&ctx);
    return count;
}

} // namespace testdec
