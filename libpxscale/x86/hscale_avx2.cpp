// AVX2 horizontal scalers, 8-bit source to 15-bit lines: sixteen outputs
// per step with gathered source groups, over the 16-output block layout of
// the filter (positions in the order 0 1 4 5 2 3 6 7 8 9 12 13 10 11 14 15,
// coefficients tap block by tap block); the rest four outputs per step.
#include <immintrin.h>

#include "libpxscale/x86/scale_x86.h"

namespace {

// Four consecutive source bytes at each of four positions, as words.
inline __m256i gather4x4(const uint8_t *src, const int32_t *pos, int off)
{
    int32_t g[4];
    for (int k = 0; k < 4; k++)
        __builtin_memcpy(&g[k], src + pos[k] + off, 4);
    const __m128i b = _mm_setr_epi32(g[0], g[1], g[2], g[3]);
    return _mm256_cvtepu8_epi16(b);
}

void hscale_8to15_avx2(int16_t *dst, int w, const uint8_t *src, const int16_t *filter,
                       const int32_t *pos, int n)
{
    const int blocks = n / 4;
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const int *base = reinterpret_cast<const int *>(src);
    int i = 0;
    for (; i + 16 <= w; i += 16) {
        const __m256i p0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(pos + i));
        const __m256i p1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(pos + i + 8));
        const int16_t *c = filter + int64_t(i) * n;
        __m256i acc01 = _mm256_setzero_si256(), acc23 = _mm256_setzero_si256();
        for (int b = 0; b < blocks; b++, c += 64) {
            const __m256i off = _mm256_set1_epi32(4 * b);
            const __m256i g0 = _mm256_i32gather_epi32(base, _mm256_add_epi32(p0, off), 1);
            const __m256i g1 = _mm256_i32gather_epi32(base, _mm256_add_epi32(p1, off), 1);
            const __m256i z = _mm256_setzero_si256();
            auto cf = [&](int k) {
                return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(c + 16 * k));
            };
            // Lane halves: unpacklo holds outputs 0 1 | 2 3, unpackhi 4 5 | 6 7.
            const __m256i m0 = _mm256_madd_epi16(_mm256_unpacklo_epi8(g0, z), cf(0));
            const __m256i m1 = _mm256_madd_epi16(_mm256_unpackhi_epi8(g0, z), cf(1));
            const __m256i m2 = _mm256_madd_epi16(_mm256_unpacklo_epi8(g1, z), cf(2));
            const __m256i m3 = _mm256_madd_epi16(_mm256_unpackhi_epi8(g1, z), cf(3));
            acc01 = _mm256_add_epi32(acc01, _mm256_hadd_epi32(m0, m1));
            acc23 = _mm256_add_epi32(acc23, _mm256_hadd_epi32(m2, m3));
        }
        // acc01: 0 1 4 5 | 2 3 6 7, acc23: 8 9 12 13 | 10 11 14 15.
        const __m256i packed = _mm256_packs_epi32(_mm256_srai_epi32(acc01, 7),
                                                  _mm256_srai_epi32(acc23, 7));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i),
                            _mm256_permutevar8x32_epi32(packed, order));
    }
    // Groups of four rows after the blocks (positions in natural order).
    for (; i < w; i += 4) {
        const int16_t *c = filter + int64_t(i) * n;
        __m256i acc = _mm256_setzero_si256();
        for (int b = 0; b < blocks; b++, c += 16)
            acc = _mm256_add_epi32(
                acc, _mm256_madd_epi16(gather4x4(src, pos + i, 4 * b),
                                       _mm256_loadu_si256(reinterpret_cast<const __m256i *>(c))));
        // acc: rows 0 0 1 1 | 2 2 3 3 (pairs); fold to one sum per row.
        const __m128i lo = _mm256_castsi256_si128(acc), hi = _mm256_extracti128_si256(acc, 1);
        const __m128i s = _mm_srai_epi32(_mm_hadd_epi32(lo, hi), 7);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(dst + i), _mm_packs_epi32(s, s));
    }
    _mm256_zeroupper();
}

}  // namespace

void pxs_hscale_8to15_4_avx2(const PXScaler *, int16_t *dst, int w, const uint8_t *src,
                             const int16_t *filter, const int32_t *pos, int)
{
    hscale_8to15_avx2(dst, w, src, filter, pos, 4);
}

void pxs_hscale_8to15_X4_avx2(const PXScaler *, int16_t *dst, int w, const uint8_t *src,
                              const int16_t *filter, const int32_t *pos, int n)
{
    hscale_8to15_avx2(dst, w, src, filter, pos, n);
}
