// AVX2 members of the HEVC SAO slots. The narrow classes stay on 128-bit
// vectors (band 8 and 16 wide at depth 8, 8 wide at depths 10 and 12; edge
// 8 wide at depths 10 and 12), the others use 256-bit ones.
#include "libnxcodec/hevc/x86/residual_filter_x86.h"
#include "libnxcodec/hevc/x86/sao_x86_template.h"

KR_HEVC_SAO_BAND_MEMBER(8, 8, avx2, HevcV128)
KR_HEVC_SAO_BAND_MEMBER(16, 8, avx2, HevcV128)
KR_HEVC_SAO_BAND_MEMBER(32, 8, avx2, HevcV256)
KR_HEVC_SAO_BAND_MEMBER(48, 8, avx2, HevcV256)
KR_HEVC_SAO_BAND_MEMBER(64, 8, avx2, HevcV256)
KR_HEVC_SAO_EDGE_MEMBER(32, 8, avx2, HevcV256)
KR_HEVC_SAO_EDGE_MEMBER(48, 8, avx2, HevcV256)
KR_HEVC_SAO_EDGE_MEMBER(64, 8, avx2, HevcV256)

#define KR_HEVC_SAO_AVX2_DEEP(member, depth)                                                       \
    member(8, depth, avx2, HevcV128) member(16, depth, avx2, HevcV256)                               \
        member(32, depth, avx2, HevcV256) member(48, depth, avx2, HevcV256)                          \
            member(64, depth, avx2, HevcV256)
KR_HEVC_SAO_AVX2_DEEP(KR_HEVC_SAO_BAND_MEMBER, 10)
KR_HEVC_SAO_AVX2_DEEP(KR_HEVC_SAO_BAND_MEMBER, 12)
KR_HEVC_SAO_AVX2_DEEP(KR_HEVC_SAO_EDGE_MEMBER, 10)
KR_HEVC_SAO_AVX2_DEEP(KR_HEVC_SAO_EDGE_MEMBER, 12)
