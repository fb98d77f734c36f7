// HEVC deblocking: QpY of quantisation groups, boundary strengths of the
// 8x8 edge grid, edge filtering per CTB, and the in-loop filter driver that
// runs deblocking and SAO once a CTB's neighbourhood is decoded and reports
// finished rows to frame threads.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "libnxcodec/hevc/ctu.h"
#include "libnxcodec/hevc/filter.h"
#include "libnxcodec/hevc/hevcdec.h"
#include "libnxcodec/hevc/mvs.h"
#include "libnxcodec/nxcodec.h"
#include "libnxutil/frame.h"

namespace {

// Indexed by the average QpY of both sides plus the slice's beta offset, clamped to 0..51. Indices
// below 16 give 0; index 30 gives 22.
constexpr uint8_t kBetaTable[52] = {
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  6,  7,
    8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 20, 22, 24, 26, 28, 30, 32,
    34, 36, 38, 40, 42, 44, 46, 48, 50, 52, 54, 56, 58, 60, 62, 64};

// Has two entries more than the beta table because strength 2 raises the index by 2. At QP 30 with
// no offset, strength 1 reads entry 30 (2) and strength 2 reads entry 32 (3).
constexpr uint8_t kTcTable[54] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  0,  0,  0,  1,  1,  1,  1,  1,  1,  1,  1,  1,
    2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 5, 5, 6, 6, 7, 8, 9, 10, 11, 13, 14, 16, 18, 20, 22, 24};

// QpC of 4:2:0 for qPi 30..43.
constexpr uint8_t kQpC420[14] = {29, 30, 31, 32, 33, 33, 34, 34, 35, 35, 36, 36, 37, 37};

bool frame_threads(const KRHEVCContext *s)
{
    return s->avctx && (s->avctx->active_thread_type & NX_THREAD_FRAME);
}

// Only 4:2:0 bends the curve; the other formats just cap at 51. For 4:2:0, 35 maps to 33 through
// the table and 50 maps to 44, while 35 in 4:2:2 stays 35. The table ends at 43 with 37, which
// meets the qpi - 6 branch without a jump.
int chroma_qp(int qpi, int chroma_format_idc)
{
    if (chroma_format_idc != 1)
        return std::min(qpi, 51);
    if (qpi < 30)
        return qpi;
    if (qpi > 43)
        return qpi - 6;
    return kQpC420[qpi - 30];
}

// Looks up per-block maps by luma sample position. The two maps use different grids: QP is stored
// per minimum coding block, the keep marks per minimum prediction block.
struct Maps {
    const KRHEVCLayerContext *l;
    const KRHEVCSPS *sps;

    int qp(int x, int y) const
    {
        // There is no range test here, unlike in keep, so the position must lie inside the
        // picture.
        const int s = sps->log2_min_cb_size;
        return l->qp_y_map[(y >> s) * sps->pic_width_in_min_cbs + (x >> s)];
    }
    // Blocks whose samples in-loop filters keep; outside the picture too.
    uint8_t keep(int x, int y) const
    {
        const int s = sps->log2_min_pb_size;
        if (x < 0 || y < 0 || (x >> s) >= sps->pic_width_in_min_pbs ||
            (y >> s) >= sps->pic_height_in_min_pbs)
            return 2;
        return l->pcm_map[(y >> s) * sps->pic_width_in_min_pbs + (x >> s)];
    }
};

// Both vectors as one 64-bit word, then the indices and flags.
bool same_motion(const KRHEVCBlockMotion &a, const KRHEVCBlockMotion &b)
{
    static_assert(sizeof(a.mv) == sizeof(uint64_t), "two vectors in 64 bits");
    uint64_t ma, mb;
    // This is stricter than the real criterion: a leftover vector in an unused list can make equal
    // motion compare as different. That costs only the full look-up, which then decides.
    memcpy(&ma, a.mv, sizeof(ma));
    memcpy(&mb, b.mv, sizeof(mb));
    return ma == mb && a.ref_idx[0] == b.ref_idx[0] && a.ref_idx[1] == b.ref_idx[1] &&
           a.pred_flag == b.pred_flag;
}

// cur must belong to the current slice, as its indices are resolved through the current lists.
// Equal list pointers mean that equal indices name the same picture; across slices that does not
// follow, so the shortcut is barred there.
int motion_strength(const KRHEVCContext *s, const KRHEVCBlockMotion &cur,
                    const KRHEVCBlockMotion &nb, const KRHEVCSliceRefLists *nb_refs)
{
    // Inside one prediction block (or between blocks of equal motion) of
    // the same slice the strength is 0 without the reference look-ups.
    if (nb_refs == s->current_pic->ref_lists && same_motion(cur, nb))
        return 0;
    return kr_hevc_edge_strength(s, cur.mv[0].x, cur.mv[0].y, cur.mv[1].x, cur.mv[1].y,
                                 cur.ref_idx[0], cur.ref_idx[1], cur.pred_flag, &nb, nb_refs);
}

// Strength of the edge between Q and P on a transform-block boundary; cbf:
// either side has coded luma coefficients.
uint8_t tu_edge_strength(const KRHEVCContext *s, const KRHEVCBlockMotion &q,
                         const KRHEVCBlockMotion &p, int cbf, const KRHEVCSliceRefLists *p_refs)
{
    // The order matters: intra on either side outranks coded coefficients, which outrank motion.
    // Only the resulting 2 makes chroma filtered later.
    if (q.pred_flag == KR_HEVC_PF_INTRA || p.pred_flag == KR_HEVC_PF_INTRA)
        return 2;
    if (cbf)
        return 1;
    return static_cast<uint8_t>(motion_strength(s, q, p, p_refs));
}

// Vectors are in quarter luma samples, so the limit of 4 is one whole sample: components 5 and 8
// are close, 5 and 9 are not. The subtraction is done in int and cannot overflow.
bool mv_close(const KRHEVCMv &a, const KRHEVCMv &b)
{
    return std::abs(a.x - b.x) < 4 && std::abs(a.y - b.y) < 4;
}

// Whether the CTB filter is skipped by the skip_loop_filter level.
bool skip_filter(const KRHEVCContext *s)
{
    const int level = s->avctx ? s->avctx->skip_loop_filter : NX_DISCARD_DEFAULT;
    const int type = s->sh.slice_type;
    // The tests add up: a higher level also meets the conditions of the lower ones. The last one
    // picks the even NAL unit types up to 14, which are the sub-layer non-reference pictures.
    return level >= NX_DISCARD_ALL ||
           (level >= NX_DISCARD_NONKEY &&
            !(kr_hevc_is_idr(s->nal_unit_type) && type == KR_HEVC_SLICE_I)) ||
           (level >= NX_DISCARD_NONINTRA && type != KR_HEVC_SLICE_I) ||
           (level >= NX_DISCARD_BIDIR && type == KR_HEVC_SLICE_B) ||
           (level >= NX_DISCARD_NONREF && s->nal_unit_type <= 14 && !(s->nal_unit_type & 1));
}

// Filters the CTB's vertical edges, and its horizontal edges shifted 8 columns to the left. The
// rightmost 8 columns wait because the next CTB's first vertical edge still changes samples there,
// and vertical edges must be filtered before the horizontal ones crossing them. With 64-sample
// CTBs at x = 64, vertical edges run from 64 to 120 and horizontal segments from 56 to 112. CTBs
// to the left and above must therefore have been through here first.
void deblock_ctb(const KRHEVCContext *s, const KRHEVCLayerContext *l, const KRHEVCPPS *pps,
                 int x, int y, int ctb_size)
{
    const KRHEVCSPS *sps = l->sps;
    const Maps m{l, sps};
    const KRHEVCDSPFuncs &dsp = s->hevcdsp;
    const NXFrame *f = s->current_pic->tf.f;
    const int W = sps->pic_width_in_luma_samples, H = sps->pic_height_in_luma_samples;
    const int S = l->bs_map_width;
    const int log2_ctb = sps->log2_ctb_size;
    const int rs = (y >> log2_ctb) * sps->pic_width_in_ctbs + (x >> log2_ctb);
    const KRHEVCDeblockParams cur = l->deblock_params[rs];
    // At x = 0 the zeroed parameters go unused, since no horizontal segment then starts left of x.
    const KRHEVCDeblockParams left = x > 0 ? l->deblock_params[rs - 1] : KRHEVCDeblockParams{};
    const int x_end = std::min(x + ctb_size, W), y_end = std::min(y + ctb_size, H);
    const bool inside = x + ctb_size < W;
    // Lossless or PCM blocks may hold samples that the filter has to leave alone; only then are
    // the keep marks looked up and the _ref kernels used.
    const bool guarded = pps->transquant_bypass_enabled_flag ||
                         (sps->pcm_enabled_flag && sps->pcm_loop_filter_disabled_flag);
    const int ss = sps->sample_shift;
    static constexpr uint8_t kNone[2] = {0, 0};

    auto bs_v = [&](int xx, int yy) { return l->bs_vertical[(xx >> 2) + (yy >> 2) * S]; };
    auto bs_h = [&](int xx, int yy) { return l->bs_horizontal[(xx >> 2) + (yy >> 2) * S]; };
    auto tc_of = [&](int qp, int bs, int tc_offset) {
        // Strength 0 yields tc 0, so when just one 4-sample half of an edge is active, the other
        // half is passed on with a zero limit.
        return bs ? kTcTable[std::clamp(qp + 2 * (bs - 1) + tc_offset, 0, 53)] : 0;
    };

    // Luma. The maps' rows and the kernels are read into locals once: the
    // kernel calls would otherwise make every map access reload them.
    {
        const ptrdiff_t stride = f->linesize[0];
        // The last CTB of a row has no right neighbour to finish its final 8 columns, so it runs
        // to the picture edge.
        const int x_end2 = inside ? x + ctb_size - 8 : W;
        const auto luma_v = guarded ? dsp.deblock_luma_v_ref : dsp.deblock_luma_v;
        const auto luma_h = guarded ? dsp.deblock_luma_h_ref : dsp.deblock_luma_h;
        const int8_t *qp_map = l->qp_y_map;
        const int qs = sps->log2_min_cb_size, qw = sps->pic_width_in_min_cbs;
        const uint8_t *bsv_map = l->bs_vertical, *bsh_map = l->bs_horizontal;
        uint8_t *const plane = f->data[0];
        // Within each 8-row band the vertical edges come first; the horizontal edge on top of the
        // band then sees finished samples both above and below.
        for (int yy = y; yy < y_end; yy += 8) {
            const uint8_t *bsv = bsv_map + (yy >> 2) * S;
            const int8_t *qrow = qp_map + (yy >> qs) * qw;
            uint8_t *row = plane + yy * stride;
            // The picture's left border is not an edge, so the first CTB starts at 8.
            for (int xx = x ? x : 8; xx < x_end; xx += 8) {
                const int b0 = bsv[xx >> 2], b1 = bsv[(xx >> 2) + S];
                if (!b0 && !b1)
                    continue;
                // One QP serves both halves, because a minimum coding block is at least 8 samples
                // wide and high. QPs 30 and 33 average to 32; with zero offsets beta is 26, and tc
                // at strength 2 is entry 34, which is 3.
                const int qp = (qrow[(xx - 1) >> qs] + qrow[xx >> qs] + 1) >> 1;
                const int beta = kBetaTable[std::clamp(qp + cur.beta_offset, 0, 51)];
                const int32_t tc[2] = {tc_of(qp, b0, cur.tc_offset), tc_of(qp, b1, cur.tc_offset)};
                uint8_t *pix = row + (static_cast<ptrdiff_t>(xx) << ss);
                if (guarded) {
                    const uint8_t np[2] = {m.keep(xx - 1, yy), m.keep(xx - 1, yy + 4)};
                    const uint8_t nq[2] = {m.keep(xx, yy), m.keep(xx, yy + 4)};
                    luma_v(pix, stride, beta, tc, np, nq);
                } else {
                    luma_v(pix, stride, beta, tc, kNone, kNone);
                }
            }
            if (!yy)
                continue;
            const uint8_t *bsh = bsh_map + (yy >> 2) * S;
            const int8_t *qabove = qp_map + ((yy - 1) >> qs) * qw;
            for (int xx = x ? x - 8 : 0; xx < x_end2; xx += 8) {
                const int b0 = bsh[xx >> 2], b1 = bsh[(xx >> 2) + 1];
                if (!b0 && !b1)
                    continue;
                // Segments left of x lie in the previous CTB, which may belong to a slice with
                // other offsets, so that CTB's parameters are used.
                const KRHEVCDeblockParams &dp = xx < x ? left : cur;
                const int qp = (qabove[xx >> qs] + qrow[xx >> qs] + 1) >> 1;
                const int beta = kBetaTable[std::clamp(qp + dp.beta_offset, 0, 51)];
                const int32_t tc[2] = {tc_of(qp, b0, dp.tc_offset), tc_of(qp, b1, dp.tc_offset)};
                uint8_t *pix = row + (static_cast<ptrdiff_t>(xx) << ss);
                if (guarded) {
                    const uint8_t np[2] = {m.keep(xx, yy - 1), m.keep(xx + 4, yy - 1)};
                    const uint8_t nq[2] = {m.keep(xx, yy), m.keep(xx + 4, yy)};
                    luma_h(pix, stride, beta, tc, np, nq);
                } else {
                    luma_h(pix, stride, beta, tc, kNone, kNone);
                }
            }
        }
    }

    if (!sps->chroma_format_idc)
        return;
    for (int c = 1; c < 3; c++) {
        // Loops run in luma coordinates, and h and v are the luma samples per chroma sample. Edges
        // lie on an 8-sample chroma grid, so 4:2:0 steps by 16 luma samples both ways, while 4:2:2
        // steps by 16 across and 8 down.
        const int sx = sps->chroma_shift_x[c], sy = sps->chroma_shift_y[c];
        const int h = 1 << sx, v = 1 << sy;
        const ptrdiff_t stride = f->linesize[c];
        const int qp_offset = c == 1 ? pps->pps_cb_qp_offset : pps->pps_cr_qp_offset;
        // The delay is 8 chroma columns here, which is 16 luma columns when chroma is halved
        // horizontally.
        const int x_end2 = inside ? x + ctb_size - 8 * h : W;
        auto chroma_tc = [&](int qp_p, int qp_q, int bs, int tc_offset) {
            if (bs != 2)
                return 0;
            // Only the picture-level chroma offset enters, not a slice's. In 4:2:0 with QPs 34 and
            // 37 and no offsets, the average 36 maps to 34; adding 2 for strength 2 reads entry
            // 36, so tc is 4.
            const int qpi = std::clamp(((qp_p + qp_q + 1) >> 1) + qp_offset, 0, 57);
            return static_cast<int>(
                kTcTable[std::clamp(chroma_qp(qpi, sps->chroma_format_idc) + 2 + tc_offset, 0,
                                    53)]);
        };
        auto at = [&](int xx, int yy) {
            return f->data[c] + (yy >> sy) * stride + (static_cast<ptrdiff_t>(xx >> sx) << ss);
        };
        for (int yy = y; yy < y_end; yy += 8 * v) {
            for (int xx = x ? x : 8 * h; xx < x_end; xx += 8 * h) {
                const int b0 = bs_v(xx, yy), b1 = bs_v(xx, yy + 4 * v);
                if (b0 != 2 && b1 != 2)
                    continue;
                // Each half reads its own QPs: with subsampled chroma the halves are 8 luma
                // samples apart and can lie in different coding blocks.
                const int32_t tc[2] = {
                    chroma_tc(m.qp(xx - 1, yy), m.qp(xx, yy), b0, cur.tc_offset),
                    chroma_tc(m.qp(xx - 1, yy + 4 * v), m.qp(xx, yy + 4 * v), b1, cur.tc_offset)};
                if (guarded) {
                    const uint8_t np[2] = {m.keep(xx - 1, yy), m.keep(xx - 1, yy + 4 * v)};
                    const uint8_t nq[2] = {m.keep(xx, yy), m.keep(xx, yy + 4 * v)};
                    dsp.deblock_chroma_v_ref(at(xx, yy), stride, tc, np, nq);
                } else {
                    dsp.deblock_chroma_v(at(xx, yy), stride, tc, kNone, kNone);
                }
            }
            if (!yy)
                continue;
            for (int xx = x ? x - 8 * h : 0; xx < x_end2; xx += 8 * h) {
                const int b0 = bs_h(xx, yy), b1 = bs_h(xx + 4 * h, yy);
                if (b0 != 2 && b1 != 2)
                    continue;
                const int tc_offset = xx < x ? left.tc_offset : cur.tc_offset;
                const int32_t tc[2] = {
                    chroma_tc(m.qp(xx, yy - 1), m.qp(xx, yy), b0, tc_offset),
                    chroma_tc(m.qp(xx + 4 * h, yy - 1), m.qp(xx + 4 * h, yy), b1, tc_offset)};
                if (guarded) {
                    const uint8_t np[2] = {m.keep(xx, yy - 1), m.keep(xx + 4 * h, yy - 1)};
                    const uint8_t nq[2] = {m.keep(xx, yy), m.keep(xx + 4 * h, yy)};
                    dsp.deblock_chroma_h_ref(at(xx, yy), stride, tc, np, nq);
                } else {
                    dsp.deblock_chroma_h(at(xx, yy), stride, tc, kNone, kNone);
                }
            }
        }
    }
}

} // namespace

// Predicts QpY for the quantisation group holding (xBase, yBase), adds the coded delta and leaves
// the result in lc->qp_luma. It does not write qp_y_map, yet reads it for neighbouring groups, so
// their entries must be stored before this call.
void kr_hevc_set_qpy(KRHEVCLocalContext *lc, KRHEVCLayerContext *l, const KRHEVCPPS *pps,
                     int xBase, int yBase, int log2CbSize)
{
    (void)log2CbSize;
    const KRHEVCContext *s = lc->decoder;
    const KRHEVCSPS *sps = l->sps;
    const int ctb_mask = (1 << sps->log2_ctb_size) - 1;
    // With 64-sample CTBs and a depth of 2 the groups are 16 samples wide, so the mask is 15 and x
    // = 40 belongs to the group at 32.
    const int qg_mask = (1 << (sps->log2_ctb_size - pps->diff_cu_qp_delta_depth)) - 1;
    const int xQg = xBase - (xBase & qg_mask), yQg = yBase - (yBase & qg_mask);
    int pred;
    if (lc->first_quant_group || (!xQg && !yQg)) {
        // The flag stays set until the delta has been coded, so a repeated call still predicts
        // from the slice QP.
        lc->first_quant_group = !lc->tu.is_cu_qp_delta_coded;
        pred = s->sh.slice_qp;
    } else {
        pred = lc->qp_luma_pred;
    }
    const Maps m{l, sps};
    // A neighbour counts only when it lies in the same CTB; a group on the CTB's left or top
    // border falls back to the predicted value for that side.
    const int qa = (xQg & ctb_mask) ? m.qp(xQg - 1, yQg) : pred;
    const int qb = (yQg & ctb_mask) ? m.qp(xQg, yQg - 1) : pred;
    int qp = (qa + qb + 1) >> 1;
    if (lc->tu.cu_qp_delta) {
        const int off = sps->qp_bd_offset;
        // Wraps the sum into -off..51. With off = 0, QP 50 plus delta 5 gives 107 % 52 = 3; with
        // off = 12, QP -10 plus delta -5 gives 61 % 64 - 12 = 49.
        qp = ((qp + lc->tu.cu_qp_delta + 52 + 2 * off) % (52 + off)) - off;
    }
    lc->qp_luma = static_cast<int8_t>(qp);
}

// Returns 1 when the two blocks use different reference pictures or clearly different vectors,
// else 0; intra and coefficients are the caller's concern. The current block is resolved through
// the current slice's lists and the neighbour through neigh_refs.
int kr_hevc_edge_strength(const KRHEVCContext *s, int mv0_x, int mv0_y, int mv1_x, int mv1_y,
                          int ref_idx0, int ref_idx1, int pred_flag,
                          const KRHEVCBlockMotion *neigh, const KRHEVCSliceRefLists *neigh_refs)
{
    const KRHEVCRefPicList *cur = s->current_pic->ref_lists->refs;
    const KRHEVCRefPicList *nb = neigh_refs->refs;
    const KRHEVCMv mv0{static_cast<int16_t>(mv0_x), static_cast<int16_t>(mv0_y)};
    const KRHEVCMv mv1{static_cast<int16_t>(mv1_x), static_cast<int16_t>(mv1_y)};
    // Comparing list entries instead of indices lets blocks match when the same picture sits at
    // different positions or in different lists. The mask keeps the index below KR_HEVC_MAX_REFS.
    auto poc = [](const KRHEVCRefPicList &list, int idx) {
        return list.list[idx & (KR_HEVC_MAX_REFS - 1)];
    };
    const bool bi = pred_flag == KR_HEVC_PF_BI, nbi = neigh->pred_flag == KR_HEVC_PF_BI;
    if (bi != nbi)
        return 1;
    if (!bi) {
        // With one vector per side, the lists need not agree: a list 0 block can match a list 1
        // neighbour if picture and vector fit.
        const bool l0 = pred_flag & 1, nl0 = neigh->pred_flag & 1;
        const int c_poc = l0 ? poc(cur[0], ref_idx0) : poc(cur[1], ref_idx1);
        const KRHEVCMv c_mv = l0 ? mv0 : mv1;
        const int n_poc = nl0 ? poc(nb[0], neigh->ref_idx[0]) : poc(nb[1], neigh->ref_idx[1]);
        const KRHEVCMv &n_mv = nl0 ? neigh->mv[0] : neigh->mv[1];
        return c_poc != n_poc || !mv_close(c_mv, n_mv);
    }
    const int c0 = poc(cur[0], ref_idx0), c1 = poc(cur[1], ref_idx1);
    const int n0 = poc(nb[0], neigh->ref_idx[0]), n1 = poc(nb[1], neigh->ref_idx[1]);
    const bool straight = mv_close(mv0, neigh->mv[0]) && mv_close(mv1, neigh->mv[1]);
    const bool crossed = mv_close(mv0, neigh->mv[1]) && mv_close(mv1, neigh->mv[0]);
    // Two vectors can pair up straight or crossed. If the current block's pictures differ, their
    // order fixes the pairing: (8, 16) against (16, 8) allows only the crossed one. If both are
    // the same picture, either pairing will do.
    if (c0 == n0) {
        if (c0 != c1)
            return !(n1 == c1 && straight);
        return !(n1 == c1 && (straight || crossed));
    }
    return !(c0 == n1 && c1 == n0 && crossed);
}

// Sets strengths for the transform block's top and left edges and for prediction edges inside it;
// the right and bottom edges are set by the blocks that follow. The motion field and luma cbf map
// must already be filled for this block and its upper and left neighbours.
void kr_hevc_deblocking_boundary_strengths(KRHEVCLocalContext *lc, KRHEVCLayerContext *l,
                                           const KRHEVCPPS *pps, int x0, int y0,
                                           int log2_trafo_size)
{
    const KRHEVCContext *s = lc->decoder;
    const KRHEVCSPS *sps = l->sps;
    const int S = l->bs_map_width;
    const int size = 1 << log2_trafo_size;
    const int ctb_mask = (1 << sps->log2_ctb_size) - 1;
    const KRHEVCSliceRefLists *own = s->current_pic->ref_lists;
    const bool lf_slices = s->sh.slice_loop_filter_across_slices_enabled_flag;
    const bool lf_tiles = pps->loop_filter_across_tiles_enabled_flag;
    const uint32_t kinds = lc->ctb_edge_kinds;
    const KRHEVCBlockMotion *field = s->current_pic->motion_field;
    const int pb = sps->log2_min_pb_size, mpw = sps->pic_width_in_min_pbs;
    const int tb = sps->log2_min_tb_size, mtw = sps->pic_width_in_min_tbs;
    const uint8_t *cbf = l->cbf_luma_map;
    // An intra coding unit marks all of its blocks intra: every edge of its
    // transform blocks has strength 2, whatever lies across.
    const bool intra =
        field[(y0 >> pb) * mpw + (x0 >> pb)].pred_flag == KR_HEVC_PF_INTRA;

    if (y0 > 0 && !(y0 & 7)) {
        const bool ctb_edge = !(y0 & ctb_mask);
        // Where a slice or tile border switches filtering off, nothing is written and the map
        // entries keep their earlier value.
        const bool cut = ctb_edge && (((kinds & KR_HEVC_EDGE_UPPER_SLICE) && !lf_slices) ||
                                      ((kinds & KR_HEVC_EDGE_UPPER_TILE) && !lf_tiles));
        if (!cut && intra) {
            // The map has one byte per 4 samples, so a 32-sample edge fills 8 entries.
            std::memset(l->bs_horizontal + (y0 >> 2) * S + (x0 >> 2), 2,
                        static_cast<size_t>(size >> 2));
        } else if (!cut) {
            // Across a slice border the neighbour's reference indices refer to its own slice's
            // lists, so those are fetched; elsewhere both sides share the current ones.
            const KRHEVCSliceRefLists *refs =
                ctb_edge && (kinds & KR_HEVC_EDGE_UPPER_SLICE)
                    ? kr_hevc_get_ref_list(s->current_pic, x0, y0 - 1)
                    : own;
            const KRHEVCBlockMotion *mq = field + (y0 >> pb) * mpw;
            const KRHEVCBlockMotion *mp = field + ((y0 - 1) >> pb) * mpw;
            const uint8_t *cq = cbf + (y0 >> tb) * mtw, *cp = cbf + ((y0 - 1) >> tb) * mtw;
            uint8_t *out = l->bs_horizontal + (y0 >> 2) * S;
            for (int x = x0; x < x0 + size; x += 4)
                out[x >> 2] = tu_edge_strength(s, mq[x >> pb], mp[x >> pb],
                                               cq[x >> tb] | cp[x >> tb], refs);
        }
    }
    if (x0 > 0 && !(x0 & 7)) {
        const bool ctb_edge = !(x0 & ctb_mask);
        const bool cut = ctb_edge && (((kinds & KR_HEVC_EDGE_LEFT_SLICE) && !lf_slices) ||
                                      ((kinds & KR_HEVC_EDGE_LEFT_TILE) && !lf_tiles));
        if (!cut && intra) {
            // Entries of a vertical edge lie a whole map row apart, so they are set one by one
            // instead of with memset.
            for (int y = y0; y < y0 + size; y += 4)
                l->bs_vertical[(x0 >> 2) + (y >> 2) * S] = 2;
        } else if (!cut) {
            const KRHEVCSliceRefLists *refs =
                ctb_edge && (kinds & KR_HEVC_EDGE_LEFT_SLICE)
                    ? kr_hevc_get_ref_list(s->current_pic, x0 - 1, y0)
                    : own;
            const KRHEVCBlockMotion *mq = field + (x0 >> pb), *mp = field + ((x0 - 1) >> pb);
            const uint8_t *cq = cbf + (x0 >> tb), *cp = cbf + ((x0 - 1) >> tb);
            uint8_t *out = l->bs_vertical + (x0 >> 2);
            for (int y = y0; y < y0 + size; y += 4) {
                const ptrdiff_t m = (y >> pb) * mpw, c = (y >> tb) * mtw;
                out[(y >> 2) * S] = tu_edge_strength(s, mq[m], mp[m], cq[c] | cp[c], refs);
            }
        }
    }

    // Prediction-block edges inside an inter transform block: only where the
    // coding unit's partitioning puts one; the rest of the 8x8 grid inside
    // lies within one prediction block, of strength 0.
    if (log2_trafo_size > pb && !intra) {
        // Inner vertical and horizontal edges of each partitioning, in
        // quarters of the coding unit from its origin (0: none).
        static constexpr uint8_t kInner[8][2] = {{0, 0}, {0, 2}, {2, 0}, {2, 2},
                                                 {0, 1}, {0, 3}, {1, 0}, {3, 0}};
        // Indexed by the KRHEVCPartMode value: 2NxN (1) has a horizontal edge at two quarters,
        // nRx2N (7) a vertical one at three.
        const uint8_t *inner = kInner[lc->cu.part_mode & 7];
        // The coding unit's size is the CTB size halved cu_depth times. For a 64-sample CTB at
        // depth 1, a quarter is 8, so nRx2N at x0 = 64 puts its edge at 88. In a 16-sample unit a
        // quarter is 4: that edge misses the 8-sample grid, the loops do not meet it and it stays
        // unfiltered. The -1 for no edge cannot match either.
        const int quarter = 1 << (sps->log2_ctb_size - lc->cu_depth - 2);
        const int pu_x = inner[0] ? lc->cu.x0 + inner[0] * quarter : -1;
        const int pu_y = inner[1] ? lc->cu.y0 + inner[1] * quarter : -1;
        for (int y = y0 + 8; y < y0 + size; y += 8) {
            uint8_t *out = l->bs_horizontal + (y >> 2) * S;
            if (y != pu_y) {
                std::memset(out + (x0 >> 2), 0, static_cast<size_t>(size >> 2));
                continue;
            }
            const KRHEVCBlockMotion *mq = field + (y >> pb) * mpw;
            const KRHEVCBlockMotion *mp = field + ((y - 1) >> pb) * mpw;
            // Coefficients play no part, as both sides lie in one transform block; both also lie
            // in one slice, so the current lists serve for either.
            for (int x = x0; x < x0 + size; x += 4)
                out[x >> 2] =
                    static_cast<uint8_t>(motion_strength(s, mq[x >> pb], mp[x >> pb], own));
        }
        for (int x = x0 + 8; x < x0 + size; x += 8) {
            uint8_t *out = l->bs_vertical + (x >> 2);
            if (x != pu_x) {
                for (int y = y0; y < y0 + size; y += 4)
                    out[(y >> 2) * S] = 0;
                continue;
            }
            const KRHEVCBlockMotion *mq = field + (x >> pb), *mp = field + ((x - 1) >> pb);
            for (int y = y0; y < y0 + size; y += 4) {
                const ptrdiff_t m = (y >> pb) * mpw;
                out[(y >> 2) * S] = static_cast<uint8_t>(motion_strength(s, mq[m], mp[m], own));
            }
        }
    }
}

// Deblocks one CTB, then runs SAO on those CTBs whose surroundings are now finished. SAO needs
// deblocked samples all round, and deblocking the right and lower neighbours still alters a CTB's
// border, so SAO trails by one CTB in both directions. The picture's last column and row catch up
// at once: in a picture of 3 by 2 CTBs, the final call handles four of them.
void kr_hevc_filter_ctb(KRHEVCLocalContext *lc, KRHEVCLayerContext *l, const KRHEVCPPS *pps,
                        int x, int y, int ctb_size)
{
    KRHEVCContext *s = lc->decoder;
    const KRHEVCSPS *sps = l->sps;
    const bool skipped = skip_filter(s);
    const bool xe = x + ctb_size >= sps->pic_width_in_luma_samples;
    const bool ye = y + ctb_size >= sps->pic_height_in_luma_samples;
    const bool threads = frame_threads(s);

    if (!skipped)
        deblock_ctb(s, l, pps, x, y, ctb_size);

    if (sps->sample_adaptive_offset_enabled_flag && !skipped) {
        if (x > 0 && y > 0)
            kr_hevc_sao_filter_ctb(lc, l, s, pps, sps, x - ctb_size, y - ctb_size);
        if (x > 0 && ye)
            kr_hevc_sao_filter_ctb(lc, l, s, pps, sps, x - ctb_size, y);
        if (xe && y > 0) {
            kr_hevc_sao_filter_ctb(lc, l, s, pps, sps, x, y - ctb_size);
            // The last column closes the CTB row above, so frame threads waiting on it can be told
            // that the rows before y are done.
            if (threads)
                kr_progress_frame_report(&s->current_pic->tf, y);
        }
        if (xe && ye) {
            kr_hevc_sao_filter_ctb(lc, l, s, pps, sps, x, y);
            if (threads)
                kr_progress_frame_report(&s->current_pic->tf, y + ctb_size);
        }
    } else if (threads && xe) {
        // Without SAO, deblocking the next CTB row can still change up to 3 luma rows above its
        // top edge, so 4 rows are held back: a 64-sample row at y = 0 reports 60.
        kr_progress_frame_report(&s->current_pic->tf, y + ctb_size - 4);
    }
}

// Called once the CTB at (x, y) is decoded, it filters neighbours rather than that CTB. Intra
// prediction reads unfiltered samples, and (x, y) is the last CTB that can refer to the one above
// and to the left. On the last column or row, the CTB above or to the left has no later user and
// goes too. The bottom-right CTB is not covered and needs its own kr_hevc_filter_ctb call
// afterwards.
void kr_hevc_filter_ctb_neighbours(KRHEVCLocalContext *lc, KRHEVCLayerContext *l,
                                   const KRHEVCPPS *pps, int x, int y, int ctb_size)
{
    const KRHEVCSPS *sps = l->sps;
    const bool last_col = x + ctb_size >= sps->pic_width_in_luma_samples;
    const bool last_row = y + ctb_size >= sps->pic_height_in_luma_samples;
    if (x > 0 && y > 0)
        kr_hevc_filter_ctb(lc, l, pps, x - ctb_size, y - ctb_size, ctb_size);
    if (y > 0 && last_col)
        kr_hevc_filter_ctb(lc, l, pps, x, y - ctb_size, ctb_size);
    if (x > 0 && last_row)
        kr_hevc_filter_ctb(lc, l, pps, x - ctb_size, y, ctb_size);
}
