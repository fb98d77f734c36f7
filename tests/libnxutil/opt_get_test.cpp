// Reading options: text forms, numeric conversions, typed getters and
// array elements.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "libnxutil/opt.h"
#include "libnxutil/opt_internal.h"
#include "tests/libnxutil/opt_fixture.h"
#include "tests/support/log_capture.h"

namespace {

// Folds the three outcomes into one string, so a single comparison covers text, a null result and
// an error code. The string returned by nx_opt_get belongs to the caller and is freed after
// copying.
std::string get_text(void *obj, const char *name, int flags = 0)
{
    char *s = nullptr;
    const int ret = nx_opt_get(obj, name, flags, &s);
    if (ret < 0)
        return "<error " + std::to_string(ret) + ">";
    std::string out = s ? s : "<null>";
    nx_free(s);
    return out;
}

// Stored values are microseconds. Trailing zeros of the fraction are dropped, and hours appear
// only above one full hour: 3600000000 is still "60:00", while one microsecond more gives
// "1:00:00.000001". The extreme values print as names instead of times.
TEST(OptGet, DurationText)
{
    const struct {
        int64_t us;
        const char *text;
    } cases[] = {
        {90500000, "1:30.5"},      {1500000, "1.5"},           {90000000, "1:30"},
        {3600000000, "60:00"},     {3600000001, "1:00:00.000001"}, {0, "0"},
        {-2500000, "-2.5"},        {INT64_MAX, "INT64_MAX"},   {-INT64_MAX, "-INT64_MAX"},
        {INT64_MIN, "INT64_MIN"},  {10000000, "10"},
    };
    auto obj = make_opt_obj();
    for (const auto &c : cases) {
        obj->dur = c.us;
        EXPECT_EQ(get_text(obj.get(), "dur"), c.text) << c.us;
    }
    // The longest duration text fits the listing's 25-byte buffer.
    char small[25];
    // The extremes themselves have names, so the neighbouring value gives the longest time:
    // "-2562047788:00:54.775806" has 24 characters and fills the buffer together with its
    // terminator.
    kr_format_duration(small, sizeof(small), -(INT64_MAX - 1));
    EXPECT_EQ(strlen(small), 24u);
}

TEST(OptGet, TextFormsAndAllowNull)
{
    auto obj = make_opt_obj();
    EXPECT_EQ(get_text(obj.get(), "color"), "0xff0000ff");
    // From here on an unset value is read twice: plainly it becomes an empty string, and with
    // NX_OPT_ALLOW_NULL a null pointer, so callers can tell the two apart.
    ASSERT_EQ(nx_opt_set(obj.get(), "ints", "", 0), 0);
    EXPECT_EQ(get_text(obj.get(), "ints"), "");
    EXPECT_EQ(get_text(obj.get(), "ints", NX_OPT_ALLOW_NULL), "<null>");
    ASSERT_EQ(nx_opt_set(obj.get(), "str", nullptr, 0), 0);
    EXPECT_EQ(get_text(obj.get(), "str"), "");
    EXPECT_EQ(get_text(obj.get(), "str", NX_OPT_ALLOW_NULL), "<null>");
    // No set call is needed, as the default of this option is already null.
    EXPECT_EQ(get_text(obj.get(), "key"), "");
    EXPECT_EQ(get_text(obj.get(), "key", NX_OPT_ALLOW_NULL), "<null>");
    nx_dict_free(&obj->dict);
    EXPECT_EQ(get_text(obj.get(), "dict"), "");
    EXPECT_EQ(get_text(obj.get(), "dict", NX_OPT_ALLOW_NULL), "<null>");
    // Writing the field directly gets around the setters' checks. The getter must still find a
    // text for such values: "none" for an unknown format and "true" for a boolean of 5.
    obj->pix = 1000;
    EXPECT_EQ(get_text(obj.get(), "pix"), "none");
    obj->boolean = 5;
    EXPECT_EQ(get_text(obj.get(), "bool"), "true");
    EXPECT_EQ(get_text(obj.get(), "nope"), "<error " + std::to_string(NXERROR_OPTION_NOT_FOUND) + ">");

    // Capturing starts late so that just the message of the next read is compared. Reading a
    // deprecated option is enough to trigger the warning, and its hint is the help text from the
    // table.
    LogCapture cap;
    EXPECT_EQ(get_text(obj.get(), "dep"), "0");
    EXPECT_EQ(cap.text(), "The \"dep\" option is deprecated: use int instead\n");
}

TEST(OptGet, NumericGetters)
{
    auto obj = make_opt_obj();
    // 7/2 can't be held by an integer, so the integer getter drops the fraction and gives 3 while
    // the double getter keeps 3.5.
    ASSERT_EQ(nx_opt_set(obj.get(), "q", "7/2", 0), 0);
    int64_t i = 0;
    ASSERT_EQ(nx_opt_get_int(obj.get(), "q", 0, &i), 0);
    EXPECT_EQ(i, 3);
    double d = 0;
    ASSERT_EQ(nx_opt_get_double(obj.get(), "q", 0, &d), 0);
    EXPECT_EQ(d, 3.5);
    NXRational q;
    // Conversion also works towards fractions: the default 0.25 becomes 1/4, and a whole number
    // gets the denominator 1.
    ASSERT_EQ(nx_opt_get_q(obj.get(), "dbl", 0, &q), 0);
    EXPECT_EQ(q.num, 1);
    EXPECT_EQ(q.den, 4);
    ASSERT_EQ(nx_opt_get_q(obj.get(), "int", 0, &q), 0);
    EXPECT_EQ(q.num, 3);
    EXPECT_EQ(q.den, 1);
    // Above the signed 32-bit range. Reading the field as a signed int would give -294967296, so
    // this pins that the value is widened as unsigned.
    obj->u = 4000000000u;
    ASSERT_EQ(nx_opt_get_int(obj.get(), "uint", 0, &i), 0);
    EXPECT_EQ(i, 4000000000);

    EXPECT_EQ(nx_opt_get_video_rate(obj.get(), "rate", 0, &q), NXERROR(EINVAL));
    EXPECT_EQ(get_text(obj.get(), "rate"), "25/1");
    // Arrays and strings have no single number, which is an invalid argument; an unknown name has
    // an error code of its own.
    EXPECT_EQ(nx_opt_get_int(obj.get(), "ints", 0, &i), NXERROR(EINVAL));
    EXPECT_EQ(nx_opt_get_int(obj.get(), "str", 0, &i), NXERROR(EINVAL));
    EXPECT_EQ(nx_opt_get_int(obj.get(), "nope", 0, &i), NXERROR_OPTION_NOT_FOUND);
}

TEST(OptGet, TypedGetters)
{
    auto obj = make_opt_obj();
    int w = 0, h = 0;
    ASSERT_EQ(nx_opt_get_image_size(obj.get(), "size", 0, &w, &h), 0);
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 240);
    // Both outputs may be null, which leaves just the check of name and type.
    EXPECT_EQ(nx_opt_get_image_size(obj.get(), "size", 0, nullptr, nullptr), 0);
    NXPixelFormat pf;
    ASSERT_EQ(nx_opt_get_pixel_fmt(obj.get(), "pix", 0, &pf), 0);
    EXPECT_EQ(pf, NX_PIX_FMT_YUV420P);
    NXSampleFormat sf;
    ASSERT_EQ(nx_opt_get_sample_fmt(obj.get(), "smp", 0, &sf), 0);
    EXPECT_EQ(sf, NX_SAMPLE_FMT_S16);

    // The typed getters below report a wrong type in the log, with the wanted type in the text,
    // apart from the dictionary getter, which returns the error silently. Clearing between calls
    // keeps the exact comparisons independent.
    LogCapture cap;
    EXPECT_EQ(nx_opt_get_pixel_fmt(obj.get(), "int", 0, &pf), NXERROR(EINVAL));
    EXPECT_EQ(cap.text(), "The value for option 'int' is not a pixel format.\n");
    cap.clear();
    EXPECT_EQ(nx_opt_get_image_size(obj.get(), "int", 0, &w, &h), NXERROR(EINVAL));
    EXPECT_EQ(cap.text(), "The value for option 'int' is not a image size.\n");
    cap.clear();
    NXChannelLayout layout = {};
    EXPECT_EQ(nx_opt_get_chlayout(obj.get(), "int", 0, &layout), NXERROR(EINVAL));
    EXPECT_EQ(cap.text(), "The value for option 'int' is not a channel layout.\n");
    cap.clear();
    NXDictionary *d = nullptr;
    EXPECT_EQ(nx_opt_get_dict_val(obj.get(), "int", 0, &d), NXERROR(EINVAL));
    EXPECT_EQ(cap.text(), "");

    // A layout in this unusual order is stored with a channel map of its own, which gives the copy
    // check below something to compare.
    ASSERT_EQ(nx_opt_set(obj.get(), "ch", "FR+FL", 0), 0);
    ASSERT_EQ(nx_opt_get_chlayout(obj.get(), "ch", 0, &layout), 0);
    EXPECT_EQ(nx_channel_layout_compare(&layout, &obj->ch), 0);
    // Equal content at a different address shows that the caller got its own map and must release
    // it.
    EXPECT_NE(layout.u.map, obj->ch.u.map);
    nx_channel_layout_uninit(&layout);

    // The default "k=v:x=y" gives the two entries; the dictionary returned is a copy that the
    // caller frees.
    ASSERT_EQ(nx_opt_get_dict_val(obj.get(), "dict", 0, &d), 0);
    EXPECT_EQ(nx_dict_count(d), 2);
    nx_dict_free(&d);

    unsigned n = 0;
    ASSERT_EQ(nx_opt_get_array_size(obj.get(), "ints", 0, &n), 0);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(nx_opt_get_array_size(obj.get(), "int", 0, &n), NXERROR(EINVAL));
}

TEST(OptGet, ArrayElements)
{
    auto obj = make_opt_obj();
    ASSERT_EQ(nx_opt_set(obj.get(), "ints", "10,20,30", 0), 0);
    double dv[2] = {0, 0};
    // Arguments are the first index and the count, so 1 and 2 pick 20 and 30, converted from int
    // to double.
    ASSERT_EQ(nx_opt_get_array(obj.get(), "ints", 0, 1, 2, NX_OPT_TYPE_DOUBLE, dv), 0);
    EXPECT_EQ(dv[0], 20.0);
    EXPECT_EQ(dv[1], 30.0);
    // Index 2 plus 2 elements would end at 4, past the 3 stored.
    EXPECT_EQ(nx_opt_get_array(obj.get(), "ints", 0, 2, 2, NX_OPT_TYPE_DOUBLE, dv),
              NXERROR(EINVAL));
    // The start index must name an existing element even if none is requested: 3 is refused, while
    // 2 with a count of zero passes.
    EXPECT_EQ(nx_opt_get_array(obj.get(), "ints", 0, 3, 0, NX_OPT_TYPE_DOUBLE, dv),
              NXERROR(EINVAL));
    EXPECT_EQ(nx_opt_get_array(obj.get(), "ints", 0, 2, 0, NX_OPT_TYPE_DOUBLE, dv), 0);
    // A type the conversion doesn't support has its own code, apart from the invalid argument used
    // for bad ranges and for options that aren't arrays.
    EXPECT_EQ(nx_opt_get_array(obj.get(), "ints", 0, 0, 1, NX_OPT_TYPE_BOOL, dv),
              NXERROR(ENOSYS));
    EXPECT_EQ(nx_opt_get_array(obj.get(), "int", 0, 0, 1, NX_OPT_TYPE_INT, dv), NXERROR(EINVAL));

    int iv[3];
    ASSERT_EQ(nx_opt_get_array(obj.get(), "ints", 0, 0, 3, NX_OPT_TYPE_INT, iv), 0);
    EXPECT_EQ(iv[2], 30);
    char *sv[2] = {nullptr, nullptr};
    // Asking for strings formats the numbers into newly allocated texts, one for the caller to
    // free per element.
    ASSERT_EQ(nx_opt_get_array(obj.get(), "ints", 0, 0, 2, NX_OPT_TYPE_STRING, sv), 0);
    EXPECT_STREQ(sv[0], "10");
    EXPECT_STREQ(sv[1], "20");
    nx_free(sv[0]);
    nx_free(sv[1]);

    // Owned elements are duplicated for the caller.
    ASSERT_EQ(nx_opt_set(obj.get(), "strs", "p,q", 0), 0);
    // An address that can't be freed or read shows that the output array is treated as
    // uninitialised memory and simply overwritten.
    char *garbage = reinterpret_cast<char *>(0x1);
    char *strs[2] = {garbage, garbage};
    ASSERT_EQ(nx_opt_get_array(obj.get(), "strs", 0, 0, 2, NX_OPT_TYPE_STRING, strs), 0);
    EXPECT_STREQ(strs[1], "q");
    EXPECT_NE(strs[1], obj->strs[1]);
    nx_free(strs[0]);
    nx_free(strs[1]);
    EXPECT_EQ(nx_opt_get_array(obj.get(), "strs", 0, 0, 1, NX_OPT_TYPE_INT64, dv),
              NXERROR(EINVAL));

    NXChannelLayout layouts[2];
    memset(layouts, 0xAB, sizeof(layouts));  // previous contents are ignored
    ASSERT_EQ(nx_opt_get_array(obj.get(), "chs", 0, 0, 2, NX_OPT_TYPE_CHLAYOUT, layouts), 0);
    EXPECT_EQ(layouts[1].nb_channels, 2);
    nx_channel_layout_uninit(&layouts[0]);
    nx_channel_layout_uninit(&layouts[1]);
}

}  // namespace
