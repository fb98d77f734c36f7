// Q31 sample type of the fixed-point transform codelets, so that the
// transform templates written for float run on 32-bit fixed point:
// sums and differences wrap modulo 2^32; a product of two samples is a
// 64-bit value (TXQ31Prod) that adds and subtracts as such, and becomes a
// sample again with one rounding, (v + 2^30) >> 31, when it is stored. A
// sum of products therefore rounds once, as the fixed-point transforms
// are defined. A sample and a product never meet in one sum: the sum of
// products is rounded first (tx_add_prods in tx_template.h), so mixing
// them without that step does not compile.
#pragma once

#include <cmath>
#include <cstdint>

#include "libnxutil/tx_tables.h"

namespace {

struct TXQ31Prod {
    uint64_t v;  // two's complement, wrapping like the 64-bit sums it models
    friend TXQ31Prod operator+(TXQ31Prod a, TXQ31Prod b) { return {a.v + b.v}; }
    friend TXQ31Prod operator-(TXQ31Prod a, TXQ31Prod b) { return {a.v - b.v}; }
    friend TXQ31Prod operator-(TXQ31Prod a) { return {0 - a.v}; }
};

struct TXQ31 {
    int32_t v;

    TXQ31() = default;
    // Raw Q31 value (0 is the only literal the templates use).
    constexpr TXQ31(int32_t raw) : v(raw) {}
    // Q31 conversion of a real value (twiddle and table builders).
    explicit TXQ31(double x) : v(kr_tx_q31(x)) {}
    TXQ31(TXQ31Prod p)
        : v(static_cast<int32_t>(static_cast<uint32_t>(
              static_cast<uint64_t>(static_cast<int64_t>(p.v + (1ULL << 30)) >> 31))))
    {
    }
    // Real value, for the naive forms that sum in double.
    operator double() const { return v * (1.0 / 2147483648.0); }

    static TXQ31 wrap(uint32_t u) { return TXQ31(static_cast<int32_t>(u)); }
    friend TXQ31 operator+(TXQ31 a, TXQ31 b)
    {
        return wrap(static_cast<uint32_t>(a.v) + static_cast<uint32_t>(b.v));
    }
    friend TXQ31 operator-(TXQ31 a, TXQ31 b)
    {
        return wrap(static_cast<uint32_t>(a.v) - static_cast<uint32_t>(b.v));
    }
    friend TXQ31 operator-(TXQ31 a) { return wrap(0u - static_cast<uint32_t>(a.v)); }
    friend TXQ31Prod operator*(TXQ31 a, TXQ31 b)
    {
        return {static_cast<uint64_t>(static_cast<int64_t>(a.v) * b.v)};
    }
    TXQ31 &operator+=(TXQ31 b) { return *this = *this + b; }
    TXQ31 &operator-=(TXQ31 b) { return *this = *this - b; }
    TXQ31 &operator*=(TXQ31 b) { return *this = *this * b; }
    // Each product would be rounded on its own here.
    friend TXQ31 operator+(TXQ31, TXQ31Prod) = delete;
    friend TXQ31 operator+(TXQ31Prod, TXQ31) = delete;
    friend TXQ31 operator-(TXQ31, TXQ31Prod) = delete;
    friend TXQ31 operator-(TXQ31Prod, TXQ31) = delete;
    friend TXQ31Prod operator*(TXQ31, TXQ31Prod) = delete;
    friend TXQ31Prod operator*(TXQ31Prod, TXQ31) = delete;
};

// A factor in [-2, 2) held at half value; its product carries one more
// shift, (a * f + 2^29) >> 30, so factors of 1 or 2 need not clip.
struct TXQ31Half {
    int32_t v;

    TXQ31Half() = default;
    explicit TXQ31Half(double x) : v(kr_tx_q31(0.5 * x)) {}
    friend TXQ31Prod operator*(TXQ31 a, TXQ31Half f)
    {
        return {static_cast<uint64_t>(static_cast<int64_t>(a.v) * f.v) << 1};
    }
    friend TXQ31Prod operator*(TXQ31Half f, TXQ31 a) { return a * f; }
};

inline TXQ31 &operator*=(TXQ31 &a, TXQ31Half f)
{
    return a = a * f;
}

// A factor of any magnitude as a Q31 mantissa and a left shift: the DCT
// rotations reach L / pi. Its product stays exact to one rounding as
// long as the true product fits a sample (which the DCT guarantees).
struct TXQ31Wide {
    int32_t mant;
    int32_t shift;

    TXQ31Wide() = default;
    explicit TXQ31Wide(double x) : mant(0), shift(0)
    {
        while (std::fabs(x) >= 1.0 && shift < 30) {
            x *= 0.5;
            shift++;
        }
        mant = kr_tx_q31(x);
    }
    friend TXQ31Prod operator*(TXQ31 a, TXQ31Wide f)
    {
        return {static_cast<uint64_t>(static_cast<int64_t>(a.v) * f.mant) << f.shift};
    }
    friend TXQ31Prod operator*(TXQ31Wide f, TXQ31 a) { return a * f; }
};

struct TXComplexQ31 {
    TXQ31 re, im;
};

static_assert(sizeof(TXComplexQ31) == sizeof(NXComplexInt32));

} // namespace
