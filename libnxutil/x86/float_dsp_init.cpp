// Chooses the x86 float DSP kernels; built at the baseline level so that it
// runs on any CPU and only calls kernels the flags vouch for.
#include "libnxutil/cpu.h"
#include "libnxutil/float_dsp.h"
#include "libnxutil/x86/float_dsp_x86.h"

// Fills the function table from the CPU flags in rising order of instruction set, each later block
// overwriting slots set by an earlier one. The order of the blocks is thus the order of
// preference, and moving one changes which kernel wins. A slot that no block assigns keeps the
// value it had on entry, so defaults have to be in place before the call.
void kr_float_dsp_init_x86(NXFloatDSPContext *fdsp)
{
    const int cpu_flags = nx_get_cpu_flags();
    // A CPU can support AVX and still be marked slow at it; such a CPU stays on the SSE and SSE2
    // kernels.
    const bool fast_avx = (cpu_flags & NX_CPU_FLAG_AVX) && !(cpu_flags & NX_CPU_FLAG_AVXSLOW);

    if (cpu_flags & NX_CPU_FLAG_SSE) {
        fdsp->vector_fmul = kr_vector_fmul_sse;
        fdsp->vector_fmac_scalar = kr_vector_fmac_scalar_sse;
        fdsp->vector_fmul_scalar = kr_vector_fmul_scalar_sse;
        fdsp->vector_fmul_window = kr_vector_fmul_window_sse;
        fdsp->vector_fmul_add = kr_vector_fmul_add_sse;
        fdsp->vector_fmul_reverse = kr_vector_fmul_reverse_sse;
        fdsp->butterflies_float = kr_butterflies_float_sse;
        fdsp->scalarproduct_float = kr_scalarproduct_float_sse;
    }
    if (cpu_flags & NX_CPU_FLAG_SSE2) {
        fdsp->vector_dmac_scalar = kr_vector_dmac_scalar_sse2;
        fdsp->vector_dmul_scalar = kr_vector_dmul_scalar_sse2;
        fdsp->vector_dmul = kr_vector_dmul_sse2;
        fdsp->scalarproduct_double = kr_scalarproduct_double_sse2;
    }
    // The scalar product by a constant, the window, the butterflies and the float dot product have
    // no entry here, so their SSE versions remain.
    if (fast_avx) {
        fdsp->vector_fmul = kr_vector_fmul_avx;
        fdsp->vector_fmac_scalar = kr_vector_fmac_scalar_avx;
        fdsp->vector_dmac_scalar = kr_vector_dmac_scalar_avx;
        fdsp->vector_dmul_scalar = kr_vector_dmul_scalar_avx;
        fdsp->vector_fmul_add = kr_vector_fmul_add_avx;
        fdsp->vector_fmul_reverse = kr_vector_fmul_reverse_avx;
        fdsp->vector_dmul = kr_vector_dmul_avx;
        fdsp->scalarproduct_double = kr_scalarproduct_double_avx;
    }
    // Must follow the AVX block, which sets the same slot.
    if ((cpu_flags & NX_CPU_FLAG_AVX2) && !(cpu_flags & NX_CPU_FLAG_AVXSLOW))
        fdsp->vector_fmul_reverse = kr_vector_fmul_reverse_avx2;
    // Comes last so that it wins: with every flag set except AVXSLOW, vector_fmac_scalar goes from
    // SSE to AVX to FMA3.
    if ((cpu_flags & NX_CPU_FLAG_FMA3) && !(cpu_flags & NX_CPU_FLAG_AVXSLOW)) {
        fdsp->vector_fmac_scalar = kr_vector_fmac_scalar_fma3;
        fdsp->vector_dmac_scalar = kr_vector_dmac_scalar_fma3;
        fdsp->vector_fmul_add = kr_vector_fmul_add_fma3;
        fdsp->scalarproduct_float = kr_scalarproduct_float_fma3;
    }
}
