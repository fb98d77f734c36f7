// The track of each block and of each packet handed out is looked up by
// number and by stream in tables made once the tracks are set up: the
// tracks looked at per packet grow with the logarithm of the track count,
// not with the count, from disk as through a pipe. Many raw PCM tracks
// without a BitDepth (whose blocks are measured first) beside one track.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "libnxformat/matroska.h"
#include "tests/libnxformat/ebml_builder.h"
#include "tests/libnxformat/matroska_input.h"
#include "tests/support/log_capture.h"

namespace {

using namespace ebml;

// `tracks` tracks of stereo 16-bit PCM at 48 kHz without a BitDepth, then
// `clusters` Clusters of 1 ms each holding a block of every track, the
// tracks in reverse order of number; the n-th track's number is n * `step`.
Bytes pcm_file(int tracks, int clusters, uint64_t step = 1)
{
    Bytes entries;
    for (int n = 1; n <= tracks; n++)
        entries = cat({entries, track(static_cast<uint64_t>(n) * step, MATROSKA_TRACK_TYPE_AUDIO, "A_PCM/INT/LIT",
                                      audio(48000, 2))});
    Bytes body;
    for (int c = 0; c < clusters; c++) {
        Bytes blocks;
        for (int n = tracks; n >= 1; n--)
            blocks = cat({blocks, simple_block(static_cast<uint64_t>(n) * step, 0, 0x80, filled(192))});
        body = cat({body, cluster(static_cast<uint64_t>(c), blocks)});
    }
    return file(cat({info(), el(MATROSKA_ID_TRACKS, entries), body}));
}

struct LookupCase {
    const char *name;
    int tracks;
    uint64_t step;
    // The tracks looked at per packet at most: 0 for the logarithm of the
    // track count (a search).
    int per_packet;
};

class MatroskaTrackLookupSteps : public ::testing::TestWithParam<LookupCase> {};

// Numbers of up to four per track are looked up in a table, without a
// search: a block and its packet look at one track each, however many
// tracks there are; numbers spread wider are searched, in the logarithm of
// the count. Every packet comes of its own track either way.
TEST_P(MatroskaTrackLookupSteps, TracksLookedAtPerPacketFollowHowTheNumbersLie)
{
    constexpr int kClusters = 8;
    const LookupCase &c = GetParam();
    const Bytes bytes = pcm_file(c.tracks, kClusters, c.step);
    for (const bool seekable : {true, false}) {
        SCOPED_TRACE(seekable ? "from disk" : "through a pipe");
        LogCapture log;
        MkvInput in(bytes, seekable);
        ASSERT_EQ(in.ret, 0);
        ASSERT_EQ(in.s->nb_streams, static_cast<unsigned>(c.tracks));
        const uint64_t before = in.ctx()->track_lookup_steps;
        const std::vector<MkvPacket> packets = in.packets();
        ASSERT_EQ(packets.size(), static_cast<size_t>(c.tracks) * kClusters);
        for (size_t i = 0; i < packets.size(); i++)
            ASSERT_EQ(packets[i].track, static_cast<uint64_t>(c.tracks - static_cast<int>(i) % c.tracks) * c.step);
        const uint64_t per_packet =
            c.per_packet ? static_cast<uint64_t>(c.per_packet)
                         : static_cast<uint64_t>(std::ceil(std::log2(c.tracks))) + 3;
        EXPECT_LE(in.ctx()->track_lookup_steps - before, per_packet * packets.size());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Numbers, MatroskaTrackLookupSteps,
    ::testing::Values(LookupCase{"one_track", 1, 1, 2}, LookupCase{"dense_999", 999, 1, 2},
                      LookupCase{"four_per_track_999", 999, 4, 2}, LookupCase{"high_small_count", 3, 21, 2},
                      LookupCase{"spread_999", 999, 1000, 0}, LookupCase{"huge_numbers", 5, UINT64_C(1) << 50, 0}),
    [](const ::testing::TestParamInfo<LookupCase> &info) { return std::string(info.param.name); });

TEST(MatroskaTrackLookup, TracksLookedAtPerPacketGrowWithTheLogarithmOfTheirCount)
{
    constexpr int kClusters = 8;
    for (const int tracks : {1, 999}) {
        const Bytes bytes = pcm_file(tracks, kClusters);
        for (const bool seekable : {true, false}) {
            SCOPED_TRACE(std::to_string(tracks) + (seekable ? " tracks, from disk" : " tracks, through a pipe"));
            LogCapture log;
            MkvInput in(bytes, seekable);
            ASSERT_EQ(in.ret, 0);
            ASSERT_EQ(in.s->nb_streams, static_cast<unsigned>(tracks));
            const uint64_t before = in.ctx()->track_lookup_steps;
            int end = 0;
            const std::vector<MkvPacket> packets = in.packets(&end);
            ASSERT_EQ(packets.size(), static_cast<size_t>(tracks) * kClusters);
            EXPECT_EQ(end, NXERROR_EOF);
            // Every packet of its own track, in the file's order.
            for (size_t i = 0; i < packets.size(); i++)
                ASSERT_EQ(packets[i].track, static_cast<uint64_t>(tracks - static_cast<int>(i) % tracks));
            // A binary search of the numbers per block and one look per
            // packet handed out; a walk of the tracks per packet took
            // about the track count.
            const uint64_t per_packet = static_cast<uint64_t>(std::ceil(std::log2(tracks))) + 3;
            EXPECT_LE(in.ctx()->track_lookup_steps - before, per_packet * packets.size());
        }
    }
}

} // namespace
