// AVX members of the HEVC deblocking slots, luma and chroma, at depths 8,
// 10 and 12: the SSSE3 source in the three-operand encoding.
#include "libnxcodec/hevc/x86/deblock_x86_template.h"
#include "libnxcodec/hevc/x86/residual_filter_x86.h"

KR_HEVC_DEBLOCK_LUMA_MEMBERS(8, avx)
KR_HEVC_DEBLOCK_LUMA_MEMBERS(10, avx)
KR_HEVC_DEBLOCK_LUMA_MEMBERS(12, avx)
KR_HEVC_DEBLOCK_CHROMA_MEMBERS(8, avx)
KR_HEVC_DEBLOCK_CHROMA_MEMBERS(10, avx)
KR_HEVC_DEBLOCK_CHROMA_MEMBERS(12, avx)
