// The MPEG audio kernels written once over a numeric trait: fixed point
// (32-bit values with 23 fractional bits, products by constants as the high
// half of a 64-bit product, sums wrapping at 32 bits, 16-bit rounded output
// with error feedback) or single-precision float.
#pragma once

#include <cstddef>
#include <cstdint>

namespace {

// A constant of the kernels: its fixed form multiplies an operand shifted
// left by pre as the high half of a 64-bit product; the float form is the
// same factor.
struct MpaConst {
    int32_t fixed;
    int pre;
    float flt;
};

constexpr MpaConst mpa_const(int32_t fixed, int pre)
{
    return {fixed, pre, (float)((double)fixed * (1 << pre) / 4294967296.0)};
}

struct MpaFixed {
    using Sample = int32_t;
    using Out = int16_t;
    using Acc = uint64_t; // wraps like the two's-complement sum it stands for

    static Sample add(Sample a, Sample b) { return (int32_t)((uint32_t)a + (uint32_t)b); }
    static Sample sub(Sample a, Sample b) { return (int32_t)((uint32_t)a - (uint32_t)b); }
    static Sample shl(Sample a, int n) { return (int32_t)((uint32_t)a << n); }
    static Sample half(Sample a) { return a >> 1; }
    static Sample mulh(Sample a, int32_t b) { return (int32_t)(((int64_t)a * b) >> 32); }
    static Sample mul(Sample a, MpaConst c) { return mulh(shl(a, c.pre), c.fixed); }
    // a x c with c in units of 2^-23, through a 64-bit product.
    static Sample mul23(Sample a, int32_t c) { return (int32_t)(((int64_t)a * c) >> 23); }
    // DCT factors in units of 2^-26.
    static Sample mul26(Sample a, int32_t c, float) { return (int32_t)(((int64_t)a * c) >> 26); }
    static Sample win(Sample a, Sample w) { return mulh(a, w); }

    static Acc acc_init(int carry) { return (Acc)(int64_t)carry; }
    static Acc mac(Acc s, Sample w, Sample p) { return s + (Acc)((int64_t)w * p); }
    static Acc msub(Acc s, Sample w, Sample p) { return s - (Acc)((int64_t)w * p); }
    static Acc acc_add(Acc s, Acc t) { return s + t; }
    // The rounded, clipped sample; s keeps the remainder below it.
    static Out emit(Acc &s)
    {
        const int32_t v = (int32_t)((int64_t)s >> 24);
        s &= 0xffffff;
        return (Out)(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
    }
    static int carry_out(Acc s) { return (int)(s & 0xffffff); }

    // Element access of the IMDCT: window entry i, output slot i (32
    // apart), overlap value i (4 apart).
    using Elem = int32_t;
    static Sample win_at(const Elem *w, int i) { return w[i]; }
    static void out_at(Elem *out, int i, Sample v) { out[32 * i] = v; }
    static Sample ov_at(const Elem *ov, int i) { return ov[4 * i]; }
    static void set_ov(Elem *ov, int i, Sample v) { ov[4 * i] = v; }
};

struct MpaFloat {
    using Sample = float;
    using Out = float;
    using Acc = float;

    static Sample add(Sample a, Sample b) { return a + b; }
    static Sample sub(Sample a, Sample b) { return a - b; }
    static Sample shl(Sample a, int n) { return a * (float)(1 << n); }
    static Sample half(Sample a) { return a * 0.5f; }
    static Sample mul(Sample a, MpaConst c) { return a * c.flt; }
    static Sample mul23(Sample a, int32_t c) { return a * (float)(c / 8388608.0); }
    static Sample mul26(Sample a, int32_t, float c) { return a * c; }
    static Sample win(Sample a, Sample w) { return a * w; }

    static Acc acc_init(int carry) { return (float)carry; }
    static Acc mac(Acc s, Sample w, Sample p) { return s + w * p; }
    static Acc msub(Acc s, Sample w, Sample p) { return s - w * p; }
    static Acc acc_add(Acc s, Acc t) { return s + t; }
    static Out emit(Acc &s)
    {
        const float v = s;
        s = 0;
        return v;
    }
    static int carry_out(Acc) { return 0; }

    using Elem = float;
    static Sample win_at(const Elem *w, int i) { return w[i]; }
    static void out_at(Elem *out, int i, Sample v) { out[32 * i] = v; }
    static Sample ov_at(const Elem *ov, int i) { return ov[4 * i]; }
    static void set_ov(Elem *ov, int i, Sample v) { ov[4 * i] = v; }
};

// 1 / (2 cos((2n + 1) pi / 2N)) for N = 32, 16, 8, 4, 2 in turn, in units
// of 2^-26 and as floats.
struct MpaDctConst {
    int32_t fixed;
    float flt;
};
constexpr MpaDctConst mpa_dct_consts[31] = {
    {33594899, 0.50060299823519627f},  {33921582, 0.50547095989754365f},
    {34591083, 0.51544730992262455f},  {35637665, 0.53104259108978413f},
    {37118174, 0.55310389603444454f},  {39120104, 0.58293496820613389f},
    {41775545, 0.62250412303566482f},  {45285621, 0.67480834145500568f},
    {49964983, 0.74453627100229858f},  {56327801, 0.83934964541552681f},
    {65267950, 0.97256823786196078f},  {78479785, 1.1694399334328847f},
    {99600601, 1.4841646163141662f},   {138095346, 2.0577810099534108f},
    {228680730, 3.407608418468719f},   {683839869, 10.190008123548033f},
    {33716788, 0.50241928618815568f},  {35064288, 0.52249861493968885f},
    {38046970, 0.56694403481635769f},  {43407475, 0.64682178335999008f},
    {52892161, 0.7881546234512502f},   {71180875, 1.0606776859903471f},
    {115591468, 1.7224470982383342f},  {342332289, 5.1011486186891553f},
    {34211802, 0.50979557910415918f},  {40355572, 0.60134488693504529f},
    {60396382, 0.89997622313641557f},  {171994344, 2.5629154477415055f},
    {36319055, 0.54119610014619701f},  {87681956, 1.3065629648763764f},
    {47453133, 0.70710678118654746f},
};

// Where the factors of a stage of length N start in mpa_dct_consts.
constexpr int mpa_dct_base(int n)
{
    return n == 32 ? 0 : n == 16 ? 16 : n == 8 ? 24 : n == 4 ? 28 : 30;
}

template <typename T, int N>
void mpa_dct_halves(typename T::Sample *out, const typename T::Sample *sum,
                    const typename T::Sample *diff);

// DCT-II of length N by the even/odd split: the even outputs are the DCT
// of the sums x[n] + x[N-1-n], the odd outputs neighbour sums of the DCT
// of the scaled differences.
template <typename T, int N>
void mpa_dct(typename T::Sample *out, const typename T::Sample *in)
{
    using S = typename T::Sample;
    if constexpr (N == 1) {
        out[0] = in[0];
    } else {
        S sum[N / 2], diff[N / 2];
#pragma GCC unroll 16
        for (int n = 0; n < N / 2; n++) {
            const MpaDctConst &c = mpa_dct_consts[mpa_dct_base(N) + n];
            sum[n] = T::add(in[n], in[N - 1 - n]);
            diff[n] = T::mul26(T::sub(in[n], in[N - 1 - n]), c.fixed, c.flt);
        }
        mpa_dct_halves<T, N>(out, sum, diff);
    }
}

// The rest of a length-N step once the sums and scaled differences of its
// first split are made: vector versions make those and finish here.
template <typename T, int N>
void mpa_dct_halves(typename T::Sample *out, const typename T::Sample *sum,
                    const typename T::Sample *diff)
{
    typename T::Sample even[N / 2], odd[N / 2];
    mpa_dct<T, N / 2>(even, sum);
    mpa_dct<T, N / 2>(odd, diff);
#pragma GCC unroll 16
    for (int k = 0; k < N / 2; k++) {
        out[2 * k] = even[k];
        out[2 * k + 1] = k + 1 < N / 2 ? T::add(odd[k], odd[k + 1]) : odd[k];
    }
}

// One windowing step on the 32 new values at b (b[0..31] just written by
// the DCT), with the error feedback carried in *carry.
template <typename T>
void mpa_window(typename T::Sample *b, const typename T::Sample *w, int *carry,
                typename T::Out *out, ptrdiff_t stride)
{
    using Acc = typename T::Acc;
    for (int i = 0; i < 32; i++)
        b[512 + i] = b[i];

    Acc s = T::acc_init(*carry);
    for (int k = 0; k < 8; k++) {
        s = T::mac(s, w[64 * k], b[16 + 64 * k]);
        s = T::msub(s, w[32 + 64 * k], b[48 + 64 * k]);
    }
    out[0] = T::emit(s);

    for (int j = 1; j < 16; j++) {
        Acc t = T::acc_init(0);
        for (int k = 0; k < 8; k++) {
            const typename T::Sample p = b[16 + j + 64 * k];
            s = T::mac(s, w[j + 64 * k], p);
            t = T::msub(t, w[32 - j + 64 * k], p);
            const typename T::Sample q = b[48 - j + 64 * k];
            s = T::msub(s, w[32 + j + 64 * k], q);
            t = T::msub(t, w[64 - j + 64 * k], q);
        }
        out[j * stride] = T::emit(s);
        s = T::acc_add(s, t);
        out[(32 - j) * stride] = T::emit(s);
    }

    for (int k = 0; k < 8; k++)
        s = T::msub(s, w[48 + 64 * k], b[32 + 64 * k]);
    out[16 * stride] = T::emit(s);
    *carry = T::carry_out(s);
}

// cos(k pi / 18) / 2 and friends (see the kernel below), in units of 2^-32.
constexpr MpaConst mpa_c1 = mpa_const(2114858546, 1);
constexpr MpaConst mpa_c2 = mpa_const(2017974537, 1);
constexpr MpaConst mpa_c3 = mpa_const(1859775393, 1);
constexpr MpaConst mpa_c4n = mpa_const(-1645067915, 1);
constexpr MpaConst mpa_c5n = mpa_const(-1380375881, 1);
constexpr MpaConst mpa_c3n = mpa_const(-1859775393, 1);
constexpr MpaConst mpa_d7n = mpa_const(-1468965330, 0);
constexpr MpaConst mpa_d8n = mpa_const(-745813244, 0);
// 0.25 / cos((2m + 1) pi / 36), m = 0..4.
constexpr MpaConst mpa_h[5] = {mpa_const(1077843343, 1), mpa_const(1111619334, 1),
                               mpa_const(1184743019, 1), mpa_const(1310796734, 1),
                               mpa_const(1518500250, 1)};
// 0.5 / cos((2m + 1) pi / 36), m = 5..8, in units of 2^-23.
constexpr int32_t mpa_l[4] = {7312546, 9924569, 16205546, 48124241};

// The 36-point IMDCT of one subband's 18 values x (overwritten), windowed
// with win and overlapped: slot i goes to output slot i, overlap value i
// is read and written through the trait's accessors (a vector trait runs
// four subbands at once).
template <typename T>
void mpa_imdct36(typename T::Elem *out, typename T::Elem *ov, typename T::Sample *x,
                 const typename T::Elem *win)
{
    using S = typename T::Sample;
    for (int i = 17; i >= 1; i--)
        x[i] = T::add(x[i], x[i - 1]);
    for (int i = 17; i >= 3; i -= 2)
        x[i] = T::add(x[i], x[i - 2]);

    S t[18];
    for (int h = 0; h < 2; h++) {
        const S *y = x + h; // y[m] = x[2m + h]
        auto Y = [y](int m) { return y[2 * m]; };
        const S a = T::sub(T::add(Y(4), Y(8)), Y(2));
        const S c = T::add(Y(0), T::half(Y(6)));
        const S e = T::sub(Y(0), Y(6));
        t[6 + h] = T::sub(e, T::half(a));
        t[16 + h] = T::add(e, a);

        const S f0 = T::mul(T::add(Y(2), Y(4)), mpa_c2);
        const S f1 = T::mul(T::sub(Y(4), Y(8)), mpa_d8n);
        const S f2 = T::mul(T::add(Y(2), Y(8)), mpa_c4n);
        t[10 + h] = T::sub(T::sub(c, f0), f2);
        t[2 + h] = T::add(T::add(c, f0), f1);
        t[14 + h] = T::sub(T::add(c, f2), f1);

        t[4 + h] = T::mul(T::sub(T::add(Y(5), Y(7)), Y(1)), mpa_c3n);
        const S g2 = T::mul(T::add(Y(1), Y(5)), mpa_c1);
        const S g3 = T::mul(T::sub(Y(5), Y(7)), mpa_d7n);
        const S g0 = T::mul(Y(3), mpa_c3);
        const S g1 = T::mul(T::add(Y(1), Y(7)), mpa_c5n);
        t[h] = T::add(T::add(g2, g3), g0);
        t[12 + h] = T::sub(T::add(g2, g1), g0);
        t[8 + h] = T::sub(T::sub(g3, g1), g0);
    }

    auto slot = [&](int i, S v) {
        T::out_at(out, i, T::add(T::win(v, T::win_at(win, i)), T::ov_at(ov, i)));
    };
    auto keep = [&](int i, S u, int w) { T::set_ov(ov, i, T::win(u, T::win_at(win, w))); };
    for (int r = 0; r < 4; r++) {
        const int i = 4 * r;
        const S s0 = T::add(t[i + 2], t[i]);
        const S s2 = T::sub(t[i + 2], t[i]);
        const S s1 = T::mul(T::add(t[i + 3], t[i + 1]), mpa_h[r]);
        const S s3 = T::mul23(T::sub(t[i + 3], t[i + 1]), mpa_l[3 - r]);
        S u = T::add(s0, s1), v = T::sub(s0, s1);
        slot(9 + r, v);
        slot(8 - r, v);
        keep(9 + r, u, 29 + r);
        keep(8 - r, u, 28 - r);
        u = T::add(s2, s3);
        v = T::sub(s2, s3);
        slot(17 - r, v);
        slot(r, v);
        keep(17 - r, u, 37 - r);
        keep(r, u, 20 + r);
    }
    const S s1 = T::mul(t[17], mpa_h[4]);
    const S u = T::add(t[16], s1), v = T::sub(t[16], s1);
    slot(13, v);
    slot(4, v);
    keep(13, u, 33);
    keep(4, u, 24);
}

// The IMDCT of count long-block subbands: subband j reads spectrum[18 j..],
// writes out[j + 32 i] and overlaps at (j / 4) x 72 + (j mod 4) + 4 i.
template <typename T>
void mpa_imdct36_blocks(typename T::Sample *out, typename T::Sample *overlap,
                        typename T::Sample *spectrum, int count, int mixed_block_flag,
                        int block_type, const typename T::Sample (*windows)[40])
{
    for (int j = 0; j < count; j++) {
        const int row = ((mixed_block_flag && j < 2) ? 0 : block_type) + 4 * (j & 1);
        mpa_imdct36<T>(out + j, overlap + (j >> 2) * 72 + (j & 3), spectrum + 18 * j,
                       windows[row]);
    }
}

} // namespace
