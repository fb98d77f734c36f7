// SSE2 members of the chroma motion compensation table; the MMXEXT-class
// members are SSE2 code installed on that flag.
#include "libnxcodec/h264/x86/chroma_x86_template.h"
#include "libnxcodec/h264/x86/h264chroma_x86.h"

KR_H264_CHROMA_MC_MEMBERS(_mmxext, 8, 2)
KR_H264_CHROMA_MC_MEMBERS(_10_mmxext, 10, 4)
KR_H264_CHROMA_MC_MEMBERS(_10_mmxext, 10, 2)
KR_H264_CHROMA_MC_MEMBERS(_10_sse2, 10, 8)
