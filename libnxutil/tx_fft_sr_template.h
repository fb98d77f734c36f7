// Power-of-two split-radix FFT codelets (conjugate-pair form), 2 to
// 131072 points. Input in split-radix order, output natural and
// contiguous; in place works.
#pragma once

#include "libnxutil/tx_template.h"

namespace {

// One split-radix butterfly: u0 = U[k], u1 = U[k + N/4], z = Z[k],
// zc = Z'[k], twiddle (cos, sin) of 2*pi*k/N.
template <typename F>
inline void sr_butterfly(TXComplex<F> *u0, TXComplex<F> *u1, TXComplex<F> *z, TXComplex<F> *zc,
                         F wre, F wim)
{
    // Multiplies z by (wre - i*wim) and zc by (wre + i*wim). The two twiddles are conjugates, so
    // one table entry serves both quarters.
    const F t1 = z->re * wre + z->im * wim;
    const F t2 = z->im * wre - z->re * wim;
    const F t5 = zc->re * wre - zc->im * wim;
    const F t6 = zc->im * wre + zc->re * wim;
    const F r0 = t1 + t5, i0 = t2 + t6;
    // i1 is taken the other way round from r1. That builds the multiplication by -i into the plain
    // additions for u1 and zc below.
    const F r1 = t1 - t5, i1 = t6 - t2;
    const TXComplex<F> a = *u0, b = *u1;
    *u0 = {a.re + r0, a.im + i0};
    *z = {a.re - r0, a.im - i0};
    *u1 = {b.re - i1, b.im - r1};
    *zc = {b.re + i1, b.im + r1};
}

// Butterfly with the twiddle (1, 0).
template <typename F>
inline void sr_butterfly0(TXComplex<F> *u0, TXComplex<F> *u1, TXComplex<F> *z, TXComplex<F> *zc)
{
    const F r0 = z->re + zc->re, i0 = z->im + zc->im;
    const F r1 = z->re - zc->re, i1 = zc->im - z->im;
    const TXComplex<F> a = *u0, b = *u1;
    *u0 = {a.re + r0, a.im + i0};
    *z = {a.re - r0, a.im - i0};
    *u1 = {b.re - i1, b.im - r1};
    *zc = {b.re + i1, b.im + r1};
}

// Joins one half-size and two quarter-size transforms lying one after another in z. len is an
// eighth of the full size N, so o1, o2 and o3 are N/4, N/2 and 3N/4. The loop works in blocks of
// 8, so N must be at least 32: there len = 4 and o1 = 8, a single block.
template <typename F> void fft_sr_combine(TXComplex<F> *z, const F *cos, int len)
{
    const int o1 = 2 * len, o2 = 4 * len, o3 = 6 * len;
    const F *wre = cos;
    // Sines come from the same cosine table read backwards from entry N/4, since sin(x) = cos(90
    // degrees - x). The table therefore needs N/4 + 1 entries.
    const F *wim = cos + o1;
    for (int k = 0; k < o1; k += 8) {
        for (int j = 0; j < 8; j++)
            sr_butterfly<F>(&z[k + j], &z[o1 + k + j], &z[o2 + k + j], &z[o3 + k + j],
                            wre[k + j], wim[-(k + j)]);
    }
}

template <typename F> inline void fft2(TXComplex<F> *out, const TXComplex<F> *in)
{
    const TXComplex<F> a = in[0], b = in[1];
    out[0] = tx_add<F>(a, b);
    out[1] = tx_sub<F>(a, b);
}

// Pairs neighbours, so the input must arrive as x0, x2, x1, x3. The four sums are taken before the
// first store, which lets out equal in.
template <typename F> inline void fft4(TXComplex<F> *out, const TXComplex<F> *in)
{
    const TXComplex<F> t1 = tx_add<F>(in[0], in[1]), t2 = tx_sub<F>(in[0], in[1]);
    const TXComplex<F> t3 = tx_add<F>(in[2], in[3]), t4 = tx_sub<F>(in[2], in[3]);
    out[0] = tx_add<F>(t1, t3);
    out[2] = tx_sub<F>(t1, t3);
    out[1] = {t2.re + t4.im, t2.im - t4.re};
    out[3] = {t2.re - t4.im, t2.im + t4.re};
}

template <typename F, int N> void fft_sr(TXComplex<F> *out, const TXComplex<F> *in)
{
    if constexpr (N == 2) {
        fft2<F>(out, in);
    } else if constexpr (N == 4) {
        fft4<F>(out, in);
    } else if constexpr (N == 8 || N == 16) {
        // Holds the two quarter-size transforms of the upper half until the butterflies store them
        // into out.
        TXComplex<F> z[N / 2];
        if constexpr (N == 8) {
            fft2<F>(z, in + 4);
            fft2<F>(z + 2, in + 6);
        } else {
            fft4<F>(z, in + 8);
            fft4<F>(z + 4, in + 12);
        }
        fft_sr<F, N / 2>(out, in);
        // The table is chosen by the base-2 logarithm of N, here 3 or 4, as __builtin_ctz does for
        // the larger sizes.
        const F *cos = TXTraits<F>::cos_tab(N == 8 ? 3 : 4);
        constexpr int q = N / 4;
        for (int k = 0; k < q; k++) {
            TXComplex<F> zk = z[k], zck = z[q + k];
            if (k == 0)
                sr_butterfly0<F>(&out[k], &out[q + k], &zk, &zck);
            else
                sr_butterfly<F>(&out[k], &out[q + k], &zk, &zck, cos[k], cos[q - k]);
            out[2 * q + k] = zk;
            out[3 * q + k] = zck;
        }
    } else {
        // Each part writes just the range of out that matches the range of in it reads, so the
        // recursion also works in place.
        fft_sr<F, N / 2>(out, in);
        fft_sr<F, N / 4>(out + N / 2, in + N / 2);
        fft_sr<F, N / 4>(out + 3 * N / 4, in + 3 * N / 4);
        fft_sr_combine<F>(out, TXTraits<F>::cos_tab(__builtin_ctz(N)), N / 8);
    }
}

// Ignores the stride, so the caller must accept contiguous output, and it expects the input
// already permuted by the map from fft_sr_init.
template <typename F, int N> void fft_sr_ns(NXTXContext *, void *out, void *in, ptrdiff_t)
{
    fft_sr<F, N>(static_cast<TXComplex<F> *>(out), static_cast<const TXComplex<F> *>(in));
}

template <typename F>
int fft_sr_init(NXTXContext *s, const KRTXCodelet *, uint64_t, const KRTXCodeletOptions *opts,
                int len, int, const void *)
{
    TXTraits<F>::init_tabs(len);
    return kr_tx_gen_ptwo_revtab(s, opts);
}

} // namespace
