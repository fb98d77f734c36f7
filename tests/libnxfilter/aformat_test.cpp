/*
 * Checks how the aformat filter turns its option string into format constraints and what it does
 * to frames. The option tests use AformatQuery, which calls the filter's query function directly,
 * without links or negotiation, and look at the lists it leaves for input and output. The last
 * test runs a whole chain from source to sink and compares the samples.
 */
#include <vector>

#include <gtest/gtest.h>

#include "libnxfilter/formats.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/error.h"
#include "tests/libnxfilter/filter_test_util.h"
#include "tests/support/log_capture.h"

namespace {

// A null list and an empty one both come back as an empty vector.
std::vector<int> values(const NXFilterFormats *f)
{
    return f ? std::vector<int>(f->formats, f->formats + f->nb_formats) : std::vector<int>{};
}

struct AformatQuery {
    NXFilterGraph *g = nx_filter_graph_alloc();
    NXFilterContext *ctx = nullptr;
    NXFilterFormatsConfig in{}, out{};
    int init_ret;
    int query_ret = 0;

    // A failed init returns before the query and leaves query_ret at 0, so init_ret has to be
    // checked first.
    explicit AformatQuery(const char *args)
    {
        init_ret = nx_filter_graph_create_filter(&ctx, nx_filter_find_by_name("aformat"), "a",
                                                 args, nullptr, g);
        if (init_ret < 0)
            return;
        // The query function takes arrays of config pointers, one entry per pad; with one input
        // and one output the address of a single pointer serves.
        NXFilterFormatsConfig *pin = &in, *pout = &out;
        query_ret = ctx->filter->formats.query_func2(ctx, &pin, &pout);
    }
    ~AformatQuery()
    {
        // The lists are released before the graph, and this also runs after a failed init, when
        // both configs are still zeroed.
        kr_formats_config_unref(&in);
        kr_formats_config_unref(&out);
        nx_filter_graph_free(&g);
    }
};

TEST(AformatFilter, ListsConstrainOnlyWhatIsGiven)
{
    const struct {
        const char *args;
        std::vector<int> fmts, rates;
        std::vector<uint64_t> layouts;
    } cases[] = {
        {"sample_rates=44100|48000", {}, {44100, 48000}, {}},
        {"f=s16|fltp", {NX_SAMPLE_FMT_S16, NX_SAMPLE_FMT_FLTP}, {}, {}},
        {"cl=stereo|mono:r=8000", {}, {8000}, {NX_CH_LAYOUT_STEREO, NX_CH_LAYOUT_MONO}},
        {"sample_fmts=flt:channel_layouts=mono", {NX_SAMPLE_FMT_FLT}, {}, {NX_CH_LAYOUT_MONO}},
        {"", {}, {}, {}},
    };
    for (const auto &c : cases) {
        AformatQuery q(c.args);
        ASSERT_EQ(q.init_ret, 0) << c.args;
        ASSERT_EQ(q.query_ret, 0) << c.args;
        EXPECT_EQ(values(q.in.formats), c.fmts) << c.args;
        EXPECT_EQ(values(q.in.samplerates), c.rates) << c.args;
        // Pointers are compared, not contents: both sides must share one list.
        EXPECT_EQ(q.in.formats, q.out.formats) << c.args;
        EXPECT_EQ(q.in.samplerates, q.out.samplerates) << c.args;
        if (c.layouts.empty()) {
            EXPECT_EQ(q.in.channel_layouts, nullptr) << c.args;
            continue;
        }
        ASSERT_NE(q.in.channel_layouts, nullptr) << c.args;
        EXPECT_EQ(q.in.channel_layouts, q.out.channel_layouts);
        ASSERT_EQ(q.in.channel_layouts->nb_channel_layouts, static_cast<int>(c.layouts.size()));
        for (size_t i = 0; i < c.layouts.size(); i++)
            EXPECT_EQ(q.in.channel_layouts->channel_layouts[i].u.mask, c.layouts[i]) << c.args;
    }
}

TEST(AformatFilter, BadElementsAreRejected)
{
    LogCapture log(NX_LOG_QUIET);
    // One bad element spoils the option, even after a valid one.
    for (const char *args : {"sample_fmts=s16|nosuchfmt", "sample_rates=0", "r=44100|x",
                             "cl=stereo|nolayout"}) {
        AformatQuery q(args);
        EXPECT_LT(q.init_ret, 0) << args;
    }
}

TEST(AformatFilter, PassesFramesOfAnAllowedFormat)
{
    // The source's s16 is second in the allowed list, so the filter must accept it there rather
    // than force the first entry, fltp.
    Chain c(true, "sample_rate=44100:sample_fmt=s16:channel_layout=stereo", "aformat",
            "f=fltp|s16:r=44100:cl=stereo", nullptr);
    ASSERT_EQ(c.config(), 0);
    NXFrame *in = make_audio_frame(64, 44100, 0, 100);
    ASSERT_EQ(nx_buffersrc_write_frame(c.src, in), 0);
    NXFrame *out = nx_frame_alloc();
    ASSERT_EQ(nx_buffersink_get_frame(c.sink, out), 0);
    EXPECT_EQ(out->nb_samples, 64);
    // 64 samples of two 16-bit channels are 64 * 4 = 256 bytes. The input is read again here, so
    // it must still hold its data after the write.
    EXPECT_EQ(memcmp(out->data[0], in->data[0], 64 * 4), 0);
    nx_frame_free(&out);
    nx_frame_free(&in);
}

} // namespace
