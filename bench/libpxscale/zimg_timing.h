// Our code timed in the benchmark loop and then beside zimg's portable and
// AVX2 builds on the same input, for the ratio counters ("ours_over_zimg_c",
// goal at most 1.0, and "ours_over_zimg_avx2").
#pragma once

#include <benchmark/benchmark.h>

#include <functional>

#include "bench/support/timing.h"

namespace pxs_bench {

inline void report_against_zimg(benchmark::State &state, const std::function<void()> &ours,
                                const std::function<void()> &zimg_c,
                                const std::function<void()> &zimg_avx2)
{
    for (auto _ : state)
        ours();
    const double t_ours = bench::seconds_per_call(ours, 0.2);
    const double t_c = bench::seconds_per_call(zimg_c, 0.2);
    const double t_avx2 = bench::seconds_per_call(zimg_avx2, 0.2);
    state.counters["ours_ms"] = t_ours * 1e3;
    state.counters["zimg_c_ms"] = t_c * 1e3;
    state.counters["zimg_avx2_ms"] = t_avx2 * 1e3;
    state.counters["ours_over_zimg_c"] = t_ours / t_c;
    state.counters["ours_over_zimg_avx2"] = t_ours / t_avx2;
}

}  // namespace pxs_bench
