// Every option type through one table: default, set from text, read back,
// default comparison, copy, serialisation and listing.
#include <gtest/gtest.h>

#include <string>

#include "libnxutil/mem.h"
#include "libnxutil/opt.h"
#include "tests/libnxutil/opt_fixture.h"
#include "tests/support/log_capture.h"

namespace {

// One row feeds one run of the parameterised test. The name is both the option looked up and the
// suffix of the gtest name, so it must be unique and made of letters, digits or underscores.
struct TypeCase {
    const char *name;
    const char *default_text; // nx_opt_get right after the defaults
    const char *set_text;     // given to nx_opt_set
    const char *read_text;    // nx_opt_get afterwards
    const char *listing_type; // type column of the listing
};

// read_text differs from set_text where parsing normalises the input: "max" reads back as 10, and
// "1/8" as 0.125000. Each read_text must itself be accepted by nx_opt_set and must differ from the
// default, since the test checks both.
const TypeCase kCases[] = {
    {"flags", "0x00000001", "a+c", "0x00000005", "<flags>"},
    {"int", "3", "max", "10", "<int>"},
    {"i64", "-5", "-9000000000", "-9000000000", "<int64>"},
    {"dbl", "0.250000", "1/8", "0.125000", "<double>"},
    {"flt", "1.500000", "2.25", "2.250000", "<float>"},
    {"str", "hello", "a:b", "a:b", "<string>"},
    {"q", "1/2", "30000/1001", "30000/1001", "<rational>"},
    {"bin", "0AFF", "dEad", "DEAD", "<binary>"},
    {"dict", "k=v:x=y", "a=1", "a=1", "<dictionary>"},
    {"u64", "0", "18446744073709551615", "18446744073709551615", "<uint64>"},
    {"size", "320x240", "hd720", "1280x720", "<image_size>"},
    {"pix", "yuv420p", "rgb24", "rgb24", "<pix_fmt>"},
    {"smp", "s16", "fltp", "fltp", "<sample_fmt>"},
    {"rate", "25/1", "ntsc", "30000/1001", "<video_rate>"},
    {"dur", "1.5", "1:30.5", "1:30.5", "<duration>"},
    {"color", "0xff0000ff", "blue@0x80", "0x0000ff80", "<color>"},
    {"bool", "auto", "YES", "true", "<boolean>"},
    {"ch", "stereo", "5.1", "5.1", "<channel_layout>"},
    {"uint", "7", "4000000000", "4000000000", "<unsigned>"},
    {"ints", "1,2,3", "4,5,", "4,5", "<int>"},
    {"strs", "", "a\\,b,c", "a\\,b,c", "<string>"},
    {"chs", "mono|stereo", "FR+FL|5.1", "2 channels (FR+FL)|5.1", "<channel_layout>"},
};

// A failure becomes text, so it shows up as a mismatch carrying the error code. A null result also
// stays distinct from an empty string, which is the default of "strs".
std::string get_text(void *obj, const char *name)
{
    char *s = nullptr;
    const int ret = nx_opt_get(obj, name, 0, &s);
    if (ret < 0)
        return "<error " + std::to_string(ret) + ">";
    std::string out = s ? s : "<null>";
    nx_free(s);
    return out;
}

// The text is copied into a std::string before nx_free releases the buffer that nx_opt_serialize
// handed over.
std::string serialize(void *obj, int flags = 0)
{
    char *s = nullptr;
    const int ret = nx_opt_serialize(obj, 0, flags, &s, '=', ':');
    if (ret < 0)
        return "<error>";
    std::string out = s;
    nx_free(s);
    return out;
}

class OptTypes : public ::testing::TestWithParam<TypeCase> {};

TEST_P(OptTypes, SetReadCopySerialiseAndList)
{
    const TypeCase &c = GetParam();
    auto obj = make_opt_obj();
    const NXOption *o = nx_opt_find(obj.get(), c.name, nullptr, 0, 0);
    ASSERT_NE(o, nullptr);

    EXPECT_EQ(get_text(obj.get(), c.name), c.default_text);
    EXPECT_EQ(nx_opt_is_set_to_default(obj.get(), o), 1);

    ASSERT_EQ(nx_opt_set(obj.get(), c.name, c.set_text, 0), 0);
    EXPECT_EQ(get_text(obj.get(), c.name), c.read_text);
    EXPECT_EQ(nx_opt_is_set_to_default(obj.get(), o), 0);

    // The text read back sets the same value again.
    auto again = make_opt_obj();
    ASSERT_EQ(nx_opt_set(again.get(), c.name, c.read_text, 0), 0);
    EXPECT_EQ(get_text(again.get(), c.name), c.read_text);

    // A copy that skipped this option could not pass on defaults alone, because read_text is never
    // the default.
    auto copy = make_opt_obj(false);
    ASSERT_EQ(nx_opt_copy(copy.get(), obj.get()), 0);
    EXPECT_EQ(get_text(copy.get(), c.name), c.read_text);

    // Only this option differs from its default.
    char *escaped = nullptr;
    ASSERT_EQ(nx_opt_serialize(obj.get(), 0, NX_OPT_SERIALIZE_SKIP_DEFAULTS, &escaped, '=', ':'),
              0);
    // Separators inside the value must come out escaped: str set to a:b is expected as str=a\:b,
    // and dict as dict=a\=1. The whole string is compared, so a second option that differed from
    // its default would fail too.
    std::string expect_pair = std::string(c.name) + "=";
    for (const char *p = c.read_text; *p; p++) {
        if (*p == ':' || *p == '=' || *p == '\\')
            expect_pair += '\\';
        expect_pair += *p;
    }
    EXPECT_EQ(std::string(escaped), expect_pair);
    nx_free(escaped);

    LogCapture cap;
    ASSERT_EQ(nx_opt_show2(obj.get(), nullptr, NX_OPT_FLAG_ENCODING_PARAM, 0), 0);
    const std::string listing = cap.text();
    const std::string head = std::string("  -") + c.name;
    // The trailing space keeps "  -int" from matching the "ints" line.
    const size_t at = listing.find(head + " ");
    ASSERT_NE(at, std::string::npos) << listing;
    // Cutting out one line stops another option's type column from satisfying the check. On a last
    // line without a newline, find gives npos and substr takes the rest.
    const std::string line = listing.substr(at, listing.find('\n', at) - at);
    EXPECT_NE(line.find(c.listing_type), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(AllTypes, OptTypes, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TypeCase> &info) {
                             return std::string(info.param.name);
                         });

TEST(OptTypesAll, DefaultsHoldForEveryRowAndSerialiseInTableOrder)
{
    auto obj = make_opt_obj();
    // Passing null starts the walk, and the option just returned moves it on until null comes
    // back.
    for (const NXOption *o = nx_opt_next(obj.get(), nullptr); o; o = nx_opt_next(obj.get(), o)) {
        if (o->flags & NX_OPT_FLAG_READONLY)
            continue;
        EXPECT_EQ(nx_opt_is_set_to_default(obj.get(), o), 1) << o->name;
    }
    EXPECT_EQ(serialize(obj.get(), NX_OPT_SERIALIZE_SKIP_DEFAULTS), "");
    const std::string all = serialize(obj.get());
    // rfind with position 0 can only match at the start, so this checks a prefix. It includes
    // "count", which has no row in kCases.
    EXPECT_EQ(all.rfind("flags=0x00000001:int=3:count=1:i64=-5:dbl=0.250000:", 0), 0u) << all;
}

}  // namespace
