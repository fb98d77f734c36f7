// MP4 muxer, common encryption: sample encryption with its auxiliary
// information (IVs, clear/protected subsamples), the senc/saio/saiz and
// sinf boxes, and whole files encrypted by the muxer and read back clear
// through the MOV demuxer with the key.
//
// Expected ciphertext is computed here from the AES block cipher alone
// (counter blocks IV || block number), not through the counter-mode code
// the writer uses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "libnxcodec/codec_par.h"
#include "libnxformat/demux.h"
#include "libnxformat/movenc.h"
#include "libnxformat/mux.h"
#include "libnxformat/url.h"
#include "libnxutil/aes.h"
#include "libnxutil/aes_ctr.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "libnxutil/opt.h"
#include "tests/libnxformat/mem_io.h"
#include "tests/libnxformat/movenc_fixture.h"
#include "tests/support/command.h"
#include "tests/support/log_capture.h"

// The MOV demuxer; its header defines the tag macro again.
extern const NXInputFormat kr_mov_demuxer;

namespace {

// The direct API calls and ctr_reference take the key as raw bytes, while the muxer options, the
// demuxer option and the openssl command take it as hex text. Both spellings must be changed
// together, or the round trips and the openssl comparison stop agreeing with the reference.
const uint8_t kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                          0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
const char kKeyHex[] = "2b7e151628aed2a6abf7158809cf4f3c";
const uint8_t kKid[16] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                          0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};
// Text form of kKid for the muxer option. The bytes are what the tests look for inside the written
// boxes, so the two have to stay equal.
const char kKidHex[] = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";

// Big-endian form of a 64-bit IV, as "senc" stores it: i = 0 takes the top byte with a shift of
// 56, i = 7 the lowest with a shift of 0, so 3 becomes seven zero bytes followed by 3.
Bytes iv_bytes(uint64_t v)
{
    Bytes b(8);
    for (int i = 0; i < 8; i++)
        b[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
    return b;
}

// data XORed with the keystream of the counter blocks IV || 0, IV || 1, ...
Bytes ctr_reference(uint64_t iv, const Bytes &data)
{
    // Counter mode runs the block cipher forwards for encryption and decryption alike, so the
    // context is set up with the decrypt argument at 0. The block number restarts at zero on each
    // call, so a sample with several protected ranges must be passed as one joined buffer, not
    // range by range.
    NXAES *aes = nx_aes_alloc();
    nx_aes_init(aes, kKey, 128, 0);
    Bytes out(data);
    uint8_t block[16], stream[16];
    for (size_t off = 0; off < data.size(); off += 16) {
        const Bytes ivb = iv_bytes(iv);
        memcpy(block, ivb.data(), 8);
        // The block number fills the lower half of the counter block, big-endian like the IV above
        // it. Byte 40 of a sample, for example, lies in block 2 (offset 32) and takes byte 8 of
        // that block's keystream.
        const uint64_t n = off / 16;
        for (int i = 0; i < 8; i++)
            block[8 + i] = static_cast<uint8_t>(n >> (56 - 8 * i));
        nx_aes_crypt(aes, stream, block, 1, nullptr, 0);
        // The second bound ends the block and the first ends the data, so a short tail uses just
        // the start of its keystream: 17 bytes take all of block 0 and one byte of block 1.
        for (size_t i = off; i < data.size() && i < off + 16; i++)
            out[i] ^= stream[i - off];
    }
    nx_free(aes);
    return out;
}

// Reproducible test data: neighbouring bytes differ by 7 modulo 256, so two zero bytes never
// follow each other and no start code can appear inside a unit built from it. Seed 1 gives 1, 8,
// 15 and so on, repeating after 256 bytes.
Bytes pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(seed + 7 * i);
    return b;
}

// Taking an initializer list lets expected output be written as a mix of literal byte lists and
// computed buffers, in file order.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// There is no bounds check: from + n must not exceed b.size(). A count of zero gives an empty
// buffer, which the cases without clear bytes rely on.
Bytes slice(const Bytes &b, size_t from, size_t n)
{
    return Bytes(b.begin() + from, b.begin() + from + n);
}

// One track's encryption state, bit-exact unless asked otherwise.
struct Cenc {
    // Value-initialised so that the context starts out as zeros before kr_cenc_init fills it.
    KRMovCencContext c{};
    explicit Cenc(int subsamples, int bitexact = 1)
    {
        EXPECT_EQ(kr_cenc_init(&c, kKey, subsamples, NX_CODEC_ID_H264, bitexact), 0);
    }
    // The destructor releases what the context holds, which is why copying is deleted: two copies
    // would free the same state twice.
    ~Cenc() { kr_cenc_free(&c); }
    Cenc(const Cenc &) = delete;
    Cenc &operator=(const Cenc &) = delete;
};

// The three auxiliary-information boxes, parsed.
struct AuxBoxes {
    uint32_t senc_flags = 0, senc_count = 0;
    Bytes senc_data;
    size_t senc_data_pos = 0; // offset of the data in the written bytes
    // The defaults of -1 cannot come out of a parsed byte, so a parse that stopped early also
    // fails the comparisons made by the caller.
    int saio_version = -1;
    uint64_t saio_offset = 0;
    int saiz_default = -1;
    uint32_t saiz_count = 0;
    Bytes saiz_sizes;
};

// Expects exactly "senc", "saio", "saiz", in that order, from offset at to the end of buf. EXPECT
// does not stop the function, so a wrong box count returns the defaults explicitly before boxes[0]
// to boxes[2] are touched. The result holds copies, so it may outlive a temporary buf.
AuxBoxes parse_aux(const Bytes &buf, size_t at)
{
    AuxBoxes a;
    const std::vector<Box> boxes = children(buf.data() + at, buf.size() - at);
    EXPECT_EQ(boxes.size(), 3u);
    if (boxes.size() != 3)
        return a;
    EXPECT_EQ(boxes[0].type, "senc");
    EXPECT_EQ(boxes[1].type, "saio");
    EXPECT_EQ(boxes[2].type, "saiz");
    const uint8_t *p = boxes[0].payload();
    // The word read here is the version byte together with the 24 flag bits, so comparing it with
    // 0 or 2 also proves version 0. The sample count follows, then the per-sample data.
    a.senc_flags = rb32(p);
    a.senc_count = rb32(p + 4);
    a.senc_data.assign(p + 8, boxes[0].data + boxes[0].size);
    // Measured from the start of buf rather than from at, so that it compares directly with a
    // "saio" offset whose base is zero.
    a.senc_data_pos = static_cast<size_t>(p + 8 - buf.data());
    p = boxes[1].payload();
    a.saio_version = p[0];
    EXPECT_EQ(rb32(p + 4), 1u); // entry count
    // Version 0 stores a 32-bit offset; version 1 stores 64 bits, read here as a high and a low
    // word.
    a.saio_offset = a.saio_version ? (uint64_t)rb32(p + 8) << 32 | rb32(p + 12) : rb32(p + 8);
    p = boxes[2].payload();
    // After four bytes of version and flags come the default size, a 32-bit sample count and the
    // size table. A default of 0 means that sizes differ and the table has one byte per sample;
    // otherwise the table is empty.
    a.saiz_default = p[4];
    a.saiz_count = rb32(p + 5);
    a.saiz_sizes.assign(p + 9, boxes[2].data + boxes[2].size);
    return a;
}

Bytes write_aux(KRMovCencContext *c, int64_t base = 0)
{
    return write_to_bytes([&](NXIOContext *pb) {
        const int64_t end = kr_cenc_write_aux_info_boxes(c, pb, base);
        // The writer's return value must be the stream position behind the last box, not the
        // number of bytes written.
        EXPECT_EQ(end, nxio_tell(pb));
    });
}

TEST(MovencCenc, BitexactIvsCountFromZeroWithoutSubsamples)
{
    Cenc e(0);
    const Bytes samples[3] = {pattern(40, 1), pattern(17, 2), pattern(5000, 3)};
    // One context encrypts all three samples, so sample i gets IV i. The step is one per sample
    // whatever its length: the first sample's 40 bytes use three counter blocks, yet the second
    // still starts at IV 1, block 0.
    for (uint64_t i = 0; i < 3; i++) {
        const Bytes out = write_to_bytes([&](NXIOContext *pb) {
            EXPECT_EQ(kr_cenc_write_sample(&e.c, pb, samples[i].data(),
                                           static_cast<int>(samples[i].size())),
                      0);
        });
        EXPECT_EQ(out, ctr_reference(i, samples[i])) << i;
    }
    const Bytes boxes = write_aux(&e.c);
    const AuxBoxes a = parse_aux(boxes, 0);
    EXPECT_EQ(a.senc_flags, 0u);
    EXPECT_EQ(a.senc_count, 3u);
    // Without subsamples an entry is just its 8-byte IV. All sizes are then equal, so "saiz" can
    // give 8 as the default and leave its table empty.
    EXPECT_EQ(a.senc_data, cat({iv_bytes(0), iv_bytes(1), iv_bytes(2)}));
    EXPECT_EQ(a.saio_version, 0);
    // The boxes start at position 0 with base 0, so the offset is simply where the first IV lies:
    // behind the "senc" box header, its version and flags, and its count.
    EXPECT_EQ(a.saio_offset, a.senc_data_pos);
    EXPECT_EQ(a.saiz_default, 8);
    EXPECT_EQ(a.saiz_count, 3u);
    EXPECT_TRUE(a.saiz_sizes.empty());
}

TEST(MovencCenc, LengthPrefixedUnitsKeepLengthAndHeaderClear)
{
    Cenc e(1);
    const Bytes nal1 = pattern(10, 0x65), nal2 = pattern(20, 0x41);
    const Bytes in = cat({{0, 0, 0, 10}, nal1, {0, 0, 0, 20}, nal2});
    const Bytes out = write_to_bytes([&](NXIOContext *pb) {
        EXPECT_EQ(kr_cenc_avc_write_nal_units(nullptr, &e.c, 4, pb, in.data(),
                                              static_cast<int>(in.size())),
                  0);
    });
    // Both protected ranges form one keystream.
    const Bytes prot = ctr_reference(0, cat({slice(nal1, 1, 9), slice(nal2, 1, 19)}));
    // Five bytes stay clear per unit, the length field and the unit's first byte. The keystream
    // doesn't restart between units: the first uses bytes 0 to 8, and the second goes on at byte
    // 9, still inside counter block 0.
    EXPECT_EQ(out, cat({{0, 0, 0, 10, nal1[0]},
                        slice(prot, 0, 9),
                        {0, 0, 0, 20, nal2[0]},
                        slice(prot, 9, 19)}));

    const AuxBoxes a = parse_aux(write_aux(&e.c), 0);
    EXPECT_EQ(a.senc_flags, 2u);
    EXPECT_EQ(a.senc_count, 1u);
    // An entry is the IV, a 16-bit subsample count, then a 16-bit clear size and a 32-bit
    // protected size per subsample. Two units make 8 + 2 + 2 * 6 = 22 bytes, the size expected in
    // the "saiz" table below.
    EXPECT_EQ(a.senc_data, cat({iv_bytes(0), {0, 2}, {0, 5, 0, 0, 0, 9}, {0, 5, 0, 0, 0, 19}}));
    // With subsamples the entry size depends on the number of units, so the default is 0 and the
    // size goes to the table, even for a single sample.
    EXPECT_EQ(a.saiz_default, 0);
    EXPECT_EQ(a.saiz_count, 1u);
    EXPECT_EQ(a.saiz_sizes, Bytes{22});
}

TEST(MovencCenc, ShortLengthFieldsKeepTheirSizeClear)
{
    // Two-byte length fields: three clear bytes per unit.
    Cenc e(1);
    const Bytes nal = pattern(6, 0x21);
    const Bytes in = cat({{0, 6}, nal});
    const Bytes out = write_to_bytes([&](NXIOContext *pb) {
        EXPECT_EQ(kr_cenc_avc_write_nal_units(nullptr, &e.c, 2, pb, in.data(),
                                              static_cast<int>(in.size())),
                  0);
    });
    // Two length bytes and the unit's first byte stay clear, which leaves 5 of the 6 unit bytes
    // protected. The recorded clear size must follow the length field size, or a reader would
    // start decrypting at the wrong byte.
    EXPECT_EQ(out, cat({{0, 6, nal[0]}, ctr_reference(0, slice(nal, 1, 5))}));
    EXPECT_EQ(parse_aux(write_aux(&e.c), 0).senc_data,
              cat({iv_bytes(0), {0, 1}, {0, 3, 0, 0, 0, 5}}));
}

TEST(MovencCenc, AnnexBSamplesBecomeLengthPrefixed)
{
    struct Case {
        const char *name;
        Bytes in;
        Bytes header_and_clear; // what each unit keeps clear, concatenated
        std::vector<Bytes> units;
    };
    const Case cases[] = {
        {"one unit after a four-byte start code",
         {0, 0, 0, 1, 0x65, 0xAA, 0xBB},
         {},
         {{0x65, 0xAA, 0xBB}}},
        {"bytes before the first start code are dropped",
         {9, 9, 0, 0, 1, 0x65, 0xAA, 0, 0, 1, 0x41, 0xCC},
         {},
         {{0x65, 0xAA}, {0x41, 0xCC}}},
        // A start code right behind another delimits no unit.
        {"an empty unit is skipped", {0, 0, 1, 0, 0, 1, 0x65, 0xAA}, {}, {{0x65, 0xAA}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new context per case puts the IV back to 0, which the reference below assumes.
        Cenc e(1);
        int ret = 0;
        const Bytes out = write_to_bytes([&](NXIOContext *pb) {
            ret = kr_cenc_avc_write_annexb(&e.c, pb, c.in.data(), static_cast<int>(c.in.size()));
        });
        Bytes prot_in, subs;
        // The protected parts of all units are joined before encryption because the sample has one
        // continuous keystream; the loop below cuts the result up again, with used as the read
        // position.
        for (const Bytes &u : c.units)
            prot_in = cat({prot_in, slice(u, 1, u.size() - 1)});
        const Bytes prot = ctr_reference(0, prot_in);
        Bytes want;
        size_t used = 0;
        for (const Bytes &u : c.units) {
            // The expected length field and protected size are built from a single byte, so units
            // in the table must stay below 256 bytes.
            const uint8_t n = static_cast<uint8_t>(u.size());
            want = cat({want, {0, 0, 0, n, u[0]}, slice(prot, used, u.size() - 1)});
            used += u.size() - 1;
            subs = cat({subs, {0, 5, 0, 0, 0, static_cast<uint8_t>(n - 1)}});
        }
        // On success this writer returns the number of bytes written, which can differ from the
        // input size; kr_cenc_avc_write_nal_units returns 0 instead. For the second case that is
        // two units of 4 + 2 bytes, so 12.
        EXPECT_EQ(ret, static_cast<int>(want.size()));
        EXPECT_EQ(out, want);
        EXPECT_EQ(parse_aux(write_aux(&e.c), 0).senc_data,
                  cat({iv_bytes(0), {0, static_cast<uint8_t>(c.units.size())}, subs}));
    }
}

TEST(MovencCenc, MalformedLengthPrefixedSamplesAreRefused)
{
    struct Case {
        const char *name;
        int length_size;
        Bytes in;
        const char *message;
    };
    // Each remaining size is what is left when the check fails. In the third case the first unit
    // takes 4 + 1 of 7 bytes, leaving 2 where a length field and a header need 5. With one-byte
    // lengths the first unit takes 1 + 3 of 5 bytes, leaving 1 where 2 are needed.
    const Case cases[] = {
        {"unit longer than the sample",
         4,
         {0, 0, 0, 16, 0x65, 0xAA},
         "CENC-AVC: nal size 16 remaining 2\n"},
        {"unit of size zero", 4, {0, 0, 0, 0, 0x65}, "CENC-AVC: nal size 0 remaining 1\n"},
        {"tail shorter than a length field and header",
         4,
         {0, 0, 0, 1, 0x65, 0, 0},
         "CENC-AVC: remaining size 2 smaller than nal length+type 5\n"},
        {"one-byte length fields",
         1,
         {3, 0x65, 1, 2, 0},
         "CENC-AVC: remaining size 1 smaller than nal length+type 2\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Cenc e(1);
        LogCapture log;
        int ret = 0;
        // The bytes written are ignored: the test fixes the return value and the message, not how
        // much output precedes the refusal.
        write_to_bytes([&](NXIOContext *pb) {
            ret = kr_cenc_avc_write_nal_units(nullptr, &e.c, c.length_size, pb, c.in.data(),
                                              static_cast<int>(c.in.size()));
        });
        EXPECT_EQ(ret, -1);
        // Exactly one entry, so a refusal must end the loop over the units rather than report
        // further errors from the same sample.
        ASSERT_EQ(log.entries().size(), 1u) << log.text();
        EXPECT_EQ(log.entries()[0].level, NX_LOG_ERROR);
        EXPECT_EQ(log.entries()[0].text, c.message);
    }
}

// "saiz" keeps one byte per sample: a sample whose auxiliary information
// would not fit is refused instead of recorded with a wrapped size.
TEST(MovencCenc, AuxiliaryInformationMustFitSaiz)
{
    // Makes n units of two bytes, each behind a three-byte start code. The second byte is i + 1
    // and thus never zero here, so it can't merge with the zeros of the next start code.
    auto units = [](int n) {
        Bytes b;
        for (int i = 0; i < n; i++)
            b = cat({b, {0, 0, 1, 0x41, static_cast<uint8_t>(i + 1)}});
        return b;
    };
    {
        Cenc e(1);
        const Bytes in = units(40); // 8 + 2 + 6 * 40 = 250 bytes
        write_to_bytes([&](NXIOContext *pb) {
            // Each unit grows from 5 input bytes to 6 output bytes, as the three-byte start code
            // turns into a four-byte length.
            EXPECT_EQ(kr_cenc_avc_write_annexb(&e.c, pb, in.data(), static_cast<int>(in.size())),
                      40 * 6);
        });
        EXPECT_EQ(parse_aux(write_aux(&e.c), 0).saiz_sizes, Bytes{250});
    }
    {
        Cenc e(1);
        LogCapture log;
        // One unit more than above gives 8 + 2 + 6 * 41 = 256, one past what a byte can hold;
        // stored in a byte it would wrap to 0.
        const Bytes in = units(41); // would be 256
        write_to_bytes([&](NXIOContext *pb) {
            EXPECT_EQ(kr_cenc_avc_write_annexb(&e.c, pb, in.data(), static_cast<int>(in.size())),
                      NXERROR(EINVAL));
        });
        EXPECT_TRUE(log.contains("Too many subsamples")) << log.text();
    }
}

TEST(MovencCenc, FragmentsCarryOnlyTheirOwnSamplesWhileIvsKeepCounting)
{
    Cenc e(0);
    const Bytes s = pattern(33, 9);
    auto write_samples = [&](int n) {
        write_to_bytes([&](NXIOContext *pb) {
            for (int i = 0; i < n; i++)
                kr_cenc_write_sample(&e.c, pb, s.data(), static_cast<int>(s.size()));
        });
    };
    write_samples(3);
    // A fragment whose moof starts at 20: the offset is counted from there.
    Bytes frag = write_to_bytes([&](NXIOContext *pb) {
        // The filler puts the boxes at position 100, away from both the start of the file and the
        // base of 20, so an offset counted from the wrong place shows up.
        const Bytes filler(100, 0);
        nxio_write(pb, filler.data(), 100);
        kr_cenc_write_aux_info_boxes(&e.c, pb, 20);
    });
    AuxBoxes a = parse_aux(frag, 100);
    EXPECT_EQ(a.senc_count, 3u);
    EXPECT_EQ(a.saio_offset, a.senc_data_pos - 20);

    // Flushing drops the recorded entries but leaves the IV counter alone. Three samples used IVs
    // 0 to 2, so the next one must get 3; starting again at 0 would reuse keystream under the same
    // key.
    kr_cenc_flush(&e.c);
    write_samples(1);
    a = parse_aux(write_aux(&e.c), 0);
    EXPECT_EQ(a.senc_count, 1u);
    EXPECT_EQ(a.saiz_count, 1u);
    EXPECT_EQ(a.senc_data, iv_bytes(3));
}

TEST(MovencCenc, OffsetsBeyond4GiBUseVersion1)
{
    Cenc e(0);
    const Bytes s = pattern(4, 1);
    write_to_bytes([&](NXIOContext *pb) {
        kr_cenc_write_sample(&e.c, pb, s.data(), static_cast<int>(s.size()));
    });
    // A base far behind the box stands for a sample table beyond 4 GiB.
    const int64_t base = -(int64_t{5} << 30);
    // The writer subtracts the base from the data position. With the data at 16 and a base of
    // -5368709120 the offset is 5368709136, which is above the 32-bit limit of 4294967295 and
    // needs the 64-bit form.
    const AuxBoxes a = parse_aux(write_aux(&e.c, base), 0);
    EXPECT_EQ(a.saio_version, 1);
    EXPECT_EQ(a.saio_offset, a.senc_data_pos + (uint64_t{5} << 30));
}

TEST(MovencCenc, SinfNamesTheClearEntryTypeSchemeAndKeyId)
{
    KRMovMuxTrack track{};
    track.tag = KR_MOV_TAG('a', 'v', 'c', '1');
    int size = 0;
    const Bytes b =
        write_to_bytes([&](NXIOContext *pb) { size = kr_cenc_write_sinf(&track, pb, kKid); });
    // The sizes nest: "tenc" is 8 + 8 + 16 = 32, "schi" adds its header for 40, and "sinf" is 8 +
    // 12 + 20 + 40 = 80. The last two bytes before the key id mark the samples as protected and
    // give the IV size of 8, which has to match the IVs written to "senc".
    const Bytes want =
        cat({{0, 0, 0, 80, 's', 'i', 'n', 'f'},
             {0, 0, 0, 12, 'f', 'r', 'm', 'a', 'a', 'v', 'c', '1'},
             {0, 0, 0, 20, 's', 'c', 'h', 'm', 0, 0, 0, 0, 'c', 'e', 'n', 'c', 0, 1, 0, 0},
             {0, 0, 0, 40, 's', 'c', 'h', 'i'},
             {0, 0, 0, 32, 't', 'e', 'n', 'c', 0, 0, 0, 0, 0, 0, 1, 8},
             Bytes(kKid, kKid + 16)});
    EXPECT_EQ(b, want);
    EXPECT_EQ(size, 80);
}

TEST(MovencCenc, WithoutBitexactTheFirstIvIsRandom)
{
    Cenc a(0, 0), b(0, 0);
    // The pointers lead into the contexts' own counter state, so they are read while a and b are
    // alive and before a sample moves the IV on.
    const uint8_t *iva = nx_aes_ctr_get_iv(a.c.aes_ctr);
    const uint8_t *ivb = nx_aes_ctr_get_iv(b.c.aes_ctr);
    const Bytes zero(8, 0);
    // Two draws of 64 random bits are equal, or zero, with negligible odds.
    EXPECT_NE(Bytes(iva, iva + 8), Bytes(ivb, ivb + 8));
    EXPECT_NE(Bytes(iva, iva + 8), zero);
}

TEST(MovencCenc, InitRefusesAv1)
{
    // A bare context is used because the Cenc wrapper expects initialisation to succeed. The
    // refused context must still be fit for kr_cenc_free, which leaves the pointer null.
    KRMovCencContext c{};
    EXPECT_EQ(kr_cenc_init(&c, kKey, 1, NX_CODEC_ID_AV1, 1), NXERROR(EINVAL));
    kr_cenc_free(&c);
    EXPECT_EQ(c.aes_ctr, nullptr);
    kr_cenc_free(&c); // a second free of the emptied state is harmless
}

TEST(MovencCenc, WholeSampleCiphertextMatchesOpenssl)
{
    if (!have_tool("openssl"))
        GTEST_SKIP() << "openssl is not installed";
    const std::string dir = ::testing::TempDir();
    const std::string in_path = dir + "movenc_cenc_clear.bin";
    const std::string out_path = dir + "movenc_cenc_openssl.bin";
    const Bytes clear = pattern(5000, 0x33);
    {
        // The inner scope closes the stream, so the data is on disk before openssl opens the file.
        std::ofstream f(in_path, std::ios::binary);
        f.write(reinterpret_cast<const char *>(clear.data()),
                static_cast<std::streamsize>(clear.size()));
    }
    Cenc e(0);
    Bytes ours;
    for (int i = 0; i < 2; i++) { // the second sample, under IV 1
        ours = write_to_bytes([&](NXIOContext *pb) {
            EXPECT_EQ(kr_cenc_write_sample(&e.c, pb, clear.data(), static_cast<int>(clear.size())),
                      0);
        });
    }
    int status = -1;
    // openssl takes the whole 16-byte counter block: IV 1 in the upper eight bytes, block number 0
    // in the lower eight. The sample has 313 blocks, so the lower half never carries into the IV
    // and both ways of counting agree.
    run_command(std::string("openssl enc -aes-128-ctr -nosalt -K ") + kKeyHex +
                    " -iv 00000000000000010000000000000000 -in " + in_path + " -out " + out_path,
                &status);
    ASSERT_EQ(status, 0);
    std::ifstream f(out_path, std::ios::binary);
    const Bytes theirs((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(ours, theirs);
    std::remove(in_path.c_str());
    std::remove(out_path.c_str());
}

// Whole files: an H.264 + AAC stream copy of a test file, encrypted by the
// muxer into memory.
struct Packet {
    // Timestamps are kept in the source stream's time base; mux() converts them when it writes.
    int stream;
    int64_t dts, pts, duration;
    int flags;
    Bytes data;
};

// SetUp reads packets and parameters from the test file, mux() writes them through the muxer, and
// read_back() returns what the demuxer delivers, grouped like sent() so that the two compare
// directly. Tests may alter packets and time_bases before calling mux().
class MovencCencFile : public ::testing::Test
{
  protected:
    std::vector<Packet> packets;
    // Owned by the fixture and destroyed in TearDown; a test that adds parameters of its own must
    // destroy those itself.
    std::vector<NXCodecParameters *> pars;
    std::vector<NXRational> time_bases;

    void SetUp() override
    {
        NXFormatContext *ic = nullptr;
        ASSERT_EQ(nx_format_open_input(&ic, test_data_path("h264-main-aac.mp4").c_str(), nullptr,
                                       nullptr),
                  0);
        for (unsigned i = 0; i < ic->nb_streams; i++) {
            NXCodecParameters *p = nx_codec_params_create();
            nx_codec_params_copy(p, ic->streams[i]->codecpar);
            pars.push_back(p);
            time_bases.push_back(ic->streams[i]->time_base);
        }
        NXPacket *pkt = nx_packet_create();
        while (nx_read_frame(ic, pkt) >= 0 && packets.size() < 40) {
            // The payload is copied because the packet is cleared and used again for the next
            // read.
            packets.push_back({pkt->stream_index, pkt->dts, pkt->pts, pkt->duration, pkt->flags,
                               Bytes(pkt->data, pkt->data + pkt->size)});
            nx_packet_clear(pkt);
        }
        nx_packet_destroy(&pkt);
        nx_format_close_input(&ic);
    }
    void TearDown() override
    {
        for (NXCodecParameters *&p : pars)
            nx_codec_params_destroy(&p);
    }

    // Muxes the packets with the given muxer options; returns the first
    // failure, or 0 with the file's bytes in *out.
    int mux(const std::map<std::string, std::string> &options, Bytes *out,
            const std::vector<NXCodecParameters *> *streams = nullptr)
    {
        // A real file: the faststart pass reopens its output.
        const std::string path = ::testing::TempDir() + "movenc_cenc_" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                                 ".mp4";
        NXFormatContext *s = nullptr;
        EXPECT_EQ(nx_format_alloc_output_context(&s, &kr_mp4_muxer, nullptr, path.c_str()), 0);
        EXPECT_EQ(nxio_open(&s->pb, path.c_str(), NXIO_FLAG_WRITE), 0);
        s->flags |= NXFMT_FLAG_BITEXACT;
        // Without an explicit list the source's own streams are used. Packets are matched by
        // index, so a test passing another list has to renumber them, or rely on the skip below.
        const auto &use = streams ? *streams : pars;
        for (size_t i = 0; i < use.size(); i++) {
            NXStream *st = nx_format_new_stream(s, nullptr);
            nx_codec_params_copy(st->codecpar, use[i]);
            // A list longer than time_bases falls back to the first entry instead of reading past
            // the end.
            st->time_base = time_bases[i < time_bases.size() ? i : 0];
        }
        NXDictionary *opts = nullptr;
        for (const auto &[k, v] : options)
            nx_dict_set(&opts, k.c_str(), v.c_str(), 0);
        int ret = nx_format_write_header(s, &opts);
        nx_dict_free(&opts);
        // A failed header leaves ret negative, which skips both this loop and the trailer, so the
        // first error is the one returned.
        for (size_t i = 0; ret >= 0 && i < packets.size(); i++) {
            const Packet &p = packets[i];
            // Packets for a stream that the output lacks are dropped; tests use this to leave out
            // a source track.
            if (p.stream >= static_cast<int>(s->nb_streams))
                continue;
            NXPacket *pkt = nx_packet_create();
            nx_packet_new_payload(pkt, static_cast<int>(p.data.size()));
            memcpy(pkt->data, p.data.data(), p.data.size());
            pkt->stream_index = p.stream;
            pkt->dts = p.dts;
            pkt->pts = p.pts;
            pkt->duration = p.duration;
            pkt->flags = p.flags;
            // The target time base is taken from the output stream after the header is written,
            // since the muxer may have replaced the one set above.
            nx_packet_rescale_ts(pkt, time_bases[p.stream], s->streams[p.stream]->time_base);
            ret = nx_interleaved_write_frame(s, pkt);
            nx_packet_destroy(&pkt);
        }
        if (ret >= 0)
            ret = nx_write_trailer(s);
        // Closing comes before the file is read back, so that buffered output has reached it.
        nxio_closep(&s->pb);
        nx_format_free_context(s);
        if (out) {
            std::ifstream f(path, std::ios::binary);
            out->assign(std::istreambuf_iterator<char>(f), {});
        }
        std::remove(path.c_str());
        return ret < 0 ? ret : 0;
    }

    static std::map<std::string, std::string> cenc_options()
    {
        return {{"encryption_scheme", "cenc-aes-ctr"},
                {"encryption_key", kKeyHex},
                {"encryption_kid", kKidHex}};
    }

    // Packets read back per stream.
    static std::vector<std::vector<Bytes>> read_back(const Bytes &file,
                                                     std::map<std::string, std::string> opts)
    {
        // Declared ahead of the format context because the context reads through mem.pb until it
        // is closed. The name "mem" given to the open call is just a label, as the I/O is already
        // set.
        MemFile mem(file);
        NXFormatContext *s = nxformat_alloc_context();
        s->pb = mem.pb;
        NXDictionary *dict = nullptr;
        for (const auto &[k, v] : opts)
            nx_dict_set(&dict, k.c_str(), v.c_str(), 0);
        const int ret = nx_format_open_input(&s, "mem", &kr_mov_demuxer, &dict);
        nx_dict_free(&dict);
        EXPECT_EQ(ret, 0);
        std::vector<std::vector<Bytes>> got;
        if (ret < 0)
            return got;
        // Sized by stream count rather than by the packets seen, so a track that yields nothing
        // still appears as an empty list and makes the comparison fail.
        got.resize(s->nb_streams);
        NXPacket *pkt = nx_packet_create();
        while (nx_read_frame(s, pkt) >= 0) {
            got[pkt->stream_index].emplace_back(pkt->data, pkt->data + pkt->size);
            nx_packet_clear(pkt);
        }
        nx_packet_destroy(&pkt);
        nx_format_close_input(&s);
        return got;
    }

    std::vector<std::vector<Bytes>> sent() const
    {
        std::vector<std::vector<Bytes>> want(pars.size());
        // Order is kept within a stream, while the interleaving between streams is lost. A
        // comparison with read_back() therefore covers payloads and their order, not timestamps.
        for (const Packet &p : packets)
            want[p.stream].push_back(p.data);
        return want;
    }
};

TEST_F(MovencCencFile, EncryptedFileReadsBackClearWithTheKey)
{
    ASSERT_EQ(pars.size(), 2u);
    const std::vector<std::vector<Bytes>> want = sent();
    ASSERT_FALSE(want[0].empty() || want[1].empty());
    Bytes file;
    ASSERT_EQ(mux(cenc_options(), &file), 0);

    // Protected sample entries that name their clear type and the key id.
    const Bytes v_entry = find_box(file, "moov/trak/mdia/minf/stbl/stsd/encv").bytes();
    const Bytes a_entry = find_box(file, "moov/trak#1/mdia/minf/stbl/stsd/enca").bytes();
    ASSERT_FALSE(v_entry.empty());
    ASSERT_FALSE(a_entry.empty());
    // A box's payload follows its type directly, so "frma" and the clear type are adjacent and one
    // text search finds both.
    for (const auto &[entry, clear_type] :
         {std::pair{v_entry, "avc1"}, std::pair{a_entry, "mp4a"}}) {
        const std::string text(entry.begin(), entry.end());
        EXPECT_NE(text.find(std::string("frma") + clear_type), std::string::npos);
        EXPECT_NE(text.find(std::string(kKid, kKid + 16)), std::string::npos);
    }

    // Video samples carry subsamples, audio samples none.
    const Box v_saiz = find_box(file, "moov/trak/mdia/minf/stbl/saiz");
    const Box a_saiz = find_box(file, "moov/trak#1/mdia/minf/stbl/saiz");
    ASSERT_TRUE(v_saiz && a_saiz);
    // Video entries vary with the number of units, hence default 0 and a size table; audio entries
    // are the bare IV, hence the default of 8 below. The count behind it must equal the packets
    // sent.
    EXPECT_EQ(v_saiz.payload()[4], 0);
    EXPECT_EQ(rb32(v_saiz.payload() + 5), want[0].size());
    EXPECT_EQ(a_saiz.payload()[4], 8);
    EXPECT_EQ(rb32(a_saiz.payload() + 5), want[1].size());
    ASSERT_TRUE(find_box(file, "moov/trak/mdia/minf/stbl/senc"));
    ASSERT_TRUE(find_box(file, "moov/trak/mdia/minf/stbl/saio"));

    EXPECT_EQ(read_back(file, {{"decryption_key", kKeyHex}}), want);
    // Without the key the samples stay scrambled.
    const std::vector<std::vector<Bytes>> scrambled = read_back(file, {});
    // Reading without a key still has to deliver both streams, so the inequalities below compare
    // real packets rather than a failed open.
    ASSERT_EQ(scrambled.size(), 2u);
    EXPECT_NE(scrambled[0], want[0]);
    EXPECT_NE(scrambled[1], want[1]);
}

TEST_F(MovencCencFile, FastStartKeepsAuxiliaryOffsetsRight)
{
    Bytes file;
    auto opts = cenc_options();
    // With faststart the movie box ends up in front of the media data, so sample positions, and
    // that of the "senc" data inside the movie box, differ from a file with the box at the end.
    opts["movflags"] = "faststart";
    ASSERT_EQ(mux(opts, &file), 0);
    EXPECT_EQ(read_back(file, {{"decryption_key", kKeyHex}}), sent());
}

// Every fragment carries the auxiliary information of its own samples,
// with offsets counted from its moof.
TEST_F(MovencCencFile, FragmentsCarryTheirOwnAuxiliaryInformation)
{
    Bytes file;
    auto opts = cenc_options();
    opts["movflags"] = "empty_moov";
    opts["frag_duration"] = "300000";
    ASSERT_EQ(mux(opts, &file), 0);
    EXPECT_EQ(read_back(file, {{"decryption_key", kKeyHex}}), sent());

    int fragments = 0;
    uint64_t video_samples = 0;
    for (const Box &moof : children(file.data(), file.size())) {
        if (moof.type != "moof")
            continue;
        fragments++;
        for (const Box &traf : children(moof.payload(), moof.payload_size())) {
            if (traf.type != "traf")
                continue;
            Box trun, senc, saio, saiz;
            for (const Box &b : children(traf.payload(), traf.payload_size())) {
                // Each box type is sorted into its slot and others are passed over, so the check
                // doesn't depend on their order in the "traf" box.
                Box *slot = b.type == "trun"   ? &trun
                            : b.type == "senc" ? &senc
                            : b.type == "saio" ? &saio
                            : b.type == "saiz" ? &saiz
                                               : nullptr;
                if (slot)
                    *slot = b;
            }
            ASSERT_TRUE(trun && senc && saio && saiz);
            const uint32_t count = rb32(trun.payload() + 4);
            EXPECT_EQ(rb32(senc.payload() + 4), count);
            EXPECT_EQ(rb32(saiz.payload() + 5), count);
            EXPECT_EQ(saio.payload()[0], 0);
            // The offset runs from the first byte of the "moof" header to the first IV, which lies
            // behind the version, flags and count of "senc". The version 0 check above is what
            // makes a 32-bit read correct.
            EXPECT_EQ(rb32(saio.payload() + 8),
                      static_cast<uint32_t>(senc.payload() + 8 - moof.data));
            // This is the lowest flag byte. Audio fragments have 0 there, so the sum counts video
            // samples alone.
            if (senc.payload()[3] == 2) // the video track: subsamples
                video_samples += count;
        }
    }
    // With a single fragment the test would not show that entries are cleared between fragments.
    // The total below then proves that no video sample was recorded twice or left out.
    EXPECT_GT(fragments, 1);
    EXPECT_EQ(video_samples, sent()[0].size());
}

TEST_F(MovencCencFile, KeyAndKeyIdAreNeverLogged)
{
    // Capturing starts before muxing, so messages from header, packets and trailer are all
    // searched.
    LogCapture log;
    Bytes file;
    ASSERT_EQ(mux(cenc_options(), &file), 0);
    // Serialised muxer options leave them out as well.
    NXFormatContext *s = nullptr;
    ASSERT_EQ(nx_format_alloc_output_context(&s, &kr_mp4_muxer, nullptr, "out"), 0);
    ASSERT_GE(nx_opt_set(s->priv_data, "encryption_key", kKeyHex, 0), 0);
    ASSERT_GE(nx_opt_set(s->priv_data, "encryption_kid", kKidHex, 0), 0);
    char *text = nullptr;
    ASSERT_GE(nx_opt_serialize(s->priv_data, 0, 0, &text, '=', ','), 0);
    const std::string serialised = text ? text : "";
    nx_free(text);
    nx_format_free_context(s);

    // The log is searched for both letter cases, as a hex dump could print either one.
    for (const std::string &secret : {std::string(kKeyHex), std::string(kKidHex)}) {
        std::string upper = secret;
        for (char &c : upper)
            c = static_cast<char>(toupper(c));
        EXPECT_FALSE(log.contains(secret) || log.contains(upper));
        EXPECT_EQ(serialised.find(secret), std::string::npos) << serialised;
    }
}

TEST_F(MovencCencFile, Av1TracksAreRefused)
{
    NXCodecParameters *p = nx_codec_params_create();
    p->codec_type = NXMEDIA_TYPE_VIDEO;
    p->codec_id = NX_CODEC_ID_AV1;
    p->width = 64;
    p->height = 48;
    const std::vector<NXCodecParameters *> av1{p};
    // The refusal has the same error code as kr_cenc_init gives for this codec, so it must come
    // through the muxer unchanged.
    EXPECT_EQ(mux(cenc_options(), nullptr, &av1), NXERROR(EINVAL));
    nx_codec_params_destroy(&p);
}

// A hybrid file is made plain with a movie box that would carry no
// auxiliary information for the fragments' samples.
TEST_F(MovencCencFile, HybridFragmentedOutputIsRefused)
{
    auto opts = cenc_options();
    opts["movflags"] = "hybrid_fragmented";
    LogCapture log;
    EXPECT_EQ(mux(opts, nullptr), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("Encryption is not supported with hybrid_fragmented\n")) << log.text();
}

// Only video and audio entries can declare protection: a subtitle track's
// samples stay clear and get no auxiliary information.
TEST_F(MovencCencFile, SubtitleTracksStayClear)
{
    NXCodecParameters *sub = nx_codec_params_create();
    sub->codec_type = NXMEDIA_TYPE_SUBTITLE;
    sub->codec_id = NX_CODEC_ID_MOV_TEXT;
    std::vector<NXCodecParameters *> streams{pars[1], sub};
    // The source's audio becomes output stream 0 and the subtitle stream 1, so the time bases are
    // replaced to match that order.
    time_bases = {time_bases[1], {1, 1000}};
    const Bytes text = {0, 5, 'h', 'e', 'l', 'l', 'o'};
    // Audio packets move to stream 0. Video packets get index 9, which is beyond the two output
    // streams, so mux() drops them.
    for (Packet &pk : packets)
        pk.stream = pk.stream == 1 ? 0 : 9;
    // The subtitle packet goes to stream 1, ahead of the audio. Its payload is a two-byte length
    // of 5 and then the text, and the search at the end must find these bytes unchanged.
    packets.insert(packets.begin(), {1, 0, 0, 500, NX_PKT_FLAG_KEY, text});
    Bytes file;
    ASSERT_EQ(mux(cenc_options(), &file, &streams), 0);
    nx_codec_params_destroy(&sub);
    EXPECT_TRUE(find_box(file, "moov/trak/mdia/minf/stbl/senc"));
    EXPECT_FALSE(find_box(file, "moov/trak#1/mdia/minf/stbl/senc"));
    EXPECT_NE(std::search(file.begin(), file.end(), text.begin(), text.end()), file.end());
}

// Which sample operation each codec's payload goes through.
class MovencCencPayload : public MovBoxes
{
  protected:
    // Call this before adding the stream and running init(), so that the scheme, key and key id
    // are set when the tracks are prepared. The bit-exact flag makes the first IV 0, which the
    // expected ciphertext depends on.
    void open_encrypted()
    {
        open(&kr_mp4_muxer);
        s->flags |= NXFMT_FLAG_BITEXACT;
        ASSERT_GE(nx_opt_set(s->priv_data, "encryption_scheme", "cenc-aes-ctr", 0), 0);
        ASSERT_GE(nx_opt_set(s->priv_data, "encryption_key", kKeyHex, 0), 0);
        ASSERT_GE(nx_opt_set(s->priv_data, "encryption_kid", kKidHex, 0), 0);
    }
    // Sends one packet straight through kr_mov_write_payload, without interleaving or file
    // structure. Returns its result, a byte count or a negative error, and leaves the bytes
    // written in *out.
    int write(KRMovMuxTrack *t, const Bytes &data, Bytes *out)
    {
        NXPacket *pkt = nx_packet_create();
        EXPECT_EQ(nx_packet_new_payload(pkt, static_cast<int>(data.size())), 0);
        memcpy(pkt->data, data.data(), data.size());
        int ret = 0;
        *out = write_to_bytes(
            [&](NXIOContext *pb) { ret = kr_mov_write_payload(s.get(), t, pb, pkt); });
        nx_packet_destroy(&pkt);
        return ret;
    }
};

TEST_F(MovencCencPayload, CodecsChooseTheirSampleOperation)
{
    const Bytes unit = pattern(12, 0x65);
    const Bytes prefixed4 = cat({{0, 0, 0, 12}, unit});
    const Bytes prefixed2 = cat({{0, 12}, unit});
    const Bytes annexb = cat({{0, 0, 0, 1}, unit});
    Bytes hvcc(23, 0);
    hvcc[0] = 1;
    // The low two bits hold the length field size minus one: 0xFD ends in 01, so two bytes. In the
    // same way the 0xFF in the avcC case ends in 11, so four.
    hvcc[21] = 0xFD; // two-byte length fields
    struct Case {
        const char *name;
        NXCodecID id;
        Bytes config;
        Bytes in;
        int ret;          // bytes the sample takes
        Bytes clear_head; // the bytes left clear at the start
        Bytes subsamples; // count and ranges
    };
    // The configuration decides the path, not the payload: a leading 1 means length-prefixed
    // units, a start code means Annex B input to be converted. H.264 without configuration is
    // protected whole but still records one subsample, 0 clear and 16 protected, while MPEG-4
    // video records the IV alone.
    const Case cases[] = {
        {"h264 with avcC",
         NX_CODEC_ID_H264,
         {1, 0x64, 0, 0x1F, 0xFF},
         prefixed4,
         16,
         {0, 0, 0, 12, 0x65},
         {0, 1, 0, 5, 0, 0, 0, 11}},
        {"h264 with Annex B configuration",
         NX_CODEC_ID_H264,
         {0, 0, 0, 1, 0x67},
         annexb,
         16,
         {0, 0, 0, 12, 0x65},
         {0, 1, 0, 5, 0, 0, 0, 11}},
        {"h264 without configuration",
         NX_CODEC_ID_H264,
         {},
         prefixed4,
         16,
         {},
         {0, 1, 0, 0, 0, 0, 0, 16}},
        {"hevc with hvcC",
         NX_CODEC_ID_HEVC,
         hvcc,
         prefixed2,
         14,
         {0, 12, 0x65},
         {0, 1, 0, 3, 0, 0, 0, 11}},
        {"hevc with Annex B configuration",
         NX_CODEC_ID_HEVC,
         {0, 0, 0, 1, 0x40, 1, 2},
         annexb,
         16,
         {0, 0, 0, 12, 0x65},
         {0, 1, 0, 5, 0, 0, 0, 11}},
        {"mpeg4 video whole", NX_CODEC_ID_MPEG4, {}, unit, 12, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Reopening for each case gives the new track a fresh encryption state, so its first
        // sample is again under IV 0.
        open_encrypted();
        video(c.id);
        ASSERT_GE(init(), 0);
        KRMovMuxTrack *t = track(0);
        if (!c.config.empty())
            set_config(t, c.config);
        Bytes out;
        EXPECT_EQ(write(t, c.in, &out), c.ret);
        ASSERT_EQ(out.size(), static_cast<size_t>(c.ret));
        const size_t head = c.clear_head.size();
        EXPECT_EQ(slice(out, 0, head), c.clear_head);
        // Start code and length field differ, but the protected tail is the same in input and
        // output, so it is taken from the end. For a 16-byte sample with 5 clear bytes that is the
        // last 11 input bytes.
        EXPECT_EQ(
            slice(out, head, out.size() - head),
            ctr_reference(0, slice(c.in, c.in.size() - (out.size() - head), out.size() - head)));
        // Read straight from the track's record, before any box is written. One sample gives the
        // IV followed by its subsample count and ranges, if it has them.
        const Bytes aux(t->cenc.auxiliary_info,
                        t->cenc.auxiliary_info + t->cenc.auxiliary_info_size);
        EXPECT_EQ(aux, cat({iv_bytes(0), c.subsamples}));
        EXPECT_EQ(t->cenc.auxiliary_info_entries, 1u);
    }
}

// A gathered six-block E-AC-3 sample sits in a protected "enca" entry, so
// it is encrypted and recorded like any other sample.
TEST_F(MovencCencPayload, GatheredEac3SamplesAreEncrypted)
{
    open_encrypted();
    audio(NX_CODEC_ID_EAC3);
    ASSERT_GE(init(), 0);
    Bytes f(128, 0);
    f[0] = 0x0B;
    f[1] = 0x77;
    // The frame size field holds the number of 16-bit words minus one: 63 means 64 words, or 128
    // bytes, matching the buffer.
    f[3] = 0x3F;                                  // 64 words
    f[4] = static_cast<uint8_t>(3 << 4 | 2 << 1); // 48 kHz, six blocks, stereo
    f[5] = 0x80;                                  // bsid 16
    Bytes out;
    // One frame with six blocks already completes a sample, so this single call returns all 128
    // bytes. The whole frame is encrypted, sync word included.
    EXPECT_EQ(write(track(0), f, &out), 128);
    EXPECT_EQ(out, ctr_reference(0, f));
    EXPECT_EQ(track(0)->cenc.auxiliary_info_entries, 1u);
}

// Neither form of VVC sample has an encrypting writer.
TEST_F(MovencCencPayload, VvcIsRefused)
{
    // The two configurations stand for Annex B input and for samples without configuration, so
    // both ways into the payload writer are tried.
    for (const Bytes &config : {Bytes{0, 0, 0, 1, 0x00, 0x79, 1}, Bytes{}}) {
        open_encrypted();
        video(NX_CODEC_ID_VVC);
        ASSERT_GE(init(), 0);
        if (!config.empty())
            set_config(track(0), config);
        Bytes out;
        EXPECT_EQ(write(track(0), cat({{0, 0, 0, 1}, pattern(8, 1)}), &out), NXERROR(ENOSYS));
        // The refusal must come before any output, otherwise clear bytes would already be in a
        // track declared as protected.
        EXPECT_TRUE(out.empty());
    }
}

} // namespace
