/*
 * Tests AES-128 in counter mode through a context that carries its position from call to call. The
 * fixture gives each test a new context keyed with kKey and set to kIv, and the tests then move
 * that context and look at its output, counter and block_offset. The 16-byte counter block holds
 * the IV in bytes 0..7 and a big-endian block number in bytes 8..15. Setting an IV must come
 * before a stream is replayed, because encrypting advances the state.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "libnxutil/aes.h"
#include "libnxutil/aes_ctr.h"

namespace {

const uint8_t kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                          0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
const uint8_t kIv[8] = {0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7};

std::vector<uint8_t> plaintext()
{
    // 120 bytes are seven and a half blocks, so the stream ends in the middle of a block.
    std::vector<uint8_t> p(120);
    for (int i = 0; i < 120; i++)
        p[i] = (uint8_t)(i * 3 + 5);
    return p;
}

// plaintext() encrypted once with the command-line tool:
//   openssl enc -aes-128-ctr -K 2b7e151628aed2a6abf7158809cf4f3c
//       -iv f0f1f2f3f4f5f6f70000000000000000 -in plain.bin | xxd -i
// (one command line).
const uint8_t kExpected[120] = {
    0x09, 0x27, 0xb0, 0xb8, 0x4b, 0xcd, 0x70, 0x30, 0x04, 0xde, 0xde, 0x13,
    0xb2, 0xdf, 0x64, 0x30, 0x9a, 0x97, 0xa7, 0xcc, 0xab, 0x9d, 0x2a, 0x79,
    0xad, 0xf5, 0x92, 0x80, 0x10, 0xdd, 0xef, 0xac, 0x46, 0x48, 0xcb, 0x62,
    0xe5, 0x7f, 0x36, 0x23, 0x8b, 0xe3, 0x47, 0x50, 0x06, 0xe5, 0xc9, 0x70,
    0x4c, 0x8f, 0x32, 0xea, 0x35, 0xbe, 0x17, 0x3e, 0x96, 0xe3, 0x17, 0x3c,
    0x72, 0x86, 0x21, 0x9a, 0xd9, 0x49, 0x00, 0x40, 0xd9, 0x23, 0x9b, 0x73,
    0xb1, 0x1b, 0xfd, 0x1f, 0xe9, 0xb9, 0x91, 0xdd, 0xb7, 0xe5, 0x1f, 0xb8,
    0xf5, 0x6c, 0x2c, 0xe7, 0x1d, 0x9b, 0xfc, 0xe0, 0xef, 0xcb, 0x4b, 0xfe,
    0x4f, 0xae, 0x73, 0xb7, 0xb1, 0xfc, 0x52, 0xef, 0x6f, 0x80, 0x90, 0x16,
    0xb5, 0x39, 0x22, 0xfc, 0x2a, 0xf3, 0x4e, 0xb8, 0x57, 0x8c, 0x2f, 0x0d,
};

class AesCtrTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failed assertion here skips the test body but not TearDown, which then may free a null
        // ctr_; FreeAcceptsNull covers that case.
        ctr_ = nx_aes_ctr_alloc();
        ASSERT_NE(ctr_, nullptr);
        ASSERT_EQ(nx_aes_ctr_init(ctr_, kKey), 0);
        nx_aes_ctr_set_iv(ctr_, kIv);
    }
    void TearDown() override { nx_aes_ctr_free(ctr_); }

    NXAESCTR *ctr_ = nullptr;
};

TEST_F(AesCtrTest, OneCallMatchesTheReference)
{
    std::vector<uint8_t> buf = plaintext();
    nx_aes_ctr_crypt(ctr_, buf.data(), buf.data(), 120);
    EXPECT_EQ(buf, std::vector<uint8_t>(kExpected, kExpected + 120));
}

TEST_F(AesCtrTest, PiecesContinueTheKeystream)
{
    const std::vector<uint8_t> in = plaintext();
    std::vector<uint8_t> out(120);
    int pos = 0;
    // The pieces end at 5, 25, 41, 44, 84, 95 and 120, none a multiple of 16, so each call after
    // the first resumes inside a block. The pieces of 3 and 11 also stay within a single block.
    for (int piece : {5, 20, 16, 3, 40, 11, 25}) {
        nx_aes_ctr_crypt(ctr_, out.data() + pos, in.data() + pos, piece);
        pos += piece;
    }
    ASSERT_EQ(pos, 120);
    EXPECT_EQ(out, std::vector<uint8_t>(kExpected, kExpected + 120));
    // Eight keystream blocks made, eight bytes of the last one used.
    const uint8_t counter8[8] = {0, 0, 0, 0, 0, 0, 0, 8};
    // Blocks 0 to 7 were used, and the counter already names the next one, 8.
    EXPECT_EQ(memcmp(ctr_->counter + 8, counter8, 8), 0);
    EXPECT_EQ(ctr_->block_offset, 8);

    // Decryption is the same operation.
    nx_aes_ctr_set_iv(ctr_, kIv);
    // The IV was set again because decryption must restart at keystream byte 0, not at byte 120.
    nx_aes_ctr_crypt(ctr_, out.data(), out.data(), 120);
    EXPECT_EQ(out, in);
}

TEST_F(AesCtrTest, KeystreamIsTheEncryptedCounter)
{
    NXAES aes;
    ASSERT_EQ(nx_aes_init(&aes, kKey, 128, 0), 0);
    uint8_t block[16] = {}, ks[16];
    memcpy(block, kIv, 8);
    // Block number 3 covers stream bytes 48..63. Encrypting zeros exposes the bare keystream, so
    // those bytes must equal the encrypted counter block.
    block[15] = 3;
    nx_aes_crypt(&aes, ks, block, 1, nullptr, 0);
    uint8_t zeros[64] = {}, out[64];
    nx_aes_ctr_crypt(ctr_, out, zeros, 64);
    EXPECT_EQ(memcmp(out + 48, ks, 16), 0);
}

TEST_F(AesCtrTest, BlockCounterWrapsWithoutCarryingIntoTheIv)
{
    uint8_t full[16];
    memcpy(full, kIv, 8);
    // The block number starts at its maximum, so one block wraps it to zero. A carry into the IV
    // would turn its last byte from 0xf7 into 0xf8.
    memset(full + 8, 0xff, 8);
    nx_aes_ctr_set_full_iv(ctr_, full);
    uint8_t data[16] = {};
    nx_aes_ctr_crypt(ctr_, data, data, 16);
    EXPECT_EQ(memcmp(ctr_->counter, kIv, 8), 0);
    for (int i = 8; i < 16; i++)
        EXPECT_EQ(ctr_->counter[i], 0);
}

TEST_F(AesCtrTest, IncrementIvCarriesAndResetsTheCounter)
{
    const uint8_t iv[8] = {1, 2, 3, 4, 5, 6, 0xfe, 0xff};
    nx_aes_ctr_set_iv(ctr_, iv);
    uint8_t data[20] = {};
    // Twenty bytes reach into a second block, so both the block number and block_offset are
    // nonzero before the reset.
    nx_aes_ctr_crypt(ctr_, data, data, 20);
    nx_aes_ctr_increment_iv(ctr_);
    // The IV counts as a big-endian number: 0xfeff + 1 = 0xff00, with the carry stopping at byte
    // 6.
    const uint8_t want[8] = {1, 2, 3, 4, 5, 6, 0xff, 0x00};
    EXPECT_EQ(memcmp(nx_aes_ctr_get_iv(ctr_), want, 8), 0);
    for (int i = 8; i < 16; i++)
        EXPECT_EQ(ctr_->counter[i], 0);
    EXPECT_EQ(ctr_->block_offset, 0);
}

TEST_F(AesCtrTest, SettingTheIvDiscardsAPartlyUsedBlock)
{
    uint8_t a[10] = {}, b[10] = {};
    nx_aes_ctr_crypt(ctr_, a, a, 10);
    nx_aes_ctr_crypt(ctr_, b, b, 3);
    nx_aes_ctr_set_iv(ctr_, kIv);
    nx_aes_ctr_crypt(ctr_, b, b, 10);  // b was changed at 0..2 only
    uint8_t c[10] = {};
    nx_aes_ctr_set_iv(ctr_, kIv);
    // Both a and c encrypt ten zeros from the start of the stream. They match only if set_iv drops
    // the rest of the old block as well as the old count.
    nx_aes_ctr_crypt(ctr_, c, c, 10);
    EXPECT_EQ(memcmp(a, c, 10), 0);
}

TEST_F(AesCtrTest, NonPositiveCountsDoNothing)
{
    uint8_t data[16];
    memset(data, 0x33, sizeof(data));
    nx_aes_ctr_crypt(ctr_, data, data, 0);
    nx_aes_ctr_crypt(ctr_, data, data, -5);
    for (uint8_t b : data)
        EXPECT_EQ(b, 0x33);
    EXPECT_EQ(ctr_->block_offset, 0);
    for (int i = 8; i < 16; i++)
        EXPECT_EQ(ctr_->counter[i], 0);
}

TEST_F(AesCtrTest, RandomIvStartsAFreshCounter)
{
    uint8_t data[5] = {};
    // Moves the context off its starting state, so the zero checks below can fail.
    nx_aes_ctr_crypt(ctr_, data, data, 5);
    nx_aes_ctr_set_random_iv(ctr_);
    uint8_t first[8];
    // Copied out, so the comparison does not depend on what the pointer shows after the second
    // draw.
    memcpy(first, nx_aes_ctr_get_iv(ctr_), 8);
    for (int i = 8; i < 16; i++)
        EXPECT_EQ(ctr_->counter[i], 0);
    EXPECT_EQ(ctr_->block_offset, 0);
    nx_aes_ctr_set_random_iv(ctr_);
    // Two 64-bit draws from the system source coincide with chance 2^-64.
    EXPECT_NE(memcmp(first, nx_aes_ctr_get_iv(ctr_), 8), 0);
}

TEST(AesCtr, FreeAcceptsNull)
{
    nx_aes_ctr_free(nullptr);
}

}  // namespace
