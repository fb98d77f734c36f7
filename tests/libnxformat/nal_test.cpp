// NAL unit helpers: start-code search, Annex B to length-prefixed
// conversion (stream, buffer and list forms), stepping over length-prefixed
// units, RBSP copies, and lossless round trips over the H.264 and HEVC
// fixtures.
#include "libnxformat/nal.h"

#include <gtest/gtest.h>

#include <vector>

#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "tests/libnxformat/nal_fixtures.h"
#include "tests/support/bytes.h"
#include "tests/support/param_name.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs the buffer form on a copy of the input length: size goes in as the number of Annex B bytes
// and comes back as the number of bytes written to out. The result is copied into a vector so that
// the C buffer can be freed here.
Bytes convert(const Bytes &in)
{
    uint8_t *out = nullptr;
    int size = (int)in.size();
    EXPECT_EQ(kr_nal_write_length_prefixed_buf(in.data(), &out, &size), 0);
    Bytes result(out, out + size);
    // Checks the 64 bytes past the reported size, which must be readable and zero.
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(out[size + i], 0) << "padding byte " << i;
    nx_free(out);
    return result;
}

// Byte-by-byte statement of the search rule, to hold the fast scan to.
const uint8_t *reference_find(const uint8_t *b, const uint8_t *e)
{
    // At least four bytes must remain, so a code needs a byte after it to count: in aa 00 00 01
    // only three are left at the first zero, and the end is returned. A zero in front is taken
    // only when it lies inside the range, hence q > b before q[-1] is read.
    for (const uint8_t *q = b; e - q >= 4; q++)
        if (!q[0] && !q[1] && q[2] == 1)
            return q > b && !q[-1] ? q - 1 : q;
    return e;
}

struct FindCase {
    const char *name;
    Bytes data;
    size_t expected; // offset of the result from the start
};

TEST(NalFindStartcode, Table)
{
    // Where nothing is found, the expected offset equals the length of the data, since the search
    // then returns its end pointer.
    const FindCase cases[] = {
        {"four-byte code at start", {0, 0, 0, 1, 0x65}, 0},
        {"three-byte code at start", {0, 0, 1, 0x65}, 0},
        {"code ending at the end is not found", {0xaa, 0, 0, 1}, 4},
        {"no code", {1, 2, 3, 0, 0, 2, 0, 0}, 8},
        {"after garbage", {0x11, 0x22, 0, 0, 1, 0x40}, 2},
        {"zero in front is taken", {0x11, 0, 0, 0, 1, 0x40}, 1},
        {"only the nearest zero is taken", {0x11, 0, 0, 0, 0, 1, 0x40}, 2},
        {"too short", {0, 0, 1}, 3},
        {"empty", {}, 0},
    };
    for (const auto &c : cases) {
        const uint8_t *b = c.data.data();
        EXPECT_EQ(kr_nal_find_startcode(b, b + c.data.size()) - b, (ptrdiff_t)c.expected)
            << c.name;
    }
}

TEST(NalFindStartcode, ZeroBeforeRangeIsNotIncluded)
{
    // The range starts at the second zero and holds 00 00 01 65. The zero before it belongs to the
    // same array, so reading it would not crash; only the returned pointer shows whether the
    // search looked in front of its range.
    const Bytes d = {0, 0, 0, 1, 0x65};
    EXPECT_EQ(kr_nal_find_startcode(d.data() + 1, d.data() + d.size()), d.data() + 1);
}

TEST(NalFindStartcode, FastScanAgreesWithByteRule)
{
    // Sparse data with many zeros and ones, searched from every alignment and
    // for every length, so each phase of the scan meets codes at every
    // position relative to its word steps and to the end of the range.
    Bytes data = pseudo_random_bytes(300, 7);
    // Of the 256 byte values, 150 become 0 and 40 become 1, so start codes and near misses turn up
    // often.
    for (auto &b : data)
        b = b < 150 ? 0 : b < 190 ? 1 : b;
    for (size_t start = 0; start < 8; start++) {
        for (size_t len = 0; start + len <= data.size(); len++) {
            const uint8_t *b = data.data() + start;
            ASSERT_EQ(kr_nal_find_startcode(b, b + len), reference_find(b, b + len))
                << "start " << start << " len " << len;
        }
    }
}

struct ConvertCase {
    const char *name;
    Bytes annexb;
    Bytes expected;
};

// In the extra-zeros row, the four zeros after aa split up: two belong to the three-byte code, one
// more is taken as its leading zero, and the first stays with the unit, which gives it size 2.
const ConvertCase kConvertCases[] = {
    {"four-byte start code", {0, 0, 0, 1, 0x65, 0xaa}, {0, 0, 0, 2, 0x65, 0xaa}},
    {"no start code", {0x65, 0xaa, 0, 0, 2}, {}},
    {"start code ending the buffer", {0x65, 0, 0, 1}, {}},
    {"adjacent start codes give an empty unit",
     {0, 0, 1, 0, 0, 1, 0x41},
     {0, 0, 0, 0, 0, 0, 0, 1, 0x41}},
    {"extra zeros before the next code stay with the unit",
     {0, 0, 1, 0xaa, 0, 0, 0, 0, 1, 0xbb},
     {0, 0, 0, 2, 0xaa, 0, 0, 0, 0, 1, 0xbb}},
    {"leading garbage is dropped",
     {0x12, 0x34, 0, 0, 1, 0xaa, 0, 0, 1, 0xbb, 0xcc},
     {0, 0, 0, 1, 0xaa, 0, 0, 0, 2, 0xbb, 0xcc}},
    {"zeros between units", {0, 0, 0, 0, 1, 0xaa, 0, 0, 0, 1, 0xbb},
     {0, 0, 0, 1, 0xaa, 0, 0, 0, 1, 0xbb}},
};

TEST(NalLengthPrefixed, StreamBufferAndListAgree)
{
    for (const auto &c : kConvertCases) {
        SCOPED_TRACE(c.name);
        // Buffer form.
        EXPECT_EQ(convert(c.annexb), c.expected);

        // Stream form returns the byte count.
        NXIOContext *pb = nullptr;
        ASSERT_EQ(nxio_open_dyn_buf(&pb), 0);
        EXPECT_EQ(kr_nal_write_length_prefixed(pb, c.annexb.data(), (int)c.annexb.size()),
                  (int)c.expected.size());
        uint8_t *out = nullptr;
        // Closing yields the length and hands over the buffer, which is freed with nx_free. pb
        // must be opened again before the list form can write.
        const int n = nxio_close_dyn_buf(pb, &out);
        EXPECT_EQ(Bytes(out, out + n), c.expected);
        nx_free(out);

        // List form: same total, and writing the list gives the same bytes.
        KRNalList list = {};
        // A stale count with no array behind it: the parse has to start counting from zero, or the
        // list written below would not match.
        list.nb_nals = 99;
        EXPECT_EQ(kr_nal_list_parse(&list, c.annexb.data(), (int)c.annexb.size()),
                  (int)c.expected.size());
        ASSERT_EQ(nxio_open_dyn_buf(&pb), 0);
        kr_nal_list_write(&list, pb, c.annexb.data());
        const int m = nxio_close_dyn_buf(pb, &out);
        EXPECT_EQ(Bytes(out, out + m), c.expected);
        nx_free(out);
        nx_free(list.nals);
    }
}

TEST(NalList, RecordsOffsetsAndSizes)
{
    const Bytes d = {9, 0, 0, 0, 1, 0xaa, 0xab, 0, 0, 1, 0, 0, 1, 0xbb};
    KRNalList list = {};
    // Each unit costs four prefix bytes plus its size: 4 + 2, 4 + 0 and 4 + 1. Offsets point at
    // the first byte after the start code, so the empty unit sits at 10, where the next code
    // begins.
    ASSERT_EQ(kr_nal_list_parse(&list, d.data(), (int)d.size()), 6 + 4 + 5);
    ASSERT_EQ(list.nb_nals, 3u);
    EXPECT_EQ(list.nals[0].offset, 5u);
    EXPECT_EQ(list.nals[0].size, 2u);
    EXPECT_EQ(list.nals[1].offset, 10u);
    EXPECT_EQ(list.nals[1].size, 0u);
    EXPECT_EQ(list.nals[2].offset, 13u);
    EXPECT_EQ(list.nals[2].size, 1u);
    nx_free(list.nals);
}

TEST(NalList, OutOfMemoryKeepsEarlierEntries)
{
    Bytes d;
    for (int i = 0; i < 20; i++)
        d.insert(d.end(), {0, 0, 1, (uint8_t)(0x40 + i)});
    KRNalList list = {};
    // The limit is lifted again before any check runs, so a failed assertion cannot leave it in
    // force for later tests.
    nx_max_alloc(60);
    const int ret = kr_nal_list_parse(&list, d.data(), (int)d.size());
    nx_max_alloc(INT32_MAX);
    EXPECT_EQ(ret, NXERROR(ENOMEM));
    // These two bounds prove that the failure struck partway, after some entries were stored.
    ASSERT_GT(list.nb_nals, 0u);
    ASSERT_LT(list.nb_nals, 20u);
    // Each unit is one byte, 0x40 plus its index, so the byte at a stored offset tells which unit
    // the entry describes.
    for (uint32_t i = 0; i < list.nb_nals; i++)
        EXPECT_EQ(d[list.nals[i].offset], 0x40 + i);
    nx_free(list.nals);
}

TEST(NalLengthPrefixedNext, Table)
{
    struct Case {
        Bytes data;
        int prefix;
        ptrdiff_t expected; // offset of the result, -1 for null
    };
    // The result is prefix plus length: 02 aa bb with a one-byte prefix gives 1 + 2 = 3, and
    // landing exactly on the end is valid. The ff ff ff ff row guards against a length that wraps
    // when added to the position. A prefix of zero bytes reads no length and stays at the start.
    const Case cases[] = {
        {{0, 0, 0, 2, 0xaa, 0xbb, 0x77}, 4, 6},
        {{0, 0, 0, 3, 0xaa, 0xbb}, 4, -1}, // unit runs past the end
        {{0xff, 0xff, 0xff, 0xff, 0xaa}, 4, -1},
        {{0, 0, 0}, 4, -1}, // prefix runs past the end
        {{2, 0xaa, 0xbb}, 1, 3},
        {{0, 1, 0xaa}, 2, 3},
        {{0, 0, 0, 0}, 3, 3},
        {{5}, 0, 0},
        {{}, 1, -1},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        const auto &c = cases[i];
        const uint8_t *b = c.data.data();
        const uint8_t *r = kr_nal_length_prefixed_next(b, b + c.data.size(), c.prefix);
        EXPECT_EQ(r ? r - b : -1, c.expected) << "case " << i;
    }
}

TEST(NalUnescapeRbsp, Table)
{
    struct Case {
        const char *name;
        Bytes src;
        unsigned header;
        Bytes expected;
    };
    // Header bytes are copied as they are and do not count towards a pair of zeros. In 40 00 00 03
    // 00 with a header of 2, only one zero follows the header, so the 03 stays.
    const Case cases[] = {
        {"escape before 03 keeps the data 03", {0, 0, 3, 3}, 0, {0, 0, 3}},
        {"escape removed", {0x67, 0, 0, 3, 1, 0x22}, 1, {0x67, 0, 0, 1, 0x22}},
        {"two escapes in a row", {0, 0, 3, 0, 0, 3, 0}, 0, {0, 0, 0, 0, 0}},
        {"escape inside the header kept", {0, 0, 3, 0x11}, 3, {0, 0, 3, 0x11}},
        {"header split across an escape", {0x40, 0, 0, 3, 0}, 2, {0x40, 0, 0, 3, 0}},
        {"two bytes after the header copied", {0x40, 1, 0, 0}, 2, {0x40, 1, 0, 0}},
        {"escape at the very end", {0x40, 0, 0, 3}, 1, {0x40, 0, 0}},
        {"header longer than the unit", {0, 0, 3}, 8, {0, 0, 3}},
        {"empty", {}, 0, {}},
    };
    for (const auto &c : cases) {
        // A nonzero start value makes the empty row prove that the length is written even when
        // there is nothing to copy.
        uint32_t len = 12345;
        uint8_t *out = kr_nal_unescape_rbsp(c.src.data(), (uint32_t)c.src.size(), &len,
                                            c.header);
        ASSERT_NE(out, nullptr) << c.name;
        EXPECT_EQ(Bytes(out, out + len), c.expected) << c.name;
        for (int i = 0; i < 64; i++)
            ASSERT_EQ(out[len + i], 0) << c.name << " padding " << i;
        nx_free(out);
    }
}

TEST(NalUnescapeRbsp, AllocationFailureGivesNull)
{
    // The copy needs 100 bytes plus 64 of padding, which exceeds the limit of 100 set below.
    const Bytes src(100, 0x55);
    uint32_t len = 0;
    nx_max_alloc(100);
    uint8_t *out = kr_nal_unescape_rbsp(src.data(), (uint32_t)src.size(), &len, 0);
    nx_max_alloc(INT32_MAX);
    EXPECT_EQ(out, nullptr);
}

class NalAvcFixture : public testing::TestWithParam<const char *> {};

// Every sample of the H.264 fixtures survives length-prefixed -> Annex B ->
// length-prefixed unchanged.
TEST_P(NalAvcFixture, SamplesRoundTrip)
{
    Mp4AvcTrack track;
    ASSERT_TRUE(read_mp4_avc_track(read_test_file(GetParam()), &track));
    for (size_t i = 0; i < track.samples.size(); i++) {
        const Bytes &sample = track.samples[i];
        // The joined form uses four-byte codes, and the search takes just one zero in front of 00
        // 00 01, so a unit that ends in zeros would keep them.
        ASSERT_EQ(convert(join_annexb(split_length_prefixed(sample))), sample)
            << "sample " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(H264, NalAvcFixture,
                         testing::Values("h264-cbp-cavlc.mp4", "h264-high-mbaff-tff.mp4",
                                         "h264-high10.mp4"),
                         nxtest::NameFromText{});

class NalHevcFixture : public testing::TestWithParam<const char *> {};

// The units of an HEVC elementary stream, together with their start codes,
// account for every byte of the file, and the length-prefixed form converts
// back without change.
TEST_P(NalHevcFixture, StreamRoundTrip)
{
    const Bytes file = read_test_file(GetParam());
    // An unopened file reads as an empty vector, so this stops the test before the later checks
    // could pass on nothing.
    ASSERT_GT(file.size(), 1000u);

    KRNalList list = {};
    const int total = kr_nal_list_parse(&list, file.data(), (int)file.size());
    ASSERT_GT(list.nb_nals, 4u);
    Bytes rebuilt;
    for (uint32_t i = 0; i < list.nb_nals; i++) {
        const KRNalUnitPos &u = list.nals[i];
        // The size of rebuilt is the file position accounted for so far. The next unit must start
        // at least three bytes later, the shortest start code, which also rules out overlapping
        // units.
        ASSERT_GE(u.offset, rebuilt.size() + 3);
        // The gap is a start code: zeros and a closing 01.
        for (size_t k = rebuilt.size(); k + 1 < u.offset; k++)
            ASSERT_EQ(file[k], 0) << "unit " << i;
        ASSERT_EQ(file[u.offset - 1], 1) << "unit " << i;
        // Recreates the start code at whatever length the file used: with 10 bytes rebuilt and a
        // unit at 14, four zeros are added and the last becomes 01.
        rebuilt.resize(u.offset, 0);
        rebuilt.back() = 1;
        rebuilt.insert(rebuilt.end(), file.begin() + u.offset,
                       file.begin() + u.offset + u.size);
    }
    // Also catches bytes left over after the last unit, which the loop does not look at.
    EXPECT_EQ(rebuilt, file);
    nx_free(list.nals);

    const Bytes lp = convert(file);
    EXPECT_EQ((int)lp.size(), total);
    // Compared in length-prefixed form because join_annexb writes four-byte codes throughout,
    // while the file may hold three-byte ones.
    EXPECT_EQ(convert(join_annexb(split_length_prefixed(lp))), lp);
}

INSTANTIATE_TEST_SUITE_P(Hevc, NalHevcFixture,
                         testing::Values("hevc-main-320x240.hevc",
                                         "hevc-main10-320x240.hevc"),
                         nxtest::NameFromText{});

} // namespace
