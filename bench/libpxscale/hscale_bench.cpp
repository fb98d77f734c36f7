// The scaler's horizontal pass (1920x1080 -> 1280x1080 grey, bicubic)
// against zimg on the same picture in the same run: zimg's portable code
// and, beside it, its AVX2 code. The counter "ours_over_zimg_c" is our
// time divided by zimg's portable time (the goal is at most 1.0);
// "ours_over_zimg_avx2" likewise against its AVX2 code. One thread.
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <memory>

#include "libnxutil/mem.h"
#include "tests/libpxscale/hscale_reference.h"

namespace {

constexpr int kW = 1920, kH = 1080, kDstW = 1280;

double seconds_per_call(const std::function<void()> &f)
{
    using Clock = std::chrono::steady_clock;
    f();
    int reps = 1;
    for (;;) {
        const auto t0 = Clock::now();
        for (int i = 0; i < reps; i++)
            f();
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (s > 0.1)
            return s / reps;
        reps *= 2;
    }
}

struct NxFree {
    void operator()(uint8_t *p) const { nx_free(p); }
};

void BM_HscaleBicubic1080p(benchmark::State &state)
{
    const hscale_ref::Algorithm &algo = hscale_ref::kAlgorithms[1];
    const std::vector<uint8_t> pic = hscale_ref::synthetic_picture(kW, kH);
    const ptrdiff_t ss = hscale_ref::stride64(kW), ds = hscale_ref::stride64(kDstW);
    std::unique_ptr<uint8_t, NxFree> src(static_cast<uint8_t *>(nx_malloc(size_t(ss) * kH)));
    std::unique_ptr<uint8_t, NxFree> dst(static_cast<uint8_t *>(nx_malloc(size_t(ds) * kH)));
    for (int y = 0; y < kH; y++)
        std::copy_n(&pic[size_t(y) * kW], kW, src.get() + y * ss);

    hscale_ref::OurScaler ours(kW, kDstW, algo);
    hscale_ref::ZimgScaler zimg_c(kW, kDstW, kH, algo, ZIMG_CPU_NONE);
    hscale_ref::ZimgScaler zimg_avx2(kW, kDstW, kH, algo, ZIMG_CPU_X86_AVX2);
    if (ours.status() || !zimg_c.ok() || !zimg_avx2.ok()) {
        state.SkipWithError("set-up failed");
        return;
    }
    auto run_ours = [&] {
        for (int y = 0; y < kH; y++)
            ours.scale_row_8(src.get() + y * ss, dst.get() + y * ds);
    };
    for (auto _ : state) {
        run_ours();
        benchmark::DoNotOptimize(dst.get());
    }
    const double t_ours = seconds_per_call(run_ours);
    const double t_c = seconds_per_call([&] { zimg_c.run(src.get(), ss, dst.get(), ds); });
    const double t_avx2 = seconds_per_call([&] { zimg_avx2.run(src.get(), ss, dst.get(), ds); });
    state.counters["ours_ms"] = t_ours * 1e3;
    state.counters["zimg_c_ms"] = t_c * 1e3;
    state.counters["zimg_avx2_ms"] = t_avx2 * 1e3;
    state.counters["ours_over_zimg_c"] = t_ours / t_c;
    state.counters["ours_over_zimg_avx2"] = t_ours / t_avx2;
}
BENCHMARK(BM_HscaleBicubic1080p)->Unit(benchmark::kMillisecond);

}  // namespace
