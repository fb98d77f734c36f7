// Fuzz target for the HEVC decoder. The input is one flag byte and an
// Annex B stream that the HEVC parser cuts into access units; the first few
// are decoded on one thread, then again on two frame threads, or with flag
// bit 2 on four slice threads (wavefront rows). Flag bit 1 makes invalid
// units fatal.
#include "libnxcodec/codec_id.h"
#include "libnxcodec/nxcodec.h"
#include "tests/fuzz/decode_run.h"
#include "tests/fuzz/parser_feed.h"

namespace {

void decode(const std::vector<std::vector<uint8_t>> &units, int threads, int thread_type,
            unsigned flags)
{
    const NXCodec *codec = nx_codec_find_decoder_by_name("hevc");
    NXCodecContext *ctx = codec ? nx_codec_context_alloc(codec) : nullptr;
    if (!ctx)
        return;
    // Large pictures only make one input slow; the paths are the same.
    ctx->max_pixels = 1 << 18;
    ctx->threads = threads;
    ctx->thread_type = thread_type;
    if (flags & 2)
        ctx->err_detect |= NX_EF_EXPLODE;
    fuzz::decode_packets(ctx, codec, units);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::quiet_log();
    if (size < 1 || size > (1 << 18))
        return 0;
    const unsigned flags = data[0];
    std::vector<std::vector<uint8_t>> units =
        fuzz::parsed_access_units(NX_CODEC_ID_HEVC, data + 1, size - 1);
    // A few pictures reach every path; more only make one input slow.
    if (units.size() > 8)
        units.resize(8);
    if (units.empty())
        return 0;
    decode(units, 1, 0, flags);
    // Slice threads decode wavefront rows; four of them keep several rows
    // in flight at once.
    if (flags & 4)
        decode(units, 4, NX_THREAD_SLICE, flags);
    else
        decode(units, 2, NX_THREAD_FRAME, flags);
    return 0;
}
