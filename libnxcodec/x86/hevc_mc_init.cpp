// The motion-compensation part of the HEVC x86 set-up: the kernels whose
// signature is that of a table cell. The bi-prediction kernels go into the
// qpel_bi / epel_bi cells of their own width (the full-sample one into
// [w][0][0] of both arrays, but for width 6, which the luma arrays lack),
// the AVX-512 put kernels into their qpel_put cells at depth 8. The strip
// kernels wait for the block-width functions.
#include "libnxcodec/hevc/hevcdsp.h"
#include "libnxcodec/x86/hevc_mc_x86.h"
#include "libnxutil/cpu.h"

namespace {

// The arrays (bit 0: qpel, bit 1: epel) and cell [my != 0][mx != 0] of
// each family of the lists.
struct Cells {
    int arrays, y, x;
};
constexpr Cells kCells_pixels{3, 0, 0}, kCells_qpel_h{1, 0, 1}, kCells_qpel_v{1, 1, 0},
    kCells_qpel_hv{1, 1, 1}, kCells_epel_h{2, 0, 1}, kCells_epel_v{2, 1, 0},
    kCells_epel_hv{2, 1, 1};
constexpr int kLevel_sse4 = NX_CPU_FLAG_SSE4, kLevel_avx2 = NX_CPU_FLAG_AVX2;

constexpr int width_index(int w)
{
    return w == 4 ? 1 : w == 6 ? 2 : w == 8 ? 3 : w == 12 ? 4 : w == 16 ? 5 : 7;  // or 32
}

void put_bi(KRHEVCDSPFuncs *c, Cells cells, int w, KRHEVCBiFunc fn)
{
    const int i = width_index(w);
    if ((cells.arrays & 1) && w != 6)
        c->qpel_bi[i][cells.y][cells.x] = fn;
    if (cells.arrays & 2)
        c->epel_bi[i][cells.y][cells.x] = fn;
}

}  // namespace

void kr_hevc_dsp_init_x86_mc(KRHEVCDSPFuncs *c, int bit_depth, int flags)
{
#define INSTALL_BI(fam, name, w, d, level)                                                    \
    if (bit_depth == d && (flags & kLevel_##level))                                           \
        put_bi(c, kCells_##fam, w, KR_HEVC_MC_BI_NAME(name, w, d, level));
    KR_HEVC_MC_BI_SSE4(INSTALL_BI)
    KR_HEVC_MC_BI_AVX2(INSTALL_BI)
#undef INSTALL_BI
    if (bit_depth == 8 && (flags & NX_CPU_FLAG_AVX512ICL)) {
        c->qpel_put[1][0][1] = kr_hevc_qpel_put_h4_8_avx512icl;
        c->qpel_put[3][0][1] = kr_hevc_qpel_put_h8_8_avx512icl;
        c->qpel_put[5][0][1] = kr_hevc_qpel_put_h16_8_avx512icl;
        c->qpel_put[7][0][1] = kr_hevc_qpel_put_h32_8_avx512icl;
        c->qpel_put[9][0][1] = kr_hevc_qpel_put_h64_8_avx512icl;
        c->qpel_put[3][1][1] = kr_hevc_qpel_put_hv8_8_avx512icl;
    }
}
