// FMA3 kernels: each multiply-add is rounded once.
#include <immintrin.h>

#include "libnxutil/x86/float_dsp_x86.h"

// Multiply-accumulate, multiply-add and dot-product kernels in which the product enters the
// addition unrounded, so low bits can differ from the SSE and AVX results. The three element-wise
// kernels work in whole blocks of 16 with 32-byte aligned accesses, while the dot product steps
// down to smaller vectors and has looser alignment needs.
void kr_vector_fmac_scalar_fma3(float *dst, const float *src, float mul, int len)
{
    const __m256 m = _mm256_set1_ps(mul);
    for (int i = 0; i < len; i += 16)
        for (int j = i; j < i + 16; j += 8)
            _mm256_store_ps(dst + j, _mm256_fmadd_ps(_mm256_load_ps(src + j), m,
                                                     _mm256_load_ps(dst + j)));
}

// dst is both the addend and the destination, so each vector is read before it is replaced. A
// block is four vectors of 4 doubles.
void kr_vector_dmac_scalar_fma3(double *dst, const double *src, double mul, int len)
{
    const __m256d m = _mm256_set1_pd(mul);
    for (int i = 0; i < len; i += 16)
        for (int j = i; j < i + 16; j += 4)
            _mm256_store_pd(dst + j, _mm256_fmadd_pd(_mm256_load_pd(src + j), m,
                                                     _mm256_load_pd(dst + j)));
}

// Computes src0 * src1 + src2. With both factors 1 + 2^-12 and an addend of -(1 + 2^-11), the
// fused form gives 2^-24, where a separately rounded product gives 0.
void kr_vector_fmul_add_fma3(float *dst, const float *src0, const float *src1,
                             const float *src2, int len)
{
    for (int i = 0; i < len; i += 16)
        for (int j = i; j < i + 16; j += 8)
            _mm256_store_ps(dst + j, _mm256_fmadd_ps(_mm256_load_ps(src0 + j),
                                                     _mm256_load_ps(src1 + j),
                                                     _mm256_load_ps(src2 + j)));
}

// With len 60 the steps cover 0..31, 32..47, 48..55 and 56..59. len must be a multiple of 4, since
// one to three leftover elements would not be added.
float kr_scalarproduct_float_fma3(const float *v1, const float *v2, int len)
{
    // Takes 32, 16, 8 and then 4 elements per step as the length allows;
    // only 16-byte alignment is assumed, hence unaligned 256-bit loads.
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
    __m256 acc2 = _mm256_setzero_ps(), acc3 = _mm256_setzero_ps();
    int i = 0;
    // Four independent accumulators let the multiply-adds overlap instead of each waiting for the
    // previous one.
    for (; i + 32 <= len; i += 32) {
        acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(v1 + i), _mm256_loadu_ps(v2 + i), acc0);
        acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(v1 + i + 8), _mm256_loadu_ps(v2 + i + 8), acc1);
        acc2 = _mm256_fmadd_ps(_mm256_loadu_ps(v1 + i + 16), _mm256_loadu_ps(v2 + i + 16), acc2);
        acc3 = _mm256_fmadd_ps(_mm256_loadu_ps(v1 + i + 24), _mm256_loadu_ps(v2 + i + 24), acc3);
    }
    // A single test is enough, as fewer than 32 elements remain after the loop.
    if (i + 16 <= len) {
        acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(v1 + i), _mm256_loadu_ps(v2 + i), acc0);
        acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(v1 + i + 8), _mm256_loadu_ps(v2 + i + 8), acc1);
        i += 16;
    }
    if (i + 8 <= len) {
        acc2 = _mm256_fmadd_ps(_mm256_loadu_ps(v1 + i), _mm256_loadu_ps(v2 + i), acc2);
        i += 8;
    }
    const __m256 acc = _mm256_add_ps(_mm256_add_ps(acc0, acc1), _mm256_add_ps(acc2, acc3));
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
    // i is a multiple of 8 here, so v1 + i and v2 + i keep the 16-byte alignment of the arrays.
    // The last four products join after the fold to 128 bits, as they fill only half a wide
    // vector.
    if (i + 4 <= len)
        s = _mm_fmadd_ps(_mm_load_ps(v1 + i), _mm_load_ps(v2 + i), s);
    // Adds lanes 2 and 3 onto 0 and 1; the next line adds lane 1 onto lane 0.
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
    const float r = _mm_cvtss_f32(s);
    _mm256_zeroupper();
    return r;
}
