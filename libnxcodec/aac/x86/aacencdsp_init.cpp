// Chooses the x86 kernels of the AAC encoder's quantisers; built at the
// baseline level.
#include "libnxcodec/aac/aacencdsp.h"
#include "libnxcodec/aac/x86/aacencdsp_x86.h"
#include "libnxutil/cpu.h"

void kr_aac_enc_dsp_setup_x86(KRAACEncDSPFuncs *dsp)
{
    const int cpu = nx_get_cpu_flags();
    if (cpu & NX_CPU_FLAG_SSE)
        dsp->abs_pow34 = kr_aac_abs_pow34_sse;
    if (cpu & NX_CPU_FLAG_SSE2)
        dsp->quantize_bands = kr_aac_quantize_bands_sse2;
    if ((cpu & NX_CPU_FLAG_AVX) && !(cpu & NX_CPU_FLAG_AVXSLOW))
        dsp->quantize_bands = kr_aac_quantize_bands_avx;
    if ((cpu & NX_CPU_FLAG_AVX2) && !(cpu & NX_CPU_FLAG_SLOW_GATHER))
        dsp->band_errors = kr_aac_band_errors_avx2;
}
