// Coefficient blocks for the transform tests: seeded random blocks of
// several shapes (full range, sparse, extremes, DC-only rows) and the
// 32-bit wrapping helpers of the straight-line models.
#pragma once

#include <cstdint>

#include "tests/support/check_dsp.h"

namespace dct_test {

inline int32_t w32(int64_t v)
{
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}
inline int16_t lo16(int64_t v)
{
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(v)));
}
inline int16_t sat16(int64_t v)
{
    return static_cast<int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
}

// The even sums a0..a3 (plus even_add) and odd sums b0..b3 of the simple
// IDCT's butterfly on d[0..7], exactly; W[1..7] are the weights. Output k
// is a_k + b_k for k < 4 and a_(7-k) - b_(7-k) above.
inline void simple_butterfly_terms(const int64_t *W, const int64_t d[8], int64_t even_add,
                                   int64_t a[4], int64_t b[4])
{
    a[0] = W[4] * d[0] + W[2] * d[2] + W[4] * d[4] + W[6] * d[6] + even_add;
    a[1] = W[4] * d[0] + W[6] * d[2] - W[4] * d[4] - W[2] * d[6] + even_add;
    a[2] = W[4] * d[0] - W[6] * d[2] - W[4] * d[4] + W[2] * d[6] + even_add;
    a[3] = W[4] * d[0] - W[2] * d[2] + W[4] * d[4] - W[6] * d[6] + even_add;
    b[0] = W[1] * d[1] + W[3] * d[3] + W[5] * d[5] + W[7] * d[7];
    b[1] = W[3] * d[1] - W[7] * d[3] - W[1] * d[5] - W[5] * d[7];
    b[2] = W[5] * d[1] - W[1] * d[3] + W[7] * d[5] + W[3] * d[7];
    b[3] = W[7] * d[1] - W[5] * d[3] + W[3] * d[5] - W[1] * d[7];
}

inline int16_t extreme(check_dsp::Rng &rng)
{
    static constexpr int16_t kValues[] = {32767, -32767, -32768, 32766, 1, -1, 4092, 8192};
    return kValues[rng.range(0, 7)];
}

// Block number i of a run: the shape cycles so that every run mixes them.
inline void random_block(check_dsp::Rng &rng, int16_t *b, int i)
{
    for (int k = 0; k < 64; k++)
        b[k] = 0;
    switch (i % 6) {
    case 0:  // anything
        rng.fill(b, 64);
        break;
    case 1:  // a few coefficients, often at the extremes
        for (int n = rng.range(1, 4); n > 0; n--)
            b[rng.range(0, 63)] = rng.range(0, 1) ? extreme(rng) : int16_t(rng.range(-32768, 32767));
        break;
    case 2:  // the range of real dequantised coefficients, half zero
        for (int k = 0; k < 64; k++)
            if (rng.range(0, 1))
                b[k] = int16_t(rng.range(-2048, 2047));
        break;
    case 3:  // DC-only rows mixed with sparse rows
        for (int r = 0; r < 8; r++) {
            if (rng.range(0, 2) == 0)
                continue;
            b[8 * r] = int16_t(rng.range(-32768, 32767));
            if (rng.range(0, 2) == 0)
                b[8 * r + rng.range(1, 7)] = int16_t(rng.range(-512, 511));
        }
        break;
    case 4:  // extremes everywhere
        for (int k = 0; k < 64; k++)
            b[k] = extreme(rng);
        break;
    default:  // small values, odd inputs only in some rows
        for (int k = 0; k < 64; k++)
            if (rng.range(0, 3) == 0)
                b[k] = int16_t(rng.range(-64, 63));
        break;
    }
}

} // namespace dct_test
