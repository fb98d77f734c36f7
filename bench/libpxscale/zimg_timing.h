// Our whole-picture call timed in the benchmark loop and then beside
// zimg's portable and AVX2 graphs on the same input, for the ratio
// counters ("ours_over_zimg_c", goal at most 1.0, and "ours_over_zimg_avx2").
#pragma once

#include <benchmark/benchmark.h>

#include "bench/support/timing.h"
#include "tests/libpxscale/picture.h"
#include "tests/libpxscale/zimg_picture.h"

namespace pxs_bench {

inline void time_against_zimg(benchmark::State &state, PXScaler *ours, pxs_test::Picture &src,
                              pxs_test::Picture &dst, zimg_pic::ZimgPicture &zimg_c,
                              zimg_pic::ZimgPicture &zimg_avx2)
{
    auto run_ours = [&] { pxs_test::scale_whole(ours, src, dst); };
    for (auto _ : state) {
        run_ours();
        benchmark::DoNotOptimize(dst.plane[0].data());
    }
    const double t_ours = bench::seconds_per_call(run_ours, 0.2);
    const double t_c = bench::seconds_per_call([&] { zimg_c.run(); }, 0.2);
    const double t_avx2 = bench::seconds_per_call([&] { zimg_avx2.run(); }, 0.2);
    state.counters["ours_ms"] = t_ours * 1e3;
    state.counters["zimg_c_ms"] = t_c * 1e3;
    state.counters["zimg_avx2_ms"] = t_avx2 * 1e3;
    state.counters["ours_over_zimg_c"] = t_ours / t_c;
    state.counters["ours_over_zimg_avx2"] = t_ours / t_avx2;
}

}  // namespace pxs_bench
