// Fuzz target for the PCM decoders. The input is a byte choosing one of
// the five decoders, a byte giving 1-8 channels, then packets, each a
// 16-bit big-endian length and its bytes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/frame.h"
#include "tests/fuzz/input_split.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::quiet_log();
    fuzz::Cursor in{data, size};
    static const char *const names[] = {"pcm_f32le", "pcm_s16be", "pcm_s16le", "pcm_s24be",
                                        "pcm_s24le"};
    // Bytes 7 and 9 choose pcm_s16le (7 % 5 = 2) and two channels (1 + 9 % 8). Cursor returns 0
    // once it runs out, so an empty input means pcm_f32le in mono.
    const char *name = names[in.u8() % 5];
    const int channels = 1 + in.u8() % 8;
    std::vector<std::vector<uint8_t>> packets;
    // Each turn consumes at least one byte, so the loop ends. A length beyond the remaining bytes
    // is cut to them, and a zero length stores an empty packet that is skipped below.
    while (!in.empty() && packets.size() < 256)
        packets.push_back(in.take(in.u16()));

    const NXCodec *codec = nx_codec_find_decoder_by_name(name);
    NXCodecContext *ctx = codec ? nx_codec_context_alloc(codec) : nullptr;
    NXPacket *pkt = nx_packet_create();
    NXFrame *frame = nx_frame_alloc();
    // Raw PCM packets state neither layout nor rate, so both are set before the decoder is opened.
    if (ctx) {
        nx_channel_layout_default(&ctx->ch_layout, channels);
        ctx->sample_rate = 48000;
    }
    if (ctx && pkt && frame && nxcodec_open2(ctx, codec, nullptr) >= 0) {
        for (const std::vector<uint8_t> &p : packets) {
            if (p.empty() || nx_packet_new_payload(pkt, (int)p.size()) < 0)
                continue;
            std::memcpy(pkt->data, p.data(), p.size());
            nx_codec_send_packet(ctx, pkt);
            nx_packet_clear(pkt);
            // Frames are drained until receiving fails before the next packet goes in, even when
            // the send was refused.
            while (nx_codec_receive_frame(ctx, frame) >= 0)
                nx_frame_unref(frame);
        }
    }
    nx_frame_free(&frame);
    nx_packet_destroy(&pkt);
    nx_codec_context_free(&ctx);
    return 0;
}
