// korvid writing MJPEG: a JPEG sequence through image2 read back by djpeg
// and compared with the H.264 decode of the same pictures, a MOV track read
// by mediainfo and GStreamer, WebM's refusal; frame skipping (a still clip
// loses pictures while the kept ones keep their timestamps, a moving clip
// keeps every picture) and noise reduction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "libnxutil/frame.h"
#include "tests/support/command.h"
#include "tests/support/log_capture.h"
#include "tests/tools/picture_md5.h"

namespace {

const char kMainAac[] = "h264-main-aac.mp4";

std::string quoted(const std::string &s)
{
    return "'" + s + "'";
}

class KorvidMjpeg : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        if (!have_tool("djpeg"))
            GTEST_SKIP() << "djpeg (libjpeg-turbo-progs) is not installed";
        dir = "/tmp/korvid_mjpeg_" + std::to_string(getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::create_directories(dir);
    }
    void TearDown() override
    {
        if (!dir.empty())
            std::filesystem::remove_all(dir);
    }
    int korvid(const std::string &args, std::string *log)
    {
        int status = 0;
        *log = run_command(std::string(KORVID_EXE) + " -nostdin -hide_banner -loglevel error -y " +
                               args + " </dev/null 2>&1",
                           &status);
        return status;
    }
    // Encodes the clip's video to MJPEG in MOV with the extra options.
    std::string encode(const char *clip, const std::string &options, const std::string &name)
    {
        const std::string out = dir + "/" + name + ".mov";
        std::string log;
        EXPECT_EQ(korvid("-i " + quoted(test_data_path(clip)) + " -map 0:v -c:v mjpeg " +
                             options + " " + quoted(out),
                         &log),
                  0)
            << log;
        return out;
    }
};

// Luma of a djpeg -grayscale PGM.
bool djpeg_gray(const std::string &jpeg, int *w, int *h, std::string *px, std::string *err)
{
    int status = 0;
    const std::string pgm = jpeg + ".pgm", errf = jpeg + ".err";
    run_command("djpeg -grayscale -outfile " + quoted(pgm) + " " + quoted(jpeg) + " 2>" +
                    quoted(errf),
                &status);
    std::ifstream f(pgm, std::ios::binary), e(errf, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(f)), {});
    err->assign(std::istreambuf_iterator<char>(e), {});
    int maxval = 0, used = 0;
    if (status != 0 ||
        std::sscanf(data.c_str(), "P5 %d %d %d%n", w, h, &maxval, &used) != 3 ||
        data.size() < (size_t)used + 1 + (size_t)*w * *h)
        return false;
    *px = data.substr((size_t)used + 1, (size_t)*w * *h);
    return true;
}

TEST_F(KorvidMjpeg, JpegSequenceIsFullRangeAndCloseToTheDecode)
{
    std::string log;
    ASSERT_EQ(korvid("-i " + quoted(test_data_path(kMainAac)) +
                         " -map 0:v -c:v mjpeg -q:v 3 " + quoted(dir + "/out%03d.jpg"),
                     &log),
              0)
        << log;

    // The H.264 pictures, limited range, expanded to full range for comparison.
    std::vector<std::string> decoded;
    PictureMd5Options opts;
    opts.on_frame = [&](NXFrame *f) {
        if (!f)
            return 0;
        std::string y;
        for (int r = 0; r < f->height; r++)
            for (int x = 0; x < f->width; x++) {
                const int v = f->data[0][r * f->linesize[0] + x];
                y.push_back((char)std::clamp((int)std::lround((v - 16) * 255.0 / 219.0), 0, 255));
            }
        decoded.push_back(y);
        return 0;
    };
    std::vector<PictureLine> lines;
    ASSERT_EQ(decode_picture_md5(test_data_path(kMainAac), opts, &lines), 0);
    ASSERT_EQ(decoded.size(), 60u);

    for (int i = 1; i <= 60; i++) {
        char name[32];
        std::snprintf(name, sizeof(name), "/out%03d.jpg", i);
        int w = 0, h = 0;
        std::string px, err;
        ASSERT_TRUE(djpeg_gray(dir + name, &w, &h, &px, &err)) << name;
        EXPECT_EQ(err, "") << name;
        ASSERT_EQ(w * h, (int)decoded[(size_t)i - 1].size());
        double se = 0;
        for (size_t k = 0; k < px.size(); k++) {
            const double d = (uint8_t)px[k] - (uint8_t)decoded[(size_t)i - 1][k];
            se += d * d;
        }
        const double psnr = 10 * std::log10(255.0 * 255.0 * (double)px.size() / std::max(se, 1.0));
        EXPECT_GE(psnr, 35.0) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(dir + "/out061.jpg"));
    // Full range without -vf: no colour-space comment.
    int status = 0;
    const std::string com = run_command("rdjpgcom " + quoted(dir + "/out001.jpg"), &status);
    EXPECT_NE(com.find("Nxcd62.28.101"), std::string::npos);
    EXPECT_EQ(com.find("CS=ITU601"), std::string::npos);
}

TEST_F(KorvidMjpeg, MovTrackReadByMediainfoAndGstreamer)
{
    if (!have_tool("mediainfo") || !have_tool("gst-launch-1.0"))
        GTEST_SKIP() << "mediainfo or gst-launch-1.0 missing";
    std::string log;
    const std::string out = dir + "/out.mov";
    ASSERT_EQ(korvid("-i " + quoted(test_data_path(kMainAac)) + " -map 0:v -c:v mjpeg " +
                         quoted(out),
                     &log),
              0)
        << log;
    int status = 0;
    std::string info =
        run_command("mediainfo --Inform='Video;%Format% %Width%x%Height%' " + quoted(out), &status);
    EXPECT_EQ(info.substr(0, info.find_last_not_of("\r\n") + 1), "JPEG 320x240");
    run_command("timeout 60 gst-launch-1.0 -q filesrc location=" + quoted(out) +
                    " ! qtdemux ! jpegdec ! videoconvert ! video/x-raw,format=GRAY8 ! "
                    "multifilesink location=" + quoted(dir + "/g%03d.raw") + " 2>&1",
                &status);
    EXPECT_EQ(status, 0);
    int n = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        n += e.path().extension() == ".raw";
    EXPECT_EQ(n, 60);
}

TEST_F(KorvidMjpeg, WebmRefusesMjpeg)
{
    std::string log;
    EXPECT_NE(korvid("-i " + quoted(test_data_path(kMainAac)) + " -map 0:v -c:v mjpeg " +
                         quoted(dir + "/out.webm"),
                     &log),
              0);
    EXPECT_NE(log.find("Only VP8 or VP9 or AV1"), std::string::npos) << log;
}

TEST_F(KorvidMjpeg, UnofficialStrictnessKeepsLimitedRange)
{
    std::string log;
    const std::string out = dir + "/lim.jpg";
    ASSERT_EQ(korvid("-i " + quoted(test_data_path(kMainAac)) +
                         " -map 0:v -c:v mjpeg -strict -1 -frames:v 1 " + quoted(out),
                     &log),
              0)
        << log;
    int status = 0;
    const std::string com = run_command("rdjpgcom " + quoted(out), &status);
    EXPECT_NE(com.find("CS=ITU601"), std::string::npos) << com;
}

// 24 pictures of 96x64 at 25/s (GStreamer videotestsrc, x264enc, mp4mux;
// see scripts/make-mjpeg-skip-fixtures.sh): 75% colour bars standing
// still, a moving ball, and 12 pictures of 64x48 snow.
const char kStill[] = "h264-still-96x64.mp4";
const char kMoving[] = "h264-ball-96x64.mp4";
const char kNoise[] = "h264-snow-64x48.mp4";

// Presentation times (ns) of the samples GStreamer's demuxer reads, each
// checked to decode as a JPEG picture.
std::vector<long long> sample_times(const std::string &file)
{
    int status = 0;
    const std::string out =
        run_command("timeout 60 gst-launch-1.0 -v filesrc location=" + quoted(file) +
                        " ! qtdemux ! jpegdec ! fakesink silent=false 2>&1",
                    &status);
    EXPECT_EQ(status, 0) << out;
    std::vector<long long> times;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find("chain") == std::string::npos)
            continue;
        const size_t at = line.find(" pts: ");
        int h = 0, m = 0;
        long long s = 0, ns = 0;
        if (at != std::string::npos &&
            std::sscanf(line.c_str() + at, " pts: %d:%d:%lld.%lld", &h, &m, &s, &ns) == 4)
            times.push_back(((h * 60LL + m) * 60 + s) * 1000000000LL + ns);
    }
    return times;
}

int mediainfo_frames(const std::string &file)
{
    int status = 0;
    const std::string n =
        run_command("mediainfo --Inform='Video;%FrameCount%' " + quoted(file), &status);
    return std::atoi(n.c_str());
}

// Each comparison and accumulation with a threshold above the still
// clip's coding noise (its pictures differ from the previous
// reconstruction only by what JPEG loses) and far below what the moving
// ball scores.
const char *const kSkipOptions[] = {
    "-skip_threshold 100",                       // maximum of the DCT maxima
    "-skip_threshold 5000 -skip_exp 1",          // sum
    "-skip_threshold 100 -skip_exp -2",          // root mean square per macroblock
    "-skip_threshold 100 -skip_exp -4",          // fourth root of the mean fourth power
    "-skip_threshold 100000000 -skip_exp 3",     // sum of cubes
    "-skip_threshold 2000000000 -skip_exp 4",    // sum of fourth powers
    "-skip_threshold 200 -skip_cmp sse",         // another comparison
    "-skip_factor 256",                          // relative to lambda
};

bool have_readers()
{
    return have_tool("gst-launch-1.0") && have_tool("mediainfo");
}

TEST_F(KorvidMjpeg, StillClipLosesPicturesKeptOnesKeepTheirTimes)
{
    if (!have_readers())
        GTEST_SKIP() << "gst-launch-1.0 or mediainfo missing";
    const std::vector<long long> all = sample_times(encode(kStill, "", "all"));
    ASSERT_EQ(all.size(), 24u);
    int n = 0;
    for (const char *options : kSkipOptions) {
        SCOPED_TRACE(options);
        const std::string out = encode(kStill, options, "skip" + std::to_string(n++));
        const std::vector<long long> kept = sample_times(out);
        EXPECT_EQ(mediainfo_frames(out), (int)kept.size());
        // The first picture has nothing to be skipped against; after that
        // one picture per GOP of 12 is coded whatever the score.
        ASSERT_EQ(kept.size(), 2u);
        EXPECT_EQ(kept[0], all[0]);
        EXPECT_EQ(kept[1], all[12]);
    }
    // A threshold under the coding noise keeps every picture.
    EXPECT_EQ(sample_times(encode(kStill, "-skip_threshold 1", "one")), all);
    EXPECT_EQ(sample_times(encode(kStill, "-skip_threshold 100 -skip_exp 2", "sq")), all);
}

TEST_F(KorvidMjpeg, MovingClipKeepsEveryPicture)
{
    if (!have_readers())
        GTEST_SKIP() << "gst-launch-1.0 or mediainfo missing";
    const std::vector<long long> all = sample_times(encode(kMoving, "", "all"));
    ASSERT_EQ(all.size(), 24u);
    int n = 0;
    for (const char *options : kSkipOptions) {
        SCOPED_TRACE(options);
        const std::string out = encode(kMoving, options, "skip" + std::to_string(n++));
        EXPECT_EQ(sample_times(out), all);
        EXPECT_EQ(mediainfo_frames(out), 24);
    }
}

TEST_F(KorvidMjpeg, OutOfRangeExponentIsRefused)
{
    std::string log;
    EXPECT_NE(korvid("-i " + quoted(test_data_path(kStill)) + " -map 0:v -c:v mjpeg -skip_exp 5 " +
                         quoted(dir + "/x.mov"),
                     &log),
              0);
    EXPECT_NE(log.find("skip_exp must be between -4 and 4"), std::string::npos) << log;
}

TEST_F(KorvidMjpeg, NoiseReductionMakesNoiseSmallerAtTheSameQuantiser)
{
    if (!have_readers())
        GTEST_SKIP() << "gst-launch-1.0 or mediainfo missing";
    // Each encoding thread gathers its own error statistics from its first
    // frame on: with as many threads as this clip's 12 frames, none would
    // have any to reduce by. Two threads, as on a small machine.
    const std::string plain = encode(kNoise, "-q:v 4 -threads 2", "plain");
    const std::string nr = encode(kNoise, "-q:v 4 -noise_reduction 1000 -threads 2", "nr");
    const auto plain_size = std::filesystem::file_size(plain);
    const auto nr_size = std::filesystem::file_size(nr);
    EXPECT_LT(nr_size, plain_size);
    EXPECT_EQ(sample_times(plain), sample_times(nr));
    EXPECT_EQ(mediainfo_frames(nr), 12);
}

} // namespace
