/*
 * Measures how far quantised values lie from their inputs. Each q plus offset indexes values, and
 * the entry times iq is the reconstruction r; the squared difference from the input goes to err2
 * and r squared to r2. The results stay per element, so any summing is left to the caller.
 */
#include <immintrin.h>

#include "libnxcodec/aac/x86/aacencdsp_x86.h"

void kr_aac_band_errors_avx2(float *err2, float *r2, const int *q, const float *in,
                             const float *values, int offset, float iq, int n, int is_signed)
{
    const __m256i off = _mm256_set1_epi32(offset);
    const __m256 scale = _mm256_set1_ps(iq);
    // Clears the sign of unsigned books' inputs, keeps it for signed ones.
    const __m256 keep = _mm256_castsi256_ps(_mm256_set1_epi32(is_signed ? -1 : 0x7fffffff));
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        // The offset moves signed q into table range: q = -2 with offset 4 reads values[2].
        // Nothing checks the index, so q + offset must lie inside the table.
        const __m256i idx =
            _mm256_add_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(q + i)), off);
        // The gather scale of 4 is the size of a float in bytes.
        const __m256 r = _mm256_mul_ps(_mm256_i32gather_ps(values, idx, 4), scale);
        const __m256 a = _mm256_and_ps(_mm256_loadu_ps(in + i), keep);
        const __m256 err = _mm256_sub_ps(a, r);
        _mm256_storeu_ps(err2 + i, _mm256_mul_ps(err, err));
        _mm256_storeu_ps(r2 + i, _mm256_mul_ps(r, r));
    }
    if (i < n) {
        // The last four values: a 128-bit step, nothing past n touched.
        const __m128i idx = _mm_add_epi32(
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(q + i)), _mm256_castsi256_si128(off));
        const __m128 r =
            _mm_mul_ps(_mm_i32gather_ps(values, idx, 4), _mm256_castps256_ps128(scale));
        const __m128 a = _mm_and_ps(_mm_loadu_ps(in + i), _mm256_castps256_ps128(keep));
        const __m128 err = _mm_sub_ps(a, r);
        _mm_storeu_ps(err2 + i, _mm_mul_ps(err, err));
        _mm_storeu_ps(r2 + i, _mm_mul_ps(r, r));
    }
}
