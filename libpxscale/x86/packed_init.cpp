// x86 members of the packed-pixel table, built at the baseline level: the
// CPU flags are read once and entries overwritten level by level, so the
// highest level the flags allow wins entry by entry.
#include "libnxutil/cpu.h"
#include "libpxscale/packed_pixel.h"
#include "libpxscale/x86/packed_x86.h"

// The level suffix is pasted onto each function name, so a level passed here must define all nine
// permutations or the build fails at link time. The do/while makes the nine stores one statement.
#define PXS_SET_PERMUTES(t, lvl)                                                              \
    do {                                                                                      \
        (t)->reorder32_2103 = pxs_permute32_2103_##lvl;                                       \
        (t)->reorder32_0321 = pxs_permute32_0321_##lvl;                                       \
        (t)->reorder32_1230 = pxs_permute32_1230_##lvl;                                       \
        (t)->reorder32_3012 = pxs_permute32_3012_##lvl;                                       \
        (t)->reorder32_3210 = pxs_permute32_3210_##lvl;                                       \
        (t)->reorder32_3102 = pxs_permute32_3102_##lvl;                                       \
        (t)->reorder32_2013 = pxs_permute32_2013_##lvl;                                       \
        (t)->reorder32_2130 = pxs_permute32_2130_##lvl;                                       \
        (t)->reorder32_1203 = pxs_permute32_1203_##lvl;                                       \
    } while (0)

// Entries whose flags are absent are left untouched, so the caller must have filled the table
// beforehand. The blocks must stay in ascending order: with every flag but the slow one set,
// uyvy422_to_yuv422p is stored four times, ending at avx512icl, while deinterleave_bytes ends at
// avx.
void pxs_init_packed_pixel_x86(PXPackedPixelFuncs *t)
{
    const int flags = nx_get_cpu_flags();
    // The MMXEXT class is written on SSE2 registers.
    if ((flags & NX_CPU_FLAG_MMXEXT) && (flags & NX_CPU_FLAG_SSE2)) {
        // The len of these run members counts source bytes. For 24 to 32 with len 30, two vector
        // steps take 12 bytes each, and the last 6 go to the portable tail because a step needs 16
        // readable bytes.
        t->rgb_24_to_32 = pxs_packed_24_to_32_mmxext;
        t->rgb_32_to_24 = pxs_packed_32_to_24_mmxext;
        t->rgb_15_to_16 = pxs_packed_15_to_16_mmxext;
        t->rgb_16_to_15 = pxs_packed_16_to_15_mmxext;
        t->rgb_32_to_16 = pxs_packed_32_to_16_mmxext;
        t->rgb_32_to_16_swap = pxs_packed_32_to_16_swapped_mmxext;
        t->rgb_32_to_15 = pxs_packed_32_to_15_mmxext;
        t->rgb_32_to_15_swap = pxs_packed_32_to_15_swapped_mmxext;
        t->rgb_24_to_16 = pxs_packed_24_to_16_mmxext;
        t->rgb_24_to_16_swap = pxs_packed_24_to_16_swapped_mmxext;
        t->rgb_24_to_15 = pxs_packed_24_to_15_mmxext;
        t->rgb_24_to_15_swap = pxs_packed_24_to_15_swapped_mmxext;
        t->rgb_15_to_24 = pxs_packed_15_to_24_mmxext;
        t->rgb_16_to_24 = pxs_packed_16_to_24_mmxext;
        t->rgb_15_to_32 = pxs_packed_15_to_32_mmxext;
        t->rgb_16_to_32 = pxs_packed_16_to_32_mmxext;
        t->yuv420p_to_yuyv422 = pxs_yuv420p_to_yuyv422_mmxext;
        t->yuv420p_to_uyvy422 = pxs_yuv420p_to_uyvy422_mmxext;
        t->yuv422p_to_yuyv422 = pxs_yuv422p_to_yuyv422_mmxext;
        t->yuv422p_to_uyvy422 = pxs_yuv422p_to_uyvy422_mmxext;
        t->yuyv422_to_yuv420p = pxs_yuyv422_to_yuv420p_mmxext;
        t->yuyv422_to_yuv422p = pxs_yuyv422_to_yuv422p_mmxext;
        t->uyvy422_to_yuv420p = pxs_uyvy422_to_yuv420p_mmxext;
        // Middle rows are not bit-exact in the vector columns: near 1 and far 0 give avg(avg(0,
        // 1), 1) = 1, where the exact (3 * 1 + 0) >> 2 is 0.
        t->upsample_plane_2x = pxs_plane_upscale_2x_mmxext;
    }
    if (flags & NX_CPU_FLAG_SSE2) {
        // No later block replaces this entry, so it also serves the AVX levels.
        t->interleave_bytes = pxs_interleave_planes_sse2;
        t->uyvy422_to_yuv422p = pxs_uyvy422_to_yuv422p_sse2;
        t->deinterleave_bytes = pxs_deinterleave_plane_sse2;
    }
    if (flags & NX_CPU_FLAG_SSSE3) {
        PXS_SET_PERMUTES(t, ssse3);
        // The 24-bit reversal is the op path's 15-byte shuffle.
        t->reorder24_210 = pxs_packed_24_reverse_ssse3;
    }
    // 128-bit members: the slow-AVX flag does not matter to them.
    if (flags & NX_CPU_FLAG_AVX) {
        t->deinterleave_bytes = pxs_deinterleave_plane_avx;
        t->uyvy422_to_yuv422p = pxs_uyvy422_to_yuv422p_avx;
    }
    // Masking both bits and comparing with AVX2 alone demands AVX2 set and AVXSLOW clear. With
    // both set, the SSSE3 permutes and the AVX unpacker stay.
    if ((flags & (NX_CPU_FLAG_AVX2 | NX_CPU_FLAG_AVXSLOW)) == NX_CPU_FLAG_AVX2) {
        PXS_SET_PERMUTES(t, avx2);
        t->uyvy422_to_yuv422p = pxs_uyvy422_to_yuv422p_avx2;
    }
    // AVXSLOW is not consulted here, so these entries are taken even when the AVX2 block was
    // skipped.
    if (flags & NX_CPU_FLAG_AVX512ICL) {
        PXS_SET_PERMUTES(t, avx512icl);
        t->uyvy422_to_yuv422p = pxs_uyvy422_to_yuv422p_avx512icl;
    }
}
