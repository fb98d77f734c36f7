/*
 * Checks a text buffer by comparing, after appends, len, which counts the text asked for, with the
 * terminated text that was really stored. The two part ways once the storage is full or absent,
 * and nx_bprint_is_complete reports that. The cases run through the three size modes, a caller's
 * own array, and the strftime and escape appenders. A buffer is initialised before its first
 * append, and nx_bprint_finalize ends it, either handing over a string to be released with nx_free
 * or, given null, handing nothing back.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "libnxutil/bprint.h"
#include "libnxutil/mem.h"

namespace {

std::string escaped(const char *src, const char *special, NXEscapeMode mode, int flags)
{
    NXBPrint b;
    nx_bprint_init(&b, 0, NX_BPRINT_SIZE_UNLIMITED);
    nx_bprint_escape(&b, src, special, mode, flags);
    // The text is copied out first, because b.str is the buffer's own storage and cannot be relied
    // on after finalize.
    std::string out(b.str);
    nx_bprint_finalize(&b, nullptr);
    return out;
}

}  // namespace

TEST(BPrint, GrowsOnTheHeapWhenUnlimited)
{
    NXBPrint b;
    nx_bprint_init(&b, 0, NX_BPRINT_SIZE_UNLIMITED);
    for (int i = 0; i < 1000; i++)
        nx_bprintf(&b, "%03d,", i);
    // Each piece is three digits and a comma, as i stops at 999, so 1000 pieces make 4000
    // characters.
    EXPECT_EQ(b.len, 4000u);
    EXPECT_TRUE(nx_bprint_is_complete(&b));
    EXPECT_EQ(std::string(b.str, 8), "000,001,");
    // The last piece starts at 999 * 4 = 3996; reading it as a C string also shows that the
    // terminator follows directly.
    EXPECT_EQ(std::string(b.str + 3996), "999,");
    char *out = nullptr;
    ASSERT_EQ(nx_bprint_finalize(&b, &out), 0);
    EXPECT_EQ(strlen(out), 4000u);
    nx_free(out);
}

TEST(BPrint, AutomaticSizeTruncatesButKeepsCounting)
{
    NXBPrint b;
    nx_bprint_init(&b, 0, NX_BPRINT_SIZE_AUTOMATIC);
    nx_bprint_chars(&b, 'x', 1500);
    EXPECT_EQ(b.len, 1500u);
    // The stored text stops at 1003 characters plus terminator, while len goes on to 1500. This
    // number depends on the buffer's automatic capacity and changes with it.
    EXPECT_EQ(strlen(b.str), 1003u);
    EXPECT_FALSE(nx_bprint_is_complete(&b));
    nx_bprintf(&b, "%s", "more");
    EXPECT_EQ(b.len, 1504u);
    EXPECT_EQ(strlen(b.str), 1003u);
}

TEST(BPrint, CountOnly)
{
    NXBPrint b;
    nx_bprint_init(&b, 0, NX_BPRINT_SIZE_COUNT_ONLY);
    nx_bprintf(&b, "%d-%s", 12345, "abc");
    nx_bprint_chars(&b, 'z', 10);
    // "12345-abc" gives 9 characters and the z's 10 more. With size 0 there is no room even for a
    // terminator, so the buffer cannot be complete.
    EXPECT_EQ(b.len, 19u);
    EXPECT_EQ(b.size, 0u);
    EXPECT_FALSE(nx_bprint_is_complete(&b));
    nx_bprint_finalize(&b, nullptr);
}

TEST(BPrint, CallersArrayIsNeverOverrun)
{
    // One byte more than the buffer is told about: arr[8] keeps its '#' unless a write runs past
    // the eighth byte.
    char arr[9];
    memset(arr, '#', sizeof(arr));
    NXBPrint b;
    nx_bprint_init_for_buffer(&b, arr, 8);
    nx_bprintf(&b, "%s", "01234567890123456789");
    EXPECT_EQ(b.len, 20u);
    EXPECT_STREQ(arr, "0123456");
    EXPECT_EQ(arr[8], '#');
    nx_bprint_append_data(&b, "abc", 3);
    // Appending to a full buffer stores nothing new but still counts: 20 + 3.
    EXPECT_EQ(b.len, 23u);
    EXPECT_EQ(arr[8], '#');
}

TEST(BPrint, EmptyAppendsAndClear)
{
    NXBPrint b;
    nx_bprint_init(&b, 0, NX_BPRINT_SIZE_UNLIMITED);
    nx_bprintf(&b, "%s", "");
    EXPECT_EQ(b.len, 0u);
    nx_bprint_chars(&b, 'a', 0);
    EXPECT_EQ(b.len, 0u);
    EXPECT_STREQ(b.str, "");
    nx_bprint_append_data(&b, "a\0b", 3);  // raw bytes, zeros included
    EXPECT_EQ(b.len, 3u);
    // Comparing four bytes takes in the terminator behind the three data bytes.
    EXPECT_EQ(memcmp(b.str, "a\0b", 4), 0);
    nx_bprint_clear(&b);
    EXPECT_EQ(b.len, 0u);
    EXPECT_STREQ(b.str, "");
    nx_bprint_finalize(&b, nullptr);
}

TEST(BPrint, FinalizeInternalGivesExactCopy)
{
    NXBPrint b;
    nx_bprint_init(&b, 0, NX_BPRINT_SIZE_UNLIMITED);
    nx_bprintf(&b, "abc");
    char *out = nullptr;
    ASSERT_EQ(nx_bprint_finalize(&b, &out), 0);
    EXPECT_STREQ(out, "abc");
    // Finalize leaves size at the exact need, three characters and the terminator, and len stays
    // readable.
    EXPECT_EQ(b.size, 4u);
    EXPECT_EQ(b.len, 3u);
    nx_free(out);
}

TEST(BPrint, InitialSizeTakesHeapAtOnce)
{
    NXBPrint b;
    nx_bprint_init(&b, 5000, NX_BPRINT_SIZE_UNLIMITED);
    EXPECT_GE(b.size, 5000u);
    EXPECT_NE(b.str, b.reserved_internal_buffer);
    nx_bprint_finalize(&b, nullptr);
}

TEST(BPrint, Strftime)
{
    struct tm tm {};
    // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 mean December 2026.
    tm.tm_year = 126;
    tm.tm_mon = 11;
    tm.tm_mday = 13;
    tm.tm_hour = 14;
    tm.tm_min = 5;
    tm.tm_sec = 9;

    NXBPrint b;
    nx_bprint_init(&b, 0, NX_BPRINT_SIZE_UNLIMITED);
    nx_bprint_strftime(&b, "%Y-%m-%d %H:%M:%S", &tm);
    EXPECT_STREQ(b.str, "2026-12-13 14:05:09");
    nx_bprint_strftime(&b, "%p", &tm);  // may legitimately be empty; must return
    nx_bprint_finalize(&b, nullptr);

    // Longer than the caller's array: cut, terminated, counted whole.
    char arr[10];
    nx_bprint_init_for_buffer(&b, arr, sizeof(arr));
    nx_bprint_strftime(&b, "%Y-%m-%d %H", &tm);
    EXPECT_STREQ(arr, "2026-12-1");
    EXPECT_EQ(b.len, 13u);

    // Output of 1024 bytes or more cannot be formatted locally.
    std::string big(600, 'x');
    // Each "%Y" is two characters of format but four of output, so the result passes 1024 bytes
    // although the format is shorter.
    big += "%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y"
           "%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y"
           "%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y";
    nx_bprint_init_for_buffer(&b, arr, sizeof(arr));
    nx_bprint_strftime(&b, big.c_str(), &tm);
    EXPECT_STREQ(arr, "[truncate");
    // Here len is the array's ten bytes, not the length the formatted date text would have had.
    EXPECT_EQ(b.len, 10u);
}

TEST(BPrint, EscapeModes)
{
    struct Case {
        const char *src;
        const char *special;
        NXEscapeMode mode;
        int flags;
        const char *want;
    };
    // Without flags, backslash mode escapes whitespace only at the ends, so the inner space of the
    // first row stays; the whitespace flag extends this to inner spaces. Strict leaves just the
    // listed special characters to escape. Quote mode closes the quotes, writes an escaped quote
    // and reopens them. XML mode leaves both kinds of quote alone unless their flag is given.
    const Case cases[] = {
        {" a b'c\t", nullptr, NX_ESCAPE_MODE_BACKSLASH, 0, "\\ a b\\'c\\\t"},
        {"a b", nullptr, NX_ESCAPE_MODE_AUTO, NX_ESCAPE_FLAG_WHITESPACE, "a\\ b"},
        {"a:b=c", ":=", NX_ESCAPE_MODE_BACKSLASH, 0, "a\\:b\\=c"},
        {"a:b' ", ":", NX_ESCAPE_MODE_BACKSLASH, NX_ESCAPE_FLAG_STRICT, "a\\:b' "},
        {" x'\\", nullptr, NX_ESCAPE_MODE_BACKSLASH, NX_ESCAPE_FLAG_STRICT, " x'\\"},
        {"it's", nullptr, NX_ESCAPE_MODE_QUOTE, 0, "'it'\\''s'"},
        {"<a&'\">", nullptr, NX_ESCAPE_MODE_XML, 0, "&lt;a&amp;'\"&gt;"},
        {"'\"", nullptr, NX_ESCAPE_MODE_XML, NX_ESCAPE_FLAG_XML_DOUBLE_QUOTES, "'&quot;"},
        {"'\"", nullptr, NX_ESCAPE_MODE_XML, NX_ESCAPE_FLAG_XML_SINGLE_QUOTES, "&apos;\""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(escaped(c.src, c.special, c.mode, c.flags), c.want) << c.src;
}
