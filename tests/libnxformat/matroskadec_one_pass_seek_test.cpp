// Seeking in a Matroska file read in one pass (an input that cannot seek,
// over memory) after the stream probe, as a caller does: each seek gives
// the frames the same seeks give on the seekable input, a later seek too;
// a seek back past what the input still holds says where it lands. The
// file is made by mkvmerge: six seconds of H.264 (an IDR picture each
// second) and AAC, with Cues.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "libnxcodec/packet.h"
#include "libnxformat/demux.h"
#include "libnxformat/nxformat.h"
#include "libnxformat/seek.h"
#include "libnxutil/crc.h"
#include "tests/libnxformat/matroska_input.h"
#include "tests/support/command.h"
#include "tests/support/log_capture.h"

namespace {

struct Frame {
    int stream;
    int64_t pts, dts;
    int size;
    uint32_t crc;
    bool key;
    bool operator==(const Frame &) const = default;
};

// The input after its stream probe, as a caller opens it.
struct Opened {
    MkvInput in;
    Opened(const std::vector<uint8_t> &bytes, bool seekable) : in(bytes, seekable)
    {
        EXPECT_EQ(in.ret, 0);
        if (in.ret == 0) {
            EXPECT_GE(nxformat_find_stream_info(in.s, nullptr), 0);
        }
    }
    // To seconds, backward as -ss seeks.
    int seek(double seconds)
    {
        return nx_seek_frame(in.s, -1, (int64_t)(seconds * 1000000), NXSEEK_FLAG_BACKWARD);
    }
    // Up to max frames (all when negative).
    std::vector<Frame> frames(int max = -1)
    {
        std::vector<Frame> out;
        NXPacket *pkt = nx_packet_create();
        const NXCRC *table = nx_crc_get_table(NX_CRC_32_IEEE_LE);
        while ((max < 0 || (int)out.size() < max) && nx_read_frame(in.s, pkt) >= 0) {
            out.push_back({pkt->stream_index, pkt->pts, pkt->dts, pkt->size,
                           nx_crc(table, 0, pkt->data, (size_t)pkt->size), (pkt->flags & NX_PKT_FLAG_KEY) != 0});
            nx_packet_clear(pkt);
        }
        nx_packet_destroy(&pkt);
        return out;
    }
};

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
        Opened disk(file, true), pipe(file, false);
        ASSERT_EQ(disk.seek(target), 0);
        ASSERT_EQ(pipe.seek(target), 0);
        const std::vector<Frame> want = disk.frames();
        ASSERT_FALSE(want.empty());
        // What was kept for the seek is let go once it has landed, and the
        // buffer is back to its size once the read has gone past it.
        EXPECT_EQ(krio_hold_start(pipe.in.s->pb), -1);
        EXPECT_TRUE(pipe.frames() == want);
        if (target < 3) {
            EXPECT_EQ(pipe.in.s->pb->buffer_size, 4096);
        }
    }
}

// Without a seek, what the probe read ahead is let go of once the read
// goes past it: the buffer does not keep the file.
TEST_F(MatroskaOnePassSeek, AReadWithoutASeekLetsGoOfTheProbe)
{
    Opened disk(file, true), pipe(file, false);
    const std::vector<Frame> want = disk.frames();
    EXPECT_TRUE(pipe.frames() == want);
    EXPECT_EQ(krio_hold_start(pipe.in.s->pb), -1);
    EXPECT_EQ(pipe.in.s->pb->buffer_size, 4096);
}

TEST_F(MatroskaOnePassSeek, ALaterSeekGivesTheFramesOfTheSeekableInput)
{
    Opened disk(file, true), pipe(file, false);
    ASSERT_EQ(disk.seek(1.5), 0);
    ASSERT_EQ(pipe.seek(1.5), 0);
    const std::vector<Frame> first = disk.frames(20);
    ASSERT_EQ(first.size(), 20u);
    EXPECT_TRUE(pipe.frames(20) == first);
    ASSERT_EQ(disk.seek(4.5), 0);
    ASSERT_EQ(pipe.seek(4.5), 0);
    const std::vector<Frame> rest = disk.frames();
    ASSERT_FALSE(rest.empty());
    EXPECT_TRUE(pipe.frames() == rest);
}

TEST_F(MatroskaOnePassSeek, ASeekBackPastWhatIsHeldSaysWhereItLands)
{
    Opened pipe(file, false);
    ASSERT_EQ(pipe.seek(4.5), 0);
    ASSERT_EQ(pipe.frames(10).size(), 10u);
    LogCapture log(NX_LOG_WARNING);
    ASSERT_EQ(pipe.seek(1.5), 0);
    EXPECT_TRUE(log.contains("no longer holds")) << log.text();
    // It lands on a video key frame after the bytes left behind, and reads
    // on from there as a seek to that frame does on the seekable input,
    // without a word of damage.
    const std::vector<Frame> got = pipe.frames();
    ASSERT_FALSE(got.empty());
    ASSERT_EQ(got[0].stream, 0);
    EXPECT_TRUE(got[0].key);
    EXPECT_GE(got[0].pts, 4000);
    Opened disk(file, true);
    ASSERT_EQ(disk.seek(got[0].pts / 1000.0), 0);
    EXPECT_TRUE(disk.frames() == got);
    EXPECT_FALSE(log.contains("damaged")) << log.text();
}

} // namespace
