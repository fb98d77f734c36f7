// Coding tree blocks that no slice decoded (lost, cut or refused slices, a
// CTB whose decoding failed): they get mid-grey samples and intra motion,
// and their per-CTB records say "no SAO, default deblocking", so that what
// is output or predicted from them never depends on what the picture
// buffer or this thread's arrays held before.
#include <algorithm>
#include <cstring>

#include "libnxcodec/hevc/ctu.h"
#include "libnxcodec/hevc/filter.h"
#include "libnxcodec/hevc/hevcdec.h"
#include "libnxcodec/hevc/mvs.h"
#include "libnxutil/frame.h"

namespace {

void fill_plane_area(uint8_t *plane, ptrdiff_t stride, int x, int y, int w, int h, int depth,
                     int sample_shift)
{
    for (int j = 0; j < h; j++) {
        uint8_t *row = plane + (y + j) * stride + (static_cast<ptrdiff_t>(x) << sample_shift);
        if (!sample_shift) {
            std::memset(row, 1 << (depth - 1), static_cast<size_t>(w));
        } else {
            const uint16_t v = static_cast<uint16_t>(1 << (depth - 1));
            for (int i = 0; i < w; i++)
                std::memcpy(row + 2 * i, &v, 2);
        }
    }
}

void conceal_ctb(KRHEVCLayerContext *l, const KRHEVCPPS *pps, int rs)
{
    const KRHEVCSPS *sps = l->sps;
    KRHEVCFrame *pic = l->current_pic;
    NXFrame *f = pic->tf.f;
    const int log2_ctb = sps->log2_ctb_size, ctb_size = 1 << log2_ctb;
    const int W = sps->pic_width_in_luma_samples, H = sps->pic_height_in_luma_samples;
    const int x0 = (rs % sps->pic_width_in_ctbs) << log2_ctb;
    const int y0 = (rs / sps->pic_width_in_ctbs) << log2_ctb;
    const int w = std::min(ctb_size, W - x0), h = std::min(ctb_size, H - y0);

    kr_hevc_fill_grey(f, sps, x0, y0, w, h);

    // Intra motion: later pictures find no collocated vector here, and
    // the edges towards decoded neighbours are filtered as intra edges.
    const int ps = sps->log2_min_pb_size, mpw = sps->pic_width_in_min_pbs;
    const int pw = (w + (1 << ps) - 1) >> ps, ph = (h + (1 << ps) - 1) >> ps;
    for (int j = 0; j < ph; j++)
        std::fill_n(pic->motion_field + ((y0 >> ps) + j) * mpw + (x0 >> ps), pw,
                    KRHEVCBlockMotion{});

    const int cs = sps->log2_min_cb_size, mcw = sps->pic_width_in_min_cbs;
    const int cw = (w + (1 << cs) - 1) >> cs, ch = (h + (1 << cs) - 1) >> cs;
    const int8_t qp = static_cast<int8_t>(26 + pps->init_qp_minus26);
    for (int j = 0; j < ch; j++)
        std::fill_n(l->qp_y_map + ((y0 >> cs) + j) * mcw + (x0 >> cs), cw, qp);

    l->sao_params[rs] = KRHEVCSAOParams{};
    l->deblock_params[rs] = KRHEVCDeblockParams{};
    l->slice_lf_across[rs] = 0;
}

} // namespace

void kr_hevc_fill_grey(NXFrame *f, const KRHEVCSPS *sps, int x0, int y0, int w, int h)
{
    fill_plane_area(f->data[0], f->linesize[0], x0, y0, w, h, sps->bit_depth_luma,
                    sps->sample_shift);
    if (!sps->chroma_format_idc)
        return;
    for (int c = 1; c < 3; c++) {
        if (!f->data[c])
            continue;
        const int sx = sps->chroma_shift_x[c], sy = sps->chroma_shift_y[c];
        fill_plane_area(f->data[c], f->linesize[c], x0 >> sx, y0 >> sy,
                        (w + (1 << sx) - 1) >> sx, (h + (1 << sy) - 1) >> sy,
                        sps->bit_depth_chroma, sps->sample_shift);
    }
}

void kr_hevc_conceal_ctbs(KRHEVCLayerContext *l, int begin, int end)
{
    const KRHEVCFrame *pic = l->current_pic;
    if (!pic || !pic->tf.f || !l->sps)
        return;
    const KRHEVCPPS *pps = pic->pps;
    end = std::min(end, l->sps->pic_size_in_ctbs);
    for (int ts = std::max(begin, 0); ts < end; ts++) {
        const int rs = pps->ctb_addr_ts_to_rs[ts];
        if (l->ctb_slice_addr[rs] < 0)
            conceal_ctb(l, pps, rs);
    }
}

void kr_hevc_conceal_rest(KRHEVCLayerContext *l)
{
    if (!l->current_pic || !l->sps)
        return;
    kr_hevc_conceal_ctbs(l, l->decoded_ts_end, l->sps->pic_size_in_ctbs);
    l->decoded_ts_end = l->sps->pic_size_in_ctbs;
}
