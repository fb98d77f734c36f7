// Test helper for the WebM muxer: streams described per test, synthetic
// packets muxed through the mux API into a temporary file, and the result
// read back as an EBML tree.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "libnxcodec/codec_par.h"
#include "libnxcodec/packet.h"
#include "libnxformat/matroska.h"
#include "libnxformat/matroskaenc.h"
#include "libnxformat/nxformat.h"
#include "libnxformat/url.h"
#include "libnxutil/dict.h"
#include "libnxutil/mem.h"
#include "libnxutil/opt.h"
#include "tests/libnxformat/ebml_tree.h"

// Lets a test describe a WebM file as plain data and get a real one on disk. Streams, options and
// metadata are set as members of the test fixture, mux() turns them into a format context, feeds
// the packets through header, interleaved write and trailer, and bytes() then reads the closed
// file back. The packets refer to streams by their index in the list, so streams must be filled
// before mux() runs. The members are read but not reset by mux(), so a test that muxes more than
// once has to assign what should change.
struct WebmStream {
    NXMediaType type = NXMEDIA_TYPE_VIDEO;
    NXCodecID codec = NX_CODEC_ID_VP8;
    NXRational time_base{1, 1000};
    int width = 320, height = 240;
    NXRational sar{0, 1};
    NXRational frame_rate{0, 1};
    int sample_rate = 0, channels = 0, frame_size = 0, initial_padding = 0;
    int disposition = 0;
    std::vector<uint8_t> extradata;
    std::vector<std::pair<std::string, std::string>> metadata;
};

// The muxer receives these in list order with dts equal to pts, so times within a stream should
// not go backwards. The stream index is used unchecked on the stream list.
struct WebmPacket {
    int stream;
    int64_t pts; // in the stream's time base
    int64_t duration;
    bool key;
    int size;
};

// OpusHead of a stereo stream with 312 samples of pre-skip at 48 kHz.
inline std::vector<uint8_t> opus_head()
{
    // The two multi-byte values are little-endian: 0x38, 0x01 is 0x0138 = 312, and 0x80, 0xBB is
    // 0xBB80 = 48000. The whole header is 19 bytes.
    return {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2, 0x38, 0x01, 0x80, 0xBB, 0, 0, 0, 0, 0};
}

class WebmMux : public ::testing::Test {
protected:
    std::string path;
    std::vector<WebmStream> streams;
    std::vector<std::pair<std::string, std::string>> options;
    std::vector<std::pair<std::string, std::string>> file_metadata;
    bool bitexact = true;
    int64_t duration_us = 0;
    // Called after the streams are made, before the header.
    std::function<void(NXFormatContext *)> before_header;
    // Kept apart from the return value of mux(), so a test can tell a refused header from a
    // failing trailer.
    int header_result = 0;

    void SetUp() override
    {
        const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Suite and test name make the path distinct per test, so tests running in parallel
        // processes do not overwrite each other's file.
        path = ::testing::TempDir() + "webm_" + info->test_suite_name() + "_" + info->name() +
               ".webm";
    }
    void TearDown() override { std::remove(path.c_str()); }

    // A packet payload: an Opus TOC of a 20 ms frame for Opus, else bytes
    // made from the index so that every packet differs.
    static void fill(NXPacket *pkt, NXCodecID codec, int index)
    {
        // The sum is cut to a byte, so packet 2 holds 62, 63, 64 and so on.
        for (int i = 0; i < pkt->size; i++)
            pkt->data[i] = static_cast<uint8_t>(index * 31 + i);
        if (codec == NX_CODEC_ID_OPUS && pkt->size)
            pkt->data[0] = 0xF8;
    }

    // Muxes the packets in order; returns the trailer's result.
    int mux(const std::vector<WebmPacket> &pkts)
    {
        NXFormatContext *s = nullptr;
        // EXPECT is used here because gtest's fatal ASSERT needs a function returning void.
        EXPECT_EQ(nx_format_alloc_output_context(&s, nullptr, "webm", path.c_str()), 0);
        EXPECT_EQ(nxio_open(&s->pb, path.c_str(), NXIO_FLAG_WRITE), 0);
        if (bitexact)
            s->flags |= NXFMT_FLAG_BITEXACT;
        s->duration = duration_us;
        // Muxer options live in the private data and must be in place before the header is
        // written.
        for (const auto &[k, v] : options)
            EXPECT_GE(nx_opt_set(s->priv_data, k.c_str(), v.c_str(), 0), 0) << k;
        for (const auto &[k, v] : file_metadata)
            nx_dict_set(&s->metadata, k.c_str(), v.c_str(), 0);
        for (const WebmStream &d : streams) {
            NXStream *st = nx_format_new_stream(s, nullptr);
            NXCodecParameters *par = st->codecpar;
            par->codec_type = d.type;
            par->codec_id = d.codec;
            st->time_base = d.time_base;
            st->disposition = d.disposition;
            st->sample_aspect_ratio = d.sar;
            st->avg_frame_rate = d.frame_rate;
            // The size defaults to 320x240 in the description, so it is copied for video alone and
            // an audio or subtitle stream does not inherit it.
            if (d.type == NXMEDIA_TYPE_VIDEO) {
                par->width = d.width;
                par->height = d.height;
            }
            par->sample_rate = d.sample_rate;
            par->ch_layout.nb_channels = d.channels;
            par->frame_size = d.frame_size;
            par->initial_padding = d.initial_padding;
            if (!d.extradata.empty()) {
                // The 64 extra zeroed bytes lie past extradata_size, so they pad the buffer
                // without counting as codec data.
                par->extradata = static_cast<uint8_t *>(nx_mallocz(d.extradata.size() + 64));
                memcpy(par->extradata, d.extradata.data(), d.extradata.size());
                par->extradata_size = static_cast<int>(d.extradata.size());
            }
            for (const auto &[k, v] : d.metadata)
                nx_dict_set(&st->metadata, k.c_str(), v.c_str(), 0);
        }
        if (before_header)
            before_header(s);
        header_result = nx_format_write_header(s, nullptr);
        int ret = header_result;
        // After a refused header neither packets nor trailer are sent, and the header's error
        // becomes the result.
        if (ret >= 0) {
            int index = 0;
            for (const WebmPacket &p : pkts) {
                NXPacket *pkt = nx_packet_create();
                EXPECT_EQ(nx_packet_new_payload(pkt, p.size), 0);
                // The index runs across streams, so it is the position in the packet list.
                fill(pkt, streams[p.stream].codec, index++);
                pkt->stream_index = p.stream;
                pkt->pts = pkt->dts = p.pts;
                pkt->duration = p.duration;
                pkt->flags = p.key ? NX_PKT_FLAG_KEY : 0;
                pkt->time_base = streams[p.stream].time_base;
                // The stream's time base may differ from the requested one once the header is
                // written. Timestamps are therefore converted here and not when the packet list is
                // built.
                nx_packet_rescale_ts(pkt, streams[p.stream].time_base,
                                     s->streams[p.stream]->time_base);
                EXPECT_EQ(nx_interleaved_write_frame(s, pkt), 0);
                nx_packet_destroy(&pkt);
            }
            ret = nx_write_trailer(s);
        }
        // The I/O context is reached through s, so it has to be closed before s is freed. This
        // also runs after a refused header.
        nxio_closep(&s->pb);
        nx_format_free_context(s);
        return ret;
    }

    // To be called after mux() has closed the file. A file that cannot be opened gives an empty
    // vector.
    std::vector<uint8_t> bytes() const
    {
        std::ifstream f(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
    }
};

// n video frames at 25 fps (1/1000 time base), a key frame every `gop`,
// interleaved with 20 ms Opus packets as the mux core would order them.
inline std::vector<WebmPacket> av_packets(int video_frames, int gop, int video_size,
                                          int audio_size)
{
    // A merge of two clocks, with audio first on a tie. The order starts audio 0, video 0, audio
    // 20, audio 40, video 40 ms. Video is stream 0 and audio stream 1, and there are two audio
    // packets per frame, so 50 frames give 150 packets. gop must not be zero.
    std::vector<WebmPacket> out;
    int v = 0, a = 0;
    while (v < video_frames || a < 2 * video_frames) {
        if (a < 2 * video_frames && (v >= video_frames || a * 20 <= v * 40)) {
            // Audio times are in 48 kHz samples: 20 ms is 20 * 48 = 960.
            out.push_back({1, a * 20 * 48, 960, true, audio_size});
            a++;
        } else {
            // The size varies by up to 6 bytes so that the frames are not all equally long.
            out.push_back({0, v * 40, 40, v % gop == 0, video_size + v % 7});
            v++;
        }
    }
    return out;
}
