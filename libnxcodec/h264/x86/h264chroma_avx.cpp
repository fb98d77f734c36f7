// AVX members of the chroma motion compensation table: the 10-bit 8-wide
// SSE2 source in the three-operand encoding.
#include "libnxcodec/h264/x86/chroma_x86_template.h"
#include "libnxcodec/h264/x86/h264chroma_x86.h"

KR_H264_CHROMA_MC_MEMBERS(_10_avx, 10, 8)
