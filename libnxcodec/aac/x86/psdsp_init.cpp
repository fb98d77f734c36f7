// Chooses the x86 parametric stereo kernels; built at the baseline level.
#include "libnxcodec/aac/psdsp.h"
#include "libnxcodec/aac/x86/install_by_cpu.h"
#include "libnxcodec/aac/x86/psdsp_x86.h"
#include "libnxutil/cpu.h"

// Slots whose flag is absent keep the value they had on entry, so dsp must already hold usable
// kernels.
void kr_psdsp_setup_x86(KRPSDSPFuncs *dsp)
{
    // The order matters where blocks share a slot: SSE3 replaces accumulate_power, SSE4
    // hybrid_to_qmf and FMA3 hybrid_filter from the SSE block. Moving the SSE block later would
    // undo those choices.
    install_by_cpu(
        nx_get_cpu_flags(),
        NX_CPU_FLAG_SSE,
        [dsp] {
            dsp->accumulate_power = kr_ps_accumulate_power_sse;
            dsp->scale_by_gain = kr_ps_scale_by_gain_sse;
            dsp->hybrid_filter = kr_ps_hybrid_filter_sse;
            dsp->qmf_to_hybrid = kr_ps_qmf_to_hybrid_sse;
            dsp->hybrid_to_qmf = kr_ps_hybrid_to_qmf_sse;
        },
        NX_CPU_FLAG_SSE3,
        [dsp] {
            dsp->accumulate_power = kr_ps_accumulate_power_sse3;
            // The mixing slots have no plain SSE form and are set in this block alone.
            dsp->mix_real = kr_ps_mix_real_sse3;
            dsp->mix_complex = kr_ps_mix_complex_sse3;
        },
        NX_CPU_FLAG_SSE4, [dsp] { dsp->hybrid_to_qmf = kr_ps_hybrid_to_qmf_sse4; },
        NX_CPU_FLAG_FMA3, [dsp] { dsp->hybrid_filter = kr_ps_hybrid_filter_fma3; });
}
