// Whole pictures through the classic scaler against zimg's portable code:
// planar 4:2:0 and gray, 8 and 10 bits, both ranges, semi-planar output.
#include <gtest/gtest.h>

#include <zimg.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "tests/libpxscale/zimg_picture.h"
#include "tests/libpxscale/scaler_ctx.h"
#include "tests/support/check_dsp.h"

namespace {

using hscale_ref::Algorithm;
using pxs_test::Ctx;
using pxs_test::Picture;
using zimg_pic::Image;
using zimg_pic::Plane;
using pxs_test::sample;

struct Case {
    std::string name;
    NXPixelFormat src_fmt, dst_fmt;
    int sw, sh, dw, dh;
    Algorithm algo;
    int src_range, dst_range;  // 1 = full
    int max_diff;              // pinned from measurement
    double min_psnr;
};

std::vector<Case> cases()
{
    std::vector<Case> v;
    // Measured bounds. Upscaling with negative lobes across the step into
    // the noise band overshoots; our 15-bit intermediate lines clip there
    // and zimg's floating-point ones do not, which gives the larger
    // single-sample differences of bicubic and lanczos.
    const int down_max[] = {1, 1, 7}, up_max[] = {3, 8, 27};
    for (int i = 0; i < 3; i++) {
        const Algorithm &a = hscale_ref::kAlgorithms[i];
        const std::string n = a.name;
        v.push_back({n + "_down720", NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV420P, 1920, 1080, 1280, 720, a, 0, 0, down_max[i], 48});
        v.push_back({n + "_up1080", NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV420P, 640, 360, 1920, 1080, a, 0, 0, up_max[i], 48});
    }
    const Algorithm &bic = hscale_ref::kAlgorithms[1];
    v.push_back({"p10_to_p10", NX_PIX_FMT_YUV420P10LE, NX_PIX_FMT_YUV420P10LE, 1920, 1080, 1280, 720, bic, 0, 0, 4, 48});
    v.push_back({"p10_to_p8", NX_PIX_FMT_YUV420P10LE, NX_PIX_FMT_YUV420P, 1920, 1080, 1280, 720, bic, 0, 0, 2, 48});
    // Same size: the plane copy between depths (ordered dither down).
    v.push_back({"p10_to_p8_same", NX_PIX_FMT_YUV420P10LE, NX_PIX_FMT_YUV420P, 1920, 1080, 1920, 1080, bic, 0, 0, 1, 48});
    v.push_back({"p8_to_p10_same", NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV420P10LE, 640, 360, 640, 360, bic, 0, 0, 0, 99});
    v.push_back({"limited_to_full_same", NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV420P, 640, 360, 640, 360, bic, 0, 1, 2, 48});
    v.push_back({"full_to_limited_scaled", NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV420P, 1920, 1080, 1280, 720, bic, 1, 0, 2, 48});
    // Widening 8 to 16 bits gives v << 8 here and v x 257 in zimg: under
    // one 8-bit code apart.
    v.push_back({"gray_to_gray16", NX_PIX_FMT_GRAY, NX_PIX_FMT_GRAY16LE, 1920, 1080, 1280, 720, bic, 1, 1, 255 + 2 * 256, 48});
    v.push_back({"nv12_out", NX_PIX_FMT_YUV420P, NX_PIX_FMT_NV12, 1920, 1080, 1280, 720, bic, 0, 0, 2, 48});
    v.push_back({"p010_out", NX_PIX_FMT_YUV420P, NX_PIX_FMT_P010LE, 1920, 1080, 1280, 720, bic, 0, 0, 4, 48});
    return v;
}

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

class PXZimgScale : public ::testing::TestWithParam<Case> {};

TEST_P(PXZimgScale, PicturesAgreeInsideTheEdges)
{
    // The filter design against zimg, on the portable road; scale_x86_test holds the x86 road to it.
    check_dsp::ScopedCpuFlags portable(0);
    const Case &k = GetParam();
    const NXPixFmtDescriptor *sd = nx_pix_fmt_desc_get(k.src_fmt);
    const NXPixFmtDescriptor *dd = nx_pix_fmt_desc_get(k.dst_fmt);
    const int ncomp = sd->nb_components;
    const int shift = sd->log2_chroma_h;
    const int sdepth = sd->comp[0].depth, ddepth = dd->comp[0].depth;
    Image src = zimg_pic::synthetic(k.sw, k.sh, shift, sdepth, ncomp);

    Picture in(k.sw, k.sh, k.src_fmt), out(k.dw, k.dh, k.dst_fmt);
    zimg_pic::fill_from(in, src);

    Ctx ctx(pxs_alloc_context());
    ctx->src_w = k.sw;
    ctx->src_h = k.sh;
    ctx->dst_w = k.dw;
    ctx->dst_h = k.dh;
    ctx->src_format = k.src_fmt;
    ctx->dst_format = k.dst_fmt;
    ctx->flags = unsigned(k.algo.flags);
    ctx->scaler_params[0] = k.algo.param[0];
    ctx->scaler_params[1] = k.algo.param[1];
    ctx->threads = 1;
    ASSERT_EQ(0, pxs_init_context(ctx.get(), nullptr, nullptr));
    if (ncomp > 1) {
        const int *coeffs = pxs_get_coefficients(1);
        ASSERT_EQ(0, pxs_set_colorspace_details(ctx.get(), coeffs, k.src_range, coeffs,
                                                k.dst_range, 0, 1 << 16, 1 << 16));
    }
    ASSERT_EQ(k.dh, pxs_test::scale_whole(ctx.get(), in, out));

    zimg_pic::ZimgPicture zimg(src, ddepth, k.dw, k.dh, shift, k.algo, k.src_range == 1,
                               k.dst_range == 1, ZIMG_CPU_NONE);
    ASSERT_TRUE(zimg.ok());
    ASSERT_TRUE(zimg.run());
    const Image want = zimg.result();

    constexpr int kEdge = 8;
    int max_diff = 0;
    double sq = 0;
    size_t n = 0;
    for (int c = 0; c < ncomp; c++) {
        const Plane &w = want.planes[size_t(c)];
        for (int y = kEdge; y < w.h - kEdge; y++)
            for (int x = kEdge; x < w.w - kEdge; x++) {
                const int d = sample(out, c, x, y) - w.at(x, y);
                max_diff = std::max(max_diff, std::abs(d));
                sq += double(d) * d;
                n++;
            }
    }
    const double peak = double((1 << ddepth) - 1);
    const double psnr = sq ? 10 * std::log10(peak * peak / (sq / double(n))) : 99.0;
    RecordProperty("max_diff", max_diff);
    RecordProperty("psnr", std::to_string(psnr));
    EXPECT_LE(max_diff, k.max_diff);
    EXPECT_GE(psnr, k.min_psnr);
}

INSTANTIATE_TEST_SUITE_P(Cases, PXZimgScale, ::testing::ValuesIn(cases()),
                         [](const auto &info) { return info.param.name; });

}  // namespace
