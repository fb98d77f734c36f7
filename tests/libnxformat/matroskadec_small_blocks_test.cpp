// Blocks of a few bytes, many tracks taking turns, read from disk and
// through a pipe: each packet gets its own payload, whole, as a block of
// any size does; the buffers of such blocks come back to the reader as the
// packets are dropped, so that reading costs as many buffers as packets are
// held at once, not one per block.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "libnxcodec/packet.h"
#include "libnxformat/matroska.h"
#include "libnxformat/matroskadec.h"
#include "tests/libnxformat/ebml_builder.h"
#include "tests/libnxformat/matroska_input.h"

namespace {

using namespace ebml;

void append(Bytes &to, const Bytes &more)
{
    to.insert(to.end(), more.begin(), more.end());
}

constexpr int kTracks = 7;
constexpr int kClusters = 600;

// The payload of the block of track t in Cluster c: `bytes` bytes that
// name both.
std::vector<uint8_t> payload(int t, int c, size_t bytes)
{
    std::vector<uint8_t> p(bytes);
    for (size_t i = 0; i < bytes; i++)
        p[i] = static_cast<uint8_t>(t * 31 + c * 7 + static_cast<int>(i));
    return p;
}

// kTracks tracks of 8-bit mono PCM, then kClusters Clusters of 1 ms, each
// with a block of `bytes` bytes of every track.
Bytes blocks_file(size_t bytes)
{
    const Bytes pcm = audio(48000, 1, uint_el(MATROSKA_ID_AUDIOBITDEPTH, 8));
    Bytes tracks;
    for (int t = 1; t <= kTracks; t++)
        append(tracks, track(static_cast<uint64_t>(t), MATROSKA_TRACK_TYPE_AUDIO, "A_PCM/INT/LIT", pcm));
    Bytes out = cat({info(), el(MATROSKA_ID_TRACKS, tracks)});
    for (int c = 0; c < kClusters; c++) {
        Bytes blocks;
        for (int t = 1; t <= kTracks; t++)
            append(blocks, simple_block(static_cast<uint64_t>(t), 0, 0x80, payload(t, c, bytes)));
        append(out, cluster(static_cast<uint64_t>(c), blocks));
    }
    return file(out);
}

struct SmallCase {
    const char *name;
    size_t bytes;  // of a block's payload
    bool pooled;   // small enough for the reader's pool of block buffers
};

class MatroskaSmallBlocks : public ::testing::TestWithParam<std::tuple<SmallCase, bool, bool>> {};

// Packets dropped as they come or all kept: every payload is its block's,
// and the pool made a buffer for each packet held at once, not one a block.
TEST_P(MatroskaSmallBlocks, EveryPacketItsPayloadAndBuffersAsManyAsHeld)
{
    const auto &[c, seekable, keep] = GetParam();
    MkvInput in(blocks_file(c.bytes), seekable);
    ASSERT_EQ(in.ret, 0);
    std::vector<NXPacket *> kept;
    NXPacket *pkt = nx_packet_create();
    std::vector<int> seen(kTracks + 1);
    int n = 0;
    while (kr_matroska_read_packet(in.s, pkt) >= 0) {
        const int t = static_cast<int>(in.track_num(pkt->stream_index));
        ASSERT_GE(t, 1);
        ASSERT_LE(t, kTracks);
        const std::vector<uint8_t> want = payload(t, seen[t]++, c.bytes);
        ASSERT_EQ(pkt->size, static_cast<int>(c.bytes)) << n;
        ASSERT_EQ(memcmp(pkt->data, want.data(), c.bytes), 0) << "packet " << n;
        // The padding past the payload is zeroed, whatever the buffer held.
        for (int i = 0; i < NX_INPUT_BUFFER_PADDING_SIZE; i++)
            ASSERT_EQ(pkt->data[pkt->size + i], 0) << "packet " << n;
        n++;
        if (keep) {
            kept.push_back(pkt);
            pkt = nx_packet_create();
        } else {
            nx_packet_clear(pkt);
        }
    }
    nx_packet_destroy(&pkt);
    EXPECT_EQ(n, kTracks * kClusters);
    for (int t = 1; t <= kTracks; t++)
        EXPECT_EQ(seen[t], kClusters) << "track " << t;
    // Kept packets still hold their own payloads.
    std::vector<int> again(kTracks + 1);
    for (size_t i = 0; i < kept.size(); i++) {
        const int t = static_cast<int>(in.track_num(kept[i]->stream_index));
        const std::vector<uint8_t> want = payload(t, again[t]++, c.bytes);
        EXPECT_EQ(memcmp(kept[i]->data, want.data(), c.bytes), 0) << "kept " << i;
        nx_packet_destroy(&kept[i]);
    }
    const int64_t made = in.ctx()->small_block_buffers;
    if (!c.pooled)
        EXPECT_EQ(made, 0);
    else if (keep) {
        // One each, but for those the opening read and gave back.
        EXPECT_LE(made, n);
        EXPECT_GE(made, n - kTracks);
    }
    else
        EXPECT_LE(made, 4);  // the few a read has in hand at once
}

// A SimpleBlock of these tracks: the track number (one byte), the time
// (two) and the flags before the payload, all of it read as one.
constexpr size_t kBlockHead = 4;
constexpr size_t kPooledMost = KR_MATROSKA_SMALL_BLOCK - NX_INPUT_BUFFER_PADDING_SIZE - kBlockHead;

const SmallCase kCases[] = {
    {"OneByte", 1, true},
    {"AtThePoolsSize", kPooledMost, true},
    {"PastThePoolsSize", kPooledMost + 1, false},
    {"Sizable", 1000, false},
};

INSTANTIATE_TEST_SUITE_P(Rows, MatroskaSmallBlocks,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Bool(), ::testing::Bool()),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "Disk" : "Pipe") +
                                    (std::get<2>(info.param) ? "Kept" : "Dropped");
                         });

} // namespace
