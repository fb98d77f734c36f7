// The cues kept as witnesses when they are many: a Cluster's first cues
// in the file's order, whatever the order the Cues list the Clusters in,
// so that a file that states a cue again and again still has each of its
// key frames witnessed, and its Clusters' times given back.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "libnxformat/demux.h"
#include "libnxformat/matroska.h"
#include "tests/libnxformat/ebml_builder.h"
#include "tests/libnxformat/matroska_input.h"

namespace {

using namespace ebml;

constexpr int CLUSTERS = 4, BLOCKS = 5;

// Four Clusters of five (or `blocks`) key frames 20 ms apart (the
// `voided` block of the last one a Void of the same size, the `untimed`
// Cluster without its Timestamp: -1 for none), and Cues of only a time that go through every
// block's time `rounds` times over, Cluster after Cluster.
Bytes repeated_cues_file(int rounds, int voided, int untimed, int blocks = BLOCKS)
{
    const Bytes head = cat({info(1000000, float_el(MATROSKA_ID_DURATION, CLUSTERS * blocks * 20.0)),
                            el(MATROSKA_ID_TRACKS, track(1, MATROSKA_TRACK_TYPE_AUDIO, "A_OPUS", audio(48000, 2)))});
    std::vector<Bytes> clusters;
    for (int c = 0; c < CLUSTERS; c++) {
        Bytes children = c == untimed ? Bytes() : uint_el(MATROSKA_ID_CLUSTERTIMECODE, (uint64_t)c * blocks * 20);
        for (int b = 0; b < blocks; b++) {
            Bytes block = simple_block(1, static_cast<int16_t>(b * 20), 0x80, filled(8, (uint8_t)(c * blocks + b)));
            if (c == CLUSTERS - 1 && b == voided)
                block = cat({{EBML_ID_VOID}, size_bytes(block.size() - 2), Bytes(block.size() - 2)});
            children.insert(children.end(), block.begin(), block.end());
        }
        clusters.push_back(el(MATROSKA_ID_CLUSTER, children));
    }
    const std::vector<uint64_t> positions = cluster_positions(head, clusters);
    const uint64_t at = positions.back();
    Bytes points;
    for (int r = 0; r < rounds; r++)
        for (int c = 0; c < CLUSTERS; c++)
            for (int b = 0; b < blocks; b++) {
                const Bytes point = cue_point((uint64_t)(c * blocks + b) * 20, 1, positions[c]);
                points.insert(points.end(), point.begin(), point.end());
            }
    Bytes segment = cat({el(MATROSKA_ID_SEEKHEAD, seek_entry(MATROSKA_ID_CUES, at)), head});
    for (const Bytes &c : clusters)
        segment.insert(segment.end(), c.begin(), c.end());
    const Bytes cues = el(MATROSKA_ID_CUES, points);
    segment.insert(segment.end(), cues.begin(), cues.end());
    return file(segment);
}

struct Case {
    const char *name;
    int rounds;
    int voided;  // the block of the last Cluster made a Void (-1: none)
    int untimed; // the Cluster without its Timestamp (-1: none)
    int packets;
    const char *damage; // "" for none
};

const Case kCases[] = {
    {"Once", 1, -1, -1, 20, ""},
    {"ThousandTimes", 1000, -1, -1, 20, ""},
    // The key frame at 0.340 s is lost: named by its cue, the others met.
    {"OnceVoid", 1, 2, -1, 19, "track 1: the key frame at 0.340 s that a cue places in the Cluster at"},
    {"ThousandTimesVoid", 1000, 2, -1, 19, "track 1: the key frame at 0.340 s that a cue places in the Cluster at"},
    // The Timestamp of the third Cluster comes back from its first cue.
    {"ThousandTimesUntimed", 1000, -1, 2, 20, ""},
};

class CueWitness : public ::testing::TestWithParam<Case> {};

TEST_P(CueWitness, KeyFramesWitnessedAndTimed)
{
    const Case &c = GetParam();
    MkvInput in(repeated_cues_file(c.rounds, c.voided, c.untimed));
    ASSERT_GE(in.ret, 0);
    int end = 0;
    const std::vector<MkvPacket> packets = in.packets(&end);
    ASSERT_EQ((int)packets.size(), c.packets);
    for (const MkvPacket &p : packets)
        EXPECT_EQ(p.pts, (int64_t)p.data[0] * 20) << "the packet of block " << (int)p.data[0];
    const char *damage = nx_format_damage(in.s, nullptr);
    if (*c.damage) {
        ASSERT_NE(damage, nullptr);
        EXPECT_NE(std::string(damage).find(c.damage), std::string::npos) << damage;
    } else {
        EXPECT_EQ(damage, nullptr) << damage;
    }
}

// Cues in ascending time: each block looks at the cues near its own time,
// not at every cue of its Cluster (as many as its blocks, up to 64).
TEST(CueWitnessCost, EachBlockLooksAtTheCuesNearIt)
{
    constexpr int kBlocks = 60;
    MkvInput in(repeated_cues_file(1, -1, -1, kBlocks));
    ASSERT_GE(in.ret, 0);
    int end = 0;
    const std::vector<MkvPacket> packets = in.packets(&end);
    ASSERT_EQ((int)packets.size(), CLUSTERS * kBlocks);
    EXPECT_LE(in.ctx()->cued_times_looked, 2 * packets.size());
    EXPECT_EQ(nx_format_damage(in.s, nullptr), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, CueWitness, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

} // namespace
