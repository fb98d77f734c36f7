// HEVC inter prediction units: motion syntax, the motion field, reference
// waits and motion compensation of luma and chroma (uni, bi, weighted).
#include <algorithm>

#include "libnxcodec/hevc/cabac.h"
#include "libnxcodec/hevc/ctu.h"
#include "libnxcodec/hevc/hevcdec.h"
#include "libnxcodec/hevc/mvs.h"
#include "libnxcodec/nxcodec.h"
#include "libnxutil/frame.h"

namespace {

constexpr int kEdgeStride = 80; // samples per row of the edge buffers

bool weighted(const KRHEVCContext *s, const KRHEVCPPS *pps)
{
    return (s->sh.slice_type == KR_HEVC_SLICE_P && pps->weighted_pred_flag) ||
           (s->sh.slice_type == KR_HEVC_SLICE_B && pps->weighted_bipred_flag);
}

// A reference block's source: the plane in place, or an edge-replicated
// copy in buf when the filter window may leave the picture. before/after:
// samples the interpolation reads before the block and after its start
// plus width (luma 3 and 4, chroma 1 and 2).
struct SourceBlock {
    const uint8_t *src;
    ptrdiff_t stride;
};

SourceBlock source_block(const KRHEVCContext *s, uint8_t *buf, const uint8_t *plane,
                         ptrdiff_t stride, int shift, int x_off, int y_off, int w, int h,
                         int pic_w, int pic_h, int before, int after, bool force)
{
    // One spare row above and one column on the right: the same tests at
    // every depth and for every kernel.
    if (!force && x_off >= before && y_off >= before + 1 && x_off < pic_w - w - after &&
        y_off < pic_h - h - after)
        return {kr_hevc_plane_position(plane, stride, x_off, y_off, shift), stride};
    const ptrdiff_t es = static_cast<ptrdiff_t>(kEdgeStride) << shift;
    const int sx = x_off - before, sy = y_off - before;
    s->vdsp.emulate_edge_copy(buf, kr_hevc_plane_position(plane, stride, sx, sy, shift), es,
                              stride, w + before + after, h + before + after, sx, sy,
                              pic_w, pic_h);
    return {buf + before * es + (static_cast<ptrdiff_t>(before) << shift), es};
}

SourceBlock luma_source(const KRHEVCContext *s, uint8_t *buf, const NXFrame *f, int shift,
                        int x_off, int y_off, int w, int h, int pic_w, int pic_h, bool force)
{
    return source_block(s, buf, f->data[0], f->linesize[0], shift, x_off, y_off, w, h, pic_w,
                        pic_h, 3, 4, force);
}

// Chroma phase and integer position of one vector.
struct ChromaPos {
    int fx, fy, x_off, y_off;
};

ChromaPos chroma_pos(const KRHEVCSPS *sps, KRHEVCMv mv, int x, int y)
{
    const int sx = sps->chroma_shift_x[1], sy = sps->chroma_shift_y[1];
    const int mx = mv.x & ((4 << sx) - 1), my = mv.y & ((4 << sy) - 1);
    return {mx << (1 - sx), my << (1 - sy), x + (mv.x >> (2 + sx)), y + (mv.y >> (2 + sy))};
}

SourceBlock chroma_source(const KRHEVCContext *s, uint8_t *buf, const uint8_t *plane,
                          ptrdiff_t stride, const KRHEVCSPS *sps, const ChromaPos &p, int w,
                          int h, bool force)
{
    const int cw = sps->pic_width_in_luma_samples >> sps->chroma_shift_x[1];
    const int ch = sps->pic_height_in_luma_samples >> sps->chroma_shift_y[1];
    return source_block(s, buf, plane, stride, sps->sample_shift, p.x_off, p.y_off, w, h, cw,
                        ch, 1, 2, force);
}

// The picture at ref_idx of a list, or none when it is missing or its
// planes do not have the current picture's layout (a damaged stream): the
// sample reads are bounded by the current picture's size.
const KRHEVCFrame *reference(const KRHEVCContext *s, int list, int ref_idx)
{
    const KRHEVCRefPicList &l = s->current_pic->ref_lists->refs[list];
    if (ref_idx < 0 || ref_idx >= l.nb_refs || ref_idx >= KR_HEVC_MAX_REFS)
        return nullptr;
    const KRHEVCFrame *ref = l.ref[ref_idx];
    if (!ref || !ref->tf.f)
        return nullptr;
    const NXFrame *f = ref->tf.f, *cur = s->current_pic->tf.f;
    if (f->width != cur->width || f->height != cur->height || f->format != cur->format)
        return nullptr;
    return ref;
}

} // namespace

const uint8_t *kr_hevc_plane_position(const uint8_t *plane, ptrdiff_t linesize, int x, int y,
                                      int sample_shift)
{
    const intptr_t off = static_cast<intptr_t>(y) * linesize +
                         static_cast<intptr_t>(static_cast<int64_t>(x) * (1 << sample_shift));
    return reinterpret_cast<const uint8_t *>(reinterpret_cast<uintptr_t>(plane) +
                                             static_cast<uintptr_t>(off));
}

int kr_hevc_mc_width_index(int width)
{
    static constexpr int8_t index[65] = {
        0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 5, 5,
        5, 5, 6, 6, 6, 6, 6, 6, 6, 6, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
        7, 7, 7, 7, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 9};
    return index[std::clamp(width, 0, 64)];
}

void kr_hevc_mc_luma_one_ref(KRHEVCLocalContext *lc, const KRHEVCPPS *pps, int sample_shift,
                             int pic_width, int pic_height, uint8_t *dst,
                             ptrdiff_t dst_linesize, const KRHEVCFrame *ref, int mv_x,
                             int mv_y, int x0, int y0, int width, int height, int weight,
                             int offset)
{
    const KRHEVCContext *s = lc->decoder;
    const int mx = mv_x & 3, my = mv_y & 3;
    const int x_off = x0 + (mv_x >> 2), y_off = y0 + (mv_y >> 2);
    const bool own = s->current_pic && ref->tf.f == s->current_pic->tf.f;
    const SourceBlock b = luma_source(s, lc->mc_edge_buf0, ref->tf.f, sample_shift, x_off, y_off,
                                      width, height, pic_width, pic_height, own);
    const int idx = kr_hevc_mc_width_index(width);
    if (weighted(s, pps))
        s->hevcdsp.qpel_uni_w[idx][!!my][!!mx](dst, dst_linesize, b.src, b.stride, height,
                                               s->sh.luma_log2_weight_denom, weight, offset, mx,
                                               my, width);
    else
        s->hevcdsp.qpel_uni[idx][!!my][!!mx](dst, dst_linesize, b.src, b.stride, height, mx, my,
                                             width);
}

void kr_hevc_mc_chroma_one_ref(KRHEVCLocalContext *lc, const KRHEVCPPS *pps,
                               const KRHEVCSPS *sps, uint8_t *dst, ptrdiff_t dst_linesize,
                               const uint8_t *src, ptrdiff_t src_linesize, int list, int x,
                               int y, int width, int height, const KRHEVCBlockMotion *mv,
                               int weight, int offset)
{
    const KRHEVCContext *s = lc->decoder;
    const ChromaPos p = chroma_pos(sps, mv->mv[list], x, y);
    const NXFrame *cur = s->current_pic ? s->current_pic->tf.f : nullptr;
    const bool own = cur && (src == cur->data[1] || src == cur->data[2]);
    const SourceBlock b =
        chroma_source(s, lc->mc_edge_buf0, src, src_linesize, sps, p, width, height, own);
    const int idx = kr_hevc_mc_width_index(width);
    const int my = p.fy, mx = p.fx;
    if (weighted(s, pps))
        s->hevcdsp.epel_uni_w[idx][!!my][!!mx](dst, dst_linesize, b.src, b.stride, height,
                                               s->sh.chroma_log2_weight_denom, weight, offset,
                                               mx, my, width);
    else
        s->hevcdsp.epel_uni[idx][!!my][!!mx](dst, dst_linesize, b.src, b.stride, height, mx, my,
                                             width);
}

void kr_hevc_mc_chroma_two_refs(KRHEVCLocalContext *lc, const KRHEVCPPS *pps,
                                const KRHEVCSPS *sps, uint8_t *dst, const KRHEVCFrame *ref0,
                                const KRHEVCFrame *ref1, int x, int y, int width, int height,
                                const KRHEVCBlockMotion *mv, int cidx)
{
    const KRHEVCContext *s = lc->decoder;
    const NXFrame *f0 = ref0->tf.f, *f1 = ref1->tf.f;
    const ChromaPos p0 = chroma_pos(sps, mv->mv[0], x, y), p1 = chroma_pos(sps, mv->mv[1], x, y);
    const SourceBlock b0 = chroma_source(s, lc->mc_edge_buf0, f0->data[cidx + 1],
                                         f0->linesize[cidx + 1], sps, p0, width, height, false);
    const SourceBlock b1 = chroma_source(s, lc->mc_edge_buf1, f1->data[cidx + 1],
                                         f1->linesize[cidx + 1], sps, p1, width, height, false);
    const ptrdiff_t dst_linesize = s->current_pic->tf.f->linesize[cidx + 1];
    const int idx = kr_hevc_mc_width_index(width);
    s->hevcdsp.epel_put[idx][!!p0.fy][!!p0.fx](lc->mc_inter_buf, b0.src, b0.stride, height,
                                               p0.fx, p0.fy, width);
    if (weighted(s, pps)) {
        const KRHEVCSliceHeader &sh = s->sh;
        s->hevcdsp.epel_bi_w[idx][!!p1.fy][!!p1.fx](
            dst, dst_linesize, b1.src, b1.stride, lc->mc_inter_buf, height,
            sh.chroma_log2_weight_denom, sh.chroma_weight_l0[mv->ref_idx[0]][cidx],
            sh.chroma_weight_l1[mv->ref_idx[1]][cidx], sh.chroma_offset_l0[mv->ref_idx[0]][cidx],
            sh.chroma_offset_l1[mv->ref_idx[1]][cidx], p1.fx, p1.fy, width);
    } else {
        s->hevcdsp.epel_bi[idx][!!p1.fy][!!p1.fx](dst, dst_linesize, b1.src, b1.stride,
                                                  lc->mc_inter_buf, height, p1.fx, p1.fy, width);
    }
}

void kr_hevc_prediction_unit(KRHEVCLocalContext *lc, const uint8_t *cu_skip_map,
                             const KRHEVCPPS *pps, const KRHEVCSPS *sps, int x0, int y0,
                             int nPbW, int nPbH, int log2CbSize, int partIdx)
{
    KRHEVCContext *s = lc->decoder;
    const KRHEVCSliceHeader &sh = s->sh;
    KRHEVCBlockMotion m{};

    const int log2_min_cb = sps->log2_min_cb_size;
    const bool skip =
        cu_skip_map[(y0 >> log2_min_cb) * sps->pic_width_in_min_cbs + (x0 >> log2_min_cb)];
    lc->pu.merge_flag = skip ? 1 : static_cast<uint8_t>(kr_hevc_read_merge_flag(lc));
    if (lc->pu.merge_flag) {
        const int merge_idx = sh.max_num_merge_cand > 1 ? kr_hevc_read_merge_idx(lc) : 0;
        kr_hevc_merge_candidate(lc, pps, x0, y0, nPbW, nPbH, log2CbSize, partIdx, merge_idx, &m);
    } else {
        kr_hevc_block_availability(lc, x0, y0, nPbW, nPbH, sps->log2_ctb_size);
        const int idc =
            sh.slice_type == KR_HEVC_SLICE_B ? kr_hevc_read_inter_pred_idc(lc, nPbW, nPbH) : 0;
        for (int X = 0; X < 2; X++) {
            if (idc == !X) // 1 excludes list 0, 0 excludes list 1
                continue;
            if (sh.nb_refs[X])
                m.ref_idx[X] = static_cast<int8_t>(kr_hevc_read_ref_idx(lc, sh.nb_refs[X]));
            KRHEVCMv mvd{0, 0};
            if (!(X == 1 && sh.mvd_l1_zero_flag && idc == 2)) {
                kr_hevc_read_mvd(lc);
                mvd = lc->pu.mvd;
            }
            m.pred_flag |= static_cast<uint8_t>(1 << X);
            const int mvp_flag = kr_hevc_read_mvp_flag(lc);
            kr_hevc_amvp_predictor(lc, pps, x0, y0, nPbW, nPbH, log2CbSize, partIdx, &m,
                                   mvp_flag, X);
            m.mv[X].x = static_cast<int16_t>(static_cast<uint16_t>(m.mv[X].x) +
                                             static_cast<uint16_t>(mvd.x));
            m.mv[X].y = static_cast<int16_t>(static_cast<uint16_t>(m.mv[X].y) +
                                             static_cast<uint16_t>(mvd.y));
        }
    }

    // Motion field over the block.
    const int shift = sps->log2_min_pb_size, mpw = sps->pic_width_in_min_pbs;
    KRHEVCBlockMotion *field = s->current_pic->motion_field;
    const int bx = x0 >> shift, by = y0 >> shift;
    for (int j = 0; j < (nPbH >> shift); j++)
        std::fill_n(field + (by + j) * mpw + bx, nPbW >> shift, m);

    // References: a missing one leaves the block as it is.
    const KRHEVCFrame *ref[2] = {nullptr, nullptr};
    const bool threads = s->avctx && (s->avctx->active_thread_type & NX_THREAD_FRAME);
    for (int X = 0; X < 2; X++) {
        if (!((m.pred_flag >> X) & 1))
            continue;
        ref[X] = reference(s, X, m.ref_idx[X]);
        if (!ref[X])
            return;
        // A picture never waits for itself (only a damaged list names it).
        if (threads && ref[X]->tf.f != s->current_pic->tf.f)
            kr_progress_frame_await(&ref[X]->tf,
                                    std::max(0, y0 + nPbH + (m.mv[X].y >> 2) + 9));
    }

    const NXFrame *cur = s->current_pic->tf.f;
    const int ss = sps->sample_shift;
    const int pic_w = sps->pic_width_in_luma_samples, pic_h = sps->pic_height_in_luma_samples;
    uint8_t *dst0 = cur->data[0] + static_cast<ptrdiff_t>(y0) * cur->linesize[0] +
                    (static_cast<ptrdiff_t>(x0) << ss);
    const bool chroma = sps->chroma_format_idc && !sps->separate_colour_plane_flag;
    const int sx = sps->chroma_shift_x[1], sy = sps->chroma_shift_y[1];
    const int xc = x0 >> sx, yc = y0 >> sy, wc = nPbW >> sx, hc = nPbH >> sy;
    uint8_t *dstc[2] = {};
    if (chroma)
        for (int c = 0; c < 2; c++)
            dstc[c] = cur->data[c + 1] + static_cast<ptrdiff_t>(yc) * cur->linesize[c + 1] +
                      (static_cast<ptrdiff_t>(xc) << ss);

    if (m.pred_flag != KR_HEVC_PF_BI) {
        const int X = m.pred_flag == KR_HEVC_PF_L1;
        const int r = m.ref_idx[X];
        const int16_t *lw = X ? sh.luma_weight_l1 : sh.luma_weight_l0;
        const int16_t *lo = X ? sh.luma_offset_l1 : sh.luma_offset_l0;
        const int16_t(*cw)[2] = X ? sh.chroma_weight_l1 : sh.chroma_weight_l0;
        const int16_t(*co)[2] = X ? sh.chroma_offset_l1 : sh.chroma_offset_l0;
        kr_hevc_mc_luma_one_ref(lc, pps, ss, pic_w, pic_h, dst0, cur->linesize[0], ref[X],
                                m.mv[X].x, m.mv[X].y, x0, y0, nPbW, nPbH, lw[r], lo[r]);
        if (chroma)
            for (int c = 0; c < 2; c++)
                kr_hevc_mc_chroma_one_ref(lc, pps, sps, dstc[c], cur->linesize[c + 1],
                                          ref[X]->tf.f->data[c + 1],
                                          ref[X]->tf.f->linesize[c + 1], X, xc, yc, wc, hc, &m,
                                          cw[r][c], co[r][c]);
        return;
    }

    // Luma bi-prediction: list 0 at intermediate precision, then combined.
    const int mx0 = m.mv[0].x & 3, my0 = m.mv[0].y & 3;
    const int mx1 = m.mv[1].x & 3, my1 = m.mv[1].y & 3;
    const SourceBlock b0 =
        luma_source(s, lc->mc_edge_buf0, ref[0]->tf.f, ss, x0 + (m.mv[0].x >> 2),
                    y0 + (m.mv[0].y >> 2), nPbW, nPbH, pic_w, pic_h, false);
    const SourceBlock b1 =
        luma_source(s, lc->mc_edge_buf1, ref[1]->tf.f, ss, x0 + (m.mv[1].x >> 2),
                    y0 + (m.mv[1].y >> 2), nPbW, nPbH, pic_w, pic_h, false);
    const int idx = kr_hevc_mc_width_index(nPbW);
    s->hevcdsp.qpel_put[idx][!!my0][!!mx0](lc->mc_inter_buf, b0.src, b0.stride, nPbH, mx0, my0,
                                           nPbW);
    if (weighted(s, pps))
        s->hevcdsp.qpel_bi_w[idx][!!my1][!!mx1](
            dst0, cur->linesize[0], b1.src, b1.stride, lc->mc_inter_buf, nPbH,
            sh.luma_log2_weight_denom, sh.luma_weight_l0[m.ref_idx[0]],
            sh.luma_weight_l1[m.ref_idx[1]], sh.luma_offset_l0[m.ref_idx[0]],
            sh.luma_offset_l1[m.ref_idx[1]], mx1, my1, nPbW);
    else
        s->hevcdsp.qpel_bi[idx][!!my1][!!mx1](dst0, cur->linesize[0], b1.src, b1.stride,
                                              lc->mc_inter_buf, nPbH, mx1, my1, nPbW);
    if (chroma)
        for (int c = 0; c < 2; c++)
            kr_hevc_mc_chroma_two_refs(lc, pps, sps, dstc[c], ref[0], ref[1], xc, yc, wc, hc,
                                       &m, c);
}
