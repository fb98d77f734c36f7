// SSE (fltp), SSE2 (dblp, s16p) filter and linear kernels of the engine.
#include <emmintrin.h>

#include <cstdint>

#include "libpxresample/x86/resample_x86.h"

namespace {

#include "libpxresample/resample_walk.h"
#include "libpxresample/x86/resample_table_template.h"

// Computes each output sample as a dot product of a coefficient row with a window of input, for
// float, double and 16-bit samples. walk_positions drives every filter and linear kernel: it calls
// the lambda with the output index, the row, the next row, the window and the fraction, and its
// result is returned. The dot helpers leave partial sums in vector lanes, which are then folded to
// one number. Filter kernels use one row, while linear ones blend the results of two neighbouring
// rows.
inline float hsum4(__m128 v)
{
    // (l0 + l2) + (l1 + l3)
    const __m128 s = _mm_add_ps(v, _mm_movehl_ps(v, v));
    // For lanes 1, 2, 3, 4 the step above gives s = 4, 6, 6, 8; the shuffle brings the 6 of lane 1
    // down, and 4 + 6 = 10.
    return _mm_cvtss_f32(_mm_add_ss(s, _mm_shuffle_ps(s, s, 1)));
}

// Lane l sums the terms l, l + 4, l + 8 and so on. The row must be 16-byte aligned, but x may
// start at any sample. Whole blocks of four are read, so taps = 6 would read and add eight terms.
inline __m128 dot_ps(const float *row, const float *x, int taps)
{
    __m128 acc = _mm_setzero_ps();
    for (int j = 0; j < taps; j += 4)
        acc = _mm_add_ps(acc, _mm_mul_ps(_mm_loadu_ps(x + j), _mm_load_ps(row + j)));
    return acc;
}

// Works as dot_ps does with two lanes, one for even and one for odd terms, so taps should be even.
inline __m128d dot_pd(const double *row, const double *x, int taps)
{
    __m128d acc = _mm_setzero_pd();
    for (int j = 0; j < taps; j += 2)
        acc = _mm_add_pd(acc, _mm_mul_pd(_mm_loadu_pd(x + j), _mm_load_pd(row + j)));
    return acc;
}

inline double hsum2(__m128d v)
{
    return _mm_cvtsd_f64(_mm_add_sd(v, _mm_unpackhi_pd(v, v)));
}

inline int32_t dot_s16(const int16_t *row, const int16_t *x, int taps)
{
    // Half of 1 << 15, so that the callers' shift by 15 rounds to nearest. It sits in one lane and
    // is counted once: 49152 (1.5) becomes 65536, which shifts to 2.
    __m128i acc = _mm_cvtsi32_si128(16384);
    // The multiply adds neighbouring products into four 32-bit lanes, eight taps at a time; the
    // lane additions wrap on overflow.
    for (int j = 0; j < taps; j += 8)
        acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(x + j)),
                                                _mm_load_si128(reinterpret_cast<const __m128i *>(row + j))));
    // Swaps the 64-bit halves, then the neighbours: lanes 1, 2, 3, 4 become 4, 6, 4, 6, then 10 in
    // each.
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0x4E));
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0xB1));
    return _mm_cvtsi128_si32(acc);
}

// Takes 64 bits so that a wide blend is clamped before it is narrowed; 40000 gives 32767 instead
// of wrapping to a negative value.
inline int16_t sat16(int64_t v)
{
    return v > 32767 ? int16_t(32767) : v < -32768 ? int16_t(-32768) : int16_t(v);
}

}  // namespace

int pxr_resample_filter_float_sse(PXResampleEngine *c, void *dst, const void *src, int n, int update_ctx)
{
    float *out = static_cast<float *>(dst);
    const int taps = c->taps;
    return walk_positions<float>(c, src, n, update_ctx,
                                 [&](int i, const float *row, const float *, const float *x, int) {
                                     out[i] = hsum4(dot_ps(row, x, taps));
                                 });
}

int pxr_resample_linear_float_sse(PXResampleEngine *c, void *dst, const void *src, int n, int update_ctx)
{
    float *out = static_cast<float *>(dst);
    const int taps = c->taps;
    const double inv = 1.0 / c->frac_den;
    return walk_positions<float>(c, src, n, update_ctx,
                                 [&](int i, const float *row, const float *next, const float *x, int f) {
                                     // Both rows meet the same input window; only the coefficients
                                     // differ.
                                     out[i] = pxr_lerp(hsum4(dot_ps(row, x, taps)),
                                                       hsum4(dot_ps(next, x, taps)), f, inv);
                                 });
}

int pxr_resample_filter_double_sse2(PXResampleEngine *c, void *dst, const void *src, int n, int update_ctx)
{
    double *out = static_cast<double *>(dst);
    const int taps = c->taps;
    return walk_positions<double>(c, src, n, update_ctx,
                                  [&](int i, const double *row, const double *, const double *x, int) {
                                      out[i] = hsum2(dot_pd(row, x, taps));
                                  });
}

int pxr_resample_linear_double_sse2(PXResampleEngine *c, void *dst, const void *src, int n, int update_ctx)
{
    double *out = static_cast<double *>(dst);
    const int taps = c->taps;
    const double inv = 1.0 / c->frac_den;
    return walk_positions<double>(c, src, n, update_ctx,
                                  [&](int i, const double *row, const double *next, const double *x, int f) {
                                      out[i] = pxr_lerp(hsum2(dot_pd(row, x, taps)),
                                                        hsum2(dot_pd(next, x, taps)), f, inv);
                                  });
}

int pxr_resample_filter_int16_sse2(PXResampleEngine *c, void *dst, const void *src, int n, int update_ctx)
{
    int16_t *out = static_cast<int16_t *>(dst);
    const int taps = c->taps;
    return walk_positions<int16_t>(c, src, n, update_ctx,
                                   [&](int i, const int16_t *row, const int16_t *, const int16_t *x, int) {
                                       out[i] = sat16(dot_s16(row, x, taps) >> 15);
                                   });
}

int pxr_resample_linear_int16_sse2(PXResampleEngine *c, void *dst, const void *src, int n, int update_ctx)
{
    int16_t *out = static_cast<int16_t *>(dst);
    const int taps = c->taps;
    const int den = c->frac_den;
    return walk_positions<int16_t>(c, src, n, update_ctx,
                                   [&](int i, const int16_t *row, const int16_t *next, const int16_t *x, int f) {
                                       const int32_t a = dot_s16(row, x, taps);
                                       const int32_t b = dot_s16(next, x, taps);
                                       // Subtracting as unsigned makes an overflow wrap instead of
                                       // being undefined. Widening to 64 bits then leaves room for
                                       // the product with f.
                                       const int64_t d = int32_t(uint32_t(b) - uint32_t(a));
                                       // The rounding term is in both a and b, so it cancels in d
                                       // and counts once, through a. With a = 114688 (3 plus the
                                       // half), b = 245760 (7 plus the half), f = 1 and den = 4, d
                                       // is 131072, the sum is 147456 and the result is 4.
                                       out[i] = sat16((int64_t(a) + d * f / den) >> 15);
                                   });
}

// A stream limit of 1 makes the template take one group of one channel at a time. That needs eight
// sum registers, four for the column and one for the sample, which fits the sixteen of x86-64; a
// second stream would not.
void pxr_resample_table_float_sse(const PXResampleTable *t, int taps, int pos, uint8_t *const *dst,
                                  uint8_t *const *src, int ch_count, int n)
{
    table_kernel<Ps128, 1>(t, taps, pos, dst, src, ch_count, n);
}
