// NAL unit splitting and RBSP extraction.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "libnxcodec/codec_id.h"
#include "libnxcodec/h2645_parse.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "tests/libnxcodec/bits_helpers.h"
#include "tests/support/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Checks how a byte stream is cut into NAL units, how escape bytes are taken out of them, and
// which units are dropped, warned about or refused. Split holds one packet and a padded copy of
// its input: run() splits into the packet, and the tests then read pkt or copy a unit out with
// data(). The packet carries over from one run() to the next, and some tests depend on that. The
// last test does without Split and compares the extractor with a byte-by-byte model on random
// units.
struct Split {
    KRH2645Packet pkt{};
    ~Split() { kr_h2645_packet_uninit(&pkt); }
    int run(const Bytes &in, int flags = 0, int nal_length_size = 0,
            int codec = NX_CODEC_ID_H264)
    {
        // Kept in a member, since a unit left in place points into its input, which must outlive
        // this call.
        buf = std::make_unique<PaddedBuffer>(in);
        return kr_h2645_packet_split(&pkt, buf->data(), buf->size(), nullptr, nal_length_size,
                                     codec, flags);
    }
    Bytes data(int i) const { return Bytes(pkt.nals[i].data, pkt.nals[i].data + pkt.nals[i].size); }
    std::unique_ptr<PaddedBuffer> buf;
};

TEST(H2645Split, AnnexBGivesTwoUnitsAndDropsTrailingZerosFromTheBitLength)
{
    Split s;
    LogCapture log;
    ASSERT_EQ(s.run({0, 0, 0, 1, 0x67, 0x42, 0x80, 0, 0, 0, 1, 0x68, 0xce, 0x30}), 0);
    ASSERT_EQ(s.pkt.nal_count, 2);
    // The zero ahead of 00 00 01 stays in the unit's bytes; only size_bits leaves it out.
    EXPECT_EQ(s.data(0), (Bytes{0x67, 0x42, 0x80, 0}));
    EXPECT_EQ(s.pkt.nals[0].size_bits, 16); // up to the stop bit of 0x80
    EXPECT_EQ(s.pkt.nals[0].type, 7);
    EXPECT_EQ(s.pkt.nals[0].ref_idc, 3);
    EXPECT_EQ(s.data(1), (Bytes{0x68, 0xce, 0x30}));
    // 0x30 is 0011 0000, so three payload bits stand before its stop bit: 16 + 3 = 19.
    EXPECT_EQ(s.pkt.nals[1].size_bits, 19);
    EXPECT_EQ(s.pkt.nals[1].type, 8);
    // The reader starts after the header byte.
    EXPECT_EQ(kr_br_count(&s.pkt.nals[1].gb), 8);
    EXPECT_TRUE(log.contains("nal_unit_type: 7(SPS), nal_ref_idc: 3"));
}

TEST(H2645Split, EscapeIsRemovedAndItsPositionKept)
{
    Split s;
    ASSERT_EQ(s.run({0, 0, 1, 0x65, 0x11, 0, 0, 3, 1, 0x22, 0, 0, 3, 0, 0x80}), 0);
    ASSERT_EQ(s.pkt.nal_count, 1);
    EXPECT_EQ(s.data(0), (Bytes{0x65, 0x11, 0, 0, 1, 0x22, 0, 0, 0, 0x80}));
    ASSERT_EQ(s.pkt.nals[0].skipped_count, 2);
    // Positions index the unescaped data and name the second zero before each dropped 03: the
    // pairs lie at 2, 3 and 6, 7.
    EXPECT_EQ(s.pkt.nals[0].skipped_pos[0], 3);
    EXPECT_EQ(s.pkt.nals[0].skipped_pos[1], 7);
    // Counts input bytes: the 10 kept and the 2 dropped.
    EXPECT_EQ(s.pkt.nals[0].raw_size, 12);
    // 64 zero bytes follow the unescaped data.
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(s.pkt.nals[0].data[s.pkt.nals[0].size + i], 0);
}

TEST(H2645Split, ZeroZeroTwoEndsTheUnit)
{
    Split s;
    // The 02 closes the unit without opening another, so 0x33 and 0x44 land in no unit.
    ASSERT_EQ(s.run({0, 0, 1, 0x65, 0x11, 0, 0, 3, 1, 0x22, 0, 0, 2, 0x33, 0x44}), 0);
    ASSERT_EQ(s.pkt.nal_count, 1);
    EXPECT_EQ(s.data(0), (Bytes{0x65, 0x11, 0, 0, 1, 0x22}));
}

TEST(H2645Split, NoStartCodeIsAnError)
{
    Split s;
    LogCapture log;
    EXPECT_EQ(s.run({0x12, 0x34, 0x56, 0x78, 0x9a}), NXERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains("No start code is found.\n"));
    // With one unit found first, trailing garbage is ignored.
    EXPECT_EQ(s.run({0, 0, 1, 0x09, 0x10, 0, 0, 0, 0}), 0);
    EXPECT_EQ(s.pkt.nal_count, 1);
}

TEST(H2645Split, AllZeroUnitIsDropped)
{
    Split s;
    ASSERT_EQ(s.run({0, 0, 1, 0, 0, 0, 0, 0, 1, 0x09, 0xf0}), 0);
    ASSERT_EQ(s.pkt.nal_count, 1);
    EXPECT_EQ(s.pkt.nals[0].type, 9);
}

TEST(H2645Split, LengthPrefixed)
{
    Split s;
    ASSERT_EQ(s.run({0, 0, 0, 2, 0x09, 0xf0, 0, 0, 0, 3, 0x65, 0x88, 0x80},
                    KR_H2645_FLAG_IS_NALFF, 4),
              0);
    ASSERT_EQ(s.pkt.nal_count, 2);
    EXPECT_EQ(s.pkt.nals[1].type, 5);
    EXPECT_EQ(s.pkt.nals[1].size_bits, 16);

    struct Bad {
        Bytes in;
        const char *message; // null: no message
    };
    // Six bytes less the 4-byte prefix leave 2, the limit in both messages. 0x80000001 read as a
    // signed int is -2147483647.
    const Bad bad[] = {
        {{0, 0, 0, 9, 0x65, 0x88}, "Invalid NAL unit size (9 > 2).\n"},
        {{0x80, 0, 0, 1, 0x65, 0x88}, "Invalid NAL unit size (-2147483647 > 2).\n"},
        {{0, 0, 0, 2, 0x09, 0xf0, 0, 0, 0, 1}, nullptr}, // exactly the prefix left
    };
    for (const Bad &b : bad) {
        LogCapture log;
        EXPECT_EQ(s.run(b.in, KR_H2645_FLAG_IS_NALFF, 4), NXERROR_INVALIDDATA);
        if (b.message)
            EXPECT_TRUE(log.contains(b.message)) << log.text();
        else
            EXPECT_FALSE(log.contains("Invalid NAL unit size")) << log.text();
    }
}

// Empty length-prefixed units are skipped, with one warning per stream (a
// muxer may put one into every sample).
TEST(H2645Split, EmptyLengthPrefixedUnitsAreSkippedWarningOnce)
{
    Split s;
    // Empty units stand first, in the middle and last. The last one leaves exactly a prefix, which
    // is no error when the length is 0.
    const Bytes in = {0, 0, 0, 0, 0, 0, 0, 2, 0x09, 0xf0, 0, 0, 0, 0,
                      0, 0, 0, 3, 0x65, 0x88, 0x80, 0, 0, 0, 0};
    // Both rounds share the packet but each has a fresh log, so a warning repeated in round 1
    // would be seen.
    for (int round = 0; round < 2; round++) {
        LogCapture log;
        ASSERT_EQ(s.run(in, KR_H2645_FLAG_IS_NALFF, 4), 0);
        ASSERT_EQ(s.pkt.nal_count, 2);
        EXPECT_EQ(s.pkt.nals[0].type, 9);
        EXPECT_EQ(s.pkt.nals[1].type, 5);
        EXPECT_EQ(log.contains("Invalid NAL unit size (0 > "), round == 0) << log.text();
    }
}

TEST(H2645Split, ForbiddenBitSkipsTheUnitWithAWarning)
{
    Split s;
    LogCapture log;
    // 0xe5 is 0x65 with the top bit, the forbidden one, set. The split still returns 0 and goes on
    // to the next unit.
    ASSERT_EQ(s.run({0, 0, 1, 0xe5, 0x88, 0, 0, 1, 0x09, 0xf0}), 0);
    ASSERT_EQ(s.pkt.nal_count, 1);
    EXPECT_EQ(s.pkt.nals[0].type, 9);
    EXPECT_TRUE(log.contains("Skipping NALU"));
}

TEST(H2645Split, HevcLayer63IsDroppedSilently)
{
    Split s;
    LogCapture log;
    // type 1, layer 63, tid 1; then type 1, layer 0.
    ASSERT_EQ(s.run({0, 0, 1, 0x03, 0xf9, 0xaa, 0, 0, 1, 0x02, 0x01, 0xaa}, 0, 0,
                    NX_CODEC_ID_HEVC),
              0);
    ASSERT_EQ(s.pkt.nal_count, 1);
    EXPECT_EQ(s.pkt.nals[0].nuh_layer_id, 0);
    // The header codes this value plus one: the low three bits of 0x01 are 1.
    EXPECT_EQ(s.pkt.nals[0].temporal_id, 0);
    EXPECT_FALSE(log.contains("Skipping"));
}

TEST(H2645Split, PacketIsReusedAcrossSplits)
{
    Split s;
    ASSERT_EQ(s.run({0, 0, 1, 0x09, 0xf0, 0, 0, 1, 0x09, 0xf0, 0, 0, 1, 0x09, 0xf0}), 0);
    EXPECT_EQ(s.pkt.nal_count, 3);
    const int allocated = s.pkt.nals_allocated;
    ASSERT_EQ(s.run({0, 0, 1, 0x06, 0x05, 0x80}), 0);
    EXPECT_EQ(s.pkt.nal_count, 1);
    // The array keeps its size for later splits, so nal_count, not nals_allocated, tells how many
    // entries belong to the current one.
    EXPECT_EQ(s.pkt.nals_allocated, allocated);
    EXPECT_EQ(s.pkt.nals[0].type, 6);
}

// What unescaping one unit gives, position by position: 00 00 03 drops the
// 03, 00 00 01 or 00 00 02 ends the unit there.
struct Unescaped {
    Bytes data;
    std::vector<int> skipped;
    int raw_size;
    // The first 00 00 0x with x <= 3 is a start code, or there is none: the
    // unit may then be left in place with small padding.
    bool plain;
};

// The first pass only settles plain, the second copies. For 11 00 00 03 01 the result is 11 00 00
// 01, skipped {2}, raw_size 5 and plain false.
Unescaped unescape_bytewise(const Bytes &in)
{
    Unescaped u{{}, {}, static_cast<int>(in.size()), true};
    const int n = static_cast<int>(in.size());
    int si = 0;
    for (; si + 2 < n; si++) {
        if (in[si] || in[si + 1] || in[si + 2] > 3)
            continue;
        // 00 00 00 ends the search too and gives false, although nothing is escaped at that spot.
        u.plain = in[si + 2] == 1 || in[si + 2] == 2;
        break;
    }
    si = 0;
    while (si + 2 < n) {
        if (!in[si] && !in[si + 1] && (in[si + 2] == 1 || in[si + 2] == 2)) {
            u.raw_size = si;
            return u;
        }
        if (!in[si] && !in[si + 1] && in[si + 2] == 3) {
            u.data.insert(u.data.end(), {0, 0});
            u.skipped.push_back(static_cast<int>(u.data.size()) - 1);
            // Stepping over all three bytes keeps these zeros from pairing with what follows: the
            // 01 in 00 00 03 01 is data, not a start code.
            si += 3;
            continue;
        }
        u.data.push_back(in[si++]);
    }
    // The last one or two bytes cannot hold a pattern and are copied as they are.
    u.data.insert(u.data.end(), in.begin() + si, in.end());
    return u;
}

// Units with zeros, escapes and start codes at every offset, in runs long
// enough for the word-wise skip over bytes without zeros to matter.
TEST(H2645Extract, MatchesBytewiseUnescaping)
{
    // The fixed seed makes a failing round repeatable.
    std::mt19937 rng(59);
    for (int round = 0; round < 20000; round++) {
        const int len = static_cast<int>(rng() % 90);
        const int zero_odds = 2 + static_cast<int>(rng() % 40);
        Bytes in(len);
        for (uint8_t &b : in) {
            const unsigned r = rng();
            b = r % zero_odds == 0 ? 0 : r % 7 == 0 ? (r >> 8) % 4 : 4 + (r >> 8) % 252;
        }
        const Unescaped want = unescape_bytewise(in);
        const int small_padding = round & 1;
        PaddedBuffer src(in);
        // Filled with 0xEE so that padding the extractor does not zero is noticed.
        std::vector<uint8_t> store(static_cast<size_t>(len) + 64 + 64, 0xEE);
        KRH2645Packet pkt{};
        pkt.rbsp_buffer = store.data();
        pkt.rbsp_capacity = static_cast<int>(store.size());
        KRH2645NAL nal{};
        // Room for a single position, which a unit with two escapes outgrows. The array may move
        // then, so the test frees nal.skipped_pos as it stands after the call.
        nal.skipped_capacity = 1;
        nal.skipped_pos = static_cast<int *>(nx_malloc(sizeof(int)));
        ASSERT_NE(nal.skipped_pos, nullptr);
        const int consumed = kr_h2645_extract_rbsp(src.data(), len, &pkt, &nal, small_padding);
        ASSERT_EQ(consumed, want.raw_size) << "round " << round;
        EXPECT_EQ(nal.raw_size, want.raw_size) << "round " << round;
        ASSERT_EQ(Bytes(nal.data, nal.data + nal.size), want.data) << "round " << round;
        // Odd rounds permit small padding: a plain unit must then be the source itself, not a
        // copy. In the other cases the positions and the 64 zero bytes are checked.
        if (small_padding && want.plain) {
            EXPECT_EQ(nal.data, src.data()) << "round " << round;
        } else {
            EXPECT_EQ(std::vector<int>(nal.skipped_pos, nal.skipped_pos + nal.skipped_count),
                      want.skipped)
                << "round " << round;
            for (int k = 0; k < 64; k++)
                ASSERT_EQ(nal.data[nal.size + k], 0) << "round " << round;
        }
        nx_free(nal.skipped_pos);
    }
}

} // namespace
