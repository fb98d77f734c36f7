// H.264 in-loop deblocking: the row driver (top-row saves, neighbours, the
// low-QP skip, the strength grids), the general macroblock filter for every
// picture kind and the fast filter for frames and fields in 4:2:0 and 4:0:0.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "libnxcodec/h264/loopfilter.h"
#include "libnxcodec/h264/mb.h"
#include "libnxcodec/h264/mvpred.h"
#include "libnxcodec/nxcodec.h"
#include "libnxutil/frame.h"

namespace {

// Thresholds by table position k = indexA (or indexB) + 52, with the rows
// below 0 and above 51 replicating the ends, so that the standard's clip of
// the index is a plain lookup.
struct DeblockTables {
    uint8_t alpha[156];
    uint8_t beta[156];
    // By bS 0..7 (4..7 as 3), so that a bS indexes a row after a mask
    // alone: the clamp of each lookup was most of the packing's time.
    int8_t tc0[156][8];
    int8_t tc0_chroma[156][8]; // chroma's tc (tc0 + 1), 0 where bS is 0
};

constexpr uint8_t kAlpha[52] = {
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,   0,   0,   0,   0,   0,   0,   4,   4,
    5,  6,  7,  8,  9,  10, 12, 13, 15, 17,  20,  22,  25,  28,  32,  36,  40,  45,
    50, 56, 63, 71, 80, 90, 101, 113, 127, 144, 162, 182, 203, 226, 255, 255,
};
constexpr uint8_t kBeta[52] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0,  0,  0,  0,  0,  0,  0,  0,  2,  2,
    2, 3, 3, 3, 3, 4, 4, 4, 6,  6,  7,  7,  8,  8,  9,  9,  10, 10,
    11, 11, 12, 12, 13, 13, 14, 14, 15, 15, 16, 16, 17, 17, 18, 18,
};
constexpr int8_t kTc0[52][3] = {
    {0, 0, 0},    {0, 0, 0},    {0, 0, 0},   {0, 0, 0},   {0, 0, 0},    {0, 0, 0},
    {0, 0, 0},    {0, 0, 0},    {0, 0, 0},   {0, 0, 0},   {0, 0, 0},    {0, 0, 0},
    {0, 0, 0},    {0, 0, 0},    {0, 0, 0},   {0, 0, 0},   {0, 0, 0},    {0, 0, 1},
    {0, 0, 1},    {0, 0, 1},    {0, 0, 1},   {0, 1, 1},   {0, 1, 1},    {1, 1, 1},
    {1, 1, 1},    {1, 1, 1},    {1, 1, 1},   {1, 1, 2},   {1, 1, 2},    {1, 1, 2},
    {1, 1, 2},    {1, 2, 3},    {1, 2, 3},   {2, 2, 3},   {2, 2, 4},    {2, 3, 4},
    {2, 3, 4},    {3, 3, 5},    {3, 4, 6},   {3, 4, 6},   {4, 5, 7},    {4, 5, 8},
    {4, 6, 9},    {5, 7, 10},   {6, 8, 11},  {6, 8, 13},  {7, 10, 14},  {8, 11, 16},
    {9, 12, 18},  {10, 13, 20}, {11, 15, 23}, {13, 17, 25},
};

constexpr DeblockTables make_tables()
{
    DeblockTables t{};
    for (int k = 0; k < 156; k++) {
        const int i = std::clamp(k - 52, 0, 51);
        t.alpha[k] = kAlpha[i];
        t.beta[k] = kBeta[i];
        t.tc0[k][0] = -1;
        t.tc0_chroma[k][0] = 0;
        for (int s = 1; s < 8; s++) {
            const int v = kTc0[i][std::min(s, 3) - 1];
            t.tc0[k][s] = static_cast<int8_t>(v);
            t.tc0_chroma[k][s] = static_cast<int8_t>(v + 1);
        }
    }
    return t;
}

constexpr DeblockTables kTables = make_tables();

enum class Plane { Luma, Chroma };
enum class Edge { Vertical, Horizontal, VerticalHalf };

// Thresholds of one QP; alpha 0 leaves the edge alone.
using Thresholds = KRH264DeblockQPThresholds;

[[gnu::always_inline]] inline Thresholds thresholds(int qp, int a, int b)
{
    const unsigned ia = static_cast<unsigned>(qp + a);
    const unsigned ib = static_cast<unsigned>(qp + b);
    // Rows are set even where nothing is filtered: the macroblock members
    // read both of a direction's rows whatever its edges.
    Thresholds t{0, 0, {kTables.tc0[0], kTables.tc0_chroma[0]}};
    if (ia >= 156 || ib >= 156)
        return t;
    t.beta = kTables.beta[ib];
    // Without a branch: with adaptive quantisation whether beta is 0 (QP
    // below 16) is data, and the branch was the filter's most mispredicted
    // one (callgrind's branch model, dense clip).
    t.alpha = kTables.alpha[ia] & -int(t.beta != 0);
    t.tc[0] = kTables.tc0[ia];
    t.tc[1] = kTables.tc0_chroma[ia];
    return t;
}

// The slice's table of thresholds by QP byte, made again where its offsets or
// the bit depth changed (a and b lie in 4..64, so the key tells them apart).
void refresh_qp_thresholds(KRH264SliceContext *sl, int a, int b)
{
    const int key = 1 + a * 256 + b;
    if (sl->deblock_qp_key == key)
        return;
    sl->deblock_qp_key = key;
    for (int q = 0; q < 256; q++)
        sl->deblock_qp[q] = thresholds(q, a, b);
}

// The thresholds of a QP from the slice's table (refreshed before the
// macroblock). Indexed by the QP's byte: the decoders keep QPs in 0..87.
[[gnu::always_inline]] inline const Thresholds &qp_thresholds(const KRH264SliceContext *sl, int qp)
{
    return sl->deblock_qp[static_cast<uint8_t>(qp)];
}

// The edge step: the normal or (intra macroblock edge with bS 4) the strong
// kernel. A second block (`pix2`, Cr beside Cb at the same QP) shares the
// thresholds and the kernel.
[[gnu::always_inline]] inline void run_edge(KRH264DeblockFunc f, KRH264DeblockIntraFunc fi,
                                            bool chroma, uint8_t *pix, uint8_t *pix2,
                                            ptrdiff_t stride, const int16_t *bs, int bs_step,
                                            const Thresholds &t, bool intra)
{
    if (!t.alpha)
        return;
    if (!intra || bs[0] < 4) {
        int8_t tc[4];
        kr_h264_deblock_edge_tc(tc, t.tc[chroma], bs, bs_step);
        f(pix, stride, t.alpha, t.beta, tc);
        if (pix2)
            f(pix2, stride, t.alpha, t.beta, tc);
    } else {
        fi(pix, stride, t.alpha, t.beta);
        if (pix2)
            fi(pix2, stride, t.alpha, t.beta);
    }
}

// A chroma edge of both planes (one QP) through the pair kernels.
struct PairKernels {
    KRH264DeblockPairFunc normal;
    KRH264DeblockPairIntraFunc strong;
};

[[gnu::always_inline]] inline void run_pair(const PairKernels &k, uint8_t *cb, uint8_t *cr,
                                            ptrdiff_t stride, const int16_t *bs,
                                            const Thresholds &t, bool intra)
{
    if (!t.alpha)
        return;
    if (!intra || bs[0] < 4) {
        int8_t tc[4];
        kr_h264_deblock_edge_tc(tc, t.tc[1], bs);
        k.normal(cb, cr, stride, t.alpha, t.beta, tc);
    } else {
        k.strong(cb, cr, stride, t.alpha, t.beta);
    }
}

// The kernels of one plane kind and edge direction.
struct EdgeKernels {
    KRH264DeblockFunc normal;
    KRH264DeblockIntraFunc strong;
    bool chroma;
};

EdgeKernels edge_kernels(const KRH264DSPFuncs &dsp, Plane plane, Edge edge)
{
    const bool luma = plane == Plane::Luma;
    if (edge == Edge::Vertical)
        return luma ? EdgeKernels{dsp.deblock_luma_vertical_edge, dsp.deblock_luma_intra_vertical_edge, false}
                    : EdgeKernels{dsp.deblock_chroma_vertical_edge,
                                  dsp.deblock_chroma_intra_vertical_edge, true};
    if (edge == Edge::Horizontal)
        return luma ? EdgeKernels{dsp.deblock_luma_horizontal_edge,
                                  dsp.deblock_luma_intra_horizontal_edge, false}
                    : EdgeKernels{dsp.deblock_chroma_horizontal_edge,
                                  dsp.deblock_chroma_intra_horizontal_edge, true};
    return luma ? EdgeKernels{dsp.deblock_luma_vertical_edge_mbaff,
                              dsp.deblock_luma_intra_vertical_edge_mbaff, false}
                : EdgeKernels{dsp.deblock_chroma_vertical_edge_mbaff,
                              dsp.deblock_chroma_intra_vertical_edge_mbaff, true};
}

[[gnu::always_inline]] inline void run_edge(const EdgeKernels &k, uint8_t *pix, uint8_t *pix2,
                                            ptrdiff_t stride, const int16_t *bs,
                                            const Thresholds &t, bool intra)
{
    run_edge(k.normal, k.strong, k.chroma, pix, pix2, stride, bs, 1, t, intra);
}

void filter_edge(const KRH264DSPFuncs &dsp, Plane plane, Edge edge, uint8_t *pix,
                 ptrdiff_t stride, const int16_t *bs, int bs_step, int qp, int a, int b,
                 bool intra, uint8_t *pix2 = nullptr)
{
    const EdgeKernels k = edge_kernels(dsp, plane, edge);
    run_edge(k.normal, k.strong, k.chroma, pix, pix2, stride, bs, bs_step, thresholds(qp, a, b),
             intra);
}

struct FilterParams {
    const KRH264DSPFuncs *dsp;
    int a, b;
    int chroma;   // any chroma filtering
    bool chroma444;
    bool chroma422;
    int pixel_shift;
};

FilterParams filter_params(const KRH264Context *h, const KRH264SliceContext *sl)
{
    const KRH264SPS *sps = h->ps.active_sps;
    const int bd_offset = 6 * (sps->bit_depth_luma - 8);
    FilterParams p;
    p.dsp = &h->dsp;
    p.a = 52 + sl->alpha_offset - bd_offset;
    p.b = 52 + sl->beta_offset - bd_offset;
    p.chroma = sps->chroma_format_idc != 0;
    p.chroma444 = sps->chroma_format_idc == 3;
    p.chroma422 = sps->chroma_format_idc == 2;
    p.pixel_shift = h->pixel_shift;
    return p;
}

// Luma then, with chroma, Cb and Cr of one edge (at the same bS).
void filter_planes(const FilterParams &p, Edge edge, uint8_t *y, uint8_t *cb, uint8_t *cr,
                   ptrdiff_t ls, ptrdiff_t uvls, const int16_t *bs, int bs_step, int qp,
                   int qp_cb, int qp_cr, bool intra, bool luma = true, bool chroma = true)
{
    if (luma)
        filter_edge(*p.dsp, Plane::Luma, edge, y, ls, bs, bs_step, qp, p.a, p.b, intra);
    if (!p.chroma || !chroma)
        return;
    const Plane kind = p.chroma444 ? Plane::Luma : Plane::Chroma;
    if (qp_cb == qp_cr) {
        filter_edge(*p.dsp, kind, edge, cb, uvls, bs, bs_step, qp_cb, p.a, p.b, intra, cr);
        return;
    }
    filter_edge(*p.dsp, kind, edge, cb, uvls, bs, bs_step, qp_cb, p.a, p.b, intra);
    filter_edge(*p.dsp, kind, edge, cr, uvls, bs, bs_step, qp_cr, p.a, p.b, intra);
}

inline int avg_qp(int x, int y) { return (x + y + 1) >> 1; }

// The general filter's pass over the edges of one direction.
void filter_direction(KRH264Context *h, KRH264SliceContext *sl, const FilterParams &p, int mb_y,
                      uint8_t *img_y, uint8_t *img_cb, uint8_t *img_cr, ptrdiff_t ls,
                      ptrdiff_t uvls, int mb_index, uint32_t mb_type, int mvy_limit,
                      bool left_done, int dir)
{
    static constexpr uint8_t kMaskEdge[2][8] = {{0, 3, 3, 3, 1, 1, 1, 1},
                                                {0, 3, 1, 1, 3, 3, 3, 3}};
    const int8_t *qtab = h->cur_pic.mb_qp;
    const uint8_t(*cmap)[KR_H264_QP_ROWS] = h->ps.active_pps->chroma_qp_map;
    const int mbm_index = dir == 0 ? mb_index - 1 : sl->top_mb_index;
    const uint32_t mbm_type = dir == 0 ? sl->left_mb_type[0] : sl->top_mb_type;
    const int mask_edge = kMaskEdge[dir][(mb_type >> 3) & 7];
    const int edges = mask_edge == 3 && !(sl->coded_pattern & 15) ? 1 : 4;
    const uint32_t mask_par = mb_type & (KR_MB_16x16 | (KR_MB_8x16 >> dir));
    const int step = dir ? 8 : 1;
    const int q_mb = qtab[mb_index];
    const bool cabac = h->ps.active_pps->entropy_coding_mode_flag;

    if (mbm_type && !left_done) {
        if (h->mbaff_frame && dir == 1 && !(mb_y & 1) && (mbm_type & ~mb_type & KR_MB_INTERLACED)) {
            // A frame macroblock under a field pair: its top edge is filtered
            // once against each field macroblock above.
            int mbn = mb_index - 2 * h->mb_stride;
            for (int j = 0; j < 2; j++, mbn += h->mb_stride) {
                int16_t bs[4];
                const uint32_t mbn_type = h->cur_pic.mb_type[mbn];
                if ((mb_type | mbn_type) & KR_MB_INTRA_MASK) {
                    std::fill(bs, bs + 4, 3);
                } else if (!cabac && (mbn_type & KR_MB_8x8DCT)) {
                    for (int i = 0; i < 4; i++)
                        bs[i] = static_cast<int16_t>(
                            1 + ((h->mb_cbp[mbn] & (i < 2 ? 0x4000 : 0x8000)) ||
                                 sl->nnz_grid[12 + i]));
                } else {
                    for (int i = 0; i < 4; i++)
                        bs[i] = static_cast<int16_t>(
                            1 + ((sl->nnz_grid[12 + i] | h->mb_nnz[mbn][12 + i]) != 0));
                }
                const int qp = avg_qp(q_mb, qtab[mbn]);
                const int c0 = avg_qp(sl->chroma_qp[0], cmap[0][qtab[mbn]]);
                const int c1 = avg_qp(sl->chroma_qp[1], cmap[1][qtab[mbn]]);
                filter_planes(p, Edge::Horizontal, img_y + j * ls, img_cb + j * uvls,
                              img_cr + j * uvls, 2 * ls, 2 * uvls, bs, 1, qp, c0, c1, false);
            }
        } else {
            int16_t bs[4];
            if ((mb_type | mbm_type) & KR_MB_INTRA_MASK) {
                const bool strong =
                    !((mb_type | mbm_type) & KR_MB_INTERLACED) ||
                    ((h->mbaff_frame || h->picture_structure != KR_H264_PICT_FRAME) && dir == 0);
                std::fill(bs, bs + 4, strong ? 4 : 3);
            } else {
                bool mv_done;
                if (h->mbaff_frame && ((mb_type ^ mbm_type) & KR_MB_INTERLACED)) {
                    std::fill(bs, bs + 4, 1);
                    mv_done = true;
                } else if (mask_par && (mbm_type & (KR_MB_16x16 | (KR_MB_8x16 >> dir)))) {
                    const int v = kr_h264_mv_differs(sl, 12, 12 - step, mvy_limit);
                    std::fill(bs, bs + 4, v);
                    mv_done = true;
                } else {
                    mv_done = false;
                }
                for (int i = 0; i < 4; i++) {
                    const int bi = 12 + (dir == 0 ? 8 * i : i);
                    const int bn = bi - step;
                    if (sl->nnz_grid[bi] | sl->nnz_grid[bn])
                        bs[i] = 2;
                    else if (!mv_done)
                        bs[i] = static_cast<int16_t>(kr_h264_mv_differs(sl, bi, bn, mvy_limit));
                }
            }
            if (bs[0] + bs[1] + bs[2] + bs[3]) {
                const int qp = avg_qp(q_mb, qtab[mbm_index]);
                const int c0 = avg_qp(sl->chroma_qp[0], cmap[0][qtab[mbm_index]]);
                const int c1 = avg_qp(sl->chroma_qp[1], cmap[1][qtab[mbm_index]]);
                filter_planes(p, dir == 0 ? Edge::Vertical : Edge::Horizontal, img_y, img_cb,
                              img_cr, ls, uvls, bs, 1, qp, c0, c1, true);
            }
        }
    }

    for (int edge = 1; edge < edges; edge++) {
        const bool luma_edge = !((edge & 1) && (mb_type & KR_MB_8x8DCT));
        if (!luma_edge && (!p.chroma422 || dir == 0))
            continue;
        int16_t bs[4];
        if (mb_type & KR_MB_INTRA_MASK) {
            std::fill(bs, bs + 4, 3);
        } else {
            bool mv_done;
            if (edge & mask_edge) {
                std::fill(bs, bs + 4, 0);
                mv_done = true;
            } else if (mask_par) {
                const int bi = 12 + edge * step;
                const int v = kr_h264_mv_differs(sl, bi, bi - step, mvy_limit);
                std::fill(bs, bs + 4, v);
                mv_done = true;
            } else {
                mv_done = false;
            }
            for (int i = 0; i < 4; i++) {
                const int x = dir == 0 ? edge : i;
                const int y = dir == 0 ? i : edge;
                const int bi = 12 + x + 8 * y;
                const int bn = bi - step;
                if (sl->nnz_grid[bi] | sl->nnz_grid[bn])
                    bs[i] = 2;
                else if (!mv_done)
                    bs[i] = static_cast<int16_t>(kr_h264_mv_differs(sl, bi, bn, mvy_limit));
            }
            if (bs[0] + bs[1] + bs[2] + bs[3] == 0)
                continue;
        }
        const int qp = q_mb;
        const int c0 = sl->chroma_qp[0];
        const int c1 = sl->chroma_qp[1];
        if (dir == 0) {
            uint8_t *y = img_y + ((4 * edge) << p.pixel_shift);
            if (p.chroma444) {
                const ptrdiff_t off = (4 * edge) << p.pixel_shift;
                filter_planes(p, Edge::Vertical, y, img_cb + off, img_cr + off, ls, uvls, bs, 1,
                              qp, c0, c1, false);
            } else {
                const ptrdiff_t off = (2 * edge) << p.pixel_shift;
                filter_planes(p, Edge::Vertical, y, img_cb + off, img_cr + off, ls, uvls, bs, 1,
                              qp, c0, c1, false, true, !(edge & 1));
            }
        } else if (p.chroma422) {
            filter_planes(p, Edge::Horizontal, img_y + 4 * edge * ls, img_cb + 4 * edge * uvls,
                          img_cr + 4 * edge * uvls, ls, uvls, bs, 1, qp, c0, c1, false, luma_edge,
                          true);
        } else if (p.chroma444) {
            filter_planes(p, Edge::Horizontal, img_y + 4 * edge * ls, img_cb + 4 * edge * uvls,
                          img_cr + 4 * edge * uvls, ls, uvls, bs, 1, qp, c0, c1, false);
        } else {
            filter_planes(p, Edge::Horizontal, img_y + 4 * edge * ls, img_cb + 2 * edge * uvls,
                          img_cr + 2 * edge * uvls, ls, uvls, bs, 1, qp, c0, c1, false, true,
                          !(edge & 1));
        }
    }
}

} // namespace

int kr_h264_mv_differs(const KRH264SliceContext *sl, int b, int bn, int limit)
{
    return kr_h264_grid_mv_differs(sl->ref_grid, sl->mv_grid, b, bn, limit,
                                   sl->list_count == 2);
}

void kr_h264_filter_mb(KRH264Context *h, KRH264SliceContext *sl, int mb_x, int mb_y,
                       uint8_t *img_y, uint8_t *img_cb, uint8_t *img_cr, ptrdiff_t ls,
                       ptrdiff_t uvls)
{
    const int mb_index = mb_x + mb_y * h->mb_stride;
    const uint32_t mb_type = h->cur_pic.mb_type[mb_index];
    const int mvy_limit = (mb_type & KR_MB_INTERLACED) ? 2 : 4;
    const FilterParams p = filter_params(h, sl);
    bool left_done = false;

    if (h->mbaff_frame && sl->left_mb_type[0] && ((mb_type ^ sl->left_mb_type[0]) & KR_MB_INTERLACED)) {
        // The left pair is coded the other way: two halves, eight bS.
        left_done = true;
        const bool cabac = h->ps.active_pps->entropy_coding_mode_flag;
        const bool field = mb_type & KR_MB_INTERLACED;
        int16_t bs[8];
        if (mb_type & KR_MB_INTRA_MASK) {
            std::fill(bs, bs + 8, 4);
        } else {
            static constexpr uint8_t kOffset[2][2][8] = {
                {{3, 3, 3, 3, 7, 7, 7, 7}, {11, 11, 11, 11, 15, 15, 15, 15}},
                {{3, 7, 11, 15, 3, 7, 11, 15}, {3, 7, 11, 15, 3, 7, 11, 15}},
            };
            const uint8_t *off = kOffset[field][mb_y & 1];
            for (int i = 0; i < 8; i++) {
                const int j = field ? i >> 2 : i & 1;
                const int n = sl->left_mb_index[j];
                const uint32_t n_type = sl->left_mb_type[j];
                if (n_type & KR_MB_INTRA_MASK) {
                    bs[i] = 4;
                    continue;
                }
                int coded;
                if (!cabac && (n_type & KR_MB_8x8DCT)) {
                    const bool high = field ? (i & 2) : (mb_y & 1);
                    coded = h->mb_cbp[n] & (high ? 0x8000 : 0x2000);
                } else {
                    coded = h->mb_nnz[n][off[i]];
                }
                bs[i] = static_cast<int16_t>(1 + ((sl->nnz_grid[12 + 8 * (i >> 1)] | coded) != 0));
            }
        }
        const int8_t *qtab = h->cur_pic.mb_qp;
        const uint8_t(*cmap)[KR_H264_QP_ROWS] = h->ps.active_pps->chroma_qp_map;
        const int q_mb = qtab[mb_index];
        int qp[2], cb[2], cr[2];
        for (int k = 0; k < 2; k++) {
            const int qn = qtab[sl->left_mb_index[k]];
            qp[k] = avg_qp(q_mb, qn);
            cb[k] = avg_qp(cmap[0][q_mb], cmap[0][qn]);
            cr[k] = avg_qp(cmap[1][q_mb], cmap[1][qn]);
        }
        const Plane ckind = p.chroma444 ? Plane::Luma : Plane::Chroma;
        if (field) {
            filter_edge(*p.dsp, Plane::Luma, Edge::VerticalHalf, img_y, ls, bs, 1, qp[0], p.a,
                        p.b, true);
            filter_edge(*p.dsp, Plane::Luma, Edge::VerticalHalf, img_y + 8 * ls, ls, bs + 4, 1,
                        qp[1], p.a, p.b, true);
            if (p.chroma) {
                const int lines = (p.chroma444 || p.chroma422) ? 8 : 4;
                filter_edge(*p.dsp, ckind, Edge::VerticalHalf, img_cb, uvls, bs, 1, cb[0], p.a,
                            p.b, true);
                filter_edge(*p.dsp, ckind, Edge::VerticalHalf, img_cb + lines * uvls, uvls,
                            bs + 4, 1, cb[1], p.a, p.b, true);
                filter_edge(*p.dsp, ckind, Edge::VerticalHalf, img_cr, uvls, bs, 1, cr[0], p.a,
                            p.b, true);
                filter_edge(*p.dsp, ckind, Edge::VerticalHalf, img_cr + lines * uvls, uvls,
                            bs + 4, 1, cr[1], p.a, p.b, true);
            }
        } else {
            filter_edge(*p.dsp, Plane::Luma, Edge::VerticalHalf, img_y, 2 * ls, bs, 2, qp[0],
                        p.a, p.b, true);
            filter_edge(*p.dsp, Plane::Luma, Edge::VerticalHalf, img_y + ls, 2 * ls, bs + 1, 2,
                        qp[1], p.a, p.b, true);
            if (p.chroma) {
                filter_edge(*p.dsp, ckind, Edge::VerticalHalf, img_cb, 2 * uvls, bs, 2, cb[0],
                            p.a, p.b, true);
                filter_edge(*p.dsp, ckind, Edge::VerticalHalf, img_cb + uvls, 2 * uvls, bs + 1, 2,
                            cb[1], p.a, p.b, true);
                filter_edge(*p.dsp, ckind, Edge::VerticalHalf, img_cr, 2 * uvls, bs, 2, cr[0],
                            p.a, p.b, true);
                filter_edge(*p.dsp, ckind, Edge::VerticalHalf, img_cr + uvls, 2 * uvls, bs + 1, 2,
                            cr[1], p.a, p.b, true);
            }
        }
    }

    filter_direction(h, sl, p, mb_y, img_y, img_cb, img_cr, ls, uvls, mb_index, mb_type,
                     mvy_limit, left_done, 0);
    filter_direction(h, sl, p, mb_y, img_y, img_cb, img_cr, ls, uvls, mb_index, mb_type,
                     mvy_limit, false, 1);
}

namespace {

// Whether the fast filter (one chroma QP, the strength routine) serves the
// frame macroblocks of the current slice.
bool fast_filter_applies(const KRH264Context *h)
{
    return h->dsp.deblock_strength && !h->ps.active_pps->chroma_qp_offsets_differ &&
           !h->loop_filter_fast_off;
}

} // namespace

namespace {

// The macroblock members' flag (16) for the strong kernel at edge 0: set
// where that edge is filtered with bS 4. Without a branch: whether edge 0 is
// filtered is data, and the branch was mispredicted often (callgrind's
// branch model, dense clip). rows[0] is always set, filtered or not.
inline int strong_bit(int mask, const int16_t (*rows)[4])
{
    return (mask & int(rows[0][0] >= 4)) << 4;
}

// The fast filter's edges of the macroblock at sl->mb_index from their
// strengths (bs[dir][edge], ignored for an intra macroblock, whose strengths
// are fixed). For an inter macroblock bit e of `masks` (bit 4 + e for the
// horizontal edges) is set where edge e has a strength and is filtered at
// all: the callers know it from the strengths they have just made.
// Out of line: the row driver's loop keeps its registers.
__attribute__((noinline)) void filter_fast_edges(KRH264Context *h, KRH264SliceContext *sl,
                                                 uint32_t mb_type, const int16_t (*bs)[4][4],
                                                 int masks, uint8_t *img_y, uint8_t *img_cb,
                                                 uint8_t *img_cr, ptrdiff_t ls, ptrdiff_t uvls)
{
    const FilterParams p = filter_params(h, sl);
    const int mb_index = sl->mb_index;
    const uint32_t left_type = sl->left_mb_type[0];
    const uint32_t top_type = sl->top_mb_type;
    const int8_t *qtab = h->cur_pic.mb_qp;
    const uint8_t *cmap = h->ps.active_pps->chroma_qp_map[0];
    const int qp = qtab[mb_index];
    // An edge not filtered (type 0) has no neighbour QP to read: with the
    // filter kept inside slices, another slice's thread may be writing it.
    const int qp_left = left_type ? qtab[mb_index - 1] : qp;
    const int qp_top = top_type ? qtab[sl->top_mb_index] : qp;
    const int qpc = cmap[qp];
    const int qp0 = avg_qp(qp, qp_left);
    const int qp1 = avg_qp(qp, qp_top);
    const int qpc0 = avg_qp(qpc, cmap[qp_left]);
    const int qpc1 = avg_qp(qpc, cmap[qp_top]);
    const bool field_pic = h->picture_structure != KR_H264_PICT_FRAME;
    const int ps = p.pixel_shift;
    const bool intra_mb = mb_type & KR_MB_INTRA_MASK;

    // The QPs of the inner edges, the left edge and the top edge; their
    // thresholds are looked up where used (looked up up front, the six
    // were kept on the stack for every macroblock).
    const int luma_qp[3] = {qp, qp0, qp1};
    const int chroma_qp[3] = {qpc, qpc0, qpc1};

    // The thresholds of a direction's macroblock member: its outer edge's
    // and the inner edges', the tc rows of both by bS.
    auto mb_thresholds = [](const Thresholds &outer, const Thresholds &inner, bool chroma) {
        return KRH264DeblockMBThresholds{
            {outer.alpha, inner.alpha}, {outer.beta, inner.beta}, {outer.tc[chroma], inner.tc[chroma]}};
    };

    // The luma edges of one direction in `mask` (bit e: edge e, rows[e] its
    // bS): at depth 8 two or more go to the macroblock kernel in one call;
    // a single one, and every one above depth 8 (where the macroblock
    // members are the portable ones), to the edge kernel.
    auto luma_edges = [&](int dir, int mask, const int16_t (*rows)[4]) __attribute__((always_inline)) {
        const Thresholds &outer = qp_thresholds(sl, luma_qp[1 + dir]), &inner = qp_thresholds(sl, luma_qp[0]);
        // At depth 8 edges of alpha 0 are left to the kernels, which pass
        // them by (testing for them here cost more than it saved); above,
        // where the kernels are the portable ones, they are left out here.
        if (ps) {
            mask &= ~int(outer.alpha == 0) & (1 | -int(inner.alpha != 0));
            if (!mask)
                return;
        }
        if (ps || !(mask & (mask - 1))) {
            // Looked up only here: looked up up front, they were kept on
            // the stack for every macroblock.
            const EdgeKernels k = edge_kernels(*p.dsp, Plane::Luma, dir ? Edge::Horizontal : Edge::Vertical);
            for (unsigned m = unsigned(mask); m; m &= m - 1) {
                const int e = __builtin_ctz(m);
                const ptrdiff_t off = dir ? 4 * e * ls : (4 * e) << ps;
                run_edge(k, img_y + off, nullptr, ls, rows[e], e ? inner : outer, e == 0);
            }
            return;
        }
        const KRH264DeblockMBThresholds t = mb_thresholds(outer, inner, false);
        const KRH264DeblockLumaMBFunc f =
            dir ? p.dsp->deblock_luma_horizontal_edges : p.dsp->deblock_luma_vertical_edges;
        f(img_y, ls, &t, rows, mask | strong_bit(mask, rows));
    };

    // The chroma edges of one direction in `mask` (bit 0: edge 0 with bS
    // rows[0], bit 1: the inner edge with rows[2]), Cb and Cr in one call.
    auto chroma_edges = [&](int dir, int mask, const int16_t (*rows)[4]) __attribute__((always_inline)) {
        const Thresholds &outer = qp_thresholds(sl, chroma_qp[1 + dir]), &inner = qp_thresholds(sl, chroma_qp[0]);
        // Above depth 8 the member is the portable one, which would run the
        // lines of an edge of alpha 0: such edges are left out here.
        if (ps)
            mask &= ~(int(outer.alpha == 0) | int(inner.alpha == 0) << 1);
        if (!p.chroma || !mask)
            return;
        const KRH264DeblockMBThresholds t = mb_thresholds(outer, inner, true);
        const KRH264DeblockChromaMBFunc f =
            dir ? p.dsp->deblock_chroma_horizontal_edges : p.dsp->deblock_chroma_vertical_edges;
        f(img_cb, img_cr, uvls, &t, rows, mask | strong_bit(mask, rows));
    };

    // An intra macroblock's strengths: 4 at its edge 0 (3 at the top edge
    // of a field picture), 3 inside.
    static constexpr int16_t kIntraRows[2][4][4] = {
        {{4, 4, 4, 4}, {3, 3, 3, 3}, {3, 3, 3, 3}, {3, 3, 3, 3}},
        {{3, 3, 3, 3}, {3, 3, 3, 3}, {3, 3, 3, 3}, {3, 3, 3, 3}}};
    if (intra_mb) {
        const int16_t(*top_rows)[4] = kIntraRows[field_pic];
        const int inner = (mb_type & KR_MB_8x8DCT) ? 4 : 14;
        luma_edges(0, (left_type ? 1 : 0) | inner, kIntraRows[0]);
        luma_edges(1, (top_type ? 1 : 0) | inner, top_rows);
        chroma_edges(0, (left_type ? 1 : 0) | 2, kIntraRows[0]);
        chroma_edges(1, (top_type ? 1 : 0) | 2, top_rows);
        return;
    }

    // Per direction the luma edges first (the planes are independent), the
    // vertical ones before the horizontal ones.
    auto direction = [&](int dir, int mask) __attribute__((always_inline)) {
        if (!mask)
            return;
        luma_edges(dir, mask, bs[dir]);
        chroma_edges(dir, (mask & 1) | (mask >> 1 & 2), bs[dir]);
    };
    direction(0, masks & 15);
    direction(1, masks >> 4 & 15);
}

// The fast filter of the macroblock at sl->mb_index, the slice's threshold
// table made.
void filter_mb_fast(KRH264Context *h, KRH264SliceContext *sl, uint32_t mb_type, uint8_t *img_y,
                    uint8_t *img_cb, uint8_t *img_cr, ptrdiff_t ls, ptrdiff_t uvls)
{
    const uint32_t left_type = sl->left_mb_type[0];
    const uint32_t top_type = sl->top_mb_type;
    const bool field_pic = h->picture_structure != KR_H264_PICT_FRAME;

    // Strengths of an inter macroblock first: where no edge has any, the
    // thresholds and kernels are never looked up.
    const bool intra_mb = mb_type & KR_MB_INTRA_MASK;
    alignas(8) int16_t bs[2][4][4] = {};
    int edges = 4;
    int masks = 0;
    if (!intra_mb) {
        const uint8_t *nnz = sl->nnz_grid;
        // The shortcut of three coded 8x8 blocks holds only when their counts
        // are non-zero: a CAVLC 8x8 block may be coded with no non-zero
        // coefficient, and the general derivation then gives 0 or 1.
        bool coded3 = (mb_type & KR_MB_8x8DCT) && (sl->coded_pattern & 7) == 7;
        if (coded3) {
            static constexpr uint8_t kCells[12] = {12, 13, 20, 21, 14, 15, 22, 23, 28, 29, 36, 37};
            for (uint8_t c : kCells)
                coded3 = coded3 && nnz[c];
        }
        if (coded3) {
            edges = 4;
            for (int d = 0; d < 2; d++)
                for (int e = 0; e < 4; e += 2)
                    std::fill(bs[d][e], bs[d][e] + 4, 2);
        } else {
            const int mask_edge1 = static_cast<int>((3 * (((5 * mb_type) >> 5) & 1)) | (mb_type >> 4));
            const int mask_edge0 =
                ((mb_type & (KR_MB_16x16 | KR_MB_8x16)) && (left_type & (KR_MB_16x16 | KR_MB_8x16))) ? 3 : 0;
            const int step = 1 + static_cast<int>((mb_type >> 24) & 1);
            edges = ((mb_type & KR_MB_16x16) && !(sl->coded_pattern & 15)) ? 1 : 4;
            h->dsp.deblock_strength(bs, nnz, sl->ref_grid, sl->mv_grid, sl->list_count == 2, edges,
                                    step, mask_edge0, mask_edge1, field_pic);
        }
        if (left_type & KR_MB_INTRA_MASK)
            std::fill(bs[0][0], bs[0][0] + 4, 4);
        if (top_type & KR_MB_INTRA_MASK)
            std::fill(bs[1][0], bs[1][0] + 4, field_pic ? 3 : 4);
        auto word = [&](int dir, int edge) {
            uint64_t w;
            std::memcpy(&w, bs[dir][edge], sizeof(w));
            return w;
        };
        uint64_t todo = (left_type ? word(0, 0) : 0) | (top_type ? word(1, 0) : 0);
        if (edges != 1) {
            todo |= word(0, 2) | word(1, 2);
            if (!(mb_type & KR_MB_8x8DCT))
                todo |= word(0, 1) | word(0, 3) | word(1, 1) | word(1, 3);
        }
        if (!todo)
            return;
        // The edge masks without a branch per edge: whether an edge has any
        // strength is data, and mispredicted often on detailed pictures.
        const int inner = edges == 1 ? 0 : (mb_type & KR_MB_8x8DCT) ? 4 : 14;
        auto mask = [&](int dir, uint32_t neighbour_type) {
            auto nonzero = [&](int e) { return int(word(dir, e) != 0); };
            return (nonzero(0) | nonzero(1) << 1 | nonzero(2) << 2 | nonzero(3) << 3) &
                   (inner | (neighbour_type ? 1 : 0));
        };
        masks = mask(0, left_type) | mask(1, top_type) << 4;
    }
    filter_fast_edges(h, sl, mb_type, bs, masks, img_y, img_cb, img_cr, ls, uvls);
}

} // namespace

void kr_h264_filter_mb_fast(KRH264Context *h, KRH264SliceContext *sl, int mb_x, int mb_y,
                            uint8_t *img_y, uint8_t *img_cb, uint8_t *img_cr, ptrdiff_t ls,
                            ptrdiff_t uvls)
{
    if (!fast_filter_applies(h)) {
        kr_h264_filter_mb(h, sl, mb_x, mb_y, img_y, img_cb, img_cr, ls, uvls);
        return;
    }
    const FilterParams p = filter_params(h, sl);
    refresh_qp_thresholds(sl, p.a, p.b);
    filter_mb_fast(h, sl, h->cur_pic.mb_type[sl->mb_index], img_y, img_cb, img_cr, ls, uvls);
}

namespace {

// One saved top-row entry: the luma row, then the Cb and Cr rows (cw bytes
// each). Inlined: with constant sizes the copies are single moves.
[[gnu::always_inline]] inline void save_row(uint8_t *e, const uint8_t *y, const uint8_t *cb,
                                            const uint8_t *cr, int ps, int cw)
{
    std::memcpy(e, y, 16 << ps);
    std::memcpy(e + (16 << ps), cb, cw);
    std::memcpy(e + (16 << ps) + cw, cr, cw);
}

// Saves an MBAFF macroblock's last unfiltered row(s) for the intra
// prediction of the pair row below (frame rows save theirs in their loop).
[[gnu::always_inline]] inline void save_top_rows_mbaff(KRH264Context *h, KRH264SliceContext *sl,
                                                       int mb_x, int mb_y, uint8_t *y, uint8_t *cb,
                                                       uint8_t *cr, ptrdiff_t ls, ptrdiff_t uvls,
                                                       int block_h)
{
    const int ps = h->pixel_shift;
    const int cw = (h->ps.active_sps->chroma_format_idc == 3 ? 16 : 8) << ps;
    auto save = [&](int slot, int row_y, int row_c) {
        save_row(sl->unfiltered_top_rows[slot][mb_x], y + row_y * ls, cb + row_c * uvls,
                 cr + row_c * uvls, ps, cw);
    };
    const bool field = sl->mb_field_decoding_flag;
    if (mb_y & 1) {
        if (!field)
            save(0, 14, block_h - 2);
        save(1, 15, block_h - 1);
    } else if (field) {
        save(0, 15, block_h - 1);
    }
}

// The slice numbers of a macroblock's top and left neighbours as read
// while finding them (the reads are atomic, so the compiler keeps each one).
struct NeighbourSlices {
    int top, left;
};

// Finds the neighbours of the macroblock at sl->mb_index and their types
// (0 where not filtered across); false when its QP and its neighbours' are
// too low for any edge to change.
// `mbaff` is h->mbaff_frame, a constant in each row loop.
[[gnu::always_inline]] inline bool find_filter_neighbours(KRH264Context *h, KRH264SliceContext *sl,
                                                          uint32_t mb_type, bool mbaff,
                                                          NeighbourSlices *slices = nullptr)
{
    const int mb_index = sl->mb_index;
    const int stride = h->mb_stride;
    const uint32_t *types = h->cur_pic.mb_type;
    // Filtering only within the slice (mode 2) runs beside the other
    // slices' threads: a neighbour in another slice is not read at all.
    const bool own_slice = sl->deblocking_mode == 2;
    auto other = [&](int n) { return own_slice && kr_h264_mb_slice(h, n) != sl->slice_num; };
    int top = mb_index - (stride << sl->mb_field_decoding_flag);
    int left[2] = {mb_index - 1, mb_index - 1};
    if (mbaff) {
        const bool left_field = !other(mb_index - 1) && (types[mb_index - 1] & KR_MB_INTERLACED);
        const bool cur_field = mb_type & KR_MB_INTERLACED;
        if (sl->mb_y & 1) {
            if (left_field != cur_field)
                left[0] -= stride;
        } else {
            if (cur_field && !other(top) && !(types[top] & KR_MB_INTERLACED))
                top += stride;
            if (left_field != cur_field)
                left[1] += stride;
        }
    }
    sl->top_mb_index = top;
    sl->left_mb_index[0] = left[0];
    sl->left_mb_index[1] = left[1];

    // Neighbours not filtered across (mode 2, another slice) are left out
    // of the QP test too: their edges change nothing.
    const int top_slice = kr_h264_mb_slice(h, top), left_slice = kr_h264_mb_slice(h, left[1]);
    const bool top_out = own_slice && top_slice != sl->slice_num;
    const bool left_out = own_slice && left_slice != sl->slice_num;
    const int8_t *qtab = h->cur_pic.mb_qp;
    const int thresh = sl->qp_deblock_threshold;
    const int q = qtab[mb_index];
    if (q <= thresh && (left[0] < 0 || left_out || avg_qp(q, qtab[left[0]]) <= thresh) &&
        (top < 0 || top_out || avg_qp(q, qtab[top]) <= thresh)) {
        if (!mbaff)
            return false;
        if ((left[0] < 0 || left_out || avg_qp(q, qtab[left[1]]) <= thresh) &&
            (top < stride || other(top - stride) || avg_qp(q, qtab[top - stride]) <= thresh))
            return false;
    }

    uint32_t top_type = top_out ? 0 : types[top];
    uint32_t left_type[2] = {left_out ? 0 : types[left[0]], left_out ? 0 : types[left[1]]};
    if (!own_slice) {
        if (top_slice == 0xFFFF)
            top_type = 0;
        if (left_slice == 0xFFFF)
            left_type[0] = left_type[1] = 0;
    }
    if (slices)
        *slices = {top_slice, left_slice};
    sl->top_mb_type = top_type;
    sl->left_mb_type[0] = left_type[0];
    sl->left_mb_type[1] = left_type[1];
    return true;
}

// Fills the grids of an inter macroblock whose neighbours are found.
// Out of line: the shortcut serves most inter macroblocks, and the loop
// calling this keeps its registers. OneList: a slice of one list (P), whose
// list loop then folds to straight code.
template <bool OneList>
__attribute__((noinline)) void fill_filter_grids(KRH264Context *h, KRH264SliceContext *sl,
                                                 uint32_t mb_type)
{
    const int mb_index = sl->mb_index;
    const int top = sl->top_mb_index;
    const int left[2] = {sl->left_mb_index[0], sl->left_mb_index[1]};
    const uint32_t top_type = sl->top_mb_type;
    const uint32_t left_type[2] = {sl->left_mb_type[0], sl->left_mb_type[1]};
    const int base = sl->mbaff_field_mb ? 20 : 2;
    const int mv_stride = h->mv_stride;
    const int lists = OneList ? 1 : sl->list_count;
    for (int list = 0; list < lists; list++) {
        int16_t(*mv)[2] = sl->mv_grid[list];
        int8_t *ref = sl->ref_grid[list];
        int16_t(*pic_mv)[2] = h->cur_pic.motion_vectors[list];
        const int8_t *pic_ref = h->cur_pic.ref_idx[list];
        auto frame_id = [&](int slice, int r) {
            return static_cast<int8_t>(h->ref_to_frame_id[slice & (KR_H264_MAX_SLICES - 1)][list]
                                                         [r + base]);
        };
        if (mb_type & 0x178) {
            if (kr_mb_uses_list(top_type, list)) {
                const int b = h->mb_to_block_index[top] + 3 * mv_stride;
                std::memcpy(mv[4], pic_mv[b], 4 * sizeof(mv[0]));
                const int slice = kr_h264_mb_slice(h, top);
                const int8_t a = frame_id(slice, pic_ref[4 * top + 2]);
                const int8_t c = frame_id(slice, pic_ref[4 * top + 3]);
                const int8_t row[4] = {a, a, c, c};
                std::memcpy(ref + 4, row, 4);
            } else {
                std::memset(mv[4], 0, 4 * sizeof(mv[0]));
                std::memset(ref + 4, -1, 4);
            }
            if (!((mb_type ^ left_type[0]) & KR_MB_INTERLACED)) {
                if (kr_mb_uses_list(left_type[0], list)) {
                    const int b = h->mb_to_block_index[left[0]] + 3;
                    for (int k = 0; k < 4; k++)
                        std::memcpy(mv[11 + 8 * k], pic_mv[b + k * mv_stride], sizeof(mv[0]));
                    const int slice = kr_h264_mb_slice(h, left[0]);
                    ref[11] = ref[19] = frame_id(slice, pic_ref[4 * left[0] + 1]);
                    ref[27] = ref[35] = frame_id(slice, pic_ref[4 * left[0] + 3]);
                } else {
                    for (int k = 0; k < 4; k++) {
                        mv[11 + 8 * k][0] = mv[11 + 8 * k][1] = 0;
                        ref[11 + 8 * k] = -1;
                    }
                }
            }
        }
        if (!kr_mb_uses_list(mb_type, list)) {
            for (int r = 0; r < 4; r++) {
                std::memset(mv[12 + 8 * r], 0, 4 * sizeof(mv[0]));
                std::memset(ref + 12 + 8 * r, -1, 4);
            }
            continue;
        }
        // Rows of the reference grid as whole words (the strength kernels
        // read them four at a time).
        const int8_t *cur_ref = pic_ref + 4 * mb_index;
        const int *ids = h->ref_to_frame_id[sl->slice_num & (KR_H264_MAX_SLICES - 1)][list] + base;
        const auto id = [&](int k) { return static_cast<int8_t>(ids[cur_ref[k]]); };
        const int8_t id0 = id(0), id1 = id(1), id2 = id(2), id3 = id(3);
        const int8_t upper[4] = {id0, id0, id1, id1}, lower[4] = {id2, id2, id3, id3};
        std::memcpy(ref + 12, upper, 4);
        std::memcpy(ref + 20, upper, 4);
        std::memcpy(ref + 28, lower, 4);
        std::memcpy(ref + 36, lower, 4);
        const int16_t(*cur_mv)[2] = pic_mv + 4 * sl->mb_x + 4 * sl->mb_y * mv_stride;
        for (int r = 0; r < 4; r++)
            std::memcpy(mv[12 + 8 * r], cur_mv[r * mv_stride], 4 * sizeof(mv[0]));
    }

    uint8_t *nnz = sl->nnz_grid;
    const uint8_t *cur_nnz = h->mb_nnz[mb_index];
    for (int r = 0; r < 4; r++)
        std::memcpy(nnz + 12 + 8 * r, cur_nnz + 4 * r, 4);
    sl->coded_pattern = h->mb_cbp[mb_index];
    if (top_type)
        std::memcpy(nnz + 4, h->mb_nnz[top] + 12, 4);
    if (left_type[0])
        for (int r = 0; r < 4; r++)
            nnz[11 + 8 * r] = h->mb_nnz[left[0]][3 + 4 * r];

    const KRH264PPS *pps = h->ps.active_pps;
    if (!pps->entropy_coding_mode_flag && pps->transform_8x8_mode_flag) {
        // CAVLC counts of 8x8-transform blocks serve the residual decoding;
        // the filter takes the coded-8x8 bits instead.
        auto c = [&](int n) { return h->mb_cbp[n] >> 12; };
        if (top_type & KR_MB_8x8DCT) {
            nnz[4] = nnz[5] = static_cast<uint8_t>(c(top) & 4);
            nnz[6] = nnz[7] = static_cast<uint8_t>(c(top) & 8);
        }
        if (left_type[0] & KR_MB_8x8DCT)
            nnz[11] = nnz[19] = static_cast<uint8_t>(c(left[0]) & 2);
        if (left_type[1] & KR_MB_8x8DCT)
            nnz[27] = nnz[35] = static_cast<uint8_t>(c(left[1]) & 8);
        if (mb_type & KR_MB_8x8DCT) {
            const int v = (sl->coded_pattern >> 12) & 0xFF;
            for (int r = 0; r < 4; r++) {
                const int lo = r < 2 ? 1 : 4;
                const int hi = r < 2 ? 2 : 8;
                nnz[12 + 8 * r] = nnz[13 + 8 * r] = static_cast<uint8_t>(v & lo);
                nnz[14 + 8 * r] = nnz[15 + 8 * r] = static_cast<uint8_t>(v & hi);
            }
        }
    }
}

// Bit k set where byte k of x is non-zero.
inline unsigned nonzero_bytes(uint64_t x)
{
    constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
    // The top bit of each byte: set where the byte is non-zero (no carry
    // crosses into the next byte).
    const uint64_t top = (((x & kLow7) + kLow7) | x) & ~kLow7;
    // Gathers the eight top bits into the highest byte, byte k to bit k; the
    // partial products never share a bit, so nothing carries.
    return static_cast<unsigned>(((top >> 7) * 0x0102040810204080ull) >> 56);
}

// Bit k set where count k (raster order) of a macroblock's 16 is non-zero.
inline unsigned nonzero_counts(const uint8_t *nnz)
{
    uint64_t lo, hi;
    std::memcpy(&lo, nnz, 8);
    std::memcpy(&hi, nnz + 8, 8);
    // No early way out for blocks without counts: on detailed pictures
    // whether there are any is data, and the branch was mispredicted often.
    return nonzero_bytes(lo) | nonzero_bytes(hi) << 8;
}

// Of a macroblock's 16 counts, the right column's non-zero ones as bits 0,
// 4, 8 and 12 (rows 0-3), and the bottom row's as bits 0-3.
inline unsigned nonzero_right_column(const uint8_t *nnz)
{
    uint64_t lo, hi;
    std::memcpy(&lo, nnz, 8);
    std::memcpy(&hi, nnz + 8, 8);
    constexpr uint64_t kLast = 0xFF000000FF000000ull; // the last count of each row
    // Rows 0 and 1 move to bytes 0 and 4, rows 2 and 3 stay at bytes 3 and 7.
    const uint64_t last = (lo & kLast) >> 24 | (hi & kLast);
    const unsigned m = nonzero_bytes(last);
    return (m & 0x11) | (m & 0x88) << 5;
}

inline unsigned nonzero_bottom_row(const uint8_t *nnz)
{
    uint64_t hi;
    std::memcpy(&hi, nnz + 8, 8);
    hi &= 0xFFFFFFFF00000000ull;
    return nonzero_bytes(hi) >> 4;
}

// An edge's four strengths are 16-bit lanes of a word (storing them one by
// one and reloading them as one word stalled the load on the narrow
// stores). Lane k of column_lanes(m) is bit 4 k of m (a column of a count
// mask), lane k of row_lanes(m) bit k: one multiply moves every bit to its
// lane, and the other partial products fall outside the lanes' low bits.
constexpr uint64_t kLaneBits = 0x0001000100010001ull;

inline uint64_t column_lanes(unsigned m)
{
    return ((m & 0x1111u) * 0x1001001001ull) & kLaneBits;
}

inline uint64_t row_lanes(unsigned m)
{
    return ((m & 15u) * 0x200040008001ull) & kLaneBits;
}

// What the 16x16 list-0 path reads that holds for a whole row of frame (or
// field picture) macroblocks, set up once per row.
struct Row16 {
    const int16_t (*mv)[2]; // list 0's first motion vector of the row
    const int8_t *ref;      // list 0's reference indices of the picture
    const int *ids;         // the slice's identities by reference index (list 0)
    ptrdiff_t mv_stride;
    // From a macroblock's first vector to its top neighbour's bottom row: the
    // top lies (stride << field) macroblocks up, four vector rows each.
    ptrdiff_t top_mv;
    int slice_num, base;
    bool field_pic, cavlc8x8;
};

// An inter macroblock of one 16x16 list-0 partition (4x4 transform) in a
// one-list slice: one motion covers it, so its inner edges have strength 2
// where a count on either side is non-zero and 0 elsewhere, and the
// strengths of its left and top edges are taken straight from the picture
// arrays (no grids, no strength routine). Where every strength is 0 nothing
// more is done; outer edges alone are filtered here, and with inner edges
// the macroblock goes through the fast filter's edge pass.
// False, with nothing done, for any other macroblock; the caller checks that
// the fast filter applies.
bool filter_mb_16x16_list0(KRH264Context *h, KRH264SliceContext *sl, const Row16 &row,
                           uint32_t mb_type, int mb_x, const NeighbourSlices &slices,
                           uint8_t *img_y, uint8_t *img_cb, uint8_t *img_cr, ptrdiff_t ls,
                           ptrdiff_t uvls)
{
    const int mb_index = sl->mb_index;
    const uint32_t left_type = sl->left_mb_type[0];
    const uint32_t top_type = sl->top_mb_type;
    // Not across a left neighbour coded the other way (field or frame): the
    // grid fill leaves the left column alone there.
    if ((mb_type & (KR_MB_INTRA_MASK | KR_MB_16x16 | KR_MB_8x8DCT)) != KR_MB_16x16 ||
        !kr_mb_uses_list(mb_type, 0) || (left_type && ((mb_type ^ left_type) & KR_MB_INTERLACED)))
        return false;
    // Bit k: cell k of the macroblock has a non-zero count. Without coded
    // luma blocks the inner edges are not looked at, whatever the counts hold
    // (as in the other paths).
    const unsigned nz = nonzero_counts(h->mb_nnz[mb_index]);
    const bool coded = h->mb_cbp[mb_index] & 15;
    const unsigned inner = coded ? nz : 0;

    const bool field_pic = row.field_pic;
    const int ylimit = field_pic ? 2 : 4;
    const bool cavlc8x8 = row.cavlc8x8;
    const ptrdiff_t mv_stride = row.mv_stride;
    const int8_t *pic_ref = row.ref;
    const int *own_ids = row.ids;
    // A neighbour's identities: most neighbours lie in the macroblock's own
    // slice, whose table is at hand; the test is a branch (not a select) so
    // that the look-up need not wait for the neighbour's slice number.
    auto neighbour_ids = [&](int slice) -> const int * {
        if (__builtin_expect(slice == row.slice_num, 1))
            return own_ids;
        return h->ref_to_frame_id[slice & (KR_H264_MAX_SLICES - 1)][0] + row.base;
    };
    // The macroblock's own cells along its left column and top row, one by
    // one as the grids hold them (the decoders leave them all alike).
    const int8_t *cur_ref = pic_ref + 4 * mb_index;
    const int16_t(*cur_mv)[2] = row.mv + 4 * mb_x;
    auto own_id = [&](int k) { return static_cast<int8_t>(own_ids[cur_ref[k]]); };
    // The one-list motion test of a cell against a neighbour cell, without
    // branches (its outcome is data). A neighbour without list 0 has id -1,
    // and then its vector does not matter.
    auto moved = [&](int8_t cid, const int16_t *cmv, int8_t id, const int16_t *mv) -> unsigned {
        const int far =
            (static_cast<unsigned>(cmv[0] - mv[0] + 3) > 6u) | (std::abs(cmv[1] - mv[1]) >= ylimit);
        return unsigned((id != cid) | (far & (cid != -1)));
    };

    // Per edge, masks of the cells that are coded (strength 2) and of those
    // that moved (1): the left edge's in bits 0, 4, 8 and 12, the top
    // edge's in bits 0-3. Whether any edge is filtered is known from them
    // before the strengths are spread into lanes (that branch goes either
    // way often, and resolves sooner so).
    unsigned left_coded = 0, left_moved = 0, top_coded = 0, top_moved = 0;
    if (left_type && !(left_type & KR_MB_INTRA_MASK)) {
        const int left = sl->left_mb_index[0];
        const bool uses = kr_mb_uses_list(left_type, 0);
        const int *ids = neighbour_ids(slices.left);
        const int8_t id_upper = uses ? static_cast<int8_t>(ids[pic_ref[4 * left + 1]]) : -1;
        const int8_t cur_upper = own_id(0);
        // The left macroblock's right column (frame rows: it is mb_index - 1).
        const int16_t(*mv)[2] = cur_mv - 1;
        if (left_type & (KR_MB_16x16 | KR_MB_8x16)) {
            // A left partition 16 tall or 8 wide: one motion down its right
            // column, that of its first row.
            left_moved = 0x1111 * moved(cur_upper, cur_mv[0], id_upper, mv[0]);
        } else {
            const int8_t id_lower = uses ? static_cast<int8_t>(ids[pic_ref[4 * left + 3]]) : -1;
            const int8_t cur_lower = own_id(2);
            for (int r = 0; r < 4; r++)
                left_moved |= moved(r < 2 ? cur_upper : cur_lower, cur_mv[r * mv_stride],
                                    r < 2 ? id_upper : id_lower, mv[r * mv_stride])
                              << (4 * r);
        }
        left_coded = nz & 0x1111;
        if (cavlc8x8 && (left_type & KR_MB_8x8DCT)) {
            const int cbp = h->mb_cbp[left] >> 12;
            left_coded |= (cbp & 2 ? 0x0011 : 0) | (cbp & 8 ? 0x1100 : 0);
        } else {
            left_coded |= nonzero_right_column(h->mb_nnz[left]);
        }
    }
    if (top_type && !(top_type & KR_MB_INTRA_MASK)) {
        const int top = sl->top_mb_index;
        const bool uses = kr_mb_uses_list(top_type, 0);
        const int *ids = neighbour_ids(slices.top);
        const int8_t id_left = uses ? static_cast<int8_t>(ids[pic_ref[4 * top + 2]]) : -1;
        const int8_t cur_left = own_id(0);
        // The top macroblock's bottom row (see Row16).
        const int16_t(*mv)[2] = cur_mv + row.top_mv;
        if (top_type & (KR_MB_16x16 | KR_MB_16x8)) {
            // A top partition 16 wide: one motion along its bottom row, that
            // of its first cell (as the general filter takes it).
            top_moved = 15 * moved(cur_left, cur_mv[0], id_left, mv[0]);
        } else {
            const int8_t id_right = uses ? static_cast<int8_t>(ids[pic_ref[4 * top + 3]]) : -1;
            const int8_t cur_right = own_id(1);
            for (int i = 0; i < 4; i++)
                top_moved |= moved(i < 2 ? cur_left : cur_right, cur_mv[i],
                                   i < 2 ? id_left : id_right, mv[i])
                             << i;
        }
        top_coded = nz & 15;
        if (cavlc8x8 && (top_type & KR_MB_8x8DCT)) {
            const int cbp = h->mb_cbp[top] >> 12;
            top_coded |= (cbp & 4 ? 3 : 0) | (cbp & 8 ? 12 : 0);
        } else {
            top_coded |= nonzero_bottom_row(h->mb_nnz[top]);
        }
    }
    if (!(left_coded | left_moved | top_coded | top_moved | inner |
          ((left_type | top_type) & KR_MB_INTRA_MASK)))
        return true;

    const uint64_t left_word = (left_type & KR_MB_INTRA_MASK)
                                   ? 4 * kLaneBits
                                   : 2 * column_lanes(left_coded) | column_lanes(left_moved & ~left_coded);
    const uint64_t top_word = (top_type & KR_MB_INTRA_MASK)
                                  ? (field_pic ? 3 : 4) * kLaneBits
                                  : 2 * row_lanes(top_coded) | row_lanes(top_moved & ~top_coded);
    alignas(8) int16_t bs[2][4][4];
    std::memcpy(bs[0][0], &left_word, 8);
    std::memcpy(bs[1][0], &top_word, 8);
    if (!inner) {
        // Only the outer edges: filtered here as the fast filter would, with
        // the thresholds of those two edges alone (the edge pass sets up
        // every edge's).
        const FilterParams p = filter_params(h, sl);
        const int8_t *qtab = h->cur_pic.mb_qp;
        const uint8_t *cmap = h->ps.active_pps->chroma_qp_map[0];
        const int qp = qtab[mb_index];
        const int qpc = cmap[qp];
        // Left edge (vertical) first, then the top edge (horizontal), each
        // at its own branch (not a loop's: whether an edge is filtered is
        // data).
        const int neighbour[2] = {mb_index - 1, sl->top_mb_index};
        const PairKernels pair[2] = {
            {p.dsp->deblock_chroma_pair_vertical_edge, p.dsp->deblock_chroma_pair_intra_vertical_edge},
            {p.dsp->deblock_chroma_pair_horizontal_edge,
             p.dsp->deblock_chroma_pair_intra_horizontal_edge}};
        auto outer = [&](int dir) __attribute__((always_inline)) {
            const int qp_n = qtab[neighbour[dir]];
            run_edge(edge_kernels(*p.dsp, Plane::Luma, dir ? Edge::Horizontal : Edge::Vertical),
                     img_y, nullptr, ls, bs[dir][0], qp_thresholds(sl, avg_qp(qp, qp_n)), true);
            if (p.chroma)
                run_pair(pair[dir], img_cb, img_cr, uvls, bs[dir][0],
                         qp_thresholds(sl, avg_qp(qpc, cmap[qp_n])), true);
        };
        if (left_word)
            outer(0);
        if (top_word)
            outer(1);
        return true;
    }
    // Inner edge e (1-3) lies between cell columns (rows) e - 1 and e: bit
    // e - 1 of each row of `across` (row e - 1 of `down`) is its cells.
    const unsigned across = inner | inner >> 1, down = inner | inner >> 4;
#pragma GCC unroll 3
    for (int e = 1; e < 4; e++) {
        const uint64_t vw = 2 * column_lanes(across >> (e - 1)), hw = 2 * row_lanes(down >> (4 * e - 4));
        std::memcpy(bs[0][e], &vw, 8);
        std::memcpy(bs[1][e], &hw, 8);
    }
    // The edges with a strength, from the same bits: inner vertical edge e
    // where column e - 1 of `across` has one, horizontal where row e - 1 of
    // `down` has one (an outer edge's word is 0 without its neighbour).
    const unsigned columns = (across | across >> 4 | across >> 8 | across >> 12) & 7;
    const unsigned rows = unsigned((down & 0x00F) != 0) | unsigned((down & 0x0F0) != 0) << 1 |
                          unsigned((down & 0xF00) != 0) << 2;
    const int masks = int(left_word != 0) | int(columns << 1) | int(top_word != 0) << 4 | int(rows << 5);
    filter_fast_edges(h, sl, mb_type, bs, masks, img_y, img_cb, img_cr, ls, uvls);
    return true;
}

} // namespace

namespace {

// The general filter's chroma QPs (the fast paths look them up) and the
// grids of an inter macroblock, for the filters after the neighbours.
void prepare_general(KRH264Context *h, KRH264SliceContext *sl, uint32_t mb_type)
{
    const KRH264PPS *pps = h->ps.active_pps;
    const int q = h->cur_pic.mb_qp[sl->mb_index];
    sl->chroma_qp[0] = pps->chroma_qp_map[0][q];
    sl->chroma_qp[1] = pps->chroma_qp_map[1][q];
    if (mb_type & KR_MB_INTRA_MASK)
        return;
    if (sl->list_count == 1)
        fill_filter_grids<true>(h, sl, mb_type);
    else
        fill_filter_grids<false>(h, sl, mb_type);
}

// A row of frame (or field picture) macroblocks: the pointers, line steps
// and copy sizes are the row's, set up once rather than per macroblock.
void deblock_frame_row(KRH264Context *h, KRH264SliceContext *sl, int start_x, int end_x, int mb_y)
{
    const int ps = h->pixel_shift;
    const int block_h = 16 >> h->chroma_v_shift;
    const bool c444 = h->ps.active_sps->chroma_format_idc == 3;
    const ptrdiff_t cw = ptrdiff_t(c444 ? 16 : 8) << ps; // chroma bytes per macroblock
    const NXFrame *f = h->cur_pic.f;
    const bool fast = fast_filter_applies(h);
    if (fast) {
        const FilterParams p = filter_params(h, sl);
        refresh_qp_thresholds(sl, p.a, p.b);
    }
    const uint32_t *types = h->cur_pic.mb_type;
    const ptrdiff_t linesize = sl->linesize, uvlinesize = sl->uvlinesize;
    uint8_t *y = f->data[0] + (mb_y * linesize) * 16 + ((ptrdiff_t(start_x) << ps) * 16);
    ptrdiff_t coff = mb_y * uvlinesize * block_h + start_x * cw;
    ptrdiff_t ls = linesize, uvls = uvlinesize;
    if (sl->mb_field_decoding_flag) {
        ls = linesize * 2;
        uvls = uvlinesize * 2;
        if (mb_y & 1) {
            y -= linesize * 15;
            coff -= uvlinesize * (block_h - 1);
        }
    }
    uint8_t *cb = f->data[1] + coff, *cr = f->data[2] + coff;
    sl->mb_line_step = ls;
    sl->mb_uv_line_step = uvls;
    sl->mb_y = mb_y;
    const int row = mb_y * h->mb_stride;
    // The top-row saves with the row's sizes (frame rows keep slot 1 alone).
    uint8_t(*const saved)[96] = sl->unfiltered_top_rows[1];
    const ptrdiff_t last_y = 15 * ls, last_c = (block_h - 1) * uvls;
    const bool plain8 = !ps && !c444;
    // The 16x16 list-0 path serves one-list slices under the fast filter.
    const bool fast16 = fast && sl->list_count == 1;
    Row16 row16{};
    if (fast16) {
        const KRH264PPS *pps = h->ps.active_pps;
        row16.mv_stride = h->mv_stride;
        row16.mv = h->cur_pic.motion_vectors[0] + 4 * mb_y * row16.mv_stride;
        row16.ref = h->cur_pic.ref_idx[0];
        row16.base = sl->mbaff_field_mb ? 20 : 2;
        row16.slice_num = sl->slice_num;
        row16.ids = h->ref_to_frame_id[sl->slice_num & (KR_H264_MAX_SLICES - 1)][0] + row16.base;
        row16.top_mv = -((4 * row16.mv_stride) << sl->mb_field_decoding_flag) + 3 * row16.mv_stride;
        row16.field_pic = h->picture_structure != KR_H264_PICT_FRAME;
        row16.cavlc8x8 = !pps->entropy_coding_mode_flag && pps->transform_8x8_mode_flag;
    }
    for (int mb_x = start_x; mb_x < end_x; mb_x++, y += 16 << ps, cb += cw, cr += cw) {
        const int mb_index = sl->mb_index = row + mb_x;
        const uint32_t mb_type = types[mb_index];
        sl->mb_x = mb_x;
        // The last unfiltered rows, for the intra prediction of the row below.
        if (plain8)
            save_row(saved[mb_x], y + last_y, cb + last_c, cr + last_c, 0, 8);
        else
            save_row(saved[mb_x], y + last_y, cb + last_c, cr + last_c, ps, int(cw));
        NeighbourSlices slices;
        if (!find_filter_neighbours(h, sl, mb_type, false, &slices))
            continue;
        if (fast16 && filter_mb_16x16_list0(h, sl, row16, mb_type, mb_x, slices, y, cb, cr, ls, uvls))
            continue;
        prepare_general(h, sl, mb_type);
        if (fast)
            filter_mb_fast(h, sl, mb_type, y, cb, cr, ls, uvls);
        else
            kr_h264_filter_mb(h, sl, mb_x, mb_y, y, cb, cr, ls, uvls);
    }
}

} // namespace

void kr_h264_deblock_row(KRH264Context *h, KRH264SliceContext *sl, int start_x, int end_x)
{
    if (h->deferred_deblocking)
        return;
    const int end_mb_y = sl->mb_y + h->mbaff_frame;
    const int ps = h->pixel_shift;
    const int block_h = 16 >> h->chroma_v_shift;
    const KRH264PPS *pps = h->ps.active_pps;
    const bool c444 = h->ps.active_sps->chroma_format_idc == 3;
    NXFrame *f = h->cur_pic.f;

    if (sl->deblocking_mode && start_x < end_x && !h->mbaff_frame) {
        deblock_frame_row(h, sl, start_x, end_x, end_mb_y);
    } else if (sl->deblocking_mode && start_x < end_x) {
        // MBAFF: both macroblocks of each pair, each coded as frame or field.
        for (int mb_x = start_x; mb_x < end_x; mb_x++) {
            for (int mb_y = end_mb_y - 1; mb_y <= end_mb_y; mb_y++) {
                const int mb_index = sl->mb_index = mb_x + mb_y * h->mb_stride;
                const uint32_t mb_type = h->cur_pic.mb_type[mb_index];
                sl->mb_field_decoding_flag = sl->mbaff_field_mb = (mb_type & KR_MB_INTERLACED) ? 1 : 0;
                sl->mb_x = mb_x;
                sl->mb_y = mb_y;
                uint8_t *y = f->data[0] + ((static_cast<ptrdiff_t>(mb_x) << ps) + mb_y * sl->linesize) * 16;
                const ptrdiff_t coff = (static_cast<ptrdiff_t>(mb_x) << ps) * (c444 ? 16 : 8) +
                                       mb_y * sl->uvlinesize * block_h;
                uint8_t *cb = f->data[1] + coff;
                uint8_t *cr = f->data[2] + coff;
                ptrdiff_t ls, uvls;
                if (sl->mb_field_decoding_flag) {
                    ls = sl->mb_line_step = sl->linesize * 2;
                    uvls = sl->mb_uv_line_step = sl->uvlinesize * 2;
                    if (mb_y & 1) {
                        y -= sl->linesize * 15;
                        cb -= sl->uvlinesize * (block_h - 1);
                        cr -= sl->uvlinesize * (block_h - 1);
                    }
                } else {
                    ls = sl->mb_line_step = sl->linesize;
                    uvls = sl->mb_uv_line_step = sl->uvlinesize;
                }
                save_top_rows_mbaff(h, sl, mb_x, mb_y, y, cb, cr, ls, uvls, block_h);
                if (!find_filter_neighbours(h, sl, mb_type, true))
                    continue;
                prepare_general(h, sl, mb_type);
                kr_h264_filter_mb(h, sl, mb_x, mb_y, y, cb, cr, ls, uvls);
            }
        }
    }
    sl->mb_x = end_x;
    sl->mb_y = end_mb_y - h->mbaff_frame;
    sl->chroma_qp[0] = pps->chroma_qp_map[0][sl->qp];
    sl->chroma_qp[1] = pps->chroma_qp_map[1][sl->qp];
}
