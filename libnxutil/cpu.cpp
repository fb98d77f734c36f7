/*
 * Reports the x86 SIMD features, the number of logical cores and the alignment that the widest
 * vectors need. Flags and overrides live in process-wide atomics: the flags are detected on the
 * first query and cached, while the core count is queried on each call and then replaced by a
 * positive override. A flag string can be parsed into a mask, which takes effect once the caller
 * passes it to nx_force_cpu_flags.
 */
#include "libnxutil/cpu.h"

#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/macros.h"
#include "libnxutil/opt.h"
#include "libnxutil/version.h"

namespace {

// -1 until detected or forced.
std::atomic<int> cpu_flags{-1};
// Zero or a negative value means no override.
std::atomic<int> cpu_count_override{0};
std::atomic<int> cpu_count_printed{0};

// Every x86 SIMD flag above MMX; each of them needs MMX as well.
constexpr int kFlagsImplyingMmx = 0x6811CFFE;

// Constants share the unit "flags" with the first option, whose value is spelled with their names.
// Presets are plain masks: 0x100B for pentium3 is CMOV, SSE, MMX2 and MMX together.
#define CPUFLAG(name, value) \
    {name, nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = (value)}, 0, 0, 0, "flags"}

// The "flags" option of the "cpuflags" class: the flags themselves, then
// presets of the same table, as named constants of unit "flags".
constexpr NXOption kCpuFlagsOptions[] = {
    {"flags", nullptr, 0, NX_OPT_TYPE_FLAGS, {.i64 = 0}, static_cast<double>(INT64_MIN), static_cast<double>(INT64_MAX), 0, "flags"},
    CPUFLAG("mmx", NX_CPU_FLAG_MMX),
    CPUFLAG("mmx2", NX_CPU_FLAG_MMX2),
    CPUFLAG("mmxext", NX_CPU_FLAG_MMX2),
    CPUFLAG("sse", NX_CPU_FLAG_SSE),
    CPUFLAG("sse2", NX_CPU_FLAG_SSE2),
    CPUFLAG("sse2slow", NX_CPU_FLAG_SSE2SLOW),
    CPUFLAG("sse3", NX_CPU_FLAG_SSE3),
    CPUFLAG("sse3slow", NX_CPU_FLAG_SSE3SLOW),
    CPUFLAG("ssse3", NX_CPU_FLAG_SSSE3),
    CPUFLAG("atom", NX_CPU_FLAG_ATOM),
    CPUFLAG("sse4.1", NX_CPU_FLAG_SSE4),
    CPUFLAG("sse4.2", NX_CPU_FLAG_SSE42),
    CPUFLAG("avx", NX_CPU_FLAG_AVX),
    CPUFLAG("avxslow", NX_CPU_FLAG_AVXSLOW),
    CPUFLAG("xop", NX_CPU_FLAG_XOP),
    CPUFLAG("fma3", NX_CPU_FLAG_FMA3),
    CPUFLAG("fma4", NX_CPU_FLAG_FMA4),
    CPUFLAG("avx2", NX_CPU_FLAG_AVX2),
    CPUFLAG("bmi1", NX_CPU_FLAG_BMI1),
    CPUFLAG("bmi2", NX_CPU_FLAG_BMI2),
    CPUFLAG("3dnow", NX_CPU_FLAG_3DNOW),
    CPUFLAG("3dnowext", NX_CPU_FLAG_3DNOWEXT),
    CPUFLAG("cmov", NX_CPU_FLAG_CMOV),
    CPUFLAG("aesni", NX_CPU_FLAG_AESNI),
    CPUFLAG("avx512", NX_CPU_FLAG_AVX512),
    CPUFLAG("avx512icl", NX_CPU_FLAG_AVX512ICL),
    CPUFLAG("slowgather", NX_CPU_FLAG_SLOW_GATHER),
    CPUFLAG("clmul", NX_CPU_FLAG_CLMUL),
    CPUFLAG("pentium2", 0x1001),
    CPUFLAG("pentium3", 0x100B),
    CPUFLAG("pentium4", 0x101B),
    CPUFLAG("k6", 0x1),
    CPUFLAG("k62", 0x5),
    CPUFLAG("athlon", 0x1027),
    CPUFLAG("athlonxp", 0x102F),
    CPUFLAG("k8", 0x103F),
    {nullptr},
};
#undef CPUFLAG

const NXClass kCpuFlagsClass = {
    .class_name = "cpuflags",
    .item_name = nx_default_item_name,
    .option = kCpuFlagsOptions,
    .version = LIBNXUTIL_VERSION_INT,
};

}  // namespace

int nx_get_cpu_flags(void)
{
    // Relaxed order is enough because the integer stands alone and publishes no other data.
    int flags = cpu_flags.load(std::memory_order_relaxed);
    if (flags == -1) {
        // Concurrent first queries may both detect; they store the same.
        flags = kr_cpu_flags_x86();
        cpu_flags.store(flags, std::memory_order_relaxed);
    }
    return flags;
}

void nx_force_cpu_flags(int flags)
{
    if ((flags & kFlagsImplyingMmx) && !(flags & NX_CPU_FLAG_MMX)) {
        nx_log(nullptr, NX_LOG_WARNING, "MMX implied by specified flags\n");
        flags |= NX_CPU_FLAG_MMX;
    }
    // Storing -1 puts back the undetected marker, so the next query detects again.
    cpu_flags.store(flags, std::memory_order_relaxed);
}

int nx_parse_cpu_flags(unsigned *flags, const char *s)
{
    if (!flags || !s)
        return NXERROR(EINVAL);
    // The flags syntax of option values, evaluated over the class above.
    const NXClass *pclass = &kCpuFlagsClass;
    // Starts from the caller's mask and is copied back on success alone, so a rejected string
    // leaves *flags as it was.
    int value = static_cast<int>(*flags);
    const int ret = nx_opt_eval_flags(&pclass, &kCpuFlagsOptions[0], s, &value);
    if (ret < 0)
        return ret;
    *flags = static_cast<unsigned>(value);
    return 0;
}

int nx_cpu_count(void)
{
    // Stays 1 if the affinity query fails. The mask holds the CPUs the calling thread may run on,
    // which can be fewer than the machine has.
    int nb_cpus = 1;
    cpu_set_t cpuset;
    CPU_ZERO(&cpuset);
    if (!sched_getaffinity(0, sizeof(cpuset), &cpuset))
        nb_cpus = CPU_COUNT(&cpuset);

    // exchange returns 0 to a single caller, so concurrent first calls log the count once.
    if (!cpu_count_printed.exchange(1))
        nx_log(nullptr, NX_LOG_DEBUG, "detected %d logical cores\n", nb_cpus);

    const int count = cpu_count_override.load(std::memory_order_relaxed);
    if (count > 0) {
        nx_log(nullptr, NX_LOG_DEBUG, "overriding to %d logical cores\n", count);
        nb_cpus = count;
    }
    return nb_cpus;
}

void nx_force_cpu_count(int count)
{
    cpu_count_override.store(count, std::memory_order_relaxed);
}

size_t nx_cpu_max_align(void)
{
    const int flags = nx_get_cpu_flags();
    if (flags & NX_CPU_FLAG_AVX512)
        return 64;
    // The mask is AVX, AVX2, AVXSLOW, XOP, FMA3 and FMA4.
    if (flags & 0x801CC00)
        return 32;
    // SSE through SSE4.2 with their slow variants, ATOM and AESNI; MMX or 3DNow alone falls
    // through to 8.
    if (flags & 0x740803D8)
        return 16;
    return 8;
}
