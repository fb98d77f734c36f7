/*
 * Checks rational arithmetic against worked values, many of them at the 32-bit and 64-bit limits.
 * Results are mostly compared term by term, so a test fixes the sign and the reduced form as well
 * as the value. A zero denominator marks an infinity (1/0, -1/0) or an undefined number (0/0).
 * Arithmetic results follow the rule set out by the reduction tests: exact if the terms fit a
 * bound, otherwise the nearest fraction that does.
 */
#include "libnxutil/rational.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

bool same(NXRational a, NXRational b)
{
    return a.num == b.num && a.den == b.den;
}

::testing::AssertionResult is_q(NXRational got, int num, int den)
{
    if (got.num == num && got.den == den)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "got " << got.num << "/" << got.den << ", want " << num << "/" << den;
}

TEST(Reduce, Values)
{
    // max bounds both terms; exact is the wanted return value, 1 when the reduced fraction fits
    // and 0 when it was approximated.
    struct Case {
        int64_t num, den, max;
        int want_num, want_den, exact;
    };
    // First row: 30000/1001 is about 29.970. Within 255 the candidates are the convergent 30/1,
    // off by 0.030, and the semiconvergent 239/8 = 29.875, off by 0.095, so 30/1 wins. The sign
    // ends up on the numerator, and results with a zero denominator count as exact.
    const Case cases[] = {
        {30000, 1001, 255, 30, 1, 0},
        {2, 4, 100, 1, 2, 1},
        {-2, 4, 100, -1, 2, 1},
        {2, -4, 100, -1, 2, 1},
        {-2, -4, 100, 1, 2, 1},
        {5, 0, 100, 1, 0, 1},
        {-5, 0, 100, -1, 0, 1},
        {0, 5, 100, 0, 1, 1},
        {0, 0, 100, 0, 0, 1},
        {30000, 1001, 100000, 30000, 1001, 1},
        // Continued fraction of pi: 355/113 beats the semiconvergent 688/219.
        {INT64_C(314159265358979), INT64_C(100000000000000), 1000, 355, 113, 0},
        // 333/106 is out of reach: the semiconvergent 179/57 is nearer than
        // 22/7, while 91/29 is not.
        {INT64_C(314159265358979), INT64_C(100000000000000), 200, 179, 57, 0},
        {INT64_C(314159265358979), INT64_C(100000000000000), 100, 22, 7, 0},
        // Extremes: no overflow, terms stay within 32 bits.
        {INT64_MIN, 1, INT_MAX, -INT_MAX, 1, 0},
        {INT64_MIN, INT64_MIN, INT_MAX, 1, 1, 1},
        {1, INT64_MIN, INT_MAX, 0, 1, 0},
        {INT64_MAX, 1, INT64_MAX, INT_MAX, 1, 0},
        {1, 3, INT64_MAX, 1, 3, 1},
        {INT64_MAX, INT64_MAX - 1, INT_MAX, 1, 1, 0},
    };
    for (const Case &c : cases) {
        // No row wants 7/7, so leaving both outputs unwritten fails.
        int n = 7, d = 7;
        int exact = nx_reduce(&n, &d, c.num, c.den, c.max);
        EXPECT_TRUE(is_q(NXRational{n, d}, c.want_num, c.want_den))
            << c.num << "/" << c.den << " max " << c.max;
        EXPECT_EQ(exact, c.exact) << c.num << "/" << c.den << " max " << c.max;
    }
}

// Any approximation stays within max and is at least as near as the
// plain convergent-free choice round(x * den) / den for every den <= max.
TEST(Reduce, BestApproximationWithinSmallMax)
{
    const int64_t max = 50;
    for (int64_t num = 1; num < 400; num += 7) {
        for (int64_t den = 1; den < 400; den += 11) {
            int n, d;
            nx_reduce(&n, &d, num, den, max);
            ASSERT_LE(n, max);
            ASSERT_LE(d, max);
            ASSERT_GT(d, 0);
            double x = (double)num / den;
            double err = std::fabs((double)n / d - x);
            for (int64_t q = 1; q <= max; q++) {
                int64_t p = std::llround(x * q);
                // p is the best numerator for q but breaks the bound on terms. For x = 393 every
                // candidate is skipped, and only the range checks above apply.
                if (p > max)
                    continue;
                ASSERT_LE(err, std::fabs((double)p / q - x) + 1e-12)
                    << num << "/" << den << " gave " << n << "/" << d << ", " << p << "/" << q
                    << " is nearer";
            }
        }
    }
}

TEST(Arithmetic, Operations)
{
    const NXRational half{1, 2}, third{1, 3};
    EXPECT_TRUE(is_q(nx_mul_q(half, NXRational{2, 3}), 1, 3));
    EXPECT_TRUE(is_q(nx_div_q(half, NXRational{1, 4}), 2, 1));
    EXPECT_TRUE(is_q(nx_add_q(half, third), 5, 6));
    EXPECT_TRUE(is_q(nx_sub_q(half, third), 1, 6));
    EXPECT_TRUE(is_q(nx_sub_q(third, half), -1, 6));
    EXPECT_TRUE(is_q(nx_div_q(half, NXRational{0, 1}), 1, 0));
    EXPECT_TRUE(is_q(nx_mul_q(NXRational{30000, 1001}, NXRational{1001, 30000}), 1, 1));
    // Results beyond 32 bits are approximated, not wrapped.
    EXPECT_TRUE(is_q(nx_sub_q(NXRational{0, 1}, NXRational{INT_MIN, 1}), INT_MAX, 1));
    EXPECT_TRUE(is_q(nx_mul_q(NXRational{INT_MAX, 1}, NXRational{INT_MAX, 1}), INT_MAX, 1));
    // Each cross product is (-2^31)^2 = 2^62 and their sum 2^63 is one more than INT64_MAX, yet
    // the answer must be 2/1.
    EXPECT_TRUE(is_q(nx_add_q(NXRational{INT_MIN, INT_MIN}, NXRational{INT_MIN, INT_MIN}), 2, 1));
    // The true value is about 2^-62, and 0/1 is nearer to it than 1/INT_MAX.
    EXPECT_TRUE(is_q(nx_mul_q(NXRational{1, INT_MAX}, NXRational{1, INT_MAX}), 0, 1));
}

TEST(D2Q, Values)
{
    EXPECT_TRUE(is_q(nx_d2q(0.333333, 100), 1, 3));
    EXPECT_TRUE(is_q(nx_d2q(0.5, 100), 1, 2));
    EXPECT_TRUE(is_q(nx_d2q(-0.25, 100), -1, 4));
    EXPECT_TRUE(is_q(nx_d2q(0.0, 100), 0, 1));
    EXPECT_TRUE(is_q(nx_d2q(30000.0 / 1001, 100000), 30000, 1001));
    EXPECT_TRUE(is_q(nx_d2q(25.0, INT_MAX), 25, 1));
    EXPECT_TRUE(is_q(nx_d2q(2147483647.0, INT_MAX), INT_MAX, 1));
    EXPECT_TRUE(is_q(nx_d2q(1e-300, INT_MAX), 0, 1));
    EXPECT_TRUE(is_q(nx_d2q(std::nan(""), 100), 0, 0));
    // Values this far beyond int become 1/0 or -1/0, whereas the one just above INT_MAX at the end
    // is clipped to INT_MAX/1.
    EXPECT_TRUE(is_q(nx_d2q(1e10, 100), 1, 0));
    EXPECT_TRUE(is_q(nx_d2q(-1e10, 100), -1, 0));
    EXPECT_TRUE(is_q(nx_d2q(std::numeric_limits<double>::infinity(), 100), 1, 0));
    EXPECT_TRUE(is_q(nx_d2q(-std::numeric_limits<double>::infinity(), 100), -1, 0));
    // Up to 2147483650 still converts (and saturates in the reduction).
    EXPECT_TRUE(is_q(nx_d2q(2147483650.0, INT_MAX), INT_MAX, 1));
}

TEST(Nearest, NearerQ)
{
    // The result is 1 if the second argument is nearer to the first, -1 if the third is, and 0 on
    // a tie. Here 1/4 is 1/12 away from 1/3 and 1/2 is 1/6 away, hence 1.
    EXPECT_EQ(kr_nearer_q(NXRational{1, 3}, NXRational{1, 4}, NXRational{1, 2}), 1);
    EXPECT_EQ(kr_nearer_q(NXRational{1, 3}, NXRational{1, 2}, NXRational{1, 4}), -1);
    EXPECT_EQ(kr_nearer_q(NXRational{1, 2}, NXRational{1, 4}, NXRational{3, 4}), 0);
    EXPECT_EQ(kr_nearer_q(NXRational{-1, 3}, NXRational{-1, 4}, NXRational{-1, 2}), 1);
    EXPECT_EQ(kr_nearer_q(NXRational{1, 1}, NXRational{INT_MAX, INT_MAX}, NXRational{INT_MAX, 1}), 1);
    // Terms of -2^31 everywhere: the midpoint must not overflow.
    int r = kr_nearer_q(NXRational{1, 1}, NXRational{INT_MIN, INT_MIN}, NXRational{INT_MIN, INT_MIN});
    EXPECT_TRUE(r >= -1 && r <= 1) << r;
}

TEST(Nearest, FindNearestIndex)
{
    const NXRational list[] = {{24, 1}, {25, 1}, {30000, 1001}, {0, 0}};
    EXPECT_EQ(nx_find_nearest_q_idx(NXRational{24000, 1001}, list), 0);
    EXPECT_EQ(nx_find_nearest_q_idx(NXRational{25, 1}, list), 1);
    EXPECT_EQ(nx_find_nearest_q_idx(NXRational{2997, 100}, list), 2);
    EXPECT_EQ(nx_find_nearest_q_idx(NXRational{1000, 1}, list), 2);
    // Both entries are 1/4 away; a later entry must be strictly nearer to replace an earlier one.
    const NXRational tie[] = {{1, 4}, {3, 4}, {0, 0}};
    EXPECT_EQ(nx_find_nearest_q_idx(NXRational{1, 2}, tie), 0);
    // With only the 0/0 end marker the result is also 0, so it does not tell an empty list from a
    // match at index 0.
    const NXRational empty[] = {{0, 0}};
    EXPECT_EQ(nx_find_nearest_q_idx(NXRational{1, 2}, empty), 0);
}

TEST(Q2IntFloat, Values)
{
    struct Case {
        NXRational q;
        uint32_t want;
    };
    // Wanted values are IEEE single bit patterns: 0x3F000000 has exponent 126 - 127 = -1 and
    // fraction 0, that is 0.5. INT_MAX needs 31 significant bits but a float has 24, so it rounds
    // up to 2^31, 0x4F000000.
    const Case cases[] = {
        {{1, 2}, 0x3F000000u},          {{-1, 0}, 0x7F800000u},
        {{1, 0}, 0x7F800000u},          {{0, 0}, 0xFFC00000u},
        {{0, 5}, 0u},                   {{-1, 2}, 0xBF000000u},
        {{1, -2}, 0xBF000000u},         {{1, 3}, 0x3EAAAAABu},
        {{30000, 1001}, 0x41EFC29Fu},   {{7, 1}, 0x40E00000u},
        {{INT_MIN, 1}, 0xCF000000u},    {{INT_MAX, INT_MIN}, 0xBF800000u},
        {{1, 1000000}, 0x358637BDu},    {{INT_MAX, 1}, 0x4F000000u},
        {{3, INT_MAX}, 0x30C00000u},
    };
    for (const Case &c : cases)
        EXPECT_EQ(nx_q2intfloat(c.q), c.want) << c.q.num << "/" << c.q.den;
}

TEST(GcdQ, Values)
{
    const NXRational def{7, 7};
    EXPECT_TRUE(is_q(nx_gcd_q(NXRational{1, 2}, NXRational{1, 3}, 100, def), 1, 6));
    // Takes gcd(2, 4) = 2 over lcm(25, 30) = 150 and leaves 2/150 unreduced.
    EXPECT_TRUE(is_q(nx_gcd_q(NXRational{2, 25}, NXRational{4, 30}, 1000, def), 2, 150));
    // The lcm of 50 and 3 is 150. It must be below the limit, not equal to it, so 150 gives the
    // default and 151 gives 1/150.
    EXPECT_TRUE(is_q(nx_gcd_q(NXRational{1, 50}, NXRational{1, 3}, 150, def), 7, 7));
    EXPECT_TRUE(is_q(nx_gcd_q(NXRational{1, 50}, NXRational{1, 3}, 151, def), 1, 150));
    EXPECT_TRUE(same(nx_gcd_q(NXRational{0, 0}, NXRational{0, 0}, 100, def), def));
}

} // namespace
