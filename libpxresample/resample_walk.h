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
