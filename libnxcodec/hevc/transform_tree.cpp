// Transform trees and transform units of the HEVC decoder: coded-block
// flags, QP delta and chroma QP offsets, intra prediction block by block
// (each block's residual is in place before the next block predicts from
// it), residual coding and cross-component prediction.
#include <algorithm>

#include "libnxcodec/hevc/cabac.h"
#include "libnxcodec/hevc/ctu.h"
#include "libnxcodec/hevc/filter.h"
#include "libnxcodec/hevc/hevcdec.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/log.h"

namespace {

// Mode-dependent scan: 2 vertical, 1 horizontal, 0 diagonal.
int scan_for_mode(int mode)
{
    // The ranges lie around the pure horizontal mode 10 here and the pure vertical mode 26 below,
    // four modes to each side.
    if (mode >= 6 && mode <= 14)
        return 2;
    if (mode >= 22 && mode <= 30)
        return 1;
    return 0;
}

// x, y, w and h are in luma samples even for chroma, while log2_size is the block size in the
// samples of component c_idx.
void predict(KRHEVCLocalContext *lc, const KRHEVCPPS *pps, const KRHEVCSPS *sps, int x, int y,
             int w, int h, int log2_size, int c_idx)
{
    // Availability of the neighbours is left in lc for the predictor, so it must be worked out
    // first for this same position.
    kr_hevc_block_availability(lc, x, y, w, h, sps->log2_ctb_size);
    lc->decoder->hpc.intra_block[log2_size - 2](lc, pps, x, y, c_idx);
}

// Returns 0 or a signed power of two. The sign is in the stream only when the magnitude is not
// zero, so reading it unconditionally would put CABAC out of step. An abs_plus1 of 3 with sign 1
// gives -4.
int read_res_scale(KRHEVCLocalContext *lc, int idx)
{
    const int abs_plus1 = kr_hevc_read_log2_res_scale_abs(lc, idx);
    if (!abs_plus1)
        return 0;
    const int sign = kr_hevc_read_res_scale_sign(lc, idx);
    return (1 - 2 * sign) * (1 << (abs_plus1 - 1));
}

// A chroma block without coded residual under cross-component prediction:
// its residual is the scaled luma residual, which residual coding left in
// the luma coefficient block.
void add_ccp_residual(KRHEVCLocalContext *lc, const KRHEVCSPS *sps, int x0, int y0,
                      int log2_size, int c_idx)
{
    const KRHEVCContext *s = lc->decoder;
    // The luma and chroma blocks are read with the same size, which holds because cross-component
    // prediction belongs to 4:4:4.
    const int count = 1 << (2 * log2_size);
    const int16_t *luma = lc->coeffs[0];
    int16_t *res = lc->coeffs[1];
    for (int i = 0; i < count; i++)
        res[i] = int16_t((lc->tu.res_scale_val * luma[i]) >> 3);
    const NXFrame *f = s->current_pic->tf.f;
    const int x = x0 >> sps->chroma_shift_x[c_idx], y = y0 >> sps->chroma_shift_y[c_idx];
    // The column is shifted by sample_shift to become a byte offset, while linesize already counts
    // bytes.
    s->hevcdsp.residual_add[log2_size - 2](
        f->data[c_idx] + y * f->linesize[c_idx] + (x << sps->sample_shift), res,
        f->linesize[c_idx]);
}

// One chroma component of a transform unit whose chroma blocks are its own
// (not those of a group of four 4x4 luma blocks).
void chroma_blocks(KRHEVCLocalContext *lc, const KRHEVCPPS *pps, const KRHEVCSPS *sps, int x0,
                   int y0, int log2_c, const int cbf[2], int scan_c, int c_idx)
{
    const bool intra = lc->cu.pred_mode == KR_HEVC_MODE_INTRA;
    // Size of the luma area the chroma block covers, as the availability check expects luma units.
    const int w = 1 << (log2_c + sps->chroma_shift_x[1]);
    const int h = 1 << (log2_c + sps->chroma_shift_y[1]);
    // In 4:2:2 the chroma of a square luma block is twice as high as wide, so it is coded as two
    // squares, one above the other.
    const int count = sps->chroma_format_idc == 2 ? 2 : 1;
    for (int i = 0; i < count; i++) {
        // The step is in luma rows. It equals the chroma block height because 4:2:2 has full
        // vertical chroma resolution; for the other formats i stays 0.
        const int y = y0 + (i << log2_c);
        // Predicting inside the loop lets the lower 4:2:2 block use the finished samples of the
        // upper one.
        if (intra)
            predict(lc, pps, sps, x0, y, w, h, log2_c, c_idx);
        if (cbf[i])
            kr_hevc_read_coefficients(lc, pps, x0, y, log2_c, scan_c, c_idx);
        else if (lc->tu.ccp_active)
            add_ccp_residual(lc, sps, x0, y, log2_c, c_idx);
    }
}

// The chroma of four 4x4 luma blocks, coded with the fourth at the
// parent's position (4:2:0 and 4:2:2).
void chroma_blocks_of_group(KRHEVCLocalContext *lc, const KRHEVCPPS *pps, const KRHEVCSPS *sps,
                            int x_base, int y_base, const int cbf[2], int scan_c, int c_idx)
{
    const bool intra = lc->cu.pred_mode == KR_HEVC_MODE_INTRA;
    // The group's chroma is 4 samples wide and covers 8 luma columns; it covers 8 luma rows in
    // 4:2:0 and 4 rows per block in 4:2:2.
    const int h = 1 << (2 + sps->chroma_shift_y[1]);
    const int count = sps->chroma_format_idc == 2 ? 2 : 1;
    for (int i = 0; i < count; i++) {
        const int y = y_base + (i << 2);
        if (intra)
            predict(lc, pps, sps, x_base, y, 8, h, 2, c_idx);
        if (cbf[i])
            kr_hevc_read_coefficients(lc, pps, x_base, y, 2, scan_c, c_idx);
    }
}

// Reads the QP delta, stores it in lc->tu and derives the luma QP from it. Returns 0 or a negative
// error, which the caller must pass on before any coefficients are read.
int qp_delta(KRHEVCLocalContext *lc, KRHEVCLayerContext *l, const KRHEVCPPS *pps,
             const KRHEVCSPS *sps, int xCb, int yCb, int log2CbSize)
{
    int v = kr_hevc_read_cu_qp_delta_abs(lc);
    if (v < 0)
        return v;
    // A zero delta has no sign bin in the stream.
    if (v && kr_hevc_read_cu_qp_delta_sign(lc))
        v = -v;
    lc->tu.cu_qp_delta = v;
    lc->tu.is_cu_qp_delta_coded = 1;
    // The range widens with bit depth: a qp_bd_offset of 0 allows -26 to 25, and 12 allows -32 to
    // 31.
    const int lo = -(26 + sps->qp_bd_offset / 2), hi = 25 + sps->qp_bd_offset / 2;
    if (v < lo || v > hi) {
        nx_log(lc->log_context, NX_LOG_ERROR,
               "The cu_qp_delta %d is outside the valid range [%d, %d].\n", v, lo, hi);
        return NXERROR_INVALIDDATA;
    }
    // Takes no delta argument, so it has to run after the delta is stored in lc->tu.
    kr_hevc_set_qpy(lc, l, pps, xCb, yCb, log2CbSize);
    return 0;
}

// Both offsets are written even when the flag is 0, so values from an earlier unit do not linger,
// and the coded mark stops later units from reading the syntax again.
void chroma_qp_offset(KRHEVCLocalContext *lc, const KRHEVCPPS *pps)
{
    int cb = 0, cr = 0;
    if (kr_hevc_read_cu_chroma_qp_offset_flag(lc)) {
        int idx = 0;
        // With a single list entry no index is coded and entry 0 is used.
        if (pps->chroma_qp_offset_list_len_minus1) {
            idx = kr_hevc_read_cu_chroma_qp_offset_idx(lc, pps->chroma_qp_offset_list_len_minus1);
            nx_log(lc->log_context, NX_LOG_ERROR, "cu_chroma_qp_offset_idx not yet tested.\n");
        }
        idx = std::clamp(idx, 0, 5);
        cb = pps->cb_qp_offset_list[idx];
        cr = pps->cr_qp_offset_list[idx];
    }
    lc->tu.cu_qp_offset_cb = int8_t(cb);
    lc->tu.cu_qp_offset_cr = int8_t(cr);
    lc->tu.is_cu_chroma_qp_offset_coded = 1;
}

} // namespace

// Decodes one leaf of the transform tree in bitstream order: luma prediction, QP syntax, luma
// residual, then Cb and Cr. xBase and yBase are the parent's position, needed when the fourth 4x4
// luma block carries the chroma of its group. Returns 0 or a negative error from the QP delta.
int kr_hevc_transform_unit(KRHEVCLocalContext *lc, KRHEVCLayerContext *l,
                           const KRHEVCPPS *pps, const KRHEVCSPS *sps, int x0, int y0,
                           int xBase, int yBase, int xCb, int yCb, int log2CbSize,
                           int log2TrafoSize, int blkIdx, int cbf_luma, const int cbf_cb[2],
                           const int cbf_cr[2])
{
    const KRHEVCSliceHeader *sh = &lc->decoder->sh;
    const int cat = sps->chroma_format_idc;
    const bool intra = lc->cu.pred_mode == KR_HEVC_MODE_INTRA;
    const int n = log2TrafoSize;
    const int log2_c = n - sps->chroma_shift_x[1];
    // Chroma has no blocks below 4x4, so a 4x4 luma block has its own chroma only in 4:4:4. In
    // 4:2:0 and 4:2:2 the block with blkIdx 3 handles the chroma of all four.
    const bool own_chroma = cat && (n > 2 || cat == 3);
    const bool group_chroma = cat && !own_chroma && blkIdx == 3;
    // For 4x4 luma these flags are the parent's, so any of the four blocks can trigger the QP
    // syntax, even one that codes no residual itself.
    const int cbf_chroma =
        cbf_cb[0] | cbf_cr[0] | (cat == 2 ? cbf_cb[1] | cbf_cr[1] : 0);

    // Prediction runs even without residual, and before it, since the residual is added on top of
    // the predicted samples.
    if (intra)
        predict(lc, pps, sps, x0, y0, 1 << n, 1 << n, n, 0);

    if (cbf_luma || cbf_chroma) {
        if (pps->cu_qp_delta_enabled_flag && !lc->tu.is_cu_qp_delta_coded) {
            const int ret = qp_delta(lc, l, pps, sps, xCb, yCb, log2CbSize);
            if (ret < 0)
                return ret;
        }
        if (sh->cu_chroma_qp_offset_enabled_flag && cbf_chroma &&
            !lc->cu.cu_transquant_bypass_flag && !lc->tu.is_cu_chroma_qp_offset_coded)
            chroma_qp_offset(lc, pps);

        // Only intra blocks with a luma size of 4 or 8 use a mode-dependent scan; the rest keep
        // the diagonal one.
        int scan = 0, scan_c = 0;
        if (intra && n < 4) {
            scan = scan_for_mode(lc->tu.intra_pred_mode);
            scan_c = scan_for_mode(lc->tu.intra_pred_mode_c);
        }

        // Cleared before the luma read so that a value from an earlier unit cannot apply to this
        // one.
        lc->tu.ccp_active = 0;
        if (cbf_luma)
            kr_hevc_read_coefficients(lc, pps, x0, y0, n, scan, 0);
        if (own_chroma) {
            // Needs coded luma, as the chroma residual is scaled from it. For intra, H.265 also
            // requires chroma mode 4, where chroma takes over the luma mode.
            const bool ccp = pps->cross_component_prediction_enabled_flag && cbf_luma &&
                             (!intra || lc->tu.chroma_mode_c == 4);
            lc->tu.ccp_active = ccp;
            if (ccp)
                lc->tu.res_scale_val = read_res_scale(lc, 0);
            chroma_blocks(lc, pps, sps, x0, y0, log2_c, cbf_cb, scan_c, 1);
            // Cb and Cr share res_scale_val, so the Cr scale may be read only after the Cb blocks
            // are done, which is also its place in the stream.
            if (ccp)
                lc->tu.res_scale_val = read_res_scale(lc, 1);
            chroma_blocks(lc, pps, sps, x0, y0, log2_c, cbf_cr, scan_c, 2);
        } else if (group_chroma) {
            chroma_blocks_of_group(lc, pps, sps, xBase, yBase, cbf_cb, scan_c, 1);
            chroma_blocks_of_group(lc, pps, sps, xBase, yBase, cbf_cr, scan_c, 2);
        }
    } else if (intra && (own_chroma || group_chroma)) {
        // Prediction only; upper Cb and Cr before the lower pair in 4:2:2.
        const int x = own_chroma ? x0 : xBase, y = own_chroma ? y0 : yBase;
        const int lc2 = own_chroma ? log2_c : 2;
        const int w = own_chroma ? 1 << (log2_c + sps->chroma_shift_x[1]) : 8;
        const int h = 1 << (lc2 + sps->chroma_shift_y[1]);
        const int count = cat == 2 ? 2 : 1;
        for (int i = 0; i < count; i++) {
            predict(lc, pps, sps, x, y + (i << lc2), w, h, lc2, 1);
            // Cr lies at the same position as Cb, so it reuses the availability that predict just
            // set up.
            lc->decoder->hpc.intra_block[lc2 - 2](lc, pps, x, y + (i << lc2), 2);
        }
    }
    return 0;
}

// Recurses through the quadtree, reading split and chroma flags on the way down and decoding a
// transform unit at each leaf. Returns 0, or the first negative error, which ends the walk.
int kr_hevc_transform_tree(KRHEVCLocalContext *lc, KRHEVCLayerContext *l,
                           const KRHEVCPPS *pps, const KRHEVCSPS *sps, int x0, int y0,
                           int xBase, int yBase, int xCb, int yCb, int log2CbSize,
                           int log2TrafoSize, int trafoDepth, int blkIdx,
                           const int parent_cb[2], const int parent_cr[2])
{
    const KRHEVCSliceHeader *sh = &lc->decoder->sh;
    const int cat = sps->chroma_format_idc;
    const int n = log2TrafoSize, d = trafoDepth;
    // Starting from the parent's flags matters for 4x4 luma in 4:2:0 and 4:2:2: no chroma flags
    // are read at that size, and the fourth block uses the inherited ones.
    int cbf_cb[2] = {parent_cb[0], parent_cb[1]};
    int cbf_cr[2] = {parent_cr[0], parent_cr[1]};
    KRHEVCTransformUnit &tu = lc->tu;

    if (!lc->cu.intra_split_flag) {
        tu.intra_pred_mode = lc->pu.intra_pred_mode[0];
        tu.intra_pred_mode_c = lc->pu.intra_pred_mode_c[0];
        tu.chroma_mode_c = lc->pu.chroma_mode_c[0];
    } else if (d == 1) {
        // With an NxN intra split each depth 1 quadrant has its own luma mode, but its own chroma
        // mode only in 4:4:4. Deeper levels keep what depth 1 stored in lc->tu.
        const int c = cat == 3 ? blkIdx : 0;
        tu.intra_pred_mode = lc->pu.intra_pred_mode[blkIdx];
        tu.intra_pred_mode_c = lc->pu.intra_pred_mode_c[c];
        tu.chroma_mode_c = lc->pu.chroma_mode_c[c];
    }

    int split;
    if (n <= sps->log2_max_tb_size && n > sps->log2_min_tb_size && d < lc->cu.max_trafo_depth &&
        !(lc->cu.intra_split_flag && d == 0)) {
        split = kr_hevc_read_split_transform_flag(lc, n);
    } else {
        // With an inter hierarchy depth of 0, a CU of several prediction parts is still split once
        // at the root.
        const bool inter_split = sps->max_transform_hierarchy_depth_inter == 0 &&
                                 lc->cu.pred_mode == KR_HEVC_MODE_INTER &&
                                 lc->cu.part_mode != KR_HEVC_PART_2Nx2N && d == 0;
        // Without a coded flag the split is inferred: a 64x64 block with a largest transform of
        // 32x32 is divided here.
        split = n > sps->log2_max_tb_size || (lc->cu.intra_split_flag && d == 0) || inter_split;
    }

    if (cat && (n > 2 || cat == 3)) {
        // A parent flag of 0 means no chroma residual anywhere below, so nothing is read and the 0
        // is passed on.
        if (d == 0 || parent_cb[0]) {
            cbf_cb[0] = kr_hevc_read_cbf_chroma(lc, d);
            // The second 4:2:2 flag exists only where chroma is coded: at a leaf, or at an 8x8
            // block about to split, whose 4x4 children share its chroma.
            if (cat == 2 && (!split || n == 3))
                cbf_cb[1] = kr_hevc_read_cbf_chroma(lc, d);
        }
        if (d == 0 || parent_cr[0]) {
            cbf_cr[0] = kr_hevc_read_cbf_chroma(lc, d);
            if (cat == 2 && (!split || n == 3))
                cbf_cr[1] = kr_hevc_read_cbf_chroma(lc, d);
        }
    }

    if (split) {
        // Children go in z-order; i & 1 picks the column and i >> 1 the row. This block's corner
        // becomes their base position.
        const int h = 1 << (n - 1);
        for (int i = 0; i < 4; i++) {
            const int ret = kr_hevc_transform_tree(lc, l, pps, sps, x0 + h * (i & 1),
                                                   y0 + h * (i >> 1), x0, y0, xCb, yCb,
                                                   log2CbSize, n - 1, d + 1, i, cbf_cb, cbf_cr);
            if (ret < 0)
                return ret;
        }
        return 0;
    }

    // An unsplit inter CU without chroma residual must have luma residual, or it would have no
    // transform tree at all, so the flag is inferred as 1.
    int cbf_luma = 1;
    if (lc->cu.pred_mode == KR_HEVC_MODE_INTRA || d || cbf_cb[0] || cbf_cr[0] ||
        (cat == 2 && (cbf_cb[1] || cbf_cr[1])))
        cbf_luma = kr_hevc_read_cbf_luma(lc, d);
    const int ret = kr_hevc_transform_unit(lc, l, pps, sps, x0, y0, xBase, yBase, xCb, yCb,
                                           log2CbSize, n, blkIdx, cbf_luma, cbf_cb, cbf_cr);
    if (ret < 0)
        return ret;
    if (cbf_luma) {
        const int lt = sps->log2_min_tb_size;
        // Marks the block in units of the smallest transform: a 16x16 block with a 4x4 minimum
        // sets 4 by 4 entries.
        const int units = std::max(1, (1 << n) >> lt);
        for (int j = 0; j < units; j++)
            std::fill_n(l->cbf_luma_map + ((y0 >> lt) + j) * sps->pic_width_in_min_tbs + (x0 >> lt),
                        units, uint8_t(1));
    }
    if (!sh->disable_deblocking_filter_flag) {
        kr_hevc_deblocking_boundary_strengths(lc, l, pps, x0, y0, n);
        if (pps->transquant_bypass_enabled_flag && lc->cu.cu_transquant_bypass_flag)
            kr_hevc_mark_no_deblock(l, sps, x0, y0, 1 << n);
    }
    return 0;
}
