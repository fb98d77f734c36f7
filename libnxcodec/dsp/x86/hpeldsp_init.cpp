// Chooses the x86 half-pel kernels; built at the baseline level.
#include <cassert>

#include "libnxcodec/dsp/hpeldsp.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/dsp/x86/hpeldsp_x86.h"
#include "libnxutil/cpu.h"

// Fills the half-pel tables from the CPU flags, each newer instruction set overwriting entries of
// the older ones. The first index selects the width, 0 for 16 and 1 for 8; the last selects
// full-sample, horizontal, vertical or centre position. avg_no_round has only the position index
// and gets 16-wide kernels.
void kr_hpeldsp_setup_x86(KRHpelDSPFuncs *c, int flags)
{
    const int cpu = nx_get_cpu_flags();
    if (cpu & NX_CPU_FLAG_MMXEXT) {
        c->put[1][1] = kr_hpel_put8_h_mmxext;
        c->put[1][2] = kr_hpel_put8_v_mmxext;
        c->avg[1][0] = kr_hpel_avg8_full_mmxext;
        c->avg[1][1] = kr_hpel_avg8_h_mmxext;
        c->avg[1][2] = kr_hpel_avg8_v_mmxext;
        // The approximate kernels can be one too high where a sample is 0, so they are used only
        // when bit-exact output is not asked for.
        if (flags & NX_CODEC_FLAG_BITEXACT) {
            c->put_no_round[1][1] = kr_hpel_put_no_round8_h_mmxext;
            c->put_no_round[1][2] = kr_hpel_put_no_round8_v_mmxext;
        } else {
            c->put_no_round[1][1] = kr_hpel_put_no_round8_h_mmxext_approx;
            c->put_no_round[1][2] = kr_hpel_put_no_round8_v_mmxext_approx;
        }
    }
    if (cpu & NX_CPU_FLAG_SSE2) {
        // A plain copy involves no rounding, so both tables share it.
        c->put[0][0] = c->put_no_round[0][0] = kr_hpel_put16_full_sse2;
        c->put[0][1] = kr_hpel_put16_h_sse2;
        c->put[0][2] = kr_hpel_put16_v_sse2;
        c->put[0][3] = kr_hpel_put16_hv_sse2;
        c->put[1][0] = c->put_no_round[1][0] = kr_hpel_put8_full_x86;
        c->avg[0][0] = c->avg_no_round[0] = kr_hpel_avg16_full_sse2;
        c->avg[0][1] = kr_hpel_avg16_h_sse2;
        c->avg[0][2] = kr_hpel_avg16_v_sse2;
        c->avg[0][3] = kr_hpel_avg16_hv_sse2;
        c->put_no_round[0][1] = kr_hpel_put_no_round16_h_sse2;
        c->put_no_round[0][2] = kr_hpel_put_no_round16_v_sse2;
        c->put_no_round[0][3] = kr_hpel_put_no_round16_hv_sse2;
        c->avg_no_round[1] = kr_hpel_avg_no_round16_h_sse2;
        c->avg_no_round[2] = kr_hpel_avg_no_round16_v_sse2;
        c->avg_no_round[3] = kr_hpel_avg_no_round16_hv_sse2;
    }
    // Must follow the SSE2 block, which also sets the 16-wide centre entries put[0][3] and
    // avg[0][3]. The 8-wide centre entries are set only here.
    if (cpu & NX_CPU_FLAG_SSSE3) {
        c->put[0][3] = kr_hpel_put16_hv_ssse3;
        c->put[1][3] = kr_hpel_put8_hv_ssse3;
        c->avg[0][3] = kr_hpel_avg16_hv_ssse3;
        c->avg[1][3] = kr_hpel_avg8_hv_ssse3;
        c->put_no_round[1][3] = kr_hpel_put_no_round8_hv_ssse3;
    }
}
