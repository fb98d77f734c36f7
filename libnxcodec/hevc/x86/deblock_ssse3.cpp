// SSSE3 members of the HEVC luma deblocking slots (absolute values by
// pabsw) at depths 8, 10 and 12.
#include "libnxcodec/hevc/x86/deblock_x86_template.h"
#include "libnxcodec/hevc/x86/residual_filter_x86.h"

KR_HEVC_DEBLOCK_LUMA_MEMBERS(8, ssse3)
KR_HEVC_DEBLOCK_LUMA_MEMBERS(10, ssse3)
KR_HEVC_DEBLOCK_LUMA_MEMBERS(12, ssse3)
