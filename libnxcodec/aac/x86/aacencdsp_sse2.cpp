/*
 * Raises magnitudes to the power 3/4 and quantises scaled magnitudes to integers, four floats per
 * step. Both loops use aligned loads and stores and have no tail, so n must be a multiple of 4 or
 * they run past the end.
 */
#include <immintrin.h>

#include "libnxcodec/aac/x86/aacencdsp_x86.h"

void kr_aac_abs_pow34_sse(float *out, const float *in, int n)
{
    const __m128 mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    for (int i = 0; i < n; i += 4) {
        const __m128 a = _mm_and_ps(_mm_load_ps(in + i), mask);
        // a^(3/4) is sqrt(a * sqrt(a)), which avoids a pow call: 16 gives sqrt(16 * 4) = 8, and 0
        // stays 0.
        _mm_store_ps(out + i, _mm_sqrt_ps(_mm_mul_ps(a, _mm_sqrt_ps(a))));
    }
}

void kr_aac_quantize_bands_sse2(int *out, const float *in, const float *scaled, int n,
                                int is_signed, int maxval, float q34, float rounding)
{
    const __m128 q = _mm_set1_ps(q34);
    const __m128 rnd = _mm_set1_ps(rounding);
    const __m128 maxv = _mm_set1_ps(float(maxval));
    const __m128 sign = _mm_castsi128_ps(_mm_set1_epi32(is_signed ? int(0x80000000u) : 0));
    for (int i = 0; i < n; i += 4) {
        __m128 v = _mm_add_ps(_mm_mul_ps(_mm_load_ps(scaled + i), q), rnd);
        v = _mm_min_ps(v, maxv);
        v = _mm_or_ps(v, _mm_and_ps(_mm_load_ps(in + i), sign));
        _mm_store_si128(reinterpret_cast<__m128i *>(out + i), _mm_cvttps_epi32(v));
    }
}
