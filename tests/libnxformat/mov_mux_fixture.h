// Test helper: an "mp4" or "mov" output context over an in-memory file,
// with streams added by kind and the muxer's private context at hand.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "libnxcodec/codec_par.h"
#include "libnxformat/movenc.h"
#include "libnxformat/mux.h"
#include "libnxutil/opt.h"
#include "tests/libnxformat/mem_io.h"

struct FormatContextDeleter {
    void operator()(NXFormatContext *s) const { nx_format_free_context(s); }
};
using FormatContextPtr = std::unique_ptr<NXFormatContext, FormatContextDeleter>;

class MovMuxFixture : public ::testing::Test {
protected:
    MemFile file;
    FormatContextPtr s;

    void open(const NXOutputFormat *fmt = &kr_mp4_muxer, const char *movflags = nullptr,
              bool seekable = true)
    {
        NXFormatContext *c = nullptr;
        ASSERT_EQ(nx_format_alloc_output_context(&c, fmt, nullptr, "out"), 0);
        s.reset(c);
        file.make_writer();
        file.data.clear();
        file.pos = 0;
        file.pb->seekable = seekable ? 1 : 0;
        s->pb = file.pb;
        if (movflags) {
            ASSERT_GE(nx_opt_set(s->priv_data, "movflags", movflags, 0), 0);
        }
    }
    void TearDown() override
    {
        if (s)
            s->pb = nullptr;
        s.reset();
    }
    KRMovMuxContext *mov() { return static_cast<KRMovMuxContext *>(s->priv_data); }

    // Video 64x48 or stereo 48 kHz audio with 1024-sample frames.
    NXStream *stream(NXMediaType type, NXCodecID id, NXRational tb = {1, 90000})
    {
        NXStream *st = nx_format_new_stream(s.get(), nullptr);
        st->codecpar->codec_type = type;
        st->codecpar->codec_id = id;
        st->time_base = tb;
        if (type == NXMEDIA_TYPE_VIDEO) {
            st->codecpar->width = 64;
            st->codecpar->height = 48;
        } else if (type == NXMEDIA_TYPE_AUDIO) {
            st->codecpar->sample_rate = 48000;
            st->codecpar->frame_size = 1024;
            st->codecpar->ch_layout.nb_channels = 2;
        }
        return st;
    }
};
