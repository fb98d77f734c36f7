// The recursion shared by the split-radix kernels, free of instructions so
// that its order can be checked on its own. A kernel K provides
// leaf(pos, n) for up to 32 points, quarter(pos, n) (normally walking on
// with tx_sr_walk) and combine(pos, n).
#pragma once

namespace {

// The n-point transform of working positions [pos, pos + n): the half
// first, then the two quarters, then the combine in place. A kernel that
// also provides combine2(pos, n) has the half's own last combine (when it
// has one) deferred and merged with the combine of n: the quarters come in
// the same order either way.
template <typename K> inline void tx_sr_walk(const K &k, int pos, int n);

// A half (or the half's half): through the kernel's own sub(pos, n) when
// it has one (which may take small sizes in line), else by walking on.
template <typename K> inline void tx_sr_part(const K &k, int pos, int n)
{
    if constexpr (requires { k.sub(pos, n); })
        k.sub(pos, n);
    else
        tx_sr_walk(k, pos, n);
}

template <typename K> inline void tx_sr_walk(const K &k, int pos, int n)
{
    if (n <= 32) {
        k.leaf(pos, n);
        return;
    }
    const int h = n >> 1, q = n >> 2;
    if constexpr (requires { k.combine2(pos, n); }) {
        if (h > 32) {
            tx_sr_part(k, pos, h >> 1);
            k.quarter(pos + (h >> 1), h >> 2);
            k.quarter(pos + (h >> 1) + (h >> 2), h >> 2);
            k.quarter(pos + h, q);
            k.quarter(pos + h + q, q);
            k.combine2(pos, n);
            return;
        }
    }
    tx_sr_part(k, pos, h);
    k.quarter(pos + h, q);
    k.quarter(pos + h + q, q);
    k.combine(pos, n);
}

} // namespace
