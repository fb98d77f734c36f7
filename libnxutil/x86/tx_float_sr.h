// The 256-bit split-radix FFT kernels (16 points up), shared by the AVX,
// FMA3 and AVX2 files. Ops supplies the twiddle products (separate or
// fused) and Load how working-order elements are fetched. Everything stays
// in an anonymous namespace: each file gets its own copy with its flags.
//
// A sub-transform occupying working positions [o, o + L) leaves its result
// at output positions [o, o + L), each run of four in the lane order of
// tx_sr_unpermute until the last pass; levels of 64 up combine the half and
// the two quarters in place there. Leaves (up to 32 points) read all their
// input before the first store, so an in-place call through a direct load
// is safe.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "libnxutil/tx_priv.h"
#include "libnxutil/tx_tables.h"
#include "libnxutil/x86/tx_float_small.h"
#include "libnxutil/x86/tx_float_sr_walk.h"
#include "libnxutil/x86/tx_float_x86.h"

namespace {

inline __m256 tx_swap_reim(__m256 v)
{
    return _mm256_permute_ps(v, _MM_SHUFFLE(2, 3, 0, 1));
}

// Pins v in a register: each operand used twice is loaded once (the
// compiler would otherwise fold the load into both uses, and loads bound
// the combines).
inline void tx_in_reg(__m256 &v)
{
    asm("" : "+x"(v));
}

// Ops::wmul(a, c, s): a * (c - i s); Ops::wcmul(b, c, s): b * (c + i s).

// One step of the combine on four complex values of each part, in
// registers: e0 (E, k), e1 (E, k + n/4), a (A, k) and b (B, k) become the
// outputs at k, k + n/4, k + n/2 and k + 3n/4.
template <typename Ops>
inline void tx_sr_bfly(__m256 &e0, __m256 &e1, __m256 &a, __m256 &b, __m256 c, __m256 s)
{
    tx_in_reg(e0);
    tx_in_reg(e1);
    tx_in_reg(a);
    tx_in_reg(b);
    tx_in_reg(c);
    tx_in_reg(s);
    if constexpr (Ops::kFused) {
        // With u = a + b and v = a - b: T = c u - i s v and
        // -i D = c (-i v) - s u, which is y = (c v.im - s u.re,
        // c v.re + s u.im) with its imaginary part negated.
        const __m256 u = _mm256_add_ps(a, b), v = _mm256_sub_ps(a, b);
        const __m256 sv = tx_swap_reim(v);
        const __m256 t = _mm256_fmsubadd_ps(u, c, _mm256_mul_ps(sv, s));
        const __m256 y = _mm256_fmaddsub_ps(sv, c, _mm256_mul_ps(u, s));
        // e1 + conj(y) on a multiplier, e1 - conj(y) on an adder: the
        // two kinds of unit share the work.
        const __m256 alt = _mm256_setr_ps(1, -1, 1, -1, 1, -1, 1, -1);
        a = _mm256_sub_ps(e0, t);
        b = _mm256_addsub_ps(e1, y);
        e0 = _mm256_add_ps(e0, t);
        e1 = _mm256_fmadd_ps(y, alt, e1);
    } else {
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
}

// Inside the kernel every run of four results k .. k + 3 sits in the lane
// order k, k + 2, k + 1, k + 3 (the order the leaves' lane transforms give),
// up to the last pass, which restores natural order on the way out.
inline __m256 tx_sr_unpermute(__m256 v)
{
    const __m256d d = _mm256_castps_pd(v);
#ifdef __AVX2__
    return _mm256_castpd_ps(_mm256_permute4x64_pd(d, _MM_SHUFFLE(3, 1, 2, 0)));
#else
    const __m256d t = _mm256_permute2f128_pd(d, d, 1);
    return _mm256_castpd_ps(_mm256_blend_pd(_mm256_unpacklo_pd(d, t), _mm256_unpackhi_pd(t, d), 0xc));
#endif
}

// Combines E (z[0, n/2)), A (z[n/2, 3n/4)) and B (z[3n/4, n)) into the
// n-point result in place; n >= 64. w holds the level's twiddles as laid out
// by kr_tx_sr_twiddles_float: per four values of k, cos(2 pi k / n) and
// sin(2 pi k / n) each duplicated into both floats of a complex, so that no
// shuffle is spent on them here. Last puts the results in natural order.
template <typename Ops, bool Last> inline void tx_sr_combine(float *z, const float *w, int n)
{
    const int q = n >> 2;
    float *p0 = z, *p1 = z + 2 * q, *p2 = z + 4 * q, *p3 = z + 6 * q;
    for (int k = 0; k < 2 * q; k += 8, w += 16) {
        const __m256 c = _mm256_load_ps(w);
        const __m256 s = _mm256_load_ps(w + 8);
        __m256 v0 = _mm256_loadu_ps(p0 + k), v1 = _mm256_loadu_ps(p1 + k);
        __m256 v2 = _mm256_loadu_ps(p2 + k), v3 = _mm256_loadu_ps(p3 + k);
        tx_sr_bfly<Ops>(v0, v1, v2, v3, c, s);
        if (Last) {
            v0 = tx_sr_unpermute(v0);
            v1 = tx_sr_unpermute(v1);
            v2 = tx_sr_unpermute(v2);
            v3 = tx_sr_unpermute(v3);
        }
        _mm256_storeu_ps(p0 + k, v0);
        _mm256_storeu_ps(p1 + k, v1);
        _mm256_storeu_ps(p2 + k, v2);
        _mm256_storeu_ps(p3 + k, v3);
    }
}

// The combines of n / 2 (on z[0, n/2)) and of n merged into one pass: each
// step finishes four values of each quarter of the half and takes them
// straight on into two steps of the combine of n. n >= 128.
template <typename Ops, bool Last> inline void tx_sr_combine2(float *z, const float *wh, const float *wn, int n)
{
    const int e = n >> 2;  // floats in an eighth
    float *p[8];
    for (int j = 0; j < 8; j++)
        p[j] = z + j * e;
    for (int k = 0; k < e; k += 8, wh += 16, wn += 16) {
        __m256 h0 = _mm256_loadu_ps(p[0] + k), h1 = _mm256_loadu_ps(p[1] + k);
        __m256 h2 = _mm256_loadu_ps(p[2] + k), h3 = _mm256_loadu_ps(p[3] + k);
        tx_sr_bfly<Ops>(h0, h1, h2, h3, _mm256_load_ps(wh), _mm256_load_ps(wh + 8));
        __m256 a0 = _mm256_loadu_ps(p[4] + k), b0 = _mm256_loadu_ps(p[6] + k);
        __m256 a1 = _mm256_loadu_ps(p[5] + k), b1 = _mm256_loadu_ps(p[7] + k);
        tx_sr_bfly<Ops>(h0, h2, a0, b0, _mm256_load_ps(wn), _mm256_load_ps(wn + 8));
        tx_sr_bfly<Ops>(h1, h3, a1, b1, _mm256_load_ps(wn + 2 * e), _mm256_load_ps(wn + 2 * e + 8));
        if (Last) {
            h0 = tx_sr_unpermute(h0);
            h1 = tx_sr_unpermute(h1);
            h2 = tx_sr_unpermute(h2);
            h3 = tx_sr_unpermute(h3);
            a0 = tx_sr_unpermute(a0);
            a1 = tx_sr_unpermute(a1);
            b0 = tx_sr_unpermute(b0);
            b1 = tx_sr_unpermute(b1);
        }
        _mm256_storeu_ps(p[0] + k, h0);
        _mm256_storeu_ps(p[1] + k, h1);
        _mm256_storeu_ps(p[2] + k, h2);
        _mm256_storeu_ps(p[3] + k, h3);
        _mm256_storeu_ps(p[4] + k, a0);
        _mm256_storeu_ps(p[5] + k, a1);
        _mm256_storeu_ps(p[6] + k, b0);
        _mm256_storeu_ps(p[7] + k, b1);
    }
}

inline __m256 tx_join(__m128 lo, __m128 hi)
{
    return _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1);
}

// The lane orders in which a leaf's register holds inputs l = 0..3 of the
// 4-point transform across its lanes (the working order decides).
enum TXLanes { kTXLanes0123, kTXLanes0321, kTXLanes3012 };

// The 4-point DFT across the four complex lanes of the register made of
// the pairs lo and hi, whose lanes hold its inputs in the order L; the
// outputs come out in the lane order 0, 2, 1, 3. The first butterflies run
// on the halves before they are joined. Products with +-1 are exact, so the
// fused and separate forms agree.
template <typename Ops, TXLanes L> inline __m256 tx_lane_dft4(__m128 lo, __m128 hi)
{
    asm("" : "+x"(hi));  // one load for both uses
    // (a + c, b + d | a - c, b - d) for lanes (a, b | c, d).
    const __m256 t = tx_join(_mm_add_ps(lo, hi), _mm_sub_ps(lo, hi));
    if (L == kTXLanes3012) {
        // t = (s1, s0 | -d1, d0)
        const __m256 base = _mm256_permute_ps(t, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256 p = _mm256_permutevar_ps(t, _mm256_setr_epi32(0, 1, 0, 1, 1, 0, 1, 0));
        return Ops::madd(p, _mm256_setr_ps(1, 1, -1, -1, -1, 1, 1, -1), base);
    }
    // t = (s0, s1 | d0, d1), or (s0, s1 | d0, -d1) for lanes 0, 3, 2, 1.
    const __m256 base = _mm256_permute_ps(t, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 p = _mm256_permutevar_ps(t, _mm256_setr_epi32(2, 3, 2, 3, 3, 2, 3, 2));
    const __m256 sg = L == kTXLanes0123 ? _mm256_setr_ps(1, 1, -1, -1, 1, -1, -1, 1)
                                        : _mm256_setr_ps(1, 1, -1, -1, -1, 1, 1, -1);
    return Ops::madd(p, sg, base);
}

// The lane transform, then the product with row r of a leaf's twiddles
// (see kr_tx_sr_twiddles_float).
template <typename Ops, TXLanes L> inline __m256 tx_lane_dft4_tw(__m128 lo, __m128 hi, const float *row)
{
    return Ops::cmul(tx_lane_dft4<Ops, L>(lo, hi), _mm256_load_ps(row), _mm256_load_ps(row + 8));
}

// a - i b and a + i b.
template <typename Ops> inline void tx_rot(__m256 a, __m256 b, __m256 &minus, __m256 &plus)
{
    const __m256 sw = tx_swap_reim(b);
    const __m256 s = _mm256_setr_ps(1, -1, 1, -1, 1, -1, 1, -1);
    minus = Ops::madd(sw, s, a);
    plus = Ops::nmadd(sw, s, a);
}

// Leaves: a 16- or 32-point transform as 4 x 4 or 8 x 4 in registers.
// Register r gathers the inputs r + R l (l = 0..3, R the number of
// registers) from two working-order pairs, takes the 4-point transform
// across its lanes and the twiddles w^(r k); the R-point transforms across
// the registers, lane by lane, then leave results 4 j .. 4 j + 3 in register
// j. Every input is read before the first store, so an in-place call
// through a direct load is safe. Top stores natural order.
template <bool Top> inline void tx_sr_store(float *out, __m256 v)
{
    _mm256_storeu_ps(out, Top ? tx_sr_unpermute(v) : v);
}

// The 16-point leaf's results in registers: x0..x3 hold results 0..3,
// 4..7, 8..11 and 12..15.
template <typename Ops, typename Load>
inline void tx_sr_leaf16_regs(const Load &ld, int pos, const float *w, __m256 &x0, __m256 &x1, __m256 &x2,
                              __m256 &x3)
{
    const float *tw = w + kr_tx_sr_leaf16_twiddles;
    const __m256 z0 = tx_lane_dft4<Ops, kTXLanes0123>(ld.pair(pos), ld.pair(pos + 4));
    const __m256 z2 = tx_lane_dft4_tw<Ops, kTXLanes0321>(ld.pair(pos + 2), ld.pair(pos + 6), tw + 16);
    const __m256 z1 = tx_lane_dft4_tw<Ops, kTXLanes0123>(ld.pair(pos + 8), ld.pair(pos + 12), tw);
    const __m256 z3 = tx_lane_dft4_tw<Ops, kTXLanes3012>(ld.pair(pos + 10), ld.pair(pos + 14), tw + 32);
    const __m256 a0 = _mm256_add_ps(z0, z2), a1 = _mm256_sub_ps(z0, z2);
    const __m256 b0 = _mm256_add_ps(z1, z3), b1 = _mm256_sub_ps(z1, z3);
    x0 = _mm256_add_ps(a0, b0);
    x2 = _mm256_sub_ps(a0, b0);
    tx_rot<Ops>(a1, b1, x1, x3);
}

template <typename Ops, bool Top, typename Load>
inline void tx_sr_leaf16(float *out, const Load &ld, int pos, const float *w)
{
    __m256 x0, x1, x2, x3;
    tx_sr_leaf16_regs<Ops>(ld, pos, w, x0, x1, x2, x3);
    tx_sr_store<Top>(out, x0);
    tx_sr_store<Top>(out + 8, x1);
    tx_sr_store<Top>(out + 16, x2);
    tx_sr_store<Top>(out + 24, x3);
}

template <typename Ops, bool Top, typename Load>
inline void tx_sr_leaf32(float *out, const Load &ld, int pos, const float *w)
{
    const float *tw = w + kr_tx_sr_leaf32_twiddles;
    const __m256 z0 = tx_lane_dft4<Ops, kTXLanes0123>(ld.pair(pos + 0), ld.pair(pos + 4));
    const __m256 z4 = tx_lane_dft4_tw<Ops, kTXLanes0321>(ld.pair(pos + 2), ld.pair(pos + 6), tw + 3 * 16);
    const __m256 z2 = tx_lane_dft4_tw<Ops, kTXLanes0123>(ld.pair(pos + 8), ld.pair(pos + 12), tw + 1 * 16);
    const __m256 z6 = tx_lane_dft4_tw<Ops, kTXLanes3012>(ld.pair(pos + 10), ld.pair(pos + 14), tw + 5 * 16);
    const __m256 z1 = tx_lane_dft4_tw<Ops, kTXLanes0123>(ld.pair(pos + 16), ld.pair(pos + 24), tw);
    const __m256 z7 = tx_lane_dft4_tw<Ops, kTXLanes3012>(ld.pair(pos + 18), ld.pair(pos + 26), tw + 6 * 16);
    const __m256 z5 = tx_lane_dft4_tw<Ops, kTXLanes0321>(ld.pair(pos + 20), ld.pair(pos + 28), tw + 4 * 16);
    const __m256 z3 = tx_lane_dft4_tw<Ops, kTXLanes0321>(ld.pair(pos + 22), ld.pair(pos + 30), tw + 2 * 16);
    // The 8-point transform across the registers.
    const __m256 a0 = _mm256_add_ps(z0, z4), b0 = _mm256_sub_ps(z0, z4);
    const __m256 a1 = _mm256_add_ps(z1, z5), b1 = _mm256_sub_ps(z1, z5);
    const __m256 a2 = _mm256_add_ps(z2, z6), b2 = _mm256_sub_ps(z2, z6);
    const __m256 a3 = _mm256_add_ps(z3, z7), b3 = _mm256_sub_ps(z3, z7);
    const __m256 e0 = _mm256_add_ps(a0, a2), e1 = _mm256_sub_ps(a0, a2);
    const __m256 e2 = _mm256_add_ps(a1, a3), e3 = _mm256_sub_ps(a1, a3);
    __m256 x2, x6;
    tx_rot<Ops>(e1, e3, x2, x6);
    tx_sr_store<Top>(out, _mm256_add_ps(e0, e2));
    tx_sr_store<Top>(out + 32, _mm256_sub_ps(e0, e2));
    tx_sr_store<Top>(out + 16, x2);
    tx_sr_store<Top>(out + 48, x6);
    // Odd outputs: b_r w^r with w = e^(-i pi / 4); w^3 = -i w.
    __m256 f0, f1, h0, h1;
    tx_rot<Ops>(b0, b2, f0, f1);  // b0 -+ i b2
    tx_rot<Ops>(b1, b3, h0, h1);  // b1 -+ i b3
    const __m256 s = _mm256_setr_ps(1, -1, 1, -1, 1, -1, 1, -1);
    const __m256 r = _mm256_set1_ps(0.70710678118654752f);
    // w h0 = r (h0 - i h0); w^3 h1 = r (-i h1 - h1); r joins the last
    // sums (shorter chains where they fuse).
    const __m256 g0 = Ops::madd(tx_swap_reim(h0), s, h0);
    const __m256 g1 = Ops::msub(tx_swap_reim(h1), s, h1);
    tx_sr_store<Top>(out + 8, Ops::madd(g0, r, f0));
    tx_sr_store<Top>(out + 40, Ops::nmadd(g0, r, f0));
    tx_sr_store<Top>(out + 24, Ops::madd(g1, r, f1));
    tx_sr_store<Top>(out + 56, Ops::nmadd(g1, r, f1));
}

// A 64-point transform: the 32-point leaf stored, the two 16-point
// quarters kept in registers for the combine, which reads only the half.
template <typename Ops, bool Last, typename Load>
inline void tx_sr_block64(float *out, const Load &ld, int pos, const float *w)
{
    tx_sr_leaf32<Ops, false>(out, ld, pos, w);
    __m256 a[4], b[4];
    tx_sr_leaf16_regs<Ops>(ld, pos + 32, w, a[0], a[1], a[2], a[3]);
    tx_sr_leaf16_regs<Ops>(ld, pos + 48, w, b[0], b[1], b[2], b[3]);
    const float *w64 = w + kr_tx_sr_twiddle_offset(64);
    for (int j = 0; j < 4; j++) {
        __m256 e0 = _mm256_loadu_ps(out + 8 * j), e1 = _mm256_loadu_ps(out + 32 + 8 * j);
        tx_sr_bfly<Ops>(e0, e1, a[j], b[j], _mm256_load_ps(w64 + 16 * j), _mm256_load_ps(w64 + 16 * j + 8));
        tx_sr_store<Last>(out + 8 * j, e0);
        tx_sr_store<Last>(out + 32 + 8 * j, e1);
        tx_sr_store<Last>(out + 64 + 8 * j, a[j]);
        tx_sr_store<Last>(out + 96 + 8 * j, b[j]);
    }
}

// LeavesDone: the leaves (and the 64-point parts' leaves) are already in
// place, so only the combines remain.
template <typename Ops, typename Load, bool LeavesDone = false> struct TXSrKernel {
    float *out;
    const Load &ld;
    const float *w;
    int len;
    void leaf(int pos, int n) const
    {
        if (LeavesDone)
            return;
        if (n == 32) {
            if (len == 32)
                tx_sr_leaf32<Ops, true>(out, ld, 0, w);
            else
                tx_sr_leaf32<Ops, false>(out + 2 * pos, ld, pos, w);
        } else {
            if (len == 16)
                tx_sr_leaf16<Ops, true>(out, ld, 0, w);
            else
                tx_sr_leaf16<Ops, false>(out + 2 * pos, ld, pos, w);
        }
    }
    void quarter(int pos, int n) const { sub(pos, n); }
    // Parts up to 64 points straight in line, without the walk's call.
    void sub(int pos, int n) const
    {
        if (n <= 32) {
            leaf(pos, n);
        } else if (n == 64) {
            if (LeavesDone)
                combine(pos, 64);
            else if (len == 64)
                tx_sr_block64<Ops, true>(out, ld, 0, w);
            else
                tx_sr_block64<Ops, false>(out + 2 * pos, ld, pos, w);
        } else {
            tx_sr_walk(*this, pos, n);
        }
    }
    void combine2(int pos, int n) const
    {
        const float *wh = w + kr_tx_sr_twiddle_offset(n >> 1), *wn = w + kr_tx_sr_twiddle_offset(n);
        if (n == len)
            tx_sr_combine2<Ops, true>(out, wh, wn, n);
        else
            tx_sr_combine2<Ops, false>(out + 2 * pos, wh, wn, n);
    }
    void combine(int pos, int n) const
    {
        if (n == len)
            tx_sr_combine<Ops, true>(out, w + kr_tx_sr_twiddle_offset(n), n);
        else
            tx_sr_combine<Ops, false>(out + 2 * pos, w + kr_tx_sr_twiddle_offset(n), n);
    }
};

// With a leaf order in the context's tmp (kr_tx_sr_leaf_order: gathering
// entries of long transforms), all leaves run first in that order, which
// reads the input cache line by cache line, and the combines follow.
template <typename Ops, typename Load> inline void tx_sr_run(NXTXContext *s, void *out, const Load &ld)
{
    float *o = static_cast<float *>(out);
    const float *w = static_cast<const float *>(s->exp);
    if (const int32_t *order = static_cast<const int32_t *>(s->tmp)) {
        for (int i = 1; i <= order[0]; i++) {
            const int pos = order[i] >> 1;
            if (order[i] & 1)
                tx_sr_leaf32<Ops, false>(o + 2 * pos, ld, pos, w);
            else
                tx_sr_leaf16<Ops, false>(o + 2 * pos, ld, pos, w);
        }
        TXSrKernel<Ops, Load, true>{o, ld, w, s->len}.sub(0, s->len);
    } else {
        TXSrKernel<Ops, Load>{o, ld, w, s->len}.sub(0, s->len);
    }
    _mm256_zeroupper();
}

// Twiddle products with a separate multiply and add.
struct TXOpsAvx {
    static constexpr bool kFused = false;
    static __m256 wmul(__m256 a, __m256 c, __m256 s)
    {
        const __m256 neg = _mm256_set1_ps(-0.0f);
        return _mm256_addsub_ps(_mm256_mul_ps(a, c), _mm256_xor_ps(_mm256_mul_ps(tx_swap_reim(a), s), neg));
    }
    static __m256 wcmul(__m256 b, __m256 c, __m256 s)
    {
        return _mm256_addsub_ps(_mm256_mul_ps(b, c), _mm256_mul_ps(tx_swap_reim(b), s));
    }
    // z * (re + i im), re and im duplicated over each complex.
    static __m256 cmul(__m256 z, __m256 re, __m256 im)
    {
        return _mm256_addsub_ps(_mm256_mul_ps(z, re), _mm256_mul_ps(tx_swap_reim(z), im));
    }
    static __m256 madd(__m256 a, __m256 b, __m256 c) { return _mm256_add_ps(_mm256_mul_ps(a, b), c); }
    static __m256 nmadd(__m256 a, __m256 b, __m256 c) { return _mm256_sub_ps(c, _mm256_mul_ps(a, b)); }
    static __m256 msub(__m256 a, __m256 b, __m256 c) { return _mm256_sub_ps(_mm256_mul_ps(a, b), c); }
};

} // namespace
