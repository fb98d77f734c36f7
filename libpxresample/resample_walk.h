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

// One group of a table run: lanes l0 .. l1 - 1 of the group whose columns
// start at `coef`, `ncols` of them read, the first column meeting input
// sample x of the channel (counted from the first window), outputs written
// from index o.
template <typename T>
struct TableJob {
    const T *coef;
    int ncols;
    int l0, l1;
    int64_t x;
    int o;
};

// The walk over an engine table (exact ratios) from cycle position `pos`
// for n outputs: hands the groups to run(jobs, count, cycles), count jobs
// of `cycles` consecutive entries each sharing one group's columns. A
// group runs together with the same group one cycle later (the same
// columns, windows one cycle apart) in rounds of two cycles, two such
// pairs at a time; the groups left over (a group begun by the previous
// call, a last part cycle) go in pairs of neighbours. Within a call the
// jobs' windows start in increasing order. A group's columns stop at its
// last wanted window, so nothing is read past the windows of the n
// outputs, nor before the first.
template <typename T, typename Run>
inline void walk_table(const PXResampleTable *t, int taps, int pos, int n, Run &&run)
{
    constexpr int kLanes = 16;
    const int groups = t->groups, cycle = t->cycle;
    const T *coeffs = reinterpret_cast<const T *>(t->coeffs);
    const auto job = [&](int g, int64_t cycle_base, int l0, int l1, int o) {
        const int32_t *off = t->lane_offset + g * kLanes;
        return TableJob<T>{coeffs + (size_t(g) * size_t(t->span) + size_t(off[l0])) * kLanes,
                           off[l1 - 1] + taps - off[l0], l0, l1, cycle_base + t->group_start[g] + off[l0], o};
    };
    TableJob<T> pending[2], pairs[4];
    int waiting = 0, waiting_pairs = 0;
    const auto single = [&](const TableJob<T> &j) {
        pending[waiting++] = j;
        if (waiting == 2) {
            run(pending, 2, 1);
            waiting = 0;
        }
    };
    const auto lanes_of = [&](int g) { return g + 1 < groups ? kLanes : t->lanes_last; };
    int g = pos / kLanes, l0 = pos % kLanes;
    int64_t base = -int64_t(t->group_start[g]) - t->lane_offset[pos];
    int done = 0;
    if (l0) {
        const int l1 = lanes_of(g) < l0 + n ? lanes_of(g) : l0 + n;
        single(job(g, base, l0, l1, 0));
        done = l1 - l0;
        if (++g == groups) {
            g = 0;
            base += t->cycle_advance;
        }
    }
    // Rounds of one cycle from group g on: a group of an even round takes
    // the same group of the next round along when that one is complete,
    // which the odd round then skips.
    for (int round = 0, j = 0;; j++) {
        if (j == groups) {
            j = 0;
            round++;
        }
        const bool wrapped = g + j >= groups;
        const int tg = wrapped ? g + j - groups : g + j;
        const int o = done + round * cycle + kLanes * j - (wrapped ? kLanes - t->lanes_last : 0);
        if (o >= n)
            break;
        const int lanes = lanes_of(tg);
        const int64_t b = base + int64_t(round + wrapped) * t->cycle_advance;
        const bool next_complete = o + cycle + lanes <= n;
        if (round % 2 == 0 && next_complete) {
            pairs[2 * waiting_pairs] = job(tg, b, 0, lanes, o);
            pairs[2 * waiting_pairs + 1] = job(tg, b + t->cycle_advance, 0, lanes, o + cycle);
            if (++waiting_pairs == 2) {
                run(pairs, 4, 2);
                waiting_pairs = 0;
            }
        } else if (round % 2 == 0 || o + lanes > n) {
            single(job(tg, b, 0, lanes < n - o ? lanes : n - o, o));
        }
    }
    if (waiting_pairs)
        run(pairs, 2, 2);
    if (waiting)
        run(pending, 1, 1);
}
