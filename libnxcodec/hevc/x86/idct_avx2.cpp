// AVX2 members of the HEVC DC-only transforms of 16x16 and 32x32 blocks
// (32-byte stores).
#include "libnxcodec/hevc/x86/idct_x86_template.h"
#include "libnxcodec/hevc/x86/residual_filter_x86.h"

KR_HEVC_TRANSFORM_DC_MEMBER(16, 8, avx2)
KR_HEVC_TRANSFORM_DC_MEMBER(32, 8, avx2)
KR_HEVC_TRANSFORM_DC_MEMBER(16, 10, avx2)
KR_HEVC_TRANSFORM_DC_MEMBER(32, 10, avx2)
KR_HEVC_TRANSFORM_DC_MEMBER(16, 12, avx2)
KR_HEVC_TRANSFORM_DC_MEMBER(32, 12, avx2)
