// Language code conversion between the three ISO 639 code lists.
#include "libnxformat/lang_code.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Drives kr_lang_code_convert through a table of codes, then through inputs that must be refused,
// and last checks the identity of the returned pointer. The table test goes through conv, which
// turns a null result into the text "(null)", so a missing code can be expected like any other
// string.
std::string conv(const char *code, int list)
{
    const char *r = kr_lang_code_convert(code, list);
    return r ? r : "(null)";
}

TEST(LangCode, EveryFormReachesEveryList)
{
    struct Case {
        // Input code, then the answer expected from each list: "de" must give "ger", "deu" and
        // "de".
        const char *code;
        const char *bibl, *term, *two;
    } cases[] = {
        {"ger", "ger", "deu", "de"},
        {"deu", "ger", "deu", "de"},
        {"de", "ger", "deu", "de"},
        {"chi", "chi", "zho", "zh"},
        {"zh", "chi", "zho", "zh"},
        {"eng", "eng", "eng", "en"},
        {"en", "eng", "eng", "en"},
        {"und", "und", "und", "(null)"},
        {"zxx", "zxx", "zxx", "(null)"},
        {"mul", "mul", "mul", "(null)"},
        // Withdrawn two-letter codes lead into their language but stay
        // themselves as two-letter codes.
        {"mo", "rum", "ron", "mo"},
        {"iw", "heb", "heb", "iw"},
        {"in", "ind", "ind", "in"},
        {"sh", "(null)", "(null)", "sh"},
        // The ends of each sorted list.
        {"aar", "aar", "aar", "aa"},
        {"zza", "zza", "zza", "(null)"},
        {"zu", "zul", "zul", "zu"},
        {"yo", "yor", "yor", "yo"},
        {"za", "zha", "zha", "za"},
        {"aa", "aar", "aar", "aa"},
        {"bod", "tib", "bod", "bo"},
        {"wel", "wel", "cym", "cy"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(conv(c.code, KR_LANG_ISO639_2_BIBL), c.bibl);
        EXPECT_EQ(conv(c.code, KR_LANG_ISO639_2_TERM), c.term);
        EXPECT_EQ(conv(c.code, KR_LANG_ISO639_1), c.two);
    }
}

TEST(LangCode, UnknownCodesAndListsGiveNull)
{
    // Matching is exact: upper case fails, and so do "e" and "engl", though one begins a known
    // code and the other extends "eng".
    for (const char *code : {"GER", "De", "qaa", "xyz", "", "e", "engl", "cnr"}) {
        SCOPED_TRACE(code);
        for (int list = 0; list < 3; list++)
            EXPECT_EQ(kr_lang_code_convert(code, list), nullptr);
    }
    // A known code, so only the list number, just outside 0 to 2, can cause the null.
    EXPECT_EQ(kr_lang_code_convert("ger", 3), nullptr);
    EXPECT_EQ(kr_lang_code_convert("ger", -1), nullptr);
}

TEST(LangCode, ResultPointsIntoTheTable)
{
    const char *a = kr_lang_code_convert("fre", KR_LANG_ISO639_1);
    const char *b = kr_lang_code_convert("fra", KR_LANG_ISO639_1);
    ASSERT_NE(a, nullptr);
    // Compares addresses, not text: both spellings must yield the same stored string.
    EXPECT_EQ(a, b);
    EXPECT_STREQ(a, "fr");
}

} // namespace
