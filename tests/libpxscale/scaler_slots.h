// Slot set-up for the tests of the scaler's x86 members: the portable
// readers and writers of a context, then the x86 set-up over them, under
// each CPU level this machine has.
#pragma once

#include "libpxscale/x86/scale_x86.h"
#include "tests/support/check_dsp.h"

namespace pxs_test {

// The reader and writer slots as pxs_init_scale_funcs fills them (the
// context's formats, flags and depths set), then pxs_init_x86.
inline void init_slots(PXScaler *c)
{
    c->hfilter_luma_size = c->hfilter_chroma_size = 4;
    pxs_init_input_funcs(c, &c->luma_reader, &c->alpha_reader, &c->chroma_reader,
                         &c->planar_luma_reader, &c->planar_alpha_reader,
                         &c->planar_chroma_reader);
    pxs_init_output_funcs(c, &c->write_plane_1, &c->write_plane_x, &c->write_chroma_x,
                          &c->write_packed_1, &c->write_packed_2, &c->write_packed_x,
                          &c->write_any_x);
    pxs_init_x86(c);
}

// f(context) for the context that setup(&context, fmt) gives at each CPU
// level, the portable one first.
template <typename Setup, typename F>
void at_every_level(int fmt, Setup &&setup, F &&f)
{
    for (const check_dsp::CpuLevel &level : check_dsp::cpu_levels()) {
        PXScaler c;
        {
            check_dsp::ScopedCpuFlags force(level.flags);
            setup(&c, fmt);
        }
        SCOPED_TRACE(level.name);
        f(c);
    }
}

}  // namespace pxs_test
