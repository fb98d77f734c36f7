// Real-input FFT codelets over a half-length complex FFT, and DCT-II/III,
// DCT-I and DST-I over them.
#pragma once

#include <cerrno>
#include <cmath>

#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "libnxutil/tx_fft_template.h"

namespace {

// Factor table in exp: t[0..7] the scale factors, then cos(2 pi i / L)
// and the signed sine for i = 0..L/4 (both include i = L/4, which the
// real- and imaginary-part forms read at the middle of the spectrum).
template <typename F> using TXFactor = typename TXTraits<F>::Factor;
template <typename F> using TXWide = typename TXTraits<F>::WideFactor;

template <typename F> struct RdftTab {
    const TXFactor<F> *t;
    const F *tcos;
    const F *tsin;
};

template <typename F> RdftTab<F> rdft_tab(const NXTXContext *s)
{
    const F *t = static_cast<const F *>(s->exp);
    const int n = (s->len >> 2) + 1;
    return {reinterpret_cast<const TXFactor<F> *>(t), t + 8, t + 8 + n};
}

template <typename F>
int rdft_init(NXTXContext *s, const KRTXCodelet *, uint64_t flags, const KRTXCodeletOptions *,
              int len, int inv, const void *scale)
{
    // Two points leave no middle bin for the split pass to read.
    if (len < 4)
        return NXERROR(EINVAL);
    tx_set_scales<F>(s, scale);
    const int ret =
        kr_tx_init_subtx(s, TXTraits<F>::fft_type,
                         flags & ~(NX_TX_REAL_TO_REAL | NX_TX_REAL_TO_IMAGINARY), nullptr,
                         len >> 1, inv, scale);
    if (ret < 0)
        return ret;

    const int n = (len >> 2) + 1;
    s->exp = nx_mallocz((8 + 2 * static_cast<size_t>(n)) * sizeof(F));
    if (!s->exp)
        return NXERROR(ENOMEM);
    F *t = static_cast<F *>(s->exp);
    // The eight factors reach 2 (inverse, scale 1): in fixed point they
    // are held at half value (see TXTraits::Factor).
    using Fac = TXFactor<F>;
    static_assert(sizeof(Fac) == sizeof(F));
    Fac *fac = reinterpret_cast<Fac *>(t);
    const double m = inv ? 2.0 * s->scale_d : s->scale_d;
    fac[0] = Fac(inv ? 0.5 * m : m);
    fac[1] = Fac(inv ? 0.5 * m : m);
    fac[2] = Fac(m);
    fac[3] = Fac(-m);
    fac[4] = Fac(0.5 * m);
    fac[5] = Fac(-0.5 * m);
    fac[6] = Fac((0.5 - inv) * m);
    fac[7] = Fac(-(0.5 - inv) * m);
    // The forward sine is negated after conversion: -1 stays -(1 - 2^-31)
    // in fixed point, the mirror of +1.
    for (int i = 0; i < n; i++) {
        t[8 + i] = static_cast<F>(cos(i * 2.0 * M_PI / len));
        const F sn = static_cast<F>(sin(i * 2.0 * M_PI / len));
        t[8 + n + i] = inv ? sn : -sn;
    }
    return 0;
}

// Combines elements i and L/2 - i of the half-length spectrum.
template <typename F> inline void rdft_step(TXComplex<F> *data, const RdftTab<F> &tab, int i, int h)
{
    const TXFactor<F> *t = tab.t;
    const TXComplex<F> a = data[i], b = data[h - i];
    const F c0 = t[4] * (a.re + b.re);
    const F d0 = t[5] * (a.im - b.im);
    const F c1 = t[6] * (a.im + b.im);
    const F d1 = t[7] * (a.re - b.re);
    const F wre = c1 * tab.tcos[i] - d1 * tab.tsin[i];
    const F wim = c1 * tab.tsin[i] + d1 * tab.tcos[i];
    data[i] = {c0 + wre, wim - d0};
    data[h - i] = {c0 - wre, wim + d0};
}

template <typename F> inline void rdft_ends(TXComplex<F> *data, const RdftTab<F> &tab, int q)
{
    const TXFactor<F> *t = tab.t;
    const F r = data[0].re;
    data[0] = {r + data[0].im, r - data[0].im};
    data[0].re *= t[0];
    data[0].im *= t[1];
    data[q].re *= t[2];
    data[q].im *= t[3];
}

template <typename F> void rdft_r2c(NXTXContext *s, void *out, void *in, ptrdiff_t)
{
    TXComplex<F> *data = tx_cx<F>(out);
    const int len = s->len, h = len >> 1, q = len >> 2;
    const RdftTab<F> tab = rdft_tab<F>(s);
    s->fn[0](&s->sub[0], out, in, sizeof(TXComplex<F>));
    rdft_ends<F>(data, tab, q);
    for (int i = 1; i < q; i++)
        rdft_step<F>(data, tab, i, h);
    data[h].re = data[0].im;
    data[h].im = 0;
    data[0].im = 0;
}

template <typename F> void rdft_c2r(NXTXContext *s, void *out, void *in, ptrdiff_t)
{
    TXComplex<F> *data = tx_cx<F>(in);
    const int len = s->len, h = len >> 1, q = len >> 2;
    const RdftTab<F> tab = rdft_tab<F>(s);
    data[0].im = data[h].re;
    rdft_ends<F>(data, tab, q);
    for (int i = 1; i < q; i++)
        rdft_step<F>(data, tab, i, h);
    s->fn[0](&s->sub[0], out, in, sizeof(TXComplex<F>));
}

// Real parts of the spectrum, out[k] = scale * Re X[k] for k = 0..L/2, or
// imaginary parts, out[k - 1] = scale * Im X[k] for k = 1..L/2 - 1, for
// any even L. Bins k and L/2 - k share their inputs; their results go to
// the high end of the buffer (space already consumed) and are then moved
// down next to the low ones.
template <typename F, bool Imag> void rdft_parts(NXTXContext *s, void *out, void *in, ptrdiff_t)
{
    TXComplex<F> *data = tx_cx<F>(out);
    F *res = static_cast<F *>(out);
    const int len = s->len, h = len >> 1, q = len >> 2;
    const RdftTab<F> tab = rdft_tab<F>(s);
    const TXFactor<F> sc = tab.t[2];
    const F half = static_cast<F>(0.5);
    // Imaginary parts sit one place lower.
    constexpr int lo = Imag ? 1 : 0;
    s->fn[0](&s->sub[0], out, in, sizeof(TXComplex<F>));

    const F dc = (data[0].re + data[0].im) * sc;
    const F ny = (data[0].re - data[0].im) * sc;
    for (int k = 1; k <= q; k++) {
        const TXComplex<F> a = data[k], b = data[h - k];
        // tsin holds -sin for the forward transform.
        if constexpr (TXTraits<F>::rdft_parts_by_factors) {
            // Each factor product and the rotation round once in fixed
            // point; the scale rides on the factors.
            const TXFactor<F> *t = tab.t;
            const F t1 = t[6] * (a.im + b.im);
            const F t2 = t[7] * (a.re - b.re);
            if constexpr (Imag) {
                const F t0 = t[5] * (a.im - b.im);
                const F t3 = t1 * tab.tsin[k] + t2 * tab.tcos[k];
                res[k - 1] = t3 - t0;
                res[len - 1 - k] = t0 + t3;
            } else {
                const F t0 = t[4] * (a.re + b.re);
                const F t3 = t1 * tab.tcos[k] - t2 * tab.tsin[k];
                res[k] = t0 + t3;
                res[len - k] = t0 - t3;
            }
        } else if constexpr (Imag) {
            const F f = half * (a.im - b.im);
            const F w = half * ((a.re - b.re) * tab.tcos[k] - (a.im + b.im) * tab.tsin[k]);
            res[k - 1] = (f - w) * sc;
            res[len - 1 - k] = (-f - w) * sc;
        } else {
            const F f = half * (a.re + b.re);
            const F w = half * ((a.im + b.im) * tab.tcos[k] + (a.re - b.re) * tab.tsin[k]);
            res[k] = (f + w) * sc;
            res[len - k] = (f - w) * sc;
        }
    }
    for (int k = 1; k <= q; k++)
        if (h - k != k)
            res[h - k - lo] = res[len - k - lo];
    if constexpr (!Imag) {
        res[0] = dc;
        res[h] = ny;
    }
}

// DCT-III, DCT-I and DST-I requested inverse run on twice the length with
// half the scale.
template <typename F>
typename TXTraits<F>::Scale tx_double_inverse(NXTXContext *s, int *len, int inv,
                                              const void *scale)
{
    using Scale = typename TXTraits<F>::Scale;
    Scale rsc = *static_cast<const Scale *>(scale);
    if (inv) {
        *len *= 2;
        s->len *= 2;
        rsc *= static_cast<Scale>(0.5);
    }
    return rsc;
}

template <typename F>
int dct_init(NXTXContext *s, const KRTXCodelet *, uint64_t flags, const KRTXCodeletOptions *,
             int len, int inv, const void *scale)
{
    auto rsc = tx_double_inverse<F>(s, &len, inv, scale);
    const int ret = kr_tx_init_subtx(s, TXTraits<F>::rdft_type, flags, nullptr, len, inv, &rsc);
    if (ret < 0)
        return ret;

    const int l = s->len;
    s->exp = nx_malloc_array(static_cast<size_t>(3) * (l >> 1), sizeof(TXWide<F>));
    if (!s->exp)
        return NXERROR(ENOMEM);
    // Entries reach 2 (forward) and L / pi (inverse): fixed point keeps
    // a shift with each.
    TXWide<F> *tab = static_cast<TXWide<F> *>(s->exp);
    const double freq = M_PI / (2.0 * l);
    for (int i = 0; i < l; i++)
        tab[i] = TXWide<F>(cos(i * freq) * (inv ? 1.0 : 2.0));
    for (int i = 0; i < l / 2; i++)
        tab[l + i] = TXWide<F>(inv ? 0.5 / sin((2 * i + 1) * freq)
                                     : cos((l - 2 * i - 1) * freq));
    return 0;
}

template <typename F> void dct_ii(NXTXContext *s, void *out, void *in, ptrdiff_t)
{
    F *dst = static_cast<F *>(out);
    F *src = static_cast<F *>(in);
    const TXWide<F> *tab = static_cast<const TXWide<F> *>(s->exp);
    const int len = s->len;
    for (int i = 0; i < len / 2; i++) {
        const F a = src[i], b = src[len - 1 - i];
        const TXWide<F> c = tab[len + i];
        const F u = tx_halve<F>(a + b);
        const F v = (a - b) * c;
        src[i] = u + v;
        src[len - 1 - i] = u - v;
    }
    s->fn[0](&s->sub[0], dst, src, sizeof(TXComplex<F>));
    F next = dst[len];
    for (int i = len - 2; i > 0; i -= 2) {
        const F w = tab[len - i] * dst[i] - tab[i] * dst[i + 1];
        dst[i] = tab[len - i] * dst[i + 1] + tab[i] * dst[i];
        dst[i + 1] = next;
        next += w;
    }
    dst[0] = tab[0] * dst[0];
    dst[1] = next;
}

template <typename F> void dct_iii(NXTXContext *s, void *out, void *in, ptrdiff_t)
{
    F *dst = static_cast<F *>(out);
    F *src = static_cast<F *>(in);
    const TXWide<F> *tab = static_cast<const TXWide<F> *>(s->exp);
    const int len = s->len;
    src[len] = src[len - 1] + src[len - 1];
    for (int i = len - 2; i >= 2; i -= 2) {
        const F p = src[i], r = src[i - 1] - src[i + 1];
        src[i + 1] = tab[len - i] * p - tab[i] * r;
        src[i] = tab[len - i] * r + tab[i] * p;
    }
    s->fn[0](&s->sub[0], dst, src, sizeof(F));
    for (int i = 0; i < len / 2; i++) {
        const F a = dst[i], b = dst[len - 1 - i];
        const TXWide<F> c = tab[len + i];
        const F u = a + b, v = (a - b) * c;
        dst[i] = u + v;
        dst[len - 1 - i] = u - v;
    }
}

template <typename F>
int dct_i_dst_i_init(NXTXContext *s, const KRTXCodelet *, uint64_t flags,
                     const KRTXCodeletOptions *, int len, int inv, const void *scale)
{
    auto rsc = tx_double_inverse<F>(s, &len, inv, scale);
    const bool dct = s->type == TXTraits<F>::dct_i_type;
    const uint64_t sub_flags = flags | (dct ? NX_TX_REAL_TO_REAL : NX_TX_REAL_TO_IMAGINARY);
    const int sub_len = dct ? 2 * (len - 1) : 2 * (len + 1);
    const int ret =
        kr_tx_init_subtx(s, TXTraits<F>::rdft_type, sub_flags, nullptr, sub_len, 0, &rsc);
    if (ret < 0)
        return ret;
    s->tmp = nx_mallocz(2 * (static_cast<size_t>(s->len) + 1) * sizeof(F));
    if (!s->tmp)
        return NXERROR(ENOMEM);
    return 0;
}

template <typename F> void dct_i(NXTXContext *s, void *out, void *in, ptrdiff_t stride)
{
    F *tmp = static_cast<F *>(s->tmp);
    const F *src = static_cast<const F *>(in);
    const int m = s->len - 1;
    const ptrdiff_t st = stride / static_cast<ptrdiff_t>(sizeof(F));
    for (int i = 0; i < m; i++)
        tmp[i] = tmp[2 * m - i] = src[i * st];
    tmp[m] = src[m * st];
    s->fn[0](&s->sub[0], out, tmp, sizeof(F));
}

template <typename F> void dst_i(NXTXContext *s, void *out, void *in, ptrdiff_t stride)
{
    F *tmp = static_cast<F *>(s->tmp);
    const F *src = static_cast<const F *>(in);
    const int m = s->len + 1;
    const ptrdiff_t st = stride / static_cast<ptrdiff_t>(sizeof(F));
    tmp[0] = 0;
    for (int i = 1; i < m; i++) {
        tmp[i] = -src[(i - 1) * st];
        tmp[2 * m - i] = src[(i - 1) * st];
    }
    tmp[m] = 0;
    s->fn[0](&s->sub[0], out, tmp, sizeof(F));
}

} // namespace
