// Re-encodes of clips whose container states a rate that not every frame
// keeps, and thumbnails from inside the last frame of a clip.
//
// A variable-rate clip: the 30 pictures of tests/data/h264-cbp-cavlc.mp4
// (no reordering), 15 at 30 fps then 15 at 10 fps, given their times by
// mkvmerge with a DefaultDuration of 100 ms; beside it mkvmerge's own remux
// of that file and its twin in MP4 (GStreamer's mp4mux), whose stated rate
// comes from the timestamps. Every output keeps the 30 frames, the first
// stretch at 30 fps, as read by mediainfo, mkvinfo or a count of the JPEG
// files. A constant-rate clip in milliseconds stays constant.
//
// A 60 fps clip of the same pictures, 0.5 s long: a start inside its last
// frame (0.4833 to 0.5 s) gives that frame, byte for byte the picture a
// start just before the frame gives; past the end the input is still named
// as ending before the start.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/krtools/korvid_damage_run.h"
#include "tests/support/command.h"
#include "tests/support/log_capture.h"

namespace {

std::string in_quotes(const std::string &s) { return "'" + s + "'"; }

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A timestamps file (mkvmerge's format v2) of the given times in ms.
void write_times(const std::string &path, const std::vector<double> &ms)
{
    std::ofstream out(path);
    out << "# timestamp format v2\n";
    for (double t : ms)
        out << t << "\n";
}

// mediainfo's reading without its line end.
std::string info(const char *inform, const std::string &path)
{
    std::string v = mediainfo(inform, path);
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r'))
        v.pop_back();
    return v;
}

bool run_ok(const std::string &cmd)
{
    int status = 0;
    const std::string log = run_command(cmd + " 2>&1", &status);
    EXPECT_EQ(status, 0) << cmd << "\n" << log;
    return status == 0;
}

// The times of the frames of a Matroska file as mkvinfo lists them, in ms.
std::vector<double> mkvinfo_times(const std::string &path)
{
    int status = 0;
    std::istringstream lines(run_command("mkvinfo -s " + in_quotes(path), &status));
    std::vector<double> ms;
    std::string line;
    while (std::getline(lines, line)) {
        const size_t at = line.find("timestamp ");
        if (line.find("frame, track") == std::string::npos || at == std::string::npos)
            continue;
        int h = 0, m = 0;
        double s = 0;
        if (std::sscanf(line.c_str() + at + 10, "%d:%d:%lf", &h, &m, &s) == 3)
            ms.push_back(((h * 60 + m) * 60 + s) * 1000);
    }
    return ms;
}

class KorvidRateDir : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        if (!have_tool("mkvmerge") || !have_tool("mediainfo") || !have_tool("mkvinfo") ||
            !have_tool("gst-launch-1.0"))
            GTEST_SKIP() << "mkvmerge, mkvinfo, mediainfo or GStreamer missing";
        std::string tmpl = ::testing::TempDir() + "korvid_vfr_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl + "/";
    }
    void TearDown() override
    {
        if (!dir.empty())
            std::filesystem::remove_all(dir);
    }

    // mkvmerge of the test pictures at the given times (none: at the
    // default duration) and default duration.
    bool mkvmerge(const std::string &out, const std::vector<double> &ms, const char *duration)
    {
        std::string times;
        if (!ms.empty()) {
            write_times(dir + "times.txt", ms);
            times = " --timestamps 0:" + in_quotes(dir + "times.txt");
        }
        return run_ok("mkvmerge -q -o " + in_quotes(out) + times + " --default-duration 0:" +
                      duration + " " + in_quotes(test_data_path("h264-cbp-cavlc.mp4")));
    }
    bool gst_mp4(const std::string &mkv, const std::string &mp4)
    {
        return run_ok("gst-launch-1.0 -q filesrc location=" + in_quotes(mkv) +
                      " ! matroskademux ! mp4mux ! filesink location=" + in_quotes(mp4));
    }
};

// ---- frames closer than the stated rate --------------------------------

enum class Source { Mkvmerge, MkvmergeRemux, Mp4 };

struct VfrRow {
    const char *name;
    Source source;
    const char *options;
    const char *output; // a pattern with %03d: JPEG files
};

const VfrRow kVfrRows[] = {
    {"MkvAv1Mp4", Source::Mkvmerge, "-c:v libsvtav1 -preset 12", "out.mp4"},
    {"MkvAv1Webm", Source::Mkvmerge, "-c:v libsvtav1 -preset 12", "out.webm"},
    {"MkvMjpegMov", Source::Mkvmerge, "-c:v mjpeg", "out.mov"},
    {"MkvJpegs", Source::Mkvmerge, "-c:v mjpeg", "out%03d.jpg"},
    {"MkvPassthroughMjpegMov", Source::Mkvmerge, "-fps_mode passthrough -c:v mjpeg", "out.mov"},
    {"MkvPassthroughAv1Mp4", Source::Mkvmerge, "-fps_mode passthrough -c:v libsvtav1 -preset 12",
     "out.mp4"},
    {"MkvVfrMjpegMp4", Source::Mkvmerge, "-fps_mode vfr -c:v mjpeg", "out.mp4"},
    {"RemuxMjpegMov", Source::MkvmergeRemux, "-c:v mjpeg", "out.mov"},
    {"RemuxAv1Webm", Source::MkvmergeRemux, "-c:v libsvtav1 -preset 12", "out.webm"},
    {"Mp4Av1Mp4", Source::Mp4, "-c:v libsvtav1 -preset 12", "out.mp4"},
    {"Mp4MjpegMov", Source::Mp4, "-c:v mjpeg", "out.mov"},
    {"Mp4Jpegs", Source::Mp4, "-c:v mjpeg", "out%03d.jpg"},
};

class KorvidVfrRate : public KorvidRateDir, public ::testing::WithParamInterface<VfrRow> {};

TEST_P(KorvidVfrRate, EveryFrameKeepsItsTime)
{
    const VfrRow &r = GetParam();
    std::vector<double> ms;
    for (int i = 0; i < 15; i++)
        ms.push_back(i * 1000.0 / 30);
    for (int i = 0; i < 15; i++)
        ms.push_back(500 + i * 100.0);
    const std::string mkv = dir + "vfr.mkv";
    ASSERT_TRUE(mkvmerge(mkv, ms, "10fps"));
    std::string in = mkv;
    if (r.source == Source::MkvmergeRemux) {
        in = dir + "remux.mkv";
        ASSERT_TRUE(run_ok("mkvmerge -q -o " + in_quotes(in) + " " + in_quotes(mkv)));
    } else if (r.source == Source::Mp4) {
        in = dir + "vfr.mp4";
        ASSERT_TRUE(gst_mp4(mkv, in));
        ASSERT_EQ(info("Video;%FrameCount%", in), "30");
    }

    const std::string out = dir + r.output;
    int code = 0;
    const std::string log =
        korvid("-i " + in_quotes(in) + " -an " + r.options + " " + in_quotes(out), &code);
    ASSERT_EQ(code, 0) << log;
    EXPECT_EQ(log.find("drop="), std::string::npos) << log;

    const std::string name = r.output;
    if (name.find("%03d") != std::string::npos) {
        int files = 0;
        for (const auto &e : std::filesystem::directory_iterator(dir))
            files += e.path().extension() == ".jpg";
        EXPECT_EQ(files, 30) << log;
        return;
    }
    if (name.ends_with(".webm")) {
        const std::vector<double> got = mkvinfo_times(out);
        ASSERT_EQ(got.size(), 30u) << log;
        // The first stretch at 30 fps, the second at 10.
        EXPECT_NEAR(got[1] - got[0], 33.3, 1) << log;
        EXPECT_NEAR(got[14] - got[13], 33.3, 1) << log;
        EXPECT_NEAR(got[29] - got[28], 100, 1) << log;
        EXPECT_NEAR(got[29], 1900, 1) << log;
        return;
    }
    EXPECT_EQ(info("Video;%FrameCount%", out), "30") << log;
    EXPECT_EQ(info("Video;%FrameRate_Mode%", out), "VFR") << log;
    const double fastest = std::strtod(info("Video;%FrameRate_Maximum%", out).c_str(), nullptr);
    const double slowest = std::strtod(info("Video;%FrameRate_Minimum%", out).c_str(), nullptr);
    EXPECT_NEAR(fastest, 30, 0.5) << log;
    EXPECT_NEAR(slowest, 10, 0.2) << log;
}

INSTANTIATE_TEST_SUITE_P(Rows, KorvidVfrRate, ::testing::ValuesIn(kVfrRows),
                         [](const ::testing::TestParamInfo<VfrRow> &info) {
                             return std::string(info.param.name);
                         });

// mkvmerge's clip at a steady 30 fps, its times in milliseconds (33, 67,
// 100...): they go back on the rate's grid, and the output is as steady.
TEST_F(KorvidRateDir, ConstantRateInMillisecondsStaysConstant)
{
    const std::string mkv = dir + "cfr.mkv";
    ASSERT_TRUE(mkvmerge(mkv, {}, "30fps"));
    const std::vector<double> ms = mkvinfo_times(mkv);
    ASSERT_EQ(ms.size(), 30u);
    ASSERT_EQ(ms[2], 67);
    for (const char *out : {"out.mov", "out.mp4"}) {
        int code = 0;
        const std::string log =
            korvid("-i " + in_quotes(mkv) + " -c:v mjpeg " + in_quotes(dir + out), &code);
        ASSERT_EQ(code, 0) << log;
        EXPECT_EQ(info("Video;%FrameCount% %FrameRate_Mode% %FrameRate%", dir + out),
                  "30 CFR 30.000")
            << out << "\n" << log;
    }
}

// ---- a start inside the last frame -------------------------------------

struct ShownRow {
    const char *name;
    bool mp4;         // the GStreamer MP4 twin of the Matroska clip
    const char *args; // with IN for the input
    const char *output;
};

const ShownRow kShownRows[] = {
    {"BeforeTheLastFrame", false, "-ss 0.48 -i IN -frames:v 1", "t.jpg"},
    {"InsideTheLastFrame", false, "-ss 0.49 -i IN -frames:v 1", "t.jpg"},
    {"NearItsEnd", false, "-ss 0.495 -i IN -frames:v 1", "t.jpg"},
    {"OutputStart", false, "-i IN -ss 0.495 -frames:v 1", "t.jpg"},
    {"Mp4BeforeTheLastFrame", true, "-ss 0.48 -i IN -frames:v 1", "t.jpg"},
    {"Mp4InsideTheLastFrame", true, "-ss 0.49 -i IN -frames:v 1", "t.jpg"},
    {"IntoAMovie", false, "-ss 0.495 -i IN -c:v mjpeg", "t.mov"},
};

class KorvidStartShown : public KorvidRateDir, public ::testing::WithParamInterface<ShownRow> {
protected:
    std::string clip(bool mp4)
    {
        std::vector<double> ms;
        for (int i = 0; i < 30; i++)
            ms.push_back(i * 1000.0 / 60);
        const std::string mkv = dir + "c60.mkv";
        EXPECT_TRUE(mkvmerge(mkv, ms, "60fps"));
        if (!mp4)
            return mkv;
        EXPECT_TRUE(gst_mp4(mkv, dir + "c60.mp4"));
        return dir + "c60.mp4";
    }
    std::string args_for(const char *args, const std::string &in)
    {
        std::string a = args;
        a.replace(a.find("IN"), 2, in_quotes(in));
        return a;
    }
};

TEST_P(KorvidStartShown, GivesTheFrameOnViewAtTheStart)
{
    const ShownRow &r = GetParam();
    const std::string in = clip(r.mp4);
    int code = 0;
    const std::string log =
        korvid(args_for(r.args, in) + " " + in_quotes(dir + r.output), &code);
    ASSERT_EQ(code, 0) << log;
    EXPECT_EQ(log.find("No filtered frames"), std::string::npos) << log;

    // What a start before the last frame gives, from the Matroska clip.
    const std::string twin = dir + "twin.jpg";
    const std::string twin_log =
        korvid("-ss 0.48 -i " + in_quotes(dir + "c60.mkv") + " -frames:v 1 " + in_quotes(twin), &code);
    ASSERT_EQ(code, 0) << twin_log;
    if (std::string(r.output).ends_with(".mov")) {
        EXPECT_EQ(info("Video;%FrameCount% %Width%x%Height%", dir + r.output), "1 320x240")
            << log;
        return;
    }
    const std::string got = read_file(dir + r.output);
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(got == read_file(twin)) << "not the last frame\n" << log;
    if (have_tool("djpeg")) {
        int status = 0;
        const std::string pnm =
            run_command("djpeg -pnm " + in_quotes(dir + r.output) + " | head -c 2", &status);
        EXPECT_EQ(pnm, "P6");
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, KorvidStartShown, ::testing::ValuesIn(kShownRows),
                         [](const ::testing::TestParamInfo<ShownRow> &info) {
                             return std::string(info.param.name);
                         });

// At the end nothing is on view: the input is named as ending before it.
TEST_F(KorvidRateDir, StartAtTheEndNamesTheInput)
{
    std::vector<double> ms;
    for (int i = 0; i < 30; i++)
        ms.push_back(i * 1000.0 / 60);
    const std::string mkv = dir + "c60.mkv";
    ASSERT_TRUE(mkvmerge(mkv, ms, "60fps"));
    int code = 0;
    const std::string log =
        korvid("-ss 0.6 -i " + in_quotes(mkv) + " -frames:v 1 " + in_quotes(dir + "t.jpg"), &code);
    EXPECT_NE(code, 0) << log;
    EXPECT_NE(last_line(log).find("before the start"), std::string::npos) << log;
}

} // namespace
