// The portable vertical filter of 8-bit rows into one line, shared by the
// portable members and the x86 members' tails: 16-bit samples (sum
// rounded, moved down by shift, clamped to [0, max]) or 8-bit ones (12-bit
// coefficients, so moved down by 12, clamped to [0, 255]).
#pragma once

#include <cstdint>

namespace {

template <typename Out>
inline void vrows_8_span(Out *dst, int x0, int w, const uint8_t *const *rows,
                         const int16_t *coeffs, int n, int shift, int max)
{
    const int32_t round = int32_t(1) << (shift - 1);
    for (int x = x0; x < w; x++) {
        int32_t sum = round;
        for (int k = 0; k < n; k++)
            sum += int32_t(rows[k][x]) * coeffs[k];
        const int32_t v = sum >> shift;
        dst[x] = Out(v < 0 ? 0 : v > max ? max : v);
    }
}

}  // namespace
