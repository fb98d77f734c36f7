// AVX members of the H.264 sample-processing table: the SSE2 sources in the
// three-operand encoding.
#include "libnxcodec/x86/h264_deblock_x86_template.h"
#include "libnxcodec/x86/h264dsp_x86.h"

KR_H264_DEBLOCK_MEMBERS(avx)
