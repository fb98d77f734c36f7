/*
 * Checks the hash API against known digests of "abc" kept in one table, which drives the tests of
 * names, sizes, output forms and reuse. The fixture owns a single context; start() replaces it
 * with a fresh one that has already taken in a message, and the test then picks the finishing
 * call. The tests of cut output fill their buffers with a marker byte first, which shows how far
 * each finishing call writes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libnxutil/hash.h"
#include "tests/support/bytes.h"

namespace {

const uint8_t *bytes(const char *s)
{
    return reinterpret_cast<const uint8_t *>(s);
}

// Plain RFC 4648 base64, for checking the text form independently.
std::string base64(const uint8_t *d, size_t n)
{
    static const char *abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s;
    for (size_t i = 0; i < n; i += 3) {
        const size_t rem = n - i;
        // Packs up to three bytes into 24 bits, with absent ones as zero, so six-bit groups can be
        // taken from the top. For the CRC32 digest 35 24 41 c2 the second round has one byte left:
        // v is 0xc20000, its first two groups are 48 and 32, and the result ends in "wg==".
        const uint32_t v = d[i] << 16 | (rem > 1 ? d[i + 1] << 8 : 0) | (rem > 2 ? d[i + 2] : 0);
        const size_t chars = rem >= 3 ? 4 : rem + 1;  // the rest is padding
        for (size_t k = 0; k < 4; k++)
            s += k < chars ? abc[(v >> (18 - 6 * k)) & 63] : '=';
    }
    return s;
}

struct Row {
    const char *name;
    // Counted in digest bytes, so the hex text is twice as long. The test buffers of 64 bytes fit
    // the largest row, SHA512.
    int size;
    const char *abc;  // digest of the three bytes "abc"
};

// The digests of "abc": published test vectors; murmur3 with the 64-bit
// default seed from an independent library; CRC32 and adler32 from zlib.
const Row kRows[15] = {
    {"MD5", 16, "900150983cd24fb0d6963f7d28e17f72"},
    {"murmur3", 16, "24f8c0b6239d906515c11aef9def41d2"},
    {"RIPEMD128", 16, "c14a12199c66e4ba84636b0f69144c77"},
    {"RIPEMD160", 20, "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
    {"RIPEMD256", 32, "afbd6e228b9d8cbbcef5ca2d03e6dba10ac0bc7dcbe4680e1e42d2e975459b65"},
    {"RIPEMD320", 40,
     "de4c01b3054f8930a79d09ae738e92301e5a17085beffdc1b8d116713e74f82fa942d64cdbc4682d"},
    {"SHA160", 20, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"SHA224", 28, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
    {"SHA256", 32, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"SHA512/224", 28, "4634270f707b6a54daae7530460842e20e37ed265ceee9a43e8924aa"},
    {"SHA512/256", 32, "53048e2681941ef99b2e29b76b4c7dabe4c2d0c634fc6d46e0e2f13107e7af23"},
    {"SHA384", 48,
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {"SHA512", 64,
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    {"CRC32", 4, "352441c2"},
    {"adler32", 4, "024d0127"},
};

// A fresh context fed one message, finished by the given call.
class HashTest : public ::testing::Test {
protected:
    // Runs after a failed assertion too, and accepts a test that left the pointer null.
    void TearDown() override { nx_hash_freep(&ctx_); }
    // May be called repeatedly in one test, since it releases the previous context first. A failed
    // ASSERT returns only from this function, so callers that must stop wrap it in
    // ASSERT_NO_FATAL_FAILURE. The length comes from strlen, so a message cannot contain a zero
    // byte.
    void start(const char *name, const char *msg = "abc")
    {
        nx_hash_freep(&ctx_);
        ASSERT_EQ(nx_hash_alloc(&ctx_, name), 0) << name;
        nx_hash_init(ctx_);
        nx_hash_update(ctx_, bytes(msg), strlen(msg));
    }

    NXHashContext *ctx_ = nullptr;
};

TEST_F(HashTest, NamesAndSizesInTableOrder)
{
    // The row order must equal the index order of nx_hash_names. A new hash changes the table,
    // this bound and the first index expected to give null.
    for (int i = 0; i < 15; i++) {
        ASSERT_STREQ(nx_hash_names(i), kRows[i].name);
        ASSERT_NO_FATAL_FAILURE(start(kRows[i].name));
        EXPECT_STREQ(nx_hash_get_name(ctx_), kRows[i].name);
        EXPECT_EQ(nx_hash_get_size(ctx_), kRows[i].size);
    }
    EXPECT_EQ(nx_hash_names(15), nullptr);
    EXPECT_EQ(nx_hash_names(-1), nullptr);
}

TEST_F(HashTest, EveryHashInBytesHexAndBase64)
{
    for (const Row &r : kRows) {
        SCOPED_TRACE(r.name);
        uint8_t bin[64];
        ASSERT_NO_FATAL_FAILURE(start(r.name));
        nx_hash_final(ctx_, bin);
        EXPECT_EQ(hex_string(bin, r.size), r.abc);

        // Room for the longest text, the 128 hex digits of SHA512 and a terminator.
        char text[200];
        ASSERT_NO_FATAL_FAILURE(start(r.name));
        nx_hash_final_hex(ctx_, text, sizeof(text));
        EXPECT_STREQ(text, r.abc);

        ASSERT_NO_FATAL_FAILURE(start(r.name));
        nx_hash_final_b64(ctx_, text, sizeof(text));
        // The expected text is built from bin, which the hex comparison above has already checked.
        EXPECT_EQ(std::string(text), base64(bin, r.size));
    }
}

TEST_F(HashTest, ChecksumValuesAndEmptyInput)
{
    uint8_t out[4];
    start("CRC32", "123456789");
    nx_hash_final(ctx_, out);
    EXPECT_EQ(hex_string(out, 4), "cbf43926");
    // With no input the checksums show their start values: 0 for CRC32, 1 for adler32.
    start("CRC32", "");
    nx_hash_final(ctx_, out);
    EXPECT_EQ(hex_string(out, 4), "00000000");
    start("adler32", "");
    nx_hash_final(ctx_, out);
    EXPECT_EQ(hex_string(out, 4), "00000001");
}

TEST_F(HashTest, NamesMatchExactlyIgnoringCase)
{
    for (const char *name : {"md5", "crc32", "MURMUR3", "ADLER32", "sha512/256", "RiPeMd160"}) {
        EXPECT_EQ(nx_hash_alloc(&ctx_, name), 0) << name;
        EXPECT_NE(ctx_, nullptr);
        nx_hash_freep(&ctx_);
    }
    // Near misses: other spellings, a trailing space and a bare prefix all fail, so the whole name
    // has to match.
    for (const char *name : {"", "SHA-1", "SHA1", "SHA512/384", "MD5 ", "CRC-32", "adler"}) {
        ctx_ = reinterpret_cast<NXHashContext *>(1);  // must be overwritten
        EXPECT_EQ(nx_hash_alloc(&ctx_, name), -22) << name;
        EXPECT_EQ(ctx_, nullptr);
    }
}

TEST_F(HashTest, HexIsCutToTheSpace)
{
    const std::string full = kRows[0].abc;
    struct {
        int size;
        std::string text;
    } cases[] = {
        {33, full}, {32, full.substr(0, 31)}, {40, full}, {7, full.substr(0, 6)},
        {2, full.substr(0, 1)}, {3, full.substr(0, 2)},
    };
    for (const auto &c : cases) {
        char buf[48];
        memset(buf, 'Z', sizeof(buf));
        start("MD5");
        nx_hash_final_hex(ctx_, buf, c.size);
        EXPECT_EQ(std::string(buf), c.text) << c.size;
        // Starts just past the terminator. With size 40 this also shows that spare room is not
        // padded.
        for (size_t i = c.text.size() + 1; i < sizeof(buf) - 1; i++)
            ASSERT_EQ(buf[i], 'Z') << c.size;
    }
    // Sizes below 2 write nothing, not even a terminator.
    for (int size : {1, 0, -3}) {
        char buf[4] = {'Z', 'Z', 'Z', 'Z'};
        start("MD5");
        nx_hash_final_hex(ctx_, buf, size);
        EXPECT_EQ(std::string(buf, 4), "ZZZZ");
    }
}

TEST_F(HashTest, BinIsCutOrZeroPadded)
{
    uint8_t buf[10];
    memset(buf, 0xee, sizeof(buf));
    start("CRC32", "123456789");
    // Four digest bytes, four zeros, and the two bytes past the given size stay 0xee.
    nx_hash_final_bin(ctx_, buf, 8);
    EXPECT_EQ(hex_string(buf, 10), "cbf4392600000000eeee");
    memset(buf, 0xee, sizeof(buf));
    start("CRC32", "123456789");
    nx_hash_final_bin(ctx_, buf, 2);
    EXPECT_EQ(hex_string(buf, 4), "cbf4eeee");
}

TEST_F(HashTest, Base64IsCutAndTerminated)
{
    const std::string full = "kAFQmDzST7DWlj99KOF/cg==";  // MD5 of "abc"
    char buf[32];
    start("MD5");
    // 16 digest bytes give 24 characters, so 25 is the exact fit with the terminator.
    nx_hash_final_b64(ctx_, buf, 25);
    EXPECT_EQ(std::string(buf), full);
    memset(buf, 'Z', sizeof(buf));
    start("MD5");
    nx_hash_final_b64(ctx_, buf, 10);
    EXPECT_EQ(std::string(buf), full.substr(0, 9));
    EXPECT_EQ(buf[10], 'Z');
    memset(buf, 'Z', sizeof(buf));
    start("MD5");
    // Starting one byte in lets the test see a write before the buffer as well as at its start.
    nx_hash_final_b64(ctx_, buf + 1, 0);
    EXPECT_EQ(buf[0], 'Z');
    EXPECT_EQ(buf[1], 'Z');
}

TEST_F(HashTest, ContextIsReusableAfterInit)
{
    for (const Row &r : kRows) {
        // Leaves the context finished with another message, so a right digest below depends on
        // nx_hash_init clearing the old state.
        ASSERT_NO_FATAL_FAILURE(start(r.name, "some other text first"));
        uint8_t a[64], b[64];
        nx_hash_final(ctx_, a);
        // Two rounds on the same context, with the message split in two and an empty null update
        // that must change nothing. The first round overwrites the earlier digest in a.
        for (uint8_t *out : {a, b}) {
            nx_hash_init(ctx_);
            nx_hash_update(ctx_, bytes("ab"), 2);
            nx_hash_update(ctx_, bytes("c"), 1);
            nx_hash_update(ctx_, nullptr, 0);
            nx_hash_final(ctx_, out);
        }
        EXPECT_EQ(hex_string(a, r.size), r.abc) << r.name;
        EXPECT_EQ(hex_string(b, r.size), r.abc) << r.name;
    }
}

TEST(Hash, FreepAcceptsNullAndStatelessContexts)
{
    NXHashContext *ctx = nullptr;
    nx_hash_freep(&ctx);
    EXPECT_EQ(ctx, nullptr);
    ASSERT_EQ(nx_hash_alloc(&ctx, "adler32"), 0);
    // This hash has no separate state block, so freeing must cope with a null state pointer.
    EXPECT_EQ(ctx->state, nullptr);
    nx_hash_freep(&ctx);
    EXPECT_EQ(ctx, nullptr);
}

}  // namespace
