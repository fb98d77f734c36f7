// 128-bit building blocks of the x86 FFT kernels: two complex floats per
// register. Included by the instruction-set files only, so everything
// stays in an anonymous namespace (each file gets its own copy, built with
// its own flags).
#pragma once

#include <immintrin.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

inline __m128 tx_sign_mask(int l0, int l1, int l2, int l3)
{
    return _mm_castsi128_ps(_mm_set_epi32(l3 ? INT_MIN : 0, l2 ? INT_MIN : 0,
                                          l1 ? INT_MIN : 0, l0 ? INT_MIN : 0));
}

// Each complex value times -i: (re, im) -> (im, -re).
inline __m128 tx_mul_negi(__m128 v)
{
    return _mm_xor_ps(_mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1)), tx_sign_mask(0, 1, 0, 1));
}

// (a, b) -> (a + b, a - b).
inline __m128 tx_bfly_pair(__m128 v)
{
    return _mm_add_ps(_mm_movelh_ps(v, v), _mm_xor_ps(_mm_movehl_ps(v, v), tx_sign_mask(0, 0, 1, 1)));
}

// (a, b) -> (a - i*b, a + i*b).
inline __m128 tx_rot_pair(__m128 v)
{
    const __m128 nib = tx_mul_negi(_mm_movehl_ps(v, v));
    return _mm_add_ps(_mm_movelh_ps(v, v), _mm_xor_ps(nib, tx_sign_mask(0, 0, 1, 1)));
}

// 4-point DFT of (x0, x1) (x2, x3) in natural order, or of a split-radix
// quarter held as (u0, u2) (u1, u3): the arithmetic is the same.
inline void tx_fft4(__m128 v01, __m128 v23, __m128 *o01, __m128 *o23)
{
    const __m128 e = tx_bfly_pair(_mm_add_ps(v01, v23));  // X0, X2
    const __m128 o = tx_rot_pair(_mm_sub_ps(v01, v23));   // X1, X3
    *o01 = _mm_movelh_ps(e, o);
    *o23 = _mm_movehl_ps(o, e);
}

// 8-point DFT of the working order (x0, x2, x1, x7, x4, x6, x5, x3),
// natural-order result.
inline void tx_fft8(__m128 y01, __m128 y23, __m128 y45, __m128 y67, __m128 *x01, __m128 *x23,
                    __m128 *x45, __m128 *x67)
{
    const __m128 r = _mm_set1_ps(0.70710678118654752f);
    const __m128 s01 = _mm_add_ps(y01, y45), d01 = _mm_sub_ps(y01, y45);
    const __m128 s23 = _mm_add_ps(y23, y67), d23 = _mm_sub_ps(y23, y67);
    const __m128 e02 = tx_bfly_pair(s01);  // E0, E2
    const __m128 e13 = tx_rot_pair(d01);   // E1, E3
    const __m128 td0 = tx_bfly_pair(s23);  // T0, D0
    // w * d2 and conj(w) * d3 with w = e^(-i pi / 4).
    const __m128 sw = _mm_shuffle_ps(d23, d23, _MM_SHUFFLE(2, 3, 0, 1));
    const __m128 p = _mm_mul_ps(_mm_add_ps(d23, _mm_xor_ps(sw, tx_sign_mask(0, 1, 1, 0))), r);
    const __m128 td1 = tx_bfly_pair(p);  // T1, D1
    const __m128 t0 = _mm_shuffle_ps(td0, tx_mul_negi(td0), _MM_SHUFFLE(3, 2, 1, 0));
    const __m128 t1 = _mm_shuffle_ps(td1, tx_mul_negi(td1), _MM_SHUFFLE(3, 2, 1, 0));
    const __m128 a0 = _mm_add_ps(e02, t0), b0 = _mm_sub_ps(e02, t0);  // X0 X2, X4 X6
    const __m128 a1 = _mm_add_ps(e13, t1), b1 = _mm_sub_ps(e13, t1);  // X1 X3, X5 X7
    *x01 = _mm_movelh_ps(a0, a1);
    *x23 = _mm_movehl_ps(a1, a0);
    *x45 = _mm_movelh_ps(b0, b1);
    *x67 = _mm_movehl_ps(b1, b0);
}

// The element pair at working positions pos and pos + 1.
struct TXDirectLoad {
    const float *in;
    __m128 pair(int pos) const { return _mm_loadu_ps(in + 2 * pos); }
};

struct TXMapLoad {
    const float *in;
    const int32_t *map;
    __m128 pair(int pos) const
    {
        // Both indices in one load (loads, not arithmetic, bound this),
        // each used as an index of 8-byte elements.
        int64_t two;
        memcpy(&two, map + pos, sizeof(two));
        const double *el = reinterpret_cast<const double *>(in);
        const __m128d lo = _mm_load_sd(el + static_cast<int32_t>(two));
        return _mm_castpd_ps(_mm_loadh_pd(lo, el + (two >> 32)));
    }
};

template <typename Load> inline void tx_fft8_run(float *out, const Load &ld)
{
    __m128 x01, x23, x45, x67;
    tx_fft8(ld.pair(0), ld.pair(2), ld.pair(4), ld.pair(6), &x01, &x23, &x45, &x67);
    _mm_storeu_ps(out, x01);
    _mm_storeu_ps(out + 4, x23);
    _mm_storeu_ps(out + 8, x45);
    _mm_storeu_ps(out + 12, x67);
}

} // namespace
