/*
 * Turns pictures through the transpose filter and compares the result with a slow model that
 * copies one pixel at a time. The picture tests give filter_picture an input and an option string,
 * then expect what model_transpose makes of the same input, or the input itself where passthrough
 * applies. The aspect ratio and refusal tests build a Chain instead, because they look at frame
 * and link properties or at the configuration result.
 */
#include <gtest/gtest.h>

#include "libnxutil/error.h"
#include "tests/libnxfilter/picture_test_util.h"
#include "tests/support/log_capture.h"

namespace {

// Output (c, r) = input (c', r') with r' = r or oh-1-r (bit 1), c' = c or ih-1-c (bit 0).
Picture model_transpose(const Picture &in, int dir)
{
    Picture out;
    out.w = in.h;
    out.h = in.w;
    // Keeping the format works only if chroma is subsampled equally both ways: with yuv422p at
    // 64x48, a 32x48 chroma plane would have to fill a 24x64 one, and sc would run past column 31.
    out.fmt = in.fmt;
    int steps[4];
    nx_image_fill_max_pixsteps(steps, nullptr, nx_pix_fmt_desc_get(in.fmt));
    for (size_t p = 0; p < in.planes.size(); p++) {
        const int ip = static_cast<int>(p);
        // Bytes per pixel, 3 for rgb24 and 2 for the nv12 chroma plane; copying whole pixels keeps
        // their components in order.
        const int n = steps[p];
        const int irb = in.row_bytes(ip), ih = in.rows(ip);
        const int orb = out.row_bytes(ip), oh = out.rows(ip), ow = orb / n;
        std::vector<uint8_t> v(static_cast<size_t>(orb) * oh);
        for (int r = 0; r < oh; r++)
            for (int c = 0; c < ow; c++) {
                // With dir 1 and a 32x18 input, output (0, 0) reads row 17, column 0: the bottom
                // left corner moves to the top left, a clockwise turn.
                const int sr = dir & 1 ? ih - 1 - c : c;
                const int sc = dir & 2 ? oh - 1 - r : r;
                memcpy(&v[r * orb + c * n], &in.planes[p][sr * irb + sc * n], n);
            }
        out.planes.push_back(std::move(v));
    }
    return out;
}

TEST(TransposeFilter, MatchesThePixelModel)
{
    // Between them these have pixels of 1, 2, 3, 4, 6 and 8 bytes.
    const char *fmts[] = {"yuv420p", "yuv444p", "gray", "rgb24", "rgba", "yuv444p16le", "rgb48le",
                          "rgba64le", "nv12", "gbrap"};
    // 64x48 luma divides into whole 8x8 tiles, 65x37 leaves one column and five rows over, and 1x1
    // holds no tile at all.
    const int sizes[][2] = {{64, 48}, {65, 37}, {9, 17}, {1, 1}, {1001, 13}};
    for (const char *name : fmts)
        for (const auto &sz : sizes)
            for (int dir = 0; dir < 4; dir++) {
                const Picture in = random_picture(sz[0], sz[1], nx_get_pix_fmt(name), dir + sz[0]);
                Picture out;
                char args[16];
                snprintf(args, sizeof(args), "dir=%d", dir);
                ASSERT_EQ(filter_picture("transpose", args, in, &out), 0) << name;
                EXPECT_TRUE(out == model_transpose(in, dir))
                    << name << " " << sz[0] << "x" << sz[1] << " dir " << dir;
            }
}

// Full-size odd pictures through the tile kernels (8x8 tiles, the ragged
// right and bottom edges by the block kernel); run under the sanitizers too.
TEST(TransposeFilter, OddFullSizePictures)
{
    for (const char *name : {"yuv420p", "yuv420p10le"}) {
        const Picture in = random_picture(1919, 1081, nx_get_pix_fmt(name), 1919);
        for (int dir = 0; dir < 4; dir++) {
            Picture out;
            char args[16];
            snprintf(args, sizeof(args), "dir=%d", dir);
            ASSERT_EQ(filter_picture("transpose", args, in, &out), 0) << name;
            EXPECT_TRUE(out == model_transpose(in, dir)) << name << " dir " << dir;
        }
    }
}

TEST(TransposeFilter, PassthroughAndAspect)
{
    const Picture land = random_picture(32, 18, NX_PIX_FMT_YUV420P, 1);
    const Picture port = random_picture(18, 32, NX_PIX_FMT_YUV420P, 2);
    const Picture square = random_picture(16, 16, NX_PIX_FMT_YUV420P, 3);
    Picture out;
    {
        LogCapture log(NX_LOG_WARNING);
        ASSERT_EQ(filter_picture("transpose", "dir=5", land, &out), 0);
        EXPECT_TRUE(out == land);
        EXPECT_TRUE(log.contains("dir values greater than 3 are deprecated, use the passthrough option instead\n"));
        ASSERT_EQ(filter_picture("transpose", "dir=5", port, &out), 0);
        // The portrait picture is not passed through, and dir 5 then turns it as 5 - 4 = 1,
        // clockwise.
        EXPECT_TRUE(out == model_transpose(port, 1));
    }
    // A square picture counts as portrait here, so it comes back unturned.
    ASSERT_EQ(filter_picture("transpose", "dir=clock:passthrough=portrait", square, &out), 0);
    EXPECT_TRUE(out == square);
    ASSERT_EQ(filter_picture("transpose", "dir=clock:passthrough=portrait", land, &out), 0);
    EXPECT_TRUE(out == model_transpose(land, 1));

    for (const char *sar : {"4/3", "0/1"}) {
        char src[128];
        snprintf(src, sizeof(src), "video_size=32x18:pix_fmt=yuv420p:time_base=1/25:sar=%s", sar);
        Chain c(false, src, "transpose", "clock", nullptr);
        ASSERT_EQ(c.config(), 0);
        NXFrame *f = frame_from_picture(land);
        f->sample_aspect_ratio = sar[0] == '4' ? NXRational{4, 3} : NXRational{0, 1};
        ASSERT_EQ(nx_buffersrc_add_frame(c.src, f), 0);
        nx_frame_free(&f);
        NXFrame *o = nx_frame_alloc();
        ASSERT_EQ(nx_buffersink_get_frame(c.sink, o), 0);
        // A turn swaps the sides of a pixel, so 4:3 becomes 3:4, but the unknown ratio 0/1 must
        // not be inverted to 1/0.
        const NXRational want = sar[0] == '4' ? NXRational{3, 4} : NXRational{0, 1};
        EXPECT_EQ(o->sample_aspect_ratio.num, want.num) << sar;
        EXPECT_EQ(o->sample_aspect_ratio.den, want.den) << sar;
        EXPECT_EQ(c.sink->inputs[0]->sample_aspect_ratio.num, want.num) << sar;
        nx_frame_free(&o);
    }
}

TEST(TransposeFilter, RefusesFormatsItCannotTurn)
{
    LogCapture log(NX_LOG_ERROR);
    for (const char *name : {"rgbf32le", "rgbaf32le", "bayer_rggb8", "pal8"}) {
        // The query refuses them: without conversion the graph cannot be set up.
        const std::string src = std::string("video_size=8x8:time_base=1/25:pix_fmt=") + name;
        Chain c(false, src.c_str(), "transpose", "clock", nullptr);
        nx_filter_graph_set_auto_convert(c.g, 1);
        EXPECT_LT(c.config(), 0) << name;
    }
}

} // namespace
