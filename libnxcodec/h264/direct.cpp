// H.264 direct-mode prediction (B_Skip, B_Direct_16x16 and direct 8x8
// sub-macroblocks): spatial from the neighbours, temporal from the
// co-located macroblock of the first list-1 reference; with the per-slice
// co-located maps and distance scale factors.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "libnxcodec/h264/mb.h"
#include "libnxcodec/h264/mvpred.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/thread.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"

namespace {

// Tests whether a co-located macroblock has a single motion for its whole area. Intra counts too:
// it has no vectors to differ, so the direct macroblock over it need not be split either.
constexpr uint32_t k16x16OrIntra = KR_MB_16x16 | KR_MB_INTRA_MASK;
// Mask that strips the partition shape and the second partition's list bits. The first partition's
// list bits survive, so a macroblock collapsed to 16x16 keeps the lists it predicts from.
constexpr uint32_t kTo16x16Direct =
    ~(uint32_t)(KR_MB_8x8 | KR_MB_16x8 | KR_MB_8x16 | KR_MB_P1L0 | KR_MB_P1L1);

// Takes 64 bits so that a difference of two extreme picture order counts is clipped as it stands,
// not after wrapping to int.
int clip_int8(int64_t v) { return v < -128 ? -128 : v > 127 ? 127 : (int)v; }

// Identifies a reference by frame number and parity, so that entries of different pictures' lists
// can be compared. With frame_num 5, a reference value of 3 gives 23, 1 gives 21 and 2 gives 22.
// fill_colmap relies on this layout when it edits the low two bits.
int reference_id(const KRH264RefEntry &e)
{
    return 4 * e.parent->frame_num + (e.reference & 3);
}

// Weight, in 1/256 units, that turns a co-located vector into the list-0 vector for entry i. With
// poc 4, poc0 0 and poc1 8: td is 8, tb is 4, tx is 16388 / 8 = 2048, and (4 * 2048 + 32) >> 6
// gives 128, one half.
int scale_factor(const KRH264Context *h, const KRH264SliceContext *sl, int poc, int poc1, int i)
{
    const KRH264RefEntry &e = sl->ref_list[0][i];
    const int poc0 = e.poc;
    const int64_t pocdiff = (int64_t)poc1 - poc0;
    const int td = clip_int8(pocdiff);
    if (pocdiff != (int)pocdiff)
        nx_log(h->codec_ctx, NX_LOG_WARNING,
               "pocdiff overflow is not implemented. Update your decoder to the newest version.\n");
    // The td test also guards the division below. A factor of 256 leaves the co-located vector
    // unchanged for list 0 and makes the list-1 vector zero.
    if (td == 0 || !e.parent || e.parent->long_ref)
        return 256;
    const int64_t pocdiff0 = (int64_t)poc - poc0;
    const int tb = clip_int8(pocdiff0);
    const int tx = (16384 + (std::abs(td) >> 1)) / td;
    if (pocdiff0 != (int)pocdiff0)
        nx_log(h->codec_ctx, NX_LOG_DEBUG, "pocdiff0 overflow\n");
    const int v = (tb * tx + 32) >> 6;
    return v < -1024 ? -1024 : v > 1023 ? 1023 : v;
}

// Builds map[list], which turns a reference index used by the co-located picture into an index of
// the current list 0, by matching reference_id values. Entries 0..15 serve plain indices; from 16
// on come the field indices of an MBAFF co-located picture, two per frame. With mbafi the search
// runs over the field entries of list 0, which start at 16.
void fill_colmap(const KRH264Context *h, KRH264SliceContext *sl, int map[2][16 + 32], int list,
                 int field, int colfield, bool mbafi)
{
    const KRH264Picture *ref1 = sl->ref_list[1][0].parent;
    const int start = mbafi ? 16 : 0;
    const int end = mbafi ? 16 + 2 * sl->ref_count[0] : sl->ref_count[0];
    const bool interl = mbafi || h->picture_structure != KR_H264_PICT_FRAME;

    // Missing pictures map to reference 0.
    std::memset(map[list], 0, sizeof(map[list]));
    const int count = ref1->ref_list_count[colfield][list];
    for (int rfield = 0; rfield < 2; rfield++) {
        for (int old_ref = 0; old_ref < count && old_ref < 32; old_ref++) {
            // Frame decoding forces both parity bits, so a stored field id such as 21 becomes 23
            // and matches its frame. Field decoding splits a stored frame id 23 into 21 on the
            // first rfield pass and 22 on the second; ids that already name one field stay as they
            // are.
            int poc = ref1->ref_list_poc[colfield][list][old_ref];
            if (!interl)
                poc |= 3;
            else if ((poc & 3) == 3)
                poc = (poc & ~3) + rfield + 1;
            for (int j = start; j < end; j++) {
                if (!sl->ref_list[0][j].parent || reference_id(sl->ref_list[0][j]) != poc)
                    continue;
                // Field indices count from the macroblock's own parity: for field 1, entry 17
                // becomes index 0 and entry 16 index 1. kr_h264_direct_dist_scale_factor applies
                // the same exclusive or, so one index fits both tables.
                const int cur_ref = mbafi ? (j - 16) ^ field : j;
                if (ref1->mbaff)
                    map[list][2 * old_ref + (rfield ^ field) + 16] = cur_ref;
                // In field decoding both passes can find a match for the same old_ref; only the
                // pass of the wanted parity may write the plain entry, or the later pass would
                // overwrite it. In frame decoding both passes write the same value.
                if (rfield == field || !interl)
                    map[list][old_ref] = cur_ref;
                break;
            }
        }
    }
}

// Blocks until the reference picture has been decoded down to macroblock row mb_y. Without frame
// threading there is nothing to wait for. The pixel row is halved for a field picture and capped
// at the last row, since waiting for a row beyond the picture could never be satisfied.
void await_reference_mb_row(const KRH264Context *h, const KRH264RefEntry *ref, int mb_y)
{
    if (!(h->codec_ctx->active_thread_type & NX_THREAD_FRAME))
        return;
    const int field_picture = ref->parent->field_picture;
    const int ref_height = 16 * h->mb_height >> field_picture;
    const int row = 16 * mb_y >> field_picture;
    kr_thread_await_progress(&ref->parent->tf, row < ref_height - 1 ? row : ref_height - 1,
                             field_picture && ref->reference != 1);
}

// The co-located macroblock and the partition bits the current type takes
// from it (shared by both modes).
struct Colocated {
    // Index and row of the macroblock read; for a field macroblock over a frame pair, those of the
    // upper one.
    int mb_xy;
    int mb_y;
    // Steps between the two 8x8 rows of references and between rows of vectors. They are altered
    // when frame and field coding differ, so the callers' index formulas depend on which case was
    // chosen.
    int b8_stride;
    int b4_stride;
    // Types for the upper and the lower 8x8 row. They can differ only when a field macroblock
    // covers a pair of frame macroblocks.
    uint32_t type[2];
    const int16_t (*mv[2])[2];
    const int8_t *ref[2];
};

// sub_l0l1 is the list part of the sub type, mb_l0l1 the list bits the
// macroblock type gains (none for spatial prediction); returns the sub type.
unsigned select_colocated(const KRH264Context *h, KRH264SliceContext *sl, int *mb_type,
                          unsigned sub_l0l1, uint32_t mb_l0l1, Colocated *col)
{
    const KRH264Picture *pic = sl->ref_list[1][0].parent;
    const bool is_b8x8 = *mb_type & KR_MB_8x8;
    unsigned sub_mb_type;
    col->mb_xy = sl->mb_index;
    col->mb_y = sl->mb_y;
    col->b8_stride = 2;
    col->b4_stride = h->mv_stride;

    bool single = true;
    // Four cases follow from the coding of the co-located and the current macroblock. Only a field
    // macroblock over frame macroblocks needs two co-located ones and clears single.
    if (kr_mb_is_interlaced(pic->mb_type[col->mb_xy])) {
        if (!(*mb_type & KR_MB_INTERLACED)) {
            // A frame macroblock over a field pair takes the macroblock of the parity chosen for
            // the slice. A stride of 0 makes both of its 8x8 rows read the same row of references,
            // because its 16 lines cover only 8 lines of that field.
            col->mb_y = (sl->mb_y & ~1) + sl->colocated_parity;
            col->mb_xy = sl->mb_x + col->mb_y * h->mb_stride;
            col->b8_stride = 0;
        } else {
            // The offset is nonzero only for a field picture whose co-located field has the other
            // parity; it moves one macroblock row to that field.
            col->mb_y += sl->colocated_field_offset;
            col->mb_xy += h->mb_stride * sl->colocated_field_offset;
        }
    } else if (*mb_type & KR_MB_INTERLACED) {
        single = false;
        col->mb_y = sl->mb_y & ~1;
        col->mb_xy = sl->mb_x + col->mb_y * h->mb_stride;
        col->type[0] = pic->mb_type[col->mb_xy];
        col->type[1] = pic->mb_type[col->mb_xy + h->mb_stride];
        // Stepping one 8x8 row down goes to the lower macroblock's second row of references (4
        // entries per macroblock, plus 2). The vector stride of 6 rows likewise lands in row 2 of
        // the lower macroblock, counting four rows in each.
        col->b8_stride = 2 + 4 * h->mb_stride;
        col->b4_stride *= 6;
        // A pair with mixed flags is treated as frame coded. The callers compare only type[0] with
        // the current macroblock, so both entries have to agree.
        if (kr_mb_is_interlaced(col->type[0]) != kr_mb_is_interlaced(col->type[1])) {
            col->type[0] &= ~(uint32_t)KR_MB_INTERLACED;
            col->type[1] &= ~(uint32_t)KR_MB_INTERLACED;
        }
        sub_mb_type = sub_l0l1 | KR_MB_16x16 | KR_MB_DIRECT2;
        // When neither macroblock of the pair is split, each half of the current one has uniform
        // motion, hence 16x8. If the caller came with 8x8 sub-macroblocks the shape is already
        // fixed and stays 8x8.
        if ((col->type[0] & k16x16OrIntra) && (col->type[1] & k16x16OrIntra) && !is_b8x8)
            *mb_type |= KR_MB_16x8 | (mb_l0l1 & KR_MB_L0L1) | KR_MB_DIRECT2;
        else
            *mb_type |= KR_MB_8x8 | (mb_l0l1 & KR_MB_L0L1);
    }
    if (single) {
        col->type[0] = col->type[1] = pic->mb_type[col->mb_xy];
        sub_mb_type = sub_l0l1 | KR_MB_16x16 | KR_MB_DIRECT2;
        if (!is_b8x8 && (col->type[0] & k16x16OrIntra)) {
            *mb_type |= KR_MB_16x16 | (mb_l0l1 & (KR_MB_P0L0 | KR_MB_P0L1)) | KR_MB_DIRECT2;
        } else if (!is_b8x8 && (col->type[0] & (KR_MB_16x8 | KR_MB_8x16))) {
            *mb_type |= (mb_l0l1 & KR_MB_L0L1) | KR_MB_DIRECT2 |
                        (col->type[0] & (KR_MB_16x8 | KR_MB_8x16));
        } else {
            // Without 8x8 inference each 4x4 block follows its own co-located vector. The addition
            // swaps the 16x16 bit set above for the 8x8 bit, which the callers test to choose
            // their inner loop.
            if (!h->ps.active_sps->direct_8x8_inference_flag)
                sub_mb_type += KR_MB_8x8 - KR_MB_16x16;
            *mb_type |= KR_MB_8x8 | (mb_l0l1 & KR_MB_L0L1);
        }
    }

    // The callers waited for the row of the current macroblock, but the row chosen here can lie
    // further down, so its vectors need their own wait before they are read.
    await_reference_mb_row(h, &sl->ref_list[1][0], col->mb_y);

    const uint32_t b4 = h->mb_to_block_index[col->mb_xy];
    for (int list = 0; list < 2; list++) {
        col->mv[list] = &pic->motion_vectors[list][b4];
        col->ref[list] = &pic->ref_idx[list][4 * col->mb_xy];
        // The lower frame macroblock of a pair covers the lower half of the field macroblock: its
        // second row of references and its vector rows 2 and 3.
        if (!col->b8_stride && (sl->mb_y & 1)) {
            col->ref[list] += 2;
            col->mv[list] += 2 * col->b4_stride;
        }
    }
    return sub_mb_type;
}

// True when both components lie within -1..1, the test for a co-located block that counts as not
// moving.
bool near_zero(const int16_t *mv) { return std::abs(mv[0]) <= 1 && std::abs(mv[1]) <= 1; }

// Sets a w x w square of 4x4 cells, starting at block n, in the 8-cells-wide neighbour cache. The
// cast keeps a reference of -1 as the single byte 0xff.
void fill_ref(KRH264SliceContext *sl, int list, int n, int w, int ref)
{
    kr_h264_fill_rect(&sl->ref_grid[list][kr_h264_scan8[n]], w, w, 8, (uint8_t)ref, 1);
}

void fill_mv(KRH264SliceContext *sl, int list, int n, int w, uint32_t mv)
{
    kr_h264_fill_rect(sl->mv_grid[list][kr_h264_scan8[n]], w, w, 8, mv, 4);
}

// Derives one reference and one vector per list from the neighbouring blocks, then zeroes the
// vectors of parts whose co-located block hardly moves, but only in a list whose reference is 0.
// ref_grid and mv_grid must already hold the left, top, top-right and top-left neighbours.
void pred_spatial(const KRH264Context *h, KRH264SliceContext *sl, int *mb_type, bool col_usable)
{
    const bool is_b8x8 = *mb_type & KR_MB_8x8;
    const KRH264Picture *col_pic = sl->ref_list[1][0].parent;
    unsigned sub_mb_type = KR_MB_L0L1;
    int ref[2];
    uint32_t mv[2];

    if (col_usable)
        await_reference_mb_row(h, &sl->ref_list[1][0],
                               sl->mb_y + !!(*mb_type & KR_MB_INTERLACED));

    // Cell of the macroblock's first block in the 8-wide grid: -1 is left, -8 is top, -8 + 4 is
    // top-right and -8 - 1 is top-left, which stands in when top-right is not available.
    constexpr int s0 = 12;
    for (int list = 0; list < 2; list++) {
        const int left_ref = sl->ref_grid[list][s0 - 1];
        const int top_ref = sl->ref_grid[list][s0 - 8];
        int refc = sl->ref_grid[list][s0 - 8 + 4];
        const int16_t *c = sl->mv_grid[list][s0 - 8 + 4];
        if (refc == KR_PART_NOT_AVAILABLE) {
            refc = sl->ref_grid[list][s0 - 8 - 1];
            c = sl->mv_grid[list][s0 - 8 - 1];
        }
        // Smallest non-negative reference; negative when none is.
        unsigned m = (unsigned)left_ref;
        if ((unsigned)top_ref < m)
            m = (unsigned)top_ref;
        if ((unsigned)refc < m)
            m = (unsigned)refc;
        ref[list] = (int)m;
        if (ref[list] >= 0) {
            const int16_t *a = sl->mv_grid[list][s0 - 1];
            const int16_t *b = sl->mv_grid[list][s0 - 8];
            const int matches =
                (left_ref == ref[list]) + (top_ref == ref[list]) + (refc == ref[list]);
            // With two or three neighbours on the chosen reference the median of all three vectors
            // is taken, otherwise the vector of the one that matches. References 0, 2 and 0 choose
            // 0 with two matches, so the median; 1, 0 and 2 choose 0 and take the top vector
            // alone.
            if (matches > 1)
                mv[list] = kr_pack_mv(kr_mid_pred(a[0], b[0], c[0]), kr_mid_pred(a[1], b[1], c[1]));
            else if (left_ref == ref[list])
                mv[list] = kr_pack_mv(a[0], a[1]);
            else if (top_ref == ref[list])
                mv[list] = kr_pack_mv(b[0], b[1]);
            else
                mv[list] = kr_pack_mv(c[0], c[1]);
        } else {
            // The list is unused: its bits are cleared, the shift by 2 moving the list-0 mask to
            // list 1. A macroblock with 8x8 sub-macroblocks keeps its own type, as its other
            // quarters may use the list.
            const unsigned mask = ~((unsigned)KR_MB_L0 << (2 * list));
            mv[list] = 0;
            ref[list] = -1;
            if (!is_b8x8)
                *mb_type &= (int)mask;
            sub_mb_type &= mask;
        }
    }
    // No neighbour uses either list, so both predict from reference 0 with the zero vectors set
    // above, and the list bits just cleared have to come back.
    if (ref[0] < 0 && ref[1] < 0) {
        ref[0] = ref[1] = 0;
        if (!is_b8x8)
            *mb_type |= KR_MB_L0L1;
        sub_mb_type |= KR_MB_L0L1;
    }

    // The co-located test can only turn vectors into zero, so with both already zero its outcome
    // cannot matter and the whole macroblock is filled at once.
    if (!is_b8x8 && !mv[0] && !mv[1]) {
        fill_ref(sl, 0, 0, 4, ref[0]);
        fill_ref(sl, 1, 0, 4, ref[1]);
        fill_mv(sl, 0, 0, 4, 0);
        fill_mv(sl, 1, 0, 4, 0);
        *mb_type = (int)(((uint32_t)*mb_type & kTo16x16Direct) | KR_MB_16x16 | KR_MB_DIRECT2);
        return;
    }

    // Nothing co-located to test: the predicted vectors stand.
    if (!col_usable) {
        for (int i8 = 0; i8 < 4; i8++) {
            if (is_b8x8 && !(sl->sub_mb_type[i8] & KR_MB_DIRECT2))
                continue;
            sl->sub_mb_type[i8] = (uint16_t)(sub_mb_type | KR_MB_16x16 | KR_MB_DIRECT2);
            fill_ref(sl, 0, i8 * 4, 2, ref[0]);
            fill_ref(sl, 1, i8 * 4, 2, ref[1]);
            fill_mv(sl, 0, i8 * 4, 2, mv[0]);
            fill_mv(sl, 1, i8 * 4, 2, mv[1]);
        }
        if (!is_b8x8)
            *mb_type |= KR_MB_16x16 | KR_MB_DIRECT2;
        return;
    }

    Colocated col;
    // The list bits of the macroblock type were settled above, so none are passed to be added.
    sub_mb_type = select_colocated(h, sl, mb_type, sub_mb_type, 0, &col);
    const int8_t *l1ref0 = col.ref[0], *l1ref1 = col.ref[1];
    const int16_t(*l1mv0)[2] = col.mv[0], (*l1mv1)[2] = col.mv[1];

    // Frame and field coding differ, so each quarter is judged by one co-located corner vector,
    // found through the altered strides. The vertical component is tested unscaled.
    if (kr_mb_is_interlaced((uint32_t)*mb_type) != kr_mb_is_interlaced(col.type[0])) {
        int n = 0;
        for (int i8 = 0; i8 < 4; i8++) {
            const int x8 = i8 & 1, y8 = i8 >> 1;
            const int xy8 = x8 + y8 * col.b8_stride;
            const int xy4 = x8 * 3 + y8 * col.b4_stride;
            if (is_b8x8 && !(sl->sub_mb_type[i8] & KR_MB_DIRECT2))
                continue;
            sl->sub_mb_type[i8] = (uint16_t)sub_mb_type;
            fill_ref(sl, 0, i8 * 4, 2, ref[0]);
            fill_ref(sl, 1, i8 * 4, 2, ref[1]);
            uint32_t a = mv[0], b = mv[1];
            // A quarter counts as still if its co-located block points to reference 0 of list 0,
            // or of list 1 when list 0 is unused, with a near-zero vector. Intra blocks and
            // long-term co-located pictures never qualify.
            if (!kr_mb_is_intra(col.type[y8]) && !col_pic->long_ref &&
                ((l1ref0[xy8] == 0 && near_zero(l1mv0[xy4])) ||
                 (l1ref0[xy8] < 0 && l1ref1[xy8] == 0 && near_zero(l1mv1[xy4])))) {
                a = ref[0] > 0 ? mv[0] : 0;
                b = ref[1] > 0 ? mv[1] : 0;
                n++;
            }
            fill_mv(sl, 0, i8 * 4, 2, a);
            fill_mv(sl, 1, i8 * 4, 2, b);
        }
        // n is 0 or 4 when all quarters came out alike, so the macroblock can be treated as one
        // 16x16 partition; 1 to 3 means the vectors may differ between quarters.
        if (!is_b8x8 && !(n & 3))
            *mb_type = (int)(((uint32_t)*mb_type & kTo16x16Direct) | KR_MB_16x16 | KR_MB_DIRECT2);
        return;
    }

    // Streams of x264 builds 0..33 ignore list-1 co-located blocks here.
    const bool l1_ok = (unsigned)h->x264_build > 33u;
    // select_colocated found one co-located motion for the whole area, so its first block decides
    // for all 16.
    if (*mb_type & KR_MB_16x16) {
        fill_ref(sl, 0, 0, 4, ref[0]);
        fill_ref(sl, 1, 0, 4, ref[1]);
        uint32_t a = mv[0], b = mv[1];
        if (!kr_mb_is_intra(col.type[0]) && !col_pic->long_ref &&
            ((l1ref0[0] == 0 && near_zero(l1mv0[0])) ||
             (l1ref0[0] < 0 && !l1ref1[0] && near_zero(l1mv1[0]) && l1_ok))) {
            a = ref[0] > 0 ? mv[0] : 0;
            b = ref[1] > 0 ? mv[1] : 0;
        }
        fill_mv(sl, 0, 0, 4, a);
        fill_mv(sl, 1, 0, 4, b);
        return;
    }

    int n = 0;
    for (int i8 = 0; i8 < 4; i8++) {
        const int x8 = i8 & 1, y8 = i8 >> 1;
        if (is_b8x8 && !(sl->sub_mb_type[i8] & KR_MB_DIRECT2))
            continue;
        sl->sub_mb_type[i8] = (uint16_t)sub_mb_type;
        fill_mv(sl, 0, i8 * 4, 2, mv[0]);
        fill_mv(sl, 1, i8 * 4, 2, mv[1]);
        fill_ref(sl, 0, i8 * 4, 2, ref[0]);
        fill_ref(sl, 1, i8 * 4, 2, ref[1]);

        // The predicted vectors written above stay in place unless the co-located quarter can
        // count as still.
        if (kr_mb_is_intra(col.type[0]) || col_pic->long_ref ||
            !(l1ref0[i8] == 0 || (l1ref0[i8] < 0 && l1ref1[i8] == 0 && l1_ok)))
            continue;
        const int16_t(*l1mv)[2] = l1ref0[i8] == 0 ? l1mv0 : l1mv1;
        if (sub_mb_type & KR_MB_16x16) {
            // With undivided quarters the outer corner block of the co-located quarter speaks for
            // all of it: columns and rows 0 or 3. It counts as four blocks, so that n stays in
            // units of 4x4 blocks.
            if (near_zero(l1mv[x8 * 3 + y8 * 3 * col.b4_stride])) {
                if (ref[0] == 0)
                    fill_mv(sl, 0, i8 * 4, 2, 0);
                if (ref[1] == 0)
                    fill_mv(sl, 1, i8 * 4, 2, 0);
                n += 4;
            }
        } else {
            int m = 0;
            for (int i4 = 0; i4 < 4; i4++) {
                const int16_t *mv_col =
                    l1mv[x8 * 2 + (i4 & 1) + (y8 * 2 + (i4 >> 1)) * col.b4_stride];
                if (near_zero(mv_col)) {
                    if (ref[0] == 0)
                        std::memset(sl->mv_grid[0][kr_h264_scan8[i8 * 4 + i4]], 0, 4);
                    if (ref[1] == 0)
                        std::memset(sl->mv_grid[1][kr_h264_scan8[i8 * 4 + i4]], 0, 4);
                    m++;
                }
            }
            // m is 0 or 4 when the four blocks agree, so the quarter goes back from 8x8 to 16x16,
            // meaning undivided.
            if (!(m & 3))
                sl->sub_mb_type[i8] = (uint16_t)(sl->sub_mb_type[i8] + KR_MB_16x16 - KR_MB_8x8);
            n += m;
        }
    }
    // n counts still 4x4 blocks, so only 0 and 16 mean uniform motion. With 4, for instance, one
    // quarter may differ and the split must stay.
    if (!is_b8x8 && !(n & 15))
        *mb_type = (int)(((uint32_t)*mb_type & kTo16x16Direct) | KR_MB_16x16 | KR_MB_DIRECT2);
}

// Index into a co-located map; references outside it map to entry 0.
int col_map(const int *map, int ref) { return (unsigned)ref < 48u ? map[ref] : map[0]; }

// Scales the co-located block's vector by picture distance. The list-0 reference is the picture
// that block pointed to, looked up through the slice's maps; the list-1 reference is always 0. The
// list-1 vector is the scaled vector minus the co-located one: with factor 128, a component of 10
// gives 5 and -5.
void pred_temporal(const KRH264Context *h, KRH264SliceContext *sl, int *mb_type)
{
    const bool is_b8x8 = *mb_type & KR_MB_8x8;
    const KRH264Picture *col_pic = sl->ref_list[1][0].parent;

    await_reference_mb_row(h, &sl->ref_list[1][0], sl->mb_y + !!(*mb_type & KR_MB_INTERLACED));

    Colocated col;
    const unsigned sub_mb_type = select_colocated(
        h, sl, mb_type, KR_MB_P0L0 | KR_MB_P0L1, KR_MB_L0L1, &col);
    const int8_t *l1ref0 = col.ref[0], *l1ref1 = col.ref[1];
    const int16_t(*l1mv0)[2] = col.mv[0], (*l1mv1)[2] = col.mv[1];

    const int *map[2] = {sl->map_col_to_list0[0], sl->map_col_to_list0[1]};
    const int *dist = sl->dist_scale_factor;
    // A field macroblock of an MBAFF frame has references that count fields, so it needs the map
    // and factors built for its parity, given by the lowest bit of its row.
    if (h->mbaff_frame && (*mb_type & KR_MB_INTERLACED)) {
        map[0] = sl->map_col_to_list0_field[sl->mb_y & 1][0];
        map[1] = sl->map_col_to_list0_field[sl->mb_y & 1][1];
        dist = sl->dist_scale_factor_field[sl->mb_y & 1];
    }
    // Gives 16 when the co-located picture is MBAFF and bit 7 of the co-located type is set,
    // otherwise 0. The offset moves the look-up to the field half of the map that fill_colmap
    // writes from entry 16.
    const int ref_offset = (col_pic->mbaff << 4) & (int)(col.type[0] >> 3);
    // A reference outside 0..31 takes the factor of entry 0, which keeps the look-up within the
    // table.
    auto scale_of = [&](int ref0) { return dist[(unsigned)ref0 < 32u ? ref0 : 0]; };

    if (kr_mb_is_interlaced((uint32_t)*mb_type) != kr_mb_is_interlaced(col.type[0])) {
        const int y_shift = 2 * !(*mb_type & KR_MB_INTERLACED);
        for (int i8 = 0; i8 < 4; i8++) {
            const int x8 = i8 & 1, y8 = i8 >> 1;
            const int16_t(*l1mv)[2] = l1mv0;
            if (is_b8x8 && !(sl->sub_mb_type[i8] & KR_MB_DIRECT2))
                continue;
            sl->sub_mb_type[i8] = (uint16_t)sub_mb_type;
            fill_ref(sl, 1, i8 * 4, 2, 0);
            // An intra block has no motion to scale, so reference 0 and zero vectors stand in. y8
            // matters here because the two rows may come from different macroblocks.
            if (kr_mb_is_intra(col.type[y8])) {
                fill_ref(sl, 0, i8 * 4, 2, 0);
                fill_mv(sl, 0, i8 * 4, 2, 0);
                fill_mv(sl, 1, i8 * 4, 2, 0);
                continue;
            }
            // List 0 of the co-located block has priority; when it is unused, the list-1 reference
            // goes through the second map and the vectors change to list 1 with it.
            int ref0 = l1ref0[x8 + y8 * col.b8_stride];
            if (ref0 >= 0) {
                ref0 = col_map(map[0], ref0 + ref_offset);
            } else {
                ref0 = col_map(map[1], l1ref1[x8 + y8 * col.b8_stride] + ref_offset);
                l1mv = l1mv1;
            }
            const int scale = scale_of(ref0);
            fill_ref(sl, 0, i8 * 4, 2, ref0);
            const int16_t *mv_col = l1mv[x8 * 3 + y8 * col.b4_stride];
            // Converts the vertical component between field and frame lines before scaling. For a
            // frame macroblock over a field one y_shift is 2, so 6 becomes 24 / 2 = 12; for the
            // reverse it is 0, and 6 becomes 3. The list-1 vector must subtract this converted
            // value.
            const int my_col = (mv_col[1] * (1 << y_shift)) / 2;
            const int mx = (scale * mv_col[0] + 128) >> 8;
            const int my = (scale * my_col + 128) >> 8;
            fill_mv(sl, 0, i8 * 4, 2, kr_pack_mv(mx, my));
            fill_mv(sl, 1, i8 * 4, 2, kr_pack_mv(mx - mv_col[0], my - my_col));
        }
        return;
    }

    if (*mb_type & KR_MB_16x16) {
        int ref = 0;
        uint32_t mv0 = 0, mv1 = 0;
        fill_ref(sl, 1, 0, 4, 0);
        if (!kr_mb_is_intra(col.type[0])) {
            const int ref0 = l1ref0[0] >= 0 ? col_map(map[0], l1ref0[0] + ref_offset)
                                            : col_map(map[1], l1ref1[0] + ref_offset);
            const int scale = scale_of(ref0);
            const int16_t *mv_col = l1ref0[0] >= 0 ? l1mv0[0] : l1mv1[0];
            const int mx = (scale * mv_col[0] + 128) >> 8;
            const int my = (scale * mv_col[1] + 128) >> 8;
            ref = ref0;
            mv0 = kr_pack_mv(mx, my);
            mv1 = kr_pack_mv(mx - mv_col[0], my - mv_col[1]);
        }
        fill_ref(sl, 0, 0, 4, ref);
        fill_mv(sl, 0, 0, 4, mv0);
        fill_mv(sl, 1, 0, 4, mv1);
        return;
    }

    for (int i8 = 0; i8 < 4; i8++) {
        const int x8 = i8 & 1, y8 = i8 >> 1;
        const int16_t(*l1mv)[2] = l1mv0;
        if (is_b8x8 && !(sl->sub_mb_type[i8] & KR_MB_DIRECT2))
            continue;
        sl->sub_mb_type[i8] = (uint16_t)sub_mb_type;
        fill_ref(sl, 1, i8 * 4, 2, 0);
        if (kr_mb_is_intra(col.type[0])) {
            fill_ref(sl, 0, i8 * 4, 2, 0);
            fill_mv(sl, 0, i8 * 4, 2, 0);
            fill_mv(sl, 1, i8 * 4, 2, 0);
            continue;
        }
        int ref0 = l1ref0[i8];
        if (ref0 >= 0) {
            ref0 = col_map(map[0], ref0 + ref_offset);
        } else {
            ref0 = col_map(map[1], l1ref1[i8] + ref_offset);
            l1mv = l1mv1;
        }
        const int scale = scale_of(ref0);
        fill_ref(sl, 0, i8 * 4, 2, ref0);
        if (sub_mb_type & KR_MB_16x16) {
            // The outer corner vector stands for the whole quarter, as in spatial prediction.
            const int16_t *mv_col = l1mv[x8 * 3 + y8 * 3 * col.b4_stride];
            const int mx = (scale * mv_col[0] + 128) >> 8;
            const int my = (scale * mv_col[1] + 128) >> 8;
            fill_mv(sl, 0, i8 * 4, 2, kr_pack_mv(mx, my));
            fill_mv(sl, 1, i8 * 4, 2, kr_pack_mv(mx - mv_col[0], my - mv_col[1]));
        } else {
            for (int i4 = 0; i4 < 4; i4++) {
                const int16_t *mv_col = l1mv[x8 * 2 + (i4 & 1) + (y8 * 2 + (i4 >> 1)) * col.b4_stride];
                const int mx = (scale * mv_col[0] + 128) >> 8;
                const int my = (scale * mv_col[1] + 128) >> 8;
                const uint32_t v0 = kr_pack_mv(mx, my);
                const uint32_t v1 = kr_pack_mv(mx - mv_col[0], my - mv_col[1]);
                std::memcpy(sl->mv_grid[0][kr_h264_scan8[i8 * 4 + i4]], &v0, 4);
                std::memcpy(sl->mv_grid[1][kr_h264_scan8[i8 * 4 + i4]], &v1, 4);
            }
        }
    }
}

} // namespace

// Fills the slice's distance factors, which temporal prediction indexes by list-0 reference. Both
// lists must be final by then. An MBAFF frame also gets a table for each parity, computed from the
// field picture order counts and the field entries from 16 on.
void kr_h264_direct_dist_scale_factor(KRH264Context *h, KRH264SliceContext *sl)
{
    const KRH264Picture *cur = h->cur_pic_ptr;
    const int poc = h->picture_structure != KR_H264_PICT_FRAME
                        ? cur->field_poc[h->picture_structure == KR_H264_PICT_BOTTOM_FIELD]
                        : cur->poc;
    const int poc1 = sl->ref_list[1][0].poc;

    if (h->mbaff_frame && sl->ref_list[1][0].parent) {
        for (int field = 0; field < 2; field++) {
            const int fpoc = cur->field_poc[field];
            const int fpoc1 = sl->ref_list[1][0].parent->field_poc[field];
            for (int i = 0; i < 2 * sl->ref_count[0] && i < 32; i++)
                sl->dist_scale_factor_field[field][i ^ field] =
                    scale_factor(h, sl, fpoc, fpoc1, i + 16);
        }
    }
    for (int i = 0; i < sl->ref_count[0] && i < 32; i++)
        sl->dist_scale_factor[i] = scale_factor(h, sl, poc, poc1, i);
}

// Prepares a slice for direct prediction: records the picture's references for later pictures,
// chooses which co-located field to read and, for temporal slices, builds the index maps. It has
// to run after the reference lists are built and before kr_h264_pred_direct_motion.
void kr_h264_direct_ref_list_init(KRH264Context *h, KRH264SliceContext *sl)
{
    KRH264Picture *cur = h->cur_pic_ptr;
    const KRH264RefEntry *ref1 = &sl->ref_list[1][0];
    // Slot in the per-field arrays: 1 when the low bit of the structure is clear, as for a bottom
    // field, otherwise 0.
    int sidx = (h->picture_structure & 1) ^ 1;
    int ref1sidx = (ref1->reference & 1) ^ 1;

    // The picture's lists, as later pictures map their co-located
    // references through them, come from its first slice in every
    // threading mode: with frame threads the next picture's thread reads
    // them as soon as that slice is set up.
    if (h->picture_slice_count == 0) {
        for (int list = 0; list < sl->list_count; list++) {
            cur->ref_list_count[sidx][list] = sl->ref_count[list];
            for (int j = 0; j < sl->ref_count[list] && j < 32; j++)
                cur->ref_list_poc[sidx][list][j] =
                    sl->ref_list[list][j].parent ? reference_id(sl->ref_list[list][j]) : 0;
        }
        // A frame's lists serve both parities, so that a later lookup by either field finds them.
        if (h->picture_structure == KR_H264_PICT_FRAME) {
            std::memcpy(cur->ref_list_count[1], cur->ref_list_count[0],
                        sizeof(cur->ref_list_count[0]));
            std::memcpy(cur->ref_list_poc[1], cur->ref_list_poc[0], sizeof(cur->ref_list_poc[0]));
        }
        cur->mbaff = h->mbaff_frame;
    } else {
        nx_assert0(cur->mbaff == h->mbaff_frame);
    }

    sl->colocated_field_offset = 0;
    if (sl->list_count != 2 || !sl->ref_count[1] || !ref1->parent)
        return;

    if (h->picture_structure == KR_H264_PICT_FRAME) {
        const int cur_poc = cur->poc;
        const int *col_poc = ref1->parent->field_poc;
        if (col_poc[0] == INT_MAX && col_poc[1] == INT_MAX) {
            nx_log(h->codec_ctx, NX_LOG_ERROR, "co located POCs unavailable\n");
            sl->colocated_parity = 1;
        } else {
            // Picks the co-located field nearer in output order, with ties going to field 1. With
            // a current count of 8, fields at 10 and 11 give 0, while fields at 4 and 5 give 1.
            sl->colocated_parity =
                std::llabs(col_poc[0] - (int64_t)cur_poc) >= std::llabs(col_poc[1] - (int64_t)cur_poc);
        }
        ref1sidx = sidx = sl->colocated_parity;
    } else if (!(h->picture_structure & ref1->reference) && !ref1->parent->mbaff) {
        // Reference 1 gives -1 and 2 gives +1: the row step from the current macroblock to the
        // co-located one in the opposite field.
        sl->colocated_field_offset = 2 * ref1->reference - 3;
    }

    // Spatial prediction needs only the parity and row offset set above, not the maps.
    if (sl->slice_type_base != KR_H264_SLICE_B || sl->direct_spatial_mv_pred_flag)
        return;
    for (int list = 0; list < 2; list++) {
        fill_colmap(h, sl, sl->map_col_to_list0, list, sidx, ref1sidx, false);
        if (h->mbaff_frame)
            for (int field = 0; field < 2; field++)
                fill_colmap(h, sl, sl->map_col_to_list0_field[field], list, field, field, true);
    }
}

// Fills ref_grid, mv_grid, the direct sub types and the partition bits of *mb_type. With 8x8
// sub-macroblocks only those marked direct are written, so the others keep their motion. The
// parity, maps and factors read here come from the two slice functions above, which must have run
// for this slice.
void kr_h264_pred_direct_motion(KRH264Context *h, KRH264SliceContext *sl, int *mb_type)
{
    const KRH264Picture *col = sl->ref_list[1][0].parent;
    // Spatial prediction can do without these arrays, since the neighbours supply its motion;
    // temporal prediction has nothing else to work from.
    const bool col_usable = col && col->mb_type && col->motion_vectors[0] &&
                            col->motion_vectors[1] && col->ref_idx[0] && col->ref_idx[1];
    if (sl->direct_spatial_mv_pred_flag) {
        pred_spatial(h, sl, mb_type, col_usable);
        return;
    }
    if (col_usable) {
        pred_temporal(h, sl, mb_type);
        return;
    }
    // Without a usable list-1 picture, temporal prediction takes every
    // co-located block as intra: reference 0 and zero vectors.
    for (int i = 0; i < 4; i++) {
        if ((*mb_type & KR_MB_8x8) && !(sl->sub_mb_type[i] & KR_MB_DIRECT2))
            continue;
        sl->sub_mb_type[i] = KR_MB_16x16 | KR_MB_DIRECT2 | KR_MB_P0L0 | KR_MB_P0L1;
        for (int list = 0; list < 2; list++) {
            fill_ref(sl, list, 4 * i, 2, 0);
            fill_mv(sl, list, 4 * i, 2, 0);
        }
    }
    if (!(*mb_type & KR_MB_8x8))
        *mb_type |= KR_MB_16x16 | KR_MB_DIRECT2 | KR_MB_P0L0 | KR_MB_P0L1 | KR_MB_L0L1;
}
