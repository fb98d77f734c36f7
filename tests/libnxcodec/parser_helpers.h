// Drives a parser the way a container does and records what comes out.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "libnxcodec/nxcodec.h"
#include "libnxcodec/parser.h"
#include "libnxutil/mathematics.h"
#include "tests/libnxcodec/bsf/bsf_helpers.h"

struct ParserRun {
    NXCodecParserContext *s;
    NXCodecContext *avctx;
    // Per output frame: the bytes and the fields the parser reported.
    std::vector<std::vector<uint8_t>> frames;
    std::vector<int64_t> pts, pos;
    std::vector<int> key_frames, durations, rates;

    explicit ParserRun(NXCodecID id)
        : s(nx_parser_init(id)), avctx(nx_codec_context_alloc(nullptr))
    {
        avctx->codec_id = id;
        avctx->codec_type = NXMEDIA_TYPE_AUDIO;
        avctx->profile = -99;
    }
    ~ParserRun()
    {
        nx_parser_close(s);
        nx_codec_context_free(&avctx);
    }
    ParserRun(const ParserRun &) = delete;
    ParserRun &operator=(const ParserRun &) = delete;

    // One call; true when a frame came out.
    bool call(const uint8_t *data, int size, int64_t in_pts, int64_t in_pos, int *used)
    {
        const uint8_t *out = nullptr;
        int out_size = 0;
        *used = nx_parser_parse(s, avctx, &out, &out_size, data, size, in_pts, NX_NOPTS_VALUE,
                                in_pos);
        EXPECT_GE(*used, 0);
        if (!out_size) {
            EXPECT_EQ(out, nullptr);
            return false;
        }
        frames.emplace_back(out, out + out_size);
        pts.push_back(s->pts);
        pos.push_back(s->pos);
        key_frames.push_back(s->key_frame);
        durations.push_back(s->duration);
        rates.push_back(avctx->sample_rate);
        return true;
    }
    // Feeds one padded input completely; the timestamps go with its first call.
    void feed(const uint8_t *data, int size, int64_t in_pts = NX_NOPTS_VALUE, int64_t in_pos = -1)
    {
        while (size > 0) {
            int used = 0;
            call(data, size, in_pts, in_pos, &used);
            data += used;
            size -= used;
            in_pts = NX_NOPTS_VALUE;
            in_pos = -1;
        }
    }
    // Calls at the end of the stream until no frame comes out.
    void finish()
    {
        int used = 0;
        while (call(nullptr, 0, NX_NOPTS_VALUE, -1, &used)) {
        }
    }
    // The whole stream in pieces of chunk bytes, then the end.
    void run(const std::vector<uint8_t> &stream, size_t chunk)
    {
        for (size_t at = 0; at < stream.size(); at += chunk) {
            const size_t n = std::min(chunk, stream.size() - at);
            const std::vector<uint8_t> piece =
                padded(std::vector<uint8_t>(stream.begin() + at, stream.begin() + at + n));
            feed(piece.data(), static_cast<int>(n));
        }
        finish();
    }
};
