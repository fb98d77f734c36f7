// Coding units of the HEVC decoder: bypass and skip flags, prediction mode
// and partitioning, PCM samples, the luma and chroma intra modes, the
// prediction units of inter coding units and the root of the transform
// tree, with the per-picture maps that later blocks and the loop filters
// read.
#include <algorithm>
#include <cstring>

#include "libnxcodec/hevc/cabac.h"
#include "libnxcodec/hevc/ctu.h"
#include "libnxcodec/hevc/filter.h"
#include "libnxcodec/hevc/hevcdec.h"
#include "libnxcodec/hevc/mvs.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"

namespace {

// intra_chroma_pred_mode 0..3 to a mode.
constexpr uint8_t kChromaModes[4] = {0, 26, 10, 1};

// 4:2:2 chroma directions, by the mode derived as for 4:2:0 and 4:4:4.
constexpr uint8_t kChroma422Modes[35] = {
    0,  1,  2,  2,  2,  2,  3,  5,  7,  8,  10, 12, 13, 15, 17, 18, 19, 20,
    21, 22, 23, 23, 24, 24, 25, 25, 26, 27, 27, 28, 28, 29, 29, 30, 31,
};

// w bytes of v in at most two overlapping stores up to 16 bytes: map rows
// of a block are 1 to 16 units, shorter than a library call is worth.
inline void fill_row(uint8_t *p, int w, uint8_t v)
{
    // Units of 2 to 16 bytes are covered by a store at the start and one aligned to the end, which
    // overlap when w is not twice the store size. For w = 13 the 8-byte stores cover 0..7 and
    // 5..12, so nothing past the row is touched. A w of 0 writes nothing.
    if (w > 16) {
        std::memset(p, v, static_cast<size_t>(w));
    } else if (w >= 8) {
        // The multiplication repeats the byte in all eight positions: 0x1A becomes
        // 0x1A1A1A1A1A1A1A1A.
        const uint64_t pattern = 0x0101010101010101ull * v;
        std::memcpy(p, &pattern, 8);
        std::memcpy(p + w - 8, &pattern, 8);
    } else if (w >= 4) {
        const uint32_t pattern = 0x01010101u * v;
        std::memcpy(p, &pattern, 4);
        std::memcpy(p + w - 4, &pattern, 4);
    } else if (w >= 2) {
        const uint16_t pattern = static_cast<uint16_t>(0x0101u * v);
        std::memcpy(p, &pattern, 2);
        std::memcpy(p + w - 2, &pattern, 2);
    } else if (w == 1) {
        *p = v;
    }
}

// Position and size are in units of the map, not in samples, and nothing is clipped: the rectangle
// must lie inside the map.
void fill_map(uint8_t *map, int stride, int x, int y, int w, int h, uint8_t v)
{
    for (int j = 0; j < h; j++)
        fill_row(map + (y + j) * stride + x, w, v);
}

int chroma_mode(int idx, int luma_mode)
{
    if (idx == 4)
        return luma_mode;
    const int m = kChromaModes[idx];
    // Index 4 already expresses the luma mode, so a listed mode equal to it would be a duplicate
    // and is replaced by 34. Index 1 stands for 26; with luma mode 26 the result is 34.
    return m == luma_mode ? 34 : m;
}

// The luma mode of one prediction block from its most probable modes.
int derive_luma_mode(KRHEVCLocalContext *lc, const KRHEVCLayerContext *l, const KRHEVCSPS *sps,
                     int x, int y, int prev_flag)
{
    // Builds three distinct candidates from the left and above modes. It then either picks one by
    // mpm_idx or maps rem_intra_luma_pred_mode onto the 32 remaining modes. The caller must have
    // read the matching one of the two first, and earlier blocks must already be in
    // intra_mode_map.
    const int ctb_mask = (1 << sps->log2_ctb_size) - 1;
    const int lp = sps->log2_min_pb_size;
    const int stride = sps->pic_width_in_min_pbs;
    const int xp = x >> lp, yp = y >> lp;
    // Neighbours outside the CTB row above count as DC, whatever the slice.
    const int cand_a =
        (lc->ctb_avail_left || (x & ctb_mask)) ? l->intra_mode_map[yp * stride + xp - 1] : 1;
    const int cand_b = (y & ctb_mask) ? l->intra_mode_map[(yp - 1) * stride + xp] : 1;
    int cand[3];
    // Equal neighbours leave room for two more candidates. For planar or DC they are the fixed set
    // 0, 1, 26. For an angular mode they are its two neighbours, wrapping within 2..33: mode 10
    // gives 9 and 11, mode 2 gives 33 and 3.
    if (cand_a == cand_b) {
        if (cand_a < 2) {
            cand[0] = 0;
            cand[1] = 1;
            cand[2] = 26;
        } else {
            cand[0] = cand_a;
            cand[1] = 2 + ((cand_a + 29) % 32);
            cand[2] = 2 + ((cand_a - 2 + 1) % 32);
        }
    } else {
        cand[0] = cand_a;
        cand[1] = cand_b;
        // The third candidate is the first of planar (0), DC (1) and 26 that neither neighbour
        // uses.
        cand[2] = cand_a != 0 && cand_b != 0 ? 0 : cand_a != 1 && cand_b != 1 ? 1 : 26;
    }
    if (prev_flag)
        return cand[lc->pu.mpm_idx];
    // The walk below needs ascending order, as each step makes room for one excluded mode. With
    // candidates 0, 1, 10 a remainder of 9 becomes 10, 11 and then 12. Unsorted as 10, 0, 1 it
    // would end at 11, the mode that belongs to remainder 8.
    std::sort(cand, cand + 3);
    int mode = lc->pu.rem_intra_luma_pred_mode;
    for (int i = 0; i < 3; i++)
        if (mode >= cand[i])
            mode++;
    return mode;
}

void intra_prediction_modes(KRHEVCLocalContext *lc, KRHEVCLayerContext *l, const KRHEVCSPS *sps,
                            KRHEVCFrame *pic, int x0, int y0, int log2_cb_size)
{
    const int split = lc->cu.part_mode == KR_HEVC_PART_NxN;
    const int nb = split ? 4 : 1;
    const int pb_size = (1 << log2_cb_size) >> split;
    const int lp = sps->log2_min_pb_size;
    const int stride = sps->pic_width_in_min_pbs;
    // Holds at least one map unit even if the block is smaller than the minimum prediction block
    // unit.
    const int pb_units = std::max(pb_size >> lp, 1);
    int prev_flag[4];

    // The bitstream has the flags of all blocks first and their mode syntax afterwards, so the
    // flags are collected before the second loop.
    for (int i = 0; i < nb; i++)
        prev_flag[i] = kr_hevc_read_prev_intra_luma_pred_flag(lc);
    for (int i = 0; i < nb; i++) {
        // Blocks run left to right, then top to bottom: bit 0 of i is the column and bit 1 the
        // row.
        const int x = x0 + pb_size * (i & 1), y = y0 + pb_size * (i >> 1);
        if (prev_flag[i])
            lc->pu.mpm_idx = kr_hevc_read_mpm_idx(lc);
        else
            lc->pu.rem_intra_luma_pred_mode = kr_hevc_read_rem_intra_luma_pred_mode(lc);
        const int mode = derive_luma_mode(lc, l, sps, x, y, prev_flag[i]);
        lc->pu.intra_pred_mode[i] = uint8_t(mode);
        // Has to happen inside the loop, since the next block of a split unit reads this mode as
        // its left or above neighbour.
        fill_map(l->intra_mode_map, stride, x >> lp, y >> lp, pb_units, pb_units, uint8_t(mode));
        KRHEVCBlockMotion *mf = pic->motion_field;
        for (int j = 0; j < pb_units; j++)
            for (int k = 0; k < pb_units; k++)
                mf[((y >> lp) + j) * stride + (x >> lp) + k].pred_flag = KR_HEVC_PF_INTRA;
    }

    // Chroma syntax follows all luma modes. 4:4:4 has one chroma mode per luma block, while 4:2:2
    // and 4:2:0 have a single one derived from the first luma block.
    switch (sps->chroma_format_idc) {
    case 3:
        for (int i = 0; i < nb; i++) {
            const int idx = kr_hevc_read_intra_chroma_pred_mode(lc);
            lc->pu.chroma_mode_c[i] = uint8_t(idx);
            lc->pu.intra_pred_mode_c[i] = uint8_t(chroma_mode(idx, lc->pu.intra_pred_mode[i]));
        }
        break;
    case 2: {
        const int idx = kr_hevc_read_intra_chroma_pred_mode(lc);
        lc->pu.chroma_mode_c[0] = uint8_t(idx);
        // The 4:2:2 mapping comes last, after the replacement by 34: index 1 with luma mode 26
        // gives 34, which the table turns into 31.
        lc->pu.intra_pred_mode_c[0] = kChroma422Modes[chroma_mode(idx, lc->pu.intra_pred_mode[0])];
        break;
    }
    case 1: {
        const int idx = kr_hevc_read_intra_chroma_pred_mode(lc);
        lc->pu.chroma_mode_c[0] = uint8_t(idx);
        lc->pu.intra_pred_mode_c[0] = uint8_t(chroma_mode(idx, lc->pu.intra_pred_mode[0]));
        break;
    }
    default:
        break;
    }
}

// A PCM coding unit: raw samples inside the arithmetic-coded data, after
// which the engine restarts.
int pcm_coding_unit(KRHEVCLocalContext *lc, KRHEVCContext *s, KRHEVCLayerContext *l,
                    const KRHEVCPPS *pps, const KRHEVCSPS *sps, int x0, int y0, int log2_cb_size)
{
    // Takes the raw samples straight out of the engine's data. The maps and boundary strengths are
    // kept up even if the data is too short; the error is returned only at the end.
    const int cb = 1 << log2_cb_size;
    kr_hevc_intra_default_modes(lc, l, sps->log2_min_pb_size, sps->pic_width_in_min_pbs, x0, y0,
                                log2_cb_size);
    // An 8x8 unit in 4:2:0 with 8-bit samples has 64 * 8 = 512 luma bits and (16 + 16) * 8 = 256
    // chroma bits. These 768 bits make 96 bytes; a partial byte is rounded up below.
    int64_t bits = int64_t(cb) * cb * sps->pcm_bit_depth;
    if (sps->chroma_format_idc)
        bits += (int64_t(cb >> sps->chroma_shift_x[1]) * (cb >> sps->chroma_shift_y[1]) +
                 int64_t(cb >> sps->chroma_shift_x[2]) * (cb >> sps->chroma_shift_y[2])) *
                sps->pcm_bit_depth_chroma;
    const uint8_t *start = nullptr;
    KRBitReader br;
    // The order of the two calls matters: start is set by the skip, and the bit reader is opened
    // on it only if the skip succeeded.
    bool valid = kr_cabac_skip_bytes(&lc->arith_dec, (bits + 7) >> 3, &start) >= 0 &&
                 kr_br_init(&br, start, int(bits)) >= 0;

    if (!s->sh.disable_deblocking_filter_flag)
        kr_hevc_deblocking_boundary_strengths(lc, l, pps, x0, y0, log2_cb_size);
    if (valid) {
        const NXFrame *f = s->current_pic->tf.f;
        const int shift = sps->sample_shift;
        // One bit reader serves the three planes without realignment, so they must be copied in
        // the order luma, Cb, Cr. sample_shift turns the horizontal sample position into bytes.
        s->hevcdsp.pcm_copy(f->data[0] + y0 * f->linesize[0] + (x0 << shift), f->linesize[0], cb,
                            cb, &br, sps->pcm_bit_depth);
        if (sps->chroma_format_idc) {
            for (int c = 1; c < 3; c++) {
                const int hs = sps->chroma_shift_x[c], vs = sps->chroma_shift_y[c];
                s->hevcdsp.pcm_copy(f->data[c] + (y0 >> vs) * f->linesize[c] +
                                        ((x0 >> hs) << shift),
                                    f->linesize[c], cb >> hs, cb >> vs, &br,
                                    sps->pcm_bit_depth_chroma);
            }
        }
    }
    if (sps->pcm_loop_filter_disabled_flag)
        kr_hevc_mark_no_deblock(l, sps, x0, y0, cb);
    return valid ? 0 : NXERROR_INVALIDDATA;
}

// The prediction units of an inter coding unit, in partIdx order.
void inter_prediction_units(KRHEVCLocalContext *lc, KRHEVCLayerContext *l, const KRHEVCPPS *pps,
                            const KRHEVCSPS *sps, int x0, int y0, int log2_cb_size)
{
    // q is the narrow side of the asymmetric shapes: for a 32x32 unit PART_2NxnU gives 32x8 and
    // then 32x24.
    const int cb = 1 << log2_cb_size, h = cb / 2, q = cb / 4;
    const uint8_t *skip = l->cu_skip_map;
    // The unit size and the partition index go along with each rectangle. Units have to be issued
    // in index order because their syntax is read in that order.
    auto pu = [&](int x, int y, int w, int hh, int idx) {
        kr_hevc_prediction_unit(lc, skip, pps, sps, x, y, w, hh, log2_cb_size, idx);
    };
    switch (lc->cu.part_mode) {
    case KR_HEVC_PART_2Nx2N:
        pu(x0, y0, cb, cb, 0);
        break;
    case KR_HEVC_PART_2NxN:
        pu(x0, y0, cb, h, 0);
        pu(x0, y0 + h, cb, h, 1);
        break;
    case KR_HEVC_PART_Nx2N:
        pu(x0, y0, h, cb, 0);
        pu(x0 + h, y0, h, cb, 1);
        break;
    case KR_HEVC_PART_2NxnU:
        pu(x0, y0, cb, q, 0);
        pu(x0, y0 + q, cb, 3 * q, 1);
        break;
    case KR_HEVC_PART_2NxnD:
        pu(x0, y0, cb, 3 * q, 0);
        pu(x0, y0 + 3 * q, cb, q, 1);
        break;
    case KR_HEVC_PART_nLx2N:
        pu(x0, y0, q, cb, 0);
        pu(x0 + q, y0, 3 * q, cb, 1);
        break;
    case KR_HEVC_PART_nRx2N:
        pu(x0, y0, 3 * q, cb, 0);
        pu(x0 + 3 * q, y0, q, cb, 1);
        break;
    default: // NxN
        pu(x0, y0, h, h, 0);
        pu(x0 + h, y0, h, h, 1);
        pu(x0, y0 + h, h, h, 2);
        pu(x0 + h, y0 + h, h, h, 3);
        break;
    }
}

} // namespace

// Called for lossless units and for PCM units when the SPS turns the loop filter off for them.
// Both write the same value, so the map does not tell the two apart.
void kr_hevc_mark_no_deblock(KRHEVCLayerContext *l, const KRHEVCSPS *sps, int x0, int y0,
                             int size)
{
    const int lp = sps->log2_min_pb_size;
    // Clipped to the picture so that a block reaching over the edge stays inside the map. With
    // 4-sample units, x0 = 64, size 16 and a width of 72, x_end is 18 and columns 16 and 17 are
    // marked.
    const int x_end = std::min(x0 + size, sps->pic_width_in_luma_samples) >> lp;
    const int y_end = std::min(y0 + size, sps->pic_height_in_luma_samples) >> lp;
    for (int j = y0 >> lp; j < y_end; j++)
        for (int i = x0 >> lp; i < x_end; i++)
            l->pcm_map[j * sps->pic_width_in_min_pbs + i] = 2;
}

void kr_hevc_intra_default_modes(KRHEVCLocalContext *lc, KRHEVCLayerContext *l,
                                 int log2_min_pb_size, int min_pb_width, int x0, int y0,
                                 int log2_cb_size)
{
    const int units = std::max((1 << log2_cb_size) >> log2_min_pb_size, 1);
    const int xp = x0 >> log2_min_pb_size, yp = y0 >> log2_min_pb_size;
    // Mode 1 is DC: a later intra block that has this unit as a neighbour then derives its
    // candidates as if it were DC.
    fill_map(l->intra_mode_map, min_pb_width, xp, yp, units, units, 1);
    // Depends on cu.pred_mode being set already. PCM units reach this as intra; for skipped and
    // inter units the motion field is left alone.
    if (lc->cu.pred_mode == KR_HEVC_MODE_INTRA) {
        KRHEVCBlockMotion *mf = lc->decoder->current_pic->motion_field;
        for (int j = 0; j < units; j++)
            for (int i = 0; i < units; i++)
                mf[(yp + j) * min_pb_width + xp + i].pred_flag = KR_HEVC_PF_INTRA;
    }
}

// Parses one coding unit in bitstream order and drives its prediction and residual. A negative
// result from the PCM or transform path returns at once, so the QP and depth maps are then not
// updated for this unit.
int kr_hevc_coding_unit(KRHEVCLocalContext *lc, KRHEVCContext *s, KRHEVCLayerContext *l,
                        const KRHEVCPPS *pps, const KRHEVCSPS *sps, int x0, int y0,
                        int log2_cb_size)
{
    const KRHEVCSliceHeader *sh = &s->sh;
    const int cb = 1 << log2_cb_size;
    const int log2_min_cb = sps->log2_min_cb_size;
    const int min_cb_width = sps->pic_width_in_min_cbs;
    const int n = cb >> log2_min_cb;
    const int xc = x0 >> log2_min_cb, yc = y0 >> log2_min_cb;
    const int ctb_mask = (1 << sps->log2_ctb_size) - 1;
    const bool deblock = !sh->disable_deblocking_filter_flag;

    lc->cu.x0 = x0;
    lc->cu.y0 = y0;
    lc->cu.pred_mode = KR_HEVC_MODE_INTRA;
    lc->cu.part_mode = KR_HEVC_PART_2Nx2N;
    lc->cu.intra_split_flag = 0;
    lc->cu.cu_transquant_bypass_flag = 0;
    for (uint8_t &m : lc->pu.intra_pred_mode)
        m = 1;
    l->cu_skip_map[yc * min_cb_width + xc] = 0;

    if (pps->transquant_bypass_enabled_flag) {
        lc->cu.cu_transquant_bypass_flag = uint8_t(kr_hevc_read_cu_transquant_bypass_flag(lc));
        if (lc->cu.cu_transquant_bypass_flag)
            kr_hevc_mark_no_deblock(l, sps, x0, y0, cb);
    }

    int skip = 0;
    if (sh->slice_type != KR_HEVC_SLICE_I) {
        // The position is passed twice: as an offset in the CTB for the availability test and in
        // minimum coding blocks for the map lookup.
        skip = kr_hevc_read_skip_flag(lc, l->cu_skip_map, x0 & ctb_mask, y0 & ctb_mask, xc, yc,
                                      min_cb_width);
        lc->cu.pred_mode = skip ? KR_HEVC_MODE_SKIP : KR_HEVC_MODE_INTER;
    }
    fill_map(l->cu_skip_map, min_cb_width, xc, yc, n, n, uint8_t(skip));

    if (skip) {
        kr_hevc_prediction_unit(lc, l->cu_skip_map, pps, sps, x0, y0, cb, cb, log2_cb_size, 0);
        kr_hevc_intra_default_modes(lc, l, sps->log2_min_pb_size, sps->pic_width_in_min_pbs, x0,
                                    y0, log2_cb_size);
        if (deblock)
            kr_hevc_deblocking_boundary_strengths(lc, l, pps, x0, y0, log2_cb_size);
    } else {
        if (sh->slice_type != KR_HEVC_SLICE_I)
            lc->cu.pred_mode =
                kr_hevc_read_pred_mode_flag(lc) ? KR_HEVC_MODE_INTRA : KR_HEVC_MODE_INTER;
        const bool intra = lc->cu.pred_mode == KR_HEVC_MODE_INTRA;
        // Intra units can be split only at the minimum size, so a larger one has no partition
        // syntax and keeps 2Nx2N.
        if (!intra || log2_cb_size == log2_min_cb) {
            lc->cu.part_mode = kr_hevc_read_part_mode(lc, log2_cb_size);
            lc->cu.intra_split_flag = lc->cu.part_mode == KR_HEVC_PART_NxN && intra;
        }

        int pcm = 0;
        if (intra) {
            // The PCM flag is present only for unsplit units within the size range of the SPS.
            // Reading it elsewhere would take a bin that belongs to the next element.
            if (lc->cu.part_mode == KR_HEVC_PART_2Nx2N && sps->pcm_enabled_flag &&
                log2_cb_size >= sps->log2_min_pcm_cb_size &&
                log2_cb_size <= sps->log2_max_pcm_cb_size)
                pcm = kr_hevc_read_pcm_flag(lc);
            if (pcm) {
                const int ret = pcm_coding_unit(lc, s, l, pps, sps, x0, y0, log2_cb_size);
                if (ret < 0)
                    return ret;
            } else {
                intra_prediction_modes(lc, l, sps, s->current_pic, x0, y0, log2_cb_size);
            }
        } else {
            kr_hevc_intra_default_modes(lc, l, sps->log2_min_pb_size, sps->pic_width_in_min_pbs,
                                        x0, y0, log2_cb_size);
            inter_prediction_units(lc, l, pps, sps, x0, y0, log2_cb_size);
        }

        if (!pcm) {
            int rqt_root_cbf = 1;
            // The flag is absent, and taken as 1, for intra units and for a merged 2Nx2N unit. The
            // latter without a residual would have been coded as skipped.
            if (!intra && !(lc->cu.part_mode == KR_HEVC_PART_2Nx2N && lc->pu.merge_flag))
                rqt_root_cbf = kr_hevc_read_rqt_root_cbf(lc);
            if (rqt_root_cbf) {
                // An NxN intra split uses up one level of the tree by itself, so it is added to
                // the limit: a hierarchy depth of 0 still allows the four blocks.
                lc->cu.max_trafo_depth =
                    uint8_t(intra ? sps->max_transform_hierarchy_depth_intra + lc->cu.intra_split_flag
                                  : sps->max_transform_hierarchy_depth_inter);
                static constexpr int kNoCbf[2] = {0, 0};
                const int ret = kr_hevc_transform_tree(lc, l, pps, sps, x0, y0, x0, y0, x0, y0,
                                                       log2_cb_size, log2_cb_size, 0, 0, kNoCbf,
                                                       kNoCbf);
                if (ret < 0)
                    return ret;
            } else if (deblock) {
                // Without a residual no transform tree runs for this unit, so its boundary
                // strengths are set here.
                kr_hevc_deblocking_boundary_strengths(lc, l, pps, x0, y0, log2_cb_size);
            }
        }
    }

    // Without a coded delta the QP still has to be set for this unit, and before the fill below
    // stores lc->qp_luma in the map.
    if (pps->cu_qp_delta_enabled_flag && !lc->tu.is_cu_qp_delta_coded)
        kr_hevc_set_qpy(lc, l, pps, x0, y0, log2_cb_size);
    fill_map(reinterpret_cast<uint8_t *>(l->qp_y_map), min_cb_width, xc, yc, n, n,
             static_cast<uint8_t>(lc->qp_luma));
    // Side of a quantisation group minus one: 64x64 CTBs with a depth of 1 give 32 and the mask
    // 31. A unit whose right and bottom edges both lie on group boundaries is the last of its
    // group, and its QP becomes the prediction for the next. One ending at x = 96, y = 32
    // qualifies; one ending at x = 80 does not.
    const int qg_mask = (1 << (sps->log2_ctb_size - pps->diff_cu_qp_delta_depth)) - 1;
    if (!((x0 + cb) & qg_mask) && !((y0 + cb) & qg_mask))
        lc->qp_luma_pred = lc->qp_luma;
    // Read back by kr_hevc_read_split_cu_flag when it compares the depths of the left and above
    // neighbours.
    fill_map(l->cu_depth_map, min_cb_width, xc, yc, n, n, uint8_t(lc->cu_depth));
    return 0;
}
