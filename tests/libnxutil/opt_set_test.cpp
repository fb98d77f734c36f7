// Setting options: the number store and its range checks, flags tokens,
// typed setters, formats, arrays, defaults and the runtime rule.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "libnxutil/opt.h"
#include "tests/libnxutil/opt_fixture.h"
#include "tests/support/log_capture.h"

namespace {

// One text for the option "int", whose range is 0 to 10 and whose default is 3.
struct IntCase {
    const char *text;
    int ret;
    int value;        // expected field afterwards
    const char *msg;  // expected message, or null for none
};

TEST(OptSet, IntFromTextWithRangeChecks)
{
    // The words max, min and default come from the option's own table row. The range is checked
    // before rounding: -0.5 is refused although it would round to 0, which is allowed. The failing
    // rows expect 3 because a refused value must leave the default in place.
    const IntCase cases[] = {
        {"max", 0, 10, nullptr},
        {"min", 0, 0, nullptr},
        {"default", 0, 3, nullptr},
        {"5.6", 0, 6, nullptr},
        {"2.5", 0, 2, nullptr},  // halfway rounds to even
        {"11", NXERROR(ERANGE), 3,
         "Value 11.000000 for parameter 'int' out of range [0 - 10]\n"},
        {"-0.5", NXERROR(ERANGE), 3,
         "Value -0.500000 for parameter 'int' out of range [0 - 10]\n"},
        {"1+", NXERROR(EINVAL), 3, "Unable to parse \"int\" option value \"1+\"\n"},
    };
    for (const IntCase &c : cases) {
        // A fresh object per row keeps an accepted value from leaking into the next expectation.
        auto obj = make_opt_obj();
        LogCapture cap;
        EXPECT_EQ(nx_opt_set(obj.get(), "int", c.text, 0), c.ret) << c.text;
        EXPECT_EQ(obj->i, c.value) << c.text;
        if (c.msg)
            EXPECT_TRUE(cap.contains(c.msg)) << c.text << ": " << cap.text();
        else
            EXPECT_EQ(cap.text(), "") << c.text;
    }
}

TEST(OptSet, FlagsTokens)
{
    // One object serves all steps, so the order of the rows is part of the test; it starts from
    // the default value 1.
    auto obj = make_opt_obj();
    struct Step {
        const char *text;
        int ret;
        uint32_t value;
    };
    // A leading sign changes the current bits, and a text without one replaces them. From 1,
    // "+0x4" gives 5, "-0x1" gives 4 and "0x2" gives 2; later "+c-a" turns 3 into 7 and then 6.
    // Tokens are stored one at a time, which is why "a+nope" fails but leaves 1 behind, while
    // "1.5" fails on its first token and changes nothing.
    const Step steps[] = {
        {"+0x4", 0, 0x5}, {"-0x1", 0, 0x4}, {"0x2", 0, 0x2}, {"a+b", 0, 0x3},
        {"+c-a", 0, 0x6}, {"-1", 0, 0x6},   {"+a", 0, 0x7},  {"-1", 0, 0x6},
        {"all", 0, 0xFFFFFFFF}, {"none", 0, 0}, {"+a+b-a", 0, 0x2},
        {"1.5", NXERROR(ERANGE), 0x2}, {"a+nope", NXERROR(EINVAL), 0x1},
    };
    for (const Step &s : steps) {
        EXPECT_EQ(nx_opt_set(obj.get(), "flags", s.text, 0), s.ret) << s.text;
        EXPECT_EQ(obj->flags, s.value) << s.text;
    }
    LogCapture cap;
    EXPECT_EQ(nx_opt_set(obj.get(), "flags", "1.5", 0), NXERROR(ERANGE));
    EXPECT_TRUE(cap.contains(
        "Value 1.500000 for parameter 'flags' is not a valid set of 32bit integer flags\n"));
    // This is 2 to the power 32, one more than 32 bits can hold.
    EXPECT_EQ(nx_opt_set(obj.get(), "flags", "4294967296", 0), NXERROR(ERANGE));
    // The last table row left the value at 1 and the two failures since then didn't touch it, so a
    // is set and b isn't.
    EXPECT_EQ(nx_opt_flag_is_set(obj.get(), "flags", "a"), 1);
    EXPECT_EQ(nx_opt_flag_is_set(obj.get(), "flags", "b"), 0);
    // The answer for an unknown constant, or for an option without a unit, is a plain 0 and not an
    // error.
    EXPECT_EQ(nx_opt_flag_is_set(obj.get(), "flags", "nope"), 0);
    EXPECT_EQ(nx_opt_flag_is_set(obj.get(), "int", "a"), 0);
}

TEST(OptSet, RationalForms)
{
    auto obj = make_opt_obj();
    // Slash and colon both separate the parts, as the later form with a leading blank shows; a
    // decimal text is turned into a fraction, so 0.5 is stored as 1/2.
    ASSERT_EQ(nx_opt_set(obj.get(), "q", "30000/1001", 0), 0);
    EXPECT_EQ(obj->q.num, 30000);
    EXPECT_EQ(obj->q.den, 1001);
    ASSERT_EQ(nx_opt_set(obj.get(), "q", "0.5", 0), 0);
    EXPECT_EQ(obj->q.num, 1);
    EXPECT_EQ(obj->q.den, 2);
    ASSERT_EQ(nx_opt_set(obj.get(), "q", " -3:4", 0), 0);
    EXPECT_EQ(obj->q.num, -3);
    EXPECT_EQ(obj->q.den, 4);
    // A negative denominator is still checked the right way round.
    EXPECT_EQ(nx_opt_set(obj.get(), "q", "5000/-1", 0), NXERROR(ERANGE));
    EXPECT_EQ(obj->q.num, -3);
    // The sign is moved to the numerator, so 1/-2 is stored as -1/2.
    ASSERT_EQ(nx_opt_set_q(obj.get(), "q", NXRational{1, -2}, 0), 0);
    EXPECT_EQ(obj->q.num, -1);
    EXPECT_EQ(obj->q.den, 2);

    LogCapture cap;
    // A zero denominator evaluates to infinity and fails the range check. Two messages follow, one
    // from that check and one naming the text, and the old value stays.
    EXPECT_LT(nx_opt_set(obj.get(), "q", "1:0", 0), 0);
    EXPECT_TRUE(cap.contains("Value inf for parameter 'q' out of range [-1000 - 1000]\n"))
        << cap.text();
    EXPECT_TRUE(cap.contains("Unable to parse \"q\" option value \"1:0\"\n")) << cap.text();
    EXPECT_EQ(obj->q.num, -1);
}

TEST(OptSet, Uint64AndInt64Extremes)
{
    auto obj = make_opt_obj();
    // A double carries 53 bits and can't hold this number exactly, so a plain detour through
    // double would lose the last digits.
    ASSERT_EQ(nx_opt_set(obj.get(), "u64", "18446744073709551615", 0), 0);
    EXPECT_EQ(obj->u64, UINT64_MAX);
    // 2 to the power 63 times 1.5 is beyond the signed range but exact in a double, so an
    // expression must reach the upper half of the unsigned range too.
    ASSERT_EQ(nx_opt_set(obj.get(), "u64", "9223372036854775808*1.5", 0), 0);
    EXPECT_EQ(obj->u64, UINT64_C(13835058055282163712));
    // The limit in the table is a double that has rounded up to 2 to the power 63, one past
    // INT64_MAX, so the result has to be clamped instead of converted directly.
    ASSERT_EQ(nx_opt_set(obj.get(), "i64", "max", 0), 0);
    EXPECT_EQ(obj->i64, INT64_MAX);
    ASSERT_EQ(nx_opt_set_int(obj.get(), "i64", INT64_MIN, 0), 0);
    EXPECT_EQ(obj->i64, INT64_MIN);
    ASSERT_EQ(nx_opt_set(obj.get(), "uint", "max", 0), 0);
    EXPECT_EQ(obj->u, UINT32_MAX);
    // Negative input is refused and must not wrap round to a large unsigned value.
    EXPECT_EQ(nx_opt_set(obj.get(), "uint", "-1", 0), NXERROR(ERANGE));
}

TEST(OptSet, NotANumberIsOutOfRange)
{
    auto obj = make_opt_obj();
    // Comparisons with NaN are false, so a test for "below minimum or above maximum" alone would
    // let it through. Both the double and the integer field must refuse it and keep their
    // defaults.
    EXPECT_EQ(nx_opt_set_double(obj.get(), "dbl", NAN, 0), NXERROR(ERANGE));
    EXPECT_EQ(obj->d, 0.25);
    EXPECT_EQ(nx_opt_set_double(obj.get(), "int", NAN, 0), NXERROR(ERANGE));
    EXPECT_EQ(obj->i, 3);
}

TEST(OptSet, BooleanWords)
{
    struct Case {
        const char *text;
        int ret;
        int value;
    };
    // The yes and no words ignore case, but "auto" is matched exactly, so "AUTO" fails. Numbers
    // must lie between -1 and 1 and be used up completely, which rules out "2" and "1x". Failing
    // rows expect -1, the default.
    const Case cases[] = {
        {"YES", 0, 1}, {"off", 0, 0}, {"Enabled", 0, 1}, {"auto", 0, -1}, {"0", 0, 0},
        {"1", 0, 1},   {"AUTO", NXERROR(EINVAL), -1}, {"2", NXERROR(EINVAL), -1},
        {"1x", NXERROR(EINVAL), -1}, {"", NXERROR(EINVAL), -1},
    };
    for (const Case &c : cases) {
        auto obj = make_opt_obj();
        LogCapture cap;
        EXPECT_EQ(nx_opt_set(obj.get(), "bool", c.text, 0), c.ret) << c.text;
        EXPECT_EQ(obj->boolean, c.value) << c.text;
        if (c.ret) {
            EXPECT_EQ(cap.text(), "Unable to parse \"bool\" option value \"" + std::string(c.text) +
                                      "\" as boolean\n");
        }
    }
}

TEST(OptSet, BinaryHex)
{
    auto obj = make_opt_obj();
    // Two digits of either case make one byte, so four digits give two bytes.
    ASSERT_EQ(nx_opt_set(obj.get(), "bin", "0aFF", 0), 0);
    ASSERT_EQ(obj->bin_size, 2);
    EXPECT_EQ(obj->bin[0], 0x0A);
    EXPECT_EQ(obj->bin[1], 0xFF);
    // An odd number of digits can't be split into bytes, and z isn't a hex digit. After these
    // failures the bytes stored before are gone, unlike a refused number, which keeps the old
    // value.
    EXPECT_EQ(nx_opt_set(obj.get(), "bin", "0a0", 0), NXERROR(EINVAL));
    EXPECT_EQ(nx_opt_set(obj.get(), "bin", "zz", 0), NXERROR(EINVAL));
    EXPECT_EQ(obj->bin, nullptr);
    ASSERT_EQ(nx_opt_set(obj.get(), "bin", "", 0), 0);
    EXPECT_EQ(obj->bin, nullptr);
    EXPECT_EQ(obj->bin_size, 0);

    const uint8_t bytes[] = {1, 2, 3};
    ASSERT_EQ(nx_opt_set_bin(obj.get(), "bin", bytes, 3, 0), 0);
    ASSERT_EQ(obj->bin_size, 3);
    EXPECT_EQ(memcmp(obj->bin, bytes, 3), 0);
    // A negative length is refused before any byte could be copied, while null with length 0 is a
    // valid way to clear the value.
    EXPECT_EQ(nx_opt_set_bin(obj.get(), "bin", bytes, -1, 0), NXERROR(EINVAL));
    ASSERT_EQ(nx_opt_set_bin(obj.get(), "bin", nullptr, 0, 0), 0);
    EXPECT_EQ(obj->bin, nullptr);
    EXPECT_EQ(obj->bin_size, 0);
}

TEST(OptSet, FormatsFromTextAndTyped)
{
    auto obj = make_opt_obj();
    // A range of 0..0 admits every format from text...
    ASSERT_EQ(nx_opt_set(obj.get(), "pix0", "none", 0), 0);
    // "none" is stored as -1, which lies outside the 0..0 range, so the text path clearly doesn't
    // apply that range literally.
    EXPECT_EQ(obj->pix0, -1);
    ASSERT_EQ(nx_opt_set(obj.get(), "pix0", "266", 0), 0);
    EXPECT_EQ(obj->pix0, 266);
    ASSERT_EQ(nx_opt_set(obj.get(), "pix0", "0x2", 0), 0);
    EXPECT_EQ(obj->pix0, 2);
    // ...but the typed setter only the literal range.
    EXPECT_EQ(nx_opt_set_pixel_fmt(obj.get(), "pix0", NX_PIX_FMT_RGB24, 0), NXERROR(ERANGE));
    // Zero is the one value the literal range allows.
    EXPECT_EQ(nx_opt_set_pixel_fmt(obj.get(), "pix0", NX_PIX_FMT_YUV420P, 0), 0);
    EXPECT_EQ(obj->pix0, 0);

    LogCapture cap;
    // 266 was accepted above and 267 is not, although the table allows this option up to INT_MAX;
    // the limit comes from the formats known to the library.
    EXPECT_EQ(nx_opt_set(obj.get(), "pix", "267", 0), NXERROR(EINVAL));
    EXPECT_EQ(nx_opt_set(obj.get(), "pix", "nosuch", 0), NXERROR(EINVAL));
    EXPECT_TRUE(
        cap.contains("Unable to parse \"pix\" option value \"nosuch\" as pixel format\n"));
    // The option's own maximum is INT_MAX here as well, yet the message gives 11, the last known
    // sample format, as the upper end.
    EXPECT_EQ(nx_opt_set_sample_fmt(obj.get(), "smp", static_cast<NXSampleFormat>(12), 0),
              NXERROR(ERANGE));
    EXPECT_TRUE(cap.contains("Value 12 for parameter 'smp' out of sample format range [-1 - 11]\n"))
        << cap.text();
    ASSERT_EQ(nx_opt_set(obj.get(), "smp", "s32p", 0), 0);
    EXPECT_EQ(obj->smp, NX_SAMPLE_FMT_S32P);
    // Format names are case sensitive: "s32p" works in small letters and "S16" isn't recognised.
    EXPECT_EQ(nx_opt_set(obj.get(), "smp", "S16", 0), NXERROR(EINVAL));
}

TEST(OptSet, TypedSettersCheckTheType)
{
    auto obj = make_opt_obj();
    LogCapture cap;
    // The message names both types, the option's and the one the setter stands for. For an array
    // option the element type appears in square brackets, as in the next case.
    EXPECT_EQ(nx_opt_set_image_size(obj.get(), "int", 1, 2, 0), NXERROR(EINVAL));
    EXPECT_EQ(cap.text(), "Tried to set option 'int' of type <int> from value of type "
                          "<image_size>, this is not supported\n");
    cap.clear();
    EXPECT_EQ(nx_opt_set_video_rate(obj.get(), "ints", NXRational{25, 1}, 0), NXERROR(EINVAL));
    EXPECT_EQ(cap.text(), "Tried to set option 'ints' of type [<int>] from value of type "
                          "<video_rate>, this is not supported\n");
    cap.clear();
    // Here the type fits, so the failure is about the value and has a different message.
    EXPECT_EQ(nx_opt_set_image_size(obj.get(), "size", -1, 2, 0), NXERROR(EINVAL));
    EXPECT_EQ(cap.text(), "Invalid negative size value -1x2 for size 'size'\n");
    ASSERT_EQ(nx_opt_set_image_size(obj.get(), "size", 64, 48, 0), 0);
    EXPECT_EQ(obj->w, 64);
    EXPECT_EQ(obj->h, 48);
    ASSERT_EQ(nx_opt_set_video_rate(obj.get(), "rate", NXRational{24000, 1001}, 0), 0);
    EXPECT_EQ(obj->rate.num, 24000);
    EXPECT_EQ(obj->rate.den, 1001);

    // Numeric setters refuse arrays and non-numeric types.
    EXPECT_EQ(nx_opt_set_int(obj.get(), "ints", 1, 0), NXERROR(EINVAL));
    // The exact error code is left open; what counts is that the call fails and the string
    // survives.
    EXPECT_LT(nx_opt_set_int(obj.get(), "str", 1, 0), 0);
    EXPECT_STREQ(obj->str, "hello");
    // The numeric setters convert to the field's own type: an int goes into a double, and below
    // 0.75 goes into a rational as 3/4.
    ASSERT_EQ(nx_opt_set_int(obj.get(), "dbl", 7, 0), 0);
    EXPECT_EQ(obj->d, 7.0);
    ASSERT_EQ(nx_opt_set_double(obj.get(), "q", 0.75, 0), 0);
    EXPECT_EQ(obj->q.num, 3);
    EXPECT_EQ(obj->q.den, 4);

    NXDictionary *d = nullptr;
    nx_dict_set(&d, "z", "1", 0);
    // The source is freed before the field is examined, so the option must own a copy. A count of
    // 1 also shows that the two default entries were replaced and not merged.
    ASSERT_EQ(nx_opt_set_dict_val(obj.get(), "dict", d, 0), 0);
    nx_dict_free(&d);
    EXPECT_EQ(nx_dict_count(obj->dict), 1);

    NXChannelLayout layout = {};
    // Naming the right channel first gives a custom order with an allocated map, so releasing the
    // source before the checks tests that the setter copied it.
    ASSERT_EQ(nx_channel_layout_from_string(&layout, "FR+FL"), 0);
    ASSERT_EQ(nx_opt_set_chlayout(obj.get(), "ch", &layout, 0), 0);
    nx_channel_layout_uninit(&layout);
    EXPECT_EQ(obj->ch.nb_channels, 2);
    EXPECT_EQ(obj->ch.order, NX_CHANNEL_ORDER_CUSTOM);
}

TEST(OptSet, TextErrorsOfTypedValues)
{
    struct Case {
        const char *name;
        const char *text;
        const char *msg;
    };
    // The first rows fail while parsing, but "-1" for dur parses and fails its range. That message
    // is in seconds although the field holds microseconds: the limit of about 9.22337e+18 is
    // printed as 9.22337e+12.
    const Case cases[] = {
        {"size", "640x480foo", "Unable to parse \"size\" option value \"640x480foo\" as image size\n"},
        {"rate", "-25", "Unable to parse \"rate\" option value \"-25\" as video rate\n"},
        {"dur", "90:00", "Unable to parse \"dur\" option value \"90:00\" as duration\n"},
        {"dur", "-1", "Value -1.000000 for parameter 'dur' out of range [0 - 9.22337e+12]\n"},
        {"color", "nosuchcolour", "Unable to parse \"color\" option value \"nosuchcolour\" as color\n"},
        {"ch", "nosuch", "Unable to parse \"ch\" option value \"nosuch\" as channel layout\n"},
    };
    for (const Case &c : cases) {
        auto obj = make_opt_obj();
        auto before = make_opt_obj();
        LogCapture cap;
        EXPECT_LT(nx_opt_set(obj.get(), c.name, c.text, 0), 0) << c.name << " " << c.text;
        EXPECT_TRUE(cap.contains(c.msg)) << cap.text();
        // Only a channel layout that does not parse is left empty.
        if (std::string(c.name) == "ch")
            EXPECT_EQ(nx_opt_is_set_to_default_by_name(obj.get(), c.name, 0), 0);
        else
            EXPECT_EQ(nx_opt_is_set_to_default_by_name(obj.get(), c.name, 0), 1) << c.name;
    }
}

// Null is not a request for the default. size becomes 0 and not 320, pix becomes -1 and not 0, and
// dur becomes 0 and not 1500000; color keeps its red byte.
TEST(OptSet, NullTextResetsWhereDefined)
{
    auto obj = make_opt_obj();
    EXPECT_EQ(nx_opt_set(obj.get(), "str", nullptr, 0), 0);
    EXPECT_EQ(obj->str, nullptr);
    EXPECT_EQ(nx_opt_set(obj.get(), "size", nullptr, 0), 0);
    EXPECT_EQ(obj->w, 0);
    EXPECT_EQ(nx_opt_set(obj.get(), "pix", nullptr, 0), 0);
    EXPECT_EQ(obj->pix, -1);
    EXPECT_EQ(nx_opt_set(obj.get(), "dur", nullptr, 0), 0);
    EXPECT_EQ(obj->dur, 0);
    EXPECT_EQ(nx_opt_set(obj.get(), "color", nullptr, 0), 0);
    EXPECT_EQ(obj->color[0], 0xff);
    // A number has no empty value, so null is an error for this type, while an array simply
    // becomes empty.
    EXPECT_EQ(nx_opt_set(obj.get(), "int", nullptr, 0), NXERROR(EINVAL));
    EXPECT_EQ(nx_opt_set(obj.get(), "ints", nullptr, 0), 0);
    EXPECT_EQ(obj->nb_ints, 0u);
}

TEST(OptSet, NotFoundReadOnlyDeprecatedAndRuntime)
{
    auto obj = make_opt_obj();
    LogCapture cap;
    EXPECT_EQ(nx_opt_set(obj.get(), "nope", "1", 0), NXERROR_OPTION_NOT_FOUND);
    // An unknown name and a read-only option are reported through the return value alone, as the
    // empty log confirms.
    EXPECT_EQ(nx_opt_set(obj.get(), "ro", "1", 0), NXERROR(EINVAL));
    EXPECT_EQ(obj->ro, 0);
    EXPECT_EQ(cap.text(), "");

    ASSERT_EQ(nx_opt_set(obj.get(), "dep", "2", 0), 0);
    EXPECT_EQ(obj->dep, 2);
    // Deprecation is just a warning; the value has already been stored.
    EXPECT_EQ(cap.text(), "The \"dep\" option is deprecated: use int instead\n");

    cap.clear();
    // From now on just options flagged as runtime parameters may change. "rt" carries that flag
    // and "int" doesn't.
    obj->state = 1;  // initialised
    EXPECT_EQ(nx_opt_set(obj.get(), "int", "2", 0), NXERROR(EINVAL));
    EXPECT_EQ(cap.text(), "Option 'int' is not a runtime option and so cannot be set after "
                          "the object has been initialized\n");
    EXPECT_EQ(nx_opt_set(obj.get(), "rt", "2", 0), 0);
    EXPECT_EQ(obj->rt, 2);

    // A child without a state word follows its parent's.
    auto parent = make_opt_obj(true, true);
    parent->state = 1;
    // "cint" exists in the child table alone, so the search has to descend to it. The child class
    // declares no state word, hence the refusal must come from the parent's state.
    EXPECT_EQ(nx_opt_set(parent.get(), "cint", "2", NX_OPT_SEARCH_CHILDREN), NXERROR(EINVAL));
    EXPECT_EQ(parent->child->cint, 0);
}

TEST(OptSet, ConstantsOfChildClassesForChildConstsOptions)
{
    auto obj = make_opt_obj(true, true);
    // "high" is defined by the child class in the unit "prof". It is found because the option
    // carries NX_OPT_FLAG_CHILD_CONSTS; "flags" lacks that flag and has another unit, so the same
    // word fails there.
    ASSERT_EQ(nx_opt_set(obj.get(), "prof", "high", 0), 0);
    EXPECT_EQ(obj->prof, 100);
    EXPECT_LT(nx_opt_set(obj.get(), "flags", "high", 0), 0);
}

TEST(OptSet, ArraysFromText)
{
    auto obj = make_opt_obj();
    LogCapture cap;
    // The escaped comma doesn't separate, which leaves the second element as "2,3", and that is no
    // number. The failure must keep the three default elements.
    EXPECT_LT(nx_opt_set(obj.get(), "ints", "1,2\\,3", 0), 0);
    EXPECT_EQ(obj->nb_ints, 3u);  // unchanged

    ASSERT_EQ(nx_opt_set(obj.get(), "strs", "a\\,b,c", 0), 0);
    ASSERT_EQ(obj->nb_strs, 2u);
    EXPECT_STREQ(obj->strs[0], "a,b");
    EXPECT_STREQ(obj->strs[1], "c");
    // An empty element before the first separator counts, and a lone backslash at the end is kept
    // as a character.
    ASSERT_EQ(nx_opt_set(obj.get(), "strs", ",x\\", 0), 0);
    ASSERT_EQ(obj->nb_strs, 2u);
    EXPECT_STREQ(obj->strs[0], "");
    EXPECT_STREQ(obj->strs[1], "x\\");

    // A separator at the very end adds no third element.
    ASSERT_EQ(nx_opt_set(obj.get(), "ints", "1,2,", 0), 0);
    EXPECT_EQ(obj->nb_ints, 2u);
    // 101 is above the per-element limit of 100. The new array is dropped as a whole and the
    // previous two elements stay.
    EXPECT_EQ(nx_opt_set(obj.get(), "ints", "1,101", 0), NXERROR(ERANGE));
    EXPECT_EQ(obj->nb_ints, 2u);
    ASSERT_EQ(nx_opt_set(obj.get(), "ints", "", 0), 0);
    EXPECT_EQ(obj->nb_ints, 0u);
    EXPECT_EQ(obj->ints, nullptr);

    ASSERT_EQ(nx_opt_set(obj.get(), "max2", "1,2", 0), 0);
    cap.clear();
    // Too many elements leave the old array as it was.
    EXPECT_EQ(nx_opt_set(obj.get(), "max2", "1,2,3", 0), NXERROR(EINVAL));
    EXPECT_EQ(cap.text(), "Cannot assign more than 2 elements to array option max2\n");
    ASSERT_EQ(obj->nb_max2, 2u);
    EXPECT_EQ(obj->max2[1], 2);

    ASSERT_EQ(nx_opt_set(obj.get(), "min2", "1,2", 0), 0);
    cap.clear();
    EXPECT_EQ(nx_opt_set(obj.get(), "min2", "1", 0), NXERROR(EINVAL));
    EXPECT_EQ(cap.text(), "Cannot assign fewer than 2 elements to array option min2\n");
    // Too few elements behave differently from too many: the array ends up empty and the earlier
    // two values are gone.
    EXPECT_EQ(obj->nb_min2, 0u);
    EXPECT_EQ(obj->min2, nullptr);
}

// Copies the array into a vector so a whole result can be compared at once; an empty array with a
// null pointer gives an empty vector.
std::vector<int> ints_of(const OptObj &o)
{
    return std::vector<int>(o.ints, o.ints + o.nb_ints);
}

TEST(OptSet, SetArrayInsertReplaceDelete)
{
    const int vals[] = {7, 8};
    {
        auto obj = make_opt_obj();
        ASSERT_EQ(nx_opt_set(obj.get(), "ints", "10,20,30", 0), 0);
        // Without the replace flag the two values are inserted at index 1, and 20 and 30 move up.
        ASSERT_EQ(nx_opt_set_array(obj.get(), "ints", 0, 1, 2, NX_OPT_TYPE_INT, vals), 0);
        EXPECT_EQ(ints_of(*obj), (std::vector<int>{10, 7, 8, 20, 30}));
    }
    {
        auto obj = make_opt_obj();
        ASSERT_EQ(nx_opt_set(obj.get(), "ints", "10,20,30", 0), 0);
        // With the flag they overwrite indexes 1 and 2, so the length stays 3.
        ASSERT_EQ(nx_opt_set_array(obj.get(), "ints", NX_OPT_ARRAY_REPLACE, 1, 2,
                                   NX_OPT_TYPE_INT, vals),
                  0);
        EXPECT_EQ(ints_of(*obj), (std::vector<int>{10, 7, 8}));
        // Replacing may run past the end: index 2 is overwritten and the second value is appended,
        // giving four elements.
        ASSERT_EQ(nx_opt_set_array(obj.get(), "ints", NX_OPT_ARRAY_REPLACE, 2, 2,
                                   NX_OPT_TYPE_INT, vals),
                  0);
        EXPECT_EQ(ints_of(*obj), (std::vector<int>{10, 7, 7, 8}));
    }
    {
        auto obj = make_opt_obj();
        ASSERT_EQ(nx_opt_set(obj.get(), "ints", "10,20,30", 0), 0);
        // A null value pointer means delete. Removing two from index 0 leaves 30, and the same
        // call again fails because just one element is left.
        ASSERT_EQ(nx_opt_set_array(obj.get(), "ints", 0, 0, 2, NX_OPT_TYPE_INT, nullptr), 0);
        EXPECT_EQ(ints_of(*obj), (std::vector<int>{30}));
        EXPECT_EQ(nx_opt_set_array(obj.get(), "ints", 0, 0, 2, NX_OPT_TYPE_INT, nullptr),
                  NXERROR(EINVAL));
        // Removing the last element also releases the storage, so an empty array is a null pointer
        // with count 0.
        ASSERT_EQ(nx_opt_set_array(obj.get(), "ints", 0, 0, 1, NX_OPT_TYPE_INT, nullptr), 0);
        EXPECT_EQ(obj->ints, nullptr);
        EXPECT_EQ(obj->nb_ints, 0u);
    }
    {
        auto obj = make_opt_obj();
        LogCapture cap;
        const int bad[] = {5, 500};
        // 5 alone would be valid, but the bad second value rejects the whole call. The message
        // gives the index within the values passed, and the defaults 1, 2, 3 remain.
        EXPECT_EQ(nx_opt_set_array(obj.get(), "ints", 0, 0, 2, NX_OPT_TYPE_INT, bad),
                  NXERROR(ERANGE));
        EXPECT_EQ(cap.text(), "Cannot set array element 1 for parameter 'ints': value "
                              "500.000000 out of range [0 - 100]\n");
        EXPECT_EQ(ints_of(*obj), (std::vector<int>{1, 2, 3}));
        // Other value types go through the number store or the text parser.
        const double dv[] = {2.5};
        // Index 3 equals the current count, which means append; 2.5 rounds to 2 on its way into
        // the int array.
        ASSERT_EQ(nx_opt_set_array(obj.get(), "ints", 0, 3, 1, NX_OPT_TYPE_DOUBLE, dv), 0);
        const char *texts[] = {"max"};
        // The word is resolved against the array's own limit of 100 and inserted at the front,
        // giving 100, 1, 2, 3, 2.
        ASSERT_EQ(nx_opt_set_array(obj.get(), "ints", 0, 0, 1, NX_OPT_TYPE_STRING, texts), 0);
        EXPECT_EQ(ints_of(*obj), (std::vector<int>{100, 1, 2, 3, 2}));
        EXPECT_EQ(nx_opt_set_array(obj.get(), "ints", 0, 0, 1, NX_OPT_TYPE_BOOL, vals),
                  NXERROR(ENOSYS));
        // With five elements 5 would be the last valid insert position, so 6 is refused.
        EXPECT_EQ(nx_opt_set_array(obj.get(), "ints", 0, 6, 1, NX_OPT_TYPE_INT, vals),
                  NXERROR(EINVAL));
        EXPECT_EQ(nx_opt_set_array(obj.get(), "int", 0, 0, 1, NX_OPT_TYPE_INT, vals),
                  NXERROR(EINVAL));
        // Adding this count to the five stored would wrap in 32 bits, so it must be refused before
        // a size is worked out or a value read.
        EXPECT_EQ(nx_opt_set_array(obj.get(), "ints", 0, 0, UINT_MAX, NX_OPT_TYPE_INT, vals),
                  NXERROR(EINVAL));
        // vals has two entries, so the limit of max2 must be applied before the three requested
        // are read.
        EXPECT_EQ(nx_opt_set_array(obj.get(), "max2", 0, 0, 3, NX_OPT_TYPE_INT, vals),
                  NXERROR(EINVAL));
    }
    {
        // Strings are copied in and owned by the array.
        auto obj = make_opt_obj();
        const char *words[] = {"x", "y"};
        ASSERT_EQ(nx_opt_set_array(obj.get(), "strs", 0, 0, 2, NX_OPT_TYPE_STRING, words), 0);
        // Replacing one entry puts "x" where "y" was; the different address below shows that the
        // array holds its own copy.
        ASSERT_EQ(nx_opt_set_array(obj.get(), "strs", NX_OPT_ARRAY_REPLACE, 1, 1,
                                   NX_OPT_TYPE_STRING, words),
                  0);
        ASSERT_EQ(obj->nb_strs, 2u);
        EXPECT_STREQ(obj->strs[1], "x");
        EXPECT_NE(obj->strs[1], words[0]);
        ASSERT_EQ(nx_opt_set_array(obj.get(), "strs", 0, 1, 1, NX_OPT_TYPE_STRING, nullptr), 0);
        ASSERT_EQ(obj->nb_strs, 1u);
        EXPECT_STREQ(obj->strs[0], "x");
    }
}

TEST(OptSet, DefaultsRespectMaskAndReadOnly)
{
    auto obj = make_opt_obj(false);
    // Both fields get values that differ from their defaults, so it shows which of the calls below
    // writes them.
    obj->ro = 7;
    obj->i = 9;
    // The first argument is the mask and the second the flags wanted under it, so just runtime
    // options are reset and i keeps its 9.
    nx_opt_set_defaults2(obj.get(), NX_OPT_FLAG_RUNTIME_PARAM, NX_OPT_FLAG_RUNTIME_PARAM);
    EXPECT_EQ(obj->i, 9);  // not a runtime option
    nx_opt_set_defaults(obj.get());
    // A read-only option is passed over when defaults are applied, unlike i, which goes back to 3.
    EXPECT_EQ(obj->ro, 7);
    EXPECT_EQ(obj->i, 3);
    EXPECT_STREQ(obj->str, "hello");
    EXPECT_EQ(obj->q.num, 1);
    EXPECT_EQ(obj->q.den, 2);
    EXPECT_EQ(obj->w, 320);
    EXPECT_EQ(obj->rate.num, 25);
    EXPECT_EQ(obj->nb_ints, 3u);
    // The default "mono|stereo" is split at its own separator into two layouts.
    EXPECT_EQ(obj->nb_chs, 2u);
    // Applying them again releases what the first pass allocated.
    nx_opt_set_defaults(obj.get());
    EXPECT_EQ(obj->nb_ints, 3u);
}

TEST(OptSet, EvalWithoutStoring)
{
    auto obj = make_opt_obj();
    const NXOption *i = nx_opt_find(obj.get(), "int", nullptr, 0, 0);
    const NXOption *fl = nx_opt_find(obj.get(), "flags", nullptr, 0, 0);
    const NXOption *q = nx_opt_find(obj.get(), "q", nullptr, 0, 0);
    const NXOption *ro = nx_opt_find(obj.get(), "ro", nullptr, 0, 0);
    int v = 0;
    // Expressions may use the option's limits by name: the maximum is 10, so the result is 9. It
    // goes to v alone, and the field keeps its 3.
    ASSERT_EQ(nx_opt_eval_int(obj.get(), i, "max-1", &v), 0);
    EXPECT_EQ(v, 9);
    EXPECT_EQ(obj->i, 3);
    EXPECT_EQ(nx_opt_eval_int(obj.get(), i, "12", &v), NXERROR(ERANGE));
    // The variable is input as well as output: "+a" adds bit 1 to the 0x8 already there, giving
    // 0x9.
    int f = 0x8;
    ASSERT_EQ(nx_opt_eval_flags(obj.get(), fl, "+a", &f), 0);
    EXPECT_EQ(f, 0x9);
    NXRational r;
    ASSERT_EQ(nx_opt_eval_q(obj.get(), q, "3/4", &r), 0);
    EXPECT_EQ(r.num, 3);
    EXPECT_EQ(r.den, 4);
    // An int option can't be evaluated as a double, so the call is refused with or without an
    // output pointer.
    EXPECT_EQ(nx_opt_eval_double(obj.get(), i, "1", nullptr), NXERROR(EINVAL));
    double d;
    EXPECT_EQ(nx_opt_eval_double(obj.get(), i, "1", &d), NXERROR(EINVAL));
    // Read-only options are refused even though nothing would be stored.
    EXPECT_EQ(nx_opt_eval_int(obj.get(), ro, "1", &v), NXERROR(EINVAL));
}

}  // namespace
