/*
 * Checks the parsers that turn text into ratios, frame sizes, frame rates, colours, times and
 * query tags, along with the small date helpers beneath them. Most tests walk a local table of
 * inputs and print the text of a failing row. Failure is checked as closely as success: sizes must
 * stay untouched, times must become NX_NOPTS_VALUE, and colour errors must log one exact message.
 * LogCapture objects collect log output while in scope, so where one is declared decides which
 * calls it sees.
 */
#include "libnxutil/parseutils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/nxstring.h"
#include "libnxutil/time.h"
#include "tests/support/log_capture.h"

namespace {

TEST(ParseUtils, Ratio)
{
    NXRational q{};
    EXPECT_EQ(nx_parse_ratio(&q, "16:9", 255, 0, nullptr), 0);
    EXPECT_EQ(q.num, 16);
    EXPECT_EQ(q.den, 9);
    // 32:18 shares the factor 2, so it comes back reduced to 16:9.
    EXPECT_EQ(nx_parse_ratio(&q, "32:18", 255, 0, nullptr), 0);
    EXPECT_EQ(q.num, 16);
    EXPECT_EQ(q.den, 9);
    // Through the evaluator: nearest fraction with terms up to the maximum.
    EXPECT_EQ(nx_parse_ratio(&q, "1.777", 255, 0, nullptr), 0);
    // The expected fraction comes from nx_d2q with the same maximum of 255, so this ties the two
    // functions together instead of fixing one fraction. The bounds below then check the result on
    // its own.
    const NXRational d = nx_d2q(1.777, 255);
    EXPECT_EQ(q.num, d.num);
    EXPECT_EQ(q.den, d.den);
    EXPECT_LE(q.num, 255);
    EXPECT_NEAR(static_cast<double>(q.num) / q.den, 1.777, 1e-3);
    // The maximum has to be at least 30000 here, or the fraction could not come back exactly.
    EXPECT_EQ(nx_parse_ratio(&q, "30000/1001", 1001000, 0, nullptr), 0);
    EXPECT_EQ(q.num, 30000);
    EXPECT_EQ(q.den, 1001);
    // "16:9x" is not two integers, so the evaluator sees it and refuses it.
    LogCapture cap;
    EXPECT_EQ(nx_parse_ratio(&q, "16:9x", 255, 0, nullptr), NXERROR(EINVAL));
    EXPECT_EQ(nx_parse_ratio(&q, "1+", 255, 0, nullptr), NXERROR(EINVAL));
    // The quotes are empty because in "1+" nothing follows the operator.
    EXPECT_TRUE(cap.contains("Undefined constant or missing '(' in ''\n"));
}

TEST(ParseUtils, VideoSize)
{
    // Abbreviations are case-sensitive, so "HD720" fails where "hd720" works. In the WxH form x, *
    // and : all separate, both numbers must be above zero, and nothing may follow the height.
    struct {
        const char *text;
        int ret, w, h;
    } const cases[] = {
        {"hd720", 0, 1280, 720},   {"ntsc", 0, 720, 480},     {"uhd4320", 0, 7680, 4320},
        {"2kscope", 0, 2048, 858}, {"640x480", 0, 640, 480},  {"640*480", 0, 640, 480},
        {"640:480", 0, 640, 480},  {" 64x 48", 0, 64, 48},    {"HD720", -22, 0, 0},
        {"640x480foo", -22, 0, 0}, {"0x480", -22, 0, 0},      {"640x0", -22, 0, 0},
        {"-640x480", -22, 0, 0},   {"640", -22, 0, 0},        {"", -22, 0, 0},
        {"99999999999x480", -22, 0, 0},
    };
    for (const auto &c : cases) {
        // No valid size is negative, so -7 left in place proves that a failed parse wrote nothing.
        int w = -7, h = -7;
        EXPECT_EQ(nx_parse_video_size(&w, &h, c.text), c.ret) << c.text;
        EXPECT_EQ(w, c.ret ? -7 : c.w) << c.text;  // untouched on failure
        EXPECT_EQ(h, c.ret ? -7 : c.h) << c.text;
    }
}

TEST(ParseUtils, VideoRate)
{
    // A rate must be positive and finite, which rules out "0", "-25" and "1/0". Decimals become
    // fractions, as 2.5 gives 5/2.
    struct {
        const char *text;
        int ret, num, den;
    } const cases[] = {
        {"ntsc", 0, 30000, 1001},      {"pal", 0, 25, 1},        {"film", 0, 24, 1},
        {"ntsc-film", 0, 24000, 1001}, {"25", 0, 25, 1},         {"30000/1001", 0, 30000, 1001},
        {"24000:1001", 0, 24000, 1001}, {"2.5", 0, 5, 2},        {"0", -22, 0, 0},
        {"-25", -22, 0, 0},            {"1/0", -22, 0, 0},       {"bogus", -22, 0, 0},
    };
    // One capture spans all rows, so messages from the failing ones are gathered for the level
    // check at the end.
    LogCapture cap;
    for (const auto &c : cases) {
        NXRational r{};
        EXPECT_EQ(nx_parse_video_rate(&r, c.text), c.ret) << c.text;
        if (!c.ret) {
            EXPECT_EQ(r.num, c.num) << c.text;
            EXPECT_EQ(r.den, c.den) << c.text;
        }
    }
    // The evaluator's complaints are pushed far below any visible level.
    for (const LogEntry &e : cap.entries())
        EXPECT_GT(e.level, NX_LOG_TRACE) << e.text;
}

TEST(ParseUtils, Colors)
{
    // Alpha after @ is a raw byte when written in hex and a fraction of 255 otherwise. So 0x80
    // gives 128, 0.5 gives 127 (127.5 cut down), 0.2 gives 51, and plain 1 means fully opaque, not
    // byte 1. Without any alpha the result is 0xff.
    struct {
        const char *text;
        uint8_t r, g, b, a;
    } const cases[] = {
        {"red", 0xff, 0, 0, 0xff},         {"RED", 0xff, 0, 0, 0xff},
        {"#FF0000", 0xff, 0, 0, 0xff},     {"0xff0000", 0xff, 0, 0, 0xff},
        {"ff0000", 0xff, 0, 0, 0xff},      {"red@0.5", 0xff, 0, 0, 127},
        {"red@0x80", 0xff, 0, 0, 0x80},    {"red@1", 0xff, 0, 0, 0xff},
        {"red@0", 0xff, 0, 0, 0},          {"0x11223344", 0x11, 0x22, 0x33, 0x44},
        {"#112233@0.2", 0x11, 0x22, 0x33, 51}, {"AliceBlue", 0xf0, 0xf8, 0xff, 0xff},
        {"yellowgreen", 0x9a, 0xcd, 0x32, 0xff}, {"Darkorange", 0xff, 0x8c, 0, 0xff},
    };
    for (const auto &c : cases) {
        // No row expects 1, 2, 3 or 4 in the matching place, so a byte the parser forgot to write
        // shows up.
        uint8_t rgba[4] = {1, 2, 3, 4};
        EXPECT_EQ(nx_parse_color(rgba, c.text, -1, nullptr), 0) << c.text;
        EXPECT_EQ(rgba[0], c.r) << c.text;
        EXPECT_EQ(rgba[1], c.g) << c.text;
        EXPECT_EQ(rgba[2], c.b) << c.text;
        EXPECT_EQ(rgba[3], c.a) << c.text;
    }
    // Only the given length counts.
    uint8_t rgba[4];
    // Length 4 covers just "blue", so the invalid alpha is not seen. The other calls pass -1 to
    // use the whole string.
    EXPECT_EQ(nx_parse_color(rgba, "blue@junk", 4, nullptr), 0);
    EXPECT_EQ(rgba[2], 0xff);
    EXPECT_EQ(rgba[3], 0xff);
    // The colour itself cannot be predicted, so only the alpha is checked.
    EXPECT_EQ(nx_parse_color(rgba, "random@0x10", -1, nullptr), 0);
    EXPECT_EQ(rgba[3], 0x10);
}

TEST(ParseUtils, ColorErrorsAreLoggedExactly)
{
    // The leading # is dropped from the quoted text, and a length of 1 on "#ff0000" leaves nothing
    // to quote. "1234567" is reported as a bad hex string, while "nosuchcolour" is reported as an
    // unknown name.
    struct {
        const char *text;
        int slen;
        const char *message;
    } const cases[] = {
        {"#12345", -1, "Invalid 0xRRGGBB[AA] color string: '12345'\n"},
        {"1234567", -1, "Invalid 0xRRGGBB[AA] color string: '1234567'\n"},
        {"#12345g", -1, "Invalid 0xRRGGBB[AA] color string: '12345g'\n"},
        {"", -1, "Invalid 0xRRGGBB[AA] color string: ''\n"},
        {"#ff0000", 1, "Invalid 0xRRGGBB[AA] color string: ''\n"},
        {"nosuchcolour", -1, "Cannot find color 'nosuchcolour'\n"},
        {"red@2", -1, "Invalid alpha value specifier '2' in 'red@2'\n"},
        {"red@", -1, "Invalid alpha value specifier '' in 'red@'\n"},
        {"red@0x100", -1, "Invalid alpha value specifier '0x100' in 'red@0x100'\n"},
        {"red@0.5x", -1, "Invalid alpha value specifier '0.5x' in 'red@0.5x'\n"},
        {"red@nan", -1, "Invalid alpha value specifier 'nan' in 'red@nan'\n"},
        {"red@-0.1", -1, "Invalid alpha value specifier '-0.1' in 'red@-0.1'\n"},
    };
    for (const auto &c : cases) {
        // A fresh capture for each row makes it possible to demand exactly one entry.
        LogCapture cap;
        uint8_t rgba[4];
        EXPECT_EQ(nx_parse_color(rgba, c.text, c.slen, nullptr), NXERROR(EINVAL)) << c.text;
        const auto entries = cap.entries();
        ASSERT_EQ(entries.size(), 1u) << c.text;
        EXPECT_EQ(entries[0].level, NX_LOG_ERROR);
        EXPECT_EQ(entries[0].text, c.message);
    }
}

TEST(ParseUtils, ColorTableIsSortedAndSelfConsistent)
{
    int count = 0;
    const char *prev = nullptr;
    // The loop has no bound of its own and relies on a null name after the last index.
    for (int i = 0;; i++) {
        const uint8_t *rgb = nullptr;
        const char *name = nx_get_known_color_name(i, &rgb);
        if (!name)
            break;
        ASSERT_NE(rgb, nullptr);
        if (prev) {
            // Strict order without regard to case also rules out duplicates that differ only in
            // case.
            EXPECT_LT(nx_strcasecmp(prev, name), 0) << prev << " " << name;
        }
        uint8_t rgba[4];
        ASSERT_EQ(nx_parse_color(rgba, name, -1, nullptr), 0) << name;
        // A table entry has three bytes and no alpha, so the fourth parsed byte is left out.
        EXPECT_EQ(memcmp(rgba, rgb, 3), 0) << name;
        prev = name;
        count++;
    }
    EXPECT_EQ(count, 140);
    EXPECT_EQ(nx_get_known_color_name(-1, nullptr), nullptr);
    EXPECT_STREQ(nx_get_known_color_name(139, nullptr), "YellowGreen");
}

TEST(ParseUtils, Durations)
{
    // Two fields are minutes and seconds, three add hours. 1:02:03.5 is 3600 + 120 + 3.5 seconds.
    // Hours may pass 24, but "90:00" is refused. Digits beyond microseconds are cut, not rounded.
    // 9223372036854 seconds times 1000000 still fits in int64_t; one second more does not and
    // gives the range error.
    struct {
        const char *text;
        int ret;
        int64_t us;
    } const cases[] = {
        {"1:30", 0, 90000000},
        {"1:02:03.5", 0, 3723500000},
        {"100:00:00", 0, 360000000000},
        {"-2.5", 0, -2500000},
        {"1500ms", 0, 1500000},
        {"1.5ms", 0, 1500},
        {"250us", 0, 250},
        {"3s", 0, 3000000},
        {"0.1234567", 0, 123456},
        {"-0:01", 0, -1000000},
        {"90:00", -22, 0},
        {"", -22, 0},
        {"abc", -22, 0},
        {"1:2:3x", -22, 0},
        {"5 ", -22, 0},
        {"99999999999999999999", -34, 0},
        {"9223372036855", -34, 0},
        {"9223372036854", 0, 9223372036854000000},
        {"9223372036854ms", 0, 9223372036854000},
    };
    for (const auto &c : cases) {
        int64_t t = 42;
        // The last argument picks the reading: 1 for a duration, 0 for a date.
        EXPECT_EQ(nx_parse_time(&t, c.text, 1), c.ret) << c.text;
        // Unlike the size parser, a failure here overwrites the output, so a caller cannot keep a
        // default in it.
        EXPECT_EQ(t, c.ret ? NX_NOPTS_VALUE : c.us) << c.text;
    }
}

TEST(ParseUtils, Dates)
{
    // A zone offset is subtracted to reach UTC, so midnight at +01:00 is an hour earlier and
    // midnight at -0130 is 5400 seconds later. The offset may be written +01:00, -0130 or +02.
    struct {
        const char *text;
        int64_t us;
    } const cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"19700101 000001Z", 1000000},
        {"1970 - 01 - 02 00:00:00.25z", 86400250000},
        {"2000-01-01 00:00:00Z", 946684800000000},
        {"2000-01-01 00:00:00+01:00", 946684800000000 - 3600000000},
        {"2000-01-01 00:00:00-0130", 946684800000000 + 5400000000},
        {"2000-01-01t00:00:00+02", 946684800000000 - 7200000000},
        {"2024-02-29 12:34:56Z", 1709210096000000},
    };
    for (const auto &c : cases) {
        int64_t t = 0;
        EXPECT_EQ(nx_parse_time(&t, c.text, 0), 0) << c.text;
        EXPECT_EQ(t, c.us) << c.text;
    }
    // A date without a time of day is refused, although a time without a date is accepted below.
    const char *const bad[] = {"2000-01-01", "2000-01-01 25:00:00", "2000-01-01 00:00:00+x",
                               "2000-01-01 00:00:00Zjunk", ""};
    for (const char *b : bad) {
        int64_t t = 0;
        EXPECT_EQ(nx_parse_time(&t, b, 0), NXERROR(EINVAL)) << b;
        EXPECT_EQ(t, NX_NOPTS_VALUE) << b;
    }

    // The clock is read on both sides of the call, so the parsed value must fall between the two.
    const int64_t before = nx_gettime();
    int64_t t = 0;
    EXPECT_EQ(nx_parse_time(&t, "NOW", 0), 0);
    EXPECT_GE(t, before);
    EXPECT_LE(t, nx_gettime());

    // A time without a date is taken on today's date.
    EXPECT_EQ(nx_parse_time(&t, "12:00:00Z", 0), 0);
    // Half of 86400 seconds is 43200, which is noon UTC whatever the date.
    EXPECT_EQ(t % 86400000000, 43200000000);
    EXPECT_LE(std::llabs(t - nx_gettime()), 86400000000);
}

TEST(ParseUtils, SmallStrptimeAndTimegm)
{
    struct tm tm = {};
    // The return value points at the first character not consumed. Months count from 0 and years
    // from 1900, so 2020 is stored as 120.
    const char *end = kr_small_strptime("5 January 2020 rest", "%d %b %Y", &tm);
    ASSERT_NE(end, nullptr);
    EXPECT_STREQ(end, " rest");
    EXPECT_EQ(tm.tm_mday, 5);
    EXPECT_EQ(tm.tm_mon, 0);
    EXPECT_EQ(tm.tm_year, 120);

    tm = {};
    // The short name "sep" matches and leaves "x" unread; full and short names are both accepted.
    ASSERT_NE(kr_small_strptime("sepx", "%B", &tm), nullptr);
    EXPECT_EQ(tm.tm_mon, 8);
    EXPECT_STREQ(kr_small_strptime("SEPTEMBER", "%h", &tm), "");
    EXPECT_STREQ(kr_small_strptime("12:34:56", "%T", &tm), "");
    EXPECT_EQ(tm.tm_hour, 12);
    EXPECT_EQ(tm.tm_min, 34);
    EXPECT_EQ(tm.tm_sec, 56);
    // %J takes hour counts past 23, which %H refuses in the list below, and %% matches a literal
    // percent sign.
    EXPECT_STREQ(kr_small_strptime("100%", "%J%%", &tm), "");
    EXPECT_EQ(tm.tm_hour, 100);

    // Each pair is input and format. Out-of-range numbers, unknown or unfinished conversions and
    // differing literals all give null.
    const char *const no_match[][2] = {
        {"24", "%H"}, {"60", "%M"}, {"0", "%m"}, {"32", "%d"}, {"x", "%S"},
        {"1", "%q"},  {"1", "%"},   {"ab", "a c"}, {"xyz", "%b"},
    };
    for (const auto &c : no_match)
        EXPECT_EQ(kr_small_strptime(c[0], c[1], &tm), nullptr) << c[0] << " " << c[1];

    struct tm t = {};
    t.tm_year = 70;
    t.tm_mday = 1;
    EXPECT_EQ(nx_timegm(&t), 0);
    // 1 March 2000 is 31 + 29 = 60 days after 1 January, so this fails if 2000 is not treated as a
    // leap year. The time of day adds 3600 + 120 + 3 = 3723 seconds.
    t.tm_year = 100;
    t.tm_mon = 2;
    t.tm_mday = 1;
    t.tm_hour = 1;
    t.tm_min = 2;
    t.tm_sec = 3;
    EXPECT_EQ(nx_timegm(&t), 951868800 + 3723);
    // One day before the epoch must give a negative count.
    t = {};
    t.tm_year = 69;
    t.tm_mon = 11;
    t.tm_mday = 31;
    EXPECT_EQ(nx_timegm(&t), -86400);
}

TEST(ParseUtils, FindInfoTag)
{
    char buf[16];
    // A leading ? is skipped and + decodes to a space. The return value is 1 when the tag is found
    // and 0 when it is not.
    EXPECT_EQ(nx_find_info_tag(buf, sizeof(buf), "b", "?a=1&b=x+y"), 1);
    EXPECT_STREQ(buf, "x y");
    EXPECT_EQ(nx_find_info_tag(buf, sizeof(buf), "a", "?a=1&b=x+y"), 1);
    EXPECT_STREQ(buf, "1");
    EXPECT_EQ(nx_find_info_tag(buf, sizeof(buf), "c", "?a=1&b=x+y"), 0);
    // A tag without = counts as found, with an empty value.
    EXPECT_EQ(nx_find_info_tag(buf, sizeof(buf), "flag", "x=1&flag"), 1);
    EXPECT_STREQ(buf, "");
    // The value is cut to three characters plus the terminator and still reported as found, so
    // truncation is silent.
    char small[4];
    EXPECT_EQ(nx_find_info_tag(small, sizeof(small), "k", "k=abcdef"), 1);
    EXPECT_STREQ(small, "abc");
    const std::string long_tag(200, 't');
    // The 200-character tag in the text is compared by its first 127 characters, and the rest is
    // skipped up to the = sign.
    EXPECT_EQ(nx_find_info_tag(buf, sizeof(buf), std::string(127, 't').c_str(),
                               (long_tag + "=v").c_str()),
              1);
    EXPECT_STREQ(buf, "v");
}

}  // namespace
