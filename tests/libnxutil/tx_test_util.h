// Shared pieces of the transform tests: a long-double reference DFT,
// error measures, seeded input and a context holder.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "libnxutil/cpu.h"
#include "libnxutil/tx.h"

using LDComplex = std::complex<long double>;

// Unscaled DFT with e^(sign * 2 pi i nk / N), in long double: radix 2 for
// powers of two, the direct sum otherwise.
inline std::vector<LDComplex> tx_reference_dft(const std::vector<LDComplex> &x, int sign)
{
    const size_t n = x.size();
    const long double pi = 3.141592653589793238462643383279502884L;
    std::vector<LDComplex> w(n);
    for (size_t m = 0; m < n; m++)
        w[m] = std::polar(1.0L, sign * 2 * pi * static_cast<long double>(m) / n);
    if (n & (n - 1)) {
        std::vector<LDComplex> out(n);
        for (size_t k = 0; k < n; k++) {
            LDComplex acc = 0;
            for (size_t j = 0; j < n; j++)
                acc += x[j] * w[(j * k) % n];
            out[k] = acc;
        }
        return out;
    }
    std::vector<LDComplex> a(n);
    for (size_t i = 0, j = 0; i < n; i++) {
        a[j] = x[i];
        size_t bit = n >> 1;
        for (; bit && (j & bit); bit >>= 1)
            j ^= bit;
        j |= bit;
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const size_t step = n / len;
        for (size_t i = 0; i < n; i += len) {
            for (size_t k = 0; k < len / 2; k++) {
                const LDComplex t = a[i + k + len / 2] * w[k * step];
                a[i + k + len / 2] = a[i + k] - t;
                a[i + k] += t;
            }
        }
    }
    return a;
}

// Relative RMS difference of got against ref.
template <typename T, typename R> double tx_rel_rms(const T &got, const R &ref)
{
    long double err = 0, energy = 0;
    for (size_t i = 0; i < ref.size(); i++) {
        err += std::norm(static_cast<LDComplex>(got[i]) - static_cast<LDComplex>(ref[i]));
        energy += std::norm(static_cast<LDComplex>(ref[i]));
    }
    return energy > 0 ? static_cast<double>(std::sqrt(err / energy)) : static_cast<double>(err);
}

inline std::vector<float> tx_random_floats(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (auto &x : v)
        x = dist(rng);
    return v;
}

// Owns a transform context.
struct TXHolder {
    NXTXContext *ctx = nullptr;
    NXTXFunction fn = nullptr;
    int init(NXTXType type, int inv, int len, const void *scale = nullptr, uint64_t flags = 0)
    {
        return nx_tx_init(&ctx, &fn, type, inv, len, scale, flags);
    }
    ~TXHolder() { nx_tx_uninit(&ctx); }
};

// Runs a test body with no SIMD codelet eligible, so that the portable
// rows decide the outcome whatever the machine.
struct TXPortableOnly {
    TXPortableOnly() { nx_force_cpu_flags(0); }
    ~TXPortableOnly() { nx_force_cpu_flags(-1); }
};
