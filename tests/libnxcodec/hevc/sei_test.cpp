// HEVC SEI units: the message loop, the HEVC-only messages and their
// limits.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "libnxcodec/hevc/sei.h"
#include "libnxutil/error.h"
#include "tests/libnxcodec/hevc/ps_syntax.h"
#include "tests/support/log_capture.h"

namespace {

using hevc_syntax::Bytes;
using hevc_syntax::Unit;

// Builds SEI messages byte by byte, decodes them as prefix or suffix units and checks the return
// code, the log and the stored fields. The message() overloads frame a payload with its type and
// size, bits_of turns the bytes into the bit string a Unit takes, and SeiOn::decode runs the
// decoder. A SeiOn keeps its SEI record and parameter sets between calls, so a test can see what a
// second message changes or leaves alone. Success is 1, not 0.
BitString bits_of(const Bytes &bytes)
{
    BitString b;
    for (uint8_t v : bytes)
        b.append(v, 8);
    return b;
}

// One message: type and size bytes as given, then the payload.
Bytes message(const Bytes &type_bytes, const Bytes &size_bytes, const Bytes &payload)
{
    Bytes m = type_bytes;
    m.insert(m.end(), size_bytes.begin(), size_bytes.end());
    m.insert(m.end(), payload.begin(), payload.end());
    return m;
}

// Type and size must each stay below 255, because a byte of 255 means that another byte follows.
// Larger values need the overload that takes the raw bytes.
Bytes message(int type, const Bytes &payload)
{
    return message({static_cast<uint8_t>(type)}, {static_cast<uint8_t>(payload.size())}, payload);
}

Bytes message(int type, const BitString &payload)
{
    BitString b = payload;
    // The size field counts whole bytes, so the payload is filled up with zero bits.
    while (b.size() % 8)
        b.append("0");
    return message(type, b.bytes());
}

struct SeiOn {
    KRHEVCSEI sei{};
    hevc_syntax::Store store;
    // The reset also runs when an ASSERT leaves the test early, so whatever the record holds is
    // given up in each case.
    ~SeiOn() { kr_hevc_reset_sei(&sei); }
    int decode(const Bytes &payload, int nal_type = KR_HEVC_NAL_SEI_PREFIX)
    {
        Unit u(bits_of(payload), nal_type);
        return kr_hevc_decode_sei(&u.gb, store.avctx, &sei, &store.ps, nal_type);
    }
};

Bytes counting(int n, int from = 0)
{
    Bytes b(static_cast<size_t>(n));
    for (int i = 0; i < n; i++)
        b[static_cast<size_t>(i)] = static_cast<uint8_t>(from + i);
    return b;
}

TEST(HevcSei, UnknownPrefixMessageIsSkippedAndTheUnitSucceeds)
{
    LogCapture log;
    SeiOn s;
    EXPECT_EQ(s.decode(message(200, Bytes{1, 2, 3})), 1);
    EXPECT_TRUE(log.contains("Skipped PREFIX SEI 200\n"));
}

TEST(HevcSei, TypeAndSizeBytesAddUp)
{
    LogCapture log;
    SeiOn s;
    // The type is 255 + 255 + 4 = 514 and the size 255 + 0 = 255. The closing 0 is required, since
    // 255 alone would continue the size.
    EXPECT_EQ(s.decode(message({255, 255, 4}, {255, 0}, counting(255))), 1);
    EXPECT_TRUE(log.contains("Skipped PREFIX SEI 514\n"));
}

TEST(HevcSei, SizePastTheDataStoresNothing)
{
    SeiOn s;
    Bytes payload = {0};
    const Bytes digest = counting(29);
    payload.insert(payload.end(), digest.begin(), digest.end());
    // The size claims 49 bytes, a hash type and three 16-byte digests, but only 30 follow. Those
    // would fill the first digest, so is_md5 staying 0 shows that the size is checked before
    // anything is stored.
    EXPECT_EQ(s.decode(message({132}, {49}, payload), KR_HEVC_NAL_SEI_SUFFIX),
              NXERROR_INVALIDDATA);
    EXPECT_EQ(s.sei.picture_hash.is_md5, 0);
    EXPECT_EQ(s.decode({}), NXERROR_INVALIDDATA); // a unit needs one message
}

TEST(HevcSei, HashOnlyAsSuffix132OrPrefix256)
{
    Bytes md5 = {0};
    const Bytes digests = counting(48, 1);
    md5.insert(md5.end(), digests.begin(), digests.end());
    struct Case {
        int nal;
        int type;
        bool stored;
    };
    for (const Case c : {Case{KR_HEVC_NAL_SEI_PREFIX, 132, false},
                         Case{KR_HEVC_NAL_SEI_SUFFIX, 256, false},
                         Case{KR_HEVC_NAL_SEI_PREFIX, 256, true},
                         Case{KR_HEVC_NAL_SEI_SUFFIX, 132, true}}) {
        SCOPED_TRACE(c.type);
        SeiOn s;
        const Bytes type = c.type == 256 ? Bytes{255, 1} : Bytes{132};
        // A hash type in the wrong kind of unit is skipped and the unit still returns 1, so only
        // the record tells the cases apart.
        EXPECT_EQ(s.decode(message(type, {49}, md5), c.nal), 1);
        EXPECT_EQ(s.sei.picture_hash.is_md5, c.stored);
        if (c.stored) {
            EXPECT_EQ(s.sei.picture_hash.md5_planes, 3);
            EXPECT_EQ(memcmp(s.sei.picture_hash.md5, digests.data(), 48), 0);
        }
    }
}

TEST(HevcSei, ShortHashClearsWhatItDoesNotCarry)
{
    SeiOn s;
    memset(s.sei.picture_hash.md5, 0xAA, sizeof(s.sei.picture_hash.md5));
    Bytes payload = {0};
    // 19 digest bytes fill plane 0 and three bytes of plane 1, the values 17, 18 and 19.
    // md5_planes counts complete digests, hence 1. The 0xAA fill above makes any byte that is not
    // cleared show up.
    const Bytes digest = counting(19, 1);
    payload.insert(payload.end(), digest.begin(), digest.end());
    EXPECT_EQ(s.decode(message(132, payload), KR_HEVC_NAL_SEI_SUFFIX), 1);
    EXPECT_EQ(s.sei.picture_hash.is_md5, 1);
    EXPECT_EQ(s.sei.picture_hash.md5_planes, 1);
    EXPECT_EQ(memcmp(s.sei.picture_hash.md5[0], digest.data(), 16), 0);
    EXPECT_EQ(s.sei.picture_hash.md5[1][2], 19);
    EXPECT_EQ(s.sei.picture_hash.md5[1][3], 0);
    EXPECT_EQ(s.sei.picture_hash.md5[2][0], 0);

    // CRC and checksum messages leave the record as it was.
    s.sei.picture_hash.is_md5 = 0;
    EXPECT_EQ(s.decode(message(132, Bytes{1, 9, 9, 9, 9, 9, 9}), KR_HEVC_NAL_SEI_SUFFIX), 1);
    EXPECT_EQ(s.sei.picture_hash.is_md5, 0);
}

TEST(HevcSei, TimeCodeClipsItsFields)
{
    SeiOn s;
    BitString b;
    b.append(1, 2);   // num_clock_ts
    b.append("1");    // clock_timestamp_flag
    b.append("0");    // units_field_based_flag
    b.append(0, 5);   // counting_type
    b.append("100");  // full_timestamp_flag, discontinuity, cnt_dropped
    b.append(17, 9);  // n_frames
    // Seconds, minutes and hours beyond their range are reduced to 59, 59 and 23 instead of
    // failing the message.
    b.append(63, 6);  // seconds
    b.append(61, 6);  // minutes
    b.append(31, 5);  // hours
    b.append(4, 5);   // time_offset_length
    b.append(9, 4);
    EXPECT_EQ(s.decode(message(136, b)), 1);
    const KRHEVCSEITimeCode &tc = s.sei.time_code;
    EXPECT_EQ(tc.present, 1);
    EXPECT_EQ(tc.num_clock_ts, 1);
    EXPECT_EQ(tc.n_frames[0], 17);
    EXPECT_EQ(tc.seconds_value[0], 59);
    EXPECT_EQ(tc.minutes_value[0], 59);
    EXPECT_EQ(tc.hours_value[0], 23);
    EXPECT_EQ(tc.time_offset_value[0], 9);

    kr_hevc_reset_sei(&s.sei);
    // tc refers into s.sei, so it sees the reset.
    EXPECT_EQ(tc.present, 0);
}

TEST(HevcSei, RecoveryPointRange)
{
    // Both counts lie outside the signed 16-bit range, the second by one. The -32768 below is the
    // lowest value that passes.
    for (const int cnt : {40000, -32769}) {
        SeiOn s;
        BitString b;
        b.append_se(cnt);
        b.append("10");
        EXPECT_EQ(s.decode(message(6, b)), NXERROR_INVALIDDATA);
        EXPECT_EQ(s.sei.recovery_point.has_recovery_poc, 0);
    }
    SeiOn s;
    BitString b;
    b.append_se(-32768);
    b.append("10");
    EXPECT_EQ(s.decode(message(6, b)), 1);
    EXPECT_EQ(s.sei.recovery_point.recovery_poc_cnt, -32768);
    EXPECT_EQ(s.sei.recovery_point.exact_match_flag, 1);
    EXPECT_EQ(s.sei.recovery_point.has_recovery_poc, 1);
}

TEST(HevcSei, ActiveParameterSets)
{
    struct Case {
        int num_minus1, id;
        int result;
        const char *log;
    };
    for (const Case c : {Case{16, 0, NXERROR_INVALIDDATA, "num_sps_ids_minus1 16 invalid\n"},
                         Case{0, 16, NXERROR_INVALIDDATA, "active_parameter_set_id 16 invalid\n"},
                         Case{15, 7, 1, nullptr}}) {
        LogCapture log;
        SeiOn s;
        BitString b;
        // Six bits come before the two counted fields: a 4-bit VPS id and two flags. The accepted
        // case announces 16 ids but writes only the first, which is the one stored.
        b.append(0, 6);
        b.append_ue(static_cast<uint64_t>(c.num_minus1));
        b.append_ue(static_cast<uint64_t>(c.id));
        EXPECT_EQ(s.decode(message(129, b)), c.result);
        if (c.log) {
            EXPECT_TRUE(log.contains(c.log));
        }
        EXPECT_EQ(s.sei.active_seq_parameter_set_id, c.result > 0 ? c.id : 0);
    }
}

TEST(HevcSei, PictureTimingNeedsTheActiveSps)
{
    SeiOn s;
    // 5 is a marker: it must survive both the failure without an SPS and the later success, where
    // the SPS has no frame-field information to read.
    s.sei.picture_struct = 5;
    BitString b;
    b.append(1, 4);
    EXPECT_EQ(s.decode(message(1, b)), NXERROR_INVALIDDATA);
    ASSERT_EQ(s.store.vps(), 0);
    ASSERT_EQ(s.store.sps(hevc_syntax::SpsFields{}), 0);
    EXPECT_EQ(s.decode(message(1, b)), 1); // no frame-field information
    EXPECT_EQ(s.sei.picture_struct, 5);
}

BitString displays(int count, int exponent, int prec = 10)
{
    BitString b;
    b.append_ue(static_cast<uint64_t>(prec));
    b.append("0"); // ref_viewing_distance_flag
    b.append_ue(static_cast<uint64_t>(count - 1));
    for (int i = 0; i < count; i++) {
        b.append_ue(static_cast<uint64_t>(i));
        b.append_ue(static_cast<uint64_t>(i + 1));
        b.append(static_cast<uint64_t>(exponent), 6);
        // The mantissa length depends on exponent and precision: 25 + 10 - 31 = 4 bits, and 62 +
        // 31 - 31 = 62 bits. Small sums give no bits at all. This must match the parser's own
        // formula, or the fields after it shift.
        const int len = exponent ? std::max(0, exponent + prec - 31) : std::max(0, prec - 30);
        for (int k = 0; k < len; k++)
            b.append(k & 1, 1);
        b.append("1");      // additional_shift_present_flag
        b.append(500, 10);  // num_sample_shift + 512
    }
    b.append("0");
    return b;
}

TEST(HevcSei, ReferenceDisplays)
{
    {
        SeiOn s;
        EXPECT_EQ(s.decode(message(176, displays(32, 25))), 1);
        EXPECT_EQ(s.sei.ref_displays.present, 1);
        EXPECT_EQ(s.sei.ref_displays.num_ref_displays, 32);
        EXPECT_EQ(s.sei.ref_displays.right_view_id[31], 32);
        // The shift is stored with 512 taken off: 500 - 512 = -12.
        EXPECT_EQ(s.sei.ref_displays.num_sample_shift[31], -12);
    }
    {
        SeiOn s;
        // 32 displays are the limit, so 33 fails and present stays 0.
        EXPECT_EQ(s.decode(message(176, displays(33, 25))), NXERROR_INVALIDDATA);
        EXPECT_EQ(s.sei.ref_displays.present, 0);
    }
    {
        SeiOn s;
        EXPECT_EQ(s.decode(message(176, displays(1, 63))), NXERROR_INVALIDDATA);
        // The count is stored before the exponent 63 is refused, so it reads 1 although the
        // message fails.
        EXPECT_EQ(s.sei.ref_displays.num_ref_displays, 1);
    }
    {
        SeiOn s;
        EXPECT_EQ(s.decode(message(176, displays(1, 62, 31))), 1);
        // 62 bits of 0101...: the top bit is 0.
        EXPECT_EQ(s.sei.ref_displays.mantissa_ref_display_width[0], 0x1555555555555555u);
    }
}

} // namespace
