// The frame entry against zimg's portable code on tagged frames: a change
// of YUV matrix (BT.709 to BT.601, both limited) with and without scaling.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "tests/libpxscale/scaler_ctx.h"
#include "tests/libpxscale/zimg_frames.h"

namespace {

struct MatrixCase {
    const char *name;
    int sw, sh, dw, dh;
};

void PrintTo(const MatrixCase &k, std::ostream *os)
{
    *os << k.name;
}

class PXZimgFrame : public ::testing::TestWithParam<MatrixCase> {};

TEST_P(PXZimgFrame, Bt709ToBt601Agrees)
{
    const MatrixCase &k = GetParam();
    const zimg_pic::Image img = zimg_pic::yuv420p_from_rgb(k.sw, k.sh);
    pxs_test::Frame src = pxs_test::tagged_frame(k.sw, k.sh, NX_PIX_FMT_YUV420P);
    ASSERT_EQ(0, nx_frame_get_buffer(src.get(), 0));
    zimg_pic::frame_from_image(src.get(), img);
    pxs_test::Frame dst = pxs_test::tagged_frame(k.dw, k.dh, NX_PIX_FMT_YUV420P,
                                                 NXCOL_SPC_SMPTE170M);
    pxs_test::Ctx c(pxs_alloc_context());
    // Chroma interpolated across the full width on the way through RGB:
    // with chroma shared by pixel pairs luma is 4 codes off at steep
    // chroma gradients (PSNR 42.4 dB).
    c->flags = PXS_BICUBIC | PXS_FULL_CHR_H_INT | PXS_ACCURATE_RND;
    c->threads = 1;
    ASSERT_EQ(0, pxs_scale_frame(c.get(), dst.get(), src.get()));

    zimg_pic::ZimgPicture zimg(img, 8, k.dw, k.dh, 1, hscale_ref::kAlgorithms[1], false, false,
                               ZIMG_CPU_NONE, ZIMG_MATRIX_BT470_BG, ZIMG_CHROMA_LEFT);
    ASSERT_TRUE(zimg.ok());
    ASSERT_TRUE(zimg.run());
    const zimg_pic::Image want = zimg.result();

    // Edge samples depend on each side's border rule.
    constexpr int kEdge = 8;
    int max_diff = 0;
    double sq = 0;
    size_t n = 0;
    for (int p = 0; p < 3; p++) {
        const zimg_pic::Plane &w = want.planes[size_t(p)];
        for (int y = kEdge; y < w.h - kEdge; y++)
            for (int x = kEdge; x < w.w - kEdge; x++) {
                const int d = zimg_pic::frame_sample(dst.get(), p, x, y) - w.at(x, y);
                max_diff = std::max(max_diff, std::abs(d));
                sq += double(d) * d;
                n++;
            }
    }
    const double psnr = 10 * std::log10(255.0 * 255.0 / std::max(sq / double(n), 1e-12));
    RecordProperty("max_diff", max_diff);
    RecordProperty("psnr", std::to_string(psnr));
    EXPECT_LE(max_diff, 3);
    EXPECT_GE(psnr, 42.0);
}

const MatrixCase kCases[] = {
    {"scaled_1080p_to_720p", 1920, 1080, 1280, 720},
    {"same_size_1080p", 1920, 1080, 1920, 1080},
};

INSTANTIATE_TEST_SUITE_P(Matrix, PXZimgFrame, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
