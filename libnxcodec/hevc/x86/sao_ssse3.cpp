// SSSE3 members of the HEVC SAO edge slots at depth 8 (offsets looked up
// by a byte shuffle).
#include "libnxcodec/hevc/x86/residual_filter_x86.h"
#include "libnxcodec/hevc/x86/sao_x86_template.h"

KR_HEVC_SAO_MEMBERS(KR_HEVC_SAO_EDGE_MEMBER, 8, ssse3)
