// Per-sample conversion between the six sample types, shared by the
// portable converters and the tests of the x86 ones.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace pxr_sample {

// Float to integer never casts an out-of-range value or a NaN: values are
// clipped first, and a NaN takes the value the vector kernels produce
// (the 32- and 64-bit top code, the 16-bit bottom code), so every
// implementation agrees on every input.
template <typename F>
inline int64_t round_to(F y)
{
    if constexpr (sizeof(F) == 4)
        return llrintf(y);
    else
        return llrint(y);
}

template <typename F>
inline uint8_t float_to_u8(F x)
{
    const F y = x * F(128);
    if (std::isnan(y))
        return 0;
    if (y >= F(127))
        return 255;
    if (y <= F(-128))
        return 0;
    return uint8_t(round_to(y) + 128);
}

template <typename F>
inline int16_t float_to_s16(F x)
{
    const F y = x * F(32768);
    if (std::isnan(y))
        return INT16_MIN;
    if (y >= F(32767))
        return INT16_MAX;
    if (y <= F(-32768))
        return INT16_MIN;
    return int16_t(round_to(y));
}

template <typename F>
inline int32_t float_to_s32(F x)
{
    const F y = x * F(2147483648.0);
    if (!(y < F(2147483648.0)))  // also a NaN
        return INT32_MAX;
    if (y <= F(-2147483648.0))
        return INT32_MIN;
    const int64_t r = round_to(y);  // a double just below 2^31 rounds up to it
    return r > INT32_MAX ? INT32_MAX : int32_t(r);
}

template <typename F>
inline int64_t float_to_s64(F x)
{
    const F y = x * F(9223372036854775808.0);
    if (!(y < F(9223372036854775808.0)))
        return INT64_MAX;
    if (y <= F(-9223372036854775808.0))
        return INT64_MIN;
    return round_to(y);
}

// One sample of In to Out, as the conversion table gives it.
template <typename In, typename Out>
inline Out convert(In x)
{
    if constexpr (std::is_same_v<In, Out>) {
        return x;
    } else if constexpr (std::is_same_v<In, uint8_t>) {
        const int v = int(x) - 128;
        if constexpr (std::is_floating_point_v<Out>)
            return Out(v) * Out(1.0 / 128);
        else
            return Out(uint64_t(int64_t(v)) << (sizeof(Out) * 8 - 8));
    } else if constexpr (std::is_integral_v<In>) {
        constexpr int in_bits = sizeof(In) * 8;
        if constexpr (std::is_same_v<Out, uint8_t>) {
            return uint8_t((x >> (in_bits - 8)) + 128);
        } else if constexpr (std::is_floating_point_v<Out>) {
            // Wide integers to float round to 24 bits first.
            if constexpr (std::is_same_v<Out, float>)
                return float(x) * float(1.0 / double(uint64_t(1) << (in_bits - 1)));
            else
                return double(x) * (1.0 / double(uint64_t(1) << (in_bits - 1)));
        } else if constexpr (sizeof(Out) < sizeof(In)) {
            return Out(x >> (in_bits - sizeof(Out) * 8));
        } else {
            return Out(uint64_t(int64_t(x)) << (sizeof(Out) * 8 - in_bits));
        }
    } else {
        if constexpr (std::is_same_v<Out, uint8_t>)
            return float_to_u8(x);
        else if constexpr (std::is_same_v<Out, int16_t>)
            return float_to_s16(x);
        else if constexpr (std::is_same_v<Out, int32_t>)
            return float_to_s32(x);
        else if constexpr (std::is_same_v<Out, int64_t>)
            return float_to_s64(x);
        else
            return Out(x);
    }
}

}  // namespace pxr_sample
