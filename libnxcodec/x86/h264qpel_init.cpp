// x86 replacements for the quarter-sample table: the full-sample position
// of the 16x16 put and avg rows and of the 8x8 avg row, for byte samples.
#include "libnxcodec/h264qpel.h"
#include "libnxcodec/x86/hpeldsp_x86.h"
#include "libnxutil/cpu.h"

void kr_h264qpel_setup_x86(KRH264QpelFuncs *c, int bit_depth)
{
    if (bit_depth > 8)
        return;
    const int flags = nx_get_cpu_flags();
    if (flags & NX_CPU_FLAG_MMXEXT)
        c->avg_qpel[1][0] = kr_avg8x8_full_mmxext;
    if (flags & NX_CPU_FLAG_SSE2) {
        c->put_qpel[0][0] = kr_put16x16_full_sse2;
        c->avg_qpel[0][0] = kr_avg16x16_full_sse2;
    }
}
