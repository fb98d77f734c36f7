// Inter prediction of whole macroblocks against a plain model of the
// standard's interpolation over a reference padded without limit: random
// partitions and vectors, many of them far outside the picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <ostream>
#include <random>
#include <string>

#include "h264_mb_harness.h"

namespace {

using h264_mb_test::MbHarness;
using h264_mb_test::TestPicture;

// Full sample of an endlessly padded plane.
int at(const TestPicture &p, int plane, int x, int y)
{
    // Chroma planes have their own size, so clamping to the luma size would read outside them.
    // Clamping the coordinates repeats the edge samples however far away the position is.
    const int w = plane ? p.cw : p.width;
    const int h = plane ? p.ch : p.height;
    return p.sample(plane, std::clamp(x, 0, w - 1), std::clamp(y, 0, h - 1));
}

// The six weights add up to 32, so one pass is scaled back by a shift of 5 and two passes by a
// shift of 10.
int tap6(int a, int b, int c, int d, int e, int f) { return a - 5 * b + 20 * c + 20 * d - 5 * e + f; }

// Luma sample at quarter-sample position (x4, y4), as the standard defines it.
int luma_model(const TestPicture &p, int x4, int y4, int maxv)
{
    // Shift and mask split negative positions correctly too: -3 becomes whole sample -1 and
    // fraction 1, since 4 * -1 + 1 = -3.
    const int x = x4 >> 2, y = y4 >> 2, fx = x4 & 3, fy = y4 & 3;
    auto clip = [&](int v) { return std::clamp(v, 0, maxv); };
    auto G = [&](int dx, int dy) { return at(p, 0, x + dx, y + dy); };
    // Unrounded horizontal half sample between (x+dx, y+dy) and its right.
    auto b1 = [&](int dx, int dy) {
        return tap6(G(dx - 2, dy), G(dx - 1, dy), G(dx, dy), G(dx + 1, dy), G(dx + 2, dy),
                    G(dx + 3, dy));
    };
    auto h1 = [&](int dx, int dy) {
        return tap6(G(dx, dy - 2), G(dx, dy - 1), G(dx, dy), G(dx, dy + 1), G(dx, dy + 2),
                    G(dx, dy + 3));
    };
    auto b = [&](int dx, int dy) { return clip((b1(dx, dy) + 16) >> 5); };
    auto h = [&](int dx, int dy) { return clip((h1(dx, dy) + 16) >> 5); };
    // The centre sample filters the unrounded horizontal sums vertically and rounds once at the
    // end. Building it from the rounded and clipped b values would give different results.
    auto j = [&](int dx, int dy) {
        return clip((tap6(b1(dx, dy - 2), b1(dx, dy - 1), b1(dx, dy), b1(dx, dy + 1),
                          b1(dx, dy + 2), b1(dx, dy + 3)) +
                     512) >>
                    10);
    };
    auto avg = [](int u, int v) { return (u + v + 1) >> 1; };
    // The index is the horizontal fraction plus four times the vertical one. Fractions (3, 1) give
    // case 7, which averages the half sample of this row with the vertical half sample one column
    // to the right.
    switch (fx + 4 * fy) {
    case 0: return G(0, 0);
    case 1: return avg(G(0, 0), b(0, 0));
    case 2: return b(0, 0);
    case 3: return avg(G(1, 0), b(0, 0));
    case 4: return avg(G(0, 0), h(0, 0));
    case 5: return avg(b(0, 0), h(0, 0));
    case 6: return avg(b(0, 0), j(0, 0));
    case 7: return avg(b(0, 0), h(1, 0));
    case 8: return h(0, 0);
    case 9: return avg(h(0, 0), j(0, 0));
    case 10: return j(0, 0);
    case 11: return avg(j(0, 0), h(1, 0));
    case 12: return avg(G(0, 1), h(0, 0));
    case 13: return avg(h(0, 0), b(0, 1));
    case 14: return avg(j(0, 0), b(0, 1));
    default: return avg(h(1, 0), b(0, 1));
    }
}

// Chroma sample at eighth-sample position (4:2:0).
int chroma_model(const TestPicture &p, int plane, int x8, int y8)
{
    const int x = x8 >> 3, y = y8 >> 3, fx = x8 & 7, fy = y8 & 7;
    // The four weights add up to 64, so 32 rounds and the shift by 6 scales back. With both
    // fractions 0 the sample itself comes out unchanged.
    return ((8 - fx) * (8 - fy) * at(p, plane, x, y) + fx * (8 - fy) * at(p, plane, x + 1, y) +
            (8 - fx) * fy * at(p, plane, x, y + 1) + fx * fy * at(p, plane, x + 1, y + 1) + 32) >>
           6;
}

struct Partition {
    int x, y, w, h; // luma samples inside the macroblock
};

struct McCase {
    const char *name;
    int depth;
    bool bipred;
    int far; // spread of the vectors in quarter samples
};

// Makes a failing case print its name instead of the raw bytes of the struct.
void PrintTo(const McCase &c, std::ostream *os) { *os << c.name; }

class H264MotionCompensation : public ::testing::TestWithParam<McCase> {};

TEST_P(H264MotionCompensation, MatchesThePaddedReferenceModel)
{
    const McCase c = GetParam();
    const int maxv = (1 << c.depth) - 1;
    // The seed depends only on the case, so a failure repeats with the same partitions and
    // vectors.
    std::mt19937 rng(1234 + c.depth + 7 * c.bipred + c.far);
    MbHarness t(3, 3, c.depth, 1);
    TestPicture ref[2];
    for (auto &r : ref) {
        // The references measure 48 by 48 samples, the size of the 3 by 3 macroblocks decoded
        // here.
        r.init(48, 48, t.pic.ps, 1);
        r.fill_random(rng, c.depth);
    }
    for (int list = 0; list < 2; list++) {
        KRH264RefEntry &e = t.sl->ref_list[list][0];
        for (int p = 0; p < 3; p++) {
            // The slice only borrows these planes, so the reference pictures have to stay alive
            // through the decode calls.
            e.data[p] = ref[list].frame.data[p];
            e.linesize[p] = ref[list].frame.linesize[p];
        }
        e.reference = 3;
    }
    t.sl->list_count = c.bipred ? 2 : 1;
    std::uniform_int_distribution<int> vec(-c.far, c.far);
    std::uniform_int_distribution<int> pick(0, 3);

    for (int iter = 0; iter < 40; iter++) {
        const int mbx = pick(rng) % 3, mby = pick(rng) % 3;
        static constexpr uint32_t kShapes[4] = {0x8, 0x10, 0x20, 0x40};
        const uint32_t shape = kShapes[pick(rng)];
        // The 0x3000 bits select list 0 and the 0xC000 bits add list 1. The parts built below must
        // describe the same split as this type, because the check walks the parts and not the
        // type.
        uint32_t type = shape | 0x3000 | (c.bipred ? 0xC000u : 0u);
        t.at(mbx, mby, type);
        std::vector<Partition> parts;
        if (shape == 0x8) {
            parts = {{0, 0, 16, 16}};
        } else if (shape == 0x10) {
            parts = {{0, 0, 16, 8}, {0, 8, 16, 8}};
        } else if (shape == 0x20) {
            parts = {{0, 0, 8, 16}, {8, 0, 8, 16}};
        } else {
            for (int i = 0; i < 4; i++) {
                static constexpr uint16_t kSub[4] = {0x8, 0x10, 0x20, 0x40};
                const uint16_t sub = kSub[pick(rng)];
                t.sl->sub_mb_type[i] = static_cast<uint16_t>(sub | 0x1000 | (c.bipred ? 0x4000 : 0));
                // Turns the block number into its corner: 1 gives (8, 0), 2 gives (0, 8) and 3
                // gives (8, 8).
                const int x = 8 * (i & 1), y = 4 * (i & 2);
                if (sub == 0x8)
                    parts.push_back({x, y, 8, 8});
                else if (sub == 0x10)
                    parts.insert(parts.end(), {{x, y, 8, 4}, {x, y + 4, 8, 4}});
                else if (sub == 0x20)
                    parts.insert(parts.end(), {{x, y, 4, 8}, {x + 4, y, 4, 8}});
                else
                    for (int j = 0; j < 4; j++)
                        parts.push_back({x + 4 * (j & 1), y + 2 * (j & 2), 4, 4});
            }
        }
        // Vectors per partition, written to the 4x4 cells it covers.
        std::vector<std::array<int, 4>> vecs;
        for (const Partition &p : parts) {
            // Holds x and y for list 0, then x and y for list 1. All four are drawn even for
            // single-list cases, where the last two go unused in the check.
            std::array<int, 4> v = {vec(rng), vec(rng), vec(rng), vec(rng)};
            vecs.push_back(v);
            for (int by = p.y / 4; by < (p.y + p.h) / 4; by++)
                for (int bx = p.x / 4; bx < (p.x + p.w) / 4; bx++)
                    for (int list = 0; list < 2; list++) {
                        // The grid has 8 cells per row and the macroblock's first cell is 12, so
                        // its last cell, (3, 3), is 12 + 3 + 24 = 39.
                        const int g = 12 + bx + 8 * by;
                        // The largest spread, 30000, still fits in 16 bits, so the cast keeps the
                        // vector the model uses.
                        t.sl->mv_grid[list][g][0] = static_cast<int16_t>(v[2 * list]);
                        t.sl->mv_grid[list][g][1] = static_cast<int16_t>(v[2 * list + 1]);
                        t.sl->ref_grid[list][g] = 0;
                    }
        }
        // Vectors and references must be in the grids before this call, since prediction reads
        // them from there.
        kr_h264_hl_decode_mb(t.h.get(), t.sl.get());

        for (size_t k = 0; k < parts.size(); k++) {
            const Partition &p = parts[k];
            const auto &v = vecs[k];
            for (int y = 0; y < p.h; y++)
                for (int x = 0; x < p.w; x++) {
                    const int px = 16 * mbx + p.x + x, py = 16 * mby + p.y + y;
                    int want = luma_model(ref[0], 4 * px + v[0], 4 * py + v[1], maxv);
                    // Each list is interpolated, rounded and clipped on its own before the two are
                    // averaged, with halves rounded up.
                    if (c.bipred)
                        want = (want + luma_model(ref[1], 4 * px + v[2], 4 * py + v[3], maxv) + 1) >> 1;
                    ASSERT_EQ(t.pic.sample(0, px, py), want)
                        << "luma " << px << "," << py << " mv " << v[0] << "," << v[1] << " iter "
                        << iter;
                }
            for (int plane = 1; plane < 3; plane++)
                for (int y = 0; y < p.h / 2; y++)
                    for (int x = 0; x < p.w / 2; x++) {
                        const int px = 8 * mbx + p.x / 2 + x, py = 8 * mby + p.y / 2 + y;
                        // A 4:2:0 plane has half the luma resolution, so the same vector number
                        // counts eighths here: 6 means 1.5 luma samples or 0.75 chroma samples.
                        int want = chroma_model(ref[0], plane, 8 * px + v[0], 8 * py + v[1]);
                        if (c.bipred)
                            want = (want + chroma_model(ref[1], plane, 8 * px + v[2], 8 * py + v[3]) + 1) >> 1;
                        ASSERT_EQ(t.pic.sample(plane, px, py), want)
                            << "chroma " << plane << " " << px << "," << py << " iter " << iter;
                    }
        }
    }
}

// A spread of 8000 quarter samples reaches 2000 samples away from a picture only 48 wide, so these
// cases mostly predict from padding. The spread of 40 stays within 10 samples.
constexpr McCase kMcCases[] = {
    {"near8", 8, false, 40},
    {"far8", 8, false, 8000},
    {"bipred8", 8, true, 200},
    {"far10", 10, false, 8000},
    {"bipred10", 10, true, 30000},
};

INSTANTIATE_TEST_SUITE_P(Cases, H264MotionCompensation, ::testing::ValuesIn(kMcCases),
                         [](const ::testing::TestParamInfo<McCase> &i) {
                             return std::string(i.param.name);
                         });

// Explicit single-list weighting without chroma weights changes luma only.
TEST(H264MotionCompensationWeights, ExplicitLumaOnlyLeavesChromaPlain)
{
    MbHarness t(2, 2, 8, 1);
    std::mt19937 rng(7);
    TestPicture ref;
    ref.init(32, 32, 0, 1);
    ref.fill_random(rng, 8);
    KRH264RefEntry &e = t.sl->ref_list[0][0];
    for (int p = 0; p < 3; p++) {
        e.data[p] = ref.frame.data[p];
        e.linesize[p] = ref.frame.linesize[p];
    }
    e.reference = 3;
    KRH264PredWeightTable &w = t.sl->weights;
    w.weighting_mode = 1;
    w.chroma_weighting = 0;
    w.luma_log2_weight_denom = 2;
    // With a denominator of 2 to the power 2, weight 2 means 2/4.
    w.luma_weights[0][0][0] = 2; // half
    w.luma_weights[0][0][1] = 10;
    t.at(1, 1, 0x8 | 0x1000);
    // Cells 12 to 39 belong to the macroblock, so filling the first 40 covers them all with one
    // vector.
    for (int g = 0; g < 40; g++) {
        t.sl->mv_grid[0][g][0] = 6;
        t.sl->mv_grid[0][g][1] = -3;
        t.sl->ref_grid[0][g] = 0;
    }
    kr_h264_hl_decode_mb(t.h.get(), t.sl.get());
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++) {
            // The vector (6, -3) points 1.5 samples right and 0.75 up, so the luma comes from an
            // interpolated position and not from a plain copy.
            const int plain = luma_model(ref, 4 * (16 + x) + 6, 4 * (16 + y) - 3, 255);
            // The weight is applied to the finished prediction, and the offset is added after the
            // shift. A plain value of 101 gives (202 + 2) >> 2 = 51, then 61.
            const int want = std::clamp(((plain * 2 + 2) >> 2) + 10, 0, 255);
            ASSERT_EQ(t.pic.sample(0, 16 + x, 16 + y), want) << x << "," << y;
        }
    // The chroma is compared with the unweighted model, so any luma weight or offset leaking into
    // it would fail.
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++)
            ASSERT_EQ(t.pic.sample(1, 8 + x, 8 + y), chroma_model(ref, 1, 8 * (8 + x) + 6, 8 * (8 + y) - 3));
}

} // namespace
