// The common VUI reader and the CABAC engine start.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "libnxcodec/cabac.h"
#include "libnxcodec/h2645_vui.h"
#include "libnxutil/error.h"
#include "tests/libnxcodec/bits_helpers.h"
#include "tests/support/log_capture.h"

namespace {

// Feeds hand-written bit strings to the common VUI reader and compares the fields it leaves, then
// checks the state a CABAC decoder starts from. VuiRun keeps its VUI between run() calls, so a
// test can see what a later VUI overwrites and what it leaves alone.
struct VuiRun {
    KRH2645VUI vui{};
    void run(const BitString &b)
    {
        PaddedBuffer buf(b.bytes());
        KRBitReader gb;
        // Takes a length in bits, so the reader ends where the string does, even inside a byte.
        kr_br_init(&gb, buf.data(), (int)b.size());
        kr_h2645_decode_common_vui(&gb, &vui, nullptr);
    }
};

BitString colour(int primaries, int transfer, int matrix)
{
    // No aspect ratio, no overscan, then a video signal: format 101 (5), full range, colour
    // description present.
    BitString b("0 0 1 101 1 1");
    b.append(primaries, 8);
    b.append(transfer, 8);
    b.append(matrix, 8);
    b.append(0, 1);
    return b;
}

TEST(H2645Vui, AspectRatio)
{
    VuiRun r;
    BitString b("1");
    // Index 14 stands for 4:3; 255 below means that width and height follow as 16-bit numbers.
    b.append(14, 8);
    b.append("0 0 0");
    r.run(b);
    EXPECT_EQ(r.vui.sar.num, 4);
    EXPECT_EQ(r.vui.sar.den, 3);

    BitString ext("1");
    ext.append(255, 8);
    ext.append(64, 16);
    ext.append(45, 16);
    ext.append("0 0 0");
    r.run(ext);
    EXPECT_EQ(r.vui.sar.num, 64);
    EXPECT_EQ(r.vui.sar.den, 45);

    LogCapture log;
    BitString unknown("1");
    unknown.append(17, 8);
    unknown.append("0 0 0");
    r.run(unknown);
    EXPECT_TRUE(log.contains("Unknown SAR index: 17.\n"));
    EXPECT_EQ(r.vui.sar.num, 64); // kept

    // Without an aspect ratio the old 64:45 is replaced by 0/1, unlike after an unknown index.
    r.run(BitString("0 0 0 0"));
    EXPECT_EQ(r.vui.sar.num, 0);
    EXPECT_EQ(r.vui.sar.den, 1);
    EXPECT_EQ(r.vui.chroma_location, 1);
}

TEST(H2645Vui, ReservedColourValuesReadAsUnspecified)
{
    struct Case {
        int in[3];
        int out[3];
    };
    // Zero is reserved for primaries and transfer but valid as a matrix, so it stays 0 there.
    const Case cases[] = {
        {{3, 3, 3}, {2, 2, 2}},
        {{0, 0, 0}, {2, 2, 0}},
        {{1, 1, 1}, {1, 1, 1}},
        {{200, 200, 200}, {2, 2, 2}},
        {{9, 16, 9}, {9, 16, 9}},
    };
    for (const Case &c : cases) {
        VuiRun r;
        r.run(colour(c.in[0], c.in[1], c.in[2]));
        EXPECT_EQ(r.vui.video_format, 5);
        EXPECT_EQ(r.vui.video_full_range_flag, 1);
        EXPECT_EQ(r.vui.colour_primaries, c.out[0]) << c.in[0];
        EXPECT_EQ(r.vui.transfer_characteristics, c.out[1]) << c.in[1];
        EXPECT_EQ(r.vui.matrix_coeffs, c.out[2]) << c.in[2];
    }
}

TEST(H2645Vui, ChromaLocation)
{
    for (int top : {0, 5, 6}) {
        VuiRun r;
        BitString b("0 0 0 1");
        b.append_ue(top);
        b.append_ue(1);
        r.run(b);
        // Types 0 to 5 are stored plus one; 6 is out of range and gives 0.
        EXPECT_EQ(r.vui.chroma_location, top <= 5 ? top + 1 : 0);
        EXPECT_EQ(r.vui.chroma_sample_loc_type_bottom_field, 1);
    }
}

TEST(Cabac, StartOnEvenAndOddAddresses)
{
    alignas(16) uint8_t data[16 + 64] = {};
    data[0] = 0x12;
    data[1] = 0x34;
    data[2] = 0x56;
    KRCabacDecoder c{};
    ASSERT_EQ(kr_init_cabac_decoder(&c, data, 16), 0);
    // An even address loads two bytes and sets a marker bit below them.
    EXPECT_EQ(c.low, (0x12 << 18) + (0x34 << 10) + (1 << 9));
    EXPECT_EQ(c.range, 0x1FEu);
    EXPECT_EQ(c.bytestream, data + 2);
    EXPECT_EQ(c.bytestream_end, data + 16);

    data[3] = 0x78;
    ASSERT_EQ(kr_init_cabac_decoder(&c, data + 1, 15), 0);
    // An odd address loads a third byte, which brings bytestream back to an even address.
    EXPECT_EQ(c.low, (0x34 << 18) + (0x56 << 10) + (0x78 << 2) + 2);
    EXPECT_EQ(c.bytestream, data + 4);
}

TEST(Cabac, FirstBitsAboveTheRangeAreInvalid)
{
    alignas(16) uint8_t data[64 + 8] = {0xff, 0xff};
    KRCabacDecoder c{};
    EXPECT_EQ(kr_init_cabac_decoder(&c, data, 8), NXERROR_INVALIDDATA);
    // The first nine bits are 511, above the range 0x1FE (510). low is filled in despite the
    // error: (255 << 18) + (255 << 10) + 512.
    EXPECT_EQ(c.low, 67108352);
}

TEST(Cabac, ShortDataIsNotReadBeyondItsEnd)
{
    // Exactly one byte on the heap: the address sanitizer sees any overread.
    for (int size : {0, 1}) {
        std::unique_ptr<uint8_t[]> one(new uint8_t[1]{0x40});
        KRCabacDecoder c{};
        EXPECT_EQ(kr_init_cabac_decoder(&c, one.get(), size), 0);
        // With size 0 the 0x40 is readable memory, so only this value shows that it was not used.
        EXPECT_EQ(c.low >> 18, size ? 0x40 : 0);
    }
}

} // namespace
