// SSE2 members of the HEVC residual addition slots at depths 8 and 10; the
// 4x4 ones are the MMXEXT-class members, on SSE2 registers.
#include "libnxcodec/hevc/x86/residual_filter_x86.h"
#include "libnxcodec/hevc/x86/residual_x86_template.h"

KR_HEVC_ADD_RESIDUAL_MEMBER(4, 8, mmxext, hevc_add_residual_x86)
KR_HEVC_ADD_RESIDUAL_MEMBER(8, 8, sse2, hevc_add_residual_x86)
KR_HEVC_ADD_RESIDUAL_MEMBER(16, 8, sse2, hevc_add_residual_x86)
KR_HEVC_ADD_RESIDUAL_MEMBER(32, 8, sse2, hevc_add_residual_x86)
KR_HEVC_ADD_RESIDUAL_MEMBER(4, 10, mmxext, hevc_add_residual_x86)
KR_HEVC_ADD_RESIDUAL_MEMBER(8, 10, sse2, hevc_add_residual_x86)
KR_HEVC_ADD_RESIDUAL_MEMBER(16, 10, sse2, hevc_add_residual_x86)
KR_HEVC_ADD_RESIDUAL_MEMBER(32, 10, sse2, hevc_add_residual_x86)
