// Chooses the x86 MPEG audio kernels; built at the baseline level. The
// fixed-point members give the portable results bit for bit, so bit-exact
// mode keeps them too.
#include "libnxcodec/mpegaudio/mpegaudiodsp.h"
#include "libnxcodec/mpegaudio/x86/mpegaudiodsp_x86.h"
#include "libnxutil/cpu.h"

void kr_mpa_dsp_setup_x86(KRMPAudioDSPFuncs *dsp)
{
    const int cpu = nx_get_cpu_flags();
    if (cpu & NX_CPU_FLAG_SSE)
        dsp->window_float = kr_mpa_window_float_sse;
    if (cpu & NX_CPU_FLAG_SSE2) {
        dsp->long_imdct_float = kr_mpa_imdct36_blocks_sse2;
        dsp->synth_dct_float = kr_mpa_dct32_float_sse2;
    }
    if (cpu & NX_CPU_FLAG_SSE3)
        dsp->long_imdct_float = kr_mpa_imdct36_blocks_sse3;
    if (cpu & NX_CPU_FLAG_SSSE3)
        dsp->long_imdct_float = kr_mpa_imdct36_blocks_ssse3;
    if (cpu & NX_CPU_FLAG_SSE4)
        dsp->long_imdct_fixed = kr_mpa_imdct36_blocks_fixed_sse4;
    if (cpu & NX_CPU_FLAG_AVX) {
        dsp->long_imdct_float = kr_mpa_imdct36_blocks_avx;
        if (!(cpu & NX_CPU_FLAG_AVXSLOW))
            dsp->synth_dct_float = kr_mpa_dct32_float_avx;
    }
    if (cpu & NX_CPU_FLAG_AVX2) {
        dsp->window_fixed = kr_mpa_window_fixed_avx2;
        dsp->synth_dct_fixed = kr_mpa_dct32_fixed_avx2;
        dsp->long_imdct_fixed = kr_mpa_imdct36_blocks_fixed_avx2;
    }
    if (cpu & NX_CPU_FLAG_AVX512)
        dsp->window_fixed = kr_mpa_window_fixed_avx512;
}
