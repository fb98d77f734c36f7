// AAC blocks without the key flag (as matroskamux writes every AAC block)
// beside VP8 key frames: read from the start, every packet of the track
// comes and its first is a key frame, whatever the frames lean on; after
// a seek, a track none of whose frames stands alone starts at its first
// frame a decoder can start on, and the seek says so once. AAC LC (whose
// frames stand alone) and USAC without room for an AudioPreRoll are the
// twins: every frame a key frame, nothing said.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "libnxcodec/packet.h"
#include "libnxformat/matroska.h"
#include "libnxformat/seek.h"
#include "tests/libnxformat/ebml_builder.h"
#include "tests/libnxformat/matroska_input.h"
#include "tests/support/log_capture.h"

namespace {

using namespace ebml;

constexpr int kClusters = 10;
const char kSaid[] = "the seek finds no frame of it that stands alone";

// Clusters of 100 ms, each with a VP8 key frame and an unflagged AAC
// block of `frame`.
Bytes vp8_aac(const Bytes &config, const Bytes &frame)
{
    const Bytes tracks = el(MATROSKA_ID_TRACKS,
                            cat({track(1, MATROSKA_TRACK_TYPE_VIDEO, "V_VP8", video(64, 64)),
                                 track(2, MATROSKA_TRACK_TYPE_AUDIO, "A_AAC",
                                       cat({el(MATROSKA_ID_CODECPRIVATE, config), audio(44100, 2)}))}));
    Bytes clusters;
    for (int c = 0; c < kClusters; c++)
        clusters = cat({clusters, cluster(static_cast<uint64_t>(100 * c),
                                          cat({simple_block(1, 0, 0x80, filled(64)), simple_block(2, 0, 0, frame)}))});
    return file(cat({info(), tracks, clusters}));
}

struct Case {
    const char *name;
    Bytes config;        // the AudioSpecificConfig
    uint8_t first_byte;  // of each frame
    bool all_key;        // every frame stands alone
};

const Case kCases[] = {
    {"AacLc", {0x12, 0x10}, 0x21, true},
    {"AacMain", {0x0A, 0x10}, 0x21, false},
    {"AacLtp", {0x22, 0x10}, 0x21, false},
    {"ErAacLd", {0xBA, 0x10}, 0x21, false},
    // The independency flag set, no AudioPreRoll in the frame.
    {"UsacWithRoomForPreRoll", {0xF9, 0x46, 0x43, 0x22, 0x1C, 0xC0, 0x00, 0x00}, 0x80, false},
    {"UsacWithoutRoomForPreRoll", {0xF9, 0x46, 0x43, 0x22, 0x14, 0x00, 0x00}, 0x80, true},
};

class MatroskaTrackStart : public ::testing::TestWithParam<Case> {};

TEST_P(MatroskaTrackStart, FromTheStartEveryPacketAfterASeekTheFirstThatCanStart)
{
    const Case &c = GetParam();
    const Bytes bytes = vp8_aac(c.config, cat({Bytes{c.first_byte}, filled(40)}));
    for (const bool seekable : {true, false}) {
        SCOPED_TRACE(seekable ? "from disk" : "through a pipe");
        LogCapture log;
        MkvInput in(bytes, seekable);
        ASSERT_EQ(in.ret, 0);
        ASSERT_EQ(in.s->nb_streams, 2u);
        std::vector<bool> keys;
        for (const MkvPacket &p : in.packets())
            if (p.track == 2)
                keys.push_back(p.key);
        ASSERT_EQ(keys.size(), static_cast<size_t>(kClusters));
        for (int i = 0; i < kClusters; i++)
            EXPECT_EQ(keys[i], i == 0 || c.all_key) << "frame " << i;
        if (!seekable)
            continue;
        // Twice: the seek says so once.
        for (int round = 0; round < 2; round++) {
            ASSERT_EQ(kr_matroska_read_seek(in.s, 0, 500, NXSEEK_FLAG_BACKWARD), 0);
            NXPacket *pkt = nx_packet_create();
            int ret;
            while ((ret = kr_matroska_read_packet(in.s, pkt)) >= 0 && pkt->stream_index != 1)
                nx_packet_clear(pkt);
            ASSERT_EQ(ret, 0);
            EXPECT_EQ(pkt->pts, 500);
            EXPECT_TRUE(pkt->flags & NX_PKT_FLAG_KEY);
            nx_packet_destroy(&pkt);
        }
        const std::string text = log.text();
        const size_t at = text.find(kSaid);
        EXPECT_EQ(at != std::string::npos, !c.all_key) << text;
        if (at != std::string::npos) {
            EXPECT_EQ(text.find(kSaid, at + 1), std::string::npos) << text;
        }
        // Back to the start: the first frame again, without a word more.
        ASSERT_EQ(kr_matroska_read_seek(in.s, 0, 0, NXSEEK_FLAG_BACKWARD), 0);
        std::vector<MkvPacket> again = in.packets();
        ASSERT_EQ(again.size(), 2u * kClusters);
        EXPECT_TRUE(again[1].key);
        EXPECT_EQ(again[1].pts, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Configs, MatroskaTrackStart, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

} // namespace
