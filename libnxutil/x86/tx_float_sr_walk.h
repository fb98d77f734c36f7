// The recursion shared by the split-radix kernels, free of instructions so
// that its order can be checked on its own. A kernel K provides
// leaf(pos, n) for up to 32 points, quarter(pos, n) (normally walking on
// with tx_sr_walk) and combine(pos, n).
#pragma once

namespace {

// The n-point transform of working positions [pos, pos + n): the half
// first, then the two quarters, then the combine in place.
template <typename K> inline void tx_sr_walk(const K &k, int pos, int n)
{
    if (n <= 32) {
        k.leaf(pos, n);
        return;
    }
    tx_sr_walk(k, pos, n >> 1);
    k.quarter(pos + (n >> 1), n >> 2);
    k.quarter(pos + (n >> 1) + (n >> 2), n >> 2);
    k.combine(pos, n);
}

} // namespace
