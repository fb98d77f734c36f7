// H.264 quarter-sample entries of the SSSE3 level: the 8-bit positions with
// a horizontal offset and the 10-bit horizontal-only ones, whose row taps
// come from one or two loads by byte alignment.
#include "libnxcodec/h264/x86/h264qpel_x86.h"
#include "libnxcodec/h264/x86/h264qpel_x86_template.h"

namespace {
constexpr bool kAvg_put = false, kAvg_avg = true;
constexpr int kDepth_ssse3 = 8, kDepth_10_ssse3 = 10;
}  // namespace

#define DEFINE_ONE(x, y, op, w, level)                                                       \
    void KR_H264QPEL_NAME(op, x, y, w, level)(uint8_t *dst, const uint8_t *src, ptrdiff_t stride) \
    {                                                                                        \
        qpel_mc<kDepth_##level, QpelIsa::Ssse3, kAvg_##op, w, x, y>(dst, src, stride);       \
    }
#define DEFINE_SET(group, op, w, level) group(DEFINE_ONE, op, w, level)

KR_H264QPEL_SETS_SSSE3_8(DEFINE_SET)
KR_H264QPEL_SETS_SSSE3_10(DEFINE_SET)
