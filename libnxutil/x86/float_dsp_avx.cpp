// AVX kernels: 32-byte aligned blocks of 16 floats or 8/16 doubles.
#include <immintrin.h>

#include "libnxutil/x86/float_dsp_x86.h"

namespace {

// Element-wise products, multiply-accumulates and one dot product, computed with 256-bit vectors.
// Each kernel is a pair of nested loops: the outer one advances by a block, the inner one by a
// vector, and the length is tested only per block. A len that is not a block multiple is therefore
// processed as if rounded up, past the end of the arrays. Loads and stores are the aligned forms,
// which fault on an address that is not a multiple of 32 bytes. The kernels share no state, and
// reverse8 serves only the reversed product.
inline __m256 reverse8(__m256 v)
{
    // This permute cannot cross the 128-bit halves, so lanes 0..7 first become 3 2 1 0 7 6 5 4.
    const __m256 r = _mm256_permute_ps(v, _MM_SHUFFLE(0, 1, 2, 3));
    // Swapping the halves then completes the reversal: 7 6 5 4 3 2 1 0.
    return _mm256_permute2f128_ps(r, r, 0x01);
}

} // namespace

void kr_vector_fmul_avx(float *dst, const float *src0, const float *src1, int len)
{
    for (int i = 0; i < len; i += 16)
        for (int j = i; j < i + 16; j += 8)
            _mm256_store_ps(dst + j, _mm256_mul_ps(_mm256_load_ps(src0 + j),
                                                   _mm256_load_ps(src1 + j)));
}

void kr_vector_fmac_scalar_avx(float *dst, const float *src, float mul, int len)
{
    const __m256 m = _mm256_set1_ps(mul);
    for (int i = 0; i < len; i += 16)
        for (int j = i; j < i + 16; j += 8)
            _mm256_store_ps(dst + j, _mm256_add_ps(_mm256_load_ps(dst + j),
                                                   _mm256_mul_ps(_mm256_load_ps(src + j), m)));
}

void kr_vector_dmac_scalar_avx(double *dst, const double *src, double mul, int len)
{
    const __m256d m = _mm256_set1_pd(mul);
    for (int i = 0; i < len; i += 16)
        for (int j = i; j < i + 16; j += 4)
            _mm256_store_pd(dst + j, _mm256_add_pd(_mm256_load_pd(dst + j),
                                                   _mm256_mul_pd(_mm256_load_pd(src + j), m)));
}

// Blocks here are 8 doubles, two vectors, unlike the 16 used elsewhere in these kernels.
void kr_vector_dmul_scalar_avx(double *dst, const double *src, double mul, int len)
{
    const __m256d m = _mm256_set1_pd(mul);
    for (int i = 0; i < len; i += 8)
        for (int j = i; j < i + 8; j += 4)
            _mm256_store_pd(dst + j, _mm256_mul_pd(_mm256_load_pd(src + j), m));
}

void kr_vector_fmul_add_avx(float *dst, const float *src0, const float *src1,
                            const float *src2, int len)
{
    for (int i = 0; i < len; i += 16)
        for (int j = i; j < i + 16; j += 8)
            _mm256_store_ps(dst + j,
                            _mm256_add_ps(_mm256_mul_ps(_mm256_load_ps(src0 + j),
                                                        _mm256_load_ps(src1 + j)),
                                          _mm256_load_ps(src2 + j)));
}

// Computes dst[i] = src0[i] * src1[len - 1 - i]. With len 16, j = 0 reads src1[8..15] and j = 8
// reads src1[0..7], each reversed. dst must not overlap src1, because the first stores would
// overwrite values that later steps still have to read.
void kr_vector_fmul_reverse_avx(float *dst, const float *src0, const float *src1, int len)
{
    for (int i = 0; i < len; i += 16)
        for (int j = i; j < i + 16; j += 8)
            _mm256_store_ps(dst + j,
                            _mm256_mul_ps(_mm256_load_ps(src0 + j),
                                          reverse8(_mm256_load_ps(src1 + len - 8 - j))));
}

void kr_vector_dmul_avx(double *dst, const double *src0, const double *src1, int len)
{
    for (int i = 0; i < len; i += 16)
        for (int j = i; j < i + 16; j += 4)
            _mm256_store_pd(dst + j, _mm256_mul_pd(_mm256_load_pd(src0 + j),
                                                   _mm256_load_pd(src1 + j)));
}

double kr_scalarproduct_double_avx(const double *v1, const double *v2, size_t len)
{
    // Sixteen running sums: element i goes to s[(i % 16) / 4], lane i % 4. Rounding can therefore
    // differ from a plain serial loop. A zero len leaves them all at zero and returns 0.0.
    __m256d s[4] = {_mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd(),
                    _mm256_setzero_pd()};
    for (size_t i = 0; i < len; i += 16)
        for (int k = 0; k < 4; k++)
            s[k] = _mm256_add_pd(s[k], _mm256_mul_pd(_mm256_load_pd(v1 + i + 4 * k),
                                                     _mm256_load_pd(v2 + i + 4 * k)));
    const __m256d t = _mm256_add_pd(_mm256_add_pd(s[0], s[1]), _mm256_add_pd(s[2], s[3]));
    // The four lane totals fold to two here, and to one in the next step.
    const __m128d h = _mm_add_pd(_mm256_castpd256_pd128(t), _mm256_extractf128_pd(t, 1));
    const double r = _mm_cvtsd_f64(_mm_add_sd(h, _mm_unpackhi_pd(h, h)));
    // Clears the upper register halves so that SSE code run afterwards pays no transition penalty;
    // the result has already been taken out.
    _mm256_zeroupper();
    return r;
}
