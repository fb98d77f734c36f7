/*
 * Checks the random seed functions by comparing draws with one another, since no fixed value can
 * be expected.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "libnxutil/random_seed.h"

namespace {

TEST(RandomSeed, ReadsTheSystemSource)
{
    uint8_t a[32], b[32];
    memset(a, 0, sizeof(a));
    memset(b, 0, sizeof(b));
    ASSERT_EQ(kr_read_random(a, sizeof(a)), 0);
    ASSERT_EQ(kr_read_random(b, sizeof(b)), 0);
    // Two independent 32-byte draws are equal with a chance of only 2^-256.
    EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
}

TEST(RandomSeed, SeedsVary)
{
    std::set<uint32_t> seeds;
    for (int i = 0; i < 8; i++)
        seeds.insert(nx_get_random_seed());
    // Seeds may repeat by chance, so two distinct values among eight are enough.
    EXPECT_GT(seeds.size(), 1u);
}

// The fallback keeps its pool between calls, so even calls in quick
// succession give new values.
TEST(RandomSeed, TimerSeedsDiffer)
{
    const uint32_t a = kr_get_timer_seed();
    const uint32_t b = kr_get_timer_seed();
    EXPECT_NE(a, b);
}

TEST(RandomSeed, TimerSeedFromSeveralThreads)
{
    // Sized up front: each thread writes its own element, so no lock is needed.
    std::vector<uint32_t> seeds(3);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seeds.size(); i++)
        threads.emplace_back([&seeds, i] { seeds[i] = kr_get_timer_seed(); });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(std::set<uint32_t>(seeds.begin(), seeds.end()).size(), seeds.size());
}

}  // namespace
