// AVX members of the HEVC SAO band slots: the SSE2 source in the
// three-operand encoding.
#include "libnxcodec/hevc/x86/residual_filter_x86.h"
#include "libnxcodec/hevc/x86/sao_x86_template.h"

KR_HEVC_SAO_MEMBERS(KR_HEVC_SAO_BAND_MEMBER, 8, avx)
KR_HEVC_SAO_MEMBERS(KR_HEVC_SAO_BAND_MEMBER, 10, avx)
KR_HEVC_SAO_MEMBERS(KR_HEVC_SAO_BAND_MEMBER, 12, avx)
