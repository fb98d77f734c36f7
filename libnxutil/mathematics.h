// Integer helpers and timestamp arithmetic: rescaling between time bases
// with a chosen rounding and without intermediate overflow, comparison of
// timestamps in different time bases, and drift-free audio timestamps.
#pragma once

#include <cstdint>

#include "libnxutil/rational.h"

// a + b and a - b held to the int64 range instead of overflowing, for
// timestamp sums read from files.
inline int64_t nx_sat_add64(int64_t a, int64_t b)
{
    int64_t r;
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? INT64_MAX : INT64_MIN;
    return r;
}
inline int64_t nx_sat_sub64(int64_t a, int64_t b)
{
    int64_t r;
    if (__builtin_sub_overflow(a, b, &r))
        return b < 0 ? INT64_MAX : INT64_MIN;
    return r;
}

// "No timestamp"; also the error result of the rescaling functions.
#define NX_NOPTS_VALUE ((int64_t)0x8000000000000000UL)

enum NXRounding : int {
    NX_ROUND_ZERO = 0,         // toward zero
    NX_ROUND_INF = 1,          // away from zero
    NX_ROUND_DOWN = 2,         // toward minus infinity
    NX_ROUND_UP = 3,           // toward plus infinity
    NX_ROUND_NEAR_INF = 5,     // nearest, halfway away from zero
    NX_ROUND_PASS_MINMAX = 8192, // with a mode: INT64_MIN/INT64_MAX pass unchanged
};

int64_t nx_gcd(int64_t a, int64_t b);

// a*b/c rounded by rnd (an NXRounding, optionally | NX_ROUND_PASS_MINMAX).
// INT64_MIN when c <= 0, b < 0, the mode is invalid or the result is too big.
int64_t nx_rescale_rnd(int64_t a, int64_t b, int64_t c, int rnd);
int64_t nx_rescale(int64_t a, int64_t b, int64_t c);
int64_t nx_rescale_q_rnd(int64_t a, NXRational bq, NXRational cq, int rnd);
int64_t nx_rescale_q(int64_t a, NXRational bq, NXRational cq);

// -1, 0 or 1 as ts_a in tb_a is before, at or after ts_b in tb_b.
int nx_compare_ts(int64_t ts_a, NXRational tb_a, int64_t ts_b, NXRational tb_b);
// Signed distance a - b of two counters wrapping at mod (a power of two).
int64_t nx_compare_mod(uint64_t a, uint64_t b, uint64_t mod);

// Rescales in_ts to out_tb, keeping consecutive blocks of duration samples
// (in fs_tb units) on the sample grid; *last carries the previous end.
int64_t nx_rescale_delta(NXRational in_tb, int64_t in_ts, NXRational fs_tb,
                         int duration, int64_t *last, NXRational out_tb);
// ts + inc (in inc_tb), in ts_tb, without drift over repeated additions.
int64_t nx_add_stable(NXRational ts_tb, int64_t ts, NXRational inc_tb, int64_t inc);

// Index of the highest set bit of v | 1.
int nx_log2(unsigned v);
int nx_log2_16bit(unsigned v);

// Modified Bessel function of the first kind, order 0.
double nx_bessel_i0(double x);
