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

// The access units (frames) of a stream, as the demuxers' parser finds them.
inline std::vector<std::vector<uint8_t>> parsed_access_units(NXCodecID id, const uint8_t *data,
                                                             size_t size,
                                                             NXMediaType type = NXMEDIA_TYPE_VIDEO)
{
    std::vector<std::vector<uint8_t>> units;
    NXCodecParserContext *s = nx_parser_init(id);
    NXCodecContext *avctx = nx_codec_context_alloc(nullptr);
    if (!s || !avctx) {
        nx_parser_close(s);
        nx_codec_context_free(&avctx);
        return units;
    }
    avctx->codec_id = id;
    avctx->codec_type = type;
    const std::vector<uint8_t> buf = padded(data, size);
    const uint8_t *p = buf.data();
    int left = (int)size;
    for (int guard = 0; guard < 1 << 16; guard++) {
        const uint8_t *out = nullptr;
        int out_size = 0;
        const int used = nx_parser_parse(s, avctx, &out, &out_size, left ? p : nullptr, left,
                                         NX_NOPTS_VALUE, NX_NOPTS_VALUE, 0);
        if (out_size > 0)
            units.emplace_back(out, out + out_size);
        if (!left && !out_size)
            break;
        if (used > 0) {
            p += used;
            left -= used;
        }
    }
    nx_parser_close(s);
    nx_codec_context_free(&avctx);
    return units;
}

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

// With flag 2 the stream is preceded by a 16-bit big-endian length and
// that many bytes of extradata: takes them off the input (padded); false
// when they do not fit.
inline bool take_extradata(unsigned flags, const uint8_t **data, size_t *size,
                           std::vector<uint8_t> *extradata)
{
    if (!(flags & 2))
        return true;
    if (*size < 2)
        return false;
    const size_t n = (size_t)(*data)[0] << 8 | (*data)[1];
    *data += 2;
    *size -= 2;
    if (n > *size)
        return false;
    *extradata = padded(*data, n);
    *data += n;
    *size -= n;
    return true;
}

// A video codec context lending the extradata (padded, as take_extradata
// gives it) until release_video_context.
inline NXCodecContext *video_context(NXCodecID id, std::vector<uint8_t> &extradata)
{
    NXCodecContext *avctx = nx_codec_context_alloc(nullptr);
    if (!avctx)
        return nullptr;
    avctx->codec_id = id;
    avctx->codec_type = NXMEDIA_TYPE_VIDEO;
    avctx->pkt_timebase = NXRational{1, 90000};
    if (!extradata.empty()) {
        avctx->extradata = extradata.data();
        avctx->extradata_size = (int)(extradata.size() - NX_INPUT_BUFFER_PADDING_SIZE);
    }
    return avctx;
}

inline void release_video_context(NXCodecContext **avctx)
{
    (*avctx)->extradata = nullptr;
    (*avctx)->extradata_size = 0;
    nx_codec_context_free(avctx);
}

// The input of the video parser targets: one flag byte, then (with flag 2)
// the extradata, then the stream, and a codec context lending the
// extradata until close().
struct FlaggedInput {
    unsigned flags = 0;
    const uint8_t *data = nullptr;
    size_t size = 0;
    std::vector<uint8_t> extradata;
    NXCodecContext *avctx = nullptr;

    // False (and nothing to close) when the input is empty, over 1 MiB, or
    // its extradata does not fit.
    bool open(NXCodecID id, const uint8_t *in, size_t in_size)
    {
        if (in_size < 1 || in_size > (1 << 20))
            return false;
        flags = in[0];
        data = in + 1;
        size = in_size - 1;
        if (!take_extradata(flags, &data, &size, &extradata))
            return false;
        avctx = video_context(id, extradata);
        return avctx != nullptr;
    }

    // The stream through the codec's parser: whole frames with flag 1,
    // otherwise pieces of split_chunk bytes.
    void parse(NXCodecID id, size_t split_chunk)
    {
        NXCodecParserContext *s = nx_parser_init(id);
        if (!s)
            return;
        if (flags & 1)
            s->flags |= NX_PARSER_FLAG_COMPLETE_FRAMES;
        feed_parser(s, avctx, data, size, (flags & 1) ? size : split_chunk, 3000);
        nx_parser_close(s);
    }

    void close() { release_video_context(&avctx); }
};

// The input shape of the video decoder targets: a flag byte, then a stream
// that the parser of id cuts into access units, of which the first eight
// are kept (a few pictures reach every path; more only make one input
// slow). False when the input has none.
inline bool flagged_access_units(NXCodecID id, const uint8_t *data, size_t size, unsigned *flags,
                                 std::vector<std::vector<uint8_t>> *units)
{
    quiet_log();
    if (size < 1 || size > (1 << 18))
        return false;
    *flags = data[0];
    *units = parsed_access_units(id, data + 1, size - 1);
    if (units->size() > 8)
        units->resize(8);
    return !units->empty();
}

} // namespace fuzz
