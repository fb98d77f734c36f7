// H.264 quarter-sample entries of the AVX level: the 8-bit 16- and 8-wide
// entries of the SSE2 (vertical) and SSSE3 levels from the same source in
// the three-operand encoding.
#include "libnxcodec/h264/x86/h264qpel_x86.h"
#include "libnxcodec/h264/x86/h264qpel_x86_template.h"

namespace {
constexpr bool kAvg_put = false, kAvg_avg = true;
}  // namespace

#define DEFINE_ONE(x, y, op, w, isa)                                                         \
    void KR_H264QPEL_NAME(op, x, y, w, avx)(uint8_t *dst, const uint8_t *src, ptrdiff_t stride) \
    {                                                                                        \
        qpel_mc<8, QpelIsa::isa, kAvg_##op, w, x, y>(dst, src, stride);                      \
    }
#define DEFINE_SSE2(group, op, w, level) group(DEFINE_ONE, op, w, Sse2)
#define DEFINE_SSSE3(group, op, w, level) group(DEFINE_ONE, op, w, Ssse3)

KR_H264QPEL_SETS_AVX_8_SSE2(DEFINE_SSE2)
KR_H264QPEL_SETS_AVX_8_SSSE3(DEFINE_SSSE3)
