// The 256-bit split-radix FFT kernels (16 points up), shared by the AVX,
// FMA3 and AVX2 files. Ops supplies the twiddle products (separate or
// fused) and Load how working-order elements are fetched. Everything stays
// in an anonymous namespace: each file gets its own copy with its flags.
//
// A sub-transform occupying working positions [o, o + L) leaves its
// natural-order result at output positions [o, o + L); levels of 64 up
// combine the half and the two quarters in place there. Leaves (up to 32
// points) read all their input before the first store, so an in-place
// call through a direct load is safe.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "libnxutil/tx_priv.h"
#include "libnxutil/tx_tables.h"
#include "libnxutil/x86/tx_float_small.h"
#include "libnxutil/x86/tx_float_sr_walk.h"

namespace {

inline __m256 tx_dup_pairs(__m128 v)
{
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_unpacklo_ps(v, v)),
                                _mm_unpackhi_ps(v, v), 1);
}

inline __m256 tx_swap_reim(__m256 v)
{
    return _mm256_permute_ps(v, _MM_SHUFFLE(2, 3, 0, 1));
}

// Ops::wmul(a, c, s): a * (c - i s); Ops::wcmul(b, c, s): b * (c + i s).

// Combines E (z[0, n/2)), A (z[n/2, 3n/4)) and B (z[3n/4, n)), all in
// natural order, into the n-point result in place; n >= 16.
template <typename Ops> inline void tx_sr_combine(float *z, const float *tab, int n)
{
    const int q = n >> 2;
    const __m256 odd_sign = _mm256_castsi256_ps(_mm256_set_epi32(INT_MIN, 0, INT_MIN, 0, INT_MIN, 0, INT_MIN, 0));
    for (int k = 0; k < q; k += 4) {
        const __m128 s4 = _mm_loadu_ps(tab + q - k - 3);
        const __m256 c = tx_dup_pairs(_mm_loadu_ps(tab + k));
        const __m256 s = tx_dup_pairs(_mm_shuffle_ps(s4, s4, _MM_SHUFFLE(0, 1, 2, 3)));
        float *p0 = z + 2 * k, *p1 = p0 + 2 * q, *p2 = p1 + 2 * q, *p3 = p2 + 2 * q;
        const __m256 e0 = _mm256_loadu_ps(p0), e1 = _mm256_loadu_ps(p1);
        const __m256 wa = Ops::wmul(_mm256_loadu_ps(p2), c, s);
        const __m256 wb = Ops::wcmul(_mm256_loadu_ps(p3), c, s);
        const __m256 t = _mm256_add_ps(wa, wb);
        const __m256 d = _mm256_sub_ps(wa, wb);
        const __m256 nid = _mm256_xor_ps(tx_swap_reim(d), odd_sign);  // -i * d
        _mm256_storeu_ps(p0, _mm256_add_ps(e0, t));
        _mm256_storeu_ps(p2, _mm256_sub_ps(e0, t));
        _mm256_storeu_ps(p1, _mm256_add_ps(e1, nid));
        _mm256_storeu_ps(p3, _mm256_sub_ps(e1, nid));
    }
}

// Leaves on a local copy b of their working-order input.
template <typename Ops> inline void tx_sr_leaf16(float *out, const float *b)
{
    tx_fft8_run(out, TXDirectLoad{b});
    // Quarters side by side: A in the low 128-bit halves, B in the high.
    __m128 o01, o23;
    tx_fft4(_mm_load_ps(b + 16), _mm_load_ps(b + 24), &o01, &o23);
    _mm_storeu_ps(out + 16, o01);
    _mm_storeu_ps(out + 20, o23);
    tx_fft4(_mm_load_ps(b + 20), _mm_load_ps(b + 28), &o01, &o23);
    _mm_storeu_ps(out + 24, o01);
    _mm_storeu_ps(out + 28, o23);
    tx_sr_combine<Ops>(out, kr_tx_cos_16_float, 16);
}

// One quarter of two interleaved ones: its pairs sit in every other
// 128-bit half.
struct TXHalfLoad {
    const float *in;
    __m128 pair(int pos) const { return _mm_load_ps(in + 4 * pos); }
};

template <typename Ops> inline void tx_sr_leaf32(float *out, const float *b)
{
    tx_sr_leaf16<Ops>(out, b);
    tx_fft8_run(out + 32, TXHalfLoad{b + 32});
    tx_fft8_run(out + 48, TXHalfLoad{b + 36});
    tx_sr_combine<Ops>(out, kr_tx_cos_32_float, 32);
}

// Copies n working-order elements starting at pos into b.
template <typename Load> inline void tx_sr_fetch(float *b, const Load &ld, int pos, int n)
{
    for (int j = 0; j < n; j += 2)
        _mm_store_ps(b + 2 * j, ld.pair(pos + j));
}

template <typename Ops, typename Load> struct TXSrKernel {
    float *out;
    const Load &ld;
    void leaf(int pos, int n) const
    {
        alignas(32) float b[64];
        tx_sr_fetch(b, ld, pos, n);
        if (n == 32)
            tx_sr_leaf32<Ops>(out + 2 * pos, b);
        else
            tx_sr_leaf16<Ops>(out + 2 * pos, b);
    }
    void quarter(int pos, int n) const { tx_sr_walk(*this, pos, n); }
    void combine(int pos, int n) const
    {
        tx_sr_combine<Ops>(out + 2 * pos,
                           kr_tx_cos_tabs_float[__builtin_ctz(static_cast<unsigned>(n)) - 3], n);
    }
};

template <typename Ops, typename Load> inline void tx_sr_run(NXTXContext *s, void *out, const Load &ld)
{
    tx_sr_walk(TXSrKernel<Ops, Load>{static_cast<float *>(out), ld}, 0, s->len);
    _mm256_zeroupper();
}

// Twiddle products with a separate multiply and add.
struct TXOpsAvx {
    static __m256 wmul(__m256 a, __m256 c, __m256 s)
    {
        const __m256 neg = _mm256_set1_ps(-0.0f);
        return _mm256_addsub_ps(_mm256_mul_ps(a, c), _mm256_xor_ps(_mm256_mul_ps(tx_swap_reim(a), s), neg));
    }
    static __m256 wcmul(__m256 b, __m256 c, __m256 s)
    {
        return _mm256_addsub_ps(_mm256_mul_ps(b, c), _mm256_mul_ps(tx_swap_reim(b), s));
    }
};

} // namespace
