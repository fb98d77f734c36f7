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

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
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

// The subtitle samples of a file, their times counted from its first
// picture (a fragmented output has no edit list to hide the pictures'
// decoding delay: every track keeps it, the subtitles too), or from 0.
std::vector<Sample> text_samples_from_picture(const std::string &path, bool from_picture = true)
{
    std::vector<Sample> out;
    NXFormatContext *raw = nullptr;
    if (nx_format_open_input(&raw, path.c_str(), nullptr, nullptr) < 0)
        return out;
    NxInputContextPtr ic(raw);
    const NXCRC *table = nx_crc_get_table(NX_CRC_32_IEEE_LE);
    NXPacket *pkt = nx_packet_create();
    double first_picture = INFINITY;
    std::vector<std::pair<double, Sample>> text;
    while (nx_read_frame(ic.get(), pkt) >= 0) {
        const NXStream *st = ic->streams[pkt->stream_index];
        const double tb = (double)st->time_base.num / st->time_base.den;
        if (st->codecpar->codec_type == NXMEDIA_TYPE_VIDEO && pkt->pts != NX_NOPTS_VALUE)
            first_picture = std::min(first_picture, pkt->pts * tb);
        if (st->codecpar->codec_type == NXMEDIA_TYPE_SUBTITLE)
            text.push_back({pkt->pts * tb, {0, std::llround(pkt->duration * tb * 1000), pkt->size,
                                            nx_crc(table, 0, pkt->data, static_cast<size_t>(pkt->size))}});
        nx_packet_clear(pkt);
    }
    nx_packet_destroy(&pkt);
    if (!from_picture)
        first_picture = 0;
    for (auto &[pts, sample] : text) {
        sample.pts_ms = std::llround((pts - first_picture) * 1000);
        out.push_back(sample);
    }
    return out;
}

// The start of each subtitle (not the empty samples between them) that
// GStreamer's qtdemux gives, in milliseconds from its first picture (or
// from 0).
std::vector<int64_t> qtdemux_cues_from_picture(const std::string &path, bool from_picture = true)
{
    const auto pad_pts = [&](const char *pad) {
        int status = 0;
        const std::string log = run_command("timeout 60 gst-launch-1.0 -v filesrc location=" + single_quoted(path) +
                                                " ! qtdemux name=d d." + pad + " ! fakesink silent=false 2>&1",
                                            &status);
        std::vector<std::pair<int64_t, int>> out; // pts in ns, size
        std::istringstream in(log);
        for (std::string line; std::getline(in, line);) {
            const char *c = strstr(line.c_str(), "chain   ******* ");
            const char *b = c ? strchr(c, '(') : nullptr;
            b = b ? strchr(b + 1, '(') : nullptr;
            int size = 0, h = 0, m = 0;
            double sec = 0;
            if (b && sscanf(b, "(%d bytes, dts: %*[^,], pts: %d:%d:%lf,", &size, &h, &m, &sec) == 4)
                out.push_back({std::llround(((h * 60 + m) * 60 + sec) * 1e9), size});
        }
        return out;
    };
    const auto pictures = pad_pts("video_0");
    std::vector<int64_t> cues;
    if (pictures.empty())
        return cues;
    int64_t first = pictures[0].first;
    for (const auto &p : pictures)
        first = std::min(first, p.first);
    if (!from_picture)
        first = 0;
    for (const auto &[pts, size] : pad_pts("subtitle_0"))
        if (size > 2)
            cues.push_back(std::llround((pts - first) / 1e6));
    return cues;
}

// Where the subtitles start in the SubRip file, in milliseconds.
std::vector<int64_t> srt_starts(const std::string &path)
{
    std::vector<int64_t> out;
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return out;
    char line[256];
    while (fgets(line, sizeof(line), f)) {
        int h, m, sec, ms;
        if (sscanf(line, "%d:%d:%d,%d -->", &h, &m, &sec, &ms) == 4)
            out.push_back(((h * 60 + m) * 60 + sec) * 1000 + ms);
    }
    fclose(f);
    return out;
}

struct FragRow {
    const char *name;
    const char *recipe; // writes $OUT from $D/subs.srt
    const char *ext;
    const char *args;   // the copy's options before -movflags
    const char *flags;  // fragmenting options
    const char *format;
    Via via;
    bool whole;         // every subtitle of the input is in the copy
    bool edits = false; // the copy has edit lists, which qtdemux's times leave out
    // Times from 0: negative composition offsets leave the pictures' decoding
    // delay to the picture track alone.
    bool from_zero = false;
};

void PrintTo(const FragRow &r, std::ostream *os)
{
    *os << r.name;
}

// Twelve subtitles 0.8 s apart, the first 0.3 s in, all ending before the
// pictures do; eight 1.5 s apart, the last ending after them.
#define SUBS12                                                                                                        \
    "python3 -c \"\n"                                                                                                 \
    "t = lambda s: '00:00:%02d,%03d' % (int(s), round((s - int(s)) * 1000))\n"                                        \
    "for i in range(12):\n"                                                                                           \
    "    print(i + 1); print(t(i * 0.8 + 0.3) + ' --> ' + t(i * 0.8 + 0.8)); print('line %d' % (i + 1)); print()\n"   \
    "\" > $D/subs.srt && "
#define SUBS8                                                                                                         \
    "python3 -c \"\n"                                                                                                 \
    "t = lambda s: '00:00:%02d,%03d' % (int(s), round((s - int(s)) * 1000))\n"                                        \
    "for i in range(8):\n"                                                                                            \
    "    print(i + 1); print(t(i * 1.5 + 0.5) + ' --> ' + t(i * 1.5 + 1.3)); print('line %d' % (i + 1)); print()\n"   \
    "\" > $D/subs.srt && "
#define MJPEG_MP3                                                                                                     \
    SUBS12 GST "qtmux faststart=true name=m ! filesink location=$OUT videotestsrc num-buffers=250 ! "                                \
               "video/x-raw,width=160,height=120,framerate=25/1 ! jpegenc ! queue ! m.video_0 "                       \
               "audiotestsrc num-buffers=430 ! lamemp3enc ! queue ! m.audio_0 " SUBS "! queue ! m.subtitle_0"
#define H264_MP3                                                                                                      \
    SUBS8 GST "mp4mux faststart=true name=m ! filesink location=$OUT " H264 "audiotestsrc num-buffers=430 ! lamemp3enc ! queue ! "   \
              "m.audio_0 " SUBS "! queue ! m.subtitle_0"

#define FRAG "-movflags frag_keyframe+empty_moov"
const FragRow kFragRows[] = {
    {"QtmuxMjpegDisk", MJPEG_MP3, "mov", "", FRAG, "mp4", Via::Disk, true},
    {"QtmuxMjpegToMovPipe", MJPEG_MP3, "mov", "", FRAG, "mov", Via::Pipe, true},
    {"QtmuxMjpegFragDurationFifo", MJPEG_MP3, "mov", "", FRAG " -frag_duration 1000000", "mp4", Via::Fifo, true},
    {"QtmuxMjpegEveryFrameDisk", MJPEG_MP3, "mov", "", "-movflags empty_moov+frag_every_frame", "mp4", Via::Disk,
     true},
    {"QtmuxMjpegDelayMoovDisk", MJPEG_MP3, "mov", "", FRAG "+delay_moov", "mp4", Via::Disk, true, true},
    {"QtmuxMjpegSeekDisk", MJPEG_MP3, "mov", "-ss 2", FRAG, "mp4", Via::Disk, false},
    {"QtmuxMjpegCutDisk", MJPEG_MP3, "mov", "-t 5", FRAG, "mov", Via::Disk, false},
    {"Mp4muxH264Disk", H264_MP3, "mp4", "", FRAG, "mp4", Via::Disk, true},
    {"Mp4muxH264FragSizeFifo", H264_MP3, "mp4", "", FRAG " -frag_size 20000", "mp4", Via::Fifo, true},
    {"Mp4muxH264CmafDisk", H264_MP3, "mp4", "", "-movflags cmaf", "mp4", Via::Disk, true, false, true},
    {"Mp4muxH264NegativeCtsPipe", H264_MP3, "mp4", "", FRAG "+negative_cts_offsets", "mov", Via::Pipe, true, false,
     true},
    {"Mp4muxH264FragDurationDisk", H264_MP3, "mp4", "", FRAG " -frag_duration 1000000", "mp4", Via::Disk, true},
    {"Mp4muxH264ToMovFifo", H264_MP3, "mp4", "", FRAG, "mov", Via::Fifo, true},
    {"Mp4muxH264SeekPipe", H264_MP3, "mp4", "-ss 1", FRAG, "mp4", Via::Pipe, false},
    {"Mp4muxH264CutDisk", H264_MP3, "mp4", "-t 5", FRAG, "mov", Via::Disk, false},
};

// A fragmented copy holds the subtitle track of the plain copy made with
// the same options, sample for sample, each at its time, and says nothing.
class KorvidTimedTextFragments : public DamagedFixture<FragRow> {};

TEST_P(KorvidTimedTextFragments, FragmentsHoldThePlainCopysSamples)
{
    const FragRow &r = GetParam();
    SKIP_WITHOUT_TOOLS("gst-launch-1.0 mediainfo python3");
    if (!have_gst_elements({"subparse", "mp4mux", "qtmux", "qtdemux", "jpegenc", "lamemp3enc", "videotestsrc",
                            "audiotestsrc"}))
        GTEST_SKIP() << "a GStreamer element of the recipe is missing";
    const std::string in = dir + "in." + r.ext;
    ASSERT_EQ(run_recipe(dir, std::string("OUT=") + single_quoted(in) + " && " + r.recipe), "");
    const std::string format = std::string(" -f ") + r.format + " ";

    const std::string plain = dir + "plain." + r.format;
    const ViaRun p = korvid_via(Via::Disk, dir, in, std::string(r.args) + " -map 0 -c copy" + format + single_quoted(plain));
    expect_quiet(p);
    const bool from_picture = !r.from_zero;
    const std::vector<Sample> want = text_samples_from_picture(plain, from_picture);
    ASSERT_GE(want.size(), 5u);

    const std::string out = dir + "frag." + r.format;
    const ViaRun got = korvid_via(r.via, dir, in,
                                  std::string(r.args) + " -map 0 -c copy " + r.flags + format + single_quoted(out));
    expect_quiet(got);
    EXPECT_EQ(text_samples_from_picture(out, from_picture), want);
    EXPECT_EQ(mediainfo("Text;%FrameCount%", out), mediainfo("Text;%FrameCount%", plain));
    std::vector<int64_t> cues;
    for (const Sample &s : want)
        if (s.size > 2)
            cues.push_back(s.pts_ms);
    if (!r.edits) {
        EXPECT_EQ(qtdemux_cues_from_picture(out, from_picture), cues);
    }
    if (r.whole) {
        EXPECT_EQ(cues, srt_starts(dir + "subs.srt"));
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, KorvidTimedTextFragments, ::testing::ValuesIn(kFragRows),
                         [](const auto &info) { return std::string(info.param.name); });

struct EndRow {
    const char *name;
    const char *recipe; // writes $OUT from $D/subs.srt
    const char *ext;
    const char *flags;
};

void PrintTo(const EndRow &r, std::ostream *os)
{
    *os << r.name;
}

// Seven subtitles a quarter of a second apart, the last ending well
// before the pictures do.
#define SUBS7                                                                                                         \
    "python3 -c \"\n"                                                                                                 \
    "t = lambda s: '00:00:%02d,%03d' % (int(s), round((s - int(s)) * 1000))\n"                                        \
    "for i in range(7):\n"                                                                                            \
    "    print(i + 1); print(t(i * 0.25 + 0.05) + ' --> ' + t(i * 0.25 + 0.2)); print('line %d' % (i + 1)); print()\n" \
    "\" > $D/subs.srt && "

const EndRow kEndRows[] = {
    {"Mp4muxH264", SUBS7 GST "mp4mux name=m ! filesink location=$OUT " H264 SUBS "! queue ! m.subtitle_0", "mp4", ""},
    {"Mp4muxH264Fragmented", SUBS7 GST "mp4mux name=m ! filesink location=$OUT " H264 SUBS "! queue ! m.subtitle_0",
     "mp4", FRAG},
    {"QtmuxMjpegMp3", MJPEG_MP3, "mov", ""},
};

// Subtitles that end before the pictures: the copy ends its text track
// with the input's last subtitle, which states its length, and adds no
// empty sample after it.
class KorvidTimedTextEnd : public DamagedFixture<EndRow> {};

TEST_P(KorvidTimedTextEnd, LastSubtitleEndsTheTrack)
{
    const EndRow &r = GetParam();
    SKIP_WITHOUT_TOOLS("gst-launch-1.0 mediainfo python3");
    if (!have_gst_elements({"subparse", "mp4mux", "qtmux", "qtdemux", "jpegenc", "lamemp3enc", "videotestsrc",
                            "audiotestsrc"}))
        GTEST_SKIP() << "a GStreamer element of the recipe is missing";
    const std::string in = dir + "in." + r.ext;
    ASSERT_EQ(run_recipe(dir, std::string("OUT=") + single_quoted(in) + " && " + r.recipe), "");
    const std::vector<Sample> want = text_samples_from_picture(in);
    ASSERT_GE(want.size(), 5u);
    for (const char *format : {"mp4", "mov"}) {
        SCOPED_TRACE(format);
        const std::string out = dir + "out." + format;
        expect_quiet(korvid_via(Via::Disk, dir, in,
                                std::string("-map 0 -c copy ") + r.flags + " -f " + format + " " + single_quoted(out)));
        EXPECT_EQ(text_samples_from_picture(out), want);
        EXPECT_EQ(mediainfo("Text;%FrameCount%", out), mediainfo("Text;%FrameCount%", in));
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, KorvidTimedTextEnd, ::testing::ValuesIn(kEndRows),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
