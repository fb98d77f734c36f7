// SSSE3 members of the chroma motion compensation table (8-bit, 8 and 4
// wide, and both planes at once at either width): the SSE2 source built
// for SSSE3.
#include "libnxcodec/h264/x86/chroma_x86_template.h"
#include "libnxcodec/h264/x86/h264chroma_x86.h"

KR_H264_CHROMA_MC_MEMBERS(_ssse3, 8, 8)
KR_H264_CHROMA_MC_MEMBERS(_ssse3, 8, 4)

KR_H264_CHROMA_PAIR_MEMBERS(_ssse3)
