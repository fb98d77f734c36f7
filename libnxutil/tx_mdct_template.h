// MDCT codelets: forward and inverse over a half-length FFT, prime-factor
// forms that split the half length into an odd factor times M, the full
// mirrored inverse, and naive forms that evaluate the defining sums.
#pragma once

#include <cerrno>
#include <cmath>
#include <cstring>

#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "libnxutil/tx_fft_odd_template.h"
#include "libnxutil/tx_fft_template.h"

namespace {

// Pre- and post-rotation twiddles, each carrying sqrt(|scale|); a negative
// scale adds a quarter turn to both. With a pre-permutation the first
// half holds them in that order and the second half in natural order.
template <typename F> int mdct_gen_exp(NXTXContext *s, const int32_t *pre_tab)
{
    const int h = s->len >> 1;
    const double scale = s->scale_d;
    const double theta = (scale < 0 ? h : 0) + 1.0 / 8.0;
    const int count = pre_tab ? 2 * h : h;
    s->exp = nx_malloc_array(count, sizeof(TXComplex<F>));
    if (!s->exp)
        return NXERROR(ENOMEM);
    TXComplex<F> *exp = tx_cx<F>(s->exp);
    TXComplex<F> *dst = pre_tab ? exp + h : exp;
    const double mag = sqrt(fabs(scale));
    for (int i = 0; i < h; i++) {
        const double alpha = M_PI_2 * (i + theta) / h;
        dst[i] = {static_cast<F>(cos(alpha) * mag), static_cast<F>(sin(alpha) * mag)};
    }
    if (pre_tab)
        for (int i = 0; i < h; i++)
            exp[i] = exp[h + pre_tab[i]];
    return 0;
}

// The fast forms pair work elements N/4 + i and N/4 - 1 - i, which covers
// the half-length work array only when 4 divides the length; other
// lengths are left to the naive forms.
inline bool mdct_fast_len_ok(int len)
{
    return len > 0 && !(len & 3);
}

template <typename F>
int mdct_init(NXTXContext *s, const KRTXCodelet *, uint64_t flags, const KRTXCodeletOptions *,
              int len, int inv, const void *scale)
{
    if (!mdct_fast_len_ok(len))
        return NXERROR(EINVAL);
    tx_set_scales<F>(s, scale);
    const KRTXCodeletOptions sub_opts = {inv ? KR_TX_MAP_GATHER : KR_TX_MAP_SCATTER};
    const int h = len >> 1;
    uint64_t sub_flags = (flags & ~KR_TX_OUT_OF_PLACE) | NX_TX_INPLACE | KR_TX_PRESHUF;
    int ret = kr_tx_init_subtx(s, TXTraits<F>::fft_type, sub_flags, &sub_opts, h, inv, scale);
    if (ret < 0) {
        sub_flags &= ~KR_TX_PRESHUF;
        ret = kr_tx_init_subtx(s, TXTraits<F>::fft_type, sub_flags, &sub_opts, h, inv, scale);
        if (ret < 0)
            return ret;
    }

    s->map = static_cast<int32_t *>(nx_malloc_array(h, sizeof(int32_t)));
    if (!s->map)
        return NXERROR(ENOMEM);
    if (s->sub[0].flags & KR_TX_PRESHUF) {
        for (int i = 0; i < h; i++)
            s->map[i] = s->sub[0].map[i];
    } else {
        for (int i = 0; i < h; i++)
            s->map[i] = i;
    }

    ret = mdct_gen_exp<F>(s, inv ? s->map : nullptr);
    if (ret)
        return ret;
    if (inv)
        for (int i = 0; i < h; i++)
            s->map[i] *= 2;

    // The forward form works in its output buffer; with coefficients
    // spread out by a stride it needs a work area of its own.
    if (!inv) {
        s->tmp = nx_malloc_array(h, sizeof(TXComplex<F>));
        if (!s->tmp)
            return NXERROR(ENOMEM);
    }
    return 0;
}

// Folds the 2N inputs around work element k (as in the plain forward
// MDCT) and applies the pre-rotation twiddle.
template <typename F>
inline TXComplex<F> mdct_fwd_fold(const F *src, int k, int h, TXComplex<F> e)
{
    const int t = 3 * h;
    F re, im;
    if (k < h) {
        re = src[h - 1 - k] - src[h + k];
        im = -src[t + k] - src[t - 1 - k];
    } else {
        re = -src[h + k] - src[5 * h - 1 - k];
        im = src[k - h] - src[t - 1 - k];
    }
    re = tx_fold<F>(re);
    im = tx_fold<F>(im);
    return {re * e.im + im * e.re, re * e.re - im * e.im};
}

template <typename F>
inline void mdct_fwd_post(F *dst, ptrdiff_t s, TXComplex<F> a, TXComplex<F> b, int i0, int i1,
                          TXComplex<F> e0, TXComplex<F> e1)
{
    dst[(2 * i1 + 1) * s] = a.re * e0.im - a.im * e0.re;
    dst[2 * i0 * s] = a.re * e0.re + a.im * e0.im;
    dst[(2 * i0 + 1) * s] = b.re * e1.im - b.im * e1.re;
    dst[2 * i1 * s] = b.re * e1.re + b.im * e1.im;
}

template <typename F> void mdct_fwd(NXTXContext *s, void *out, void *in, ptrdiff_t stride)
{
    F *dst = static_cast<F *>(out);
    const F *src = static_cast<const F *>(in);
    const TXComplex<F> *exp = tx_cx<F>(s->exp);
    const int len = s->len, h = len >> 1, q = len >> 2;
    const ptrdiff_t st = stride / static_cast<ptrdiff_t>(sizeof(F));
    TXComplex<F> *z = st == 1 ? tx_cx<F>(out) : tx_cx<F>(s->tmp);

    for (int i = 0; i < h; i++)
        z[s->map[i]] = mdct_fwd_fold<F>(src, 2 * i, h, exp[i]);

    s->fn[0](&s->sub[0], z, z, sizeof(TXComplex<F>));

    for (int i = 0; i < q; i++) {
        const int i0 = q + i, i1 = q - 1 - i;
        const TXComplex<F> a = z[i0], b = z[i1];
        mdct_fwd_post<F>(dst, st, a, b, i0, i1, exp[i0], exp[i1]);
    }
}

template <typename F>
inline void mdct_inv_post(TXComplex<F> *z, const TXComplex<F> *e, TXComplex<F> a, TXComplex<F> b,
                          int i0, int i1)
{
    z[i1].re = b.im * e[i1].im - b.re * e[i1].re;
    z[i0].im = b.im * e[i1].re + b.re * e[i1].im;
    z[i0].re = a.im * e[i0].im - a.re * e[i0].re;
    z[i1].im = a.im * e[i0].re + a.re * e[i0].im;
}

template <typename F> void mdct_inv(NXTXContext *s, void *out, void *in, ptrdiff_t stride)
{
    TXComplex<F> *z = tx_cx<F>(out);
    const F *src = static_cast<const F *>(in);
    const TXComplex<F> *exp = tx_cx<F>(s->exp);
    const int len = s->len, h = len >> 1, q = len >> 2;
    const ptrdiff_t st = stride / static_cast<ptrdiff_t>(sizeof(F));

    for (int i = 0; i < h; i++) {
        const int k = s->map[i];
        const F a = src[k * st], b = src[(len - 1 - k) * st];
        const TXComplex<F> e = exp[i];
        z[i] = {b * e.re - a * e.im, b * e.im + a * e.re};
    }

    s->fn[0](&s->sub[0], z, z, sizeof(TXComplex<F>));

    const TXComplex<F> *e = exp + h;
    for (int i = 0; i < q; i++) {
        const int i0 = q + i, i1 = q - 1 - i;
        const TXComplex<F> a = z[i0], b = z[i1];
        mdct_inv_post<F>(z, e, a, b, i0, i1);
    }
}

template <typename F>
int mdct_inv_full_init(NXTXContext *s, const KRTXCodelet *, uint64_t flags,
                       const KRTXCodeletOptions *, int len, int, const void *scale)
{
    tx_set_scales<F>(s, scale);
    const int ret = kr_tx_init_subtx(s, TXTraits<F>::mdct_type, flags & ~NX_TX_IMDCT_FULL,
                                     nullptr, len, 1, scale);
    if (ret < 0)
        return ret;
    // The half inverse writes the middle of the output; where that middle
    // is not aligned as the caller's buffer is, the SIMD kernels under it
    // get an aligned scratch instead.
    if ((static_cast<size_t>(len >> 1) * sizeof(F)) % 64) {
        s->tmp = nx_malloc_array(len, sizeof(F));
        if (!s->tmp)
            return NXERROR(ENOMEM);
    }
    return 0;
}

// The stride spaces the input coefficients only: the output is always
// 2N contiguous samples.
template <typename F> void mdct_inv_full(NXTXContext *s, void *out, void *in, ptrdiff_t stride)
{
    F *dst = static_cast<F *>(out);
    const int len = s->len, h = len >> 1;
    if (s->tmp) {
        s->fn[0](&s->sub[0], s->tmp, in, stride);
        memcpy(dst + h, s->tmp, static_cast<size_t>(len) * sizeof(F));
    } else {
        s->fn[0](&s->sub[0], dst + h, in, stride);
    }
    for (int i = 0; i < h; i++) {
        dst[i] = -dst[len - 1 - i];
        dst[2 * len - 1 - i] = dst[len + i];
    }
}

template <typename F, int P>
int mdct_pfa_init(NXTXContext *s, const KRTXCodelet *, uint64_t flags,
                  const KRTXCodeletOptions *opts, int len, int inv, const void *scale)
{
    if (!mdct_fast_len_ok(len))
        return NXERROR(EINVAL);
    const int h = len >> 1;
    const int m = h / P;
    tx_set_scales<F>(s, scale);
    const KRTXCodeletOptions sub_opts = {KR_TX_MAP_SCATTER};
    const uint64_t sub_flags = (flags & ~KR_TX_OUT_OF_PLACE) | NX_TX_INPLACE | KR_TX_PRESHUF;
    int ret = kr_tx_init_subtx(s, TXTraits<F>::fft_type, sub_flags, &sub_opts, m, inv, scale);
    if (ret < 0)
        return ret;

    ret = kr_tx_gen_compound_mapping(s, opts, inv, P, m);
    if (ret)
        return ret;

    if constexpr (P == 15) {
        for (int b = 0; b < h; b += 15) {
            int32_t c[15];
            for (int i = 0; i < 15; i++)
                c[i] = s->map[b + i];
            for (int a = 0; a < 5; a++)
                for (int j = 0; j < 3; j++)
                    s->map[b + 3 * a + j] = c[(3 * a + 5 * j) % 15];
        }
    }

    ret = mdct_gen_exp<F>(s, inv ? s->map : nullptr);
    if (ret)
        return ret;
    for (int i = 0; i < h; i++)
        s->map[i] *= 2;

    s->tmp = nx_malloc_array(h, sizeof(TXComplex<F>));
    if (!s->tmp)
        return NXERROR(ENOMEM);
    TXTraits<F>::init_tabs(P);
    return 0;
}

// Both directions: per block of P inputs a P-point DFT written into the
// columns of tmp, the M-point FFTs over the rows, then the post-rotation.
template <typename F, int P, bool Inv>
void mdct_pfa(NXTXContext *s, void *out, void *in, ptrdiff_t stride)
{
    const F *src = static_cast<const F *>(in);
    const TXComplex<F> *exp = tx_cx<F>(s->exp);
    TXComplex<F> *tmp = tx_cx<F>(s->tmp);
    const int m = s->sub[0].len, h = P * m, q = s->len >> 2;
    const int32_t *in_map = s->map;
    const int32_t *out_map = s->map + h;
    const int32_t *sub_map = s->sub[0].map;
    const ptrdiff_t st = stride / static_cast<ptrdiff_t>(sizeof(F));

    for (int i = 0; i < m; i++) {
        TXComplex<F> u[P];
        for (int j = 0; j < P; j++) {
            const int k = in_map[i * P + j];
            if constexpr (Inv) {
                const F vre = src[(2 * h - 1 - k) * st], vim = src[k * st];
                const TXComplex<F> e = exp[i * P + j];
                u[j] = {vre * e.re - vim * e.im, vre * e.im + vim * e.re};
            } else {
                u[j] = mdct_fwd_fold<F>(src, k, h, exp[k >> 1]);
            }
        }
        TXComplex<F> *col = tmp + sub_map[i];
        dft_odd<F, P>([&](int r) -> TXComplex<F> & { return col[r * m]; }, u, 1);
    }

    for (int r = 0; r < P; r++)
        s->fn[0](&s->sub[0], tmp + r * m, tmp + r * m, sizeof(TXComplex<F>));

    for (int i = 0; i < q; i++) {
        const int i0 = q + i, i1 = q - 1 - i;
        const TXComplex<F> a = tmp[out_map[i0]], b = tmp[out_map[i1]];
        if constexpr (Inv) {
            mdct_inv_post<F>(tx_cx<F>(out), exp + h, a, b, i0, i1);
        } else {
            mdct_fwd_post<F>(static_cast<F *>(out), st, a, b, i0, i1, exp[i0], exp[i1]);
        }
    }
}

template <typename F>
int mdct_naive_init(NXTXContext *s, const KRTXCodelet *, uint64_t, const KRTXCodeletOptions *,
                    int, int, const void *scale)
{
    tx_set_scales<F>(s, scale);
    return 0;
}

// cos(a * pi / (4N)) with the integer a reduced modulo its period 8N, so
// long transforms keep their accuracy.
inline double mdct_naive_cos(int64_t a, int len)
{
    const int64_t period = 8 * static_cast<int64_t>(len);
    return cos(static_cast<double>(a % period) * (M_PI / (4.0 * len)));
}

template <typename F> void mdct_naive_fwd(NXTXContext *s, void *out, void *in, ptrdiff_t stride)
{
    F *dst = static_cast<F *>(out);
    const F *src = static_cast<const F *>(in);
    const int len = s->len;
    const ptrdiff_t st = stride / static_cast<ptrdiff_t>(sizeof(F));
    for (int k = 0; k < len; k++) {
        double sum = 0.0;
        for (int n = 0; n < 2 * len; n++) {
            const int64_t a = static_cast<int64_t>(2 * n + 1 + len) * (2 * k + 1);
            sum += static_cast<double>(src[n]) * mdct_naive_cos(a, len);
        }
        dst[k * st] = static_cast<F>(sum * s->scale_d);
    }
}

template <typename F> void mdct_naive_inv(NXTXContext *s, void *out, void *in, ptrdiff_t stride)
{
    F *dst = static_cast<F *>(out);
    const F *src = static_cast<const F *>(in);
    const int len = s->len, h = len >> 1;
    const ptrdiff_t st = stride / static_cast<ptrdiff_t>(sizeof(F));
    for (int i = 0; i < h; i++) {
        double d = 0.0, u = 0.0;
        for (int k = 0; k < len; k++) {
            const double x = src[k * st];
            d += x * mdct_naive_cos(static_cast<int64_t>(2 * k + 1) * (2 * len - 2 * i - 1), len);
            u += x * mdct_naive_cos(static_cast<int64_t>(2 * k + 1) * (3 * len + 2 * i + 1), len);
        }
        dst[i] = static_cast<F>(d * s->scale_d);
        dst[i + h] = static_cast<F>(-u * s->scale_d);
    }
}

} // namespace
