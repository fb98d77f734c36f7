// FMA3 filter and linear kernels of the engine (fused multiply-add).
#include <immintrin.h>

#include "libpxresample/x86/resample_x86.h"

namespace {

#include "libpxresample/x86/resample_x86_template.h"

// Eight float lanes folded to four: lanes 0..3 plus lanes 4..7.
inline __m128 dot_ps(const float *row, const float *x, int taps)
{
    __m256 acc = _mm256_setzero_ps();
    for (int j = 0; j < taps; j += 8) {
        const __m256 xv = _mm256_loadu_ps(x + j);
        const __m256 rv = _mm256_load_ps(row + j);
        acc = _mm256_fmadd_ps(xv, rv, acc);
    }
    return _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
}

// Four double lanes folded to two: lanes 0..1 plus lanes 2..3.
inline __m128d dot_pd(const double *row, const double *x, int taps)
{
    __m256d acc = _mm256_setzero_pd();
    for (int j = 0; j < taps; j += 4) {
        const __m256d xv = _mm256_loadu_pd(x + j);
        const __m256d rv = _mm256_load_pd(row + j);
        acc = _mm256_fmadd_pd(xv, rv, acc);
    }
    return _mm_add_pd(_mm256_castpd256_pd128(acc), _mm256_extractf128_pd(acc, 1));
}

inline float hsum4(__m128 v)
{
    const __m128 s = _mm_add_ps(v, _mm_movehl_ps(v, v));
    return _mm_cvtss_f32(_mm_add_ss(s, _mm_shuffle_ps(s, s, 1)));
}

inline double hsum2(__m128d v)
{
    return _mm_cvtsd_f64(_mm_add_sd(v, _mm_unpackhi_pd(v, v)));
}

}  // namespace

int pxr_resample_filter_float_fma3(PXResampleEngine *c, void *dst, const void *src, int n, int update_ctx)
{
    float *out = static_cast<float *>(dst);
    const int taps = c->taps;
    const int r = walk_positions<float>(c, src, n, update_ctx,
                                        [&](int i, const float *row, const float *, const float *x, int) {
                                            out[i] = hsum4(dot_ps(row, x, taps));
                                        });
    _mm256_zeroupper();
    return r;
}

int pxr_resample_linear_float_fma3(PXResampleEngine *c, void *dst, const void *src, int n, int update_ctx)
{
    float *out = static_cast<float *>(dst);
    const int taps = c->taps;
    const float inv = 1.0f / float(c->frac_den);
    const int r = walk_positions<float>(c, src, n, update_ctx,
                                        [&](int i, const float *row, const float *next, const float *x, int f) {
                                            const __m128 a = dot_ps(row, x, taps);
                                            const __m128 b = dot_ps(next, x, taps);
                                            const __m128 g = _mm_set1_ps(float(f) * inv);
                                            out[i] = hsum4(_mm_fmadd_ps(_mm_sub_ps(b, a), g, a));
                                        });
    _mm256_zeroupper();
    return r;
}

int pxr_resample_filter_double_fma3(PXResampleEngine *c, void *dst, const void *src, int n, int update_ctx)
{
    double *out = static_cast<double *>(dst);
    const int taps = c->taps;
    const int r = walk_positions<double>(c, src, n, update_ctx,
                                         [&](int i, const double *row, const double *, const double *x, int) {
                                             out[i] = hsum2(dot_pd(row, x, taps));
                                         });
    _mm256_zeroupper();
    return r;
}

int pxr_resample_linear_double_fma3(PXResampleEngine *c, void *dst, const void *src, int n, int update_ctx)
{
    double *out = static_cast<double *>(dst);
    const int taps = c->taps;
    const double inv = 1.0 / c->frac_den;
    const int r = walk_positions<double>(c, src, n, update_ctx,
                                         [&](int i, const double *row, const double *next, const double *x, int f) {
                                             const __m128d a = dot_pd(row, x, taps);
                                             const __m128d b = dot_pd(next, x, taps);
                                             const __m128d g = _mm_set1_pd(f * inv);
                                             out[i] = hsum2(_mm_fmadd_pd(_mm_sub_pd(b, a), g, a));
                                         });
    _mm256_zeroupper();
    return r;
}
