/*
 * Builds configuration units bit by bit, joins them behind four-byte lengths and checks the record
 * that kr_isom_write_evcc makes of them. An SpsSpec goes through sps(), nal() and
 * length_prefixed() to become the input, while default_head() and array() spell out the expected
 * bytes on their own, so a mistake in the input builders cannot hide in the expectation.
 * write_evcc() joins the two sides by collecting the return value and the written bytes. The tests
 * cover array order, header fields, early ends of the input, refusals and the trace output.
 */
#include "libnxformat/evc.h"

#include <gtest/gtest.h>

#include "libnxutil/error.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/log.h"
#include "record_builder.h"
#include "tests/support/log_capture.h"

namespace {

// These are the plain type numbers, as they also stand in the low bits of an array's head byte. A
// unit's own header holds the number plus one.
enum { kSps = 24, kPps = 25, kAps = 26, kFd = 27, kSei = 28, kIdr = 1 };

// A NAL unit: the two-byte header, then the payload.
Bytes nal(int type, const Bytes &payload)
{
    // The type sits one bit up, below the top bit: kSps gives (24 + 1) << 1 = 0x32. The second
    // header byte stays zero.
    Bytes out{(uint8_t)((type + 1) << 1), 0x00};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// default_head() repeats these defaults as literal bytes, and the trace test repeats them as text,
// so a changed default has to be changed there too.
struct SpsSpec {
    uint32_t id = 0;
    int profile = 1;
    int level = 41;
    uint32_t toolset_h = 0x001fffff;
    uint32_t toolset_l = 0x000a0b0c;
    uint32_t chroma = 1;
    uint32_t width = 1920;
    uint32_t height = 1080;
    uint32_t bit_depth_luma_minus8 = 2;
    uint32_t bit_depth_chroma_minus8 = 2;
};

Bytes sps(const SpsSpec &s)
{
    BitBuilder b;
    b.ue(s.id).put(s.profile, 8).put(s.level, 8).put(s.toolset_h, 32).put(s.toolset_l, 32);
    b.ue(s.chroma).ue(s.width).ue(s.height).ue(s.bit_depth_luma_minus8);
    b.ue(s.bit_depth_chroma_minus8);
    b.put(0x5a5, 12).trailing_bits(); // fields the record does not take
    return nal(kSps, b.bytes);
}

// Units each behind a four-byte big-endian length.
Bytes length_prefixed(std::initializer_list<Bytes> units)
{
    Bytes out;
    for (const Bytes &u : units) {
        uint8_t len[4];
        // The length counts the unit with its two-byte header but not these four bytes.
        NX_WB32(len, (uint32_t)u.size());
        out.insert(out.end(), len, len + 4);
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

// completeness ends up as the 0x80 bit in the head byte of the parameter set arrays.
WriteResult write_evcc(const Bytes &in, int completeness = 1)
{
    return write_to_bytes([&](NXIOContext *pb) {
        return kr_isom_write_evcc(pb, in.data(), (int)in.size(), completeness);
    });
}

// Keeps the low 16 bits, so a unit above 65535 bytes would get a wrapped length here.
Bytes be16(size_t v) { return {(uint8_t)(v >> 8), (uint8_t)v}; }

// The record head that SpsSpec's defaults give, up to num_of_arrays.
Bytes default_head(uint8_t num_of_arrays)
{
    // The byte 0x52 packs three fields: chroma 1 << 6, luma depth 2 << 3 and chroma depth 2. After
    // it come 1920 as 0x0780, 1080 as 0x0438, and 3 for lengths of four bytes.
    return {0x01, 0x01, 41,   0x00, 0x1f, 0xff, 0xff, 0x00, 0x0a, 0x0b, 0x0c,
            0x52, 0x07, 0x80, 0x04, 0x38, 0x03, num_of_arrays};
}

// One array of the record: flag and type byte, count, then each unit.
Bytes array(uint8_t head, std::initializer_list<Bytes> units)
{
    Bytes out = concat({{head}, be16(units.size())});
    for (const Bytes &u : units)
        out = concat({out, be16(u.size()), u});
    return out;
}

} // namespace

TEST(EvcConfig, BuildsArraysInSlotOrderLeavingOtherUnitsOut)
{
    const Bytes s = sps(SpsSpec{});
    const Bytes pps = nal(kPps, {0x11, 0x22});
    const Bytes aps = nal(kAps, {0x33});
    const Bytes sei = nal(kSei, {0x44, 0x55, 0x66});
    // The SEI comes first and the SPS last, so an output in input order would fail. The kFd, kIdr
    // and type 40 units must leave no trace, not even in the array count of 4.
    const Bytes in = length_prefixed(
        {sei, pps, nal(kFd, {0xff}), aps, nal(kIdr, {1, 2, 3}), nal(40, {9}), s});

    WriteResult w = write_evcc(in);
    ASSERT_EQ(w.ret, 0);
    // The SEI array has no 0x80 bit although completeness is 1; that flag is set for the parameter
    // sets alone.
    EXPECT_EQ(w.out, concat({default_head(4), array(0x80 | kSps, {s}), array(0x80 | kPps, {pps}),
                             array(0x80 | kAps, {aps}), array(kSei, {sei})}));

    w = write_evcc(in, 0);
    ASSERT_EQ(w.ret, 0);
    EXPECT_EQ(w.out, concat({default_head(4), array(kSps, {s}), array(kPps, {pps}),
                             array(kAps, {aps}), array(kSei, {sei})}));
}

TEST(EvcConfig, LastSpsGivesTheHeaderFields)
{
    // Each field that reaches the head differs from the defaults, so a value taken from the first
    // SPS would show. Both SPS units still go into the array, in input order.
    SpsSpec second;
    second.id = 3;
    second.profile = 0;
    second.level = 60;
    second.toolset_h = 0x80000001;
    second.toolset_l = 0xfffffffe;
    second.chroma = 3;
    second.width = 70000; // kept in 16 bits
    second.height = 720;
    second.bit_depth_luma_minus8 = 6;
    second.bit_depth_chroma_minus8 = 0;
    const Bytes first_sps = sps(SpsSpec{});
    const Bytes second_sps = sps(second);
    const Bytes pps = nal(kPps, {0x11});

    WriteResult w = write_evcc(length_prefixed({first_sps, pps, second_sps}));
    ASSERT_EQ(w.ret, 0);
    // 70000 - 65536 = 4464 gives the width bytes 0x11 0x70. The packed byte is 3 << 6 | 6 << 3 | 0
    // = 0xf0.
    const Bytes head = {0x01, 0x00, 60,   0x80, 0x00, 0x00, 0x01, 0xff, 0xff, 0xff, 0xfe,
                        0xf0, 0x11, 0x70, 0x02, 0xd0, 0x03, 0x02};
    EXPECT_EQ(w.out, concat({head, array(0x80 | kSps, {first_sps, second_sps}),
                             array(0x80 | kPps, {pps})}));
}

TEST(EvcConfig, ZeroLengthEndsTheWalk)
{
    const Bytes s = sps(SpsSpec{});
    // The PPS behind the zero length is well formed, so its absence from the record shows that the
    // walk stopped rather than skipped. Stopping is no error: the units before it still make a
    // record.
    const Bytes in = concat({length_prefixed({s}), {0, 0, 0, 0},
                             length_prefixed({nal(kPps, {0x11})})});
    WriteResult w = write_evcc(in);
    ASSERT_EQ(w.ret, 0);
    EXPECT_EQ(w.out, concat({default_head(1), array(0x80 | kSps, {s})}));

    // So does a length beyond the data.
    Bytes cut = length_prefixed({s, nal(kPps, {0x11, 0x22})});
    // The PPS is four bytes long and its prefix says so, but three are left. The unit is dropped
    // whole and the SPS before it is kept.
    cut.pop_back();
    w = write_evcc(cut);
    ASSERT_EQ(w.ret, 0);
    EXPECT_EQ(w.out, concat({default_head(1), array(0x80 | kSps, {s})}));
}

TEST(EvcConfig, CopiesFinishedRecord)
{
    // Eight bytes that start with 1 pass through unchanged, though a full head takes 18, so the
    // content is not parsed on this path.
    const Bytes record = {0x01, 0x01, 0x29, 0, 0, 0, 0, 0};
    WriteResult w = write_evcc(record);
    EXPECT_EQ(w.ret, 0);
    EXPECT_EQ(w.out, record);
}

TEST(EvcConfig, RefusesBadExtradataWritingNothing)
{
    // Changes one field of a valid SPS, so that a refusal can be put down to that field.
    auto sps_with = [](auto set) {
        SpsSpec s;
        set(s);
        return sps(s);
    };
    const Bytes good = sps(SpsSpec{});
    Bytes seventeen;
    for (int i = 0; i < 17; i++)
        seventeen = concat({seventeen, length_prefixed({good})});
    struct Case {
        const char *name;
        Bytes in;
    };
    // Where a good SPS comes first, the refusal must come from what follows it. In the last case
    // 65534 payload bytes and the two-byte header make 65536, one more than a 16-bit length can
    // hold; the check after the loop uses 65533, which makes 65535.
    const Case cases[] = {
        {"under 8 bytes", {0, 0, 0, 3, 0x32, 0, 0}},
        {"no SPS", length_prefixed({nal(kPps, {1, 2, 3, 4})})},
        {"17 SPS", seventeen},
        {"forbidden bit", length_prefixed({good, {0x80 | (kPps + 1) << 1, 0, 1}})},
        {"type_plus1 0", length_prefixed({good, {0x00, 0, 1}})},
        {"one byte after the length", concat({length_prefixed({good}), {0, 0, 0, 1, 0x34}})},
        {"SPS id 16", length_prefixed({sps_with([](SpsSpec &s) { s.id = 16; })})},
        {"chroma format 4", length_prefixed({sps_with([](SpsSpec &s) { s.chroma = 4; })})},
        {"luma depth 7",
         length_prefixed({sps_with([](SpsSpec &s) { s.bit_depth_luma_minus8 = 7; })})},
        {"chroma depth 7",
         length_prefixed({sps_with([](SpsSpec &s) { s.bit_depth_chroma_minus8 = 7; })})},
        {"SPS of one byte", concat({length_prefixed({good, {(kSps + 1) << 1}}), {0}})},
        {"unit too long for the record", length_prefixed({good, nal(kSei, Bytes(65534, 7))})},
    };
    for (const Case &c : cases) {
        WriteResult w = write_evcc(c.in);
        EXPECT_EQ(w.ret, NXERROR_INVALIDDATA) << c.name;
        // Output must be empty even when valid units came before the bad one, so the whole input
        // has to be checked before the first byte is written.
        EXPECT_TRUE(w.out.empty()) << c.name;
    }

    // A unit of 65535 bytes still fits.
    WriteResult w = write_evcc(length_prefixed({good, nal(kSei, Bytes(65533, 7))}));
    EXPECT_EQ(w.ret, 0);
}

TEST(EvcConfig, TracesRecordFieldByField)
{
    const Bytes s = sps(SpsSpec{});
    LogCapture log;
    ASSERT_EQ(write_evcc(length_prefixed({s, nal(kPps, {0x11})})).ret, 0);
    // Compared character for character, including the padding, which is one space wider for
    // toolset_idc_l and chroma_format_idc. The toolset values are decimal: 0x001fffff is 2097151
    // and 0x000a0b0c is 658188.
    const std::string want =
        "configurationVersion:                1\n"
        "profile_idc:                         1\n"
        "level_idc:                           41\n"
        "toolset_idc_h:                       2097151\n"
        "toolset_idc_l:                        658188\n"
        "chroma_format_idc:                    1\n"
        "bit_depth_luma_minus8:               2\n"
        "bit_depth_chroma_minus8:             2\n"
        "pic_width_in_luma_samples:           1920\n"
        "pic_height_in_luma_samples:          1080\n"
        "lengthSizeMinusOne:                  3\n"
        "num_of_arrays:                       2\n"
        "array_completeness[0]:               1\n"
        "NAL_unit_type[0]:                    24\n"
        "numNalus[0]:                         1\n"
        "nalUnitLength[0][0]:                 " +
        std::to_string(s.size()) +
        "\n"
        "array_completeness[1]:               1\n"
        "NAL_unit_type[1]:                    25\n"
        "numNalus[1]:                         1\n"
        "nalUnitLength[1][0]:                 3\n";
    EXPECT_EQ(log.text(), want);
    for (const LogEntry &e : log.entries())
        EXPECT_EQ(e.level, NX_LOG_TRACE);
}
