// Seeking in a Matroska file through its Cues: the file is made by mkvmerge
// from an MP4 with an IDR picture every 15 frames.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "libnxformat/matroska.h"
#include "libnxformat/matroskadec.h"
#include "libnxformat/seek.h"
#include "tests/libnxformat/matroska_input.h"
#include "tests/libnxformat/nal_fixtures.h"
#include "tests/support/command.h"
#include "tests/support/log_capture.h"

namespace {

class MatroskaSeek : public ::testing::Test {
protected:
    std::string path;
    std::vector<uint8_t> file;

    void SetUp() override
    {
        if (!have_tool("mkvmerge"))
            GTEST_SKIP() << "mkvmerge not installed";
        path = ::testing::TempDir() + "matroska_seek_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".mkv";
        int status = 0;
        run_command("mkvmerge -q -o '" + path + "' '" + test_data_path("h264-aac-fragmented.mp4") + "'",
                    &status);
        ASSERT_EQ(status, 0);
        file = read_test_file_at(path);
        ASSERT_FALSE(file.empty());
    }
    void TearDown() override
    {
        if (!path.empty())
            std::remove(path.c_str());
    }

    static std::vector<uint8_t> read_test_file_at(const std::string &p)
    {
        std::ifstream in(p, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(MatroskaSeek, LandsOnTheKeyFrameBeforeTheTargetThroughTheCues)
{
    // Key-frame times of the video track, from a plain read.
    std::vector<int64_t> keys;
    {
        MkvInput in(file);
        ASSERT_EQ(in.ret, 0);
        for (const MkvPacket &p : in.packets())
            if (p.track == 1 && p.key)
                keys.push_back(p.pts);
    }
    ASSERT_GE(keys.size(), 3u);

    MkvInput in(file);
    ASSERT_EQ(in.ret, 0);
    // The Cues lie after the clusters: they are read at the first seek.
    EXPECT_EQ(in.ctx()->cues_parsing_deferred, 1);
    NXStream *video = in.s->streams[0];
    ASSERT_EQ(video->codecpar->codec_type, NXMEDIA_TYPE_VIDEO);

    for (size_t k = 1; k < keys.size(); k++) {
        SCOPED_TRACE("key frame " + std::to_string(k));
        const int64_t target = keys[k] + (k + 1 < keys.size() ? (keys[k + 1] - keys[k]) / 2 : 1);
        ASSERT_EQ(kr_matroska_read_seek(in.s, 0, target, NXSEEK_FLAG_BACKWARD), 0);
        EXPECT_EQ(in.ctx()->cues_parsing_deferred, 0);
        NXPacket *pkt = nx_packet_create();
        int ret;
        while ((ret = kr_matroska_read_packet(in.s, pkt)) >= 0 && pkt->stream_index != 0)
            nx_packet_clear(pkt);
        ASSERT_EQ(ret, 0);
        EXPECT_EQ(pkt->pts, keys[k]);
        EXPECT_TRUE(pkt->flags & NX_PKT_FLAG_KEY);
        nx_packet_destroy(&pkt);
    }
    // Every key frame has a cue.
    EXPECT_GE(nx_index_get_entries_count(video), (int)keys.size());
}

TEST_F(MatroskaSeek, WithoutCuesSeeksByReadingAhead)
{
    MkvInput in(file);
    ASSERT_EQ(in.ret, 0);
    in.s->flags |= NXFMT_FLAG_IGNIDX;
    std::vector<int64_t> keys;
    {
        MkvInput plain(file);
        for (const MkvPacket &p : plain.packets())
            if (p.track == 1 && p.key)
                keys.push_back(p.pts);
    }
    ASSERT_GE(keys.size(), 3u);
    // Without any index entry the core's generic seeking takes over.
    EXPECT_EQ(kr_matroska_read_seek(in.s, 0, keys[2] + 1, NXSEEK_FLAG_BACKWARD), -1);
    // After one packet the first key frame is indexed; the read-ahead finds
    // the later ones.
    NXPacket *first = nx_packet_create();
    ASSERT_EQ(kr_matroska_read_packet(in.s, first), 0);
    nx_packet_destroy(&first);
    ASSERT_EQ(kr_matroska_read_seek(in.s, 0, keys[2] + 1, NXSEEK_FLAG_BACKWARD), 0);
    NXPacket *pkt = nx_packet_create();
    int ret;
    while ((ret = kr_matroska_read_packet(in.s, pkt)) >= 0 && pkt->stream_index != 0)
        nx_packet_clear(pkt);
    ASSERT_EQ(ret, 0);
    EXPECT_EQ(pkt->pts, keys[2]);
    nx_packet_destroy(&pkt);
}

} // namespace
