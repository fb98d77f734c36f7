/*
 * Checks the rotate filter from its fixed-point sine up to whole frames. Most cases send a Picture
 * through filter_picture() and compare it with the result of simpler filters or with single corner
 * pixels. The last two build a Chain themselves, because they need access to the frame pool or
 * must send commands between configuration and the first frame.
 */
#include <gtest/gtest.h>

#include "libnxutil/error.h"
#include "tests/libnxfilter/picture_test_util.h"
#include "libnxfilter/framepool.h"
#include "tests/support/log_capture.h"

// As used below, the angle is in units of 1/2^20 radian and the result is the sine times 65536.
int64_t kr_rotate_fixed_sin(int64_t a);

namespace {

TEST(RotateFilter, FixedPointSine)
{
    const struct {
        double angle;
        int64_t sin, cos;
    } cases[] = {{0, 0, 65536}, {M_PI / 4, 46341, 46341}, {1, 55147, 35409}};
    for (const auto &c : cases) {
        // 65536 * 16 is 2^20, so PI/4 becomes 823549 after truncation; its sine, 0.70711 * 65536,
        // rounds to 46341.
        const int64_t q = static_cast<int64_t>(c.angle * 65536 * 16);
        EXPECT_EQ(kr_rotate_fixed_sin(q), c.sin) << c.angle;
        // The cosine is the sine a quarter turn later, and PI/2 * 2^20 truncates to 1647099.
        EXPECT_EQ(kr_rotate_fixed_sin(q + 1647099), c.cos) << c.angle;
    }
}

TEST(RotateFilter, QuarterTurnsMatchTranspose)
{
    // These cover subsampled chroma planes, packed three-byte pixels and two-byte samples.
    for (const char *fmt : {"yuv420p", "rgb24", "yuv444p16le"}) {
        const Picture in = random_picture(66, 38, nx_get_pix_fmt(fmt), 4);
        Picture a, b;
        // Swapping the output size to 38x66 makes the turned picture fit exactly, so no fill
        // colour enters the comparison.
        ASSERT_EQ(filter_picture("rotate", "PI/2:ow=ih:oh=iw", in, &a), 0) << fmt;
        ASSERT_EQ(filter_picture("transpose", "clock", in, &b), 0) << fmt;
        EXPECT_TRUE(a == b) << fmt;
        ASSERT_EQ(filter_picture("rotate", "3*PI/2:ow=ih:oh=iw", in, &a), 0) << fmt;
        ASSERT_EQ(filter_picture("transpose", "cclock", in, &b), 0) << fmt;
        EXPECT_TRUE(a == b) << fmt;
        ASSERT_EQ(filter_picture("rotate", "0", in, &a), 0) << fmt;
        EXPECT_TRUE(a == in) << fmt;
        // 180 degrees: both flips.
        ASSERT_EQ(filter_picture("rotate", "PI", in, &a), 0) << fmt;
        Picture h;
        ASSERT_EQ(filter_picture("hflip", "", in, &h), 0);
        ASSERT_EQ(filter_picture("vflip", "", h, &b), 0);
        EXPECT_TRUE(a == b) << fmt;
    }
}

TEST(RotateFilter, SizesFillAndErrors)
{
    const Picture in = random_picture(1280, 720, NX_PIX_FMT_GRAY, 1);
    Picture out;
    ASSERT_EQ(filter_picture("rotate", "angle=PI/4:out_w=rotw(PI/4):out_h=16", in, &out), 0);
    // The width of the turned picture is 1280 * cos(PI/4) + 720 * sin(PI/4) = 905.1 + 509.1, cut
    // to 1414.
    EXPECT_EQ(out.w, 1414);
    {
        LogCapture log(NX_LOG_ERROR);
        EXPECT_EQ(filter_picture("rotate", "out_h=0", in, &out), NXERROR(EINVAL));
        EXPECT_TRUE(log.contains("Error parsing or evaluating expression for option out_h: invalid "
                                 "expression '0' or non-positive or indefinite value 0.000000\n"));
        EXPECT_LT(filter_picture("rotate", "angle=(", in, &out), 0);
        EXPECT_TRUE(log.contains("Error occurred parsing angle expression '('\n"));
        EXPECT_LT(filter_picture("rotate", "c=notacolour", in, &out), 0); // init fails
    }
    // General path on a non-square picture: corners keep the fill colour.
    const Picture small = random_picture(32, 16, NX_PIX_FMT_GRAY, 2);
    // The output stays 32x16, but the turned picture is 16 wide and covers columns 8 to 23, so
    // pixel 0 is fill. Trying white and then black rules out a chance match with a random sample.
    ASSERT_EQ(filter_picture("rotate", "PI/2:c=white", small, &out), 0);
    EXPECT_EQ(out.planes[0][0], 255);
    ASSERT_EQ(filter_picture("rotate", "PI/2:c=black", small, &out), 0);
    EXPECT_EQ(out.planes[0][0], 0);
}

TEST(RotateFilter, FillNoneLeavesUncoveredPixelsUnwritten)
{
    Chain c(false, "video_size=32x16:pix_fmt=gray:time_base=1/25", "rotate", "PI/2:c=none", nullptr);
    ASSERT_EQ(c.config(), 0);
    // Pre-fill the pool frame the rotate filter will receive with 0x5A.
    NXFrame *probe = kr_link_get_video_buffer(c.mid->outputs[0], 32, 16);
    // Freeing the probe hands its buffer back to the link's pool, from which the filter's output
    // frame is then taken with the bytes still in place.
    memset(probe->data[0], 0x5A, static_cast<size_t>(probe->linesize[0]) * 16);
    nx_frame_free(&probe);
    NXFrame *f = make_video_frame(32, 16, NX_PIX_FMT_GRAY, 0, 9);
    ASSERT_EQ(nx_buffersrc_add_frame(c.src, f), 0);
    nx_frame_free(&f);
    NXFrame *o = nx_frame_alloc();
    ASSERT_EQ(nx_buffersink_get_frame(c.sink, o), 0);
    EXPECT_EQ(o->data[0][0], 0x5A);
    nx_frame_free(&o);
}

TEST(RotateFilter, AngleCommand)
{
    Chain c(false, "video_size=16x16:pix_fmt=gray:time_base=1/25", "rotate", "0", nullptr);
    ASSERT_EQ(c.config(), 0);
    LogCapture log(NX_LOG_ERROR);
    // rotw() is accepted in the size expressions, as tested above, but not in the angle.
    EXPECT_LT(nx_filter_graph_send_command(c.g, "mid", "angle", "rotw(1)", nullptr, 0, 0), 0);
    EXPECT_TRUE(log.contains("Error when parsing the expression 'rotw(1)' for angle command\n"));
    EXPECT_EQ(nx_filter_graph_send_command(c.g, "mid", "bilinear", "0", nullptr, 0, 0), NXERROR(ENOSYS));
    EXPECT_EQ(nx_filter_graph_send_command(c.g, "mid", "a", "PI", nullptr, 0, 0), 0);
    const Picture in = random_picture(16, 16, NX_PIX_FMT_GRAY, 3);
    NXFrame *f = frame_from_picture(in);
    ASSERT_EQ(nx_buffersrc_add_frame(c.src, f), 0);
    nx_frame_free(&f);
    NXFrame *o = nx_frame_alloc();
    ASSERT_EQ(nx_buffersink_get_frame(c.sink, o), 0);
    // A half turn brings the last pixel, index 255, to the front. With the initial angle of 0 this
    // would be pixel 0, so the last command took effect after the two refused ones.
    EXPECT_EQ(o->data[0][0], in.planes[0][16 * 16 - 1]);
    nx_frame_free(&o);
}

} // namespace
