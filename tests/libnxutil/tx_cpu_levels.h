// The CPU levels the x86 transform codelets are checked and timed at, as
// flag words to force; shared by the transform tests and benchmark.
#pragma once

#include "libnxutil/cpu.h"

namespace tx_levels {

struct Level {
    const char *name;
    int flags;
};

constexpr int kSse2 = NX_CPU_FLAG_MMX | NX_CPU_FLAG_MMXEXT | NX_CPU_FLAG_SSE | NX_CPU_FLAG_SSE2;
constexpr int kSse3 = kSse2 | NX_CPU_FLAG_SSE3 | NX_CPU_FLAG_SSSE3;
constexpr int kAvx = kSse3 | NX_CPU_FLAG_SSE4 | NX_CPU_FLAG_SSE42 | NX_CPU_FLAG_AVX;
constexpr int kFma3 = kAvx | NX_CPU_FLAG_FMA3;
constexpr int kAvx2 = kFma3 | NX_CPU_FLAG_AVX2;

constexpr Level kLevels[] = {
    {"sse2", kSse2}, {"sse3", kSse3}, {"avx", kAvx}, {"fma3", kFma3}, {"avx2", kAvx2},
};

// Whether this CPU (not the flags forced at the moment) has the level.
inline bool cpu_has(int flags)
{
    return (kr_cpu_flags_x86() & flags) == flags;
}

} // namespace tx_levels
