// avcC writing against the records stored in the H.264 fixtures and crafted
// parameter sets, SPS parsing of the extension fields, and the Annex B form
// of a record's first SPS and PPS.
#include "libnxformat/avc.h"

#include <gtest/gtest.h>

#include <vector>

#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "tests/libnxcodec/bits_helpers.h"
#include "tests/libnxformat/nal_fixtures.h"
#include "tests/support/param_name.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct AvccResult {
    int ret;
    Bytes out;
};

// Captures the writer's output in a dynamic buffer. The buffer is closed after a failing call too,
// so a test can check that an error left no bytes behind. Closing hands the memory to the caller,
// which copies it and releases it with nx_free.
AvccResult write_avcc(const Bytes &in)
{
    NXIOContext *pb = nullptr;
    EXPECT_EQ(nxio_open_dyn_buf(&pb), 0);
    AvccResult r;
    r.ret = kr_isom_write_avcc(pb, in.data(), (int)in.size());
    uint8_t *buf = nullptr;
    const int n = nxio_close_dyn_buf(pb, &buf);
    r.out.assign(buf, buf + n);
    nx_free(buf);
    return r;
}

// What an SPS carries, for building one bit by bit.
struct SpsSpec {
    int profile = 100;
    // Bit k stands for constraint_set k, the same numbering in which the parser returns
    // constraint_set_flags.
    int constraints = 0; // constraint_set0..5 as bits 0..5
    int level = 30;
    // Chroma, both bit depths and the scaling matrix reach the bitstream only for a profile that
    // codes_chroma accepts. For other profiles build_sps drops them, and the tests expect the
    // parser to report 4:2:0 at 8 bits.
    int chroma = 1;
    int bit_depth_luma = 8;
    int bit_depth_chroma = 8;
    bool scaling_matrix = false;
    int poc_type = 0;
    int poc_cycle = 0;
    bool frame_mbs_only = true;
    bool cropping = false;
    int aspect_idc = -1; // -1: no VUI; -2: VUI without aspect ratio
    int sar_num = 0, sar_den = 0;
};

// Profiles whose SPS carries chroma format, bit depths and scaling lists right after its id. If
// this list and the parser's disagreed, the two would be out of step from that point on.
bool codes_chroma(int profile)
{
    for (int p : {44, 83, 86, 100, 110, 118, 122, 128, 134, 138, 139, 244})
        if (p == profile)
            return true;
    return false;
}

// SPS payload from profile_idc on (no NAL header, no emulation prevention).
Bytes build_sps(const SpsSpec &s)
{
    BitString b;
    b.append(s.profile, 8);
    // Set 0 goes out first and so lands in the top bit of the byte: 0x2d sends 1,0,1,1,0,1 and,
    // with the two reserved zero bits, becomes 0xb4.
    for (int k = 0; k < 6; k++)
        b.append((s.constraints >> k) & 1, 1);
    b.append(0, 2);
    b.append(s.level, 8);
    b.append_ue(0); // seq_parameter_set_id
    if (codes_chroma(s.profile)) {
        b.append_ue(s.chroma);
        // separate_colour_plane_flag, which is present for 4:4:4 only.
        if (s.chroma == 3)
            b.append(0, 1);
        b.append_ue(s.bit_depth_luma - 8);
        b.append_ue(s.bit_depth_chroma - 8);
        // qpprime_y_zero_transform_bypass_flag sits between the bit depths and the scaling matrix
        // flag.
        b.append(0, 1);
        b.append(s.scaling_matrix, 1);
        if (s.scaling_matrix) {
            // 4:4:4 has six 8x8 lists instead of two, after the six 4x4 lists.
            const int lists = s.chroma == 3 ? 12 : 8;
            for (int i = 0; i < lists; i++) {
                b.append(1, 1); // present
                // Odd lists stop after one delta: the running scale starts at 8, and 8 - 8 = 0
                // means that no more deltas are coded.
                if (i % 2) {
                    b.append_se(-8); // next becomes 0: the list ends here
                } else {
                    // Even lists code every delta, 16 for a 4x4 list and 64 for an 8x8 list. The
                    // deltas -1, 1, 1 take the scale through 7, 8, 9, 8, 9, 10 and so on. It must
                    // not reach 0, or a parser would stop reading while this loop kept writing.
                    for (int j = 0; j < (i < 6 ? 16 : 64); j++)
                        b.append_se(j % 3 ? 1 : -1);
                }
            }
        }
    }
    b.append_ue(0); // log2_max_frame_num_minus4
    b.append_ue(s.poc_type);
    // Type 0 carries one field, type 1 a flag, two offsets and a counted list, and type 2 nothing.
    // A parser that mishandles a type misreads the picture size and the VUI behind it.
    if (s.poc_type == 0) {
        b.append_ue(2);
    } else if (s.poc_type == 1) {
        b.append(0, 1);
        b.append_se(-3);
        b.append_se(5);
        b.append_ue(s.poc_cycle);
        // The offsets start at -7 and rise through 0, so a long enough cycle exercises negative,
        // zero and positive codes. The cap lies above 256, so the oversized cycle in the tests is
        // still written out in full.
        for (int i = 0; i < s.poc_cycle && i < 300; i++)
            b.append_se(i - 7);
    }
    b.append_ue(3);  // max_num_ref_frames
    b.append(0, 1);  // gaps
    b.append_ue(19); // width in MBs - 1
    b.append_ue(14); // height in map units - 1
    b.append(s.frame_mbs_only, 1);
    // mb_adaptive_frame_field_flag exists only when frame_mbs_only is 0.
    if (!s.frame_mbs_only)
        b.append(1, 1);
    b.append(1, 1); // direct_8x8_inference_flag
    b.append(s.cropping, 1);
    if (s.cropping)
        for (int i = 0; i < 4; i++)
            b.append_ue(i + 1);
    // Any value but -1 turns the VUI on. With -2 the next flag is then 0, and no ratio follows.
    b.append(s.aspect_idc != -1, 1);
    if (s.aspect_idc != -1) {
        b.append(s.aspect_idc >= 0, 1);
        if (s.aspect_idc >= 0) {
            b.append(s.aspect_idc, 8);
            // 255 means that the ratio is spelled out as two 16-bit numbers; other values are an
            // index into the standard's table.
            if (s.aspect_idc == 255) {
                b.append(s.sar_num, 16);
                b.append(s.sar_den, 16);
            }
        }
        b.append(0, 6); // further VUI flags, all off
    }
    b.append(1, 1); // rbsp_stop_one_bit
    return b.bytes();
}

// Puts the header byte in front of the payload as it is. No emulation prevention is added, so a
// payload containing 00 00 01 would be split in two once it is joined into an Annex B stream.
Bytes nal(uint8_t header, const Bytes &payload)
{
    Bytes u{header};
    u.insert(u.end(), payload.begin(), payload.end());
    return u;
}

// After the 0x67 header come profile 0x42 (66), constraint flags 0xc0 and level 0x1e (30). An avcC
// record repeats these three bytes near its start.
const Bytes kBaselineSps = {0x67, 0x42, 0xc0, 0x1e, 0xda, 0x02, 0x80, 0xbf, 0xe5};
const Bytes kPps = {0x68, 0xce, 0x3c, 0x80};

// The units of the first sample of an MP4 fixture's H.264 track.
struct FixtureAvc {
    Bytes stored_avcc;
    NalUnits first_sample;
};

// A failed read is only recorded by EXPECT_TRUE, and the function still returns. Callers that need
// the data must therefore check it, as MatchesStoredRecord does with stored_avcc.
FixtureAvc load_fixture(const char *name)
{
    Mp4AvcTrack track;
    EXPECT_TRUE(read_mp4_avc_track(read_test_file(name), &track)) << name;
    FixtureAvc f;
    f.stored_avcc = track.avcc;
    if (!track.samples.empty())
        f.first_sample = split_length_prefixed(track.samples[0]);
    return f;
}

struct FixtureCase {
    const char *file;
    Bytes extension; // bytes our record has beyond the stored one
};

class AvccFixture : public testing::TestWithParam<FixtureCase> {};

// The first sample carries the parameter sets in band, with the access-unit
// delimiter, SEI and slices around them. Built from that whole sample, the
// record equals the one the fixture's muxer stored; High profiles add their
// four extension bytes, which that muxer leaves out.
TEST_P(AvccFixture, MatchesStoredRecord)
{
    const FixtureAvc f = load_fixture(GetParam().file);
    ASSERT_FALSE(f.stored_avcc.empty());
    int types = 0;
    // One bit per nal_unit_type, taken from the low five bits of the header. The check below wants
    // an SPS (7), a PPS (8) and an IDR slice (5), so that the writer has both something to pick
    // and something to skip.
    for (const auto &u : f.first_sample)
        types |= 1 << (u[0] & 0x1f);
    ASSERT_TRUE(types & (1 << 7) && types & (1 << 8) && types & (1 << 5));

    // MP4 samples use length prefixes, so the units are rejoined with start codes first. Without a
    // start code at the front, the writer would copy the input instead of building a record.
    const AvccResult r = write_avcc(join_annexb(f.first_sample));
    ASSERT_EQ(r.ret, 0);
    Bytes expected = f.stored_avcc;
    expected.insert(expected.end(), GetParam().extension.begin(),
                    GetParam().extension.end());
    EXPECT_EQ(r.out, expected);

    // A finished record is stored as it is.
    const AvccResult copy = write_avcc(f.stored_avcc);
    EXPECT_EQ(copy.ret, 0);
    EXPECT_EQ(copy.out, f.stored_avcc);
}

// The extension bytes are 0xfc | chroma format, 0xf8 | (luma depth - 8), 0xf8 | (chroma depth - 8)
// and the number of SPS extensions. For the 10-bit file that gives 0xfd, 0xfa, 0xfa, 0. The first
// file has profile 66, which gets no extension.
INSTANTIATE_TEST_SUITE_P(
    H264, AvccFixture,
    testing::Values(FixtureCase{"h264-cbp-cavlc.mp4", {}},
                    FixtureCase{"h264-high-mbaff-tff.mp4", {0xfd, 0xf8, 0xf8, 0x00}},
                    FixtureCase{"h264-high10.mp4", {0xfd, 0xfa, 0xfa, 0x00}}),
    nxtest::NameFrom<&FixtureCase::file>{});

TEST(AvcParseSps, FixtureParameterSets)
{
    struct Case {
        const char *file;
        int profile, level, bit_depth, frame_mbs_only;
    };
    // Profile 66 has no chroma or depth fields in its SPS, so its 4:2:0 and 8 bits are values the
    // parser has to fill in itself.
    const Case cases[] = {
        {"h264-cbp-cavlc.mp4", 66, 13, 8, 1},
        {"h264-high-mbaff-tff.mp4", 100, 21, 8, 0},
        {"h264-high10.mp4", 110, 13, 10, 1},
    };
    for (const auto &c : cases) {
        const FixtureAvc f = load_fixture(c.file);
        for (const auto &u : f.first_sample) {
            if ((u[0] & 0x1f) != 7)
                continue;
            KRAVCSPSInfo info;
            // The parser expects the payload from profile_idc on, so the NAL header byte is left
            // out of both pointer and size.
            ASSERT_EQ(kr_avc_parse_sps(&info, u.data() + 1, (int)u.size() - 1), 0);
            EXPECT_EQ(info.profile_idc, c.profile) << c.file;
            EXPECT_EQ(info.level_idc, c.level) << c.file;
            EXPECT_EQ(info.chroma_format_idc, 1) << c.file;
            EXPECT_EQ(info.bit_depth_luma, c.bit_depth) << c.file;
            EXPECT_EQ(info.bit_depth_chroma, c.bit_depth) << c.file;
            EXPECT_EQ(info.frame_mbs_only_flag, c.frame_mbs_only) << c.file;
        }
    }
}

TEST(AvcParseSps, CraftedTable)
{
    struct Case {
        const char *name;
        SpsSpec spec;
        int chroma, depth_luma, depth_chroma, frame_mbs_only;
        NXRational sar;
    };
    // Applies a change to a default SpsSpec, so that each row states only what differs from a
    // progressive High profile 4:2:0 stream.
    auto spec = [](auto change) {
        SpsSpec s;
        change(s);
        return s;
    };
    // The ratio comes almost last in the SPS, so it also shows whether everything before it was
    // read with the right length. Expected are 0/1 for idc 0, the table's ratio for a known idc (2
    // gives 12:11), and 1/1 when the ratio is absent, reserved or has a zero denominator.
    const Case cases[] = {
        {"high without VUI", spec([](SpsSpec &) {}), 1, 8, 8, 1, {1, 1}},
        {"VUI without aspect ratio", spec([](SpsSpec &s) { s.aspect_idc = -2; }),
         1, 8, 8, 1, {1, 1}},
        {"aspect_ratio_idc 0", spec([](SpsSpec &s) { s.aspect_idc = 0; }), 1, 8, 8, 1, {0, 1}},
        {"aspect_ratio_idc 2", spec([](SpsSpec &s) { s.aspect_idc = 2; }), 1, 8, 8, 1,
         {12, 11}},
        {"aspect_ratio_idc 16", spec([](SpsSpec &s) { s.aspect_idc = 16; }), 1, 8, 8, 1,
         {2, 1}},
        {"reserved aspect_ratio_idc", spec([](SpsSpec &s) { s.aspect_idc = 100; }),
         1, 8, 8, 1, {1, 1}},
        {"explicit ratio", spec([](SpsSpec &s) { s.aspect_idc = 255, s.sar_num = 4,
                                                  s.sar_den = 3; }),
         1, 8, 8, 1, {4, 3}},
        {"explicit ratio with zero denominator",
         spec([](SpsSpec &s) { s.aspect_idc = 255, s.sar_num = 4; }), 1, 8, 8, 1, {1, 1}},
        {"4:4:4 with scaling lists, cropping, interlace",
         spec([](SpsSpec &s) {
             // Takes the longest path through the builder: twelve scaling lists, the extra
             // interlace flag and four crop offsets. Misreading any of them would move aspect_idc
             // 3 and lose the 10:11.
             s.profile = 244, s.chroma = 3, s.bit_depth_luma = 10, s.bit_depth_chroma = 12,
             s.scaling_matrix = true, s.frame_mbs_only = false, s.cropping = true,
             s.aspect_idc = 3;
         }),
         3, 10, 12, 0, {10, 11}},
        {"4:2:0 scaling lists and poc type 1",
         spec([](SpsSpec &s) {
             s.scaling_matrix = true, s.poc_type = 1, s.poc_cycle = 5, s.aspect_idc = 14;
         }),
         1, 8, 8, 1, {4, 3}},
        {"poc type 2", spec([](SpsSpec &s) { s.poc_type = 2, s.aspect_idc = 15; }),
         1, 8, 8, 1, {3, 2}},
        {"main profile codes no chroma",
         spec([](SpsSpec &s) { s.profile = 77, s.aspect_idc = 1; }), 1, 8, 8, 1, {1, 1}},
        {"unknown profile codes no chroma",
         spec([](SpsSpec &s) { s.profile = 99, s.aspect_idc = 4; }), 1, 8, 8, 1, {16, 11}},
    };
    for (const auto &c : cases) {
        const Bytes sps = build_sps(c.spec);
        KRAVCSPSInfo info;
        // Fills the struct with a pattern, so a field the parser forgets to set fails the test
        // instead of passing as a lucky zero.
        memset(&info, 0xee, sizeof(info));
        ASSERT_EQ(kr_avc_parse_sps(&info, sps.data(), (int)sps.size()), 0) << c.name;
        EXPECT_EQ(info.profile_idc, c.spec.profile) << c.name;
        EXPECT_EQ(info.level_idc, c.spec.level) << c.name;
        EXPECT_EQ(info.id, 0) << c.name;
        EXPECT_EQ(info.chroma_format_idc, c.chroma) << c.name;
        EXPECT_EQ(info.bit_depth_luma, c.depth_luma) << c.name;
        EXPECT_EQ(info.bit_depth_chroma, c.depth_chroma) << c.name;
        EXPECT_EQ(info.frame_mbs_only_flag, c.frame_mbs_only) << c.name;
        EXPECT_EQ(info.sar.num, c.sar.num) << c.name;
        EXPECT_EQ(info.sar.den, c.sar.den) << c.name;
    }
}

TEST(AvcParseSps, ConstraintFlagsAndEmulationPrevention)
{
    // 00 00 03 inside the payload: the 03 must not shift the fields behind it.
    SpsSpec s;
    s.constraints = 0x2d;
    s.aspect_idc = 255;
    // With these defaults the ratio starts on a byte boundary, so its bytes are 03 00 00 01, and
    // escaping turns them into 03 00 00 03 01. A parser that kept the inserted 03 would read a
    // denominator of 3 instead of 1.
    s.sar_num = 0x0300;
    s.sar_den = 0x0001;
    const Bytes raw = build_sps(s);
    const Bytes escaped = escape_rbsp(raw);
    // Proves that an escape byte was really inserted; otherwise the checks below would pass
    // without testing its removal.
    ASSERT_GT(escaped.size(), raw.size());
    KRAVCSPSInfo info;
    ASSERT_EQ(kr_avc_parse_sps(&info, escaped.data(), (int)escaped.size()), 0);
    EXPECT_EQ(info.constraint_set_flags, 0x2d);
    EXPECT_EQ(info.sar.num, 0x0300);
    EXPECT_EQ(info.sar.den, 1);
}

TEST(AvcParseSps, TruncatedReadsZeros)
{
    // The data ends right after level_idc. Parsing must still succeed, keep the level and fall
    // back to a 1:1 ratio.
    const Bytes sps = {100, 0, 40};
    KRAVCSPSInfo info;
    ASSERT_EQ(kr_avc_parse_sps(&info, sps.data(), (int)sps.size()), 0);
    EXPECT_EQ(info.level_idc, 40);
    EXPECT_EQ(info.sar.num, 1);
    EXPECT_EQ(info.sar.den, 1);
}

TEST(AvcParseSps, OversizedOffsetCycleIsInvalid)
{
    SpsSpec s;
    s.poc_type = 1;
    // The cycle length may be at most 255. The same spec with 255 offsets must parse, which pins
    // the failure on the count alone.
    s.poc_cycle = 256;
    const Bytes sps = build_sps(s);
    KRAVCSPSInfo info;
    EXPECT_EQ(kr_avc_parse_sps(&info, sps.data(), (int)sps.size()), NXERROR_INVALIDDATA);
    s.poc_cycle = 255;
    const Bytes ok = build_sps(s);
    EXPECT_EQ(kr_avc_parse_sps(&info, ok.data(), (int)ok.size()), 0);
}

Bytes annexb(const NalUnits &units) { return join_annexb(units); }

TEST(Avcc, BaselineRecordLayout)
{
    const Bytes aud = {0x09, 0xf0};
    const Bytes sei = {0x06, 0x05, 0x01, 0xaa, 0x80};
    const AvccResult r = write_avcc(annexb({aud, kBaselineSps, sei, kPps}));
    ASSERT_EQ(r.ret, 0);
    // Version 1, then three bytes copied from the SPS, 0xff for 4-byte NAL lengths (size minus one
    // in the low two bits), 0xe1 for one SPS, and its 16-bit length of 9. Delimiter and SEI leave
    // no trace, and profile 66 ends the record after the PPS.
    Bytes expected = {1, 0x42, 0xc0, 0x1e, 0xff, 0xe1, 0, 9};
    expected.insert(expected.end(), kBaselineSps.begin(), kBaselineSps.end());
    expected.insert(expected.end(), {1, 0, 4});
    expected.insert(expected.end(), kPps.begin(), kPps.end());
    EXPECT_EQ(r.out, expected);
}

TEST(Avcc, HighProfileExtensionListsSpsExtensions)
{
    SpsSpec s;
    s.chroma = 2;
    s.bit_depth_luma = 9;
    s.bit_depth_chroma = 10;
    s.profile = 122;
    const Bytes sps = nal(0x67, build_sps(s));
    const Bytes ext1 = {0x6d, 0x11}, ext2 = {0x6d, 0x22, 0x33};
    const Bytes pps2 = {0x68, 0xee};
    // The extensions stand on both sides of the parameter sets on purpose: the record groups units
    // by type and keeps the stream order within each group.
    const AvccResult r = write_avcc(annexb({ext1, sps, kPps, pps2, ext2}));
    ASSERT_EQ(r.ret, 0);
    Bytes expected = {1, 122, 0, 30, 0xff, 0xe1, 0, (uint8_t)sps.size()};
    expected.insert(expected.end(), sps.begin(), sps.end());
    expected.insert(expected.end(), {2, 0, 4});
    expected.insert(expected.end(), kPps.begin(), kPps.end());
    expected.insert(expected.end(), {0, 2, 0x68, 0xee});
    // 0xfe is 0xfc | 2 for 4:2:2, 0xf9 is 0xf8 | (9 - 8), and 0xfa is 0xf8 | (10 - 8). Then come
    // the count 2 and each extension behind its own 16-bit length.
    expected.insert(expected.end(), {0xfe, 0xf9, 0xfa, 2, 0, 2, 0x6d, 0x11, 0, 3, 0x6d, 0x22,
                                      0x33});
    EXPECT_EQ(r.out, expected);
}

TEST(Avcc, ParameterSetLimits)
{
    struct Case {
        const char *name;
        int sps, pps, ext;
        int ret;
    };
    // The SPS count has five bits in the record, hence 31; the PPS and extension counts have a
    // byte each, hence 255. Each limit is tested at its last valid value and one above.
    const Case cases[] = {
        {"31 SPS", 31, 1, 0, 0},
        {"32 SPS", 32, 1, 0, NXERROR_INVALIDDATA},
        {"255 PPS", 1, 255, 0, 0},
        {"256 PPS", 1, 256, 0, NXERROR_INVALIDDATA},
        {"255 SPS extensions", 1, 1, 255, 0},
        {"256 SPS extensions", 1, 1, 256, NXERROR_INVALIDDATA},
    };
    SpsSpec high;
    const Bytes high_sps = nal(0x67, build_sps(high));
    for (const auto &c : cases) {
        NalUnits units;
        // SPS extensions are listed only in the High profile part of the record, so rows that use
        // them need a High SPS.
        for (int i = 0; i < c.sps; i++)
            units.push_back(c.ext ? high_sps : kBaselineSps);
        for (int i = 0; i < c.pps; i++)
            units.push_back(kPps);
        for (int i = 0; i < c.ext; i++)
            units.push_back({0x6d, 0x01});
        const AvccResult r = write_avcc(annexb(units));
        EXPECT_EQ(r.ret, c.ret) << c.name;
        if (c.ret < 0) {
            EXPECT_TRUE(r.out.empty()) << c.name;
            continue;
        }
        ASSERT_GT(r.out.size(), 6u);
        EXPECT_EQ(r.out[5], 0xe0 | c.sps) << c.name;
        // Six fixed bytes, then each SPS with its two length bytes. With 31 baseline sets of 9
        // bytes the PPS count is at 6 + 31 * 11 = 347.
        const size_t pps_count_at = 6 + c.sps * (2 + (c.ext ? high_sps : kBaselineSps).size());
        ASSERT_GT(r.out.size(), pps_count_at);
        EXPECT_EQ(r.out[pps_count_at], c.pps) << c.name;
        if (c.ext) {
            // Past the PPS count, each PPS takes 2 + 4 = 6 bytes; the chroma format and the two
            // depth bytes follow, and then the extension count.
            EXPECT_EQ(r.out[pps_count_at + 1 + 6 * c.pps + 3], c.ext) << c.name;
        }
    }
}

TEST(Avcc, InvalidInputWritesNothing)
{
    Bytes long_sps = kBaselineSps;
    // One byte more than a 16-bit length can express. Wrapped in nal() for the PPS row, it grows
    // to 65537.
    long_sps.resize(65536, 0x55);
    struct Case {
        const char *name;
        Bytes data;
    };
    // The row with the short SPS also holds a valid SPS and PPS: one SPS without its profile bytes
    // rejects the whole input.
    const Case cases[] = {
        {"six bytes", {0, 0, 0, 1, 0x67, 0x42}},
        {"no PPS", annexb({kBaselineSps})},
        {"no SPS", annexb({kPps, kPps})},
        {"SPS too short for its profile bytes", annexb({{0x67, 0x42}, kBaselineSps, kPps})},
        {"SPS longer than 65535 bytes", annexb({long_sps, kPps})},
        {"PPS longer than 65535 bytes", annexb({kBaselineSps, nal(0x68, long_sps)})},
    };
    for (const auto &c : cases) {
        const AvccResult r = write_avcc(c.data);
        EXPECT_EQ(r.ret, NXERROR_INVALIDDATA) << c.name;
        EXPECT_TRUE(r.out.empty()) << c.name;
    }
    // The null input bypasses write_avcc, which always passes a vector. No output is wanted here,
    // so the buffer is freed directly instead of being closed.
    NXIOContext *pb = nullptr;
    ASSERT_EQ(nxio_open_dyn_buf(&pb), 0);
    EXPECT_EQ(kr_isom_write_avcc(pb, nullptr, 0), NXERROR_INVALIDDATA);
    krio_free_dyn_buf(&pb);
}

TEST(Avcc, NonAnnexBInputIsCopied)
{
    // The first byte is neither part of a start code nor the record version 1, and the data is
    // still copied unchanged with a return value of 0.
    const Bytes data = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    const AvccResult r = write_avcc(data);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.out, data);
}

TEST(Avcc, EmptyUnitsAreSkipped)
{
    // 00 00 01 00 00 01 makes an empty unit, which must not be taken for a
    // parameter set by the byte that follows it.
    Bytes data = {0, 0, 1, 0, 0, 1};
    const Bytes rest = annexb({kBaselineSps, kPps});
    // Skipping the first zero of the joined stream leaves a three-byte start code, so the data
    // opens with three start codes in a row and two empty units between them.
    data.insert(data.end(), rest.begin() + 1, rest.end());
    const AvccResult r = write_avcc(data);
    ASSERT_EQ(r.ret, 0);
    EXPECT_EQ(r.out[5], 0xe1);
    // 6 + 2 + 9 + 1 + 2 + 4 = 24 bytes, leaving no room for a stray empty entry.
    EXPECT_EQ(r.out.size(), 6u + 2 + kBaselineSps.size() + 1 + 2 + kPps.size());
}

struct AnnexBResult {
    int ret;
    int size;
    Bytes out;
    bool converted;
};

// The size goes in as the input length and comes back as the output length. A null output pointer
// after the call means that no conversion took place, which is what converted records.
AnnexBResult to_annexb(const Bytes &in)
{
    AnnexBResult r;
    uint8_t *out = reinterpret_cast<uint8_t *>(&r); // must be reset to null
    r.size = (int)in.size();
    r.ret = kr_avc_write_annexb_extradata(in.data(), &out, &r.size);
    r.converted = out != nullptr;
    if (out) {
        r.out.assign(out, out + r.size);
        // The 64 bytes behind the reported size must be zero: they are padding that the size does
        // not count.
        for (int i = 0; i < 64; i++)
            EXPECT_EQ(out[r.size + i], 0);
        nx_free(out);
    }
    return r;
}

// Builds an avcC record by hand, independently of the writer under test. The profile and level
// bytes are fixed and not taken from the SPS, and no High profile extension is added. The SPS
// count shares its byte with three set bits, so at most 31 sets fit.
Bytes record(const NalUnits &sps, const NalUnits &pps)
{
    Bytes r = {1, 0x64, 0, 0x1e, 0xff, (uint8_t)(0xe0 | sps.size())};
    for (const auto &u : sps) {
        r.insert(r.end(), {(uint8_t)(u.size() >> 8), (uint8_t)u.size()});
        r.insert(r.end(), u.begin(), u.end());
    }
    r.push_back((uint8_t)pps.size());
    for (const auto &u : pps) {
        r.insert(r.end(), {(uint8_t)(u.size() >> 8), (uint8_t)u.size()});
        r.insert(r.end(), u.begin(), u.end());
    }
    return r;
}

TEST(AvcAnnexBExtradata, FirstSpsAndPps)
{
    // The bytes run from 0x67 to 0x7f, all different and none zero, so a shifted copy is noticed
    // and no start code appears inside the unit.
    Bytes sps(25);
    for (size_t i = 0; i < sps.size(); i++)
        sps[i] = (uint8_t)(0x67 + i);
    const Bytes pps2 = {0x68, 0x99};
    // The second round adds another PPS, and the output must stay the same.
    for (const NalUnits &pps : {NalUnits{kPps}, NalUnits{kPps, pps2}}) {
        const AnnexBResult r = to_annexb(record({sps}, pps));
        ASSERT_EQ(r.ret, 0);
        ASSERT_TRUE(r.converted);
        // Two four-byte start codes plus 25 bytes of SPS and 4 of PPS: 4 + 25 + 4 + 4 = 37.
        EXPECT_EQ(r.size, 37);
        EXPECT_EQ(r.out, annexb({sps, kPps}));
    }
}

TEST(AvcAnnexBExtradata, AnnexBInputNeedsNoConversion)
{
    // Both start code lengths are recognised, even with nothing behind the first one. Success is
    // returned, the size stays as it was, and there is no output to free.
    for (const Bytes &in : {Bytes{0, 0, 0, 1}, Bytes{0, 0, 1, 0x67, 0x42}}) {
        const AnnexBResult r = to_annexb(in);
        EXPECT_EQ(r.ret, 0);
        EXPECT_FALSE(r.converted);
        EXPECT_EQ(r.size, (int)in.size());
    }
}

TEST(AvcAnnexBExtradata, InvalidRecords)
{
    Bytes good = record({kBaselineSps}, {kPps});
    Bytes bad_version = good;
    bad_version[0] = 2;
    Bytes sps_past_end = good;
    // Byte 7 is the low byte of the SPS length. It now claims 30 bytes where only 16 remain.
    sps_past_end[7] = 30;
    Bytes pps_past_end = good;
    // Low byte of the PPS length, at 8 + 9 + 2 = 19. It claims 5 bytes where 4 remain.
    pps_past_end[8 + kBaselineSps.size() + 2] = 5;
    const Bytes cases[] = {
        {0, 0, 1},
        {1, 2, 3},
        {1, 0x64, 0, 0x1e, 0xff, 0xe1, 0, 0, 1, 0},
        bad_version,
        sps_past_end,
        pps_past_end,
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        const AnnexBResult r = to_annexb(cases[i]);
        EXPECT_EQ(r.ret, NXERROR_INVALIDDATA) << "case " << i;
        EXPECT_FALSE(r.converted) << "case " << i;
    }
    // The unchanged record converts, so the rejections of its three altered copies come from the
    // one byte changed in each.
    EXPECT_EQ(to_annexb(good).ret, 0);
}

} // namespace
