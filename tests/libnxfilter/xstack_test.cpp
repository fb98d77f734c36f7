/*
 * Stacks small pictures through the xstack filter and compares the mosaic with one pasted together
 * sample by sample. Most tests pass their pictures and an option string to stack(), which builds a
 * graph, feeds it one frame per input and fetches one output; model_stack() then builds the
 * expected picture from the same inputs and hand-written positions. Tests of option errors at
 * creation, frame rates and repeated configuration use MultiGraph directly, since they need its
 * return code, sink or filter.
 */
#include <gtest/gtest.h>

#include "libnxutil/error.h"
#include "tests/libnxfilter/compositor_test_util.h"
#include "tests/libnxfilter/multi_input_util.h"
#include "tests/support/log_capture.h"

namespace {

// The model: pictures pasted at their positions into w x h (chroma at the
// rounded-up half position); uncovered samples stay `bg`.
Picture model_stack(const std::vector<Picture> &in, const std::vector<std::pair<int, int>> &pos,
                    int w, int h, std::initializer_list<int> bg)
{
    Picture out = flat_picture(w, h, in[0].fmt, bg);
    const NXPixFmtDescriptor *d = nx_pix_fmt_desc_get(in[0].fmt);
    // Inputs are pasted in index order, so where two overlap the later one wins.
    for (size_t i = 0; i < in.size(); i++)
        for (size_t p = 0; p < in[i].planes.size(); p++) {
            // Planes 1 and 2 are chroma; luma and a fourth plane keep the full position.
            const int sh = (p == 1 || p == 2) ? d->log2_chroma_w : 0;
            const int sv = (p == 1 || p == 2) ? d->log2_chroma_h : 0;
            // Negating before and after the shift rounds up: for position 3 and shift 1, -3 >> 1
            // is -2, giving 2, where 3 >> 1 would give 1. px is added to a byte index below, so
            // the model fits only planes with one byte per sample.
            const int px = -((-pos[i].first) >> sh), py = -((-pos[i].second) >> sv);
            const int ip = static_cast<int>(p);
            // Rounding up can push chroma over the edge, so rows and columns outside the output
            // are dropped.
            for (int r = 0; r < in[i].rows(ip) && py + r < out.rows(ip); r++)
                for (int c = 0; c < in[i].row_bytes(ip) && px + c < out.row_bytes(ip); c++)
                    out.planes[p][(py + r) * out.row_bytes(ip) + px + c] =
                        in[i].planes[p][r * in[i].row_bytes(ip) + c];
        }
    return out;
}

// One frame per input through xstack(args); the output picture.
int stack(const char *args, const std::vector<Picture> &in, Picture *out,
          const char *graph_opts = nullptr)
{
    std::vector<std::string> srcs;
    for (const Picture &p : in)
        srcs.push_back(src_args(p.w, p.h, nx_get_pix_fmt_name(p.fmt), "1/25"));
    MultiGraph g("xstack", args, srcs, graph_opts);
    // A refused configuration returns its error code to the caller and leaves *out as it was.
    if (g.config() < 0)
        return g.ret;
    // A mosaic needs a picture from each input, so all are pushed before the output is asked for.
    for (size_t i = 0; i < in.size(); i++)
        g.push(i, in[i], 0);
    return g.get(out);
}

TEST(XStack, TwoInputsDefaultToARow)
{
    const std::vector<Picture> in = {random_picture(64, 48, NX_PIX_FMT_YUV420P, 1),
                                     random_picture(64, 48, NX_PIX_FMT_YUV420P, 2)};
    Picture out;
    ASSERT_EQ(stack("", in, &out), 0);
    // The two inputs cover all of 128x48, so the background value cannot show.
    EXPECT_TRUE(out == model_stack(in, {{0, 0}, {64, 0}}, 128, 48, {0}));
}

TEST(XStack, GridOfFour)
{
    std::vector<Picture> in;
    for (unsigned i = 0; i < 4; i++)
        in.push_back(random_picture(320, 240, NX_PIX_FMT_YUV420P, 10 + i));
    // The picture must not depend on how the work is split between threads.
    for (const char *threads : {"threads=1", "threads=8"}) {
        Picture out;
        ASSERT_EQ(stack("inputs=4:grid=2x2", in, &out, threads), 0);
        EXPECT_EQ(out.w, 640);
        EXPECT_EQ(out.h, 480);
        // The grid fills row by row: input 1 goes to the right of input 0, and input 2 starts the
        // second row.
        EXPECT_TRUE(out == model_stack(in, {{0, 0}, {320, 0}, {0, 240}, {320, 240}}, 640, 480, {0}));
        // Input 3's first sample at (320, 240).
        EXPECT_EQ(out.planes[0][240 * 640 + 320], in[3].planes[0][0]);

        // The same mosaic from a layout.
        Picture lay;
        // An entry is x_y, and a term such as w0 or h0 stands for the width or height of that
        // input, so w0_h0 is (320, 240) here.
        ASSERT_EQ(stack("inputs=4:layout=0_0|w0_0|0_h0|w0_h0", in, &lay, threads), 0);
        EXPECT_TRUE(lay == out);
    }
}

TEST(XStack, ConfigurationErrors)
{
    // The grid option gives columns by rows. 2x1 sets a beside b, whose heights 24 and 20 clash;
    // 1x2 sets a above c, whose widths 32 and 16 clash.
    const Picture a = random_picture(32, 24, NX_PIX_FMT_YUV420P, 1);
    const Picture b = random_picture(32, 20, NX_PIX_FMT_YUV420P, 2);
    const Picture c = random_picture(16, 24, NX_PIX_FMT_YUV420P, 3);
    const struct {
        const char *args;
        std::vector<Picture> in;
        const char *message; // null: no message expected
    } cases[] = {
        {"grid=2x1", {a, b}, "Input 1 height 20 does not match current row's height 24.\n"},
        {"grid=1x2", {a, c}, "Row 1 width 16 does not match previous row width 32.\n"},
        {"inputs=2:layout=0_0|w1_0", {a, a}, nullptr},   // self reference
        {"inputs=2:layout=0_0|w2_0", {a, a}, nullptr},   // no such input
        {"inputs=2:layout=0_0|x_0", {a, a}, nullptr},    // unknown term
        {"inputs=2:layout=0_0|-5_0", {a, a}, nullptr},   // negative number
        {"inputs=2:layout=0_0|2147483647+w0_0", {a, a}, nullptr}, // beyond int
        {"inputs=2:layout=0_0|2147483600_0", {a, a}, nullptr},    // right edge beyond int
        {"inputs=2:layout=0_0", {a, a}, nullptr},        // entry missing
        {"inputs=2:layout=0_0|w0", {a, a}, nullptr},     // no '_'
    };
    for (const auto &cs : cases) {
        // A fresh capture per case keeps a message from an earlier case from satisfying this one.
        LogCapture log(NX_LOG_ERROR);
        Picture out;
        EXPECT_EQ(stack(cs.args, cs.in, &out), NXERROR(EINVAL)) << cs.args;
        // Cases with a null message check the error code alone; a logged message would not fail
        // them.
        if (cs.message) {
            EXPECT_TRUE(log.contains(cs.message)) << cs.args << ": " << log.text();
        }
    }
    LogCapture log(NX_LOG_ERROR);
    // These option errors show up in ret without a call to config(), so no sources are needed.
    MultiGraph both("xstack", "grid=2x1:layout=0_0|w0_0", {});
    EXPECT_LT(both.ret, 0);
    EXPECT_TRUE(log.contains("Both layout and grid were specified. Only one is allowed.\n"));
    // Only two inputs have a default arrangement; three need a grid or a layout.
    MultiGraph none("xstack", "inputs=3", {});
    EXPECT_LT(none.ret, 0);
    EXPECT_TRUE(log.contains("No layout or grid specified.\n"));
}

TEST(XStack, FillPaintsUncoveredAreas)
{
    // Two 8x8 pictures on the diagonal of a 16x16 output leave the top right and bottom left
    // quarters uncovered.
    const std::vector<Picture> in = {random_picture(8, 8, NX_PIX_FMT_YUV420P, 4),
                                     random_picture(8, 8, NX_PIX_FMT_YUV420P, 5)};
    Picture out;
    ASSERT_EQ(stack("layout=0_0|w0_h0:fill=black", in, &out), 0);
    // Black in limited-range YUV is 16 for luma and 128 for both chroma planes.
    EXPECT_TRUE(out == model_stack(in, {{0, 0}, {8, 8}}, 16, 16, {16, 128, 128}));

    // Without fill only the inputs' areas are written.
    ASSERT_EQ(stack("layout=0_0|w0_h0:fill=none", in, &out), 0);
    const Picture black = model_stack(in, {{0, 0}, {8, 8}}, 16, 16, {16, 128, 128});
    // Only the two covered luma quarters are compared, as the content of the others is not defined
    // without a fill. The model's background is therefore irrelevant here.
    for (int r = 0; r < 8; r++)
        for (int c = 0; c < 8; c++) {
            EXPECT_EQ(out.planes[0][r * 16 + c], black.planes[0][r * 16 + c]);
            EXPECT_EQ(out.planes[0][(r + 8) * 16 + c + 8], black.planes[0][(r + 8) * 16 + c + 8]);
        }
}

TEST(XStack, OddRowsPlaceChromaOnTheRoundedUpRow)
{
    // Input 0 has 3 luma rows and so 2 chroma rows, 0 and 1. Input 1 starts at luma row 3, and
    // rounding that down to chroma row 1 would overwrite the last chroma row of input 0.
    const std::vector<Picture> in = {random_picture(8, 3, NX_PIX_FMT_YUV420P, 6),
                                     random_picture(8, 4, NX_PIX_FMT_YUV420P, 7)};
    Picture out;
    ASSERT_EQ(stack("layout=0_0|0_h0", in, &out), 0);
    ASSERT_EQ(out.h, 7);
    EXPECT_TRUE(out == model_stack(in, {{0, 0}, {0, 3}}, 8, 7, {0})) << "chroma of input 1 from row 2";
    // Chroma rows are 4 bytes wide, so 2 * 4 is the start of row 2.
    EXPECT_EQ(out.planes[1][2 * 4], in[1].planes[1][0]);

    // Odd columns the same way, and an input at an odd offset whose
    // chroma would reach past the output's last chroma row stays inside.
    const std::vector<Picture> odd = {random_picture(3, 3, NX_PIX_FMT_YUV420P, 8),
                                      random_picture(3, 3, NX_PIX_FMT_YUV420P, 9)};
    ASSERT_EQ(stack("layout=0_0|w0_h0", odd, &out), 0);
    // The 6x6 output has 3x3 chroma. Input 1 brings 2x2 chroma samples to (2, 2), of which only
    // the first fits.
    EXPECT_TRUE(out == model_stack(odd, {{0, 0}, {3, 3}}, 6, 6, {0}));
}

TEST(XStack, OverlappingItemsAreWrittenInInputOrder)
{
    // Input 1 hides input 0 completely and input 2 covers the middle of input 1, so any change in
    // writing order alters the picture.
    const std::vector<Picture> in = {random_picture(16, 16, NX_PIX_FMT_YUV420P, 1),
                                     random_picture(16, 16, NX_PIX_FMT_YUV420P, 2),
                                     random_picture(8, 8, NX_PIX_FMT_YUV420P, 3)};
    // Repeated runs on eight threads give a wrong order between threads more chances to appear.
    for (int run = 0; run < 20; run++) {
        Picture out;
        ASSERT_EQ(stack("inputs=3:layout=0_0|0_0|4_4", in, &out, "threads=8"), 0);
        EXPECT_TRUE(out == model_stack(in, {{0, 0}, {0, 0}, {4, 4}}, 16, 16, {0}));
    }
}

TEST(XStack, DifferentFrameRatesGiveVariableRate)
{
    LogCapture log(NX_LOG_VERBOSE);
    MultiGraph g("xstack", "", {src_args(8, 8, "yuv420p", "1/25", "25/1"),
                                src_args(8, 8, "yuv420p", "1/30", "30/1")});
    ASSERT_EQ(g.config(), 0);
    EXPECT_TRUE(log.contains("Video inputs have different frame rates, output will be VFR\n"));
    const NXRational fr = nx_buffersink_get_frame_rate(g.sink);
    // 1/0 is how the sink reports a variable frame rate.
    EXPECT_EQ(fr.num, 1);
    EXPECT_EQ(fr.den, 0);

    MultiGraph same("xstack", "", {src_args(8, 8, "yuv420p", "1/25", "25/1"),
                                   src_args(8, 8, "yuv420p", "1/25", "25/1")});
    ASSERT_EQ(same.config(), 0);
    EXPECT_EQ(nx_buffersink_get_frame_rate(same.sink).num, 25);
}

TEST(XStack, LayoutSurvivesASecondConfiguration)
{
    MultiGraph g("xstack", "layout=0_0|w0_0", {src_args(8, 8, "yuv420p", "1/25"),
                                               src_args(8, 8, "yuv420p", "1/25")});
    ASSERT_EQ(g.config(), 0);
    NXFilterLink *out = g.mid->outputs[0];
    // Calls the output pad's setup again on the configured filter. If the first pass had cut up
    // the layout string while parsing it, the second would no longer find both entries and the 8 +
    // 8 = 16 width.
    ASSERT_EQ(g.mid->output_pads[0].config_props(out), 0);
    EXPECT_EQ(out->w, 16);
    EXPECT_EQ(out->h, 8);
}

TEST(XStack, MatchesGStreamerCompositor)
{
    if (!have_tool("gst-launch-1.0"))
        GTEST_SKIP() << "gst-launch-1.0 not installed";
    const Picture a = random_picture(64, 48, NX_PIX_FMT_YUV420P, 21);
    const Picture b = random_picture(64, 48, NX_PIX_FMT_YUV420P, 22);
    Picture ours;
    ASSERT_EQ(stack("", {a, b}, &ours), 0);
    // Input b at (64, 0) on a 128x48 canvas repeats the default row, which checks the filter
    // against an independent compositor instead of the model above.
    const Picture theirs = gst_composite(a, b, "i420", 64, 0, 128, 48, "xstack");
    EXPECT_TRUE(ours == theirs);
}

} // namespace
