// Chooses the x86 least-squares kernels (baseline build).
#include "libnxutil/cpu.h"
#include "libnxutil/lls.h"
#include "libnxutil/x86/lls_x86.h"

void kr_lls_init_x86(NXLLSModel *m, int cpu_flags)
{
    const bool avx_ok = !(cpu_flags & NX_CPU_FLAG_AVXSLOW);
    if (cpu_flags & NX_CPU_FLAG_SSE2) {
        m->update_lls = kr_update_lls_sse2;
        // It always reads two terms, so only for models of 4 or more.
        if (m->indep_count >= 4)
            m->evaluate_lls = kr_evaluate_lls_sse2;
    }
    if ((cpu_flags & NX_CPU_FLAG_AVX) && avx_ok)
        m->update_lls = kr_update_lls_avx;
    if ((cpu_flags & NX_CPU_FLAG_FMA3) && avx_ok)
        m->update_lls = kr_update_lls_fma3;
}
