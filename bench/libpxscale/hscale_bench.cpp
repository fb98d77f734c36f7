// The scaler's horizontal pass (1920x1080 -> 1280x1080 grey, bicubic)
// against zimg on the same picture in the same run, timed in turn: zimg's
// portable code and, beside it, its AVX2 code. The counter
// "ours_over_zimg_c" is our time divided by zimg's portable time (the goal
// is at most 1.0);
// "ours_over_zimg_avx2" likewise against its AVX2 code. One thread.
#include <benchmark/benchmark.h>

#include "bench/libpxscale/zimg_timing.h"
#include "tests/libpxscale/hscale_reference.h"

namespace {

constexpr int kW = 1920, kH = 1080, kDstW = 1280;

void BM_HscaleBicubic1080p(benchmark::State &state)
{
    const hscale_ref::Algorithm &algo = hscale_ref::kAlgorithms[1];
    const std::vector<uint8_t> pic = hscale_ref::synthetic_picture(kW, kH);
    hscale_ref::AlignedPlane src(kW, kH, pic.data()), dst(kDstW, kH);

    hscale_ref::OurScaler ours(kW, kDstW, algo);
    hscale_ref::ZimgScaler zimg_c(kW, kDstW, kH, algo, ZIMG_CPU_NONE);
    hscale_ref::ZimgScaler zimg_avx2(kW, kDstW, kH, algo, ZIMG_CPU_X86_AVX2);
    if (!src.data || !dst.data || ours.status() || !zimg_c.ok() || !zimg_avx2.ok()) {
        state.SkipWithError("set-up failed");
        return;
    }
    auto run_ours = [&] {
        for (int y = 0; y < kH; y++)
            ours.scale_row_8(src.row(y), dst.row(y));
    };
    pxs_bench::report_against_zimg(
        state, run_ours, [&] { zimg_c.run(src.data.get(), src.stride, dst.data.get(), dst.stride); },
        [&] { zimg_avx2.run(src.data.get(), src.stride, dst.data.get(), dst.stride); });
}
BENCHMARK(BM_HscaleBicubic1080p)->Unit(benchmark::kMillisecond);

}  // namespace
