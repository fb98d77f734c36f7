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

inline double median(std::vector<double> v)
{
    std::nth_element(v.begin(), v.begin() + ptrdiff_t(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// Seconds per call of ours and of each peer, and ours over the peer's,
// per round: timed in turn over several short rounds, the order flipping
// each round, so that a change in machine load weighs on both sides of a
// round's ratio alike.
struct Rounds {
    std::vector<double> ours;
    std::vector<std::vector<double>> peer, ratio;
};

inline Rounds time_in_turn(const std::function<void()> &ours, const std::vector<Peer> &peers)
{
    constexpr int kRounds = 11;
    const size_t np = peers.size();
    Rounds t{std::vector<double>(kRounds),
             std::vector<std::vector<double>>(np, std::vector<double>(kRounds)),
             std::vector<std::vector<double>>(np, std::vector<double>(kRounds))};
    for (int r = 0; r < kRounds; r++) {
        if (r & 1)
            t.ours[size_t(r)] = bench::seconds_per_call(ours, 0.03);
        for (size_t i = 0; i < np; i++)
            t.peer[i][size_t(r)] = bench::seconds_per_call(peers[i].run, 0.03);
        if (!(r & 1))
            t.ours[size_t(r)] = bench::seconds_per_call(ours, 0.03);
        for (size_t i = 0; i < np; i++)
            t.ratio[i][size_t(r)] = t.ours[size_t(r)] / t.peer[i][size_t(r)];
    }
    return t;
}

// Returns our seconds per call. Ours runs in the benchmark loop, then
// beside the peers as above; every figure is a median over the rounds, a
// ratio the median of the per-round ratios.
inline double report_against(benchmark::State &state, const char *ours_name,
                             const std::function<void()> &ours, const std::vector<Peer> &peers)
{
    for (auto _ : state)
        ours();
    const Rounds t = time_in_turn(ours, peers);
    const double s = median(t.ours);
    state.counters[std::string(ours_name) + "_ms"] = s * 1e3;
    for (size_t i = 0; i < peers.size(); i++) {
        state.counters[std::string(peers[i].name) + "_ms"] = median(t.peer[i]) * 1e3;
        state.counters[std::string(ours_name) + "_over_" + peers[i].name] = median(t.ratio[i]);
    }
    return s;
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
