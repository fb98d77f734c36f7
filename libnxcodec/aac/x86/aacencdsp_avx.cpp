/*
 * Turns a band of scaled magnitudes into quantised integers, eight at a time. Each value is
 * multiplied by q34, has rounding added, is capped at maxval, takes the sign of in if is_signed is
 * set, and is truncated towards zero. With scaled 8, q34 0.5 and rounding 0.4, the 4.4 becomes 4,
 * or -4 for a negative signed input.
 */
#include <immintrin.h>

#include "libnxcodec/aac/x86/aacencdsp_x86.h"

void kr_aac_quantize_bands_avx(int *out, const float *in, const float *scaled, int n,
                               int is_signed, int maxval, float q34, float rounding)
{
    const __m256 q = _mm256_set1_ps(q34);
    const __m256 rnd = _mm256_set1_ps(rounding);
    const __m256 maxv = _mm256_set1_ps(float(maxval));
    const __m256 sign = _mm256_castsi256_ps(_mm256_set1_epi32(is_signed ? int(0x80000000u) : 0));
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 v = _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(scaled + i), q), rnd);
        // The cap bounds the magnitude, so it must come before the sign bit is merged in; large
        // negative values would otherwise slip under it.
        v = _mm256_min_ps(v, maxv);
        v = _mm256_or_ps(v, _mm256_and_ps(_mm256_loadu_ps(in + i), sign));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + i), _mm256_cvttps_epi32(v));
    }
    if (i < n) {
        // The last four values: a 128-bit step instead of reading and
        // writing past the band.
        __m128 v = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(scaled + i), _mm256_castps256_ps128(q)),
                              _mm256_castps256_ps128(rnd));
        v = _mm_min_ps(v, _mm256_castps256_ps128(maxv));
        v = _mm_or_ps(v, _mm_and_ps(_mm_loadu_ps(in + i), _mm256_castps256_ps128(sign)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), _mm_cvttps_epi32(v));
    }
}
