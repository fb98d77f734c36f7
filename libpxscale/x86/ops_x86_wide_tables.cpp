// The 16- and 32-bit kernel tables. Their kernels are not built yet: the
// tables hold no entries, so ops of these types decline to the portable
// back end.
#include "libnxutil/cpu.h"
#include "libpxscale/x86/ops_x86.h"

namespace {
const PXOpTableEntry *const no_entries[] = {nullptr};
}

const PXOpTable pxs_ops_x86_u16_avx2_16 = {NX_CPU_FLAG_AVX2, 16, no_entries};
const PXOpTable pxs_ops_x86_u16_avx2_32 = {NX_CPU_FLAG_AVX2, 32, no_entries};
const PXOpTable pxs_ops_x86_u32_avx2_16 = {NX_CPU_FLAG_AVX2, 16, no_entries};
