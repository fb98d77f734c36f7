// Chooses the x86 ProRes transforms; built at the baseline level. The
// kernels work on column-major blocks, so they switch the permutation.
#include "libnxcodec/dsp/idctdsp.h"
#include "libnxcodec/prores/proresdsp.h"
#include "libnxcodec/prores/x86/proresdsp_x86.h"
#include "libnxutil/cpu.h"

void kr_proresdsp_setup_x86(KRProresDSPFuncs *dsp, int bits_per_raw_sample)
{
    const int cpu = nx_get_cpu_flags();
    if (bits_per_raw_sample != 10)
        return;
    if (cpu & NX_CPU_FLAG_SSE2) {
        dsp->idct_permutation_type = KR_IDCT_PERM_COLUMN_MAJOR;
        dsp->idct_put = kr_prores_idct_put10_sse2;
    }
    if (cpu & NX_CPU_FLAG_AVX) {
        dsp->idct_permutation_type = KR_IDCT_PERM_COLUMN_MAJOR;
        dsp->idct_put = kr_prores_idct_put10_avx;
    }
}
