// Packets of real MP4/MOV files against an independent reader's view of the
// same files: tests/data/<file>.qtdemux lists, per buffer that GStreamer's
// qtdemux gave out (gst-launch-1.0 filesrc ! qtdemux ! fakesink -v, one run
// per pad), the stream, size, decode and presentation times and duration in
// nanoseconds, and the key flag (not a delta unit).
//
// Conversion: that reader ignores the edit list for its buffer times and
// counts them from the track's first decode time as 0, each time being
// floor(t * 1e9 * tb.num / tb.den). So our packets are read with the edit
// list ignored, made relative to the stream's first dts, and scaled that way;
// a duration is the scaled end minus the scaled start, as the reader rounds
// each end on its own (33333333 or 33333334 ns at 1/3000).
// Chunked PCM is cut into buffers of another size there and is left out.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "libnxformat/demux.h"
#include "libnxformat/mov.h"
#include "libnxutil/dict.h"
#include "tests/libnxformat/mem_io.h"
#include "tests/support/log_capture.h"

namespace {

struct Buf {
    int size;
    int64_t dts, pts, duration;
    int key;
};

using Lists = std::map<int, std::vector<Buf>>;

Lists read_reference(const std::string &path)
{
    Lists out;
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream in(line);
        int stream;
        Buf b{};
        in >> stream >> b.size >> b.dts >> b.pts >> b.duration >> b.key;
        out[stream].push_back(b);
    }
    return out;
}

int64_t to_ns(int64_t t, NXRational tb)
{
    return t * 1000000000 * tb.num / tb.den;
}

struct Case {
    const char *file;
    int skip_stream; // chunked PCM, -1 for none
};

TEST(MovQtdemux, PacketsMatchTheIndependentReader)
{
    const Case cases[] = {
        {"h264-main-aac.mp4", -1},
        {"h264-high-cabac-bframes.mp4", -1},
        {"h264-pcm-s16le.mov", 1},
        {"h264-cbp-cavlc.mp4", -1},
        {"h264-high-mbaff-tff.mp4", -1},
        {"h264-high10.mp4", -1},
        {"h264-mp3-editlist.mp4", -1},
        {"h264-aac-fragmented.mp4", -1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.file);
        std::ifstream f(test_data_path(k.file), std::ios::binary);
        MemFile mem(std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {}));
        NXFormatContext *s = nxformat_alloc_context();
        s->pb = mem.pb;
        NXDictionary *opts = nullptr;
        nx_dict_set(&opts, "ignore_editlist", "1", 0);
        ASSERT_EQ(nx_format_open_input(&s, "mem", &kr_mov_demuxer, &opts), 0);
        nx_dict_free(&opts);

        std::map<int, std::vector<NXPacket *>> got;
        NXPacket *pkt = nx_packet_create();
        while (kr_mov_read_packet(s, pkt) >= 0) {
            got[pkt->stream_index].push_back(nx_packet_clone(pkt));
            nx_packet_clear(pkt);
        }
        nx_packet_destroy(&pkt);

        const Lists ref = read_reference(test_data_path(std::string(k.file) + ".qtdemux"));
        ASSERT_FALSE(ref.empty());
        for (const auto &[stream, list] : ref) {
            if (stream == k.skip_stream)
                continue;
            const std::vector<NXPacket *> &ours = got[stream];
            ASSERT_EQ(ours.size(), list.size()) << "stream " << stream;
            const NXRational tb = s->streams[stream]->time_base;
            const int64_t origin = ours[0]->dts;
            for (size_t i = 0; i < list.size(); i++) {
                const NXPacket *p = ours[i];
                const Buf &r = list[i];
                const int64_t dts = to_ns(p->dts - origin, tb);
                EXPECT_EQ(p->size, r.size) << stream << ":" << i;
                EXPECT_EQ(dts, r.dts) << stream << ":" << i;
                EXPECT_EQ(to_ns(p->pts - origin, tb), r.pts) << stream << ":" << i;
                EXPECT_EQ(to_ns(p->dts - origin + p->duration, tb) - dts, r.duration)
                    << stream << ":" << i;
                EXPECT_EQ(!!(p->flags & NX_PKT_FLAG_KEY), r.key) << stream << ":" << i;
            }
        }
        for (auto &[stream, list] : got)
            for (NXPacket *p : list)
                nx_packet_destroy(&p);
        nx_format_close_input(&s);
    }
}

} // namespace
