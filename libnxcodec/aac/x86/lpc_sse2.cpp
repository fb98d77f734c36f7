/*
 * Provides the autocorrelation sums and the sample weighting of the LPC analysis, two doubles per
 * vector. The autocorrelation takes its lags in groups of two or three, and makes one pass over
 * the block for each group. The weighting computes 1 - x * x once for every mirrored pair of
 * samples and swaps the vector's lanes for the far side. The two functions share no state.
 */
#include <immintrin.h>

#include "libnxcodec/aac/x86/lpc_x86.h"

namespace {

// Adds the upper lane to the lower one and returns the sum.
inline double hsum(__m128d v)
{
    return _mm_cvtsd_f64(_mm_add_sd(v, _mm_unpackhi_pd(v, v)));
}

} // namespace

void kr_lpc_compute_autocorr_sse2(const double *data, ptrdiff_t len, int lag, double *autoc)
{
    if (lag <= 0)
        return;
    // Only the low lane holds 1.0, so after hsum each lag carries the bias exactly once: autoc[j]
    // is 1 plus the sum of data[i] * data[i - j]. Setting both lanes would add 2.
    const __m128d bias = _mm_set_sd(1.0);
    int j = 0;
    while (j <= lag) {
        // Pairs alone would compute one lag too many for an even lag and write past autoc[lag].
        // With lag 4 the groups are 0-1 and 2-3-4; with lag 3 they are 0-1 and 2-3, and this
        // branch is not taken. Either way lag + 1 entries are written.
        if (lag - j == 2) {
            // The last three lags together when lag is even.
            __m128d s0 = bias, s1 = bias, s2 = bias;
            // For an odd len the last step also loads data[len]; its zero keeps the upper lane's
            // product out of the sum.
            for (ptrdiff_t i = 0; i < len; i += 2) {
                const __m128d x = _mm_loadu_pd(data + i);
                s0 = _mm_add_pd(s0, _mm_mul_pd(x, _mm_loadu_pd(data + i - j)));
                s1 = _mm_add_pd(s1, _mm_mul_pd(x, _mm_loadu_pd(data + i - j - 1)));
                s2 = _mm_add_pd(s2, _mm_mul_pd(x, _mm_loadu_pd(data + i - j - 2)));
            }
            autoc[j] = hsum(s0);
            autoc[j + 1] = hsum(s1);
            autoc[j + 2] = hsum(s2);
            j += 3;
        } else {
            __m128d s0 = bias, s1 = bias;
            for (ptrdiff_t i = 0; i < len; i += 2) {
                const __m128d x = _mm_loadu_pd(data + i);
                s0 = _mm_add_pd(s0, _mm_mul_pd(x, _mm_loadu_pd(data + i - j)));
                s1 = _mm_add_pd(s1, _mm_mul_pd(x, _mm_loadu_pd(data + i - j - 1)));
            }
            autoc[j] = hsum(s0);
            autoc[j + 1] = hsum(s1);
            j += 2;
        }
    }
}

void kr_lpc_apply_window_sse2(const int32_t *data, ptrdiff_t len, double *out)
{
    if (len == 0)
        return;
    // Returns before c is computed, as len - 1 is zero here.
    if (len == 1) {
        out[0] = 0.0;
        return;
    }
    const double c = 2.0 / (len - 1.0);
    const ptrdiff_t h = len >> 1;
    const __m128d one = _mm_set1_pd(1.0);
    const __m128d step = _mm_set1_pd(2.0);
    ptrdiff_t i = 0;
    if (len & 1) {
        // x = c - i - 1 for the outer samples i and len - 1 - i.
        const __m128d cv = _mm_set1_pd(c);
        __m128d iv = _mm_set_pd(1.0, 0.0);
        for (; i + 2 <= h; i += 2) {
            const __m128d x = _mm_sub_pd(_mm_sub_pd(cv, iv), one);
            const __m128d w = _mm_sub_pd(one, _mm_mul_pd(x, x));
            // Loads just 8 bytes, the two samples needed, so nothing beyond the pair is read.
            const __m128d lo = _mm_cvtepi32_pd(_mm_loadl_epi64((const __m128i *)(data + i)));
            _mm_storeu_pd(out + i, _mm_mul_pd(lo, w));
            const __m128d hi =
                _mm_cvtepi32_pd(_mm_loadl_epi64((const __m128i *)(data + len - 2 - i)));
            // Sample len - 2 - i pairs with i + 1 and len - 1 - i with i, so the weights are
            // swapped. For len 7 the first step covers 0, 1 and 5, 6, the scalar loop 2 and 4, and
            // sample 3 is set to zero below.
            _mm_storeu_pd(out + len - 2 - i, _mm_mul_pd(hi, _mm_shuffle_pd(w, w, 1)));
            iv = _mm_add_pd(iv, step);
        }
        for (; i < h; i++) {
            const double x = c - i - 1.0;
            const double w = 1.0 - x * x;
            out[i] = data[i] * w;
            out[len - 1 - i] = data[len - 1 - i] * w;
        }
        out[h] = 0.0;
    } else {
        // x = c - h + i for the samples h - 1 - i and h + i.
        const __m128d base = _mm_set1_pd(c - h);
        __m128d iv = _mm_set_pd(1.0, 0.0);
        for (; i + 2 <= h; i += 2) {
            const __m128d x = _mm_add_pd(base, iv);
            const __m128d w = _mm_sub_pd(one, _mm_mul_pd(x, x));
            const __m128d up = _mm_cvtepi32_pd(_mm_loadl_epi64((const __m128i *)(data + h + i)));
            _mm_storeu_pd(out + h + i, _mm_mul_pd(up, w));
            const __m128d down =
                _mm_cvtepi32_pd(_mm_loadl_epi64((const __m128i *)(data + h - 2 - i)));
            _mm_storeu_pd(out + h - 2 - i, _mm_mul_pd(down, _mm_shuffle_pd(w, w, 1)));
            iv = _mm_add_pd(iv, step);
        }
        // Runs at most once, when h is odd, for the outermost pair 0 and len - 1.
        for (; i < h; i++) {
            const double x = c - h + i;
            const double w = 1.0 - x * x;
            out[h - 1 - i] = data[h - 1 - i] * w;
            out[h + i] = data[h + i] * w;
        }
    }
}
