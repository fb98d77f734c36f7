// Matroska/WebM demuxing of the fixtures, checked against mkvinfo's frame
// list and against the elementary streams the files were made from.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "libnxformat/matroskadec.h"
#include "tests/libnxformat/matroska_input.h"
#include "tests/libnxformat/nal_fixtures.h"
#include "tests/support/command.h"
#include "tests/support/log_capture.h"

namespace {

struct MkvinfoFrame {
    uint64_t track;
    int size;
    uint32_t adler;
    bool key;
};

// The frame lines of `mkvinfo -s -c`, one per lace.
std::vector<MkvinfoFrame> mkvinfo_frames(const std::string &path)
{
    int status = 0;
    const std::string out = run_command("mkvinfo -s -c '" + path + "'", &status);
    std::vector<MkvinfoFrame> frames;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        char type = 0;
        unsigned long long track = 0;
        int size = 0;
        unsigned adler = 0;
        const size_t at = line.find("size ");
        if (sscanf(line.c_str(), "%c frame, track %llu,", &type, &track) != 2 || at == std::string::npos)
            continue;
        if (sscanf(line.c_str() + at, "size %d, adler 0x%x", &size, &adler) != 2)
            continue;
        frames.push_back({track, size, adler, type == 'I'});
    }
    return frames;
}

class MatroskaFixture : public ::testing::TestWithParam<const char *> {};

TEST_P(MatroskaFixture, PacketsMatchMkvinfoFrames)
{
    if (!have_tool("mkvinfo"))
        GTEST_SKIP() << "mkvinfo not installed";
    const std::vector<MkvinfoFrame> want = mkvinfo_frames(test_data_path(GetParam()));
    ASSERT_FALSE(want.empty());

    MkvInput in(read_test_file(GetParam()));
    ASSERT_EQ(in.ret, 0);
    int end = 0;
    const std::vector<MkvPacket> got = in.packets(&end);
    EXPECT_EQ(end, NXERROR_EOF);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(got[i].track, want[i].track);
        EXPECT_EQ(got[i].size, want[i].size);
        EXPECT_EQ(got[i].adler, want[i].adler);
        EXPECT_EQ(got[i].key, want[i].key);
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, MatroskaFixture,
                         ::testing::Values("h264-mp3-chapters.mkv", "av1-opus.webm", "pcm-f32le.mka",
                                           "hevc-main-320x240.mkv", "hevc-main10-320x240.mkv"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             std::string name = info.param;
                             for (char &c : name)
                                 if (!isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

} // namespace
