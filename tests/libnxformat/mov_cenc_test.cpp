// Common encryption: fragmented files encrypted here under each scheme
// (cenc, cbc1, cens, cbcs) with per-sample or constant IVs and subsample
// maps, read back with and without keys; key selection by key id; the
// box readers' checks of counts and sizes against their boxes; auxiliary
// information through saiz and saio; pssh side data.
//
// The encryption below is written from the scheme definitions on the AES
// block cipher alone (counter blocks are encrypted here, CBC runs in the
// encryption direction), so it does not share the demuxer's code paths.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "libnxformat/mov.h"
#include "libnxutil/aes.h"
#include "libnxutil/encryption_info.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "tests/libnxformat/mov_fixture.h"
#include "tests/libnxformat/mov_frag_builder.h"
#include "tests/libnxformat/mov_input.h"
#include "tests/support/log_capture.h"

namespace {

using namespace movbuild;

// Encrypts small movies in memory, runs them through the demuxer and compares the packets with the
// clear bytes kept beside them. encrypt() makes the media data, tenc(), sinf() and senc() make the
// boxes that describe it, and encrypted_movie() joins both behind movie_head(). Tests on whole
// movies open them with MovInput and drain them with read_packets(), while the MovCencBoxes tests
// hand single payloads to a box reader through MovFixture. Encryption and options share one key
// and one key id, so the byte and text forms below have to agree.
const uint8_t kKeyBytes[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                               0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
// The text form of kKeyBytes, as the decryption options take it. A change to one needs the same
// change in the other, and MistypedKeysAreNeverLogged repeats the leading digits as literals.
const char kKeyHex[] = "2b7e151628aed2a6abf7158809cf4f3c";
// Written into the tenc boxes and expected back in the packets' encryption information. kKidHex is
// the same id as the log prints it and as it leads an entry of decryption_keys.
const uint8_t kKid[16] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                          0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
const char kKidHex[] = "101112131415161718191a1b1c1d1e1f";

// A run of clear bytes followed by a run of protected ones. senc() stores clear in 16 bits and
// prot in 32, so clear must stay below 65536.
struct Sub {
    uint32_t clear, prot;
};

// crypt and skip count 16-byte blocks, and both at 0 mean no pattern. tenc() packs the two into
// one byte, so neither may exceed 15.
struct Scheme {
    const char *name;
    int crypt, skip;
};

// Encrypts one sample in place as the scheme defines it.
void encrypt(const Scheme &sch, const uint8_t iv16[16], const std::vector<Sub> &subs, Bytes &data)
{
    NXAES *aes = nx_aes_alloc();
    // Counter mode needs the encryption direction as well, because it encrypts counter blocks and
    // XORs the result onto the data.
    nx_aes_init(aes, kKeyBytes, 128, 0);
    const bool ctr = !strcmp(sch.name, "cenc") || !strcmp(sch.name, "cens");
    const bool pattern = sch.crypt || sch.skip;

    // Counter mode: the counter block is IV || block count; its last eight
    // bytes count up as a big-endian number.
    uint8_t counter[16];
    memcpy(counter, iv16, 16);
    uint8_t stream[16];
    // 16 marks the stream block as used up, so the first byte makes a new one. The value outlives
    // a call of ctr_bytes: after a protected run of 20 bytes it is 4, and the next subsample goes
    // on from byte 4 of the second stream block.
    int used = 16;
    auto ctr_bytes = [&](uint8_t *p, size_t n) {
        for (size_t i = 0; i < n; i++) {
            if (used == 16) {
                nx_aes_crypt(aes, stream, counter, 1, nullptr, 0);
                // Adds one with carry: the loop goes on to the next higher byte just while the
                // current one wraps to 0. A tail of 00 ff becomes 01 00. Stopping at byte 8 keeps
                // the carry out of the first half of the IV.
                for (int k = 15; k >= 8 && !++counter[k]; k--) {
                }
                used = 0;
            }
            p[i] ^= stream[used++];
        }
    };
    // Kept outside cbc_blocks so that the runs of one sample can share the chaining value; the
    // subsample loop decides when it starts again from the IV.
    uint8_t chain[16];
    memcpy(chain, iv16, 16);
    auto cbc_blocks = [&](uint8_t *p, size_t n) {
        // The cipher takes a count of blocks, not bytes, so a remainder below 16 bytes stays
        // clear.
        nx_aes_crypt(aes, p, p, static_cast<int>(n / 16), chain, 0);
    };
    auto crypt = [&](uint8_t *p, size_t n) {
        if (ctr)
            ctr_bytes(p, n);
        else
            cbc_blocks(p, n);
    };
    auto pattern_run = [&](uint8_t *p, size_t n) {
        size_t off = 0;
        // With a 1:9 pattern and a run of 200 bytes, the blocks at 0 and 160 are encrypted and the
        // offset then reaches 320, which ends the loop; the other 168 bytes stay clear. A run of
        // 20 bytes gets its first 16 encrypted. The test of sch.crypt keeps a pattern without
        // encrypted blocks from looping on a zero step.
        while (off + 16u * sch.crypt <= n && sch.crypt) {
            // Skipped blocks do not pass through crypt, so they use up no key stream and do not
            // enter the CBC chain.
            crypt(p + off, 16u * sch.crypt);
            off += 16u * (sch.crypt + sch.skip);
        }
    };

    if (subs.empty()) {
        // Without a map the whole sample is one protected run, and a pattern is not applied. CBC
        // covers whole blocks: of 40 bytes the first 32 are encrypted and the last 8 stay clear.
        crypt(data.data(), ctr ? data.size() : data.size() / 16 * 16);
    } else {
        size_t pos = 0;
        for (const Sub &s : subs) {
            pos += s.clear;
            // CBC with a pattern starts each subsample from the IV again, whereas cbc1 chains from
            // one subsample into the next and the counter schemes continue their key stream.
            if (!ctr && pattern)
                memcpy(chain, iv16, 16);
            if (pattern)
                pattern_run(data.data() + pos, s.prot);
            else
                crypt(data.data() + pos, s.prot);
            pos += s.prot;
        }
    }
    nx_free(aes);
}

// Version 1 goes with a pattern, whose two numbers share a byte: 1:9 is stored as 0x19. An iv_size
// of 0 says that the samples share a constant IV, which then follows the key id with its length in
// front. With another iv_size the const_iv argument is ignored.
Bytes tenc(const Scheme &sch, int iv_size, const Bytes &const_iv, int is_protected = 1)
{
    const bool pattern = sch.crypt || sch.skip;
    Bytes p = vflags(pattern ? 1 : 0, 0);
    p.push_back(0);
    p.push_back(static_cast<uint8_t>((sch.crypt << 4) | sch.skip));
    p.push_back(static_cast<uint8_t>(is_protected));
    p.push_back(static_cast<uint8_t>(iv_size));
    p.insert(p.end(), kKid, kKid + 16);
    if (!iv_size) {
        p.push_back(static_cast<uint8_t>(const_iv.size()));
        p = cat({p, const_iv});
    }
    return box("tenc", p);
}

// frma names the format that the entry had before encryption. The tests rely on it when they
// expect H.264 from an entry of type encv.
Bytes sinf(const Scheme &sch, int iv_size, const Bytes &const_iv)
{
    Bytes schm = vflags(0, 0);
    put_tag(schm, sch.name);
    put32(schm, 0x10000);
    return box("sinf", cat({box("frma", Bytes{'a', 'v', 'c', '1'}), box("schm", schm),
                            box("schi", tenc(sch, iv_size, const_iv))}));
}

// iv must be as long as the iv_size given to tenc(), because senc() writes it without a length of
// its own and the reader has to know where the subsample map begins.
struct Sample {
    Bytes clear;
    Bytes iv; // per-sample IV, empty with a constant IV
    std::vector<Sub> subs;
};

Bytes senc(const std::vector<Sample> &samples, bool with_subs)
{
    // Flag 0x2 announces a subsample map for each sample. An entry with an 8-byte IV and two
    // subsamples then takes 8 + 2 + 2 * 6 = 22 bytes; with a constant IV the 8 bytes fall away.
    Bytes p = vflags(0, with_subs ? 0x2 : 0);
    put32(p, static_cast<uint32_t>(samples.size()));
    for (const Sample &s : samples) {
        p = cat({p, s.iv});
        if (with_subs) {
            put16(p, static_cast<uint32_t>(s.subs.size()));
            for (const Sub &x : s.subs) {
                put16(p, x.clear);
                put32(p, x.prot);
            }
        }
    }
    return box("senc", p);
}

// Declares a single track with id 1, a time scale of 1000 and a duration of 0. The samples come
// from the fragments that callers append.
Bytes movie_head(const Bytes &description)
{
    return cat({ftyp("iso6"),
                box("moov", cat({mvhd(1000, 0), frag_trak(1, "vide", 1000, description),
                                 mvex({{1, 10, 0, kNonKey}})}))});
}

// A fragmented movie of the samples encrypted under sch.
Bytes encrypted_movie(const Scheme &sch, int iv_size, const Bytes &const_iv,
                      const std::vector<Sample> &samples)
{
    // The first sample decides for the movie whether senc carries maps, so the list must not be
    // empty and its samples must either all have a map or all have none.
    const bool with_subs = !samples[0].subs.empty();
    std::vector<FragSample> frag;
    for (const Sample &s : samples) {
        // A shorter IV fills the front and leaves zeros behind it. For an 8-byte IV in counter
        // mode those zeros are the block count, which thus starts at 0.
        uint8_t iv16[16] = {};
        const Bytes &iv = iv_size ? s.iv : const_iv;
        memcpy(iv16, iv.data(), iv.size());
        // Encryption works on a copy, so the caller's samples still hold the clear bytes to
        // compare with.
        Bytes data = s.clear;
        encrypt(sch, iv16, s.subs, data);
        frag.push_back({data, 10, frag.empty() ? kKey : kNonKey, 0});
    }
    const Bytes desc = stsd({visual_entry("encv", 16, 16, sinf(sch, iv_size, const_iv))});
    return cat({movie_head(desc), fragment(1, 0, frag, senc(samples, with_subs))});
}

// Neighbouring bytes differ by 7 modulo 256, so the sequence repeats only after 256 bytes and a
// shifted or swapped block shows up in a comparison. Seed 1 gives 1, 8, 15 and so on; different
// seeds tell samples apart.
Bytes pattern_bytes(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

// iv_size picks the source of the IV: at 0 const_iv serves for the samples, otherwise each sample
// brings its own.
struct Case {
    const char *name;
    Scheme scheme;
    int iv_size;
    Bytes const_iv;
    std::vector<Sample> samples;
};

std::vector<Case> cases()
{
    const Bytes iv8 = {1, 2, 3, 4, 5, 6, 7, 8};
    const Bytes iv16 = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    // In the cases with a map the runs add up to the sample size, as 5 + 20 + 3 + 10 = 38 in the
    // second one, since the demuxer refuses a map that does not fit. The whole samples have sizes
    // off the 16-byte grid, such as 37 or 40, to exercise the last partial block.
    return {
        {"cenc whole samples, 8-byte IVs", {"cenc", 0, 0}, 8, {},
         {{pattern_bytes(37, 1), iv8, {}}, {pattern_bytes(50, 2), {8, 7, 6, 5, 4, 3, 2, 1}, {}}}},
        {"cenc subsamples, 16-byte IV", {"cenc", 0, 0}, 16, {},
         {{pattern_bytes(38, 3), iv16, {{5, 20}, {3, 10}}}}},
        {"cbc1 whole samples keep the partial tail", {"cbc1", 0, 0}, 16, {},
         {{pattern_bytes(40, 4), iv16, {}}}},
        {"cbc1 subsamples chain across", {"cbc1", 0, 0}, 16, {},
         {{pattern_bytes(54, 5), iv16, {{4, 32}, {2, 16}}}}},
        {"cens 1:9 pattern", {"cens", 1, 9}, 8, {},
         {{pattern_bytes(210, 6), iv8, {{10, 200}}}}},
        {"cbcs 1:9 constant IV, short run", {"cbcs", 1, 9}, 0, iv16,
         {{pattern_bytes(188, 7), {}, {{5, 160}, {3, 20}}}}},
        {"cbcs 8-byte constant IV", {"cbcs", 1, 0}, 0, iv8,
         {{pattern_bytes(69, 8), {}, {{5, 64}}}}},
    };
}

TEST(MovCenc, EverySchemeDecryptsToTheClearBytes)
{
    for (const Case &k : cases()) {
        SCOPED_TRACE(k.name);
        const Bytes file = encrypted_movie(k.scheme, k.iv_size, k.const_iv, k.samples);
        // Three ways to supply the same key. They must give the same packets, and the third shows
        // that the case of the digits in a key id does not matter.
        struct Keys {
            const char *name;
            std::map<std::string, std::string> opts;
        } keys[] = {
            {"default key", {{"decryption_key", kKeyHex}}},
            {"key by id", {{"decryption_keys", std::string(kKidHex) + "=" + kKeyHex}}},
            {"key by upper-case id",
             {{"decryption_keys", std::string("101112131415161718191A1B1C1D1E1F=") + kKeyHex}}},
        };
        for (const Keys &key : keys) {
            SCOPED_TRACE(key.name);
            MovInput in(file, true, key.opts);
            ASSERT_EQ(in.ret, 0);
            // The sample entry is of type encv, so the codec can only come from the frma box
            // inside its sinf.
            EXPECT_EQ(in.s->streams[0]->codecpar->codec_id, NX_CODEC_ID_H264);
            int end = 0;
            const auto pkts = read_packets(in.s, &end);
            // End of file, as opposed to another error, shows that reading stopped because the
            // samples ran out and not because one failed to decrypt.
            EXPECT_EQ(end, NXERROR_EOF);
            ASSERT_EQ(pkts.size(), k.samples.size());
            for (size_t i = 0; i < pkts.size(); i++) {
                EXPECT_EQ(pkts[i].data, k.samples[i].clear) << i;
                // A decrypted packet must not carry encryption information, or a consumer would
                // decrypt it a second time.
                EXPECT_TRUE(pkts[i].enc_info.empty());
            }
        }
    }
}

// Opens the movies of cases() without a key option. Reading still succeeds, and the side data must
// give a consumer what it needs to decrypt the packets itself: scheme, pattern, key id, IV and
// subsample map.
TEST(MovCenc, WithoutKeyPacketsStayEncryptedWithTheirInfo)
{
    for (const Case &k : cases()) {
        SCOPED_TRACE(k.name);
        const Bytes file = encrypted_movie(k.scheme, k.iv_size, k.const_iv, k.samples);
        MovInput in(file);
        ASSERT_EQ(in.ret, 0);
        const auto pkts = read_packets(in.s);
        ASSERT_EQ(pkts.size(), k.samples.size());
        for (size_t i = 0; i < pkts.size(); i++) {
            const Sample &s = k.samples[i];
            EXPECT_NE(pkts[i].data, s.clear) << i;
            ASSERT_FALSE(pkts[i].enc_info.empty()) << i;
            NXEncryptionInfo *info =
                nx_encryption_info_get_side_data(pkts[i].enc_info.data(), pkts[i].enc_info.size());
            ASSERT_TRUE(info);
            // The scheme is held as a 32-bit number with its first letter in the top byte; taking
            // it apart gives a string that can be compared with the name.
            char scheme[5] = {static_cast<char>(info->scheme >> 24), static_cast<char>(info->scheme >> 16),
                              static_cast<char>(info->scheme >> 8), static_cast<char>(info->scheme), 0};
            EXPECT_STREQ(scheme, k.scheme.name);
            EXPECT_EQ(info->crypt_byte_block, static_cast<uint32_t>(k.scheme.crypt));
            EXPECT_EQ(info->skip_byte_block, static_cast<uint32_t>(k.scheme.skip));
            ASSERT_EQ(info->key_id_size, 16u);
            EXPECT_EQ(Bytes(info->key_id, info->key_id + 16), Bytes(kKid, kKid + 16));
            // The side data holds 16 IV bytes whatever size the file stores, so an 8-byte IV is
            // expected with eight zeros after it.
            Bytes iv16(16, 0);
            const Bytes &iv = k.iv_size ? s.iv : k.const_iv;
            std::copy(iv.begin(), iv.end(), iv16.begin());
            ASSERT_EQ(info->iv_size, 16u);
            EXPECT_EQ(Bytes(info->iv, info->iv + 16), iv16);
            // An ASSERT, because the loop below indexes the subsamples of info by the expected
            // count.
            ASSERT_EQ(info->subsample_count, s.subs.size());
            for (size_t j = 0; j < s.subs.size(); j++) {
                EXPECT_EQ(info->subsamples[j].bytes_of_clear_data, s.subs[j].clear);
                EXPECT_EQ(info->subsamples[j].bytes_of_protected_data, s.subs[j].prot);
            }
            nx_encryption_info_free(info);
        }
    }
}

// ------------------------------------------------------- keys

Case one_cenc_case()
{
    // One sample of 32 bytes, two full counter blocks, without a map: the plain case for tests
    // that vary the keys or the place of the IV instead of the encryption.
    return {"cenc", {"cenc", 0, 0}, 8, {}, {{pattern_bytes(32, 1), {1, 2, 3, 4, 5, 6, 7, 8}, {}}}};
}

TEST(MovCenc, KeyChoice)
{
    const Case k = one_cenc_case();
    const Bytes file = encrypted_movie(k.scheme, k.iv_size, k.const_iv, k.samples);
    // A well-formed key id that differs from kKid. The equals sign is part of the string so that a
    // key can be appended directly.
    const std::string other_kid = "00000000000000000000000000000001=";
    // result is 0 when the packet must come out clear, otherwise the code that ends the reading. A
    // null message leaves the log unchecked.
    struct KeyCase {
        const char *name;
        std::map<std::string, std::string> opts;
        int result;
        const char *message;
    } keys[] = {
        {"id not among the keys", {{"decryption_keys", other_kid + kKeyHex}}, -1,
         "unable to find KID 101112131415161718191a1b1c1d1e1f\n"},
        {"id not among the keys, default key given",
         {{"decryption_keys", other_kid + kKeyHex}, {"decryption_key", kKeyHex}}, 0, nullptr},
        {"default key of 8 bytes", {{"decryption_key", "0011223344556677"}}, -1,
         "invalid default decryption key length: got 8, expected 16\n"},
        {"key of 30 digits", {{"decryption_keys", std::string(kKidHex) + "=" + std::string(kKeyHex, 30)}},
         -1, nullptr},
        {"key that is not hexadecimal",
         {{"decryption_keys", std::string(kKidHex) + "=" + std::string(30, '0') + "zz"}}, -1, nullptr},
    };
    // The cases separate an unknown key id, which falls back to the default key if one is given,
    // from keys of a wrong form. The 16 digits of the third case make 8 bytes, the 30 digits of
    // the fourth make 15, and the last has the right length but ends in letters that are not
    // hexadecimal.
    for (const KeyCase &key : keys) {
        SCOPED_TRACE(key.name);
        LogCapture log;
        MovInput in(file, true, key.opts);
        // Opening succeeds even with an unusable key; the error appears when the first packet is
        // read.
        ASSERT_EQ(in.ret, 0);
        int end = 0;
        const auto pkts = read_packets(in.s, &end);
        if (key.result < 0) {
            // No packet comes out rather than one still encrypted.
            EXPECT_TRUE(pkts.empty());
            EXPECT_EQ(end, key.result);
        } else {
            ASSERT_EQ(pkts.size(), 1u);
            EXPECT_EQ(pkts[0].data, k.samples[0].clear);
        }
        if (key.message) {
            EXPECT_TRUE(log.contains(key.message));
        }
    }
}

TEST(MovCenc, MistypedKeysAreNeverLogged)
{
    // The key with its last two digits replaced by letters that are not hexadecimal. The length
    // stays 32, so the digits themselves are at fault.
    const std::string typo = "2b7e151628aed2a6abf7158809cf4fzz";
    const std::map<std::string, std::string> opts[] = {
        {{"decryption_key", typo}},
        {{"decryption_keys", std::string(kKidHex) + "=" + typo}},
    };
    for (const auto &o : opts) {
        SCOPED_TRACE(o.begin()->first);
        LogCapture log;
        MovInput in(encrypted_movie({"cenc", 0, 0}, 8, {}, one_cenc_case().samples), true, o);
        // The test leaves open whether a mistyped key already stops the opening. If it does, the
        // message must name the option, so that the user can find the mistake without seeing the
        // value.
        if (in.ret < 0) {
            EXPECT_TRUE(log.contains("Error setting option " + o.begin()->first));
        }
        // Looks for the first 16 digits alone, so a message that printed the key cut short would
        // be caught too.
        EXPECT_FALSE(log.contains("2b7e151628aed2a6"));
    }
}

// ------------------------------------------------------- sample checks

TEST(MovCenc, SubsamplesMustCoverThePacketExactly)
{
    // Against a 32-byte sample, {4, 20} leaves 8 bytes over, and a second {4, 20} asks for 24
    // where 8 remain. {8, 24} fits exactly, but 24 is no multiple of 16. {0, 32} fits as well, so
    // that case can fail only for the pattern, which cenc does not allow.
    struct SubCase {
        const char *name;
        Scheme scheme;
        std::vector<Sub> subs;
        const char *message;
    } subcases[] = {
        {"leftover bytes", {"cenc", 0, 0}, {{4, 20}}, "leftover packet bytes after subsample processing\n"},
        {"beyond the packet", {"cenc", 0, 0}, {{4, 20}, {4, 20}},
         "subsample size exceeds the packet size left\n"},
        {"cbc1 run not whole blocks", {"cbc1", 0, 0}, {{8, 24}},
         "subsample BytesOfProtectedData is not a multiple of 16\n"},
        {"cenc with a pattern", {"cenc", 1, 9}, {{0, 32}}, "invalid encryption scheme\n"},
    };
    for (const SubCase &k : subcases) {
        SCOPED_TRACE(k.name);
        // The sample is 32 bytes; the map is written as given.
        std::vector<FragSample> frag = {{pattern_bytes(32, 3), 10, kKey, 0}};
        // The clear bytes stay empty because senc() reads just the IV and the map. The media data
        // is not encrypted either, as no packet is expected from it.
        std::vector<Sample> info = {{{}, {1, 2, 3, 4, 5, 6, 7, 8}, k.subs}};
        const Bytes desc = stsd({visual_entry("encv", 16, 16, sinf(k.scheme, 8, {}))});
        const Bytes file = cat({movie_head(desc), fragment(1, 0, frag, senc(info, true))});
        LogCapture log;
        MovInput in(file, true, {{"decryption_key", kKeyHex}});
        ASSERT_EQ(in.ret, 0);
        int end = 0;
        EXPECT_TRUE(read_packets(in.s, &end).empty());
        // A map that does not fit is reported as invalid data, unlike the plain -1 that KeyChoice
        // expects for key trouble.
        EXPECT_EQ(end, NXERROR_INVALIDDATA);
        EXPECT_TRUE(log.contains(k.message));
    }
}

TEST(MovCenc, UnencryptedTrackIsPassedThrough)
{
    // A sinf whose tenc says "not protected" and no senc: the samples are
    // clear and carry no side data.
    const Scheme sch{"cenc", 0, 0};
    Bytes schm = vflags(0, 0);
    put_tag(schm, "cenc");
    put32(schm, 0x10000);
    // Put together by hand because sinf() marks its track as protected. The last argument of
    // tenc() clears that mark here, while the scheme and the IV size stay as in an encrypted
    // track.
    const Bytes unprotected = box("sinf", cat({box("frma", Bytes{'a', 'v', 'c', '1'}), box("schm", schm),
                                               box("schi", tenc(sch, 8, {}, 0))}));
    const Bytes desc = stsd({visual_entry("encv", 16, 16, unprotected)});
    const Bytes clear = pattern_bytes(20, 9);
    MovInput in(cat({movie_head(desc), fragment(1, 0, {{clear, 10, kKey, 0}})}));
    ASSERT_EQ(in.ret, 0);
    const auto pkts = read_packets(in.s);
    ASSERT_EQ(pkts.size(), 1u);
    EXPECT_EQ(pkts[0].data, clear);
    EXPECT_TRUE(pkts[0].enc_info.empty());
}

TEST(MovCenc, OtherSampleDescriptionIsNeverPassedOnStillEncrypted)
{
    // Description 1 is encrypted, description 2 is clear avc1. Fragments of
    // description 2 come out as they are; one that carries encryption
    // information for them cannot be decrypted and is refused.
    const Scheme sch{"cenc", 0, 0};
    const Bytes desc = stsd({visual_entry("encv", 16, 16, sinf(sch, 8, {})), visual_entry("avc1", 16, 16)});
    const Bytes iv = {1, 2, 3, 4, 5, 6, 7, 8};
    Bytes enc = pattern_bytes(24, 1);
    // Must hold the same bytes as iv, padded with zeros to a full counter block: iv goes into the
    // file and iv16 into the encryption.
    uint8_t iv16[16] = {1, 2, 3, 4, 5, 6, 7, 8};
    encrypt(sch, iv16, {}, enc);
    const Bytes clear2 = pattern_bytes(24, 2);
    Bytes enc3 = pattern_bytes(24, 3);
    encrypt(sch, iv16, {}, enc3);
    // The last argument of fragment() is the sample description: 1, 2 and 2. The start times 0, 10
    // and 20 follow from one sample of duration 10 in each fragment.
    const Bytes file = cat({movie_head(desc),
                            fragment(1, 0, {{enc, 10, kKey, 0}}, senc({{{}, iv, {}}}, false), 1),
                            fragment(1, 10, {{clear2, 10, kKey, 0}}, {}, 2),
                            fragment(1, 20, {{enc3, 10, kKey, 0}}, senc({{{}, iv, {}}}, false), 2)});
    // The refusal must not depend on a key: without one, the third fragment could otherwise slip
    // out as an encrypted packet that looks clear.
    for (bool with_key : {true, false}) {
        SCOPED_TRACE(with_key);
        LogCapture log;
        std::map<std::string, std::string> opts;
        if (with_key)
            opts["decryption_key"] = kKeyHex;
        MovInput in(file, true, opts);
        ASSERT_EQ(in.ret, 0);
        int end = 0;
        const auto pkts = read_packets(in.s, &end);
        // The first two fragments come out before the third ends the reading with the error
        // checked below.
        ASSERT_EQ(pkts.size(), 2u);
        // Without a key the first packet keeps its encrypted bytes, as description 1 is the
        // track's protected one.
        EXPECT_EQ(pkts[0].data, with_key ? pattern_bytes(24, 1) : enc);
        EXPECT_EQ(pkts[1].data, clear2);
        EXPECT_TRUE(pkts[1].enc_info.empty());
        EXPECT_EQ(end, NXERROR_PATCHWELCOME);
        EXPECT_TRUE(log.contains("encrypted samples of sample description 2 are not supported\n"));
    }
}

TEST(MovCenc, ConstantIvDescriptionWithoutSencIsNotTakenForClear)
{
    // Description 3 is protected with a constant IV, so its fragment needs
    // no senc; its samples are encrypted all the same and never come out as
    // clear ones, whether description 1 is protected or not.
    const Scheme sch{"cenc", 0, 0};
    const Bytes const_iv = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    Bytes enc = pattern_bytes(24, 4);
    encrypt(sch, const_iv.data(), {}, enc);
    // The two variants of description 1. With the clear avc1 entry the track has no protection set
    // up by its first description, and the samples of description 3 must be refused all the same.
    const Bytes first[] = {visual_entry("encv", 16, 16, sinf(sch, 8, {})), visual_entry("avc1", 16, 16)};
    for (const Bytes &entry : first) {
        const Bytes desc = stsd({entry, visual_entry("avc1", 16, 16),
                                 visual_entry("encv", 16, 16, sinf(sch, 0, const_iv))});
        // The empty argument is the place of the senc box, and 3 selects the description with the
        // constant IV.
        const Bytes file = cat({movie_head(desc), fragment(1, 0, {{enc, 10, kKey, 0}}, {}, 3)});
        LogCapture log;
        MovInput in(file, true, {{"decryption_key", kKeyHex}});
        ASSERT_EQ(in.ret, 0);
        int end = 0;
        const auto pkts = read_packets(in.s, &end);
        EXPECT_TRUE(pkts.empty());
        EXPECT_EQ(end, NXERROR_PATCHWELCOME);
        EXPECT_TRUE(log.contains("encrypted samples of sample description 3 are not supported\n"));
    }
}

TEST(MovCenc, UnfragmentedTrackTakesItsSamplesInfoFromItsOwnSenc)
{
    // senc inside the sample table: entry i belongs to sample i.
    const Scheme sch{"cbc1", 0, 0};
    // The IVs differ, so an entry matched to the wrong sample would give wrong bytes. The second
    // sample, 33 bytes long, ends in one clear byte, and the map of the third covers 16 + 48 = 64
    // bytes.
    const std::vector<Sample> samples = {
        {pattern_bytes(48, 1), Bytes(16, 0x11), {}},
        {pattern_bytes(33, 2), Bytes(16, 0x22), {}},
        {pattern_bytes(64, 3), Bytes(16, 0x33), {{16, 48}}},
    };
    Bytes data;
    Table t;
    t.stts = {{3, 10}};
    // Chunk 1 holds three samples of description 1, so one chunk offset is enough for the track.
    t.stsc = {{1, 3, 1}};
    for (const Sample &x : samples) {
        Bytes enc = x.clear;
        encrypt(sch, x.iv.data(), x.subs, enc);
        data = cat({data, enc});
        t.sizes.push_back(static_cast<uint32_t>(enc.size()));
    }
    // senc with subsample maps for every sample: the whole-sample ones get
    // no subsamples.
    Bytes senc_p = vflags(0, 0x2);
    put32(senc_p, 3);
    for (const Sample &x : samples) {
        senc_p = cat({senc_p, x.iv});
        // A whole sample writes a count of 0 and no entries, which the reader has to take as
        // encrypted throughout and not as clear.
        put16(senc_p, static_cast<uint32_t>(x.subs.size()));
        for (const Sub &u : x.subs) {
            put16(senc_p, u.clear);
            put32(senc_p, u.prot);
        }
    }
    // Builds everything in front of the media data for a given chunk offset. The track is
    // assembled here because trak() has no place for an encrypted description or for a senc box.
    auto build = [&](uint32_t chunk) {
        t.chunks = {chunk};
        // stbl() returns a finished box. Dropping its 8 header bytes lets the tables join the
        // description and senc in a new stbl.
        const Bytes tables = stbl(t);
        const Bytes desc = stsd({visual_entry("encv", 16, 16, sinf(sch, 16, {}))});
        const Bytes trak = box(
            "trak", cat({tkhd(1, 0, 0),
                         box("mdia", cat({mdhd(1000, 30), hdlr("vide"),
                                          box("minf", box("stbl", cat({desc, Bytes(tables.begin() + 8, tables.end()),
                                                                       box("senc", senc_p)})))}))}));
        return cat({ftyp("isom"), box("moov", cat({mvhd(1000, 30), trak}))});
    };
    // The chunk offset depends on the size of the boxes that contain it. It is stored in 32 bits
    // whatever its value, so a first build with 0 gives the final size, and 8 more bytes step over
    // the mdat header.
    const size_t head = build(0).size();
    const Bytes file = cat({build(static_cast<uint32_t>(head + 8)), box("mdat", data)});
    MovInput in(file, true, {{"decryption_key", kKeyHex}});
    ASSERT_EQ(in.ret, 0);
    const auto pkts = read_packets(in.s);
    ASSERT_EQ(pkts.size(), 3u);
    for (size_t i = 0; i < 3; i++)
        EXPECT_EQ(pkts[i].data, samples[i].clear) << i;
}

// ------------------------------------------------------- auxiliary information

// The movie of one_cenc_case() with its IV given by saiz and saio in the
// order asked, the information itself stored after the media data; with
// senc too when asked.
Bytes aux_movie(bool saiz_first, bool two_offsets, bool with_senc)
{
    // Both the media data and the stored IV come from this case, so the tests can compare with the
    // clear bytes of one_cenc_case().
    const Case k = one_cenc_case();
    const Sample &s = k.samples[0];
    Bytes data = s.clear;
    uint8_t iv16[16] = {};
    memcpy(iv16, s.iv.data(), 8);
    encrypt(k.scheme, iv16, {}, data);
    const Bytes head = movie_head(stsd({visual_entry("encv", 16, 16, sinf(k.scheme, 8, {}))}));
    auto build = [&](uint32_t offset) {
        // A default size of 0 means that a size byte follows for each sample: here one sample with
        // 8 bytes, which is its IV.
        Bytes saiz = vflags(0, 0);
        saiz.push_back(0); // sizes per sample
        put32(saiz, 1);
        saiz.push_back(8);
        // Version 0 stores the offsets in 32 bits, so the box has the same size for each offset
        // value.
        Bytes saio = vflags(0, 0);
        put32(saio, two_offsets ? 2 : 1);
        put32(saio, offset);
        // A second offset, even an equal one, claims a second run of information;
        // AuxiliaryInformationRules uses it to provoke the refusal.
        if (two_offsets)
            put32(saio, offset);
        Bytes extra = saiz_first ? cat({box("saiz", saiz), box("saio", saio)})
                                 : cat({box("saio", saio), box("saiz", saiz)});
        if (with_senc)
            extra = cat({extra, senc(k.samples, false)});
        return fragment(1, 0, {{data, 10, kKey, 0}}, extra);
    };
    // Built once with offset 0 to learn the fragment's length. The IV sits in a free box right
    // after the fragment, so its bytes start at that length plus the 8 header bytes.
    const Bytes frag = build(0);
    // Offsets count from the moof, the implicit base.
    const Bytes aux = box("free", s.iv);
    return cat({head, build(static_cast<uint32_t>(frag.size() + 8)), aux});
}

// saiz gives the sizes and saio the place, and neither is enough alone, so the reader has to wait
// for whichever comes second.
TEST(MovCenc, SaizAndSaioInEitherOrder)
{
    for (bool saiz_first : {true, false}) {
        SCOPED_TRACE(saiz_first);
        MovInput in(aux_movie(saiz_first, false, false), true, {{"decryption_key", kKeyHex}});
        ASSERT_EQ(in.ret, 0);
        const auto pkts = read_packets(in.s);
        ASSERT_EQ(pkts.size(), 1u);
        EXPECT_EQ(pkts[0].data, one_cenc_case().samples[0].clear);
    }
}

TEST(MovCenc, AuxiliaryInformationRules)
{
    {
        LogCapture log;
        // The fragment is parsed while the input is being opened, so the refusal shows in the
        // opening result and no packet is read.
        MovInput in(aux_movie(true, true, false));
        EXPECT_EQ(in.ret, NXERROR_PATCHWELCOME);
        EXPECT_TRUE(log.contains("Multiple auxiliary info chunks are not supported\n"));
    }
    {
        // On a pipe the information cannot be reached; the senc after it
        // gives the entries.
        LogCapture log;
        // The second argument makes the input unseekable. The IV lies behind the media data there,
        // out of reach when saio is read, and decryption can succeed only through senc.
        MovInput in(aux_movie(true, false, true), false, {{"decryption_key", kKeyHex}});
        ASSERT_EQ(in.ret, 0);
        EXPECT_TRUE(log.contains(
            "Failed to seek for auxiliary info, will only parse senc atoms for encryption info\n"));
        const auto pkts = read_packets(in.s);
        ASSERT_EQ(pkts.size(), 1u);
        EXPECT_EQ(pkts[0].data, one_cenc_case().samples[0].clear);
    }
}

// ------------------------------------------------------- box readers

BoxBytes bb(const Bytes &b)
{
    BoxBytes out;
    out.raw(b.data(), b.size());
    return out;
}

// The payload of a box built by the movbuild helpers.
BoxBytes payload(const Bytes &whole)
{
    // Drops the 8 bytes of size and type that box() puts in front, because the readers are handed
    // the contents alone.
    return bb(Bytes(whole.begin() + 8, whole.end()));
}

TEST(MovCencBoxes, TencChecks)
{
    const Scheme sch{"cenc", 0, 0};
    // A complete box with an 8-byte constant IV. Cutting 3 bytes off leaves its stated length at 8
    // with 5 bytes present; the size in the box header goes stale, but payload() drops that
    // header.
    const Bytes full_tenc = tenc(sch, 0, Bytes(8, 1));
    // The size cases differ from a valid box in one number. The short payload has 10 bytes, while
    // the part up to the end of the key id takes 4 + 4 + 16 = 24.
    struct TencCase {
        const char *name;
        Bytes box;
        int result;
        const char *message;
    } cases[] = {
        {"IV size 4", tenc(sch, 4, {}), NXERROR_INVALIDDATA, "invalid per-sample IV size value\n"},
        {"constant IV size 12", tenc(sch, 0, Bytes(12, 1)), NXERROR_INVALIDDATA,
         "invalid default_constant_IV_size in tenc atom\n"},
        {"constant IV cut short", Bytes(full_tenc.begin(), full_tenc.end() - 3), NXERROR_INVALIDDATA,
         "failed to read the default IV\n"},
        {"short payload", box("tenc", Bytes(10, 0)), NXERROR_INVALIDDATA, nullptr},
    };
    for (const TencCase &k : cases) {
        SCOPED_TRACE(k.name);
        MovFixture f;
        LogCapture log;
        EXPECT_EQ(f.run(kr_mov_read_tenc, "tenc", payload(k.box)), k.result);
        if (k.message) {
            EXPECT_TRUE(log.contains(k.message));
        }
    }
    {
        // A protected tenc with an 8-byte constant IV: the IV is followed
        // by zeros, and the track gets an (empty) encryption index.
        MovFixture f;
        const Bytes iv = {1, 2, 3, 4, 5, 6, 7, 8};
        // A pattern and an IV size of 0, so that the pattern byte and the constant IV are both
        // read from one box.
        ASSERT_EQ(f.run(kr_mov_read_tenc, "tenc", payload(tenc(Scheme{"cbcs", 1, 9}, 0, iv))), 0);
        const NXEncryptionInfo *def = f.sc->cenc.default_encrypted_sample;
        ASSERT_TRUE(def);
        EXPECT_EQ(Bytes(def->iv, def->iv + 16), cat({iv, Bytes(8, 0)}));
        EXPECT_EQ(def->crypt_byte_block, 1u);
        EXPECT_EQ(def->skip_byte_block, 9u);
        EXPECT_TRUE(f.sc->cenc.encryption_index);
    }
}

TEST(MovCencBoxes, SchmAndTencOnlyInTheFirstDescription)
{
    MovFixture f;
    // Puts the track in a state that the readers do not take for its first sample description.
    // Both must refuse, with their own messages.
    f.sc->sample_entry_filter = -1;
    LogCapture log;
    Bytes schm = vflags(0, 0);
    put_tag(schm, "cenc");
    put32(schm, 0x10000);
    EXPECT_EQ(f.run(kr_mov_read_schm, "schm", bb(schm)), NXERROR_PATCHWELCOME);
    EXPECT_EQ(f.run(kr_mov_read_tenc, "tenc", payload(tenc(Scheme{"cenc", 0, 0}, 8, {}))),
              NXERROR_PATCHWELCOME);
    EXPECT_TRUE(log.contains("schm boxes are only supported in first sample descriptor\n"));
    EXPECT_TRUE(log.contains("tenc atom are only supported in first sample descriptor\n"));
}

// A track with cenc defaults and 8-byte IVs, for the per-sample readers.
void with_defaults(MovFixture &f)
{
    Bytes schm = vflags(0, 0);
    put_tag(schm, "cenc");
    put32(schm, 0x10000);
    ASSERT_EQ(f.run(kr_mov_read_schm, "schm", bb(schm)), 0);
    ASSERT_EQ(f.run(kr_mov_read_tenc, "tenc", payload(tenc(Scheme{"cenc", 0, 0}, 8, {}))), 0);
}

TEST(MovCencBoxes, CountsAreCheckedAgainstTheirBoxes)
{
    // Each box claims far more entries than it holds: refused before any
    // allocation of that size.
    Bytes senc_p = vflags(0, 0x2);
    // Claims 100 million samples and holds none.
    put32(senc_p, 100000000);
    Bytes senc_subs = vflags(0, 0x2);
    // One sample with its 8-byte IV present, so the sample count itself passes. The 60000
    // subsamples claimed next would need 360000 bytes, and none follow.
    put32(senc_subs, 1);
    senc_subs = cat({senc_subs, Bytes(8, 1)});
    put16(senc_subs, 60000); // subsample entries
    Bytes saiz_p = vflags(0, 0);
    // With a default size of 0 each of the 200 million samples would need a size byte.
    saiz_p.push_back(0);
    put32(saiz_p, 200000000);
    // Version 1 has 64-bit offsets, so the claim amounts to 1.6 billion bytes.
    Bytes saio_p = vflags(1, 0);
    put32(saio_p, 200000000);
    // The key id list exists from version 1 on. It comes after the 16-byte system id, and 100
    // million ids of 16 bytes are claimed.
    Bytes pssh_kids = vflags(1, 0);
    pssh_kids = cat({pssh_kids, Bytes(16, 7)});
    put32(pssh_kids, 100000000);
    Bytes pssh_data = vflags(0, 0);
    pssh_data = cat({pssh_data, Bytes(16, 7)});
    // 15 below the largest signed 32-bit number, so adding even a small amount to it in that type
    // would overflow.
    put32(pssh_data, 0x7FFFFFF0);
    struct CountCase {
        const char *name;
        KRMovReadFn reader;
        const char *type;
        Bytes payload;
        int result;
    } cases[] = {
        {"senc samples", kr_mov_read_senc, "senc", senc_p, NXERROR_INVALIDDATA},
        {"senc subsamples", kr_mov_read_senc, "senc", senc_subs, NXERROR_INVALIDDATA},
        {"senc count at the limit", kr_mov_read_senc, "senc",
         cat({vflags(0, 0), Bytes{0x0F, 0xFF, 0xFF, 0xFF}}), NXERROR_INVALIDDATA},
        {"saiz sizes", kr_mov_read_saiz, "saiz", saiz_p, NXERROR_INVALIDDATA},
        {"saio offsets", kr_mov_read_saio, "saio", saio_p, NXERROR_INVALIDDATA},
        {"pssh key ids", kr_mov_read_pssh, "pssh", pssh_kids, NXERROR_INVALIDDATA},
        {"pssh data", kr_mov_read_pssh, "pssh", pssh_data, NXERROR_INVALIDDATA},
    };
    for (const CountCase &k : cases) {
        SCOPED_TRACE(k.name);
        MovFixture f;
        // Gives the senc, saiz and saio readers an index to work on; without one they could return
        // early and the count would not be tested.
        with_defaults(f);
        EXPECT_EQ(f.run(k.reader, k.type, bb(k.payload)), k.result);
        // A refused box must leave no sample count behind that later code would take for real
        // entries.
        EXPECT_EQ(f.sc->cenc.encryption_index->nb_encrypted_samples, 0u);
    }
}

TEST(MovCencBoxes, SaizTypeChecks)
{
    // Flag 0x1 adds a type and a 32-bit parameter in front of the default size. The default of 8
    // applies to the one sample, so no list of sizes follows.
    Bytes typed = vflags(0, 0x1);
    put_tag(typed, "cenc");
    put32(typed, 0);
    typed.push_back(8);
    put32(typed, 1);
    {
        // Without schm/tenc there is no index to fill: both are skipped.
        MovFixture f;
        EXPECT_EQ(f.run(kr_mov_read_saiz, "saiz", bb(typed)), 0);
        // The same contents without the flag, so the default size comes directly after version and
        // flags.
        Bytes untyped = vflags(0, 0);
        untyped.push_back(8);
        put32(untyped, 1);
        EXPECT_EQ(f.run(kr_mov_read_saiz, "saiz", bb(untyped)), 0);
        EXPECT_FALSE(f.sc->cenc.encryption_index);
    }
    {
        // With defaults of another scheme the box is ignored.
        MovFixture f;
        with_defaults(f);
        // Differs from typed in the scheme name alone, so only the type can be the reason for
        // ignoring it.
        Bytes other = vflags(0, 0x1);
        put_tag(other, "cbcs");
        put32(other, 0);
        other.push_back(8);
        put32(other, 1);
        LogCapture log;
        EXPECT_EQ(f.run(kr_mov_read_saiz, "saiz", bb(other)), 0);
        EXPECT_TRUE(log.contains("Ignoring saiz box with non-zero aux_info_type\n"));
        // Still 0 after the ignored box; otherwise the matching box below would be refused as a
        // duplicate.
        EXPECT_EQ(f.sc->cenc.encryption_index->auxiliary_info_sample_count, 0u);
        // The matching type is taken.
        EXPECT_EQ(f.run(kr_mov_read_saiz, "saiz", bb(typed)), 0);
        EXPECT_EQ(f.sc->cenc.encryption_index->auxiliary_info_sample_count, 1u);
        // The second matching box is an error, because the first has already set the sizes.
        EXPECT_EQ(f.run(kr_mov_read_saiz, "saiz", bb(typed)), NXERROR_INVALIDDATA);
        EXPECT_TRUE(log.contains("Duplicate saiz atom\n"));
    }
}

TEST(MovCencBoxes, PsshListsEveryBoxInOrder)
{
    MovFixture f;
    // A key id makes the box version 1 with a list of one; without it the box is version 0 and has
    // no list at all. The system id is one byte repeated 16 times, so checking its first byte
    // tells the boxes apart.
    auto pssh = [](uint8_t system, const Bytes &kid, const Bytes &data) {
        Bytes p = vflags(kid.empty() ? 0 : 1, 0);
        p = cat({p, Bytes(16, system)});
        if (!kid.empty()) {
            put32(p, 1);
            p = cat({p, kid});
        }
        put32(p, static_cast<uint32_t>(data.size()));
        return cat({p, data});
    };
    ASSERT_GE(f.run(kr_mov_read_pssh, "pssh", bb(pssh(0xAA, {}, {1, 2, 3}))), 0);
    ASSERT_GE(f.run(kr_mov_read_pssh, "pssh", bb(pssh(0xBB, Bytes(16, 5), {4}))), 0);
    // Both boxes are expected in one side data entry of this type, so the second call must add to
    // what the first one stored and not replace it.
    const NXPacketSideData *sd = nx_side_data_array_get(f.par->coded_side_data, f.par->nb_coded_side_data,
                                                        NX_PKT_DATA_ENCRYPTION_INIT_INFO);
    ASSERT_TRUE(sd);
    NXEncryptionInitInfo *list = nx_encryption_init_info_get_side_data(sd->data, sd->size);
    ASSERT_TRUE(list);
    ASSERT_TRUE(list->next);
    // Exactly two boxes went in, so the list must end after the second element.
    EXPECT_FALSE(list->next->next);
    EXPECT_EQ(list->system_id[0], 0xAA);
    // The extra parentheses keep the commas of the initializer from splitting the macro's
    // arguments.
    EXPECT_EQ(Bytes(list->data, list->data + list->data_size), (Bytes{1, 2, 3}));
    EXPECT_EQ(list->num_key_ids, 0u);
    EXPECT_EQ(list->next->system_id[0], 0xBB);
    // An ASSERT, since the next line reads the first key id and needs it to exist.
    ASSERT_EQ(list->next->num_key_ids, 1u);
    EXPECT_EQ(list->next->key_ids[0][0], 5);
    nx_encryption_init_info_free(list);
}

} // namespace
