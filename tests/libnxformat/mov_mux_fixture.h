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

    // A packet of `size` bytes counting up from `fill`, in the stream's time
    // base as the muxer set it.
    static NXPacket *packet(int stream, int64_t dts, int64_t pts, int64_t duration,
                            int size = 16, int flags = NX_PKT_FLAG_KEY, uint8_t fill = 0)
    {
        NXPacket *pkt = nx_packet_create();
        EXPECT_EQ(nx_packet_new_payload(pkt, size), 0);
        for (int i = 0; i < size; i++)
            pkt->data[i] = static_cast<uint8_t>(fill + i);
        pkt->stream_index = stream;
        pkt->dts = dts;
        pkt->pts = pts;
        pkt->duration = duration;
        pkt->flags = flags;
        return pkt;
    }
    // Through the mux core, which checks the timestamps first.
    int write(NXPacket *pkt)
    {
        const int ret = nx_write_frame(s.get(), pkt);
        nx_packet_destroy(&pkt);
        return ret;
    }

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
