// The loop the parser fuzz targets share: a stream fed to a parser in
// pieces of one size, each piece until it is used up, then the parser
// drained as at the end of a stream.
#pragma once

#include <cstdint>
#include <vector>

#include "libnxcodec/nxcodec.h"
#include "libnxcodec/parser.h"
#include "libnxutil/mathematics.h"
#include "tests/fuzz/input_split.h"

namespace fuzz {

inline void feed_parser(NXCodecParserContext *s, NXCodecContext *avctx, const uint8_t *data,
                        size_t size, size_t chunk, int64_t pts_step)
{
    int64_t pts = 0;
    for (size_t at = 0; at < size;) {
        const size_t n = chunk < size - at ? chunk : size - at;
        const std::vector<uint8_t> piece = padded(data + at, n);
        const uint8_t *p = piece.data();
        int left = static_cast<int>(n);
        while (left > 0) {
            const uint8_t *out = nullptr;
            int out_size = 0;
            const int used = nx_parser_parse(s, avctx, &out, &out_size, p, left, pts,
                                             NX_NOPTS_VALUE, static_cast<int64_t>(at));
            if (used <= 0 && !out_size)
                break;
            p += used;
            left -= used;
        }
        pts += pts_step;
        at += n;
    }
    for (int i = 0; i < 64; i++) {
        const uint8_t *out = nullptr;
        int out_size = 0;
        nx_parser_parse(s, avctx, &out, &out_size, nullptr, 0, NX_NOPTS_VALUE, NX_NOPTS_VALUE,
                        -1);
        if (!out_size)
            break;
    }
}

} // namespace fuzz
