// Sample-type traits shared by the transform codelet templates. Each
// family header holds its kernels as templates over the sample type,
// inside an anonymous namespace; tx_float.cpp instantiates them for float.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "libnxutil/tx.h"
#include "libnxutil/tx_priv.h"
#include "libnxutil/tx_q31.h"
#include "libnxutil/tx_tables.h"

namespace {

template <typename F> struct TXTraits;

template <> struct TXTraits<float> {
    using Complex = NXComplexFloat;
    static constexpr int fft_type = NX_TX_FFT_FLOAT;
    static constexpr int mdct_type = NX_TX_MDCT_FLOAT;
    static constexpr int rdft_type = NX_TX_RDFT_FLOAT;
    static constexpr int dct_type = NX_TX_DCT_FLOAT;
    static constexpr int dct_i_type = NX_TX_DCT_I_FLOAT;
    static constexpr int dst_i_type = NX_TX_DST_I_FLOAT;
    static const float *cos_tab(int log2n) { return kr_tx_cos_tabs_float[log2n - 3]; }
    static const float *tab_fft5_fft3() { return kr_tx_tab_fft5_fft3_float; }
    static const float *tab_fft7() { return kr_tx_tab_fft7_float; }
    static const float *tab_fft9() { return kr_tx_tab_fft9_float; }
    static void init_tabs(int len) { kr_tx_init_tabs_float(len); }
    // Type of the value the scale pointer of the inits points to.
    using Scale = float;
    // Element of the factor tables (real DFT scale factors, DCT rotations).
    using Factor = float;
    // Element of the DCT-II/III rotation tables.
    using WideFactor = float;
    // The real- and imaginary-part RDFT forms apply the table's factors
    // to each term (double and fixed point) rather than halving first
    // and scaling last (the float form's own order).
    static constexpr bool rdft_parts_by_factors = false;
};

template <> struct TXTraits<double> {
    using Complex = NXComplexDouble;
    static constexpr int fft_type = NX_TX_FFT_DOUBLE;
    static constexpr int mdct_type = NX_TX_MDCT_DOUBLE;
    static constexpr int rdft_type = NX_TX_RDFT_DOUBLE;
    static constexpr int dct_type = NX_TX_DCT_DOUBLE;
    static constexpr int dct_i_type = NX_TX_DCT_I_DOUBLE;
    static constexpr int dst_i_type = NX_TX_DST_I_DOUBLE;
    static const double *cos_tab(int log2n) { return kr_tx_cos_tables_double[log2n - 3]; }
    static const double *tab_fft5_fft3() { return kr_tx_consts_35_double; }
    static const double *tab_fft7() { return kr_tx_consts_7_double; }
    static const double *tab_fft9() { return kr_tx_consts_9_double; }
    static void init_tabs(int len) { kr_tx_init_tabs_double(len); }
    using Scale = double;
    using Factor = double;
    using WideFactor = double;
    static constexpr bool rdft_parts_by_factors = true;
};

// Q31: the tables are the int32 ones seen through the sample type.
template <> struct TXTraits<TXQ31> {
    using Complex = TXComplexQ31;
    static constexpr int fft_type = NX_TX_FFT_INT32;
    static constexpr int mdct_type = NX_TX_MDCT_INT32;
    static constexpr int rdft_type = NX_TX_RDFT_INT32;
    static constexpr int dct_type = NX_TX_DCT_INT32;
    static constexpr int dct_i_type = NX_TX_DCT_I_INT32;
    static constexpr int dst_i_type = NX_TX_DST_I_INT32;
    static const TXQ31 *q(const int32_t *t) { return reinterpret_cast<const TXQ31 *>(t); }
    static const TXQ31 *cos_tab(int log2n) { return q(kr_tx_cos_tables_int32[log2n - 3]); }
    static const TXQ31 *tab_fft5_fft3() { return q(kr_tx_consts_35_int32); }
    static const TXQ31 *tab_fft7() { return q(kr_tx_consts_7_int32); }
    static const TXQ31 *tab_fft9() { return q(kr_tx_consts_9_int32); }
    static void init_tabs(int len) { kr_tx_init_tabs_int32(len); }
    using Scale = float;
    // Factors of 1 and more would clip in Q31: held at half value.
    using Factor = TXQ31Half;
    using WideFactor = TXQ31Wide;
    static constexpr bool rdft_parts_by_factors = true;
};

template <typename F> using TXComplex = typename TXTraits<F>::Complex;

// Output element k of a strided codelet, stride in bytes rounded down to
// whole complex elements.
template <typename F> struct TXStrided {
    char *base;
    ptrdiff_t step;
    TXStrided(void *out, ptrdiff_t stride)
        : base(static_cast<char *>(out)),
          step(stride & ~static_cast<ptrdiff_t>(sizeof(TXComplex<F>) - 1))
    {
    }
    TXComplex<F> &operator[](ptrdiff_t k) const
    {
        return *reinterpret_cast<TXComplex<F> *>(base + k * step);
    }
};

template <typename F> inline TXComplex<F> tx_add(TXComplex<F> a, TXComplex<F> b)
{
    return {a.re + b.re, a.im + b.im};
}

template <typename F> inline TXComplex<F> tx_sub(TXComplex<F> a, TXComplex<F> b)
{
    return {a.re - b.re, a.im - b.im};
}

// x plus, or minus, a sum of products. Fixed point rounds the whole sum
// once, x + R(p0 + p1 + ...) or x - R(p0 + p1 + ...), so the sign written
// here decides which way a tie rounds; floating point adds or subtracts
// the terms one by one from the left.
template <typename F, typename... P> inline F tx_add_prods(F x, P... p)
{
    if constexpr (std::is_same_v<F, TXQ31>)
        return x + F((p + ...));
    else
        return (x + ... + p);
}

template <typename F, typename... P> inline F tx_sub_prods(F x, P... p)
{
    if constexpr (std::is_same_v<F, TXQ31>)
        return x - F((p + ...));
    else
        return (x - ... - p);
}

// Half a sum of samples: fixed point shifts it right (rounding down), as
// the DCT-II pre-pass is defined, rather than multiplying by Q31 one half.
template <typename F> inline F tx_halve(F v)
{
    if constexpr (std::is_same_v<F, TXQ31>)
        return F(v.v >> 1);
    else
        return v * static_cast<F>(0.5);
}

// A folded MDCT input pair. Fixed point keeps 6 bits of headroom for the
// half-length FFT: the forward MDCT then carries a factor 1/64.
template <typename F> inline F tx_fold(F v)
{
    return v;
}

template <> inline TXQ31 tx_fold(TXQ31 v)
{
    return TXQ31(static_cast<int32_t>(static_cast<uint32_t>(v.v) + 32u) >> 6);
}

template <typename F> inline void tx_set_scales(NXTXContext *s, const void *scale)
{
    const auto v = *static_cast<const typename TXTraits<F>::Scale *>(scale);
    s->scale_f = static_cast<float>(v);
    s->scale_d = static_cast<double>(v);
}

} // namespace
