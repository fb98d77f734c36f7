/*
 * Checks the bit writer by comparing its output with literal bytes, with a simple reference bit
 * string or with a second writer fed one bit at a time. The tests cover plain and signed fields,
 * Exp-Golomb codes, alignment, strings, bit copies, overflow and moving to another buffer. Fields
 * collect in a 64-bit word that reaches the buffer when full, so a test flushes before it compares
 * the written bytes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "libnxcodec/put_bits.h"
#include "libnxutil/error.h"
#include "tests/libnxcodec/bits_helpers.h"
#include "tests/support/log_capture.h"

namespace {

// Returns the bytes up to the write pointer; bits still pending in the word are absent until a
// flush.
std::vector<uint8_t> written(const KRBitWriter &pb)
{
    return std::vector<uint8_t>(pb.buf_start, pb.buf_ptr);
}

TEST(PutBits, FlushPadsTheLastByte)
{
    uint8_t buf[16] = {};
    KRBitWriter pb;
    kr_put_bits_init(&pb, buf, sizeof(buf));
    // 5 in three bits is 101, which zero padding on the right turns into 0xA0.
    kr_put_bits(&pb, 3, 5);
    EXPECT_EQ(put_bits_count(&pb), 3);
    EXPECT_EQ(kr_put_bits_flush(&pb), 0);
    EXPECT_EQ(written(pb), std::vector<uint8_t>({0xA0}));
    EXPECT_EQ(pb.bits_free, 64);
}

TEST(PutBits, FullWordIsStoredAtOnce)
{
    uint8_t buf[16] = {};
    KRBitWriter pb;
    kr_put_bits_init(&pb, buf, sizeof(buf));
    kr_put_bits(&pb, 32, 0x01234567);
    kr_put_bits(&pb, 32, 0x89ABCDEF);
    // The second field completes the word, so it is stored without a flush, most significant byte
    // first, and the writer has an empty word again.
    EXPECT_EQ(pb.bits_free, 64);
    EXPECT_EQ(pb.buf_ptr, buf + 8);
    EXPECT_EQ(NX_RB64(buf), 0x0123456789ABCDEFull);
    EXPECT_EQ(put_bits_count(&pb), 64);
    EXPECT_EQ(put_bits_left(&pb), 64);
    EXPECT_EQ(kr_put_bytes_left(&pb), 8);
}

// Random fields of every width, signed and unsigned, give the reference bits.
TEST(PutBits, RandomFieldsMatchReference)
{
    std::mt19937_64 rng(5);
    std::vector<uint8_t> buf(4096);
    KRBitWriter pb;
    kr_put_bits_init(&pb, buf.data(), (int)buf.size());
    BitString ref;
    // The last field can end at bit 30062 at most, inside the 32768 bits of the buffer.
    while (put_bits_count(&pb) < 30000) {
        if (rng() % 4 == 0) {
            int n = 1 + rng() % 32;
            // Shifting up and then arithmetically down keeps n random bits and extends their sign.
            // The width starts at 1 because a shift by 64 would be undefined; the unsigned branch
            // allows width 0 and so tests for it.
            int32_t s = (int32_t)((int64_t)(rng() << (64 - n)) >> (64 - n));
            kr_put_sbits(&pb, n, s);
            ref.append((uint32_t)s, n);
        } else {
            int n = rng() % 64;
            uint64_t v = n ? rng() >> (64 - n) : 0;
            kr_put_bits(&pb, n, v);
            ref.append(v, n);
        }
        ASSERT_EQ(put_bits_count(&pb), (int)ref.size());
    }
    ASSERT_EQ(kr_put_bits_flush(&pb), 0);
    EXPECT_EQ(written(pb), ref.bytes());
}

// The code of v takes 2 * floor(log2(v + 1)) + 1 bits: for 6, v + 1 = 7 has three bits, giving 5.
// The pairs 254 and 255 straddle a length step, and 4294967294 reaches the longest case here, 63
// bits.
TEST(PutBits, UnsignedExpGolomb)
{
    struct Case {
        uint32_t v;
        int len;
    };
    const Case cases[] = {{0, 1}, {1, 3}, {6, 5}, {254, 15}, {255, 17}, {256, 17},
                          {8190, 25}, {65535, 33}, {4294967294u, 63}};
    for (const Case &c : cases) {
        uint8_t buf[32] = {};
        KRBitWriter pb;
        kr_put_bits_init(&pb, buf, sizeof(buf));
        kr_put_ue_golomb(&pb, c.v);
        EXPECT_EQ(put_bits_count(&pb), c.len) << c.v;
        // The closing 1 bit marks where the code ends, so its trailing zeros can't be mistaken for
        // flush padding.
        kr_put_bits(&pb, 1, 1);
        kr_put_bits_flush(&pb);
        BitString ref;
        ref.append_ue(c.v);
        ref.append("1");
        EXPECT_EQ(written(pb), ref.bytes()) << c.v;
    }
}

TEST(PutBits, AlignAndString)
{
    uint8_t buf[16] = {};
    KRBitWriter pb;
    kr_put_bits_init(&pb, buf, sizeof(buf));
    kr_put_bits(&pb, 1, 1);
    kr_put_bits_align(&pb);
    EXPECT_EQ(put_bits_count(&pb), 8);
    // Aligning a writer that is already on a byte boundary must add nothing.
    kr_put_bits_align(&pb);
    EXPECT_EQ(put_bits_count(&pb), 8);
    // The last argument asks for a terminating zero byte: the first string gets one and the second
    // does not.
    kr_put_string(&pb, "AB", 1);
    kr_put_string(&pb, "AB", 0);
    kr_put_bits_flush(&pb);
    EXPECT_EQ(written(pb),
              std::vector<uint8_t>({0x80, 0x41, 0x42, 0x00, 0x41, 0x42}));
}

// Bit copies against single-bit writes: short, unit-wise and the aligned
// block-copy path, from aligned and unaligned writer positions.
TEST(PutBits, CopyBitsMatchesSingleBitWrites)
{
    std::mt19937 rng(3);
    std::vector<uint8_t> src(200);
    for (auto &b : src)
        b = (uint8_t)rng();
    for (int lead : {0, 3, 8, 24}) {
        // The lengths sit around the 16-bit and 256-bit marks. The longest, 1599, stops one bit
        // short of the 200-byte source, and with the largest lead it still fits the 256-byte
        // buffers.
        for (int length : {0, 1, 7, 15, 16, 17, 200, 255, 256, 300, 1000, 1599}) {
            std::vector<uint8_t> a(256), b(256);
            KRBitWriter pa, pb;
            kr_put_bits_init(&pa, a.data(), (int)a.size());
            kr_put_bits_init(&pb, b.data(), (int)b.size());
            kr_put_bits(&pa, lead, 0x5A5A5A & ((1u << lead) - 1));
            kr_put_bits(&pb, lead, 0x5A5A5A & ((1u << lead) - 1));
            kr_copy_bits(&pa, src.data(), length);
            // Source bits are taken from the most significant end of each byte.
            for (int i = 0; i < length; i++)
                kr_put_bits(&pb, 1, (src[i / 8] >> (7 - i % 8)) & 1);
            EXPECT_EQ(put_bits_count(&pa), lead + length);
            kr_put_bits_flush(&pa);
            kr_put_bits_flush(&pb);
            EXPECT_EQ(written(pa), written(pb)) << lead << " " << length;
        }
    }
}

// The tail is read from the source's last byte only when it fits in it.
TEST(PutBits, CopyBitsReadsNoMoreThanNeeded)
{
    std::vector<uint8_t> bytes = {0xF0, 0x0F, 0xC3};
    // A heap block of exactly three bytes lets a memory checker notice a read beyond the source.
    // 24 bits end on a byte boundary, so no tail is left to read.
    uint8_t *exact = new uint8_t[3];
    memcpy(exact, bytes.data(), 3);
    uint8_t buf[16] = {};
    KRBitWriter pb;
    kr_put_bits_init(&pb, buf, sizeof(buf));
    kr_copy_bits(&pb, exact, 24);
    kr_put_bits_flush(&pb);
    delete[] exact;
    EXPECT_EQ(written(pb), bytes);
}

TEST(PutBits, OverflowIsLoggedAndReported)
{
    uint8_t buf[8] = {};
    KRBitWriter pb;
    kr_put_bits_init(&pb, buf, sizeof(buf));
    LogCapture log;
    kr_put_bits(&pb, 32, 0xDEADBEEF);
    kr_put_bits(&pb, 32, 0x01020304);
    EXPECT_EQ(log.text(), "");
    // The first two fields filled all 8 bytes. These two complete another word that has no room:
    // it is dropped with one log entry, and the stored bytes stay intact.
    kr_put_bits(&pb, 32, 0x11111111);
    kr_put_bits(&pb, 32, 0x22222222);
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0].level, NX_LOG_ERROR);
    EXPECT_EQ(log.entries()[0].text, "Internal error, put_bits buffer too small\n");
    EXPECT_EQ(pb.buf_ptr, pb.buf_end);
    EXPECT_EQ(NX_RB64(buf), 0xDEADBEEF01020304ull);
    // Writing goes on; the loss is reported by the flush, and stays.
    kr_put_bits(&pb, 5, 3);
    EXPECT_EQ(kr_put_bits_flush(&pb), NXERROR(ENOSPC));
    EXPECT_EQ(pb.buf_ptr, pb.buf_end);
    EXPECT_EQ(kr_put_bits_flush(&pb), NXERROR(ENOSPC));
}

TEST(PutBits, RebaseAndSkipBytes)
{
    std::vector<uint8_t> small(8), big(64);
    KRBitWriter pb;
    kr_put_bits_init(&pb, small.data(), (int)small.size());
    kr_put_bits(&pb, 32, 0xCAFEBABE);
    kr_put_bits(&pb, 32, 0x12345678);
    kr_put_bits(&pb, 4, 0xF);
    EXPECT_LT(put_bits_left(&pb), 64);
    // Rebasing does not replace this copy: the caller moves the stored bytes. The four pending
    // bits live in the writer and come out after the switch, as the high half of the 0xF0 byte.
    memcpy(big.data(), small.data(), small.size());
    kr_put_bits_rebase(&pb, big.data(), (int)big.size());
    kr_put_bits(&pb, 60, 0x0123456789ABCDEull);
    kr_put_bits_flush(&pb);
    // Bytes may be placed directly at the write pointer only after a flush has emptied the pending
    // word; the skip then moves the pointer past them.
    std::memset(pb.buf_ptr, 0x77, 3);
    kr_put_bits_skip_bytes(&pb, 3);
    kr_put_bits(&pb, 8, 0x99);
    EXPECT_EQ(kr_put_bits_flush(&pb), 0);
    EXPECT_EQ(written(pb),
              std::vector<uint8_t>({0xCA, 0xFE, 0xBA, 0xBE, 0x12, 0x34, 0x56, 0x78,
                                    0xF0, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE,
                                    0x77, 0x77, 0x77, 0x99}));
}

} // namespace
