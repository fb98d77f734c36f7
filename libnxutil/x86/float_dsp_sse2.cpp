// SSE (float) and SSE2 (double) kernels. Each walks whole blocks with
// aligned accesses; the caller guarantees length and alignment.
#include <immintrin.h>

#include "libnxutil/x86/float_dsp_x86.h"

namespace {

// Element-wise products, windowing, butterflies and dot products with 128-bit vectors, 4 floats or
// 2 doubles at a time. The block size varies by kernel between 4, 8 and 16 elements, and a len
// that is not a multiple of it is processed as if rounded up. Addresses must be multiples of 16
// bytes, or the aligned accesses fault. Kernels that walk an array backwards load a vector from
// the far end and turn it round with reverse4. Nothing is kept between calls.
inline __m128 reverse4(__m128 v)
{
    return _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3));
}

} // namespace

void kr_vector_fmul_sse(float *dst, const float *src0, const float *src1, int len)
{
    for (int i = 0; i < len; i += 16)
        for (int j = i; j < i + 16; j += 4)
            _mm_store_ps(dst + j, _mm_mul_ps(_mm_load_ps(src0 + j), _mm_load_ps(src1 + j)));
}

void kr_vector_fmac_scalar_sse(float *dst, const float *src, float mul, int len)
{
    const __m128 m = _mm_set1_ps(mul);
    for (int i = 0; i < len; i += 16)
        for (int j = i; j < i + 16; j += 4)
            _mm_store_ps(dst + j, _mm_add_ps(_mm_load_ps(dst + j),
                                             _mm_mul_ps(_mm_load_ps(src + j), m)));
}

// Advances by one vector, so a len that is a multiple of 4 is enough.
void kr_vector_fmul_scalar_sse(float *dst, const float *src, float mul, int len)
{
    const __m128 m = _mm_set1_ps(mul);
    for (int i = 0; i < len; i += 4)
        _mm_store_ps(dst + i, _mm_mul_ps(_mm_load_ps(src + i), m));
}

// Overlaps src0 with reversed src1 under a window; dst and win hold 2 * len floats, the sources
// len each. With len 4 and i in 0..3, dst[i] = src0[i] * win[7 - i] - src1[3 - i] * win[i], and
// dst[7 - i] = src0[i] * win[i] + src1[3 - i] * win[7 - i].
void kr_vector_fmul_window_sse(float *dst, const float *src0, const float *src1,
                               const float *win, int len)
{
    // Works from both ends of dst towards the middle. All four loads precede the stores, so src0
    // may be the first half of dst and src1 the second.
    for (int k = 0; k < len; k += 4) {
        const __m128 s0 = _mm_load_ps(src0 + k);
        const __m128 s1 = reverse4(_mm_load_ps(src1 + len - 4 - k));
        const __m128 wa = _mm_load_ps(win + k);
        const __m128 wb = reverse4(_mm_load_ps(win + 2 * len - 4 - k));
        _mm_store_ps(dst + k, _mm_sub_ps(_mm_mul_ps(s0, wb), _mm_mul_ps(s1, wa)));
        // These sums are in mirrored order, so they are reversed before going to the upper end.
        _mm_store_ps(dst + 2 * len - 4 - k,
                     reverse4(_mm_add_ps(_mm_mul_ps(s0, wa), _mm_mul_ps(s1, wb))));
    }
}

void kr_vector_fmul_add_sse(float *dst, const float *src0, const float *src1,
                            const float *src2, int len)
{
    for (int i = 0; i < len; i += 8)
        for (int j = i; j < i + 8; j += 4)
            _mm_store_ps(dst + j, _mm_add_ps(_mm_mul_ps(_mm_load_ps(src0 + j),
                                                        _mm_load_ps(src1 + j)),
                                             _mm_load_ps(src2 + j)));
}

// With len 8, j = 0 pairs src0[0..3] with src1[7..4], and j = 4 pairs src0[4..7] with src1[3..0].
// dst must not overlap src1, which is read from the other end.
void kr_vector_fmul_reverse_sse(float *dst, const float *src0, const float *src1, int len)
{
    for (int i = 0; i < len; i += 8)
        for (int j = i; j < i + 8; j += 4)
            _mm_store_ps(dst + j, _mm_mul_ps(_mm_load_ps(src0 + j),
                                             reverse4(_mm_load_ps(src1 + len - 4 - j))));
}

// Replaces each pair in place by its sum in v1 and its difference in v2.
void kr_butterflies_float_sse(float *v1, float *v2, int len)
{
    for (int i = 0; i < len; i += 4) {
        // Both inputs are held in registers before either store; rereading v1 after its store
        // would make the difference wrong.
        const __m128 a = _mm_load_ps(v1 + i);
        const __m128 b = _mm_load_ps(v2 + i);
        _mm_store_ps(v1 + i, _mm_add_ps(a, b));
        _mm_store_ps(v2 + i, _mm_sub_ps(a, b));
    }
}

float kr_scalarproduct_float_sse(const float *v1, const float *v2, int len)
{
    // Four running sums, one per index residue mod 4.
    __m128 sum = _mm_setzero_ps();
    for (int i = 0; i < len; i += 4)
        sum = _mm_add_ps(sum, _mm_mul_ps(_mm_load_ps(v1 + i), _mm_load_ps(v2 + i)));
    // (sum1 + sum3) + (sum0 + sum2)
    const __m128 pair = _mm_add_ps(sum, _mm_movehl_ps(sum, sum));
    // Only lane 0 matters from here: pair[1] is added to pair[0].
    const __m128 total = _mm_add_ss(_mm_shuffle_ps(pair, pair, 1), pair);
    return _mm_cvtss_f32(total);
}

// A block is 8 doubles in four vectors; dst is read, increased by src * mul and written back.
void kr_vector_dmac_scalar_sse2(double *dst, const double *src, double mul, int len)
{
    const __m128d m = _mm_set1_pd(mul);
    for (int i = 0; i < len; i += 8)
        for (int j = i; j < i + 8; j += 2)
            _mm_store_pd(dst + j, _mm_add_pd(_mm_load_pd(dst + j),
                                             _mm_mul_pd(_mm_load_pd(src + j), m)));
}

// Blocks are only 4 doubles, two vectors.
void kr_vector_dmul_scalar_sse2(double *dst, const double *src, double mul, int len)
{
    const __m128d m = _mm_set1_pd(mul);
    for (int i = 0; i < len; i += 4)
        for (int j = i; j < i + 4; j += 2)
            _mm_store_pd(dst + j, _mm_mul_pd(_mm_load_pd(src + j), m));
}

void kr_vector_dmul_sse2(double *dst, const double *src0, const double *src1, int len)
{
    for (int i = 0; i < len; i += 8)
        for (int j = i; j < i + 8; j += 2)
            _mm_store_pd(dst + j, _mm_mul_pd(_mm_load_pd(src0 + j), _mm_load_pd(src1 + j)));
}

double kr_scalarproduct_double_sse2(const double *v1, const double *v2, size_t len)
{
    // Eight running sums: element i goes to s[(i % 8) / 2], lane i % 2. A zero len returns 0.0.
    __m128d s[4] = {_mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd()};
    for (size_t i = 0; i < len; i += 8)
        for (int k = 0; k < 4; k++)
            s[k] = _mm_add_pd(s[k], _mm_mul_pd(_mm_load_pd(v1 + i + 2 * k),
                                               _mm_load_pd(v2 + i + 2 * k)));
    // Sums the accumulators pairwise, leaving the even-index total in lane 0 and the odd-index
    // total in lane 1.
    const __m128d t = _mm_add_pd(_mm_add_pd(s[0], s[1]), _mm_add_pd(s[2], s[3]));
    return _mm_cvtsd_f64(_mm_add_sd(t, _mm_unpackhi_pd(t, t)));
}
