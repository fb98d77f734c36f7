// x86 step of the H.264 DSP set-up. No SIMD members exist yet: every slot
// keeps its portable member and the boundary-strength slot stays null.
#include "libnxcodec/h264dsp.h"

void kr_h264dsp_setup_x86(KRH264DSPFuncs *, int, int)
{
}
