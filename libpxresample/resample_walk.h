// The position walk shared by every filter and linear kernel of the
// engine, portable and x86: for each output, the filter row of the current
// phase (and the next row) against the window at the current input
// sample, then the advance by one output step. Included inside the
// includer's anonymous namespace (each file builds its own copy, so code
// built for one instruction set is never shared), after
// pxresample_internal.h.
#pragma once

// Calls body(i, row, next_row, window, frac) for each of the n outputs and
// returns how far the window moved; with update_ctx the engine keeps the
// final phase and fraction.
template <typename T, typename Body>
inline int walk_positions(PXResampleEngine *c, const void *src, int n, int update_ctx, Body &&body)
{
    const T *in = static_cast<const T *>(src);
    const T *bank = reinterpret_cast<const T *>(c->bank);
    int sample_index = 0;
    int phase = c->phase_pos;
    int frac = c->frac;
    while (phase >= c->phases) {
        phase -= c->phases;
        sample_index++;
    }
    for (int i = 0; i < n; i++) {
        const T *row = bank + size_t(c->taps_alloc) * size_t(phase);
        body(i, row, row + c->taps_alloc, in + sample_index, frac);
        frac += c->dst_incr_mod;
        phase += c->dst_incr_int;
        if (frac >= c->frac_den) {
            frac -= c->frac_den;
            phase++;
        }
        while (phase >= c->phases) {
            phase -= c->phases;
            sample_index++;
        }
    }
    if (update_ctx) {
        c->phase_pos = phase;
        c->frac = frac;
    }
    return sample_index;
}

// The walk over an engine table (exact ratios) from cycle position `pos`
// for n outputs: calls group(first column, columns, l0, l1, x, o, cycles)
// for each group, where lanes l0 .. l1 - 1 of the group are wanted, the
// columns start at input sample x[k] from the first window and outputs go
// to index o[k] + (lane - l0), k below `cycles`. Whole pairs of cycles go
// through each group together (same columns, windows one cycle apart); a
// group's columns stop at the last wanted window, so nothing is read past
// the windows of the n outputs, nor before the first.
template <typename T, typename Group>
inline void walk_table(const PXResampleTable *t, int taps, int pos, int n, Group &&group)
{
    constexpr int kLanes = 16;
    const T *coeffs = reinterpret_cast<const T *>(t->coeffs);
    const auto lanes_of = [t](int g) { return g + 1 < t->groups ? kLanes : t->lanes_last; };
    int g = pos / kLanes, l0 = pos % kLanes;
    int64_t cycle_base = -int64_t(t->group_start[g]) - t->lane_offset[pos];
    int done = 0;
    const auto single = [&] {
        const int l1 = lanes_of(g) < l0 + (n - done) ? lanes_of(g) : l0 + (n - done);
        const int32_t *off = t->lane_offset + g * kLanes;
        const int first = off[l0];
        const int64_t x = cycle_base + t->group_start[g] + first;
        const int o = done;
        group(coeffs + (size_t(g) * size_t(t->span) + size_t(first)) * kLanes,
              off[l1 - 1] + taps - first, l0, l1, &x, &o, 1);
        done += l1 - l0;
        l0 = 0;
        if (++g == t->groups) {
            g = 0;
            cycle_base += t->cycle_advance;
        }
    };
    while (done < n && (g || l0))
        single();
    for (; n - done >= 2 * t->cycle; done += 2 * t->cycle, cycle_base += 2 * int64_t(t->cycle_advance)) {
        for (int k = 0; k < t->groups; k++) {
            const int32_t *off = t->lane_offset + k * kLanes;
            const int lanes = lanes_of(k);
            const int64_t x[2] = {cycle_base + t->group_start[k] + off[0],
                                  cycle_base + t->cycle_advance + t->group_start[k] + off[0]};
            const int o[2] = {done + k * kLanes, done + t->cycle + k * kLanes};
            group(coeffs + size_t(k) * size_t(t->span) * kLanes, off[lanes - 1] + taps, 0, lanes, x, o, 2);
        }
    }
    while (done < n)
        single();
}
