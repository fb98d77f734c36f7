// x86 step of the H.264 intra prediction set-up. No SIMD members exist
// yet, so every slot keeps its portable member.
#include "libnxcodec/h264pred.h"

void kr_h264_pred_setup_x86(KRH264PredFuncs *, NXCodecID, int, int)
{
}
