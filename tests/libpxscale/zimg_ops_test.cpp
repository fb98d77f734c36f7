// The op path against zimg (portable code, no dithering) on the seven
// same-size rows at 1920x1080, one thread, with "unstable" and
// "accurate_rnd": every sample within one code.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "libpxscale/pxscale.h"
#include "tests/libpxscale/frames.h"
#include "tests/libpxscale/scaler_ctx.h"
#include "tests/support/log_capture.h"
#include "tests/libpxscale/zimg_planar.h"

namespace {

using ops_frames::Frame;
using zimg_planar::Row;

// Runs the rows of zimg_planar::kRows through two roads and holds both to the same limit. The
// first test compiles the op pass itself and runs it on a random frame; the second copies a random
// frame into tagged frames and goes through pxs_scale_frame. In both, zimg converts the identical
// input without dithering, and expect_within_one_code() compares the planes through sample(). A
// row may be skipped when the op path does not take it, so a skip is not an agreement.
class ZimgOps : public ::testing::TestWithParam<Row> {};

// A double holds byte, word and float samples exactly, so the difference taken from two of them
// adds no rounding for integers.
double sample(const Frame &f, int plane, int x, int y, zimg_pixel_type_e type)
{
    const uint8_t *line = f.data[plane] + y * f.linesize[plane];
    switch (type) {
    case ZIMG_PIXEL_BYTE:
        return line[x];
    case ZIMG_PIXEL_WORD: {
        uint16_t v;
        // Copying the bytes avoids reading through a cast pointer; x is scaled by the sample size
        // because `line` counts bytes.
        memcpy(&v, line + 2 * x, 2);
        return v;
    }
    // Anything that is neither byte nor word is read as a 4-byte float, so a row with another
    // sample type needs its own case.
    default: {
        float v;
        memcpy(&v, line + 4 * x, 4);
        return v;
    }
    }
}

void expect_within_one_code(const Row &r, const Frame &got, const Frame &want)
{
    // Grey has one plane; for the others the first three are compared and a fourth would go
    // unchecked.
    const int planes = r.zdst.family == ZIMG_COLOR_GREY ? 1 : 3;
    const bool is_float = r.zdst.type == ZIMG_PIXEL_FLOAT;
    double worst = 0;
    int far = 0;
    for (int p = 0; p < planes; p++)
        for (int y = 0; y < got.h; y++)
            for (int x = 0; x < got.w; x++) {
                const double d = std::fabs(sample(got, p, x, y, r.zdst.type) -
                                           sample(want, p, x, y, r.zdst.type));
                worst = std::max(worst, d);
                // Adds 1 for a sample over the limit. With bytes, 100 against 101 passes and 100
                // against 102 counts. Float samples get a far tighter limit, since 1.0 there would
                // be the whole nominal range rather than one code.
                far += d > (is_float ? 1e-6 : 1.0);
            }
    EXPECT_EQ(far, 0) << "largest difference " << worst;
}

TEST_P(ZimgOps, WithinOneCode)
{
    const Row &r = GetParam();
    const int w = 1920, h = 1080;
    pxs_test::Ctx opts = pxs_test::make_ctx(r.src, r.dst);
    opts->flags = PXS_UNSTABLE | PXS_ACCURATE_RND;
    opts->dither = PXS_DITHER_NONE;
    opts->threads = 1;
    const PXFormat src = ops_frames::rec(r.src, w, h), dst = ops_frames::rec(r.dst, w, h);
    const ops_frames::OpPass ours(src, dst, opts.get());
    // Grey sources still reach the back ends with undetermined (0/0)
    // coefficients on inputs they do not have, which no kernel may read.
    if (ours.result == -95)
        GTEST_SKIP() << "the op path refuses this list as built and optimised";
    // One result value skips above; any other nonzero result is a failure.
    ASSERT_EQ(ours.result, 0);
    ASSERT_NE(ours.pass, nullptr);
    const zimg_planar::Graph zimg(w, h, r.zsrc, r.zdst, ZIMG_CPU_NONE);
    ASSERT_TRUE(zimg.ok());

    Frame in(r.src, w, h, 64), got(r.dst, w, h, 64), want(r.dst, w, h, 64);
    ASSERT_TRUE(in.ok && got.ok && want.ok);
    // The last argument asks for limited-range values just where zimg is told the source is
    // limited-range YUV. The seed is fixed, so a failure repeats.
    ops_frames::fill_random(in, 77, r.zsrc.family == ZIMG_COLOR_YUV && !r.zsrc.full);
    ours.run(got, in);
    ASSERT_TRUE(zimg.run(want, in));

    expect_within_one_code(r, got, want);
}

// The same through the frame entry, which takes the op path for these
// pairs with "unstable".
TEST_P(ZimgOps, ThroughTheFrameEntry)
{
    const Row &r = GetParam();
    const int w = 1920, h = 1080;
    const zimg_planar::Graph zimg(w, h, r.zsrc, r.zdst, ZIMG_CPU_NONE);
    ASSERT_TRUE(zimg.ok());
    Frame in(r.src, w, h, 64), want(r.dst, w, h, 64), got(r.dst, w, h, 64);
    ASSERT_TRUE(in.ok && want.ok && got.ok);
    ops_frames::fill_random(in, 78, r.zsrc.family == ZIMG_COLOR_YUV && !r.zsrc.full);
    ASSERT_TRUE(zimg.run(want, in));

    // Turns zimg's layout into frame tags, so both sides work from the same matrix and range. Grey
    // is not YUV and therefore gets the RGB tag.
    auto tags = [](const zimg_planar::Layout &l, NXColorSpace *m, NXColorRange *range) {
        *m = l.family == ZIMG_COLOR_YUV ? NXCOL_SPC_BT709 : NXCOL_SPC_RGB;
        *range = l.full ? NXCOL_RANGE_JPEG : NXCOL_RANGE_MPEG;
    };
    NXColorSpace sm, dm;
    NXColorRange sr, dr;
    tags(r.zsrc, &sm, &sr);
    tags(r.zdst, &dm, &dr);
    pxs_test::Frame src = pxs_test::tagged_frame(w, h, r.src, sm, sr);
    pxs_test::Frame dst = pxs_test::tagged_frame(w, h, r.dst, dm, dr);
    ASSERT_GE(nx_frame_get_buffer(src.get(), 0), 0);
    // The two frames may pad their lines differently, so lines are copied one at a time and
    // without padding. The loop stops at the first absent plane.
    for (int p = 0; p < 4 && in.data[p]; p++)
        for (int y = 0; y < h; y++)
            memcpy(src->data[p] + ptrdiff_t(y) * src->linesize[p],
                   in.data[p] + ptrdiff_t(y) * in.linesize[p],
                   size_t(nx_image_get_linesize(r.src, w, p)));

    pxs_test::Ctx c(pxs_alloc_context());
    c->flags = PXS_BICUBIC | PXS_UNSTABLE | PXS_ACCURATE_RND;
    c->dither = PXS_DITHER_NONE;
    c->threads = 1;
    // Must be capturing before the scale call, because the message searched for below is the
    // evidence that the op path was taken.
    LogCapture log(NX_LOG_VERBOSE);
    ASSERT_EQ(pxs_scale_frame(c.get(), dst.get(), src.get()), 0);
    if (!log.contains("Compiled using backend "))
        GTEST_SKIP() << "the frame entry kept the classic passes for this pair";
    // Brings the result back into the Frame type that expect_within_one_code() takes.
    for (int p = 0; p < 4 && got.data[p]; p++)
        for (int y = 0; y < h; y++)
            memcpy(got.data[p] + ptrdiff_t(y) * got.linesize[p],
                   dst->data[p] + ptrdiff_t(y) * dst->linesize[p],
                   size_t(nx_image_get_linesize(r.dst, w, p)));
    expect_within_one_code(r, got, want);
}

INSTANTIATE_TEST_SUITE_P(Rows, ZimgOps, ::testing::ValuesIn(zimg_planar::kRows),
                         [](const ::testing::TestParamInfo<Row> &i) {
                             return std::string(i.param.name);
                         });

}  // namespace
