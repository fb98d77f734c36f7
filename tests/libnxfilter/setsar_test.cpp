/*
 * Runs one frame at a time through a small graph with setsar in the middle and checks the sample
 * aspect ratio that comes out. run_setsar() builds and configures the graph, pushes a frame and
 * reads it back, so a test needs just the input ratio, the filter arguments and the returned
 * status. The tests cover accepted ratios and expressions, arguments that must make configuration
 * fail, and the verbose log line. Log captures are set up before the run whose messages they
 * check.
 */
#include <gtest/gtest.h>

#include "libnxutil/error.h"
#include "tests/libnxfilter/filter_test_util.h"
#include "tests/support/log_capture.h"

namespace {

// buffer (8x4 yuv420p with the given sar) -> setsar -> sink; the graph's
// configuration result and, when it succeeds, the ratio on a frame.
int run_setsar(const char *in_sar, const char *args, NXRational *out_sar)
{
    char src_args[128];
    snprintf(src_args, sizeof(src_args), "video_size=8x4:pix_fmt=yuv420p:time_base=1/25:sar=%s",
             in_sar);
    Chain c(false, src_args, "setsar", args, nullptr);
    // An early return leaves *out_sar as the caller set it; the Chain destructor frees the graph.
    if (c.config() < 0)
        return c.ret;
    NXFrame *in = make_video_frame(8, 4, NX_PIX_FMT_YUV420P, 0, 1);
    // 5/7 is neither an input ratio nor an expected result in the cases, so a frame ratio passed
    // through unchanged cannot satisfy them.
    in->sample_aspect_ratio = {5, 7};
    int ret = nx_buffersrc_add_frame(c.src, in);
    nx_frame_free(&in);
    NXFrame *out = nx_frame_alloc();
    if (ret >= 0)
        ret = nx_buffersink_get_frame(c.sink, out);
    *out_sar = out->sample_aspect_ratio;
    if (ret >= 0 && (c.sink->inputs[0]->sample_aspect_ratio.num != out_sar->num ||
                     c.sink->inputs[0]->sample_aspect_ratio.den != out_sar->den))
        ret = -1000; // link and frame disagree
    nx_frame_free(&out);
    return ret;
}

TEST(SetsarFilter, RatiosAndExpressions)
{
    // The doubled backslash reaches the option parser as \:, which keeps the colon inside the
    // value instead of ending the option.
    const struct {
        const char *in_sar, *args;
        NXRational want;
    } cases[] = {
        {"1/1", "sar=16\\:9", {16, 9}},      // not an expression: read as a ratio
        {"1/1", "", {0, 1}},               // default "0"
        {"0/1", "sar*2", {2, 1}},          // unknown input sar counts as 1
        {"3/2", "r=sar*2", {3, 1}},
        {"1/1", "ratio=w/h", {2, 1}},
        {"1/1", "hsub/vsub+dar", {3, 1}},  // 2/2 + 8/4
        {"1/1", "sar=1.5:max=10", {3, 2}},
        {"1/1", "sar=1000\\:999:max=100", {1, 1}}, // reduced to the bound
    };
    for (const auto &c : cases) {
        NXRational got{-5, -5};
        ASSERT_EQ(run_setsar(c.in_sar, c.args, &got), 0) << c.args;
        EXPECT_EQ(got.num, c.want.num) << c.args;
        EXPECT_EQ(got.den, c.want.den) << c.args;
    }
}

TEST(SetsarFilter, BadRatiosFailTheConfiguration)
{
    const struct {
        const char *args, *msg;
    } cases[] = {
        {"sar=-1", "Invalid string '-1' for aspect ratio\n"},
        {"sar=nonsense", "Error when evaluating the expression 'nonsense'\n"},
    };
    for (const auto &c : cases) {
        // One capture per case, so that a message from an earlier case cannot satisfy this one.
        LogCapture log(NX_LOG_ERROR);
        NXRational got{};
        EXPECT_LT(run_setsar("1/1", c.args, &got), 0) << c.args;
        EXPECT_TRUE(log.contains(c.msg)) << c.args << ": " << log.text();
    }
    // The loop accepts any negative status; here the exact code is pinned for a negative ratio.
    LogCapture log(NX_LOG_ERROR);
    NXRational got{};
    EXPECT_EQ(run_setsar("1/1", "sar=-1", &got), NXERROR(EINVAL));
}

TEST(SetsarFilter, LogsTheChangeAtVerboseLevel)
{
    LogCapture log(NX_LOG_VERBOSE);
    NXRational got{};
    ASSERT_EQ(run_setsar("1/1", "sar=16\\:9", &got), 0);
    // The picture is 8x4, so dar goes from 8/4 x 1/1 = 2/1 to 2/1 x 16/9 = 32/9.
    EXPECT_TRUE(log.contains("w:8 h:4 sar:1/1 dar:2/1 -> sar:16/9 dar:32/9\n")) << log.text();
}

} // namespace
