// AVX2 members: the byte permutations of 32-bit pixels (the op path's
// 32-byte whole-list shuffle with each permutation's table) and uyvy422 to
// planar 4:2:2, 64 pixels per step.
#include <immintrin.h>

#include "libpxscale/packed_pixel.h"
#include "libpxscale/x86/ops_x86.h"
#include "libpxscale/x86/packed_x86.h"

PXS_PERMUTE_MEMBERS(avx2, pxs_ops_x86_shuffle_run_32_32)

namespace {

// Even or odd bytes of a and b in source order (packing works per 128-bit
// lane; the quadword permutation puts the lanes back).
__m256i pick_bytes(__m256i a, __m256i b, bool odd)
{
    const __m256i lo = _mm256_set1_epi16(0x00FF);
    const __m256i p = odd ? _mm256_packus_epi16(_mm256_srli_epi16(a, 8), _mm256_srli_epi16(b, 8))
                          : _mm256_packus_epi16(_mm256_and_si256(a, lo), _mm256_and_si256(b, lo));
    return _mm256_permute4x64_epi64(p, 0xD8);
}

__m256i ld32(const uint8_t *p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

void st32(uint8_t *p, __m256i v)
{
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v);
}

}  // namespace

void pxs_uyvy422_to_yuv422p_avx2(uint8_t *y, uint8_t *u, uint8_t *v, const uint8_t *src, int w,
                                 int h, int ls, int us, int vs, int ss)
{
    if (w <= 0)
        return;
    const int whole = w & ~63;
    for (int row = 0; row < h; row++) {
        const uint8_t *s = src + ptrdiff_t(row) * ss;
        uint8_t *dy = y + ptrdiff_t(row) * ls, *du = u + ptrdiff_t(row) * us,
                *dv = v + ptrdiff_t(row) * vs;
        for (int x = 0; x < whole; x += 64) {
            const uint8_t *p = s + 2 * x;
            const __m256i s0 = ld32(p), s1 = ld32(p + 32), s2 = ld32(p + 64), s3 = ld32(p + 96);
            st32(dy + x, pick_bytes(s0, s1, true));
            st32(dy + x + 32, pick_bytes(s2, s3, true));
            const __m256i c0 = pick_bytes(s0, s1, false), c1 = pick_bytes(s2, s3, false);
            st32(du + x / 2, pick_bytes(c0, c1, false));
            st32(dv + x / 2, pick_bytes(c0, c1, true));
        }
        if (whole < w)
            pxs_uyvy422_to_yuv422p_c(dy + whole, du + whole / 2, dv + whole / 2, s + 2 * whole,
                                     w - whole, 1, ls, us, vs, ss);
    }
    _mm256_zeroupper();
}
