// AVX2 horizontal scaler of 14-bit lines (the vertical-first order's lines)
// straight to 8-bit samples, over the 16-output block layout of the wide
// 8-bit kernels (positions in the order 0 1 4 5 2 3 6 7 8 9 12 13 10 11 14
// 15, coefficients tap block by tap block), any multiple of four taps.
// Four outputs per register (two per lane); a pair of tap blocks takes one
// sixteen-byte load per row, split into the blocks by 64-bit interleaves.
// Each output is the one-line writer's sample of the 15-bit sum:
// (min(sum >> 13, 32767) + 64) >> 7, clamped to [0, 255].
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "libpxscale/x86/scale_x86.h"

namespace {

inline __m128i load8w(const int16_t *p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

inline __m128i load4w(const int16_t *p)
{
    return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
}

inline __m256i pair128(__m128i lo, __m128i hi)
{
    return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}

// The pair sums of outputs at q0, q1 (low lane) and q2, q3 (high lane):
// per lane q0's two partial sums then q1's. The coefficients of tap block
// b are the 16 words at coef + b * stride. Blocks = 0 means n / 4 at run
// time.
template <int Blocks>
[[gnu::always_inline]] inline __m256i four_outputs(const int16_t *src, int q0, int q1, int q2,
                                                   int q3, const int16_t *coef, int stride, int n)
{
    const int nb = Blocks ? Blocks : n / 4;
    auto cf = [&](int b) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(coef + b * stride));
    };
    __m256i acc = _mm256_setzero_si256();
    int b = 0;
    for (; b + 2 <= nb; b += 2) {
        const int o = 4 * b;
        const __m256i a = pair128(load8w(src + q0 + o), load8w(src + q2 + o));
        const __m256i c = pair128(load8w(src + q1 + o), load8w(src + q3 + o));
        acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_unpacklo_epi64(a, c), cf(b)));
        acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_unpackhi_epi64(a, c), cf(b + 1)));
    }
    if (b < nb) {
        const int o = 4 * b;
        const __m256i s = pair128(_mm_unpacklo_epi64(load4w(src + q0 + o), load4w(src + q1 + o)),
                                  _mm_unpacklo_epi64(load4w(src + q2 + o), load4w(src + q3 + o)));
        acc = _mm256_add_epi32(acc, _mm256_madd_epi16(s, cf(b)));
    }
    return acc;
}

// 15-bit words to the writer's bytes.
inline __m256i to_bytes(__m256i v15)
{
    return _mm256_srai_epi16(_mm256_adds_epi16(v15, _mm256_set1_epi16(64)), 7);
}

template <int Blocks>
void hscale_14to8(uint8_t *dst, int w, const int16_t *src, const int16_t *filter,
                  const int32_t *pos, int n)
{
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    int i = 0;
    for (; i + 16 <= w; i += 16) {
        const int16_t *c = filter + int64_t(i) * n;
        const int32_t *p = pos + i;
        const __m256i a0 = four_outputs<Blocks>(src, p[0], p[1], p[4], p[5], c, 64, n);
        const __m256i a1 = four_outputs<Blocks>(src, p[2], p[3], p[6], p[7], c + 16, 64, n);
        const __m256i a2 = four_outputs<Blocks>(src, p[8], p[9], p[12], p[13], c + 32, 64, n);
        const __m256i a3 = four_outputs<Blocks>(src, p[10], p[11], p[14], p[15], c + 48, 64, n);
        const __m256i s01 = _mm256_srai_epi32(_mm256_hadd_epi32(a0, a1), 13);
        const __m256i s23 = _mm256_srai_epi32(_mm256_hadd_epi32(a2, a3), 13);
        const __m256i v = to_bytes(
            _mm256_permutevar8x32_epi32(_mm256_packs_epi32(s01, s23), order));
        const __m256i b = _mm256_permute4x64_epi64(_mm256_packus_epi16(v, v), 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), _mm256_castsi256_si128(b));
    }
    // Groups of four after the blocks (positions in natural order); the
    // group past w reads the bank's spare rows but writes only up to w.
    for (; i < w; i += 4) {
        const int32_t *p = pos + i;
        const __m256i a = four_outputs<Blocks>(src, p[0], p[1], p[2], p[3], filter + int64_t(i) * n, 16, n);
        const __m128i s = _mm_srai_epi32(
            _mm_hadd_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1)), 13);
        const __m128i v = _mm_srai_epi16(
            _mm_adds_epi16(_mm_packs_epi32(s, s), _mm_set1_epi16(64)), 7);
        const int32_t out = _mm_cvtsi128_si32(_mm_packus_epi16(v, v));
        memcpy(dst + i, &out, size_t(w - i < 4 ? w - i : 4));
    }
    _mm256_zeroupper();
}

}  // namespace

void pxs_hscale_14to8_avx2(uint8_t *dst, int w, const int16_t *src, const int16_t *filter,
                           const int32_t *pos, int n)
{
    // The common sizes unrolled; any other multiple of four by a loop.
    switch (n) {
    case 4: hscale_14to8<1>(dst, w, src, filter, pos, n); break;
    case 8: hscale_14to8<2>(dst, w, src, filter, pos, n); break;
    case 12: hscale_14to8<3>(dst, w, src, filter, pos, n); break;
    case 16: hscale_14to8<4>(dst, w, src, filter, pos, n); break;
    default: hscale_14to8<0>(dst, w, src, filter, pos, n); break;
    }
}
