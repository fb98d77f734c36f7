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
#include "libnxutil/x86/tx_float_x86.h"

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

// One step of the combine on four complex values of each part, in
// registers: e0 (E, k), e1 (E, k + n/4), a (A, k) and b (B, k) become the
// outputs at k, k + n/4, k + n/2 and k + 3n/4.
template <typename Ops>
inline void tx_sr_bfly(__m256 &e0, __m256 &e1, __m256 &a, __m256 &b, __m256 c, __m256 s)
{
    const __m256 odd_sign = _mm256_castsi256_ps(_mm256_set_epi32(INT_MIN, 0, INT_MIN, 0, INT_MIN, 0, INT_MIN, 0));
    const __m256 wa = Ops::wmul(a, c, s);
    const __m256 wb = Ops::wcmul(b, c, s);
    const __m256 t = _mm256_add_ps(wa, wb);
    const __m256 d = _mm256_sub_ps(wa, wb);
    const __m256 nid = _mm256_xor_ps(tx_swap_reim(d), odd_sign);  // -i * d
    a = _mm256_sub_ps(e0, t);
    b = _mm256_sub_ps(e1, nid);
    e0 = _mm256_add_ps(e0, t);
    e1 = _mm256_add_ps(e1, nid);
}

// Combines E (z[0, n/2)), A (z[n/2, 3n/4)) and B (z[3n/4, n)), all in
// natural order, into the n-point result in place; n >= 16. w holds the
// level's twiddles as laid out by kr_tx_sr_twiddles_float: per four
// values of k, cos(2 pi k / n) and sin(2 pi k / n) each duplicated into
// both floats of a complex, so that no shuffle is spent on them here.
template <typename Ops> inline void tx_sr_combine(float *z, const float *w, int n)
{
    const int q = n >> 2;
    for (int k = 0; k < q; k += 4, w += 16) {
        const __m256 c = _mm256_load_ps(w);
        const __m256 s = _mm256_load_ps(w + 8);
        float *p0 = z + 2 * k, *p1 = p0 + 2 * q, *p2 = p1 + 2 * q, *p3 = p2 + 2 * q;
        __m256 v0 = _mm256_loadu_ps(p0), v1 = _mm256_loadu_ps(p1);
        __m256 v2 = _mm256_loadu_ps(p2), v3 = _mm256_loadu_ps(p3);
        tx_sr_bfly<Ops>(v0, v1, v2, v3, c, s);
        _mm256_storeu_ps(p0, v0);
        _mm256_storeu_ps(p1, v1);
        _mm256_storeu_ps(p2, v2);
        _mm256_storeu_ps(p3, v3);
    }
}

// The twiddles of level n inside the table of every level from 16 up.
inline const float *tx_sr_level(const float *w, int n)
{
    return w + kr_tx_sr_twiddle_offset(n);
}

inline __m256 tx_join(__m128 lo, __m128 hi)
{
    return _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1);
}

// Leaves read their working-order pairs straight through the load, every
// one before their first store (so an in-place call through a direct load
// is safe), and keep their parts in registers up to the last combine:
// storing them as 128-bit halves and reading them back as 256-bit vectors
// would defeat store forwarding.

// The natural-order result of the 16 points at working position pos in r.
template <typename Ops, typename Load>
inline void tx_sr_leaf16_regs(__m256 r[4], const Load &ld, int pos, const float *w)
{
    __m128 x01, x23, x45, x67;
    tx_fft8(ld.pair(pos), ld.pair(pos + 2), ld.pair(pos + 4), ld.pair(pos + 6), &x01, &x23, &x45, &x67);
    // The quarters interleave their pairs: A at pos + 8 and pos + 12.
    __m128 a01, a23, b01, b23;
    tx_fft4(ld.pair(pos + 8), ld.pair(pos + 12), &a01, &a23);
    tx_fft4(ld.pair(pos + 10), ld.pair(pos + 14), &b01, &b23);
    r[0] = tx_join(x01, x23);
    r[1] = tx_join(x45, x67);
    r[2] = tx_join(a01, a23);
    r[3] = tx_join(b01, b23);
    const float *w16 = tx_sr_level(w, 16);
    tx_sr_bfly<Ops>(r[0], r[1], r[2], r[3], _mm256_load_ps(w16), _mm256_load_ps(w16 + 8));
}

// An 8-point quarter of the 32-point leaf whose pairs sit at every other
// pair position from pos on.
template <typename Load> inline void tx_sr_fft8_half(__m256 r[2], const Load &ld, int pos)
{
    __m128 x01, x23, x45, x67;
    tx_fft8(ld.pair(pos), ld.pair(pos + 4), ld.pair(pos + 8), ld.pair(pos + 12), &x01, &x23, &x45, &x67);
    r[0] = tx_join(x01, x23);
    r[1] = tx_join(x45, x67);
}

template <typename Ops, typename Load>
inline void tx_sr_leaf16(float *out, const Load &ld, int pos, const float *w)
{
    __m256 r[4];
    tx_sr_leaf16_regs<Ops>(r, ld, pos, w);
    for (int i = 0; i < 4; i++)
        _mm256_storeu_ps(out + 8 * i, r[i]);
}

template <typename Ops, typename Load>
inline void tx_sr_leaf32(float *out, const Load &ld, int pos, const float *w)
{
    __m256 e[4], qa[2], qb[2];
    tx_sr_leaf16_regs<Ops>(e, ld, pos, w);
    tx_sr_fft8_half(qa, ld, pos + 16);
    tx_sr_fft8_half(qb, ld, pos + 18);
    const float *w32 = tx_sr_level(w, 32);
    for (int h = 0; h < 2; h++) {
        tx_sr_bfly<Ops>(e[h], e[h + 2], qa[h], qb[h], _mm256_load_ps(w32 + 16 * h),
                        _mm256_load_ps(w32 + 16 * h + 8));
        _mm256_storeu_ps(out + 8 * h, e[h]);
        _mm256_storeu_ps(out + 16 + 8 * h, e[h + 2]);
        _mm256_storeu_ps(out + 32 + 8 * h, qa[h]);
        _mm256_storeu_ps(out + 48 + 8 * h, qb[h]);
    }
}

template <typename Ops, typename Load> struct TXSrKernel {
    float *out;
    const Load &ld;
    const float *w;
    void leaf(int pos, int n) const
    {
        if (n == 32)
            tx_sr_leaf32<Ops>(out + 2 * pos, ld, pos, w);
        else
            tx_sr_leaf16<Ops>(out + 2 * pos, ld, pos, w);
    }
    void quarter(int pos, int n) const { tx_sr_walk(*this, pos, n); }
    void combine(int pos, int n) const
    {
        tx_sr_combine<Ops>(out + 2 * pos, tx_sr_level(w, n), n);
    }
};

template <typename Ops, typename Load> inline void tx_sr_run(NXTXContext *s, void *out, const Load &ld)
{
    tx_sr_walk(TXSrKernel<Ops, Load>{static_cast<float *>(out), ld, static_cast<const float *>(s->exp)},
               0, s->len);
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
