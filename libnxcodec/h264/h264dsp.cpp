// Fills the H.264 sample-processing table for a bit depth and chroma format.
#include "libnxcodec/h264/h264dsp.h"

#include "libnxcodec/dsp/bit_depth.h"
#include "libnxcodec/h264/h264dsp_template.h"
#include "libnxcodec/h264/h264idct_template.h"
#include "libnxcodec/startcode.h"
#include "libnxutil/nxassert.h"

namespace {

// Binds each generic slot of the sample-processing table to a template instantiated for one bit
// depth, so the decoder pays for the choice of depth and chroma format once, at set-up, and
// afterwards calls through pointers. The set-up function below turns the run-time depth into
// Depth, calls this, then adds the strength function and lets the x86 set-up run over the finished
// table.
template <int Depth>
void fill(KRH264DSPFuncs *c, bool chroma422)
{
    // Coefficient-only work depends on this class instead of the exact depth, so depths with an
    // equal class share one instantiation.
    constexpr int kSize = h264_size_class(Depth);

    // Slot i handles blocks 16 >> i samples wide: 16, 8, 4, 2. The biweight slots follow the same
    // order, so one width index serves both.
    c->weight_pixels[0] = h264_weight_pixels<Depth, 16>;
    c->weight_pixels[1] = h264_weight_pixels<Depth, 8>;
    c->weight_pixels[2] = h264_weight_pixels<Depth, 4>;
    c->weight_pixels[3] = h264_weight_pixels<Depth, 2>;
    c->biweight_pixels[0] = h264_biweight_pixels<Depth, 16>;
    c->biweight_pixels[1] = h264_biweight_pixels<Depth, 8>;
    c->biweight_pixels[2] = h264_biweight_pixels<Depth, 4>;
    c->biweight_pixels[3] = h264_biweight_pixels<Depth, 2>;

    // After Depth the arguments are luma, vertical edge and edge length in samples. The mbaff
    // variants cover half the length, 8 of 16 luma rows.
    c->deblock_luma_horizontal_edge = h264_deblock<Depth, true, false, 16>;
    c->deblock_luma_vertical_edge = h264_deblock<Depth, true, true, 16>;
    c->deblock_luma_vertical_edge_mbaff = h264_deblock<Depth, true, true, 8>;
    c->deblock_luma_intra_horizontal_edge = h264_deblock_intra<Depth, true, false, 16>;
    c->deblock_luma_intra_vertical_edge = h264_deblock_intra<Depth, true, true, 16>;
    c->deblock_luma_intra_vertical_edge_mbaff = h264_deblock_intra<Depth, true, true, 8>;
    c->deblock_luma_vertical_edges = h264_deblock_luma_edges<Depth, true>;
    c->deblock_luma_horizontal_edges = h264_deblock_luma_edges<Depth, false>;
    // Chroma is 8 samples wide in both 4:2:0 and 4:2:2, so horizontal edges need no format choice;
    // only the height, and with it the vertical edges below, differs.
    c->deblock_chroma_horizontal_edge = h264_deblock<Depth, false, false, 8>;
    c->deblock_chroma_intra_horizontal_edge = h264_deblock_intra<Depth, false, false, 8>;
    c->deblock_chroma_pair_horizontal_edge = h264_deblock_chroma_pair<Depth, false, 8>;
    c->deblock_chroma_horizontal_edges = h264_deblock_chroma_edges<Depth, false>;
    c->deblock_chroma_vertical_edges = h264_deblock_chroma_edges<Depth, true>;
    c->deblock_chroma_pair_intra_horizontal_edge = h264_deblock_chroma_pair_intra<Depth, false, 8>;
    // A 4:2:2 chroma block is 16 rows high against 8 in 4:2:0, which doubles each vertical edge
    // length: 16 and 8 (mbaff) here, 8 and 4 in the other branch.
    if (chroma422) {
        c->deblock_chroma_vertical_edge = h264_deblock<Depth, false, true, 16>;
        c->deblock_chroma_vertical_edge_mbaff = h264_deblock<Depth, false, true, 8>;
        c->deblock_chroma_intra_vertical_edge = h264_deblock_intra<Depth, false, true, 16>;
        c->deblock_chroma_intra_vertical_edge_mbaff = h264_deblock_intra<Depth, false, true, 8>;
        c->deblock_chroma_pair_vertical_edge = h264_deblock_chroma_pair<Depth, true, 16>;
        c->deblock_chroma_pair_intra_vertical_edge = h264_deblock_chroma_pair_intra<Depth, true, 16>;
    } else {
        c->deblock_chroma_vertical_edge = h264_deblock<Depth, false, true, 8>;
        c->deblock_chroma_vertical_edge_mbaff = h264_deblock<Depth, false, true, 4>;
        c->deblock_chroma_intra_vertical_edge = h264_deblock_intra<Depth, false, true, 8>;
        c->deblock_chroma_intra_vertical_edge_mbaff = h264_deblock_intra<Depth, false, true, 4>;
        c->deblock_chroma_pair_vertical_edge = h264_deblock_chroma_pair<Depth, true, 8>;
        c->deblock_chroma_pair_intra_vertical_edge = h264_deblock_chroma_pair_intra<Depth, true, 8>;
    }
    c->deblock_strength = nullptr; // set by the caller for 4:2:0 and 4:0:0

    c->transform4x4_add = h264_idct_add<Depth, 4>;
    c->transform8x8_add = h264_idct_add<Depth, 8>;
    c->transform4x4_dc_add = h264_idct_dc_add<Depth, 4>;
    c->transform8x8_dc_add = h264_idct_dc_add<Depth, 8>;
    c->luma_transform4x4_add = h264_luma_idct_add<Depth, 4>;
    c->luma_transform8x8_add = h264_luma_idct_add<Depth, 8>;
    c->chroma_transform4x4_add =
        chroma422 ? h264_chroma_idct4_add<Depth, true> : h264_chroma_idct4_add<Depth, false>;
    c->luma_transform4x4_add_intra = h264_luma_idct4_add_intra<Depth>;
    c->luma_dc_dequant_transform = h264_luma_dc_dequant_idct<kSize>;
    c->chroma_dc_dequant_transform =
        chroma422 ? h264_chroma422_dc_dequant_idct<kSize> : h264_chroma_dc_dequant_idct<kSize>;
    c->residual8x8_add = h264_residual_add<kSize, 8>;
    c->residual4x4_add = h264_residual_add<kSize, 4>;

    c->start_code_candidate = kr_startcode_find_candidate;
}

} // namespace

void kr_h264dsp_setup(KRH264DSPFuncs *c, int bit_depth, int chroma_format_idc)
{
    // Format 3 (4:4:4) also takes the 4:2:2 variants; 0 and 1 take the 4:2:0 ones.
    const bool chroma422 = chroma_format_idc > 1;
    // A depth missing from the list, such as 11, reaches the assertion and fails it.
    if (!kr_for_bit_depth<8, 9, 10, 12, 14>(bit_depth,
                                             [c, chroma422]<int Depth>() { fill<Depth>(c, chroma422); }))
        nx_assert0(bit_depth<=8);
    // Must follow the fill, which clears this slot.
    if (chroma_format_idc <= 1)
        c->deblock_strength = kr_h264_deblock_strength_c;
    // Last, so that any slot it writes replaces the generic choice.
    kr_h264dsp_setup_x86(c, bit_depth, chroma_format_idc);
}
