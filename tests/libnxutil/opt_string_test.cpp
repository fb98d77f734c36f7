// Option strings, dictionaries, the listing, default comparison,
// serialisation, and redaction of secret values in all of them.
#include <gtest/gtest.h>

#include <string>

#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "libnxutil/opt.h"
#include "tests/libnxutil/opt_fixture.h"
#include "tests/support/log_capture.h"

namespace {

// Checks how option text gets into an object and comes back out. Text enters through key/value
// parsing, shorthand names, option strings or a dictionary, and the tests then compare return
// codes, object fields and captured log messages. The way back is covered by the listing, the
// default comparison and the serialised string. Strings handed out by the library are released
// with nx_free. Log checks that compare the exact text depend on where the LogCapture is declared
// or cleared.
TEST(OptString, GetKeyValue)
{
    struct Case {
        const char *text;
        unsigned flags;
        int ret;
        const char *key;  // null: no key
        const char *value;
        const char *rest;
    };
    // The cursor stops on the pair separator without consuming it, so " a = b :c" leaves ":c" and
    // the caller has to step over the colon. Blanks around key and value are dropped. Quotes and a
    // backslash both keep a colon inside the value: 'q:r' gives q:r and a\:b gives a:b. A lone "b"
    // is an error that leaves the cursor where it was, unless the implicit-key flag turns it into
    // a value with a null key.
    const Case cases[] = {
        {" a = b :c", 0, 0, "a", "b", ":c"},
        {"=b", 0, 0, "", "b", ""},
        {"b", 0, NXERROR(EINVAL), nullptr, nullptr, "b"},
        {"b", NX_OPT_FLAG_IMPLICIT_KEY, 0, nullptr, "b", ""},
        {"x.y/z-w_1='q:r':s", 0, 0, "x.y/z-w_1", "q:r", ":s"},
        {"k=a\\:b", 0, 0, "k", "a:b", ""},
    };
    for (const Case &c : cases) {
        const char *cur = c.text;
        // Both start as null because they are freed below for the failing case too.
        char *key = nullptr, *val = nullptr;
        EXPECT_EQ(nx_opt_get_key_value(&cur, "=", ":", c.flags, &key, &val), c.ret) << c.text;
        EXPECT_STREQ(cur, c.rest) << c.text;
        if (c.ret == 0) {
            if (c.key)
                EXPECT_STREQ(key, c.key) << c.text;
            else
                EXPECT_EQ(key, nullptr) << c.text;
            EXPECT_STREQ(val, c.value) << c.text;
        }
        nx_free(key);
        nx_free(val);
    }
}

TEST(OptString, SetFromStringWithShorthand)
{
    // Values without a key take these names in order; the null entry ends the list.
    static const char *const shorthand[] = {"int", "count", nullptr};
    {
        auto obj = make_opt_obj();
        // The return value counts the options set: 7 goes to int, 480 to count, and a+b joins two
        // bits into 3.
        EXPECT_EQ(nx_opt_set_from_string(obj.get(), "7:480:flags=a+b", shorthand, "=", ":"), 3);
        EXPECT_EQ(obj->i, 7);
        EXPECT_EQ(obj->count, 480);
        EXPECT_EQ(obj->flags, 3u);
    }
    {
        // An explicit key ends the shorthand names.
        auto obj = make_opt_obj();
        LogCapture cap;
        // Pairs are applied one by one without rollback: count stays 480 when the bare 6 finds no
        // name, and int keeps the 3 it started with.
        EXPECT_EQ(nx_opt_set_from_string(obj.get(), "count=480:6", shorthand, "=", ":"),
                  NXERROR(EINVAL));
        EXPECT_EQ(obj->count, 480);
        EXPECT_EQ(obj->i, 3);
        EXPECT_TRUE(cap.contains("No option name near '6'\n")) << cap.text();
    }
    {
        auto obj = make_opt_obj();
        LogCapture cap;
        // The two names are used up by 1 and 2, so the third value fails after count has already
        // become 2.
        EXPECT_EQ(nx_opt_set_from_string(obj.get(), "1:2:3", shorthand, "=", ":"),
                  NXERROR(EINVAL));
        EXPECT_TRUE(cap.contains("No option name near '3'\n"));
        EXPECT_EQ(obj->count, 2);
    }
    {
        auto obj = make_opt_obj();
        LogCapture cap;
        // An unknown name has its own error code, distinct from the EINVAL of a value without a
        // name, and int=1 has taken effect by then.
        EXPECT_EQ(nx_opt_set_from_string(obj.get(), "int=1:nope=2", nullptr, "=", ":"),
                  NXERROR_OPTION_NOT_FOUND);
        EXPECT_EQ(obj->i, 1);
        EXPECT_TRUE(cap.contains("Option 'nope' not found\n"));
        EXPECT_TRUE(cap.contains("Setting 'int' to value '1'\n"));
    }
    auto obj = make_opt_obj();
    // A null string and an empty one both mean nothing to set, which is 0 and not an error.
    EXPECT_EQ(nx_opt_set_from_string(obj.get(), nullptr, shorthand, "=", ":"), 0);
    EXPECT_EQ(nx_opt_set_from_string(obj.get(), "", shorthand, "=", ":"), 0);
}

TEST(OptString, SetOptionsString)
{
    auto obj = make_opt_obj(true, true);
    // Parent and child both have an option called int. This call takes no search flag and still
    // reaches the child, so the parent's int is shadowed.
    EXPECT_EQ(nx_set_options_string(obj.get(), "int=1:count=2", "=", ":"), 2);
    EXPECT_EQ(obj->child->value, 1);  // children are searched first
    EXPECT_EQ(obj->count, 2);
    // A separator after the last pair does not start an empty pair, so the count is 1.
    EXPECT_EQ(nx_set_options_string(obj.get(), "cint=5:", "=", ":"), 1);
    EXPECT_EQ(obj->child->cint, 5);
    // The quoted key with a colon in it gets as far as the lookup, so the result is
    // option-not-found and not a syntax error.
    EXPECT_EQ(nx_set_options_string(obj.get(), "'s\\:t'=x", "=", ":"), NXERROR_OPTION_NOT_FOUND);

    // Capture starts only here because the next check compares the whole text, and the successful
    // calls above log messages of their own.
    LogCapture cap;
    // An empty key is refused here, although nx_opt_get_key_value accepts "=b" and returns an
    // empty key.
    EXPECT_EQ(nx_set_options_string(obj.get(), "=1", "=", ":"), NXERROR(EINVAL));
    EXPECT_EQ(cap.text(), "Missing key or no key/value separator found after key ''\n");
    cap.clear();
    EXPECT_EQ(nx_set_options_string(obj.get(), "nope=1", "=", ":"), NXERROR_OPTION_NOT_FOUND);
    EXPECT_TRUE(cap.contains("Key 'nope' not found.\n"));
    EXPECT_EQ(nx_set_options_string(obj.get(), "", "=", ":"), 0);
}

TEST(OptString, SetDictLeavesOnlyUnknownKeys)
{
    auto obj = make_opt_obj();
    NXDictionary *d = nullptr;
    nx_dict_set(&d, "int", "8", 0);
    nx_dict_set(&d, "unknown", "x", 0);
    // The call takes the dictionary's address because it swaps in the leftovers: int is applied
    // and removed, unknown stays. Success therefore does not mean that each key was recognised;
    // the caller has to look at what remains.
    ASSERT_EQ(nx_opt_set_dict(obj.get(), &d), 0);
    EXPECT_EQ(obj->i, 8);
    ASSERT_EQ(nx_dict_count(d), 1);
    EXPECT_STREQ(nx_dict_iterate(d, nullptr)->key, "unknown");
    nx_dict_free(&d);

    nx_dict_set(&d, "int", "4", 0);
    // With nothing left over the caller's pointer becomes null, so no free is needed before d is
    // used again.
    ASSERT_EQ(nx_opt_set_dict(obj.get(), &d), 0);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(nx_opt_set_dict(obj.get(), nullptr), 0);

    // A failing entry keeps the caller's dictionary as it was.
    nx_dict_set(&d, "count", "5", 0);
    // int accepts 0 to 10, so 99 fails. It is added after count so that count is already applied
    // when the error comes: the object keeps the 5 while the dictionary still holds all three
    // entries.
    nx_dict_set(&d, "int", "99", 0);
    nx_dict_set(&d, "other", "1", 0);
    LogCapture cap;
    EXPECT_EQ(nx_opt_set_dict(obj.get(), &d), NXERROR(ERANGE));
    EXPECT_TRUE(cap.contains("Error setting option int to value 99.\n"));
    EXPECT_EQ(nx_dict_count(d), 3);
    EXPECT_EQ(obj->count, 5);
    nx_dict_free(&d);
}

TEST(OptString, SecretValuesAreRedactedInMessagesAndSerialisation)
{
    auto obj = make_opt_obj();
    LogCapture cap;
    // The value is hex with two digits to a byte, so c0ffee gives a key_size of 3.
    ASSERT_EQ(nx_opt_set_from_string(obj.get(), "key=c0ffee", nullptr, "=", ":"), 1);
    EXPECT_EQ(obj->key_size, 3);
    // The macro is joined to its neighbours by literal concatenation, so it has to remain a string
    // literal.
    EXPECT_TRUE(cap.contains("Setting 'key' to value '" NX_OPT_REDACTED "'\n")) << cap.text();
    ASSERT_EQ(nx_set_options_string(obj.get(), "key=beef", "=", ":"), 1);
    EXPECT_TRUE(cap.contains("Setting entry with key 'key' to value '" NX_OPT_REDACTED "'\n"));

    NXDictionary *d = nullptr;
    // Seven characters do not make whole bytes and g is no hex digit, so the value is refused.
    // That reaches the error message, which has to hide rejected text as well.
    nx_dict_set(&d, "key", "abcdefg", 0);
    EXPECT_EQ(nx_opt_set_dict(obj.get(), &d), NXERROR(EINVAL));
    nx_dict_free(&d);
    EXPECT_TRUE(cap.contains("Error setting option key to value " NX_OPT_REDACTED ".\n"));
    // These search everything captured since the start of the test, so they cover all three
    // setters and must run before the capture is cleared.
    EXPECT_FALSE(cap.contains("c0ffee"));
    EXPECT_FALSE(cap.contains("beef"));
    EXPECT_FALSE(cap.contains("abcdefg"));

    // Ordinary options still show their values.
    cap.clear();
    nx_dict_set(&d, "int", "99", 0);
    EXPECT_EQ(nx_opt_set_dict(obj.get(), &d), NXERROR(ERANGE));
    nx_dict_free(&d);
    EXPECT_TRUE(cap.contains("Error setting option int to value 99.\n"));

    // Serialisation leaves the secret out; the getter still hands it out.
    ASSERT_EQ(nx_opt_set(obj.get(), "key", "beef", 0), 0);
    char *s = nullptr;
    // Defaults are not skipped here, so a missing key cannot be explained by its value being the
    // default.
    ASSERT_EQ(nx_opt_serialize(obj.get(), 0, 0, &s, '=', ':'), 0);
    EXPECT_EQ(std::string(s).find("key="), std::string::npos);
    // The search is in upper case because the getter prints the bytes that way; looking for "beef"
    // would find nothing even if the secret were written.
    EXPECT_EQ(std::string(s).find("BEEF"), std::string::npos);
    nx_free(s);
    ASSERT_EQ(nx_opt_get(obj.get(), "key", 0, &s), 0);
    EXPECT_STREQ(s, "BEEF");
    nx_free(s);
}

TEST(OptString, ListingLines)
{
    auto obj = make_opt_obj();
    LogCapture cap;
    ASSERT_EQ(nx_opt_show2(obj.get(), nullptr, NX_OPT_FLAG_ENCODING_PARAM, 0), 0);
    const std::string text = cap.text();
    // With position 0, rfind can match only at the very start, which makes this a prefix check.
    EXPECT_EQ(text.rfind("OptObj NXOptions:\n", 0), 0u);
    // The upper limit prints by name and not in digits, as do both limits of i64 below.
    EXPECT_NE(text.find("  -count             <int>        E..V....... a count (from 0 to INT_MAX) "
                        "(default 1)\n"),
              std::string::npos)
        << text;
    // A flags default prints as constant names, and the constants of the unit follow as indented
    // lines without a dash.
    EXPECT_NE(text.find("  -flags             <flags>      E..V....... flag set (default a)\n"
                        "     a                            E..V....... bit a\n"),
              std::string::npos)
        << text;
    // For an array the brackets enclose the padded element type and fill the column, so no blank
    // precedes the flag letters.
    EXPECT_NE(text.find("  -ints              [<int>     ]E..V....... (default 1,2,3)\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("  -str               <string>     E..V....... (default \"hello\")\n"),
              std::string::npos);
    EXPECT_NE(text.find("  -ro                <int>        E..V...R... (from 0 to 10) (default 0)\n"),
              std::string::npos);
    EXPECT_NE(text.find("  -dur               <duration>   E..V....... (default 1.5)\n"),
              std::string::npos);
    EXPECT_NE(text.find("  -q                 <rational>   E..V....... (from -1000 to 1000) "
                        "(default 1/2)\n"),
              std::string::npos);
    EXPECT_NE(text.find("  -i64               <int64>      E..V....... (from I64_MIN to I64_MAX) "
                        "(default -5)\n"),
              std::string::npos);
    EXPECT_NE(text.find("  -pix               <pix_fmt>    E..V....... (default yuv420p)\n"),
              std::string::npos);
    EXPECT_NE(text.find("  -bool              <boolean>    E..V....... (default auto)\n"),
              std::string::npos);

    cap.clear();
    // One rejected flag is enough to drop a row: rt is not read-only, yet it goes as well as ro.
    ASSERT_EQ(nx_opt_show2(obj.get(), nullptr, NX_OPT_FLAG_ENCODING_PARAM,
                           NX_OPT_FLAG_READONLY | NX_OPT_FLAG_RUNTIME_PARAM),
              0);
    EXPECT_EQ(cap.text().find("-ro "), std::string::npos);
    EXPECT_EQ(cap.text().find("-rt "), std::string::npos);
    EXPECT_EQ(nx_opt_show2(nullptr, nullptr, 1, 0), -1);
}

TEST(OptString, IsSetToDefault)
{
    auto obj = make_opt_obj(true, true);
    EXPECT_EQ(nx_opt_is_set_to_default_by_name(obj.get(), "str", 0), 1);
    ASSERT_EQ(nx_opt_set(obj.get(), "str", "other", 0), 0);
    EXPECT_EQ(nx_opt_is_set_to_default_by_name(obj.get(), "str", 0), 0);
    // Null differs from the default "hello", so clearing a string is not the same as resetting it.
    ASSERT_EQ(nx_opt_set(obj.get(), "str", nullptr, 0), 0);
    EXPECT_EQ(nx_opt_is_set_to_default_by_name(obj.get(), "str", 0), 0);
    // Rationals compare by value: 2/4 equals the default 1/2.
    ASSERT_EQ(nx_opt_set(obj.get(), "q", "2/4", 0), 0);
    EXPECT_EQ(nx_opt_is_set_to_default_by_name(obj.get(), "q", 0), 1);
    ASSERT_EQ(nx_opt_set(obj.get(), "dict", "k=v:x=z", 0), 0);
    EXPECT_EQ(nx_opt_is_set_to_default_by_name(obj.get(), "dict", 0), 0);
    ASSERT_EQ(nx_opt_set(obj.get(), "ch", "FL+FR", 0), 0);
    EXPECT_EQ(nx_opt_is_set_to_default_by_name(obj.get(), "ch", 0), 1);
    ASSERT_EQ(nx_opt_set(obj.get(), "color", "#FF0000", 0), 0);
    EXPECT_EQ(nx_opt_is_set_to_default_by_name(obj.get(), "color", 0), 1);

    // The field is written directly, which shows that the comparison reads the current value and
    // does not track calls to the setter.
    obj->child->value = 5;
    EXPECT_EQ(nx_opt_is_set_to_default_by_name(obj.get(), "int", NX_OPT_SEARCH_CHILDREN), 0);
    EXPECT_EQ(nx_opt_is_set_to_default_by_name(obj.get(), "int", 0), 1);
    // Errors share the return value with 0 and 1, so the result must not be used as a plain truth
    // value.
    EXPECT_EQ(nx_opt_is_set_to_default_by_name(obj.get(), "nope", 0), NXERROR_OPTION_NOT_FOUND);
    EXPECT_EQ(nx_opt_is_set_to_default_by_name(nullptr, "int", 0), NXERROR(EINVAL));
    EXPECT_EQ(nx_opt_is_set_to_default(obj.get(), nullptr), NXERROR(EINVAL));
}

TEST(OptString, Serialise)
{
    auto obj = make_opt_obj(true, true);
    // The setter takes the value whole, so the colon is ordinary text here; the backslash is added
    // on serialising.
    ASSERT_EQ(nx_opt_set(obj.get(), "str", "a:b", 0), 0);
    char *s = nullptr;
    ASSERT_EQ(nx_opt_serialize(obj.get(), 0, NX_OPT_SERIALIZE_SKIP_DEFAULTS, &s, '=', ':'), 0);
    EXPECT_STREQ(s, "str=a\\:b");
    nx_free(s);

    obj->child->cint = 3;
    ASSERT_EQ(nx_opt_serialize(obj.get(), 0,
                               NX_OPT_SERIALIZE_SKIP_DEFAULTS | NX_OPT_SERIALIZE_SEARCH_CHILDREN,
                               &s, '=', ':'),
              0);
    // The child's pairs come before the parent's.
    EXPECT_STREQ(s, "cint=3:str=a\\:b");
    nx_free(s);

    // Exact flags: only rows whose flags equal the given ones.
    ASSERT_EQ(nx_opt_serialize(obj.get(), NX_OPT_FLAG_ENCODING_PARAM | NX_OPT_FLAG_VIDEO_PARAM |
                                              NX_OPT_FLAG_RUNTIME_PARAM,
                               NX_OPT_SERIALIZE_OPT_FLAGS_EXACT, &s, '=', ':'),
              0);
    // rt still has its default 0 and appears because defaults are not skipped in this call.
    EXPECT_STREQ(s, "rt=0");
    nx_free(s);

    LogCapture cap;
    // Equal separators could not be told apart when read back, and a backslash would clash with
    // the escape character.
    EXPECT_EQ(nx_opt_serialize(obj.get(), 0, 0, &s, ':', ':'), NXERROR(EINVAL));
    EXPECT_EQ(cap.text(), "Invalid separator(s) found.");
    EXPECT_EQ(nx_opt_serialize(obj.get(), 0, 0, &s, '\\', ':'), NXERROR(EINVAL));
    EXPECT_EQ(nx_opt_serialize(obj.get(), 0, 0, &s, 0, ':'), NXERROR(EINVAL));
    EXPECT_EQ(nx_opt_serialize(nullptr, 0, 0, &s, '=', ':'), NXERROR(EINVAL));
}

}  // namespace
