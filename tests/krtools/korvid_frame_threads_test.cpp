// Every frame-threaded decoder through the built program with 1, 2 and 8
// frame threads (and the default) on a valid stream: exit 0, no error line,
// every frame, and the same output file whatever the thread count. A
// ProRes stream with one damaged frame counts that frame as one error.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "libnxutil/error.h"
#include "tests/libnxcodec/prores/prores_writer.h"
#include "tests/libnxformat/mov_stream_mux.h"
#include "tests/support/command.h"
#include "tests/support/log_capture.h"

namespace {

std::string q(const std::string &s)
{
    return "'" + s + "'";
}

std::string scratch(const std::string &name)
{
    const std::filesystem::path p =
        std::filesystem::temp_directory_path() / ("kr_fthreads_" + name);
    std::filesystem::remove_all(p);
    std::filesystem::create_directories(p);
    return p.string();
}

std::vector<uint8_t> file_bytes(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Exit status; *log gets standard error at verbose level (the per-stream
// summary of frames decoded and decode errors is verbose).
int korvid(const std::string &args, std::string *log)
{
    int status = -1;
    *log = run_command(q(KORVID_EXE) + " -hide_banner -nostdin -y -loglevel verbose " + args +
                           " 2>&1",
                       &status);
    return status;
}

bool has_error_line(const std::string &log)
{
    return log.find("Decoding error") != std::string::npos ||
           log.find("Too many errors") != std::string::npos ||
           log.find("Conversion failed") != std::string::npos;
}

// The decoder summary "<n> frames decoded; <m> decode errors".
std::string summary(const std::string &log)
{
    const size_t end = log.find(" decode errors");
    if (end == std::string::npos)
        return "";
    const size_t start = log.rfind("; ", log.rfind(" frames decoded", end));
    return log.substr(start + 2, end + 14 - start - 2);
}

// 50 frames of 128x96 "apch" ProRes, each different.
std::vector<std::vector<uint8_t>> prores_frames(int count)
{
    const int width = 128, height = 96;
    std::vector<std::vector<uint8_t>> packets;
    for (int f = 0; f < count; f++) {
        ProresFrameHeader h;
        h.width = width;
        h.height = height;
        for (int i = 0; i < 64; i++)
            h.luma[i] = h.chroma[i] = (uint8_t)(4 + (i + f) % 5);
        ProresCoefPicture pic;
        pic.resize(width / 16, height / 16, false, false);
        for (int p = 0; p < 3; p++)
            for (size_t b = 0; b < pic.plane[p].size() / 64; b++) {
                pic.plane[p][b * 64] = (int16_t)((int)(b * 37 + p * 11 + f * 5) % 300 - 150);
                pic.plane[p][b * 64 + 1 + (b * 7 + f) % 63] = (int16_t)((int)(b % 7) - 3);
            }
        packets.push_back(prores_frame(h, {prores_code_picture(pic, 2, 5, 8, false)}));
    }
    return packets;
}

StreamSpec prores_spec()
{
    StreamSpec spec{NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_PRORES, NXMKTAG('a', 'p', 'c', 'h'), 128, 96};
    spec.time_base = {1, 25};
    return spec;
}

// One second of 44.1 kHz stereo ALAC.
std::string alac_mov(const std::string &dir)
{
    std::vector<std::vector<int32_t>> planes(2);
    for (int i = 0; i < 44100; i++) {
        planes[0].push_back((int32_t)std::lround(12000 * std::sin(i * 0.0627)));
        planes[1].push_back((int32_t)std::lround(8000 * std::sin(i * 0.1425)));
    }
    const std::string path = dir + "/alac.mov";
    return mux_alac_stereo_mov(path, planes) == 0 ? path : "";
}

struct ThreadsCase {
    const char *name;
    const char *output_args; // what the decoded stream becomes
    const char *frames;      // the decoder summary expected
};

class KorvidFrameThreads : public ::testing::TestWithParam<ThreadsCase> {};

TEST_P(KorvidFrameThreads, SameOutputWithAnyThreadCount)
{
    const ThreadsCase &c = GetParam();
    const std::string dir = scratch(c.name);
    std::string in;
    const std::string name = c.name;
    if (name == "prores") {
        in = dir + "/prores.mov";
        ASSERT_EQ(mux_mov(in, prores_spec(), prores_frames(50), 1), 0);
    } else if (name == "alac") {
        in = alac_mov(dir);
        ASSERT_FALSE(in.empty());
    } else {
        in = test_data_path(name == "h264" ? "h264-high-cabac-bframes.mp4"
                                           : "hevc-main-320x240.mkv");
    }

    std::vector<uint8_t> first;
    // "" leaves the thread count at its default (automatic).
    for (const char *threads : {"", "1", "2", "8"}) {
        SCOPED_TRACE(std::string("threads ") + (*threads ? threads : "default"));
        const std::string out = dir + "/out" + threads + ".mov";
        const std::string thread_arg = *threads ? std::string("-threads ") + threads + " " : "";
        std::string log;
        ASSERT_EQ(korvid(thread_arg + "-i " + q(in) + " " + c.output_args + " " + q(out), &log),
                  0)
            << log;
        EXPECT_FALSE(has_error_line(log)) << log;
        EXPECT_EQ(summary(log), c.frames) << log;
        const std::vector<uint8_t> bytes = file_bytes(out);
        ASSERT_FALSE(bytes.empty());
        if (first.empty())
            first = bytes;
        else
            EXPECT_TRUE(bytes == first) << "output differs from the default thread count's";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Decoders, KorvidFrameThreads,
    ::testing::Values(ThreadsCase{"h264", "-an -c:v mjpeg", "30 frames decoded; 0 decode errors"},
                      ThreadsCase{"hevc", "-c:v mjpeg", "20 frames decoded; 0 decode errors"},
                      ThreadsCase{"prores", "-c:v mjpeg", "50 frames decoded; 0 decode errors"},
                      ThreadsCase{"alac", "-c:a aac", "44 frames decoded; 0 decode errors"}),
    [](const ::testing::TestParamInfo<ThreadsCase> &i) { return std::string(i.param.name); });

// A damaged frame is one decode error whatever the thread count; the
// others come out.
TEST(KorvidFrameThreads, DamagedProresFrameIsOneError)
{
    const std::string dir = scratch("prores_damaged");
    std::vector<std::vector<uint8_t>> frames = prores_frames(20);
    // Frame 7's header size field points past the frame.
    frames[7][8] = 0xff;
    frames[7][9] = 0xff;
    const std::string in = dir + "/in.mov";
    ASSERT_EQ(mux_mov(in, prores_spec(), frames, 1), 0);
    for (const char *threads : {"1", "2", "8"}) {
        SCOPED_TRACE(std::string("threads ") + threads);
        std::string log;
        EXPECT_EQ(korvid(std::string("-threads ") + threads + " -i " + q(in) + " -c:v mjpeg " +
                             q(dir + "/out.mov"),
                         &log),
                  0)
            << log;
        EXPECT_EQ(summary(log), "19 frames decoded; 1 decode errors") << log;
        EXPECT_EQ(log.find("Too many errors"), std::string::npos) << log;
    }
}

} // namespace
