// Inter prediction of whole macroblocks against a plain model of the
// standard's interpolation over a reference padded without limit: random
// partitions and vectors, many of them far outside the picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "tests/libnxcodec/h264/mb_harness.h"
#include "libnxcodec/h264/mc.h"

namespace {

using h264_mb_test::MbHarness;
using h264_mb_test::TestPicture;

// Full sample of an endlessly padded plane.
int at(const TestPicture &p, int plane, int x, int y)
{
    const int w = plane ? p.cw : p.width;
    const int h = plane ? p.ch : p.height;
    // Clamping the coordinates stands in for unlimited edge padding. In a 48-sample-wide plane x =
    // -5 reads column 0 and x = 50 reads column 47.
    return p.sample(plane, std::clamp(x, 0, w - 1), std::clamp(y, 0, h - 1));
}

// The weights add up to 32, so a flat area of value v gives 32 * v. One pass is therefore scaled
// back by 5 bits and two passes by 10.
int tap6(int a, int b, int c, int d, int e, int f) { return a - 5 * b + 20 * c + 20 * d - 5 * e + f; }

// Luma sample at quarter-sample position (x4, y4), as the standard defines it.
int luma_model(const TestPicture &p, int x4, int y4, int maxv)
{
    // Shift and mask split the position by rounding down, which keeps the fraction in 0..3 left of
    // the picture too: x4 = -3 gives x = -1 and fx = 1. Division would round towards zero and pick
    // the wrong sample.
    const int x = x4 >> 2, y = y4 >> 2, fx = x4 & 3, fy = y4 & 3;
    auto clip = [&](int v) { return std::clamp(v, 0, maxv); };
    auto G = [&](int dx, int dy) { return at(p, 0, x + dx, y + dy); };
    // Unrounded horizontal half sample between (x+dx, y+dy) and its right.
    auto b1 = [&](int dx, int dy) {
        return tap6(G(dx - 2, dy), G(dx - 1, dy), G(dx, dy), G(dx + 1, dy), G(dx + 2, dy),
                    G(dx + 3, dy));
    };
    // The vertical counterpart of b1, also left unscaled and unclipped so that rounding happens in
    // one place.
    auto h1 = [&](int dx, int dy) {
        return tap6(G(dx, dy - 2), G(dx, dy - 1), G(dx, dy), G(dx, dy + 1), G(dx, dy + 2),
                    G(dx, dy + 3));
    };
    // The clip is needed because the filter overshoots at edges. The row 0, 0, 255, 255, 0, 0 sums
    // to 10200, which scales to 319 and is cut to 255 at 8 bits.
    auto b = [&](int dx, int dy) { return clip((b1(dx, dy) + 16) >> 5); };
    auto h = [&](int dx, int dy) { return clip((h1(dx, dy) + 16) >> 5); };
    auto j = [&](int dx, int dy) {
        // The vertical filter runs over six unrounded horizontal sums, and the result is rounded
        // once by 512 and 10 bits. Rounding or clipping the inner sums first would give different
        // samples.
        return clip((tap6(b1(dx, dy - 2), b1(dx, dy - 1), b1(dx, dy), b1(dx, dy + 1),
                          b1(dx, dy + 2), b1(dx, dy + 3)) +
                     512) >>
                    10);
    };
    auto avg = [](int u, int v) { return (u + v + 1) >> 1; };
    // The index is the fraction in raster order. For example fx = 3, fy = 2 selects case 11, which
    // averages the centre sample j with the vertical half sample one column to the right.
    switch (fx + 4 * fy) {
    case 0: return G(0, 0);
    case 1: return avg(G(0, 0), b(0, 0));
    case 2: return b(0, 0);
    case 3: return avg(G(1, 0), b(0, 0));
    case 4: return avg(G(0, 0), h(0, 0));
    // With both fractions odd (cases 5, 7, 13 and 15) the sample averages a horizontal and a
    // vertical half sample and does not use j.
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
    // Only 15 reaches the default, since fx and fy are both within 0..3.
    default: return avg(h(1, 0), b(0, 1));
    }
}

// Chroma sample at eighth-sample position (4:2:0).
int chroma_model(const TestPicture &p, int plane, int x8, int y8)
{
    const int x = x8 >> 3, y = y8 >> 3, fx = x8 & 7, fy = y8 & 7;
    // The four weights add up to 64, hence the rounding by 32 and the shift by 6. With fx = 2, fy
    // = 0 and neighbours 100 and 120 this is (4800 + 1920 + 32) >> 6 = 105.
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
    int lists; // 1 list 0 only, 2 list 1 only, 3 both
    int far;   // spread of the vectors in quarter samples
};

// GoogleTest finds this overload by argument type and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const McCase &c, std::ostream *os) { *os << c.name; }

class H264MotionCompensation : public ::testing::TestWithParam<McCase> {};

TEST_P(H264MotionCompensation, MatchesThePaddedReferenceModel)
{
    const McCase c = GetParam();
    const int maxv = (1 << c.depth) - 1;
    const bool bipred = c.lists == 3;
    const int only = c.lists == 2 ? 1 : 0; // the list a one-list case reads
    // The seed depends only on the case parameters, so a failing case draws the same numbers on
    // the next run.
    std::mt19937 rng(1234 + c.depth + 7 * c.lists + c.far);
    MbHarness t(3, 3, c.depth, 1);
    TestPicture ref[2];
    for (auto &r : ref) {
        r.init(48, 48, t.pic.ps, 1);
        r.fill_random(rng, c.depth);
    }
    // Both lists get a picture even when the case uses one. Their contents are drawn separately,
    // so a prediction from the wrong list shows as a mismatch.
    for (int list = 0; list < 2; list++) {
        KRH264RefEntry &e = t.sl->ref_list[list][0];
        for (int p = 0; p < 3; p++) {
            // The entry refers to the planes held by ref, so ref has to outlive every decode call
            // below.
            e.data[p] = ref[list].frame.data[p];
            e.linesize[p] = ref[list].frame.linesize[p];
        }
        e.reference = 3;
    }
    // List 1 is the second list, so a case that reads it alone still needs a count of 2.
    t.sl->list_count = c.lists == 1 ? 1 : 2;
    // Both ends are included. A spread of 8000 quarter samples reaches 2000 samples away, far
    // beyond the 48-sample picture, while 40 stays within 10 samples.
    std::uniform_int_distribution<int> vec(-c.far, c.far);
    std::uniform_int_distribution<int> pick(0, 3);

    for (int iter = 0; iter < 40; iter++) {
        // The draw is 0..3 and the modulo folds 3 back to 0, which keeps the macroblock inside the
        // 3x3 picture.
        const int mbx = pick(rng) % 3, mby = pick(rng) % 3;
        static constexpr uint32_t kShapes[4] = {0x8, 0x10, 0x20, 0x40};
        const uint32_t shape = kShapes[pick(rng)];
        // Each list has two flag bits, one per partition of a 16x8 or 8x16 macroblock. Setting
        // both makes the two partitions read the same lists; a case with both lists gives 0xF000.
        const uint32_t uses = (c.lists & 1 ? 0x3000u : 0u) | (c.lists & 2 ? 0xC000u : 0u);
        uint32_t type = shape | uses;
        t.at(mbx, mby, type);
        std::vector<Partition> parts;
        if (shape == 0x8) {
            parts = {{0, 0, 16, 16}};
        } else if (shape == 0x10) {
            parts = {{0, 0, 16, 8}, {0, 8, 16, 8}};
        } else if (shape == 0x20) {
            parts = {{0, 0, 8, 16}, {8, 0, 8, 16}};
        } else {
            // Each 8x8 block draws its own sub-shape, so one macroblock can mix 8x8, 8x4, 4x8 and
            // 4x4 partitions. A sub-type carries a single flag per list.
            for (int i = 0; i < 4; i++) {
                static constexpr uint16_t kSub[4] = {0x8, 0x10, 0x20, 0x40};
                const uint16_t sub = kSub[pick(rng)];
                t.sl->sub_mb_type[i] =
                    static_cast<uint16_t>(sub | (c.lists & 1 ? 0x1000 : 0) | (c.lists & 2 ? 0x4000 : 0));
                // The block index maps to a corner in raster order: i = 2 gives (0, 8) and i = 3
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
            // Elements 0 and 1 are the list 0 vector, 2 and 3 the list 1 vector. All four are
            // drawn whatever the case uses, and the braces fix the order of the draws.
            std::array<int, 4> v = {vec(rng), vec(rng), vec(rng), vec(rng)};
            vecs.push_back(v);
            for (int by = p.y / 4; by < (p.y + p.h) / 4; by++)
                for (int bx = p.x / 4; bx < (p.x + p.w) / 4; bx++)
                    for (int list = 0; list < 2; list++) {
                        // The grid has rows of 8 cells and the macroblock starts at cell 12. Block
                        // column 3 in row 2 lands on 12 + 3 + 16 = 31, and the last cell is 39.
                        const int g = 12 + bx + 8 * by;
                        // The largest spread in the table, 30000, still fits in 16 bits, so the
                        // cast keeps the drawn value that the model uses later.
                        t.sl->mv_grid[list][g][0] = static_cast<int16_t>(v[2 * list]);
                        t.sl->mv_grid[list][g][1] = static_cast<int16_t>(v[2 * list + 1]);
                        t.sl->ref_grid[list][g] = 0;
                    }
        }
        // The types, vectors and reference indices must all be in place before this call. It
        // writes the prediction into t.pic, which the checks below read.
        kr_h264_hl_decode_mb(t.h.get(), t.sl.get());

        for (size_t k = 0; k < parts.size(); k++) {
            const Partition &p = parts[k];
            const auto &v = vecs[k];
            for (int y = 0; y < p.h; y++)
                for (int x = 0; x < p.w; x++) {
                    const int px = 16 * mbx + p.x + x, py = 16 * mby + p.y + y;
                    // The full-sample position is scaled to quarter samples before the vector is
                    // added. With px = 20 and a vector of -6 the model gets 74, which is sample 18
                    // plus a half.
                    int want = luma_model(ref[only], 4 * px + v[2 * only], 4 * py + v[2 * only + 1], maxv);
                    // With two lists, only is 0, so want already holds the list 0 sample. The
                    // average rounds up: 100 and 103 give 102.
                    if (bipred)
                        want = (want + luma_model(ref[1], 4 * px + v[2], 4 * py + v[3], maxv) + 1) >> 1;
                    ASSERT_EQ(t.pic.sample(0, px, py), want)
                        << "luma " << px << "," << py << " mv " << v[0] << "," << v[1] << " iter "
                        << iter;
                }
            for (int plane = 1; plane < 3; plane++)
                for (int y = 0; y < p.h / 2; y++)
                    for (int x = 0; x < p.w / 2; x++) {
                        const int px = 8 * mbx + p.x / 2 + x, py = 8 * mby + p.y / 2 + y;
                        // Chroma has half the luma resolution, so a quarter luma sample is an
                        // eighth of a chroma sample and the vector is added unscaled. A vector of
                        // 6 is 1.5 luma samples or 6/8 of a chroma sample.
                        int want = chroma_model(ref[only], plane, 8 * px + v[2 * only], 8 * py + v[2 * only + 1]);
                        if (bipred)
                            want = (want + chroma_model(ref[1], plane, 8 * px + v[2], 8 * py + v[3]) + 1) >> 1;
                        ASSERT_EQ(t.pic.sample(plane, px, py), want)
                            << "chroma " << plane << " " << px << "," << py << " iter " << iter;
                    }
        }
    }
}

// The names become part of the test names, so they must be unique and use only letters, digits and
// underscores.
constexpr McCase kMcCases[] = {
    {"near8", 8, 1, 40},
    {"far8", 8, 1, 8000},
    {"list1near8", 8, 2, 40},
    {"list1far8", 8, 2, 8000},
    {"bipred8", 8, 3, 200},
    {"far10", 10, 1, 8000},
    {"list1far10", 10, 2, 8000},
    {"bipred10", 10, 3, 30000},
};

INSTANTIATE_TEST_SUITE_P(Cases, H264MotionCompensation, ::testing::ValuesIn(kMcCases),
                         [](const ::testing::TestParamInfo<McCase> &i) {
                             return std::string(i.param.name);
                         });

// One 16x16 partition beside the same prediction split into 16x8, 8x16,
// 8x8 and 4x4 partitions: the 16x16 macroblock that reads one list without
// weights takes its own short path, every split one goes through the
// partition walk, and all must give the same planes. The table also holds
// the cases where the short path stops applying (two lists, explicit
// weights) and implicit weighting, which leaves one-list prediction plain.
struct SplitCase {
    const char *name;
    int depth, chroma_idc;
    int lists;     // 1 list 0 only, 2 list 1 only, 3 both
    int weighting; // 0 none, 1 explicit, 2 implicit
};

void PrintTo(const SplitCase &c, std::ostream *os) { *os << c.name; }

class H264MotionCompensationSplit : public ::testing::TestWithParam<SplitCase> {};

// No model is involved here: the 16x16 result is the expected value for each split. That lets the
// test cover weighting and chroma formats that the model above does not handle.
TEST_P(H264MotionCompensationSplit, WholeMacroblockMatchesItsPartitions)
{
    const SplitCase c = GetParam();
    std::mt19937 rng(99 + 3 * c.depth + 5 * c.chroma_idc + 11 * c.lists + 17 * c.weighting);
    MbHarness t(3, 3, c.depth, c.chroma_idc);
    // Indexed by list, then by reference index. Four separately drawn pictures make a mix-up of
    // either index visible.
    TestPicture refs[2][2];
    for (int list = 0; list < 2; list++)
        for (int r = 0; r < 2; r++) {
            TestPicture &pic = refs[list][r];
            pic.init(48, 48, t.pic.ps, c.chroma_idc);
            pic.fill_random(rng, c.depth);
            KRH264RefEntry &e = t.sl->ref_list[list][r];
            for (int p = 0; p < 3; p++) {
                e.data[p] = pic.frame.data[p];
                e.linesize[p] = pic.frame.linesize[p];
            }
            e.reference = 3;
        }
    t.sl->list_count = c.lists == 1 ? 1 : 2;
    KRH264PredWeightTable &w = t.sl->weights;
    w.weighting_mode = c.weighting;
    w.chroma_weighting = 1;
    // A weight of 1 << denom leaves samples unscaled, so 32 is neutral for luma and 16 for chroma.
    // The drawn luma weights run from negative to almost three times neutral.
    w.luma_log2_weight_denom = 5;
    w.chroma_log2_weight_denom = 4;
    std::uniform_int_distribution<int> weight(-20, 90), offset(-30, 30);
    for (int r = 0; r < 2; r++)
        for (int list = 0; list < 2; list++) {
            // The weight tables are indexed by reference first and list second, the reverse of
            // ref_list.
            w.luma_weights[r][list][0] = weight(rng);
            w.luma_weights[r][list][1] = offset(rng);
            for (int k = 0; k < 2; k++) {
                w.chroma_weights[r][list][k][0] = weight(rng);
                w.chroma_weights[r][list][k][1] = offset(rng);
            }
        }
    // The eight index combinations give eight different weights, from 12 to 29, so an entry looked
    // up with a wrong index changes the prediction.
    for (int r0 = 0; r0 < 2; r0++)
        for (int r1 = 0; r1 < 2; r1++)
            for (int parity = 0; parity < 2; parity++)
                w.implicit_bipred_weights[r0][r1][parity] = 12 + 9 * r0 + 5 * r1 + 3 * parity;

    const uint32_t uses = (c.lists & 1 ? 0x1000u : 0u) | (c.lists & 2 ? 0x4000u : 0u);
    struct Split {
        uint32_t shape, sub;
    };
    // In order: two 16x8, two 8x16, four 8x8 and sixteen 4x4 partitions. Only shape 0x40 has
    // sub-partitions, so the first two leave sub at 0.
    static constexpr Split kSplits[] = {{0x10, 0}, {0x20, 0}, {0x40, 0x8}, {0x40, 0x40}};
    std::uniform_int_distribution<int> pick(0, 2), coin(0, 1);
    for (int iter = 0; iter < 60; iter++) {
        // Every third iteration reaches up to 750 samples away, well past the padding edge; the
        // others stay within 6 samples.
        const int far = iter % 3 == 0 ? 3000 : 24;
        std::uniform_int_distribution<int> vec(-far, far);
        const int mbx = pick(rng), mby = pick(rng);
        for (int list = 0; list < 2; list++) {
            const int r = coin(rng);
            const int vx = vec(rng), vy = vec(rng);
            // All 40 cells, including those around the macroblock, get the same vector and
            // reference. Every split then describes the same motion, which is what makes the
            // results comparable.
            for (int g = 0; g < 40; g++) {
                t.sl->mv_grid[list][g][0] = static_cast<int16_t>(vx);
                t.sl->mv_grid[list][g][1] = static_cast<int16_t>(vy);
                t.sl->ref_grid[list][g] = static_cast<int8_t>(r);
            }
        }
        // A random background makes samples that one path leaves unwritten, or writes outside the
        // macroblock, differ from the other path when the full planes are compared.
        t.pic.fill_random(rng, c.depth);
        const std::array<std::vector<uint8_t>, 3> start = {t.pic.plane[0], t.pic.plane[1], t.pic.plane[2]};
        auto predict = [&](uint32_t shape, uint32_t sub) {
            // Restoring the background before each run is essential. Otherwise samples a split
            // fails to write would still hold the right values from the previous run.
            for (int p = 0; p < 3; p++)
                std::copy(start[p].begin(), start[p].end(), t.pic.plane[p].begin());
            for (int i = 0; i < 4; i++)
                t.sl->sub_mb_type[i] = static_cast<uint16_t>(sub | uses);
            // Both partition flags: the second partition of 16x8 and 8x16
            // reads the same lists as the first.
            t.at(mbx, mby, shape | (c.lists & 1 ? 0x3000u : 0u) | (c.lists & 2 ? 0xC000u : 0u));
            kr_h264_hl_decode_mb(t.h.get(), t.sl.get());
            // The planes are returned as copies because the next call overwrites t.pic.
            return std::array<std::vector<uint8_t>, 3>{t.pic.plane[0], t.pic.plane[1], t.pic.plane[2]};
        };
        const auto whole = predict(0x8, 0);
        // If the decoder wrote nothing, every comparison below would hold trivially, so the result
        // must first differ from the background.
        ASSERT_NE(whole[0], start[0]) << "nothing predicted";
        for (const Split &split : kSplits) {
            const auto parts = predict(split.shape, split.sub);
            for (int p = 0; p < 3; p++)
                ASSERT_EQ(whole[p], parts[p]) << "plane " << p << " shape " << split.shape << " sub "
                                              << split.sub << " iter " << iter;
        }
    }
}

constexpr SplitCase kSplitCases[] = {
    {"list0_8_420", 8, 1, 1, 0},
    {"list1_8_420", 8, 1, 2, 0},
    {"list0_implicit8_420", 8, 1, 1, 2},
    {"list1_implicit10_420", 10, 1, 2, 2},
    {"bipred8_420", 8, 1, 3, 0},
    {"bipred_implicit8_420", 8, 1, 3, 2},
    {"list0_explicit8_420", 8, 1, 1, 1},
    {"list1_explicit10_420", 10, 1, 2, 1},
    {"bipred_explicit8_420", 8, 1, 3, 1},
    {"list0_8_422", 8, 2, 1, 0},
    {"list1_10_422", 10, 2, 2, 0},
    {"bipred_implicit10_422", 10, 2, 3, 2},
    {"list0_8_444", 8, 3, 1, 0},
    {"list1_implicit10_444", 10, 3, 2, 2},
    {"bipred_explicit8_444", 8, 3, 3, 1},
};

INSTANTIATE_TEST_SUITE_P(Cases, H264MotionCompensationSplit, ::testing::ValuesIn(kSplitCases),
                         [](const ::testing::TestParamInfo<SplitCase> &i) {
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
    // The divisor is 1 << 2 = 4, which is why a weight of 2 halves the sample.
    w.luma_log2_weight_denom = 2;
    w.luma_weights[0][0][0] = 2; // half
    w.luma_weights[0][0][1] = 10;
    t.at(1, 1, 0x8 | 0x1000);
    for (int g = 0; g < 40; g++) {
        // The vector is 1.5 samples right and 0.75 up. Both components are fractional, so luma and
        // chroma are truly interpolated rather than copied.
        t.sl->mv_grid[0][g][0] = 6;
        t.sl->mv_grid[0][g][1] = -3;
        t.sl->ref_grid[0][g] = 0;
    }
    kr_h264_hl_decode_mb(t.h.get(), t.sl.get());
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++) {
            const int plain = luma_model(ref, 4 * (16 + x) + 6, 4 * (16 + y) - 3, 255);
            // Scaling rounds first and the offset is added afterwards: a plain sample of 101 gives
            // (202 + 2) >> 2 = 51, then 61.
            const int want = std::clamp(((plain * 2 + 2) >> 2) + 10, 0, 255);
            ASSERT_EQ(t.pic.sample(0, 16 + x, 16 + y), want) << x << "," << y;
        }
    // Chroma is compared with the unweighted model, so weights wrongly applied to it would show
    // here.
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++)
            ASSERT_EQ(t.pic.sample(1, 8 + x, 8 + y), chroma_model(ref, 1, 8 * (8 + x) + 6, 8 * (8 + y) - 3));
}

} // namespace
