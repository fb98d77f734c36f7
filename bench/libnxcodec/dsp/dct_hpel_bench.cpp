// The shared video DSP kernels against their portable versions, run on the
// same input in the same benchmark: the 8x8 IDCT put and add at each
// depth, the forward DCT, and 16-wide half-pel put and average at the
// horizontal and centre positions. The table is filled with the CPU flags
// forced to each x86 level the machine has; "vs_portable" is how many
// times faster the level's kernel runs than the portable one (planned:
// IDCT and forward DCT at least 3, half-pel SSE2 at least 4).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>

#include "libnxcodec/dsp/fdctdsp.h"
#include "libnxcodec/dsp/hpeldsp.h"
#include "libnxcodec/dsp/idctdsp.h"
#include "libnxcodec/nxcodec.h"
#include "libnxutil/cpu.h"
#include "bench/support/cpu_levels.h"

namespace {

using namespace bench_levels;

constexpr Level kLevels[] = {{"sse2", kSse2}, {"ssse3", kSsse3}, {"avx", kAvx}};

// Forces the level while a table is filled; false when the CPU lacks it.
template <typename Fill>
bool fill_at(int level_flags, Fill fill)
{
    const int cpu = nx_get_cpu_flags();
    if ((cpu & level_flags) != level_flags)
        return false;
    nx_force_cpu_flags(level_flags);
    fill();
    nx_force_cpu_flags(-1);
    return true;
}

using Clock = std::chrono::steady_clock;

constexpr int kCalls = 64;  // kernel calls per timed batch

// Times `ref` and `fn` in alternation over the benchmark's iterations and
// reports the tested kernel's time, plus the ratio. `prepare` runs untimed
// before each batch (call i of a batch gets argument i).
template <typename Prepare, typename Ref, typename Fn>
void run_pair(benchmark::State &state, Prepare prepare, Ref ref, Fn fn, int calls)
{
    double ref_ns = 0, fn_ns = 0;
    for (auto _ : state) {
        prepare();
        auto t0 = Clock::now();
        for (int i = 0; i < calls; i++)
            ref(i);
        benchmark::ClobberMemory();
        auto t1 = Clock::now();
        prepare();
        auto t2 = Clock::now();
        for (int i = 0; i < calls; i++)
            fn(i);
        benchmark::ClobberMemory();
        auto t3 = Clock::now();
        ref_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
        const double f = std::chrono::duration<double, std::nano>(t3 - t2).count();
        fn_ns += f;
        state.SetIterationTime(f * 1e-9);
    }
    if (fn_ns > 0)
        state.counters["vs_portable"] = ref_ns / fn_ns;
    state.SetItemsProcessed(int64_t(state.iterations()) * calls);
}

void random_coefficients(int16_t *block, std::mt19937 &rng)
{
    // A typical dequantised block: a DC and a few low frequencies.
    std::memset(block, 0, 64 * sizeof(int16_t));
    block[0] = int16_t(rng() % 2048) - 1024;
    for (int i = 0; i < 6; i++)
        block[rng() % 24] = int16_t(rng() % 256) - 128;
}

// Args: level index, depth, add.
void BM_idct(benchmark::State &state)
{
    const Level &level = kLevels[state.range(0)];
    const int depth = int(state.range(1));
    const bool add = state.range(2) != 0;
    NXCodecContext ctx{};
    ctx.bits_per_raw_sample = depth;
    KRIDCTDSPFuncs portable{}, simd{};
    nx_force_cpu_flags(0);
    kr_idctdsp_setup(&portable, &ctx);
    nx_force_cpu_flags(-1);
    if (!fill_at(level.flags, [&] { kr_idctdsp_setup(&simd, &ctx); })) {
        state.SkipWithError("CPU level not available");
        return;
    }
    const KRIDCTPixelsFunc ref = add ? portable.transform_add : portable.transform_put;
    const KRIDCTPixelsFunc fn = add ? simd.transform_add : simd.transform_put;
    if (!ref || !fn) {
        state.SkipWithError("no such transform");
        return;
    }
    std::mt19937 rng(1);
    alignas(16) int16_t src[kCalls][64], work[kCalls][64];
    for (auto &b : src)
        random_coefficients(b, rng);
    alignas(16) uint16_t pixels[8 * 16] = {};
    run_pair(
        state, [&] { std::memcpy(work, src, sizeof work); },
        [&](int i) { ref(reinterpret_cast<uint8_t *>(pixels), 32, work[i]); },
        [&](int i) { fn(reinterpret_cast<uint8_t *>(pixels), 32, work[i]); }, kCalls);
    state.SetLabel(level.name);
}

void idct_args(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"level", "depth", "add"});
    for (int l = 0; l < 3; l += 2)  // sse2, avx
        for (int depth : {8, 10, 12})
            for (int add : {0, 1})
                if (depth == 8 || !add)
                    b->Args({l, depth, add});
}
BENCHMARK(BM_idct)->Apply(idct_args)->UseManualTime();

void BM_fdct(benchmark::State &state)
{
    NXCodecContext ctx{};
    KRFDCTDSPFuncs portable{}, simd{};
    nx_force_cpu_flags(0);
    kr_fdctdsp_setup(&portable, &ctx);
    nx_force_cpu_flags(-1);
    if (!fill_at(kSse2, [&] { kr_fdctdsp_setup(&simd, &ctx); })) {
        state.SkipWithError("no SSE2");
        return;
    }
    std::mt19937 rng(1);
    alignas(16) int16_t src[kCalls][64], work[kCalls][64];
    for (auto &b : src)
        for (int16_t &v : b)
            v = int16_t(rng() % 511) - 255;
    run_pair(
        state, [&] { std::memcpy(work, src, sizeof work); },
        [&](int i) { portable.fdct_8x8(work[i]); }, [&](int i) { simd.fdct_8x8(work[i]); }, kCalls);
}
BENCHMARK(BM_fdct)->UseManualTime();

// Args: level index, avg, position.
void BM_hpel16(benchmark::State &state)
{
    const Level &level = kLevels[state.range(0)];
    const bool avg = state.range(1) != 0;
    const int pos = int(state.range(2));
    KRHpelDSPFuncs portable{}, simd{};
    nx_force_cpu_flags(0);
    kr_hpeldsp_setup(&portable, 0);
    nx_force_cpu_flags(-1);
    if (!fill_at(level.flags, [&] { kr_hpeldsp_setup(&simd, 0); })) {
        state.SkipWithError("CPU level not available");
        return;
    }
    const KRHpelFunc ref = avg ? portable.avg[0][pos] : portable.put[0][pos];
    const KRHpelFunc fn = avg ? simd.avg[0][pos] : simd.put[0][pos];
    std::mt19937 rng(1);
    alignas(16) uint8_t src[18 * 32], dst[16 * 32];
    for (uint8_t &v : src)
        v = uint8_t(rng());
    for (uint8_t &v : dst)
        v = uint8_t(rng());
    run_pair(
        state, [] {}, [&](int) { ref(dst, src, 32, 16); }, [&](int) { fn(dst, src, 32, 16); }, kCalls);
    state.SetLabel(level.name);
}

void hpel_args(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"level", "avg", "pos"});
    for (int l = 0; l < 2; l++)  // sse2, ssse3
        for (int avg : {0, 1})
            for (int pos : {1, 3})
                b->Args({l, avg, pos});
}
BENCHMARK(BM_hpel16)->Apply(hpel_args)->UseManualTime();

} // namespace
