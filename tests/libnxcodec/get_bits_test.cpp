/*
 * Checks the bit reader against values worked out by hand and against BitString, a plain reference
 * model of the same bits. Much of it concerns the end of the data: the position may run at most
 * eight bits past the last real bit, and the random tests mirror that clamp to stay in step with
 * the reader. Other tests cover size limits at init, skipping and aligning, Exp-Golomb codes up to
 * their longest forms, and unary runs. Random streams use fixed seeds, so a failure can be
 * repeated.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "libnxcodec/get_bits.h"
#include "libnxutil/error.h"
#include "tests/libnxcodec/bits_helpers.h"

namespace {

// Keeps the bytes alive next to the reader that points into them, so a copy of br is usable only
// as long as its Reader exists.
struct Reader {
    explicit Reader(const BitString &bits) : buf(bits.bytes())
    {
        EXPECT_EQ(kr_br_init(&br, buf.data(), (int)bits.size()), 0);
    }
    PaddedBuffer buf;
    KRBitReader br;
};

TEST(GetBits, ReadsClampEightBitsPastTheEnd)
{
    PaddedBuffer buf({0xA5});
    KRBitReader br;
    ASSERT_EQ(kr_br_init8(&br, buf.data(), 1), 0);
    // 0xA5 is 10100101: the first three bits, 101, are 5, and the remaining five, 00101, are 5 as
    // well.
    EXPECT_EQ(kr_br_read(&br, 3), 5u);
    EXPECT_EQ(kr_br_read(&br, 5), 5u);
    EXPECT_EQ(kr_br_left(&br), 0);
    EXPECT_EQ(kr_br_read(&br, 4), 0u);
    EXPECT_EQ(kr_br_count(&br), 12);
    EXPECT_EQ(kr_br_left(&br), -4);
    // From 12 this would reach 37, but the position stops at 8 + 8 = 16.
    kr_br_read(&br, 25);
    EXPECT_EQ(kr_br_count(&br), 16);
    EXPECT_EQ(kr_br_left(&br), -8);
    // At the limit, reads and skips of any width leave the position where it is.
    kr_br_read1(&br);
    kr_br_read_long(&br, 32);
    kr_br_skip(&br, 1000);
    kr_br_skip_long(&br, 1 << 30);
    EXPECT_EQ(kr_br_count(&br), 16);
}

TEST(GetBits, InitRejectsBadSizes)
{
    static const uint8_t data[NX_INPUT_BUFFER_PADDING_SIZE] = {0xff};
    struct Case {
        const uint8_t *data;
        int bits;
        int ret;
    };
    // The largest accepted size is 2147483134 bits; one more is refused. For the accepted sizes
    // only init runs, since the array behind them is far smaller than they claim.
    const Case cases[] = {
        {data, -1, NXERROR_INVALIDDATA},
        {data, 2147483135, NXERROR_INVALIDDATA},
        {data, INT32_MAX, NXERROR_INVALIDDATA},
        {nullptr, 8, NXERROR_INVALIDDATA},
        {data, 2147483134, 0},
        {data, 0, 0},
    };
    for (const Case &c : cases) {
        KRBitReader br;
        EXPECT_EQ(kr_br_init(&br, c.data, c.bits), c.ret) << c.bits;
        if (c.ret < 0) {
            // A refused init still leaves a usable empty reader, with no data bits and the usual
            // eight bits of overrun.
            EXPECT_EQ(br.bit_size, 0);
            EXPECT_EQ(br.bit_limit, 8);
            EXPECT_EQ(br.bit_pos, 0u);
            // A failed reader reads harmless zeros.
            EXPECT_EQ(kr_br_read(&br, 25), 0u);
        } else {
            EXPECT_EQ(br.bit_size, c.bits);
            EXPECT_EQ(br.bit_limit, c.bits + 8);
        }
    }
    KRBitReader br;
    // The byte form is bounded by the same bit limit.
    EXPECT_EQ(kr_br_init8(&br, data, 268435391), 0);
    // 268435391 bytes are 2147483128 bits, just under the limit. One byte more makes 2147483136,
    // which is over it.
    EXPECT_EQ(br.bit_size, 268435391 * 8);
    EXPECT_EQ(kr_br_init8(&br, data, 268435392), NXERROR_INVALIDDATA);
    // This many bytes is exactly 2^31 bits, which no longer fits an int, so the size has to be
    // checked before it is multiplied.
    EXPECT_EQ(kr_br_init8(&br, data, 268435456), NXERROR_INVALIDDATA);
    EXPECT_EQ(kr_br_init8(&br, data, -1), NXERROR_INVALIDDATA);
}

// Every fixed-field read against the reference bit string, at random widths
// and offsets, running off the end into the clamped region.
TEST(GetBits, FixedReadsMatchReference)
{
    std::mt19937 rng(1234);
    BitString bits;
    for (int i = 0; i < 400; i++)
        bits.append(rng() & 0xff, 8);
    Reader r(bits);
    KRBitReader &br = r.br;
    size_t pos = 0;
    // Stops only when the position has reached the clamp, so the last reads cross the end of the
    // data.
    while (kr_br_left(&br) > -8) {
        int n = 1 + rng() % 25;
        int op = rng() % 5;
        uint64_t want = bits.value(pos, n);
        switch (op) {
        case 0:
            ASSERT_EQ(kr_br_peek(&br, n), want);
            ASSERT_EQ(kr_br_read(&br, n), want);
            break;
        case 1: {
            // Sign-extends the reference value by moving it to the top and shifting back: for n =
            // 3, binary 101 becomes -3.
            int64_t s = (int64_t)(want << (64 - n)) >> (64 - n);
            ASSERT_EQ(kr_br_read_signed(&br, n), s);
            break;
        }
        case 2:
            n = 1;
            ASSERT_EQ(kr_br_read1(&br), bits.value(pos, 1));
            break;
        case 3:
            // Widths 0 to 32 are allowed here, so the reference is fetched again for the new n and
            // the earlier want is not used.
            n = rng() % 33;
            ASSERT_EQ(kr_br_peek_long(&br, n), bits.value(pos, n));
            ASSERT_EQ(kr_br_read_long(&br, n), bits.value(pos, n));
            break;
        default:
            kr_br_skip(&br, n);
            break;
        }
        // Mirrors the reader's clamp. With 3200 bits of data the position never goes beyond 3208.
        pos = std::min<size_t>(pos + n, bits.size() + 8);
        ASSERT_EQ(kr_br_count(&br), (int)pos);
    }
}

TEST(GetBits, ReadLongAtEveryOffset)
{
    BitString bits;
    bits.append(0xDEADBEEFCAFEF00Dull, 64);
    bits.append(0x0123456789ABCDEFull, 64);
    Reader r(bits);
    EXPECT_EQ(kr_br_read_long(&r.br, 0), 0u);
    EXPECT_EQ(kr_br_count(&r.br), 0);
    for (int off = 0; off < 40; off++) {
        // Sets the position directly to try each offset. The last read covers bits 39 to 70 and so
        // crosses from the first 64-bit constant into the second.
        r.br.bit_pos = off;
        EXPECT_EQ(kr_br_read_long(&r.br, 32), bits.value(off, 32)) << off;
        EXPECT_EQ(kr_br_count(&r.br), off + 32);
    }
}

TEST(GetBits, SkipLongAndAlign)
{
    BitString bits;
    bits.append(0, 64);
    Reader r(bits);
    kr_br_skip(&r.br, 40);
    // Going back 100 from 40 stops at 0 and does not become negative.
    kr_br_skip_long(&r.br, -100);
    EXPECT_EQ(kr_br_count(&r.br), 0);
    kr_br_skip_long(&r.br, 50);
    EXPECT_EQ(kr_br_count(&r.br), 50);
    kr_br_skip_long(&r.br, -7);
    EXPECT_EQ(kr_br_count(&r.br), 43);
    // Rounds 43 up to the next byte boundary, 48; a second call on a boundary must not move.
    kr_br_align(&r.br);
    EXPECT_EQ(kr_br_count(&r.br), 48);
    kr_br_align(&r.br);
    EXPECT_EQ(kr_br_count(&r.br), 48);
    // The forward skip is clamped as well: 64 bits of data plus 8 gives 72.
    kr_br_skip_long(&r.br, 1000);
    EXPECT_EQ(kr_br_count(&r.br), 72);
}

TEST(GetBits, ExpGolombHandMadeCodes)
{
    struct Case {
        const char *bits;
        int ue;
        int se;
    };
    // A code with n leading zeros is worth 2^n plus its last n bits, minus 1: 00111 gives 4 + 3 -
    // 1 = 6. The signed form maps odd values to positive and even ones to negative, so 6 reads as
    // -3 and 7 as 4.
    const Case cases[] = {
        {"1", 0, 0},
        {"010", 1, 1},
        {"011", 2, -1},
        {"00111", 6, -3},
        {"0001000", 7, 4},
        {"000011111", 30, -15},
        {"00000100000", 31, 16},
    };
    for (const Case &c : cases) {
        BitString bits(c.bits);
        int len = (int)bits.size();
        // The extra bit puts data behind the code, so the position checks show that reading
        // stopped exactly at its end.
        bits.append("1");
        Reader a(bits), b(bits), d(bits);
        EXPECT_EQ(kr_br_read_ue(&a.br), c.ue) << c.bits;
        EXPECT_EQ(kr_br_count(&a.br), len);
        EXPECT_EQ(kr_br_read_se(&b.br), c.se) << c.bits;
        EXPECT_EQ(kr_br_count(&b.br), len);
        EXPECT_EQ(kr_br_read_ue_long(&d.br), (uint32_t)c.ue) << c.bits;
        EXPECT_EQ(kr_br_count(&d.br), len);
        // The short reader is compared only for codes of up to nine bits, which leaves out the
        // 11-bit code for 31.
        if (len <= 9) {
            Reader e(bits);
            EXPECT_EQ(kr_br_read_ue31(&e.br), (unsigned)c.ue);
            EXPECT_EQ(kr_br_count(&e.br), len);
        }
    }
}

TEST(GetBits, ExpGolombShortReaderCapsLongCodes)
{
    // 31..34 share the 9-bit prefix 000001000 and read as 31; larger as 32.
    for (int v : {31, 34, 35, 100, 5000}) {
        BitString bits;
        bits.append_ue(v);
        Reader r(bits);
        EXPECT_EQ(kr_br_read_ue31(&r.br), v <= 34 ? 31u : 32u) << v;
    }
}

TEST(GetBits, ExpGolombLimits)
{
    // Twelve zeros, a one and twelve bits: the longest code read_ue takes.
    BitString ok("0000 0000 0000 1 1111 1111 1110");
    Reader a(ok);
    // 2^12 + 4094 - 1 = 8189, read from 12 + 1 + 12 = 25 bits.
    EXPECT_EQ(kr_br_read_ue(&a.br), 8189);
    EXPECT_EQ(kr_br_count(&a.br), 25);

    // One zero more than the limit. The code is refused, yet all of its 13 + 1 + 13 = 27 bits are
    // consumed.
    BitString too_long("0000 0000 0000 0 1 0000 0000 0000 0");
    too_long.append(0xff, 8);
    Reader b(too_long);
    EXPECT_EQ(kr_br_read_ue(&b.br), NXERROR_INVALIDDATA);
    EXPECT_EQ(kr_br_count(&b.br), 27);

    // The long forms go up to 31 leading zeros.
    for (uint64_t v : {8191ull, 1ull << 20, (1ull << 31) - 5, 4294967294ull}) {
        BitString bits;
        bits.append_ue(v);
        bits.append("1");
        Reader r(bits);
        // 8191 is the first value that needs 13 leading zeros, and 4294967294 needs all 31.
        EXPECT_EQ(kr_br_read_ue_long(&r.br), v) << v;
        EXPECT_EQ(kr_br_count(&r.br), (int)bits.size() - 1);
    }
    // In unsigned form -4096 is 8192 and 4097 is 8193, so every value here is beyond what read_ue
    // takes.
    for (int64_t v : {-4096ll, 4097ll, -(1ll << 30), (1ll << 31) - 1}) {
        BitString bits;
        bits.append_se(v);
        bits.append("1");
        Reader r(bits);
        EXPECT_EQ(kr_br_read_se(&r.br), v) << v;
        EXPECT_EQ(kr_br_count(&r.br), (int)bits.size() - 1);
    }
}

TEST(GetBits, ExpGolombRandomStream)
{
    std::mt19937 rng(99);
    std::vector<int> values;
    BitString bits;
    for (int i = 0; i < 3000; i++) {
        int v = rng() % (1 << (rng() % 14)); // up to 8191
        // 8190 still has twelve leading zeros; 8191 would need thirteen and read_ue would refuse
        // it.
        v = std::min(v, 8190);
        values.push_back(v);
        // Signed and unsigned codes alternate by index, and the read loop must follow the same
        // pattern. For signed codes 5 becomes 3 and 6 becomes -3.
        if (i & 1)
            bits.append_se(v & 1 ? (v + 1) / 2 : -(v / 2));
        else
            bits.append_ue(v);
    }
    Reader r(bits);
    for (size_t i = 0; i < values.size(); i++) {
        int v = values[i];
        if (i & 1)
            ASSERT_EQ(kr_br_read_se(&r.br), v & 1 ? (v + 1) / 2 : -(v / 2)) << i;
        else
            ASSERT_EQ(kr_br_read_ue(&r.br), v) << i;
    }
    // Ending exactly at zero shows that no code took a bit too many or too few.
    EXPECT_EQ(kr_br_left(&r.br), 0);
}

// The windowed unary read must agree with reading bit by bit, including
// runs that end in the padding.
TEST(GetBits, UnaryMatchesBitByBit)
{
    std::mt19937 rng(7);
    BitString bits;
    for (int i = 0; i < 200; i++) {
        int run = rng() % 40;
        int bit = rng() & 1;
        for (int k = 0; k < run; k++)
            bits.append(bit, 1);
        // The opposite bit closes the run, though the next run may start with that same bit.
        bits.append(!bit, 1);
    }
    for (int stop : {0, 1}) {
        for (int max : {0, 1, 5, 31, 63, 64, 90}) {
            Reader r(bits);
            // A second reader over the same bytes, moved one bit at a time as the reference.
            KRBitReader ref = r.br;
            while (kr_br_left(&r.br) > -8) {
                int n = 0;
                // The bound is tested first, so no bit is read once n reaches max. A stop bit
                // found earlier is consumed but not counted.
                while (n < max && kr_br_read1(&ref) != (unsigned)stop)
                    n++;
                ASSERT_EQ(kr_br_read_unary(&r.br, stop, max), n);
                ASSERT_EQ(r.br.bit_pos, ref.bit_pos);
                // With max 0 neither reader moves, so the outer loop would never end.
                if (max == 0)
                    break;
            }
        }
    }
}

// Whatever is read, loads stay within the padding of the smallest inputs
// (the sanitizer build checks the bytes touched).
TEST(GetBits, ReadsStayInsidePadding)
{
    for (int size = 0; size < 12; size++) {
        PaddedBuffer buf(std::vector<uint8_t>(size, 0xff));
        // Covers every start position the clamp allows, from the first bit to eight bits past the
        // end.
        for (int start = 0; start <= size * 8 + 8; start++) {
            KRBitReader br;
            ASSERT_EQ(kr_br_init8(&br, buf.data(), size), 0);
            kr_br_skip(&br, start);
            kr_br_read_long(&br, 32);
            kr_br_read_ue(&br);
            kr_br_read_ue_long(&br);
            kr_br_read_se(&br);
            kr_br_read_unary(&br, 0, 63);
            kr_br_read(&br, 25);
            kr_br_read1(&br);
            // The values read are ignored; what counts is that no mix of reads moves the position
            // past the limit.
            ASSERT_LE(br.bit_pos, (uint32_t)br.bit_limit);
            ASSERT_GE(kr_br_left(&br), -8);
        }
    }
}

} // namespace
