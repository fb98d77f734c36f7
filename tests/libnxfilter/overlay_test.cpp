// The overlay filter: position expressions, visibility, commands, format
// negotiation, the choice of blend function, slice jobs, and GStreamer's
// compositor on the same frames.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>

#include "libnxfilter/overlay.h"
#include "libnxutil/error.h"
#include "tests/libnxfilter/compositor_test_util.h"
#include "tests/libnxfilter/multi_input_util.h"
#include "tests/support/log_capture.h"

namespace {

// Builds the two-input graph from the pictures themselves: size and format of main describe source
// 0, those of top source 1, both with a time base of 1/25. top_extra is appended to the overlay's
// source arguments only, for options such as its alpha mode.
struct Overlay : MultiGraph {
    Overlay(const char *args, const Picture &main, const Picture &top,
            const char *graph_opts = nullptr, NXFilterSliceRunner runner = nullptr,
            const char *top_extra = "")
        : MultiGraph("overlay", args,
                     {src_args(main.w, main.h, nx_get_pix_fmt_name(main.fmt), "1/25"),
                      src_args(top.w, top.h, nx_get_pix_fmt_name(top.fmt), "1/25") + top_extra},
                     graph_opts, runner)
    {
    }
    // Gives the tests the filter's private state, so that they can check the computed position and
    // the chosen blend function as well as the pixels.
    KROverlayContext *ctx() { return static_cast<KROverlayContext *>(mid->priv); }
    // One main and one overlay frame at 0; the output picture.
    int run(const Picture &main, const Picture &top, Picture *out)
    {
        // run() configures the graph itself. A test that has to look at the state between
        // configuration and the first frame calls config() and then pushes and fetches by hand.
        if (config() < 0)
            return ret;
        push(0, main, 0);
        push(1, top, 0);
        return get(out);
    }
};

// The negative default keeps the random alpha plane. With 255 the overlay is opaque and its
// samples replace the main's exactly, since (255 * s + 128) * 257 >> 16 is s.
Picture yuva(int w, int h, unsigned seed, int alpha = -1)
{
    Picture p = random_picture(w, h, NX_PIX_FMT_YUVA420P, seed);
    if (alpha >= 0)
        std::fill(p.planes[3].begin(), p.planes[3].end(), static_cast<uint8_t>(alpha));
    return p;
}

TEST(Overlay, PositionIsTruncatedOntoTheChromaGrid)
{
    const Picture main = random_picture(64, 48, NX_PIX_FMT_YUV420P, 1);
    const Picture top = yuva(16, 16, 2, 255);
    // The fraction is dropped first and then the low bit is cleared: 7.9 becomes 7 and then 6,
    // while -3 becomes -4, so negative positions move away from zero. NaN gives INT_MAX, which is
    // odd and so did not go through that masking. Values too large for an int give INT_MIN
    // whatever their sign.
    const struct {
        const char *x;
        int want;
    } cases[] = {{"-10", -10}, {"7.9", 6}, {"-3", -4}, {"0/0", INT_MAX}, {"1e12", INT_MIN}, {"-1e12", INT_MIN}};
    for (const auto &c : cases) {
        // With eval=init the position is already set once config() returns, so no frame is needed.
        Overlay g((std::string("eval=init:x=") + c.x).c_str(), main, top);
        ASSERT_EQ(g.config(), 0) << c.x;
        EXPECT_EQ(g.ctx()->x, c.want) << c.x;
    }
}

TEST(Overlay, InvisibleOverlaysPassTheMainFrame)
{
    const Picture main = random_picture(64, 48, NX_PIX_FMT_YUV420P, 1);
    const Picture top = yuva(20, 16, 2, 255);
    const struct {
        const char *args;
        bool visible;
    } cases[] = {
        {"x=0/0", false},        // NaN
        {"x=-20", true},         // right edge on the main's left edge: visible, blends nothing
        {"x=64", false},
        {"y=-16", true},
        {"y=48", false},
        {"x=-2147483648", false},
        {"x=1e30:y=1e30", false},
    };
    // The two edges are treated differently. An overlay 20 wide at x=-20 ends at column 0 and
    // still counts as visible, although no column overlaps, while x=64 starts just past the last
    // column and does not. The extreme positions also must not wrap round into view when the
    // overlay's size is added.
    for (const auto &c : cases) {
        Overlay g(c.args, main, top);
        Picture out;
        ASSERT_EQ(g.run(main, top, &out), 0) << c.args;
        EXPECT_TRUE(out == main) << c.args;
        // blend_slice is null after a frame whose overlay was not visible. This tells a skipped
        // blend from one that ran over an empty area, as both give the main picture.
        EXPECT_EQ(g.ctx()->blend_slice != nullptr, c.visible) << c.args;
    }
}

TEST(Overlay, NoOverlayFrameYet)
{
    const Picture main = random_picture(32, 32, NX_PIX_FMT_YUV420P, 1);
    const Picture top = yuva(8, 8, 2, 255);
    Overlay g("", main, top);
    ASSERT_EQ(g.config(), 0);
    g.push(0, main, 0);
    // The overlay's first frame is at 4, later than both main frames, though it is pushed between
    // them. The outputs for main 0 and 2 therefore have nothing to blend and equal the main frame.
    // The third output comes from the overlay frame meeting the last main frame, which is repeated
    // for it.
    g.push(1, top, 4);
    g.push(0, main, 2);
    g.close(0, 6);
    g.close(1, 6);
    const auto frames = g.drain();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_TRUE(frames[0].second == main);
    EXPECT_TRUE(frames[1].second == main);
    EXPECT_FALSE(frames[2].second == main);
}

TEST(Overlay, XSeesTheNewY)
{
    const Picture main = random_picture(64, 48, NX_PIX_FMT_YUV420P, 1);
    const Picture top = yuva(8, 8, 2, 255);
    // x depends on y, so x has to be computed with the y of the same evaluation: 20 + 10 = 30. An
    // x worked out once, before y was known, would miss this.
    Overlay g("x=y+10:y=20", main, top);
    Picture out;
    ASSERT_EQ(g.run(main, top, &out), 0);
    EXPECT_EQ(g.ctx()->x, 30);
    EXPECT_EQ(g.ctx()->y, 20);
    // Row 20, column 30 of a luma plane 64 wide is the overlay's top left sample. Its alpha is
    // 255, so it must arrive unchanged.
    EXPECT_EQ(out.planes[0][20 * 64 + 30], top.planes[0][0]);

    // Per-frame variables: overlay and main sizes, t.
    Overlay v("x=W-w:y=H-h", main, top);
    // The upper-case names are the main's size and the lower-case ones the overlay's: 64 - 8 = 56
    // and 48 - 8 = 40. Both are even, so the chroma grid changes nothing.
    ASSERT_EQ(v.run(main, top, &out), 0);
    EXPECT_EQ(v.ctx()->x, 56);
    EXPECT_EQ(v.ctx()->y, 40);
}

TEST(Overlay, Commands)
{
    const Picture main = random_picture(64, 48, NX_PIX_FMT_YUV420P, 1);
    const Picture top = yuva(8, 8, 2, 255);
    Overlay g("eval=init:x=4:y=2", main, top);
    ASSERT_EQ(g.config(), 0);
    EXPECT_EQ(g.ctx()->x, 4);
    // A command the filter does not know is reported as ENOSYS, unlike a known one with a bad
    // expression, which fails below with a logged message.
    EXPECT_EQ(nx_filter_graph_send_command(g.g, "mid", "z", "1", nullptr, 0, 0), NXERROR(ENOSYS));
    {
        LogCapture log(NX_LOG_ERROR);
        EXPECT_LT(nx_filter_graph_send_command(g.g, "mid", "x", "10+", nullptr, 0, 0), 0);
        EXPECT_TRUE(log.contains("Error when evaluating the expression '10+' for x\n")) << log.text();
    }
    // A rejected expression must leave the position as it was.
    EXPECT_EQ(g.ctx()->x, 4);
    {
        LogCapture log(NX_LOG_VERBOSE);
        EXPECT_EQ(nx_filter_graph_send_command(g.g, "mid", "x", "12", nullptr, 0, 0), 0);
        EXPECT_TRUE(log.contains("x:12.000000 xi:12 y:2.000000 yi:2\n")) << log.text();
    }
    // No frame has been pushed, so the new position comes from the command itself, which evaluates
    // again even under eval=init.
    EXPECT_EQ(g.ctx()->x, 12);
    // The old x expression stayed after the failed command.
    EXPECT_EQ(nx_filter_graph_send_command(g.g, "mid", "y", "x", nullptr, 0, 0), 0);
    // y is now the expression x, whose value is 12 from the last accepted command.
    EXPECT_EQ(g.ctx()->y, 12);
}

TEST(Overlay, ExpressionErrorsAtConfiguration)
{
    const Picture main = random_picture(16, 16, NX_PIX_FMT_YUV420P, 1);
    const Picture top = yuva(8, 8, 2, 255);
    // The capture has to exist before config(), because the bad expression is reported while the
    // graph is being configured.
    LogCapture log(NX_LOG_ERROR);
    Overlay g("y=2*", main, top);
    EXPECT_LT(g.config(), 0);
    EXPECT_TRUE(log.contains("Error when evaluating the expression '2*' for y\n")) << log.text();
}

TEST(Overlay, FormatNegotiationAndMemberChoice)
{
    const Picture rgba = random_picture(16, 16, NX_PIX_FMT_RGBA, 1);
    const Picture top_rgba = random_picture(8, 8, NX_PIX_FMT_RGBA, 2);
    {
        Overlay g("format=auto", rgba, top_rgba);
        Picture out;
        ASSERT_EQ(g.run(rgba, top_rgba, &out), 0);
        EXPECT_EQ(out.fmt, NX_PIX_FMT_RGBA);
        EXPECT_EQ(nx_buffersink_get_format(g.sink), NX_PIX_FMT_RGBA);
        // With format=auto the packed RGBA main keeps its format. Its alpha channel selects the
        // unpremul variant of the RGB blend, since the result's own alpha has to be worked out
        // too.
        EXPECT_TRUE(g.ctx()->main_has_alpha);
        EXPECT_EQ(g.ctx()->blend_slice, kr_overlay_blend_slice_rgb_unpremul);
    }
    // Three things pick the function: the working format gives the base, an alpha channel in the
    // main adds _unpremul, and a premultiplied overlay adds _pm. Under the same format=rgb, an
    // RGB24 main gets the plain function and an ABGR main the _unpremul one.
    const struct {
        const char *args;
        int main_fmt, top_fmt;
        NXFilterJobFn want;
        int overlay_alpha_mode;
    } cases[] = {
        {"", NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUVA420P, kr_overlay_blend_slice_yuv420, NX_ALPHA_MODE_UNSPECIFIED},
        {"alpha=premultiplied", NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUVA420P, kr_overlay_blend_slice_yuv420_pm, NX_ALPHA_MODE_PREMULTIPLIED},
        {"", NX_PIX_FMT_YUVA420P, NX_PIX_FMT_YUVA420P, kr_overlay_blend_slice_yuv420_unpremul, NX_ALPHA_MODE_UNSPECIFIED},
        {"alpha=premultiplied", NX_PIX_FMT_YUVA420P, NX_PIX_FMT_YUVA420P, kr_overlay_blend_slice_yuv420_unpremul_pm, NX_ALPHA_MODE_PREMULTIPLIED},
        {"format=yuv444", NX_PIX_FMT_YUV444P, NX_PIX_FMT_YUVA444P, kr_overlay_blend_slice_yuv444, NX_ALPHA_MODE_UNSPECIFIED},
        {"format=gbrp:alpha=premultiplied", NX_PIX_FMT_GBRP, NX_PIX_FMT_GBRAP, kr_overlay_blend_slice_gbrp_pm, NX_ALPHA_MODE_PREMULTIPLIED},
        {"format=rgb", NX_PIX_FMT_RGB24, NX_PIX_FMT_ARGB, kr_overlay_blend_slice_rgb, NX_ALPHA_MODE_UNSPECIFIED},
        {"format=rgb", NX_PIX_FMT_ABGR, NX_PIX_FMT_ARGB, kr_overlay_blend_slice_rgb_unpremul, NX_ALPHA_MODE_UNSPECIFIED},
        {"format=yuv420p10", NX_PIX_FMT_YUV420P10LE, NX_PIX_FMT_YUVA420P10LE, kr_overlay_blend_slice_yuv420p10, NX_ALPHA_MODE_UNSPECIFIED},
        {"format=auto", NX_PIX_FMT_YUVA422P10LE, NX_PIX_FMT_YUVA422P10LE, kr_overlay_blend_slice_yuv422p10_unpremul, NX_ALPHA_MODE_UNSPECIFIED},
    };
    for (const auto &c : cases) {
        const Picture main = random_picture(16, 16, c.main_fmt, 3);
        const Picture top = random_picture(8, 8, c.top_fmt, 4);
        // A premultiplied overlay has to come as one: nothing converts.
        const bool pm = c.overlay_alpha_mode == NX_ALPHA_MODE_PREMULTIPLIED;
        Overlay g(c.args, main, top, nullptr, nullptr, pm ? ":alpha_mode=premultiplied" : "");
        ASSERT_EQ(g.config(), 0) << c.args;
        g.push(0, main, 0);
        // The frame is built here instead of through push() because its alpha mode has to be set
        // to match what its source was declared with.
        NXFrame *f = frame_from_picture(top, 0);
        f->alpha_mode = static_cast<NXAlphaMode>(c.overlay_alpha_mode);
        ASSERT_EQ(nx_buffersrc_add_frame(g.srcs[1], f), 0);
        nx_frame_free(&f);
        Picture out;
        // The blend function is read after the first output, as it is chosen with regard to the
        // overlay's visibility in that frame.
        ASSERT_EQ(g.get(&out), 0) << c.args;
        EXPECT_EQ(out.fmt, c.main_fmt) << c.args;
        EXPECT_EQ(g.ctx()->blend_slice, c.want) << c.args;
        EXPECT_EQ(g.mid->inputs[1]->alpha_mode, c.overlay_alpha_mode) << c.args;
    }
}

std::atomic<int> g_last_jobs{0};
// Stands in for the graph's slice runner: it notes the number of jobs asked for and then runs them
// one after another, so the output is still complete. Only the latest request is kept.
int count_jobs(NXFilterContext *ctx, NXFilterJobFn job, void *arg, int *ret, int nb_jobs)
{
    g_last_jobs = nb_jobs;
    return kr_filter_execute_serial(ctx, job, arg, ret, nb_jobs);
}

TEST(Overlay, JobsFollowTheVisibleRows)
{
    const Picture main = random_picture(32, 100, NX_PIX_FMT_YUV420P, 1);
    const Picture top = yuva(16, 30, 2);
    // The count is the smaller of the 8 threads and the visible rows. At y=90 ten rows remain of
    // 100, giving 8; at y=96 four remain; at y=-28 two of the overlay's 30 remain. Columns play no
    // part: x=-16 shows none of the 16, yet still gives 8 jobs.
    const struct {
        const char *args;
        int jobs;
    } cases[] = {{"y=90", 8}, {"y=96", 4}, {"y=-28", 2}, {"y=0", 8}, {"x=-16", 8}};
    for (const auto &c : cases) {
        // Cleared for each case, so that one which starts no jobs cannot pass on the number left
        // by the case before.
        g_last_jobs = 0;
        Overlay g(c.args, main, top, "threads=8", count_jobs);
        Picture out;
        ASSERT_EQ(g.run(main, top, &out), 0) << c.args;
        EXPECT_EQ(g_last_jobs, c.jobs) << c.args;
    }
}

// The same bytes from 1 and 8 slice threads (10-bit words holding more
// than 10 bits included), for frame sizes whose job
// splits do not fall on chroma rows; main alpha included.
TEST(Overlay, ThreadsGiveTheSameBytes)
{
    const struct {
        int main_fmt, top_fmt;
        const char *args;
    } cases[] = {
        {NX_PIX_FMT_YUVA420P, NX_PIX_FMT_YUVA420P, "x=-4:y=3"},
        {NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUVA420P, "x=6:y=-5"},
        {NX_PIX_FMT_YUVA422P, NX_PIX_FMT_YUVA422P, "format=yuv422:x=2:y=1"},
        {NX_PIX_FMT_RGBA, NX_PIX_FMT_BGRA, "format=rgb:x=3:y=7"},
        {NX_PIX_FMT_YUVA444P10LE, NX_PIX_FMT_YUVA444P10LE, "format=yuv444p10:x=1:y=2"},
    };
    for (const auto &c : cases) {
        // Odd widths and heights in both pictures leave partial chroma samples at the edges, where
        // two neighbouring jobs could both claim a chroma row or both leave it out.
        const Picture main = random_picture(45, 37, c.main_fmt, 5);
        const Picture top = random_picture(31, 29, c.top_fmt, 6);
        Picture one, eight;
        Overlay g1(c.args, main, top, "threads=1");
        ASSERT_EQ(g1.run(main, top, &one), 0) << c.args;
        Overlay g8(c.args, main, top, "threads=8");
        ASSERT_EQ(g8.run(main, top, &eight), 0) << c.args;
        EXPECT_TRUE(one == eight) << c.args;
        // Without this the test would also pass if neither run blended anything.
        EXPECT_FALSE(one == main) << c.args;
    }
}

// A large odd frame with the overlay over its edges, row functions in use:
// under the address sanitizer nothing is read or written outside the planes.
TEST(Overlay, OddFullHdEdges)
{
    const Picture main = random_picture(1919, 1081, NX_PIX_FMT_YUV420P, 7);
    const Picture top = yuva(301, 201, 8);
    // The first position leaves 1919 - 1800 = 119 columns and 1081 - 1000 = 81 rows of the overlay
    // visible. The second cuts 100 off its left and top, leaving 201 by 101. The third lies wholly
    // inside. The pixels are not compared here, as the memory accesses are what matters.
    for (const char *args : {"x=1800:y=1000", "x=-100:y=-100", "x=0:y=0"}) {
        Overlay g(args, main, top, "threads=8");
        Picture out;
        ASSERT_EQ(g.run(main, top, &out), 0) << args;
        EXPECT_EQ(out.w, 1919);
    }
}

TEST(Overlay, TimelineDisabledPassesMainFrames)
{
    const Picture main = random_picture(16, 16, NX_PIX_FMT_YUV420P, 1);
    const Picture top = yuva(8, 8, 2, 255);
    Overlay g("enable=gte(t\\,1)", main, top);
    ASSERT_EQ(g.config(), 0);
    // Timestamps count in 1/25 s, so the frames are at 0, 1 and 2 seconds. The enable expression
    // is false for the first one only, which must come out as the plain main frame.
    for (int i = 0; i < 3; i++) {
        g.push(0, main, i * 25);
        g.push(1, top, i * 25);
    }
    g.close(0, 75);
    g.close(1, 75);
    const auto frames = g.drain();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_TRUE(frames[0].second == main);
    EXPECT_FALSE(frames[1].second == main);
}

// ------------------------------------------------------------ GStreamer

TEST(Overlay, OpaqueI420MatchesCompositor)
{
    if (!have_tool("gst-launch-1.0"))
        GTEST_SKIP() << "gst-launch-1.0 not installed";
    const Picture main = random_picture(64, 48, NX_PIX_FMT_YUV420P, 31);
    const Picture top420 = random_picture(20, 16, NX_PIX_FMT_YUV420P, 32);
    // The filter needs an alpha plane and the compositor gets plain I420, so an opaque plane is
    // added to the same samples. At alpha 255 the blend returns the overlay sample exactly, so
    // rounding cannot cause a difference.
    Picture top = top420;
    top.fmt = NX_PIX_FMT_YUVA420P;
    top.planes.emplace_back(static_cast<size_t>(20 * 16), 255);
    Overlay g("10:10", main, top);
    Picture ours;
    ASSERT_EQ(g.run(main, top, &ours), 0);
    const Picture theirs = gst_composite(main, top420, "i420", 10, 10, 64, 48, "overlay_i420");
    EXPECT_TRUE(ours == theirs);
}

TEST(Overlay, PackedRgbWithAlphaMatchesCompositor)
{
    if (!have_tool("gst-launch-1.0"))
        GTEST_SKIP() << "gst-launch-1.0 not installed";
    for (const auto &[fmt, gst] : {std::pair{NX_PIX_FMT_RGBA, "rgba"}, std::pair{NX_PIX_FMT_BGRA, "bgra"}}) {
        Picture main = random_picture(48, 32, fmt, 41);
        // Alpha is byte 3 of a pixel in both RGBA and BGRA. An opaque main keeps the result
        // opaque, and the blend then reduces to the straight formula checked below.
        for (size_t i = 3; i < main.planes[0].size(); i += 4)
            main.planes[0][i] = 255;
        const Picture top = random_picture(20, 16, fmt, 42);
        Overlay g("format=rgb:x=6:y=5", main, top);
        Picture ours;
        ASSERT_EQ(g.run(main, top, &ours), 0) << gst;
        const Picture theirs = gst_composite(main, top, gst, 6, 5, 48, 32, std::string("overlay_") + gst);
        EXPECT_TRUE(ours == theirs) << gst;
        // And the straight formula on every colour value of the overlay area.
        int checked = 0;
        for (int r = 0; r < 16; r++)
            for (int c = 0; c < 20; c++)
                for (int k = 0; k < 3; k++) {
                    const int a = top.planes[0][(r * 20 + c) * 4 + 3];
                    const int s = top.planes[0][(r * 20 + c) * 4 + k];
                    // Maps an overlay pixel to its byte in the main picture, shifted by x=6 and
                    // y=5. The first one is at (5 * 48 + 6) * 4 = 984.
                    const size_t at = ((r + 5) * 48 + c + 6) * 4 + k;
                    const int d = main.planes[0][at];
                    const int v = d * (255 - a) + s * a;
                    EXPECT_EQ(ours.planes[0][at], ((v + 128) * 257) >> 16);
                    checked++;
                }
        // 16 rows of 20 pixels with 3 colour values each.
        EXPECT_EQ(checked, 960);
    }
}

} // namespace
