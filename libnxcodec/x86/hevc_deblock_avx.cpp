// AVX members of the HEVC deblocking slots, luma and chroma, at depths 8,
// 10 and 12: the SSSE3 source in the three-operand encoding.
#include "libnxcodec/x86/hevc_deblock_x86_template.h"
#include "libnxcodec/x86/hevc_residual_filter_x86.h"

KR_HEVC_DEBLOCK_LUMA_MEMBERS(8, avx)
KR_HEVC_DEBLOCK_LUMA_MEMBERS(10, avx)
KR_HEVC_DEBLOCK_LUMA_MEMBERS(12, avx)
KR_HEVC_DEBLOCK_CHROMA_MEMBERS(8, avx)
KR_HEVC_DEBLOCK_CHROMA_MEMBERS(10, avx)
KR_HEVC_DEBLOCK_CHROMA_MEMBERS(12, avx)
