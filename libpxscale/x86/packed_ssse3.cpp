// Byte permutations of 32-bit pixels at this level: the op path's
// whole-list shuffle (16 bytes per step) with the permutation's table.
// Also 24-bit pixels reversed (rgb24 <-> bgr24), five pixels per step.
#include "libpxscale/x86/ops_x86.h"
#include "libpxscale/x86/packed_x86.h"

PXS_PERMUTE_MEMBERS(ssse3, pxs_ops_x86_shuffle_run_16_16)

void pxs_packed_24_reverse_ssse3(const uint8_t *src, uint8_t *dst, int len)
{
    static constexpr PXShuffleMask kMask = pxs_reverse24_mask();
    pxs_ops_x86_shuffle_run_15_15(src, dst, len, kMask.m);
}
