// Fills the H.264 intra prediction table for a bit depth and chroma format.
#include "libnxcodec/h264/h264pred.h"

#include <utility>

#include "libnxcodec/h264/h264pred_add_template.h"
#include "libnxcodec/h264/h264pred_template.h"
#include "libnxutil/nxassert.h"

namespace {

// Builds the table of H.264 intra predictors by storing template instances as function pointers,
// so the choice of bit depth and chroma height is made once, at set-up. kr_h264_pred_setup turns
// the run-time depth into a template argument, fill writes the square, 16x16 and lossless slots,
// and fill_chroma the chroma ones. The x86 set-up then gets the same table.
template <int Depth, int... Modes>
void fill_square(KRH264Pred4x4Func *p4, KRH264Pred8x8Func *p8, std::integer_sequence<int, Modes...>)
{
    // Only the constant mode depends on the exact depth.
    constexpr int kSize = h264_size_class(Depth);
    ((p4[Modes] = h264_pred4x4<Modes == 11 ? Depth : kSize, Modes>), ...);
    ((p8[Modes] = h264_pred8x8l<Modes == 11 ? Depth : kSize, Modes>), ...);
}

// Chroma blocks are 8 wide and H (8 or 16) high; the left half-column
// forms cover sub-block rows 0..H/8-1 (upper) or the rest (lower).
template <int Depth, int H>
void fill_chroma(KRH264PredFuncs *p)
{
    constexpr int kSize = h264_size_class(Depth);
    // One bit per row of 4x4 sub-blocks: H = 8 gives kAll 3, kUpper 1, kLower 2; H = 16 gives 15,
    // 3 and 12.
    constexpr int kAll = (1 << (H / 4)) - 1;
    constexpr int kUpper = (1 << (H / 8)) - 1;
    constexpr int kLower = kAll & ~kUpper;
    p->intra_chroma[0] = h264_pred_chroma_dc<kSize, H, true, kAll>;
    p->intra_chroma[1] = h264_pred_copy<kSize, 8, H, false>;
    p->intra_chroma[2] = h264_pred_copy<kSize, 8, H, true>;
    // Needs the exact depth because the plane is clipped to that depth's maximum sample.
    p->intra_chroma[3] = h264_pred_plane<Depth, 8, H>;
    p->intra_chroma[4] = h264_pred_chroma_dc<kSize, H, false, kAll>;
    p->intra_chroma[5] = h264_pred_chroma_dc<kSize, H, true, 0>;
    p->intra_chroma[6] = h264_pred_const<Depth, 8, H>;
    p->intra_chroma[7] = h264_pred_chroma_dc<kSize, H, true, kUpper>;
    p->intra_chroma[8] = h264_pred_chroma_dc<kSize, H, true, kLower>;
    // Without the row above, sub-blocks in the half lacking a left column get the mid value, which
    // depends on the exact depth; slots 7 and 8 fall back to the top mean there, so kSize is
    // enough.
    p->intra_chroma[9] = h264_pred_chroma_dc<Depth, H, false, kUpper>;
    p->intra_chroma[10] = h264_pred_chroma_dc<Depth, H, false, kLower>;
    // An 8 x H area holds H / 2 blocks of 4x4: four for 4:2:0, eight for 4:2:2.
    p->intra_chroma_add[1] = h264_pred_blocks_add<kSize, H / 2, false>;
    p->intra_chroma_add[2] = h264_pred_blocks_add<kSize, H / 2, true>;
}

// Slots not assigned here, such as intra16x16[7] or intra_chroma_add[0], keep what the caller's
// table held.
template <int Depth>
void fill(KRH264PredFuncs *p, bool chroma422)
{
    constexpr int kSize = h264_size_class(Depth);
    fill_square<Depth>(p->intra4x4, p->intra8x8, std::make_integer_sequence<int, 12>());

    if (chroma422)
        fill_chroma<Depth, 16>(p);
    else
        fill_chroma<Depth, 8>(p);

    p->intra16x16[0] = h264_pred16x16_dc<kSize, true, true>;
    p->intra16x16[1] = h264_pred_copy<kSize, 16, 16, false>;
    p->intra16x16[2] = h264_pred_copy<kSize, 16, 16, true>;
    p->intra16x16[3] = h264_pred_plane<Depth, 16, 16>;
    p->intra16x16[4] = h264_pred16x16_dc<kSize, false, true>;
    p->intra16x16[5] = h264_pred16x16_dc<kSize, true, false>;
    p->intra16x16[6] = h264_pred_const<Depth, 16, 16>;

    // These pairs put vertical first, whereas the block-wise add tables below have horizontal at 1
    // and vertical at 2.
    p->intra4x4_add[0] = h264_pred_add<kSize, 4, true>;
    p->intra4x4_add[1] = h264_pred_add<kSize, 4, false>;
    p->intra8x8_add[0] = h264_pred_add<kSize, 8, true>;
    p->intra8x8_add[1] = h264_pred_add<kSize, 8, false>;
    p->intra8x8_filtered_add[0] = h264_pred8x8l_add<kSize, true>;
    p->intra8x8_filtered_add[1] = h264_pred8x8l_add<kSize, false>;
    p->intra16x16_add[1] = h264_pred_blocks_add<kSize, 16, false>;
    p->intra16x16_add[2] = h264_pred_blocks_add<kSize, 16, true>;
}

} // namespace

void kr_h264_pred_setup(KRH264PredFuncs *p, NXCodecID codec_id, int bit_depth,
                        int chroma_format_idc)
{
    const bool chroma422 = chroma_format_idc > 1;
    switch (bit_depth) {
    case 9:
        fill<9>(p, chroma422);
        break;
    case 10:
        fill<10>(p, chroma422);
        break;
    case 12:
        fill<12>(p, chroma422);
        break;
    case 14:
        fill<14>(p, chroma422);
        break;
    default:
        nx_assert0(bit_depth<=8);
        fill<8>(p, chroma422);
        break;
    }
    // Must come last: fill assigns its slots unconditionally and would overwrite any replacement
    // made earlier.
    kr_h264_pred_setup_x86(p, codec_id, bit_depth, chroma_format_idc);
}
