// Packed YUV and gray-with-alpha outputs of the classic scaler (yuv420p
// 1920x1080 -> 1280x720 bicubic) against zimg's planar result, read back
// from the packed lines component by component.
#include <gtest/gtest.h>

#include "tests/libpxscale/picture.h"
#include "tests/libpxscale/scaler_ctx.h"
#include "tests/libpxscale/zimg_picture.h"

namespace {

using pxs_test::Ctx;
using pxs_test::Picture;
using zimg_pic::Agreement;
using zimg_pic::Image;

constexpr int kSw = 1920, kSh = 1080, kDw = 1280, kDh = 720;

struct Scaled {
    Image src;
    Picture out;
};

Scaled scale_to(NXPixelFormat df)
{
    Scaled r{zimg_pic::synthetic(kSw, kSh, 1, 8, 3), Picture(kDw, kDh, df)};
    Picture in(kSw, kSh, NX_PIX_FMT_YUV420P);
    zimg_pic::fill_from(in, r.src);
    Ctx ctx = pxs_test::get_ctx(kSw, kSh, NX_PIX_FMT_YUV420P, kDw, kDh, df, PXS_BICUBIC);
    EXPECT_TRUE(ctx);
    if (ctx) {
        EXPECT_EQ(kDh, pxs_test::scale_whole(ctx.get(), in, r.out));
    }
    return r;
}

TEST(PXZimgWriter, Yuyv422AgreesInsideTheEdges)
{
    // zimg writes the 4:2:2 planes that yuyv422 packs. Measured: within 1.
    Scaled r = scale_to(NX_PIX_FMT_YUYV422);
    zimg_pic::ZimgPicture z(r.src, 8, kDw, kDh, {1, 1}, {1, 0}, hscale_ref::kAlgorithms[1], false,
                            false, ZIMG_CPU_NONE);
    ASSERT_TRUE(z.ok() && z.run());
    const Agreement a = zimg_pic::agreement(r.out, z.result(), 3);
    EXPECT_LE(a.max_diff, 1) << "psnr " << a.psnr;
    EXPECT_GE(a.psnr, 55.0);
}

TEST(PXZimgWriter, Ya8AgreesInsideTheEdgesAndIsOpaque)
{
    // Integer gray formats are full range: zimg expands the limited luma
    // the same way. Alpha of a source without one is 255 everywhere.
    // Measured: within 1 when only the width changes; with the height too,
    // the noise in the picture's lower third differs by up to 13 codes,
    // because the expansion to full range comes between the passes and the
    // 15-bit line clips the horizontal overshoot above white there, where
    // zimg keeps it for its vertical pass.
    Scaled r = scale_to(NX_PIX_FMT_YA8);
    zimg_pic::ZimgPicture z(r.src, 8, kDw, kDh, {1, 1}, {0, 0}, hscale_ref::kAlgorithms[1], false,
                            true, ZIMG_CPU_NONE);
    ASSERT_TRUE(z.ok() && z.run());
    const Agreement a = zimg_pic::agreement(r.out, z.result(), 1);
    EXPECT_LE(a.max_diff, 13) << "psnr " << a.psnr;
    EXPECT_GE(a.psnr, 63.0);
    int transparent = 0;
    for (int y = 0; y < kDh; y++)
        for (int x = 0; x < kDw; x++)
            transparent += pxs_test::sample(r.out, 1, x, y) != 255;
    EXPECT_EQ(0, transparent);
}

}  // namespace
