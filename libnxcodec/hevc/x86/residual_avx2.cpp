// AVX2 members of the HEVC residual addition slots: 32x32 at depth 8,
// 16x16 and 32x32 at depth 10.
#include "libnxcodec/hevc/x86/residual_filter_x86.h"
#include "libnxcodec/hevc/x86/residual_x86_template.h"

KR_HEVC_ADD_RESIDUAL_MEMBER(32, 8, avx2, hevc_add_residual_avx2)
KR_HEVC_ADD_RESIDUAL_MEMBER(16, 10, avx2, hevc_add_residual_avx2)
KR_HEVC_ADD_RESIDUAL_MEMBER(32, 10, avx2, hevc_add_residual_avx2)
