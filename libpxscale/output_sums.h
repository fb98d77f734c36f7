// Vertical sums shared by the packed writers: 32-bit words that wrap, run
// on unsigned values and reinterpreted as signed for the arithmetic shift.
#pragma once

#include <cstdint>

namespace pxs_sums {

inline uint32_t mul(int32_t a, int32_t b)
{
    return uint32_t(a) * uint32_t(b);
}

inline int32_t sra(uint32_t v, int s)
{
    return int32_t(v) >> s;
}

// Element i of a 15-bit (int16) or 19-bit (int32) intermediate line.
template <bool Deep>
inline int32_t el(const int16_t *l, int i)
{
    if constexpr (Deep)
        return reinterpret_cast<const int32_t *>(l)[i];
    else
        return l[i];
}

template <bool Deep>
inline uint32_t xsum(uint32_t start, const int16_t *f, int taps, const int16_t **l, int i)
{
    for (int k = 0; k < taps; k++)
        start += mul(f[k], el<Deep>(l[k], i));
    return start;
}

// Only bit 8 is tested: values from -256 to 511 clip exactly, others keep
// their low bits (reachable only with overshooting caller filters).
inline int bit8(int32_t v)
{
    return (v & 256) ? (v < 0 ? 0 : 255) : (v & 255);
}

inline int clip8(int32_t v)
{
    return v < 0 ? 0 : v > 255 ? 255 : v;
}

inline int32_t blend(const int16_t *const l[2], int i, int w)
{
    return sra(mul(l[0][i], 4096 - w) + mul(l[1][i], w), 19);
}

}  // namespace pxs_sums
