// Chooses the x86 ALAC kernels; built at the baseline level.
#include "libnxcodec/alac/alacdsp.h"
#include "libnxcodec/alac/x86/alacdsp_x86.h"
#include "libnxutil/cpu.h"

void kr_alacdsp_setup_x86(KRALACDSPFuncs *c)
{
    const int cpu = nx_get_cpu_flags();
    if (cpu & NX_CPU_FLAG_SSE2) {
        c->merge_extra_bits_mono = kr_alac_merge_extra_bits_mono_sse2;
        c->merge_extra_bits_stereo = kr_alac_merge_extra_bits_stereo_sse2;
    }
    if (cpu & NX_CPU_FLAG_SSE4)
        c->unmix_stereo = kr_alac_unmix_stereo_sse4;
}
