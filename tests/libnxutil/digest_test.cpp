/*
 * Checks the MD5, SHA, SHA512 and RIPEMD code by driving it through one small adapter. A table row
 * names the family, the bit count for its init call and the digest size; init, update and finish
 * switch on the family to pick the matching member of a shared union. The digest helper chains
 * those three calls over a message cut into chosen pieces and returns raw bytes. The tests compare
 * such results with known values or with each other, or call the library directly for record
 * handling, rejected bit counts and allocation.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libnxutil/md5.h"
#include "libnxutil/mem.h"
#include "libnxutil/ripemd.h"
#include "libnxutil/sha.h"
#include "libnxutil/sha512.h"

namespace {

enum Family { MD5, SHA, SHA512, RIPEMD };

// The family is needed besides the bit count because counts repeat: 224 means SHA224 when passed
// to nx_sha_init but SHA512_224 when passed to nx_sha512_init.
struct Variant {
    const char *name;
    Family family;
    int bits;   // the init argument (unused for MD5)
    // Sizes the output vectors and marks where the guard bytes begin, so it must equal what the
    // final call writes, for example 160 / 8 = 20 for SHA1.
    int bytes;  // digest size
};

const Variant kVariants[] = {
    {"MD5", MD5, 0, 16},
    {"SHA1", SHA, 160, 20},
    {"SHA224", SHA, 224, 28},
    {"SHA256", SHA, 256, 32},
    {"SHA512_224", SHA512, 224, 28},
    {"SHA512_256", SHA512, 256, 32},
    {"SHA384", SHA512, 384, 48},
    {"SHA512", SHA512, 512, 64},
    {"RIPEMD128", RIPEMD, 128, 16},
    {"RIPEMD160", RIPEMD, 160, 20},
    {"RIPEMD256", RIPEMD, 256, 32},
    {"RIPEMD320", RIPEMD, 320, 40},
};

// Linear lookup by exact, case-sensitive name. A misspelt name records a test failure and still
// returns the first row, since a reference has to be returned and the fatal ASSERT macros only
// work in functions returning void.
const Variant &variant(const std::string &name)
{
    for (const Variant &v : kVariants)
        if (name == v.name)
            return v;
    ADD_FAILURE() << "no variant " << name;
    return kVariants[0];
}

// One piece of storage large enough for whichever record a variant needs. Only the member chosen
// by the variant's family may be used, so the same Variant has to be passed to init, update and
// finish.
union State {
    NXMD5 md5;
    NXSHA sha;
    NXSHA512 sha512;
    NXRIPEMD ripemd;
};

// Returns void so that ASSERT_EQ can be used. A failed assertion leaves only this function: the
// caller carries on with its update and finish calls, and the test is still marked as failed.
void init(const Variant &v, State &s)
{
    switch (v.family) {
    case MD5: nx_md5_init(&s.md5); break;
    case SHA: ASSERT_EQ(nx_sha_init(&s.sha, v.bits), 0); break;
    case SHA512: ASSERT_EQ(nx_sha512_init(&s.sha512, v.bits), 0); break;
    case RIPEMD: ASSERT_EQ(nx_ripemd_init(&s.ripemd, v.bits), 0); break;
    }
}

void update(const Variant &v, State &s, const uint8_t *p, size_t n)
{
    switch (v.family) {
    case MD5: nx_md5_update(&s.md5, p, n); break;
    case SHA: nx_sha_update(&s.sha, p, n); break;
    case SHA512: nx_sha512_update(&s.sha512, p, n); break;
    case RIPEMD: nx_ripemd_update(&s.ripemd, p, n); break;
    }
}

void finish(const Variant &v, State &s, uint8_t *out)
{
    switch (v.family) {
    case MD5: nx_md5_final(&s.md5, out); break;
    case SHA: nx_sha_final(&s.sha, out); break;
    case SHA512: nx_sha512_final(&s.sha512, out); break;
    case RIPEMD: nx_ripemd_final(&s.ripemd, out); break;
    }
}

std::vector<uint8_t> bytes_of(const std::string &s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

// Digest of msg fed in the given piece sizes (the rest in one last piece).
std::vector<uint8_t> digest(const Variant &v, const std::vector<uint8_t> &msg,
                            const std::vector<size_t> &pieces = {})
{
    State s;
    // Fills the record with junk before init, so a field that init forgets to set shows up as a
    // wrong digest instead of passing by luck on zeroed stack memory.
    memset(&s, 0x5a, sizeof(s));
    init(v, s);
    size_t pos = 0;
    // The pieces may add up to at most msg.size(). A larger sum would read past the message and
    // make the unsigned subtraction after the loop wrap to a huge length.
    for (size_t n : pieces) {
        update(v, s, msg.data() + pos, n);
        pos += n;
    }
    // Runs even when nothing is left, so pieces covering the whole message also exercise a
    // zero-length update just before the final call.
    update(v, s, msg.data() + pos, msg.size() - pos);
    std::vector<uint8_t> out(v.bytes);
    finish(v, s, out.data());
    return out;
}

// Gives lowercase digits without separators, the form of the expected strings, so a 16-byte digest
// becomes 32 characters.
std::string hex(const std::vector<uint8_t> &d)
{
    std::string s;
    // Two hex digits plus the terminating NUL that snprintf writes.
    char b[3];
    for (uint8_t c : d) {
        snprintf(b, sizeof(b), "%02x", c);
        s += b;
    }
    return s;
}

// 56 bytes, or 448 bits. With 64-byte blocks the padding needs one marker byte and an 8-byte
// length, and 56 + 1 + 8 = 65, so a second block is forced.
const std::string k448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// 112 bytes, or 896 bits: the same edge for 128-byte blocks with a 16-byte length, as 112 + 1 + 16
// = 129.
const std::string k896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopq"
    "klmnopqrlmnopqrsmnopqrstnopqrstu";
// Long input that takes many compressions. 1000000 is exactly 15625 blocks of 64 bytes, so there
// the padding gets a block of its own, while with 128-byte blocks 64 bytes are left over.
const std::string kMillion = std::string(1000000, 'a');

// Holds the message by pointer, so rows share one string and the million-byte text isn't copied
// for each of them. The strings must outlive the table, which namespace scope ensures.
struct Vector {
    const char *variant;
    const std::string *message;
    const char *digest;
};

// The lengths differ on purpose for the padding: 62 bytes in kAlnum leave no room for the length
// in a 64-byte block, and 80 bytes in kDigits fill one block and leave 16 bytes over.
const std::string kEmpty, kAbc = "abc", kA = "a", kMsgDigest = "message digest",
                          kAlpha = "abcdefghijklmnopqrstuvwxyz",
                          kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
                          kDigits = "12345678901234567890123456789012345678901234567890123456789012345678901234567890";

// Values published with the standards.
const Vector kVectors[] = {
    {"MD5", &kEmpty, "d41d8cd98f00b204e9800998ecf8427e"},
    {"MD5", &kAbc, "900150983cd24fb0d6963f7d28e17f72"},
    {"MD5", &kMsgDigest, "f96b697d7cb7938d525a2f31aaf161d0"},
    {"MD5", &kAlnum, "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"MD5", &kDigits, "57edf4a22be3c955ac49da2e2107b67a"},
    {"MD5", &k448, "8215ef0796a20bcaaae116d3876c664a"},
    {"MD5", &kMillion, "7707d6ae4e027c70eea2a935c2296f21"},

    {"SHA1", &kEmpty, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"SHA1", &kAbc, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"SHA1", &k448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"SHA1", &kMillion, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {"SHA224", &kEmpty, "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f"},
    {"SHA224", &kAbc, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
    {"SHA224", &k448, "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
    {"SHA224", &kMillion, "20794655980c91d8bbb4c1ea97618a4bf03f42581948b2ee4ee7ad67"},
    {"SHA256", &kEmpty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"SHA256", &kAbc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"SHA256", &k448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"SHA256", &kMillion, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},

    {"SHA512_224", &kEmpty, "6ed0dd02806fa89e25de060c19d3ac86cabb87d6a0ddd05c333b84f4"},
    {"SHA512_224", &kAbc, "4634270f707b6a54daae7530460842e20e37ed265ceee9a43e8924aa"},
    {"SHA512_224", &k896, "23fec5bb94d60b23308192640b0c453335d664734fe40e7268674af9"},
    {"SHA512_224", &kMillion, "37ab331d76f0d36de422bd0edeb22a28accd487b7a8453ae965dd287"},
    {"SHA512_256", &kEmpty, "c672b8d1ef56ed28ab87c3622c5114069bdd3ad7b8f9737498d0c01ecef0967a"},
    {"SHA512_256", &kAbc, "53048e2681941ef99b2e29b76b4c7dabe4c2d0c634fc6d46e0e2f13107e7af23"},
    {"SHA512_256", &k896, "3928e184fb8690f840da3988121d31be65cb9d3ef83ee6146feac861e19b563a"},
    {"SHA512_256", &kMillion, "9a59a052930187a97038cae692f30708aa6491923ef5194394dc68d56c74fb21"},
    {"SHA384", &kEmpty,
     "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"},
    {"SHA384", &kAbc,
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {"SHA384", &k448,
     "3391fdddfc8dc7393707a65b1b4709397cf8b1d162af05abfe8f450de5f36bc6b0455a8520bc4e6f5fe95b1fe3c8452b"},
    {"SHA384", &k896,
     "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
    {"SHA384", &kMillion,
     "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b07b8b3dc38ecc4ebae97ddd87f3d8985"},
    {"SHA512", &kEmpty,
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
     "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
    {"SHA512", &kAbc,
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    {"SHA512", &k448,
     "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c335"
     "96fd15c13b1b07f9aa1d3bea57789ca031ad85c7a71dd70354ec631238ca3445"},
    {"SHA512", &k896,
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
     "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
    {"SHA512", &kMillion,
     "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
     "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},

    {"RIPEMD128", &kEmpty, "cdf26213a150dc3ecb610f18f6b38b46"},
    {"RIPEMD128", &kA, "86be7afa339d0fc7cfc785e72f578d33"},
    {"RIPEMD128", &kAbc, "c14a12199c66e4ba84636b0f69144c77"},
    {"RIPEMD128", &kMsgDigest, "9e327b3d6e523062afc1132d7df9d1b8"},
    {"RIPEMD128", &kAlpha, "fd2aa607f71dc8f510714922b371834e"},
    {"RIPEMD128", &k448, "a1aa0689d0fafa2ddc22e88b49133a06"},
    {"RIPEMD128", &kAlnum, "d1e959eb179c911faea4624c60c5c702"},
    {"RIPEMD128", &kDigits, "3f45ef194732c2dbb2c4a2c769795fa3"},
    {"RIPEMD128", &kMillion, "4a7f5723f954eba1216c9d8f6320431f"},
    {"RIPEMD160", &kEmpty, "9c1185a5c5e9fc54612808977ee8f548b2258d31"},
    {"RIPEMD160", &kA, "0bdc9d2d256b3ee9daae347be6f4dc835a467ffe"},
    {"RIPEMD160", &kAbc, "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
    {"RIPEMD160", &kMsgDigest, "5d0689ef49d2fae572b881b123a85ffa21595f36"},
    {"RIPEMD160", &kAlpha, "f71c27109c692c1b56bbdceb5b9d2865b3708dbc"},
    {"RIPEMD160", &k448, "12a053384a9c0c88e405a06c27dcf49ada62eb2b"},
    {"RIPEMD160", &kAlnum, "b0e20b6e3116640286ed3a87a5713079b21f5189"},
    {"RIPEMD160", &kDigits, "9b752e45573d4b39f4dbd3323cab82bf63326bfb"},
    {"RIPEMD160", &kMillion, "52783243c1697bdbe16d37f97f68f08325dc1528"},
    {"RIPEMD256", &kEmpty, "02ba4c4e5f8ecd1877fc52d64d30e37a2d9774fb1e5d026380ae0168e3c5522d"},
    {"RIPEMD256", &kA, "f9333e45d857f5d90a91bab70a1eba0cfb1be4b0783c9acfcd883a9134692925"},
    {"RIPEMD256", &kAbc, "afbd6e228b9d8cbbcef5ca2d03e6dba10ac0bc7dcbe4680e1e42d2e975459b65"},
    {"RIPEMD256", &kMsgDigest, "87e971759a1ce47a514d5c914c392c9018c7c46bc14465554afcdf54a5070c0e"},
    {"RIPEMD256", &kAlpha, "649d3034751ea216776bf9a18acc81bc7896118a5197968782dd1fd97d8d5133"},
    {"RIPEMD256", &k448, "3843045583aac6c8c8d9128573e7a9809afb2a0f34ccc36ea9e72f16f6368e3f"},
    {"RIPEMD256", &kAlnum, "5740a408ac16b720b84424ae931cbb1fe363d1d0bf4017f1a89f7ea6de77a0b8"},
    {"RIPEMD256", &kDigits, "06fdcc7a409548aaf91368c06a6275b553e3f099bf0ea4edfd6778df89a890dd"},
    {"RIPEMD256", &kMillion, "ac953744e10e31514c150d4d8d7b677342e33399788296e43ae4850ce4f97978"},
    {"RIPEMD320", &kEmpty,
     "22d65d5661536cdc75c1fdf5c6de7b41b9f27325ebc61e8557177d705a0ec880151c3a32a00899b8"},
    {"RIPEMD320", &kA,
     "ce78850638f92658a5a585097579926dda667a5716562cfcf6fbe77f63542f99b04705d6970dff5d"},
    {"RIPEMD320", &kAbc,
     "de4c01b3054f8930a79d09ae738e92301e5a17085beffdc1b8d116713e74f82fa942d64cdbc4682d"},
    {"RIPEMD320", &kMsgDigest,
     "3a8e28502ed45d422f68844f9dd316e7b98533fa3f2a91d29f84d425c88d6b4eff727df66a7c0197"},
    {"RIPEMD320", &kAlpha,
     "cabdb1810b92470a2093aa6bce05952c28348cf43ff60841975166bb40ed234004b8824463e6b009"},
    {"RIPEMD320", &k448,
     "d034a7950cf722021ba4b84df769a5de2060e259df4c9bb4a4268c0e935bbc7470a969c9d072a1ac"},
    {"RIPEMD320", &kAlnum,
     "ed544940c86d67f250d232c30b7b3e5770e0c60c8cb9a4cafe3b11388af9920e1b99230b843c86a4"},
    {"RIPEMD320", &kMillion,
     "bdee37f4371e20646b8b0d862dda16292ae36f40965e8c8509e63d1dbddecc503e2b63eb9245bb66"},
};

TEST(Digest, PublishedVectors)
{
    for (const Vector &t : kVectors) {
        // Names the variant and message length on failure; printing the message itself would be
        // useless for the long one.
        SCOPED_TRACE(std::string(t.variant) + " of " + std::to_string(t.message->size()) + " bytes");
        EXPECT_EQ(hex(digest(variant(t.variant), bytes_of(*t.message))), t.digest);
    }
}

// Every length from 0 to 299 crosses each padding case (the length field
// fitting in the last block or needing another one) several times. The
// digests of all prefixes of one message are concatenated and condensed with
// MD5; the expected values were computed independently.
TEST(Digest, AllPaddingLengths)
{
    const std::pair<const char *, const char *> expected[] = {
        {"MD5", "ba083e8a2084665b60ddd38cc96887ac"},
        {"SHA1", "073ad8dc3acdb0d67c5e1f5936ee4ae9"},
        {"SHA224", "50ba06d19279119f87d11c0c81e16f89"},
        {"SHA256", "3100300b8c26ad7f7ebedd79535860f2"},
        {"SHA384", "cb83bb1fcd141774d0853a43d524ca79"},
        {"SHA512", "4e86a130b0a2505aa131b9351dd382bd"},
        {"SHA512_224", "a441fa370f4415140998e67377f9fe08"},
        {"SHA512_256", "e95d7bac5d76957b9ccfb15bd434e936"},
        {"RIPEMD160", "bf6fbbba9fc12a4641bb25232e077af0"},
    };
    // Only prefixes of 0 to 299 bytes are hashed, so the last byte of this buffer is never used.
    std::vector<uint8_t> msg(300);
    // The multiplier is odd, so the byte values run through all 256 before repeating: 7, 138, 13
    // and so on. Changing the formula invalidates the expected sums above.
    for (size_t i = 0; i < msg.size(); i++)
        msg[i] = (uint8_t)(i * 131 + 7);
    for (const auto &[name, want] : expected) {
        SCOPED_TRACE(name);
        std::vector<uint8_t> all;
        // For 64-byte blocks, lengths that leave 0 to 55 bytes in the last block fit the length
        // field, and 56 to 63 need another block. For 128-byte blocks the switch comes at 112.
        for (size_t n = 0; n < msg.size(); n++) {
            const auto d = digest(variant(name), std::vector<uint8_t>(msg.begin(), msg.begin() + n));
            // The order of appending matters, as the sum covers the digests from the shortest
            // prefix to the longest. For SHA1 that makes 300 * 20 = 6000 bytes.
            all.insert(all.end(), d.begin(), d.end());
        }
        uint8_t sum[16];
        nx_md5_sum(sum, all.data(), all.size());
        EXPECT_EQ(hex(std::vector<uint8_t>(sum, sum + 16)), want);
    }
}

TEST(Digest, PiecesEqualOneCall)
{
    std::vector<uint8_t> msg(1000);
    for (size_t i = 0; i < msg.size(); i++)
        msg[i] = (uint8_t)(i * 37 + 11);
    // 200 bytes, exactly the sum of 3, 70, 0 and 127, so that split leaves an empty last piece.
    const std::vector<uint8_t> msg200(msg.begin(), msg.begin() + 200);
    // Split points sit around block edges. 63 + 1 ends exactly on a 64-byte block, the next 64 is
    // a whole block, and 65 runs one byte over. 127 stops one byte short of a 128-byte block, and
    // 129 then completes that block and the following one. What remains of the 1000 bytes goes in
    // as a last piece.
    const std::vector<std::vector<size_t>> splits = {
        {3, 70, 0, 127},
        {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
        {63, 1, 64, 0, 65},
        {127, 129},
    };
    for (const Variant &v : kVariants) {
        SCOPED_TRACE(v.name);
        EXPECT_EQ(digest(v, msg200, {3, 70, 0, 127}), digest(v, msg200));
        // The reference digest comes from a single update call, so this test shows only that
        // splitting changes nothing; correct values are the job of the vector tests.
        const auto whole = digest(v, msg);
        for (const auto &s : splits)
            EXPECT_EQ(digest(v, msg, s), whole);
        // One byte at a time.
        EXPECT_EQ(digest(v, msg, std::vector<size_t>(msg.size(), 1)), whole);
    }
}

// Compression reads whole blocks straight from the caller's buffer, which
// may have any alignment.
TEST(Digest, UnalignedSource)
{
    std::vector<uint8_t> buf(700);
    for (size_t i = 0; i < buf.size(); i++)
        buf[i] = (uint8_t)(i ^ 0x5c);
    for (const Variant &v : kVariants) {
        SCOPED_TRACE(v.name);
        // A copy of the same 640 bytes placed at the start of its own allocation, so the two runs
        // differ only in source alignment.
        const std::vector<uint8_t> aligned(buf.begin() + 3, buf.begin() + 3 + 640);
        State s;
        init(v, s);
        // 640 bytes are ten 64-byte or five 128-byte blocks. With no partial block, every block of
        // the message starts at an odd offset from the start of buf.
        update(v, s, buf.data() + 3, 640);
        std::vector<uint8_t> out(v.bytes);
        finish(v, s, out.data());
        EXPECT_EQ(out, digest(v, aligned));
    }
}

TEST(Digest, FinalWritesExactlyTheDigestSize)
{
    for (const Variant &v : kVariants) {
        SCOPED_TRACE(v.name);
        State s;
        init(v, s);
        update(v, s, reinterpret_cast<const uint8_t *>("abc"), 3);
        // Larger than the longest digest, 64 bytes, so even SHA512 leaves 16 guard bytes to
        // inspect.
        uint8_t out[80];
        memset(out, 0xee, sizeof(out));
        finish(v, s, out);
        // Checks only the bytes after the digest. ASSERT stops at the first overwritten one, which
        // keeps an overrun from producing a failure per byte.
        for (size_t i = v.bytes; i < sizeof(out); i++)
            ASSERT_EQ(out[i], 0xee) << "byte " << i;
    }
}

TEST(Digest, ReinitialisedRecordGivesTheSameDigest)
{
    for (const Variant &v : kVariants) {
        SCOPED_TRACE(v.name);
        State s;
        std::vector<uint8_t> a(v.bytes), b(v.bytes);
        // Both rounds use the same record. The second init therefore starts from a finished state
        // and has to clear the old byte count, buffered data and chaining values.
        for (auto *out : {&a, &b}) {
            init(v, s);
            update(v, s, reinterpret_cast<const uint8_t *>("abc"), 3);
            finish(v, s, out->data());
        }
        EXPECT_EQ(a, b);
    }
}

// Record is deduced from the init function, so one helper serves the three record types. Each
// count must return -22.
template <typename Record>
void expect_rejected(int (*init_fn)(Record *, int), std::initializer_list<int> counts)
{
    Record rec, before;
    memset(&rec, 0x33, sizeof(rec));
    before = rec;
    for (int bits : counts)
        EXPECT_EQ(init_fn(&rec, bits), -22) << bits;
    // One comparison after the loop covers all the calls, since a write by any of them would
    // disturb the 0x33 fill.
    EXPECT_EQ(memcmp(&rec, &before, sizeof(rec)), 0);
}

TEST(Digest, UnknownBitCountsLeaveTheRecordAlone)
{
    // 384 and 512 are valid digest sizes, but they belong to nx_sha512_init, so this init must
    // refuse them. The negative count checks that the sign isn't dropped.
    expect_rejected(nx_sha_init, {384, 0, -160, 512});
    expect_rejected(nx_sha512_init, {160, 511, 0});
    expect_rejected(nx_ripemd_init, {192, 129, 0});
}

TEST(Digest, AllocatedRecordsAreZeroedAndUsable)
{
    NXMD5 *md5 = nx_md5_alloc();
    NXSHA *sha = nx_sha_alloc();
    NXSHA512 *sha512 = nx_sha512_alloc();
    NXRIPEMD *ripemd = nx_ripemd_alloc();
    // Fatal, because the lines below dereference all four pointers.
    ASSERT_TRUE(md5 && sha && sha512 && ripemd);
    EXPECT_EQ(md5->len, 0u);
    EXPECT_EQ(sha->transform, nullptr);
    EXPECT_EQ(sha512->count, 0u);
    EXPECT_EQ(ripemd->transform, nullptr);

    uint8_t out[20];
    // Zeroed is not ready for use: transform is still null here, so init has to come before the
    // first update.
    ASSERT_EQ(nx_sha_init(sha, 160), 0);
    nx_sha_update(sha, reinterpret_cast<const uint8_t *>("abc"), 3);
    nx_sha_final(sha, out);
    EXPECT_EQ(hex(std::vector<uint8_t>(out, out + 20)), "a9993e364706816aba3e25717850c26c9cd0d89d");

    // Takes the address of the pointer, frees the record and sets the pointer to null, as the
    // checks below confirm.
    nx_freep(&md5);
    nx_freep(&sha);
    nx_freep(&sha512);
    nx_freep(&ripemd);
    EXPECT_EQ(md5, nullptr);
    EXPECT_EQ(ripemd, nullptr);
}

TEST(Digest, Md5SumEqualsIncrementalDigest)
{
    // 333 bytes are five whole 64-byte blocks plus 13 bytes, so both paths handle full blocks and
    // a padded remainder.
    std::vector<uint8_t> msg(333);
    for (size_t i = 0; i < msg.size(); i++)
        msg[i] = (uint8_t)(i * 3);
    NXMD5 *ctx = nx_md5_alloc();
    ASSERT_NE(ctx, nullptr);
    nx_md5_init(ctx);
    nx_md5_update(ctx, msg.data(), msg.size());
    uint8_t a[16], b[16];
    nx_md5_final(ctx, a);
    // The digest is already copied out to a, so the record can go before the one-call form runs.
    nx_free(ctx);
    nx_md5_sum(b, msg.data(), msg.size());
    EXPECT_EQ(memcmp(a, b, 16), 0);
}

}  // namespace
