// Row kernels of the packed-pixel members shared by the SSE2 and AVX
// files (the same 128-bit code, built once per level). Internal: include
// only from x86/packed_<level>.cpp.
#pragma once

#include <immintrin.h>

#include "libpxscale/packed_pixel.h"

namespace {

inline __m128i ld16(const uint8_t *p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

inline void st16(uint8_t *p, __m128i v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
}

// Even bytes of a and b (16 bytes), odd bytes of a and b.
inline __m128i even_bytes(__m128i a, __m128i b)
{
    const __m128i lo = _mm_set1_epi16(0x00FF);
    return _mm_packus_epi16(_mm_and_si128(a, lo), _mm_and_si128(b, lo));
}

inline __m128i odd_bytes(__m128i a, __m128i b)
{
    return _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8));
}

// Packed 4:2:2 rows to planar 4:2:2 (uyvy422: chroma in the even bytes,
// yuyv422: in the odd ones), 32 pixels per step; the rest of a row (and
// an odd last pixel) by the portable version.
template <bool Uyvy>
inline void packed_to_422p_128(uint8_t *y, uint8_t *u, uint8_t *v, const uint8_t *src, int w,
                               int h, int ls, int us, int vs, int ss)
{
    if (w <= 0)
        return;
    const int whole = w & ~31;
    auto luma = [](__m128i a, __m128i b) { return Uyvy ? odd_bytes(a, b) : even_bytes(a, b); };
    auto chroma = [](__m128i a, __m128i b) { return Uyvy ? even_bytes(a, b) : odd_bytes(a, b); };
    for (int row = 0; row < h; row++) {
        const uint8_t *s = src + ptrdiff_t(row) * ss;
        uint8_t *dy = y + ptrdiff_t(row) * ls, *du = u + ptrdiff_t(row) * us,
                *dv = v + ptrdiff_t(row) * vs;
        for (int x = 0; x < whole; x += 32) {
            const uint8_t *p = s + 2 * x;
            const __m128i s0 = ld16(p), s1 = ld16(p + 16), s2 = ld16(p + 32), s3 = ld16(p + 48);
            st16(dy + x, luma(s0, s1));
            st16(dy + x + 16, luma(s2, s3));
            const __m128i c0 = chroma(s0, s1), c1 = chroma(s2, s3);
            st16(du + x / 2, even_bytes(c0, c1));
            st16(dv + x / 2, odd_bytes(c0, c1));
        }
        if (whole < w)
            (Uyvy ? pxs_uyvy422_to_yuv422p_c : pxs_yuyv422_to_yuv422p_c)(
                dy + whole, du + whole / 2, dv + whole / 2, s + 2 * whole, w - whole, 1, ls, us,
                vs, ss);
    }
}

// Byte pairs of rows split into two planes, 16 pairs per step; the rest of
// a row by the portable version.
inline void deinterleave_128(const uint8_t *src, uint8_t *a, uint8_t *b, int w, int h, int ss,
                             int as, int bs)
{
    if (w <= 0)
        return;
    const int whole = w & ~15;
    for (int row = 0; row < h; row++) {
        const uint8_t *s = src + ptrdiff_t(row) * ss;
        uint8_t *da = a + ptrdiff_t(row) * as, *db = b + ptrdiff_t(row) * bs;
        for (int x = 0; x < whole; x += 16) {
            const __m128i s0 = ld16(s + 2 * x), s1 = ld16(s + 2 * x + 16);
            st16(da + x, even_bytes(s0, s1));
            st16(db + x, odd_bytes(s0, s1));
        }
        if (whole < w)
            pxs_deinterleave_bytes_c(s + 2 * whole, da + whole, db + whole, w - whole, 1, ss, as,
                                     bs);
    }
}

}  // namespace
