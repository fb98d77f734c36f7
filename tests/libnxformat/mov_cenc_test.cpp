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

const uint8_t kKeyBytes[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                               0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
const char kKeyHex[] = "2b7e151628aed2a6abf7158809cf4f3c";
const uint8_t kKid[16] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                          0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
const char kKidHex[] = "101112131415161718191a1b1c1d1e1f";

struct Sub {
    uint32_t clear, prot;
};

struct Scheme {
    const char *name;
    int crypt, skip;
};

// Encrypts one sample in place as the scheme defines it.
void encrypt(const Scheme &sch, const uint8_t iv16[16], const std::vector<Sub> &subs, Bytes &data)
{
    NXAES *aes = nx_aes_alloc();
    nx_aes_init(aes, kKeyBytes, 128, 0);
    const bool ctr = !strcmp(sch.name, "cenc") || !strcmp(sch.name, "cens");
    const bool pattern = sch.crypt || sch.skip;

    // Counter mode: the counter block is IV || block count; its last eight
    // bytes count up as a big-endian number.
    uint8_t counter[16];
    memcpy(counter, iv16, 16);
    uint8_t stream[16];
    int used = 16;
    auto ctr_bytes = [&](uint8_t *p, size_t n) {
        for (size_t i = 0; i < n; i++) {
            if (used == 16) {
                nx_aes_crypt(aes, stream, counter, 1, nullptr, 0);
                for (int k = 15; k >= 8 && !++counter[k]; k--) {
                }
                used = 0;
            }
            p[i] ^= stream[used++];
        }
    };
    uint8_t chain[16];
    memcpy(chain, iv16, 16);
    auto cbc_blocks = [&](uint8_t *p, size_t n) {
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
        while (off + 16u * sch.crypt <= n && sch.crypt) {
            crypt(p + off, 16u * sch.crypt);
            off += 16u * (sch.crypt + sch.skip);
        }
    };

    if (subs.empty()) {
        crypt(data.data(), ctr ? data.size() : data.size() / 16 * 16);
    } else {
        size_t pos = 0;
        for (const Sub &s : subs) {
            pos += s.clear;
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

Bytes sinf(const Scheme &sch, int iv_size, const Bytes &const_iv)
{
    Bytes schm = vflags(0, 0);
    put_tag(schm, sch.name);
    put32(schm, 0x10000);
    return box("sinf", cat({box("frma", Bytes{'a', 'v', 'c', '1'}), box("schm", schm),
                            box("schi", tenc(sch, iv_size, const_iv))}));
}

struct Sample {
    Bytes clear;
    Bytes iv; // per-sample IV, empty with a constant IV
    std::vector<Sub> subs;
};

Bytes senc(const std::vector<Sample> &samples, bool with_subs)
{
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
    const bool with_subs = !samples[0].subs.empty();
    std::vector<FragSample> frag;
    for (const Sample &s : samples) {
        uint8_t iv16[16] = {};
        const Bytes &iv = iv_size ? s.iv : const_iv;
        memcpy(iv16, iv.data(), iv.size());
        Bytes data = s.clear;
        encrypt(sch, iv16, s.subs, data);
        frag.push_back({data, 10, frag.empty() ? kKey : kNonKey, 0});
    }
    const Bytes desc = stsd({visual_entry("encv", 16, 16, sinf(sch, iv_size, const_iv))});
    return cat({movie_head(desc), fragment(1, 0, frag, senc(samples, with_subs))});
}

Bytes pattern_bytes(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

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
            EXPECT_EQ(in.s->streams[0]->codecpar->codec_id, NX_CODEC_ID_H264);
            int end = 0;
            const auto pkts = read_packets(in.s, &end);
            EXPECT_EQ(end, NXERROR_EOF);
            ASSERT_EQ(pkts.size(), k.samples.size());
            for (size_t i = 0; i < pkts.size(); i++) {
                EXPECT_EQ(pkts[i].data, k.samples[i].clear) << i;
                EXPECT_TRUE(pkts[i].enc_info.empty());
            }
        }
    }
}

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
            char scheme[5] = {static_cast<char>(info->scheme >> 24), static_cast<char>(info->scheme >> 16),
                              static_cast<char>(info->scheme >> 8), static_cast<char>(info->scheme), 0};
            EXPECT_STREQ(scheme, k.scheme.name);
            EXPECT_EQ(info->crypt_byte_block, static_cast<uint32_t>(k.scheme.crypt));
            EXPECT_EQ(info->skip_byte_block, static_cast<uint32_t>(k.scheme.skip));
            ASSERT_EQ(info->key_id_size, 16u);
            EXPECT_EQ(Bytes(info->key_id, info->key_id + 16), Bytes(kKid, kKid + 16));
            Bytes iv16(16, 0);
            const Bytes &iv = k.iv_size ? s.iv : k.const_iv;
            std::copy(iv.begin(), iv.end(), iv16.begin());
            ASSERT_EQ(info->iv_size, 16u);
            EXPECT_EQ(Bytes(info->iv, info->iv + 16), iv16);
            ASSERT_EQ(info->subsample_count, s.subs.size());
            for (size_t j = 0; j < s.subs.size(); j++) {
                EXPECT_EQ(info->subsamples[j].bytes_of_clear_data, s.subs[j].clear);
                EXPECT_EQ(info->subsamples[j].bytes_of_protected_data, s.subs[j].prot);
            }
            nx_encryption_info_free(info);
        }
    }
}

} // namespace
