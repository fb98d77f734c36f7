// The x86 members of the packed-pixel table (libpxscale/packed_pixel.h):
// depth and layout changes of packed RGB, byte permutations of 32-bit and
// 24-bit pixels, YUV packing and unpacking, the 2x plane upscaler and byte
// interleaving. Each converts exactly what its portable twin converts and
// touches nothing outside the caller's rows.
#pragma once

#include <cstdint>

// Byte permutation tables of the shared whole-list shuffles: output byte
// 4k + j of every 16 takes input byte 4k + P[j] (32-bit pixels), or byte
// 3k + 2 - j of the first 15 (24-bit pixels reversed).
struct PXShuffleMask {
    // Sixteen indices for an x86 byte shuffle, counted from the start of a 16-byte block. Such
    // shuffles look only inside their own 128-bit lane, so wider vectors need the same table
    // repeated in each lane. The alignment lets the table be read with an aligned 16-byte load.
    alignas(16) uint8_t m[16];
};

// Builds the table at compile time from one pixel's pattern: p0 to p3 name the source byte for
// output bytes 0 to 3. Each must lie in 0 to 3; nothing checks this, and a larger value would pull
// bytes from a neighbouring pixel. With 2, 1, 0, 3 the table starts 2, 1, 0, 3, 6, 5, 4, 7.
constexpr PXShuffleMask pxs_permute32_mask(int p0, int p1, int p2, int p3)
{
    // Value-initialised because, before C++20, a constexpr function may not define an
    // uninitialised variable.
    PXShuffleMask s{};
    const int p[4] = {p0, p1, p2, p3};
    // The integer division gives the first byte of the pixel, the remainder the place inside it.
    // For 2, 1, 0, 3 and i = 6 that is 4 + p[2] = 4.
    for (int i = 0; i < 16; i++)
        s.m[i] = uint8_t(i / 4 * 4 + p[i % 4]);
    return s;
}

// Swaps the outer bytes of each three-byte pixel and keeps the middle one. The permutation is its
// own inverse, so one table serves both directions.
constexpr PXShuffleMask pxs_reverse24_mask()
{
    PXShuffleMask s{};
    // Stops at 15 because only five whole pixels fit in 16 bytes. For i = 6, 7, 8 the entries are
    // 8, 7, 6.
    for (int i = 0; i < 15; i++)
        s.m[i] = uint8_t(i / 3 * 3 + 2 - i % 3);
    // Byte 15 starts a sixth pixel whose reversed source would be byte 17, beyond the block. The
    // set top bit makes the shuffle write zero there instead of wrapping to byte 1.
    s.m[15] = 0x80;
    return s;
}

// The nine permutation members of one level over its shared shuffle run.
#define PXS_PERMUTE_MEMBER(a, b, c, d, lvl, run)                                              \
    void pxs_permute32_##a##b##c##d##_##lvl(const uint8_t *src, uint8_t *dst, int len)        \
    {                                                                                         \
        static constexpr PXShuffleMask kMask = pxs_permute32_mask(a, b, c, d);                \
        run(src, dst, len, kMask.m);                                                          \
    }
// The digits are pasted into each function name and also passed to the table builder, so they must
// be plain literals, and name and table cannot drift apart. The set is closed under inversion:
// 1230 undoes 3012, 3102 undoes 2130, 2013 undoes 1203, and the other three undo themselves. The
// run argument must accept the table pointer as its fourth parameter.
#define PXS_PERMUTE_MEMBERS(lvl, run)                                                         \
    PXS_PERMUTE_MEMBER(2, 1, 0, 3, lvl, run)                                                  \
    PXS_PERMUTE_MEMBER(0, 3, 2, 1, lvl, run)                                                  \
    PXS_PERMUTE_MEMBER(1, 2, 3, 0, lvl, run)                                                  \
    PXS_PERMUTE_MEMBER(3, 0, 1, 2, lvl, run)                                                  \
    PXS_PERMUTE_MEMBER(3, 2, 1, 0, lvl, run)                                                  \
    PXS_PERMUTE_MEMBER(3, 1, 0, 2, lvl, run)                                                  \
    PXS_PERMUTE_MEMBER(2, 0, 1, 3, lvl, run)                                                  \
    PXS_PERMUTE_MEMBER(2, 1, 3, 0, lvl, run)                                                  \
    PXS_PERMUTE_MEMBER(1, 2, 0, 3, lvl, run)

// Packed RGB runs: source, destination, source length in bytes.
#define PXS_PACKED_RUN_DECL(name) void name(const uint8_t *src, uint8_t *dst, int len);
// Must list the same nine digit groups as PXS_PERMUTE_MEMBERS. It expands through
// PXS_PACKED_RUN_DECL, so that macro has to stay defined until the last use of this one.
#define PXS_PERMUTE_DECL(lvl)                                                                 \
    PXS_PACKED_RUN_DECL(pxs_permute32_2103_##lvl)                                             \
    PXS_PACKED_RUN_DECL(pxs_permute32_0321_##lvl)                                             \
    PXS_PACKED_RUN_DECL(pxs_permute32_1230_##lvl)                                             \
    PXS_PACKED_RUN_DECL(pxs_permute32_3012_##lvl)                                             \
    PXS_PACKED_RUN_DECL(pxs_permute32_3210_##lvl)                                             \
    PXS_PACKED_RUN_DECL(pxs_permute32_3102_##lvl)                                             \
    PXS_PACKED_RUN_DECL(pxs_permute32_2013_##lvl)                                             \
    PXS_PACKED_RUN_DECL(pxs_permute32_2130_##lvl)                                             \
    PXS_PACKED_RUN_DECL(pxs_permute32_1203_##lvl)
// These prototypes match the definitions that PXS_PERMUTE_MEMBERS(ssse3, ...) generates in
// packed_ssse3.cpp.
PXS_PERMUTE_DECL(ssse3)
PXS_PERMUTE_DECL(avx2)
PXS_PERMUTE_DECL(avx512icl)
#undef PXS_PERMUTE_DECL
PXS_PACKED_RUN_DECL(pxs_packed_24_reverse_ssse3)
PXS_PACKED_RUN_DECL(pxs_packed_24_to_32_mmxext)
PXS_PACKED_RUN_DECL(pxs_packed_32_to_24_mmxext)
PXS_PACKED_RUN_DECL(pxs_packed_15_to_16_mmxext)
PXS_PACKED_RUN_DECL(pxs_packed_16_to_15_mmxext)
PXS_PACKED_RUN_DECL(pxs_packed_32_to_16_mmxext)
PXS_PACKED_RUN_DECL(pxs_packed_32_to_16_swapped_mmxext)
PXS_PACKED_RUN_DECL(pxs_packed_32_to_15_mmxext)
PXS_PACKED_RUN_DECL(pxs_packed_32_to_15_swapped_mmxext)
PXS_PACKED_RUN_DECL(pxs_packed_24_to_16_mmxext)
PXS_PACKED_RUN_DECL(pxs_packed_24_to_16_swapped_mmxext)
PXS_PACKED_RUN_DECL(pxs_packed_24_to_15_mmxext)
PXS_PACKED_RUN_DECL(pxs_packed_24_to_15_swapped_mmxext)
PXS_PACKED_RUN_DECL(pxs_packed_15_to_24_mmxext)
PXS_PACKED_RUN_DECL(pxs_packed_16_to_24_mmxext)
PXS_PACKED_RUN_DECL(pxs_packed_15_to_32_mmxext)
PXS_PACKED_RUN_DECL(pxs_packed_16_to_32_mmxext)
#undef PXS_PACKED_RUN_DECL

// YUV packing and unpacking (argument lists of the table's entries).
#define PXS_TO_PACKED_DECL(name)                                                              \
    void name(const uint8_t *y, const uint8_t *u, const uint8_t *v, uint8_t *dst, int w, int h, \
              int ls, int us, int vs, int ds);
#define PXS_TO_PLANAR_DECL(name)                                                              \
    void name(uint8_t *y, uint8_t *u, uint8_t *v, const uint8_t *src, int w, int h, int ls,   \
              int us, int vs, int ss);
PXS_TO_PACKED_DECL(pxs_yuv420p_to_yuyv422_mmxext)
PXS_TO_PACKED_DECL(pxs_yuv420p_to_uyvy422_mmxext)
PXS_TO_PACKED_DECL(pxs_yuv422p_to_yuyv422_mmxext)
PXS_TO_PACKED_DECL(pxs_yuv422p_to_uyvy422_mmxext)
PXS_TO_PLANAR_DECL(pxs_yuyv422_to_yuv420p_mmxext)
PXS_TO_PLANAR_DECL(pxs_yuyv422_to_yuv422p_mmxext)
PXS_TO_PLANAR_DECL(pxs_uyvy422_to_yuv420p_mmxext)
PXS_TO_PLANAR_DECL(pxs_uyvy422_to_yuv422p_sse2)
PXS_TO_PLANAR_DECL(pxs_uyvy422_to_yuv422p_avx)
PXS_TO_PLANAR_DECL(pxs_uyvy422_to_yuv422p_avx2)
PXS_TO_PLANAR_DECL(pxs_uyvy422_to_yuv422p_avx512icl)
#undef PXS_TO_PLANAR_DECL
#undef PXS_TO_PACKED_DECL

void pxs_plane_upscale_2x_mmxext(const uint8_t *src, uint8_t *dst, int w, int h, int src_stride,
                                 int dst_stride, int dst_width);
void pxs_interleave_planes_sse2(const uint8_t *a, const uint8_t *b, uint8_t *dst, int w, int h,
                                int as, int bs, int ds);
void pxs_deinterleave_plane_sse2(const uint8_t *src, uint8_t *a, uint8_t *b, int w, int h,
                                 int ss, int as, int bs);
// Same parameter types as the SSE2 variant, so one function pointer type can hold either.
void pxs_deinterleave_plane_avx(const uint8_t *src, uint8_t *a, uint8_t *b, int w, int h, int ss,
                                int as, int bs);
