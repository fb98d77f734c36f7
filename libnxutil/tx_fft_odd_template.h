// Odd-length FFT codelets of 3, 5, 7, 9 and 15 points: contiguous input,
// output at a byte stride, every input read before the first write.
#pragma once

#include "libnxutil/tx_template.h"

namespace {

// a - i*b and a + i*b.
template <typename F> inline TXComplex<F> tx_minus_i(TXComplex<F> a, TXComplex<F> b)
{
    // Multiplying b by -i swaps its parts and negates the new imaginary one: a = (1, 0) and b =
    // (2, 3) give (4, -2).
    return {a.re + b.im, a.im - b.re};
}

template <typename F> inline TXComplex<F> tx_plus_i(TXComplex<F> a, TXComplex<F> b)
{
    return {a.re - b.im, a.im + b.re};
}

template <typename F> inline TXComplex<F> tx_scale(TXComplex<F> a, F c)
{
    return {a.re * c, a.im * c};
}

// dst[k * step] (in elements) = DFT_3(in)[k]. Each output gathers its
// two products into one sum (rounded once in fixed point):
// X1 = x0 - (c*s.re - u*d.im, c*s.im + v*d.re), X2 with d negated.
template <typename F, typename Out>
inline void dft3(Out &&out, const TXComplex<F> *in, int step)
{
    // The 3-point and 5-point kernels share one table: this one reads slots 8 to 10, dft5 slots 0,
    // 2, 4 and 6. init_tabs must have filled it first, as nothing here checks. With c = 1/2, the
    // input 1, 1, 1 gives s = 2, d = 0 and X1 = 1 - 1 = 0, as a constant input should.
    const F *t = TXTraits<F>::tab_fft5_fft3();
    const F c = t[10], u = t[8], v = t[9];
    const TXComplex<F> x0 = in[0];
    const TXComplex<F> s = tx_add<F>(in[1], in[2]);
    const TXComplex<F> d = tx_sub<F>(in[1], in[2]);
    out(0) = tx_add<F>(x0, s);
    out(step) = {tx_sub_prods<F>(x0.re, c * s.re, -(u * d.im)),
                 tx_sub_prods<F>(x0.im, c * s.im, v * d.re)};
    out(2 * step) = {tx_sub_prods<F>(x0.re, c * s.re, u * d.im),
                     tx_sub_prods<F>(x0.im, c * s.im, -(v * d.re))};
}

// P1 = c1*a - c2*b and P2 = c1*b - c2*a are added to x0 as one rounded
// sum each; Q1 and Q2 are the sine sums, one rounding per component.
template <typename F, typename Out>
inline void dft5(Out &&out, const TXComplex<F> *in, int step)
{
    const F *t = TXTraits<F>::tab_fft5_fft3();
    const F c1 = t[0], c2 = t[2], s1 = t[4], s2 = t[6];
    const TXComplex<F> x0 = in[0];
    // Inputs n and 5 - n are paired because their cosines are equal and their sines opposite. The
    // sums p then need only cosines and the differences q only sines.
    const TXComplex<F> p1 = tx_add<F>(in[1], in[4]), q1 = tx_sub<F>(in[1], in[4]);
    const TXComplex<F> p2 = tx_add<F>(in[2], in[3]), q2 = tx_sub<F>(in[2], in[3]);
    const TXComplex<F> a1 = {tx_add_prods<F>(x0.re, c1 * p1.re, -(c2 * p2.re)),
                             tx_add_prods<F>(x0.im, c1 * p1.im, -(c2 * p2.im))};
    const TXComplex<F> a2 = {tx_add_prods<F>(x0.re, -(c2 * p1.re), c1 * p2.re),
                             tx_add_prods<F>(x0.im, -(c2 * p1.im), c1 * p2.im)};
    const TXComplex<F> b1 = {s1 * q1.re + s2 * q2.re, s1 * q1.im + s2 * q2.im};
    const TXComplex<F> b2 = {s1 * q2.re - s2 * q1.re, s1 * q2.im - s2 * q1.im};
    out(0) = {x0.re + p1.re + p2.re, x0.im + p1.im + p2.im};
    // Outputs k and 5 - k share the same a and b and differ only in the sign of the sine part, so
    // one set of products yields two outputs.
    out(step) = tx_minus_i<F>(a1, b1);
    out(4 * step) = tx_plus_i<F>(a1, b1);
    // The signs are swapped against outputs 1 and 4 because b2 is formed as s1 * q2 - s2 * q1, the
    // negative of the sine sum of output 2.
    out(2 * step) = tx_plus_i<F>(a2, b2);
    out(3 * step) = tx_minus_i<F>(a2, b2);
}

// Folds the seven inputs into pairs n and 7 - n, then computes outputs k and 7 - k together from
// one cosine sum a and one sine sum b. C2 and C3 are subtracted where they apply to p, so the
// table has to hold them as magnitudes.
template <typename F, typename Out>
inline void dft7(Out &&out, const TXComplex<F> *in, int step)
{
    const F *t = TXTraits<F>::tab_fft7();
    const F C1 = t[0], S1 = t[1], C2 = t[2], S2 = t[3], C3 = t[4], S3 = t[5];
    const TXComplex<F> x0 = in[0];
    const TXComplex<F> p1 = tx_add<F>(in[1], in[6]), q1 = tx_sub<F>(in[1], in[6]);
    const TXComplex<F> p2 = tx_add<F>(in[2], in[5]), q2 = tx_sub<F>(in[2], in[5]);
    const TXComplex<F> p3 = tx_add<F>(in[3], in[4]), q3 = tx_sub<F>(in[3], in[4]);
    TXComplex<F> a[3], b[3];
    // x0 plus each cosine sum, the sum rounded once in fixed point.
    a[0] = {tx_add_prods<F>(x0.re, C1 * p1.re, -(C2 * p2.re), -(C3 * p3.re)),
            tx_add_prods<F>(x0.im, C1 * p1.im, -(C2 * p2.im), -(C3 * p3.im))};
    a[1] = {tx_add_prods<F>(x0.re, -(C2 * p1.re), -(C3 * p2.re), C1 * p3.re),
            tx_add_prods<F>(x0.im, -(C2 * p1.im), -(C3 * p2.im), C1 * p3.im)};
    a[2] = {tx_add_prods<F>(x0.re, -(C3 * p1.re), C1 * p2.re, -(C2 * p3.re)),
            tx_add_prods<F>(x0.im, -(C3 * p1.im), C1 * p2.im, -(C2 * p3.im))};
    // The constant for output k and pair n has index k * n modulo 7, folded into 1 to 3; folding
    // flips the sign of the sine but not of the cosine. For k = 2 and n = 2 the index is 4 = 7 -
    // 3, which gives -S3 * q2 in b[1].
    b[0] = {S1 * q1.re + S2 * q2.re + S3 * q3.re, S1 * q1.im + S2 * q2.im + S3 * q3.im};
    b[1] = {S2 * q1.re - S3 * q2.re - S1 * q3.re, S2 * q1.im - S3 * q2.im - S1 * q3.im};
    b[2] = {S3 * q1.re - S1 * q2.re + S2 * q3.re, S3 * q1.im - S1 * q2.im + S2 * q3.im};
    out(0) = {x0.re + p1.re + p2.re + p3.re, x0.im + p1.im + p2.im + p3.im};
    for (int k = 1; k <= 3; k++) {
        out(k * step) = tx_minus_i<F>(a[k - 1], b[k - 1]);
        out((7 - k) * step) = tx_plus_i<F>(a[k - 1], b[k - 1]);
    }
}

// Treats outputs 0, 3 and 6 apart from the rest. Those depend on the inputs only through x0 +
// p[3], A and B, a 3-point transform in effect, while the other six use m, w and the sums G and E.
template <typename F, typename Out>
inline void dft9(Out &&out, const TXComplex<F> *in, int step)
{
    const F *t = TXTraits<F>::tab_fft9();
    const F half = t[0], s3 = t[1], c2 = t[2], s2 = t[3], s4 = t[4], c4 = t[5], nc8 = t[6],
            ns8 = t[7];
    const TXComplex<F> x0 = in[0];
    TXComplex<F> p[5], q[5];
    for (int n = 1; n <= 4; n++) {
        p[n] = tx_add<F>(in[n], in[9 - n]);
        q[n] = tx_sub<F>(in[n], in[9 - n]);
    }
    // Gathers the pairs whose index is not a multiple of 3. In B, q[2] is subtracted because its
    // sine for output 3 is that of 240 degrees, while pairs 1 and 4 both give that of 120 degrees.
    const TXComplex<F> A = {p[1].re + p[2].re + p[4].re, p[1].im + p[2].im + p[4].im};
    const TXComplex<F> B = {q[1].re - q[2].re + q[4].re, q[1].im - q[2].im + q[4].im};
    const TXComplex<F> x0p3 = tx_add<F>(x0, p[3]);
    // half is added, so its sign must come from the table. Nine inputs of 1 give x0p3 = 3 and A =
    // 6, and output 3 vanishes only if half is -1/2.
    const TXComplex<F> tt = {tx_add_prods<F>(x0p3.re, half * A.re),
                             tx_add_prods<F>(x0p3.im, half * A.im)};
    const TXComplex<F> u = tx_scale<F>(B, s3);
    const TXComplex<F> m = {tx_add_prods<F>(x0.re, half * p[3].re),
                            tx_add_prods<F>(x0.im, half * p[3].im)};
    const TXComplex<F> w = tx_scale<F>(q[3], s3);

    // The cosines of 40, 80 and 160 degrees sum to zero, so taking differences against p[4]
    // removes one of three products per sum. The sine of 80 degrees equals the sines of 40 and 160
    // added, which is why e24 is a sum and e14 a difference.
    const TXComplex<F> d14 = tx_sub<F>(p[1], p[4]), d24 = tx_sub<F>(p[2], p[4]);
    const TXComplex<F> e14 = tx_sub<F>(q[1], q[4]), e24 = tx_add<F>(q[2], q[4]);
    TXComplex<F> G[3], E[3];
    G[0] = {c2 * d14.re + c4 * d24.re, c2 * d14.im + c4 * d24.im};
    G[1] = {c4 * d14.re - nc8 * d24.re, c4 * d14.im - nc8 * d24.im};
    // The cosine sums for outputs 1, 2 and 4 also add up to zero, so the third follows from the
    // other two without a multiplication.
    G[2] = {-(G[0].re + G[1].re), -(G[0].im + G[1].im)};
    const TXComplex<F> H1 = {s2 * e14.re + s4 * e24.re, s2 * e14.im + s4 * e24.im};
    const TXComplex<F> H2 = {s4 * e14.re - ns8 * e24.re, s4 * e14.im - ns8 * e24.im};
    E[0] = tx_add<F>(H1, w);
    E[1] = tx_sub<F>(H2, w);
    E[2] = tx_add<F>(tx_sub<F>(H2, H1), w);

    out(0) = tx_add<F>(x0p3, A);
    out(3 * step) = tx_minus_i<F>(tt, u);
    out(6 * step) = tx_plus_i<F>(tt, u);
    // Matches the order of G and E. With the mirrored outputs 8, 7 and 5 these complete the nine.
    const int ks[3] = {1, 2, 4};
    for (int j = 0; j < 3; j++) {
        const TXComplex<F> a = tx_add<F>(m, G[j]);
        out(ks[j] * step) = tx_minus_i<F>(a, E[j]);
        out((9 - ks[j]) * step) = tx_plus_i<F>(a, E[j]);
    }
}

// 15 points as 3 x 5 without twiddles; input in the prime-factor order
// (position 3b + a holds x[(3b + 5a) mod 15] for a forward transform).
template <typename F, typename Out>
inline void dft15(Out &&out, const TXComplex<F> *in, int step)
{
    TXComplex<F> y[15];  // y[5 * k1 + b] = DFT_3(in[3b..3b+2])[k1]
    for (int b = 0; b < 5; b++)
        dft3<F>([&](int i) -> TXComplex<F> & { return y[5 * i + b]; }, in + 3 * b, 1);
    for (int k1 = 0; k1 < 3; k1++) {
        TXComplex<F> z[5];
        dft5<F>([&](int i) -> TXComplex<F> & { return z[i]; }, y + 5 * k1, 1);
        for (int k2 = 0; k2 < 5; k2++) {
            // Output k with k mod 3 = k1 and k mod 5 = k2.
            const int k = (10 * k1 + 6 * k2) % 15;
            // 10 is 1 modulo 3 and 0 modulo 5, and 6 is the reverse, so the sum meets both
            // remainders. For k1 = 2 and k2 = 3 it is 38 % 15 = 8, and 8 leaves 2 and 3.
            out(k * step) = z[k2];
        }
    }
}

// The last branch takes whatever N is not named above it, so a new length needs its own branch
// before the 15-point one.
template <typename F, int N, typename Out>
inline void dft_odd(Out &&out, const TXComplex<F> *in, int step)
{
    if constexpr (N == 3)
        dft3<F>(out, in, step);
    else if constexpr (N == 5)
        dft5<F>(out, in, step);
    else if constexpr (N == 7)
        dft7<F>(out, in, step);
    else if constexpr (N == 9)
        dft9<F>(out, in, step);
    else
        dft15<F>(out, in, step);
}

template <typename F, int N> void fft_odd(NXTXContext *, void *out, void *in, ptrdiff_t stride)
{
    const TXStrided<F> dst(out, stride);
    // The local copy lets out and in be the same buffer, whatever the stride. The stride is in
    // bytes and is handled by dst, so the kernel itself runs with step 1.
    TXComplex<F> src[N];
    const TXComplex<F> *x = static_cast<const TXComplex<F> *>(in);
    for (int i = 0; i < N; i++)
        src[i] = x[i];
    dft_odd<F, N>([&](int k) -> TXComplex<F> & { return dst[k]; }, src, 1);
}

template <typename F>
int fft_factor_init(NXTXContext *s, const KRTXCodelet *, uint64_t flags,
                    const KRTXCodeletOptions *opts, int len, int, const void *)
{
    TXTraits<F>::init_tabs(len);
    // Length 15 gets its map whatever the flags say, since dft15 cannot read natural order. The
    // other lengths build one only when the caller promises permuted input.
    if (len == 15)
        return kr_tx_gen_pfa_input_map(s, opts, 3, 5);
    if (flags & KR_TX_PRESHUF)
        return kr_tx_gen_default_map(s, opts);
    return 0;
}

} // namespace
