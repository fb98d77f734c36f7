// What the H.264 decoder fuzz targets share. The input is one flag byte and
// an Annex B stream; the H.264 parser cuts the stream into access units and
// the first few are decoded. Flag bit 0 turns error concealment off, bit 1
// makes damaged slices fail the packet, bit 2 (threaded target) picks slice
// threads over frame threads.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "libnxcodec/codec_id.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxcodec/parser.h"
#include "libnxutil/dict.h"
#include "libnxutil/frame.h"
#include "libnxutil/mathematics.h"
#include "tests/fuzz/input_split.h"
#include "tests/fuzz/parser_feed.h"

namespace fuzz {

inline void h264_decode(const std::vector<std::vector<uint8_t>> &units, int threads,
                        const char *type, unsigned flags)
{
    const NXCodec *codec = nx_codec_find_decoder_by_name("h264");
    NXCodecContext *ctx = codec ? nx_codec_context_alloc(codec) : nullptr;
    NXPacket *pkt = nx_packet_create();
    NXFrame *frame = nx_frame_alloc();
    NXDictionary *opts = nullptr;
    if (!ctx || !pkt || !frame)
        goto done;
    // Large pictures only make one input slow; the paths are the same.
    ctx->max_pixels = 1 << 18;
    nx_dict_set_int(&opts, "threads", threads, 0);
    if (type)
        nx_dict_set(&opts, "thread_type", type, 0);
    nx_dict_set_int(&opts, "enable_er", (flags & 1) ? 0 : 1, 0);
    if (flags & 2)
        nx_dict_set(&opts, "err_detect", "explode", 0);
    if (nxcodec_open2(ctx, codec, &opts) < 0)
        goto done;
    for (size_t i = 0; i < units.size(); i++) {
        if (nx_packet_new_payload(pkt, (int)units[i].size()) < 0)
            break;
        memcpy(pkt->data, units[i].data(), units[i].size());
        pkt->pts = pkt->dts = (int64_t)i;
        nx_codec_send_packet(ctx, pkt);
        nx_packet_clear(pkt);
        while (nx_codec_receive_frame(ctx, frame) >= 0)
            nx_frame_unref(frame);
    }
    nx_codec_send_packet(ctx, nullptr);
    while (nx_codec_receive_frame(ctx, frame) >= 0)
        nx_frame_unref(frame);
done:
    nx_dict_free(&opts);
    nx_frame_free(&frame);
    nx_packet_destroy(&pkt);
    nx_codec_context_free(&ctx);
}

// The flag byte and the access units of an input, or false when it has none.
inline bool h264_fuzz_input(const uint8_t *data, size_t size, unsigned *flags,
                            std::vector<std::vector<uint8_t>> *units)
{
    return flagged_access_units(NX_CODEC_ID_H264, data, size, flags, units);
}

} // namespace fuzz
