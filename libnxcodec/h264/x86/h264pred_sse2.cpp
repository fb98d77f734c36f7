// H.264 intra prediction: SSE2-class members (the MMXEXT and SSE levels run on SSE2 halves).
#include "libnxcodec/h264/x86/h264pred_x86.h"
#include "libnxcodec/h264/x86/h264pred_x86_template.h"

// Entry points with the plain signatures the prediction table needs, each forwarding its arguments
// unchanged to one shared routine. What separates them is mostly the template arguments: the bit
// depth comes first in many, then a mode, a size, edge flags or a plane rule. The name's suffix
// matches the CPU flag under which the set-up stores the member, not the code path: _mmxext, _sse
// and _sse2 members alike use PredIsa::Sse2 where the template asks for a level. The wrappers keep
// no state, so a table entry can be swapped for another level's member with the same name stem.
void kr_h264_pred_dc_4x4_8_mmxext(uint8_t *dst, const uint8_t *above_right, int stride)
{
    pred4x4<8, 2, PredIsa::Sse2>(dst, above_right, stride);
}

// The 4x4 group starts at slot 0, so mode, index and flat slot agree: mode 3 is stored in slot 3.
void kr_h264_pred_diag_down_left_4x4_8_mmxext(uint8_t *dst, const uint8_t *above_right, int stride)
{
    pred4x4<8, 3, PredIsa::Sse2>(dst, above_right, stride);
}

void kr_h264_pred_diag_down_right_4x4_8_mmxext(uint8_t *dst, const uint8_t *above_right, int stride)
{
    pred4x4<8, 4, PredIsa::Sse2>(dst, above_right, stride);
}

void kr_h264_pred_vertical_right_4x4_8_mmxext(uint8_t *dst, const uint8_t *above_right, int stride)
{
    pred4x4<8, 5, PredIsa::Sse2>(dst, above_right, stride);
}

void kr_h264_pred_horizontal_down_4x4_8_mmxext(uint8_t *dst, const uint8_t *above_right, int stride)
{
    pred4x4<8, 6, PredIsa::Sse2>(dst, above_right, stride);
}

void kr_h264_pred_vertical_left_4x4_8_mmxext(uint8_t *dst, const uint8_t *above_right, int stride)
{
    pred4x4<8, 7, PredIsa::Sse2>(dst, above_right, stride);
}

// H.264 defines horizontal-up from the left column alone. above_right is still a parameter because
// all members of one array share a function type.
void kr_h264_pred_horizontal_up_4x4_8_mmxext(uint8_t *dst, const uint8_t *above_right, int stride)
{
    pred4x4<8, 8, PredIsa::Sse2>(dst, above_right, stride);
}

// VP8's vertical mode smooths the row above before copying it down, which also takes a sample from
// above_right. It therefore has a routine of its own instead of mode 0, and the set-up stores it
// only for VP7 and VP8.
void kr_h264_pred_vertical_vp8_4x4_8_mmxext(uint8_t *dst, const uint8_t *above_right, int stride)
{
    pred_vertical_vp8_4x4(dst, above_right, stride);
}

// TrueMotion predicts top + left - corner, clipped to a byte: top 200, left 180 and corner 100
// give 280, stored as 255.
void kr_h264_pred_tm_vp8_4x4_8_mmxext(uint8_t *dst, const uint8_t *above_right, int stride)
{
    pred_tm4x4<PredIsa::Sse2>(dst, above_right, stride);
}

// The bool picks the direction in every pred_copy instance: false in the horizontal members, true
// in the vertical ones. The three numbers are the bit depth and the two sides of the block.
void kr_h264_pred_horizontal_8x8c_8_mmxext(uint8_t *dst, int stride)
{
    pred_copy<8, 8, 8, false, PredIsa::Sse2>(dst, stride);
}

void kr_h264_pred_vertical_8x8c_8_sse2(uint8_t *dst, int stride)
{
    pred_copy<8, 8, 8, true, PredIsa::Sse2>(dst, stride);
}

// The bool is true for the full chroma DC and false for the top_dc form, which serves blocks whose
// left column is not available.
void kr_h264_pred_dc_8x8c_8_mmxext(uint8_t *dst, int stride)
{
    pred_chroma_dc<8, true>(dst, stride);
}

void kr_h264_pred_top_dc_8x8c_8_mmxext(uint8_t *dst, int stride)
{
    pred_chroma_dc<8, false>(dst, stride);
}

// VP8 fills the whole 8x8 chroma block from one average, where H.264 works out a DC for each 4x4
// quarter. Both kinds go to slot 27, so the codec test in the set-up decides which one is right.
void kr_h264_pred_dc_vp8_8x8c_8_mmxext(uint8_t *dst, int stride)
{
    pred_chroma_dc_vp8<8>(dst, stride);
}

void kr_h264_pred_plane_8x8c_8_sse2(uint8_t *dst, int stride)
{
    pred_plane<8, 8, PlaneRule::H264>(dst, stride);
}

// Goes to slot 30, which holds the plane member for other codecs.
void kr_h264_pred_tm_vp8_8x8c_8_sse2(uint8_t *dst, int stride)
{
    pred_tm<8, PredIsa::Sse2>(dst, stride);
}

// No later block of setup_8bit stores slot 40, so this member serves the higher levels too.
void kr_h264_pred_vertical_16x16_8_sse(uint8_t *dst, int stride)
{
    pred_copy<8, 16, 16, true, PredIsa::Sse2>(dst, stride);
}

void kr_h264_pred_horizontal_16x16_8_sse2(uint8_t *dst, int stride)
{
    pred_copy<8, 16, 16, false, PredIsa::Sse2>(dst, stride);
}

// The two bools name the edges that enter the average, top and then left. Here both are true;
// left_dc passes false, true and top_dc passes true, false.
void kr_h264_pred_dc_16x16_8_sse2(uint8_t *dst, int stride)
{
    pred16x16_dc<8, true, true>(dst, stride);
}

void kr_h264_pred_plane_16x16_8_sse2(uint8_t *dst, int stride)
{
    pred_plane<8, 16, PlaneRule::H264>(dst, stride);
}

// Only the PlaneRule differs between the three 16x16 plane members. With the wrong rule the pixels
// would differ from those the encoder predicted, and the error would spread to later blocks
// predicted from them.
void kr_h264_pred_plane_rv40_16x16_8_sse2(uint8_t *dst, int stride)
{
    pred_plane<8, 16, PlaneRule::Rv40>(dst, stride);
}

void kr_h264_pred_plane_svq3_16x16_8_sse2(uint8_t *dst, int stride)
{
    pred_plane<8, 16, PlaneRule::Svq3>(dst, stride);
}

// VP7 ends up with this member even on an AVX2 CPU, while VP8 moves to the AVX2 one. Both have to
// give identical pixels, or the decoded picture would depend on the CPU.
void kr_h264_pred_tm_vp8_16x16_8_sse2(uint8_t *dst, int stride)
{
    pred_tm<16, PredIsa::Sse2>(dst, stride);
}

// H.264 smooths the edge samples of an 8x8 luma block before it predicts from them. The two flags
// tell whether the corner and the above-right samples exist, as the filter treats the ends of the
// edge differently without them. All the pred8x8l members pass them on in this order.
void kr_h264_pred_vertical_8x8l_8_mmxext(uint8_t *dst, int corner_avail, int above_right_avail, int stride)
{
    pred8x8l<8, 0, PredIsa::Sse2>(dst, corner_avail, above_right_avail, stride);
}

void kr_h264_pred_horizontal_8x8l_8_mmxext(uint8_t *dst, int corner_avail, int above_right_avail, int stride)
{
    pred8x8l<8, 1, PredIsa::Sse2>(dst, corner_avail, above_right_avail, stride);
}

void kr_h264_pred_dc_8x8l_8_mmxext(uint8_t *dst, int corner_avail, int above_right_avail, int stride)
{
    pred8x8l<8, 2, PredIsa::Sse2>(dst, corner_avail, above_right_avail, stride);
}

// Mode 10 matches index 10 of the 8x8 group, flat slot 25.
void kr_h264_pred_top_dc_8x8l_8_mmxext(uint8_t *dst, int corner_avail, int above_right_avail, int stride)
{
    pred8x8l<8, 10, PredIsa::Sse2>(dst, corner_avail, above_right_avail, stride);
}

void kr_h264_pred_horizontal_up_8x8l_8_mmxext(uint8_t *dst, int corner_avail, int above_right_avail, int stride)
{
    pred8x8l<8, 8, PredIsa::Sse2>(dst, corner_avail, above_right_avail, stride);
}

void kr_h264_pred_diag_down_left_8x8l_8_sse2(uint8_t *dst, int corner_avail, int above_right_avail, int stride)
{
    pred8x8l<8, 3, PredIsa::Sse2>(dst, corner_avail, above_right_avail, stride);
}

void kr_h264_pred_diag_down_right_8x8l_8_sse2(uint8_t *dst, int corner_avail, int above_right_avail, int stride)
{
    pred8x8l<8, 4, PredIsa::Sse2>(dst, corner_avail, above_right_avail, stride);
}

void kr_h264_pred_vertical_right_8x8l_8_sse2(uint8_t *dst, int corner_avail, int above_right_avail, int stride)
{
    pred8x8l<8, 5, PredIsa::Sse2>(dst, corner_avail, above_right_avail, stride);
}

void kr_h264_pred_horizontal_down_8x8l_8_sse2(uint8_t *dst, int corner_avail, int above_right_avail, int stride)
{
    pred8x8l<8, 6, PredIsa::Sse2>(dst, corner_avail, above_right_avail, stride);
}

void kr_h264_pred_vertical_left_8x8l_8_sse2(uint8_t *dst, int corner_avail, int above_right_avail, int stride)
{
    pred8x8l<8, 7, PredIsa::Sse2>(dst, corner_avail, above_right_avail, stride);
}

// The 10-bit members keep the uint8_t pointers, so both depths fit the same table types. Only the
// template argument 10 tells the routine how to read the samples.
void kr_h264_pred_dc_4x4_10_mmxext(uint8_t *dst, const uint8_t *above_right, int stride)
{
    pred4x4<10, 2, PredIsa::Sse2>(dst, above_right, stride);
}

void kr_h264_pred_horizontal_up_4x4_10_mmxext(uint8_t *dst, const uint8_t *above_right, int stride)
{
    pred4x4<10, 8, PredIsa::Sse2>(dst, above_right, stride);
}

void kr_h264_pred_diag_down_left_4x4_10_sse2(uint8_t *dst, const uint8_t *above_right, int stride)
{
    pred4x4<10, 3, PredIsa::Sse2>(dst, above_right, stride);
}

void kr_h264_pred_diag_down_right_4x4_10_sse2(uint8_t *dst, const uint8_t *above_right, int stride)
{
    pred4x4<10, 4, PredIsa::Sse2>(dst, above_right, stride);
}

void kr_h264_pred_vertical_right_4x4_10_sse2(uint8_t *dst, const uint8_t *above_right, int stride)
{
    pred4x4<10, 5, PredIsa::Sse2>(dst, above_right, stride);
}

void kr_h264_pred_horizontal_down_4x4_10_sse2(uint8_t *dst, const uint8_t *above_right, int stride)
{
    pred4x4<10, 6, PredIsa::Sse2>(dst, above_right, stride);
}

// Has no SSSE3 counterpart, so it stays in slot 7 until the AVX block replaces it.
void kr_h264_pred_vertical_left_4x4_10_sse2(uint8_t *dst, const uint8_t *above_right, int stride)
{
    pred4x4<10, 7, PredIsa::Sse2>(dst, above_right, stride);
}

void kr_h264_pred_top_dc_8x8c_10_sse2(uint8_t *dst, int stride)
{
    pred_chroma_dc<10, false>(dst, stride);
}

void kr_h264_pred_dc_8x8c_10_sse2(uint8_t *dst, int stride)
{
    pred_chroma_dc<10, true>(dst, stride);
}

void kr_h264_pred_horizontal_8x8c_10_sse2(uint8_t *dst, int stride)
{
    pred_copy<10, 8, 8, false, PredIsa::Sse2>(dst, stride);
}

void kr_h264_pred_vertical_8x8c_10_sse2(uint8_t *dst, int stride)
{
    pred_copy<10, 8, 8, true, PredIsa::Sse2>(dst, stride);
}

// A plane extends a gradient across the block and can leave the sample range, so the clip limit
// follows the bit depth: 255 for 8 bits, 1023 for 10.
void kr_h264_pred_plane_8x8c_10_sse2(uint8_t *dst, int stride)
{
    pred_plane<10, 8, PlaneRule::H264>(dst, stride);
}

void kr_h264_pred_horizontal_up_8x8l_10_sse2(uint8_t *dst, int corner_avail, int above_right_avail, int stride)
{
    pred8x8l<10, 8, PredIsa::Sse2>(dst, corner_avail, above_right_avail, stride);
}

void kr_h264_pred_top_dc_8x8l_10_sse2(uint8_t *dst, int corner_avail, int above_right_avail, int stride)
{
    pred8x8l<10, 10, PredIsa::Sse2>(dst, corner_avail, above_right_avail, stride);
}

void kr_h264_pred_vertical_8x8l_10_sse2(uint8_t *dst, int corner_avail, int above_right_avail, int stride)
{
    pred8x8l<10, 0, PredIsa::Sse2>(dst, corner_avail, above_right_avail, stride);
}

void kr_h264_pred_horizontal_8x8l_10_sse2(uint8_t *dst, int corner_avail, int above_right_avail, int stride)
{
    pred8x8l<10, 1, PredIsa::Sse2>(dst, corner_avail, above_right_avail, stride);
}

void kr_h264_pred_dc_8x8l_10_sse2(uint8_t *dst, int corner_avail, int above_right_avail, int stride)
{
    pred8x8l<10, 2, PredIsa::Sse2>(dst, corner_avail, above_right_avail, stride);
}

void kr_h264_pred_diag_down_left_8x8l_10_sse2(uint8_t *dst, int corner_avail, int above_right_avail, int stride)
{
    pred8x8l<10, 3, PredIsa::Sse2>(dst, corner_avail, above_right_avail, stride);
}

void kr_h264_pred_diag_down_right_8x8l_10_sse2(uint8_t *dst, int corner_avail, int above_right_avail, int stride)
{
    pred8x8l<10, 4, PredIsa::Sse2>(dst, corner_avail, above_right_avail, stride);
}

void kr_h264_pred_vertical_right_8x8l_10_sse2(uint8_t *dst, int corner_avail, int above_right_avail, int stride)
{
    pred8x8l<10, 5, PredIsa::Sse2>(dst, corner_avail, above_right_avail, stride);
}

// Mid-grey prediction for a block with no usable neighbours, which H.264 sets to 1 << (depth - 1),
// so 512 at 10 bits. The flags are there for the shared signature.
void kr_h264_pred_dc_mid_8x8l_10_sse2(uint8_t *dst, int corner_avail, int above_right_avail, int stride)
{
    pred_mid8x8l<10>(dst, corner_avail, above_right_avail, stride);
}

void kr_h264_pred_dc_mid_16x16_10_sse2(uint8_t *dst, int stride)
{
    pred_mid16x16<10>(dst, stride);
}

void kr_h264_pred_vertical_16x16_10_sse2(uint8_t *dst, int stride)
{
    pred_copy<10, 16, 16, true, PredIsa::Sse2>(dst, stride);
}

void kr_h264_pred_horizontal_16x16_10_sse2(uint8_t *dst, int stride)
{
    pred_copy<10, 16, 16, false, PredIsa::Sse2>(dst, stride);
}

// Averages the left column alone, for blocks with no row above; the top_dc member below is the
// mirror case.
void kr_h264_pred_left_dc_16x16_10_sse2(uint8_t *dst, int stride)
{
    pred16x16_dc<10, false, true>(dst, stride);
}

void kr_h264_pred_top_dc_16x16_10_sse2(uint8_t *dst, int stride)
{
    pred16x16_dc<10, true, false>(dst, stride);
}

void kr_h264_pred_dc_16x16_10_sse2(uint8_t *dst, int stride)
{
    pred16x16_dc<10, true, true>(dst, stride);
}
