// The simple integer inverse DCT's butterfly as one template over depth
// traits: weights W1..W7, row and column shifts, column rounding K, the
// row shortcut for rows whose AC is zero, and the stored coefficient type.
// Shared by the simple IDCT and the ProRes transform, in an anonymous
// namespace so that files built for other instruction sets get their own.
#pragma once

#include <cstdint>

#include "libnxcodec/dsp/dct_wrap.h"

namespace {

// Computes the 8-point inverse transform in fixed point, in place for a row and into a separate
// array for a column. Each group struct supplies constants that the passes read through their
// template argument. Both passes split the input into an even part a0..a3 and an odd part b0..b3;
// their sums give outputs 0 to 3 and their differences outputs 7 down to 4. The row and column
// shifts together set the scale, so a group's RS, CS and K must change together.
struct Group8 {
    using Coef = int16_t;
    using Pixel = uint8_t;
    // The weights are cos(i * pi / 16) * sqrt(2) * 2^14 rounded, except that W4 is 16383 and not
    // 16384.
    static constexpr int32_t W1 = 22725, W2 = 21407, W3 = 19266, W4 = 16383, W5 = 12873,
                             W6 = 8867, W7 = 4520;
    // K is multiplied by W4 in col_pass: 32 * 16383 = 524256, just under half of 2^20.
    static constexpr int RS = 11, CS = 20, K = 32, kMax = 255;
    static constexpr bool kShortcut = true;
    // Not identical to the full row formula: a DC of 1025 gives 8200 here but 8199 there, so
    // dropping the shortcut would change results.
    static int32_t dc(int32_t d0) { return low16(wmul(d0, 8)); }
};

struct Group10 {
    using Coef = int16_t;
    using Pixel = uint16_t;
    // With W4 exactly 2^14, the full row formula gives 4 * d0 for a lone DC, the same as dc.
    static constexpr int32_t W1 = 22725, W2 = 21407, W3 = 19265, W4 = 16384, W5 = 12873,
                             W6 = 8867, W7 = 4520;
    static constexpr int RS = 12, CS = 19, K = 16, kMax = 1023;
    static constexpr bool kShortcut = true;
    static int32_t dc(int32_t d0) { return low16(wmul(d0, 4)); }
};

struct Group10Int32 : Group10 {
    using Coef = int32_t;
    // These hide the base values. The two shifts total 34 instead of 31, so coefficients are
    // expected 8 times as large as for Group10.
    static constexpr int RS = 13, CS = 21, K = 64;
    // The inherited dc matches a row shift of 12, not 13, so the shortcut has to stay off.
    static constexpr bool kShortcut = false;
};

struct Group12 {
    using Coef = int16_t;
    using Pixel = uint16_t;
    // The weights have twice the scale of the other groups, 2^15, with W4 again one below the
    // power of two.
    static constexpr int32_t W1 = 45451, W2 = 42813, W3 = 38531, W4 = 32767, W5 = 25746,
                             W6 = 17734, W7 = 9041;
    static constexpr int RS = 16, CS = 17, K = 2, kMax = 4095;
    static constexpr bool kShortcut = true;
    // A DC of 1 gives 1 here, while the full formula gives (32767 + 32768) >> 16 = 0.
    static int32_t dc(int32_t d0) { return low16((d0 + 1) >> 1); }
};

template <typename G>
typename G::Coef store(int32_t v)
{
    if constexpr (sizeof(typename G::Coef) == 2)
        return low16(v);
    else
        return v;
}

template <typename G>
void row_pass(typename G::Coef *r)
{
    // All eight inputs are copied first because the outputs overwrite the same row.
    const int32_t d0 = r[0], d1 = r[1], d2 = r[2], d3 = r[3], d4 = r[4], d5 = r[5], d6 = r[6],
                  d7 = r[7];
    if constexpr (G::kShortcut) {
        if (!(d1 | d2 | d3 | d4 | d5 | d6 | d7)) {
            const typename G::Coef v = store<G>(G::dc(d0));
            for (int i = 0; i < 8; i++)
                r[i] = v;
            return;
        }
    }
    // Half of 2^RS enters here, before a1 to a3 are derived from a0, so it reaches every output
    // once.
    int32_t a0 = wadd(wmul(G::W4, d0), 1 << (G::RS - 1));
    int32_t a1 = wadd(a0, wmul(G::W6, d2));
    int32_t a2 = wsub(a0, wmul(G::W6, d2));
    int32_t a3 = wsub(a0, wmul(G::W2, d2));
    // a0 is updated last, since a1 to a3 start from its earlier value.
    a0 = wadd(a0, wmul(G::W2, d2));
    int32_t b0 = wadd(wmul(G::W1, d1), wmul(G::W3, d3));
    int32_t b1 = wsub(wmul(G::W3, d1), wmul(G::W7, d3));
    int32_t b2 = wsub(wmul(G::W5, d1), wmul(G::W1, d3));
    int32_t b3 = wsub(wmul(G::W7, d1), wmul(G::W5, d3));
    a0 = wadd(a0, wadd(wmul(G::W4, d4), wmul(G::W6, d6)));
    a1 = wsub(a1, wadd(wmul(G::W4, d4), wmul(G::W2, d6)));
    a2 = wadd(a2, wsub(wmul(G::W2, d6), wmul(G::W4, d4)));
    a3 = wadd(a3, wsub(wmul(G::W4, d4), wmul(G::W6, d6)));
    b0 = wadd(b0, wadd(wmul(G::W5, d5), wmul(G::W7, d7)));
    b1 = wsub(b1, wadd(wmul(G::W1, d5), wmul(G::W5, d7)));
    b2 = wadd(b2, wadd(wmul(G::W7, d5), wmul(G::W3, d7)));
    b3 = wadd(b3, wsub(wmul(G::W3, d5), wmul(G::W1, d7)));
    // In Group8, a row with only d1 = 8 gives (1024 + 181800) >> 11 = 89 first and (1024 - 181800)
    // >> 11 = -89 last.
    r[0] = store<G>(wadd(a0, b0) >> G::RS);
    r[1] = store<G>(wadd(a1, b1) >> G::RS);
    r[2] = store<G>(wadd(a2, b2) >> G::RS);
    r[3] = store<G>(wadd(a3, b3) >> G::RS);
    r[4] = store<G>(wsub(a3, b3) >> G::RS);
    r[5] = store<G>(wsub(a2, b2) >> G::RS);
    r[6] = store<G>(wsub(a1, b1) >> G::RS);
    r[7] = store<G>(wsub(a0, b0) >> G::RS);
}

// y[0..7] of column x (entries x, x + 8, ... of the block).
template <typename G>
void col_pass(const typename G::Coef *c, int32_t *y)
{
    const int32_t c0 = c[0], c1 = c[8], c2 = c[16], c3 = c[24], c4 = c[32], c5 = c[40],
                  c6 = c[48], c7 = c[56];
    // Rounding is added to the DC before the multiplication. In Group8, a column with only c0 = 64
    // gives 16383 * 96 >> 20 = 1 in all eight outputs.
    int32_t a0 = wmul(G::W4, wadd(c0, G::K));
    int32_t a1 = wadd(a0, wmul(G::W6, c2));
    int32_t a2 = wsub(a0, wmul(G::W6, c2));
    int32_t a3 = wsub(a0, wmul(G::W2, c2));
    a0 = wadd(a0, wmul(G::W2, c2));
    int32_t b0 = wadd(wmul(G::W1, c1), wmul(G::W3, c3));
    int32_t b1 = wsub(wmul(G::W3, c1), wmul(G::W7, c3));
    int32_t b2 = wsub(wmul(G::W5, c1), wmul(G::W1, c3));
    int32_t b3 = wsub(wmul(G::W7, c1), wmul(G::W5, c3));
    a0 = wadd(a0, wmul(G::W4, c4));
    a1 = wsub(a1, wmul(G::W4, c4));
    a2 = wsub(a2, wmul(G::W4, c4));
    a3 = wadd(a3, wmul(G::W4, c4));
    b0 = wadd(b0, wmul(G::W5, c5));
    b1 = wsub(b1, wmul(G::W1, c5));
    b2 = wadd(b2, wmul(G::W7, c5));
    b3 = wadd(b3, wmul(G::W3, c5));
    a0 = wadd(a0, wmul(G::W6, c6));
    a1 = wsub(a1, wmul(G::W2, c6));
    a2 = wadd(a2, wmul(G::W2, c6));
    a3 = wsub(a3, wmul(G::W6, c6));
    b0 = wadd(b0, wmul(G::W7, c7));
    b1 = wsub(b1, wmul(G::W5, c7));
    b2 = wadd(b2, wmul(G::W3, c7));
    b3 = wsub(b3, wmul(G::W1, c7));
    // The results are neither clipped nor narrowed; the caller does that.
    y[0] = wadd(a0, b0) >> G::CS;
    y[1] = wadd(a1, b1) >> G::CS;
    y[2] = wadd(a2, b2) >> G::CS;
    y[3] = wadd(a3, b3) >> G::CS;
    y[4] = wsub(a3, b3) >> G::CS;
    y[5] = wsub(a2, b2) >> G::CS;
    y[6] = wsub(a1, b1) >> G::CS;
    y[7] = wsub(a0, b0) >> G::CS;
}

} // namespace
