// Portable kernels for conversion, clamping and scaling, as templates over
// the element types and the component pattern. Internal to the table files.
#pragma once

#include <cstdint>
#include <type_traits>

#include "libpxscale/ops_backend/kernels_move.h"

namespace {

// Float to integer with a defined result for every input: NaN gives 0 and
// values outside the range that the truncation can represent are clamped
// to it first. In range the value is truncated toward zero, and for u8 and
// u16 the low bits of the signed result are kept.
template <typename To>
To float_to_int(float v)
{
    if constexpr (std::is_same_v<To, uint32_t>) {
        // Largest float below 2^32.
        v = v > 0.0f ? v : 0.0f;  // also maps NaN to 0
        v = v < 4294967040.0f ? v : 4294967040.0f;
        return uint32_t(v);
    } else {
        // Largest float below 2^31.
        v = v == v ? v : 0.0f;
        v = v < 2147483520.0f ? v : 2147483520.0f;
        v = v > -2147483648.0f ? v : -2147483648.0f;
        return To(uint32_t(int32_t(v)));
    }
}

template <typename From, typename To, bool Expand>
To convert_value(From v)
{
    if constexpr (std::is_same_v<To, float>)
        return float(v);
    else if constexpr (std::is_same_v<From, float>)
        return float_to_int<To>(v);
    else if constexpr (Expand && sizeof(To) == 2)
        return To(uint32_t(v) * 257u);
    else if constexpr (Expand && sizeof(To) == 4)
        return To(uint32_t(v) * 16843009u);
    else
        return To(v);
}

// Converts the components of the pattern into arrays of its own frame and
// hands those on; the rest of the chain runs inside this call.
template <typename From, typename To, bool Expand, unsigned Comps>
void convert_kernel(PXOpIter *it, const PXOpImpl *impl, void *x, void *y, void *z, void *w)
{
    const From *c[4] = {static_cast<const From *>(x), static_cast<const From *>(y),
                        static_cast<const From *>(z), static_cast<const From *>(w)};
    alignas(64) To out[4][kBlock];
    for (int i = 0; i < 4; i++) {
        if (Comps & (1u << i)) {
            for (int p = 0; p < kBlock; p++)
                out[i][p] = convert_value<From, To, Expand>(c[i][p]);
        }
    }
    next_kernel(it, impl, out[0], out[1], out[2], out[3]);
}

template <typename T, unsigned Comps, bool Min>
void clamp_kernel(PXOpIter *it, const PXOpImpl *impl, void *x, void *y, void *z, void *w)
{
    T *c[4] = {static_cast<T *>(x), static_cast<T *>(y), static_cast<T *>(z),
               static_cast<T *>(w)};
    for (int i = 0; i < 4; i++) {
        if (Comps & (1u << i)) {
            const T b = priv_value<T>(impl->priv, i);
            for (int p = 0; p < kBlock; p++) {
                const T v = c[i][p];
                if constexpr (Min)
                    c[i][p] = v < b ? v : b;
                else
                    c[i][p] = v > b ? v : b;
            }
        }
    }
    next_kernel(it, impl, x, y, z, w);
}

// Integer products are taken in 32 bits and keep their low bits.
template <typename T, unsigned Comps>
void scale_kernel(PXOpIter *it, const PXOpImpl *impl, void *x, void *y, void *z, void *w)
{
    T *c[4] = {static_cast<T *>(x), static_cast<T *>(y), static_cast<T *>(z),
               static_cast<T *>(w)};
    const T f = priv_value<T>(impl->priv, 0);
    for (int i = 0; i < 4; i++) {
        if (Comps & (1u << i)) {
            for (int p = 0; p < kBlock; p++) {
                if constexpr (std::is_same_v<T, float>)
                    c[i][p] = c[i][p] * f;
                else
                    c[i][p] = T(uint32_t(c[i][p]) * uint32_t(f));
            }
        }
    }
    next_kernel(it, impl, x, y, z, w);
}

}  // namespace
