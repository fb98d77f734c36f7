// Seeking in a Matroska file read in one pass (an input that cannot seek,
// over memory) after the stream probe, as a caller does: each seek gives
// the frames the same seeks give on the seekable input, a later seek too;
// a seek back past what the input still holds fails, naming it. The
// file is made by mkvmerge: six seconds of H.264 (an IDR picture each
// second) and AAC, with Cues.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "libnxformat/seek_unreached.h"
#include "libnxutil/error.h"
#include "tests/libnxformat/matroska_opened.h"
#include "tests/support/command.h"
#include "tests/support/log_capture.h"

namespace {

class MatroskaOnePassSeek : public ::testing::Test {
protected:
    std::vector<uint8_t> file;

    void SetUp() override
    {
        if (!have_tool("mkvmerge"))
            GTEST_SKIP() << "mkvmerge not installed";
        const std::string path = ::testing::TempDir() + "matroska_one_pass_seek_" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".mkv";
        const std::string src = "'" + test_data_path("h264-main-aac.mp4") + "'";
        int status = 0;
        run_command("mkvmerge -q -o '" + path + "' " + src + " + " + src + " + " + src, &status);
        ASSERT_EQ(status, 0);
        std::ifstream in(path, std::ios::binary);
        file.assign(std::istreambuf_iterator<char>(in), {});
        std::remove(path.c_str());
        ASSERT_GT(file.size(), 100000u);
    }
};

TEST_F(MatroskaOnePassSeek, EachSeekGivesTheFramesOfTheSeekableInput)
{
    for (const double target : {0.5, 1.2, 2.5, 3.7, 5.5}) {
        SCOPED_TRACE("seek to " + std::to_string(target));
        MkvOpened disk(file, true), pipe(file, false);
        ASSERT_EQ(disk.seek(target), 0);
        ASSERT_EQ(pipe.seek(target), 0);
        const std::vector<MkvFrame> want = disk.frames();
        ASSERT_FALSE(want.empty());
        // What was kept for the seek is let go once it has landed, and the
        // buffer is back to its size once the read has gone past it (from
        // 2.5 s on, what is kept, from the Cluster before the key frame's
        // for the sound that starts before it, runs to the file's end).
        EXPECT_EQ(krio_hold_start(pipe.in.s->pb), -1);
        EXPECT_TRUE(pipe.frames() == want);
        if (target < 2) {
            EXPECT_EQ(pipe.in.s->pb->buffer_size, 4096);
        }
    }
}

// Without a seek, what the probe read ahead is let go of once the read
// goes past it: the buffer does not keep the file.
TEST_F(MatroskaOnePassSeek, AReadWithoutASeekLetsGoOfTheProbe)
{
    MkvOpened disk(file, true), pipe(file, false);
    const std::vector<MkvFrame> want = disk.frames();
    EXPECT_TRUE(pipe.frames() == want);
    EXPECT_EQ(krio_hold_start(pipe.in.s->pb), -1);
    EXPECT_EQ(pipe.in.s->pb->buffer_size, 4096);
}

TEST_F(MatroskaOnePassSeek, ALaterSeekGivesTheFramesOfTheSeekableInput)
{
    MkvOpened disk(file, true), pipe(file, false);
    ASSERT_EQ(disk.seek(1.5), 0);
    ASSERT_EQ(pipe.seek(1.5), 0);
    const std::vector<MkvFrame> first = disk.frames(20);
    ASSERT_EQ(first.size(), 20u);
    EXPECT_TRUE(pipe.frames(20) == first);
    ASSERT_EQ(disk.seek(4.5), 0);
    ASSERT_EQ(pipe.seek(4.5), 0);
    const std::vector<MkvFrame> rest = disk.frames();
    ASSERT_FALSE(rest.empty());
    EXPECT_TRUE(pipe.frames() == rest);
}

TEST_F(MatroskaOnePassSeek, ASeekBackPastWhatIsHeldFailsNamingItsKeyFrame)
{
    MkvOpened pipe(file, false);
    ASSERT_EQ(pipe.seek(4.5), 0);
    ASSERT_EQ(pipe.frames(10).size(), 10u);
    LogCapture log(NX_LOG_WARNING);
    // Landing anywhere else would lose part of what was asked, or start
    // the tracks apart.
    EXPECT_EQ(pipe.seek(1.5), NXERROR(ESPIPE));
    const char *why = nx_format_seek_unreached(pipe.in.s);
    ASSERT_NE(why, nullptr);
    EXPECT_NE(std::string(why).find("cannot reach its key frame at 1.000 s"), std::string::npos) << why;
    EXPECT_NE(std::string(why).find("read the file from disk"), std::string::npos) << why;
    EXPECT_TRUE(log.contains(why)) << log.text();
    // A seek ahead still lands as on the seekable input, the failure
    // forgotten, without a word of damage.
    ASSERT_EQ(pipe.seek(5.5), 0);
    EXPECT_EQ(nx_format_seek_unreached(pipe.in.s), nullptr);
    MkvOpened disk(file, true);
    ASSERT_EQ(disk.seek(5.5), 0);
    const std::vector<MkvFrame> want = disk.frames();
    ASSERT_FALSE(want.empty());
    EXPECT_TRUE(pipe.frames() == want);
    EXPECT_FALSE(log.contains("damaged")) << log.text();
}

} // namespace
