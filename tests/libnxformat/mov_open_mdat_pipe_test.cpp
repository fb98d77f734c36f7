// An MP4 whose last mdat has size 0 (it runs to the end of the input, as a
// live writer leaves its last one), read and sought through a pipe: what
// the scan for a fragment after it costs the byte reader, and where a seek
// past the last sample's start lands, beside the same file on disk.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "libnxformat/mov.h"
#include "libnxformat/seek.h"
#include "libnxformat/nxio.h"
#include "tests/libnxformat/mov_frag_builder.h"
#include "tests/libnxformat/mov_input.h"

namespace {

using namespace movbuild;

constexpr uint32_t kSampleSize = 4;
constexpr uint32_t kPerFragment = 8;

// The mdat that starts at `at` made to run to the end: its size 0.
void open_mdat_at(Bytes *file, size_t at)
{
    ASSERT_EQ(Bytes(file->begin() + at + 4, file->begin() + at + 8), Bytes({'m', 'd', 'a', 't'}));
    for (int i = 0; i < 4; i++)
        (*file)[at + i] = 0;
}

struct Shape {
    const char *name;
    bool fragmented;
};

// Two PCM tracks; fragmented: `fragments` fragments of kPerFragment samples
// a track, the last one's mdat of size 0; plain: one mdat after the moov,
// of size 0. Then `filler` zero bytes (no box in them).
Bytes open_mdat_file(bool fragmented, uint32_t fragments, size_t filler)
{
    Bytes file;
    if (fragmented) {
        file = pcm_movie(2, kSampleSize);
        for (uint32_t f = 0; f < fragments; f++) {
            Bytes data;
            for (uint32_t id = 1; id <= 2; id++)
                for (uint32_t n = 0; n < kPerFragment; n++)
                    put_pcm_sample(&data, id, f * kPerFragment + n, kSampleSize);
            const Bytes fragment = moof_then_mdat(
                [&](int32_t data_at) {
                    Bytes trafs;
                    for (uint32_t id = 1; id <= 2; id++) {
                        const int32_t at =
                            data_at + static_cast<int32_t>((id - 1) * kPerFragment * kSampleSize);
                        const Bytes t = cat({traf_from_moof(id, cat({tfdt(f * kPerFragment),
                                                                        trun_plain(kPerFragment, true, at)}))});
                        trafs.insert(trafs.end(), t.begin(), t.end());
                    }
                    return trafs;
                },
                data);
            const size_t moof_at = file.size();
            file.insert(file.end(), fragment.begin(), fragment.end());
            if (f + 1 == fragments)
                open_mdat_at(&file, moof_at + fragment.size() - data.size() - 8);
        }
    } else {
        file = pcm_track_after_track(2, fragments, kPerFragment);
        open_mdat_at(&file, file.size() - 2 * fragments * kPerFragment * 2 - 8);
    }
    file.insert(file.end(), filler, 0);
    return file;
}

// A 20 MB filler after the samples: through a pipe, the scan for a
// fragment after the mdat keeps the probe's hold only up to its cap, and
// costs the byte reader copies of a bounded share of the bytes it reads.
TEST(MovOpenMdatPipe, TheScanPastTheSamplesCostsTheBytesItReads)
{
    constexpr size_t kFiller = 20 << 20;
    for (const Shape shape : {Shape{"fragmented", true}, Shape{"plain", false}}) {
        SCOPED_TRACE(shape.name);
        const Bytes file = open_mdat_file(shape.fragmented, 4, kFiller);
        MovInput disk(file, true);
        ASSERT_EQ(disk.ret, 0);
        const size_t on_disk = read_packets(disk.s).size();
        MovInput in(file, false);
        ASSERT_EQ(in.ret, 0);
        int largest = 0, end = 0;
        NXPacket *pkt = nx_packet_create();
        size_t packets = 0;
        while ((end = kr_mov_read_packet(in.s, pkt)) >= 0) {
            packets++;
            largest = std::max(largest, in.s->pb->buffer_size);
            nx_packet_clear(pkt);
        }
        nx_packet_destroy(&pkt);
        largest = std::max(largest, in.s->pb->buffer_size);
        EXPECT_EQ(end, NXERROR_EOF);
        EXPECT_EQ(packets, on_disk);
        const NXIOContext *pb = in.s->pb;
        const int64_t cap = in.s->probesize + (1 << 20);
        EXPECT_EQ(krio_hold_start(pb), -1);
        EXPECT_LE(largest, cap + (1 << 17));
        // Each byte kept is moved a few times as the buffer doubles, and the
        // scan's look-back after the hold moves a few KiB a buffer.
        EXPECT_LE(pb->bytes_kept_moved, 3 * cap + static_cast<int64_t>(kFiller / 4))
            << pb->bytes_kept_moved;
        EXPECT_LE(pb->buffers_grown, 64 + static_cast<int>(kFiller / (16 << 10)));
    }
}

struct Landed {
    int ret;
    std::vector<Packet> packets;
};

Landed seek_and_read(const Bytes &file, bool seekable, int64_t ts, int flags)
{
    MovInput in(file, seekable);
    if (in.ret < 0)
        return {in.ret, {}};
    const int ret = kr_mov_read_seek(in.s, 0, ts, flags);
    return {ret, read_packets(in.s)};
}

// A seek past the last sample's start (or to it, or before) through a
// pipe gives the packets the same seek gives on the file.
TEST(MovOpenMdatPipe, ASeekPastTheLastSampleLandsAsOnTheFile)
{
    struct Case {
        const char *name;
        int64_t ts;
        int flags;
    };
    const int64_t last = 4 * kPerFragment - 1;
    const Case cases[] = {
        {"past the last sample's start", last + 1000, NXSEEK_FLAG_BACKWARD},
        {"far past it", INT64_MAX / 4, NXSEEK_FLAG_BACKWARD},
        {"on the last sample", last, NXSEEK_FLAG_BACKWARD},
        {"into the last fragment", last - 3, 0},
        {"into the first fragment", 2, NXSEEK_FLAG_BACKWARD},
    };
    for (const Shape shape : {Shape{"fragmented", true}, Shape{"plain", false}}) {
        for (size_t filler : {size_t{0}, size_t{100000}}) {
            const Bytes file = open_mdat_file(shape.fragmented, 4, filler);
            for (const Case &c : cases) {
                SCOPED_TRACE(std::string(shape.name) + ", " + c.name + ", filler " +
                             std::to_string(filler));
                const Landed disk = seek_and_read(file, true, c.ts, c.flags);
                const Landed pipe = seek_and_read(file, false, c.ts, c.flags);
                ASSERT_EQ(disk.ret, pipe.ret);
                ASSERT_EQ(disk.packets.size(), pipe.packets.size());
                ASSERT_FALSE(pipe.packets.empty());
                for (size_t i = 0; i < disk.packets.size(); i++) {
                    EXPECT_EQ(disk.packets[i].stream, pipe.packets[i].stream) << i;
                    EXPECT_EQ(disk.packets[i].dts, pipe.packets[i].dts) << i;
                    EXPECT_EQ(disk.packets[i].data, pipe.packets[i].data) << i;
                }
            }
        }
    }
}

} // namespace
