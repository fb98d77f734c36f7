// Blocks of a Cluster of unknown size whose Timestamp is all ones, made
// byte by byte and read through a pipe: they are held until the next
// Cluster's Timestamp judges it, then read at its time, the packets those
// of the disk read. Each held copy is freed as its packet is made, not
// kept with the others till the end.
#include <gtest/gtest.h>

#include <vector>

#include "libnxformat/matroska.h"
#include "libnxformat/matroskadec.h"
#include "tests/libnxformat/ebml_builder.h"
#include "tests/libnxformat/matroska_input.h"

namespace {

using namespace ebml;

// Two tracks of 16-bit mono PCM, then a Cluster of unknown size whose
// Timestamp is 255 (all ones in its byte), `blocks` blocks of one sample
// taking turns, 1 ms apart per track, then a Cluster with one block just
// after them (so that nothing contradicts the Timestamp).
Bytes held_file(int blocks)
{
    const Bytes pcm = audio(48000, 1, uint_el(MATROSKA_ID_AUDIOBITDEPTH, 16));
    const Bytes tracks = el(MATROSKA_ID_TRACKS, cat({track(1, MATROSKA_TRACK_TYPE_AUDIO, "A_PCM/INT/LIT", pcm),
                                                     track(2, MATROSKA_TRACK_TYPE_AUDIO, "A_PCM/INT/LIT", pcm)}));
    Bytes body = uint_el(MATROSKA_ID_CLUSTERTIMECODE, 0xFF);
    for (int i = 0; i < blocks; i++) {
        const Bytes b = simple_block(static_cast<uint64_t>(i % 2 + 1), static_cast<int16_t>(i / 2), 0x80,
                                     {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)});
        body.insert(body.end(), b.begin(), b.end());
    }
    return file(cat({info(), tracks, el_unknown(MATROSKA_ID_CLUSTER, body),
                     cluster(static_cast<uint64_t>(255 + blocks / 2 + 1), simple_block(1, 0, 0x80, {1, 2}))}));
}

TEST(MatroskaHeldBlocks, ReadAtTheirTimeAsFromDiskEachCopyFreedAsItsPacketIsMade)
{
    constexpr int kBlocks = 20000;
    const Bytes bytes = held_file(kBlocks);
    MkvInput disk(bytes, true);
    ASSERT_EQ(disk.ret, 0);
    int end = 0;
    const std::vector<MkvPacket> want = disk.packets(&end);
    ASSERT_EQ(want.size(), static_cast<size_t>(kBlocks) + 1);
    EXPECT_EQ(want[0].pts, 255);
    EXPECT_EQ(want[kBlocks - 1].pts, 255 + (kBlocks - 1) / 2);
    EXPECT_LE(disk.ctx()->held_read_bytes_peak, 4096);

    MkvInput pipe(bytes, false);
    ASSERT_EQ(pipe.ret, 0);
    const std::vector<MkvPacket> got = pipe.packets(&end);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].track, want[i].track);
        EXPECT_EQ(got[i].pts, want[i].pts);
        EXPECT_EQ(got[i].data, want[i].data);
    }
    // The blocks were held; once read, no more than one copy at a time
    // was kept beside its packet.
    EXPECT_GT(pipe.ctx()->held_read_bytes_peak, 0);
    EXPECT_LE(pipe.ctx()->held_read_bytes_peak, 4096);
}

} // namespace
