// AVX members of the HEVC full inverse transforms: the SSE2 source in the
// three-operand encoding.
#include "libnxcodec/hevc/x86/idct_x86_template.h"
#include "libnxcodec/hevc/x86/residual_filter_x86.h"

KR_HEVC_TRANSFORM_MEMBERS(8, avx)
KR_HEVC_TRANSFORM_MEMBERS(10, avx)
