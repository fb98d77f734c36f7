// Timed text (tx3g) that GStreamer's mp4mux and qtmux write from SubRip
// (subparse), alone or beside H.264, copied with -map 0 -c copy to MP4 and
// to MOV, from disk, a pipe and a FIFO. The writer's own end samples (an
// empty sample where a subtitle ends before the next starts) must not come
// on top of the input's: the input already holds an empty sample in each
// gap. So:
//   - exit 0 and no line;
//   - the copy's text track holds the input's samples, each at its time,
//     with its duration and bytes, as korvid and GStreamer's qtdemux read
//     them, and mediainfo counts as many;
//   - through a pipe or a FIFO, the disk read's samples;
//   - a seek past the end keeps no sample at all.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "libnxcodec/packet.h"
#include "libnxformat/demux.h"
#include "libnxformat/nxformat.h"
#include "libnxformat/scoped.h"
#include "libnxutil/crc.h"
#include "tests/krtools/gst_elements.h"
#include "tests/krtools/korvid_read_via.h"

namespace {

struct Sample {
    int64_t pts_ms, duration_ms;
    int size;
    uint32_t crc;
    bool operator==(const Sample &) const = default;
};

void PrintTo(const Sample &s, std::ostream *os)
{
    *os << s.pts_ms << "+" << s.duration_ms << " ms, " << s.size << " bytes";
}

// The samples of the file's subtitle track as the library reads them, in
// milliseconds.
std::vector<Sample> text_samples(const std::string &path)
{
    std::vector<Sample> out;
    NXFormatContext *raw = nullptr;
    if (nx_format_open_input(&raw, path.c_str(), nullptr, nullptr) < 0)
        return out;
    NxInputContextPtr ic(raw);
    const NXCRC *table = nx_crc_get_table(NX_CRC_32_IEEE_LE);
    NXPacket *pkt = nx_packet_create();
    while (nx_read_frame(ic.get(), pkt) >= 0) {
        const NXStream *st = ic->streams[pkt->stream_index];
        if (st->codecpar->codec_type == NXMEDIA_TYPE_SUBTITLE) {
            const double tb = (double)st->time_base.num / st->time_base.den;
            out.push_back({std::llround(pkt->pts * tb * 1000), std::llround(pkt->duration * tb * 1000), pkt->size,
                           nx_crc(table, 0, pkt->data, static_cast<size_t>(pkt->size))});
        }
        nx_packet_clear(pkt);
    }
    nx_packet_destroy(&pkt);
    return out;
}

// What qtdemux gives on the subtitle pad: "pts duration size" per buffer.
std::vector<std::string> qtdemux_text(const std::string &path)
{
    int status = 0;
    const std::string log = run_command("timeout 60 gst-launch-1.0 -v filesrc location=" + single_quoted(path) +
                                            " ! qtdemux name=d d.subtitle_0 ! fakesink silent=false 2>&1",
                                        &status);
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        const char *c = strstr(line.c_str(), "chain   ******* ");
        const char *b = c ? strchr(c, '(') : nullptr;
        b = b ? strchr(b + 1, '(') : nullptr;
        int size = 0;
        char pts[32], dur[32];
        if (b && sscanf(b, "(%d bytes, dts: %*[^,], pts: %31[^,], duration: %31[^,],", &size, pts, dur) == 3)
            out.push_back(std::string(pts) + " " + dur + " " + std::to_string(size));
    }
    return out;
}

struct Row {
    const char *name;
    const char *recipe; // writes $OUT from $D/subs.srt
    const char *ext;
    Via via;
};

void PrintTo(const Row &r, std::ostream *os)
{
    *os << r.name;
}

#define SUBS "filesrc location=$D/subs.srt ! subparse "
#define H264 "filesrc location=$DATA/h264-main-aac.mp4 ! qtdemux name=d d. ! video/x-h264 ! queue ! m.video_0 "
#define GST "gst-launch-1.0 -q "

const Row kRows[] = {
    {"Mp4muxAloneDisk", GST SUBS "! mp4mux ! filesink location=$OUT", "mp4", Via::Disk},
    {"Mp4muxAloneFaststartPipe", GST SUBS "! mp4mux faststart=true ! filesink location=$OUT", "mp4", Via::Pipe},
    {"Mp4muxWithVideoDisk", GST "mp4mux name=m ! filesink location=$OUT " H264 SUBS "! queue ! m.subtitle_0", "mp4",
     Via::Disk},
    {"Mp4muxWithVideoFaststartFifo",
     GST "mp4mux faststart=true name=m ! filesink location=$OUT " H264 SUBS "! queue ! m.subtitle_0", "mp4", Via::Fifo},
    {"QtmuxWithVideoFaststartPipe",
     GST "qtmux faststart=true name=m ! filesink location=$OUT " H264 SUBS "! queue ! m.subtitle_0", "mov", Via::Pipe},
};

// Eight subtitles with gaps, the first half a second in, the last ending
// well after the video.
const char kSources[] =
    "python3 -c \"\n"
    "t = lambda s: '00:00:%02d,%03d' % (int(s), round((s - int(s)) * 1000))\n"
    "for i in range(8):\n"
    "    print(i + 1); print(t(i * 1.5 + 0.5) + ' --> ' + t(i * 1.5 + 1.3)); print('line %d' % (i + 1)); print()\n"
    "\" > $D/subs.srt";

class KorvidTimedTextCopy : public DamagedFixture<Row> {};

TEST_P(KorvidTimedTextCopy, CopyHoldsTheInputsSamples)
{
    const Row &r = GetParam();
    SKIP_WITHOUT_TOOLS("gst-launch-1.0 mediainfo python3");
    if (!have_gst_elements({"subparse", "mp4mux", "qtmux", "qtdemux"}))
        GTEST_SKIP() << "GStreamer's subparse, mp4mux, qtmux or qtdemux is missing";
    const std::string in = dir + "in." + r.ext;
    ASSERT_EQ(run_recipe(dir, std::string(kSources) + " && OUT=" + single_quoted(in) + " && " + r.recipe), "");
    const std::vector<Sample> want = text_samples(in);
    ASSERT_GE(want.size(), 5u);
    const std::vector<std::string> gst_in = qtdemux_text(in);
    ASSERT_FALSE(gst_in.empty());
    const std::string frames = mediainfo("Text;%FrameCount%", in);

    for (const char *format : {"mp4", "mov"}) {
        SCOPED_TRACE(std::string(r.name) + " -> " + format + " through " + via_name(r.via));
        const std::string out = dir + "out." + format;
        const std::string args = std::string("-map 0 -c copy -f ") + format + " " + single_quoted(out);
        const ViaRun got = korvid_via(r.via, dir, in, args);
        expect_quiet(got);
        EXPECT_EQ(text_samples(out), want);
        EXPECT_EQ(qtdemux_text(out), gst_in);
        EXPECT_EQ(mediainfo("Text;%FrameCount%", out), frames);
        if (r.via != Via::Disk) {
            const std::string disk_out = dir + "disk." + format;
            const ViaRun disk = korvid_via(Via::Disk, dir, in, std::string("-map 0 -c copy -f ") + format + " " +
                                                                   single_quoted(disk_out));
            EXPECT_EQ(disk.code, 0) << disk.log;
            EXPECT_EQ(text_samples(out), text_samples(disk_out));
        }

        // Past the end: nothing of the text track is kept, not even the
        // end of a subtitle that never came.
        const std::string past = dir + "past." + format;
        const ViaRun p = korvid_via(Via::Disk, dir, in, "-ss 60 -map 0 -c copy -f " + std::string(format) + " " +
                                                            single_quoted(past));
        EXPECT_EQ(p.code, 0) << p.log;
        EXPECT_TRUE(text_samples(past).empty());
        const std::string kept = mediainfo("Text;%FrameCount%", past);
        EXPECT_TRUE(kept.find_first_not_of("0\n") == std::string::npos) << "mediainfo counts " << kept;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, KorvidTimedTextCopy, ::testing::ValuesIn(kRows),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
