// Fuzz target for the ALAC decoder: the first byte is the context's
// channel count and thread count, 36 bytes of configuration follow, then
// packets behind 16-bit big-endian lengths.
#include <cstdint>

#include "libnxcodec/nxcodec.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/intreadwrite.h"
#include "tests/fuzz/decode_run.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::quiet_log();
    if (size < 37 || size > (1 << 16))
        return 0;
    // Frames of up to 16M samples are valid but make every run slow.
    if (NX_RB32(data + 1 + 12) > 65536)
        return 0;
    const NXCodec *codec = nx_codec_find_decoder_by_name("alac");
    NXCodecContext *ctx = codec ? nx_codec_context_alloc(codec) : nullptr;
    if (!ctx)
        return 0;
    nx_channel_layout_default(&ctx->ch_layout, 1 + (data[0] & 7));
    ctx->threads = data[0] & 0x80 ? 3 : 1;
    ctx->thread_type = NX_THREAD_FRAME;
    if (!fuzz::set_extradata(ctx, data + 1, 36)) {
        nx_codec_context_free(&ctx);
        return 0;
    }
    fuzz::decode_packets(ctx, codec, fuzz::length_prefixed({data + 37, size - 37}));
    return 0;
}
