// Fragmented MP4 followed as it is written (-follow 1), against the disk
// read of the finished file. A file whose writer pauses inside its closing
// index (mfra) is waited for as at any other box and reads whole, as one
// that pauses before the index does; one that never grows past the pause is
// cut there, named as from disk. A seek (-ss) applies to a followed file as
// to the finished one: the same packets from the key frames at or before
// the point, whether the file is finished or its fragments up to the point
// are still to come. Inputs: tests/data/h264-aac-fragmented.mp4 (video and
// sound) and files GStreamer makes at test time.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tests/krtools/file_packets.h"
#include "tests/krtools/gst_elements.h"
#include "tests/krtools/korvid_damage_run.h"
#include "tests/support/bytes.h"
#include "tests/support/command.h"
#include "tests/support/log_capture.h"
#include "libnxutil/dict.h"

namespace {

using Bytes = std::vector<uint8_t>;

enum class Src {
    Fixture, // tests/data/h264-aac-fragmented.mp4: H.264 and AAC, an mfra at its end
    GstLive, // live H.264, mp4mux fragment-duration=1000, a key frame a second
    GstJpeg, // JPEG, qtmux fragment-duration=1000
};

// How the followed file comes.
enum class Growth {
    Finished,    // whole before the run
    IntoMfra,    // up to inside its closing mfra, the rest a second later
    ToMfra,      // up to its mfra, the rest a second later
    Early,       // up to a quarter (before a seek's point), the rest a second later
    StopsInMfra, // never grows past the inside of its mfra
};

struct Row {
    const char *name;
    Src src;
    Growth growth;
    const char *seek; // options before the input, beside -follow
    int exit;
};

const Row kRows[] = {
    {"FixtureGrowsIntoMfra", Src::Fixture, Growth::IntoMfra, "", 0},
    {"FixtureGrowsToMfra", Src::Fixture, Growth::ToMfra, "", 0},
    {"FixtureStopsInMfra", Src::Fixture, Growth::StopsInMfra, "", 183},
    {"GstJpegGrowsIntoMfra", Src::GstJpeg, Growth::IntoMfra, "", 0},
    {"GstJpegGrowsToMfra", Src::GstJpeg, Growth::ToMfra, "", 0},
    {"GstLiveGrowsIntoMfra", Src::GstLive, Growth::IntoMfra, "", 0},
    {"FixtureSeekFinished", Src::Fixture, Growth::Finished, "-ss 1", 0},
    {"FixtureSeekGrows", Src::Fixture, Growth::Early, "-ss 1", 0},
    {"FixtureSeekGrowsIntoMfra", Src::Fixture, Growth::IntoMfra, "-ss 1", 0},
    {"FixtureSeekStopsInMfra", Src::Fixture, Growth::StopsInMfra, "-ss 1", 183},
    {"GstLiveSeekFinished", Src::GstLive, Growth::Finished, "-ss 2", 0},
    {"GstLiveSeekGrows", Src::GstLive, Growth::Early, "-ss 2", 0},
    {"GstLiveSeekGrowsIntoMfra", Src::GstLive, Growth::IntoMfra, "-ss 2", 0},
};

void PrintTo(const Row &r, std::ostream *os)
{
    *os << r.name;
}

// The offset of the file's first top-level box of a type, 0 when none.
size_t box_at(const Bytes &b, const char *type)
{
    for (size_t at = 0; at + 8 <= b.size() && get_be32(b, at) >= 8; at += get_be32(b, at))
        if (!memcmp(&b[at + 4], type, 4))
            return at;
    return 0;
}

// The source's bytes, made once per run of the suite (a live source takes
// its own time); empty when it cannot be made.
const Bytes &source(Src src, const std::string &dir)
{
    static std::map<Src, Bytes> made;
    if (const auto it = made.find(src); it != made.end())
        return it->second;
    Bytes &b = made[src];
    if (src == Src::Fixture) {
        b = read_file_bytes(test_data_path("h264-aac-fragmented.mp4"));
        return b;
    }
    const std::string out = dir + "gst.mp4";
    const std::string pipeline =
        src == Src::GstLive
            ? "videotestsrc is-live=true num-buffers=150 ! "
              "video/x-raw,width=160,height=120,framerate=30/1 ! x264enc key-int-max=30 ! "
              "mp4mux fragment-duration=1000"
            : "videotestsrc num-buffers=150 ! video/x-raw,width=160,height=120,framerate=30/1 ! "
              "jpegenc ! qtmux fragment-duration=1000";
    int status = 0;
    run_command("timeout 60 gst-launch-1.0 -q " + pipeline + " ! filesink location='" + out +
                    "' 2>&1",
                &status);
    if (status == 0)
        b = read_file_bytes(out);
    return b;
}

class FollowedEnd : public DamagedFixture<Row> {
protected:
    // The program copies `input` with `options` before it, the shell set-up
    // `before` beside it: the exit status, the log and its last line with
    // the input's name as "IN".
    int run(const std::string &before, const std::string &options, const std::string &input,
            const std::string &out, std::string *log, std::string *line)
    {
        int status = 0;
        *log = run_command("(" + before + "timeout 60 " + std::string(KORVID_EXE) +
                               " -nostdin -hide_banner -y " + options + " -i '" + input +
                               "' -map 0 -c copy -f mov '" + out +
                               "' </dev/null 2>&1; echo \"exit $?\"; wait)",
                           &status);
        const int code = take_exit_line(log);
        if (code < 0)
            return -1;
        *line = last_line(*log);
        const std::string name = "(" + input + ")";
        if (const size_t n = line->find(name); n != std::string::npos)
            line->replace(n, name.size(), "(IN)");
        std::printf("[ followend ] exit %3d  %s\n", code, line->c_str());
        return code;
    }
};

TEST_P(FollowedEnd, ReadsAsTheFinishedFile)
{
    const Row &r = GetParam();
    if (r.src == Src::GstLive && !have_gst_elements({"videotestsrc", "x264enc", "mp4mux"}))
        GTEST_SKIP() << "GStreamer's x264enc or mp4mux is missing";
    if (r.src == Src::GstJpeg && !have_gst_elements({"videotestsrc", "jpegenc", "qtmux"}))
        GTEST_SKIP() << "GStreamer's jpegenc or qtmux is missing";
    const Bytes &whole = source(r.src, dir);
    ASSERT_FALSE(whole.empty());
    const size_t mfra = box_at(whole, "mfra");
    ASSERT_GT(mfra, 0u);
    ASSERT_EQ(mfra + get_be32(whole, mfra), whole.size());
    // Past the mfra's header and into its first entries.
    const size_t in_mfra = mfra + 40;
    ASSERT_LT(in_mfra, whole.size());

    // What the finished file holds once it stopped growing, from disk.
    const size_t end = r.growth == Growth::StopsInMfra ? in_mfra : whole.size();
    const std::string full = dir + "full.mp4", in = dir + "in.mp4";
    write_file_bytes(full, Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(end)));
    std::string disk_log, disk_line;
    ASSERT_EQ(run("", r.seek, full, dir + "disk.mov", &disk_log, &disk_line), r.exit) << disk_log;
    const std::string name = "(" + full + ")";
    if (const size_t n = disk_line.find(name); n != std::string::npos)
        disk_line.replace(n, name.size(), "(IN)");

    size_t first = whole.size();
    if (r.growth == Growth::IntoMfra)
        first = in_mfra;
    else if (r.growth == Growth::ToMfra)
        first = mfra;
    else if (r.growth == Growth::Early)
        first = whole.size() / 4;
    else if (r.growth == Growth::StopsInMfra)
        first = in_mfra;
    write_file_bytes(in, Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(first)));
    std::string before, options = "-follow 1 -rw_timeout 500000 ";
    if (first < end) {
        // The rest comes well within the wait.
        before = "(sleep 1; tail -c +" + std::to_string(first + 1) + " '" + full + "' >> '" + in +
                 "') & ";
        options = "-follow 1 -rw_timeout 4000000 ";
    }
    std::string log, line;
    EXPECT_EQ(run(before, options + r.seek, in, dir + "out.mov", &log, &line), r.exit) << log;
    if (r.exit) {
        EXPECT_EQ(line, disk_line) << log;
    } else {
        EXPECT_EQ(log.find(" is damaged"), std::string::npos) << log;
        EXPECT_EQ(log.find("The input stopped growing"), std::string::npos) << log;
    }
    const std::vector<FilePacket> want = file_packets(dir + "disk.mov");
    ASSERT_FALSE(want.empty());
    EXPECT_TRUE(file_packets(dir + "out.mov") == want) << log;
    const std::vector<FilePacket> stored = file_packets(dir + "disk.mov", true);
    EXPECT_EQ(file_packets(dir + "out.mov", true).size(), stored.size()) << log;
    EXPECT_TRUE(file_packets(dir + "out.mov", true) == stored) << log;
    if (*r.seek) {
        // The seek took: fewer packets than the file holds.
        std::string all_log, all_line;
        ASSERT_EQ(run("", "", full, dir + "all.mov", &all_log, &all_line), r.exit) << all_log;
        EXPECT_LT(stored.size(), file_packets(dir + "all.mov", true).size());
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, FollowedEnd, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
