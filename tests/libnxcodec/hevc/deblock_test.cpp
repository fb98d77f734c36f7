// HEVC deblocking: the motion part of the boundary strength, strengths of
// transform and prediction edges on crafted motion fields, slice edges,
// QpY of a quantisation group, and the CTB filter's skip_loop_filter and
// bypass rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libnxcodec/nxcodec.h"
#include "tests/libnxcodec/hevc/picture_fixture.h"

namespace {

using hevc_fixture::bi;
using hevc_fixture::Picture;
using hevc_fixture::uni;

TEST(HevcDeblock, EdgeStrengthRules)
{
    Picture p;
    p.picture(8);
    // Current lists: L0 = {POC 4, POC 0}, L1 = {POC 0, POC 4}. The
    // neighbour's slice has L0 = {POC 0}, L1 = {POC 4}.
    KRHEVCRefPicList &l0 = p.lists.refs[0], &l1 = p.lists.refs[1];
    l0.list[0] = 4, l0.list[1] = 0, l0.nb_refs = 2;
    l1.list[0] = 0, l1.list[1] = 4, l1.nb_refs = 2;
    KRHEVCSliceRefLists other{};
    other.refs[0].list[0] = 0, other.refs[0].nb_refs = 1;
    other.refs[1].list[0] = 4, other.refs[1].nb_refs = 1;
    struct Case {
        const char *what;
        KRHEVCBlockMotion cur, nb;
        const KRHEVCSliceRefLists *nb_lists;
        int want;
    };
    const Case cases[] = {
        {"uni, vectors 3 apart", uni(0, 0, 0), uni(0, 3, -3), &p.lists, 0},
        {"uni, vectors 4 apart", uni(0, 0, 0), uni(0, 4, 0), &p.lists, 1},
        {"uni, other picture", uni(0, 0, 0), uni(0, 0, 0, 1), &p.lists, 1},
        {"uni, same picture by list 1", uni(0, 1, 1), uni(1, 0, 0, 1), &p.lists, 0},
        {"uni, same POC in another slice's list", uni(1, 0, 0), uni(0, 0, 0), &other, 0},
        {"bi against uni", bi(0, 0, 0, 0, 0, 0), uni(0, 0, 0), &p.lists, 1},
        {"bi, straight pairs close", bi(0, 0, 0, 8, 8, 0), bi(3, 0, 0, 8, 5, 0), &p.lists, 0},
        {"bi, straight pair far", bi(0, 0, 0, 8, 8, 0), bi(0, 0, 0, 8, 12, 0), &p.lists, 1},
        {"bi, crossed references", bi(0, 0, 0, 8, 8, 0), bi(8, 8, 1, 1, 1, 1), &p.lists, 0},
        {"bi, one picture twice, crossed", bi(0, 0, 0, 20, 0, 1), bi(20, 2, 0, 2, 0, 1),
         &p.lists, 0},
        {"bi, one picture twice, neither", bi(0, 0, 0, 20, 0, 1), bi(10, 0, 0, 10, 0, 1),
         &p.lists, 1},
        {"bi, other pictures", bi(0, 0, 0, 0, 0, 1), bi(0, 0, 1, 0, 0, 0), &p.lists, 1},
    };
    for (const Case &c : cases) {
        const KRHEVCBlockMotion &m = c.cur;
        EXPECT_EQ(kr_hevc_edge_strength(&p.s, m.mv[0].x, m.mv[0].y, m.mv[1].x, m.mv[1].y,
                                        m.ref_idx[0], m.ref_idx[1], m.pred_flag, &c.nb,
                                        c.nb_lists),
                  c.want)
            << c.what;
    }
}

int bs_h(const Picture &p, int x, int y)
{
    return p.l->bs_horizontal[(x >> 2) + (y >> 2) * p.l->bs_map_width];
}

int bs_v(const Picture &p, int x, int y)
{
    return p.l->bs_vertical[(x >> 2) + (y >> 2) * p.l->bs_map_width];
}

void set_cbf(Picture &p, int x, int y, int size)
{
    const int s = p.sps->log2_min_tb_size, w = p.sps->pic_width_in_min_tbs;
    for (int j = y; j < y + size; j += 1 << s)
        for (int i = x; i < x + size; i += 1 << s)
            p.l->cbf_luma_map[(j >> s) * w + (i >> s)] = 1;
}

TEST(HevcDeblock, TransformAndPredictionEdgeStrengths)
{
    Picture p;
    p.picture(8);
    p.lists.refs[0].list[0] = 4;
    p.lists.refs[0].nb_refs = 1;
    p.enter_ctb(64, 64);
    // Block (80, 80) 16x16 inter; above it intra; left of it inter with a
    // coded residual on the lower half; inside it two prediction blocks
    // split at y = 88 whose vectors differ, and another split at x = 84.
    p.put(80, 80, 16, 8, uni(0, 0, 0));
    p.put(80, 88, 16, 8, uni(0, 16, 0));
    p.put(84, 80, 4, 8, uni(0, 0, 0)); // same motion: no edge at x = 84
    p.put(64, 80, 16, 16, uni(0, 0, 0));
    set_cbf(p, 72, 88, 8);
    // The coding unit of those prediction blocks: 16x16, split at half height.
    p.lc->cu.x0 = 80;
    p.lc->cu.y0 = 80;
    p.lc->cu.part_mode = KR_HEVC_PART_2NxN;
    p.lc->cu_depth = p.sps->log2_ctb_size - 4;
    kr_hevc_deblocking_boundary_strengths(p.lc, p.l, p.pps, 80, 80, 4);
    for (int i = 0; i < 16; i += 4)
        EXPECT_EQ(bs_h(p, 80 + i, 80), 2) << "top, intra above";
    EXPECT_EQ(bs_v(p, 80, 80), 0) << "left, same motion";
    EXPECT_EQ(bs_v(p, 80, 84), 0);
    EXPECT_EQ(bs_v(p, 80, 88), 1) << "left, residual on the other side";
    EXPECT_EQ(bs_v(p, 80, 92), 1);
    for (int i = 0; i < 16; i += 4)
        EXPECT_EQ(bs_h(p, 80 + i, 88), 1) << "inner prediction edge";
    EXPECT_EQ(bs_v(p, 88, 80), 0) << "inner line without a motion change";
    // 4-sample offsets are never edges.
    EXPECT_EQ(bs_h(p, 80, 84), 0);
    EXPECT_EQ(bs_v(p, 84, 80), 0);
}

TEST(HevcDeblock, InnerEdgesFollowThePartitioning)
{
    // A 32x32 inter coding unit at (64, 64) with one 32x32 transform block:
    // each prediction block has its own vector, so every partition edge on
    // the 8-sample grid has strength 1 and the rest of the grid 0 (the
    // quarter edges of 2NxnU and the like lie on it at this size).
    struct Case {
        int part_mode;
        int edge_x, edge_y; // partition edges from the unit's origin, -1 none
    };
    const Case cases[] = {
        {KR_HEVC_PART_2Nx2N, -1, -1}, {KR_HEVC_PART_2NxN, -1, 16},
        {KR_HEVC_PART_Nx2N, 16, -1},  {KR_HEVC_PART_NxN, 16, 16},
        {KR_HEVC_PART_2NxnU, -1, 8},  {KR_HEVC_PART_2NxnD, -1, 24},
        {KR_HEVC_PART_nLx2N, 8, -1},  {KR_HEVC_PART_nRx2N, 24, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("part mode " + std::to_string(c.part_mode));
        Picture p;
        p.picture(8);
        p.lists.refs[0].list[0] = 4;
        p.lists.refs[0].nb_refs = 1;
        p.enter_ctb(64, 64);
        p.lc->cu.x0 = 64;
        p.lc->cu.y0 = 64;
        p.lc->cu.part_mode = c.part_mode;
        p.lc->cu_depth = p.sps->log2_ctb_size - 5;
        // Vectors 16 apart per quadrant of the partition.
        const int ex = c.edge_x < 0 ? 32 : c.edge_x, ey = c.edge_y < 0 ? 32 : c.edge_y;
        p.put(64, 64, 32, 32, uni(0, 0, 0));
        if (ex < 32)
            p.put(64 + ex, 64, 32 - ex, 32, uni(0, 16, 0));
        if (ey < 32)
            p.put(64, 64 + ey, 32, 32 - ey, uni(0, 0, 16));
        if (ex < 32 && ey < 32)
            p.put(64 + ex, 64 + ey, 32 - ex, 32 - ey, uni(0, 16, 16));
        // Stale strengths from an earlier block: all inner ones are written.
        for (int y = 64; y < 96; y += 4)
            for (int x = 64; x < 96; x += 4) {
                p.l->bs_horizontal[(x >> 2) + (y >> 2) * p.l->bs_map_width] = 3;
                p.l->bs_vertical[(x >> 2) + (y >> 2) * p.l->bs_map_width] = 3;
            }
        kr_hevc_deblocking_boundary_strengths(p.lc, p.l, p.pps, 64, 64, 5);
        for (int k = 8; k < 32; k += 8)
            for (int i = 0; i < 32; i += 4) {
                EXPECT_EQ(bs_h(p, 64 + i, 64 + k), k == c.edge_y ? 1 : 0) << "row " << k;
                EXPECT_EQ(bs_v(p, 64 + k, 64 + i), k == c.edge_x ? 1 : 0) << "column " << k;
            }
    }
}

TEST(HevcDeblock, SliceEdgeFollowsTheLaterSlicesFlag)
{
    // The CTB above, or the one to the left, belongs to an earlier slice;
    // the blocks across the edges are intra (strength 2 unless the edge is
    // cut). Only the slice edge follows the flag.
    for (const bool left : {false, true})
        for (int lf : {0, 1}) {
            SCOPED_TRACE(std::string(left ? "left" : "upper") + " edge, flag " +
                         std::to_string(lf));
            Picture p;
            p.picture(8);
            p.s.sh.slice_loop_filter_across_slices_enabled_flag = uint8_t(lf);
            p.enter_ctb(64, 64);
            p.lc->ctb_edge_kinds |= left ? KR_HEVC_EDGE_LEFT_SLICE : KR_HEVC_EDGE_UPPER_SLICE;
            p.put(64, 64, 8, 8, uni(0, 0, 0));
            kr_hevc_deblocking_boundary_strengths(p.lc, p.l, p.pps, 64, 64, 3);
            const int upper = left || lf ? 2 : 0, side = !left || lf ? 2 : 0;
            EXPECT_EQ(bs_h(p, 64, 64), upper);
            EXPECT_EQ(bs_h(p, 68, 64), upper);
            EXPECT_EQ(bs_v(p, 64, 64), side);
            EXPECT_EQ(bs_v(p, 64, 68), side);
        }
}

TEST(HevcDeblock, QpYWrapsBelowZero)
{
    hevc_syntax::SpsFields sf;
    sf.bit_depth = 10;
    Picture p(sf);
    p.picture(0);
    p.s.sh.slice_qp = 51;
    p.lc->first_quant_group = 1;
    p.lc->tu.cu_qp_delta = 1;
    p.lc->tu.is_cu_qp_delta_coded = 1;
    kr_hevc_set_qpy(p.lc, p.l, p.pps, 0, 0, 3);
    EXPECT_EQ(p.lc->qp_luma, -12);
    EXPECT_EQ(p.lc->first_quant_group, 0);
    // Inside a CTB the left and upper groups' QpY are averaged.
    const int s = p.sps->log2_min_cb_size, w = p.sps->pic_width_in_min_cbs;
    p.l->qp_y_map[(8 >> s) * w + (0 >> s)] = 20;
    p.l->qp_y_map[(0 >> s) * w + (8 >> s)] = 31;
    p.lc->tu.cu_qp_delta = 0;
    KRHEVCPPS pps = *p.pps; // quantisation groups of 8x8
    pps.diff_cu_qp_delta_depth = 3;
    kr_hevc_set_qpy(p.lc, p.l, &pps, 8, 8, 3);
    EXPECT_EQ(p.lc->qp_luma, 26);
}

// A vertical edge of strength 2 down the middle of CTB (64, 0) between two
// flat areas; returns luma row 0 around it after the CTB filter.
std::vector<int> filter_step(int skip_level, int nal, int slice_type, bool bypass_right)
{
    Picture p;
    p.picture(0);
    p.s.avctx->skip_loop_filter = skip_level;
    p.s.nal_unit_type = nal;
    p.s.sh.slice_type = slice_type;
    KRHEVCPPS pps = *p.pps;
    pps.transquant_bypass_enabled_flag = bypass_right;
    const NXFrame *f = p.s.current_pic->tf.f;
    for (int y = 0; y < 240; y++)
        for (int x = 0; x < 320; x++)
            f->data[0][y * f->linesize[0] + x] = uint8_t(x < 96 ? 100 : 110);
    const int S = p.l->bs_map_width;
    for (int y = 0; y < 64; y += 4)
        p.l->bs_vertical[(96 >> 2) + (y >> 2) * S] = 2;
    const int s = p.sps->log2_min_cb_size, w = p.sps->pic_width_in_min_cbs;
    for (int y = 0; y < 64; y += 8)
        for (int x = 64; x < 128; x += 8)
            p.l->qp_y_map[(y >> s) * w + (x >> s)] = 37;
    if (bypass_right) {
        const int ps = p.sps->log2_min_pb_size, pw = p.sps->pic_width_in_min_pbs;
        for (int y = 0; y < 64; y += 4)
            p.l->pcm_map[(y >> ps) * pw + (96 >> ps)] = 1;
    }
    kr_hevc_filter_ctb(p.lc, p.l, &pps, 64, 0, 64);
    std::vector<int> row;
    for (int x = 92; x < 100; x++)
        row.push_back(f->data[0][x]);
    return row;
}

TEST(HevcDeblock, SkipLoopFilterAndBypass)
{
    const std::vector<int> untouched = {100, 100, 100, 100, 110, 110, 110, 110};
    const std::vector<int> filtered = filter_step(0, KR_HEVC_NAL_TRAIL_R, KR_HEVC_SLICE_P, false);
    EXPECT_NE(filtered, untouched);
    // "nokey" keeps the filter only for I slices of IDR pictures.
    EXPECT_EQ(filter_step(NX_DISCARD_NONKEY, KR_HEVC_NAL_TRAIL_R, KR_HEVC_SLICE_I, false),
              untouched);
    EXPECT_EQ(filter_step(NX_DISCARD_NONKEY, KR_HEVC_NAL_IDR_W_RADL, KR_HEVC_SLICE_I, false),
              filtered);
    EXPECT_EQ(filter_step(NX_DISCARD_BIDIR, KR_HEVC_NAL_TRAIL_R, KR_HEVC_SLICE_B, false),
              untouched);
    EXPECT_EQ(filter_step(NX_DISCARD_BIDIR, KR_HEVC_NAL_TRAIL_R, KR_HEVC_SLICE_P, false),
              filtered);
    // Bypass samples on the right keep their values; the left side filters.
    const std::vector<int> guarded =
        filter_step(0, KR_HEVC_NAL_TRAIL_R, KR_HEVC_SLICE_P, true);
    EXPECT_EQ(std::vector<int>(guarded.begin() + 4, guarded.end()),
              std::vector<int>(untouched.begin() + 4, untouched.end()));
    EXPECT_EQ(std::vector<int>(guarded.begin(), guarded.begin() + 4),
              std::vector<int>(filtered.begin(), filtered.begin() + 4));
}

} // namespace
