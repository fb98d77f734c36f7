// Chooses the x86 MPEG audio kernels; built at the baseline level. Only
// float slots are replaced.
#include "libnxcodec/mpegaudiodsp.h"
#include "libnxcodec/x86/mpegaudiodsp_x86.h"
#include "libnxutil/cpu.h"

void kr_mpa_dsp_setup_x86(KRMPAudioDSPFuncs *dsp)
{
    const int cpu = nx_get_cpu_flags();
    (void)cpu;
    (void)dsp;
}
