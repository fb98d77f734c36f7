/*
 * Checks nx_adler32_update against known checksums and against a byte loop that reduces both sums
 * at each step. The checksum doubles as the running state: s2 sits in the high half and s1 in the
 * low half, so one call's result can start the next.
 */
#include <gtest/gtest.h>

#include <vector>

#include "libnxutil/adler32.h"
#include "tests/support/bytes.h"

namespace {

// RFC 1950, one byte at a time.
uint32_t reference(uint32_t adler, const uint8_t *p, size_t n)
{
    uint32_t s1 = adler & 0xffff, s2 = adler >> 16;
    for (size_t i = 0; i < n; i++) {
        s1 = (s1 + p[i]) % 65521;
        s2 = (s2 + s1) % 65521;
    }
    return s2 << 16 | s1;
}

TEST(Adler32, KnownValues)
{
    EXPECT_EQ(nx_adler32_update(1, nullptr, 0), 1u);
    // s1 = 1+97+98+99 = 295 = 0x127 and s2 = 98+196+295 = 589 = 0x24d.
    EXPECT_EQ(nx_adler32_update(1, reinterpret_cast<const uint8_t *>("abc"), 3), 0x024d0127u);
    // RFC 1950's example value for "Wikipedia".
    EXPECT_EQ(nx_adler32_update(1, reinterpret_cast<const uint8_t *>("Wikipedia"), 9),
              0x11E60398u);
}

TEST(Adler32, LongRunsOfMaximalBytesDoNotOverflowTheLanes)
{
    // Without reduction, 70000 bytes of 0xff would take s2 to about 6.2e11, far beyond 32 bits.
    for (size_t n : {183, 184, 185, 186, 192, 193, 400, 5000, 70000}) {
        const std::vector<uint8_t> ff(n, 0xff);
        SCOPED_TRACE(n);
        EXPECT_EQ(nx_adler32_update(1, ff.data(), n), reference(1, ff.data(), n));
    }
}

TEST(Adler32, EveryLengthAndStartingValueMatchesTheByteLoop)
{
    const std::vector<uint8_t> data = pseudo_random_bytes(600, 7);
    // Starting values near the modulus in both halves exercise the reduction.
    for (uint32_t start : {1u, 0xfff0fff0u, 0x12345678u, 0u}) {
        // 0xfff0 is 65520, the largest residue, so the first nonzero byte already wraps s1.
        for (size_t n = 0; n <= data.size(); n++) {
            ASSERT_EQ(nx_adler32_update(start, data.data(), n), reference(start, data.data(), n))
                << "start " << start << " length " << n;
        }
    }
}

TEST(Adler32, SplitAtAnyPointEqualsOneCall)
{
    const std::vector<uint8_t> data = pseudo_random_bytes(700, 3);
    const uint32_t whole = nx_adler32_update(1, data.data(), data.size());
    EXPECT_EQ(whole, reference(1, data.data(), data.size()));
    // The two end cuts leave one piece empty, which must pass the state through unchanged.
    for (size_t cut = 0; cut <= data.size(); cut++) {
        const uint32_t first = nx_adler32_update(1, data.data(), cut);
        ASSERT_EQ(nx_adler32_update(first, data.data() + cut, data.size() - cut), whole)
            << "cut " << cut;
    }
}

}  // namespace
