// SSE2 members of the HEVC deblocking slots, luma and chroma, at depths 8,
// 10 and 12.
#include "libnxcodec/hevc/x86/deblock_x86_template.h"
#include "libnxcodec/hevc/x86/residual_filter_x86.h"

KR_HEVC_DEBLOCK_LUMA_MEMBERS(8, sse2)
KR_HEVC_DEBLOCK_LUMA_MEMBERS(10, sse2)
KR_HEVC_DEBLOCK_LUMA_MEMBERS(12, sse2)
KR_HEVC_DEBLOCK_CHROMA_MEMBERS(8, sse2)
KR_HEVC_DEBLOCK_CHROMA_MEMBERS(10, sse2)
KR_HEVC_DEBLOCK_CHROMA_MEMBERS(12, sse2)
