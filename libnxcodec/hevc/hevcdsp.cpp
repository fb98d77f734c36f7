// Fills the HEVC sample-processing table with the portable members of one
// bit depth.
#include "libnxcodec/hevc/hevcdsp.h"

#include <utility>

#include "libnxcodec/dsp/bit_depth.h"
#include "libnxcodec/hevc/hevcdeblock_template.h"
#include "libnxcodec/hevc/hevcdsp_template.h"
#include "libnxcodec/hevc/hevcidct_template.h"
#include "libnxcodec/hevc/hevcmc_template.h"
#include "libnxcodec/hevc/hevcsao_template.h"

namespace {

// The member of cell I = 2 * (my != 0) + (mx != 0) of one kind.
template <int Depth, typename Filter, template <int> class Kind, typename Func, size_t I>
constexpr Func mc_cell()
{
    if constexpr (I == 0)
        return kr_hevc_mc_copy<Depth, Kind>;
    else
        return kr_hevc_mc<Depth, Filter, Kind, (I & 1) != 0, (I & 2) != 0>;
}

// Every width class gets the same four width-generic members.
template <int Depth, typename Filter, template <int> class Kind, typename Func, size_t... I>
void fill_mc_cells(Func (&array)[10][2][2], std::index_sequence<I...>)
{
    // The pack expands in index order, so cells[i] is the member for cell i, and the conversion to
    // Func checks each signature at compile time.
    const Func cells[] = {mc_cell<Depth, Filter, Kind, Func, I>()...};
    // The index splits back into [my != 0][mx != 0]: i = 2 lands in [1][0], i = 3 in [1][1].
    for (auto &width : array)
        for (size_t i = 0; i < 4; i++)
            width[i >> 1][i & 1] = cells[i];
}

template <int Depth, typename Filter, template <int> class Kind, typename Func>
void fill_mc(Func (&array)[10][2][2])
{
    // The sequence length has to equal the inner loop bound of fill_mc_cells, which reads cells[0]
    // to cells[3].
    fill_mc_cells<Depth, Filter, Kind>(array, std::make_index_sequence<4>{});
}

// Every slot in table order; nothing keeps a value from an earlier fill.
template <int Depth>
void setup_portable(KRHEVCDSPFuncs *c)
{
    c->pcm_copy = hevc_pcm_copy<Depth>;
    c->residual_add[0] = hevc_residual_add<Depth, 4>;
    c->residual_add[1] = hevc_residual_add<Depth, 8>;
    c->residual_add[2] = hevc_residual_add<Depth, 16>;
    c->residual_add[3] = hevc_residual_add<Depth, 32>;
    c->residual_scale = hevc_residual_scale<Depth>;
    // No Depth argument: the running sums touch only int16_t residuals, never samples.
    c->residual_dpcm = hevc_residual_dpcm;
    c->dst_4x4 = hevc_dst_4x4<Depth>;
    c->idct[0] = hevc_idct<Depth, 4>;
    c->idct[1] = hevc_idct<Depth, 8>;
    c->idct[2] = hevc_idct<Depth, 16>;
    c->idct[3] = hevc_idct<Depth, 32>;
    c->idct_dc[0] = hevc_idct_dc<Depth, 4>;
    c->idct_dc[1] = hevc_idct_dc<Depth, 8>;
    c->idct_dc[2] = hevc_idct_dc<Depth, 16>;
    c->idct_dc[3] = hevc_idct_dc<Depth, 32>;
    // The portable SAO members take any width; the width classes are for
    // specialised ones.
    for (KRHEVCSaoBandFunc &f : c->sao_band)
        f = hevc_sao_band<Depth>;
    for (KRHEVCSaoEdgeFunc &f : c->sao_edge)
        f = hevc_sao_edge<Depth>;
    c->sao_edge_restore[0] = hevc_sao_edge_restore<Depth, false>;
    c->sao_edge_restore[1] = hevc_sao_edge_restore<Depth, true>;

    // Func is deduced from the array, so a Kind whose signature does not fit the array fails to
    // compile. Each call fills 10 * 2 * 2 = 40 slots; the ten calls cover slots 28 to 427.
    fill_mc<Depth, KRHevcLuma, KRHevcMcPut>(c->qpel_put);
    fill_mc<Depth, KRHevcLuma, KRHevcMcUni>(c->qpel_uni);
    fill_mc<Depth, KRHevcLuma, KRHevcMcUniW>(c->qpel_uni_w);
    fill_mc<Depth, KRHevcLuma, KRHevcMcBi>(c->qpel_bi);
    fill_mc<Depth, KRHevcLuma, KRHevcMcBiW>(c->qpel_bi_w);
    fill_mc<Depth, KRHevcChroma, KRHevcMcPut>(c->epel_put);
    fill_mc<Depth, KRHevcChroma, KRHevcMcUni>(c->epel_uni);
    fill_mc<Depth, KRHevcChroma, KRHevcMcUniW>(c->epel_uni_w);
    fill_mc<Depth, KRHevcChroma, KRHevcMcBi>(c->epel_bi);
    fill_mc<Depth, KRHevcChroma, KRHevcMcBiW>(c->epel_bi_w);

    c->deblock_luma_h = hevc_deblock_luma<Depth, false>;
    c->deblock_luma_v = hevc_deblock_luma<Depth, true>;
    c->deblock_chroma_h = hevc_deblock_chroma<Depth, false>;
    c->deblock_chroma_v = hevc_deblock_chroma<Depth, true>;
    // Copied from the four slots just set, so these lines must follow them and must run before any
    // SIMD replacement of those slots.
    c->deblock_luma_h_ref = c->deblock_luma_h;
    c->deblock_luma_v_ref = c->deblock_luma_v;
    c->deblock_chroma_h_ref = c->deblock_chroma_h;
    c->deblock_chroma_v_ref = c->deblock_chroma_v;
}

} // namespace

void kr_hevc_dsp_setup(KRHEVCDSPFuncs *c, int bit_depth)
{
    // Turns the run-time depth into a template argument, so the members carry no depth checks of
    // their own.
    kr_for_bit_depth<8, 9, 10, 12>(bit_depth, [c]<int Depth>() { setup_portable<Depth>(c); });
    // Must come last, since setup_portable writes every slot and would undo the replacements.
    // Depth 9 keeps its portable members.
    kr_hevc_dsp_setup_x86(c, bit_depth);
}
