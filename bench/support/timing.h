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

} // namespace bench
