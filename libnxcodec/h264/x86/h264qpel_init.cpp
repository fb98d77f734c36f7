// x86 replacements for the quarter-sample table, by CPU level and depth (8
// bits or less, or 10): five blocks of rising level, a later one
// overwriting what an earlier one stored. The 8-bit full-sample slots take
// the shared full-sample kernels; the other entries are in
// h264qpel_sse2.cpp, h264qpel_ssse3.cpp, h264qpel_avx.cpp and
// h264qpel_avx2.cpp.
#include "libnxcodec/h264/h264qpel.h"
#include "libnxcodec/h264/x86/h264qpel_x86.h"
#include "libnxcodec/dsp/x86/hpeldsp_x86.h"
#include "libnxutil/cpu.h"

namespace {

constexpr int size_index(int w)
{
    return w == 16 ? 0 : w == 8 ? 1 : 2;
}

}  // namespace

#define SET_ONE(x, y, op, w, level)                                                          \
    c->op##_qpel[size_index(w)][(x) + 4 * (y)] = KR_H264QPEL_NAME(op, x, y, w, level);
#define SET_SET(group, op, w, level) group(SET_ONE, op, w, level)

void kr_h264qpel_setup_x86(KRH264QpelFuncs *c, int bit_depth)
{
    const int flags = nx_get_cpu_flags();
    const bool eight = bit_depth <= 8, ten = bit_depth == 10;

    if (flags & NX_CPU_FLAG_MMXEXT) {
        if (eight) {
            KR_H264QPEL_SETS_MMXEXT_8(SET_SET)
            c->avg_qpel[1][0] = kr_avg8x8_full_mmxext;
        } else if (ten) {
            KR_H264QPEL_SETS_MMXEXT_10(SET_SET)
        }
    }
    if (flags & NX_CPU_FLAG_SSE2) {
        if (eight) {
            KR_H264QPEL_SETS_SSE2_8(SET_SET)
            c->put_qpel[0][0] = kr_put16x16_full_sse2;
            c->avg_qpel[0][0] = kr_avg16x16_full_sse2;
        } else if (ten) {
            KR_H264QPEL_SETS_SSE2_10(SET_SET)
        }
    }
    if (flags & NX_CPU_FLAG_SSSE3) {
        if (eight) {
            KR_H264QPEL_SETS_SSSE3_8(SET_SET)
        } else if (ten) {
            KR_H264QPEL_SETS_SSSE3_10(SET_SET)
        }
    }
    if ((flags & NX_CPU_FLAG_AVX) && eight) {
        KR_H264QPEL_SETS_AVX_8_SSE2(SET_SET)
        KR_H264QPEL_SETS_AVX_8_SSSE3(SET_SET)
    }
    if ((flags & NX_CPU_FLAG_AVX2) && eight) {
        KR_H264QPEL_SETS_AVX2_8(SET_SET)
    }
}
