/*
 * Supplies the CPU levels, seeded random numbers, floating-point comparison and cycle timing
 * behind the kernel checks. The level list, the base seed and the timing switch are each worked
 * out on first use and then fixed for the process, so later changes to the environment or to the
 * forced flags do not alter them. A check forces one level's flags while a table is set up, draws
 * its input from an Rng, and compares results through within() and ulp_distance().
 */
#include "tests/support/check_dsp.h"

#include <gtest/gtest-spi.h>

#include <x86intrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "libnxutil/cpu.h"

namespace check_dsp {

namespace {

struct LevelStep {
    const char *name;
    int needs;  // what the CPU must have for this level
    int adds;   // what the level adds when the CPU has it
};

// Ascending order matters: cpu_levels() adds up the flags row by row and stops at the first level
// the CPU lacks.
constexpr LevelStep kSteps[] = {
    {"sse2", NX_CPU_FLAG_SSE2,
     NX_CPU_FLAG_MMX | NX_CPU_FLAG_MMXEXT | NX_CPU_FLAG_SSE | NX_CPU_FLAG_SSE2 | NX_CPU_FLAG_CMOV},
    {"ssse3", NX_CPU_FLAG_SSSE3, NX_CPU_FLAG_SSE3 | NX_CPU_FLAG_SSSE3},
    {"sse4", NX_CPU_FLAG_SSE4,
     NX_CPU_FLAG_SSE4 | NX_CPU_FLAG_SSE42 | NX_CPU_FLAG_AESNI | NX_CPU_FLAG_CLMUL},
    {"avx", NX_CPU_FLAG_AVX, NX_CPU_FLAG_AVX},
    {"avx2", NX_CPU_FLAG_AVX2,
     NX_CPU_FLAG_AVX2 | NX_CPU_FLAG_FMA3 | NX_CPU_FLAG_BMI1 | NX_CPU_FLAG_BMI2},
    {"avx512", NX_CPU_FLAG_AVX512, NX_CPU_FLAG_AVX512 | NX_CPU_FLAG_AVX512ICL},
};

// Advances the caller's state by a fixed odd step, then scrambles a copy of it, so successive
// states give unrelated-looking outputs.
uint64_t splitmix(uint64_t &state)
{
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

uint64_t name_hash(const std::string &s)
{
    uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
    for (unsigned char ch : s)
        h = (h ^ ch) * 0x100000001b3ull;
    return h;
}

}  // namespace

const std::vector<CpuLevel> &cpu_levels()
{
    static const std::vector<CpuLevel> levels = [] {
        // The CPU itself, not whatever flags are forced at the moment.
        const int cpu = kr_cpu_flags_x86();
        std::vector<CpuLevel> v{{"c", 0}};
        int flags = 0;
        for (const LevelStep &s : kSteps) {
            if ((cpu & s.needs) != s.needs)
                break;
            // Masking with the CPU's own flags drops extras it lacks: without AES, the sse4 level
            // still exists but carries no AES flag.
            flags |= s.adds & cpu;
            v.push_back({s.name, flags});
        }
        return v;
    }();
    return levels;
}

// The flags in force are saved before the new ones are set, so nested scopes unwind to the right
// values.
ScopedCpuFlags::ScopedCpuFlags(int flags) : saved_(nx_get_cpu_flags())
{
    nx_force_cpu_flags(flags);
}

ScopedCpuFlags::~ScopedCpuFlags()
{
    nx_force_cpu_flags(saved_);
}

uint32_t base_seed()
{
    static const uint32_t seed = [] {
        // Base 0 accepts decimal, 0x hex and leading-zero octal, so 010 means 8. An empty variable
        // counts as unset.
        if (const char *env = std::getenv("KORVID_CHECK_SEED"); env && *env)
            return uint32_t(std::strtoul(env, nullptr, 0));
        return uint32_t(std::random_device{}());
    }();
    return seed;
}

Rng::Rng()
{
    std::string name;
    if (const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info())
        name = std::string(t->test_suite_name()) + "." + t->name();
    // The base seed fills both halves of the state before the name hash is mixed in; outside a
    // running test the name is empty and the hash is a constant.
    state_ = (uint64_t(base_seed()) << 32 | base_seed()) ^ name_hash(name);
    const std::string seed = std::to_string(base_seed());
    trace_ = std::make_unique<::testing::ScopedTrace>(
        __FILE__, __LINE__, "random seed " + seed + " (KORVID_CHECK_SEED=" + seed + " repeats it)");
}

Rng::Rng(uint64_t seed) : state_(seed)
{
    trace_ = std::make_unique<::testing::ScopedTrace>(__FILE__, __LINE__,
                                                      "fixed random seed " + std::to_string(seed));
}

uint64_t Rng::u64()
{
    return splitmix(state_);
}

uint32_t Rng::u32()
{
    return uint32_t(u64() >> 32);
}

int Rng::range(int lo, int hi)
{
    // An empty or reversed range returns lo without drawing, so the sequence does not advance.
    if (hi <= lo)
        return lo;
    // Widening to 64 bits first lets the full int range work, with a span of 2^32. For lo = -2 and
    // hi = 3 the span is 6 and the results are -2 to 3.
    const uint64_t span = uint64_t(int64_t(hi) - int64_t(lo)) + 1;
    return int(int64_t(lo) + int64_t(u64() % span));
}

double Rng::uniform(double lo, double hi)
{
    // The 53 bits kept fit a double exactly, so the factor runs from 0 to 1 - 2^-53 and never
    // reaches 1.
    return lo + double(u64() >> 11) * 0x1.0p-53 * (hi - lo);
}

namespace detail {

namespace {

// Bit patterns mapped onto a line that is monotonic in the value, +0 and -0
// both at 0.
template <typename F, typename I>
int64_t ulp_key(F f)
{
    const I i = std::bit_cast<I>(f);
    // Negative floats have the sign bit set and grow as integers with their magnitude, so they are
    // mirrored below zero. The smallest negative and smallest positive denormals map to -1 and 1,
    // two steps apart.
    return i < 0 ? int64_t(std::numeric_limits<I>::min()) - int64_t(i) : int64_t(i);
}

int64_t key_distance(int64_t a, int64_t b)
{
    // Unsigned subtraction avoids signed overflow when double keys lie at opposite ends; a
    // distance too large for int64_t is capped.
    const uint64_t d = a >= b ? uint64_t(a) - uint64_t(b) : uint64_t(b) - uint64_t(a);
    return d > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                             : int64_t(d);
}

}  // namespace

int64_t ulp_distance(float a, float b)
{
    if (std::isnan(a) || std::isnan(b))
        return std::numeric_limits<int64_t>::max();
    return key_distance(ulp_key<float, int32_t>(a), ulp_key<float, int32_t>(b));
}

int64_t ulp_distance(double a, double b)
{
    if (std::isnan(a) || std::isnan(b))
        return std::numeric_limits<int64_t>::max();
    return key_distance(ulp_key<double, int64_t>(a), ulp_key<double, int64_t>(b));
}

// NaN never passes here, but close() accepts identical bits before calling this. A zero tolerance
// switches its test off; otherwise +0 against -0, whose difference is 0, would pass when identical
// bits are demanded.
bool within(double want, double got, int64_t ulps, const Tolerance &tol)
{
    if (std::isnan(want) || std::isnan(got))
        return false;
    const double diff = std::fabs(want - got);
    if (tol.abs > 0 && diff <= tol.abs)
        return true;
    if (tol.rel > 0 && diff <= tol.rel * std::fabs(want))
        return true;
    return tol.ulp > 0 && ulps <= tol.ulp;
}

}  // namespace detail

std::string Case::describe() const
{
    std::string s = "slot " + slot + ", cpu level " + level->name;
    if (depth)
        s += ", depth " + std::to_string(depth);
    return s;
}

bool timing_enabled()
{
    static const bool on = [] {
        const char *env = std::getenv("KORVID_CHECK_BENCH");
        return env && *env && std::string(env) != "0";
    }();
    return on;
}

// f runs many times, so it must tolerate repeated calls on the same data.
double cycles_per_call(const std::function<void()> &f)
{
    f();  // warm the caches and the branch predictors
    // Enough calls per round for the counter's overhead not to matter.
    int calls = 1;
    // Doubles the batch until it takes over 200000 cycles or reaches 2^20 calls; at about 100
    // cycles a call it stops at 2048.
    for (;;) {
        const uint64_t t0 = __rdtsc();
        for (int i = 0; i < calls; i++)
            f();
        if (__rdtsc() - t0 > 200000 || calls >= (1 << 20))
            break;
        calls *= 2;
    }
    double best = 0;
    for (int round = 0; round < 8; round++) {
        const uint64_t t0 = __rdtsc();
        for (int i = 0; i < calls; i++)
            f();
        const double per = double(__rdtsc() - t0) / calls;
        // Interruptions only add time, so the smallest round is the closest to the true cost.
        if (round == 0 || per < best)
            best = per;
    }
    return best;
}

void time_calls(const Case &c, const std::function<void()> &portable,
                const std::function<void()> &tested, const std::string &detail)
{
    if (!timing_enabled())
        return;
    const double ref = cycles_per_call(portable);
    const double fast = cycles_per_call(tested);
    std::printf("[  cycles  ] %s%s%s: c %.1f, %s %.1f (%.2fx)\n", c.describe().c_str(),
                detail.empty() ? "" : ", ", detail.c_str(), ref, c.level->name, fast,
                fast > 0 ? ref / fast : 0.0);
    std::fflush(stdout);
}

std::vector<std::string> failures_of(const std::function<void()> &f)
{
    ::testing::TestPartResultArray results;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        // The reporter lives only in this block, so normal reporting is back before the messages
        // are read. Failures raised on other threads are not intercepted.
        f();
    }
    std::vector<std::string> messages;
    for (int i = 0; i < results.size(); i++)
        if (results.GetTestPartResult(i).failed())
            messages.push_back(results.GetTestPartResult(i).message());
    return messages;
}

}  // namespace check_dsp
