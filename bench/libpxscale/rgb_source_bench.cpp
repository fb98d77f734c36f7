// Packed RGB sources through the input readers: rgb24 and bgra 1080p ->
// yuv420p 720p bicubic, one thread, against zimg converting the same
// picture given as planar RGB (gbrp; zimg reads no packed input), timed in
// turn.
// "ours_over_zimg_c" is our time over zimg's portable code and
// "ours_over_zimg_avx2" over its AVX2 code (goals <= 1.0).
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/libpxscale/zimg_timing.h"
#include "tests/libpxscale/hscale_reference.h"
#include "tests/libpxscale/picture.h"
#include "tests/libpxscale/scaler_ctx.h"
#include "tests/libpxscale/zimg_rgb_source.h"

namespace {

constexpr int kSw = 1920, kSh = 1080, kDw = 1280, kDh = 720;
constexpr NXPixelFormat kFormats[] = {NX_PIX_FMT_RGB24, NX_PIX_FMT_BGRA};

void BM_RgbSourceToYuv420p(benchmark::State &state)
{
    const NXPixelFormat fmt = kFormats[state.range(0)];
    const std::vector<uint8_t> base = hscale_ref::synthetic_picture(kSw, kSh, 99);
    std::vector<int> rgb[3];
    for (int c = 0; c < 3; c++) {
        rgb[c].resize(base.size());
        for (size_t i = 0; i < base.size(); i++)
            rgb[c][i] = c == 0 ? base[i] : c == 1 ? 255 - base[i] / 2 : 40 + base[i] * 3 / 4;
    }
    pxs_test::Picture src(kSw, kSh, fmt), dst(kDw, kDh, NX_PIX_FMT_YUV420P);
    for (int c = 0; c < 3; c++)
        for (int y = 0; y < kSh; y++)
            for (int x = 0; x < kSw; x++)
                pxs_test::put(src, c, x, y, rgb[c][size_t(y) * kSw + size_t(x)]);
    pxs_test::Ctx ours =
        pxs_test::get_ctx(kSw, kSh, fmt, kDw, kDh, NX_PIX_FMT_YUV420P, PXS_BICUBIC);
    zimg_rgb::RgbToYuv zimg_c(rgb, kSw, kSh, 8, false, kDw, kDh, 1, ZIMG_CPU_NONE);
    zimg_rgb::RgbToYuv zimg_avx2(rgb, kSw, kSh, 8, false, kDw, kDh, 1, ZIMG_CPU_X86_AVX2);
    if (!ours || !zimg_c.ok() || !zimg_avx2.ok()) {
        state.SkipWithError("set-up failed");
        return;
    }
    state.SetLabel(fmt == NX_PIX_FMT_RGB24 ? "rgb24 (zimg: gbrp)" : "bgra (zimg: gbrp)");
    pxs_bench::report_against_zimg(
        state, [&] { pxs_test::scale_whole(ours.get(), src, dst); }, [&] { zimg_c.run(); },
        [&] { zimg_avx2.run(); });
}
BENCHMARK(BM_RgbSourceToYuv420p)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
