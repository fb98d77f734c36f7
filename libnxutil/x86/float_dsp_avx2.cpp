// AVX2 reverse product: one lane-crossing permute per 8 floats.
#include <immintrin.h>

#include "libnxutil/x86/float_dsp_x86.h"

// Multiplies src0 by src1 read backwards, with dst[i] = src0[i] * src1[len - 1 - i]; len must be a
// multiple of 16, the arrays 32-byte aligned, and dst separate from src1.
void kr_vector_fmul_reverse_avx2(float *dst, const float *src0, const float *src1, int len)
{
    // Output lane 0 takes source lane 7, and so on down.
    const __m256i rev = _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0);
    for (int i = 0; i < len; i += 16)
        for (int j = i; j < i + 16; j += 8) {
            const __m256 b = _mm256_permutevar8x32_ps(_mm256_load_ps(src1 + len - 8 - j), rev);
            _mm256_store_ps(dst + j, _mm256_mul_ps(_mm256_load_ps(src0 + j), b));
        }
}
