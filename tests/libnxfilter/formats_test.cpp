/*
 * Checks the lists that filters use to agree on pixel formats, sample rates and channel layouts,
 * and the sample rate parser. The merge tests attach one list to each of two slots, as the two
 * ends of a link would, and merge them; a result of 1 means that both slots now point to one
 * shared list, 0 that the two were refused. Because a list knows the slots that refer to it, lists
 * are attached with the ref calls before a merge and released with the unref calls. Tests that
 * look at messages create their LogCapture before the call that logs.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libnxfilter/formats.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "libnxutil/pixdesc.h"
#include "tests/support/log_capture.h"

namespace {

// Two slots referencing one list each, as the two sides of a link.
struct Sides {
    NXFilterFormats *a = nullptr, *b = nullptr;
    // The values are taken by copy so that the -1 end mark can be appended here. An empty x
    // becomes just {-1} and gives a list without entries.
    Sides(std::vector<int> x, std::vector<int> y)
    {
        x.push_back(-1);
        y.push_back(-1);
        kr_formats_ref(kr_formats_make_list(x.data()), &a);
        kr_formats_ref(kr_formats_make_list(y.data()), &b);
    }
    // After a merge both slots share one list and the two calls drop its two references in turn;
    // otherwise each call releases its own list.
    ~Sides()
    {
        kr_formats_unref(&a);
        kr_formats_unref(&b);
    }
};

std::vector<int> values(const NXFilterFormats *f)
{
    return std::vector<int>(f->formats, f->formats + f->nb_formats);
}

TEST(FormatLists, PixelMergeRefusesToDropChroma)
{
    // GRAY is common to both sides, but each side also offers a format with colour. Settling on
    // GRAY would lose colour that both could carry, so the merge is refused.
    Sides s({NX_PIX_FMT_YUV420P, NX_PIX_FMT_GRAY}, {NX_PIX_FMT_RGB24, NX_PIX_FMT_GRAY});
    EXPECT_EQ(kr_pixel_formats_can_merge(s.a, s.b), 0);
    EXPECT_EQ(kr_pixel_formats_merge(s.a, s.b), 0);
    // A refusal must not have started to shrink or move anything: a keeps its two entries and the
    // slots stay apart.
    EXPECT_EQ(s.a->nb_formats, 2u);
    EXPECT_NE(s.a, s.b);
}

TEST(FormatLists, PixelMergeKeepsCommonAlphaFormat)
{
    // YUVA420P and YUV420P differ, so RGBA is the only common entry. It has both alpha and colour,
    // so choosing it loses nothing.
    Sides s({NX_PIX_FMT_YUVA420P, NX_PIX_FMT_RGBA}, {NX_PIX_FMT_YUV420P, NX_PIX_FMT_RGBA});
    EXPECT_EQ(kr_pixel_formats_merge(s.a, s.b), 1);
    EXPECT_EQ(s.a, s.b);
    EXPECT_EQ(values(s.a), std::vector<int>{NX_PIX_FMT_RGBA});
    // One reference for each slot, both now held by the surviving list.
    EXPECT_EQ(s.a->refcount, 2u);
}

TEST(FormatLists, MergeWithItselfChangesNothing)
{
    // Both slots share one list from the start. The merge has to notice this and leave the count
    // at 2, since moving references from a list into itself would spoil the count.
    NXFilterFormats *a = nullptr, *b = nullptr;
    kr_formats_ref(kr_formats_make_single(3), &a);
    kr_formats_ref(a, &b);
    EXPECT_EQ(kr_int_lists_merge(a, b), 1);
    EXPECT_EQ(a->refcount, 2u);
    kr_formats_unref(&a);
    kr_formats_unref(&b);
}

TEST(FormatLists, AnySampleRateTakesTheSpecificList)
{
    // A sample rate list without entries accepts any rate, so the result is the other side's list.
    // A plain intersection would come out empty.
    Sides s({}, {44100, 48000});
    EXPECT_EQ(kr_sample_rates_merge(s.a, s.b), 1);
    EXPECT_EQ(s.a, s.b);
    EXPECT_EQ(values(s.a), (std::vector<int>{44100, 48000}));
}

TEST(FormatLists, UnrefOfForeignSlotOnlyClearsIt)
{
    NXFilterFormats *a = nullptr;
    kr_formats_ref(kr_formats_make_single(1), &a);
    // stray holds the same address but was never registered with kr_formats_ref. The unref
    // therefore only nulls it; dropping a reference here would release the list while a still uses
    // it.
    NXFilterFormats *stray = a;
    kr_formats_unref(&stray);
    EXPECT_EQ(stray, nullptr);
    EXPECT_EQ(a->refcount, 1u);
    kr_formats_unref(&a);
}

TEST(FormatLists, ChecksNameTheFault)
{
    LogCapture log;
    const int csp[] = {1, 3, -1};
    NXFilterFormats *f = kr_formats_make_list(csp);
    EXPECT_EQ(kr_formats_check_color_spaces(nullptr, f), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("Invalid color space\n"));
    // No slot ever referred to this list, so there is no unref to release it and its parts are
    // freed by hand.
    nx_free(f->formats);
    nx_free(f->refs);
    nx_free(f);
    NXFilterFormats *empty = kr_formats_all_sample_rates();
    // The same empty list passes as sample rates, where it means any rate, and fails as pixel
    // formats, where it offers nothing to choose.
    EXPECT_EQ(kr_formats_check_sample_rates(nullptr, empty), 0);
    EXPECT_EQ(kr_formats_check_pixel_formats(nullptr, empty), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("Empty pixel format list\n"));
    nx_free(empty);
}

// Everything except the count stays zero, so the layout tells how many channels there are but not
// which ones.
NXChannelLayout generic(int n)
{
    NXChannelLayout l = {};
    l.nb_channels = n;
    return l;
}

// The appended layout with zero channels marks the end of the array for the list maker.
NXFilterChannelLayouts *layouts(std::vector<NXChannelLayout> v)
{
    v.push_back(NXChannelLayout{});
    return kr_channel_layouts_make_list(v.data());
}

// Takes finished lists instead of vectors, because the "all layouts" and "all counts" lists come
// from makers of their own.
struct LayoutSides {
    NXFilterChannelLayouts *a = nullptr, *b = nullptr;
    LayoutSides(NXFilterChannelLayouts *x, NXFilterChannelLayouts *y)
    {
        kr_channel_layouts_ref(x, &a);
        kr_channel_layouts_ref(y, &b);
    }
    ~LayoutSides()
    {
        kr_channel_layouts_unref(&a);
        kr_channel_layouts_unref(&b);
    }
};

const NXChannelLayout kStereo = NX_CHANNEL_LAYOUT_MASK(2, NX_CH_LAYOUT_STEREO);
const NXChannelLayout k51 = NX_CHANNEL_LAYOUT_MASK(6, NX_CH_LAYOUT_5POINT1);

TEST(ChannelLayoutLists, AllLayoutsKeepsOnlyKnownOnes)
{
    // "All layouts" stands for layouts with known channels. generic(3) is only a count and drops
    // out, which leaves stereo as the single entry.
    LayoutSides s(kr_channel_layouts_all(), layouts({generic(3), kStereo}));
    EXPECT_EQ(kr_channel_layouts_merge(s.a, s.b), 1);
    ASSERT_EQ(s.a, s.b);
    ASSERT_EQ(s.a->nb_channel_layouts, 1);
    EXPECT_EQ(nx_channel_layout_compare(&s.a->channel_layouts[0], &kStereo), 0);
}

TEST(ChannelLayoutLists, AllLayoutsAgainstOnlyACountDoesNotMerge)
{
    // With nothing but a bare count on the other side no entry is left, so the check and the merge
    // both answer 0 and b keeps its entry.
    LayoutSides s(kr_channel_layouts_all(), layouts({generic(3)}));
    EXPECT_EQ(kr_channel_layouts_can_merge(s.a, s.b), 0);
    EXPECT_EQ(kr_channel_layouts_merge(s.a, s.b), 0);
    EXPECT_NE(s.a, s.b);
    EXPECT_EQ(s.b->nb_channel_layouts, 1);
}

TEST(ChannelLayoutLists, AllLayoutsSurvivesAllCounts)
{
    // "All counts" also admits bare counts and so is the wider set. The overlap is "all layouts",
    // whose flag must be the one that remains.
    LayoutSides s(kr_channel_layouts_all_counts(), kr_channel_layouts_all());
    EXPECT_EQ(kr_channel_layouts_merge(s.a, s.b), 1);
    EXPECT_EQ(s.a, s.b);
    EXPECT_TRUE(s.a->all_layouts);
    EXPECT_FALSE(s.a->all_counts);
}

TEST(ChannelLayoutLists, GenericCountPicksTheMatchingLayout)
{
    // generic(2) fits kStereo with its 2 channels and not k51 with 6. The result holds the
    // specific stereo layout and not the bare count.
    LayoutSides s(layouts({kStereo, k51}), layouts({generic(2)}));
    EXPECT_EQ(kr_channel_layouts_merge(s.a, s.b), 1);
    ASSERT_EQ(s.a, s.b);
    ASSERT_EQ(s.a->nb_channel_layouts, 1);
    EXPECT_EQ(nx_channel_layout_compare(&s.a->channel_layouts[0], &kStereo), 0);
}

TEST(ChannelLayoutLists, RedundantEntryIsRejected)
{
    // The two entries are not equal, but generic(2) already covers stereo, which makes the pair
    // redundant.
    NXFilterChannelLayouts *l = layouts({kStereo, generic(2)});
    LogCapture log;
    EXPECT_EQ(kr_formats_check_channel_layouts(nullptr, l), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("Duplicated or redundant channel layout\n"));
    // The list has no reference yet; taking one and dropping it releases the list.
    NXFilterChannelLayouts *slot = nullptr;
    kr_channel_layouts_ref(l, &slot);
    kr_channel_layouts_unref(&slot);
}

TEST(FormatParsers, SampleRateText)
{
    LogCapture log;
    int r = 0;
    EXPECT_EQ(kr_parse_sample_rate(&r, "48000", nullptr), 0);
    EXPECT_EQ(r, 48000);
    // A fraction, zero, and 2147483648, which is one above the largest 32-bit int and so would not
    // fit in r.
    for (const char *bad : {"44100.5", "0", "2147483648"}) {
        EXPECT_EQ(kr_parse_sample_rate(&r, bad, nullptr), NXERROR(EINVAL)) << bad;
        EXPECT_TRUE(log.contains(std::string("Invalid sample rate '") + bad + "'\n"));
    }
}

TEST(FormatLists, ByDescriptorFlagsTakesWhatIsWanted)
{
    NXFilterFormats *f = kr_formats_by_pixdesc_flags(0, 14);
    bool has_pal = false, has_yuv = false;
    // The full contents depend on the pixel format table, so the test looks for one format that
    // must be left out and one that must be kept.
    for (unsigned i = 0; i < f->nb_formats; i++) {
        has_pal |= f->formats[i] == NX_PIX_FMT_PAL8;
        has_yuv |= f->formats[i] == NX_PIX_FMT_YUV420P;
    }
    EXPECT_FALSE(has_pal);
    EXPECT_TRUE(has_yuv);
    NXFilterFormats *slot = nullptr;
    kr_formats_ref(f, &slot);
    kr_formats_unref(&slot);
}

} // namespace
