// Chooses the x86 LPC kernels; built at the baseline level.
#include "libnxcodec/aac/lpc.h"
#include "libnxcodec/aac/x86/lpc_x86.h"
#include "libnxutil/cpu.h"

void kr_lpc_init_x86(KRLPCContext *s)
{
    const int cpu = nx_get_cpu_flags();
    if (cpu & (NX_CPU_FLAG_SSE2 | NX_CPU_FLAG_SSE2SLOW))
        s->compute_autocorr = kr_lpc_compute_autocorr_sse2;
    if (cpu & NX_CPU_FLAG_SSE2)
        s->apply_window = kr_lpc_apply_window_sse2;
    // The AVX2 window fuses its multiply-add, so it needs FMA3 as well.
    if ((cpu & NX_CPU_FLAG_AVX2) && (cpu & NX_CPU_FLAG_FMA3))
        s->apply_window = kr_lpc_apply_window_avx2;
}
