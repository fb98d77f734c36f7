// "vp9_superframe": invisible frames merged with the next visible one.
#include <gtest/gtest.h>

#include <vector>

#include "libnxcodec/bsf.h"
#include "libnxutil/error.h"
#include "tests/libnxcodec/bsf/bsf_helpers.h"
#include "tests/support/log_capture.h"

namespace {

// First bytes of frame headers: frame marker 2, profile 0, no existing
// frame shown, then frame type and show_frame.
constexpr uint8_t kInvisible = 0x80;
// The show_frame bit, value 2, is the sole difference from kInvisible: 0x82 is 10 0 0 0 0 1 0.
constexpr uint8_t kVisible = 0x82;
// Profile 3 has a reserved bit before show_existing_frame.
constexpr uint8_t kInvisibleProfile3 = 0xB0; // 10 1 1 0 0 0 0
// The reserved bit pushes show_frame down to value 1. Read at its profile 0 place, it would be 0
// in both 0xB0 and 0xB1.
constexpr uint8_t kVisibleProfile3 = 0xB1;   // 10 1 1 0 0 0 1
constexpr uint8_t kShowExisting = 0x88;      // 10 0 0 1

// size must be at least 1, since the first byte is overwritten. Different fills make swapped
// payloads show up in a byte comparison.
std::vector<uint8_t> frame(uint8_t first, size_t size, uint8_t fill)
{
    std::vector<uint8_t> f(size, fill);
    f[0] = first;
    return f;
}

// Owns one initialised filter and its output packet. Held frames live in bsf, so successive run()
// calls build on each other, while a new Filter starts empty.
struct Filter {
    NXBSFContext *bsf = nullptr;
    NXPacket *out = nx_packet_create();
    Filter()
    {
        EXPECT_EQ(nx_bsf_alloc(nx_bsf_find_by_name("vp9_superframe"), &bsf), 0);
        bsf->par_in->codec_id = NX_CODEC_ID_VP9;
        EXPECT_EQ(nx_bsf_init(bsf), 0);
    }
    ~Filter()
    {
        nx_packet_destroy(&out);
        nx_bsf_free(&bsf);
    }
    // Pushes one packet in and asks for one back, returning the first error from either step.
    // NXERROR(EAGAIN) means the frame was taken but no output is ready yet.
    int run(const std::vector<uint8_t> &bytes, int64_t pts = 0)
    {
        // Keeps the output of an earlier run from being mistaken for that of a failed one.
        nx_packet_clear(out);
        NXPacket *in = make_packet(bytes);
        in->pts = pts;
        int ret = nx_bsf_send_packet(bsf, in);
        if (ret >= 0)
            ret = nx_bsf_receive_packet(bsf, out);
        nx_packet_destroy(&in);
        return ret;
    }
};

TEST(Vp9Superframe, TwoInvisibleAndOneVisibleMakeOneSuperframe)
{
    Filter f;
    const auto a = frame(kInvisible, 10, 1), b = frame(kInvisible, 20, 2),
               c = frame(kVisible, 30, 3);
    EXPECT_EQ(f.run(a, 1), NXERROR(EAGAIN));
    EXPECT_EQ(f.run(b, 2), NXERROR(EAGAIN));
    ASSERT_EQ(f.run(c, 3), 0);

    std::vector<uint8_t> want = a;
    want.insert(want.end(), b.begin(), b.end());
    want.insert(want.end(), c.begin(), c.end());
    // 0xC2 is 110 00 010: marker, size width minus one, frame count minus one. Three one-byte
    // sizes therefore sit between two equal markers, 5 bytes after 60 bytes of frames.
    const std::vector<uint8_t> index = {0xC2, 10, 20, 30, 0xC2};
    want.insert(want.end(), index.begin(), index.end());
    EXPECT_EQ(packet_bytes(f.out), want);
    EXPECT_EQ(f.out->pts, 3) << "properties of the visible frame";

    // The cache is empty again: a visible frame passes through.
    ASSERT_EQ(f.run(c, 4), 0);
    EXPECT_EQ(packet_bytes(f.out), c);
}

TEST(Vp9Superframe, LargeFramesUseWiderSizeFields)
{
    Filter f;
    const auto small = frame(kInvisible, 100, 5);
    const auto big = frame(kVisible, 70000, 6);
    EXPECT_EQ(f.run(small), NXERROR(EAGAIN));
    ASSERT_EQ(f.run(big), 0);
    const std::vector<uint8_t> out = packet_bytes(f.out);
    ASSERT_EQ(out.size(), 100u + 70000u + 2 * 3 + 2);
    const std::vector<uint8_t> index(out.end() - 8, out.end());
    // 70000 is 0x011170, stored little-endian as 70 11 01. The 100 takes three bytes too, because
    // all sizes share one width. 0xD1 is 110 10 001: three-byte sizes, two frames.
    EXPECT_EQ(index, (std::vector<uint8_t>{0xD1, 100, 0, 0, 0x70, 0x11, 0x01, 0xD1}));
}

TEST(Vp9Superframe, SizeFieldWidthFollowsTheLargestFrame)
{
    // Sizes on both sides of the one-byte and two-byte limits; each extra size byte adds 8 to the
    // marker.
    struct Case {
        size_t largest;
        uint8_t marker; // for two frames
    } cases[] = {{255, 0xC1}, {256, 0xC9}, {65535, 0xC9}, {65536, 0xD1}};
    for (const Case &c : cases) {
        Filter f;
        EXPECT_EQ(f.run(frame(kInvisible, 4, 0)), NXERROR(EAGAIN));
        ASSERT_EQ(f.run(frame(kVisible, c.largest, 0)), 0);
        EXPECT_EQ(f.out->data[f.out->size - 1], c.marker) << c.largest;
    }
}

TEST(Vp9Superframe, HeaderBitsDecideVisibility)
{
    Filter f;
    EXPECT_EQ(f.run({kInvisibleProfile3, 0}), NXERROR(EAGAIN));
    ASSERT_EQ(f.run({kVisibleProfile3, 0}), 0);
    EXPECT_EQ(f.out->size, 2 + 2 + 4);
    // A shown existing frame is visible.
    ASSERT_EQ(f.run({kShowExisting}), 0);
    EXPECT_EQ(packet_bytes(f.out), std::vector<uint8_t>{kShowExisting});
}

TEST(Vp9Superframe, EighthInvisibleFrameIsTooMany)
{
    Filter f;
    // Seven held frames fill the cache. The refused eighth does not empty it, as the visible frame
    // below is refused as well.
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(f.run(frame(kInvisible, 3, 0)), NXERROR(EAGAIN));
    LogCapture log;
    EXPECT_EQ(f.run(frame(kInvisible, 3, 0)), NXERROR_INVALIDDATA);
    EXPECT_EQ(log.text(), "Too many invisible frames\n");
    log.clear();
    // A visible one cannot join a full cache either.
    EXPECT_EQ(f.run(frame(kVisible, 3, 0)), NXERROR_INVALIDDATA);
    // Flush drops the cache.
    nx_bsf_flush(f.bsf);
    ASSERT_EQ(f.run(frame(kVisible, 3, 0)), 0);
    EXPECT_EQ(f.out->size, 3);
}

TEST(Vp9Superframe, ExistingSuperframesPassOrConflict)
{
    const std::vector<uint8_t> super = {kInvisible, 1, kVisible, 2, 0xC1, 2, 2, 0xC1};
    {
        Filter f;
        ASSERT_EQ(f.run(super), 0);
        EXPECT_EQ(packet_bytes(f.out), super);
    }
    {
        Filter f;
        EXPECT_EQ(f.run(frame(kInvisible, 3, 0)), NXERROR(EAGAIN));
        LogCapture log;
        EXPECT_EQ(f.run(super), NXERROR(ENOSYS));
        EXPECT_EQ(NXERROR(ENOSYS), -38);
        EXPECT_EQ(log.text(), "Mixing of superframe syntax and naked VP9 frames not supported\n");
        EXPECT_EQ(f.out->data, nullptr);
    }
    {
        // A marker-like last byte without its twin is no index.
        Filter f;
        EXPECT_EQ(f.run(frame(kInvisible, 3, 0)), NXERROR(EAGAIN));
        // 0xC1 would announce an index of 2 + 2 * 1 = 4 bytes, more than this whole packet, so the
        // packet is merged as a plain frame.
        ASSERT_EQ(f.run({kVisible, 0xC1}), 0);
        EXPECT_EQ(f.out->size, 3 + 2 + 4);
    }
}

// A packet without payload passes with its side data while nothing is held, but fails once a frame
// waits. That error comes from receive, since send still accepts the packet.
TEST(Vp9Superframe, SideDataOnlyPacket)
{
    Filter f;
    NXPacket *in = nx_packet_create();
    ASSERT_NE(nx_packet_side_data_new(in, NX_PKT_DATA_SKIP_SAMPLES, 10), nullptr);
    ASSERT_EQ(nx_bsf_send_packet(f.bsf, in), 0);
    ASSERT_EQ(nx_bsf_receive_packet(f.bsf, f.out), 0);
    EXPECT_EQ(f.out->size, 0);
    EXPECT_EQ(f.out->side_data_elems, 1);
    nx_packet_clear(f.out);

    EXPECT_EQ(f.run(frame(kInvisible, 3, 0)), NXERROR(EAGAIN));
    ASSERT_NE(nx_packet_side_data_new(in, NX_PKT_DATA_SKIP_SAMPLES, 10), nullptr);
    ASSERT_EQ(nx_bsf_send_packet(f.bsf, in), 0);
    EXPECT_EQ(nx_bsf_receive_packet(f.bsf, f.out), NXERROR_INVALIDDATA);
    nx_packet_destroy(&in);
}

} // namespace
