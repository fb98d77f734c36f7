// Merge candidates, AMVP predictors and temporal (collocated) vectors of
// HEVC prediction units.
#include "libnxcodec/hevc/mvs.h"

#include <algorithm>
#include <cstdlib>

#include "libnxcodec/hevc/ctu.h"
#include "libnxcodec/hevc/hevcdec.h"
#include "libnxcodec/nxcodec.h"
#include "libnxutil/frame.h"

namespace {

// Decides whether a read of another picture's motion must first wait for that picture's progress;
// a context without avctx counts as unthreaded.
bool frame_threads(const KRHEVCContext *s)
{
    return s->avctx && (s->avctx->active_thread_type & NX_THREAD_FRAME);
}

// Compares just the lists that pred_flag marks as used, so leftovers in an unused list do not make
// equal motions differ. Merge pruning relies on this: two list 0 records with different mv[1]
// still count as duplicates.
bool same_motion(const KRHEVCBlockMotion &a, const KRHEVCBlockMotion &b)
{
    if (a.pred_flag != b.pred_flag)
        return false;
    for (int l = 0; l < 2; l++)
        if ((a.pred_flag >> l) & 1)
            if (a.mv[l].x != b.mv[l].x || a.mv[l].y != b.mv[l].y ||
                a.ref_idx[l] != b.ref_idx[l])
                return false;
    return true;
}

bool same_mv(const KRHEVCMv &a, const KRHEVCMv &b)
{
    return a.x == b.x && a.y == b.y;
}

// The neighbour at (xN, yN) precedes the current block at (xCurr, yCurr) in
// decoding order (it lies in an earlier CTB row or column, or earlier in the
// z-scan of the same CTB).
bool z_scan_before(const KRHEVCSPS *sps, const KRHEVCPPS *pps, int xCurr, int yCurr, int xN,
                   int yN)
{
    const int log2_ctb = sps->log2_ctb_size;
    // The table lookup below masks off the CTB part of the coordinates and so compares positions
    // within one CTB. Earlier CTB rows and columns have to be settled here first.
    if ((yN >> log2_ctb) < (yCurr >> log2_ctb) || (xN >> log2_ctb) < (xCurr >> log2_ctb))
        return true;
    const int shift = sps->log2_min_tb_size, mask = sps->ctb_min_tb_mask;
    // Table rows are one entry longer than the CTB is wide in minimum transform blocks: mask 15
    // means 16 columns but a stride of 17.
    const int stride = mask + 2;
    const int n = pps->min_tb_addr_zs[((yN >> shift) & mask) * stride + ((xN >> shift) & mask)];
    const int c =
        pps->min_tb_addr_zs[((yCurr >> shift) & mask) * stride + ((xCurr >> shift) & mask)];
    return n <= c;
}

// tx and distScaleFactor of the vector scaling; td 0 (a reference at the
// current POC) cannot divide.
KRHEVCMv scale_mv(KRHEVCMv mv, int td, int tb)
{
    // Scales by tb / td in fixed point, where 256 stands for 1.0. For td 4 and tb 2, tx is 16386 /
    // 4 = 4096 and scale is (8192 + 32) >> 6 = 128, so a component of 10 becomes (1280 + 127) >> 8
    // = 5.
    td = std::clamp(td, -128, 127);
    tb = std::clamp(tb, -128, 127);
    const int tx = td ? (16384 + std::abs(td / 2)) / td : 16384;
    const int scale = std::clamp((tb * tx + 32) >> 6, -4096, 4095);
    auto one = [scale](int v) {
        // The extra 1 for a negative product keeps rounding symmetric: at scale 128, 1 gives 255
        // >> 8 = 0 and -1 gives 0 >> 8 = 0, where without it -1 >> 8 would give -1.
        const int p = scale * v;
        return static_cast<int16_t>(std::clamp((p + 127 + (p < 0)) >> 8, -32768, 32767));
    };
    return {one(mv.x), one(mv.y)};
}

// The list holds POC values, so references are matched and distances formed by POC, not by index.
// The mask bounds idx as long as KR_HEVC_MAX_REFS is a power of two.
int ref_poc(const KRHEVCRefPicList &list, int idx)
{
    return list.list[idx & (KR_HEVC_MAX_REFS - 1)];
}

int ref_long(const KRHEVCRefPicList &list, int idx)
{
    return list.is_long_term[idx & (KR_HEVC_MAX_REFS - 1)];
}

struct MotionView {
    const KRHEVCBlockMotion *tab;
    int width; // in minimum prediction blocks
    int shift; // log2 minimum prediction block size

    // Takes luma coordinates: with shift 2 and width 480, (17, 9) maps to 2 * 480 + 4 = 964.
    // Nothing is bounds-checked, so picture edges and availability must be tested before the call.
    const KRHEVCBlockMotion &at(int x, int y) const
    {
        return tab[(y >> shift) * width + (x >> shift)];
    }
};

MotionView current_motion(const KRHEVCContext *s, const KRHEVCSPS *sps)
{
    return {s->current_pic->motion_field, sps->pic_width_in_min_pbs, sps->log2_min_pb_size};
}

// Temporal candidate from one collocated position, rounded to 16.
int collocated_at(const KRHEVCContext *s, const KRHEVCSPS *sps, const KRHEVCFrame *col, int x,
                  int y, int refIdxLX, KRHEVCMv *mv, int X)
{
    // Positions in one 16x16 block share a single record: (35, 50) reads the motion at (32, 48).
    x &= ~15;
    y &= ~15;
    // Another thread may still be decoding the collocated picture, so this wait has to come before
    // its motion record is read.
    if (frame_threads(s))
        kr_progress_frame_await(&col->tf, y);
    const KRHEVCBlockMotion &rec =
        col->motion_field[(y >> sps->log2_min_pb_size) * sps->pic_width_in_min_pbs +
                          (x >> sps->log2_min_pb_size)];
    if (!rec.pred_flag)
        return 0;
    // The record's ref_idx has meaning only against the reference lists in force at this position
    // of the collocated picture, not against the current lists.
    const KRHEVCSliceRefLists *lists = kr_hevc_get_ref_list(col, x, y);
    if (!lists)
        return 0;
    return kr_hevc_collocated_vector(s, &rec, refIdxLX, mv, X, col->poc, lists);
}

} // namespace

int kr_hevc_scale_collocated_mv(KRHEVCMv *mvLXCol, const KRHEVCMv *mvCol, int colPic, int poc,
                                const KRHEVCRefPicList *refPicList, int X, int refIdxLX,
                                const KRHEVCRefPicList *refPicList_col, int listCol,
                                int refIdxCol)
{
    const KRHEVCRefPicList &cur = refPicList[X], &col = refPicList_col[listCol];
    const int long_term = ref_long(cur, refIdxLX);
    // A long-term and a short-term reference cannot be related by POC distance, so a mixed pair
    // gives no candidate. The negative index is tested first, before it can be used for a lookup.
    if (refIdxCol < 0 || long_term != ref_long(col, refIdxCol)) {
        *mvLXCol = {0, 0};
        return 0;
    }
    // Each distance runs from a picture to its own reference. If collocated picture 8 refers to 4
    // while current picture 6 targets 4, the vector is scaled by 2 / 4. Equal distances, long-term
    // references and a zero col_diff copy it unchanged.
    const int col_diff = colPic - ref_poc(col, refIdxCol);
    const int cur_diff = poc - ref_poc(cur, refIdxLX);
    if (long_term || col_diff == cur_diff || !col_diff)
        *mvLXCol = *mvCol;
    else
        *mvLXCol = scale_mv(*mvCol, col_diff, cur_diff);
    return 1;
}

int kr_hevc_collocated_vector(const KRHEVCContext *s, const KRHEVCBlockMotion *temp_col,
                              int refIdxLX, KRHEVCMv *mvLXCol, int X, int colPic,
                              const KRHEVCSliceRefLists *refPicList_col)
{
    const KRHEVCRefPicList *cur = s->current_pic->ref_lists->refs;
    const KRHEVCRefPicList *col = refPicList_col->refs;
    int list_col;
    // A block that used one list leaves no choice, whatever X asks for; a bi-predicted block
    // offers two vectors and needs the rule below. An intra record ends in the default case and
    // gives no candidate.
    switch (temp_col->pred_flag) {
    case KR_HEVC_PF_L0:
        list_col = 0;
        break;
    case KR_HEVC_PF_L1:
        list_col = 1;
        break;
    case KR_HEVC_PF_BI: {
        // Low delay (no reference after the current picture): the list of
        // the target; otherwise the list named by collocated_from_l0_flag.
        bool low_delay = true;
        // A single later reference in either list settles it: at POC 8 with references 4 and 16,
        // low_delay becomes false.
        for (int l = 0; l < 2 && low_delay; l++)
            for (int i = 0; i < cur[l].nb_refs && i < KR_HEVC_MAX_REFS; i++)
                if (cur[l].list[i] > s->poc) {
                    low_delay = false;
                    break;
                }
        list_col = low_delay ? X : !s->sh.collocated_list;
        break;
    }
    default:
        return 0;
    }
    return kr_hevc_scale_collocated_mv(mvLXCol, &temp_col->mv[list_col], colPic, s->poc, cur, X,
                                       refIdxLX, col, list_col, temp_col->ref_idx[list_col]);
}

int kr_hevc_temporal_candidate(const KRHEVCContext *s, const KRHEVCSPS *sps, int xPb, int yPb,
                               int nPbW, int nPbH, int refIdxLX, KRHEVCMv *mvLXCol, int X)
{
    *mvLXCol = {0, 0};
    const KRHEVCFrame *col = s->collocated_ref;
    // Its motion field is read at the current picture's positions: a
    // picture of another size (a damaged stream) gives no candidate, and a
    // picture never waits for itself.
    if (!col || !col->motion_field || !col->tf.f || col == s->current_pic ||
        col->tf.f->width != s->current_pic->tf.f->width ||
        col->tf.f->height != s->current_pic->tf.f->height)
        return 0;
    // The sample diagonally past the bottom-right corner is tried first, unless it leaves the
    // picture or the CTB row. With 64-sample CTBs, yPb 48 and height 16 give y 64, which is in the
    // next row, so the block's centre is used. The centre also serves when the corner yields no
    // vector.
    const int x = xPb + nPbW, y = yPb + nPbH;
    if ((yPb >> sps->log2_ctb_size) == (y >> sps->log2_ctb_size) &&
        y < sps->pic_height_in_luma_samples && x < sps->pic_width_in_luma_samples &&
        collocated_at(s, sps, col, x, y, refIdxLX, mvLXCol, X))
        return 1;
    return collocated_at(s, sps, col, xPb + (nPbW >> 1), yPb + (nPbH >> 1), refIdxLX, mvLXCol,
                         X);
}

int kr_hevc_scaled_neighbour_mv(const KRHEVCContext *s, int min_pu_width, int x, int y,
                                int elist, KRHEVCMv *mv, int X, int refIdxLX)
{
    // Here x and y are already in minimum prediction blocks, unlike the luma coordinates that
    // MotionView::at takes.
    const KRHEVCBlockMotion &n = s->current_pic->motion_field[y * min_pu_width + x];
    if (!((n.pred_flag >> elist) & 1))
        return 0;
    const KRHEVCRefPicList *lists = s->current_pic->ref_lists->refs;
    const int n_idx = n.ref_idx[elist];
    const int long_term = ref_long(lists[X], refIdxLX);
    if (ref_long(lists[elist], n_idx) != long_term)
        return 0;
    const int n_poc = ref_poc(lists[elist], n_idx), t_poc = ref_poc(lists[X], refIdxLX);
    *mv = n.mv[elist];
    // The neighbour lies in the current picture, so both distances start at s->poc. At POC 8, a
    // neighbour vector to 4 used for target 6 is scaled by 2 / 4. Long-term vectors are taken as
    // they are.
    if (!long_term && n_poc != t_poc)
        *mv = scale_mv(*mv, s->poc - n_poc, s->poc - t_poc);
    return 1;
}

// Builds the candidate list in a fixed order and stops as soon as entry merge_idx exists, since
// later entries cannot change it. The order of the steps and the pruning define what merge_idx
// means, so moving either selects different motion from what the stream intends.
void kr_hevc_merge_candidate(KRHEVCLocalContext *lc, const KRHEVCPPS *pps, int xPb, int yPb,
                             int nPbW, int nPbH, int log2CbSize, int partIdx, int merge_idx,
                             KRHEVCBlockMotion *mv)
{
    const KRHEVCContext *s = lc->decoder;
    const KRHEVCSPS *sps = pps->sps;
    const KRHEVCSliceHeader &sh = s->sh;
    // Taken before the block may be replaced by its whole 8x8 coding unit, because the size test
    // in finish concerns the real block.
    const int orig_sum = nPbW + nPbH;
    const int max_cand = std::clamp<int>(sh.max_num_merge_cand, 1, 5);
    // Keeping merge_idx below max_cand, itself at most 5, bounds cand and ensures that the zero
    // candidates reach the requested entry.
    merge_idx = std::clamp(merge_idx, 0, max_cand - 1);

    // With merge regions above 4x4, the prediction blocks of an 8x8 coding unit share the
    // candidates of the whole unit. Clearing partIdx switches off the second-partition exclusions
    // below.
    if (pps->log2_parallel_merge_level > 2 && log2CbSize == 3) {
        xPb = lc->cu.x0;
        yPb = lc->cu.y0;
        nPbW = nPbH = 8;
        partIdx = 0;
    }
    // Must follow the substitution above, so that the flags in lc->nbr_avail describe the block
    // actually searched.
    kr_hevc_block_availability(lc, xPb, yPb, nPbW, nPbH, sps->log2_ctb_size);
    const KRHEVCNeighbourAvail &av = lc->nbr_avail;
    const MotionView tab = current_motion(s, sps);
    const int mer = pps->log2_parallel_merge_level;
    const int part_mode = lc->cu.part_mode;
    const int width = sps->pic_width_in_luma_samples, height = sps->pic_height_in_luma_samples;

    auto usable = [&](int flag, int xN, int yN) {
        if (!flag)
            return false;
        // A neighbour in the same merge region counts as absent, so blocks of one region do not
        // depend on each other. At level 4, x 24 and x 23 both fall in column 1.
        if ((xPb >> mer) == (xN >> mer) && (yPb >> mer) == (yN >> mer))
            return false;
        return tab.at(xN, yN).pred_flag != KR_HEVC_PF_INTRA;
    };

    KRHEVCBlockMotion cand[5];
    int n = 0;
    auto add = [&](const KRHEVCBlockMotion &c) {
        cand[n++] = c;
        return n > merge_idx;
    };
    auto finish = [&](const KRHEVCBlockMotion &c) {
        *mv = c;
        // A sum of 12 means an 8x4 or 4x8 block, which may not be bi-predicted; it keeps its list
        // 0 half.
        if (mv->pred_flag == KR_HEVC_PF_BI && orig_sum == 12)
            mv->pred_flag = KR_HEVC_PF_L0;
    };

    const int xA1 = xPb - 1, yA1 = yPb + nPbH - 1;
    bool a1 = usable(av.avail_left, xA1, yA1);
    // Merging the right partition with the left one would repeat the motion of an unsplit unit.
    // Clearing a1 also takes A1 out of the later duplicate checks.
    if (partIdx == 1 && (part_mode == KR_HEVC_PART_Nx2N || part_mode == KR_HEVC_PART_nLx2N ||
                         part_mode == KR_HEVC_PART_nRx2N))
        a1 = false;
    if (a1 && add(tab.at(xA1, yA1)))
        return finish(cand[merge_idx]);

    const int xB1 = xPb + nPbW - 1, yB1 = yPb - 1;
    bool b1 = usable(av.avail_above, xB1, yB1);
    if (partIdx == 1 && (part_mode == KR_HEVC_PART_2NxN || part_mode == KR_HEVC_PART_2NxnU ||
                         part_mode == KR_HEVC_PART_2NxnD))
        b1 = false;
    // b1 stays true even when B1 is dropped as a duplicate, since B0 and B2 are still compared
    // with it.
    if (b1 && !(a1 && same_motion(tab.at(xA1, yA1), tab.at(xB1, yB1))) &&
        add(tab.at(xB1, yB1)))
        return finish(cand[merge_idx]);

    const int xB0 = xPb + nPbW, yB0 = yPb - 1;
    // The above-right block can come later in decoding order, hence the z-scan test. The width
    // check goes first so that the motion field is not read past the picture edge.
    const bool b0 = xB0 < width && usable(av.avail_above_right_raw, xB0, yB0) &&
                    z_scan_before(sps, pps, xPb, yPb, xB0, yB0);
    if (b0 && !(b1 && same_motion(tab.at(xB1, yB1), tab.at(xB0, yB0))) &&
        add(tab.at(xB0, yB0)))
        return finish(cand[merge_idx]);

    const int xA0 = xPb - 1, yA0 = yPb + nPbH;
    const bool a0 = yA0 < height && usable(av.avail_below_left, xA0, yA0) &&
                    z_scan_before(sps, pps, xPb, yPb, xA0, yA0);
    if (a0 && !(a1 && same_motion(tab.at(xA1, yA1), tab.at(xA0, yA0))) &&
        add(tab.at(xA0, yA0)))
        return finish(cand[merge_idx]);

    const int xB2 = xPb - 1, yB2 = yPb - 1;
    // B2 is a reserve, tried when fewer than four spatial candidates were kept. This caps them at
    // four and leaves room in cand for the temporal one.
    if (n < 4 && usable(av.avail_above_left, xB2, yB2) &&
        !(a1 && same_motion(tab.at(xA1, yA1), tab.at(xB2, yB2))) &&
        !(b1 && same_motion(tab.at(xB1, yB1), tab.at(xB2, yB2))) && add(tab.at(xB2, yB2)))
        return finish(cand[merge_idx]);

    const bool is_b = sh.slice_type == KR_HEVC_SLICE_B;
    if (sh.slice_temporal_mvp_enabled_flag && n < max_cand) {
        // Zero initialisation leaves both reference indices at 0, the index that the temporal
        // lookups are asked for.
        KRHEVCBlockMotion t{};
        const int av0 = kr_hevc_temporal_candidate(s, sps, xPb, yPb, nPbW, nPbH, 0, &t.mv[0], 0);
        const int av1 =
            is_b ? kr_hevc_temporal_candidate(s, sps, xPb, yPb, nPbW, nPbH, 0, &t.mv[1], 1) : 0;
        if (av0 || av1) {
            t.pred_flag = static_cast<uint8_t>(av0 + 2 * av1);
            if (add(t))
                return finish(cand[merge_idx]);
        }
    }

    const KRHEVCRefPicList *lists = s->current_pic->ref_lists->refs;
    if (is_b && n > 1 && n < max_cand) {
        static constexpr uint8_t l0_idx[12] = {0, 1, 0, 2, 1, 2, 0, 3, 1, 3, 2, 3};
        static constexpr uint8_t l1_idx[12] = {1, 0, 2, 0, 2, 1, 3, 0, 3, 1, 3, 2};
        const int num_orig = n;
        // Joins list 0 motion of one candidate with list 1 motion of another. Three originals give
        // 3 * 2 = 6 ordered pairs, and the first six table entries use just indices 0 to 2.
        // num_orig is fixed beforehand so that combined entries are not combined again.
        for (int i = 0; i < num_orig * (num_orig - 1) && n < max_cand; i++) {
            const KRHEVCBlockMotion &p = cand[l0_idx[i]], &q = cand[l1_idx[i]];
            // Two halves with the same picture and the same vector would only repeat one
            // prediction, so such a pair is skipped.
            if ((p.pred_flag & KR_HEVC_PF_L0) && (q.pred_flag & KR_HEVC_PF_L1) &&
                (ref_poc(lists[0], p.ref_idx[0]) != ref_poc(lists[1], q.ref_idx[1]) ||
                 !same_mv(p.mv[0], q.mv[1]))) {
                KRHEVCBlockMotion c{};
                c.mv[0] = p.mv[0];
                c.mv[1] = q.mv[1];
                c.ref_idx[0] = p.ref_idx[0];
                c.ref_idx[1] = q.ref_idx[1];
                c.pred_flag = KR_HEVC_PF_BI;
                if (add(c))
                    return finish(cand[merge_idx]);
            }
        }
    }

    // A zero candidate in a B slice uses one index for both lists, so the shorter list sets the
    // limit.
    const int num_ref = is_b ? static_cast<int>(std::min(sh.nb_refs[0], sh.nb_refs[1]))
                             : static_cast<int>(sh.nb_refs[0]);
    for (int zero = 0; n < max_cand; zero++) {
        KRHEVCBlockMotion c{};
        // Indices count up and then fall back to 0: two references give 0, 1, 0, 0.
        const int8_t r = static_cast<int8_t>(zero < num_ref ? zero : 0);
        c.ref_idx[0] = c.ref_idx[1] = r;
        c.pred_flag = is_b ? KR_HEVC_PF_BI : KR_HEVC_PF_L0;
        if (add(c))
            return finish(cand[merge_idx]);
    }
    finish(cand[merge_idx]);
}

// Expects mv->ref_idx[X] to be set and, unlike the merge path, reads lc->nbr_avail as it stands,
// so availability must already have been derived for this block. Candidate A comes from the left,
// B from above; the temporal vector and zero fill what remains.
void kr_hevc_amvp_predictor(KRHEVCLocalContext *lc, const KRHEVCPPS *pps, int xPb, int yPb,
                            int nPbW, int nPbH, int log2CbSize, int partIdx,
                            KRHEVCBlockMotion *mv, int mvp_lx_flag, int X)
{
    (void)log2CbSize;
    (void)partIdx;
    const KRHEVCContext *s = lc->decoder;
    const KRHEVCSPS *sps = pps->sps;
    const KRHEVCNeighbourAvail &av = lc->nbr_avail;
    const MotionView tab = current_motion(s, sps);
    const KRHEVCRefPicList *lists = s->current_pic->ref_lists->refs;
    const int Y = !X;
    const int ref_idx = mv->ref_idx[X];
    const int target_poc = ref_poc(lists[X], ref_idx);
    const int shift = sps->log2_min_pb_size, mpw = sps->pic_width_in_min_pbs;

    auto usable = [&](int flag, int xN, int yN) {
        return flag && tab.at(xN, yN).pred_flag != KR_HEVC_PF_INTRA;
    };
    // The neighbour's vector without scaling: same reference POC in list X,
    // else in list Y.
    auto unscaled = [&](int xN, int yN, KRHEVCMv *out) {
        const KRHEVCBlockMotion &n = tab.at(xN, yN);
        if ((n.pred_flag & (1 << X)) && ref_poc(lists[X], n.ref_idx[X]) == target_poc) {
            *out = n.mv[X];
            return true;
        }
        if ((n.pred_flag & (1 << Y)) && ref_poc(lists[Y], n.ref_idx[Y]) == target_poc) {
            *out = n.mv[Y];
            return true;
        }
        return false;
    };
    auto scaled = [&](int xN, int yN, KRHEVCMv *out) {
        return kr_hevc_scaled_neighbour_mv(s, mpw, xN >> shift, yN >> shift, X, out, X,
                                           ref_idx) ||
               kr_hevc_scaled_neighbour_mv(s, mpw, xN >> shift, yN >> shift, Y, out, X,
                                           ref_idx);
    };

    const int xA0 = xPb - 1, yA0 = yPb + nPbH;
    const int xA1 = xPb - 1, yA1 = yPb + nPbH - 1;
    const bool a0 = yA0 < sps->pic_height_in_luma_samples &&
                    usable(av.avail_below_left, xA0, yA0) &&
                    z_scan_before(sps, pps, xPb, yPb, xA0, yA0);
    const bool a1 = usable(av.avail_left, xA1, yA1);
    // Records that an inter neighbour exists on the left, even if it yields no vector. It decides
    // whether the above side may scale, so at most one side does.
    const bool is_scaled = a0 || a1;

    KRHEVCMv mva{}, mvb{};
    // Both neighbours are tried unscaled before either is scaled, so an exact match at A1 beats a
    // scaled vector from A0.
    bool found_a = (a0 && unscaled(xA0, yA0, &mva)) || (a1 && unscaled(xA1, yA1, &mva));
    if (!found_a)
        found_a = (a0 && scaled(xA0, yA0, &mva)) || (a1 && scaled(xA1, yA1, &mva));
    mvp_lx_flag &= 1;
    // The first candidate is A whenever A is found: B only matters past it.
    if (found_a && !mvp_lx_flag) {
        mv->mv[X] = mva;
        return;
    }

    const int xB0 = xPb + nPbW, yB0 = yPb - 1;
    const int xB1 = xPb + nPbW - 1, yB1 = yPb - 1;
    const int xB2 = xPb - 1, yB2 = yPb - 1;
    const bool b0 = xB0 < sps->pic_width_in_luma_samples &&
                    usable(av.avail_above_right_raw, xB0, yB0) &&
                    z_scan_before(sps, pps, xPb, yPb, xB0, yB0);
    const bool b1 = usable(av.avail_above, xB1, yB1);
    const bool b2 = usable(av.avail_above_left, xB2, yB2);
    bool found_b = (b0 && unscaled(xB0, yB0, &mvb)) || (b1 && unscaled(xB1, yB1, &mvb)) ||
                   (b2 && unscaled(xB2, yB2, &mvb));
    // With nothing on the left, an unscaled B moves into A's place and B is searched again with
    // scaling allowed. That search may find the same vector, which the comparison below then
    // drops.
    if (!is_scaled) {
        if (found_b) {
            mva = mvb;
            found_a = true;
        }
        found_b = (b0 && scaled(xB0, yB0, &mvb)) || (b1 && scaled(xB1, yB1, &mvb)) ||
                  (b2 && scaled(xB2, yB2, &mvb));
    }

    KRHEVCMv cands[2] = {};
    int n = 0;
    if (found_a)
        cands[n++] = mva;
    if (found_b && !(found_a && same_mv(mva, mvb)))
        cands[n++] = mvb;
    // The temporal lookup can wait on another thread, so it runs only if its result would be the
    // one selected. With n 0 and mvp_lx_flag 1 it would fill slot 0, while the requested slot 1
    // stays zero.
    if (mvp_lx_flag == n && s->sh.slice_temporal_mvp_enabled_flag) {
        KRHEVCMv t;
        if (kr_hevc_temporal_candidate(s, sps, xPb, yPb, nPbW, nPbH, ref_idx, &t, X))
            cands[n] = t;
    }
    mv->mv[X] = cands[mvp_lx_flag];
}
