/*
 * Checks the incremental 128-bit hash against fixed digests. Input comes from message, goes
 * through init, update and final in that order, and the 16 output bytes are compared as hex text.
 * The same digests serve input hashed in one update, the default seed and input split into pieces.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libnxutil/mem.h"
#include "libnxutil/murmur3.h"
#include "tests/support/bytes.h"

namespace {

// Must equal the seed nx_murmur3_init picks by itself, because DefaultInitUsesTheDefaultSeed
// compares its result with digests made from this one.
constexpr uint64_t kDefaultSeed = 0x725acc55daddca55ULL;

// The digests below belong to exactly this byte pattern; changing it means computing them again.
std::vector<uint8_t> message(size_t n)
{
    std::vector<uint8_t> m(n);
    for (size_t i = 0; i < n; i++)
        m[i] = (uint8_t)(i * 7 + 1);
    return m;
}

// The pieces are consecutive slices of m, so the caller must keep their sum within m.size(). A
// piece of 0 makes an empty update.
std::string digest_of_pieces(uint64_t seed, const std::vector<uint8_t> &m,
                             const std::vector<size_t> &pieces)
{
    NXMurmur3 c;
    nx_murmur3_init_seeded(&c, seed);
    size_t pos = 0;
    for (size_t p : pieces) {
        nx_murmur3_update(&c, m.data() + pos, p);
        pos += p;
    }
    uint8_t out[16];
    nx_murmur3_final(&c, out);
    return hex_string(out, 16);
}

struct Vector {
    uint64_t seed;
    size_t len;
    const char *digest;
};

// Reference digests of message(len), h1 then h2 little-endian, computed once
// with an independent MurmurHash3_x64_128 library that takes 64-bit seeds
// for both halves. For the 32-bit seed they are the published function's.
const Vector kVectors[] = {
    {0x9747b28c, 0, "b3bbaa1d8a202b397a9502e38f60b093"},
    {0x9747b28c, 1, "f7528dd48d53c2b1c842f35d2cf42ded"},
    {0x9747b28c, 15, "7ef1d53ee0a850d1d031e0305254d812"},
    {0x9747b28c, 16, "5f8da4f27bd276eaf992e0d745c249f5"},
    {0x9747b28c, 17, "692b906b012f77f476949c4d26aae3c2"},
    {0x9747b28c, 31, "18c267177dcaea5c9be4a6d614f1e252"},
    {0x9747b28c, 32, "e3fdcaeff932a1043b68fab3a65a7ced"},
    {0x9747b28c, 33, "04ed1c8c6e5b7e54c94f8560bcf03529"},
    {0x9747b28c, 100, "7d737a640cee1589b47a8ff99bee28e9"},
    {kDefaultSeed, 0, "f172e5acc891f8bf6981a829b5a83a3d"},
    {kDefaultSeed, 1, "89d9f6efa4538a784ccebd7a2c7b9899"},
    {kDefaultSeed, 15, "1806670325a8309797da3538a93d9073"},
    {kDefaultSeed, 16, "4fe2a0e79eff1dd07e1f1e0f6b642268"},
    {kDefaultSeed, 17, "aa6bced51222425df1393e485201f050"},
    {kDefaultSeed, 31, "da7ee591c2538055c14852ca173e0f26"},
    {kDefaultSeed, 32, "739a68b7a27be74178154b3293860cac"},
    {kDefaultSeed, 33, "1cd1f90fc46fcc9bdca44fa35d0a8a2d"},
    {kDefaultSeed, 100, "62f6993e720a33526355e07549ecc31d"},
};

TEST(Murmur3, ReferenceVectors)
{
    // The lengths sit around multiples of the 16-byte block, so the tail is one byte short of a
    // block, absent or a single byte. 100 leaves 4 bytes after six blocks.
    for (const Vector &v : kVectors) {
        SCOPED_TRACE(v.len);
        EXPECT_EQ(digest_of_pieces(v.seed, message(v.len), {v.len}), v.digest);
    }
}

TEST(Murmur3, DefaultInitUsesTheDefaultSeed)
{
    const std::vector<uint8_t> m = message(33);
    NXMurmur3 *c = nx_murmur3_alloc();
    ASSERT_NE(c, nullptr);
    nx_murmur3_init(c);
    nx_murmur3_update(c, m.data(), m.size());
    uint8_t out[16];
    nx_murmur3_final(c, out);
    EXPECT_EQ(hex_string(out, 16), "1cd1f90fc46fcc9bdca44fa35d0a8a2d");
    // Reuse after a new init gives the empty-message digest, which still
    // mixes in the length and is not zero.
    nx_murmur3_init(c);
    nx_murmur3_final(c, out);
    EXPECT_EQ(hex_string(out, 16), "f172e5acc891f8bf6981a829b5a83a3d");
    nx_free(c);
}

TEST(Murmur3, PiecesGiveTheSameDigest)
{
    const std::vector<uint8_t> m = message(100);
    const std::string whole = "62f6993e720a33526355e07549ecc31d";
    // Each row adds up to 100. 15 + 1 and 5 + 11 fill a block exactly across calls, 17 leaves one
    // byte for a later update to complete, and the zeros must change nothing.
    const std::vector<std::vector<size_t>> splits = {
        {1, 2, 3, 94}, {15, 1, 84}, {0, 5, 11, 16, 68}, {16, 16, 16, 16, 16, 16, 4},
        {17, 0, 31, 33, 19},
    };
    for (const auto &s : splits)
        EXPECT_EQ(digest_of_pieces(kDefaultSeed, m, s), whole);
    std::vector<size_t> bytes(100, 1);
    EXPECT_EQ(digest_of_pieces(kDefaultSeed, m, bytes), whole);
}

}  // namespace
