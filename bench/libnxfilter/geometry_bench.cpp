// The transposition tiles and the horizontal-flip rows on a 1920x1080 plane
// of 1- and 2-byte pixels, the kernels the CPU allows against the portable
// ones on the same plane in the same run ("x_portable" is the portable time
// over the tested time). Transposition walks the plane in 8x8 tiles with the
// ragged edges by the block kernel, as the filter's slice job does.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench/support/timing.h"
#include "libnxfilter/hflip.h"
#include "libnxfilter/transpose.h"
#include "libnxutil/cpu.h"

namespace {

constexpr int kW = 1920, kH = 1080;

std::vector<uint8_t> plane(int step)
{
    std::vector<uint8_t> p(static_cast<size_t>(kW) * kH * step);
    for (size_t i = 0; i < p.size(); i++)
        p[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
    return p;
}

// Source kW x kH into destination kH x kW.
void transpose_plane(const KRTransKernels &k, int step, const uint8_t *src, uint8_t *dst)
{
    const ptrdiff_t sls = static_cast<ptrdiff_t>(kW) * step, dls = static_cast<ptrdiff_t>(kH) * step;
    const int ow = kH, oh = kW;
    int y = 0;
    for (; y + 8 <= oh; y += 8) {
        int x = 0;
        for (; x + 8 <= ow; x += 8)
            k.transpose_8x8(src + x * sls + y * step, sls, dst + y * dls + x * step, dls);
        if (x < ow)
            k.transpose_block(src + x * sls + y * step, sls, dst + y * dls + x * step, dls, ow - x, 8);
    }
    if (y < oh)
        k.transpose_block(src + y * step, sls, dst + y * dls, dls, ow, oh - y);
}

KRTransKernels transpose_kernels(int step, int flags)
{
    const int saved = nx_get_cpu_flags();
    nx_force_cpu_flags(flags);
    KRTransKernels k{};
    kr_transpose_kernels(&k, step);
    nx_force_cpu_flags(saved);
    return k;
}

void bm_transpose_1080p(benchmark::State &state)
{
    const int step = static_cast<int>(state.range(0));
    const std::vector<uint8_t> src = plane(step);
    std::vector<uint8_t> dst(src.size());
    const KRTransKernels portable = transpose_kernels(step, 0);
    const KRTransKernels tested = transpose_kernels(step, nx_get_cpu_flags());
    double p = 0, t = 0;
    for (auto _ : state) {
        p += bench::seconds_per_call([&] { transpose_plane(portable, step, src.data(), dst.data()); });
        t += bench::seconds_per_call([&] { transpose_plane(tested, step, src.data(), dst.data()); });
    }
    state.counters["x_portable"] = t > 0 ? p / t : 0;
}
BENCHMARK(bm_transpose_1080p)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3);

KRHflipRowFn hflip_row(int step, int flags)
{
    const int saved = nx_get_cpu_flags();
    nx_force_cpu_flags(flags);
    KRFlipContext s{};
    const int steps[4] = {step, step, step, step};
    kr_hflip_init(&s, steps, 1);
    nx_force_cpu_flags(saved);
    return s.flip_line[0];
}

void bm_hflip_1080p(benchmark::State &state)
{
    const int step = static_cast<int>(state.range(0));
    const std::vector<uint8_t> src = plane(step);
    std::vector<uint8_t> dst(src.size());
    const KRHflipRowFn portable = hflip_row(step, 0);
    const KRHflipRowFn tested = hflip_row(step, nx_get_cpu_flags());
    const ptrdiff_t ls = static_cast<ptrdiff_t>(kW) * step;
    auto run = [&](KRHflipRowFn fn) {
        for (int y = 0; y < kH; y++)
            fn(src.data() + y * ls + (kW - 1) * step, dst.data() + y * ls, kW);
    };
    double p = 0, t = 0;
    for (auto _ : state) {
        p += bench::seconds_per_call([&] { run(portable); });
        t += bench::seconds_per_call([&] { run(tested); });
    }
    state.counters["x_portable"] = t > 0 ? p / t : 0;
}
BENCHMARK(bm_hflip_1080p)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
