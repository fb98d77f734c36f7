// Fuzz target for the AAC decoder's decode callback. The low five bits of
// the first byte are the length L (0..31, USAC configurations are longer
// than 15 bytes) of an AudioSpecificConfig that follows it. With L = 0
// the rest is an ADTS stream that the AAC parser cuts into frames; else
// the rest is raw data blocks, each behind a 2-byte big-endian length.
#include <cstdint>
#include <cstring>
#include <vector>

#include "libnxcodec/codec_id.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxcodec/parser.h"
#include "libnxutil/frame.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "tests/fuzz/input_split.h"
#include "tests/fuzz/parser_feed.h"

namespace {

std::vector<std::vector<uint8_t>> split_adts(const uint8_t *data, size_t size)
{
    return fuzz::parsed_access_units(NX_CODEC_ID_AAC, data, size, NXMEDIA_TYPE_AUDIO);
}

std::vector<std::vector<uint8_t>> split_raw(const uint8_t *data, size_t size)
{
    std::vector<std::vector<uint8_t>> blocks;
    while (size >= 2) {
        size_t n = (size_t)data[0] << 8 | data[1];
        data += 2;
        size -= 2;
        if (n > size)
            n = size;
        if (n)
            blocks.emplace_back(data, data + n);
        data += n;
        size -= n;
    }
    return blocks;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::quiet_log();
    if (size < 1 || size > (1 << 16))
        return 0;
    const size_t asc_len = data[0] & 31;
    if (size < 1 + asc_len)
        return 0;
    const std::vector<std::vector<uint8_t>> packets =
        asc_len ? split_raw(data + 1 + asc_len, size - 1 - asc_len)
                : split_adts(data + 1, size - 1);

    const NXCodec *codec = nx_codec_find_decoder_by_name("aac");
    NXCodecContext *ctx = codec ? nx_codec_context_alloc(codec) : nullptr;
    NXPacket *pkt = nx_packet_create();
    NXFrame *frame = nx_frame_alloc();
    if (ctx && pkt && frame) {
        if (asc_len) {
            ctx->extradata = (uint8_t *)nx_mallocz(asc_len + NX_INPUT_BUFFER_PADDING_SIZE);
            if (ctx->extradata) {
                memcpy(ctx->extradata, data + 1, asc_len);
                ctx->extradata_size = (int)asc_len;
            }
        }
        if (nxcodec_open2(ctx, codec, nullptr) >= 0) {
            for (size_t i = 0; i < packets.size() && i < 64; i++) {
                if (nx_packet_new_payload(pkt, (int)packets[i].size()) < 0)
                    break;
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
    }
    nx_frame_free(&frame);
    nx_packet_destroy(&pkt);
    nx_codec_context_free(&ctx);
    return 0;
}
