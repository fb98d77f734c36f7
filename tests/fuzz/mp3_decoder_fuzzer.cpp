// Fuzz target for the mp3 decoder (every layer). The input is one flag
// byte and then packets, each a 16-bit big-endian length and its bytes.
// Flag bits 0-5 pick err_detect flags (crccheck, bitstream, buffer,
// explode, compliant, aggressive), bit 6 asks for interleaved s16, bit 7
// flushes the decoder halfway.
#include <cstdint>
#include <cstring>
#include <vector>

#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxutil/dict.h"
#include "libnxutil/frame.h"
#include "libnxutil/samplefmt.h"
#include "tests/fuzz/input_split.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::quiet_log();
    fuzz::Cursor in{data, size};
    const unsigned flags = in.u8();
    std::vector<std::vector<uint8_t>> packets;
    while (!in.empty() && packets.size() < 256)
        packets.push_back(in.take(in.u16()));

    const NXCodec *codec = nx_codec_find_decoder_by_name("mp3");
    NXCodecContext *ctx = codec ? nx_codec_context_alloc(codec) : nullptr;
    NXPacket *pkt = nx_packet_create();
    NXFrame *frame = nx_frame_alloc();
    NXDictionary *opts = nullptr;
    static const char *const detect[] = {"crccheck", "bitstream", "buffer",
                                         "explode",  "compliant", "aggressive"};
    std::string err;
    for (int i = 0; i < 6; i++)
        if (flags & (1u << i))
            err += (err.empty() ? "" : "+") + std::string(detect[i]);
    if (!err.empty())
        nx_dict_set(&opts, "err_detect", err.c_str(), 0);
    if (ctx && (flags & 0x40))
        ctx->request_sample_fmt = NX_SAMPLE_FMT_S16;
    if (ctx && pkt && frame && nxcodec_open2(ctx, codec, &opts) >= 0) {
        for (size_t i = 0; i < packets.size(); i++) {
            if ((flags & 0x80) && i == packets.size() / 2)
                nx_codec_flush(ctx);
            if (packets[i].empty() || nx_packet_new_payload(pkt, (int)packets[i].size()) < 0)
                continue;
            std::memcpy(pkt->data, packets[i].data(), packets[i].size());
            nx_codec_send_packet(ctx, pkt);
            nx_packet_clear(pkt);
            while (nx_codec_receive_frame(ctx, frame) >= 0)
                nx_frame_unref(frame);
        }
        nx_codec_send_packet(ctx, nullptr);
        while (nx_codec_receive_frame(ctx, frame) >= 0)
            nx_frame_unref(frame);
    }
    nx_dict_free(&opts);
    nx_frame_free(&frame);
    nx_packet_destroy(&pkt);
    nx_codec_context_free(&ctx);
    return 0;
}
