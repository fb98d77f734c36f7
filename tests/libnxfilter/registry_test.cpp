/*
 * Exercises the filter registry: walking it with a cursor, finding entries by name, and reading an
 * entry's pads along with the library version. The expected names are listed in full and in order,
 * so adding, removing or moving a filter means editing that list as well.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libnxfilter/filters.h"
#include "libnxfilter/version.h"

TEST(FilterRegistry, IteratesInListOrderThenStops)
{
    unsigned cursor = 0;
    std::vector<std::string> names;
    while (const NXFilterDescriptor *f = nx_filter_iterate(&cursor))
        names.push_back(f->name);
    const std::vector<std::string> want = {"anull",   "null",   "format",      "aformat",
                                           "aresample", "copy",    "setsar", "trim", "atrim", "crop", "hflip", "vflip", "transpose", "pad", "rotate", "xstack", "overlay", "scale", "tonemap", "zscale", "abuffer",     "buffer",
                                           "abuffersink", "buffersink"};
    EXPECT_EQ(names, want);
    // Calling again after the end must return null once more and leave the cursor in place.
    const unsigned end = cursor;
    EXPECT_EQ(nx_filter_iterate(&cursor), nullptr);
    EXPECT_EQ(cursor, end);
}

TEST(FilterRegistry, LookupIsExactAndCaseSensitive)
{
    ASSERT_NE(nx_filter_find_by_name("buffersink"), nullptr);
    EXPECT_STREQ(nx_filter_find_by_name("buffersink")->description,
                 "Buffer video frames, and make them available to the end of the filter graph.");
    EXPECT_EQ(nx_filter_find_by_name("Buffersink"), nullptr);
    // A name that is merely a prefix of a registered one does not match, and a null name finds
    // nothing.
    EXPECT_EQ(nx_filter_find_by_name("buffersin"), nullptr);
    EXPECT_EQ(nx_filter_find_by_name(nullptr), nullptr);
}

TEST(FilterRegistry, PadsAndVersion)
{
    const NXFilterDescriptor *f = nx_filter_find_by_name("abuffer");
    // The second argument selects the side, 0 for inputs and 1 for outputs; abuffer is a source,
    // so it has no inputs.
    EXPECT_EQ(nx_filter_pad_count(f, 0), 0u);
    EXPECT_EQ(nx_filter_pad_count(f, 1), 1u);
    EXPECT_STREQ(nx_filter_pad_name(f->outputs, 0), "default");
    EXPECT_EQ(nx_filter_pad_type(f->outputs, 0), 1);
    EXPECT_EQ(nx_filter_version(), 724581u);
    EXPECT_STREQ(nx_filter_class()->class_name, "NXFilter");
}
