// MP4/MOV seeks (-ss at 10, 50 and 90 % of the duration) through a pipe
// and through a FIFO, against the same seek from disk, on files of many
// tracks: a movie of 65 PCM tracks with its index first whose samples lie
// track after track (the probe reads it to its end before every track has
// shown a packet, so the seek lands behind what was read), and fragmented
// movies of 100 tracks, each track's fragments in boxes of their own or all
// tracks in one box a time (the point's fragments come after the probe);
// and tests/data/h264-aac-fragmented.mp4, whose audio sample at the point
// lies before the video fragment that says where the seek lands.
// GStreamer's qtmux (65 A-law tracks, index first) and mp4mux (100 Opus
// tracks, fragmented, streamable) make the same shapes when it is present.
// Each run exits 0, says nothing the disk run does not, and every packet
// of its copy is the disk copy's.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "tests/krtools/file_packets.h"
#include "tests/krtools/korvid_damage_run.h"
#include "tests/krtools/seek_hold_run.h"
#include "tests/libnxformat/mov_frag_builder.h"
#include "tests/support/bytes.h"
#include "tests/support/command.h"
#include "tests/support/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace movbuild;

// `tracks` PCM tracks at 48 kHz in `fragments` fragments of `per_trun`
// samples a track, each sample of `size` bytes lasting 960 ticks (20 ms),
// every fragment saying its decode time. Each track's fragment in a moof
// of its own, the tracks in turn, or (one_moof) all tracks' in one moof
// over one mdat, track after track.
Bytes pcm_fragments_by_time(uint32_t tracks, uint32_t fragments, uint32_t per_trun,
                            uint32_t size, bool one_moof)
{
    constexpr uint32_t kTicks = 960;
    Bytes traks, exts;
    for (uint32_t id = 1; id <= tracks; id++) {
        traks = cat({traks, frag_trak(id, "soun", 48000, pcm_stsd())});
        exts = cat({exts, trex({id, kTicks, size, 0})});
    }
    Bytes file =
        cat({ftyp("iso6"), box("moov", cat({mvhd(48000, 0), traks, box("mvex", exts)}))});
    for (uint32_t f = 0; f < fragments; f++) {
        const uint64_t time = static_cast<uint64_t>(f) * per_trun * kTicks;
        auto data_of = [&](uint32_t id) {
            Bytes data;
            for (uint32_t n = 0; n < per_trun; n++)
                put_pcm_sample(&data, id, f * per_trun + n, size);
            return data;
        };
        auto traf = [&](uint32_t id, int32_t at) {
            return traf_from_moof(id, cat({tfdt(time), trun_plain(per_trun, true, at)}));
        };
        if (one_moof) {
            Bytes data;
            for (uint32_t id = 1; id <= tracks; id++)
                data = cat({data, data_of(id)});
            file = cat({file, moof_then_mdat(
                                  [&](int32_t data_at) {
                                      Bytes trafs;
                                      for (uint32_t id = 1; id <= tracks; id++)
                                          trafs = cat({trafs, traf(id, data_at + static_cast<int32_t>(
                                                                               (id - 1) * per_trun * size))});
                                      return trafs;
                                  },
                                  data)});
        } else {
            for (uint32_t id = 1; id <= tracks; id++)
                file = cat({file, moof_then_mdat([&](int32_t data_at) { return traf(id, data_at); },
                                                 data_of(id))});
        }
    }
    return file;
}

// A GStreamer pipeline of `tracks` audio branches into `mux` (named m),
// each branch `branch` (ending in "! m."); true when it wrote `out`.
bool gst_many_tracks(const std::string &mux, const std::string &branch, int tracks,
                     const std::string &out)
{
    std::string p = mux + " name=m";
    for (int i = 1; i <= tracks; i++)
        p += " audiotestsrc freq=" + std::to_string(200 + i * 10) + " " + branch + " ! queue ! m.";
    int status = 0;
    run_command("timeout 60 gst-launch-1.0 -q " + p + " m. ! filesink location='" + out +
                    "' >/dev/null 2>&1",
                &status);
    return status == 0 && std::filesystem::exists(out) && std::filesystem::file_size(out) > 0;
}

enum class Shape {
    IndexFirst65,        // built: 65 tracks, index first, track after track
    Fragmented100,       // built: 100 tracks, a moof a track a fragment
    Fragmented100OneMoof, // built: 100 tracks, one moof a fragment
    FragmentedH264Aac,   // tests/data: a video and an audio track, a moof each in turn
    GstAlaw65,           // qtmux faststart=true, 65 A-law tracks
    GstOpus100,          // mp4mux fragment-duration=200 streamable=true, 100 Opus tracks
};

struct ShapeInfo {
    Shape shape;
    const char *name;
    double seconds; // the duration the seek points are taken from
    const char *format;
};

const ShapeInfo kShapes[] = {
    {Shape::IndexFirst65, "IndexFirst65Tracks", 8000.0 / 48000, "mov"},
    {Shape::Fragmented100, "Fragmented100Tracks", 5 * 10 * 0.02, "mov"},
    {Shape::Fragmented100OneMoof, "Fragmented100TracksOneMoof", 5 * 10 * 0.02, "mov"},
    {Shape::FragmentedH264Aac, "FragmentedH264Aac", 2.0, "mp4"},
    {Shape::GstAlaw65, "Qtmux65Alaw", 0.2, "mov"},
    {Shape::GstOpus100, "Mp4mux100OpusFragments", 1.0, "mp4"},
};

enum class Way { Pipe, Fifo };

void PrintTo(Way w, std::ostream *os)
{
    *os << (w == Way::Pipe ? "pipe" : "FIFO");
}

using Param = std::tuple<ShapeInfo, Way, int>;

std::string param_name(const ::testing::TestParamInfo<Param> &info)
{
    const auto &[shape, way, percent] = info.param;
    return std::string(shape.name) + (way == Way::Pipe ? "Pipe" : "Fifo") + "At" +
           std::to_string(percent);
}

// The lines of a run's log, each without the addresses of the objects
// that print them and with the input's name as IN.
std::string normalised(std::string log, const std::string &input)
{
    for (size_t at; (at = log.find(" @ 0x")) != std::string::npos;) {
        size_t end = at + 5;
        while (end < log.size() && isxdigit(static_cast<unsigned char>(log[end])))
            end++;
        log.erase(at, end - at);
    }
    for (size_t at; (at = log.find(input)) != std::string::npos;)
        log.replace(at, input.size(), "IN");
    return log;
}

void PrintTo(const ShapeInfo &s, std::ostream *os)
{
    *os << s.name;
}

class PipeSeek : public DamagedFixture<Param> {
protected:
    static std::string files_dir;
    static std::string made[6];
    static bool tried[6];

    static void SetUpTestSuite()
    {
        std::string tmpl = ::testing::TempDir() + "korvid_pipe_seek_XXXXXX";
        if (mkdtemp(tmpl.data()))
            files_dir = tmpl + "/";
    }
    static void TearDownTestSuite()
    {
        if (!files_dir.empty())
            std::filesystem::remove_all(files_dir);
        files_dir.clear();
    }

    // The file of the shape, made once for every row; empty when it cannot
    // be made here.
    static std::string file_of(Shape shape)
    {
        const int i = static_cast<int>(shape);
        if (tried[i] || files_dir.empty())
            return made[i];
        tried[i] = true;
        const std::string out = files_dir + std::to_string(i) +
                                (shape == Shape::GstOpus100 ? ".mp4" : ".mov");
        switch (shape) {
        case Shape::IndexFirst65:
            write_file_bytes(out, pcm_track_after_track(65, 4, 2000));
            break;
        case Shape::Fragmented100:
        case Shape::Fragmented100OneMoof:
            write_file_bytes(out, pcm_fragments_by_time(100, 5, 10, 40,
                                                        shape == Shape::Fragmented100OneMoof));
            break;
        case Shape::FragmentedH264Aac:
            made[i] = test_data_path("h264-aac-fragmented.mp4");
            return made[i];
        case Shape::GstAlaw65:
            if (!have_tool("gst-launch-1.0") ||
                !gst_many_tracks("qtmux faststart=true",
                                 "num-buffers=4 samplesperbuffer=400 ! "
                                 "audio/x-raw,rate=8000,channels=1 ! alawenc",
                                 65, out))
                return "";
            break;
        case Shape::GstOpus100:
            if (!have_tool("gst-launch-1.0") ||
                !gst_many_tracks("mp4mux fragment-duration=200 streamable=true",
                                 "num-buffers=50 samplesperbuffer=960 ! "
                                 "audio/x-raw,rate=48000,channels=1 ! opusenc",
                                 100, out))
                return "";
            break;
        }
        made[i] = out;
        return out;
    }

    // Copies `input` from `seek` seconds on into `out`: the exit status and
    // the log (warnings and errors). `feed` runs beside it.
    int copy(const std::string &feed, const std::string &input, double seek, const char *format,
             const std::string &out, std::string *log)
    {
        int status = 0;
        char ss[32];
        snprintf(ss, sizeof(ss), "%.6f", seek);
        *log = run_command("(" + feed + "timeout 60 " + std::string(KORVID_EXE) +
                               " -nostdin -hide_banner -v warning -y -ss " + ss + " -i '" + input +
                               "' -map 0 -c copy -f " + format + " '" + out + "'" +
                               (feed.empty() ? " </dev/null" : "") +
                               " 2>&1; echo \"exit $?\"; wait)",
                           &status);
        return take_exit_line(log);
    }
};

std::string PipeSeek::files_dir;
std::string PipeSeek::made[6];
bool PipeSeek::tried[6];

TEST_P(PipeSeek, LandsWhereTheDiskSeekLands)
{
    const auto &[shape, way, percent] = GetParam();
    const std::string file = file_of(shape.shape);
    if (file.empty())
        GTEST_SKIP() << "GStreamer cannot make " << shape.name << " here";
    const double seek = shape.seconds * percent / 100;

    std::string disk_log;
    ASSERT_EQ(copy("", file, seek, shape.format, dir + "disk.out", &disk_log), 0) << disk_log;
    const std::vector<FilePacket> want = file_packets(dir + "disk.out");
    ASSERT_FALSE(want.empty());

    std::string log;
    std::string input = "pipe:0";
    int code;
    if (way == Way::Pipe) {
        code = copy("cat '" + file + "' | ", input, seek, shape.format, dir + "out", &log);
    } else {
        input = dir + "in.fifo";
        ASSERT_EQ(mkfifo(input.c_str(), 0600), 0);
        // The writer gives up with the program, should it never open the FIFO.
        code = copy("timeout 60 sh -c \"cat '" + file + "' > '" + input + "'\" & ", input, seek,
                    shape.format, dir + "out", &log);
    }
    EXPECT_EQ(code, 0) << log;
    EXPECT_EQ(normalised(log, input), normalised(disk_log, file));
    EXPECT_EQ(log.find("damaged"), std::string::npos) << log;
    const std::vector<FilePacket> got = file_packets(dir + "out");
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << log;
}

INSTANTIATE_TEST_SUITE_P(Rows, PipeSeek,
                         ::testing::Combine(::testing::ValuesIn(kShapes),
                                            ::testing::Values(Way::Pipe, Way::Fifo),
                                            ::testing::Values(10, 50, 90)),
                         param_name);

// A second of lossless H.264 (30 pictures, one key frame, 9 kB each) with
// MP3, by mp4mux in fragments of 250 ms: the seek to 0.9 s lands on the
// key frame 0.27 MB back, which a hold of 512 kB reaches and one of 256 kB
// does not (the probe reads only the first fragments).
TEST(MovPipeSeekHold, ReachesTheKeySampleOrFailsNamingIt)
{
    if (!have_tool("gst-launch-1.0"))
        GTEST_SKIP() << "gst-launch-1.0 missing";
    std::string tmpl = ::testing::TempDir() + "korvid_seek_hold_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    const std::string dir = tmpl + "/", file = dir + "in.mp4";
    int status = 0;
    const std::string log = run_command(
        "timeout 60 gst-launch-1.0 -q mp4mux name=m fragment-duration=250 streamable=true ! filesink "
        "location='" + file + "' filesrc location='" + test_data_path("h264-high444-lossless.mp4") +
            "' ! qtdemux name=d d.video_0 ! queue ! m.video_0 audiotestsrc num-buffers=50 "
            "samplesperbuffer=1152 volume=0.2 ! audio/x-raw,rate=48000,channels=2 ! lamemp3enc ! "
            "mpegaudioparse ! queue ! m.audio_0 2>&1",
        &status);
    if (status == 0)
        expect_seek_hold_cases(dir, file, "0.9", "mp4",
                               {{"", true}, {"512k", true}, {"256k", false, "the samples"}});
    else
        ADD_FAILURE() << log;
    std::filesystem::remove_all(dir);
}

} // namespace
