// Full-pel search patterns and predictor searches, observed through the
// points they score on made-up surfaces, and their results on a textured
// plane shifted by known vectors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <utility>
#include <vector>

#include "libnxcodec/mpegvideo/motion_est.h"
#include "libnxcodec/mpegvideo/motion_est_search.h"
#include "tests/libnxcodec/mpegvideo/motion_est_fixture.h"

namespace {

using me_fixture::ScoreHook;
using me_fixture::Slice;
using Point = ScoreHook::Point;

int flat_surface(int, int, const void *)
{
    return 100;
}

// A V-shaped surface with its single minimum at the given point.
int v_surface(int x, int y, const void *arg)
{
    const int *m = static_cast<const int *>(arg);
    return 8 * std::abs(x - m[0]) + 8 * std::abs(y - m[1]) + 16;
}

// Runs the predictor search of a slice's first row with zero predictors,
// so that only the zero vector is scored before the pattern.
int search_first_row(Slice &sl, int *mx, int *my, int size = 0, int h = 16)
{
    static const int zero[KR_ME_PRED_COUNT][2] = {};
    return kr_epzs_motion_search(sl.s, mx, my, zero, 0, 0, sl.s->p_mv_table, 65536 >> 1, size, h);
}

// A slice whose macroblock (1, 1) opens the slice: range x -32..80,
// y -32..48, and no predictor but zero.
struct PatternSlice : Slice {
    explicit PatternSlice(int dia) : Slice(options(dia))
    {
        s->c.start_mb_y = 1;
        set_mb(1, 1);
    }
    static me_fixture::Options options(int dia)
    {
        me_fixture::Options o;
        o.dia_size = dia;
        return o;
    }
};

std::vector<Point> square(int r, bool skip_centre)
{
    std::vector<Point> v;
    for (int y = -r; y <= r; y++)
        for (int x = -r; x <= r; x++)
            if (!(skip_centre && !x && !y))
                v.push_back({x, y});
    return v;
}

TEST(MotionEstPatterns, SelectionByDiamondSize)
{
    // On a flat surface the vector cost keeps (0, 0) best, so each pattern
    // scores its first ring (and its smaller rings) and stops.
    const std::vector<Point> small = {{-1, 0}, {0, -1}, {1, 0}, {0, 1}};
    const std::vector<Point> growing2 = {{0, 1},  {1, 0},  {0, -1}, {-1, 0},  {0, 2},   {1, 1},
                                         {2, 0},  {1, -1}, {0, -2}, {-1, -1}, {-2, 0},  {-1, 1}};
    const std::vector<Point> large1 = {{-2, 0}, {-1, -1}, {0, -2}, {1, -1}, {2, 0},  {1, 1},
                                       {0, 2},  {-1, 1},  {1, 0},  {0, 1},  {-1, 0}, {0, -1}};
    const std::vector<Point> final4 = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
    const std::vector<Point> hex1 = {{-1, 0}, {1, 0}, {0, 1}, {0, -1}};
    const std::vector<Point> hex3 = {{-3, 0}, {3, 0},  {1, 3},   {1, -3},  {-2, 3},  {-2, -3},
                                     {-2, 0}, {2, 0},  {1, 2},   {1, -2},  {-1, 2},  {-1, -2},
                                     {-1, 0}, {1, 0},  {0, 1},   {0, -1}};
    const std::vector<Point> pow2 = {{0, 1},  {1, 0},  {0, -1},  {-1, 0}, {0, 2},  {2, 0},
                                     {0, -2}, {-2, 0}, {0, 4},   {4, 0},  {0, -4}, {-4, 0},
                                     {2, 2},  {2, -2}, {-2, -2}, {-2, 2}};
    struct Case {
        int dia;
        std::vector<Point> after_zero;
    };
    const Case cases[] = {
        {0, small},     {1, small},         {2, growing2},
        {257, large1},  {512, final4},      {513, hex1},
        {515, hex3},    {768, {}},          {769, square(2, true)},
        {1025, square(1, true)}, {-1, pow2},
    };
    for (const Case &c : cases) {
        PatternSlice sl(c.dia);
        ScoreHook hook;
        hook.install(sl, flat_surface);
        int mx = 9, my = 9;
        search_first_row(sl, &mx, &my);
        std::vector<Point> want = {{0, 0}};
        want.insert(want.end(), c.after_zero.begin(), c.after_zero.end());
        EXPECT_EQ(hook.points, want) << "dia_size " << c.dia;
        EXPECT_EQ(mx, 0) << c.dia;
        EXPECT_EQ(my, 0) << c.dia;
    }
}

TEST(MotionEstPatterns, LargeToSmallStepSizes)
{
    struct Case {
        int dia;
        std::vector<int> radii;
    };
    const Case cases[] = {{262, {6, 5, 4, 3, 2, 1}}, {264, {8, 4, 2, 1}}, {256 + 12, {12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}}};
    for (const Case &c : cases) {
        PatternSlice sl(c.dia);
        ScoreHook hook;
        hook.install(sl, flat_surface);
        int mx, my;
        search_first_row(sl, &mx, &my);
        // Each round of the large diamond starts at (-2r, 0).
        std::vector<int> radii;
        for (size_t i = 1; i < hook.points.size(); i += 8) {
            const Point p = hook.points[i];
            if (p.y || p.x >= -1)
                break;
            radii.push_back(-p.x / 2);
        }
        EXPECT_EQ(radii, c.radii) << c.dia;
    }
}

TEST(MotionEstPatterns, EveryPatternEndsOnTheSingleMinimum)
{
    // Minima inside the range and on each of its edges and corners
    // (range x -32..80, y -32..48).
    const int minima[][2] = {{5, -3}, {-32, -32}, {80, 48}, {-32, 48}, {80, -32},
                             {0, 48}, {17, -32}, {-32, 3}, {80, 0}};
    // The power-of-two and SAB diamonds stop at the range's edges (they
    // expand only points strictly inside), so they reach interior minima
    // only.
    const int patterns[] = {0, 1, 2, 5, 256, 257, 262, 264, 513, 515, 520, 769, 772, 776, 1024,
                            -1, -2, -8, -64};
    for (int dia : patterns)
        for (const auto &m : minima) {
            if (dia < 0 && &m != &minima[0])
                continue;
            PatternSlice sl(dia);
            ScoreHook hook;
            hook.install(sl, v_surface, m);
            int mx, my;
            const int d = search_first_row(sl, &mx, &my);
            EXPECT_EQ(mx, m[0]) << "dia_size " << dia << " minimum " << m[0] << "," << m[1];
            EXPECT_EQ(my, m[1]) << "dia_size " << dia << " minimum " << m[0] << "," << m[1];
            // Score plus cost of the result.
            const uint8_t *pen = sl.me().current_mv_penalty;
            EXPECT_EQ(d, 16 + pen[2 * m[0]] + pen[2 * m[1]]) << dia;
            // Every scored point lies inside the range.
            for (const Point &p : hook.points) {
                EXPECT_TRUE(p.x >= -32 && p.x <= 80 && p.y >= -32 && p.y <= 48)
                    << "dia_size " << dia << " left the range at " << p.x << "," << p.y;
            }
        }
}

TEST(MotionEstPatterns, SmallDiamondWalkOrder)
{
    // A walk along x to the minimum scores the three new neighbours of
    // each new centre, left-up-right-down without the side it came from.
    PatternSlice sl(0);
    ScoreHook hook;
    const int m[2] = {6, 0};
    hook.install(sl, v_surface, m);
    int mx, my;
    search_first_row(sl, &mx, &my);
    EXPECT_EQ(mx, 6);
    EXPECT_EQ(my, 0);
    std::vector<Point> want = {{0, 0}, {-1, 0}, {0, -1}, {1, 0}, {0, 1}};
    for (int x = 1; x <= 6; x++) {
        want.push_back({x, -1});
        want.push_back({x + 1, 0});
        want.push_back({x, 1});
    }
    EXPECT_EQ(hook.points, want);
}

TEST(MotionEstPatterns, FullSearchKeepsTheWindowResult)
{
    // The window (radius 2 around zero) ends at (2, -2); the five final
    // checks score its new neighbours, and the lower (3, -2) does not win.
    const int m[2] = {4, -2};
    PatternSlice sl(1024 + 2);
    ScoreHook hook;
    hook.install(sl, v_surface, m);
    int mx, my;
    const int d = search_first_row(sl, &mx, &my);
    EXPECT_EQ(mx, 2);
    EXPECT_EQ(my, -2);
    const uint8_t *pen = sl.me().current_mv_penalty;
    EXPECT_EQ(d, 16 + 16 + pen[4] + pen[-4]);
    const std::vector<Point> tail(hook.points.end() - 2, hook.points.end());
    EXPECT_EQ(tail, (std::vector<Point>{{3, -2}, {2, -3}}));
}

TEST(MotionEstPatterns, PowerOfTwoDiamondSkipsRadiiLeavingTheRange)
{
    // With x only 2 above xmin, radius 4 leaves the range: rounds 1 and 2
    // only.
    PatternSlice sl(-1);
    sl.me().xmin = -2;
    ScoreHook hook;
    hook.install(sl, flat_surface);
    int mx, my;
    search_first_row(sl, &mx, &my);
    const std::vector<Point> want = {{0, 0},  {0, 1},  {1, 0},  {0, -1}, {-1, 0},
                                     {0, 2},  {2, 0},  {0, -2}, {-2, 0}};
    EXPECT_EQ(hook.points, want);
}

TEST(MotionEstPatterns, SabDiamondExpandsFillerEntries)
{
    // A fresh map generation holds no point: both minima are fillers at
    // (0, 0), strictly inside the range, and the first is expanded. Its
    // left neighbour beats the fillers, then that one's neighbours; (0, 0)
    // itself is scored only as a neighbour, with its cost.
    PatternSlice sl(-2);
    ScoreHook hook;
    hook.install(sl, flat_surface);
    kr_me_new_map_generation(&sl.me());
    int best[2] = {5, 5};
    const int d = kr_me_sab_diamond_search(sl.s, best, 0, 0, 1, 0, 16, 0);
    const std::vector<Point> want = {{-1, 0}, {-2, 0}, {0, 0},   {1, 0},
                                     {0, -1}, {0, 1},  {-1, -1}, {-1, 1}};
    EXPECT_EQ(hook.points, want);
    EXPECT_EQ(best[0], 0);
    EXPECT_EQ(best[1], 0);
    const uint8_t *pen = sl.me().current_mv_penalty;
    EXPECT_EQ(d, 100 + 2 * pen[0]);
}

// --------------------------------------------------------- predictor search

int zero_vector_surface(int x, int y, const void *arg)
{
    return (x || y) ? 5000 : *static_cast<const int *>(arg);
}

TEST(MotionEstPredictors, EarlyZeroVectorDecision)
{
    struct Case {
        bool first_row;
        int zero_score;
        int left_x;  // predictor 1, half-pel
        int mv0_threshold;
        bool skip;
    };
    const Case cases[] = {
        {false, 255, 0, 256, true},   {false, 256, 0, 256, false}, {true, 0, 0, 256, false},
        {false, 0, 2, 256, false},    {false, 511, 0, 512, true},  {false, 0, 0, 0, false},
        {false, 100, 0, 2147483647, true},
    };
    for (const Case &c : cases) {
        me_fixture::Options o;
        o.mv0_threshold = c.mv0_threshold;
        Slice sl(o);
        sl.s->c.start_mb_y = c.first_row ? 1 : 0;
        sl.set_mb(1, 1);
        ScoreHook hook;
        hook.install(sl, zero_vector_surface, &c.zero_score);
        int P[KR_ME_PRED_COUNT][2] = {};
        P[KR_ME_PRED_LEFT][0] = c.left_x;
        int mx = 7, my = 7;
        const int d = kr_epzs_motion_search(sl.s, &mx, &my, P, 0, 0, sl.s->p_mv_table, 32768, 0, 16);
        EXPECT_EQ(sl.me().skip, c.skip ? 1 : 0) << c.zero_score << " " << c.first_row;
        EXPECT_EQ(mx, 0);
        EXPECT_EQ(my, 0);
        EXPECT_EQ(d, c.zero_score);
        if (c.skip)
            EXPECT_EQ(hook.points.size(), 1u);
        else
            EXPECT_GT(hook.points.size(), 1u);
    }
}

int constant_surface(int, int, const void *arg)
{
    return *static_cast<const int *>(arg);
}

TEST(MotionEstPredictors, ZeroVectorPricedInBPicturesAndWithMv0)
{
    struct Case {
        int pict_type, me_flags, mpv_flags;
        bool priced;
        ScoreHook::Surface surface;
    };
    // Direct-mode candidates are scored on a two-reference prediction, not
    // at a reference position: every candidate scores alike there.
    const Case cases[] = {
        {KR_PICTURE_TYPE_P, 0, 0, false, zero_vector_surface},
        {KR_PICTURE_TYPE_B, 0, 0, true, zero_vector_surface},
        {KR_PICTURE_TYPE_B, KR_ME_FLAG_DIRECT, 0, false, constant_surface},
        {KR_PICTURE_TYPE_P, 0, KR_MPV_FLAG_MV0, true, zero_vector_surface},
    };
    for (const Case &c : cases) {
        Slice sl;
        sl.s->c.start_mb_y = 1;
        sl.set_mb(1, 1);
        sl.s->c.pict_type = c.pict_type;
        sl.s->mpv_flags = c.mpv_flags;
        sl.me().flags |= c.me_flags;
        sl.me().pred_x = 6;
        sl.me().pred_y = -4;
        sl.me().penalty_factor = 3;
        const int zero = 40;
        ScoreHook hook;
        hook.install(sl, c.surface, &zero);
        int P[KR_ME_PRED_COUNT][2] = {};
        int mx, my;
        const int d = kr_epzs_motion_search(sl.s, &mx, &my, P, 0, 0, sl.s->p_mv_table, 32768, 0, 16);
        const uint8_t *pen = sl.me().current_mv_penalty;
        EXPECT_EQ(d, zero + (c.priced ? 3 * (pen[6] + pen[-4]) : 0)) << c.pict_type;
    }
}

int block_surface(int x, int y, const void *arg)
{
    const int *v = static_cast<const int *>(arg);
    return (x == v[0] && y == v[1]) ? v[2] : 2000000;
}

TEST(MotionEstPredictors, BlockSearchScoreOfNothingBetter)
{
    // Only the vector (v0, v1) scores v2; every other point 2000000.
    struct Case {
        int v[3];
        bool found;
    };
    const Case cases[] = {
        {{3, 1, 999000}, true},
        {{3, 1, 1000000}, false},
        {{40, 40, 5}, false},  // no predictor leads there
    };
    for (const Case &c : cases) {
        Slice sl;
        sl.set_mb(1, 1);
        ScoreHook hook;
        hook.install(sl, block_surface, c.v);
        int P[KR_ME_PRED_COUNT][2] = {};
        P[KR_ME_PRED_COARSE][0] = 6;  // (3, 1) full-pel
        P[KR_ME_PRED_COARSE][1] = 2;
        int mx = 9, my = 9;
        const int d = kr_epzs_block_search(sl.s, &mx, &my, P, 0, 0, sl.s->p_mv_table, 32768, 1);
        const uint8_t *pen = sl.me().current_mv_penalty;
        EXPECT_EQ(d, c.found ? c.v[2] + pen[6] + pen[2] : KR_ME_BLOCK_NO_SCORE) << c.v[2];
        EXPECT_EQ(mx, c.found ? 3 : 0);
        EXPECT_EQ(my, c.found ? 1 : 0);
    }
}

TEST(MotionEstPredictors, PreviousPictureNeighbourhood)
{
    // "last_pred" 1 at macroblock (0, 1) of a 6x4 picture: rows 0..2,
    // columns 0..1, each read one column right and one row down. Every
    // previous vector is distinct, so the scored points name the entries.
    me_fixture::Options o;
    o.last_pred = 1;
    Slice sl(o);
    sl.set_mb(0, 1);
    const int stride = sl.s->c.mb_stride;
    int16_t(*last)[2] = sl.s->p_mv_table;
    auto vec_of = [&](int index) { return Point{2 * (index % stride) - 3, index / stride - 2}; };
    for (int i = -stride; i < (sl.s->c.mb_height + 1) * stride; i++) {
        const Point v = vec_of(i + stride);  // distinct for every entry
        last[i][0] = (int16_t)(2 * v.x);
        last[i][1] = (int16_t)(2 * v.y);
    }
    const int zero = 300;  // above the early-decision threshold, below the rest
    ScoreHook hook;
    hook.install(sl, zero_vector_surface, &zero);
    int P[KR_ME_PRED_COUNT][2] = {};
    int mx, my;
    kr_epzs_motion_search(sl.s, &mx, &my, P, 0, 0, last, 32768, 0, 16);
    std::set<std::pair<int, int>> scored;
    for (const Point &p : hook.points)
        scored.insert({p.x, p.y});
    for (int r2 = 0; r2 <= 2; r2++)
        for (int c2 = 0; c2 <= 1; c2++) {
            const Point v = vec_of((c2 + 1) + (r2 + 1) * stride + stride);
            EXPECT_TRUE(scored.count({v.x, v.y})) << c2 << "," << r2;
        }
    // Column 2 lies outside the neighbourhood: its entries are not read.
    for (int r2 = 0; r2 <= 2; r2++) {
        const Point v = vec_of(3 + (r2 + 1) * stride + stride);
        EXPECT_FALSE(scored.count({v.x, v.y})) << r2;
    }
}

} // namespace
