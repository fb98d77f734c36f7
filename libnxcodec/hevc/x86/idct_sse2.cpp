// SSE2 members of the HEVC inverse transform slots: full transforms at
// depths 8 and 10, DC-only ones at 8, 10 and 12.
#include "libnxcodec/hevc/x86/idct_x86_template.h"
#include "libnxcodec/hevc/x86/residual_filter_x86.h"

KR_HEVC_TRANSFORM_MEMBERS(8, sse2)
KR_HEVC_TRANSFORM_MEMBERS(10, sse2)

#define KR_HEVC_TRANSFORM_DC_SSE2(depth)                                                           \
    KR_HEVC_TRANSFORM_DC_MEMBER(4, depth, sse2)                                                    \
    KR_HEVC_TRANSFORM_DC_MEMBER(8, depth, sse2)                                                    \
    KR_HEVC_TRANSFORM_DC_MEMBER(16, depth, sse2)                                                   \
    KR_HEVC_TRANSFORM_DC_MEMBER(32, depth, sse2)
KR_HEVC_TRANSFORM_DC_SSE2(8)
KR_HEVC_TRANSFORM_DC_SSE2(10)
KR_HEVC_TRANSFORM_DC_SSE2(12)
