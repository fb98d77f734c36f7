// The AVX2 16-bit tables (blocks of 16 and 32 pixels) and the 32-bit and
// float table (blocks of 16).
#define PXS_X86_VEC_BYTES 32
#include <immintrin.h>

#include "libnxutil/cpu.h"

// The kernels hold eight block registers across their work: scheduling for
// register pressure keeps the linear maps' factors from spilling (a spill
// also costs the kernel its plain tail jump).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("schedule-insns", "sched-pressure")
#endif
#include "libpxscale/x86/ops_x86_kernels_wide.h"

namespace {
const auto u16_16_list = x86_u16_entries<16>();
const auto u16_32_list = x86_u16_entries<32>();
const auto u32_16_list = x86_u32_entries();
const auto u16_16_ptrs = entry_pointers(u16_16_list.e);
const auto u16_32_ptrs = entry_pointers(u16_32_list.e);
const auto u32_16_ptrs = entry_pointers(u32_16_list.e);
}  // namespace

const PXOpTable pxs_ops_x86_u16_avx2_16 = {NX_CPU_FLAG_AVX2, 16, u16_16_ptrs.p};
const PXOpTable pxs_ops_x86_u16_avx2_32 = {NX_CPU_FLAG_AVX2, 32, u16_32_ptrs.p};
const PXOpTable pxs_ops_x86_u32_avx2_16 = {NX_CPU_FLAG_AVX2, 16, u32_16_ptrs.p};
