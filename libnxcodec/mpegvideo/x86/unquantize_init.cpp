// Chooses the x86 dequantisers; built at the baseline level.
#include "libnxcodec/mpegvideo/unquantize.h"
#include "libnxcodec/mpegvideo/x86/unquantize_x86.h"
#include "libnxutil/cpu.h"

void kr_mpv_dequant_setup_x86(KRMPVDequantFuncs *c, int bitexact)
{
    const int cpu = nx_get_cpu_flags();
    // Without mismatch control: only when bit-exact output is not asked for.
    if ((cpu & NX_CPU_FLAG_SSE2) && !bitexact)
        c->mpeg2_intra = kr_dequant_mpeg2_intra_sse2;
    if (cpu & NX_CPU_FLAG_SSSE3) {
        c->h263_intra = kr_dequant_h263_intra_ssse3;
        c->h263_inter = kr_dequant_h263_inter_ssse3;
        c->mpeg1_intra = kr_dequant_mpeg1_intra_ssse3;
        c->mpeg1_inter = kr_dequant_mpeg1_inter_ssse3;
        c->mpeg2_inter = kr_dequant_mpeg2_inter_ssse3;
    }
}
