// The motion-compensation part of the HEVC x86 set-up. SSE4.1 fills every
// cell of the ten arrays for widths 4 to 64 (width 6 in the chroma arrays
// only), AVX2 without the slow-AVX mark overwrites the wide put, uni and
// bi cells of depths 8 and 10, and at depth 8 the AVX-512 (Ice Lake) put
// kernels take six qpel_put cells over either. The cells of each level are
// the constexpr tables of the adapter files; a null cell is left alone.
#include "libnxcodec/hevc/hevcdsp.h"
#include "libnxcodec/hevc/x86/mc_x86.h"
#include "libnxutil/cpu.h"

namespace {

void copy_cells(KRHEVCDSPFuncs *c, const KRHEVCDSPFuncs &from)
{
    auto copy = [](auto &to, const auto &src) {
        for (int i = 0; i < 10; i++)
            for (int y = 0; y < 2; y++)
                for (int x = 0; x < 2; x++)
                    if (src[i][y][x])
                        to[i][y][x] = src[i][y][x];
    };
    copy(c->qpel_put, from.qpel_put);
    copy(c->qpel_uni, from.qpel_uni);
    copy(c->qpel_uni_w, from.qpel_uni_w);
    copy(c->qpel_bi, from.qpel_bi);
    copy(c->qpel_bi_w, from.qpel_bi_w);
    copy(c->epel_put, from.epel_put);
    copy(c->epel_uni, from.epel_uni);
    copy(c->epel_uni_w, from.epel_uni_w);
    copy(c->epel_bi, from.epel_bi);
    copy(c->epel_bi_w, from.epel_bi_w);
}

}  // namespace

void kr_hevc_dsp_init_x86_mc(KRHEVCDSPFuncs *c, int bit_depth, int flags)
{
    const int di = bit_depth == 8 ? 0 : bit_depth == 10 ? 1 : bit_depth == 12 ? 2 : -1;
    if (di < 0)
        return;
    if (flags & NX_CPU_FLAG_SSE4)
        copy_cells(c, kr_hevc_mc_cells_sse4[di]);
    if ((flags & NX_CPU_FLAG_AVX2) && !(flags & NX_CPU_FLAG_AVXSLOW))
        copy_cells(c, kr_hevc_mc_cells_avx2[di]);
    if (bit_depth == 8 && (flags & NX_CPU_FLAG_AVX512ICL)) {
        c->qpel_put[1][0][1] = kr_hevc_qpel_put_h4_8_avx512icl;
        c->qpel_put[3][0][1] = kr_hevc_qpel_put_h8_8_avx512icl;
        c->qpel_put[5][0][1] = kr_hevc_qpel_put_h16_8_avx512icl;
        c->qpel_put[7][0][1] = kr_hevc_qpel_put_h32_8_avx512icl;
        c->qpel_put[9][0][1] = kr_hevc_qpel_put_h64_8_avx512icl;
        // Width index 3 (width 8): the hv kernel is 8 columns wide.
        c->qpel_put[3][1][1] = kr_hevc_qpel_put_hv8_8_avx512icl;
    }
}
