/*
 * Tests the AES block code at several levels: published vectors, CBC rebuilt from single blocks,
 * the choice of kernel, and the limits on what key setup may write. A context is first prepared by
 * nx_aes_init for one key size and one direction, then nx_aes_crypt runs whole 16-byte blocks
 * through it. A null IV selects ECB; otherwise the call uses the IV for CBC and updates it in
 * place, so the tests reload it before each new chain. The AesTest cases run under two CPU flag
 * settings, while the plain Aes cases compare kernels directly or inspect the raw bytes of a
 * context.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libnxutil/aes.h"
#include "libnxutil/cpu.h"
#include "libnxutil/mem.h"
#include "tests/support/bytes.h"
#include "tests/support/check_dsp.h"

namespace {

// Turns two hex digits into one byte, so "69c4" gives 0x69, 0xc4. An odd last digit is dropped,
// and a pair that does not start with a number makes std::stoi throw.
std::vector<uint8_t> unhex(const std::string &s)
{
    std::vector<uint8_t> v(s.size() / 2);
    for (size_t i = 0; i < v.size(); i++)
        v[i] = (uint8_t)std::stoi(s.substr(2 * i, 2), nullptr, 16);
    return v;
}

// One test case in hex. The key's length also sets the key size: 32, 48 or 64 digits mean 128, 192
// or 256 bits.
struct Vector {
    const char *key;
    const char *iv;  // null: ECB
    const char *plain;
    const char *cipher;
};

// FIPS 197 appendix C (ECB) and NIST SP 800-38A F.2 (CBC).
const Vector kVectors[] = {
    {"000102030405060708090a0b0c0d0e0f", nullptr, "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"000102030405060708090a0b0c0d0e0f1011121314151617", nullptr,
     "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", nullptr,
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
    {"2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f",
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
     "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710",
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", "000102030405060708090a0b0c0d0e0f",
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
     "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710",
     "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
     "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
    {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "000102030405060708090a0b0c0d0e0f",
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
     "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
};

// Runs each test once with the CPU flags as detected and once with the AES
// instructions forced off, so both block-function sets are checked.
class AesTest : public ::testing::TestWithParam<bool> {
protected:
    // The flags are forced while the fixture is built, before the test body calls nx_aes_init,
    // which picks the kernel. On a CPU without the AES instructions both parameters give the same
    // flags.
    AesTest() : force_(GetParam() ? nx_get_cpu_flags() : nx_get_cpu_flags() & ~NX_CPU_FLAG_AESNI) {}

    check_dsp::ScopedCpuFlags force_;
};

INSTANTIATE_TEST_SUITE_P(Aes, AesTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             // The label becomes part of the test name, so a failure shows which
                             // flag setting it came from.
                             return std::string(i.param ? "Detected" : "Portable");
                         });

TEST_P(AesTest, PublishedVectorsEncryptAndDecrypt)
{
    for (const Vector &v : kVectors) {
        SCOPED_TRACE(v.cipher);
        const std::vector<uint8_t> key = unhex(v.key), plain = unhex(v.plain),
                                   cipher = unhex(v.cipher);
        // The ECB vectors hold one block and the CBC vectors four.
        const int blocks = (int)plain.size() / 16;
        for (int decrypt = 0; decrypt < 2; decrypt++) {
            // Each direction gets its own context, because nx_aes_init is told the direction along
            // with the key.
            NXAES *a = nx_aes_alloc();
            ASSERT_NE(a, nullptr);
            ASSERT_EQ(nx_aes_init(a, key.data(), (int)key.size() * 8, decrypt), 0);
            // Parsed again for each direction, since the previous call replaced the IV with the
            // last ciphertext block.
            std::vector<uint8_t> iv = v.iv ? unhex(v.iv) : std::vector<uint8_t>();
            std::vector<uint8_t> out(plain.size());
            const std::vector<uint8_t> &in = decrypt ? cipher : plain;
            nx_aes_crypt(a, out.data(), in.data(), blocks, v.iv ? iv.data() : nullptr, decrypt);
            EXPECT_EQ(out, decrypt ? plain : cipher);
            if (v.iv) {  // the chain continues from the last ciphertext block
                EXPECT_EQ(iv, std::vector<uint8_t>(cipher.end() - 16, cipher.end()));
            }
            nx_free(a);
        }
    }
}

TEST_P(AesTest, KernelIsChosenByTheFlag)
{
    // Long enough for the largest size; the smaller ones use the same buffer.
    const std::vector<uint8_t> key(32, 1);
    NXAES a;
    for (int bits : {128, 192, 256}) {
        ASSERT_EQ(nx_aes_init(&a, key.data(), bits, 0), 0);
        // 128 bits give 10 rounds, 192 give 12 and 256 give 14.
        EXPECT_EQ(a.rounds, bits / 32 + 6);
        const bool ni = a.crypt == kr_aes_ni_encrypt_128 || a.crypt == kr_aes_ni_encrypt_192 ||
                        a.crypt == kr_aes_ni_encrypt_256;
        // The flags are read again here, so the same check expects an AES-NI kernel in one setting
        // and refuses it in the other.
        EXPECT_EQ(ni, (nx_get_cpu_flags() & NX_CPU_FLAG_AESNI) != 0);
    }
}

TEST_P(AesTest, CbcEqualsChainedSingleBlocksAndDecryptsInPlace)
{
    const std::vector<uint8_t> key = pseudo_random_bytes(16, 1);
    const std::vector<uint8_t> plain = pseudo_random_bytes(48, 2);
    const std::vector<uint8_t> iv0 = pseudo_random_bytes(16, 3);
    NXAES enc, dec;
    ASSERT_EQ(nx_aes_init(&enc, key.data(), 128, 0), 0);
    ASSERT_EQ(nx_aes_init(&dec, key.data(), 128, 1), 0);

    std::vector<uint8_t> by_hand(48), chain = iv0;
    for (int b = 0; b < 3; b++) {
        // CBC by hand: XOR the plaintext block with the chain value, then encrypt it alone with a
        // null IV.
        uint8_t x[16];
        for (int i = 0; i < 16; i++)
            x[i] = plain[16 * b + i] ^ chain[i];
        nx_aes_crypt(&enc, by_hand.data() + 16 * b, x, 1, nullptr, 0);
        // The ciphertext just made is the chain value for the next block. After the last block,
        // chain holds what the library must leave in iv.
        chain.assign(by_hand.begin() + 16 * b, by_hand.begin() + 16 * b + 16);
    }

    std::vector<uint8_t> buf = plain, iv = iv0;
    // Source and destination are the same buffer, which must not change the result.
    nx_aes_crypt(&enc, buf.data(), buf.data(), 3, iv.data(), 0);
    EXPECT_EQ(buf, by_hand);
    EXPECT_EQ(iv, chain);

    // Decryption needs the original IV, as encryption has moved iv on to the last ciphertext
    // block.
    iv = iv0;
    nx_aes_crypt(&dec, buf.data(), buf.data(), 3, iv.data(), 1);
    EXPECT_EQ(buf, plain);
    // In-place decryption overwrites the last ciphertext block, yet iv must still end up holding
    // it, so the code has to keep a copy before storing the plaintext.
    EXPECT_EQ(iv, chain);
}

TEST_P(AesTest, ZeroBlocksTouchNothing)
{
    const std::vector<uint8_t> key(16, 9);
    for (int decrypt = 0; decrypt < 2; decrypt++) {
        NXAES a;
        ASSERT_EQ(nx_aes_init(&a, key.data(), 128, decrypt), 0);
        uint8_t iv[16], dst[16];
        // Different fill values for iv and dst would reveal a copy from one to the other as well
        // as a stray write.
        memset(iv, 0x5a, sizeof(iv));
        memset(dst, 0x77, sizeof(dst));
        nx_aes_crypt(&a, dst, dst, 0, iv, decrypt);
        for (int i = 0; i < 16; i++) {
            EXPECT_EQ(iv[i], 0x5a);
            EXPECT_EQ(dst[i], 0x77);
        }
    }
}

// The instruction-set kernels beside the portable block functions, through
// the kernel check harness: many blocks at an odd buffer offset, in both
// modes and directions, output and the IV left behind.
TEST(Aes, KernelsMatchPortableCode)
{
    check_dsp::Rng rng;
    for (int bits : {128, 192, 256}) {
        for (int decrypt = 0; decrypt < 2; decrypt++) {
            std::vector<uint8_t> key(bits / 8);
            rng.fill(key.data(), key.size());
            const std::string name =
                std::string(decrypt ? "decrypt " : "encrypt ") + std::to_string(bits);
            check_dsp::check_slot<NXAES>(
                name,
                [&](NXAES *a, int) { ASSERT_EQ(nx_aes_init(a, key.data(), bits, decrypt), 0); },
                &NXAES::crypt, {0},
                [&](auto ref, auto fn, const check_dsp::Case &c) {
                    NXAES want_ctx, got_ctx;
                    ASSERT_EQ(nx_aes_init(&want_ctx, key.data(), bits, decrypt), 0);
                    // Both functions start from the same key schedule, so its layout must suit
                    // either one. Separate contexts keep anything one call writes there away from
                    // the other.
                    got_ctx = want_ctx;
                    for (bool cbc : {false, true}) {
                        // 37 is odd, so a kernel that takes blocks in even groups has to handle a
                        // remainder too.
                        for (int count : {1, 2, 37}) {
                            SCOPED_TRACE((cbc ? "cbc, blocks " : "ecb, blocks ") +
                                         std::to_string(count));
                            // The extra byte makes room for starting at offset 1: 37 blocks need
                            // 593 bytes.
                            const int n = 16 * count + 1;
                            check_dsp::Plane<uint8_t> src(n), want(n), got(n), want_iv(16),
                                got_iv(16);
                            src.fill_random(rng);
                            want_iv.fill_random(rng);
                            // Each call updates its own IV, so the two copies must begin equal for
                            // the final comparison to mean anything.
                            got_iv.copy_from(want_iv);
                            // The kernels are called directly here and take the round count last,
                            // where nx_aes_crypt takes the direction.
                            ref(&want_ctx, want.data() + 1, src.data() + 1, count,
                                cbc ? want_iv.data() : nullptr, want_ctx.rounds);
                            fn(&got_ctx, got.data() + 1, src.data() + 1, count,
                               cbc ? got_iv.data() : nullptr, got_ctx.rounds);
                            EXPECT_TRUE(check_dsp::same(want, got));
                            EXPECT_TRUE(check_dsp::same(want_iv, got_iv));
                            // Timing uses just the longest run, after its output has been
                            // compared.
                            if (count == 37)
                                check_dsp::time_calls(
                                    c,
                                    [&] {
                                        ref(&want_ctx, want.data() + 1, src.data() + 1, count,
                                            cbc ? want_iv.data() : nullptr, want_ctx.rounds);
                                    },
                                    [&] {
                                        fn(&got_ctx, got.data() + 1, src.data() + 1, count,
                                           cbc ? got_iv.data() : nullptr, got_ctx.rounds);
                                    },
                                    cbc ? "cbc" : "ecb");
                        }
                    }
                });
        }
    }
}

TEST(Aes, BadKeySizeIsRefusedAndLeavesTheContext)
{
    const std::vector<uint8_t> key(32, 3);
    NXAES a;
    // Fills the whole object with a known pattern, so a write to any field shows up in the byte
    // scan below.
    memset(&a, 0xa5, sizeof(a));
    // 160 is a multiple of 32 lying between two valid sizes, so a check of range or alignment
    // alone would let it through.
    for (int bits : {64, 0, -128, 160, 512}) {
        EXPECT_EQ(nx_aes_init(&a, key.data(), bits, 0), -22);
        const uint8_t *p = reinterpret_cast<const uint8_t *>(&a);
        for (size_t i = 0; i < sizeof(a); i++)
            ASSERT_EQ(p[i], 0xa5) << "byte " << i;
    }
}

// The key schedule writes only the round keys it uses: for a 256-bit key
// the last expansion group would run past entry 14 into the scratch state.
TEST(Aes, KeyScheduleStaysWithinItsRoundKeys)
{
    const std::vector<uint8_t> key = pseudo_random_bytes(32, 5);
    for (int bits : {128, 192, 256}) {
        for (int decrypt = 0; decrypt < 2; decrypt++) {
            NXAES a;
            memset(&a, 0xa5, sizeof(a));
            ASSERT_EQ(nx_aes_init(&a, key.data(), bits, decrypt), 0);
            const int rounds = bits / 32 + 6;
            // Keys 0 to rounds are in use. That leaves entries 11..14 to check for 128 bits, 13
            // and 14 for 192, and none for 256, where the scratch check below has to catch an
            // overrun.
            for (int r = rounds + 1; r < 15; r++)
                for (uint8_t b : a.round_key[r].u8)
                    ASSERT_EQ(b, 0xa5) << bits << " round key " << r;
            for (const NXAESBlock &s : a.state)
                for (uint8_t b : s.u8)
                    ASSERT_EQ(b, 0xa5) << bits << " scratch";
        }
    }
}

}  // namespace
