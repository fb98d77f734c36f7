/*
 * Runs the pad filter on small yuv420p pictures and checks the output size, the place of the
 * picture and the colour of the borders. Most expectations come from a plain model that builds the
 * padded picture sample by sample, or from GStreamer's videobox on the same input. Other tests
 * drive a filter chain by hand and push frames straight into the filter's input link, to tell
 * padding inside the frame's own buffer from padding by copy. In those, pointers and the debug log
 * show which way was taken.
 */
#include <gtest/gtest.h>

#include "libnxutil/error.h"
#include "tests/libnxfilter/picture_test_util.h"
#include "tests/support/log_capture.h"

namespace {

// The model: a w x h yuv420p picture of Y 16, U/V 128 with `in` at (x, y).
Picture model_pad(const Picture &in, int w, int h, int x, int y)
{
    Picture out;
    out.w = w;
    out.h = h;
    out.fmt = in.fmt;
    for (int p = 0; p < 3; p++) {
        // The chroma planes have half the size in both directions, so the position is halved for
        // them: a picture at (10, 6) has its first luma sample at row 6, column 10 and its first
        // chroma sample at row 3, column 5. x and y have to be even for the planes to line up.
        const int sh = p ? 1 : 0;
        std::vector<uint8_t> v(static_cast<size_t>(out.row_bytes(p)) * out.rows(p), p ? 128 : 16);
        for (int r = 0; r < in.rows(p); r++)
            for (int c = 0; c < in.row_bytes(p); c++)
                v[(r + (y >> sh)) * out.row_bytes(p) + c + (x >> sh)] = in.planes[p][r * in.row_bytes(p) + c];
        out.planes.push_back(std::move(v));
    }
    return out;
}

TEST(PadFilter, PlacesThePictureAndPaintsBorders)
{
    const Picture in = random_picture(64, 48, NX_PIX_FMT_YUV420P, 7);
    // A width of 0 marks a case that must fail. The centred case gives x = (100 - 64) / 2 = 18,
    // and its y of 3 drops to 2. With h=ih+2 the height is 50, so oh*2 gives a width of 100.
    const struct {
        const char *args;
        int w, h, x, y;
    } cases[] = {
        {"", 64, 48, 0, 0},
        {"w=iw+30:h=ih+10:x=10:y=6", 94, 58, 10, 6},
        {"0:0", 64, 48, 0, 0},
        {"w=100:h=60:x=-1:y=3", 100, 60, 18, 2},   // centred, then floored to the chroma grid
        {"w=100:h=60:x=0/0:y=0", 0, 0, 0, 0},      // NaN is an evaluation failure
        {"w=oh*2:h=ih+2", 100, 50, 0, 0},          // width uses the height
        {"w=9e9:h=60", 0, 0, 0, 0},                 // beyond 32 bits: refused
    };
    for (const auto &c : cases) {
        Picture out;
        LogCapture log(NX_LOG_ERROR);
        const int ret = filter_picture("pad", c.args, in, &out);
        if (!c.w) {
            EXPECT_LT(ret, 0) << c.args;
            continue;
        }
        ASSERT_EQ(ret, 0) << c.args;
        EXPECT_TRUE(out == model_pad(in, c.w, c.h, c.x, c.y)) << c.args;
    }
}

TEST(PadFilter, SizeRulesAndErrors)
{
    LogCapture log(NX_LOG_ERROR);
    Picture out;
    // The default output width is the input's 101, which the chroma grid lowers to 100. That is
    // less than the input, so even padding by nothing is refused.
    EXPECT_EQ(filter_picture("pad", "", random_picture(101, 10, NX_PIX_FMT_YUV420P, 1), &out),
              NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("Padded dimensions cannot be smaller than input dimensions.\n"));
    ASSERT_EQ(filter_picture("pad", "aspect=16/9", random_picture(640, 480, NX_PIX_FMT_YUV420P, 1), &out), 0);
    // 480 * 16 / 9 is 853.3, which becomes 853 and then the even 852. The 1280x720 input below
    // already has the ratio and keeps its size.
    EXPECT_EQ(out.w, 852);
    EXPECT_EQ(out.h, 480);
    ASSERT_EQ(filter_picture("pad", "aspect=16/9", random_picture(1280, 720, NX_PIX_FMT_YUV420P, 1), &out), 0);
    EXPECT_EQ(out.w, 1280);
    EXPECT_EQ(out.h, 720);
    EXPECT_LT(filter_picture("pad", "w=80:h=40:y=oops", random_picture(64, 32, NX_PIX_FMT_YUV420P, 1), &out), 0);
    EXPECT_TRUE(log.contains("Error when evaluating the expression 'oops'\n"));
}

TEST(PadFilter, InPlaceOnlyWhenThereIsRoom)
{
    Chain c(false, "video_size=64x48:pix_fmt=yuv420p:time_base=1/25", "pad", "w=96:h=64:x=16:y=8", nullptr);
    ASSERT_EQ(c.config(), 0);
    NXFilterLink *link = c.mid->inputs[0];

    // From pad's own get-buffer: padded in place, no copy.
    NXFrame *own = link->dstpad->get_buffer.video(link, 64, 48);
    ASSERT_NE(own, nullptr);
    memset(own->data[0], 77, 1); // picture's first luma sample
    // Kept because the push hands the frame over, after which own must not be used.
    uint8_t *const pic = own->data[0];
    {
        LogCapture log(NX_LOG_DEBUG);
        ASSERT_EQ(kr_link_push_frame(link, own), 0);
        NXFrame *out = nx_frame_alloc();
        ASSERT_EQ(nx_buffersink_get_frame(c.sink, out), 0);
        EXPECT_FALSE(log.contains("Direct padding impossible allocating new frame"));
        // The output starts 8 rows and 16 samples before the picture, so its sample at (16, 8)
        // must be the very address that was filled. Equal contents alone would not rule out a
        // copy.
        EXPECT_EQ(out->data[0] + 8 * out->linesize[0] + 16, pic);
        EXPECT_EQ(out->width, 96);
        EXPECT_EQ(out->data[0][0], 16);
        EXPECT_EQ(pic[0], 77);
        nx_frame_free(&out);
    }
    // A frame without room (from the source, ordinary size) is copied.
    {
        LogCapture log(NX_LOG_DEBUG);
        NXFrame *f = make_video_frame(64, 48, NX_PIX_FMT_YUV420P, 1, 1);
        ASSERT_EQ(nx_buffersrc_add_frame(c.src, f), 0);
        nx_frame_free(&f);
        NXFrame *out = nx_frame_alloc();
        ASSERT_EQ(nx_buffersink_get_frame(c.sink, out), 0);
        EXPECT_TRUE(log.contains("Direct padding impossible allocating new frame"));
        nx_frame_free(&out);
    }
    // A read-only frame with room is copied as well.
    {
        NXFrame *own2 = link->dstpad->get_buffer.video(link, 64, 48);
        ASSERT_NE(own2, nullptr);
        // extra has to stay alive across the push, since it is what makes the buffer shared while
        // the filter decides.
        NXFrame *extra = nx_frame_clone(own2); // a second reference: not writable
        LogCapture log(NX_LOG_DEBUG);
        ASSERT_EQ(kr_link_push_frame(link, own2), 0);
        NXFrame *out = nx_frame_alloc();
        ASSERT_EQ(nx_buffersink_get_frame(c.sink, out), 0);
        EXPECT_TRUE(log.contains("Direct padding impossible allocating new frame"));
        nx_frame_free(&out);
        nx_frame_free(&extra);
    }
}

TEST(PadFilter, FrameModeFollowsSizeChanges)
{
    Chain c(false, "video_size=32x16:pix_fmt=yuv420p:time_base=1/25", "pad", "w=iw+8:h=ih+4:eval=frame", nullptr);
    ASSERT_EQ(c.config(), 0);
    NXFrame *out = nx_frame_alloc();
    // The second frame is wider than the 32 the chain was configured with. With eval=frame the
    // size is computed again for it, giving 48 + 8 = 56 instead of 40.
    for (int w : {32, 48}) {
        NXFrame *f = make_video_frame(w, 16, NX_PIX_FMT_YUV420P, w, 1);
        ASSERT_EQ(nx_buffersrc_add_frame(c.src, f), 0);
        nx_frame_free(&f);
        ASSERT_EQ(nx_buffersink_get_frame(c.sink, out), 0);
        EXPECT_EQ(out->width, w + 8);
        EXPECT_EQ(out->height, 20);
        // out is used again for the next frame, so its reference is dropped first.
        nx_frame_unref(out);
    }
    nx_frame_free(&out);
}

TEST(PadFilter, SameBytesAsGStreamerVideobox)
{
    if (!have_tool("gst-launch-1.0"))
        GTEST_SKIP() << "gst-launch-1.0 not installed";
    const Picture in = random_picture(64, 48, NX_PIX_FMT_YUV420P, 3);
    Picture ours;
    ASSERT_EQ(filter_picture("pad", "w=iw+30:h=ih+10:x=10:y=6", in, &ours), 0);
    // Negative values make videobox add a border. Left 10 and top 6 are the pad position; right 20
    // and bottom 4 are what remains of the 30 and 10 added, giving 94x58.
    const Picture theirs = gst_run(in, "i420", "videobox left=-10 right=-20 top=-6 bottom=-4", 94, 58, "pad");
    EXPECT_TRUE(ours == theirs);
}

} // namespace
