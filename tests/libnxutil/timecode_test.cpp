/*
 * Checks the conversion between frame counts, hh:mm:ss text and packed SMPTE and MPEG words
 * against values worked out by hand. make_tc builds a timecode from a rate, flags and a start
 * frame, and tc_string prints a frame counted from that start, so a text result depends on both
 * steps. Since nx_timecode_init reports bad or unusual rates through the log, the tests that check
 * such messages hold a LogCapture that must exist before the call.
 */
#include "libnxutil/timecode.h"

#include <gtest/gtest.h>

#include <string>

#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "tests/support/log_capture.h"

namespace {

constexpr NXRational kNtsc{30000, 1001};

// EXPECT is used because ASSERT only compiles in a function returning void. After a failed init
// the test goes on with whatever init left in tc.
NXTimecode make_tc(NXRational rate, int flags, int start = 0)
{
    NXTimecode tc;
    EXPECT_EQ(nx_timecode_init(&tc, rate, flags, start, nullptr), 0);
    return tc;
}

// The returned std::string copies the text before buf goes out of scope.
std::string tc_string(const NXTimecode &tc, int frame)
{
    char buf[NX_TIMECODE_STR_SIZE];
    return nx_timecode_make_string(&tc, buf, frame);
}

TEST(Timecode, DropFrameCounting)
{
    // Drop frame skips labels, not pictures: two per minute at 30, but none in every tenth minute.
    // Ten minutes thus hold 10 * 1800 - 9 * 2 = 17982 frames, which become 18000. At 60 four
    // labels go, so 3600 becomes 3604, while 25 and 0 leave the number as it is.
    EXPECT_EQ(nx_timecode_adjust_ntsc_framenum2(1800, 30), 1802);
    EXPECT_EQ(nx_timecode_adjust_ntsc_framenum2(17982, 30), 18000);
    EXPECT_EQ(nx_timecode_adjust_ntsc_framenum2(3600, 60), 3604);
    EXPECT_EQ(nx_timecode_adjust_ntsc_framenum2(1800, 25), 1800);
    EXPECT_EQ(nx_timecode_adjust_ntsc_framenum2(1800, 0), 1800);

    const NXTimecode df = make_tc(kNtsc, NX_TIMECODE_FLAG_DROPFRAME);
    EXPECT_EQ(df.fps, 30u);
    // From frame 1799 to 1800 the text jumps over the labels ;00 and ;01. One hour is 6 * 17982 =
    // 107892 frames.
    struct {
        int frame;
        const char *text;
    } const cases[] = {
        {0, "00:00:00;00"},    {1799, "00:00:59;29"}, {1800, "00:01:00;02"},
        {17982, "00:10:00;00"}, {107892, "01:00:00;00"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(tc_string(df, c.frame), c.text) << c.frame;
}

TEST(Timecode, MakeString)
{
    const NXTimecode pal = make_tc({25, 1}, 0);
    EXPECT_EQ(tc_string(pal, 90000 + 25 * 61 + 3), "01:01:01:03");
    // 25 hours stay 25 unless NX_TIMECODE_FLAG_24HOURSMAX wraps them to 1.
    EXPECT_EQ(tc_string(pal, 25 * 3600 * 25), "25:00:00:00");
    EXPECT_EQ(tc_string(make_tc({25, 1}, NX_TIMECODE_FLAG_24HOURSMAX), 25 * 3600 * 25),
              "01:00:00:00");
    // Without NX_TIMECODE_FLAG_ALLOWNEGATIVE the sign is dropped, so -25 prints as plain one
    // second.
    EXPECT_EQ(tc_string(pal, -25), "00:00:01:00");
    EXPECT_EQ(tc_string(make_tc({25, 1}, NX_TIMECODE_FLAG_ALLOWNEGATIVE), -25), "-00:00:01:00");
    // The start is added before printing: 250 + 5 = 255 frames, or 10 s and 5 frames at 25 fps.
    EXPECT_EQ(tc_string(make_tc({25, 1}, 0, 250), 5), "00:00:10:05");
    {
        LogCapture quiet;
        // The width of the frame field follows the highest frame number of the rate: 999 takes
        // three digits, 7 takes one and 19999 takes five.
        EXPECT_EQ(tc_string(make_tc({1000, 1}, 0), 1001), "00:00:01:001");
        EXPECT_EQ(tc_string(make_tc({8, 1}, 0), 9), "00:00:01:1");
        EXPECT_EQ(tc_string(make_tc({20000, 1}, 0), 20001), "00:00:01:00001");
    }
    // Frame counts far past a day stay within the buffer.
    const NXTimecode one = [] {
        // The lambda limits the capture to the init call and lets the result be const.
        LogCapture quiet;
        return make_tc({1, 1}, NX_TIMECODE_FLAG_ALLOWNEGATIVE);
    }();
    // The sum is -2147483647. At 1 fps that is 596523 hours with 847 s left over, which is 14 min
    // 7 s.
    EXPECT_EQ(tc_string(one, -2147483647 - 1 + 1), "-596523:14:07:0");
}

TEST(Timecode, SmpteWords)
{
    // 60/1 with frames 31: field bit 23, frames stored as 15.
    const uint32_t w60 = nx_timecode_get_smpte({60, 1}, 0, 1, 2, 3, 31);
    EXPECT_EQ(w60, (1u << 23) | (1u << 28) | (5u << 24) | (3u << 16) | (2u << 8) | 1u);
    // 50/1 halves the frame number in the same way but marks the odd frame in bit 7.
    const uint32_t w50 = nx_timecode_get_smpte({50, 1}, 0, 1, 2, 3, 31);
    EXPECT_EQ(w50, (1u << 7) | (1u << 28) | (5u << 24) | (3u << 16) | (2u << 8) | 1u);
    // Hours wrap, minutes and seconds clip, drop flag in bit 30.
    EXPECT_EQ(nx_timecode_get_smpte({25, 1}, 1, 25, 75, -3, 24),
              (1u << 30) | (2u << 28) | (4u << 24) | (0u << 16) | (5u << 12) | (9u << 8) | 1u);

    char buf[NX_TIMECODE_STR_SIZE];
    EXPECT_STREQ(nx_timecode_make_smpte_tc_string2(buf, {60, 1}, w60, 0, 0), "01:02:03:31");
    // A last argument of 1 ignores the field bit, so the stored 15 doubles to 30 instead of 31.
    EXPECT_STREQ(nx_timecode_make_smpte_tc_string2(buf, {60, 1}, w60, 0, 1), "01:02:03:30");
    EXPECT_STREQ(nx_timecode_make_smpte_tc_string2(buf, {50, 1}, w50, 0, 0), "01:02:03:31");
    // Bit 7 means nothing at 60/1.
    EXPECT_STREQ(nx_timecode_make_smpte_tc_string2(buf, {60, 1}, w50, 0, 0), "01:02:03:30");
    const uint32_t df = nx_timecode_get_smpte(kNtsc, 1, 10, 20, 30, 29);
    EXPECT_STREQ(nx_timecode_make_smpte_tc_string(buf, df, 0), "10:20:30;29");
    // Here a last argument of 1 suppresses the drop flag, which turns the ';' into ':'.
    EXPECT_STREQ(nx_timecode_make_smpte_tc_string(buf, df, 1), "10:20:30:29");
    // A units nibble above 9 reads as 0.
    EXPECT_STREQ(nx_timecode_make_smpte_tc_string(buf, 0x0000001Au, 0), "00:00:00:00");

    int drop;
    unsigned hh, mm, ss, ff;
    // 120/1 reads the field bit from bit 23 as 60/1 does, so the word built at 60 still unpacks to
    // frame 31.
    nx_timecode_unpack_smpte(&drop, &hh, &mm, &ss, &ff, {120, 1}, w60, 0, 0);
    EXPECT_EQ(drop, 0);
    EXPECT_EQ(hh, 1u);
    EXPECT_EQ(mm, 2u);
    EXPECT_EQ(ss, 3u);
    EXPECT_EQ(ff, 31u);

    const NXTimecode tc = make_tc(kNtsc, NX_TIMECODE_FLAG_DROPFRAME);
    // The drop-frame adjustment runs before packing: 1800 becomes 1802, which is frame 02 of
    // minute 1.
    const uint32_t from_frame = nx_timecode_get_smpte_from_framenum(&tc, 1800);
    EXPECT_STREQ(nx_timecode_make_smpte_tc_string(buf, from_frame, 0), "00:01:00;02");

    // The drop flag sits in bit 24, with hours from bit 19, minutes from 13, seconds from 6 and
    // pictures from 0. Bit 12 stays clear and does not affect the text.
    const uint32_t gop = (1u << 24) | (23u << 19) | (59u << 13) | (58u << 6) | 29u;
    EXPECT_STREQ(nx_timecode_make_mpeg_tc_string(buf, gop), "23:59:58;29");
    EXPECT_STREQ(nx_timecode_make_mpeg_tc_string(buf, gop & ~(1u << 24)), "23:59:58:29");
}

TEST(Timecode, CheckRate)
{
    const NXRational ok[] = {{24, 1}, {24000, 1001}, {25, 1}, {30000, 1001}, {50, 1},
                             {60000, 1001}, {100, 1}, {120, 1}, {150, 1}, {48, 1}};
    for (NXRational r : ok)
        EXPECT_EQ(nx_timecode_check_rate(r), 0) << r.num << "/" << r.den;
    // 23/1 fails here although nx_timecode_init accepts it with a warning, so the two results are
    // not interchangeable.
    const NXRational bad[] = {{23, 1}, {0, 1}, {25, 0}, {-25, 1}, {2147483647, 1}};
    for (NXRational r : bad)
        EXPECT_EQ(nx_timecode_check_rate(r), -1) << r.num << "/" << r.den;
}

TEST(Timecode, InitValidation)
{
    struct {
        NXRational rate;
        int flags;
        int ret;
        int level;
        const char *message;
    } const cases[] = {
        {{0, 1}, 0, -22, NX_LOG_ERROR,
         "Valid timecode frame rate must be specified. Minimum value is 1\n"},
        {{-25, 1}, 0, -22, NX_LOG_ERROR,
         "Valid timecode frame rate must be specified. Minimum value is 1\n"},
        {{25, 1}, NX_TIMECODE_FLAG_DROPFRAME, -22, NX_LOG_ERROR,
         "Drop frame is only allowed with multiples of 30000/1001 FPS\n"},
        {{23, 1}, 0, 0, NX_LOG_WARNING, "Using non-standard frame rate 23/1\n"},
        {{25, 1}, 0, 0, 0, nullptr},
    };
    for (const auto &c : cases) {
        LogCapture cap;
        NXTimecode tc;
        EXPECT_EQ(nx_timecode_init(&tc, c.rate, c.flags, 7, nullptr), c.ret);
        // tc was never initialised, so a start of 7 in the failing rows shows that init stores it
        // before it rejects the rate.
        EXPECT_EQ(tc.start, 7);
        const auto entries = cap.entries();
        if (!c.message) {
            EXPECT_TRUE(entries.empty());
            continue;
        }
        // ASSERT stops here when the count is wrong, because entries[0] is read next.
        ASSERT_EQ(entries.size(), 1u) << c.message;
        EXPECT_EQ(entries[0].level, c.level);
        EXPECT_EQ(entries[0].text, c.message);
    }
    NXTimecode tc;
    LogCapture quiet;
    nx_timecode_init(&tc, {0, 1}, 0, 0, nullptr);
    // The rejected rate leaves -1 in the unsigned fps field, not 0.
    EXPECT_EQ(tc.fps, ~0u);
}

TEST(Timecode, InitFromComponentsAndString)
{
    NXTimecode tc;
    EXPECT_EQ(nx_timecode_init_from_components(&tc, {25, 1}, 0, 1, 0, 0, 0, nullptr), 0);
    EXPECT_EQ(tc.start, 90000);
    EXPECT_EQ(nx_timecode_init_from_string(&tc, kNtsc, "01:00:00;00", nullptr), 0);
    // The text names label 108000. 54 of the 60 minutes drop two labels, so the frame is 108000 -
    // 108 = 107892.
    EXPECT_EQ(tc.start, 107892);
    EXPECT_EQ(tc.flags, static_cast<uint32_t>(NX_TIMECODE_FLAG_DROPFRAME));
    // A '.' before the frames selects drop frame just as ';' does: 18000 - 18 = 17982.
    EXPECT_EQ(nx_timecode_init_from_string(&tc, kNtsc, "00:10:00.00", nullptr), 0);
    EXPECT_EQ(tc.start, 17982);
    EXPECT_EQ(nx_timecode_init_from_string(&tc, {25, 1}, "01:00:00:00", nullptr), 0);
    EXPECT_EQ(tc.start, 90000);
    EXPECT_EQ(tc.flags, 0u);
    // Padding spaces and a one-digit frame field are accepted.
    EXPECT_EQ(nx_timecode_init_from_string(&tc, {25, 1}, " 1: 2: 3:4", nullptr), 0);
    EXPECT_EQ(tc.start, (3600 + 120 + 3) * 25 + 4);

    // Round trip: the start frame prints as the text it came from.
    EXPECT_EQ(nx_timecode_init_from_string(&tc, kNtsc, "12:34:56;10", nullptr), 0);
    EXPECT_EQ(tc_string(tc, 0), "12:34:56;10");

    // Frame numbers that do not fit 32 bits are refused without a message.
    LogCapture cap;
    // 596524 hours are 2147486400 seconds, which is already past the 32-bit limit before the rate
    // is applied.
    EXPECT_EQ(nx_timecode_init_from_components(&tc, {25, 1}, 0, 596524, 0, 0, 0, nullptr),
              NXERROR(EINVAL));
    EXPECT_EQ(nx_timecode_init_from_components(&tc, {150, 1}, 0, 1000000, 0, 0, 0, nullptr),
              NXERROR(EINVAL));
    EXPECT_EQ(nx_timecode_init_from_components(&tc, {25, 1}, 0, 0, 0, 2147483647, 0, nullptr),
              NXERROR(EINVAL));
    EXPECT_TRUE(cap.entries().empty());

    const char *const bad[] = {"1:2:3", "", "01:00:00", "aa:bb:cc:dd", "01-00-00-00"};
    for (const char *b : bad) {
        // Each text must log one message of its own, so what the previous one logged is cleared
        // first.
        cap.clear();
        EXPECT_EQ(nx_timecode_init_from_string(&tc, {25, 1}, b, nullptr), NXERROR_INVALIDDATA)
            << b;
        const auto entries = cap.entries();
        ASSERT_EQ(entries.size(), 1u) << b;
        EXPECT_EQ(entries[0].level, NX_LOG_ERROR);
        EXPECT_EQ(entries[0].text, "Unable to parse timecode, syntax: hh:mm:ss[:;.]ff\n");
    }
    // The rate is still validated after a good text.
    cap.clear();
    // The ';' parses well and sets the drop flag, which 25/1 does not allow. The error is
    // therefore EINVAL and not NXERROR_INVALIDDATA.
    EXPECT_EQ(nx_timecode_init_from_string(&tc, {25, 1}, "00:00:00;00", nullptr),
              NXERROR(EINVAL));
    EXPECT_TRUE(cap.contains("Drop frame is only allowed with multiples of 30000/1001 FPS\n"));
}

}  // namespace
