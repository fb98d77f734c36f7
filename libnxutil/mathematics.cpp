/*
 * Integer time stamp arithmetic with chosen rounding, plus a gcd, a base-2 logarithm and a Bessel
 * function. The rescaling functions end in nx_rescale_rnd, which computes a * b / c exactly and
 * returns INT64_MIN for bad arguments or a result that does not fit; callers here test for that
 * value. nx_rescale_delta and nx_add_stable build on it to advance time stamps without piling up
 * rounding errors.
 */
#include "libnxutil/mathematics.h"

#include <climits>
#include <cmath>
#include <cstddef>

#include "libnxutil/nxassert.h"

namespace {

using u128 = unsigned __int128;
using i128 = __int128;

int64_t saturate64(i128 v)
{
    if (v > INT64_MAX)
        return INT64_MAX;
    if (v < INT64_MIN)
        return INT64_MIN;
    return (int64_t)v;
}

// Negating as unsigned also handles INT64_MIN, giving 2^63.
uint64_t magnitude(int64_t v)
{
    return v < 0 ? 0 - (uint64_t)v : (uint64_t)v;
}

// Polynomial with coefficients in ascending powers.
template <size_t N> double horner(const double (&c)[N], double x)
{
    double r = 0;
    for (size_t i = N; i-- > 0;)
        r = r * x + c[i];
    return r;
}

} // namespace

// Binary gcd: for 12 and 18 the odd parts are 3 and 9, 9 - 3 = 6 shifts down to 3, and the shared
// factor 2 makes 6. If one argument is 0 the other is returned as it is, sign included.
int64_t nx_gcd(int64_t a, int64_t b)
{
    if (a == 0)
        return b;
    if (b == 0)
        return a;
    // Counting trailing zeros is undefined for 0, hence the early returns.
    int za = __builtin_ctzll((uint64_t)a);
    int zb = __builtin_ctzll((uint64_t)b);
    int k = za < zb ? za : zb;
    uint64_t u = magnitude(a >> za);
    uint64_t v = magnitude(b >> zb);
    while (u != v) {
        if (u > v) {
            uint64_t t = u;
            u = v;
            v = t;
        }
        // Both are odd and differ, so the difference is even and not zero.
        v -= u;
        v >>= __builtin_ctzll(v);
    }
    // Only gcd(INT64_MIN, INT64_MIN) does not fit; it wraps as the
    // two's-complement value.
    return (int64_t)(u << k);
}

int64_t nx_rescale_rnd(int64_t a, int64_t b, int64_t c, int rnd)
{
    if (c <= 0 || b < 0)
        return INT64_MIN;
    int mode = rnd & ~NX_ROUND_PASS_MINMAX;
    if (mode < 0 || mode == 4 || mode > NX_ROUND_NEAR_INF)
        return INT64_MIN;

    // Lets the extreme values through unscaled, but only after the other arguments have been
    // checked.
    if (rnd & NX_ROUND_PASS_MINMAX) {
        if (a == INT64_MIN || a == INT64_MAX)
            return a;
    }

    if (a < 0) {
        // Down and up swap sides when the sign is moved out.
        int mirrored = mode ^ ((mode >> 1) & 1);
        // INT64_MIN has no positive counterpart, so the nearest one stands in.
        int64_t pos = a == INT64_MIN ? INT64_MAX : -a;
        int64_t r = nx_rescale_rnd(pos, b, c, mirrored);
        return r == INT64_MIN ? INT64_MIN : -r;
    }

    // Added before the division: 0 truncates, c - 1 rounds up, c / 2 rounds to nearest with halves
    // away from zero. So -7 * 1 / 2 becomes -(7 + 1) / 2 = -4.
    int64_t r = 0;
    if (mode == NX_ROUND_NEAR_INF)
        r = c / 2;
    else if (mode & 1)
        r = c - 1;

    if (a <= INT32_MAX && b <= INT32_MAX && c <= INT32_MAX)
        return (a * b + r) / c;

    // a, b < 2^63 and r < c < 2^63: a*b + r < 2^127, exact in 128 bits.
    u128 q = ((u128)(uint64_t)a * (uint64_t)b + (uint64_t)r) / (uint64_t)c;
    if (q > (u128)INT64_MAX)
        return INT64_MIN;
    return (int64_t)q;
}

int64_t nx_rescale(int64_t a, int64_t b, int64_t c)
{
    return nx_rescale_rnd(a, b, c, NX_ROUND_NEAR_INF);
}

int64_t nx_rescale_q_rnd(int64_t a, NXRational bq, NXRational cq, int rnd)
{
    // The products of two ints fit in 64 bits. 90000 in units of 1/90000 becomes 90000 * 1000 /
    // 90000 = 1000 in units of 1/1000.
    int64_t b = bq.num * (int64_t)cq.den;
    int64_t c = cq.num * (int64_t)bq.den;
    return nx_rescale_rnd(a, b, c, rnd);
}

int64_t nx_rescale_q(int64_t a, NXRational bq, NXRational cq)
{
    return nx_rescale_q_rnd(a, bq, cq, NX_ROUND_NEAR_INF);
}

int nx_compare_ts(int64_t ts_a, NXRational tb_a, int64_t ts_b, NXRational tb_b)
{
    // Cross-multiplying avoids division: 1 at 1/1000 and 90 at 1/90000 both become 90000 and
    // compare equal.
    int64_t a = tb_a.num * (int64_t)tb_b.den;
    int64_t b = tb_b.num * (int64_t)tb_a.den;
    // Both in one scale (as a stream's times mostly are): the times compare
    // as they stand.
    if (a == b && a > 0)
        return (ts_a > ts_b) - (ts_a < ts_b);
    if (magnitude(ts_a) <= INT32_MAX && magnitude(ts_b) <= INT32_MAX &&
        magnitude(a) <= INT32_MAX && magnitude(b) <= INT32_MAX) {
        int64_t x = ts_a * a, y = ts_b * b;
        return (x > y) - (x < y);
    }
    // Both products stay below 2^126 in magnitude, so the comparison is
    // exact where rescaling one side could overflow.
    i128 x = (i128)ts_a * a, y = (i128)ts_b * b;
    return (x > y) - (x < y);
}

int64_t nx_compare_mod(uint64_t a, uint64_t b, uint64_t mod)
{
    // mod must be a power of two. With mod 256, 2 against 250 gives 8 and 250 against 2 gives -8,
    // so a wrapped counter still orders correctly.
    uint64_t c = (a - b) & (mod - 1);
    if (c > (mod >> 1))
        c -= mod;
    return (int64_t)c;
}

// *last is the running position in fs_tb units, kept by the caller between calls. While a coarse
// input stamp agrees with it, the position is used instead of the stamp. With in_ts 23 at 1/1000,
// both other bases 1/44100, duration 1024 and *last 1024, the range is 992 to 1037, so the result
// is 1024, where plain rescaling gives 1014.
int64_t nx_rescale_delta(NXRational in_tb, int64_t in_ts, NXRational fs_tb,
                         int duration, int64_t *last, NXRational out_tb)
{
    nx_assert0(in_ts != ((int64_t)0x8000000000000000UL));
    nx_assert0(duration >= 0);

    bool simple = *last == NX_NOPTS_VALUE || !duration ||
                  in_tb.num * (int64_t)out_tb.den <= out_tb.num * (int64_t)in_tb.den;
    int64_t a = 0, b = 0;
    // 2*in_ts +- 1 must stay in range; absurdly large stamps take the
    // simple path.
    if (!simple && (in_ts > INT64_MAX / 2 || in_ts < INT64_MIN / 2 + 1))
        simple = true;
    if (!simple) {
        // Half an input tick to either side, doubled to stay in integers.
        int64_t lo = nx_rescale_q_rnd(2 * in_ts - 1, in_tb, fs_tb, NX_ROUND_DOWN);
        int64_t hi = nx_rescale_q_rnd(2 * in_ts + 1, in_tb, fs_tb, NX_ROUND_UP);
        if (lo == INT64_MIN || hi == INT64_MIN) {
            simple = true;
        } else {
            a = lo >> 1;
            b = (hi >> 1) + (hi & 1); // (hi + 1) >> 1 without overflow
            // Widens the range by its own width on both sides; a position beyond that is a jump,
            // and the stamp takes over.
            i128 lower = 2 * (i128)a - b, upper = 2 * (i128)b - a;
            if (*last < lower || *last > upper)
                simple = true;
        }
    }

    if (simple) {
        *last = saturate64((i128)nx_rescale_q(in_ts, in_tb, fs_tb) + duration);
        return nx_rescale_q(in_ts, in_tb, out_tb);
    }

    int64_t start = *last < a ? a : *last > b ? b : *last;
    *last = saturate64((i128)start + duration);
    return nx_rescale_q(start, fs_tb, out_tb);
}

int64_t nx_add_stable(NXRational ts_tb, int64_t ts, NXRational inc_tb, int64_t inc)
{
    if (inc != 1)
        inc_tb = nx_mul_q(inc_tb, NXRational{(int)inc, 1});

    // m / d is one increment in ts_tb units.
    int64_t m = inc_tb.num * (int64_t)ts_tb.den;
    int64_t d = inc_tb.den * (int64_t)ts_tb.num;
    // No finite step in ts_tb units.
    if (d == 0)
        return ts;

    int64_t step;
    if (m % d == 0 && !__builtin_add_overflow(ts, m / d, &step))
        return step;
    // A step shorter than one unit leaves ts as it is.
    if (m < d)
        return ts;

    // Counts whole increments, so rounding does not build up: steps of 1/30 at 1/1000 go 33, 67,
    // 100. The distance of ts from its nearest increment is added back at the end.
    int64_t old = nx_rescale_q(ts, ts_tb, inc_tb);
    int64_t old_ts = nx_rescale_q(old, inc_tb, ts_tb);
    if (old == INT64_MAX || old == INT64_MIN || old_ts == INT64_MIN)
        return ts;

    int64_t next = nx_rescale_q(old + 1, inc_tb, ts_tb);
    // The step from old >= 0 upward is the only one that can overflow.
    if (next == INT64_MIN)
        return INT64_MAX;
    return saturate64((i128)next + ((i128)ts - old_ts));
}

int nx_log2(unsigned v)
{
    // Setting the low bit makes 0 give 0, as __builtin_clz(0) is undefined.
    return 31 - __builtin_clz(v | 1);
}

int nx_log2_16bit(unsigned v)
{
    return nx_log2(v);
}

double nx_bessel_i0(double x)
{
    if (x == 0)
        return 1.0;

    // The function is even, so a ratio of polynomials in x * x serves both signs.
    if (std::fabs(x) <= 15) {
        static constexpr double num[] = {
            -2233558263947437.5,    -550503696730184.25,   -32940087627407.75,
            -849251012471.1416,     -11912746104.985237,   -103130667.08737981,
            -595456.2601984789,     -2412.51958760419,     -7.093534744921055,
            -0.01545397779178685,   -2.5172644670688976e-05, -3.051722645045107e-08,
            -2.6843448573468484e-11, -1.5982226675653185e-14, -5.24878666279457e-18,
        };
        static constexpr double den[] = {
            -2233558263947437.5, 7885869256675.101, -12207067397.808979,
            10377081.058062166,  -4852.7560179962775, 1.0,
        };
        double y = x * x;
        return horner(num, y) / horner(den, y);
    }

    static constexpr double p[] = {
        -0.00022210262233306573, 0.013067392038106924, -0.4470080572117445,
        5.567451837124076,       -23.51794567923948,    31.61132281870113,
        -9.609002196865617,
    };
    static constexpr double q[] = {
        -0.0005519433023100548, 0.03254769759481962, -1.1151759188741313,
        13.982595353892851,     -60.22800206674334,  85.53956325801293,
        -31.44669027513549,     1.0,
    };
    double a = std::fabs(x);
    // Centred on 1/15, so z is near 0 where this range begins and falls towards -1/15 as the
    // argument grows.
    double z = 1.0 / a - 0.06666666666666667;
    return horner(p, z) / horner(q, z) * std::exp(a) / std::sqrt(a);
}
