// Shared body of the x86 engine kernels: the position walk around a
// per-output vector dot product. Included by the per-ISA files only, inside
// their anonymous namespace (each file builds its own copy).
#pragma once

#include "libpxresample/pxresample_internal.h"

// Calls out(i, row, next_row, window, frac) for each output; the kernels
// are entered with phase_pos below `phases`.
template <typename T, typename Body>
inline int walk_positions(PXResampleEngine *c, const void *src, int n, int update_ctx, Body &&body)
{
    const T *in = static_cast<const T *>(src);
    const T *bank = reinterpret_cast<const T *>(c->bank);
    int sample_index = 0;
    int phase = c->phase_pos;
    int frac = c->frac;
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
