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

// A reference block's source: the plane in place, or an edge-replicated
// copy in buf when the filter window may leave the picture. before/after:
// samples the interpolation reads before the block and after its start
// plus width (luma 3 and 4, chroma 1 and 2).
struct SourceBlock {
    const uint8_t *src;
    ptrdiff_t stride;
};

// Whether the filter window of a block at (x_off, y_off) stays inside the
// picture, with one spare row above and one column on the right: the same
// tests at every depth and for every kernel.
inline bool window_inside(int x_off, int y_off, int w, int h, int pic_w, int pic_h, int before,
                          int after)
{
    return x_off >= before && y_off >= before + 1 && x_off < pic_w - w - after &&
           y_off < pic_h - h - after;
}

// in_place: the caller found the window inside the picture (and, for a
// block of one list, the reference is not the current picture, whose
// samples the prediction itself writes).
inline SourceBlock source_block(const KRHEVCContext *s, uint8_t *buf, const uint8_t *plane,
                                ptrdiff_t stride, int shift, int x_off, int y_off, int w, int h,
                                int pic_w, int pic_h, int before, int after, bool in_place)
{
    if (in_place)
        return {kr_hevc_plane_position(plane, stride, x_off, y_off, shift), stride};
    const ptrdiff_t es = static_cast<ptrdiff_t>(kEdgeStride) << shift;
    const int sx = x_off - before, sy = y_off - before;
    s->vdsp.emulate_edge_copy(buf, kr_hevc_plane_position(plane, stride, sx, sy, shift), es,
                              stride, w + before + after, h + before + after, sx, sy,
                              pic_w, pic_h);
    return {buf + before * es + (static_cast<ptrdiff_t>(before) << shift), es};
}

// Chroma phase and integer position of one vector.
struct ChromaPos {
    int fx, fy, x_off, y_off;
};

inline ChromaPos chroma_pos(int sx, int sy, KRHEVCMv mv, int x, int y)
{
    const int mx = mv.x & ((4 << sx) - 1), my = mv.y & ((4 << sy) - 1);
    return {mx << (1 - sx), my << (1 - sy), x + (mv.x >> (2 + sx)), y + (mv.y >> (2 + sy))};
}

// What the motion compensation of one prediction block needs of the
// picture, the same for both chroma planes.
struct McBlock {
    const KRHEVCContext *s;
    const NXFrame *cur;
    int ss;     // sample shift
    int sx, sy; // chroma subsampling
    int cw, ch; // chroma plane
    bool weighted;
};

// Chroma of a block predicted from one list, both planes.
void chroma_one_ref(KRHEVCLocalContext *lc, const McBlock &b, uint8_t *const dst[2],
                    const KRHEVCFrame *ref, KRHEVCMv mv, int x, int y, int width, int height,
                    const int16_t weight[2], const int16_t offset[2])
{
    const KRHEVCContext *s = b.s;
    const ChromaPos p = chroma_pos(b.sx, b.sy, mv, x, y);
    const NXFrame *f = ref->tf.f;
    const bool in_place = f != b.cur && window_inside(p.x_off, p.y_off, width, height, b.cw,
                                                      b.ch, 1, 2);
    const int idx = kr_hevc_mc_width_index(width);
    const int my = p.fy, mx = p.fx;
    for (int c = 0; c < 2; c++) {
        const SourceBlock src =
            source_block(s, lc->mc_edge_buf0, f->data[c + 1], f->linesize[c + 1], b.ss, p.x_off,
                         p.y_off, width, height, b.cw, b.ch, 1, 2, in_place);
        const ptrdiff_t dst_linesize = b.cur->linesize[c + 1];
        if (b.weighted)
            s->hevcdsp.epel_uni_w[idx][!!my][!!mx](dst[c], dst_linesize, src.src, src.stride,
                                                   height, s->sh.chroma_log2_weight_denom,
                                                   weight[c], offset[c], mx, my, width);
        else
            s->hevcdsp.epel_uni[idx][!!my][!!mx](dst[c], dst_linesize, src.src, src.stride,
                                                 height, mx, my, width);
    }
}

// Chroma of a bi-predicted block, both planes: list 0 at intermediate
// precision, then combined with list 1.
void chroma_two_refs(KRHEVCLocalContext *lc, const McBlock &b, uint8_t *const dst[2],
                     const KRHEVCFrame *ref0, const KRHEVCFrame *ref1, int x, int y, int width,
                     int height, const KRHEVCBlockMotion &m)
{
    const KRHEVCContext *s = b.s;
    const NXFrame *f0 = ref0->tf.f, *f1 = ref1->tf.f;
    const ChromaPos p0 = chroma_pos(b.sx, b.sy, m.mv[0], x, y);
    const ChromaPos p1 = chroma_pos(b.sx, b.sy, m.mv[1], x, y);
    const bool in0 = window_inside(p0.x_off, p0.y_off, width, height, b.cw, b.ch, 1, 2);
    const bool in1 = window_inside(p1.x_off, p1.y_off, width, height, b.cw, b.ch, 1, 2);
    const int idx = kr_hevc_mc_width_index(width);
    const KRHEVCSliceHeader &sh = s->sh;
    for (int c = 0; c < 2; c++) {
        const SourceBlock b0 = source_block(s, lc->mc_edge_buf0, f0->data[c + 1],
                                            f0->linesize[c + 1], b.ss, p0.x_off, p0.y_off,
                                            width, height, b.cw, b.ch, 1, 2, in0);
        const SourceBlock b1 = source_block(s, lc->mc_edge_buf1, f1->data[c + 1],
                                            f1->linesize[c + 1], b.ss, p1.x_off, p1.y_off,
                                            width, height, b.cw, b.ch, 1, 2, in1);
        const ptrdiff_t dst_linesize = b.cur->linesize[c + 1];
        s->hevcdsp.epel_put[idx][!!p0.fy][!!p0.fx](lc->mc_inter_buf, b0.src, b0.stride, height,
                                                   p0.fx, p0.fy, width);
        if (b.weighted)
            s->hevcdsp.epel_bi_w[idx][!!p1.fy][!!p1.fx](
                dst[c], dst_linesize, b1.src, b1.stride, lc->mc_inter_buf, height,
                sh.chroma_log2_weight_denom, sh.chroma_weight_l0[m.ref_idx[0]][c],
                sh.chroma_weight_l1[m.ref_idx[1]][c], sh.chroma_offset_l0[m.ref_idx[0]][c],
                sh.chroma_offset_l1[m.ref_idx[1]][c], p1.fx, p1.fy, width);
        else
            s->hevcdsp.epel_bi[idx][!!p1.fy][!!p1.fx](dst[c], dst_linesize, b1.src, b1.stride,
                                                      lc->mc_inter_buf, height, p1.fx, p1.fy,
                                                      width);
    }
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

    // Motion field over the block, from a copy whose address is never
    // taken: the stores then need not reload it.
    const int shift = sps->log2_min_pb_size, mpw = sps->pic_width_in_min_pbs;
    KRHEVCBlockMotion *field = s->current_pic->motion_field;
    const int bx = x0 >> shift, by = y0 >> shift;
    const KRHEVCBlockMotion fill = m;
    for (int j = 0; j < (nPbH >> shift); j++)
        std::fill_n(field + (by + j) * mpw + bx, nPbW >> shift, fill);

    // References: a missing one (a damaged stream) leaves the block
    // mid-grey, never what the buffer held.
    const KRHEVCFrame *ref[2] = {nullptr, nullptr};
    const bool threads = s->avctx && (s->avctx->active_thread_type & NX_THREAD_FRAME);
    for (int X = 0; X < 2; X++) {
        if (!((m.pred_flag >> X) & 1))
            continue;
        ref[X] = reference(s, X, m.ref_idx[X]);
        if (!ref[X]) {
            kr_hevc_fill_grey(s->current_pic->tf.f, sps, x0, y0, nPbW, nPbH);
            return;
        }
        // A picture never waits for itself (only a damaged list names it).
        if (threads && ref[X]->tf.f != s->current_pic->tf.f)
            kr_progress_frame_await(&ref[X]->tf,
                                    std::max(0, y0 + nPbH + (m.mv[X].y >> 2) + 9));
    }

    const NXFrame *cur = s->current_pic->tf.f;
    const int ss = sps->sample_shift;
    const int sx = sps->chroma_shift_x[1], sy = sps->chroma_shift_y[1];
    const int pic_w = sps->pic_width_in_luma_samples, pic_h = sps->pic_height_in_luma_samples;
    const bool weighted = (sh.slice_type == KR_HEVC_SLICE_P && pps->weighted_pred_flag) ||
                          (sh.slice_type == KR_HEVC_SLICE_B && pps->weighted_bipred_flag);
    const McBlock b{s, cur, ss, sx, sy, pic_w >> sx, pic_h >> sy, weighted};
    uint8_t *dst0 = cur->data[0] + static_cast<ptrdiff_t>(y0) * cur->linesize[0] +
                    (static_cast<ptrdiff_t>(x0) << ss);
    const bool chroma = sps->chroma_format_idc && !sps->separate_colour_plane_flag;
    const int xc = x0 >> sx, yc = y0 >> sy, wc = nPbW >> sx, hc = nPbH >> sy;
    uint8_t *dstc[2] = {};
    if (chroma)
        for (int c = 0; c < 2; c++)
            dstc[c] = cur->data[c + 1] + static_cast<ptrdiff_t>(yc) * cur->linesize[c + 1] +
                      (static_cast<ptrdiff_t>(xc) << ss);
    const int idx = kr_hevc_mc_width_index(nPbW);

    if (m.pred_flag != KR_HEVC_PF_BI) {
        const int X = m.pred_flag == KR_HEVC_PF_L1;
        const int r = m.ref_idx[X];
        const NXFrame *f = ref[X]->tf.f;
        const int mx = m.mv[X].x & 3, my = m.mv[X].y & 3;
        const int x_off = x0 + (m.mv[X].x >> 2), y_off = y0 + (m.mv[X].y >> 2);
        const SourceBlock src = source_block(
            s, lc->mc_edge_buf0, f->data[0], f->linesize[0], ss, x_off, y_off, nPbW, nPbH, pic_w,
            pic_h, 3, 4, f != cur && window_inside(x_off, y_off, nPbW, nPbH, pic_w, pic_h, 3, 4));
        if (b.weighted)
            s->hevcdsp.qpel_uni_w[idx][!!my][!!mx](
                dst0, cur->linesize[0], src.src, src.stride, nPbH, sh.luma_log2_weight_denom,
                (X ? sh.luma_weight_l1 : sh.luma_weight_l0)[r],
                (X ? sh.luma_offset_l1 : sh.luma_offset_l0)[r], mx, my, nPbW);
        else
            s->hevcdsp.qpel_uni[idx][!!my][!!mx](dst0, cur->linesize[0], src.src, src.stride,
                                                 nPbH, mx, my, nPbW);
        if (chroma)
            chroma_one_ref(lc, b, dstc, ref[X], m.mv[X], xc, yc, wc, hc,
                           (X ? sh.chroma_weight_l1 : sh.chroma_weight_l0)[r],
                           (X ? sh.chroma_offset_l1 : sh.chroma_offset_l0)[r]);
        return;
    }

    // Luma bi-prediction: list 0 at intermediate precision, then combined.
    const int mx0 = m.mv[0].x & 3, my0 = m.mv[0].y & 3;
    const int mx1 = m.mv[1].x & 3, my1 = m.mv[1].y & 3;
    const int x0_off = x0 + (m.mv[0].x >> 2), y0_off = y0 + (m.mv[0].y >> 2);
    const int x1_off = x0 + (m.mv[1].x >> 2), y1_off = y0 + (m.mv[1].y >> 2);
    const NXFrame *f0 = ref[0]->tf.f, *f1 = ref[1]->tf.f;
    const SourceBlock b0 = source_block(
        s, lc->mc_edge_buf0, f0->data[0], f0->linesize[0], ss, x0_off, y0_off, nPbW, nPbH, pic_w,
        pic_h, 3, 4, window_inside(x0_off, y0_off, nPbW, nPbH, pic_w, pic_h, 3, 4));
    const SourceBlock b1 = source_block(
        s, lc->mc_edge_buf1, f1->data[0], f1->linesize[0], ss, x1_off, y1_off, nPbW, nPbH, pic_w,
        pic_h, 3, 4, window_inside(x1_off, y1_off, nPbW, nPbH, pic_w, pic_h, 3, 4));
    s->hevcdsp.qpel_put[idx][!!my0][!!mx0](lc->mc_inter_buf, b0.src, b0.stride, nPbH, mx0, my0,
                                           nPbW);
    if (b.weighted)
        s->hevcdsp.qpel_bi_w[idx][!!my1][!!mx1](
            dst0, cur->linesize[0], b1.src, b1.stride, lc->mc_inter_buf, nPbH,
            sh.luma_log2_weight_denom, sh.luma_weight_l0[m.ref_idx[0]],
            sh.luma_weight_l1[m.ref_idx[1]], sh.luma_offset_l0[m.ref_idx[0]],
            sh.luma_offset_l1[m.ref_idx[1]], mx1, my1, nPbW);
    else
        s->hevcdsp.qpel_bi[idx][!!my1][!!mx1](dst0, cur->linesize[0], b1.src, b1.stride,
                                              lc->mc_inter_buf, nPbH, mx1, my1, nPbW);
    if (chroma)
        chroma_two_refs(lc, b, dstc, ref[0], ref[1], xc, yc, wc, hc, m);
}

