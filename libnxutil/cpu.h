// CPU feature flags (detected once, or forced) and the CPU count.
#pragma once

#include <cstddef>

// Bit 31 makes this literal unsigned; in the int that nx_get_cpu_flags returns it is the sign bit.
#define NX_CPU_FLAG_FORCE    0x80000000
#define NX_CPU_FLAG_MMX          0x0001
// Shares one bit with NX_CPU_FLAG_MMX2, so a mask cannot tell the two names apart.
#define NX_CPU_FLAG_MMXEXT       0x0002
#define NX_CPU_FLAG_MMX2         0x0002
#define NX_CPU_FLAG_3DNOW        0x0004
#define NX_CPU_FLAG_SSE          0x0008
#define NX_CPU_FLAG_SSE2         0x0010
#define NX_CPU_FLAG_SSE2SLOW 0x40000000
#define NX_CPU_FLAG_3DNOWEXT     0x0020
#define NX_CPU_FLAG_SSE3         0x0040
#define NX_CPU_FLAG_SSE3SLOW 0x20000000
#define NX_CPU_FLAG_SSSE3        0x0080
#define NX_CPU_FLAG_SSSE3SLOW 0x4000000
#define NX_CPU_FLAG_ATOM     0x10000000
#define NX_CPU_FLAG_SSE4         0x0100
#define NX_CPU_FLAG_SSE42        0x0200
#define NX_CPU_FLAG_AESNI       0x80000
#define NX_CPU_FLAG_AVX          0x4000
#define NX_CPU_FLAG_AVXSLOW   0x8000000
#define NX_CPU_FLAG_XOP          0x0400
#define NX_CPU_FLAG_FMA4         0x0800
#define NX_CPU_FLAG_CMOV         0x1000
#define NX_CPU_FLAG_AVX2         0x8000
#define NX_CPU_FLAG_FMA3        0x10000
#define NX_CPU_FLAG_BMI1        0x20000
#define NX_CPU_FLAG_BMI2        0x40000
#define NX_CPU_FLAG_AVX512     0x100000
#define NX_CPU_FLAG_AVX512ICL  0x200000
#define NX_CPU_FLAG_CLMUL      0x400000
#define NX_CPU_FLAG_SLOW_GATHER 0x2000000
// 256-bit operations run as two 128-bit halves (the first Zen cores).
#define NX_CPU_FLAG_SPLIT256  0x1000000

int nx_get_cpu_flags(void);
// Replaces the cached mask for the whole process. Data already built from the earlier flags, such
// as a CRC context, keeps its form.
void nx_force_cpu_flags(int flags);
// Returns 0 or a negative error; a null argument gives EINVAL.
int nx_parse_cpu_flags(unsigned *flags, const char *s);
int nx_cpu_count(void);
// A count of 0 or less brings back the detected number.
void nx_force_cpu_count(int count);
// Returns 8, 16, 32 or 64 bytes according to the flags in force, forced ones included.
size_t nx_cpu_max_align(void);

void kr_cpu_cpuid(int index, int *eax, int *ebx, int *ecx, int *edx);
void kr_cpu_xgetbv(int op, int *eax, int *edx);
int kr_cpu_flags_x86(void);
