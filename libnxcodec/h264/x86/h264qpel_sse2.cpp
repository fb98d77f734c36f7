// H.264 quarter-sample entries of the MMXEXT class (4x4 blocks, on the low
// halves of SSE2 registers) and of the SSE2 level, 8- and 10-bit.
#include "libnxcodec/h264/x86/h264qpel_x86.h"
#include "libnxcodec/h264/x86/h264qpel_x86_template.h"

namespace {
constexpr bool kAvg_put = false, kAvg_avg = true;
constexpr int kDepth_mmxext = 8, kDepth_sse2 = 8, kDepth_10_mmxext = 10, kDepth_10_sse2 = 10;
}  // namespace

#define DEFINE_ONE(x, y, op, w, level)                                                       \
    void KR_H264QPEL_NAME(op, x, y, w, level)(uint8_t *dst, const uint8_t *src, ptrdiff_t stride) \
    {                                                                                        \
        qpel_mc<kDepth_##level, QpelIsa::Sse2, kAvg_##op, w, x, y>(dst, src, stride);        \
    }
#define DEFINE_SET(group, op, w, level) group(DEFINE_ONE, op, w, level)

KR_H264QPEL_SETS_MMXEXT_8(DEFINE_SET)
KR_H264QPEL_SETS_SSE2_8(DEFINE_SET)
KR_H264QPEL_SETS_MMXEXT_10(DEFINE_SET)
KR_H264QPEL_SETS_SSE2_10(DEFINE_SET)
