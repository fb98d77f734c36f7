// SSE4.1 member of the MPEG audio DSP table: the fixed-point long-block
// IMDCT, four subbands at a time with the portable kernel's operations.
#include "libnxcodec/mpegaudio/x86/mpegaudiodsp_fixed4.h"
#include "libnxcodec/mpegaudio/x86/mpegaudiodsp_x86.h"

void kr_mpa_imdct36_blocks_fixed_sse4(int32_t *out, int32_t *overlap, int32_t *spectrum,
                                      int count, int mixed_block_flag, int block_type)
{
    mpa_imdct36_blocks_by4<MpaFixed>(out, overlap, spectrum, count, mixed_block_flag, block_type,
                                     kr_mpa_mdct_window_fixed_x4, kr_mpa_mdct_window_fixed,
                                     imdct36x4_fixed);
}
