#include "libnxutil/rational.h"

#include <climits>
#include <cmath>

#include "libnxutil/mathematics.h"

namespace {

using u128 = unsigned __int128;
using i128 = __int128;

// Halves a fraction until both terms fit in 64 bits; only reachable with
// terms of -2^31, and then costs one bit of a value that is approximated
// to 31 bits afterwards anyway.
void fit64(i128 &num, i128 &den)
{
    while (num > INT64_MAX || num < -INT64_MAX || den > INT64_MAX || den < -INT64_MAX) {
        num /= 2;
        den /= 2;
    }
}

NXRational reduce_q(i128 num, i128 den)
{
    fit64(num, den);
    NXRational r;
    nx_reduce(&r.num, &r.den, (int64_t)num, (int64_t)den, INT_MAX);
    return r;
}

NXRational add_terms(int64_t bn, int64_t bd, int64_t cn, int64_t cd)
{
    return reduce_q((i128)bn * cd + (i128)cn * bd, (i128)bd * cd);
}

// Orders two rationals; INT_MIN when they cannot be ordered (0/0).
int cmp_q(NXRational x, NXRational y)
{
    int64_t t = x.num * (int64_t)y.den - y.num * (int64_t)x.den;
    if (t)
        return (int)((t ^ x.den ^ y.den) >> 63) | 1;
    if (x.den && y.den)
        return 0;
    if (x.num && y.num)
        return (x.num >> 31) - (y.num >> 31);
    return INT_MIN;
}

int64_t rescale_pow2(int64_t num, int shift, int64_t den)
{
    if (shift >= 0)
        return nx_rescale(num, INT64_C(1) << shift, den);
    return nx_rescale(num, 1, den << -shift);
}

} // namespace

int nx_reduce(int *dst_num, int *dst_den, int64_t num, int64_t den, int64_t max)
{
    // Results are 32-bit: a larger bound could only produce truncated terms.
    if (max > INT_MAX)
        max = INT_MAX;
    if (max < 0)
        max = 0;
    const uint64_t umax = (uint64_t)max;

    bool sign = (num < 0) != (den < 0);
    uint64_t n = num < 0 ? 0 - (uint64_t)num : (uint64_t)num;
    uint64_t d = den < 0 ? 0 - (uint64_t)den : (uint64_t)den;
    // A gcd of 2^63 comes back as INT64_MIN; its unsigned magnitude is right.
    int64_t g = nx_gcd(num, den);
    uint64_t ug = g < 0 ? 0 - (uint64_t)g : (uint64_t)g;
    if (ug) {
        n /= ug;
        d /= ug;
    }

    // Convergents p0/q0 and p1/q1, all terms within max.
    uint64_t p0 = 0, q0 = 1, p1 = 1, q1 = 0;
    if (n <= umax && d <= umax) {
        p1 = n;
        q1 = d;
        d = 0;
    }
    while (d) {
        uint64_t x = n / d;
        uint64_t next = n % d;
        u128 p2 = (u128)x * p1 + p0;
        u128 q2 = (u128)x * q1 + q0;
        if (p2 > umax || q2 > umax) {
            if (p1)
                x = (umax - p0) / p1;
            if (q1) {
                uint64_t xq = (umax - q0) / q1;
                if (xq < x)
                    x = xq;
            }
            // The semiconvergent wins when it lies nearer than p1/q1.
            if ((u128)d * (2 * (u128)x * q1 + q0) > (u128)n * q1) {
                p1 = x * p1 + p0;
                q1 = x * q1 + q0;
            }
            break;
        }
        p0 = p1;
        q0 = q1;
        p1 = (uint64_t)p2;
        q1 = (uint64_t)q2;
        n = d;
        d = next;
    }

    *dst_num = sign ? -(int)p1 : (int)p1;
    *dst_den = (int)q1;
    return d == 0;
}

NXRational nx_mul_q(NXRational b, NXRational c)
{
    return reduce_q((i128)b.num * c.num, (i128)b.den * c.den);
}

NXRational nx_div_q(NXRational b, NXRational c)
{
    return nx_mul_q(b, NXRational{c.den, c.num});
}

NXRational nx_add_q(NXRational b, NXRational c)
{
    return add_terms(b.num, b.den, c.num, c.den);
}

NXRational nx_sub_q(NXRational b, NXRational c)
{
    return add_terms(b.num, b.den, -(int64_t)c.num, c.den);
}

NXRational nx_d2q(double d, int max)
{
    if (std::isnan(d))
        return NXRational{0, 0};
    if (std::fabs(d) > INT_MAX + 3LL)
        return NXRational{d < 0 ? -1 : 1, 0};
    int e;
    std::frexp(d, &e);
    int k = 63 - (e > 1 ? e : 1);
    // |d| < 2^e, so |d| * 2^k < 2^63 and the conversion is exact.
    int64_t den = INT64_C(1) << k;
    NXRational r;
    nx_reduce(&r.num, &r.den, (int64_t)std::floor(d * (double)den + 0.5), den, max);
    return r;
}

int kr_nearer_q(NXRational q, NXRational q1, NXRational q2)
{
    // Midpoint of q1 and q2.
    i128 wa = (i128)q1.num * q2.den + (i128)q2.num * q1.den;
    i128 wb = 2 * (i128)q1.den * q2.den;
    fit64(wa, wb);
    int64_t a = (int64_t)wa, b = (int64_t)wb;
    int64_t x_up = nx_rescale_rnd(a, q.den, b, NX_ROUND_UP);
    int64_t x_down = nx_rescale_rnd(a, q.den, b, NX_ROUND_DOWN);
    int side = (x_up > q.num) - (x_down < q.num);
    int order = cmp_q(q2, q1);
    if (order == INT_MIN)
        return side ? INT_MIN : 0;
    return side * order;
}

int nx_find_nearest_q_idx(NXRational q, const NXRational *list)
{
    int nearest = 0;
    for (int i = 0; list[i].den; i++)
        if (kr_nearer_q(q, list[i], list[nearest]) > 0)
            nearest = i;
    return nearest;
}

uint32_t nx_q2intfloat(NXRational q)
{
    int64_t num = q.num, den = q.den;
    uint32_t sign = 0;
    if (den < 0) {
        den = -den;
        num = -num;
    }
    if (num < 0) {
        num = -num;
        sign = 1;
    }
    if (!num && !den)
        return 0xFFC00000u;
    if (!num)
        return 0;
    if (!den)
        return 0x7F800000u;

    int shift = 23 + nx_log2((unsigned)den) - nx_log2((unsigned)num);
    int64_t n = rescale_pow2(num, shift, den);
    shift -= n >= (1 << 24);
    shift += n < (1 << 23);
    n = rescale_pow2(num, shift, den);
    // A mantissa rounded up to 2^24 carries into the exponent, as it should.
    return sign << 31 | (uint32_t)(150 - shift) << 23 | (uint32_t)(n - (1 << 23));
}

NXRational nx_gcd_q(NXRational a, NXRational b, int max_den, NXRational def)
{
    int64_t g = nx_gcd(a.den, b.den);
    if (!g)
        return def;
    int64_t lcm = (a.den / g) * b.den;
    int64_t gnum = nx_gcd(a.num, b.num);
    if (lcm >= max_den || gnum > INT_MAX || gnum < INT_MIN)
        return def;
    return NXRational{(int)gnum, (int)lcm};
}
