// Test helper: when a pool is freed, after any number of reuses, over the
// interface of one kind of pool.
#pragma once

#include <functional>

struct PoolLifetime {
    // A fresh pool with counters at zero.
    std::function<void()> create;
    // One entry of the pool, or null.
    std::function<void *()> get;
    // Writes into an entry and drops it.
    std::function<void(void *entry)> put;
    // The owner drops the pool.
    std::function<void()> drop;
    // Whether the pool has been freed.
    std::function<bool()> freed;
    // Optional: more checks once every entry is back (reuses, entries out).
    std::function<void(int reuses, int out)> at_end;
};

// Reuse counts within, at and across the ends of the batches in which
// takers add to a pool's count, with none or some entries out when the
// owner drops it: the pool must be freed exactly when the owner and the
// last entry out are both gone.
void check_pool_lifetime(const PoolLifetime &p);
