// The built program copying Matroska files that GStreamer's matroskamux
// writes at a fine TimestampScale (1000, 20833 and 44 ns a tick), made at
// test time: its audio lies behind the H.264 (B-frames) by more than the
// 16-bit range of a block's relative time, which matroskamux wraps. Per
// row: the copy from disk and from a pipe exits 0, names no damage, makes
// the writer print no "Non-monotonic" line, and gives every audio packet
// in order at the time it has in the same file written at the default
// scale (within that scale's millisecond); a pipe gives what the disk
// gives; a seek from disk exits 0 and names no damage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "libnxcodec/packet.h"
#include "libnxformat/demux.h"
#include "libnxformat/nxformat.h"
#include "tests/krtools/file_packets.h"
#include "tests/krtools/gst_elements.h"
#include "tests/krtools/korvid_damage_run.h"
#include "tests/krtools/log_alarms.h"
#include "tests/support/command.h"
#include "tests/support/log_capture.h"

namespace {

struct Row {
    const char *name;
    std::vector<const char *> elements;
    // The audio branch beside the H.264 of tests/data, linked to m.audio_0.
    const char *audio;
    // matroskamux properties besides timecodescale.
    const char *mux;
    int scale;
    // The output: its format and the tracks copied.
    const char *format;
    const char *map;
};

const char *const kAac = "d. ! audio/mpeg ! queue ! m.audio_0";
const char *const kTone = "audiotestsrc num-buffers=20 samplesperbuffer=4410 ! audio/x-raw,rate=44100,channels=2 ! ";
const char *const kMp3 = "lamemp3enc ! mpegaudioparse ! queue ! m.audio_0";
const char *const kOpus = "audioresample ! audio/x-raw,rate=48000 ! opusenc ! queue ! m.audio_0";

const Row kRows[] = {
    {"Aac1000", {"qtdemux", "matroskamux"}, kAac, "", 1000, "mov", "0"},
    {"Aac20833", {"qtdemux", "matroskamux"}, kAac, "", 20833, "mov", "0"},
    {"Aac44", {"qtdemux", "matroskamux"}, kAac, "", 44, "mov", "0"},
    {"Aac1000Streamable", {"qtdemux", "matroskamux"}, kAac, "streamable=true", 1000, "mov", "0"},
    {"Mp3At1000", {"qtdemux", "matroskamux", "lamemp3enc", "mpegaudioparse"}, kMp3, "", 1000, "mov", "0"},
    {"Mp3At44", {"qtdemux", "matroskamux", "lamemp3enc", "mpegaudioparse"}, kMp3, "", 44, "mov", "0"},
    // BlockGroups with a BlockDuration; the sound alone goes to WebM.
    {"VorbisAt1000", {"qtdemux", "matroskamux", "vorbisenc"}, "vorbisenc ! queue ! m.audio_0", "", 1000, "webm", "0:a"},
    {"OpusAt44Streamable", {"qtdemux", "matroskamux", "opusenc"}, kOpus, "streamable=true", 44, "webm", "0:a"},
};

void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

bool have_elements(const std::vector<const char *> &elements)
{
    return have_gst_elements(elements);
}

// The file of a row at a TimestampScale (0: matroskamux's default).
std::string pipeline(const Row &row, int scale, const std::string &out)
{
    std::string p = "filesrc location='" + test_data_path("h264-main-aac.mp4") + "' ! qtdemux name=d matroskamux " +
                    row.mux + (scale ? " timecodescale=" + std::to_string(scale) : "") +
                    " name=m ! filesink location='" + out + "' d. ! video/x-h264 ! queue ! m.video_0 ";
    if (std::string(row.audio) != kAac)
        p += kTone;
    return p + row.audio;
}

// The times, in seconds, of a file's audio packets, in the order read.
std::vector<double> audio_times(const std::string &path)
{
    std::vector<double> out;
    NXFormatContext *ic = nullptr;
    if (nx_format_open_input(&ic, path.c_str(), nullptr, nullptr) < 0)
        return out;
    NXPacket *pkt = nx_packet_create();
    while (nx_read_frame(ic, pkt) >= 0) {
        const NXStream *st = ic->streams[pkt->stream_index];
        if (st->codecpar->codec_type == NXMEDIA_TYPE_AUDIO)
            out.push_back((double)(pkt->pts == NX_NOPTS_VALUE ? pkt->dts : pkt->pts) * st->time_base.num /
                          st->time_base.den);
        nx_packet_clear(pkt);
    }
    nx_packet_destroy(&pkt);
    nx_format_close_input(&ic);
    return out;
}

// Where the audio of a copy is not at its twin's times (within `slack`
// seconds) or not in order; empty when it is.
std::string misplaced(const std::vector<double> &got, const std::vector<double> &want, double slack)
{
    if (got.size() != want.size())
        return std::to_string(got.size()) + " audio packets, not " + std::to_string(want.size());
    for (size_t i = 0; i < got.size(); i++) {
        if (std::abs(got[i] - want[i]) > slack)
            return "audio packet " + std::to_string(i) + " at " + std::to_string(got[i]) + " s, not " +
                   std::to_string(want[i]);
        if (i && got[i] < got[i - 1])
            return "audio packet " + std::to_string(i) + " before the one ahead of it";
    }
    return "";
}

// The lines of a log that name damage, a loss or a broken file, and with
// `order` those where the writer found times out of order.
std::string alarms(const std::string &log, bool order)
{
    return order ? lines_with_words(log, {"damage", "lost", "broken", "truncat", "missing", "invalid", "non-monotonic"})
                 : lines_with_words(log, {"damage", "lost", "broken", "truncat", "missing", "invalid"});
}

using WrappedTime = DamagedFixture<Row>;

TEST_P(WrappedTime, CopiesPlaceTheAudioAsTheDefaultScaleDoes)
{
    const Row &row = GetParam();
    // The outputs are read here, whose notes are no part of the check.
    LogCapture quiet;
    if (!have_elements(row.elements))
        GTEST_SKIP() << "gst-launch-1.0 or a GStreamer element of the row is missing";
    const std::string in = dir + "in.mkv", twin = dir + "twin.mkv";
    for (const auto &[scale, out] : {std::pair<int, std::string>{row.scale, in}, {0, twin}}) {
        int status = -1;
        const std::string made =
            run_command("timeout 60 gst-launch-1.0 -q " + pipeline(row, scale, out) + " 2>&1", &status);
        ASSERT_EQ(status, 0) << made;
    }

    const std::string ext = std::string(".") + row.format;
    const std::string common = " -loglevel warning -map " + std::string(row.map) + " -c copy -f " + row.format + " ";
    int code = -1;
    korvid("-i '" + twin + "'" + common + "'" + dir + "twin" + ext + "'", &code);
    ASSERT_EQ(code, 0);
    const std::vector<double> want = audio_times(dir + "twin" + ext);
    ASSERT_GT(want.size(), 40u);
    // The default scale is a millisecond: the twin's times are rounded to it.
    const double slack = 0.0011;
    {
        SCOPED_TRACE("copy");
        const std::string log = korvid("-i '" + in + "'" + common + "'" + dir + "copy" + ext + "'", &code);
        EXPECT_EQ(code, 0) << log;
        EXPECT_EQ(alarms(log, true), "");
        EXPECT_EQ(misplaced(audio_times(dir + "copy" + ext), want, slack), "");
    }
    {
        SCOPED_TRACE("pipe");
        int status = -1;
        const std::string log = run_command("cat '" + in + "' | timeout 60 '" + std::string(KORVID_EXE) +
                                                "' -nostdin -hide_banner -y -i -" + common + "'" + dir + "pipe" + ext +
                                                "' 2>&1",
                                            &status);
        EXPECT_EQ(status, 0) << log;
        EXPECT_EQ(alarms(log, true), "");
        EXPECT_EQ(file_packets(dir + "pipe" + ext), file_packets(dir + "copy" + ext));
    }
    // A seek lands on a Cluster whose first audio blocks may be wrapped with
    // no run before them to place them: never named as damage.
    for (const char *at : {"1.0", "1.5"}) {
        SCOPED_TRACE(std::string("-ss ") + at);
        const std::string log =
            korvid("-ss " + std::string(at) + " -i '" + in + "'" + common + "'" + dir + "seek" + ext + "'", &code);
        EXPECT_EQ(code, 0) << log;
        EXPECT_EQ(alarms(log, false), "");
        EXPECT_FALSE(audio_times(dir + "seek" + ext).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, WrappedTime, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });

} // namespace
