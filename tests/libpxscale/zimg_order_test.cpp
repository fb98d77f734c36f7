// Both orders of the scaler's passes against zimg's portable code on the
// same 8-bit 4:2:0 pictures: the vertical-first order (whose rounding
// differs) as close to zimg as the horizontal-first one, each within its
// measured bound, on the portable road and on the one this CPU takes.
#include <gtest/gtest.h>

#include <zimg.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "tests/libpxscale/scaler_ctx.h"
#include "tests/libpxscale/zimg_picture.h"
#include "tests/support/check_dsp.h"

namespace {

using pxs_test::Picture;

struct OrderCase {
    const char *name;
    int sw, sh, dw, dh;
    int algo;         // row of hscale_ref::kAlgorithms
    int max_diff[2];  // horizontal-first, vertical-first; pinned from measurement
};

void PrintTo(const OrderCase &k, std::ostream *os)
{
    *os << k.name;
}

// Lanczos' lobes take the pattern's steps out of the sample range after
// the first pass, and each order clips its intermediate lines there: the
// horizontal-first order, clipping after the other pass, is 7 codes off
// at those steps; the vertical-first one stays within one code.
const OrderCase kCases[] = {
    {"bilinear_720p", 1920, 1080, 1280, 720, 0, {1, 1}},
    {"bicubic_720p", 1920, 1080, 1280, 720, 1, {1, 1}},
    {"lanczos_720p", 1920, 1080, 1280, 720, 2, {7, 1}},
    {"bicubic_height_only", 1920, 1080, 1920, 720, 1, {1, 1}},
    {"bilinear_flat", 1920, 1080, 1280, 136, 0, {1, 1}},
};

struct Agreement {
    int max_diff;
    double psnr;
};

Agreement against_zimg(const OrderCase &k, int order, int cpu_flags)
{
    check_dsp::ScopedCpuFlags cpu(cpu_flags);
    const hscale_ref::Algorithm &a = hscale_ref::kAlgorithms[k.algo];
    const zimg_pic::Image src = zimg_pic::synthetic(k.sw, k.sh, 1, 8, 3);
    Picture in(k.sw, k.sh, NX_PIX_FMT_YUV420P), out(k.dw, k.dh, NX_PIX_FMT_YUV420P);
    zimg_pic::fill_from(in, src);
    pxs_test::Ctx ctx(pxs_alloc_context());
    ctx->src_w = k.sw;
    ctx->src_h = k.sh;
    ctx->dst_w = k.dw;
    ctx->dst_h = k.dh;
    ctx->src_format = ctx->dst_format = NX_PIX_FMT_YUV420P;
    ctx->flags = unsigned(a.flags);
    ctx->scaler_params[0] = a.param[0];
    ctx->scaler_params[1] = a.param[1];
    pxs_pass_order_forced = order;
    const int r = pxs_init_context(ctx.get(), nullptr, nullptr);
    pxs_pass_order_forced = 0;
    EXPECT_EQ(0, r);
    EXPECT_EQ(order == 2, ctx->vfirst != 0);
    EXPECT_EQ(k.dh, pxs_test::scale_whole(ctx.get(), in, out));

    zimg_pic::ZimgPicture zimg(src, 8, k.dw, k.dh, 1, a, false, false, ZIMG_CPU_NONE);
    EXPECT_TRUE(zimg.ok());
    EXPECT_TRUE(zimg.run());
    const zimg_pic::Image want = zimg.result();
    // Edge samples depend on each side's border rule.
    constexpr int kEdge = 8;
    int max_diff = 0;
    double sq = 0;
    size_t n = 0;
    for (int c = 0; c < 3; c++) {
        const zimg_pic::Plane &w = want.planes[size_t(c)];
        for (int y = kEdge; y < w.h - kEdge; y++)
            for (int x = kEdge; x < w.w - kEdge; x++) {
                const int d = pxs_test::sample(out, c, x, y) - w.at(x, y);
                max_diff = std::max(max_diff, std::abs(d));
                sq += double(d) * d;
                n++;
            }
    }
    return {max_diff, sq ? 10 * std::log10(255.0 * 255.0 / (sq / double(n))) : 99.0};
}

class PXZimgOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(PXZimgOrder, BothOrdersAgreeInsideTheEdges)
{
    const OrderCase &k = GetParam();
    for (int cpu : {0, nx_get_cpu_flags()}) {
        SCOPED_TRACE(cpu ? "this CPU" : "portable");
        const Agreement h = against_zimg(k, 1, cpu), v = against_zimg(k, 2, cpu);
        RecordProperty(std::string(cpu ? "cpu" : "c") + "_hfirst_max_diff", h.max_diff);
        RecordProperty(std::string(cpu ? "cpu" : "c") + "_vfirst_max_diff", v.max_diff);
        RecordProperty(std::string(cpu ? "cpu" : "c") + "_hfirst_psnr", std::to_string(h.psnr));
        RecordProperty(std::string(cpu ? "cpu" : "c") + "_vfirst_psnr", std::to_string(v.psnr));
        EXPECT_LE(h.max_diff, k.max_diff[0]);
        EXPECT_LE(v.max_diff, k.max_diff[1]);
        // No worse on the whole than the order it may replace.
        EXPECT_GE(v.psnr, h.psnr - 0.5);
        EXPECT_GE(v.psnr, 48.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PXZimgOrder, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
