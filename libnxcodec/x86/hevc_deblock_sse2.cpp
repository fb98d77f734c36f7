// SSE2 members of the HEVC deblocking slots, luma and chroma, at depths 8,
// 10 and 12.
#include "libnxcodec/x86/hevc_deblock_x86_template.h"
#include "libnxcodec/x86/hevc_residual_filter_x86.h"

KR_HEVC_DEBLOCK_LUMA_MEMBERS(8, sse2)
KR_HEVC_DEBLOCK_LUMA_MEMBERS(10, sse2)
KR_HEVC_DEBLOCK_LUMA_MEMBERS(12, sse2)
KR_HEVC_DEBLOCK_CHROMA_MEMBERS(8, sse2)
KR_HEVC_DEBLOCK_CHROMA_MEMBERS(10, sse2)
KR_HEVC_DEBLOCK_CHROMA_MEMBERS(12, sse2)
