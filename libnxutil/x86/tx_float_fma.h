// Twiddle products with fused multiply-add, for the FMA3 and AVX2 files.
#pragma once

#include <immintrin.h>

namespace {

// A template so that a file built without FMA never instantiates it.
template <int = 0> struct TXOpsFma {
    static constexpr bool kFused = true;
    static __m256 swap(__m256 v) { return _mm256_permute_ps(v, _MM_SHUFFLE(2, 3, 0, 1)); }
    // a * (c - i s)
    static __m256 wmul(__m256 a, __m256 c, __m256 s)
    {
        return _mm256_fmaddsub_ps(a, c, _mm256_xor_ps(_mm256_mul_ps(swap(a), s), _mm256_set1_ps(-0.0f)));
    }
    // b * (c + i s)
    static __m256 wcmul(__m256 b, __m256 c, __m256 s)
    {
        return _mm256_fmaddsub_ps(b, c, _mm256_mul_ps(swap(b), s));
    }
    // z * (re + i im), re and im duplicated over each complex.
    static __m256 cmul(__m256 z, __m256 re, __m256 im)
    {
        return _mm256_fmaddsub_ps(z, re, _mm256_mul_ps(swap(z), im));
    }
    static __m256 madd(__m256 a, __m256 b, __m256 c) { return _mm256_fmadd_ps(a, b, c); }
    static __m256 nmadd(__m256 a, __m256 b, __m256 c) { return _mm256_fnmadd_ps(a, b, c); }
    static __m256 msub(__m256 a, __m256 b, __m256 c) { return _mm256_fmsub_ps(a, b, c); }
};

} // namespace
