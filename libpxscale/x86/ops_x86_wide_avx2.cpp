// The AVX2 16-bit tables (blocks of 16 and 32 pixels) and the 32-bit and
// float table (blocks of 16).
#define PXS_X86_VEC_BYTES 32
#include <immintrin.h>

#include "libnxutil/cpu.h"

#include "libpxscale/x86/ops_x86_kernels_wide.h"

namespace {
// The extra slot holds the terminating null. Static storage starts zeroed, so before the fill each
// list reads as empty.
const PXOpTableEntry *u16_16_ptrs[kX86U16Entries + 1];
const PXOpTableEntry *u16_32_ptrs[kX86U16Entries + 1];
const PXOpTableEntry *u32_16_ptrs[kX86U32Entries + 1];
}  // namespace

// The table is const but points at the writable list above, so entries filled in later show up
// through it.
const PXOpTable pxs_ops_x86_u16_avx2_16 = {NX_CPU_FLAG_AVX2, 16, u16_16_ptrs};
const PXOpTable pxs_ops_x86_u16_avx2_32 = {NX_CPU_FLAG_AVX2, 32, u16_32_ptrs};
const PXOpTable pxs_ops_x86_u32_avx2_16 = {NX_CPU_FLAG_AVX2, 16, u32_16_ptrs};
PXOpKernel pxs_ops_x86_round_narrow_avx2[4];
PXOpKernel pxs_ops_x86_float_in_avx2[2][4];
PXOpKernel pxs_ops_x86_read_float_in_avx2[2][4];
PXOpKernel pxs_ops_x86_float_out_avx2[2][4];

// Has to run before the tables or the kernel arrays above are used; until then they hold only
// nulls.
void pxs_ops_x86_wide_avx2_fill()
{
    // Static because the pointer lists keep addresses of entries inside these objects, which would
    // dangle after return if they were plain locals.
    static const auto u16_16 = x86_u16_entries<16>();
    static const auto u16_32 = x86_u16_entries<32>();
    static const auto u32_16 = x86_u32_entries();
    x86_fill_pointers(u16_16_ptrs, u16_16);
    x86_fill_pointers(u16_32_ptrs, u16_32);
    x86_fill_pointers(u32_16_ptrs, u32_16);
    x86_round_narrow_fill(pxs_ops_x86_round_narrow_avx2);
    x86_float_runs_fill(pxs_ops_x86_float_in_avx2, pxs_ops_x86_read_float_in_avx2,
                        pxs_ops_x86_float_out_avx2);
}
