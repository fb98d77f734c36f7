/*
 * Checks the string helpers of libnxutil by calling them on fixed inputs and comparing exact
 * results, including return values, cursor positions and bytes that must stay untouched. Helpers
 * that hand back an allocated string have it wrapped in Owned, which frees it when the test scope
 * ends; the output of nx_escape is released by hand. The tests share no state, but inside a test
 * the order can matter, since a buffer or save pointer is carried from one call to the next.
 * Longer input sets sit in tables, and a failing row reports its own input.
 */
#include "libnxutil/nxstring.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "libnxutil/error.h"
#include "libnxutil/mem.h"

namespace {

// Owns a string returned by the helpers under test.
struct Owned {
    // May be null when a helper returned no string; str() copes with that, so a test can compare
    // without checking first.
    char *p;
    explicit Owned(char *s) : p(s) {}
    ~Owned() { nx_free(p); }
    // Building a std::string from a null pointer is undefined, so null becomes a marker text that
    // then fails the comparison visibly.
    std::string str() const { return p ? std::string(p) : std::string("<null>"); }
};

TEST(NxString, PrefixTests)
{
    const char *rest = nullptr;
    EXPECT_EQ(nx_strstart("file:abc", "file:", &rest), 1);
    EXPECT_STREQ(rest, "abc");
    // A recognisable value is planted first, so the next check proves that a failed match leaves
    // the output pointer alone.
    rest = "untouched";
    EXPECT_EQ(nx_strstart("File:abc", "file:", &rest), 0);
    EXPECT_STREQ(rest, "untouched");
    EXPECT_EQ(nx_strstart("ab", "abc", nullptr), 0);
    // An empty prefix matches and consumes nothing, so rest ends up at the start of the input.
    EXPECT_EQ(nx_strstart("ab", "", &rest), 1);
    EXPECT_STREQ(rest, "ab");

    EXPECT_EQ(nx_stristart("File:abc", "fILE:", &rest), 1);
    EXPECT_STREQ(rest, "abc");
    // Only ASCII letters fold: '@' (0x40) and '`' (0x60) stay apart.
    EXPECT_EQ(nx_stristart("@", "`", nullptr), 0);
}

TEST(NxString, Search)
{
    const char *hay = "HeLLo";
    // Comparing with hay + 2 rather than with text pins that the result points into the searched
    // string and isn't a copy.
    EXPECT_EQ(nx_stristr(hay, "ll"), hay + 2);
    EXPECT_EQ(nx_stristr(hay, ""), hay);
    EXPECT_EQ(nx_stristr(hay, "lox"), nullptr);

    // The bytes are a b NUL c d c d plus the final NUL. The search goes by the given length and
    // passes over the NUL in the middle; the first match covers offsets 3 and 4, so a length of 5
    // is the smallest that finds it.
    const char buf[] = "ab\0cdcd";
    EXPECT_EQ(nx_strnstr(buf, "cd", 7), buf + 3);
    EXPECT_EQ(nx_strnstr(buf, "cd", 4), nullptr); // would end past the length
    EXPECT_EQ(nx_strnstr(buf, "cd", 5), buf + 3);
    EXPECT_EQ(nx_strnstr(buf, "", 0), buf);
}

TEST(NxString, StrlcpyTerminatesAndReportsWantedLength)
{
    char buf[8];
    memset(buf, 'x', sizeof(buf));
    // Size 1 has room for the terminator alone, yet the result is still the full source length of
    // 5. A result not below the size therefore tells the caller that the text was cut.
    EXPECT_EQ(nx_strlcpy(buf, "hello", 1), 5u);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[1], 'x');

    memset(buf, 'x', sizeof(buf));
    // With size 0 not even a terminator may be written, so the x at the start has to survive.
    EXPECT_EQ(nx_strlcpy(buf, "hello", 0), 5u);
    EXPECT_EQ(buf[0], 'x');

    // Size 4 keeps three characters and the terminator. Bytes 0 to 3 are written, which is why
    // buf[4] must still hold the filler.
    EXPECT_EQ(nx_strlcpy(buf, "hello world", 4), 11u);
    EXPECT_STREQ(buf, "hel");
    EXPECT_EQ(buf[4], 'x');
    EXPECT_EQ(nx_strlcpy(buf, "abc", sizeof(buf)), 3u);
    EXPECT_STREQ(buf, "abc");
}

TEST(NxString, Strlcat)
{
    char buf[8] = "abc";
    EXPECT_EQ(nx_strlcat(buf, "de", sizeof(buf)), 5u);
    EXPECT_STREQ(buf, "abcde");
    // The wanted total is 5 + 5 = 10. Of the 8 bytes 5 are used and one is kept for the
    // terminator, so just "fg" fits.
    EXPECT_EQ(nx_strlcat(buf, "fghij", sizeof(buf)), 10u);
    EXPECT_STREQ(buf, "abcdefg");

    // Current string fills the size: nothing written.
    char full[4] = "abc";
    EXPECT_EQ(nx_strlcat(full, "xyz", 4), 6u);
    EXPECT_STREQ(full, "abc");

    // A destination without a terminator inside size is never read or
    // written past size.
    char raw[4] = {'a', 'b', 'c', 'd'};
    // With no terminator within 4 bytes the size itself counts as the current length, giving 4 + 2
    // = 6.
    EXPECT_EQ(nx_strlcat(raw, "xy", 4), 6u);
    EXPECT_EQ(memcmp(raw, "abcd", 4), 0);
}

TEST(NxString, Strlcatf)
{
    char buf[16] = "n=";
    // The result counts the old text too: 2 for "n=" plus 4 for "42,x".
    EXPECT_EQ(nx_strlcatf(buf, sizeof(buf), "%d,%s", 42, "x"), 6u);
    EXPECT_STREQ(buf, "n=42,x");

    char small[8] = "abc";
    EXPECT_EQ(nx_strlcatf(small, sizeof(small), "%s", "defghij"), 10u);
    EXPECT_STREQ(small, "abcdefg");

    // The size given is smaller than the string already there: zero room,
    // the wanted total is still reported.
    char longer[16] = "abcdef";
    // The total uses the real length of the old string, not the size given: 6 + 3 = 9.
    EXPECT_EQ(nx_strlcatf(longer, 3, "%d", 123), 9u);
    EXPECT_STREQ(longer, "abcdef");
}

TEST(NxString, Asprintf)
{
    Owned s(nx_asprintf("%s-%03d", "a", 7));
    EXPECT_EQ(s.str(), "a-007");
    Owned e(nx_asprintf("%s", ""));
    EXPECT_EQ(e.str(), "");
}

TEST(NxString, GetToken)
{
    struct Case {
        const char *in;
        const char *term;
        const char *token;
        // The cursor is left on the terminator character, not after it, so a caller has to step
        // over it before asking for the next token.
        size_t stop; // cursor offset afterwards
    };
    // Row four shows the rules together: leading blanks are skipped, the quotes are dropped but
    // keep their inner blank, the backslash makes = plain text, and the blank before the comma is
    // trimmed. That leaves "a b = c" with the cursor at offset 13, where the comma is.
    const Case cases[] = {
        {"  abc  ", ",", "abc", 7},
        {"abc\\ ", ",", "abc ", 5},
        {"'x  ", ",", "x", 4}, // an unterminated quote protects nothing
        {"  'a b' \\= c ,d", ",", "a b = c", 13},
        {"key=value", "=", "key", 3},
        {"a\\,b,c", ",", "a,b", 4},
        {"'a,b'  ,c", ",", "a,b", 7},
        {"' x '", ",", " x ", 5}, // quoted whitespace is kept
        {"ab\\", ",", "ab\\", 3}, // a final backslash stands for itself
        {"", ",", "", 0},
        {"  ", ",", "", 2},
        {",x", ",", "", 0},
    };
    for (const Case &c : cases) {
        const char *cur = c.in;
        Owned tok(nx_get_token(&cur, c.term));
        EXPECT_EQ(tok.str(), c.token) << c.in;
        EXPECT_EQ((size_t)(cur - c.in), c.stop) << c.in;
    }
}

TEST(NxString, Strtok)
{
    // Leading, doubled and trailing delimiters produce no empty tokens, so this input yields just
    // a, bc and d.
    char s[] = ",,a,bc,,d,";
    char *save = nullptr;
    EXPECT_STREQ(nx_strtok(s, ",", &save), "a");
    EXPECT_STREQ(nx_strtok(nullptr, ",", &save), "bc");
    EXPECT_STREQ(nx_strtok(nullptr, ",", &save), "d");
    EXPECT_EQ(nx_strtok(nullptr, ",", &save), nullptr);
    // Exhaustion is recorded as a null save pointer, and calling again in that state must keep
    // returning null.
    EXPECT_EQ(save, nullptr);
    EXPECT_EQ(nx_strtok(nullptr, ",", &save), nullptr);

    char t[] = "x";
    EXPECT_STREQ(nx_strtok(t, ",", &save), "x");
    // A token that runs to the end of the string clears the save pointer at once, without a
    // further call.
    EXPECT_EQ(save, nullptr);
}

TEST(NxString, CaseCompare)
{
    EXPECT_EQ(nx_strcasecmp("HeLLo", "hello"), 0);
    EXPECT_LT(nx_strcasecmp("abc", "ABD"), 0);
    EXPECT_GT(nx_strcasecmp("abcd", "ABC"), 0);
    // Here the exact value is pinned; the comparisons above care just about the sign or about
    // equality.
    EXPECT_EQ(nx_strcasecmp("a", "b"), -1);
    // Bytes compare as unsigned and non-ASCII never folds.
    EXPECT_GT(nx_strcasecmp("\xc3\xa9", "a"), 0);
    // These are the small and capital forms of the same accented letter. They differ in the second
    // byte, 0xa9 against 0x89, and must stay different.
    EXPECT_NE(nx_strcasecmp("\xc3\xa9", "\xc3\x89"), 0);
    // Folding is to lower case: 'Z' compares as 'z', above '[' and '_'.
    EXPECT_GT(nx_strcasecmp("Z", "["), 0);
    // The underscore is 0x5F, between 'Z' (0x5A) and 'z' (0x7A), so the direction of folding
    // decides the order. Folding to upper case would flip this result and the next one.
    EXPECT_GT(nx_strcasecmp("Z", "_"), 0);
    EXPECT_LT(nx_strcasecmp("_", "a"), 0);

    EXPECT_EQ(nx_strncasecmp("abcX", "ABCy", 3), 0);
    EXPECT_NE(nx_strncasecmp("abcX", "ABCy", 4), 0);
    EXPECT_EQ(nx_strncasecmp("a", "b", 0), 0);
    // The count may exceed both strings; the comparison ends at their terminators.
    EXPECT_EQ(nx_strncasecmp("ab", "AB", 10), 0);
}

TEST(NxString, Strireplace)
{
    Owned a(nx_strireplace("Foo foo FOO bar", "foo", "x"));
    EXPECT_EQ(a.str(), "x x x bar");
    // The match at offset 0 uses up two characters, and the single a that remains is copied as it
    // is.
    Owned b(nx_strireplace("aaa", "aa", "b"));
    EXPECT_EQ(b.str(), "ba"); // no overlap
    Owned c(nx_strireplace("", "a", "b"));
    EXPECT_EQ(c.str(), "");
}

TEST(NxString, BasenameDirname)
{
    EXPECT_STREQ(nx_basename("/a/b/c.mp4"), "c.mp4");
    EXPECT_STREQ(nx_basename("c.mp4"), "c.mp4");
    // A trailing slash leaves an empty name, while an empty or null path gives a dot.
    EXPECT_STREQ(nx_basename("/a/b/"), "");
    EXPECT_STREQ(nx_basename(""), ".");
    EXPECT_STREQ(nx_basename(nullptr), ".");

    // Writable arrays are used because the path is passed as a mutable buffer. For p2 the dot must
    // not be written into it, hence the check that the name is intact.
    char p1[] = "/a/b/c";
    EXPECT_STREQ(nx_dirname(p1), "/a/b");
    char p2[] = "name";
    EXPECT_STREQ(nx_dirname(p2), ".");
    EXPECT_STREQ(p2, "name");
    char p3[] = "/name";
    // The cut is made at the last slash, so a name directly under the root leaves an empty string
    // and not a slash.
    EXPECT_STREQ(nx_dirname(p3), "");
    EXPECT_STREQ(nx_dirname(nullptr), ".");
}

TEST(NxString, AppendPathComponent)
{
    struct Case {
        const char *path, *comp, *want;
    };
    // Exactly one slash joins the two parts, whether neither, one or both bring their own. A null
    // part counts as empty, and an empty part adds no slash.
    const Case cases[] = {
        {"a/", "/b", "a/b"}, {"a", "b", "a/b"},     {"a/", "b", "a/b"},
        {"a", "/b", "a/b"},  {"", "b", "b"},        {"a", "", "a"},
        {nullptr, "b", "b"}, {"a", nullptr, "a"},   {"", "", ""},
    };
    for (const Case &c : cases) {
        Owned s(nx_append_path_component(c.path, c.comp));
        EXPECT_EQ(s.str(), c.want) << (c.path ? c.path : "null") << " + "
                                   << (c.comp ? c.comp : "null");
    }
}

TEST(NxString, Escape)
{
    char *out = nullptr;
    int ret = nx_escape(&out, "a:b c", ":", NX_ESCAPE_MODE_BACKSLASH, 0);
    ASSERT_GE(ret, 0);
    EXPECT_STREQ(out, "a\\:b c");
    // The result is the length of the escaped text, here 6 with the added backslash; the blank
    // isn't in the special set and stays bare.
    EXPECT_EQ(ret, (int)strlen(out));
    nx_freep(&out);
}

TEST(NxString, MatchName)
{
    struct Case {
        const char *name, *list;
        int want;
    };
    // Names match whole items without regard to case, but ALL has to be in capitals. The first
    // item that applies decides: "-x,ALL" refuses x, while "ALL,-x" accepts it because ALL is
    // reached first. An empty name matches an empty item between commas, yet an empty list matches
    // nothing here.
    const Case cases[] = {
        {"H264", "h264,hevc", 1}, {"hevc", "h264,hevc", 1}, {"h26", "h264,hevc", 0},
        {"h2645", "h264", 0},     {"x", "-x,ALL", 0},       {"y", "-x,ALL", 1},
        {"a", "all", 0},          {"a", "ALLx", 0},         {"a", "ALL", 1},
        {"x", "ALL,-x", 1},       {"", "a,,b", 1},          {"a", "", 0},
        {nullptr, "a", 0},        {"a", nullptr, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(nx_match_name(c.name, c.list), c.want)
            << (c.name ? c.name : "null") << " in " << (c.list ? c.list : "null");
}

TEST(NxString, MatchList)
{
    EXPECT_EQ(nx_match_list("mp4,mov", "avi,mov", ','), 1);
    // Unlike nx_match_name, this comparison is case sensitive.
    EXPECT_EQ(nx_match_list("mp4,MOV", "avi,mov", ','), 0);
    EXPECT_EQ(nx_match_list("mp", "mp4", ','), 0);
    EXPECT_EQ(nx_match_list("a,,b", ",c", ','), 0); // empty elements never match
    EXPECT_EQ(nx_match_list("a|b", "c|b", '|'), 1);
    EXPECT_EQ(nx_match_list(nullptr, "a", ','), 0);
    EXPECT_EQ(nx_match_list("a", nullptr, ','), 0);
}

struct Utf8Case {
    std::string bytes;
    // As the rows show, 1 admits values above 0x10FFFF, 2 admits the non-character and 4 the
    // surrogate. Bit 8 works the other way and refuses the control byte 0x01, but not tab or
    // carriage return.
    unsigned flags;
    int ret;
    int32_t code; // -1: not written
    size_t advance;
};

TEST(NxString, Utf8Decode)
{
    // Two kinds of failure are told apart. Malformed bytes leave code unwritten, while a
    // well-formed sequence with a refused value still delivers that value next to the error. A bad
    // or missing continuation advances by one byte so decoding can resume right after the lead
    // byte; an overlong form is consumed whole. For the three-byte row, 0x2000 + 0x80 + 0x2C makes
    // 0x20AC.
    const Utf8Case cases[] = {
        {"A", 0, 0, 'A', 1},
        {"\xc3\xa9", 0, 0, 0xE9, 2},
        {"\xe2\x82\xac", 0, 0, 0x20AC, 3},
        {"\xf0\x9f\x98\x80", 0, 0, 0x1F600, 4},
        {"\xc0\x80", 0, NXERROR(EILSEQ), -1, 2},          // overlong
        {"\xe2\x28\xa1", 0, NXERROR(EILSEQ), -1, 1},      // bad continuation
        {"\xe2\x82", 0, NXERROR(EILSEQ), -1, 1},          // truncated
        {"\x80", 0, NXERROR(EILSEQ), -1, 1},              // stray continuation
        {"\xfe", 0, NXERROR(EILSEQ), -1, 1},
        {"\xff", 0, NXERROR(EILSEQ), -1, 1},
        {"\xed\xa0\x80", 0, NXERROR(EILSEQ), 0xD800, 3},  // surrogate
        {"\xed\xa0\x80", 4, 0, 0xD800, 3},
        {"\xef\xbf\xbe", 0, NXERROR(EILSEQ), 0xFFFE, 3},  // non-character
        {"\xef\xbf\xbe", 2, 0, 0xFFFE, 3},
        {"\xf4\x90\x80\x80", 0, NXERROR(EILSEQ), 0x110000, 4},
        {"\xf4\x90\x80\x80", 1, 0, 0x110000, 4},
        {"\xfd\xbf\xbf\xbf\xbf\xbf", 1, 0, 0x7FFFFFFF, 6},
        {"\xfc\x80\x80\x80\x80\x80", 1, NXERROR(EILSEQ), -1, 6}, // overlong
        {"\x01", 0, 0, 1, 1},
        {"\x01", 8, NXERROR(EILSEQ), 1, 1},
        {"\t", 8, 0, 9, 1},
        {"\r", 8, 0, 13, 1},
    };
    for (const Utf8Case &c : cases) {
        const uint8_t *start = reinterpret_cast<const uint8_t *>(c.bytes.data());
        const uint8_t *p = start;
        int32_t code = -1;
        int ret = nx_utf8_decode(&code, &p, start + c.bytes.size(), c.flags);
        // Has to come before the checks, because it adds the bytes just to failures reported later
        // in the same scope.
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(ret, c.ret);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ((size_t)(p - start), c.advance);
    }

    // At the end: nothing read, nothing written.
    const uint8_t buf[1] = {'x'};
    const uint8_t *p = buf + 1;
    int32_t code = -1;
    EXPECT_EQ(nx_utf8_decode(&code, &p, buf + 1, 0), 0);
    EXPECT_EQ(p, buf + 1);
    EXPECT_EQ(code, -1);
}

} // namespace
