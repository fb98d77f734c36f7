// Parametric stereo kernels on one 32-slot row at each x86 level against
// the portable kernel ("vs_portable": how many times faster).
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "bench/support/timing.h"
#include "libnxcodec/aac/psdsp.h"
#include "libnxutil/cpu.h"

namespace {

struct Level {
    const char *name;
    int flags;
};

// Each level includes the flags of the one below it, so a table filled at a level may still use
// older kernels where no newer one exists.
constexpr int kSse = NX_CPU_FLAG_MMX | NX_CPU_FLAG_MMXEXT | NX_CPU_FLAG_SSE | NX_CPU_FLAG_SSE2;
constexpr int kSse3 = kSse | NX_CPU_FLAG_SSE3 | NX_CPU_FLAG_SSSE3;
constexpr int kSse4 = kSse3 | NX_CPU_FLAG_SSE4 | NX_CPU_FLAG_SSE42;
constexpr int kFma3 = kSse4 | NX_CPU_FLAG_AVX | NX_CPU_FLAG_FMA3 | NX_CPU_FLAG_AVX2;
constexpr Level kLevels[] = {{"sse", kSse}, {"sse3", kSse3}, {"sse4", kSse4}, {"fma3", kFma3}};

// Operands for all the kernels, filled from a fixed seed so that each process starts from the same
// data.
struct Work {
    alignas(16) float qmf[2][38][64];
    alignas(16) float hybrid[64][32][2];
    alignas(16) float a[32][2], b[32][2], power[32], gain[32];
    alignas(16) float filter[12][8][2];
    float in[13][2];
    Work()
    {
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> d(-1.0f, 1.0f);
        for (auto &p : qmf)
            for (auto &s : p)
                for (float &v : s)
                    v = d(rng);
        for (auto &r : hybrid)
            for (auto &c : r)
                c[0] = d(rng), c[1] = d(rng);
        for (int i = 0; i < 32; i++) {
            a[i][0] = d(rng), a[i][1] = d(rng), b[i][0] = d(rng), b[i][1] = d(rng);
            power[i] = 0;
            // Maps -1..1 to gains of 0..1.
            gain[i] = 0.5f + 0.5f * d(rng);
        }
        for (auto &r : filter)
            for (auto &c : r)
                c[0] = 0.1f * d(rng), c[1] = 0.1f * d(rng);
        for (auto &c : in)
            c[0] = d(rng), c[1] = d(rng);
    }
};

// The order must match kSlotNames, which is indexed by these values; register_all also relies on
// the first and last entries.
enum Slot { POWER, SCALE, FILTER, TO_HYBRID, TO_QMF, MIX_REAL, MIX_COMPLEX };
const char *const kSlotNames[] = {"accumulate_power", "scale_by_gain", "hybrid_filter",
                                  "qmf_to_hybrid",    "hybrid_to_qmf", "mix_real",
                                  "mix_complex"};

void call(const KRPSDSPFuncs &f, Slot s, Work &w)
{
    // Rebuilt on each call, so no change to them can carry over into the next one.
    float h[2][4] = {{1, 0.5f, 0.25f, 0.75f}, {0.1f, 0.2f, 0.3f, 0.4f}};
    float step[2][4] = {{0.01f, 0.01f, 0.01f, 0.01f}, {0.01f, 0.01f, 0.01f, 0.01f}};
    switch (s) {
    case POWER: f.accumulate_power(w.power, w.a, 32); break;
    case SCALE: f.scale_by_gain(w.b, w.a, w.gain, 32); break;
    // Here one call starts at a single slot n, so 32 calls are made to cover the row that the
    // other kernels take in one.
    case FILTER:
        for (int n = 0; n < 32; n++)
            f.hybrid_filter(&w.hybrid[0][n], w.in, w.filter, 32, 12);
        break;
    case TO_HYBRID: f.qmf_to_hybrid(w.hybrid, w.qmf, 5, 32); break;
    case TO_QMF: f.hybrid_to_qmf(w.qmf, w.hybrid, 5, 32); break;
    case MIX_REAL: f.mix_real(w.a, w.b, h, step, 32); break;
    case MIX_COMPLEX: f.mix_complex(w.a, w.b, h, step, 32); break;
    }
    benchmark::ClobberMemory();
}

void BM_PsKernel(benchmark::State &state, Slot slot, Level level)
{
    // Every flag of the level must be present, as a partial match could lead to running
    // unsupported instructions.
    if ((nx_get_cpu_flags() & level.flags) != level.flags) {
        state.SkipWithError("CPU lacks this level");
        return;
    }
    KRPSDSPFuncs portable{}, tested{};
    // Each table is filled under the flags in force at that moment. The final -1 lifts the
    // override; otherwise the check above would see the forced level on the next run.
    nx_force_cpu_flags(0);
    kr_psdsp_setup(&portable);
    nx_force_cpu_flags(level.flags);
    kr_psdsp_setup(&tested);
    nx_force_cpu_flags(-1);
    // Shared by all slots and levels, so its contents carry over between runs.
    static Work w;
    for (auto _ : state)
        call(tested, slot, w);
    // Both sides are timed by the same helper rather than taking one from the loop above, which
    // keeps the ratio like for like.
    const double ref = bench::seconds_per_call([&] { call(portable, slot, w); });
    const double fn = bench::seconds_per_call([&] { call(tested, slot, w); });
    state.counters["vs_portable"] = ref / fn;
}

void register_all()
{
    for (int s = POWER; s <= MIX_COMPLEX; s++)
        for (const Level &level : kLevels)
            benchmark::RegisterBenchmark(
                (std::string("BM_PsKernel/") + kSlotNames[s] + "/" + level.name).c_str(),
                BM_PsKernel, Slot(s), level);
}

// The comma expression registers the 28 benchmarks (7 kernels at 4 levels) during static
// initialisation, before main runs them.
[[maybe_unused]] const int registered = (register_all(), 0);

} // namespace
