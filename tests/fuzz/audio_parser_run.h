// The loop the audio parser fuzz targets share: the stream after the flag
// byte is fed to the codec's parser in pieces whose size the flag byte
// sets, then the parser is drained.
#pragma once

#include <cstdint>

#include "libnxcodec/nxcodec.h"
#include "libnxcodec/parser.h"
#include "tests/fuzz/parser_feed.h"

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
        feed_parser(s, avctx, data, size, chunk, 1024);
    }
    if (s)
        nx_parser_close(s);
    nx_codec_context_free(&avctx);
}

} // namespace fuzz
