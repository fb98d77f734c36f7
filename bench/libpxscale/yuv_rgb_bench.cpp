// yuv420p 1920x1080 -> 1280x720 RGB through the whole scaler (bicubic, one
// thread) against zimg on the same picture in the same run, timed in turn:
// to rgb24 (the table-driven writer) and to gbrp (the planar writer). The
// counters
// "ours_over_zimg_c" and "ours_over_zimg_avx2" are our time divided by
// zimg's portable and AVX2 times; the goal of the portable code is at most
// 1.0 against zimg's portable code.
#include <benchmark/benchmark.h>

#include "bench/libpxscale/zimg_timing.h"
#include "tests/libpxscale/picture.h"
#include "tests/libpxscale/scaler_ctx.h"
#include "tests/libpxscale/zimg_rgb.h"

namespace {

constexpr int kW = 1920, kH = 1080, kDstW = 1280, kDstH = 720;

struct Aligned {
    uint8_t *p[3] = {};
    ptrdiff_t stride[3] = {};
    Aligned(const int w[3], const int h[3], int bytes)
    {
        for (int i = 0; i < 3; i++) {
            stride[i] = (ptrdiff_t(w[i]) * bytes + 63) / 64 * 64;
            p[i] = static_cast<uint8_t *>(nx_mallocz(size_t(stride[i]) * size_t(h[i])));
        }
    }
    ~Aligned()
    {
        for (uint8_t *q : p)
            nx_free(q);
    }
};

void run_case(benchmark::State &state, NXPixelFormat fmt)
{
    pxs_test::Picture in(kW, kH, NX_PIX_FMT_YUV420P), out(kDstW, kDstH, fmt);
    in.fill(3);
    pxs_test::Ctx ctx(pxs_alloc_context());
    ctx->src_w = kW;
    ctx->src_h = kH;
    ctx->dst_w = kDstW;
    ctx->dst_h = kDstH;
    ctx->src_format = NX_PIX_FMT_YUV420P;
    ctx->dst_format = fmt;
    ctx->flags = unsigned(hscale_ref::kAlgorithms[1].flags);
    ctx->threads = 1;
    const int sw[3] = {kW, kW / 2, kW / 2}, sh[3] = {kH, kH / 2, kH / 2};
    const int dw[3] = {kDstW, kDstW, kDstW}, dh[3] = {kDstH, kDstH, kDstH};
    Aligned zin(sw, sh, 1), zout(dw, dh, 1);
    for (int p = 0; p < 3; p++)
        for (int y = 0; y < sh[p]; y++)
            memcpy(zin.p[p] + y * zin.stride[p], in.data(p) + size_t(y) * size_t(in.stride[p]),
                   size_t(sw[p]));
    pxs_test::ZimgYuvToRgb zimg_c(kW, kH, kDstW, kDstH, 5, ZIMG_PIXEL_BYTE, 8, ZIMG_CPU_NONE);
    pxs_test::ZimgYuvToRgb zimg_avx2(kW, kH, kDstW, kDstH, 5, ZIMG_PIXEL_BYTE, 8,
                                     ZIMG_CPU_X86_AVX2);
    if (pxs_init_context(ctx.get(), nullptr, nullptr) < 0 || !zimg_c.ok() || !zimg_avx2.ok()) {
        state.SkipWithError("set-up failed");
        return;
    }
    pxs_bench::report_against_zimg(
        state, [&] { pxs_test::scale_whole(ctx.get(), in, out); },
        [&] { zimg_c.run(zin.p, zin.stride, zout.p, zout.stride); },
        [&] { zimg_avx2.run(zin.p, zin.stride, zout.p, zout.stride); });
}

void BM_Yuv420pToRgb24Bicubic(benchmark::State &state)
{
    run_case(state, NX_PIX_FMT_RGB24);
}

void BM_Yuv420pToGbrpBicubic(benchmark::State &state)
{
    run_case(state, NX_PIX_FMT_GBRP);
}

BENCHMARK(BM_Yuv420pToRgb24Bicubic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Yuv420pToGbrpBicubic)->Unit(benchmark::kMillisecond);

}  // namespace
