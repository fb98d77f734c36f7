// H.264 macroblock neighbours, grid filling, motion-vector prediction and
// write-back, shared by both entropy decoders.
#include "libnxcodec/h264/mvpred.h"

#include <algorithm>

#include "libnxcodec/h264/mb.h"

using std::memcpy;

const uint8_t kr_h264_left_block_maps[4][16] = {
    {0, 1, 2, 3, 7, 10, 8, 11, 3, 7, 11, 15, 17, 33, 21, 37},
    {2, 2, 3, 3, 8, 11, 8, 11, 11, 11, 15, 15, 21, 37, 21, 37},
    {0, 0, 1, 1, 7, 10, 7, 10, 3, 3, 7, 7, 17, 33, 17, 33},
    {0, 2, 0, 2, 7, 10, 7, 10, 3, 11, 3, 11, 17, 33, 17, 33},
};

namespace {

// The grids are eight cells wide and the macroblock's own 4x4 blocks start here, so subtracting 8
// gives the block above and subtracting 1 the block on the left. That puts the row above in cells
// 4 to 7, the top-left neighbour in 3, the top-right in 8 and the left column in 11, 19, 27 and
// 35.
constexpr int kScan0 = 12; // kr_h264_scan8[0]

// Moves four byte cells or one x, y vector. Going through memcpy means that neither side needs
// 32-bit alignment or a matching element type.
inline void copy32(void *dst, const void *src) { memcpy(dst, src, 4); }
inline void zero32(void *dst) { memset(dst, 0, 4); }

// Diagonal neighbour (C, or D when C is unavailable) of the partition at
// grid position i; points *c at its vector and returns its reference.
int fetch_diagonal_mv(const KRH264Context *h, KRH264SliceContext *sl, const int16_t **c, int i,
                      int list, int part_width)
{
    // The cell above and just past the right edge of the partition. A 16x16 partition at 12 with
    // width 4 gives 12 - 8 + 4 = 8, the top-right macroblock's cell.
    const int topright_ref = sl->ref_grid[list][i - 8 + part_width];

    // Below the first row, a partition in the first column with no C takes D from the left
    // macroblock. The left column of the grid was laid out for neighbour A, so when the two
    // macroblocks differ in field kind the block for D has to be found again in the picture
    // arrays. When the kinds agree, control falls through to the ordinary lookup below.
    if (h->mbaff_frame && topright_ref == KR_PART_NOT_AVAILABLE && i >= kScan0 + 8 &&
        (i & 7) == 4 && sl->ref_grid[list][kScan0 - 1] != KR_PART_NOT_AVAILABLE) {
        const uint32_t *types = h->cur_pic.mb_type;
        // A scratch cell left of the neighbour column, so no real neighbour is overwritten. It is
        // zeroed first because the returns for an unused list still hand it out as a zero vector.
        // The next call that gets here reuses it, so *c must be consumed before then.
        int16_t *slot = sl->mv_grid[list][kScan0 - 2];
        zero32(slot);
        *c = slot;
        const bool cur_field = sl->mb_field_decoding_flag;
        if (!cur_field && kr_mb_is_interlaced(sl->left_mb_type[0])) {
            // Here left_mb_index[0] is the top macroblock of the left pair, so adding a stride
            // selects the bottom field. The line just above a frame partition below the first row
            // is odd, and odd lines belong to that field.
            const int xy = sl->left_mb_index[0] + h->mb_stride;
            const int y4 = (sl->mb_y & 1) * 2 + (i >> 5);
            const uint32_t t = types[xy + (y4 >> 2) * h->mb_stride];
            if (!kr_mb_uses_list(t, list))
                return KR_LIST_NOT_USED;
            const int16_t *mv =
                h->cur_pic.motion_vectors[list][h->mb_to_block_index[xy] + 3 + y4 * h->mv_stride];
            slot[0] = mv[0];
            // A field vector counts lines of one field, so it doubles in frame units. The
            // reference is halved in the return because field references number two for each
            // frame.
            slot[1] = (int16_t)(mv[1] * 2);
            return h->cur_pic.ref_idx[list][4 * xy + 1 + (y4 & ~1)] >> 1;
        }
        if (cur_field && !kr_mb_is_interlaced(sl->left_mb_type[0])) {
            // A field macroblock spans both frame macroblocks of the left pair: rows 1 and 2 find
            // D in the upper one, and row 3 (i = 36) in the lower one.
            const int xy = sl->left_mb_index[i >= 36];
            const int y4 = (i >> 2) & 3;
            const uint32_t t = types[xy];
            if (!kr_mb_uses_list(t, list))
                return KR_LIST_NOT_USED;
            const int16_t *mv =
                h->cur_pic.motion_vectors[list][h->mb_to_block_index[xy] + 3 + y4 * h->mv_stride];
            slot[0] = mv[0];
            // Division truncates towards zero, so -3 becomes -1. The grid fill and fix_mv_mbaff
            // convert with the same operator; a shift here would round negative values differently
            // from them.
            slot[1] = (int16_t)(mv[1] / 2);
            return h->cur_pic.ref_idx[list][4 * xy + 1 + (y4 & ~1)] * 2;
        }
    }

    if (topright_ref != KR_PART_NOT_AVAILABLE) {
        *c = sl->mv_grid[list][i - 8 + part_width];
        // A neighbour that exists but does not use this list also returns here, with its negative
        // reference and zero vector. Only KR_PART_NOT_AVAILABLE leads on to D.
        return topright_ref;
    }
    *c = sl->mv_grid[list][i - 8 - 1];
    return sl->ref_grid[list][i - 8 - 1];
}

} // namespace

namespace {

// MaybeMbaff false: the caller knows the frame is not MBAFF.
template <bool MaybeMbaff>
[[gnu::always_inline]] inline void find_neighbours(const KRH264Context *h, KRH264SliceContext *sl,
                                                   int mb_type)
{
    const int xy = sl->mb_index;
    const int s = h->mb_stride;
    const uint32_t *types = h->cur_pic.mb_type;
    const int slice = sl->slice_num;
    // A neighbour's type is read only when it is in this slice: another
    // slice's thread may be writing it. Out of the slice it counts as 0.
    auto type_of = [&](int n) -> uint32_t {
        return kr_h264_mb_slice(h, n) == slice ? types[n] : 0;
    };

    // A field macroblock looks two macroblock rows up, to the same position in the pair above,
    // while a frame macroblock looks one row up. This uses mb_field_decoding_flag while the pair
    // logic below tests KR_MB_INTERLACED in mb_type, so the caller must keep the two in agreement.
    int top = xy - (s << sl->mb_field_decoding_flag);
    int topleft = top - 1;
    int topright = top + 1;
    int left[2] = {xy - 1, xy - 1};
    int map = 0;
    // This value is used as a bit mask: -1 lets every bit through and selects the bottom right
    // block of the top-left macroblock, while 0 selects its second row.
    sl->topleft_partition = -1;

    if (MaybeMbaff && h->mbaff_frame) {
        const int left_field = type_of(xy - 1) & KR_MB_INTERLACED;
        const int cur_field = mb_type & KR_MB_INTERLACED;
        if (sl->mb_y & 1) {
            if (left_field != cur_field) {
                // The left pair has the other field kind, so both halves start from its top
                // macroblock. A current field macroblock then takes its lower two rows from the
                // bottom one, while a frame macroblock keeps both halves in the top field.
                left[0] = left[1] = xy - s - 1;
                if (cur_field) {
                    left[1] += s;
                    map = 3;
                } else {
                    topleft += s;
                    sl->topleft_partition = 0;
                    map = 1;
                }
            }
        } else {
            if (cur_field) {
                // The top macroblock of a field pair looked two rows up, at the top of the pair
                // above. When that pair is coded as frame macroblocks its bottom one is the
                // adjacent one, so the index moves down a row. Top-left, top and top-right are
                // tested separately because the three pairs may differ.
                if (!(type_of(topleft) & KR_MB_INTERLACED))
                    topleft += s;
                if (!(type_of(topright) & KR_MB_INTERLACED))
                    topright += s;
                if (!(type_of(top) & KR_MB_INTERLACED))
                    top += s;
            }
            if (left_field != cur_field) {
                // Left rows for a top macroblock: a field one splits its halves between the two
                // frame macroblocks, using rows 0 and 2 of each, and a frame one reads rows 0 and
                // 1 of the top field twice over.
                if (cur_field) {
                    left[1] += s;
                    map = 3;
                } else {
                    left[1] = left[0];
                    map = 2;
                }
            }
        }
    }

    sl->topleft_mb_index = topleft;
    sl->top_mb_index = top;
    sl->topright_mb_index = topright;
    sl->left_mb_index[0] = left[0];
    sl->left_mb_index[1] = left[1];
    sl->left_block_map = kr_h264_left_block_maps[map];

    // Slices are runs of consecutive macroblocks: when the top-left one is
    // in this slice, so are the top and the left ones.
    if (kr_h264_mb_slice(h, topleft) == slice) {
        sl->topleft_mb_type = types[topleft];
        sl->top_mb_type = types[top];
        sl->left_mb_type[0] = types[left[0]];
        sl->left_mb_type[1] = types[left[1]];
    } else {
        sl->topleft_mb_type = 0;
        sl->top_mb_type = type_of(top);
        // Testing one index is enough: both halves are either the same macroblock or the two
        // members of one pair, and a pair is not divided between slices.
        const bool left_in = kr_h264_mb_slice(h, left[0]) == slice;
        sl->left_mb_type[0] = left_in ? types[left[0]] : 0;
        sl->left_mb_type[1] = left_in ? types[left[1]] : 0;
    }
    sl->topright_mb_type = type_of(topright);
}

} // namespace

void kr_h264_fill_decode_neighbours(KRH264Context *h, KRH264SliceContext *sl, int mb_type)
{
    find_neighbours<true>(h, sl, mb_type);
}

namespace {

// Non-zero counts of the neighbours. An unavailable neighbour counts
// empty: 64 under CAVLC (so that nC can tell it apart), and under CABAC 64
// for intra and 0 for inter macroblocks (the coded_block_flag context).
template <bool Lean>
[[gnu::always_inline]] inline void fill_nnz_cache(const KRH264Context *h, KRH264SliceContext *sl,
                                                  int top_xy, uint32_t top_type,
                                                  const int *left_xy, const uint32_t *left_type,
                                                  const uint8_t *left_block, uint8_t empty)
{
    // The grid stacks three planes: neighbours above sit in rows 0, 5 and 10, and the blocks
    // themselves in rows 1 to 4, 6 to 9 and 11 to 14. In mb_nnz the planes start at 0, 16 and 32,
    // with four counts a row.
    uint8_t *nnz_cache = sl->nnz_grid;
    if (top_type) {
        const uint8_t *nnz = h->mb_nnz[top_xy];
        copy32(nnz_cache + 4 + 8 * 0, nnz + 4 * 3);
        // With vertically subsampled chroma a plane has two rows of blocks, so its bottom row
        // starts at 16 + 4 = 20. Otherwise it has four rows and the bottom one starts at 16 + 12 =
        // 28. The second chroma plane lies 16 further on in both cases.
        if (h->chroma_v_shift) {
            copy32(nnz_cache + 4 + 8 * 5, nnz + 4 * 5);
            copy32(nnz_cache + 4 + 8 * 10, nnz + 4 * 9);
        } else {
            copy32(nnz_cache + 4 + 8 * 5, nnz + 4 * 7);
            copy32(nnz_cache + 4 + 8 * 10, nnz + 4 * 11);
        }
    } else {
        memset(nnz_cache + 4 + 8 * 0, empty, 4);
        memset(nnz_cache + 4 + 8 * 5, empty, 4);
        memset(nnz_cache + 4 + 8 * 10, empty, 4);
    }
    const int cfi = Lean ? 1 : h->ps.active_sps->chroma_format_idc;
    for (int i = 0; i < 2; i++) {
        if (left_type[i]) {
            const uint8_t *nnz = h->mb_nnz[left_xy[i]];
            // Luma indices of the two right-column blocks that border this half. With map 0 they
            // are 3 and 7 for the upper half, then 11 and 15 for the lower.
            const int a = left_block[8 + 0 + 2 * i], b = left_block[8 + 1 + 2 * i];
            nnz_cache[3 + 8 * 1 + 2 * 8 * i] = nnz[a];
            nnz_cache[3 + 8 * 2 + 2 * 8 * i] = nnz[b];
            if (cfi == 3) {
                // In 4:4:4 the chroma planes have the luma layout, so the same positions apply
                // with the plane offset added.
                nnz_cache[3 + 8 * 6 + 2 * 8 * i] = nnz[a + 16];
                nnz_cache[3 + 8 * 7 + 2 * 8 * i] = nnz[b + 16];
                nnz_cache[3 + 8 * 11 + 2 * 8 * i] = nnz[a + 32];
                nnz_cache[3 + 8 * 12 + 2 * 8 * i] = nnz[b + 32];
            } else if (cfi == 2) {
                // In 4:2:2 chroma is two blocks wide, so its right column is column 1 rather than
                // 3. Luma index 3 therefore becomes 3 + 14 = 17, the second block of the first
                // chroma row, and 3 + 30 = 33 in the other plane.
                nnz_cache[3 + 8 * 6 + 2 * 8 * i] = nnz[a + 14];
                nnz_cache[3 + 8 * 7 + 2 * 8 * i] = nnz[b + 14];
                nnz_cache[3 + 8 * 11 + 2 * 8 * i] = nnz[a + 30];
                nnz_cache[3 + 8 * 12 + 2 * 8 * i] = nnz[b + 30];
            } else {
                // In 4:2:0 a chroma plane has just two block rows, so each half supplies one count
                // per plane, and the row step is 8 rather than 16.
                nnz_cache[3 + 8 * 6 + 8 * i] = nnz[left_block[12 + 2 * i]];
                nnz_cache[3 + 8 * 11 + 8 * i] = nnz[left_block[13 + 2 * i]];
            }
        } else {
            // Both halves are missing together, which the 4:2:0 case relies on: the pass for i = 0
            // then covers grid rows 6 and 7, the two that an available neighbour fills one per
            // pass.
            nnz_cache[3 + 8 * 1 + 2 * 8 * i] = nnz_cache[3 + 8 * 2 + 2 * 8 * i] =
                nnz_cache[3 + 8 * 6 + 2 * 8 * i] = nnz_cache[3 + 8 * 7 + 2 * 8 * i] =
                    nnz_cache[3 + 8 * 11 + 2 * 8 * i] = nnz_cache[3 + 8 * 12 + 2 * 8 * i] =
                        empty;
        }
    }
}

// Lean: a CAVLC slice of one list (or an I slice) in a 4:2:0 picture
// without MBAFF (the common P slice), where the entropy coder, list count, chroma layout and
// left-neighbour map are known, so their branches and lookups fold away.
template <bool Lean>
void fill_caches(KRH264Context *h, KRH264SliceContext *sl, int mb_type)
{
    const KRH264PPS *pps = h->ps.active_pps;
    const bool cabac = !Lean && pps->entropy_coding_mode_flag;
    const bool mbaff = !Lean && h->mbaff_frame;
    const int list_count = Lean ? 1 : sl->list_count;
    const int topleft_xy = sl->topleft_mb_index;
    const int top_xy = sl->top_mb_index;
    const int topright_xy = sl->topright_mb_index;
    // Without MBAFF both left halves are the one macroblock on the left.
    const int left_xy[2] = {sl->left_mb_index[0], sl->left_mb_index[Lean ? 0 : 1]};
    const uint32_t topleft_type = sl->topleft_mb_type;
    const uint32_t top_type = sl->top_mb_type;
    const uint32_t topright_type = sl->topright_mb_type;
    const uint32_t left_type[2] = {sl->left_mb_type[0], sl->left_mb_type[Lean ? 0 : 1]};
    const uint8_t *left_block = Lean ? kr_h264_left_block_maps[0] : sl->left_block_map;
    const bool intra = kr_mb_is_intra((uint32_t)mb_type);

    // A skipped macroblock has no residual and no intra prediction, so it needs neither the counts
    // nor the availability masks and goes straight to the motion part.
    if (!(mb_type & KR_MB_SKIP)) {
        if (intra) {
            // With constrained intra prediction only intra neighbours may supply samples, so an
            // inter neighbour tests as missing. Otherwise the mask passes any non-zero type, and 0
            // still means unavailable.
            const uint32_t type_mask = pps->constrained_intra_pred_flag ? KR_MB_INTRA_MASK : ~0u;
            sl->topleft_avail_mask = sl->top_avail_mask = sl->left_avail_mask = 0xFFFF;
            sl->topright_avail_mask = 0xEEEA;
            // This case assigns whole masks, whereas the left, top-left and top-right cases below
            // clear bits with AND. It has to come first or it would undo their work.
            if (!(top_type & type_mask)) {
                sl->topleft_avail_mask = 0xB3FF;
                sl->top_avail_mask = 0x33FF;
                sl->topright_avail_mask = 0x26EA;
            }
            if ((mb_type & KR_MB_INTERLACED) != (int)(left_type[0] & KR_MB_INTERLACED)) {
                if (mb_type & KR_MB_INTERLACED) {
                    // For a field macroblock beside frame ones, each half of the left edge depends
                    // on its own neighbour and clears its own bits. With both missing, 0x5FFF &
                    // 0xFF5F gives 0x5F5F, the same mask as the single-neighbour case further
                    // down.
                    if (!(left_type[0] & type_mask)) {
                        sl->topleft_avail_mask &= 0xDFFF;
                        sl->left_avail_mask &= 0x5FFF;
                    }
                    if (!(left_type[1] & type_mask)) {
                        sl->topleft_avail_mask &= 0xFF5F;
                        sl->left_avail_mask &= 0xFF5F;
                    }
                } else {
                    // A frame macroblock beside a field pair has lines from both fields along its
                    // left edge, so both members must be usable. Control reaches this only when
                    // left_type[0] has the interlaced bit, so the pair is in this slice and its
                    // bottom type can be read directly.
                    const uint32_t below = h->cur_pic.mb_type[left_xy[0] + h->mb_stride];
                    if (!((below & type_mask) && (left_type[0] & type_mask))) {
                        sl->topleft_avail_mask &= 0xDF5F;
                        sl->left_avail_mask &= 0x5F5F;
                    }
                }
            } else if (!(left_type[0] & type_mask)) {
                sl->topleft_avail_mask &= 0xDF5F;
                sl->left_avail_mask &= 0x5F5F;
            }
            if (!(topleft_type & type_mask))
                sl->topleft_avail_mask &= 0x7FFF;
            if (!(topright_type & type_mask))
                sl->topright_avail_mask &= 0xFBFF;

            if (mb_type & KR_MB_INTRA4x4) {
                int8_t *modes = sl->intra_mode_grid;
                if (top_type & KR_MB_INTRA4x4) {
                    copy32(modes + 4, sl->intra_mode_ring + h->mb_ring_index[top_xy]);
                } else {
                    const int8_t v = (top_type & type_mask) ? 2 : -1;
                    modes[4] = modes[5] = modes[6] = modes[7] = v;
                }
                for (int i = 0; i < 2; i++) {
                    const int pos = 3 + 8 * 1 + 2 * 8 * i;
                    if (left_type[i] & KR_MB_INTRA4x4) {
                        // The ring keeps the bottom row in entries 0 to 3 and the right column
                        // upwards in 3 to 6, so row r is at 6 - r. Row 0 reads entry 6, and row 3
                        // reads entry 3, the corner shared with the bottom row. The layout must
                        // match kr_h264_write_back_intra_pred_mode.
                        const int8_t *m = sl->intra_mode_ring + h->mb_ring_index[left_xy[i]];
                        modes[pos] = m[6 - left_block[0 + 2 * i]];
                        modes[pos + 8] = m[6 - left_block[1 + 2 * i]];
                    } else {
                        modes[pos] = modes[pos + 8] = (left_type[i] & type_mask) ? 2 : -1;
                    }
                }
            }
        }

        fill_nnz_cache<Lean>(h, sl, top_xy, top_type, left_xy, left_type, left_block,
                             (cabac && !intra) ? 0 : 64);

        if (cabac) {
            sl->top_cbp = top_type ? h->mb_cbp[top_xy] : (intra ? 0x7CF : 0x00F);
            if (left_type[0]) {
                // Rebuilds the left pattern as if it came from one macroblock: bit 1 for the upper
                // half and bit 3 for the lower, each taken from the right-hand 8x8 block that
                // borders it. With map 1 the rows are 2 and 3, so both shifts are 2 and bit 3 of
                // the neighbour lands in both places. With map 0 bits 1 and 3 stay where they are.
                sl->left_cbp = (h->mb_cbp[left_xy[0]] & 0x7F0) |
                               ((h->mb_cbp[left_xy[0]] >> (left_block[0] & ~1)) & 2) |
                               (((h->mb_cbp[left_xy[1]] >> (left_block[2] & ~1)) & 2) << 2);
            } else {
                sl->left_cbp = intra ? 0x7CF : 0x00F;
            }
        }
    }

    if ((mb_type & KR_MB_PARTITIONS) ||
        ((mb_type & KR_MB_DIRECT2) && sl->direct_spatial_mv_pred_flag)) {
        const int b_stride = h->mv_stride;
        for (int list = 0; list < list_count; list++) {
            if (!kr_mb_uses_list((uint32_t)mb_type, list))
                continue;
            int8_t *ref_cache = sl->ref_grid[list];
            int16_t(*mv_cache)[2] = sl->mv_grid[list];
            int16_t(*mv)[2] = h->cur_pic.motion_vectors[list];
            const int8_t *ref = h->cur_pic.ref_idx[list];

            if (kr_mb_uses_list(top_type, list)) {
                // First block of the neighbour's bottom row, from which four vectors are copied.
                // References are kept per 8x8 block, so blocks 2 and 3 each cover two cells.
                const int b_xy = h->mb_to_block_index[top_xy] + 3 * b_stride;
                memcpy(mv_cache[kScan0 - 8], mv[b_xy], 16);
                ref_cache[4] = ref_cache[5] = ref[4 * top_xy + 2];
                ref_cache[6] = ref_cache[7] = ref[4 * top_xy + 3];
            } else {
                memset(mv_cache[kScan0 - 8], 0, 16);
                // The two negative values must stay distinct: the predictor falls back to the left
                // vector only when the others are not available, and an intra or other-list
                // neighbour does not count as that.
                memset(ref_cache + 4, top_type ? KR_LIST_NOT_USED : KR_PART_NOT_AVAILABLE, 4);
            }

            // Only 16x8 and 8x8 types have partitions that start below the first row, so only they
            // need the whole left column. For the other shapes the single cell beside the first
            // row is filled.
            if (mb_type & (KR_MB_16x8 | KR_MB_8x8)) {
                for (int i = 0; i < 2; i++) {
                    const int idx = kScan0 - 1 + 2 * 8 * i;
                    if (kr_mb_uses_list(left_type[i], list)) {
                        const int b_xy = h->mb_to_block_index[left_xy[i]] + 3;
                        const int b8_xy = 4 * left_xy[i] + 1;
                        copy32(mv_cache[idx], mv[b_xy + b_stride * left_block[0 + i * 2]]);
                        copy32(mv_cache[idx + 8], mv[b_xy + b_stride * left_block[1 + i * 2]]);
                        // Turns a 4x4 row into its right-hand 8x8 block: rows 0 and 1 give block
                        // 1, rows 2 and 3 give block 3.
                        ref_cache[idx] = ref[b8_xy + (left_block[0 + i * 2] & ~1)];
                        ref_cache[idx + 8] = ref[b8_xy + (left_block[1 + i * 2] & ~1)];
                    } else {
                        zero32(mv_cache[idx]);
                        zero32(mv_cache[idx + 8]);
                        ref_cache[idx] = ref_cache[idx + 8] =
                            left_type[i] ? KR_LIST_NOT_USED : KR_PART_NOT_AVAILABLE;
                    }
                }
            } else {
                const int idx = kScan0 - 1;
                if (kr_mb_uses_list(left_type[0], list)) {
                    const int b_xy = h->mb_to_block_index[left_xy[0]] + 3;
                    const int b8_xy = 4 * left_xy[0] + 1;
                    copy32(mv_cache[idx], mv[b_xy + b_stride * left_block[0]]);
                    ref_cache[idx] = ref[b8_xy + (left_block[0] & ~1)];
                } else {
                    zero32(mv_cache[idx]);
                    ref_cache[idx] = left_type[0] ? KR_LIST_NOT_USED : KR_PART_NOT_AVAILABLE;
                }
            }

            if (kr_mb_uses_list(topright_type, list)) {
                const int b_xy = h->mb_to_block_index[topright_xy] + 3 * b_stride;
                copy32(mv_cache[kScan0 + 4 - 8], mv[b_xy]);
                ref_cache[kScan0 + 4 - 8] = ref[4 * topright_xy + 2];
            } else {
                zero32(mv_cache[kScan0 + 4 - 8]);
                ref_cache[kScan0 + 4 - 8] =
                    topright_type ? KR_LIST_NOT_USED : KR_PART_NOT_AVAILABLE;
            }
            // D matters only when a C is unavailable. Cell 6 is C for a two-wide partition at the
            // origin and cell 8 for a four-wide one; if both hold references, the top-left cell
            // keeps its old contents.
            if (ref_cache[kScan0 + 4 - 8] < 0 || ref_cache[kScan0 + 2 - 8] < 0) {
                if (kr_mb_uses_list(topleft_type, list)) {
                    // With partition -1 the mask keeps 2 * b_stride, so the vector comes from row
                    // 1 + 2 = 3 and the reference from block 3. With partition 0 they come from
                    // row 1 and block 1.
                    const int b_xy = h->mb_to_block_index[topleft_xy] + 3 + b_stride +
                                     (sl->topleft_partition & 2 * b_stride);
                    const int b8_xy = 4 * topleft_xy + 1 + (sl->topleft_partition & 2);
                    copy32(mv_cache[kScan0 - 1 - 8], mv[b_xy]);
                    ref_cache[kScan0 - 1 - 8] = ref[b8_xy];
                } else {
                    zero32(mv_cache[kScan0 - 1 - 8]);
                    ref_cache[kScan0 - 1 - 8] =
                        topleft_type ? KR_LIST_NOT_USED : KR_PART_NOT_AVAILABLE;
                }
            }

            // Skipped and direct macroblocks carry no vector differences, so outside MBAFF their
            // neighbours are complete here. In MBAFF they still need the field and frame
            // conversion at the end of the loop.
            if ((mb_type & (KR_MB_SKIP | KR_MB_DIRECT2)) && !mbaff)
                continue;

            if (!(mb_type & (KR_MB_SKIP | KR_MB_DIRECT2))) {
                uint8_t(*mvd_cache)[2] = sl->mvd_grid[list];
                // Marks the first cells of 8x8 blocks 1 and 3 as not yet decoded. The lower part
                // of block 0 at cell 20 with width 2 looks for C at 20 - 8 + 2 = 14, which is in
                // block 1; a leftover reference from the previous macroblock there would be taken
                // for a real neighbour. The marks must be set before the partitions are predicted.
                ref_cache[kr_h264_scan8[4]] = ref_cache[kr_h264_scan8[12]] =
                    KR_PART_NOT_AVAILABLE;
                zero32(mv_cache[kr_h264_scan8[4]]);
                zero32(mv_cache[kr_h264_scan8[12]]);
                if (cabac) {
                    uint8_t(*ring)[2] = sl->mvd_ring[list];
                    if (kr_mb_uses_list(top_type, list))
                        memcpy(mvd_cache[kScan0 - 8], ring[h->mb_ring_index[top_xy]], 8);
                    else
                        memset(mvd_cache[kScan0 - 8], 0, 8);
                    for (int i = 0; i < 2; i++) {
                        const int idx = kScan0 - 1 + 2 * 8 * i;
                        if (kr_mb_uses_list(left_type[i], list)) {
                            // Same layout as the mode ring: row 0 is at offset 6 and later rows
                            // are at lower offsets, so a left row is used as a negative index.
                            // write_back_motion_list stores the entries in this order.
                            const uint8_t(*m)[2] = ring + h->mb_ring_index[left_xy[i]] + 6;
                            memcpy(mvd_cache[idx], m[-left_block[0 + 2 * i]], 2);
                            memcpy(mvd_cache[idx + 8], m[-left_block[1 + 2 * i]], 2);
                        } else {
                            memset(mvd_cache[idx], 0, 2);
                            memset(mvd_cache[idx + 8], 0, 2);
                        }
                    }
                    memset(mvd_cache[kr_h264_scan8[4]], 0, 2);
                    memset(mvd_cache[kr_h264_scan8[12]], 0, 2);
                    if (sl->slice_type_base == KR_H264_SLICE_B) {
                        uint8_t *direct = sl->direct_grid;
                        // Direct flags are kept as type bits shifted right by one. The
                        // macroblock's own cells start as not direct, so a neighbour test between
                        // its blocks does not see flags from the macroblock before.
                        kr_h264_fill_rect(direct + kScan0, 4, 4, 8, KR_MB_16x16 >> 1, 1);
                        if (kr_mb_is_direct(top_type)) {
                            memset(direct + kScan0 - 8, KR_MB_DIRECT2 >> 1, 4);
                        } else if (top_type & KR_MB_8x8) {
                            // An 8x8 neighbour can mix direct and coded blocks, so its flags are
                            // read per block: 2 and 3 along the bottom, 1 and 3 along the right
                            // side. One cell is written for each 8x8 block, at its first column or
                            // row.
                            direct[kScan0 + 0 - 8] = h->mb_direct_flags[top_xy][2];
                            direct[kScan0 + 2 - 8] = h->mb_direct_flags[top_xy][3];
                        } else {
                            memset(direct + kScan0 - 8, KR_MB_16x16 >> 1, 4);
                        }
                        for (int i = 0; i < 2; i++) {
                            uint8_t &d = direct[kScan0 - 1 + 2 * 8 * i];
                            if (kr_mb_is_direct(left_type[i]))
                                d = KR_MB_DIRECT2 >> 1;
                            else if (left_type[i] & KR_MB_8x8)
                                d = h->mb_direct_flags[left_xy[i]][1 + (left_block[2 * i] & ~1)];
                            else
                                d = KR_MB_16x16 >> 1;
                        }
                    }
                }
            }

            // Brings the neighbours to the current macroblock's field kind. This comes after the
            // fills above because it rewrites their cells in place. For a field macroblock, a
            // frame neighbour with reference 1 and vertical 6 becomes reference 2 and vertical 3;
            // for a frame macroblock the conversion runs the other way.
            if (mbaff) {
                struct Pos {
                    int idx;
                    uint32_t type;
                };
                const Pos positions[] = {
                    {kScan0 - 1 - 8, topleft_type},  {kScan0 + 0 - 8, top_type},
                    {kScan0 + 1 - 8, top_type},      {kScan0 + 2 - 8, top_type},
                    {kScan0 + 3 - 8, top_type},      {kScan0 + 4 - 8, topright_type},
                    {kScan0 - 1 + 0 * 8, left_type[0]}, {kScan0 - 1 + 1 * 8, left_type[0]},
                    {kScan0 - 1 + 2 * 8, left_type[1]}, {kScan0 - 1 + 3 * 8, left_type[1]},
                };
                uint8_t(*mvd_cache)[2] = sl->mvd_grid[list];
                const bool cur_field = sl->mb_field_decoding_flag;
                for (const Pos &p : positions) {
                    // Negative references are markers rather than indices. Doubling or halving
                    // them could turn one marker into another value, so they are left alone.
                    if (ref_cache[p.idx] < 0)
                        continue;
                    if (cur_field && !kr_mb_is_interlaced(p.type)) {
                        ref_cache[p.idx] = (int8_t)(ref_cache[p.idx] * 2);
                        mv_cache[p.idx][1] = (int16_t)(mv_cache[p.idx][1] / 2);
                        mvd_cache[p.idx][1] >>= 1;
                    } else if (!cur_field && kr_mb_is_interlaced(p.type)) {
                        ref_cache[p.idx] >>= 1;
                        mv_cache[p.idx][1] = (int16_t)(mv_cache[p.idx][1] * 2);
                        mvd_cache[p.idx][1] = (uint8_t)(mvd_cache[p.idx][1] << 1);
                    }
                }
            }
        }
    }

    // Ranges from 0 to 2. It is computed for skipped macroblocks too, and a missing neighbour,
    // having type 0, adds nothing.
    sl->neighbour_transform_size =
        !!(top_type & KR_MB_8x8DCT) + !!(left_type[0] & KR_MB_8x8DCT);
}

} // namespace

// Needs the indices, types and left map that kr_h264_fill_decode_neighbours leaves in the slice
// context, so that call comes first for the same macroblock. The lean variant hard-codes one list,
// 4:2:0 counts and left map 0, so each condition below guards one of these assumptions, and a new
// special case in fill_caches has to be checked against them.
void kr_h264_fill_decode_caches(KRH264Context *h, KRH264SliceContext *sl, int mb_type)
{
    // I slices have no list and no inter macroblock to read one.
    if (!h->ps.active_pps->entropy_coding_mode_flag && !h->mbaff_frame &&
        (sl->list_count == 1 || sl->slice_type_base == KR_H264_SLICE_I) &&
        h->ps.active_sps->chroma_format_idc == 1)
        fill_caches<true>(h, sl, mb_type);
    else
        fill_caches<false>(h, sl, mb_type);
}

// Predicts from the grids alone, apart from the MBAFF diagonal, so the neighbour cells and the
// partitions decoded earlier in this macroblock must already be in place. n is the index of the
// partition's first 4x4 block and part_width its width in cells.
void kr_h264_pred_motion(const KRH264Context *h, KRH264SliceContext *sl, int n, int part_width,
                         int list, int ref, int *mx, int *my)
{
    const int index8 = kr_h264_scan8[n];
    const int top_ref = sl->ref_grid[list][index8 - 8];
    const int left_ref = sl->ref_grid[list][index8 - 1];
    const int16_t *a = sl->mv_grid[list][index8 - 1];
    const int16_t *b = sl->mv_grid[list][index8 - 8];
    const int16_t *c;
    const int diagonal_ref = fetch_diagonal_mv(h, sl, &c, index8, list, part_width);
    // Counts exact reference matches. ref is a real index, so neighbours marked with a negative
    // value do not match.
    const int matches = (diagonal_ref == ref) + (top_ref == ref) + (left_ref == ref);

    if (matches == 1) {
        // A single neighbour with the same reference wins outright, whatever the other vectors
        // are.
        const int16_t *v = left_ref == ref ? a : top_ref == ref ? b : c;
        *mx = v[0];
        *my = v[1];
        return;
    }
    // With nothing above, the left vector is used unchanged even though its reference differs; a
    // median with two zero vectors would pull it towards zero. In the remaining cases the median
    // takes all three vectors, matching or not: x values 4, 10 and 6 give 6.
    if (matches == 0 && top_ref == KR_PART_NOT_AVAILABLE &&
        diagonal_ref == KR_PART_NOT_AVAILABLE && left_ref != KR_PART_NOT_AVAILABLE) {
        *mx = a[0];
        *my = a[1];
        return;
    }
    *mx = kr_mid_pred(a[0], b[0], c[0]);
    *my = kr_mid_pred(a[1], b[1], c[1]);
}

void kr_h264_pred_16x8_motion(const KRH264Context *h, KRH264SliceContext *sl, int n, int list,
                              int ref, int *mx, int *my)
{
    // The upper half favours the neighbour above and the lower half the one on the left. The
    // directional vector is taken only if it has the same reference; otherwise the ordinary
    // prediction runs with the full width of 4.
    if (n == 0) {
        if (sl->ref_grid[list][kScan0 - 8] == ref) {
            *mx = sl->mv_grid[list][kScan0 - 8][0];
            *my = sl->mv_grid[list][kScan0 - 8][1];
            return;
        }
    } else {
        const int i = kr_h264_scan8[8] - 1;
        if (sl->ref_grid[list][i] == ref) {
            *mx = sl->mv_grid[list][i][0];
            *my = sl->mv_grid[list][i][1];
            return;
        }
    }
    kr_h264_pred_motion(h, sl, n, 4, list, ref, mx, my);
}

void kr_h264_pred_8x16_motion(const KRH264Context *h, KRH264SliceContext *sl, int n, int list,
                              int ref, int *mx, int *my)
{
    if (n == 0) {
        if (sl->ref_grid[list][kScan0 - 1] == ref) {
            *mx = sl->mv_grid[list][kScan0 - 1][0];
            *my = sl->mv_grid[list][kScan0 - 1][1];
            return;
        }
    } else {
        const int16_t *c;
        // The right half favours the diagonal neighbour. Going through fetch_diagonal_mv keeps the
        // fallback from C to D, so a missing top-right macroblock does not end the shortcut.
        if (fetch_diagonal_mv(h, sl, &c, kr_h264_scan8[4], list, 2) == ref) {
            *mx = c[0];
            *my = c[1];
            return;
        }
    }
    kr_h264_pred_motion(h, sl, n, 2, list, ref, mx, my);
}

namespace {

// A neighbour's reference and vector, seen from the current macroblock's
// field kind (MBAFF only).
void fix_mv_mbaff(const KRH264Context *h, const KRH264SliceContext *sl, uint32_t type, int *ref,
                  const int16_t **mv, int16_t *buf)
{
    // Callers pass only neighbours that use the list, so *ref is a real index and scaling it is
    // meaningful.
    if (!h->mbaff_frame)
        return;
    if (sl->mb_field_decoding_flag) {
        if (!kr_mb_is_interlaced(type)) {
            *ref *= 2;
            // The converted vector goes into the caller's buffer because *mv points into the
            // picture arrays, which other macroblocks still read. The buffer has to live as long
            // as *mv is used.
            buf[0] = (*mv)[0];
            buf[1] = (int16_t)((*mv)[1] / 2);
            *mv = buf;
        }
    } else if (kr_mb_is_interlaced(type)) {
        *ref >>= 1;
        buf[0] = (*mv)[0];
        buf[1] = (int16_t)((*mv)[1] * 2);
        *mv = buf;
    }
}

} // namespace

namespace {

// The P_Skip vector, packed; only the neighbour derivation needs to have run.
// Mbaff false: a frame without MBAFF, where no neighbour's vector needs
// converting (inlined into the skip routine, its commonest caller).
template <bool Mbaff>
[[gnu::always_inline]] inline uint32_t pskip_vector(const KRH264Context *h,
                                                    const KRH264SliceContext *sl)
{
    static const int16_t zeromv[2] = {0, 0};
    // One buffer per neighbour: up to three converted vectors are in use at once when the median
    // is taken.
    int16_t buf[3][2];
    const int8_t *ref = h->cur_pic.ref_idx[0];
    int16_t(*mv)[2] = h->cur_pic.motion_vectors[0];
    const int b_stride = h->mv_stride;
    int left_ref, top_ref, diagonal_ref;
    const int16_t *a, *b, *c;

    if (kr_mb_uses_list(sl->left_mb_type[0], 0)) {
        const int xy = sl->left_mb_index[0];
        // Without MBAFF the left map and the top-left partition are fixed
        // (first row; bottom right).
        const int row = Mbaff ? sl->left_block_map[0] : 0;
        left_ref = ref[4 * xy + 1 + (row & ~1)];
        a = mv[h->mb_to_block_index[xy] + 3 + b_stride * row];
        if (Mbaff)
            fix_mv_mbaff(h, sl, sl->left_mb_type[0], &left_ref, &a, buf[0]);
        // A neighbour with reference 0 and a zero vector forces a zero skip vector. The test
        // follows the conversion, which can change its outcome: beside a frame macroblock, field
        // reference 1 becomes 1 >> 1 = 0, and beside a field macroblock a vertical component of 1
        // becomes 1 / 2 = 0.
        if (!left_ref && !a[0] && !a[1])
            return 0;
    } else if (sl->left_mb_type[0]) {
        // A neighbour that exists but has no list 0 motion, such as an intra one, does not force
        // zero. It joins the median as a zero vector and cannot match reference 0.
        left_ref = KR_LIST_NOT_USED;
        a = zeromv;
    } else {
        // A missing left neighbour settles the result, as a missing top one does below, so the
        // diagonal is then not looked up.
        return 0;
    }

    if (kr_mb_uses_list(sl->top_mb_type, 0)) {
        const int xy = sl->top_mb_index;
        top_ref = ref[4 * xy + 2];
        b = mv[h->mb_to_block_index[xy] + 3 * b_stride];
        if (Mbaff)
            fix_mv_mbaff(h, sl, sl->top_mb_type, &top_ref, &b, buf[1]);
        if (!top_ref && !b[0] && !b[1])
            return 0;
    } else if (sl->top_mb_type) {
        top_ref = KR_LIST_NOT_USED;
        b = zeromv;
    } else {
        return 0;
    }

    if (kr_mb_uses_list(sl->topright_mb_type, 0)) {
        const int xy = sl->topright_mb_index;
        diagonal_ref = ref[4 * xy + 2];
        c = mv[h->mb_to_block_index[xy] + 3 * b_stride];
        if (Mbaff)
            fix_mv_mbaff(h, sl, sl->topright_mb_type, &diagonal_ref, &c, buf[2]);
    } else if (sl->topright_mb_type) {
        diagonal_ref = KR_LIST_NOT_USED;
        c = zeromv;
    } else if (kr_mb_uses_list(sl->topleft_mb_type, 0)) {
        const int xy = sl->topleft_mb_index;
        // With -1 the masks give block 1 + 2 = 3 and row 1 + 2 = 3, the bottom right corner. In
        // MBAFF the partition may be 0, which selects block 1 and row 1 instead.
        const int part = Mbaff ? sl->topleft_partition : -1;
        diagonal_ref = ref[4 * xy + 1 + (part & 2)];
        c = mv[h->mb_to_block_index[xy] + 3 + b_stride + (part & 2 * b_stride)];
        if (Mbaff)
            fix_mv_mbaff(h, sl, sl->topleft_mb_type, &diagonal_ref, &c, buf[2]);
    } else if (sl->topleft_mb_type) {
        diagonal_ref = KR_LIST_NOT_USED;
        c = zeromv;
    } else {
        diagonal_ref = KR_PART_NOT_AVAILABLE;
        c = zeromv;
    }

    // P_Skip uses reference 0, so a plain zero test does for the match and the negative markers
    // fail it. There is no case for the left neighbour alone, because a missing top has already
    // returned.
    const int matches = !diagonal_ref + !top_ref + !left_ref;
    if (matches == 1) {
        const int16_t *v = !left_ref ? a : !top_ref ? b : c;
        return kr_pack_mv(v[0], v[1]);
    }
    return kr_pack_mv(kr_mid_pred(a[0], b[0], c[0]), kr_mid_pred(a[1], b[1], c[1]));
}

// Four rows of four vectors, one value, rows stride entries apart.
inline void store_mv_rows(int16_t (*dst)[2], int stride, uint32_t mv)
{
    kr_h264_fill_rect(dst, 4, 4, stride, mv, 4);
}

} // namespace

// Writes the slice grids only, leaving the picture arrays to kr_h264_write_back_motion, and needs
// the neighbour derivation to have run for this macroblock. kr_h264_skip_mb_p does both steps and
// the write-back itself.
void kr_h264_pred_pskip_motion(const KRH264Context *h, KRH264SliceContext *sl)
{
    const uint32_t mv = h->mbaff_frame ? pskip_vector<true>(h, sl) : pskip_vector<false>(h, sl);
    kr_h264_fill_rect(&sl->ref_grid[0][kScan0], 4, 4, 8, 0, 1);
    store_mv_rows(&sl->mv_grid[0][kScan0], 8, mv);
}

void kr_h264_skip_mb_p(KRH264Context *h, KRH264SliceContext *sl, uint32_t mb_type)
{
    uint32_t mv;
    if (h->mbaff_frame) {
        // The neighbours come first, since pskip_vector reads the indices and types stored by this
        // call. Both use the same MBAFF setting, because the left map and top-left partition are
        // honoured only in the MBAFF variant.
        find_neighbours<true>(h, sl, (int)mb_type);
        mv = pskip_vector<true>(h, sl);
    } else {
        find_neighbours<false>(h, sl, (int)mb_type);
        mv = pskip_vector<false>(h, sl);
    }
    const int xy = sl->mb_index;

    // Reconstruction reads the grids.
    kr_h264_fill_rect(&sl->ref_grid[0][kScan0], 4, 4, 8, 0, 1);
    store_mv_rows(&sl->mv_grid[0][kScan0], 8, mv);

    // Later macroblocks, the CABAC contexts and the loop filter read these:
    // list 0 reference 0, one vector, no coded blocks, no vector differences.
    store_mv_rows(&h->cur_pic.motion_vectors[0][h->mb_to_block_index[xy]], h->mv_stride, mv);
    // One reference for each of the four 8x8 blocks. With the counts cleared below, later
    // neighbours see an available macroblock without coefficients rather than values left from an
    // earlier use of the entry.
    memset(&h->cur_pic.ref_idx[0][4 * xy], 0, 4);
    memset(h->mb_nnz[xy], 0, 48);
    h->mb_cbp[xy] = 0;
    // Clears eight two-byte entries, so later CABAC macroblocks find zero differences below and to
    // the right of this one.
    if (h->ps.active_pps->entropy_coding_mode_flag)
        memset(sl->mvd_ring[0] + h->mb_ring_index[xy], 0, 16);
}

void kr_h264_inter16_mb_p(KRH264Context *h, KRH264SliceContext *sl, uint32_t mb_type, int ref,
                          int mvdx, int mvdy)
{
    // The variant without MBAFF is fixed here, and no vector difference is stored, so this routine
    // suits CAVLC frames without MBAFF in 4:2:0, the same ground as the lean grid fill.
    find_neighbours<false>(h, sl, (int)mb_type);
    const int xy = sl->mb_index;
    const int top_xy = sl->top_mb_index, left_xy = sl->left_mb_index[0];
    const uint32_t top_type = sl->top_mb_type, left_type = sl->left_mb_type[0];
    const int lxy[2] = {left_xy, left_xy};
    const uint32_t ltype[2] = {left_type, left_type};
    // Fills only the neighbour cells of the count grid. This macroblock's own counts are not set
    // or written back here.
    fill_nnz_cache<true>(h, sl, top_xy, top_type, lxy, ltype, kr_h264_left_block_maps[0], 64);

    // The neighbours' references and vectors straight from the picture-wide
    // arrays, as the grid fill would place them: left (A), top (B) and the
    // diagonal (C, or D when C is unavailable).
    const int8_t *refs = h->cur_pic.ref_idx[0];
    int16_t(*mvs)[2] = h->cur_pic.motion_vectors[0];
    const uint32_t *blocks = h->mb_to_block_index;
    const int b_stride = h->mv_stride;
    auto vec = [](const int16_t *v) {
        // Packs x and y by copying their bytes. On a little-endian machine x lands in the low 16
        // bits and y in the high 16, which the casts further down depend on.
        uint32_t p;
        memcpy(&p, v, 4);
        return p;
    };
    auto missing = [](uint32_t type) { return type ? KR_LIST_NOT_USED : KR_PART_NOT_AVAILABLE; };
    int left_ref, top_ref, diagonal_ref;
    // Zero is the vector of a neighbour without list 0 motion, so the branches that only set a
    // reference can leave these untouched.
    uint32_t a = 0, b = 0, c = 0;
    if (kr_mb_uses_list(left_type, 0)) {
        left_ref = refs[4 * left_xy + 1];
        a = vec(mvs[blocks[left_xy] + 3]);
    } else {
        left_ref = missing(left_type);
    }
    if (kr_mb_uses_list(top_type, 0)) {
        top_ref = refs[4 * top_xy + 2];
        b = vec(mvs[blocks[top_xy] + 3 * b_stride]);
    } else {
        top_ref = missing(top_type);
    }
    const uint32_t topright_type = sl->topright_mb_type;
    if (kr_mb_uses_list(topright_type, 0)) {
        const int n = sl->topright_mb_index;
        diagonal_ref = refs[4 * n + 2];
        c = vec(mvs[blocks[n] + 3 * b_stride]);
    } else if (topright_type) {
        diagonal_ref = KR_LIST_NOT_USED;
    } else if (kr_mb_uses_list(sl->topleft_mb_type, 0)) {
        const int n = sl->topleft_mb_index;
        // Block 3 and row 3 directly, without topleft_partition, since that stays -1 outside
        // MBAFF.
        diagonal_ref = refs[4 * n + 3];
        c = vec(mvs[blocks[n] + 3 + 3 * b_stride]);
    } else {
        diagonal_ref = missing(sl->topleft_mb_type);
    }

    // The same choice as in kr_h264_pred_motion, made on packed vectors. The two must stay in
    // step, or a macroblock would decode differently depending on which path handled it.
    const int matches = (left_ref == ref) + (top_ref == ref) + (diagonal_ref == ref);
    int mx, my;
    if (matches == 1 ||
        (matches == 0 && top_ref == KR_PART_NOT_AVAILABLE &&
         diagonal_ref == KR_PART_NOT_AVAILABLE && left_ref != KR_PART_NOT_AVAILABLE)) {
        // No match at this point means that only the left neighbour is available, so a is taken.
        // Otherwise exactly one of the three matches and its vector is picked.
        const uint32_t v = (matches == 0 || left_ref == ref) ? a : top_ref == ref ? b : c;
        mx = (int16_t)v;
        my = (int16_t)(v >> 16);
    } else {
        mx = kr_mid_pred((int16_t)a, (int16_t)b, (int16_t)c);
        my = kr_mid_pred((int16_t)(a >> 16), (int16_t)(b >> 16), (int16_t)(c >> 16));
    }
    // The sum is formed in unsigned arithmetic because a large difference from the stream could
    // overflow int, which is undefined for signed values. Ordinary cases are unaffected: -3 plus 5
    // still gives 2.
    const uint32_t mv = kr_pack_mv((int)((unsigned)mx + (unsigned)mvdx),
                                   (int)((unsigned)my + (unsigned)mvdy));

    // Reconstruction reads the grids, the reference hints also the left
    // neighbour's cells.
    sl->ref_grid[0][kScan0 - 1] = (int8_t)left_ref;
    memcpy(sl->mv_grid[0][kScan0 - 1], &a, 4);
    kr_h264_fill_rect(&sl->ref_grid[0][kScan0], 4, 4, 8, (uint32_t)ref, 1);
    store_mv_rows(&sl->mv_grid[0][kScan0], 8, mv);

    // Later macroblocks and the loop filter read these.
    store_mv_rows(&mvs[blocks[xy]], b_stride, mv);
    memset(&h->cur_pic.ref_idx[0][4 * xy], ref, 4);
}

namespace {

void write_back_motion_list(const KRH264Context *h, KRH264SliceContext *sl, int b_xy, int b8_xy,
                            uint32_t mb_type, int list)
{
    // The destination steps by the picture's vector stride and the source by the grid's eight
    // cells, so only the macroblock's own 4x4 area is copied and the neighbour cells stay behind.
    int16_t(*dst)[2] = &h->cur_pic.motion_vectors[list][b_xy];
    const int16_t(*src)[2] = &sl->mv_grid[list][kScan0];
    const int b_stride = h->mv_stride;
    // Two halves a row: each lies within one store of the grid fill (one
    // per row, or one per half-width partition), so it is forwarded from it.
    for (int y = 0; y < 4; y++) {
        memcpy(dst[y * b_stride], src[8 * y], 8);
        memcpy(dst[y * b_stride + 2], src[8 * y + 2], 8);
    }

    if (h->ps.active_pps->entropy_coding_mode_flag) {
        // Keeps only the edges that later macroblocks can border: the bottom row in entries 0 to
        // 3, then the right column at 6, 5 and 4 for rows 0, 1 and 2. Row 3 of the column is
        // already entry 3. The grid fill reads row r at 6 - r.
        uint8_t(*mvd_dst)[2] = sl->mvd_ring[list] + h->mb_ring_index[sl->mb_index];
        const uint8_t(*mvd_src)[2] = &sl->mvd_grid[list][kScan0];
        if (mb_type & KR_MB_SKIP) {
            // A skipped macroblock's difference cells were not prepared by the grid fill, so zeros
            // are stored instead of copying them.
            memset(mvd_dst, 0, 16);
        } else {
            memcpy(mvd_dst, mvd_src + 8 * 3, 8);
            memcpy(mvd_dst + 6, mvd_src + 3 + 8 * 0, 2);
            memcpy(mvd_dst + 5, mvd_src + 3 + 8 * 1, 2);
            memcpy(mvd_dst + 4, mvd_src + 3 + 8 * 2, 2);
        }
    }

    int8_t *ref_index = &h->cur_pic.ref_idx[list][b8_xy];
    const int8_t *ref_cache = sl->ref_grid[list];
    // The first cell of each 8x8 block stands for the whole block, since a reference is shared by
    // all its sub-partitions.
    ref_index[0] = ref_cache[kr_h264_scan8[0]];
    ref_index[1] = ref_cache[kr_h264_scan8[4]];
    ref_index[2] = ref_cache[kr_h264_scan8[8]];
    ref_index[3] = ref_cache[kr_h264_scan8[12]];
}

} // namespace

void kr_h264_write_back_motion(const KRH264Context *h, KRH264SliceContext *sl, uint32_t mb_type)
{
    const int b_xy = (int)h->mb_to_block_index[sl->mb_index];
    const int b8_xy = 4 * sl->mb_index;

    // An unused list 0 is marked explicitly, whereas an unused list 1 keeps its old references.
    // The neighbour readers here check the type's list bits before they touch either array.
    if (kr_mb_uses_list(mb_type, 0))
        write_back_motion_list(h, sl, b_xy, b8_xy, mb_type, 0);
    else
        memset(&h->cur_pic.ref_idx[0][b8_xy], (uint8_t)KR_LIST_NOT_USED, 4);
    if (kr_mb_uses_list(mb_type, 1))
        write_back_motion_list(h, sl, b_xy, b8_xy, mb_type, 1);

    if (sl->slice_type_base == KR_H264_SLICE_B && (mb_type & KR_MB_8x8)) {
        uint8_t *direct = h->mb_direct_flags[sl->mb_index];
        // Entry 0 is not stored: block 0 touches neither the bottom nor the right edge, and the
        // grid fill reads only 1 and 3 for the left neighbour and 2 and 3 for the one above.
        direct[1] = (uint8_t)(sl->sub_mb_type[1] >> 1);
        direct[2] = (uint8_t)(sl->sub_mb_type[2] >> 1);
        direct[3] = (uint8_t)(sl->sub_mb_type[3] >> 1);
    }
}

void kr_h264_write_back_non_zero_count(const KRH264Context *h, KRH264SliceContext *sl)
{
    // The reverse of fill_nnz_cache: grid rows 1 to 4 go to counts 0 to 15, and the chroma rows
    // from 6 and from 11 go to offsets 16 and 32. It has to run after the macroblock's counts are
    // final and before a neighbour reads them.
    uint8_t *nnz = h->mb_nnz[sl->mb_index];
    const uint8_t *cache = sl->nnz_grid;
    for (int r = 0; r < 4; r++)
        copy32(nnz + 4 * r, cache + 4 + 8 * (1 + r));
    copy32(nnz + 16, cache + 4 + 8 * 6);
    copy32(nnz + 20, cache + 4 + 8 * 7);
    copy32(nnz + 32, cache + 4 + 8 * 11);
    copy32(nnz + 36, cache + 4 + 8 * 12);
    // Without vertical subsampling chroma has two more block rows per plane, and their last one is
    // what the macroblock below reads at 28 and 44. In 4:2:0 these entries are left unchanged.
    if (!h->chroma_v_shift) {
        copy32(nnz + 24, cache + 4 + 8 * 8);
        copy32(nnz + 28, cache + 4 + 8 * 9);
        copy32(nnz + 40, cache + 4 + 8 * 13);
        copy32(nnz + 44, cache + 4 + 8 * 14);
    }
}

void kr_h264_write_back_intra_pred_mode(const KRH264Context *h, KRH264SliceContext *sl)
{
    int8_t *mode = sl->intra_mode_ring + h->mb_ring_index[sl->mb_index];
    const int8_t *cache = sl->intra_mode_grid;
    // Saves the bottom row, then the right column upwards from row 2 to row 0, seven modes in all.
    // The corner at entry 3 serves both the macroblock below and the one on the right, so
    // reordering these entries means changing the reads in fill_caches too.
    copy32(mode, cache + 4 + 8 * 4);
    mode[4] = cache[7 + 8 * 3];
    mode[5] = cache[7 + 8 * 2];
    mode[6] = cache[7 + 8 * 1];
}
