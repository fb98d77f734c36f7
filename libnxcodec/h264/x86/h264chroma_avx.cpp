// AVX members of the chroma motion compensation table: the 10-bit 8-wide
// SSE2 source and the 8-bit SSSE3 source (single and pair members) in the
// three-operand encoding, which drops the register copies the two-operand
// byte multiply-adds need.
#include "libnxcodec/h264/x86/chroma_x86_template.h"
#include "libnxcodec/h264/x86/h264chroma_x86.h"

KR_H264_CHROMA_MC_MEMBERS(_10_avx, 10, 8)
KR_H264_CHROMA_MC_MEMBERS(_avx, 8, 8)
KR_H264_CHROMA_MC_MEMBERS(_avx, 8, 4)

KR_H264_CHROMA_PAIR_MEMBERS(_avx)
