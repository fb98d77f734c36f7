// The Cues that come after the Clusters, met through a pipe: each cue is
// judged by the key frames read about its time, and a file whose key frames
// lie close together in fine ticks (thousands within the millisecond a cue
// may be off) costs each cue a few looks, not one per key frame.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "libnxformat/matroska.h"
#include "tests/libnxformat/ebml_builder.h"
#include "tests/libnxformat/matroska_input.h"
#include "tests/support/log_capture.h"

namespace {

using namespace ebml;

// A Cluster of `keys` key frames a tick apart (ticks of a nanosecond), a
// Void among them, a second Cluster of one frame, then `cues` Cues at the
// first frames' times that place them where no Cluster starts: cues that
// address no frame read, so the read stays quiet and every cue is looked
// up.
Bytes close_keys_file(int keys, int cues)
{
    const Bytes head = cat({info(1), el(MATROSKA_ID_TRACKS, track(1, MATROSKA_TRACK_TYPE_VIDEO, "V_MJPEG",
                                                                   video(8, 8)))});
    Bytes blocks;
    for (int i = 0; i < keys; i++) {
        blocks = cat({blocks, simple_block(1, static_cast<int16_t>(i), 0x80, filled(8, uint8_t(i)))});
        if (i == keys / 2)
            blocks = cat({blocks, el(EBML_ID_VOID, filled(16))});
    }
    const std::vector<Bytes> clusters = {cluster(0, blocks),
                                         cluster(static_cast<uint64_t>(keys), simple_block(1, 0, 0x80, filled(8)))};
    const std::vector<uint64_t> at = cluster_positions(head, clusters);
    Bytes points;
    for (int i = 0; i < cues; i++)
        points = cat({points, cue_point(static_cast<uint64_t>(i), 1, at[0] + 1)});
    return file(cat({el(MATROSKA_ID_SEEKHEAD, seek_entry(MATROSKA_ID_CUES, at.back())), head, clusters[0],
                     clusters[1], el(MATROSKA_ID_CUES, points)}));
}

TEST(MatroskaLateCues, KeyFramesLookedAtFollowTheCuesNotTheirProduct)
{
    constexpr int kKeys = 3000, kCues = 3000;
    LogCapture log;
    MkvInput in(close_keys_file(kKeys, kCues), /*seekable=*/false);
    ASSERT_EQ(in.ret, 0);
    int end = 0;
    const std::vector<MkvPacket> packets = in.packets(&end);
    EXPECT_EQ(packets.size(), static_cast<size_t>(kKeys + 1));
    const uint64_t looked = in.ctx()->late_cue_keys_looked;
    // Every cue was judged (none addresses the file), each with a look or
    // more; the product would be some kKeys looks a cue.
    EXPECT_GE(looked, static_cast<uint64_t>(kCues));
    EXPECT_LE(looked, 20u * kCues);
    EXPECT_FALSE(log.contains("is missing"));
}

}  // namespace
