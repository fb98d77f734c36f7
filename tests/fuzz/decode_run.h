// The decode loop of the decoder fuzz targets: open with the prepared
// context, send each packet and take every frame, then drain.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxutil/frame.h"
#include "libnxutil/mem.h"
#include "tests/fuzz/input_split.h"

namespace fuzz {

// Copies data into ctx's extradata (with padding); false when out of memory.
inline bool set_extradata(NXCodecContext *ctx, const uint8_t *data, size_t size)
{
    ctx->extradata = static_cast<uint8_t *>(nx_mallocz(size + NX_INPUT_BUFFER_PADDING_SIZE));
    if (!ctx->extradata)
        return false;
    memcpy(ctx->extradata, data, size);
    ctx->extradata_size = (int)size;
    return true;
}

// Opens ctx with codec and decodes the packets (at most max_packets);
// frees ctx.
inline void decode_packets(NXCodecContext *ctx, const NXCodec *codec,
                           const std::vector<std::vector<uint8_t>> &packets,
                           size_t max_packets = 64)
{
    NXPacket *pkt = nx_packet_create();
    NXFrame *frame = nx_frame_alloc();
    if (pkt && frame && nxcodec_open2(ctx, codec, nullptr) >= 0) {
        for (size_t i = 0; i < packets.size() && i < max_packets; i++) {
            if (nx_packet_new_payload(pkt, (int)packets[i].size()) < 0)
                break;
            if (!packets[i].empty())
                memcpy(pkt->data, packets[i].data(), packets[i].size());
            nx_codec_send_packet(ctx, pkt);
            nx_packet_clear(pkt);
            while (nx_codec_receive_frame(ctx, frame) >= 0)
                nx_frame_unref(frame);
        }
        nx_codec_send_packet(ctx, nullptr);
        while (nx_codec_receive_frame(ctx, frame) >= 0)
            nx_frame_unref(frame);
    }
    nx_frame_free(&frame);
    nx_packet_destroy(&pkt);
    nx_codec_context_free(&ctx);
}

// Pieces behind 16-bit big-endian lengths until the input ends.
inline std::vector<std::vector<uint8_t>> length_prefixed(Cursor c)
{
    std::vector<std::vector<uint8_t>> out;
    while (!c.empty())
        out.push_back(c.take(c.u16()));
    return out;
}

} // namespace fuzz
