// Fuzz target for the ProRes decoder: the first byte picks the codec tag
// (10- or 12-bit decoding), slice or frame threads and flags; packets
// follow behind 16-bit big-endian lengths.
#include <cstdint>

#include "libnxcodec/nxcodec.h"
#include "libnxutil/error.h"
#include "tests/fuzz/decode_run.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::quiet_log();
    if (size < 1 || size > (1 << 18))
        return 0;
    const NXCodec *codec = nx_codec_find_decoder_by_name("prores");
    NXCodecContext *ctx = codec ? nx_codec_context_alloc(codec) : nullptr;
    if (!ctx)
        return 0;
    static const int tags[4] = {NXMKTAG('a', 'p', 'c', 'h'), NXMKTAG('a', 'p', '4', 'h'),
                                     NXMKTAG('a', 'p', 'c', 'o'), NXMKTAG('x', 'x', 'x', 'x')};
    ctx->codec_tag = (uint32_t)tags[data[0] & 3];
    ctx->threads = data[0] & 4 ? 3 : 1;
    ctx->thread_type = data[0] & 8 ? NX_THREAD_FRAME : NX_THREAD_SLICE;
    ctx->skip_alpha = (data[0] >> 4) & 1;
    if (data[0] & 0x20)
        ctx->flags |= NX_CODEC_FLAG_GRAY;
    // Pictures of up to a megapixel keep runs fast.
    ctx->max_pixels = 1 << 20;
    fuzz::decode_packets(ctx, codec, fuzz::length_prefixed({data + 1, size - 1}));
    return 0;
}
