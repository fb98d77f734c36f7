/*
 * Takes a fresh pool through its life for each pairing of reuse count and entries left out.
 * Entries are first taken and returned one at a time, then some are held while the owner drops the
 * pool.
 */
#include "tests/support/pool_lifetime.h"

#include <gtest/gtest.h>

#include <vector>

void check_pool_lifetime(const PoolLifetime &p)
{
    for (const int reuses : {1, 63, 64, 65, 130, 200}) {
        for (const int out : {0, 1, 3}) {
            p.create();
            for (int i = 0; i < reuses; i++) {
                void *e = p.get();
                ASSERT_NE(e, nullptr);
                p.put(e);
            }
            std::vector<void *> held;
            for (int i = 0; i < out; i++)
                held.push_back(p.get());
            p.drop();
            // With 3 out, the pool must survive the drop and two puts, and be freed by the third.
            EXPECT_EQ(p.freed(), out == 0) << reuses << " " << out;
            for (size_t i = 0; i < held.size(); i++) {
                EXPECT_FALSE(p.freed()) << reuses << " " << out << " " << i;
                p.put(held[i]);
            }
            EXPECT_TRUE(p.freed()) << reuses << " " << out;
            if (p.at_end)
                p.at_end(reuses, out);
        }
    }
}
