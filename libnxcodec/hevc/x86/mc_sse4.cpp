// HEVC motion-compensation kernels of the SSE4.1 level: the strips of 4 to
// 16 samples and the bi-prediction kernels of those widths.
#include "libnxcodec/hevc/x86/mc_x86.h"
#include "libnxcodec/hevc/x86/mc_x86_template.h"

namespace {
using HevcIsa_sse4 = HevcSse4;
}  // namespace

KR_HEVC_MC_STRIPS_SSE4(KR_HEVC_MC_DEFINE_STRIP)
KR_HEVC_MC_BI_SSE4(KR_HEVC_MC_DEFINE_BI)
