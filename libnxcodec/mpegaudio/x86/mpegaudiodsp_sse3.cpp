// SSE3 member of the MPEG audio DSP table: the long-block IMDCT.
#include "libnxcodec/mpegaudio/x86/mpegaudiodsp_x86.h"
#include "libnxcodec/mpegaudio/x86/mpegaudiodsp_x86_template.h"

void kr_mpa_imdct36_blocks_sse3(float *out, float *overlap, float *spectrum, int count,
                                int mixed_block_flag, int block_type)
{
    mpa_imdct36_blocks_x86(out, overlap, spectrum, count, mixed_block_flag, block_type);
}
