/*
 * Pins down how nx_sscanf reads input, counts results and reports failure, including where it
 * differs from the C library's sscanf. The float tests take strtod and strtof as the reference for
 * rounding and range errors. The last part reads the project's own source text, finds calls to
 * nx_sscanf and passes their formats to check_format, which insists on a width for stored strings.
 * The scanner is given no buffer size, so only the width limits what such a conversion writes.
 */
#include "libnxutil/nxsscanf.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>


namespace {

TEST(NxSscanf, ChannelLayoutDescription)
{
    int n = 0;
    char names[16];
    memset(names, '#', sizeof(names));
    EXPECT_EQ(nx_sscanf("6 channels (FL+FR)", "%d channels (%[^)]", &n, names), 2);
    EXPECT_EQ(n, 6);
    EXPECT_STREQ(names, "FL+FR");

    // The bounded form the project uses.
    EXPECT_EQ(nx_sscanf("2 channels (FL+FR+FC)", "%d channels (%5[^)]", &n, names), 2);
    EXPECT_STREQ(names, "FL+FR");
}

TEST(NxSscanf, WidthBoundsEveryStringConversion)
{
    // Each conversion writes at most its width (+1 terminator for s and [):
    // the canary bytes after that must survive whatever the input holds.
    struct Case {
        const char *fmt;
        const char *in;
        const char *want;
        size_t written; // bytes the conversion may touch
    };
    // The l and m modifiers do not change the destination: %4ls, %4S and %4ms write plain chars
    // into buf. In the C library the first two store wide characters, and m, where supported,
    // allocates the buffer itself.
    const Case cases[] = {
        {"%4s", "abcdefghij", "abcd", 5},
        {"%4[a-z]", "abcdefghij", "abcd", 5},
        {"%4[^)]", "abcdefghij)", "abcd", 5},
        {"%4ls", "abcdefghij", "abcd", 5},
        {"%4S", "abcdefghij", "abcd", 5},
        {"%1s", "abc", "a", 2},
        {"%4c", "abcdefghij", "abcd", 4},
        {"%c", "abc", "a", 1},
        {"%C", "abc", "a", 1},
        {"%4ms", "abcdef", "abcd", 5},
    };
    for (const Case &c : cases) {
        char buf[32];
        memset(buf, '#', sizeof(buf));
        EXPECT_EQ(nx_sscanf(c.in, c.fmt, buf), 1) << c.fmt;
        EXPECT_EQ(memcmp(buf, c.want, strlen(c.want)), 0) << c.fmt;
        for (size_t i = c.written; i < sizeof(buf); i++)
            ASSERT_EQ(buf[i], '#') << c.fmt << " wrote byte " << i;
    }
    // Consecutive fields continue where the width stopped.
    char a[4], b[4];
    EXPECT_EQ(nx_sscanf("abcdef", "%3s%3s", a, b), 2);
    EXPECT_STREQ(a, "abc");
    EXPECT_STREQ(b, "def");
}

// The result counts conversions, leaving out suppressed ones and %n. With nothing counted it is -1
// if the input ends or the format is invalid, and 0 if the input does not match. Once something is
// counted, that count is returned whatever stops the scan.
TEST(NxSscanf, ResultsAndFailures)
{
    int a = -7, b = -7;
    EXPECT_EQ(nx_sscanf("", "%d", &a), -1);
    EXPECT_EQ(nx_sscanf("   ", "%d", &a), -1);
    EXPECT_EQ(nx_sscanf("x", "%d", &a), 0);
    EXPECT_EQ(nx_sscanf("1", "%d %d", &a, &b), 1);       // input ends
    EXPECT_EQ(nx_sscanf("1;2", "%d,%d", &a, &b), 1);     // literal mismatch
    EXPECT_EQ(nx_sscanf("1 2", "%d %q", &a, &b), 1);     // invalid conversion
    EXPECT_EQ(nx_sscanf("1 2", "%q", &a), -1);
    EXPECT_EQ(nx_sscanf("1 2", "%hq", &a), -1);
    EXPECT_EQ(nx_sscanf("1", "%", &a), -1);
    char s[8];
    EXPECT_EQ(nx_sscanf("abc", "%7[abc", s), -1);        // unterminated scanset
    EXPECT_EQ(nx_sscanf("", "x"), -1);
    EXPECT_EQ(nx_sscanf("y", "x"), 0);
    EXPECT_EQ(nx_sscanf("abc", ""), 0);
    // A suppressed conversion does not count, so input ending after it is -1.
    EXPECT_EQ(nx_sscanf("5", "%*d %d", &a), -1);

    // %n stores the number of characters consumed so far and may be reached at the end of the
    // input. In the second case the blank in the format takes both spaces, which makes 4 with ab.
    int n = -1;
    EXPECT_EQ(nx_sscanf("12345", "%*d%n", &n), 0);
    EXPECT_EQ(n, 5);
    signed char hn = 0;
    EXPECT_EQ(nx_sscanf("  ab", " ab%hhn", &hn), 0);
    EXPECT_EQ(hn, 4);

    EXPECT_EQ(nx_sscanf("5 %", "%d%%", &a), 1);
    EXPECT_EQ(nx_sscanf("5 x", "%d%%", &a), 1);
    // Whitespace in the format matches any amount, including none.
    EXPECT_EQ(nx_sscanf("1,2", "%d , %d", &a, &b), 2);
    EXPECT_EQ(b, 2);
    // Positional arguments: 0 and 1 both name the first.
    EXPECT_EQ(nx_sscanf("3 4", "%2$d %1$d", &a, &b), 2);
    EXPECT_EQ(a, 4);
    EXPECT_EQ(b, 3);
    EXPECT_EQ(nx_sscanf("9", "%0$d", &a), 1);
    EXPECT_EQ(a, 9);
}

TEST(NxSscanf, Integers)
{
    struct Case {
        const char *fmt, *in;
        int ret;
        int64_t want;
    };
    // %i picks the base from the prefix: 0x1A is 26 and 017 is octal 15, while 09 reads octal 0
    // and stops at the 9. A bare 0x fails because a digit must follow, but %1x sees just the 0.
    // 4294967297 is 2^32 + 1, and its low 32 bits are 1.
    const Case cases[] = {
        {"%i", "0x1A", 1, 26},     {"%i", "017", 1, 15},      {"%i", "-12", 1, -12},
        {"%i", "0", 1, 0},         {"%i", "09", 1, 0},        {"%x", "0x", 0, 0},
        {"%x", "0xg", 0, 0},       {"%x", "ff", 1, 255},      {"%X", "0XfF", 1, 255},
        {"%o", "777", 1, 511},     {"%o", "8", 0, 0},         {"%d", "+42", 1, 42},
        {"%d", "-", 0, 0},         {"%d", "4294967297", 1, 1}, {"%u", "-1", 1, 4294967295},
        {"%2d", "12345", 1, 12},   {"%1x", "0x5", 1, 0},      {"%d", "  \t\n7", 1, 7},
    };
    for (const Case &c : cases) {
        int v = 0;
        EXPECT_EQ(nx_sscanf(c.in, c.fmt, &v), c.ret) << c.fmt << " " << c.in;
        // The cast lets one table hold signed and unsigned results: 4294967295 from %u becomes -1,
        // the same bits that v holds.
        if (c.ret == 1) {
            EXPECT_EQ(v, (int)c.want) << c.fmt << " " << c.in;
        }
    }

    long long ll = 0;
    EXPECT_EQ(nx_sscanf("-1", "%lld", &ll), 1);
    EXPECT_EQ(ll, -1);
    int64_t j = 0;
    EXPECT_EQ(nx_sscanf("9223372036854775807", "%jd", &j), 1);
    EXPECT_EQ(j, INT64_MAX);
    // Values too wide for the destination are cut to its size: 257 is 256 + 1 and leaves 1, and
    // 65535 is sixteen set bits, which a short reads as -1.
    unsigned char hh = 0;
    EXPECT_EQ(nx_sscanf("257", "%hhu", &hh), 1);
    EXPECT_EQ(hh, 1);
    short h = 0;
    EXPECT_EQ(nx_sscanf("65535", "%hd", &h), 1);
    EXPECT_EQ(h, -1);
    size_t z = 0;
    EXPECT_EQ(nx_sscanf("123456789012", "%zu", &z), 1);
    EXPECT_EQ(z, 123456789012u);

    // Overflow: all digits consumed, ERANGE, all ones whatever the sign.
    errno = 0;
    uint64_t big = 0;
    int after = 0;
    EXPECT_EQ(nx_sscanf("-99999999999999999999999 5", "%llu %d", &big, &after), 2);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(big, UINT64_MAX);
    EXPECT_EQ(after, 5);

    void *ptr = nullptr;
    EXPECT_EQ(nx_sscanf("0x1234", "%p", &ptr), 1);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(ptr), 0x1234u);

    // L has no integer form: the field is read and counted, nothing stored.
    int untouched = 77, next = 0;
    EXPECT_EQ(nx_sscanf("12 34", "%Ld %d", &untouched, &next), 2);
    EXPECT_EQ(untouched, 77);
    EXPECT_EQ(next, 34);
}

TEST(NxSscanf, Strings)
{
    char a[8], b[8];
    EXPECT_EQ(nx_sscanf("  foo bar", "%7s%7s", a, b), 2);
    EXPECT_STREQ(a, "foo");
    EXPECT_STREQ(b, "bar");

    char c[4] = {};
    EXPECT_EQ(nx_sscanf(" xy", "%c", c), 1); // %c does not skip whitespace
    EXPECT_EQ(c[0], ' ');
    EXPECT_EQ(nx_sscanf("ab", "%3c", c), 0); // fewer than the width
    EXPECT_EQ(nx_sscanf("", "%c", c), -1);

    struct SetCase {
        const char *fmt, *in;
        int ret;
        const char *want;
    };
    // A ] directly after [ or [^ is a member and not the end, and a - at either end of the list
    // stands for itself. In a-c-e the end of one range starts the next, so d is accepted too.
    const SetCase sets[] = {
        {"%7[]a]", "]a]ab", 1, "]a]a"},
        {"%7[a-c]", "abcd", 1, "abc"},
        {"%7[^]a]", "xyz]", 1, "xyz"},
        {"%7[-a]", "a-a-b", 1, "a-a-"},
        {"%7[a-]", "a-a-b", 1, "a-a-"},
        {"%7[c-a]", "ac-b", 1, "ac"},     // reversed range: just the two
        {"%7[a-c-e]", "abcdef", 1, "abcde"},
        {"%7[^-]", "ab-c", 1, "ab"},
        {"%7[a]", "ba", 0, ""},            // empty run
        {"%7[^x]", " \t y", 1, " \t y"},  // no whitespace skipping
        {"%2[a]", "aaaa", 1, "aa"},
    };
    for (const SetCase &s : sets) {
        char out[8] = {};
        EXPECT_EQ(nx_sscanf(s.in, s.fmt, out), s.ret) << s.fmt << " " << s.in;
        if (s.ret == 1) {
            EXPECT_STREQ(out, s.want) << s.fmt << " " << s.in;
        }
    }

    // Suppressed conversions take no argument.
    int v = 0;
    EXPECT_EQ(nx_sscanf("skip 3", "%*s %d", &v), 1);
    EXPECT_EQ(v, 3);
    // In the format the first ] after ^ belongs to the set, the second closes it, and the third is
    // a literal that matches the one after x.
    EXPECT_EQ(nx_sscanf("[x] 4", "[%*[^]]] %d", &v), 1);
    EXPECT_EQ(v, 4);
}

// Comparing bits tells -0 from 0, which == treats as equal. memcpy reads them without breaking the
// aliasing rules.
uint32_t float_bits(float f)
{
    uint32_t b;
    memcpy(&b, &f, sizeof(b));
    return b;
}

uint64_t double_bits(double d)
{
    uint64_t b;
    memcpy(&b, &d, sizeof(b));
    return b;
}

// Scans text with %lf and %f and compares with the C library's correctly
// rounded conversions, errno included.
void expect_like_libc(const std::string &text)
{
    SCOPED_TRACE(text.size() > 80 ? text.substr(0, 80) + "..." : text);
    // strtod and strtof set errno on a range error but do not clear it on success, so it is reset
    // before each call; a leftover ERANGE would be credited to the wrong one.
    errno = 0;
    double want_d = strtod(text.c_str(), nullptr);
    bool range_d = errno == ERANGE;
    errno = 0;
    float want_f = strtof(text.c_str(), nullptr);
    bool range_f = errno == ERANGE;

    double d = -123;
    errno = 0;
    ASSERT_EQ(nx_sscanf(text.c_str(), "%lf", &d), 1);
    EXPECT_EQ(double_bits(d), double_bits(want_d)) << d << " vs " << want_d;
    EXPECT_EQ(errno == ERANGE, range_d);

    float f = -123;
    errno = 0;
    ASSERT_EQ(nx_sscanf(text.c_str(), "%f", &f), 1);
    EXPECT_EQ(float_bits(f), float_bits(want_f)) << f << " vs " << want_f;
    EXPECT_EQ(errno == ERANGE, range_f);
}

TEST(NxSscanf, FloatsRoundCorrectly)
{
    // Many of these values sit on or beside a rounding boundary. 9007199254740993 is 2^53 + 1,
    // halfway between two doubles, and goes to the even 9007199254740992; with .0000001 added it
    // must go up to 9007199254740994. 16777217.000000001 is just above a halfway point for float
    // but becomes exactly 16777217 as a double, so %f has to round once, straight from the digits.
    const char *const texts[] = {
        "0.1", "1e5", "-2.5", "0", "-0", "0.0e999999999999", "1", ".5", "5.", "3.14159",
        "123456789012345678901234567890", "9007199254740993", "9007199254740993.0000001",
        "9007199254740995", "16777217", "16777219", "16777217.000000001",
        "1.7976931348623157e308", "1.7976931348623158e308", "1.7976931348623159e308",
        "1e309", "2.2250738585072014e-308", "2.2250738585072011e-308",
        "4.9406564584124654e-324", "2.4703282292062328e-324", "2.4703282292062327e-324",
        "1e-400", "3.4028235e38", "3.4028236e38", "1.17549435e-38", "1.4e-45", "7e-46",
        "7.006492321624085354618e-46", "1e-99999999999999999999", "1e99999999999999999999",
        "0x1p0", "0x1.8p1", "0X.8P-1", "0x1p-1074", "0x1p-1075", "0x1.0000000000001p-1075",
        "0x1.fffffffffffff8p1023", "0x1.fffffffffffff7ffp1023", "0x123456789abcdef123p-40",
        "0x1.000002p0", "0x1.000003p0", "0x1.0000010000000000000000000000000001p0",
        "0x1p-149", "0x1p-150", "0x1.8p-150", "1E+2", "1e-2", "000123.4500e0002",
    };
    for (const char *t : texts)
        expect_like_libc(t);

    // A tie resolved only by a digit far beyond the first thousand.
    std::string tie = "9007199254740993." + std::string(1200, '0') + "1";
    expect_like_libc(tie);
    // Without the final 1 the value is an exact tie and goes to the even 9007199254740992; with it
    // the result is 9007199254740994. Late digits must therefore still count as zero or non-zero.
    std::string exact_tie = "9007199254740993." + std::string(1200, '0');
    expect_like_libc(exact_tie);
    // The halfway point between the two smallest subnormals, exactly.
    expect_like_libc("7.4109846876186981626485318930233205854758970392148714663837852375101"
                     "32658785303986115780195640625e-324");

    std::mt19937_64 rng(12345);
    for (int i = 0; i < 3000; i++) {
        std::ostringstream os;
        // Every third text has up to 40 digits, more than a 64-bit integer can hold; the others
        // have at most 18, which fit. Exponents run from -350 to 349, so overflow and underflow
        // are both within reach.
        int digits = 1 + (int)(rng() % (i % 3 == 0 ? 40 : 18));
        for (int k = 0; k < digits; k++) {
            os << (char)('0' + rng() % 10);
            if (k == 0 && rng() % 2)
                os << '.';
        }
        os << 'e' << (int)(rng() % 700) - 350;
        expect_like_libc(os.str());
    }
    for (int i = 0; i < 2000; i++) {
        // Random bit patterns printed with 17 and 9 significant digits, and
        // the exact midpoints next to them.
        uint64_t bits = rng() & 0x7FFFFFFFFFFFFFFFull;
        double d;
        memcpy(&d, &bits, sizeof(d));
        if (!std::isfinite(d))
            continue;
        char buf[128];
        snprintf(buf, sizeof(buf), "%.17g", d);
        expect_like_libc(buf);
        snprintf(buf, sizeof(buf), "%.9g", (double)(float)d);
        expect_like_libc(buf);
        float f = (float)d;
        if (std::isfinite(f) && f != 0) {
            // The sum of two adjacent floats needs at most 25 significant bits, so double holds
            // mid exactly, right on the boundary where %f has to choose.
            double mid = ((double)f + (double)std::nextafter(f, INFINITY)) / 2;
            snprintf(buf, sizeof(buf), "%.60g", mid);
            expect_like_libc(buf);
        }
    }
}

TEST(NxSscanf, FloatSyntax)
{
    // Once an exponent mark, a sign or a 0x prefix is read, digits must follow. 1e therefore fails
    // and leaves f at -1, where strtod would accept the 1 and stop before the e.
    float f = -1;
    EXPECT_EQ(nx_sscanf("1e", "%f", &f), 0);
    EXPECT_EQ(f, -1);
    EXPECT_EQ(nx_sscanf("1e+", "%f", &f), 0);
    EXPECT_EQ(nx_sscanf("1e5", "%f", &f), 1);
    EXPECT_EQ(f, 100000.0f);
    EXPECT_EQ(nx_sscanf(".", "%f", &f), 0);
    EXPECT_EQ(nx_sscanf("-", "%f", &f), 0);
    EXPECT_EQ(nx_sscanf("0x", "%f", &f), 0);
    EXPECT_EQ(nx_sscanf("0x1p", "%f", &f), 0);
    EXPECT_EQ(nx_sscanf("", "%f", &f), -1);

    double d = 0;
    EXPECT_EQ(nx_sscanf("0.1", "%lf", &d), 1);
    EXPECT_EQ(d, 0.1);
    EXPECT_EQ(nx_sscanf("0.1", "%f", &f), 1);
    EXPECT_EQ(f, 0.1f);
    // L stores a double.
    double ld = 0;
    EXPECT_EQ(nx_sscanf("0.1", "%Lf", &ld), 1);
    EXPECT_EQ(ld, 0.1);
    EXPECT_EQ(nx_sscanf("0.25", "%Le", &ld), 1);
    EXPECT_EQ(ld, 0.25);

    // Width ends the field: "1.5e" is cut before the exponent digits.
    EXPECT_EQ(nx_sscanf("1.5e3", "%4lf", &d), 0);
    EXPECT_EQ(nx_sscanf("1.5e3", "%3lf", &d), 1);
    EXPECT_EQ(d, 1.5);

    struct Case {
        const char *in;
        int ret;
        double want; // for 1: the value; NAN checked with isnan
        const char *rest;
    };
    // After inf, a further i commits to the whole word infinity, so infi and infin fail while infx
    // stops early and leaves x for %7s. Brackets after nan may hold letters, digits and
    // underscores; a - inside or a missing closing bracket fails the whole field.
    const Case cases[] = {
        {"inf", 1, INFINITY, ""},      {"-INF", 1, -INFINITY, ""},
        {"Infinity", 1, INFINITY, ""}, {"infx", 1, INFINITY, "x"},
        {"infin", 0, 0, ""},           {"infi", 0, 0, ""},
        {"in", 0, 0, ""},              {"nan", 1, NAN, ""},
        {"NaN(abc_1)x", 1, NAN, "x"},  {"nan(a-b)", 0, 0, ""},
        {"nan(ab", 0, 0, ""},          {"nanx", 1, NAN, "x"},
        {"na", 0, 0, ""},
    };
    for (const Case &c : cases) {
        double v = 0;
        char rest[8] = "";
        int ret = nx_sscanf(c.in, "%lf%7s", &v, rest);
        if (c.ret == 0) {
            EXPECT_EQ(ret, 0) << c.in;
            continue;
        }
        EXPECT_EQ(ret, *c.rest ? 2 : 1) << c.in;
        if (std::isnan(c.want))
            EXPECT_TRUE(std::isnan(v)) << c.in;
        else
            EXPECT_EQ(v, c.want) << c.in;
        EXPECT_STREQ(rest, c.rest) << c.in;
    }

    // Modifiers without a floating form read the field and store nothing.
    int untouched = 5, next = 0;
    EXPECT_EQ(nx_sscanf("1.5 7", "%llf %d", &untouched, &next), 2);
    EXPECT_EQ(untouched, 5);
    EXPECT_EQ(next, 7);
}

// Every nx_sscanf call in the libraries and the front end must pass its
// format as a literal whose stored %s and %[ conversions carry a width.
std::string check_format(const std::string &fmt)
{
    for (size_t i = 0; i < fmt.size(); i++) {
        if (fmt[i] != '%')
            continue;
        size_t j = i + 1;
        // Both characters of %% are skipped; otherwise the second would be taken for the start of
        // a conversion.
        if (j < fmt.size() && fmt[j] == '%') {
            i = j;
            continue;
        }
        bool suppressed = j < fmt.size() && fmt[j] == '*';
        if (suppressed)
            j++;
        else if (j + 1 < fmt.size() && isdigit((unsigned char)fmt[j]) && fmt[j + 1] == '$')
            j += 2;
        // A position such as 2$ has been stepped over by now, so its digit cannot pass for a
        // width. A width needs a non-zero digit, so the 0 in %0s does not count as one.
        bool width = false;
        while (j < fmt.size() && isdigit((unsigned char)fmt[j])) {
            width = width || fmt[j] != '0';
            j++;
        }
        while (j < fmt.size() && strchr("mhlLjzt", fmt[j]))
            j++;
        if (j < fmt.size() && strchr("sS[", fmt[j]) && !suppressed && !width)
            return "conversion without a width at offset " + std::to_string(i);
        i = j;
    }
    return "";
}

TEST(NxSscanf, ProjectCallersBoundStringConversions)
{
    namespace fs = std::filesystem;
    fs::path root = fs::path(KORVID_TEST_DATA_DIR).parent_path().parent_path();
    // With a wrong root the directories below would be skipped as absent and the test would pass
    // without looking at a single call.
    ASSERT_TRUE(fs::exists(root / "libnxutil")) << root;
    int calls = 0;
    for (const char *dir : {"libnxutil", "libnxcodec", "libnxformat", "libnxfilter",
                            "libpxscale", "libpxresample", "libnxdevice", "krtools"}) {
        if (!fs::exists(root / dir))
            continue;
        for (const auto &entry : fs::recursive_directory_iterator(root / dir)) {
            std::string ext = entry.path().extension().string();
            std::string name = entry.path().filename().string();
            // rfind with position 0 is a starts-with test; it leaves out files named nxsscanf.*,
            // among them the header included here.
            if ((ext != ".cpp" && ext != ".h") || name.rfind("nxsscanf.", 0) == 0)
                continue;
            std::ifstream in(entry.path());
            std::stringstream ss;
            ss << in.rdbuf();
            const std::string src = ss.str();
            for (size_t pos = src.find("nx_sscanf("); pos != std::string::npos;
                 pos = src.find("nx_sscanf(", pos + 1)) {
                calls++;
                std::string where = entry.path().string() + ":" +
                                    std::to_string(std::count(src.begin(), src.begin() + pos, '\n') + 1);
                // Skip the first argument, then read the literal(s).
                size_t p = pos + 10;
                // The 10 above is the length of the search text, so p starts at the first
                // argument. A comma ends that argument only at depth 0, because one inside a
                // nested call separates that call's own arguments.
                int depth = 0;
                for (; p < src.size(); p++) {
                    char c = src[p];
                    // Strings are skipped whole, since a comma or bracket inside one separates
                    // nothing. A backslash also skips the character after it, so an escaped quote
                    // does not end the string.
                    if (c == '"') {
                        for (p++; p < src.size() && src[p] != '"'; p++)
                            p += src[p] == '\\';
                    } else if (c == '(') {
                        depth++;
                    } else if (c == ')') {
                        depth--;
                    } else if (c == ',' && depth == 0) {
                        break;
                    }
                }
                std::string fmt;
                bool literal = false;
                // Adjacent literals are joined, as the compiler does, so a conversion split across
                // two of them is checked as one.
                for (p++; p < src.size();) {
                    while (p < src.size() && isspace((unsigned char)src[p]))
                        p++;
                    if (p >= src.size() || src[p] != '"')
                        break;
                    literal = true;
                    for (p++; p < src.size() && src[p] != '"'; p++) {
                        if (src[p] == '\\')
                            p++;
                        fmt += src[p];
                    }
                    p++;
                }
                // A comma or the closing bracket must follow the last literal. A format that is a
                // variable, or that goes on with a macro such as PRId64, fails here because its
                // full text is not known.
                bool ended = p < src.size() && (src[p] == ',' || src[p] == ')');
                EXPECT_TRUE(literal && ended) << where << ": format is not a plain literal";
                std::string err = check_format(fmt);
                EXPECT_EQ(err, "") << where << ": \"" << fmt << "\"";
            }
        }
    }
    RecordProperty("calls", calls);
}

// Tests the checker itself: if check_format accepted everything, the test over the project's
// sources would pass whatever they held. %ls shows that a length modifier is no width, and %1$s
// that a position is none either.
TEST(NxSscanf, FormatCheckerCatchesUnboundedConversions)
{
    EXPECT_EQ(check_format("%d channels (%63[^)]"), "");
    EXPECT_EQ(check_format("%*s %*[a] %% %5s %2$7s %3c %c"), "");
    EXPECT_NE(check_format("%d channels (%[^)]"), "");
    EXPECT_NE(check_format("%s"), "");
    EXPECT_NE(check_format("%ls"), "");
    EXPECT_NE(check_format("%1$s"), "");
    EXPECT_NE(check_format("%0s"), "");
}

} // namespace
