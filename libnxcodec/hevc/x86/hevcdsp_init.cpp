// x86 step of the HEVC DSP set-up: each family of members installs itself
// from its own function, by the CPU flags (motion compensation from
// x86/hevc_mc_init.cpp, transforms, residuals, SAO and deblocking from
// x86/hevc_residual_filter_init.cpp).
//
// Depth 9 keeps the portable table; the pcm_copy, residual_dpcm, dst_4x4,
// sao_edge_restore and _ref deblocking slots, width 2 of every
// motion-compensation array and width 6 of the luma ones are never
// replaced. Flags are read through nx_get_cpu_flags() so that the kernel
// checks can force each level.
#include "libnxcodec/hevc/hevcdsp.h"
#include "libnxcodec/hevc/x86/mc_x86.h"
#include "libnxcodec/hevc/x86/residual_filter_x86.h"
#include "libnxutil/cpu.h"

void kr_hevc_dsp_setup_x86(KRHEVCDSPFuncs *c, int bit_depth)
{
    const int flags = nx_get_cpu_flags();
    if (bit_depth != 8 && bit_depth != 10 && bit_depth != 12)
        return;
    kr_hevc_dsp_init_x86_res(c, bit_depth, flags);
    kr_hevc_dsp_init_x86_mc(c, bit_depth, flags);
}
