/*
 * Checks the zero-byte search that start-code scanning is built on. The first test pins the
 * returned index directly; the second puts the search inside a splitter-style loop and compares
 * the hits with a plain three-byte scan. Nonempty data is handed over in a PaddedBuffer, since the
 * search may look past the end of the data.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "libnxcodec/startcode.h"
#include "tests/libnxcodec/bits_helpers.h"

namespace {

int candidate(const std::vector<uint8_t> &data)
{
    PaddedBuffer buf(data);
    return kr_startcode_find_candidate(buf.data(), buf.size());
}

TEST(StartCode, CandidateIsTheFirstZeroByte)
{
    EXPECT_EQ(candidate({0x01, 0x02, 0x00, 0x03}), 2);
    EXPECT_EQ(candidate({0x00}), 0);
    EXPECT_EQ(candidate(std::vector<uint8_t>(16, 0xAB)), 16);
    EXPECT_EQ(candidate({}), 0);
    // No zero: the first multiple of 8 not below the size, or the size
    // itself when the padding's zero shares the last word.
    EXPECT_EQ(candidate(std::vector<uint8_t>(13, 0x11)), 13);
    // Sizes 1 to 39 with the zero at each index cover whole words and leftover tails, wherever the
    // zero falls in its word.
    for (int size = 1; size < 40; size++) {
        for (int zero = 0; zero < size; zero++) {
            std::vector<uint8_t> data(size, 0x80);
            data[zero] = 0;
            if (zero + 1 < size)
                data[zero + 1] = 0x01; // a 0x01 after the zero must not confuse
            ASSERT_EQ(candidate(data), zero) << size << " " << zero;
        }
        // Without a zero the result may lie beyond the size, so a caller has to compare with >=
        // and not ==.
        int none = candidate(std::vector<uint8_t>(size, 0xff));
        ASSERT_GE(none, size);
    }
    const uint8_t bytes[] = {1, 2, 3};
    EXPECT_EQ(kr_startcode_find_candidate(bytes, 0), 0);
    EXPECT_EQ(kr_startcode_find_candidate(bytes, -5), 0);
}

// The splitter's loop: skip to each candidate and test for 00 00 01 there.
std::vector<int> find_start_codes(const std::vector<uint8_t> &data)
{
    PaddedBuffer buf(data);
    const uint8_t *p = buf.data();
    const int size = buf.size();
    std::vector<int> found;
    int i = 0;
    while (i + 2 < size) {
        i += kr_startcode_find_candidate(p + i, size - i);
        // The search can step past the end, so the bound is tested again before p[i + 1] and p[i +
        // 2] are read.
        if (i + 2 >= size)
            break;
        if (p[i + 1] == 0 && p[i + 2] == 1)
            found.push_back(i);
        // Moving on by one byte, not three, keeps 00 00 00 01 findable: index 0 fails on its third
        // byte, index 1 matches.
        i++;
    }
    return found;
}

TEST(StartCode, EveryStartCodeIsFound)
{
    std::mt19937 rng(17);
    for (int iter = 0; iter < 300; iter++) {
        std::vector<uint8_t> data(1 + rng() % 120);
        for (auto &b : data)
            b = rng() % 4 ? (uint8_t)(rng() % 255 + 1) : (uint8_t)(rng() % 2);
        int codes = rng() % 4;
        for (int k = 0; k < codes && data.size() >= 3; k++) {
            size_t at = k == 0 ? 0 : k == 1 ? data.size() - 3 : rng() % (data.size() - 2);
            data[at] = 0;
            data[at + 1] = 0;
            data[at + 2] = 1;
        }
        // Planted codes may overwrite one another, so the expected list is taken from the final
        // bytes.
        std::vector<int> want;
        for (size_t i = 0; i + 2 < data.size(); i++)
            if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1)
                want.push_back((int)i);
        ASSERT_EQ(find_start_codes(data), want) << iter;
    }
}

} // namespace
