// SSSE3 members of the chroma motion compensation table (8-bit, 8 and 4
// wide): the SSE2 source built for SSSE3.
#include "libnxcodec/x86/h264_chroma_x86_template.h"
#include "libnxcodec/x86/h264chroma_x86.h"

KR_H264_CHROMA_MC_MEMBERS(_ssse3, 8, 8)
KR_H264_CHROMA_MC_MEMBERS(_ssse3, 8, 4)
