// Our code timed in the benchmark loop and then beside named peers (zimg's
// builds, memcpy, our other paths) on the same input in the same run, for
// the ratio counters: "<peer>_ms" and "<ours>_over_<peer>" (lower is
// better for us).
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <vector>

#include "bench/support/timing.h"

namespace pxs_bench {

struct Peer {
    const char *name;
    std::function<void()> run;
};

// Returns our seconds per call.
inline double report_against(benchmark::State &state, const char *ours_name,
                             const std::function<void()> &ours, const std::vector<Peer> &peers)
{
    for (auto _ : state)
        ours();
    const double t_ours = bench::seconds_per_call(ours, 0.2);
    state.counters[std::string(ours_name) + "_ms"] = t_ours * 1e3;
    for (const Peer &p : peers) {
        const double t = bench::seconds_per_call(p.run, 0.2);
        state.counters[std::string(p.name) + "_ms"] = t * 1e3;
        state.counters[std::string(ours_name) + "_over_" + p.name] = t_ours / t;
    }
    return t_ours;
}

// Beside zimg's portable and AVX2 builds ("ours_over_zimg_c", goal at most
// 1.0, and "ours_over_zimg_avx2").
inline void report_against_zimg(benchmark::State &state, const std::function<void()> &ours,
                                const std::function<void()> &zimg_c,
                                const std::function<void()> &zimg_avx2)
{
    report_against(state, "ours", ours, {{"zimg_c", zimg_c}, {"zimg_avx2", zimg_avx2}});
}

}  // namespace pxs_bench
