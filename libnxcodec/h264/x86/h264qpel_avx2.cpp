// H.264 quarter-sample entries of the AVX2 level, 8-bit, 16- and 8-wide:
// the 16-wide vertical ones (a whole row of 16-bit sums to a register),
// and the horizontal, 8-wide vertical, centre and diagonal ones (two rows
// to a register).
#include "libnxcodec/h264/x86/h264qpel_x86.h"
#include "libnxcodec/h264/x86/h264qpel_x86_template.h"

namespace {
constexpr bool kAvg_put = false, kAvg_avg = true;
}  // namespace

#define DEFINE_ONE(x, y, op, w, isa)                                                          \
    void KR_H264QPEL_NAME(op, x, y, w, avx2)(uint8_t *dst, const uint8_t *src, ptrdiff_t stride) \
    {                                                                                         \
        qpel_mc<8, QpelIsa::Ssse3, kAvg_##op, w, x, y>(dst, src, stride);                     \
    }
#define DEFINE_SET(group, op, w, level) group(DEFINE_ONE, op, w, level)

KR_H264QPEL_SETS_AVX2_8(DEFINE_SET)
