// Our code timed in the benchmark loop and then, in turn, beside named
// peers (zimg's builds, memcpy, our other paths) on the same input in the
// same run, for the ratio counters: "<peer>_ms" and "<ours>_over_<peer>"
// (lower is better for us).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "bench/support/timing.h"

namespace pxs_bench {

struct Peer {
    const char *name;
    std::function<void()> run;
};

// Returns our seconds per call. Ours and the peers are timed in turn over
// several short rounds (the order flipping each round) and every figure is
// a median over the rounds, a ratio the median of the per-round ratios: a
// change in machine load then weighs on both sides of a ratio alike.
inline double report_against(benchmark::State &state, const char *ours_name,
                             const std::function<void()> &ours, const std::vector<Peer> &peers)
{
    for (auto _ : state)
        ours();
    constexpr int kRounds = 11;
    const size_t np = peers.size();
    std::vector<double> t_ours(kRounds);
    std::vector<std::vector<double>> t_peer(np, std::vector<double>(kRounds)),
        ratio(np, std::vector<double>(kRounds));
    for (int r = 0; r < kRounds; r++) {
        if (r & 1)
            t_ours[size_t(r)] = bench::seconds_per_call(ours, 0.03);
        for (size_t i = 0; i < np; i++)
            t_peer[i][size_t(r)] = bench::seconds_per_call(peers[i].run, 0.03);
        if (!(r & 1))
            t_ours[size_t(r)] = bench::seconds_per_call(ours, 0.03);
        for (size_t i = 0; i < np; i++)
            ratio[i][size_t(r)] = t_ours[size_t(r)] / t_peer[i][size_t(r)];
    }
    const auto median = [](std::vector<double> v) {
        std::nth_element(v.begin(), v.begin() + ptrdiff_t(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    const double t = median(t_ours);
    state.counters[std::string(ours_name) + "_ms"] = t * 1e3;
    for (size_t i = 0; i < np; i++) {
        state.counters[std::string(peers[i].name) + "_ms"] = median(t_peer[i]) * 1e3;
        state.counters[std::string(ours_name) + "_over_" + peers[i].name] = median(ratio[i]);
    }
    return t;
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
