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

namespace {

// -1 until detected or forced.
std::atomic<int> cpu_flags{-1};
std::atomic<int> cpu_count_override{0};
std::atomic<int> cpu_count_printed{0};

// Every x86 SIMD flag above MMX; each of them needs MMX as well.
constexpr int kFlagsImplyingMmx = 0x6811CFFE;

struct CpuFlagName {
    const char *name;
    int64_t value;
};

// The names a flags string may use: the flags themselves, then presets.
constexpr CpuFlagName kFlagNames[] = {
    {"mmx", NX_CPU_FLAG_MMX},
    {"mmx2", NX_CPU_FLAG_MMX2},
    {"mmxext", NX_CPU_FLAG_MMX2},
    {"sse", NX_CPU_FLAG_SSE},
    {"sse2", NX_CPU_FLAG_SSE2},
    {"sse2slow", NX_CPU_FLAG_SSE2SLOW},
    {"sse3", NX_CPU_FLAG_SSE3},
    {"sse3slow", NX_CPU_FLAG_SSE3SLOW},
    {"ssse3", NX_CPU_FLAG_SSSE3},
    {"atom", NX_CPU_FLAG_ATOM},
    {"sse4.1", NX_CPU_FLAG_SSE4},
    {"sse4.2", NX_CPU_FLAG_SSE42},
    {"avx", NX_CPU_FLAG_AVX},
    {"avxslow", NX_CPU_FLAG_AVXSLOW},
    {"xop", NX_CPU_FLAG_XOP},
    {"fma3", NX_CPU_FLAG_FMA3},
    {"fma4", NX_CPU_FLAG_FMA4},
    {"avx2", NX_CPU_FLAG_AVX2},
    {"bmi1", NX_CPU_FLAG_BMI1},
    {"bmi2", NX_CPU_FLAG_BMI2},
    {"3dnow", NX_CPU_FLAG_3DNOW},
    {"3dnowext", NX_CPU_FLAG_3DNOWEXT},
    {"cmov", NX_CPU_FLAG_CMOV},
    {"aesni", NX_CPU_FLAG_AESNI},
    {"avx512", NX_CPU_FLAG_AVX512},
    {"avx512icl", NX_CPU_FLAG_AVX512ICL},
    {"slowgather", NX_CPU_FLAG_SLOW_GATHER},
    {"clmul", NX_CPU_FLAG_CLMUL},
    {"pentium2", 0x1001},
    {"pentium3", 0x100B},
    {"pentium4", 0x101B},
    {"k6", 0x1},
    {"k62", 0x5},
    {"athlon", 0x1027},
    {"athlonxp", 0x102F},
    {"k8", 0x103F},
    // The generic words of a flags value.
    {"none", 0},
    {"all", -1},
};

constexpr size_t kMaxToken = 255;

// A flag name, a preset or an integer literal; false when it is none.
bool token_value(const char *tok, int64_t *out)
{
    for (const CpuFlagName &n : kFlagNames) {
        if (!strcmp(tok, n.name)) {
            *out = n.value;
            return true;
        }
    }
    if (!*tok)
        return false;
    char *end;
    errno = 0;
    const long long v = strtoll(tok, &end, 0);
    if (*end || errno)
        return false;
    *out = v;
    return true;
}

}  // namespace

int nx_get_cpu_flags(void)
{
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
    cpu_flags.store(flags, std::memory_order_relaxed);
}

// Flag names joined by '+' (set) and '-' (clear); a token without a sign
// replaces the value. Mirrors the flags syntax of option values.
int nx_parse_cpu_flags(unsigned *flags, const char *s)
{
    if (!flags || !s)
        return NXERROR(EINVAL);
    unsigned value = *flags;
    const char *p = s;
    for (;;) {
        char sign = 0;
        if (*p == '+' || *p == '-')
            sign = *p++;
        char tok[kMaxToken + 1];
        size_t i = 0;
        while (i < kMaxToken && p[i] && p[i] != '+' && p[i] != '-') {
            tok[i] = p[i];
            i++;
        }
        // An empty run: the rest of the text is the last token.
        const bool last = i == 0;
        if (last) {
            while (i < kMaxToken && p[i]) {
                tok[i] = p[i];
                i++;
            }
        }
        tok[i] = 0;
        int64_t num;
        if (!token_value(tok, &num)) {
            nx_log(nullptr, NX_LOG_ERROR, "Unable to parse \"%s\" option value \"%s\"\n",
                   "flags", p);
            return NXERROR(EINVAL);
        }
        const unsigned bits = static_cast<unsigned>(num);
        if (sign == '+')
            value |= bits;
        else if (sign == '-')
            value &= ~bits;
        else
            value = bits;
        p += i;
        if (last || !*p)
            break;
    }
    *flags = value;
    return 0;
}

int nx_cpu_count(void)
{
    int nb_cpus = 1;
    cpu_set_t cpuset;
    CPU_ZERO(&cpuset);
    if (!sched_getaffinity(0, sizeof(cpuset), &cpuset))
        nb_cpus = CPU_COUNT(&cpuset);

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
    if (flags & 0x801CC00)
        return 32;
    if (flags & 0x740803D8)
        return 16;
    return 8;
}
