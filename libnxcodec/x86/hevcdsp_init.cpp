// x86 step of the HEVC DSP set-up. The motion-compensation members come
// from kr_hevc_dsp_init_x86_mc (x86/hevc_mc_init.cpp).
//
// For the members to come: AVX2 members are chosen on the AVX2 flag alone
// (not withheld where AVX is flagged slow); depth 9 keeps the portable
// table; the pcm_copy, residual_dpcm, dst_4x4, sao_edge_restore and _ref
// deblocking slots, width 2 of every motion-compensation array and width 6
// of the luma ones are never replaced. Flags are read through
// nx_get_cpu_flags() so that the kernel checks can force each level.
#include "libnxcodec/hevc/hevcdsp.h"
#include "libnxcodec/x86/hevc_mc_x86.h"
#include "libnxutil/cpu.h"

void kr_hevc_dsp_setup_x86(KRHEVCDSPFuncs *c, int bit_depth)
{
    (void)c;
    if (bit_depth != 8 && bit_depth != 10 && bit_depth != 12)
        return;
    const int flags = nx_get_cpu_flags();
    kr_hevc_dsp_init_x86_mc(c, bit_depth, flags);
}
