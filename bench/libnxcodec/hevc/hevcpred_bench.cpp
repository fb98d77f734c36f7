// HEVC intra predictors per block size at 8 and 10 bits: planar, DC and
// angular (single modes from each family, and all 33 in turn), in
// time per predicted sample (the time_per_sample counter). These
// portable members are what the decoder runs: no x86 versions exist.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "libnxcodec/hevc/hevcpred.h"

namespace {

constexpr int kStride = 64;  // samples per row of the destination

struct Block {
    Block(int depth, int n)
        : bps(depth > 8 ? 2 : 1), dst(size_t(kStride) * n * bps), top((2 * n + 1) * bps),
          left((2 * n + 1) * bps)
    {
        std::mt19937 rng(uint32_t(depth * 64 + n));
        const unsigned max = (1u << depth) - 1;
        for (int i = 0; i <= 2 * n; i++) {
            // A gentle ramp with some noise, as reference lines usually are.
            const unsigned t = std::min(max, unsigned(i * (max / 96) + rng() % 16));
            const unsigned l = std::min(max, unsigned((2 * n - i) * (max / 96) + rng() % 16));
            set(top, i, i ? t : l);
            set(left, i, l);
        }
    }
    void set(std::vector<uint8_t> &line, int i, unsigned v)
    {
        if (bps == 1)
            line[i] = uint8_t(v);
        else
            reinterpret_cast<uint16_t *>(line.data())[i] = uint16_t(v);
    }
    const void *t() const { return top.data() + bps; }
    const void *l() const { return left.data() + bps; }

    int bps;
    std::vector<uint8_t> dst, top, left;
};

int log2_of(int n)
{
    return n == 4 ? 2 : n == 8 ? 3 : n == 16 ? 4 : 5;
}

void per_sample(benchmark::State &state, int samples_per_iteration)
{
    // The inverted rate: seconds per sample, printed with its prefix
    // (e.g. "120ps" is 0.12 ns).
    state.counters["time_per_sample"] =
        benchmark::Counter(samples_per_iteration,
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// range(0): depth, range(1): N, range(2): mode (0 planar, 1 DC, 2..34
// angular, 35 all angular modes in turn).
void BM_hevc_intra(benchmark::State &state)
{
    const int depth = int(state.range(0)), n = int(state.range(1)), mode = int(state.range(2));
    KRHEVCPredFuncs p{};
    kr_hevc_pred_init(&p, depth);
    Block b(depth, n);
    const int s = log2_of(n) - 2;
    for (auto _ : state) {
        if (mode == 0) {
            p.planar[s](b.dst.data(), b.t(), b.l(), kStride);
        } else if (mode == 1) {
            p.dc(b.dst.data(), b.t(), b.l(), kStride, s + 2, 0);
        } else if (mode <= 34) {
            p.angular[s](b.dst.data(), b.t(), b.l(), kStride, 0, mode);
        } else {
            for (int m = 2; m <= 34; m++)
                p.angular[s](b.dst.data(), b.t(), b.l(), kStride, 0, m);
        }
        benchmark::ClobberMemory();
    }
    per_sample(state, n * n * (mode == 35 ? 33 : 1));
}

void cases(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"depth", "n", "mode"});
    for (int depth : {8, 10})
        for (int n : {4, 8, 16, 32})
            for (int mode : {0, 1, 35, 2, 7, 10, 14, 18, 22, 26, 30, 34})
                b->Args({depth, n, mode});
}

BENCHMARK(BM_hevc_intra)->Apply(cases);

} // namespace
