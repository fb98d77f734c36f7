// The built korvid program itself: exit codes and messages of runs that
// need no output, and a stream copy of a real file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "libnxformat/nxformat.h"
#include "pipeline_ready.h"
#include "pty_harness.h"
#include "tests/support/log_capture.h"

namespace {

bool has(const std::string &text, const std::string &needle)
{
    return text.find(needle) != std::string::npos;
}

class Executable : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!pipeline_setup_built())
            GTEST_SKIP() << "a set-up stage of the pipeline is not built yet";
    }
};

TEST_F(Executable, WithoutArgumentsPrintsTheUsage)
{
    PtyChild child(std::vector<std::string>{KORVID_EXE});
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.finish(), 1) << child.output();
    EXPECT_TRUE(has(child.output(), "usage: korvid [options] [[infile options] -i infile]... "
                                    "{[outfile options] outfile}...\n"))
        << child.output();
    EXPECT_TRUE(has(child.output(), "Use -h to get full help or, even better, run 'man korvid'\n"))
        << child.output();
}

TEST_F(Executable, InputWithoutOutputFails)
{
    PtyChild child(std::vector<std::string>{KORVID_EXE, "-hide_banner", "-i",
                                            test_data_path("h264-main-aac.mp4")});
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.finish(), 1) << child.output();
    EXPECT_TRUE(has(child.output(), "At least one output file must be specified\n"))
        << child.output();
}

TEST_F(Executable, InputListingShowsTheProfileTheH264ParserRead)
{
    PtyChild child(std::vector<std::string>{KORVID_EXE, "-hide_banner", "-i",
                                            test_data_path("h264-high10.mp4")});
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.finish(), 1) << child.output();
    EXPECT_TRUE(has(child.output(), "Video: h264 (High 10) (avc1 / 0x31637661)")) << child.output();
}

TEST_F(Executable, StreamCopyOfAnMp4)
{
    if (!nx_guess_format("mp4", nullptr, nullptr))
        GTEST_SKIP() << "no mp4 muxer is registered";
    char tmpl[] = "/tmp/korvid_copy_XXXXXX.mp4";
    const int fd = mkstemps(tmpl, 4);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string out = tmpl;
    const std::string in = test_data_path("h264-main-aac.mp4");

    PtyChild copy(std::vector<std::string>{KORVID_EXE, "-hide_banner", "-y", "-i", in, "-map",
                                           "0", "-c", "copy", out});
    ASSERT_TRUE(copy.started());
    EXPECT_EQ(copy.finish(), 0) << copy.output();
    EXPECT_TRUE(has(copy.output(), "Stream mapping:\n  Stream #0:0 -> #0:0 (copy)\n  Stream "
                                   "#0:1 -> #0:1 (copy)\n"))
        << copy.output();

    // Read back: the same streams and duration.
    PtyChild probe(std::vector<std::string>{KORVID_EXE, "-hide_banner", "-i", out});
    ASSERT_TRUE(probe.started());
    EXPECT_EQ(probe.finish(), 1);
    EXPECT_TRUE(has(probe.output(), "Duration: 00:00:02.07")) << probe.output();
    EXPECT_TRUE(has(probe.output(), "Video: h264 (Main) (avc1 / 0x31637661)")) << probe.output();
    EXPECT_TRUE(has(probe.output(), "Audio: aac (mp4a / 0x6134706D), 44100 Hz, stereo"))
        << probe.output();
    unlink(out.c_str());
}

} // namespace
