// The loop the audio parser fuzz targets share: the stream after the flag
// byte is fed to the codec's parser in pieces whose size the flag byte
// sets, then the parser is drained.
#pragma once

#include <cstdint>
#include <vector>

#include "libnxcodec/nxcodec.h"
#include "libnxcodec/parser.h"
#include "libnxutil/mathematics.h"
#include "tests/fuzz/input_split.h"

namespace fuzz {

inline void run_audio_parser(NXCodecID id, const uint8_t *data, size_t size)
{
    quiet_log();
    if (size < 1 || size > (1 << 20))
        return;
    const unsigned flags = data[0];
    data++;
    size--;
    NXCodecContext *avctx = nx_codec_context_alloc(nullptr);
    NXCodecParserContext *s = nx_parser_init(id);
    if (avctx && s) {
        avctx->codec_id = id;
        avctx->codec_type = NXMEDIA_TYPE_AUDIO;
        if (flags & 1)
            s->flags |= NX_PARSER_FLAG_COMPLETE_FRAMES;
        const size_t chunk = (flags & 1) ? size : 1 + (flags >> 1) * 61;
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
            pts += 1024;
            at += n;
        }
        for (int i = 0; i < 64; i++) {
            const uint8_t *out = nullptr;
            int out_size = 0;
            nx_parser_parse(s, avctx, &out, &out_size, nullptr, 0, NX_NOPTS_VALUE,
                            NX_NOPTS_VALUE, -1);
            if (!out_size)
                break;
        }
    }
    if (s)
        nx_parser_close(s);
    nx_codec_context_free(&avctx);
}

} // namespace fuzz
