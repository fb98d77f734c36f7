/*
 * Compares the flip filters with simple models that rearrange bytes, and with GStreamer where it
 * is installed. Random pictures with fixed seeds go through a one-filter graph, and the result
 * must equal the model byte for byte over packed, planar, semi-planar, palette and Bayer formats.
 * Further cases look past the picture content: the palette, the refusals, and the pointers and
 * line sizes by which the vertical flip avoids copying.
 */
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "libnxutil/error.h"
#include "tests/libnxfilter/picture_test_util.h"
#include "tests/support/log_capture.h"

namespace {

// Mirrors every plane: units of `unit` bytes reversed within each row.
Picture model_hflip(const Picture &in, int bayer_pairs)
{
    // Starting from a copy carries over size and format, and the loops then overwrite the rows.
    Picture out = in;
    int steps[4];
    nx_image_fill_max_pixsteps(steps, nullptr, nx_pix_fmt_desc_get(in.fmt));
    for (size_t p = 0; p < in.planes.size(); p++) {
        const int rb = in.row_bytes(static_cast<int>(p));
        // A unit is what must stay in order inside: 3 bytes for rgb24, a U,V pair in the chroma
        // plane of nv12. Bayer passes 2 pairs, since mirroring single samples would swap the
        // colours of the pattern; 10 samples of 8 bits make 5 units of 2 bytes.
        const int unit = steps[p] * bayer_pairs;
        const int n = rb / unit;
        for (int y = 0; y < in.rows(static_cast<int>(p)); y++)
            for (int x = 0; x < n; x++)
                memcpy(&out.planes[p][y * rb + x * unit], &in.planes[p][y * rb + (n - 1 - x) * unit],
                       unit);
    }
    return out;
}

// Output row y is input row rows - 1 - y, counted per plane, so subsampled chroma uses its own
// height.
Picture model_vflip(const Picture &in)
{
    Picture out = in;
    for (size_t p = 0; p < in.planes.size(); p++) {
        const int rb = in.row_bytes(static_cast<int>(p)), rows = in.rows(static_cast<int>(p));
        for (int y = 0; y < rows; y++)
            memcpy(&out.planes[p][y * rb], &in.planes[p][(rows - 1 - y) * rb], rb);
    }
    return out;
}

TEST(FlipFilters, MatchTheModelOverFormatsAndSizes)
{
    const char *fmts[] = {"yuv420p", "gray", "rgb24", "rgba", "yuv444p16le", "rgb48le",
                          "rgba64le", "nv12", "yuva422p"};
    // Beside even sizes these cover odd ones, where chroma rounds up, a wide row whose length is
    // no multiple of a vector width, and a single pixel.
    const int sizes[][2] = {{64, 48}, {66, 38}, {65, 37}, {1919, 9}, {1, 1}};
    for (const char *name : fmts) {
        for (const auto &sz : sizes) {
            // The seed comes from the size, so a failing picture can be made again.
            const Picture in = random_picture(sz[0], sz[1], nx_get_pix_fmt(name), sz[0] * 7 + sz[1]);
            Picture out;
            ASSERT_EQ(filter_picture("hflip", "", in, &out), 0) << name;
            EXPECT_TRUE(out == model_hflip(in, 1)) << "hflip " << name << " " << sz[0] << "x" << sz[1];
            ASSERT_EQ(filter_picture("vflip", "", in, &out), 0) << name;
            EXPECT_TRUE(out == model_vflip(in)) << "vflip " << name << " " << sz[0] << "x" << sz[1];
        }
    }
}

// A full-size odd picture through the SIMD row kernels; run under the
// sanitizers too.
TEST(FlipFilters, OddFullSizePicture)
{
    for (const char *name : {"yuv420p", "yuv420p10le"}) {
        const Picture in = random_picture(1919, 1081, nx_get_pix_fmt(name), 1081);
        Picture out;
        ASSERT_EQ(filter_picture("hflip", "", in, &out), 0) << name;
        EXPECT_TRUE(out == model_hflip(in, 1)) << name;
        ASSERT_EQ(filter_picture("vflip", "", in, &out), 0) << name;
        EXPECT_TRUE(out == model_vflip(in)) << name;
    }
}

TEST(FlipFilters, PaletteAndBayer)
{
    Picture in = random_picture(33, 5, NX_PIX_FMT_PAL8, 5), out;
    ASSERT_EQ(filter_picture("hflip", "", in, &out), 0);
    EXPECT_TRUE(out == model_hflip(in, 1));
    {
        // A string as fourth argument selects the constructor that names the middle filter; a bool
        // there would mean whether to have one.
        Chain c(false, "video_size=33x5:pix_fmt=pal8:time_base=1/25", "hflip", "", nullptr);
        ASSERT_EQ(c.config(), 0);
        NXFrame *f = frame_from_picture(in);
        // The palette is 256 entries of 4 bytes in plane 1. It gets a pattern that would show if
        // the filter mirrored it like pixels.
        for (int i = 0; i < 1024; i++)
            f->data[1][i] = static_cast<uint8_t>(i * 5);
        // The source must leave f alone because its palette is compared with the output
        // afterwards.
        ASSERT_EQ(nx_buffersrc_add_frame_flags(c.src, f, NX_BUFFERSRC_FLAG_KEEP_REF), 0);
        NXFrame *o = nx_frame_alloc();
        ASSERT_EQ(nx_buffersink_get_frame(c.sink, o), 0);
        EXPECT_EQ(memcmp(o->data[1], f->data[1], 1024), 0); // palette kept as is
        nx_frame_free(&o);
        nx_frame_free(&f);
    }

    for (const char *name : {"bayer_rggb8", "bayer_grbg16le"}) {
        in = random_picture(10, 4, nx_get_pix_fmt(name), 9);
        ASSERT_EQ(filter_picture("hflip", "", in, &out), 0) << name;
        EXPECT_TRUE(out == model_hflip(in, 2)) << name;
        // Pairs of rows in reverse order, each pair in its order.
        ASSERT_EQ(filter_picture("vflip", "", in, &out), 0) << name;
        const int rb = in.row_bytes(0);
        // Row y comes from (4 - 2 - (y & ~1)) + (y & 1), so rows 0, 1, 2, 3 come from 2, 3, 0, 1.
        // Reversing single rows would exchange the two kinds of Bayer line.
        for (int y = 0; y < 4; y++)
            EXPECT_TRUE(std::equal(out.planes[0].begin() + y * rb, out.planes[0].begin() + (y + 1) * rb,
                                   in.planes[0].begin() + ((4 - 2 - (y & ~1)) + (y & 1)) * rb))
                << name << " row " << y;
    }
    LogCapture log(NX_LOG_ERROR);
    in = random_picture(10, 5, NX_PIX_FMT_BAYER_RGGB8, 9);
    // Five rows cannot be split into pairs, so the flip is refused.
    EXPECT_EQ(filter_picture("vflip", "", in, &out), NXERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains("Bayer vertical flip needs even height\n"));
}

TEST(FlipFilters, HflipRefusesPixelsWithoutKernel)
{
    // Three 32-bit floats make a 12-byte pixel, a size the horizontal flip has no row kernel for.
    const Picture in = random_picture(4, 4, nx_get_pix_fmt("rgbf32le"), 1);
    Picture out;
    LogCapture log(NX_LOG_ERROR);
    EXPECT_EQ(filter_picture("hflip", "", in, &out), NXERROR_BUG);
}

TEST(FlipFilters, VflipMovesPointersOnly)
{
    // 1081 rows: the chroma planes of 541 rows start at their row 540.
    Chain c(false, "video_size=16x1081:pix_fmt=yuv420p:time_base=1/25", "vflip", "", nullptr);
    ASSERT_EQ(c.config(), 0);
    NXFrame *in = make_video_frame(16, 1081, NX_PIX_FMT_YUV420P, 0, 1);
    ASSERT_EQ(nx_buffersrc_add_frame_flags(c.src, in, NX_BUFFERSRC_FLAG_KEEP_REF), 0);
    NXFrame *out = nx_frame_alloc();
    ASSERT_EQ(nx_buffersink_get_frame(c.sink, out), 0);
    // The output shares the input's memory: each plane starts at its last row, and a negated line
    // size walks upwards. Code reading such frames must not assume positive line sizes.
    EXPECT_EQ(out->linesize[0], -in->linesize[0]);
    EXPECT_EQ(out->data[0], in->data[0] + 1080 * in->linesize[0]);
    EXPECT_EQ(out->data[1], in->data[1] + 540 * in->linesize[1]);
    EXPECT_EQ(out->data[2], in->data[2] + 540 * in->linesize[2]);
    nx_frame_free(&out);
    nx_frame_free(&in);

    // A frame from vflip's own get-buffer ends with positive line sizes.
    NXFilterLink *link = c.mid->inputs[0];
    // Here the buffer is requested through the filter's input pad, as an upstream filter would do.
    // It comes back already upside down, so the flip turns it upright for whatever follows.
    NXFrame *own = link->dstpad->get_buffer.video(link, 16, 1081);
    ASSERT_NE(own, nullptr);
    EXPECT_LT(own->linesize[0], 0);
    // With a negative line size the last row, 1080, has the lowest address. It is worked out
    // before the push, since own is handed over there and not used again. The cast keeps the
    // product signed and wide.
    uint8_t *const base = own->data[0] + static_cast<ptrdiff_t>(1080) * own->linesize[0];
    EXPECT_EQ(kr_link_push_frame(link, own), 0);
    out = nx_frame_alloc();
    ASSERT_EQ(nx_buffersink_get_frame(c.sink, out), 0);
    EXPECT_GT(out->linesize[0], 0);
    EXPECT_EQ(out->data[0], base);
    nx_frame_free(&out);
}

// One filter call and the GStreamer video direction that must give the same bytes.
struct GstCase {
    const char *filter, *args, *direction;
    bool swaps; // output is h x w
};

// A quarter turn by rotate needs ow=ih:oh=iw to get the swapped output size; a half turn keeps the
// size. The two flipped transposes mirror along the diagonals, ul-lr and ur-ll.
const GstCase kGstCases[] = {
    {"hflip", "", "horiz", false},
    {"vflip", "", "vert", false},
    {"transpose", "clock", "90r", true},
    {"transpose", "cclock", "90l", true},
    {"transpose", "cclock_flip", "ul-lr", true},
    {"transpose", "clock_flip", "ur-ll", true},
    {"rotate", "PI/2:ow=ih:oh=iw", "90r", true},
    {"rotate", "PI", "180", false},
};

TEST(FlipFilters, SameBytesAsGStreamer)
{
    if (!have_tool("gst-launch-1.0"))
        GTEST_SKIP() << "gst-launch-1.0 not installed";
    const struct {
        const char *fmt, *gst;
        int w, h;
    } pics[] = {
        {"yuv420p", "i420", 64, 48}, {"yuv420p", "i420", 66, 38}, {"yuv420p", "i420", 65, 37},
        {"yuv420p", "i420", 1001, 777}, {"gray", "gray8", 64, 48}, {"gray", "gray8", 65, 37},
        {"rgb24", "rgb", 64, 48}, {"rgb24", "rgb", 65, 37},
    };
    for (const auto &pc : pics) {
        const Picture in = random_picture(pc.w, pc.h, nx_get_pix_fmt(pc.fmt), pc.w + pc.h);
        for (const auto &gc : kGstCases) {
            Picture ours;
            ASSERT_EQ(filter_picture(gc.filter, gc.args, in, &ours), 0) << gc.filter;
            // A 66x38 picture turned by 90 degrees is read back from GStreamer as 38x66.
            const int ow = gc.swaps ? pc.h : pc.w, oh = gc.swaps ? pc.w : pc.h;
            const Picture theirs = gst_run(in, pc.gst, std::string("videoflip video-direction=") + gc.direction,
                                           ow, oh, gc.direction);
            EXPECT_TRUE(ours == theirs) << gc.filter << " " << gc.args << " " << pc.fmt << " " << pc.w << "x" << pc.h;
        }
    }
}

} // namespace
