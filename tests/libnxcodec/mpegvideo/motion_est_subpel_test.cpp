// Sub-pel refinement: the accuracy of every search on a plane shifted by
// known vectors, the half-pel candidates chosen from the neighbour scores,
// the number of quarter-pel positions scored, and the early returns.
#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "libnxcodec/dsp/me_cmp.h"
#include "libnxcodec/mpegvideo/motion_est.h"
#include "libnxcodec/mpegvideo/motion_est_search.h"
#include "tests/libnxcodec/mpegvideo/motion_est_fixture.h"

namespace {

using me_fixture::HpelHook;
using me_fixture::Options;
using me_fixture::Slice;

// The full-pel search and the refinement the set-up chose, as the drivers
// run them for a 16x16 block.
void search(Slice &sl, int *mx, int *my, int *dmin = nullptr)
{
    const int P[KR_ME_PRED_COUNT][2] = {};
    int d = kr_epzs_motion_search(sl.s, mx, my, P, 0, 0, sl.s->p_mv_table, 65536 >> 1, 0, 16);
    d = sl.me().subpel_search(sl.s, mx, my, d, 0, 0, 0, 16);
    if (dmin)
        *dmin = d;
}

struct Refinement {
    const char *name;
    int flags, cmp, subcmp, mbcmp;
    KRSubpelSearchFunc chosen;
};
const Refinement kRefinements[] = {
    {"sad-hpel", 0, KR_CMP_SAD, KR_CMP_SAD, KR_CMP_SAD, kr_me_sad_hpel_refine},
    {"hpel", 0, KR_CMP_SAD, KR_CMP_SAD, KR_CMP_SATD, kr_me_hpel_refine},
    {"hpel-satd", 0, KR_CMP_SATD, KR_CMP_SATD, KR_CMP_SATD, kr_me_hpel_refine},
    {"hpel-sse-sub", 0, KR_CMP_SAD, KR_CMP_SSE, KR_CMP_SAD, kr_me_hpel_refine},
    {"hpel-chroma", 0, KR_CMP_SAD | KR_CMP_CHROMA, KR_CMP_SAD | KR_CMP_CHROMA, KR_CMP_SAD,
     kr_me_hpel_refine},
    {"qpel", NX_CODEC_FLAG_QPEL, KR_CMP_SAD, KR_CMP_SAD, KR_CMP_SAD, kr_me_qpel_refine},
    {"qpel-sse-sub", NX_CODEC_FLAG_QPEL, KR_CMP_SAD, KR_CMP_SSE, KR_CMP_SAD, kr_me_qpel_refine},
};

TEST(MotionEstSubpel, EverySearchFindsTheShift)
{
    // Shifts in half-pel units: (+5, -3) and (+2.5, +1.5) full-pel. The
    // coarse patterns start small enough to stay in the shift's basin; the
    // full search's window just holds the shift (a wider one leaves other
    // points' scores in the map slots of the result's diagonal
    // neighbours, which the quarter-pel model reads).
    struct Case {
        int dia;
        int shift[2];
    };
    std::vector<Case> cases;
    for (int dia : {0, 1, 2, 4, 257 + 1, 257 + 3, 513 + 2, 513 + 4, 769 + 3, -1, -3})
        for (const auto &v : {std::pair{10, -6}, std::pair{5, 3}})
            cases.push_back({dia, {v.first, v.second}});
    cases.push_back({1024 + 5, {10, -6}});
    cases.push_back({1024 + 3, {5, 3}});
    for (const Refinement &r : kRefinements)
        for (const Case &k : cases) {
            const int dia = k.dia;
            const int *v = k.shift;
            Slice sl(Options{.flags = r.flags, .cmp = r.cmp, .subcmp = r.subcmp, .mbcmp = r.mbcmp,
                             .dia_size = dia});
            ASSERT_EQ(sl.init_result, 0);
            ASSERT_EQ(sl.me().subpel_search, r.chosen) << r.name;
            sl.fill_shifted(v[0], v[1]);
            sl.set_mb(2, 2);
            int mx, my;
            search(sl, &mx, &my);
            const int unit = (r.flags & NX_CODEC_FLAG_QPEL) ? 2 : 1;
            EXPECT_EQ(mx, unit * v[0]) << r.name << " dia_size " << dia << " shift " << v[0] << "," << v[1];
            EXPECT_EQ(my, unit * v[1]) << r.name << " dia_size " << dia << " shift " << v[0] << "," << v[1];
        }
}

TEST(MotionEstSubpel, EveryCodecIdentity)
{
    // H.261 has no sub-pel vectors: its search ends on the full-pel result,
    // doubled; every other identity refines to the half-pel shift.
    for (const me_fixture::CodecIdentity &id : me_fixture::kCodecs)
        for (const auto &v : {std::pair{10, -6}, std::pair{5, 3}}) {
            Options o;
            o.codec = id.id;
            o.mbcmp = KR_CMP_SATD;
            Slice sl(o);
            ASSERT_EQ(sl.init_result, 0);
            sl.fill_shifted(v.first, v.second);
            sl.set_mb(2, 2);
            int mx, my;
            search(sl, &mx, &my);
            if (id.id == NX_CODEC_ID_H261) {
                EXPECT_EQ(sl.me().subpel_search, kr_me_subpel_none);
                EXPECT_EQ(mx & 1, 0) << id.name;
                EXPECT_EQ(my & 1, 0) << id.name;
                EXPECT_LE(std::abs(mx - v.first), 1) << id.name;
                EXPECT_LE(std::abs(my - v.second), 1) << id.name;
            } else {
                EXPECT_EQ(mx, v.first) << id.name;
                EXPECT_EQ(my, v.second) << id.name;
            }
        }
}

TEST(MotionEstSubpel, HalfpelCandidatesFromNeighbourScores)
{
    struct Case {
        int t, l, r, b;
        std::vector<HpelHook::Point> offsets;
    };
    const Case cases[] = {
        {50, 70, 70, 50, {{0, -1}, {-1, -1}, {1, -1}, {-1, 0}}},  // t = b, l = r
        {10, 10, 15, 20, {{0, -1}, {-1, -1}, {1, -1}, {-1, 0}}},
        {10, 10, 30, 12, {{0, -1}, {-1, -1}, {-1, 1}, {-1, 0}}},
        {10, 15, 10, 20, {{0, -1}, {1, -1}, {-1, -1}, {1, 0}}},
        {10, 30, 10, 12, {{0, -1}, {1, -1}, {1, 1}, {1, 0}}},
        {12, 10, 30, 10, {{-1, -1}, {-1, 0}, {-1, 1}, {0, 1}}},
        {20, 10, 15, 10, {{1, 1}, {-1, 0}, {-1, 1}, {0, 1}}},
        {12, 30, 10, 10, {{1, -1}, {1, 0}, {1, 1}, {0, 1}}},
        {20, 15, 10, 10, {{-1, 1}, {1, 0}, {1, 1}, {0, 1}}},
    };
    for (const Case &c : cases) {
        Options o;
        o.mbcmp = KR_CMP_SATD;  // the half-pel refiner
        Slice sl(o);
        sl.fill_shifted(0, 0);
        sl.set_mb(2, 2);
        KRMotionEstContext &me = sl.me();
        // Full-pel vector (1, 1) with the prediction on it, so that the
        // neighbours' costs are alike.
        me.pred_x = me.pred_y = 2;
        const int index = 1 + 8;
        me.score_map[(index - 8) & 63] = c.t;
        me.score_map[(index - 1) & 63] = c.l;
        me.score_map[(index + 1) & 63] = c.r;
        me.score_map[(index + 8) & 63] = c.b;
        HpelHook hook;
        hook.install(sl);
        int mx = 1, my = 1;
        kr_me_hpel_refine(sl.s, &mx, &my, 1 << 30, 0, 0, 0, 16);
        std::vector<HpelHook::Point> got;
        for (const HpelHook::Point &p : hook.points)
            got.push_back({p.x - 2, p.y - 2});
        EXPECT_EQ(got, c.offsets) << c.t << " " << c.l << " " << c.r << " " << c.b;
    }
}

int g_cmp_calls;
int counting_sad(KRMPVEncContext *s, const uint8_t *a, const uint8_t *b, ptrdiff_t stride, int h)
{
    g_cmp_calls++;
    return kr_cmp_sad_16(s, a, b, stride, h);
}

TEST(MotionEstSubpel, QuarterpelPositionsScored)
{
    struct Case {
        int subq, scored;
    };
    const Case cases[] = {{0, 0}, {1, 1}, {5, 5}, {8, 8}, {12, 8}, {-2, 0}};
    for (const Case &c : cases) {
        Options o;
        o.flags = NX_CODEC_FLAG_QPEL;
        o.subq = c.subq;
        o.dia_size = 2;  // the fitted model: nothing scored but the list
        Slice sl(o);
        sl.fill_shifted(5, 3);
        sl.set_mb(2, 2);
        const int P[KR_ME_PRED_COUNT][2] = {};
        int mx, my;
        const int d =
            kr_epzs_motion_search(sl.s, &mx, &my, P, 0, 0, sl.s->p_mv_table, 65536 >> 2, 0, 16);
        sl.me().cmp[0] = counting_sad;
        g_cmp_calls = 0;
        const int fx = mx, fy = my;
        const int r = kr_me_qpel_refine(sl.s, &mx, &my, d, 0, 0, 0, 16);
        EXPECT_EQ(g_cmp_calls, c.scored) << "subq " << c.subq;
        if (!c.scored) {
            EXPECT_EQ(mx, 4 * fx);
            EXPECT_EQ(my, 4 * fy);
            EXPECT_EQ(r, d);
        }
    }
}

TEST(MotionEstSubpel, SkipAndRangeEdgeReturns)
{
    // Full-pel (mx, my) with dmin 777: a skipped block gives (0, 0), a
    // vector on the edge of the range is only scaled, both keep dmin.
    struct Case {
        KRSubpelSearchFunc refine;
        int skip, mx, my;
        int want_x, want_y;
    };
    // Range of macroblock (2, 2) of 96x64: x -48..64, y -48..32.
    const Case cases[] = {
        {kr_me_hpel_refine, 1, 3, 2, 0, 0},      {kr_me_sad_hpel_refine, 1, 3, 2, 0, 0},
        {kr_me_qpel_refine, 1, 3, 2, 0, 0},      {kr_me_subpel_none, 1, 3, 2, 6, 4},
        {kr_me_hpel_refine, 0, 64, 2, 128, 4},   {kr_me_sad_hpel_refine, 0, -48, 2, -96, 4},
        {kr_me_qpel_refine, 0, 3, 32, 12, 128},  {kr_me_hpel_refine, 0, 3, -48, 6, -96},
        {kr_me_subpel_none, 0, -48, 32, -96, 64},
    };
    for (const Case &c : cases) {
        Options o;
        o.flags = c.refine == kr_me_qpel_refine ? NX_CODEC_FLAG_QPEL : 0;
        Slice sl(o);
        sl.fill_shifted(0, 0);
        sl.set_mb(2, 2);
        sl.me().skip = c.skip;
        int mx = c.mx, my = c.my;
        EXPECT_EQ(c.refine(sl.s, &mx, &my, 777, 0, 0, 0, 16), 777);
        EXPECT_EQ(mx, c.want_x);
        EXPECT_EQ(my, c.want_y);
    }
}

TEST(MotionEstSubpel, RescoreUnderTheSubpelMetric)
{
    // "cmp" SAD, "subcmp" SSE: the full-pel result is scored again with
    // SSE; the 16x16 zero vector carries no cost, an 8x8 one does. The
    // range ends at the vector, so nothing else is tried.
    struct Case {
        KRSubpelSearchFunc refine;
        int flags, size, h, unit;
        bool cost;
    };
    const Case cases[] = {
        {kr_me_hpel_refine, 0, 0, 16, 2, false},
        {kr_me_hpel_refine, 0, 1, 8, 2, true},
        {kr_me_qpel_refine, NX_CODEC_FLAG_QPEL, 0, 16, 4, false},
        {kr_me_qpel_refine, NX_CODEC_FLAG_QPEL, 1, 8, 4, true},
    };
    for (const Case &c : cases) {
        Options o;
        o.flags = c.flags;
        o.subcmp = KR_CMP_SSE;
        Slice sl(o);
        sl.fill_shifted(3, 1);
        sl.set_mb(2, 2);
        KRMotionEstContext &me = sl.me();
        me.xmax = 0;
        me.pred_x = 3 * c.unit;
        me.pred_y = -c.unit;
        me.subpel_penalty_factor = 5;
        int mx = 0, my = 0;
        const int d = c.refine(sl.s, &mx, &my, 777, 0, 0, c.size, c.h);
        const int sse = kr_me_cmp_fullpel(sl.s, 0, 0, c.size, c.h, 0, 0, me.subpel_cmp[c.size],
                                          me.subpel_cmp[c.size + 1], me.subpel_flags);
        const uint8_t *pen = me.current_mv_penalty;
        EXPECT_EQ(d, sse + (c.cost ? 5 * (pen[-3 * c.unit] + pen[c.unit]) : 0)) << c.size;
        EXPECT_EQ(mx, 0);
        EXPECT_EQ(my, 0);
    }
}

TEST(MotionEstSubpel, SadRefinerPricesByPredictionPlusVector)
{
    // A plane moved by half a sample to the right: the SAD refiner finds
    // (1, 0) half-pel with a SAD of 0, so its score is the cost alone,
    // taken from the penalty row at prediction + vector.
    const int preds[][2] = {{0, 0}, {-4, 2}, {6, -6}};
    for (const auto &p : preds) {
        Slice sl;
        sl.fill_shifted(1, 0);
        sl.set_mb(2, 2);
        KRMotionEstContext &me = sl.me();
        ASSERT_EQ(me.subpel_search, kr_me_sad_hpel_refine);
        me.pred_x = p[0];
        me.pred_y = p[1];
        me.subpel_penalty_factor = 3;
        int mx, my, d;
        search(sl, &mx, &my, &d);
        EXPECT_EQ(mx, 1);
        EXPECT_EQ(my, 0);
        const uint8_t *pen = me.current_mv_penalty;
        EXPECT_EQ(d, 3 * (pen[p[0] + 1] + pen[p[1]])) << p[0] << "," << p[1];
    }
}

} // namespace
