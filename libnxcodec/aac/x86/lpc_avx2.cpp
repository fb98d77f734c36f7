/*
 * Multiplies integer samples by a symmetric weight 1 - x * x and writes them as doubles, four
 * pairs per step. Each weight serves two mirrored samples, so one vector is used as it stands on
 * one side and lane-reversed on the other. Odd lengths work from both ends inwards, even lengths
 * from the middle outwards, and scalar loops finish what is left of each half.
 */
#include <immintrin.h>

#include "libnxcodec/aac/x86/lpc_x86.h"

namespace {

// Lanes reversed: (a3, a2, a1, a0).
inline __m256d reversed(__m256d v)
{
    return _mm256_permute4x64_pd(v, 0x1B);
}

inline __m256d load4(const int32_t *p)
{
    return _mm256_cvtepi32_pd(_mm_loadu_si128((const __m128i *)p));
}

} // namespace

void kr_lpc_apply_window_avx2(const int32_t *data, ptrdiff_t len, double *out)
{
    if (len == 0)
        return;
    // A single sample has to be handled here, because len - 1 would make the divisor of c zero.
    if (len == 1) {
        out[0] = 0.0;
        return;
    }
    const double c = 2.0 / (len - 1.0);
    const ptrdiff_t h = len >> 1;
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d step = _mm256_set1_pd(4.0);
    // Holds the indices i to i + 3 as doubles; it must advance by 4 together with i.
    __m256d iv = _mm256_set_pd(3.0, 2.0, 1.0, 0.0);
    ptrdiff_t i = 0;
    if (len & 1) {
        const __m256d cv = _mm256_set1_pd(c);
        for (; i + 4 <= h; i += 4) {
            const __m256d x = _mm256_sub_pd(_mm256_sub_pd(cv, iv), one);
            const __m256d w = _mm256_fnmadd_pd(x, x, one);
            _mm256_storeu_pd(out + i, _mm256_mul_pd(load4(data + i), w));
            // For len 9 and i = 0 this covers samples 5 to 8, where sample 8 shares its weight
            // with sample 0; hence the reversal.
            _mm256_storeu_pd(out + len - 4 - i,
                             _mm256_mul_pd(load4(data + len - 4 - i), reversed(w)));
            iv = _mm256_add_pd(iv, step);
        }
        for (; i < h; i++) {
            const double x = c - i - 1.0;
            const double w = 1.0 - x * x;
            out[i] = data[i] * w;
            out[len - 1 - i] = data[len - 1 - i] * w;
        }
        // The middle sample of an odd length has no partner and neither loop reaches it, so it is
        // set here.
        out[h] = 0.0;
    } else {
        const __m256d base = _mm256_set1_pd(c - h);
        for (; i + 4 <= h; i += 4) {
            const __m256d x = _mm256_add_pd(base, iv);
            const __m256d w = _mm256_fnmadd_pd(x, x, one);
            _mm256_storeu_pd(out + h + i, _mm256_mul_pd(load4(data + h + i), w));
            // For len 10, h is 5: the first step writes 5 to 8 and 1 to 4, and the scalar loop
            // then does 0 and 9.
            _mm256_storeu_pd(out + h - 4 - i,
                             _mm256_mul_pd(load4(data + h - 4 - i), reversed(w)));
            iv = _mm256_add_pd(iv, step);
        }
        for (; i < h; i++) {
            const double x = c - h + i;
            const double w = 1.0 - x * x;
            out[h - 1 - i] = data[h - 1 - i] * w;
            out[h + i] = data[h + i] * w;
        }
    }
}
