// Blocks of a Cluster read before its time is known, made byte by byte and
// read through a pipe and from disk: they are held until a Timestamp times
// them (the next Cluster's judging one of all ones, one that comes after
// them in their own Cluster, or the input's end letting one stand), then
// read at it, the packets those of the disk read. Each held copy is freed
// as its packet is made, and the packets are made as they are asked for,
// not all at once into the queue.
#include <gtest/gtest.h>

#include <vector>

#include "libnxcodec/packet.h"
#include "libnxformat/matroska.h"
#include "libnxformat/matroskadec.h"
#include "tests/libnxformat/ebml_builder.h"
#include "tests/libnxformat/matroska_input.h"

namespace {

using namespace ebml;

constexpr int kBlocks = 20000;

// `blocks` blocks of one sample, two tracks taking turns, 1 ms apart per
// track from `from` ms.
Bytes pcm_blocks(int blocks, int from = 0)
{
    Bytes out;
    for (int i = 0; i < blocks; i++) {
        const Bytes b = simple_block(static_cast<uint64_t>(i % 2 + 1), static_cast<int16_t>(from + i / 2), 0x80,
                                     {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)});
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

// Where the time of the held blocks comes from.
enum class Timed {
    kNextCluster, // a Timestamp of all ones that the next Cluster's leaves standing
    kInputEnd,    // the same, the input ending in its Cluster
    kLateInCluster, // the Cluster's Timestamp after its first blocks
};

// Two tracks of 16-bit mono PCM, then a Cluster holding
// kBlocks blocks before its Timestamp is known (255, all ones in its byte,
// or 1000 stated after them), and what comes after.
Bytes held_file(Timed timed)
{
    const Bytes pcm = audio(48000, 1, uint_el(MATROSKA_ID_AUDIOBITDEPTH, 16));
    const Bytes tracks = el(MATROSKA_ID_TRACKS, cat({track(1, MATROSKA_TRACK_TYPE_AUDIO, "A_PCM/INT/LIT", pcm),
                                                     track(2, MATROSKA_TRACK_TYPE_AUDIO, "A_PCM/INT/LIT", pcm)}));
    switch (timed) {
    case Timed::kNextCluster:
        // The next Cluster just after the blocks: nothing contradicts the
        // Timestamp.
        return file(cat({info(), tracks,
                         el_unknown(MATROSKA_ID_CLUSTER, cat({uint_el(MATROSKA_ID_CLUSTERTIMECODE, 0xFF),
                                                              pcm_blocks(kBlocks)})),
                         cluster(static_cast<uint64_t>(255 + kBlocks / 2 + 1), simple_block(1, 0, 0x80, {1, 2}))}));
    case Timed::kInputEnd:
        return file(cat({info(), tracks,
                         el(MATROSKA_ID_CLUSTER, cat({uint_el(MATROSKA_ID_CLUSTERTIMECODE, 0xFF),
                                                      pcm_blocks(kBlocks + 1)}))}));
    case Timed::kLateInCluster:
        // One block after the Timestamp, which must come after the held.
        return file(cat({info(), tracks,
                         el(MATROSKA_ID_CLUSTER, cat({pcm_blocks(kBlocks), uint_el(MATROSKA_ID_CLUSTERTIMECODE, 1000),
                                                      simple_block(1, kBlocks / 2, 0x80, {1, 2})}))}));
    }
    return {};
}

struct HeldCase {
    const char *name;
    Timed timed;
    int64_t time; // of the held blocks' Cluster
    int64_t last; // the time of the packet after them
};

class MatroskaHeldBlocks : public ::testing::TestWithParam<HeldCase> {};

TEST_P(MatroskaHeldBlocks, ReadAtTheirTimeAsFromDiskEachMadeAsItIsAskedFor)
{
    const HeldCase &c = GetParam();
    const Bytes bytes = held_file(c.timed);
    MkvInput disk(bytes, true);
    ASSERT_EQ(disk.ret, 0);
    int end = 0;
    const std::vector<MkvPacket> want = disk.packets(&end);
    EXPECT_EQ(end, NXERROR_EOF);
    ASSERT_EQ(want.size(), static_cast<size_t>(kBlocks) + 1);
    for (int i = 0; i < kBlocks; i++) {
        SCOPED_TRACE(i);
        ASSERT_EQ(want[static_cast<size_t>(i)].track, static_cast<uint64_t>(i % 2 + 1));
        ASSERT_EQ(want[static_cast<size_t>(i)].pts, c.time + i / 2);
    }
    EXPECT_EQ(want[kBlocks].pts, c.last);

    MkvInput pipe(bytes, false);
    ASSERT_EQ(pipe.ret, 0);
    const std::vector<MkvPacket> got = pipe.packets(&end);
    EXPECT_EQ(end, NXERROR_EOF);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].track, want[i].track);
        EXPECT_EQ(got[i].pts, want[i].pts);
        EXPECT_EQ(got[i].data, want[i].data);
    }
    // The blocks were held; once read, no more than one copy at a time
    // was kept beside its packet, and the queue held one block's packet.
    for (MkvInput *in : {&disk, &pipe}) {
        EXPECT_GT(in->ctx()->held_read_bytes_peak, 0);
        EXPECT_LE(in->ctx()->held_read_bytes_peak, 4096);
        EXPECT_LE(in->ctx()->queued_peak, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Timestamps, MatroskaHeldBlocks,
    ::testing::Values(HeldCase{"NextClusterLeavesAllOnesStanding", Timed::kNextCluster, 255, 255 + kBlocks / 2 + 1},
                      HeldCase{"InputEndsInTheCluster", Timed::kInputEnd, 255, 255 + kBlocks / 2},
                      HeldCase{"TimestampAfterTheBlocks", Timed::kLateInCluster, 1000, 1000 + kBlocks / 2}),
    [](const ::testing::TestParamInfo<HeldCase> &info) { return std::string(info.param.name); });

// A Cluster whose Timestamp of all ones is in doubt may hold no block: the
// next Cluster's Timestamp settles nothing, and its own block is read.
TEST(MatroskaHeldBlocksNone, ClusterInDoubtWithoutBlocksThenOneWithABlock)
{
    const Bytes pcm = audio(48000, 1, uint_el(MATROSKA_ID_AUDIOBITDEPTH, 16));
    const Bytes bytes =
        file(cat({info(), el(MATROSKA_ID_TRACKS, track(1, MATROSKA_TRACK_TYPE_AUDIO, "A_PCM/INT/LIT", pcm)),
                  el_unknown(MATROSKA_ID_CLUSTER, uint_el(MATROSKA_ID_CLUSTERTIMECODE, 0xFF)),
                  cluster(300, simple_block(1, 0, 0x80, {1, 2}))}));
    for (bool seekable : {true, false}) {
        SCOPED_TRACE(seekable);
        MkvInput in(bytes, seekable);
        ASSERT_EQ(in.ret, 0);
        int end = 0;
        const std::vector<MkvPacket> got = in.packets(&end);
        EXPECT_EQ(end, NXERROR_EOF);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].pts, 300);
        EXPECT_EQ(got[0].data, (std::vector<uint8_t>{1, 2}));
    }
}

// Many small Clusters, each with one block and a Timestamp of all ones
// that the next Cluster's leaves standing, beside their twin whose
// Timestamps are not in doubt: the same packets, and the held payloads of
// all the Clusters share buffers (one, where no packet is kept; filled on
// where all are) rather than one each.
TEST(MatroskaHeldBlocksCost, ClustersInDoubtShareThePayloadBuffers)
{
    constexpr int kClusters = 20000;
    const Bytes pcm = audio(48000, 1, uint_el(MATROSKA_ID_AUDIOBITDEPTH, 8));
    const Bytes tracks = el(MATROSKA_ID_TRACKS, track(1, MATROSKA_TRACK_TYPE_AUDIO, "A_PCM/INT/LIT", pcm));
    auto clusters = [&](uint64_t time) {
        Bytes out = cat({info(), tracks});
        for (int i = 0; i < kClusters; i++) {
            const Bytes c =
                cluster(time, simple_block(1, 0, 0x80, {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)}));
            out.insert(out.end(), c.begin(), c.end());
        }
        return file(out);
    };
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep);
        for (uint64_t time : {uint64_t{16}, uint64_t{0xFF}}) {
            SCOPED_TRACE(time);
            MkvInput in(clusters(time), false);
            ASSERT_EQ(in.ret, 0);
            std::vector<NXPacket *> kept;
            NXPacket *pkt = nx_packet_create();
            int n = 0;
            while (kr_matroska_read_packet(in.s, pkt) >= 0) {
                EXPECT_EQ(pkt->pts, static_cast<int64_t>(time));
                ASSERT_EQ(pkt->size, 2);
                EXPECT_EQ(pkt->data[0] | pkt->data[1] << 8, n & 0xFFFF);
                n++;
                if (keep) {
                    kept.push_back(pkt);
                    pkt = nx_packet_create();
                } else {
                    nx_packet_clear(pkt);
                }
            }
            nx_packet_destroy(&pkt);
            EXPECT_EQ(n, kClusters);
            // Kept packets still hold what they were given, each its own.
            for (size_t i = 0; i < kept.size(); i++) {
                EXPECT_EQ(kept[i]->data[0] | kept[i]->data[1] << 8, static_cast<int>(i & 0xFFFF));
                nx_packet_destroy(&kept[i]);
            }
            const int64_t bytes = kClusters * (2 + NX_INPUT_BUFFER_PADDING_SIZE);
            EXPECT_LE(in.ctx()->held_chunks, time == 0xFF ? (keep ? bytes / (1 << 20) + 1 : 1) : 0);
        }
    }
}

} // namespace
