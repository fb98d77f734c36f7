// Test helper for the MP4/MOV muxer: packets of two streams muxed through
// the mux API into a temporary file, the file's top-level boxes, and the
// packets read back with the MOV demuxer.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "libnxcodec/codec_par.h"
#include "libnxformat/demux.h"
#include "libnxformat/movenc.h"
#include "libnxformat/mux.h"
#include "libnxformat/url.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "libnxutil/opt.h"

// Muxes a fixed set of packets into a temporary file and checks what arrives there. make_packets()
// supplies the data, mux() writes it through the public API, and a test then either lists the
// boxes with top_level_boxes(bytes()) or has expect_read_back() demux the file and compare.
// Timestamps here are in 1/25 s for stream 0 and 1/48000 s for stream 1, whatever time bases the
// muxer chooses. The fixture's option, trailer and seekability members take effect inside mux(),
// so they must be set before it is called.
struct Pkt {
    int stream;
    int64_t dts, pts, duration;
    int flags;
    std::vector<uint8_t> data;
};

// Two streams: MPEG-4 video at 1/25 with a B-frame pattern, AAC at 48 kHz.
inline std::vector<Pkt> make_packets()
{
    std::vector<Pkt> out;
    // Presentation times in decoding order. The decoding time is i - 1, starting at -1, so that no
    // frame is shown before it is decoded: the third frame has both at 1.
    const int64_t video_pts[] = {0, 3, 1, 2, 6, 4, 5, 7};
    for (int i = 0; i < 8; i++) {
        Pkt p{0, i - 1, video_pts[i], 1, i % 4 == 0 ? NX_PKT_FLAG_KEY : 0, {}};
        // Sizes and contents differ from packet to packet, so a wrong offset or size in the file
        // shows up as different data.
        p.data.resize(100 + 37 * i);
        for (size_t j = 0; j < p.data.size(); j++)
            p.data[j] = static_cast<uint8_t>(i * 31 + j);
        out.push_back(p);
        for (int k = 0; k < 2; k++) {
            // Two audio packets per picture last 2048 / 48000 s, about 43 ms against 40 ms of
            // video, so both streams run side by side and get interleaved.
            const int n = 2 * i + k;
            Pkt a{1, 1024 * n, 1024 * n, 1024, NX_PKT_FLAG_KEY, {}};
            a.data.resize(20 + n);
            for (size_t j = 0; j < a.data.size(); j++)
                a.data[j] = static_cast<uint8_t>(0x80 + n + j);
            out.push_back(a);
        }
    }
    return out;
}

// The size includes the box's own header. Both numbers are 64-bit because a box may use the
// extended size.
struct TopBox {
    std::string type;
    uint64_t pos, size;
};

inline std::vector<TopBox> top_level_boxes(const std::vector<uint8_t> &d)
{
    std::vector<TopBox> out;
    uint64_t pos = 0;
    while (pos + 8 <= d.size()) {
        // The first byte is widened before the shift; as an int, a value of 0x80 or more would
        // reach the sign bit.
        uint64_t size = static_cast<uint64_t>(d[pos]) << 24 | d[pos + 1] << 16 |
                        d[pos + 2] << 8 | d[pos + 3];
        const std::string type(reinterpret_cast<const char *>(d.data()) + pos + 4, 4);
        // A size of 1 says that the real size follows the type as a 64-bit big-endian number.
        if (size == 1) {
            size = 0;
            for (int i = 0; i < 8; i++)
                size = size << 8 | d[pos + 8 + i];
        }
        out.push_back({type, pos, size});
        // A size below 8 cannot cover its own header, and 0 would leave pos where it is and loop
        // forever. The box is still listed, then the walk ends.
        if (size < 8)
            break;
        pos += size;
    }
    return out;
}

// Joins the types with single spaces, so a test can compare the order of boxes with one string.
inline std::string types(const std::vector<TopBox> &boxes)
{
    std::string s;
    for (const TopBox &b : boxes)
        s += (s.empty() ? "" : " ") + b.type;
    return s;
}

class MovMuxFile : public ::testing::Test {
protected:
    std::string path;
    // Further muxer options (name, value) set before the header.
    std::vector<std::pair<std::string, std::string>> options;
    // Without the trailer the file is left as a killed run leaves it.
    bool write_trailer = true;
    // An output that cannot seek, as a pipe.
    bool seekable = true;

    void SetUp() override
    {
        // Suite and test name: fixtures derived from this one run in
        // parallel processes and may share test names.
        const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
        path = ::testing::TempDir() + "movenc_file_" + info->test_suite_name() + "_" +
               info->name() + ".mp4";
    }
    void TearDown() override { std::remove(path.c_str()); }

    // Muxes the packets; returns the trailer's result.
    int mux(const NXOutputFormat *fmt, const std::vector<Pkt> &pkts,
            const char *movflags = nullptr, const char *moov_size = nullptr)
    {
        NXFormatContext *s = nullptr;
        EXPECT_EQ(nx_format_alloc_output_context(&s, fmt, nullptr, path.c_str()), 0);
        EXPECT_EQ(nxio_open(&s->pb, path.c_str(), NXIO_FLAG_WRITE), 0);
        // Cleared before the header is written, so that the muxer sees the output as a pipe from
        // its first decision on.
        if (!seekable)
            s->pb->seekable = 0;
        if (movflags) {
            EXPECT_GE(nx_opt_set(s->priv_data, "movflags", movflags, 0), 0);
        }
        if (moov_size) {
            EXPECT_GE(nx_opt_set(s->priv_data, "moov_size", moov_size, 0), 0);
        }
        for (const auto &[name, value] : options) {
            EXPECT_GE(nx_opt_set(s->priv_data, name.c_str(), value.c_str(), 0), 0) << name;
        }
        // Video is created first and audio second, because the index must match Pkt::stream, 0 and
        // 1.
        NXStream *v = nx_format_new_stream(s, nullptr);
        v->codecpar->codec_type = NXMEDIA_TYPE_VIDEO;
        v->codecpar->codec_id = NX_CODEC_ID_MPEG4;
        v->codecpar->width = 64;
        v->codecpar->height = 48;
        v->time_base = {1, 25};
        NXStream *a = nx_format_new_stream(s, nullptr);
        a->codecpar->codec_type = NXMEDIA_TYPE_AUDIO;
        a->codecpar->codec_id = NX_CODEC_ID_AAC;
        a->codecpar->sample_rate = 48000;
        a->codecpar->frame_size = 1024;
        a->codecpar->ch_layout.nb_channels = 2;
        // The configuration takes 2 bytes; the 64 zeroed bytes behind it are padding and not
        // counted in extradata_size.
        a->codecpar->extradata = static_cast<uint8_t *>(nx_mallocz(2 + 64));
        a->codecpar->extradata[0] = 0x11;
        a->codecpar->extradata[1] = 0x90;
        a->codecpar->extradata_size = 2;
        a->time_base = {1, 48000};

        int ret = nx_format_write_header(s, nullptr);
        // EXPECT rather than ASSERT, which cannot be used in a function that returns a value. A
        // failed check is recorded and muxing goes on.
        EXPECT_GE(ret, 0);
        for (const Pkt &p : pkts) {
            NXPacket *pkt = nx_packet_create();
            EXPECT_EQ(nx_packet_new_payload(pkt, static_cast<int>(p.data.size())), 0);
            memcpy(pkt->data, p.data.data(), p.data.size());
            pkt->stream_index = p.stream;
            const NXRational tb = p.stream == 0 ? NXRational{1, 25} : NXRational{1, 48000};
            pkt->dts = p.dts;
            pkt->pts = p.pts;
            pkt->duration = p.duration;
            pkt->flags = p.flags;
            // The header may replace the time bases asked for above, so the times are converted to
            // those the streams have now.
            nx_packet_rescale_ts(pkt, tb, s->streams[p.stream]->time_base);
            EXPECT_EQ(nx_interleaved_write_frame(s, pkt), 0);
            nx_packet_destroy(&pkt);
        }
        ret = write_trailer ? nx_write_trailer(s) : 0;
        // The output is closed after the trailer, which still writes to it, and before the context
        // holding the pointer is freed.
        nxio_closep(&s->pb);
        nx_format_free_context(s);
        return ret;
    }

    // Returns the whole file, or an empty vector if it cannot be opened.
    std::vector<uint8_t> bytes()
    {
        std::ifstream f(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
    }

    // Every packet read back equals the one written, in the written time
    // bases, stream by stream.
    void expect_read_back(const std::vector<Pkt> &pkts)
    {
        NXFormatContext *ic = nullptr;
        ASSERT_EQ(nx_format_open_input(&ic, path.c_str(), nullptr, nullptr), 0);
        ASSERT_EQ(ic->nb_streams, 2u);
        std::vector<std::vector<Pkt>> got(2), want(2);
        // Packets are sorted by stream because the file's interleaving may differ from the order
        // in pkts; only the order within a stream is compared.
        for (const Pkt &p : pkts)
            want[p.stream].push_back(p);
        NXPacket *pkt = nx_packet_create();
        // The loop ends at the end of the file and on a read error alike. Packets lost that way
        // are caught by the count check below.
        while (nx_read_frame(ic, pkt) >= 0) {
            const NXStream *st = ic->streams[pkt->stream_index];
            const NXRational tb = pkt->stream_index == 0 ? NXRational{1, 25}
                                                         : NXRational{1, 48000};
            // Times go back to the bases used by make_packets(), and flags are reduced to the key
            // flag, the only one the written packets use.
            Pkt p{pkt->stream_index,
                  nx_rescale_q(pkt->dts, st->time_base, tb),
                  nx_rescale_q(pkt->pts, st->time_base, tb),
                  nx_rescale_q(pkt->duration, st->time_base, tb),
                  pkt->flags & NX_PKT_FLAG_KEY,
                  std::vector<uint8_t>(pkt->data, pkt->data + pkt->size)};
            got[pkt->stream_index].push_back(p);
            nx_packet_clear(pkt);
        }
        nx_packet_destroy(&pkt);
        nx_format_close_input(&ic);
        for (int st = 0; st < 2; st++) {
            SCOPED_TRACE(st);
            ASSERT_EQ(got[st].size(), want[st].size());
            // The demuxer shifts video by its composition delay through the
            // edit list; compare presentation order relative to the first.
            for (size_t i = 0; i < want[st].size(); i++) {
                SCOPED_TRACE(i);
                EXPECT_EQ(got[st][i].data, want[st][i].data);
                EXPECT_EQ(got[st][i].flags, want[st][i].flags);
                // The second video packet has pts 3 against 0 for the first; the difference of 3
                // survives any constant shift.
                EXPECT_EQ(got[st][i].pts - got[st][0].pts, want[st][i].pts - want[st][0].pts);
                EXPECT_EQ(got[st][i].dts - got[st][0].dts, want[st][i].dts - want[st][0].dts);
            }
        }
    }
};

