/*
 * Checks the crop filter's size and position expressions, its per-frame evaluation and its runtime
 * commands. Input frames carry a pattern computed from plane, column and row, so the output bytes
 * reveal where the crop began. crop_frames builds a chain, optionally sends a command, runs the
 * frames and records two samples per plane in a CropRun. The tests then use at() to compare those
 * samples with the pattern at the expected position.
 */
#include <cstdio>

#include <gtest/gtest.h>

#include "libnxutil/error.h"
#include "libnxutil/pixdesc.h"
#include "tests/libnxfilter/filter_test_util.h"
#include "tests/support/log_capture.h"

namespace {

// Sample byte at byte column x, row y of plane p of the test frames.
uint8_t pat(int p, int x, int y)
{
    // Wraps modulo 256. The x * y term makes a diagonal step add 37 + x + y, so a second sample
    // one down and one right narrows down the position further than one sample could.
    return static_cast<uint8_t>(x * 7 + y * 29 + p * 101 + x * y);
}

void fill_pattern(NXFrame *f)
{
    for (int p = 0; p < 4 && f->data[p]; p++) {
        const int rows = p == 1 || p == 2 ? (f->height + 1) / 2 : f->height; // enough for 4:2:0
        // Fills the full line size, padding included. x counts bytes, not pixels, which matters
        // for packed formats.
        for (int y = 0; y < rows; y++)
            for (int x = 0; x < f->linesize[p]; x++)
                f->data[p][y * f->linesize[p] + x] = pat(p, x, y);
    }
}

// One WxH frame through crop; where its planes start in the input frame.
struct CropRun {
    // With several frames, the values left here are those of the last one delivered.
    int ret = 0;
    int w = 0, h = 0;
    uint8_t v[3][2] = {};
    NXRational sar{0, 1};
};

// cmd_ret must point to an int whenever cmd is given. A configuration failure returns early with
// ret negative and the size still 0.
CropRun crop_frames(int w, int h, const char *fmt, const char *sar, const char *args,
                    int frames = 1, const char *cmd = nullptr, const char *cmd_arg = nullptr,
                    int *cmd_ret = nullptr)
{
    CropRun r;
    char src[160];
    snprintf(src, sizeof(src), "video_size=%dx%d:pix_fmt=%s:time_base=1/25:sar=%s", w, h, fmt, sar);
    Chain c(false, src, "crop", args, nullptr);
    if ((r.ret = c.config()) < 0)
        return r;
    // The command goes to the filter named mid after configuration and before the first frame, so
    // even a single frame shows its effect.
    if (cmd)
        *cmd_ret = nx_filter_graph_send_command(c.g, "mid", cmd, cmd_arg, nullptr, 0, 0);
    NXFrame *out = nx_frame_alloc();
    for (int i = 0; i < frames; i++) {
        NXFrame *in = make_video_frame(w, h, nx_get_pix_fmt(fmt), i, 3);
        fill_pattern(in);
        r.ret = nx_buffersrc_add_frame(c.src, in);
        if (r.ret >= 0)
            r.ret = nx_buffersink_get_frame(c.sink, out);
        if (r.ret >= 0) {
            r.w = out->width;
            r.h = out->height;
            for (int p = 0; p < 3 && out->data[p]; p++) {
                r.v[p][0] = out->data[p][0];
                // The sample one row down and one byte to the right, which also catches a wrong
                // line size.
                r.v[p][1] = out->data[p][out->linesize[p] + 1];
            }
            r.sar = c.sink->inputs[0]->sample_aspect_ratio;
            nx_frame_unref(out);
        }
        nx_frame_free(&in);
    }
    nx_frame_free(&out);
    return r;
}

// The output plane p starts at byte column x, row y of the input.
bool at(const CropRun &r, int p, int x, int y)
{
    return r.v[p][0] == pat(p, x, y) && r.v[p][1] == pat(p, x + 1, y + 1);
}

TEST(CropFilter, SizeAndPosition)
{
    // Without a position the crop is centred: for 31:15 the size becomes 30x14, and (64 - 30) / 2
    // = 17 drops to 16 on the chroma grid. exact=1 skips that flooring, so 11 and 7 stay as given.
    const struct {
        int w, h;
        const char *args;
        int ow, oh, x, y; // x, y in luma samples
    } cases[] = {
        {64, 48, "", 64, 48, 0, 0},
        {1921, 16, "in_w/2:16", 960, 16, 480, 0},          // 960.5 ties to even
        {1921, 16, "in_w/2+0.5:16:exact=1", 961, 16, 480, 0},
        {64, 48, "32:16:-10:2", 32, 16, 0, 2},             // clamped to 0
        {64, 48, "32:16:in_w:in_h", 32, 16, 32, 32},       // clamped to the far edge
        {64, 48, "32:16:101/3:5", 32, 16, 32, 4},           // 34 and 5 floored to the chroma grid
        {64, 48, "32:16:11:7:exact=1", 32, 16, 11, 7},
        {64, 48, "31:15", 30, 14, 16, 16},                 // size floored, centre
    };
    for (const auto &c : cases) {
        const CropRun r = crop_frames(c.w, c.h, "yuv420p", "1/1", c.args);
        ASSERT_EQ(r.ret, 0) << c.args;
        EXPECT_EQ(r.w, c.ow) << c.args;
        EXPECT_EQ(r.h, c.oh) << c.args;
        EXPECT_TRUE(at(r, 0, c.x, c.y)) << c.args;
        // Chroma starts at half the luma position rounded down, so the exact offset 11, 7 is
        // column 5, row 3 here.
        EXPECT_TRUE(at(r, 1, c.x / 2, c.y / 2)) << c.args;
        EXPECT_TRUE(at(r, 2, c.x / 2, c.y / 2)) << c.args;
    }
}

TEST(CropFilter, KeepAspectAndPackedFormats)
{
    // Halving the width of a square-pixel 16:9 picture gives 8:9, so the pixels must become 2:1 to
    // keep the displayed shape.
    CropRun r = crop_frames(1920, 1080, "yuv420p", "1/1", "960:1080:keep_aspect=1");
    ASSERT_EQ(r.ret, 0);
    EXPECT_EQ(r.sar.num, 2);
    EXPECT_EQ(r.sar.den, 1);
    r = crop_frames(64, 48, "rgb24", "1/1", "10:10:5:3");
    ASSERT_EQ(r.ret, 0);
    // rgb24 has three bytes per pixel, so pixel column 5 starts at byte 15.
    EXPECT_TRUE(at(r, 0, 5 * 3, 3));
}

TEST(CropFilter, BadSizesFail)
{
    // A width of 66 exceeds the 64-pixel input and 0 is not positive. Height is left out in those
    // cases and defaults to 48, as the messages show.
    const struct {
        const char *args, *msg;
    } cases[] = {
        // Self-reference: NaN, which the evaluator already reports as a failure.
        {"ow", "Error when evaluating the expression 'ow'"},
        {"1e12", "Too big value or invalid expression for out_w/ow or out_h/oh."},
        {"66", "Invalid too big or non positive size for width '66' or height '48'"},
        {"0", "Invalid too big or non positive size for width '0' or height '48'"},
        {"10:nonsense", "Error when evaluating the expression 'nonsense'"},
    };
    for (const auto &c : cases) {
        LogCapture log(NX_LOG_ERROR);
        const CropRun r = crop_frames(64, 48, "yuv420p", "1/1", c.args);
        EXPECT_LT(r.ret, 0) << c.args;
        EXPECT_TRUE(log.contains(c.msg)) << c.args << ": " << log.text();
    }
    LogCapture log(NX_LOG_ERROR);
    EXPECT_EQ(crop_frames(64, 48, "yuv420p", "1/1", "x=(:y=2").ret, NXERROR(EINVAL));
}

TEST(CropFilter, PerFramePositionAndNaN)
{
    // Frame 0 at x 0, frame 1 NaN: stays at 0; frame 2 at 20.
    CropRun r = crop_frames(64, 48, "gray", "1/1", "16:16:x='if(eq(n,1),0/0,n*10)':y=0:exact=1", 3);
    ASSERT_EQ(r.ret, 0);
    EXPECT_TRUE(at(r, 0, 20, 0));
    // The last frame is now the NaN one, so the 5 computed for frame 0 must still be in use.
    r = crop_frames(64, 48, "gray", "1/1", "16:16:x='if(eq(n,1),0/0,n*10+5)':y=0:exact=1", 2);
    EXPECT_TRUE(at(r, 0, 5, 0));
    // A NaN position on the first frame keeps the centred one.
    r = crop_frames(64, 48, "gray", "1/1", "16:16:x=0/0:y=0:exact=1", 1);
    // The centre is (64 - 16) / 2 = 24.
    EXPECT_TRUE(at(r, 0, 24, 0));
    // t in seconds: 2 frames at 1/25 -> x = 0.04*100 = 4
    r = crop_frames(64, 48, "gray", "1/1", "16:16:x=t*100:y=0:exact=1", 2);
    EXPECT_TRUE(at(r, 0, 4, 0));
}

TEST(CropFilter, Commands)
{
    int cret = 0;
    // Only x is replaced; y keeps the configured 4.
    CropRun r = crop_frames(64, 48, "yuv420p", "1/1", "32:16:4:4", 1, "x", "8", &cret);
    EXPECT_EQ(cret, 0);
    EXPECT_TRUE(at(r, 0, 8, 4));
    r = crop_frames(64, 48, "yuv420p", "1/1", "32:16:4:4", 1, "w", "16", &cret);
    EXPECT_EQ(cret, 0);
    EXPECT_EQ(r.w, 16);
    {
        LogCapture log(NX_LOG_ERROR);
        // A rejected command must leave the old settings working: the crop is still 32 wide at 4,
        // 4. The width of 100 below parses but does not fit the 64-pixel input, and it is refused
        // in the same way.
        r = crop_frames(64, 48, "yuv420p", "1/1", "32:16:4:4", 1, "x", "(", &cret);
        EXPECT_EQ(cret, NXERROR(EINVAL));
        EXPECT_EQ(r.w, 32);
        EXPECT_TRUE(at(r, 0, 4, 4));
        r = crop_frames(64, 48, "yuv420p", "1/1", "32:16:4:4", 1, "w", "100", &cret);
        EXPECT_EQ(cret, NXERROR(EINVAL));
        EXPECT_EQ(r.w, 32);
    }
    // keep_aspect is an option but not a runtime command, hence ENOSYS instead of EINVAL.
    crop_frames(64, 48, "yuv420p", "1/1", "32:16", 1, "keep_aspect", "1", &cret);
    EXPECT_EQ(cret, NXERROR(ENOSYS));
}

} // namespace
