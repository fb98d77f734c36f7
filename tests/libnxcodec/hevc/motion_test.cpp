// HEVC motion: merge and AMVP candidates and temporal vectors on crafted
// motion fields, and motion compensation of skipped blocks (no syntax is
// read) against a direct model, at picture edges, with vectors far outside
// the picture and with a missing reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tests/libnxcodec/hevc/picture_fixture.h"

namespace {

using hevc_fixture::bi;
using hevc_fixture::Picture;
using hevc_fixture::uni;

bool same(const KRHEVCBlockMotion &a, const KRHEVCBlockMotion &b)
{
    if (a.pred_flag != b.pred_flag)
        return false;
    for (int l = 0; l < 2; l++)
        if ((a.pred_flag >> l) & 1)
            if (a.mv[l].x != b.mv[l].x || a.mv[l].y != b.mv[l].y || a.ref_idx[l] != b.ref_idx[l])
                return false;
    return true;
}

std::string show(const KRHEVCBlockMotion &m)
{
    return "pf " + std::to_string(m.pred_flag) + " L0 (" + std::to_string(m.mv[0].x) + "," +
           std::to_string(m.mv[0].y) + ") r" + std::to_string(m.ref_idx[0]) + " L1 (" +
           std::to_string(m.mv[1].x) + "," + std::to_string(m.mv[1].y) + ") r" +
           std::to_string(m.ref_idx[1]);
}

KRHEVCBlockMotion merge(Picture &p, int x, int y, int w, int h, int log2_cb, int part_idx,
                        int idx)
{
    p.enter_ctb(x, y);
    KRHEVCBlockMotion m{};
    kr_hevc_merge_candidate(p.lc, p.pps, x, y, w, h, log2_cb, part_idx, idx, &m);
    return m;
}

// Pictures POC 0 and 4 before the current POC 8.
struct Refs {
    Picture p;
    KRHEVCFrame *r0, *r4, *cur;
    explicit Refs(const hevc_syntax::PpsFields &pf = {}) : p({}, pf)
    {
        r0 = p.picture(0);
        r4 = p.picture(4);
        cur = p.picture(8);
    }
};

TEST(HevcMerge, PSliceZeroCandidatesUseReferenceZero)
{
    Refs t;
    t.p.set_ref(0, 0, t.r4);
    for (int idx = 0; idx < 5; idx++) {
        const KRHEVCBlockMotion m = merge(t.p, 64, 64, 16, 16, 4, 0, idx);
        EXPECT_TRUE(same(m, uni(0, 0, 0, 0))) << idx << ": " << show(m);
    }
}

// Two spatial bi candidates (A1, B1) are followed by the combined (0,1)
// and (1,0) candidates, then by a zero candidate.
TEST(HevcMerge, BSliceCombinedThenZero)
{
    Refs t;
    Picture &p = t.p;
    p.s.sh.slice_type = KR_HEVC_SLICE_B;
    p.s.sh.nb_refs[0] = p.s.sh.nb_refs[1] = 2;
    p.set_ref(0, 0, t.r4);
    p.set_ref(0, 1, t.r0);
    p.set_ref(1, 0, t.r0);
    p.set_ref(1, 1, t.r4);
    const KRHEVCBlockMotion a1 = bi(1, 2, 0, 3, 4, 0), b1 = bi(5, 6, 1, 7, 8, 1);
    p.put(72, 80, 8, 16, a1); // left column of the block at (80, 80)
    p.put(80, 72, 16, 8, b1); // row above
    p.motion(79, 79).pred_flag = 0;  // B2 intra
    const KRHEVCBlockMotion want[5] = {a1, b1, bi(1, 2, 0, 7, 8, 1), bi(5, 6, 1, 3, 4, 0),
                                       bi(0, 0, 0, 0, 0, 0)};
    for (int idx = 0; idx < 5; idx++) {
        const KRHEVCBlockMotion m = merge(p, 80, 80, 16, 16, 4, 0, idx);
        EXPECT_TRUE(same(m, want[idx])) << idx << ": " << show(m);
    }
    // An 8x4 block takes a bi-predictive candidate with list 0 only.
    p.lc->cu = {80, 80, KR_HEVC_MODE_INTER, KR_HEVC_PART_2NxN, 0, 0, 0};
    const KRHEVCBlockMotion m = merge(p, 80, 80, 8, 4, 3, 0, 0);
    EXPECT_EQ(m.pred_flag, KR_HEVC_PF_L0);
    EXPECT_TRUE(same(m, uni(0, 1, 2, 0))) << show(m);
}

// With Log2ParMrgLevel 3 both 8x4 blocks of an 8x8 unit share the 8x8 list:
// the second block keeps B1 (which 2NxN excludes for partIdx 1 otherwise).
TEST(HevcMerge, ParallelMergeLevelSharesTheCodingUnitList)
{
    for (int level : {2, 3}) {
        SCOPED_TRACE(level);
        hevc_syntax::PpsFields pf;
        pf.merge_level_minus2 = level - 2;
        Refs t(pf);
        Picture &p = t.p;
        p.set_ref(0, 0, t.r4);
        const KRHEVCBlockMotion a1 = uni(0, 12, -4), b1 = uni(0, -20, 8);
        p.put(72, 80, 8, 8, a1);
        p.put(80, 72, 8, 8, b1);
        p.lc->cu = {80, 80, KR_HEVC_MODE_INTER, KR_HEVC_PART_2NxN, 0, 0, 0};
        const KRHEVCBlockMotion m0 = merge(p, 80, 84, 8, 4, 3, 1, 0);
        const KRHEVCBlockMotion m1 = merge(p, 80, 84, 8, 4, 3, 1, 1);
        EXPECT_TRUE(same(m0, a1)) << show(m0);
        EXPECT_TRUE(same(m1, level == 3 ? b1 : uni(0, 0, 0, 0))) << show(m1);
    }
}

TEST(HevcAmvp, UpperNeighbourFillsTheLeftSlot)
{
    Refs t;
    Picture &p = t.p;
    p.s.sh.nb_refs[0] = 2;
    p.set_ref(0, 0, t.r4);
    p.set_ref(0, 1, t.r0);
    auto predictor = [&](int flag) {
        p.enter_ctb(80, 80);
        kr_hevc_block_availability(p.lc, 80, 80, 16, 16, p.sps->log2_ctb_size);
        KRHEVCBlockMotion m{};
        m.ref_idx[0] = 0;
        kr_hevc_amvp_predictor(p.lc, p.pps, 80, 80, 16, 16, 4, 0, &m, flag, 0);
        return m.mv[0];
    };
    // Same reference above: it becomes the first candidate, and the scaled
    // search finds the same vector, which is pruned.
    p.put(80, 72, 16, 8, uni(0, 8, -4, 0));
    EXPECT_EQ(predictor(0).x, 8);
    EXPECT_EQ(predictor(0).y, -4);
    EXPECT_EQ(predictor(1).x, 0);
    EXPECT_EQ(predictor(1).y, 0);
    // Another reference (POC 0 for a target at POC 4, current POC 8): only
    // the scaled search supplies it, halved.
    p.put(80, 72, 16, 8, uni(0, 8, -4, 1));
    EXPECT_EQ(predictor(0).x, 4);
    EXPECT_EQ(predictor(0).y, -2);
}

TEST(HevcTemporal, BottomRightBelowTheCtbRowUsesTheCentre)
{
    Refs t;
    Picture &p = t.p;
    p.set_ref(0, 0, t.r4);
    p.s.collocated_ref = t.r0;
    // The collocated picture's own list: POC -8, so its vectors span 8.
    KRHEVCSliceRefLists col_lists{};
    col_lists.refs[0].list[0] = -8;
    col_lists.refs[0].nb_refs = 1;
    for (int i = 0; i < t.r0->ctb_count; i++)
        t.r0->ctb_slice_lists[i] = &col_lists;
    const int sh = p.sps->log2_min_pb_size, mpw = p.sps->pic_width_in_min_pbs;
    auto col = [&](int x, int y) -> KRHEVCBlockMotion & {
        return t.r0->motion_field[(y >> sh) * mpw + (x >> sh)];
    };
    col(64, 48) = uni(0, 16, 8);  // centre of (64, 48) 16x16, rounded
    col(80, 64) = uni(0, 40, 40); // bottom-right, in the next CTB row
    KRHEVCMv mv{};
    ASSERT_EQ(kr_hevc_temporal_candidate(&p.s, p.sps, 64, 48, 16, 16, 0, &mv, 0), 1);
    EXPECT_EQ(mv.x, 8); // scaled by (8 - 4) / (0 - -8)
    EXPECT_EQ(mv.y, 4);
    // Inside the CTB row the bottom-right position is used.
    col(96, 32) = uni(0, -16, 32);
    ASSERT_EQ(kr_hevc_temporal_candidate(&p.s, p.sps, 80, 16, 16, 16, 0, &mv, 0), 1);
    EXPECT_EQ(mv.x, -8);
    EXPECT_EQ(mv.y, 16);
    // An intra collocated block gives nothing.
    col(96, 32).pred_flag = 0;
    EXPECT_EQ(kr_hevc_temporal_candidate(&p.s, p.sps, 80, 16, 16, 16, 0, &mv, 0), 0);
}

TEST(HevcTemporal, LongTermVectorsAreNeverScaled)
{
    KRHEVCRefPicList cur[2]{}, col[2]{};
    cur[0].list[0] = 4;
    col[0].list[0] = -20;
    const KRHEVCMv in{100, -60};
    KRHEVCMv out{};
    // Short-term: scaled by (8 - 4) / (0 - -20).
    ASSERT_EQ(kr_hevc_scale_collocated_mv(&out, &in, 0, 8, cur, 0, 0, col, 0, 0), 1);
    EXPECT_EQ(out.x, 20);
    EXPECT_EQ(out.y, -12);
    cur[0].is_long_term[0] = col[0].is_long_term[0] = 1;
    ASSERT_EQ(kr_hevc_scale_collocated_mv(&out, &in, 0, 8, cur, 0, 0, col, 0, 0), 1);
    EXPECT_EQ(out.x, 100);
    EXPECT_EQ(out.y, -60);
    // Marks that differ make the candidate unavailable.
    col[0].is_long_term[0] = 0;
    EXPECT_EQ(kr_hevc_scale_collocated_mv(&out, &in, 0, 8, cur, 0, 0, col, 0, 0), 0);
}

// --------------------------------------------------------------- prediction

int luma_at(const NXFrame *f, int x, int y)
{
    x = std::clamp(x, 0, f->width - 1);
    y = std::clamp(y, 0, f->height - 1);
    return f->data[0][y * f->linesize[0] + x];
}

void fill(const NXFrame *f, int seed)
{
    for (int c = 0; c < 3; c++) {
        const int w = c ? f->width / 2 : f->width, h = c ? f->height / 2 : f->height;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                f->data[c][y * f->linesize[c] + x] =
                    uint8_t((x * 7 + y * 13 + seed * 31 + (x * y) % 17) & 255);
    }
}

// 8-bit uni-prediction of one luma sample, positions clamped to the picture.
int model_luma(const NXFrame *ref, int x, int y, int mvx, int mvy)
{
    const int mx = mvx & 3, my = mvy & 3, bx = x + (mvx >> 2), by = y + (mvy >> 2);
    const int8_t *fx = kr_hevc_luma_filters[mx], *fy = kr_hevc_luma_filters[my];
    if (!mx && !my)
        return luma_at(ref, bx, by);
    auto row = [&](int yy) {
        int v = 0;
        for (int k = 0; k < 8; k++)
            v += fx[k] * luma_at(ref, bx + k - 3, yy);
        return v;
    };
    int v;
    if (!my) {
        v = row(by);
    } else if (!mx) {
        v = 0;
        for (int k = 0; k < 8; k++)
            v += fy[k] * luma_at(ref, bx, by + k - 3);
    } else {
        v = 0;
        for (int k = 0; k < 8; k++)
            v += fy[k] * row(by + k - 3);
        v >>= 6;
    }
    return std::clamp((v + 32) >> 6, 0, 255);
}

// A skipped 2Nx2N unit at (x, y) whose only merge candidate is `m`, set on
// its left neighbour; no syntax is read.
void skip_unit(Picture &p, int x, int y, int size, const KRHEVCBlockMotion &m)
{
    p.s.sh.max_num_merge_cand = 1;
    const int log2_cb = p.sps->log2_min_cb_size;
    for (int j = y; j < y + size; j += 1 << log2_cb)
        for (int i = x; i < x + size; i += 1 << log2_cb)
            p.l->cu_skip_map[(j >> log2_cb) * p.sps->pic_width_in_min_cbs + (i >> log2_cb)] = 1;
    if (x > 0)
        p.put(x - 4, y, 4, size, m);
    p.lc->cu = {x, y, KR_HEVC_MODE_SKIP, KR_HEVC_PART_2Nx2N, 0, 0, 0};
    p.enter_ctb(x, y);
    int log2 = 0;
    while ((1 << log2) < size)
        log2++;
    kr_hevc_prediction_unit(p.lc, p.l->cu_skip_map, p.pps, p.sps, x, y, size, size, log2, 0);
}

TEST(HevcPredictionUnit, UniPredictionAtPictureEdgesMatchesTheModel)
{
    struct Case {
        int x, y, mvx, mvy;
    };
    const Case cases[] = {{8, 0, -13, 7},   {8, 8, -47, -30}, {304, 224, 9, 11},
                          {296, 8, 50, -3}, {160, 120, 5, 6}, {8, 232, 2, 17}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " mv " << c.mvx << "," << c.mvy);
        Refs t;
        t.p.set_ref(0, 0, t.r4);
        fill(t.r4->tf.f, 1);
        skip_unit(t.p, c.x, c.y, 8, uni(0, c.mvx, c.mvy));
        const NXFrame *cur = t.cur->tf.f;
        int bad = 0;
        for (int y = c.y; y < c.y + 8; y++)
            for (int x = c.x; x < c.x + 8; x++)
                bad += cur->data[0][y * cur->linesize[0] + x] !=
                       model_luma(t.r4->tf.f, x, y, c.mvx, c.mvy);
        EXPECT_EQ(bad, 0);
        EXPECT_TRUE(same(t.p.motion(c.x + 4, c.y + 4), uni(0, c.mvx, c.mvy)));
    }
}

TEST(HevcPredictionUnit, BiPredictionFarOutsideUsesEdgeCopies)
{
    Refs t;
    Picture &p = t.p;
    p.s.sh.slice_type = KR_HEVC_SLICE_B;
    p.s.sh.nb_refs[0] = p.s.sh.nb_refs[1] = 1;
    p.set_ref(0, 0, t.r0);
    p.set_ref(1, 0, t.r4);
    const NXFrame *f0 = t.r0->tf.f, *f4 = t.r4->tf.f;
    fill(f0, 2);
    fill(f4, 3);
    // Vectors at the 16-bit limits, with fractions: every tap reads the
    // corner sample, so the block is the rounded mean of two corners.
    skip_unit(p, 64, 64, 16, bi(-32768, -32767, 0, 32767, 32766, 0));
    const NXFrame *cur = t.cur->tf.f;
    for (int c = 0; c < 3; c++) {
        const int sub = c ? 1 : 0;
        const int a = f0->data[c][0];
        const int w = f4->width >> sub, h = f4->height >> sub;
        const int b = f4->data[c][(h - 1) * f4->linesize[c] + w - 1];
        const int want = (a + b + 1) >> 1;
        int bad = 0;
        for (int y = 64 >> sub; y < (80 >> sub); y++)
            for (int x = 64 >> sub; x < (80 >> sub); x++)
                bad += cur->data[c][y * cur->linesize[c] + x] != want;
        EXPECT_EQ(bad, 0) << "plane " << c;
    }
}

// A block whose reference is missing is mid-grey, not what the buffer held;
// the samples around it stay.
TEST(HevcPredictionUnit, MissingReferenceGivesAGreyBlock)
{
    Refs t;
    Picture &p = t.p;
    p.s.sh.nb_refs[0] = 2;
    p.set_ref(0, 0, t.r4);
    p.set_ref(0, 1, nullptr); // damaged: index 1 names no picture
    const NXFrame *cur = t.cur->tf.f;
    fill(cur, 5);
    std::vector<uint8_t> want(cur->data[0], cur->data[0] + cur->linesize[0] * cur->height);
    for (int y = 32; y < 48; y++)
        std::fill_n(want.begin() + y * cur->linesize[0] + 32, 16, uint8_t{128});
    skip_unit(p, 32, 32, 16, uni(0, 4, 4, 1));
    EXPECT_TRUE(std::equal(want.begin(), want.end(), cur->data[0]));
    EXPECT_EQ(cur->data[1][16 * cur->linesize[1] + 16], 128);
    EXPECT_EQ(cur->data[2][23 * cur->linesize[2] + 23], 128);
    // The motion is still stored for later blocks.
    EXPECT_TRUE(same(p.motion(40, 40), uni(0, 4, 4, 1)));
}

TEST(HevcPredictionUnit, PlanePositionOutsideIsPlainArithmetic)
{
    alignas(16) uint8_t plane[64] = {};
    const uint8_t *p = kr_hevc_plane_position(plane, 8, -40000, -3, 1);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p),
              reinterpret_cast<uintptr_t>(plane) - uintptr_t(80000 + 24));
    EXPECT_EQ(kr_hevc_plane_position(plane, 8, 3, 2, 0), plane + 19);
}

} // namespace
