// -ss at or past the end of a short movie, from disk and through a pipe: a
// copy to MP4 or MOV writes an empty output and says so in the line an
// empty output always gets; a transcode names the input that ends before
// the start instead of opening its encoder with no frame. Inputs are made
// at test time with their index first, so that a pipe can read them:
// GStreamer's qtmux (JPEG video, MP3 audio) and a remux of
// tests/data/h264-main-aac.mp4. Every duration field of each output (mvhd,
// tkhd, mdhd, elst) is read back by a box walk; mediainfo reads the
// duration too. A copy of samples that all lie before 0 (-itsoffset) is
// the writer's own case: its durations are 0, not wrapped, beside the same
// copy without the offset, which keeps its length. Streamable Matroska
// files whose stated length is an estimate past their last packet show
// that a seek is judged by the packets alone.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/krtools/file_packets.h"
#include "tests/krtools/korvid_damage_run.h"
#include "tests/support/command.h"
#include "tests/support/log_capture.h"
#include "tests/support/mp4_boxes.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint64_t be(const Bytes &b, size_t at, int bytes)
{
    uint64_t v = 0;
    for (int i = 0; i < bytes && at + i < b.size(); i++)
        v = v << 8 | b[at + i];
    return v;
}

// Every duration field of a movie in seconds, each named for where it is;
// a field that could not be read is reported as -1.
struct Duration {
    std::string where;
    double seconds;
};

std::vector<Duration> duration_fields(const Bytes &b)
{
    std::vector<Duration> out;
    // The field after `skip` bytes of the full box (past size, type,
    // version and flags), 32 or 64 bits wide by the version.
    auto field = [&](size_t box, int skip_v0, int skip_v1) -> uint64_t {
        const bool v1 = b[box + 8] == 1;
        return be(b, box + 12 + (v1 ? skip_v1 : skip_v0), v1 ? 8 : 4);
    };
    const size_t mvhd = mp4_box_at(b, "moov/mvhd");
    if (!mvhd)
        return {{"mvhd", -1}};
    const uint64_t movie_scale = be(b, mvhd + 12 + (b[mvhd + 8] == 1 ? 16 : 8), 4);
    if (!movie_scale)
        return {{"mvhd time scale", -1}};
    out.push_back({"mvhd", (double)field(mvhd, 12, 20) / movie_scale});
    for (int t = 0; mp4_box_at(b, "moov/trak", t); t++) {
        const std::string n = "trak " + std::to_string(t) + " ";
        const size_t tkhd = mp4_box_at(b, "moov/trak/tkhd", t);
        const size_t mdhd = mp4_box_at(b, "moov/trak/mdia/mdhd", t);
        if (!tkhd || !mdhd) {
            out.push_back({n + "tkhd/mdhd", -1});
            continue;
        }
        out.push_back({n + "tkhd", (double)field(tkhd, 16, 24) / movie_scale});
        const uint64_t media_scale = be(b, mdhd + 12 + (b[mdhd + 8] == 1 ? 16 : 8), 4);
        out.push_back({n + "mdhd", media_scale ? (double)field(mdhd, 12, 20) / media_scale : -1});
        const size_t elst = mp4_box_at(b, "moov/trak/edts/elst", t);
        if (!elst)
            continue;
        const bool v1 = b[elst + 8] == 1;
        const uint64_t count = be(b, elst + 12, 4);
        for (uint64_t e = 0; e < count && e < 16; e++) {
            const size_t at = elst + 16 + e * (v1 ? 20 : 12);
            out.push_back({n + "elst " + std::to_string(e),
                           (double)be(b, at, v1 ? 8 : 4) / movie_scale});
        }
    }
    return out;
}

// The movie's length in milliseconds as mediainfo reads it; 0 when it
// states none.
double mediainfo_ms(const std::string &path)
{
    return std::strtod(mediainfo("General;%Duration%", path).c_str(), nullptr);
}

// Each field lies within [0, longest]: a negative length written to 32
// bits reads as some 49 days.
void expect_durations_within(const std::string &path, double longest)
{
    const Bytes b = read_file(path);
    for (const Duration &d : duration_fields(b)) {
        EXPECT_GE(d.seconds, 0) << path << ": " << d.where;
        EXPECT_LE(d.seconds, longest) << path << ": " << d.where;
    }
    if (have_tool("mediainfo")) {
        EXPECT_LE(mediainfo_ms(path), longest * 1000) << path;
    }
}

enum class Input { GstMov, Remux };
enum class Way { Disk, Pipe };

struct Row {
    const char *name;
    Input input;
    const char *args;  // after -i
    const char *format;
    bool copy;
};

void PrintTo(const Row &row, std::ostream *os)
{
    *os << row.name;
}

// The copies first: a seek inside is tried on them.
constexpr Row kRows[] = {
    {"GstMovCopyToMp4", Input::GstMov, "-map 0 -c copy", "mp4", true},
    {"GstMovCopyToMov", Input::GstMov, "-map 0 -c copy", "mov", true},
    {"H264CopyToMp4", Input::Remux, "-map 0 -c copy", "mp4", true},
    {"H264CopyToMov", Input::Remux, "-map 0 -c copy", "mov", true},
    {"H264ToMjpeg", Input::Remux, "-map 0:v -c:v mjpeg", "mov", false},
    {"H264ToMjpegAndAac", Input::Remux, "-map 0 -c:v mjpeg -c:a aac", "mov", false},
};

// The exit status and the log (warnings and errors) of a run from `seek`
// on, the input given on the command line or fed through a pipe.
int run(const Row &row, Way way, const std::string &input, double seek, const std::string &out,
        std::string *log)
{
    char ss[32];
    snprintf(ss, sizeof(ss), "%.3f", seek);
    const std::string feed = way == Way::Pipe ? "cat '" + input + "' | " : "";
    const std::string url = way == Way::Pipe ? "pipe:0" : "'" + input + "'";
    // The status of a pipeline is that of its last command, the program.
    int status = 0;
    *log = run_command(feed + "timeout 60 " + std::string(KORVID_EXE) +
                           " -nostdin -hide_banner -nostats -v warning -y -ss " + ss + " -i " +
                           url + " " + row.args + " -f " + row.format + " '" + out + "'" +
                           (feed.empty() ? " </dev/null" : "") + " 2>&1",
                       &status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One folder a process: CTest runs each row in its own process, at the
// same time as the others.
std::string fresh_dir(const std::string &name)
{
    const std::string dir = ::testing::TempDir() + name + std::to_string(getpid()) + "/";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

class SeekPastEnd : public ::testing::TestWithParam<std::tuple<Row, Way, double>> {
protected:
    static std::string dir;

    static void SetUpTestSuite()
    {
        dir = fresh_dir("korvid_seek_past_end_");
        int status = 0;
        if (have_tool("gst-launch-1.0"))
            run_command("timeout 60 gst-launch-1.0 -q -e videotestsrc num-buffers=60 ! "
                        "video/x-raw,width=160,height=120,framerate=30/1 ! jpegenc ! "
                        "qtmux faststart=true name=m ! filesink location='" +
                            dir + "gst.mov' audiotestsrc num-buffers=40 ! "
                            "audio/x-raw,rate=44100,channels=1 ! lamemp3enc ! mpegaudioparse "
                            "! m. 2>&1",
                        &status);
        run_command(std::string(KORVID_EXE) + " -nostdin -v error -y -i '" +
                        test_data_path("h264-main-aac.mp4") +
                        "' -map 0 -c copy -movflags +faststart '" + dir + "remux.mp4' 2>&1",
                    &status);
    }

    static void TearDownTestSuite()
    {
        std::filesystem::remove_all(dir);
    }

    static std::string input_of(Input in)
    {
        return dir + (in == Input::GstMov ? "gst.mov" : "remux.mp4");
    }
};

std::string SeekPastEnd::dir;

TEST_P(SeekPastEnd, GivesNothingAndSaysWhy)
{
    const auto &[row, way, seek] = GetParam();
    const std::string input = input_of(row.input);
    if (!std::filesystem::exists(input))
        GTEST_SKIP() << "the input could not be made here";
    const std::string out = dir + row.name + (way == Way::Pipe ? ".pipe." : ".disk.") + row.format;
    std::string log;
    const int code = run(row, way, input, seek, out, &log);
    const std::string url = way == Way::Pipe ? "pipe:0" : input;
    if (row.copy) {
        EXPECT_EQ(code, 0) << log;
        EXPECT_NE(log.find("Output file is empty, nothing was encoded"), std::string::npos) << log;
        EXPECT_EQ(log.find("damaged"), std::string::npos) << log;
        EXPECT_TRUE(file_packets(out).empty());
        expect_durations_within(out, 0);
    } else {
        EXPECT_NE(code, 0) << log;
        EXPECT_NE(log.find("Nothing to encode: input file #0 (" + url + ") ends at "),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("before the start at"), std::string::npos) << log;
        // The line scripts keep names it too.
        EXPECT_EQ(last_line(log).rfind("Error: input file #0 (" + url + ") ends at ", 0), 0u)
            << log;
        EXPECT_EQ(log.find("Non full-range"), std::string::npos) << log;
        EXPECT_EQ(log.find("Error while opening encoder"), std::string::npos) << log;
    }
}

std::string row_name(const ::testing::TestParamInfo<std::tuple<Row, Way, double>> &info)
{
    const auto &[row, way, seek] = info.param;
    return std::string(row.name) + (way == Way::Pipe ? "Pipe" : "Disk") + "At" +
           std::to_string(static_cast<int>(seek));
}

INSTANTIATE_TEST_SUITE_P(Rows, SeekPastEnd,
                         ::testing::Combine(::testing::ValuesIn(kRows),
                                            ::testing::Values(Way::Disk, Way::Pipe),
                                            ::testing::Values(5.0, 40.0)),
                         row_name);

// The twin: a seek inside the same inputs still copies, and its durations
// stay within the input's length.
using SeekInside = SeekPastEnd;

TEST_P(SeekInside, StillCopies)
{
    const auto &[row, way, seek] = GetParam();
    const std::string input = input_of(row.input);
    if (!std::filesystem::exists(input))
        GTEST_SKIP() << "the input could not be made here";
    const std::string out = dir + row.name + (way == Way::Pipe ? ".in.pipe." : ".in.disk.") +
                            row.format;
    std::string log;
    ASSERT_EQ(run(row, way, input, seek, out, &log), 0) << log;
    EXPECT_EQ(log.find("Output file is empty"), std::string::npos) << log;
    EXPECT_FALSE(file_packets(out).empty());
    expect_durations_within(out, 2.1);
}

INSTANTIATE_TEST_SUITE_P(Rows, SeekInside,
                         ::testing::Combine(::testing::ValuesIn(kRows, kRows + 4),
                                            ::testing::Values(Way::Disk, Way::Pipe),
                                            ::testing::Values(1.0)),
                         row_name);

// The packets of each track of a file, with their start in seconds, as
// the library reads them.
struct TrackPacket {
    double start;
    bool key;
    std::string bytes;
};

std::vector<std::vector<TrackPacket>> track_packets(const std::string &path)
{
    std::vector<std::vector<TrackPacket>> out;
    NXFormatContext *ic = nullptr;
    if (nx_format_open_input(&ic, path.c_str(), nullptr, nullptr) < 0)
        return out;
    out.resize(ic->nb_streams);
    NXPacket *pkt = nx_packet_create();
    while (pkt && nx_read_frame(ic, pkt) >= 0) {
        const NXStream *st = ic->streams[pkt->stream_index];
        const int64_t ts = pkt->pts != NX_NOPTS_VALUE ? pkt->pts : pkt->dts;
        out[pkt->stream_index].push_back(
            {(double)ts * st->time_base.num / st->time_base.den, (pkt->flags & NX_PKT_FLAG_KEY) != 0,
             std::string(reinterpret_cast<const char *>(pkt->data), (size_t)pkt->size)});
        nx_packet_clear(pkt);
    }
    nx_packet_destroy(&pkt);
    nx_format_close_input(&ic);
    return out;
}

std::string joined(const std::vector<TrackPacket> &packets, size_t from)
{
    std::string all;
    for (size_t i = from; i < packets.size(); i++)
        all += packets[i].bytes;
    return all;
}

// The length an input states, in seconds, as korvid prints it (0 when it
// states none).
double stated_length(const std::string &path)
{
    int status = 0;
    const std::string log = run_command(std::string(KORVID_EXE) + " -nostdin -hide_banner -i '" +
                                            path + "' 2>&1",
                                        &status);
    int h = 0, m = 0;
    double sec = 0;
    const size_t at = log.find("Duration: ");
    if (at == std::string::npos ||
        std::sscanf(log.c_str() + at, "Duration: %d:%d:%lf", &h, &m, &sec) != 3)
        return 0;
    return h * 3600 + m * 60 + sec;
}

// Streamable Matroska files, whose length is an estimate from their bit
// rate and states seconds past their last packet: a seek is judged by the
// packets. One inside, in the last block or picture too, copies every
// track from its packet at or before the point (a key frame); one past the
// packets and inside the stated length is as empty as one past both.
enum class Estimated { Alaw, MjpegPcm };

struct ByPacketsRow {
    const char *name;
    Estimated input;
    double seek;  // a negative one: halfway from the packets' end to the stated length
    const char *map;
    size_t tracks;  // the input's first tracks, that the map takes
};

void PrintTo(const ByPacketsRow &row, std::ostream *os)
{
    *os << row.name;
}

constexpr ByPacketsRow kByPacketsRows[] = {
    {"AlawInside", Estimated::Alaw, 3.05, "-map 0", 1},
    {"AlawInTheLastBlock", Estimated::Alaw, 5.95, "-map 0", 1},
    {"AlawPastThePackets", Estimated::Alaw, -1, "-map 0", 1},
    {"MjpegPcmInside", Estimated::MjpegPcm, 3.01, "-map 0", 2},
    // The picture alone: the reader's seek this close to the end starts
    // the audio a block late, from a pipe as from disk.
    {"MjpegInTheLastPicture", Estimated::MjpegPcm, 5.97, "-map 0:v", 1},
    {"MjpegPcmPastThePackets", Estimated::MjpegPcm, -1, "-map 0", 2},
};

class SeekByPackets : public ::testing::TestWithParam<std::tuple<ByPacketsRow, Way>> {
protected:
    static std::string dir;

    static void SetUpTestSuite()
    {
        dir = fresh_dir("korvid_seek_by_packets_");
        if (!have_tool("gst-launch-1.0"))
            return;
        // 6 s of each track, in blocks of 0.1 s and pictures of 40 ms.
        const std::string gst = "timeout 60 gst-launch-1.0 -q -e matroskamux streamable=true name=m ! ";
        const std::string audio = "audiotestsrc num-buffers=60 samplesperbuffer=800 ! "
                                  "audio/x-raw,rate=8000,channels=1";
        int status = 0;
        run_command(gst + "filesink location='" + dir + "alaw.mka' " + audio + " ! alawenc ! m. 2>&1",
                    &status);
        run_command(gst + "filesink location='" + dir + "mjpeg-pcm.mkv' videotestsrc num-buffers=150 ! "
                    "video/x-raw,width=96,height=64,framerate=25/1 ! jpegenc ! queue ! m. " +
                        audio + ",format=S16LE ! queue ! m. 2>&1",
                    &status);
    }

    static void TearDownTestSuite()
    {
        std::filesystem::remove_all(dir);
    }
};

std::string SeekByPackets::dir;

TEST_P(SeekByPackets, CopiesFromThePacketAtThePointOrNothing)
{
    const auto &[row, way] = GetParam();
    const std::string input = dir + (row.input == Estimated::Alaw ? "alaw.mka" : "mjpeg-pcm.mkv");
    if (!std::filesystem::exists(input))
        GTEST_SKIP() << "the input could not be made here";
    const std::vector<std::vector<TrackPacket>> in = track_packets(input);
    ASSERT_EQ(in.size(), row.input == Estimated::Alaw ? 1u : 2u);
    double end = 0;
    for (const auto &track : in) {
        ASSERT_FALSE(track.empty());
        end = std::max(end, track.back().start);
    }
    // The shape: a stated length well past the last packet.
    const double stated = stated_length(input);
    ASSERT_GT(stated, end + 0.3) << input;
    const double seek = row.seek < 0 ? (end + stated) / 2 : row.seek;

    const std::string args = std::string(row.map) + " -c copy";
    const Row copy{row.name, Input::GstMov, args.c_str(), "mov", true};
    const std::string out = dir + row.name + (way == Way::Pipe ? ".pipe.mov" : ".disk.mov");
    std::string log;
    ASSERT_EQ(run(copy, way, input, seek, out, &log), 0) << log;
    const std::vector<std::vector<TrackPacket>> got = track_packets(out);
    if (row.seek < 0) {
        EXPECT_NE(log.find("Output file is empty, nothing was encoded"), std::string::npos) << log;
        for (const auto &track : got)
            EXPECT_TRUE(track.empty());
        expect_durations_within(out, 0);
        return;
    }
    EXPECT_EQ(log.find("Output file is empty"), std::string::npos) << log;
    ASSERT_EQ(got.size(), row.tracks) << log;
    for (size_t t = 0; t < row.tracks; t++) {
        size_t from = 0;
        for (size_t i = 0; i < in[t].size(); i++)
            if (in[t][i].key && in[t][i].start <= seek)
                from = i;
        // Byte for byte from that packet on: a PCM track's samples are
        // not read back in the input's blocks.
        EXPECT_EQ(joined(got[t], 0), joined(in[t], from))
            << "track " << t << " from " << in[t][from].start << " s: " << log;
    }
    expect_durations_within(out, 6.1 - seek + 0.2);
}

std::string by_packets_name(const ::testing::TestParamInfo<std::tuple<ByPacketsRow, Way>> &info)
{
    const auto &[row, way] = info.param;
    return std::string(row.name) + (way == Way::Pipe ? "Pipe" : "Disk");
}

INSTANTIATE_TEST_SUITE_P(Rows, SeekByPackets,
                         ::testing::Combine(::testing::ValuesIn(kByPacketsRows),
                                            ::testing::Values(Way::Disk, Way::Pipe)),
                         by_packets_name);

// Samples that all lie before 0 (an offset of -40 s on a 2 s input) reach
// the writer without a seek: their tracks present nothing, and every field
// says 0. The same copy without the offset keeps the input's length.
TEST(MovWriterDurations, SamplesBeforeZeroGiveZeroNotAWrap)
{
    const std::string dir = ::testing::TempDir() + "korvid_before_zero_" + std::to_string(getpid()) + "/";
    std::filesystem::create_directories(dir);
    for (const char *format : {"mp4", "mov"}) {
        for (const char *offset : {"-40", "0"}) {
            const std::string out = dir + "out" + offset + "." + format;
            int status = 0;
            const std::string log = run_command(
                std::string(KORVID_EXE) + " -nostdin -hide_banner -nostats -v warning -y "
                "-itsoffset " + offset + " -i '" + test_data_path("h264-main-aac.mp4") +
                    "' -map 0 -c copy -f " + format + " '" + out + "' 2>&1",
                &status);
            ASSERT_EQ(status, 0) << log;
            const std::vector<Duration> fields = duration_fields(read_file(out));
            ASSERT_GE(fields.size(), 5u) << out;
            for (const Duration &d : fields) {
                if (std::string(offset) == "0") {
                    EXPECT_GT(d.seconds, 1.9) << out << ": " << d.where;
                    EXPECT_LT(d.seconds, 2.2) << out << ": " << d.where;
                } else {
                    EXPECT_GE(d.seconds, 0) << out << ": " << d.where;
                    EXPECT_LT(d.seconds, 2.2) << out << ": " << d.where;
                }
            }
            if (have_tool("mediainfo")) {
                EXPECT_LT(mediainfo_ms(out), 2200) << out;
            }
        }
    }
}

} // namespace
