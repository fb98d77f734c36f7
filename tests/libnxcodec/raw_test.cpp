/*
 * Checks the lookups between raw video tags and pixel formats in both directions. Formats are
 * named by string and resolved at run time. The last test walks all format numbers and feeds each
 * tag back through the find function, which need not return the same format.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "libnxcodec/raw.h"
#include "libnxutil/pixdesc.h"

namespace {

// The first character lands in the lowest byte, so Y, V, 1, 2 gives 0x32315659. Some tags hold
// small numbers in place of characters.
uint32_t tag(unsigned a, unsigned b, unsigned c, unsigned d)
{
    return a | b << 8 | c << 16 | d << 24;
}

// The list matters as much as the tag: 16 is rgb555le in the AVI list but rgb555be in the MOV
// list. An unknown tag or list number gives NX_PIX_FMT_NONE.
TEST(RawTags, FindTakesTheFirstMatch)
{
    struct Case {
        int list;
        uint32_t tag;
        const char *fmt; // nullptr: no entry
    };
    const Case cases[] = {
        {KR_PIX_FMT_LIST_RAW, tag('Y', 'V', '1', '2'), "yuv420p"},
        {KR_PIX_FMT_LIST_RAW, tag('4', '2', '2', 'P'), "yuv422p"},
        {KR_PIX_FMT_LIST_RAW, tag('Y', '8', ' ', ' '), "gray"},
        {KR_PIX_FMT_LIST_RAW, tag(15, 'B', 'G', 'R'), "rgb555be"},
        {KR_PIX_FMT_LIST_RAW, tag('Y', '3', 10, 12), "yuv422p12le"},
        {KR_PIX_FMT_LIST_RAW, tag(12, 10, '3', 'Y'), "yuv422p12be"},
        {KR_PIX_FMT_LIST_RAW, tag('G', '4', 0, 33), "gbrapf32le"},
        {KR_PIX_FMT_LIST_RAW, tag(16, 'G', 'B', 0xBA), "bayer_bggr16be"},
        {KR_PIX_FMT_LIST_RAW, tag('B', 'G', 'G', 'R'), "bayer_rggb16be"},
        {KR_PIX_FMT_LIST_RAW, tag('I', '4', 'F', 'B'), "yuv444p16be"},
        {KR_PIX_FMT_LIST_RAW, 3, "rgb565le"},
        {KR_PIX_FMT_LIST_RAW, tag('Y', 'V', '2', '4'), "yuv444p"},
        {KR_PIX_FMT_LIST_RAW, tag('X', 'X', 'X', 'X'), nullptr},
        {KR_PIX_FMT_LIST_AVI, 16, "rgb555le"},
        {KR_PIX_FMT_LIST_AVI, 12, "rgb444le"},
        {KR_PIX_FMT_LIST_AVI, 32, "bgra"},
        {KR_PIX_FMT_LIST_AVI, 33, nullptr},
        {KR_PIX_FMT_LIST_MOV, 16, "rgb555be"},
        {KR_PIX_FMT_LIST_MOV, 33, "pal8"},
        {KR_PIX_FMT_LIST_MOV, 32, "argb"},
        {KR_PIX_FMT_LIST_MOV, 15, nullptr},
        {3, 16, nullptr},
        {-1, 16, nullptr},
    };
    for (const Case &c : cases) {
        int want = c.fmt ? nx_get_pix_fmt(c.fmt) : NX_PIX_FMT_NONE;
        // Stops on a format name that doesn't resolve; otherwise it would be compared as if no
        // entry were expected.
        ASSERT_TRUE(!c.fmt || want != NX_PIX_FMT_NONE) << c.fmt;
        EXPECT_EQ(kr_raw_pix_fmt_find(c.list, c.tag), want) << c.list << " " << std::hex << c.tag;
    }
}

// Several formats may share a tag, as the first two rows do, and a format without a tag gives 0.
TEST(RawTags, TagOfAFormatIsItsFirstEntry)
{
    struct Case {
        const char *fmt;
        uint32_t tag;
    };
    const Case cases[] = {
        {"yuvj420p", tag('I', '4', '2', '0')},
        {"yuv420p", tag('I', '4', '2', '0')},
        {"uyvy422", tag('U', 'Y', 'V', 'Y')},
        {"gbrp", tag('G', '3', 0, 8)},
        {"gray16be", tag(16, 0, '1', 'Y')},
        {"yuv440p", tag('4', '4', '0', 'P')},
        {"nv16", 0},
        {"p010le", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(kr_raw_pix_fmt_tag(nx_get_pix_fmt(c.fmt)), c.tag) << c.fmt;
    EXPECT_EQ(kr_raw_pix_fmt_tag(NX_PIX_FMT_NONE), 0u);
}

// Every tag found for a format leads back to a format that has that tag.
TEST(RawTags, TagsAndFormatsAgree)
{
    for (int fmt = 0; fmt < NX_PIX_FMT_NB; fmt++) {
        uint32_t t = kr_raw_pix_fmt_tag(fmt);
        if (!t)
            continue;
        int back = kr_raw_pix_fmt_find(KR_PIX_FMT_LIST_RAW, t);
        ASSERT_NE(back, NX_PIX_FMT_NONE) << fmt;
        // Compares tags rather than formats: yuv420p and yuvj420p both have I420, and one lookup
        // can return only one of them.
        EXPECT_EQ(kr_raw_pix_fmt_tag(back), t) << fmt;
    }
}

} // namespace
