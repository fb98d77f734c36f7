// SSE2 members of the HEVC SAO slots: band offset at depths 8, 10 and 12,
// edge offset at 10 and 12.
#include "libnxcodec/hevc/x86/residual_filter_x86.h"
#include "libnxcodec/hevc/x86/sao_x86_template.h"

KR_HEVC_SAO_MEMBERS(KR_HEVC_SAO_BAND_MEMBER, 8, sse2)
KR_HEVC_SAO_MEMBERS(KR_HEVC_SAO_BAND_MEMBER, 10, sse2)
KR_HEVC_SAO_MEMBERS(KR_HEVC_SAO_BAND_MEMBER, 12, sse2)
KR_HEVC_SAO_MEMBERS(KR_HEVC_SAO_EDGE_MEMBER, 10, sse2)
KR_HEVC_SAO_MEMBERS(KR_HEVC_SAO_EDGE_MEMBER, 12, sse2)
