/*
 * Checks the generator and the Gaussian pairs drawn from it against fixed words, against the
 * generator's own state array, and against a second generator run in step. Seeding has to come
 * first, from a number or from data; after that each draw moves index on by one without wrapping,
 * so the tests can use it to count draws.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "libnxutil/lfg.h"

namespace {

// Golden values below were computed once by a separate script that follows
// the seeding rules (MD5 chain for a seed, CRC-32 over 64 segments for data).

TEST(Lfg, SeedGivesAFixedReproducibleSequence)
{
    NXLFG a, b;
    nx_lfg_init(&a, 0x12345678);
    nx_lfg_init(&b, 0x12345678);
    const uint32_t first[8] = {0xd3190da9, 0x7244530b, 0x610dd67e, 0x40190125,
                               0x271234dd, 0x8ffaa3bb, 0x0377ed59, 0xe5db1429};
    for (int i = 0; i < 1000; i++) {
        const uint32_t x = nx_lfg_get(&a);
        ASSERT_EQ(x, nx_lfg_get(&b)) << i;
        if (i < 8) {
            EXPECT_EQ(x, first[i]) << i;
        }
    }
    EXPECT_EQ(nx_lfg_get(&a), 0x5ba12ce1u);
    EXPECT_EQ(a.index, 1001);

    NXLFG c;
    nx_lfg_init(&c, 0x12345679);
    EXPECT_NE(nx_lfg_get(&c), first[0]);
}

TEST(Lfg, FirstOutputAddsTheLaggedWords)
{
    NXLFG g;
    nx_lfg_init(&g, 42);
    EXPECT_EQ(g.index, 0);
    // These are the words 24 and 55 places back from index 0, wrapped round 64 words: 64 - 24 = 40
    // and 64 - 55 = 9. The sum is modulo 2^32 and replaces state[0].
    const uint32_t want = g.state[40] + g.state[9];
    EXPECT_EQ(nx_lfg_get(&g), want);
    EXPECT_EQ(g.state[0], want);
    EXPECT_EQ(g.index, 1);
}

TEST(Lfg, SeedFromData)
{
    std::vector<uint8_t> data(1000);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (uint8_t)(i * 7 + 1);
    NXLFG g;
    // Filled with a non-zero pattern so that a word or index left unwritten by the seeding shows
    // up.
    memset(&g, 0xcc, sizeof(g));
    ASSERT_EQ(nx_lfg_init_from_data(&g, data.data(), (uint32_t)data.size()), 0);
    EXPECT_EQ(g.index, 0);
    EXPECT_EQ(g.state[0], 0xcd6925cau);
    EXPECT_EQ(g.state[1], 0xcfe70588u);
    EXPECT_EQ(g.state[63], 0x5930cadcu);
    EXPECT_EQ(nx_lfg_get(&g), 0xba634441u);
    EXPECT_EQ(nx_lfg_get(&g), 0x2d6e9d28u);
}

TEST(Lfg, SeedFromDataLimits)
{
    NXLFG g;
    memset(&g, 0xcc, sizeof(g));
    ASSERT_EQ(nx_lfg_init_from_data(&g, nullptr, 0), 0);
    for (uint32_t w : g.state)
        EXPECT_EQ(w, 1u);

    // Refused before the data is looked at, with the generator unchanged.
    NXLFG before;
    nx_lfg_init(&g, 7);
    memcpy(&before, &g, sizeof(g));
    const uint8_t byte = 0;
    // The buffer holds one byte while the length claims 2^25, so a call that read first would run
    // past it.
    EXPECT_EQ(nx_lfg_init_from_data(&g, &byte, 33554432), -22);
    EXPECT_EQ(memcmp(&before, &g, sizeof(g)), 0);
}

TEST(Lfg, GaussianPairsAreStandardNormal)
{
    NXLFG g;
    nx_lfg_init(&g, 1);
    double sum = 0, sum2 = 0;
    const int draws = 100000;
    for (int i = 0; i < draws; i++) {
        const int index = g.index;
        double v[2];
        nx_bmg_get(&g, v);
        ASSERT_EQ((g.index - index) % 2, 0);
        ASSERT_TRUE(std::isfinite(v[0]) && std::isfinite(v[1]));
        sum += v[0] + v[1];
        sum2 += v[0] * v[0] + v[1] * v[1];
    }
    const double n = 2.0 * draws;
    const double mean = sum / n, var = sum2 / n - mean * mean;
    // With 200000 values the standard error is about 0.0022 for the mean and 0.0032 for the
    // variance, so both margins are more than four of them wide. The fixed seed makes the outcome
    // repeatable.
    EXPECT_NEAR(mean, 0.0, 0.01);
    EXPECT_NEAR(var, 1.0, 0.02);
}

// Each attempt draws two outputs; pairs outside the unit circle are dropped.
TEST(Lfg, GaussianRejectsPointsOutsideTheCircle)
{
    NXLFG g, shadow;
    nx_lfg_init(&g, 5);
    nx_lfg_init(&shadow, 5);
    int rejected = 0;
    for (int i = 0; i < 1000; i++) {
        double x1, x2, w;
        for (;;) {
            // Scales 0 to -1 and 0xffffffff to about 1. The exact comparison below holds only
            // while these operations round like those in nx_bmg_get.
            x1 = nx_lfg_get(&shadow) * 4.656612874161595e-10 - 1;
            x2 = nx_lfg_get(&shadow) * 4.656612874161595e-10 - 1;
            w = x1 * x1 + x2 * x2;
            if (w < 1)
                break;
            rejected++;
        }
        w = std::sqrt(-2 * std::log(w) / w);
        double v[2];
        nx_bmg_get(&g, v);
        ASSERT_EQ(v[0], x1 * w);
        ASSERT_EQ(v[1], x2 * w);
    }
    EXPECT_GT(rejected, 0);
    EXPECT_EQ(g.index, shadow.index);
}

}  // namespace
