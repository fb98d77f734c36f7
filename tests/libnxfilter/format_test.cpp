/*
 * Checks the format filter at three levels. The query cases create one instance and call its query
 * function directly, to see the lists it offers on input and output before any negotiation. Others
 * look at how bad option strings are refused at init, and at the helper that inverts a list. The
 * last ones run a frame through a configured graph, where negotiation either passes it on or
 * inserts a conversion.
 */
#include <vector>

#include <gtest/gtest.h>

#include "libnxfilter/formats.h"
#include "libnxutil/error.h"
#include "libnxutil/pixdesc.h"
#include "tests/libnxfilter/filter_test_util.h"
#include "tests/support/log_capture.h"

// Replaces the list in slot by the values of all that are not in it. The full list is handed over:
// callers free only the slot.
int kr_format_invert_list(NXFilterFormats **slot, NXFilterFormats *all);

namespace {

// An absent list reads as empty, so unconstrained kinds can be compared with {} in the table.
std::vector<int> values(const NXFilterFormats *f)
{
    return f ? std::vector<int>(f->formats, f->formats + f->nb_formats) : std::vector<int>{};
}

// One "format" instance in a graph of its own, with the lists its query
// gives its input and output.
struct FormatQuery {
    NXFilterGraph *g = nx_filter_graph_alloc();
    NXFilterContext *ctx = nullptr;
    NXFilterFormatsConfig in{}, out{};
    int init_ret;
    int query_ret = 0;

    // Keeps the init and query results apart, so a test can tell a refused option from a failing
    // query. The query is skipped when init fails, as there is no instance to ask.
    explicit FormatQuery(const char *args)
    {
        init_ret = nx_filter_graph_create_filter(&ctx, nx_filter_find_by_name("format"), "f", args,
                                                 nullptr, g);
        if (init_ret < 0)
            return;
        // The query expects an array of config pointers per side; with one pad each, the address
        // of a single pointer will do.
        NXFilterFormatsConfig *pin = &in, *pout = &out;
        query_ret = ctx->filter->formats.query_func2(ctx, &pin, &pout);
    }
    ~FormatQuery()
    {
        // The query leaves list references in both configs, which belong to this struct and not to
        // the graph.
        kr_formats_config_unref(&in);
        kr_formats_config_unref(&out);
        nx_filter_graph_free(&g);
    }
};

TEST(FormatFilter, ListsGiveInputAndOutputTheSameValues)
{
    const int bt709 = nx_color_space_from_name("bt709");
    const int tv = nx_color_range_from_name("tv");
    const int pc = nx_color_range_from_name("pc");
    ASSERT_GE(bt709, 0);
    ASSERT_GE(tv, 0);
    struct Case {
        const char *args;
        std::vector<int> pix, spaces, ranges;
    } cases[] = {
        {"pix_fmts=yuv420p|rgb24", {NX_PIX_FMT_YUV420P, NX_PIX_FMT_RGB24}, {}, {}},
        // Numbers name format ids, in any base.
        {"pix_fmts=0|0x2", {0, 2}, {}, {}},
        {"color_spaces=bt709:color_ranges=tv|pc", {}, {bt709}, {tv, pc}},
        // Nothing given constrains nothing.
        {"", {}, {}, {}},
    };
    for (const Case &c : cases) {
        FormatQuery q(c.args);
        ASSERT_EQ(q.init_ret, 0) << c.args;
        ASSERT_EQ(q.query_ret, 0) << c.args;
        EXPECT_EQ(values(q.in.formats), c.pix) << c.args;
        EXPECT_EQ(values(q.in.color_spaces), c.spaces) << c.args;
        EXPECT_EQ(values(q.in.color_ranges), c.ranges) << c.args;
        EXPECT_EQ(q.in.alpha_modes, nullptr);
        // This compares pointers, not contents: both sides must hold the same list object, so that
        // narrowing one side in negotiation narrows the other too.
        EXPECT_EQ(q.in.formats, q.out.formats) << c.args;
        EXPECT_EQ(q.in.color_ranges, q.out.color_ranges) << c.args;
    }
}

TEST(FormatFilter, UnknownPixelFormatIsRejectedWithItsName)
{
    // 12ab starts like a number but must be refused as a whole, not read as format 12. Numbers
    // outside the format range, negative or too large, are reported by the text that was given.
    const struct {
        const char *args, *msg;
    } cases[] = {
        {"pix_fmts=yuv420p|12ab", "Invalid pixel format '12ab'\n"},
        {"pix_fmts=nosuchfmt", "Invalid pixel format 'nosuchfmt'\n"},
        {"pix_fmts=-1", "Invalid pixel format '-1'\n"},
        {"pix_fmts=99999", "Invalid pixel format '99999'\n"},
        // A stray separator must not smuggle in format 0.
        {"pix_fmts=rgb24|", "Invalid pixel format ''\n"},
    };
    for (const auto &c : cases) {
        LogCapture log(NX_LOG_ERROR);
        FormatQuery q(c.args);
        EXPECT_EQ(q.init_ret, NXERROR(EINVAL)) << c.args;
        EXPECT_TRUE(log.contains(c.msg)) << c.args << ": " << log.text();
    }
}

TEST(FormatFilter, UnknownColourNamesAreRejected)
{
    // One bad entry is enough to refuse a list, even after a good one, and the empty entry behind
    // a trailing separator counts as bad.
    for (const char *args : {"color_spaces=nosuchspace", "color_ranges=tv|bogus",
                             "alpha_modes=weird", "color_ranges=tv|"}) {
        FormatQuery q(args);
        EXPECT_EQ(q.init_ret, NXERROR(EINVAL)) << args;
    }
}

TEST(FormatFilter, InvertRemovesListedValuesKeepingOrder)
{
    NXFilterFormats *slot = nullptr;
    ASSERT_EQ(kr_formats_add_value(&slot, 2), 0);
    ASSERT_EQ(kr_formats_add_value(&slot, 4), 0);
    // The list ends at -1, which is not a value itself. Taking 2 and 4 out leaves 1, 3, 5 in the
    // order of this array.
    const int all_values[] = {1, 2, 3, 4, 5, -1};
    ASSERT_EQ(kr_format_invert_list(&slot, kr_formats_make_list(all_values)), 0);
    EXPECT_EQ(values(slot), (std::vector<int>{1, 3, 5}));
    kr_formats_unref(&slot);

    // An absent list stays absent: that kind is unconstrained.
    ASSERT_EQ(kr_format_invert_list(&slot, kr_formats_make_list(all_values)), 0);
    EXPECT_EQ(slot, nullptr);
    // A null full list is reported as out of memory, so the result of making a list can be passed
    // in directly, as above, without a check in between.
    EXPECT_EQ(kr_format_invert_list(&slot, nullptr), NXERROR(ENOMEM));
}

// source -> format -> sink over a real negotiation.
int run_chain(const char *src_fmt, const char *format_args, NXFrame **out_frame)
{
    char src_args[128];
    snprintf(src_args, sizeof(src_args), "video_size=8x4:pix_fmt=%s:time_base=1/25", src_fmt);
    // The graph is torn down when this function returns, so the frame handed out has to keep its
    // own data alive.
    Chain c(false, src_args, "format", format_args, nullptr);
    if (c.config() < 0)
        return c.ret;
    NXFrame *in = make_video_frame(8, 4, nx_get_pix_fmt(src_fmt), 7, 3);
    int ret = nx_buffersrc_add_frame(c.src, in);
    nx_frame_free(&in);
    if (ret >= 0)
        ret = nx_buffersink_get_frame(c.sink, *out_frame);
    return ret;
}

TEST(FormatFilter, MatchingFormatPassesFramesThrough)
{
    NXFrame *out = nx_frame_alloc();
    ASSERT_EQ(run_chain("yuv420p", "pix_fmts=rgb24|yuv420p", &out), 0);
    EXPECT_EQ(out->format, NX_PIX_FMT_YUV420P);
    EXPECT_EQ(out->pts, 7);
    EXPECT_EQ(out->width, 8);
    nx_frame_free(&out);
}

TEST(FormatFilter, FormatOutsideTheListIsReachedThroughTheScaler)
{
    NXFrame *out = nx_frame_alloc();
    // The source offers only yuv420p and the filter accepts only rgb24, so the graph can be
    // configured only with a conversion in between. The timestamp must survive it.
    ASSERT_EQ(run_chain("yuv420p", "pix_fmts=rgb24", &out), 0);
    EXPECT_EQ(out->format, NX_PIX_FMT_RGB24);
    EXPECT_EQ(out->pts, 7);
    nx_frame_free(&out);
}

} // namespace
