// The x86 members of the H.264 DSP and chroma tables beside their portable
// twins at every CPU level this machine has, and what each flag set installs.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "libnxcodec/h264chroma.h"
#include "libnxcodec/h264dsp.h"
#include "libnxutil/cpu.h"
#include "tests/support/check_dsp.h"

namespace {

constexpr int kCases = 10000;

// ------------------------------------------------------------ deblocking

// One deblocking slot: luma or chroma, across a horizontal edge (rows
// above and below) or a vertical one, and the lines it filters by format.
struct DeblockSlot {
    const char *name;
    KRH264DeblockFunc KRH264DSPFuncs::*normal;
    KRH264DeblockIntraFunc KRH264DSPFuncs::*intra;
    bool luma, vertical;
    int lines420, lines422;
};

const DeblockSlot kDeblockSlots[] = {
    {"deblock_luma_horizontal_edge", &KRH264DSPFuncs::deblock_luma_horizontal_edge, nullptr, true, false, 16, 16},
    {"deblock_luma_vertical_edge", &KRH264DSPFuncs::deblock_luma_vertical_edge, nullptr, true, true, 16, 16},
    {"deblock_luma_vertical_edge_mbaff", &KRH264DSPFuncs::deblock_luma_vertical_edge_mbaff, nullptr, true, true, 8, 8},
    {"deblock_chroma_horizontal_edge", &KRH264DSPFuncs::deblock_chroma_horizontal_edge, nullptr, false, false, 8, 8},
    {"deblock_chroma_vertical_edge", &KRH264DSPFuncs::deblock_chroma_vertical_edge, nullptr, false, true, 8, 16},
    {"deblock_luma_intra_horizontal_edge", nullptr, &KRH264DSPFuncs::deblock_luma_intra_horizontal_edge, true, false, 16, 16},
    {"deblock_luma_intra_vertical_edge", nullptr, &KRH264DSPFuncs::deblock_luma_intra_vertical_edge, true, true, 16, 16},
    {"deblock_chroma_intra_horizontal_edge", nullptr, &KRH264DSPFuncs::deblock_chroma_intra_horizontal_edge, false, false, 8, 8},
    {"deblock_chroma_intra_vertical_edge", nullptr, &KRH264DSPFuncs::deblock_chroma_intra_vertical_edge, false, true, 8, 16},
};

constexpr int kAllDepths[] = {8, 9, 10, 12, 14};

// An edge of `lines` lines, 4 samples on each side, with guards around.
template <typename Pixel>
struct EdgePlane {
    check_dsp::Plane<Pixel> plane;
    bool vertical;
    EdgePlane(bool v, int lines) : plane(v ? 8 : lines, v ? lines : 8), vertical(v) {}
    Pixel &sample(int line, int i)  // i = -4..3: p3..p0, q0..q3
    {
        return vertical ? plane.at(4 + i, line) : plane.at(line, 4 + i);
    }
    uint8_t *pix() { return reinterpret_cast<uint8_t *>(&sample(0, 0)); }
};

// A line near an edge: a level on each side, a step across the edge and
// noise, at a random scale so that every branch of the filters is taken;
// some lines sit at the ends of the sample range.
template <typename Pixel>
void fill_edge_line(EdgePlane<Pixel> &e, int line, int depth, check_dsp::Rng &rng)
{
    const int max = (1 << depth) - 1;
    const int scale = 1 << rng.range(0, depth - 1);
    const int kind = rng.range(0, 9);
    const int base = kind == 0 ? 0 : kind == 1 ? max : rng.range(0, max);
    const int step = rng.range(-scale, scale);
    for (int i = -4; i < 4; i++) {
        int v = base + (i >= 0 ? step : 0) + rng.range(-scale / 4, scale / 4);
        if (kind == 2)
            v = rng.range(0, max);
        e.sample(line, i) = Pixel(v < 0 ? 0 : v > max ? max : v);
    }
}

int deblock_lines(const DeblockSlot &s, int idc)
{
    return idc > 1 ? s.lines422 : s.lines420;
}

// Runs one deblocking member and its twin on the same edge and compares
// the planes and their guards.
template <typename Pixel, typename Call>
void compare_edge(EdgePlane<Pixel> &want, EdgePlane<Pixel> &got, Call &&call)
{
    got.plane.copy_from(want.plane);
    call(want, got);
    ASSERT_TRUE(check_dsp::same(want.plane, got.plane));
}

void check_deblock_slot(const DeblockSlot &s, int idc)
{
    check_dsp::Rng rng;
    const int checked = check_dsp::check_slot<KRH264DSPFuncs>(
        std::string(s.name) + " idc " + std::to_string(idc),
        [idc](KRH264DSPFuncs *t, int depth) { kr_h264dsp_setup(t, depth, idc); },
        [&s](const KRH264DSPFuncs &t) {
            // Compare members through one pointer type: the normal slot, or
            // the intra slot reinterpreted (never called through it).
            return s.normal ? reinterpret_cast<void *>(t.*s.normal)
                            : reinterpret_cast<void *>(t.*s.intra);
        },
        {8, 9, 10, 12, 14},
        [&](void *ref, void *fn, const check_dsp::Case &c) {
            const int lines = deblock_lines(s, idc);
            check_dsp::with_pixel_type(c.depth, [&](auto zero) {
                using Pixel = decltype(zero);
                EdgePlane<Pixel> want(s.vertical, lines), got(s.vertical, lines);
                // Exactly four tc entries: any read past them shows under ASan.
                std::vector<int8_t> tc(4);
                for (int n = 0; n < kCases; n++) {
                    for (int l = 0; l < lines; l++)
                        fill_edge_line(want, l, c.depth, rng);
                    const int alpha = rng.range(0, 3) ? rng.range(1, 255) : rng.range(0, 1) ? 1 : 255;
                    const int beta = rng.range(0, 3) ? rng.range(1, 255) : rng.range(1, 18);
                    for (int8_t &t : tc)
                        t = int8_t(s.luma ? rng.range(-1, 25) : rng.range(0, 26));
                    compare_edge(want, got, [&](EdgePlane<Pixel> &w, EdgePlane<Pixel> &g) {
                        if (s.normal) {
                            reinterpret_cast<KRH264DeblockFunc>(ref)(w.pix(), w.plane.stride(), alpha, beta, tc.data());
                            reinterpret_cast<KRH264DeblockFunc>(fn)(g.pix(), g.plane.stride(), alpha, beta, tc.data());
                        } else {
                            reinterpret_cast<KRH264DeblockIntraFunc>(ref)(w.pix(), w.plane.stride(), alpha, beta);
                            reinterpret_cast<KRH264DeblockIntraFunc>(fn)(g.pix(), g.plane.stride(), alpha, beta);
                        }
                    });
                    if (::testing::Test::HasFatalFailure())
                        return;
                }
                check_dsp::time_calls(
                    c,
                    [&] {
                        if (s.normal)
                            reinterpret_cast<KRH264DeblockFunc>(ref)(want.pix(), want.plane.stride(), 40, 10, tc.data());
                        else
                            reinterpret_cast<KRH264DeblockIntraFunc>(ref)(want.pix(), want.plane.stride(), 40, 10);
                    },
                    [&] {
                        if (s.normal)
                            reinterpret_cast<KRH264DeblockFunc>(fn)(got.pix(), got.plane.stride(), 40, 10, tc.data());
                        else
                            reinterpret_cast<KRH264DeblockIntraFunc>(fn)(got.pix(), got.plane.stride(), 40, 10);
                    });
            });
        });
    EXPECT_GT(checked, 0);  // SSE2 is part of x86-64: some member is always checked
}

class H264DeblockX86 : public ::testing::TestWithParam<int> {};

TEST_P(H264DeblockX86, TwinsOnRandomEdges)
{
    for (const DeblockSlot &s : kDeblockSlots) {
        SCOPED_TRACE(s.name);
        check_deblock_slot(s, GetParam());
    }
}

INSTANTIATE_TEST_SUITE_P(ChromaFormats, H264DeblockX86, ::testing::Values(0, 1, 2, 3));

// The installed members of one flag set, depth and format.
KRH264DSPFuncs dsp_with(int flags, int depth, int idc = 1)
{
    KRH264DSPFuncs c{};
    check_dsp::ScopedCpuFlags force(flags);
    kr_h264dsp_setup(&c, depth, idc);
    return c;
}

// Every member of a deblocking slot at every level this CPU has, on one
// crafted edge; returns the samples of line `line` after the call.
template <typename Pixel>
std::vector<std::vector<int>> run_levels(const DeblockSlot &s, int depth, int idc,
                                         const std::vector<std::vector<int>> &lines, int alpha,
                                         int beta, std::vector<int8_t> tc)
{
    std::vector<std::vector<int>> outs;
    for (const check_dsp::CpuLevel &level : check_dsp::cpu_levels()) {
        const KRH264DSPFuncs t = dsp_with(level.flags, depth, idc);
        EdgePlane<Pixel> e(s.vertical, deblock_lines(s, idc));
        for (int l = 0; l < deblock_lines(s, idc); l++)
            for (int i = -4; i < 4; i++)
                e.sample(l, i) = Pixel(lines[size_t(l) % lines.size()][size_t(i + 4)]);
        if (s.normal)
            (t.*s.normal)(e.pix(), e.plane.stride(), alpha, beta, tc.data());
        else
            (t.*s.intra)(e.pix(), e.plane.stride(), alpha, beta);
        std::vector<int> out;
        for (int l = 0; l < deblock_lines(s, idc); l++)
            for (int i = -4; i < 4; i++)
                out.push_back(e.sample(l, i));
        if (!outs.empty()) {
            EXPECT_EQ(outs.front(), out) << "level " << level.name;
        }
        outs.push_back(out);
    }
    return outs;
}

// Samples of line l (p3..q3 = indices 0..7) in a run_levels result.
int sample_of(const std::vector<int> &out, int line, int i)
{
    return out[size_t(line * 8 + i + 4)];
}

const DeblockSlot &slot_named(const char *name)
{
    for (const DeblockSlot &s : kDeblockSlots)
        if (std::string(s.name) == name)
            return s;
    throw std::runtime_error(name);
}

TEST(H264DeblockX86, SegmentSwitchedOffStaysWhileNeighboursFilter)
{
    for (const char *name : {"deblock_luma_horizontal_edge", "deblock_luma_vertical_edge"}) {
        SCOPED_TRACE(name);
        const auto outs = run_levels<uint8_t>(slot_named(name), 8, 1, {{60, 60, 60, 60, 70, 70, 70, 70}},
                                              40, 10, {2, -1, 2, 2});
        for (int l = 0; l < 16; l++) {
            const bool off = l / 4 == 1;
            EXPECT_EQ(sample_of(outs.back(), l, -1), off ? 60 : 64) << l;
            EXPECT_EQ(sample_of(outs.back(), l, 0), off ? 70 : 66) << l;
        }
    }
}

TEST(H264DeblockX86, Tc0ZeroMovesByAtMostTwo)
{
    // ap and aq hold: tc = 0 + 1 + 1; p1 and q1 keep their values.
    const auto o8 = run_levels<uint8_t>(slot_named("deblock_luma_horizontal_edge"), 8, 1,
                                        {{50, 50, 50, 50, 60, 60, 60, 60}}, 40, 20, {0, 0, 0, 0});
    EXPECT_EQ(sample_of(o8.back(), 0, -1), 52);
    EXPECT_EQ(sample_of(o8.back(), 0, 0), 58);
    EXPECT_EQ(sample_of(o8.back(), 0, -2), 50);
    const auto o10 = run_levels<uint16_t>(slot_named("deblock_luma_horizontal_edge"), 10, 1,
                                          {{500, 500, 500, 500, 540, 540, 540, 540}}, 40, 20, {0, 0, 0, 0});
    EXPECT_EQ(sample_of(o10.back(), 0, -1), 502);
    EXPECT_EQ(sample_of(o10.back(), 0, 0), 538);
}

TEST(H264DeblockX86, AlphaLimits)
{
    const DeblockSlot &s = slot_named("deblock_chroma_horizontal_edge");
    // alpha 1: only p0 == q0 passes.
    auto o = run_levels<uint8_t>(s, 8, 1, {{0, 0, 10, 11, 11, 10, 0, 0}, {0, 0, 10, 10, 10, 10, 0, 0}}, 1, 5,
                                 {3, 3, 3, 3});
    EXPECT_EQ(sample_of(o.back(), 0, -1), 11);
    // alpha 255 with |p0 - q0| = 254 passes; the step is clipped to tc.
    o = run_levels<uint8_t>(s, 8, 1, {{0, 0, 0, 0, 254, 254, 0, 0}}, 255, 255, {5, 5, 5, 5});
    EXPECT_EQ(sample_of(o.back(), 0, -1), 5);
    EXPECT_EQ(sample_of(o.back(), 0, 0), 249);
}

TEST(H264DeblockX86, StrongBranchThreshold)
{
    const DeblockSlot &s = slot_named("deblock_luma_intra_horizontal_edge");
    // alpha 40: (40 >> 2) + 1 = 11 takes the strong branch (p2 changes), 12 not.
    for (int d : {11, 12}) {
        const auto o = run_levels<uint8_t>(s, 8, 1, {{100, 100, 100, 100, 100 + d, 100 + d, 100 + d, 100 + d}},
                                           40, 20, {});
        EXPECT_EQ(sample_of(o.back(), 0, -3) != 100, d == 11) << d;
    }
}

TEST(H264DeblockX86, TenBitTcScaling)
{
    // tc0 25 -> 100: a step of 800 moves p0 and q0 by 100 + 2 (ap, aq).
    auto o = run_levels<uint16_t>(slot_named("deblock_luma_horizontal_edge"), 10, 1,
                                  {{100, 100, 100, 100, 900, 900, 900, 900}}, 255, 10, {25, 25, 25, 25});
    EXPECT_EQ(sample_of(o.back(), 0, -1), 202);
    // Chroma 26 -> 101.
    o = run_levels<uint16_t>(slot_named("deblock_chroma_horizontal_edge"), 10, 1,
                             {{0, 0, 100, 100, 900, 900, 0, 0}}, 255, 10, {26, 26, 26, 26});
    EXPECT_EQ(sample_of(o.back(), 0, -1), 201);
    EXPECT_EQ(sample_of(o.back(), 0, 0), 799);
}

TEST(H264DeblockX86, Chroma422RowsUseEntriesTwoAndThree)
{
    // Four lines per tc entry: tc {1, 0, 0, 2} (tc0 + 1) filters rows 0-3
    // with tc 1, leaves rows 4-11 and filters rows 12-15 with tc0 1 scaled.
    for (int depth : {8, 10}) {
        const int k = depth == 8 ? 1 : 4;
        const auto run = [&](auto zero) {
            using Pixel = decltype(zero);
            return run_levels<Pixel>(slot_named("deblock_chroma_vertical_edge"), depth, 2,
                                     {{0, 0, 100 * k, 100 * k, 140 * k, 140 * k, 0, 0}}, 255, 10,
                                     {1, 0, 0, 2});
        };
        const auto o = depth == 8 ? run(uint8_t{}) : run(uint16_t{});
        for (int l = 0; l < 16; l++) {
            const int tc = l < 4 ? 1 : l < 12 ? 0 : k + 1;
            EXPECT_EQ(sample_of(o.back(), l, -1), 100 * k + tc) << depth << " " << l;
        }
    }
}

TEST(H264DeblockX86, SaturatesAtRangeEnds)
{
    // p0 + delta passes the maximum and stops there.
    const auto o8 = run_levels<uint8_t>(slot_named("deblock_luma_horizontal_edge"), 8, 1,
                                        {{255, 255, 255, 250, 255, 1, 1, 1}}, 255, 255, {25, 25, 25, 25});
    EXPECT_EQ(sample_of(o8.back(), 0, -1), 255);
    EXPECT_EQ(sample_of(o8.back(), 0, 0), 228);
    const auto o10 = run_levels<uint16_t>(slot_named("deblock_chroma_horizontal_edge"), 10, 1,
                                          {{0, 0, 1023, 1020, 1023, 4, 0, 0}}, 255, 255, {26, 26, 26, 26});
    EXPECT_EQ(sample_of(o10.back(), 0, -1), 1023);
    EXPECT_EQ(sample_of(o10.back(), 0, 0), 922);
}

// ------------------------------------------------------- boundary strength

// The caches of one macroblock, allocated to their exact sizes.
struct StrengthCaches {
    std::vector<uint8_t> nnz = std::vector<uint8_t>(40);
    std::vector<int8_t> ref_store = std::vector<int8_t>(2 * 40);
    std::vector<int16_t> mv_store = std::vector<int16_t>(2 * 40 * 2);
    const int8_t (*ref() const)[40] { return reinterpret_cast<const int8_t (*)[40]>(ref_store.data()); }
    const int16_t (*mv() const)[40][2] { return reinterpret_cast<const int16_t (*)[40][2]>(mv_store.data()); }
    int16_t &mv_at(int list, int b, int comp) { return mv_store[size_t((list * 40 + b) * 2 + comp)]; }
    int8_t &ref_at(int list, int b) { return ref_store[size_t(list * 40 + b)]; }
};

struct StrengthArgs {
    int bidir, edges, step, mask_mv0, mask_mv1, field;
};

// Both members on the same caches from the same starting bS.
void compare_strength(KRH264DeblockStrengthFunc ref, KRH264DeblockStrengthFunc fn,
                      const StrengthCaches &s, const StrengthArgs &a, check_dsp::Rng &rng)
{
    int16_t want[2][4][4], got[2][4][4];
    rng.fill(&want[0][0][0], 32, 4);
    std::memcpy(got, want, sizeof(want));
    ref(want, s.nnz.data(), s.ref(), s.mv(), a.bidir, a.edges, a.step, a.mask_mv0, a.mask_mv1, a.field);
    fn(got, s.nnz.data(), s.ref(), s.mv(), a.bidir, a.edges, a.step, a.mask_mv0, a.mask_mv1, a.field);
    ASSERT_TRUE(check_dsp::same(&want[0][0][0], &got[0][0][0], 32))
        << "bidir " << a.bidir << " edges " << a.edges << " step " << a.step << " mask_mv0 " << a.mask_mv0
        << " mask_mv1 " << a.mask_mv1 << " field " << a.field;
}

TEST(H264StrengthX86, TwinsOnRandomCaches)
{
    check_dsp::Rng rng;
    check_dsp::check_slot<KRH264DSPFuncs>(
        "deblock_strength", [](KRH264DSPFuncs *t, int depth) { kr_h264dsp_setup(t, depth, 1); },
        &KRH264DSPFuncs::deblock_strength, {8, 9, 10, 12, 14},
        [&](KRH264DeblockStrengthFunc ref, KRH264DeblockStrengthFunc fn, const check_dsp::Case &c) {
            StrengthCaches s;
            for (int n = 0; n < kCases; n++) {
                const int spread = 1 << rng.range(0, 15);
                for (auto &v : s.nnz)
                    v = uint8_t(rng.range(0, 7) ? 0 : rng.range(1, 16));
                for (auto &v : s.ref_store)
                    v = int8_t(rng.range(-1, 2));
                for (auto &v : s.mv_store)
                    v = int16_t(rng.range(-spread, spread - 1));
                const StrengthArgs a{rng.range(0, 1), rng.range(0, 1) ? 4 : 1, rng.range(1, 2),
                                     rng.range(0, 1) * 3, rng.range(0, 3), rng.range(0, 1)};
                compare_strength(ref, fn, s, a, rng);
                if (HasFatalFailure())
                    return;
            }
            int16_t bs[2][4][4];
            check_dsp::time_calls(
                c, [&] { ref(bs, s.nnz.data(), s.ref(), s.mv(), 1, 4, 1, 0, 0, 0); },
                [&] { fn(bs, s.nnz.data(), s.ref(), s.mv(), 1, 4, 1, 0, 0, 0); });
        });
}

// The listed edge cases, each compared with the portable member on caches
// built to show it.
TEST(H264StrengthX86, EdgeCases)
{
    const KRH264DeblockStrengthFunc ref = kr_h264_deblock_strength_c;
    struct Row {
        const char *what;
        StrengthArgs a;
        int dx, dy;          // vector difference of block 12 against its upper neighbour 4
        bool crossed_refs;   // list 1 holds list 0's references swapped
        int16_t want_top;    // bS[1][0][0]
    };
    const Row rows[] = {
        {"edges 1", {0, 1, 1, 0, 0, 0}, 0, 4, false, 1},
        {"step 2", {0, 4, 2, 0, 0, 0}, 0, 4, false, 1},
        {"mask_mv1 3", {0, 4, 1, 0, 3, 0}, 0, 4, false, 1},
        {"mask_mv0 3", {0, 4, 1, 3, 0, 0}, 0, 0, false, 0},
        {"field dy 2", {0, 4, 1, 0, 0, 1}, 0, 2, false, 1},
        {"frame dy 2", {0, 4, 1, 0, 0, 0}, 0, 2, false, 0},
        {"field dy 3", {0, 4, 1, 0, 0, 1}, 0, 3, false, 1},
        {"frame dy 4", {0, 4, 1, 0, 0, 0}, 0, 4, false, 1},
        {"frame dx 3", {0, 4, 1, 0, 0, 0}, 3, 0, false, 0},
        {"crossed pairs", {1, 4, 1, 0, 0, 0}, 0, 0, true, 0},
        {"difference 20000", {0, 4, 1, 0, 0, 0}, 20000, 0, false, 1},
    };
    check_dsp::Rng rng;
    for (const check_dsp::CpuLevel &level : check_dsp::cpu_levels()) {
        const KRH264DSPFuncs t = dsp_with(level.flags, 8);
        for (const Row &r : rows) {
            SCOPED_TRACE(std::string(r.what) + " at " + level.name);
            StrengthCaches s;
            // Every block alike except block 12's vector; rows of motion in
            // the lower blocks so that masks and steps show.
            for (int b = 0; b < 40; b++) {
                s.ref_at(0, b) = 0;
                s.ref_at(1, b) = r.crossed_refs ? 1 : 0;
                s.mv_at(1, b, 0) = r.crossed_refs ? 7 : 0;
            }
            if (r.crossed_refs) {  // block 12 references the two pictures the other way round
                s.ref_at(0, 12) = 1;
                s.ref_at(1, 12) = 0;
                s.mv_at(0, 12, 0) = 7;
                s.mv_at(1, 12, 0) = 0;
            }
            s.mv_at(0, 12, 0) = int16_t(s.mv_at(0, 12, 0) + r.dx);
            s.mv_at(0, 12, 1) = int16_t(r.dy);
            for (int b = 20; b < 40; b += 8)
                s.mv_at(0, b, 1) = int16_t(8 * (b / 8));  // rows 1..3 differ from the row above and left
            for (int b = 21; b < 40; b += 8)
                s.mv_at(0, b, 1) = int16_t(4 + 8 * (b / 8));
            compare_strength(ref, t.deblock_strength, s, r.a, rng);
            int16_t bs[2][4][4];
            std::memset(bs, 0x55, sizeof(bs));
            t.deblock_strength(bs, s.nnz.data(), s.ref(), s.mv(), r.a.bidir, r.a.edges, r.a.step, r.a.mask_mv0,
                               r.a.mask_mv1, r.a.field);
            EXPECT_EQ(bs[1][0][0], r.want_top);
            if (r.a.edges == 1 && !r.a.bidir) {
                EXPECT_EQ(bs[1][1][0], 0x5555);  // not computed: kept
            }
            if (r.a.step == 2 && !r.a.bidir) {
                EXPECT_EQ(bs[1][1][0], 0x5555);
                EXPECT_NE(bs[1][2][0], 0x5555);
            }
            if (r.a.mask_mv1 == 3) {
                EXPECT_EQ(bs[1][1][0], 0);  // motion between rows 0 and 1 ignored
            }
        }
    }
}

}  // namespace
