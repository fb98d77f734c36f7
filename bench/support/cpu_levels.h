// CPU flag sets the kernel benchmarks force to time one x86 level against
// the portable members: cumulative, as a CPU of that class reports them.
#pragma once

#include "libnxutil/cpu.h"

namespace bench_levels {

struct Level {
    const char *name;
    int flags;
};

constexpr int kSse2 = NX_CPU_FLAG_MMX | NX_CPU_FLAG_MMXEXT | NX_CPU_FLAG_SSE | NX_CPU_FLAG_SSE2;
constexpr int kSsse3 = kSse2 | NX_CPU_FLAG_SSE3 | NX_CPU_FLAG_SSSE3;
constexpr int kSse4 = kSsse3 | NX_CPU_FLAG_SSE4;
constexpr int kAvx = kSse4 | NX_CPU_FLAG_SSE42 | NX_CPU_FLAG_AVX;
constexpr int kAvx2 =
    kAvx | NX_CPU_FLAG_AVX2 | NX_CPU_FLAG_FMA3 | NX_CPU_FLAG_BMI1 | NX_CPU_FLAG_BMI2;

} // namespace bench_levels
