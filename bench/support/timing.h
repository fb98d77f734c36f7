// Timing a peer beside the benchmarked code in the same run, for the ratio
// counters of the benchmarks.
#pragma once

#include <chrono>
#include <functional>

namespace bench {

// Seconds per call of f: doubles the repetitions until one round takes
// longer than min_seconds.
inline double seconds_per_call(const std::function<void()> &f, double min_seconds = 0.02)
{
    using Clock = std::chrono::steady_clock;
    f();
    int reps = 1;
    for (;;) {
        const auto t0 = Clock::now();
        for (int i = 0; i < reps; i++)
            f();
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (s > min_seconds)
            return s / reps;
        reps *= 2;
    }
}

// The fastest of `rounds` single calls of f: on a shared machine a call
// that another process interrupted says nothing about the code timed.
inline double best_seconds(const std::function<void()> &f, int rounds)
{
    using Clock = std::chrono::steady_clock;
    double best = 1e30;
    for (int i = 0; i < rounds; i++) {
        const auto t0 = Clock::now();
        f();
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        best = s < best ? s : best;
    }
    return best;
}

// How many times faster b runs than a: the fastest round of each, the two
// timed in turn so that a change of load or clock on a shared machine
// falls on both.
inline double best_ratio_in_turn(const std::function<void()> &a, const std::function<void()> &b,
                                 int turns = 8, int rounds = 32)
{
    double ta = 1e30, tb = 1e30;
    for (int t = 0; t < turns; t++) {
        const double sa = best_seconds(a, rounds), sb = best_seconds(b, rounds);
        ta = sa < ta ? sa : ta;
        tb = sb < tb ? sb : tb;
    }
    return ta / tb;
}

} // namespace bench
