/*
 * Checks integer time arithmetic, from gcd and rescaling up to comparing stamps and the two calls
 * that advance a run of stamps without drift, then a few numeric helpers. A time base is the
 * length of one tick in seconds, so rescaling multiplies by one base and divides by the other.
 * Many cases sit at the ends of the 64-bit range, where a plain multiplication would overflow, and
 * INT64_MIN doubles as the failure result.
 */
#include "libnxutil/mathematics.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <vector>

namespace {

constexpr NXRational kMs{1, 1000};
constexpr NXRational k90k{1, 90000};

TEST(Gcd, Values)
{
    struct Case {
        int64_t a, b, want;
    };
    // The result is positive when both arguments are non-zero; with one zero the other comes back
    // unchanged, sign included. INT64_MIN has no positive 64-bit counterpart, so it cannot simply
    // be negated on the way to 2.
    const Case cases[] = {
        {12, 18, 6},
        {-12, 18, 6},
        {12, -18, 6},
        {0, 5, 5},
        {5, 0, 5},
        {0, -5, -5},
        {-5, 0, -5},
        {0, 0, 0},
        {17, 17, 17},
        {INT64_MIN, 6, 2},
        {INT64_C(1) << 40, (INT64_C(1) << 20) * 3, INT64_C(1) << 20},
        {INT64_MAX, INT64_MAX - 1, 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(nx_gcd(c.a, c.b), c.want) << c.a << ", " << c.b;
}

TEST(Rescale, BetweenTimeBases)
{
    EXPECT_EQ(nx_rescale_q(1, kMs, k90k), 90);
    // One 90 kHz tick is 1/90 ms: nearest gives 0 and up gives 1, while -1/90 gives -1 downwards
    // and 0 upwards.
    EXPECT_EQ(nx_rescale_q(1, k90k, kMs), 0);
    EXPECT_EQ(nx_rescale_q_rnd(1, k90k, kMs, NX_ROUND_UP), 1);
    EXPECT_EQ(nx_rescale_q_rnd(-1, k90k, kMs, NX_ROUND_DOWN), -1);
    EXPECT_EQ(nx_rescale_q_rnd(-1, k90k, kMs, NX_ROUND_UP), 0);
    // Without a mode, halves go away from zero: -1.5 gives -2 and 1.5 gives 2.
    EXPECT_EQ(nx_rescale(-3, 1, 2), -2);
    EXPECT_EQ(nx_rescale(3, 1, 2), 2);
}

// Every mode on small values, on both sides of zero, exact halves included.
TEST(Rescale, RoundingModes)
{
    struct Case {
        int64_t a, b, c;
        int64_t want[5]; // zero, inf, down, up, near_inf
    };
    // Kept in the same order as want. The mode numbers have a gap, 4 being refused in the next
    // test, so the index cannot serve as the mode.
    const int modes[5] = {NX_ROUND_ZERO, NX_ROUND_INF, NX_ROUND_DOWN, NX_ROUND_UP,
                          NX_ROUND_NEAR_INF};
    const Case cases[] = {
        {3, 1, 2, {1, 2, 1, 2, 2}},
        {-3, 1, 2, {-1, -2, -2, -1, -2}},
        {7, 1, 3, {2, 3, 2, 3, 2}},
        {-7, 1, 3, {-2, -3, -3, -2, -2}},
        {8, 1, 3, {2, 3, 2, 3, 3}},
        {6, 1, 3, {2, 2, 2, 2, 2}},
        {0, 5, 3, {0, 0, 0, 0, 0}},
        // Large values: the 128-bit path, exact to the last unit.
        {INT64_MAX, 3, 10,
         {2767011611056432742, 2767011611056432743, 2767011611056432742,
          2767011611056432743, 2767011611056432742}},
        {-INT64_MAX, 3, 10,
         {-2767011611056432742, -2767011611056432743, -2767011611056432743,
          -2767011611056432742, -2767011611056432742}},
        {INT64_C(4611686018427387905), INT64_C(1099511627779), INT64_C(549755813895),
         {9223372036762501122, 9223372036762501123, 9223372036762501122,
          9223372036762501123, 9223372036762501122}},
        {-INT64_C(4611686018427387905), INT64_C(1099511627779), INT64_C(549755813895),
         {-9223372036762501122, -9223372036762501123, -9223372036762501123,
          -9223372036762501122, -9223372036762501122}},
        {INT64_C(4611686018427387903), 3, 2,
         {6917529027641081854, 6917529027641081855, 6917529027641081854,
          6917529027641081855, 6917529027641081855}},
        {-INT64_C(4611686018427387903), 3, 2,
         {-6917529027641081854, -6917529027641081855, -6917529027641081855,
          -6917529027641081854, -6917529027641081855}},
        {INT64_MAX, INT64_MAX - 2, INT64_MAX,
         {INT64_MAX - 2, INT64_MAX - 2, INT64_MAX - 2, INT64_MAX - 2, INT64_MAX - 2}},
        {INT64_C(1) << 62, INT64_C(1) << 31, INT64_C(1) << 31,
         {INT64_C(1) << 62, INT64_C(1) << 62, INT64_C(1) << 62, INT64_C(1) << 62,
          INT64_C(1) << 62}},
    };
    // For -7 / 3 = -2.33 the five modes give -2, -3, -3, -2 and -2. Among the large cases
    // INT64_MAX * 3 / 10 ends in .1, so nearest agrees with zero, while (2^62 - 1) * 3 / 2 ends in
    // .5 and goes away from zero.
    for (const Case &c : cases)
        for (int m = 0; m < 5; m++)
            EXPECT_EQ(nx_rescale_rnd(c.a, c.b, c.c, modes[m]), c.want[m])
                << c.a << "*" << c.b << "/" << c.c << " mode " << modes[m];
}

TEST(Rescale, InvalidArgumentsAndOverflow)
{
    // INT64_MIN reports a refusal: an unknown mode, with or without the pass flag, a divisor of
    // zero or below, or a negative multiplier.
    EXPECT_EQ(nx_rescale_rnd(1, 1, 1, 4), INT64_MIN);
    EXPECT_EQ(nx_rescale_rnd(1, 1, 1, 6), INT64_MIN);
    EXPECT_EQ(nx_rescale_rnd(1, 1, 1, -1), INT64_MIN);
    EXPECT_EQ(nx_rescale_rnd(1, 1, 1, 4 | NX_ROUND_PASS_MINMAX), INT64_MIN);
    EXPECT_EQ(nx_rescale_rnd(1, 1, 0, NX_ROUND_NEAR_INF), INT64_MIN);
    EXPECT_EQ(nx_rescale_rnd(1, 1, -1, NX_ROUND_NEAR_INF), INT64_MIN);
    EXPECT_EQ(nx_rescale_rnd(1, -1, 1, NX_ROUND_NEAR_INF), INT64_MIN);
    // Quotients beyond 64 bits, on either side.
    EXPECT_EQ(nx_rescale_rnd(INT64_MAX, 2, 1, NX_ROUND_ZERO), INT64_MIN);
    EXPECT_EQ(nx_rescale_rnd(-INT64_MAX, 2, 1, NX_ROUND_ZERO), INT64_MIN);
    EXPECT_EQ(nx_rescale_rnd(INT64_C(1) << 40, INT64_C(1) << 40, 2, NX_ROUND_UP), INT64_MIN);
    // INT64_MIN itself is taken as -INT64_MAX.
    EXPECT_EQ(nx_rescale_rnd(INT64_MIN, 1, 1, NX_ROUND_NEAR_INF), -INT64_MAX);
}

TEST(Rescale, PassMinMax)
{
    for (int mode : {NX_ROUND_ZERO, NX_ROUND_INF, NX_ROUND_DOWN, NX_ROUND_UP, NX_ROUND_NEAR_INF}) {
        // The flag lets both ends of the range pass through as markers; without it INT64_MAX * 3
        // would overflow and give INT64_MIN.
        int rnd = mode | NX_ROUND_PASS_MINMAX;
        EXPECT_EQ(nx_rescale_rnd(INT64_MAX, 3, 1, rnd), INT64_MAX);
        EXPECT_EQ(nx_rescale_rnd(INT64_MIN, 3, 1, rnd), INT64_MIN);
        EXPECT_EQ(nx_rescale_q_rnd(INT64_MAX, k90k, kMs, rnd), INT64_MAX);
        EXPECT_EQ(nx_rescale_q_rnd(INT64_MIN, kMs, k90k, rnd), INT64_MIN);
        // Other values are rescaled as usual.
        EXPECT_EQ(nx_rescale_rnd(INT64_MAX - 1, 1, 1, rnd), INT64_MAX - 1);
        EXPECT_EQ(nx_rescale_q_rnd(1, kMs, k90k, rnd), 90);
    }
    EXPECT_EQ(nx_rescale_rnd(INT64_MAX, 1, 2, NX_ROUND_DOWN), INT64_MAX / 2);
}

TEST(CompareTs, ExactAcrossTimeBases)
{
    const NXRational sec{1, 1};
    const NXRational ns{1, 1000000000};
    EXPECT_EQ(nx_compare_ts(1, sec, 1000, kMs), 0);
    EXPECT_EQ(nx_compare_ts(1, sec, 1001, kMs), -1);
    EXPECT_EQ(nx_compare_ts(1001, kMs, 1, sec), 1);
    EXPECT_EQ(nx_compare_ts(-1, sec, -1001, kMs), 1);
    EXPECT_EQ(nx_compare_ts(3, NXRational{1, 3}, 1, sec), 0);
    // Large stamps: rescaling one side into the other would overflow.
    EXPECT_EQ(nx_compare_ts(INT64_C(1) << 62, sec, 0, ns), 1);
    EXPECT_EQ(nx_compare_ts(0, ns, INT64_C(1) << 62, sec), -1);
    EXPECT_EQ(nx_compare_ts(-(INT64_C(1) << 62), sec, INT64_MIN, ns), -1);
    // INT64_MAX ends in 807, so dividing by 1000 drops 807 ns and the first stamp is later by that
    // much. Taking the 807 off first leaves whole microseconds, and the two are equal.
    EXPECT_EQ(nx_compare_ts(INT64_MAX, ns, INT64_MAX / 1000, NXRational{1, 1000000}), 1);
    EXPECT_EQ(nx_compare_ts(INT64_MAX - 807, ns, (INT64_MAX - 807) / 1000, NXRational{1, 1000000}), 0);
    EXPECT_EQ(nx_compare_ts(INT64_MIN, sec, -INT64_MAX, sec), -1);
}

TEST(CompareMod, WrappingCounters)
{
    const uint64_t m32 = UINT64_C(1) << 32;
    // The result is the signed distance from the second counter to the first on a ring of the
    // given size: 1 - (2^32 - 1) wraps to 2.
    EXPECT_EQ(nx_compare_mod(1, m32 - 1, m32), 2);
    EXPECT_EQ(nx_compare_mod(m32 - 1, 1, m32), -2);
    EXPECT_EQ(nx_compare_mod(5, 3, 16), 2);
    EXPECT_EQ(nx_compare_mod(3, 5, 16), -2);
    // Exactly half the range counts as ahead.
    EXPECT_EQ(nx_compare_mod(8, 0, 16), 8);
    // At half the range both directions give +8, so swapping the arguments does not change the
    // sign. One step further, 9 is read as 9 - 16 = -7.
    EXPECT_EQ(nx_compare_mod(0, 8, 16), 8);
    EXPECT_EQ(nx_compare_mod(9, 0, 16), -7);
}

// 1024-sample blocks at 48 kHz whose stamps arrive rounded to milliseconds.
TEST(RescaleDelta, StaysOnSampleGrid)
{
    const NXRational fs{1, 48000};
    int64_t last = NX_NOPTS_VALUE;
    // A block lasts 21.33 ms. The second stamp arrives as 21 ms, which alone would give 1008;
    // last, holding the end of the previous block, brings it back to 1024.
    for (int i = 0; i < 200; i++) {
        int64_t ms = nx_rescale_q(INT64_C(1024) * i, fs, kMs);
        EXPECT_EQ(nx_rescale_delta(kMs, ms, fs, 1024, &last, fs), INT64_C(1024) * i) << i;
    }
    EXPECT_EQ(last, 200 * 1024);

    // A finer output time base gets the same grid.
    last = NX_NOPTS_VALUE;
    const NXRational out{1, 96000};
    EXPECT_EQ(nx_rescale_delta(kMs, 0, fs, 1024, &last, out), 0);
    // Plain rescaling would give 21 * 96 = 2016. The position in last is counted in fs, and only
    // the result is converted to the output base.
    EXPECT_EQ(nx_rescale_delta(kMs, 21, fs, 1024, &last, out), 2048);
}

TEST(RescaleDelta, FallsBackToPlainRescale)
{
    const NXRational fs{1, 48000};
    // last predicts the next stamp in units of fs, and each call stores its stamp plus the
    // duration there. 1000 ms is 48000 samples, too far from 1024 to be rounding, so the
    // prediction is dropped.
    int64_t last = 1024;
    // A jump far away from the expected position.
    EXPECT_EQ(nx_rescale_delta(kMs, 1000, fs, 1024, &last, fs), 48000);
    EXPECT_EQ(last, 48000 + 1024);
    // Zero duration: plain rescale.
    last = 1030;
    // A stamp rounded to 21 ms can stand for samples 984 to 1032, so the prediction of 1030 would
    // be plausible if the duration were not zero.
    EXPECT_EQ(nx_rescale_delta(kMs, 21, fs, 0, &last, fs), 1008);
    EXPECT_EQ(last, 1008);
    // Input no coarser than the output: plain rescale.
    last = 1030;
    EXPECT_EQ(nx_rescale_delta(fs, 1008, fs, 1024, &last, kMs), 21);
    EXPECT_EQ(last, 1008 + 1024);
    // Stamps too large to double take the plain path instead of overflowing.
    last = 0;
    EXPECT_EQ(nx_rescale_delta(fs, INT64_MAX - 5, NXRational{1, 96000}, 10, &last,
                               NXRational{1, 96000}),
              INT64_MIN);
    EXPECT_EQ(last, INT64_MIN + 10);
}

// The suffix of the suite name makes googletest run it ahead of ordinary tests. The first pattern
// spells out the expansion of NX_NOPTS_VALUE, so its UL suffix fits platforms where 64-bit
// constants are unsigned long.
TEST(RescaleDeltaDeathTest, Preconditions)
{
    const NXRational fs{1, 48000};
    int64_t last = NX_NOPTS_VALUE;
    EXPECT_DEATH(nx_rescale_delta(kMs, NX_NOPTS_VALUE, fs, 1, &last, fs),
                 "in_ts != \\(\\(int64_t\\)0x8000000000000000UL\\)");
    EXPECT_DEATH(nx_rescale_delta(kMs, 0, fs, -1, &last, fs), "duration >= 0");
}

TEST(AddStable, NoDriftOverManySteps)
{
    const NXRational ts_tb{1, 90000};
    const NXRational inc_tb{1, 44100};
    int64_t ts = 0;
    // A step is 1024 * 90000 / 44100 = 2089.8 ticks. Adding a rounded 2090 each time would be
    // about 204 ticks ahead after 1000 steps, so each stamp is compared with the rescaled total.
    for (int i = 1; i <= 1000; i++) {
        ts = nx_add_stable(ts_tb, ts, inc_tb, 1024);
        ASSERT_EQ(ts, nx_rescale_q(INT64_C(1024) * i, inc_tb, ts_tb)) << i;
    }
}

TEST(AddStable, ExactStepsAndEdges)
{
    // Whole ticks: plain addition.
    EXPECT_EQ(nx_add_stable(kMs, 5, NXRational{1, 100}, 3), 35);
    EXPECT_EQ(nx_add_stable(kMs, -5, NXRational{1, 100}, -3), -35);
    // A step below one tick leaves the stamp alone.
    EXPECT_EQ(nx_add_stable(NXRational{1, 10}, 7, kMs, 1), 7);
    // No finite step.
    EXPECT_EQ(nx_add_stable(NXRational{0, 1}, 7, kMs, 1), 7);
    // Saturates at the top instead of wrapping.
    EXPECT_EQ(nx_add_stable(kMs, INT64_MAX - 10, NXRational{1, 100}, 3), INT64_MAX);
    // The step is not a whole number of ticks here, and the result has to saturate all the same.
    EXPECT_EQ(nx_add_stable(k90k, INT64_MAX - 10, NXRational{1, 44100}, 1024), INT64_MAX);
}

TEST(Log2, HighestBit)
{
    // 0 has no highest bit and gives 0, the same as 1.
    const std::pair<unsigned, int> cases[] = {
        {0, 0}, {1, 0}, {2, 1}, {3, 1}, {255, 7}, {256, 8}, {0x80000000u, 31}, {0xFFFFFFFFu, 31},
    };
    for (auto [v, want] : cases) {
        EXPECT_EQ(nx_log2(v), want) << v;
        if (v <= 0xFFFF) {
            EXPECT_EQ(nx_log2_16bit(v), want) << v;
        }
    }
}

TEST(BesselI0, MatchesSeries)
{
    EXPECT_EQ(nx_bessel_i0(0.0), 1.0);
    // Reference values summed from the power series with exact fractions.
    const std::pair<double, double> cases[] = {
        {1, 1.2660658777520084},    {-1, 1.2660658777520084},   {5, 27.239871823604446},
        {10, 2815.7166284662544},   {14.5, 209594.3239621261},  {15, 339649.3732979139},
        {15.5, 550722.1203144138},  {-20, 43558282.559553534},  {50, 2.9325537838493362e+20},
    };
    // The margin is relative because the values reach 2.9e20, where an absolute 1e-13 would be far
    // below the spacing of doubles.
    for (auto [x, want] : cases)
        EXPECT_NEAR(nx_bessel_i0(x), want, want * 1e-13) << x;
}

} // namespace
