// What the HEVC decoder fuzz targets share. The input is one flag byte and
// an Annex B stream that the HEVC parser cuts into access units; the first
// few are decoded. Flag bit 1 makes invalid units fatal, bit 2 (threaded
// target) picks slice threads over frame threads.
#pragma once

#include <cstdint>
#include <vector>

#include "libnxcodec/codec_id.h"
#include "libnxcodec/nxcodec.h"
#include "tests/fuzz/decode_run.h"
#include "tests/fuzz/parser_feed.h"

namespace fuzz {

inline void hevc_decode(const std::vector<std::vector<uint8_t>> &units, int threads,
                        int thread_type, unsigned flags)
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
    decode_packets(ctx, codec, units);
}

// The flag byte and the access units of an input, or false when it has none.
inline bool hevc_fuzz_input(const uint8_t *data, size_t size, unsigned *flags,
                            std::vector<std::vector<uint8_t>> *units)
{
    return flagged_access_units(NX_CODEC_ID_HEVC, data, size, flags, units);
}

} // namespace fuzz
