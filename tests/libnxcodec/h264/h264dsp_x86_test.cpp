// The x86 members of the H.264 DSP and chroma tables beside their portable
// twins at every CPU level this machine has, and what each flag set installs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "libnxcodec/h264/h264chroma.h"
#include "libnxcodec/h264/h264dsp.h"
#include "libnxcodec/h264/x86/h264chroma_x86.h"
#include "libnxcodec/h264/x86/h264dsp_x86.h"
#include "libnxutil/cpu.h"
#include "tests/support/check_dsp.h"

namespace {

// The randomised twin tests use this as their usual number of inputs per run of a check body. The
// block loop test takes a quarter of it, 2500, since each of its cases runs a whole macroblock,
// and the chroma pair test has its own 3000.
constexpr int kCases = 10000;

// ------------------------------------------------------------ deblocking

// One deblocking slot: luma or chroma, across a horizontal edge (rows
// above and below) or a vertical one, and the lines it filters by format.
struct DeblockSlot {
    // This string has two uses: it labels the checks and traces, and slot_named() searches for it,
    // so a renamed row must be renamed in the value tests that ask for it too.
    const char *name;
    // Exactly one of normal and intra is non-null in a row, and the code below tests normal to
    // decide which signature to call. A row with both null would end in a dereference of a null
    // member pointer through intra.
    KRH264DeblockFunc KRH264DSPFuncs::*normal;
    KRH264DeblockIntraFunc KRH264DSPFuncs::*intra;
    // luma picks the range of tc values drawn, because the two filters read the entries
    // differently: luma takes -1 as "segment off" and adds its own increments, while chroma gets
    // the value already raised by one, with 0 as off. vertical decides whether a line of samples
    // runs along x or along y.
    bool luma, vertical;
    // Lines per call for idc 0 and 1, then for idc 2 and 3. They differ only for the chroma slots
    // across a vertical edge, where a 4:2:2 macroblock is 16 chroma rows high instead of 8. Too
    // small a number would leave lines of the edge without samples in the plane, too large a one
    // would add lines no member touches.
    int lines420, lines422;
};

// The table feeds three users: the random twin test, the crafted edges looked up by name, and
// dsp_checked_fields(), which counts a slot listed here as covered by a twin test. Adding a row
// therefore also tells the sweep at the end that the slot is checked.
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

// Depths the sweep walks. The twin tests spell out the same five values in their own lists, so a
// depth added here must be added there as well, or the sweep would count members as checked at a
// depth at which the twin tests do not run them.
constexpr int kAllDepths[] = {8, 9, 10, 12, 14};

// An edge of `lines` lines, 4 samples on each side, with guards around.
template <typename Pixel>
struct EdgePlane {
    check_dsp::Plane<Pixel> plane;
    // Kept beside the plane because sample() needs it on every access to know which coordinate
    // counts lines and which crosses the edge.
    bool vertical;
    // The side across the edge is always 8 samples, p3 to q3. A vertical edge of 16 lines thus
    // gives a plane 8 wide and 16 high, a horizontal one a plane 16 wide and 8 high, so a member
    // that reaches further than four samples from the edge lands in the guards.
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
    // For depth 8 this is 255, for depth 10 it is 1023. The shift is done in int, and the later
    // clamp relies on v being an int that can hold values below 0 and above max.
    const int max = (1 << depth) - 1;
    // A power of two from 1 up to half the sample range, 128 at depth 8. Scales of 1 and 2 make
    // scale / 4 zero, so the two sides are perfectly flat and the smoothness tests of the filters
    // pass; large scales make them fail.
    const int scale = 1 << rng.range(0, depth - 1);
    // Ten equally likely kinds: 0 starts at the lowest code, 1 at the highest, 2 replaces every
    // sample by independent noise further down, and the other seven start from a random level.
    // Kinds 0 and 1 are what drives the filters into clipping at the ends of the range.
    const int kind = rng.range(0, 9);
    const int base = kind == 0 ? 0 : kind == 1 ? max : rng.range(0, max);
    const int step = rng.range(-scale, scale);
    for (int i = -4; i < 4; i++) {
        // The step is added to the q side only, so it becomes the difference across the edge,
        // while the noise is drawn anew for each sample and gives the differences within a side.
        int v = base + (i >= 0 ? step : 0) + rng.range(-scale / 4, scale / 4);
        if (kind == 2)
            v = rng.range(0, max);
        // Clamping has to come before the narrowing cast. At depth 8 a base of 255 with a step of
        // 100 gives 355, which is stored as 255; cast directly it would wrap to 99 and turn a flat
        // line at the top of the range into a large step. Above depth 8 an unclamped value could
        // even exceed the depth, which no decoded sample does.
        e.sample(line, i) = Pixel(v < 0 ? 0 : v > max ? max : v);
    }
}

// The number of lines both the planes and the loops over them must use. idc 2 and 3 share a count,
// as the set-up treats 3 like 2 (StatedCases compares the two tables).
int deblock_lines(const DeblockSlot &s, int idc)
{
    return idc > 1 ? s.lines422 : s.lines420;
}

// Runs one deblocking member and its twin on the same edge and compares
// the planes and their guards.
template <typename Pixel, typename Call>
void compare_edge(EdgePlane<Pixel> &want, EdgePlane<Pixel> &got, Call &&call)
{
    // The copy must precede the call, because the call filters both planes in place: want is the
    // input of the portable member and becomes its result. The assertion returns from this
    // function alone, so a loop that calls it has to look at HasFatalFailure() itself to stop.
    got.plane.copy_from(want.plane);
    call(want, got);
    ASSERT_TRUE(check_dsp::same(want.plane, got.plane));
}

// Runs one row of the table through check_slot for one chroma format. The getter hands out members
// as void pointers, so that a single check body serves both the normal and the intra signature;
// the body casts them back to their real type before each call.
void check_deblock_slot(const DeblockSlot &s, int idc)
{
    check_dsp::Rng rng;
    // The result is the number of members that check_slot compared. It is kept so that the test
    // can insist on at least one comparison, since a slot lookup that finds nothing to compare
    // would otherwise pass silently.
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
            // The generic lambda receives a zero of the sample type that fits the depth, and
            // decltype of that argument is the only thing used from it. This is how a depth known
            // at run time selects a plane type fixed at compile time.
            check_dsp::with_pixel_type(c.depth, [&](auto zero) {
                using Pixel = decltype(zero);
                EdgePlane<Pixel> want(s.vertical, lines), got(s.vertical, lines);
                // Exactly four tc entries: any read past them shows under ASan.
                std::vector<int8_t> tc(4);
                for (int n = 0; n < kCases; n++) {
                    for (int l = 0; l < lines; l++)
                        fill_edge_line(want, l, c.depth, rng);
                    // Three draws in four take alpha from the whole range 1 to 255, the fourth
                    // takes 1 or 255. At 1 only equal p0 and q0 pass the edge test and at 255
                    // nearly everything does, and a uniform draw would reach these ends too
                    // rarely.
                    const int alpha = rng.range(0, 3) ? rng.range(1, 255) : rng.range(0, 1) ? 1 : 255;
                    // One draw in four is limited to 1 to 18, the small values at which the noise
                    // within a side decides whether a line is filtered. With large values only,
                    // the failing side of those comparisons would hardly be visited.
                    const int beta = rng.range(0, 3) ? rng.range(1, 255) : rng.range(1, 18);
                    // The four entries are drawn anew for each case, so filtered and skipped
                    // segments lie next to each other in one call. Luma can draw -1 and chroma 0,
                    // the values that switch a segment off.
                    for (int8_t &t : tc)
                        t = int8_t(s.luma ? rng.range(-1, 25) : rng.range(0, 26));
                    compare_edge(want, got, [&](EdgePlane<Pixel> &w, EdgePlane<Pixel> &g) {
                        // The pointers are called only through the type they were taken from: when
                        // normal is set they came from that slot, otherwise from the intra one.
                        // The intra signature has no tc argument, as its strength does not depend
                        // on a table.
                        if (s.normal) {
                            reinterpret_cast<KRH264DeblockFunc>(ref)(w.pix(), w.plane.stride(), alpha, beta, tc.data());
                            reinterpret_cast<KRH264DeblockFunc>(fn)(g.pix(), g.plane.stride(), alpha, beta, tc.data());
                        } else {
                            reinterpret_cast<KRH264DeblockIntraFunc>(ref)(w.pix(), w.plane.stride(), alpha, beta);
                            reinterpret_cast<KRH264DeblockIntraFunc>(fn)(g.pix(), g.plane.stride(), alpha, beta);
                        }
                    });
                    // An assertion inside compare_edge() ends just that call. Without this test
                    // the loop would go on and report up to 10000 failures for one wrong member;
                    // the return leaves the lambda for this depth and skips the timing too.
                    if (::testing::Test::HasFatalFailure())
                        return;
                }
                // Fixed thresholds of 40 and 10 keep the work of the two members comparable
                // between runs. The planes hold the last random edge and are filtered again and
                // again in place, so their content is of no interest here, and the results are not
                // compared.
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

// The parameter is the chroma format passed to the set-up. googletest names the instantiated suite
// with its prefix, ChromaFormats/H264DeblockX86, so the plain TESTs below that use the same suite
// name are registered apart from it and run once, without a parameter.
class H264DeblockX86 : public ::testing::TestWithParam<int> {};

// The full slot table is walked for each format, luma rows included, because the set-up takes the
// format as an argument and the test makes no assumption about which slots it affects.
TEST_P(H264DeblockX86, TwinsOnRandomEdges)
{
    for (const DeblockSlot &s : kDeblockSlots) {
        SCOPED_TRACE(s.name);
        check_deblock_slot(s, GetParam());
    }
}

// 0 to 3 are the values of chroma_format_idc. 0 (no chroma) is set up like 4:2:0, and 3 like
// 4:2:2, which the line counts of deblock_lines() mirror.
INSTANTIATE_TEST_SUITE_P(ChromaFormats, H264DeblockX86, ::testing::Values(0, 1, 2, 3));

// The chroma pair slots: one edge of Cb and Cr in one call, beside the
// portable pair (the plane kernel run on each).
struct PairSlot {
    // Used for the check label and the trace only; these rows are not searched by name.
    const char *name;
    // As in DeblockSlot, one of the two pointers is null and normal decides the signature. The
    // pair signatures differ from the single ones by a second plane pointer.
    KRH264DeblockPairFunc KRH264DSPFuncs::*normal;
    KRH264DeblockPairIntraFunc KRH264DSPFuncs::*intra;
    bool vertical;
};

// Read by the twin test below and by dsp_checked_fields(). A pair slot missing here would show up
// in the sweep as an installed member that nobody checks.
const PairSlot kPairSlots[] = {
    {"deblock_chroma_pair_horizontal_edge", &KRH264DSPFuncs::deblock_chroma_pair_horizontal_edge, nullptr, false},
    {"deblock_chroma_pair_vertical_edge", &KRH264DSPFuncs::deblock_chroma_pair_vertical_edge, nullptr, true},
    {"deblock_chroma_pair_intra_horizontal_edge", nullptr, &KRH264DSPFuncs::deblock_chroma_pair_intra_horizontal_edge, false},
    {"deblock_chroma_pair_intra_vertical_edge", nullptr, &KRH264DSPFuncs::deblock_chroma_pair_intra_vertical_edge, true},
};

// Formats 1 and 2 are enough here, since 0 and 3 give the same line counts and the same members as
// these. Each slot and format gets a full check_slot run over all depths.
TEST(H264DeblockX86, ChromaPairTwins)
{
    check_dsp::Rng rng;
    for (const PairSlot &s : kPairSlots)
        for (int idc : {1, 2}) {
            SCOPED_TRACE(s.name);
            // Lines per plane. Only the vertical edge of a 4:2:2 macroblock has 16 of them; across
            // a horizontal edge both formats filter 8 columns.
            const int lines = s.vertical && idc > 1 ? 16 : 8;
            check_dsp::check_slot<KRH264DSPFuncs>(
                std::string(s.name) + " idc " + std::to_string(idc),
                [idc](KRH264DSPFuncs *t, int depth) { kr_h264dsp_setup(t, depth, idc); },
                [&s](const KRH264DSPFuncs &t) {
                    return s.normal ? reinterpret_cast<void *>(t.*s.normal) : reinterpret_cast<void *>(t.*s.intra);
                },
                {8, 9, 10, 12, 14},
                [&](void *ref, void *fn, const check_dsp::Case &c) {
                    check_dsp::with_pixel_type(c.depth, [&](auto zero) {
                        using Pixel = decltype(zero);
                        // Cb's lines, then Cr's, in one edge plane: the two share the stride.
                        EdgePlane<Pixel> want(s.vertical, 2 * lines), got(s.vertical, 2 * lines);
                        // One set of four entries serves both planes, as the member takes a single
                        // tc pointer. Being a heap block of exactly that size, it lets a sanitizer
                        // see a read of a fifth or of a separate set for Cr.
                        std::vector<int8_t> tc(4);
                        // Runs either signature on one plane, so that the random cases and the
                        // timing share the same pointer arithmetic. tc is captured by reference,
                        // which is why the values redrawn in the loop reach the member without
                        // being passed.
                        auto call = [&](void *f, EdgePlane<Pixel> &e, int alpha, int beta) {
                            uint8_t *cb = e.pix();
                            // Cr begins at line number `lines` of the same edge. For a horizontal
                            // edge with 8 lines that is column 8 of the same rows, for a vertical
                            // 4:2:0 edge row 8 below Cb. The two blocks touch, so a member that
                            // filters a line too many in Cb damages Cr and fails the comparison.
                            uint8_t *cr = reinterpret_cast<uint8_t *>(&e.sample(lines, 0));
                            if (s.normal)
                                reinterpret_cast<KRH264DeblockPairFunc>(f)(cb, cr, e.plane.stride(), alpha, beta, tc.data());
                            else
                                reinterpret_cast<KRH264DeblockPairIntraFunc>(f)(cb, cr, e.plane.stride(), alpha, beta);
                        };
                        for (int n = 0; n < kCases; n++) {
                            // Both planes are filled in one pass over 2 * lines lines, each line
                            // with its own base, step and kind, so a member that mixes up Cb and
                            // Cr gives different samples.
                            for (int l = 0; l < 2 * lines; l++)
                                fill_edge_line(want, l, c.depth, rng);
                            const int alpha = rng.range(0, 3) ? rng.range(1, 255) : rng.range(0, 1) ? 1 : 255;
                            const int beta = rng.range(0, 3) ? rng.range(1, 255) : rng.range(1, 18);
                            for (int8_t &t : tc)
                                t = int8_t(rng.range(0, 26));
                            // The portable pair and the x86 pair see the same alpha, beta and tc,
                            // and the comparison covers Cb, Cr and the guards at once because they
                            // sit in one plane.
                            compare_edge(want, got, [&](EdgePlane<Pixel> &w, EdgePlane<Pixel> &g) {
                                call(ref, w, alpha, beta);
                                call(fn, g, alpha, beta);
                            });
                            if (::testing::Test::HasFatalFailure())
                                return;
                        }
                        check_dsp::time_calls(c, [&] { call(ref, want, 40, 10); }, [&] { call(fn, got, 40, 10); });
                    });
                });
        }
}

// The twin check of a macroblock edge member (vertical: across vertical
// edges): 16 lines of `across` samples, the first `before` of them before
// the macroblock, a level and a step at each edge (every 4 samples) with
// noise, random edge masks of `mask` (strong first edge included), the
// thresholds and tc rows of the two edge kinds drawn apart and every bS
// 0..7 (each must pick its own row entry), an alpha or beta of 0 at times.
// call(f, origin, stride, line8, thresholds, bs, edges) runs a member, line8
// being the byte distance from line 0 to line 8.
template <typename Func, typename Call>
void check_macroblock_edges(const char *name, Func KRH264DSPFuncs::*slot, bool vertical, int across, int before,
                            int tc_min, int mask, Call call)
{
    // The callers pass 20 samples across with 4 before the macroblock for luma, and 8 with 2
    // before it for chroma. mask holds one bit per edge, 15 for the four luma edges and 3 for the
    // two chroma ones.
    SCOPED_TRACE(name);
    check_dsp::Rng rng;
    const int checked = check_dsp::check_slot<KRH264DSPFuncs>(
        name, [](KRH264DSPFuncs *t, int depth) { kr_h264dsp_setup(t, depth, 1); }, slot, {8, 9, 10, 12, 14},
        [&](Func ref, Func fn, const check_dsp::Case &c) {
            check_dsp::with_pixel_type(c.depth, [&](auto zero) {
                using Pixel = decltype(zero);
                // Lines are always 16, and only the direction across the edges changes in length.
                // For vertical edges the plane is `across` wide and 16 high, for horizontal edges
                // it is turned.
                check_dsp::Plane<Pixel> want(vertical ? across : 16, vertical ? 16 : across);
                check_dsp::Plane<Pixel> got(vertical ? across : 16, vertical ? 16 : across);
                // Sample a (across the edges) of line l.
                auto at = [&](check_dsp::Plane<Pixel> &pl, int a, int l) -> Pixel & {
                    // All accesses go through this mapping, so the fill loop and the pointers
                    // below are written once for both directions.
                    return vertical ? pl.at(a, l) : pl.at(l, a);
                };
                // Points at the first sample of the macroblock itself; the `before` samples of the
                // neighbour lie at negative offsets. For luma that is coordinate 4, for chroma
                // coordinate 2.
                uint8_t *pw = reinterpret_cast<uint8_t *>(&at(want, before, 0));
                uint8_t *pg = reinterpret_cast<uint8_t *>(&at(got, before, 0));
                // For vertical edges the distance is 8 rows, that is 8 times the stride; for
                // horizontal edges it is 8 samples, 8 bytes at depth 8 and 16 above. It is
                // measured on want and used for both planes, which works because they have the
                // same shape.
                const ptrdiff_t line8 = reinterpret_cast<uint8_t *>(&at(want, before, 8)) - pw;
                const int max = (1 << c.depth) - 1;
                int8_t rows[2][8];
                // The structure holds pointers to the two rows, not copies. Refilling rows in the
                // loop is thus enough to change what the members see, and rows must live at least
                // as long as t.
                KRH264DeblockMBThresholds t{{}, {}, {rows[0], rows[1]}};
                // The first index is the edge, the second the segment of four luma lines on it.
                int16_t bs[4][4];
                for (int n = 0; n < kCases; n++) {
                    for (int l = 0; l < 16; l++) {
                        // The scale belongs to a line, so calm and rough lines lie side by side in
                        // a block and a vector of lines needs a mixed mask.
                        const int scale = 1 << rng.range(0, c.depth - 1);
                        int v = rng.range(0, max);
                        for (int a = 0; a < across; a++) {
                            // True at a = 0, 4, 8, 12 and 16 for luma (before = 4) and at a = 2
                            // and 6 for chroma (before = 2), which are the edges of the transform
                            // blocks. At a = 0 in chroma the remainder is -2, so no step is placed
                            // there.
                            if ((a - before) % 4 == 0)
                                v += rng.range(-scale, scale);
                            // One sample in 16 ignores the level and is drawn from the whole
                            // range, which breaks the smoothness of single lines near an edge.
                            const int x = rng.range(0, 15) ? v + rng.range(-scale / 4, scale / 4) : rng.range(0, max);
                            // The running level v is left unclamped on purpose of the walk and may
                            // drift outside the range over several steps; only the stored sample
                            // is limited to 0 and max.
                            at(want, a, l) = Pixel(std::clamp(x, 0, max));
                        }
                    }
                    for (int k = 0; k < 2; k++) {
                        // Index 0 and index 1 get independent thresholds, so a member that applies
                        // the values of one kind of edge to the other gives a different picture.
                        t.alpha[k] = rng.range(0, 3) ? rng.range(1, 255) : rng.range(0, 1) ? 1 : 255;
                        t.beta[k] = rng.range(0, 3) ? rng.range(1, 255) : rng.range(1, 18);
                        // Thresholds of 0 (QPs below the filter's range): that
                        // edge is left alone.
                        if (!rng.range(0, 7))
                            (rng.range(0, 1) ? t.alpha[k] : t.beta[k]) = 0;
                        // All eight entries are filled because the strengths drawn below run from
                        // 0 to 7 and each indexes this row. Luma starts at -1, chroma at 0,
                        // matching the off values of their filters.
                        for (int8_t &v : rows[k])
                            v = int8_t(rng.range(tc_min, 25));
                    }
                    for (auto &edge : bs)
                        for (int16_t &v : edge)
                            v = int16_t(rng.range(0, 7));
                    // range(0, mask) yields each subset of the edges, the empty one included: 5
                    // for luma asks for edges 0 and 2 and leaves 1 and 3 alone. Bit 16 is added in
                    // half of the cases to ask for the strong first edge, and it may be set while
                    // bit 0 is clear.
                    const int edges = rng.range(0, mask) | (rng.range(0, 1) ? 16 : 0);
                    got.copy_from(want);
                    // Edges of one macroblock depend on each other, since the samples changed at
                    // one edge are read at the next. Comparing the whole macroblock after a single
                    // call therefore checks the order of the edges as well as the filter.
                    call(ref, pw, want.stride(), line8, &t, bs, edges);
                    call(fn, pg, got.stride(), line8, &t, bs, edges);
                    ASSERT_TRUE(check_dsp::same(want, got)) << "edges " << edges;
                }
                // The last random case may have left a zero threshold behind, with which a member
                // would skip edges and the timing would measure next to nothing. Fixed values of
                // 40 and 10 replace both kinds.
                t.alpha[0] = t.alpha[1] = 40;
                t.beta[0] = t.beta[1] = 10;
                check_dsp::time_calls(
                    c, [&] { call(ref, pw, want.stride(), line8, &t, bs, mask); },
                    [&] { call(fn, pg, got.stride(), line8, &t, bs, mask); });
            });
        });
    // Guards against a test that compares nothing, for example after a slot is no longer installed
    // at some level.
    EXPECT_GT(checked, 0);
}

// The vertical (horizontal) luma edges of a macroblock in one call: 4
// samples before the macroblock and its 16.
TEST(H264DeblockX86, MacroblockEdgesTwins)
{
    // Luma has one plane, so the line8 argument is dropped here; the adapter exists to give both
    // kinds of member the same call shape.
    auto call = [](KRH264DeblockLumaMBFunc f, uint8_t *pix, ptrdiff_t stride, ptrdiff_t,
                   const KRH264DeblockMBThresholds *t, const int16_t (*bs)[4], int edges) { f(pix, stride, t, bs, edges); };
    // Arguments after the slot: vertical edges, 20 samples across, 4 of them before the
    // macroblock, tc from -1, and a mask of 15 for edges at 0, 4, 8 and 12.
    check_macroblock_edges("deblock_luma_vertical_edges", &KRH264DSPFuncs::deblock_luma_vertical_edges, true, 20, 4,
                           -1, 15, call);
    check_macroblock_edges("deblock_luma_horizontal_edges", &KRH264DSPFuncs::deblock_luma_horizontal_edges, false,
                           20, 4, -1, 15, call);
}

// Both chroma edges of one direction of a 4:2:0 macroblock in one call:
// Cb's lines 0..7 and Cr's 8..15, samples -2..5 across the two edges.
TEST(H264DeblockX86, ChromaMacroblockEdgesTwins)
{
    // Cb takes the first 8 lines and Cr the last 8 of the 16 line block, so Cr's address is Cb's
    // plus line8. The planes share a stride, and a write past Cb's eighth line shows up in Cr.
    auto call = [](KRH264DeblockChromaMBFunc f, uint8_t *cb, ptrdiff_t stride, ptrdiff_t line8,
                   const KRH264DeblockMBThresholds *t, const int16_t (*bs)[4], int edges) {
        f(cb, cb + line8, stride, t, bs, edges);
    };
    // With 2 samples before the macroblock the edges are at coordinates 2 and 6, chroma samples 0
    // and 4. tc starts at 0 and the mask has two bits, as a 4:2:0 block has two edges per
    // direction.
    check_macroblock_edges("deblock_chroma_vertical_edges", &KRH264DSPFuncs::deblock_chroma_vertical_edges, true, 8,
                           2, 0, 3, call);
    check_macroblock_edges("deblock_chroma_horizontal_edges", &KRH264DSPFuncs::deblock_chroma_horizontal_edges,
                           false, 8, 2, 0, 3, call);
}

// The installed members of one flag set, depth and format.
KRH264DSPFuncs dsp_with(int flags, int depth, int idc = 1)
{
    // Value-initialising matters: a field the set-up leaves alone is then null rather than
    // garbage, and tables from two calls can be compared with memcmp or field by field.
    KRH264DSPFuncs c{};
    // The flags are forced for the lifetime of this object, so it has to be declared before the
    // set-up runs and stay in scope until it is done. Flags of 0 give the portable table that the
    // other tests use as their reference.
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
    // One entry per level, each with 8 samples per line for all lines of the edge. The vectors are
    // int at either sample width, which lets callers treat depth 8 and depth 10 results alike.
    std::vector<std::vector<int>> outs;
    for (const check_dsp::CpuLevel &level : check_dsp::cpu_levels()) {
        const KRH264DSPFuncs t = dsp_with(level.flags, depth, idc);
        // Built anew for each level, since the member filters in place and the next level must
        // start from the unfiltered lines.
        EdgePlane<Pixel> e(s.vertical, deblock_lines(s, idc));
        for (int l = 0; l < deblock_lines(s, idc); l++)
            for (int i = -4; i < 4; i++)
                e.sample(l, i) = Pixel(lines[size_t(l) % lines.size()][size_t(i + 4)]);
        // tc is passed as it came. Callers that name an intra slot hand in an empty vector, which
        // is fine because that branch does not touch it.
        if (s.normal)
            (t.*s.normal)(e.pix(), e.plane.stride(), alpha, beta, tc.data());
        else
            (t.*s.intra)(e.pix(), e.plane.stride(), alpha, beta);
        std::vector<int> out;
        for (int l = 0; l < deblock_lines(s, idc); l++)
            for (int i = -4; i < 4; i++)
                out.push_back(e.sample(l, i));
        // Each level is compared with the first one, so a caller needs to check its numbers
        // against one result only. The callers take back(), the last level, and a difference at
        // any other level is reported here with its name.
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
    // Names are compared as strings, not as pointers, because equal literals need not share an
    // address. The reference returned points into the constant table and stays valid for the whole
    // run.
    for (const DeblockSlot &s : kDeblockSlots)
        if (std::string(s.name) == name)
            return s;
    // A mistyped name ends the test with the name as its message, instead of quietly testing some
    // other slot.
    throw std::runtime_error(name);
}

// The step of 10 gives delta = (4 * 10 + 60 - 70 + 4) >> 3 = 4. With tc0 2 and both sides flat the
// limit is 2 + 1 + 1 = 4, so p0 goes to 64 and q0 to 66. The -1 in the second entry must leave
// both at 60 and 70.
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

// A tc0 of 0 still filters, unlike -1. In the 8-bit case delta is (40 - 10 + 4) >> 3 = 4 and is
// cut to 2, giving 52 and 58.
TEST(H264DeblockX86, Tc0ZeroMovesByAtMostTwo)
{
    // ap and aq hold: tc = 0 + 1 + 1; p1 and q1 keep their values.
    const auto o8 = run_levels<uint8_t>(slot_named("deblock_luma_horizontal_edge"), 8, 1,
                                        {{50, 50, 50, 50, 60, 60, 60, 60}}, 40, 20, {0, 0, 0, 0});
    // p1 stays at 50 because its own change is limited by tc0 itself, without the increments, and
    // that limit is 0.
    EXPECT_EQ(sample_of(o8.back(), 0, -1), 52);
    EXPECT_EQ(sample_of(o8.back(), 0, 0), 58);
    EXPECT_EQ(sample_of(o8.back(), 0, -2), 50);
    const auto o10 = run_levels<uint16_t>(slot_named("deblock_luma_horizontal_edge"), 10, 1,
                                          {{500, 500, 500, 500, 540, 540, 540, 540}}, 40, 20, {0, 0, 0, 0});
    // At depth 10 tc0 is scaled by 4 before the increments are added, so 0 stays 0 and the limit
    // is again 2. The unclipped delta would be (160 - 40 + 4) >> 3 = 15. The thresholds are scaled
    // as well: beta 20 becomes 80, and alpha 40 becomes 160, above the step of 40.
    EXPECT_EQ(sample_of(o10.back(), 0, -1), 502);
    EXPECT_EQ(sample_of(o10.back(), 0, 0), 538);
}

// Probes the comparison |p0 - q0| < alpha at its two ends, where a vector compare with the wrong
// signedness or a >= in place of a > would show.
TEST(H264DeblockX86, AlphaLimits)
{
    const DeblockSlot &s = slot_named("deblock_chroma_horizontal_edge");
    // alpha 1: only p0 == q0 passes.
    auto o = run_levels<uint8_t>(s, 8, 1, {{0, 0, 10, 11, 11, 10, 0, 0}, {0, 0, 10, 10, 10, 10, 0, 0}}, 1, 5,
                                 {3, 3, 3, 3});
    EXPECT_EQ(sample_of(o.back(), 0, -1), 11);
    // alpha 255 with |p0 - q0| = 254 passes; the step is clipped to tc.
    o = run_levels<uint8_t>(s, 8, 1, {{0, 0, 0, 0, 254, 254, 0, 0}}, 255, 255, {5, 5, 5, 5});
    // The difference of 254 gives delta = (1016 - 254 + 4) >> 3 = 95. Chroma uses the entry 5 as
    // its limit with nothing added, so p0 rises from 0 to 5 and q0 falls from 254 to 249.
    EXPECT_EQ(sample_of(o.back(), 0, -1), 5);
    EXPECT_EQ(sample_of(o.back(), 0, 0), 249);
}

// Only the strong luma filter changes p2, so that sample tells which branch ran. It needs |p0 -
// q0| < (alpha >> 2) + 2, which is 12 for alpha 40.
TEST(H264DeblockX86, StrongBranchThreshold)
{
    const DeblockSlot &s = slot_named("deblock_luma_intra_horizontal_edge");
    // alpha 40: (40 >> 2) + 1 = 11 takes the strong branch (p2 changes), 12 not.
    for (int d : {11, 12}) {
        // For d = 11 the strong branch gives p2 = (2 * 100 + 3 * 100 + 100 + 100 + 111 + 4) >> 3 =
        // 101. For d = 12 the weak branch changes p0 and q0 alone and p2 stays at 100.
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
    // Here delta is (3200 - 800 + 4) >> 3 = 300, well above the limit of 102, so the result shows
    // the limit itself: 100 + 102. Scaling after adding the increments would give 108 instead.
    EXPECT_EQ(sample_of(o.back(), 0, -1), 202);
    // Chroma 26 -> 101.
    o = run_levels<uint16_t>(slot_named("deblock_chroma_horizontal_edge"), 10, 1,
                             {{0, 0, 100, 100, 900, 900, 0, 0}}, 255, 10, {26, 26, 26, 26});
    // The chroma entry already contains its + 1, which must be taken off before scaling and put
    // back after: (26 - 1) * 4 + 1 = 101. Scaling 26 directly would move the samples by 104.
    EXPECT_EQ(sample_of(o.back(), 0, -1), 201);
    EXPECT_EQ(sample_of(o.back(), 0, 0), 799);
}

TEST(H264DeblockX86, Chroma422RowsUseEntriesTwoAndThree)
{
    // Four lines per tc entry: tc {1, 0, 0, 2} (tc0 + 1) filters rows 0-3
    // with tc 1, leaves rows 4-11 and filters rows 12-15 with tc0 1 scaled.
    for (int depth : {8, 10}) {
        // Scales the sample levels from 8 to 10 bits, so the same picture is used at both depths:
        // levels 100 and 140, or 400 and 560.
        const int k = depth == 8 ? 1 : 4;
        const auto run = [&](auto zero) {
            using Pixel = decltype(zero);
            return run_levels<Pixel>(slot_named("deblock_chroma_vertical_edge"), depth, 2,
                                     {{0, 0, 100 * k, 100 * k, 140 * k, 140 * k, 0, 0}}, 255, 10,
                                     {1, 0, 0, 2});
        };
        // Both instantiations return vectors of int, which is what allows the two calls in one
        // conditional expression.
        const auto o = depth == 8 ? run(uint8_t{}) : run(uint16_t{});
        for (int l = 0; l < 16; l++) {
            // The expected move of p0. An entry of 1 means tc0 0, which scales to 0 and gives 1 at
            // both depths; an entry of 2 means tc0 1, which gives 1 + 1 = 2 at depth 8 and 4 + 1 =
            // 5 at depth 10. The unclipped deltas are 15 and 60, so the limit decides.
            const int tc = l < 4 ? 1 : l < 12 ? 0 : k + 1;
            EXPECT_EQ(sample_of(o.back(), l, -1), 100 * k + tc) << depth << " " << l;
        }
    }
}

// The lines are built so that p0 and q0 lie near the maximum while q1 is far below, which makes
// delta positive although p0 has almost no room left.
TEST(H264DeblockX86, SaturatesAtRangeEnds)
{
    // p0 + delta passes the maximum and stops there.
    const auto o8 = run_levels<uint8_t>(slot_named("deblock_luma_horizontal_edge"), 8, 1,
                                        {{255, 255, 255, 250, 255, 1, 1, 1}}, 255, 255, {25, 25, 25, 25});
    // delta = (4 * 5 + 255 - 1 + 4) >> 3 = 34, limited to 25 + 2 = 27. p0 would be 250 + 27 = 277
    // and stops at 255, while q0 is 255 - 27 = 228. A wrapping add would leave 21 in p0.
    EXPECT_EQ(sample_of(o8.back(), 0, -1), 255);
    EXPECT_EQ(sample_of(o8.back(), 0, 0), 228);
    const auto o10 = run_levels<uint16_t>(slot_named("deblock_chroma_horizontal_edge"), 10, 1,
                                          {{0, 0, 1023, 1020, 1023, 4, 0, 0}}, 255, 255, {26, 26, 26, 26});
    // At depth 10 the limit is (26 - 1) * 4 + 1 = 101 and delta is (12 + 1019 + 4) >> 3 = 129. p0
    // would be 1121, which fits in 16 bits, so the stop at 1023 has to be made explicitly; q0 is
    // 1023 - 101 = 922.
    EXPECT_EQ(sample_of(o10.back(), 0, -1), 1023);
    EXPECT_EQ(sample_of(o10.back(), 0, 0), 922);
}

// ------------------------------------------------------- boundary strength

// The caches of one macroblock, allocated to their exact sizes.
struct StrengthCaches {
    // 40 entries are five rows of eight, as in the decoder's caches. The blocks of the macroblock
    // start at index 12, whose upper neighbour is 4 and whose left neighbour is 11. Vectors start
    // out zeroed, so a test needs to set only what differs.
    std::vector<uint8_t> nnz = std::vector<uint8_t>(40);
    std::vector<int8_t> ref_store = std::vector<int8_t>(2 * 40);
    std::vector<int16_t> mv_store = std::vector<int16_t>(2 * 40 * 2);
    // The stores are flat so that their size is exact, and this view gives them the array type the
    // members take. The pointer belongs to ref_store and ends with it.
    const int8_t (*ref() const)[40] { return reinterpret_cast<const int8_t (*)[40]>(ref_store.data()); }
    const int16_t (*mv() const)[40][2] { return reinterpret_cast<const int16_t (*)[40][2]>(mv_store.data()); }
    // Index order is list, block, component. The vertical component of block 12 in list 1 is at (1
    // * 40 + 12) * 2 + 1 = 105.
    int16_t &mv_at(int list, int b, int comp) { return mv_store[size_t((list * 40 + b) * 2 + comp)]; }
    int8_t &ref_at(int list, int b) { return ref_store[size_t(list * 40 + b)]; }
};

struct StrengthArgs {
    // In the order the member takes them after the caches. The rows of the edge case table below
    // fill this structure by position, so the order here must not change alone.
    int bidir, edges, step, mask_mv0, mask_mv1, field;
};

// Both members on the same caches from the same starting bS.
void compare_strength(KRH264DeblockStrengthFunc ref, KRH264DeblockStrengthFunc fn,
                      const StrengthCaches &s, const StrengthArgs &a, check_dsp::Rng &rng)
{
    // First index the direction, then the edge, then the segment, 32 values in all.
    int16_t want[2][4][4], got[2][4][4];
    // The starting strengths are random and equal for both members. With edges 1 or step 2 a
    // member leaves part of the array alone, and comparing all 32 values then checks that both
    // leave the same part.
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
                // A power of two from 1 to 32768. Small spreads give vector differences around the
                // limits of 2 and 4 quarter samples, where the decision changes, and the largest
                // one covers all 16-bit values, where a difference does not fit in 16 bits.
                const int spread = 1 << rng.range(0, 15);
                // Only one count in eight is non-zero. A coded block settles its strength before
                // vectors are looked at, so frequent counts would hide the motion tests.
                for (auto &v : s.nnz)
                    v = uint8_t(rng.range(0, 7) ? 0 : rng.range(1, 16));
                // -1 stands for an unused list; with just four values, neighbours often share a
                // reference and the vector comparison is reached.
                for (auto &v : s.ref_store)
                    v = int8_t(rng.range(-1, 2));
                for (auto &v : s.mv_store)
                    v = int16_t(rng.range(-spread, spread - 1));
                // Edges is 4 or 1, step 1 or 2, the first mask 0 or 3 and the second 0 to 3, drawn
                // independently of each other. This covers combinations beyond those written out
                // in EdgeCases.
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
    // The portable member is named directly here instead of being taken from a table, so the
    // reference does not depend on what the set-up installs.
    const KRH264DeblockStrengthFunc ref = kr_h264_deblock_strength_c;
    struct Row {
        const char *what;
        StrengthArgs a;
        // In quarter samples. A horizontal difference counts from 4 on; a vertical one from 4 in a
        // frame and from 2 in a field, as the rows with dy 2 show.
        int dx, dy;          // vector difference of block 12 against its upper neighbour 4
        bool crossed_refs;   // list 1 holds list 0's references swapped
        // The expected strength on the upper edge of the macroblock in its first segment: 1 where
        // the motion differs enough, 0 where it does not. No block has coefficients here, so 2
        // cannot occur.
        int16_t want_top;    // bS[1][0][0]
    };
    // The values in braces are bidir, edges, step, mask_mv0, mask_mv1 and field. The mask_mv1 row
    // still expects 1, because the mask leaves the first edge alone; its effect on the next edge
    // is checked separately below.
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
        // One depth suffices, as the strengths are computed from counts, references and vectors
        // and no sample is read.
        const KRH264DSPFuncs t = dsp_with(level.flags, 8);
        for (const Row &r : rows) {
            SCOPED_TRACE(std::string(r.what) + " at " + level.name);
            StrengthCaches s;
            // Every block alike except block 12's vector; rows of motion in
            // the lower blocks so that masks and steps show.
            for (int b = 0; b < 40; b++) {
                // With crossed references each block predicts from picture 0 with vector 0 and
                // from picture 1 with vector 7. Without them both lists name picture 0 and stand
                // still.
                s.ref_at(0, b) = 0;
                s.ref_at(1, b) = r.crossed_refs ? 1 : 0;
                s.mv_at(1, b, 0) = r.crossed_refs ? 7 : 0;
            }
            // Block 12 then uses the same two pictures and the same vectors as its neighbours,
            // only with the lists exchanged. Comparing list 0 with list 0 finds a difference, so a
            // strength of 0 is reached only by a member that also tries the crossed pairing.
            if (r.crossed_refs) {  // block 12 references the two pictures the other way round
                s.ref_at(0, 12) = 1;
                s.ref_at(1, 12) = 0;
                s.mv_at(0, 12, 0) = 7;
                s.mv_at(1, 12, 0) = 0;
            }
            // dx is added, not assigned, since the crossed case has already put a vector into
            // block 12.
            s.mv_at(0, 12, 0) = int16_t(s.mv_at(0, 12, 0) + r.dx);
            s.mv_at(0, 12, 1) = int16_t(r.dy);
            // Touches blocks 20, 28 and 36, the first column of rows 1 to 3, with vertical vectors
            // of 16, 24 and 32. Each is at least 8 from the row above, so those edges would have
            // strength 1 unless a mask or a step suppresses them.
            for (int b = 20; b < 40; b += 8)
                s.mv_at(0, b, 1) = int16_t(8 * (b / 8));  // rows 1..3 differ from the row above and left
            // The second column, blocks 21, 29 and 37, gets 20, 28 and 36, which is 4 more than
            // the block to its left and thus just at the frame limit.
            for (int b = 21; b < 40; b += 8)
                s.mv_at(0, b, 1) = int16_t(4 + 8 * (b / 8));
            compare_strength(ref, t.deblock_strength, s, r.a, rng);
            int16_t bs[2][4][4];
            // Fills each 16-bit strength with 0x5555, a value no strength takes, so an entry that
            // was not written can be told from one that was computed as 0.
            std::memset(bs, 0x55, sizeof(bs));
            t.deblock_strength(bs, s.nnz.data(), s.ref(), s.mv(), r.a.bidir, r.a.edges, r.a.step, r.a.mask_mv0,
                               r.a.mask_mv1, r.a.field);
            EXPECT_EQ(bs[1][0][0], r.want_top);
            // With a single edge the member stops after the first one, so the second edge must
            // still hold the marker.
            if (r.a.edges == 1 && !r.a.bidir) {
                EXPECT_EQ(bs[1][1][0], 0x5555);  // not computed: kept
            }
            // A step of 2 computes edges 0 and 2 and passes over 1 and 3: the marker survives on
            // edge 1 and is gone from edge 2.
            if (r.a.step == 2 && !r.a.bidir) {
                EXPECT_EQ(bs[1][1][0], 0x5555);
                EXPECT_NE(bs[1][2][0], 0x5555);
            }
            // Blocks 12 and 20 differ by 12 in their vertical vectors, so without the mask the
            // strength here would be 1.
            if (r.a.mask_mv1 == 3) {
                EXPECT_EQ(bs[1][1][0], 0);  // motion between rows 0 and 1 ignored
            }
        }
    }
}

// ------------------------------------------------------ inverse transforms

// Coefficient values of every kind: small, a few thousand (where the
// range limits of the 16-bit transforms fall), any 16-bit value, the
// 16-bit extremes, and (32-bit coefficients) any 32-bit value.
template <typename Coef>
Coef random_coef(check_dsp::Rng &rng, int kind)
{
    // The kind is chosen once per array by fill_coefs(), so a block holds values of one size. The
    // last kind is meant for 32-bit coefficients, as fill_coefs() draws it for those alone.
    switch (kind) {
    case 0:
        return Coef(rng.range(-64, 64));
    case 1:
        return Coef(rng.range(-3000, 3000));
    case 2:
        return Coef(rng.range(-32768, 32767));
    case 3:
        return Coef(rng.range(0, 1) ? 32767 : -32767);
    default:
        return Coef(int32_t(rng.u32()));
    }
}

template <typename Coef>
void fill_coefs(std::vector<Coef> &c, check_dsp::Rng &rng, bool dc_only, int density)
{
    // 16-bit coefficients choose among kinds 0 to 3 and 32-bit ones among 0 to 4, since any 32-bit
    // value would be cut off in the narrow type.
    const int kind = rng.range(0, sizeof(Coef) == 4 ? 4 : 3);
    // density counts sixteenths: 16 fills every place, 0 none, and 4 about a quarter. With
    // dc_only, places that are not multiples of 16 stay zero, which leaves the first coefficient
    // of each 4x4 block.
    for (size_t i = 0; i < c.size(); i++)
        c[i] = (dc_only && i % 16) || rng.range(0, 15) >= density ? Coef(0) : random_coef<Coef>(rng, kind);
}

struct TransformSlot {
    const char *name;
    KRH264TransformFunc KRH264DSPFuncs::*slot;
    // Side of the block in samples, which sizes both the planes (n x n) and the coefficient arrays
    // (16 or 64 values).
    int n;
    bool dc_only;  // what the decoder passes: only the DC may be non-zero
};

// Listed here means covered for the sweep as well, through dsp_checked_fields(). The order has no
// meaning.
const TransformSlot kTransformSlots[] = {
    {"transform4x4_add", &KRH264DSPFuncs::transform4x4_add, 4, false},
    {"transform8x8_add", &KRH264DSPFuncs::transform8x8_add, 8, false},
    {"transform4x4_dc_add", &KRH264DSPFuncs::transform4x4_dc_add, 4, true},
    {"transform8x8_dc_add", &KRH264DSPFuncs::transform8x8_dc_add, 8, true},
};

// Full and DC-only transforms share one check body, since they have the same signature. Each
// member runs on its own copy of the coefficients, because the transforms also write to that
// array.
TEST(H264TransformX86, TwinsOnRandomBlocks)
{
    for (const TransformSlot &s : kTransformSlots) {
        check_dsp::Rng rng;
        check_dsp::check_slot<KRH264DSPFuncs>(
            s.name, [](KRH264DSPFuncs *t, int depth) { kr_h264dsp_setup(t, depth, 1); }, s.slot,
            {8, 9, 10, 12, 14},
            [&](KRH264TransformFunc ref, KRH264TransformFunc fn, const check_dsp::Case &c) {
                check_dsp::with_pixel_type(c.depth, [&](auto zero) {
                    using Pixel = decltype(zero);
                    using Coef = std::conditional_t<sizeof(Pixel) == 1, int16_t, int32_t>;
                    // The planes have exactly the size of the block, so a store of a full register
                    // next to a 4 sample wide block hits the guards.
                    check_dsp::Plane<Pixel> want(s.n, s.n), got(s.n, s.n);
                    std::vector<Coef> cw(size_t(s.n * s.n)), cg(cw.size());
                    for (int n = 0; n < kCases; n++) {
                        want.fill_random(rng, c.depth);
                        got.copy_from(want);
                        fill_coefs(cw, rng, s.dc_only, rng.range(1, 16));
                        // In an 8x8 block fill_coefs() may leave values at 16, 32 and 48 with
                        // dc_only, which a DC transform must not be given. This clears all but
                        // index 0; for a 4x4 block there is nothing left to clear.
                        if (s.dc_only)
                            for (size_t i = 1; i < cw.size(); i++)
                                cw[i] = 0;
                        // Copied after the last change to cw and before the portable member runs,
                        // as that member consumes its coefficients.
                        cg = cw;
                        // The table's signature takes int16_t at every depth; above depth 8 the
                        // array really holds 32-bit values and the member for that depth reads
                        // them as such.
                        ref(want.bytes(), reinterpret_cast<int16_t *>(cw.data()), int(want.stride()));
                        fn(got.bytes(), reinterpret_cast<int16_t *>(cg.data()), int(got.stride()));
                        ASSERT_TRUE(check_dsp::same(want, got));
                        // The state of the coefficients after the call is part of the contract:
                        // the decoder reuses the array and expects used coefficients to be zero.
                        ASSERT_TRUE(check_dsp::same(cw.data(), cg.data(), cw.size()));
                    }
                    check_dsp::time_calls(
                        c, [&] { ref(want.bytes(), reinterpret_cast<int16_t *>(cw.data()), int(want.stride())); },
                        [&] { fn(got.bytes(), reinterpret_cast<int16_t *>(cg.data()), int(got.stride())); });
                });
            });
    }
}

// A luma macroblock (16x16) or the two chroma planes (8 wide, 8 or 16
// rows) with the decoder's block offsets, count cache and coefficients.
template <typename Pixel>
struct MacroblockPlanes {
    using Coef = std::conditional_t<sizeof(Pixel) == 1, int16_t, int32_t>;
    // Chroma planes are 16 rows high for all formats. In 4:2:0 the lower 8 rows are not written
    // and serve as a further guard.
    check_dsp::Plane<Pixel> luma{16, 16}, cb{8, 16}, cr{8, 16};
    // Three groups of 16 blocks: luma from 0, Cb from 16 and Cr from 32. The same numbering holds
    // for coefs, where block n starts at 16 * n.
    std::vector<int> offsets = std::vector<int>(48);
    // Indexed through kr_h264_scan8, not by block number, so a test sets the count of block n at
    // nnz[kr_h264_scan8[n]].
    std::vector<uint8_t> nnz = std::vector<uint8_t>(120);
    std::vector<Coef> coefs = std::vector<Coef>(48 * 16);

    MacroblockPlanes()
    {
        // Blocks are numbered in quarters: the low two bits place a block within its 8x8 quarter,
        // the upper two place the quarter. Block 5 gives x = 1 + 2 = 3 and y = 0, that is samples
        // 12 to 15 of the first four rows.
        for (int n = 0; n < 16; n++) {
            const int x = (n & 1) + 2 * ((n >> 2) & 1), y = ((n >> 1) & 1) + 2 * (n >> 3);
            offsets[size_t(n)] = int(4 * x * ptrdiff_t(sizeof(Pixel)) + 4 * y * luma.stride());
        }
        for (int base : {16, 32})
            for (int j = 0; j < 12; j++) {
                // Two blocks per row. Numbers 0 to 3 fill the upper 8 rows and 8 to 11 the lower
                // 8, so block 24 (j = 8) gets y = 2, the third block row. Numbers 4 to 7 repeat
                // the offsets of 0 to 3.
                const int x = j & 1, y = ((j >> 1) & 1) + 2 * (j >> 3);
                offsets[size_t(base + j)] = int(4 * x * ptrdiff_t(sizeof(Pixel)) + 4 * y * cb.stride());
            }
    }
    int16_t *c() { return reinterpret_cast<int16_t *>(coefs.data()); }
    void randomise(check_dsp::Rng &rng, int depth)
    {
        luma.fill_random(rng, depth);
        cb.fill_random(rng, depth);
        cr.fill_random(rng, depth);
        // The share of coded blocks changes from one case to the next, from nearly empty to full
        // macroblocks, so the paths that take several blocks at once meet each mixture.
        const int density = rng.range(0, 16);
        // The second branch gives a count of 1 in a quarter of its draws. That count needs the
        // extra weight because with it the loops choose between the DC-only and the full
        // transform.
        for (auto &v : nnz)
            v = uint8_t(rng.range(0, 15) < density ? rng.range(1, 16) : rng.range(0, 3) ? 0 : 1);
        // Coefficients are drawn without regard to the counts. Blocks of count 0 thus often hold
        // stray values, which the loops must keep or, for intra and chroma, use the DC of.
        fill_coefs(coefs, rng, rng.range(0, 3) == 0, rng.range(0, 16));
    }
    // Offsets are not copied, since they depend on the strides alone and the constructor of each
    // object has computed them for its own planes.
    void copy_from(const MacroblockPlanes &o)
    {
        luma.copy_from(o.luma);
        cb.copy_from(o.cb);
        cr.copy_from(o.cr);
        nnz = o.nnz;
        coefs = o.coefs;
    }
};

template <typename Pixel>
::testing::AssertionResult same_mb(const MacroblockPlanes<Pixel> &a, const MacroblockPlanes<Pixel> &b)
{
    // The planes are compared one by one so that the message can name the one that differs.
    // Coefficients come last; counts are inputs and are not compared.
    if (auto r = check_dsp::same(a.luma, b.luma); !r)
        return r << " (luma)";
    if (auto r = check_dsp::same(a.cb, b.cb); !r)
        return r << " (cb)";
    if (auto r = check_dsp::same(a.cr, b.cr); !r)
        return r << " (cr)";
    return check_dsp::same(a.coefs.data(), b.coefs.data(), a.coefs.size());
}

struct LoopSlot {
    const char *name;
    // One of the two is null. luma decides which signature is used, as the luma loops take one
    // plane and the chroma loop an array of two.
    KRH264BlockLoopFunc KRH264DSPFuncs::*luma;
    KRH264ChromaLoopFunc KRH264DSPFuncs::*chroma;
};

// The order is fixed: later tests pick rows by index, 0 for inter 4x4, 1 for 8x8, 2 for intra 4x4
// and 3 for chroma. Insert new rows at the end.
const LoopSlot kLoopSlots[] = {
    {"luma_transform4x4_add", &KRH264DSPFuncs::luma_transform4x4_add, nullptr},
    {"luma_transform8x8_add", &KRH264DSPFuncs::luma_transform8x8_add, nullptr},
    {"luma_transform4x4_add_intra", &KRH264DSPFuncs::luma_transform4x4_add_intra, nullptr},
    {"chroma_transform4x4_add", nullptr, &KRH264DSPFuncs::chroma_transform4x4_add},
};

template <typename Pixel>
void run_loop(const LoopSlot &s, void *f, MacroblockPlanes<Pixel> &m)
{
    // f must come from loop_member() with the same row, because the type it is cast back to is
    // derived from s again here.
    if (s.luma) {
        reinterpret_cast<KRH264BlockLoopFunc>(f)(m.luma.bytes(), m.offsets.data(), m.c(), int(m.luma.stride()),
                                                 m.nnz.data());
    } else {
        // Both chroma planes go into one call with a single stride, Cb's, which fits Cr because
        // the planes are built with the same size.
        uint8_t *planes[2] = {m.cb.bytes(), m.cr.bytes()};
        reinterpret_cast<KRH264ChromaLoopFunc>(f)(planes, m.offsets.data(), m.c(), int(m.cb.stride()),
                                                  m.nnz.data());
    }
}

void *loop_member(const LoopSlot &s, const KRH264DSPFuncs &t)
{
    // The void pointer is a common carrier for check_slot and run_loop(), never called as it is.
    return s.luma ? reinterpret_cast<void *>(t.*s.luma) : reinterpret_cast<void *>(t.*s.chroma);
}

// All four formats are run for the luma loops as well, so that a luma member chosen by format
// would be noticed.
TEST(H264TransformX86, BlockLoopTwins)
{
    for (const LoopSlot &s : kLoopSlots)
        for (int idc = 0; idc <= 3; idc++) {
            check_dsp::Rng rng;
            check_dsp::check_slot<KRH264DSPFuncs>(
                std::string(s.name) + " idc " + std::to_string(idc),
                [idc](KRH264DSPFuncs *t, int depth) { kr_h264dsp_setup(t, depth, idc); },
                [&s](const KRH264DSPFuncs &t) { return loop_member(s, t); },
                {8, 9, 10, 12, 14},
                [&](void *ref, void *fn, const check_dsp::Case &c) {
                    check_dsp::with_pixel_type(c.depth, [&](auto zero) {
                        using Pixel = decltype(zero);
                        MacroblockPlanes<Pixel> want, got;
                        for (int n = 0; n < kCases / 4; n++) {
                            want.randomise(rng, c.depth);
                            // Planes, counts and coefficients are all copied before either call,
                            // since a loop changes both the planes and the coefficients.
                            got.copy_from(want);
                            run_loop(s, ref, want);
                            run_loop(s, fn, got);
                            ASSERT_TRUE(same_mb(want, got));
                        }
                        check_dsp::time_calls(c, [&] { run_loop(s, ref, want); }, [&] { run_loop(s, fn, got); });
                    });
                });
        }
}

TEST(H264TransformX86, DequantTwins)
{
    check_dsp::Rng rng;
    check_dsp::check_slot<KRH264DSPFuncs>(
        "luma_dc_dequant_transform", [](KRH264DSPFuncs *t, int depth) { kr_h264dsp_setup(t, depth, 1); },
        &KRH264DSPFuncs::luma_dc_dequant_transform, {8, 9, 10, 12, 14},
        [&](KRH264LumaDCFunc ref, KRH264LumaDCFunc fn, const check_dsp::Case &c) {
            // 16 DCs go in and the result is spread over the 16 blocks of a macroblock, one value
            // at every sixteenth place of 256.
            std::vector<int16_t> dc(16), want(256), got(256);
            for (int n = 0; n < kCases; n++) {
                // The last argument is the number of random bits, drawn per case, so the DCs range
                // from tiny to the full 16 bits.
                rng.fill(dc.data(), dc.size(), rng.range(1, 16));
                // The output starts with random values. A member that writes somewhere besides the
                // DC places differs from the portable one, which zeroed memory could hide.
                rng.fill(want.data(), want.size());
                got = want;
                // Three cases in four draw the factor from 0 to 131072, the rest use 40000. Both
                // include factors that do not fit in a signed 16-bit lane, where a multiply of
                // 16-bit words would take them as negative.
                const int qmul = rng.range(0, 3) ? rng.range(0, 1 << 17) : 40000;
                ref(want.data(), dc.data(), qmul);
                fn(got.data(), dc.data(), qmul);
                ASSERT_TRUE(check_dsp::same(want.data(), got.data(), want.size())) << "qmul " << qmul;
            }
            check_dsp::time_calls(c, [&] { ref(want.data(), dc.data(), 3000); }, [&] { fn(got.data(), dc.data(), 3000); });
        });
}

// Every level's table of a depth and format.
template <typename F>
void for_levels(int depth, int idc, F &&f)
{
    // The trace is set inside the loop, so a failure in f names the level that caused it. The
    // table is a temporary that lives until f returns; f must not keep a reference to it.
    for (const check_dsp::CpuLevel &level : check_dsp::cpu_levels()) {
        SCOPED_TRACE(level.name);
        f(dsp_with(level.flags, depth, idc));
    }
}

TEST(H264TransformX86, DCValues)
{
    // A DC alone adds (dc + 32) >> 6 to every sample: 31 gives 0 and 32 gives 1, so 100 becomes
    // 100 or 101. Full and DC-only transforms must agree on this rounding step.
    for (int depth : {8, 10})
        for_levels(depth, 1, [&](const KRH264DSPFuncs &t) {
            check_dsp::with_pixel_type(depth, [&](auto zero) {
                using Pixel = decltype(zero);
                using Coef = std::conditional_t<sizeof(Pixel) == 1, int16_t, int32_t>;
                for (auto slot : {&KRH264DSPFuncs::transform4x4_dc_add, &KRH264DSPFuncs::transform4x4_add,
                                  &KRH264DSPFuncs::transform8x8_dc_add, &KRH264DSPFuncs::transform8x8_add})
                    for (const int dc : {31, 32}) {
                        // 8 x 8 is large enough for both block sizes, and sample (3, 3) lies
                        // inside the 4x4 block too, so one check serves all four slots.
                        check_dsp::Plane<Pixel> p(8, 8);
                        p.fill(Pixel(100));
                        std::vector<Coef> c(64);
                        c[0] = Coef(dc);
                        (t.*slot)(p.bytes(), reinterpret_cast<int16_t *>(c.data()), int(p.stride()));
                        EXPECT_EQ(p.at(3, 3), dc == 31 ? 100 : 101);
                        // The transforms leave the DC cleared for the next use of the array.
                        EXPECT_EQ(c[0], 0);
                    }
            });
        });
    // Depth 8: d = -300 on 200 gives 0, +300 on 0 gives 255.
    for_levels(8, 1, [&](const KRH264DSPFuncs &t) {
        for (const int d : {-300, 300}) {
            check_dsp::Plane<uint8_t> p(4, 4);
            p.fill(d < 0 ? 200 : 0);
            std::vector<int16_t> c(16);
            // 300 * 64 = 19200 fits in 16 bits, so the input is exact. The sums, 200 - 300 = -100
            // and 0 + 300, leave the 8-bit range on both sides and must saturate.
            c[0] = int16_t(d * 64);
            t.transform4x4_dc_add(p.bytes(), c.data(), int(p.stride()));
            EXPECT_EQ(p.at(2, 1), d < 0 ? 0 : 255);
        }
    });
}

TEST(H264TransformX86, BlockLoopCases)
{
    for_levels(8, 1, [&](const KRH264DSPFuncs &t) {
        // Count 1 in block 0, none in block 1: block 1's pixels stay.
        MacroblockPlanes<uint8_t> m;
        m.luma.fill(50);
        // Block 0 gets a count of 1 but a zero DC, with its one value at index 1. A loop that
        // takes a count of 1 as "DC only" without looking at the DC would add nothing.
        m.nnz[kr_h264_scan8[0]] = 1;
        m.coefs[1] = 64 * 5;
        t.luma_transform4x4_add(m.luma.bytes(), m.offsets.data(), m.c(), int(m.luma.stride()), m.nnz.data());
        for (int y = 0; y < 4; y++)
            for (int x = 4; x < 8; x++)
                EXPECT_EQ(m.luma.at(x, y), 50);
        EXPECT_NE(m.luma.at(0, 0), 50);
        // Intra: a lone DC in block 5 (x 12..15, y 0..3) changes only that block.
        MacroblockPlanes<uint8_t> i;
        i.luma.fill(50);
        // All counts are zero here. The intra loop has to look at the DC itself, because an
        // Intra16x16 block gets its DC from a separate transform and the count does not include
        // it. 64 * 3 adds 3 to each sample.
        i.coefs[16 * 5] = 64 * 3;
        t.luma_transform4x4_add_intra(i.luma.bytes(), i.offsets.data(), i.c(), int(i.luma.stride()), i.nnz.data());
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++)
                EXPECT_EQ(i.luma.at(x, y), x >= 12 && y < 4 ? 53 : 50) << x << "," << y;
        EXPECT_EQ(i.coefs[16 * 5], 0);
        // The DC dequantisation above 32767: the exact 469.
        std::vector<int16_t> out(256), dc(16);
        // A single DC reaches all 16 blocks with the same value: (3 * 40000 + 128) >> 8 = 469. If
        // 40000 were taken as a signed 16-bit number, -25536, the result would be negative.
        dc[0] = 3;
        t.luma_dc_dequant_transform(out.data(), dc.data(), 40000);
        EXPECT_EQ(out[0], 469);
        // The DC place of the last block, which shows that the value was spread across the whole
        // macroblock.
        EXPECT_EQ(out[16 * 15], 469);
    });
    // 4:2:2: the coefficients of block 20 land at block 24's offset (the
    // third block row) and are chosen by block 24's count.
    for (int depth : {8, 10})
        for_levels(depth, 2, [&](const KRH264DSPFuncs &t) {
            check_dsp::with_pixel_type(depth, [&](auto zero) {
                using Pixel = decltype(zero);
                MacroblockPlanes<Pixel> m;
                m.cb.fill(Pixel(40));
                m.cr.fill(Pixel(40));
                // The count is set for block 24 and the coefficients for block 20. Block 20's own
                // count stays 0, so a loop that looks there would take another path.
                m.nnz[kr_h264_scan8[24]] = 2;
                m.coefs[16 * 20] = 64 * 2;
                m.coefs[16 * 20 + 1] = 0;
                uint8_t *planes[2] = {m.cb.bytes(), m.cr.bytes()};
                t.chroma_transform4x4_add(planes, m.offsets.data(), m.c(), int(m.cb.stride()), m.nnz.data());
                // Row 9 lies in the third block row (rows 8 to 11), and the DC of 128 adds (128 +
                // 32) >> 6 = 2. Sample (1, 1) has the same place in the first block row and must
                // stay at 40.
                EXPECT_EQ(m.cb.at(1, 9), 42);
                EXPECT_EQ(m.cb.at(1, 1), 40);
                EXPECT_EQ(m.coefs[16 * 20], 0);
            });
        });
}

// Depth-8 blocks go through the macroblock loops two side by side, in
// 16-bit lanes. A pair case sets a left and a right block (count and
// coefficients) and must give the portable pixels and coefficients.
struct PairBlock {
    // The count stored for the block. It need not match the number of coefficients listed, and
    // several cases make the two disagree on purpose.
    int count;
    // Only non-zero places are listed. The index counts from the block's first coefficient, up to
    // 15 for a 4x4 and up to 63 for an 8x8 block.
    std::vector<std::pair<int, int>> coefs;  // index, value
};
struct PairCase {
    const char *name;
    // Left and right are neighbours in the picture, which the callers ensure by the first block
    // and the step they pass.
    PairBlock left, right;
};

// Sets blocks[k] on block first + k * step over random pixels and runs the
// macroblock through the slot's portable member and t's: both must give
// the same pixels and coefficients.
void expect_blocks_as_portable(const LoopSlot &s, const KRH264DSPFuncs &portable, const KRH264DSPFuncs &t,
                               int first, int step, const PairBlock *blocks, int n)
{
    // Blocks that are not set keep a count of 0 and zero coefficients, so their random samples
    // must come through unchanged in both results.
    MacroblockPlanes<uint8_t> want, got;
    check_dsp::Rng rng;
    want.luma.fill_random(rng, 8);
    want.cb.fill_random(rng, 8);
    want.cr.fill_random(rng, 8);
    for (int k = 0; k < n; k++) {
        // A step of 1 sets neighbouring 4x4 blocks. A step of 4 sets neighbouring 8x8 blocks, each
        // of which takes the numbers and the 64 coefficients of four 4x4 ones.
        const int block = first + k * step;
        want.nnz[kr_h264_scan8[block]] = uint8_t(blocks[k].count);
        for (const auto &[i, v] : blocks[k].coefs)
            want.coefs[size_t(16 * block + i)] = int16_t(v);
    }
    got.copy_from(want);
    // portable and t may be the same table at a level without x86 members; the comparison then
    // holds trivially and costs little.
    run_loop(s, loop_member(s, portable), want);
    run_loop(s, loop_member(s, t), got);
    EXPECT_TRUE(same_mb(want, got));
}

// Runs each case on blocks first and first + 1 through one loop slot
// (luma_transform4x4_add, luma_transform4x4_add_intra or, with first 16,
// chroma_transform4x4_add) at every level.
void check_block_pairs(const LoopSlot &s, int first, const std::vector<PairCase> &cases)
{
    // Built once outside the loop, with all flags off. The forced flags end with that call, so
    // they do not affect the levels visited next.
    const KRH264DSPFuncs portable = dsp_with(0, 8, 1);
    for_levels(8, 1, [&](const KRH264DSPFuncs &t) {
        for (const PairCase &pc : cases) {
            SCOPED_TRACE(std::string(s.name) + ": " + pc.name);
            // Copies the two named members into an array, since the shared function takes any
            // number of blocks by pointer.
            const PairBlock blocks[2] = {pc.left, pc.right};
            expect_blocks_as_portable(s, portable, t, first, 1, blocks, 2);
        }
    });
}

// Chroma (and Intra16x16 luma) blocks: a count-0 block adds its DC alone
// and keeps its other coefficients, and values past the 16-bit second pass
// (a first-pass output of 8192, a DC whose rounding wraps) must not change
// the result.
const std::vector<PairCase> kIntraPairCases = {
    {"both DC only", {0, {{0, 64 * 7}, {5, 99}}}, {0, {{0, -64 * 3}}}},
    {"DC only beside coded", {0, {{0, 300}, {1, 40}}}, {3, {{0, 100}, {1, -200}, {6, 77}}}},
    {"coded beside nothing", {2, {{1, 500}, {4, -500}}}, {0, {}}},
    {"first pass 8191", {1, {{0, 8191 - 32}}}, {1, {{3, 64}}}},
    {"first pass 8192", {1, {{0, 8192 - 32}}}, {1, {{3, 64}}}},
    {"first pass -8193", {1, {{0, -8193 - 32}}}, {0, {{0, 640}}}},
    {"rounding wraps the DC", {0, {{0, 32760}}}, {1, {{2, 900}}}},
    {"second pass overflows", {4, {{0, 8000}, {1, 8000}, {4, 8000}, {5, 8000}}}, {1, {{0, -8000}}}},
};

TEST(H264TransformX86, ChromaBlockPairs)
{
    // Blocks 16 and 17 are the upper two of Cb. In "first pass 8192" the DC is 8160, to which the
    // rounding constant 32 is added: 8192 is the first value outside -8192 to 8191.
    check_block_pairs(kLoopSlots[3], 16, kIntraPairCases);
}

// Intra16x16 luma: the chroma rules, in the first and the last quarter,
// and a quarter whose only content is a DC in its last block.
TEST(H264TransformX86, LumaIntraBlockPairs)
{
    // Blocks 0 and 1, then 14 and 15, so a wrong offset at the start or the end of the walk over
    // the macroblock shows.
    for (int first : {0, 14})
        check_block_pairs(kLoopSlots[2], first, kIntraPairCases);
    // Blocks 2 and 3 are the lower half of the first quarter. A test for "anything to do" that
    // reads just the first blocks would skip the DC of -576, which must add -9, and the stray 12
    // at index 3 must survive.
    check_block_pairs(kLoopSlots[2], 2, {{"lone DC in the last block", {0, {}}, {0, {{0, -64 * 9}, {3, 12}}}}});
}

// Inter luma: a count-0 block adds nothing and keeps all its coefficients,
// the DC included; a count of 1 on a non-zero DC adds the DC alone and
// keeps the rest; a count of 1 on a zero DC (or a higher count) is the
// full block. The range cases as above.
TEST(H264TransformX86, LumaBlockPairs)
{
    // In the first row the left block has count 0 and a DC of 640. An inter loop must leave both
    // its samples and its coefficients alone, whereas the intra and chroma loops would add 10.
    const std::vector<PairCase> cases = {
        {"stray DC beside coded", {0, {{0, 640}, {3, 50}}}, {2, {{0, 100}, {7, -300}}}},
        {"count 1 DC beside nothing", {1, {{0, -64 * 5}, {9, 70}}}, {0, {{0, 128}}}},
        {"count 1 without DC", {1, {{4, 300}}}, {1, {{0, 200}}}},
        {"both full", {5, {{0, 10}, {1, -20}, {2, 30}, {8, 40}, {15, -50}}}, {16, {{0, 1}, {5, 2}, {10, 3}}}},
        {"first pass 8192", {2, {{0, 8192 - 32}, {1, 0}}}, {0, {{0, 999}}}},
        {"first pass -8193", {3, {{0, -8193 - 32}}}, {1, {{0, 640}}}},
        {"rounding wraps the DC", {1, {{0, 32760}}}, {2, {{2, 900}}}},
        {"second pass overflows", {4, {{0, 8000}, {1, 8000}, {4, 8000}, {5, 8000}}}, {1, {{0, -8000}}}},
    };
    // Pairs 0 and 1, 6 and 7, and 12 and 13: an upper pair of the first quarter, a lower pair of
    // the second and an upper pair of the last.
    for (int first : {0, 6, 12})
        check_block_pairs(kLoopSlots[0], first, cases);
}

// With AVX2 the depth-8 loops take a quarter's four blocks (two bands of
// two) in one pass, which falls back to the bands when any of the four
// leaves the 16-bit range. A quarter case sets blocks first .. first + 3
// (top left, top right, bottom left, bottom right) and must give the
// portable pixels and coefficients at every level.
struct QuarterCase {
    const char *name;
    // The order is that of the block numbers, first to first + 3, so the first two make the top
    // band and the last two the bottom band.
    PairBlock blocks[4];
};

// Like check_block_pairs() with four blocks set per case. first should be a multiple of 4, as only
// then do the four form one quarter.
void check_block_quarters(const LoopSlot &s, int first, const std::vector<QuarterCase> &cases)
{
    const KRH264DSPFuncs portable = dsp_with(0, 8, 1);
    for_levels(8, 1, [&](const KRH264DSPFuncs &t) {
        for (const QuarterCase &qc : cases) {
            SCOPED_TRACE(std::string(s.name) + " from block " + std::to_string(first) + ": " + qc.name);
            expect_blocks_as_portable(s, portable, t, first, 1, qc.blocks, 4);
        }
    });
}

// The bands of a quarter differ in use and range: one band empty, one band
// out of the 16-bit range beside one in it, and every use in one quarter.
const std::vector<QuarterCase> kQuarterCases = {
    {"all four full", {{3, {{0, 90}, {1, -40}, {5, 300}}}, {1, {{2, 77}}}, {16, {{0, -500}, {15, 20}}}, {2, {{4, 64}, {8, -64}}}}},
    {"top band empty", {{0, {}}, {0, {}}, {2, {{0, 128}, {3, -900}}}, {1, {{0, -64 * 4}, {6, 11}}}}},
    {"bottom band empty", {{4, {{1, 600}, {2, -600}}}, {1, {{0, 64}}}, {0, {{0, 333}, {1, 12}}}, {0, {}}}},
    {"first pass 8192 in the top band", {{1, {{0, 8192 - 32}}}, {2, {{1, 50}}}, {3, {{0, 40}, {5, -70}}}, {1, {{7, 99}}}}},
    {"first pass -8193 in the bottom band", {{2, {{2, 100}}}, {0, {{0, 640}}}, {3, {{0, -8193 - 32}}}, {4, {{1, 8}, {4, 8}}}}},
    {"top band overflows 16 bits", {{4, {{0, 12000}, {1, 12000}, {4, 12000}, {5, 12000}}}, {2, {{1, 50}}}, {3, {{0, 40}, {5, -70}}}, {1, {{7, 99}}}}},
    {"bottom band overflows 16 bits", {{1, {{3, 5}}}, {1, {{0, -64}}}, {1, {{0, 64}}}, {4, {{0, -12000}, {1, -12000}, {4, -12000}, {5, -12000}}}}},
    {"rounding wraps the last DC", {{2, {{1, 20}}}, {2, {{2, -20}}}, {3, {{3, 30}}}, {1, {{0, 32760}}}}},
    {"each use once", {{0, {{0, 640}, {3, 50}}}, {1, {{0, -64 * 5}, {9, 70}}}, {1, {{4, 300}}}, {5, {{0, 10}, {1, -20}, {15, -50}}}}},
};

TEST(H264TransformX86, LumaBlockQuarters)
{
    // Every quarter of the macroblock, since each has its own offsets, counts and coefficients to
    // find.
    for (int first : {0, 4, 8, 12})
        check_block_quarters(kLoopSlots[0], first, kQuarterCases);
}

TEST(H264TransformX86, LumaIntraBlockQuarters)
{
    // The same cases mean something else here: a block of count 0 with a DC adds that DC, as in
    // "bottom band empty", where 333 adds 5 to the third block.
    for (int first : {0, 12})
        check_block_quarters(kLoopSlots[2], first, kQuarterCases);
}

TEST(H264TransformX86, ChromaBlockQuarters)
{
    // First Cb's four blocks and then Cr's. The other plane has nothing to add in each run, so it
    // must come out as it went in.
    for (int first : {16, 32})
        check_block_quarters(kLoopSlots[3], first, kQuarterCases);
}

// With AVX2 the depth-8 8x8 loop takes a row's two blocks (0 and 4, 8 and
// 12) in one pass where either needs the full transform, and falls back to
// one block at a time outside the 16-bit ranges (-8192..8191 into the
// first pass, -4096..4095 into the second). Each case sets the left and
// the right block (count and coefficients, index 8 u + v) of both rows.
TEST(H264TransformX86, EightByEightPairs)
{
    // In "second pass 4096" the two values of 2048 meet in the first pass and give 4096, the first
    // value above the limit of 4095 for the second, while each input is well within the first
    // limit. "rounding wraps the DC" has 32760 + 32 = 32792, past the largest 16-bit value.
    const std::vector<PairCase> cases = {
        {"both full", {5, {{0, 100}, {1, -64}, {9, 300}, {63, 40}}}, {2, {{0, -500}, {8, 70}}}},
        {"full beside nothing", {3, {{2, 640}, {17, -90}}}, {0, {{0, 999}, {5, 12}}}},
        {"nothing beside full", {0, {{0, 64}}}, {4, {{0, 12}, {7, 7}, {56, -300}}}},
        {"DC only beside full", {1, {{0, -64 * 9}, {3, 44}}}, {2, {{1, 128}, {10, -128}}}},
        {"count 1 without DC beside DC only", {1, {{6, 300}}}, {1, {{0, 64 * 3}}}},
        {"first pass 8192", {2, {{0, 8192 - 32}, {1, 0}}}, {1, {{4, 50}}}},
        {"first pass -8193", {2, {{3, 64}}}, {3, {{0, -8193 - 32}}}},
        {"second pass 4096", {2, {{0, 2048}, {8, 2048}}}, {2, {{1, 30}}}},
        {"second pass overflows", {4, {{0, 8000}, {1, 8000}, {8, 8000}, {9, 8000}}}, {1, {{0, -640}}}},
        {"rounding wraps the DC", {2, {{0, 32760}, {2, 5}}}, {2, {{2, 900}}}},
    };
    const KRH264DSPFuncs portable = dsp_with(0, 8, 1);
    for_levels(8, 1, [&](const KRH264DSPFuncs &t) {
        for (const PairCase &pc : cases)
            for (int first : {0, 8}) {
                SCOPED_TRACE(std::string(pc.name) + " from block " + std::to_string(first));
                const PairBlock blocks[2] = {pc.left, pc.right};
                // Blocks first and first + 4: 0 and 4 form the upper row of 8x8 blocks, 8 and 12
                // the lower one. The 64 coefficients of block 0 end at index 63 and those of block
                // 4 begin at 64, so a case cannot disturb its neighbour.
                expect_blocks_as_portable(kLoopSlots[1], portable, t, first, 4, blocks, 2);
            }
    });
}

// Depth-8 4:2:0 planes whose four blocks all have count 0 take their DCs
// in two bands at once; each case sets blocks 16..19 (Cb) and 32..35 (Cr)
// as DC, stray higher coefficient (kept by a count-0 block) and count, and
// must give the portable pixels and coefficients, with the other plane
// coded or not.
TEST(H264TransformX86, ChromaPlanesOfDcOnlyBlocks)
{
    struct Block {
        // Three small values per block instead of a coefficient list, as these cases differ in the
        // DC, one further value and the count alone.
        int dc, stray, count;
    };
    struct PlaneCase {
        const char *name;
        Block cb[4], cr[4];
    };
    // The second plane of "saturating DCs" sits on the rounding steps: 31 and -31 add 0, 32 adds 1
    // and -33 adds -1. Its first plane goes far beyond what a sample can take, so the sums must
    // stop at 0 and 255.
    const PlaneCase cases[] = {
        {"four DCs", {{640, 0, 0}, {-320, 0, 0}, {0, 0, 0}, {99, 0, 0}}, {{64, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}},
        {"last DC only", {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {-2000, 0, 0}}, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}},
        {"strays kept", {{0, 55, 0}, {300, -9, 0}, {0, 0, 0}, {0, 700, 0}}, {{0, 12, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}},
        {"saturating DCs", {{32760, 0, 0}, {-32768, 0, 0}, {16000, 0, 0}, {-16000, 0, 0}}, {{31, 0, 0}, {-31, 0, 0}, {32, 0, 0}, {-33, 0, 0}}},
        {"Cb coded, Cr DC only", {{100, 40, 2}, {0, 0, 0}, {0, -60, 1}, {10, 0, 0}}, {{-500, 0, 0}, {500, 0, 0}, {-1, 0, 0}, {1000, 0, 0}}},
        {"Cb DC only, Cr coded", {{200, 0, 0}, {-200, 0, 0}, {0, 0, 0}, {77, 0, 0}}, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {300, 80, 3}}},
    };
    const KRH264DSPFuncs portable = dsp_with(0, 8, 1);
    for_levels(8, 1, [&](const KRH264DSPFuncs &t) {
        for (const PlaneCase &pc : cases) {
            SCOPED_TRACE(pc.name);
            // Luma stays at its initial state in both objects; it is compared along with the rest
            // but no chroma member writes to it.
            MacroblockPlanes<uint8_t> want, got;
            check_dsp::Rng rng;
            want.cb.fill_random(rng, 8);
            want.cr.fill_random(rng, 8);
            for (int plane = 0; plane < 2; plane++)
                for (int k = 0; k < 4; k++) {
                    const Block &b = plane ? pc.cr[k] : pc.cb[k];
                    // 16 to 19 for Cb and 32 to 35 for Cr. The gap between them belongs to the
                    // further blocks that larger formats use.
                    const int i = 16 + 16 * plane + k;
                    want.nnz[kr_h264_scan8[i]] = uint8_t(b.count);
                    want.coefs[size_t(16 * i)] = int16_t(b.dc);
                    // Index 5 is an AC place. In a block of count 0 the value there must neither
                    // change a sample nor be cleared.
                    want.coefs[size_t(16 * i + 5)] = int16_t(b.stray);
                }
            got.copy_from(want);
            uint8_t *wp[2] = {want.cb.bytes(), want.cr.bytes()};
            uint8_t *gp[2] = {got.cb.bytes(), got.cr.bytes()};
            // Called directly instead of through run_loop(), with separate plane pointers for each
            // object, because the two write to different planes.
            portable.chroma_transform4x4_add(wp, want.offsets.data(), want.c(), int(want.cb.stride()), want.nnz.data());
            t.chroma_transform4x4_add(gp, got.offsets.data(), got.c(), int(got.cb.stride()), got.nnz.data());
            EXPECT_TRUE(same_mb(want, got));
        }
    });
}

// ----------------------------------------------------- weighted prediction

int block_width(int cls)
{
    // Class 0 is 16 wide, 1 is 8, 2 is 4 and 3 is 2, the order of the weight and bi-weight arrays
    // in the table.
    return 16 >> cls;
}

TEST(H264WeightX86, TwinsOnRandomBlocks)
{
    // Includes the width of 2, for which the dispatch rows name no x86 member, so that one
    // installed later is checked without a change here.
    for (int cls = 0; cls < 4; cls++) {
        check_dsp::Rng rng;
        const int w = block_width(cls);
        check_dsp::check_slot<KRH264DSPFuncs>(
            "weight_pixels[" + std::to_string(cls) + "]",
            [](KRH264DSPFuncs *t, int depth) { kr_h264dsp_setup(t, depth, 1); },
            [cls](const KRH264DSPFuncs &t) { return t.weight_pixels[cls]; }, {8, 9, 10, 12, 14},
            [&](KRH264WeightFunc ref, KRH264WeightFunc fn, const check_dsp::Case &c) {
                check_dsp::with_pixel_type(c.depth, [&](auto zero) {
                    using Pixel = decltype(zero);
                    check_dsp::Plane<Pixel> want(w, 16), got(w, 16);
                    for (int n = 0; n < kCases; n++) {
                        want.fill_random(rng, c.depth);
                        got.copy_from(want);
                        // Heights are even, from 2 to 16, the same for all widths, and the plane
                        // has 16 rows, so rows below h are checked to stay as they are. d, the
                        // denominator's shift, covers 0, where there is no rounding term.
                        const int h = 2 * rng.range(1, 8), d = rng.range(0, 7);
                        // The weight may be 128, one more than a signed byte holds, so a member
                        // that packs weights into bytes has to deal with it.
                        const int weight = rng.range(-128, 128), offset = rng.range(-128, 127);
                        ref(want.bytes(), want.stride(), h, d, weight, offset);
                        fn(got.bytes(), got.stride(), h, d, weight, offset);
                        ASSERT_TRUE(check_dsp::same(want, got))
                            << "h " << h << " d " << d << " w " << weight << " o " << offset;
                    }
                    check_dsp::time_calls(c, [&] { ref(want.bytes(), want.stride(), 16, 5, 40, 3); },
                                          [&] { fn(got.bytes(), got.stride(), 16, 5, 40, 3); });
                });
            });
        check_dsp::check_slot<KRH264DSPFuncs>(
            "biweight_pixels[" + std::to_string(cls) + "]",
            [](KRH264DSPFuncs *t, int depth) { kr_h264dsp_setup(t, depth, 1); },
            [cls](const KRH264DSPFuncs &t) { return t.biweight_pixels[cls]; }, {8, 9, 10, 12, 14},
            [&](KRH264BiweightFunc ref, KRH264BiweightFunc fn, const check_dsp::Case &c) {
                check_dsp::with_pixel_type(c.depth, [&](auto zero) {
                    using Pixel = decltype(zero);
                    // The destination is also the first source. src is given to both members,
                    // which read it with the stride of the destination; the planes have the same
                    // size, so that stride fits.
                    check_dsp::Plane<Pixel> want(w, 16), got(w, 16), src(w, 16);
                    for (int n = 0; n < kCases; n++) {
                        want.fill_random(rng, c.depth);
                        src.fill_random(rng, c.depth);
                        got.copy_from(want);
                        const int h = 2 * rng.range(1, 8), d = rng.range(0, 7);
                        // One case in eight uses 128 and -64, a pair of implicit weights as far
                        // apart as they get. 128 is outside the range of the random draws and of a
                        // signed byte.
                        const bool implicit = rng.range(0, 7) == 0;
                        const int wd = implicit ? 128 : rng.range(-128, 127);
                        const int ws = implicit ? -64 : rng.range(-128, 127);
                        const int offset = rng.range(-128, 127);
                        // The sum of two products can exceed 16 bits at depth 8 already, for which
                        // reason the weights, the offset and the samples are all left free to
                        // reach their extremes together.
                        ref(want.bytes(), src.bytes(), want.stride(), h, d, wd, ws, offset);
                        fn(got.bytes(), src.bytes(), got.stride(), h, d, wd, ws, offset);
                        ASSERT_TRUE(check_dsp::same(want, got))
                            << "h " << h << " d " << d << " w " << wd << "/" << ws << " o " << offset;
                    }
                    check_dsp::time_calls(c, [&] { ref(want.bytes(), src.bytes(), want.stride(), 16, 5, 40, 24, 3); },
                                          [&] { fn(got.bytes(), src.bytes(), got.stride(), 16, 5, 40, 24, 3); });
                });
            });
    }
}

TEST(H264WeightX86, Values)
{
    for_levels(8, 1, [&](const KRH264DSPFuncs &t) {
        for (int cls = 0; cls < 3; cls++) {
            check_dsp::Plane<uint8_t> p(block_width(cls), 2), q(block_width(cls), 2);
            p.fill(100);
            // (100 * 32 + 16) >> 5 is 100 again, and the offset of -10 makes it 90. This shows
            // that the offset is added after the shift.
            t.weight_pixels[cls](p.bytes(), p.stride(), 2, 5, 32, -10);
            EXPECT_EQ(p.at(1, 1), 90);
            // The sum 32385 + 9 * 128 passes 32767: still 131.
            p.fill(255);
            q.fill(255);
            // 255 * (64 + 63) = 32385. The offset enters as ((8 + 1) | 1) << 7 = 1152, so the sum
            // is 33537 and >> 8 gives 131. Saturation at 32767 would yield 127.
            t.biweight_pixels[cls](p.bytes(), q.bytes(), p.stride(), 2, 7, 64, 63, 8);
            EXPECT_EQ(p.at(1, 1), 131);
        }
    });
    for_levels(10, 1, [&](const KRH264DSPFuncs &t) {
        for (int cls = 0; cls < 3; cls++) {
            check_dsp::Plane<uint16_t> p(block_width(cls), 2), q(block_width(cls), 2);
            p.fill(1000);
            q.fill(1000);
            // Weights 3 and 5 add up to 8 and the shift is 3, so equal inputs come back unchanged:
            // (8000 + 4) >> 3 = 1000.
            t.biweight_pixels[cls](p.bytes(), q.bytes(), p.stride(), 2, 2, 3, 5, 0);
            EXPECT_EQ(p.at(0, 1), 1000);
            p.fill(1023);
            // 1023 * 127 = 129921 needs more than 16 bits and must be limited to the depth's
            // maximum, not to that of the 16-bit type.
            t.weight_pixels[cls](p.bytes(), p.stride(), 2, 0, 127, 0);
            EXPECT_EQ(p.at(0, 0), 1023);
        }
    });
}

// --------------------------------------------------------------- chroma MC

KRH264ChromaFuncs chroma_with(int flags, int depth)
{
    // Zeroed for the same reason as in dsp_with(): whole tables are compared by their bytes later.
    KRH264ChromaFuncs c{};
    check_dsp::ScopedCpuFlags force(flags);
    kr_h264chroma_setup(&c, depth);
    return c;
}

// One call on a source allocated to exactly the samples the portable form
// of (x, y) reads: a read past them shows under ASan.
template <typename Pixel>
struct ChromaCall {
    // Width and height in samples, and the fraction x, y in eighths of a sample, 0 to 7.
    int w, h, x, y;
    // One sample more than the width, so rows are not contiguous: the sample between them belongs
    // to no block row in dst and must keep its value.
    ptrdiff_t stride;  // in samples, shared by both blocks
    // Vectors without guards, whose exact length is the point. Copying a ChromaCall copies both,
    // which is how the tests get an equal input for the second member.
    std::vector<Pixel> src, dst;
    ChromaCall(int w_, int h_, int x_, int y_) : w(w_), h(h_), x(x_), y(y_), stride(w_ + 1)
    {
        // Interpolation needs one more column only for a non-zero x and one more row only for a
        // non-zero y. A member that always loads the extra row would read past the end when y is
        // 0.
        const int cols = w + (x ? 1 : 0), rows = h + (y ? 1 : 0);
        // The last row ends at its last needed sample instead of a full stride. For w = 8 and h =
        // 2 that is 9 + 8 = 17 samples at fraction 0, 0 and 2 * 9 + 9 = 27 with both fractions.
        src.resize(size_t((rows - 1) * stride + cols));
        dst.resize(size_t((h - 1) * stride + w));
    }
    void run(KRH264ChromaMCFunc f)
    {
        // The members count the stride in bytes, so it is scaled by the sample size here and
        // nowhere else.
        f(reinterpret_cast<uint8_t *>(dst.data()), reinterpret_cast<const uint8_t *>(src.data()),
          stride * ptrdiff_t(sizeof(Pixel)), h, x, y);
    }
};

// Both members on `cases` random blocks of width w at one depth.
::testing::AssertionResult chroma_twins(KRH264ChromaMCFunc ref, KRH264ChromaMCFunc fn, int w, int depth,
                                        check_dsp::Rng &rng, int cases)
{
    ::testing::AssertionResult result = ::testing::AssertionSuccess();
    // Returns an AssertionResult instead of asserting, because PlantedFaultIsCaught needs to
    // expect a failure. The lambda reports through the captured result, which its own return
    // statement cannot carry out.
    check_dsp::with_pixel_type(depth, [&](auto zero) {
        using Pixel = decltype(zero);
        for (int n = 0; n < cases; n++) {
            // Heights are even here, 2 to 16; odd ones have tests of their own below.
            ChromaCall<Pixel> want(w, 2 * rng.range(1, 8), rng.range(0, 7), rng.range(0, 7));
            rng.fill(want.src.data(), want.src.size(), depth);
            // The averaging members read the destination, so it needs defined, random content that
            // is the same for both.
            rng.fill(want.dst.data(), want.dst.size(), depth);
            ChromaCall<Pixel> got = want;
            want.run(ref);
            got.run(fn);
            // The whole destination is compared, the samples between the rows included, which
            // catches a store wider than the block.
            if (!check_dsp::same(want.dst.data(), got.dst.data(), want.dst.size())) {
                result = ::testing::AssertionFailure() << "h " << want.h << " x " << want.x << " y " << want.y;
                // Leaves the lambda at the first difference, so the message describes the case
                // that failed.
                return;
            }
        }
    });
    return result;
}

TEST(H264ChromaMCX86, TwinsOnRandomBlocks)
{
    for (int avg = 0; avg < 2; avg++)
        for (int cls = 0; cls < 3; cls++) {
            check_dsp::Rng rng;
            // Widths 8, 4 and 2 for classes 0, 1 and 2.
            const int w = 8 >> cls;
            check_dsp::check_slot<KRH264ChromaFuncs>(
                std::string(avg ? "chroma_mc_avg[" : "chroma_mc_put[") + std::to_string(cls) + "]",
                [](KRH264ChromaFuncs *t, int depth) { kr_h264chroma_setup(t, depth); },
                [cls, avg](const KRH264ChromaFuncs &t) { return avg ? t.chroma_mc_avg[cls] : t.chroma_mc_put[cls]; },
                {8, 9, 10, 12, 14},
                [&](KRH264ChromaMCFunc ref, KRH264ChromaMCFunc fn, const check_dsp::Case &c) {
                    // The random cases run in chroma_twins(); what remains here is the timing of
                    // one block of height 8 with both fractions set.
                    ASSERT_TRUE(chroma_twins(ref, fn, w, c.depth, rng, kCases));
                    check_dsp::with_pixel_type(c.depth, [&](auto zero) {
                        using Pixel = decltype(zero);
                        ChromaCall<Pixel> a(w, 8, 3, 5), b(w, 8, 3, 5);
                        check_dsp::time_calls(c, [&] { a.run(ref); }, [&] { b.run(fn); });
                    });
                });
        }
}

// A test-only 8-bit put of width 8 whose last row comes out one code high
// where the source is fetched at a fractional row.
void put_mc8_last_row_off(uint8_t *dst, const uint8_t *src, ptrdiff_t stride, int h, int x, int y)
{
    // The real member does the work first, so the fault is a single sample off by one, about the
    // smallest error a comparison can be asked to find.
    kr_h264chroma_put_mc8_ssse3(dst, src, stride, h, x, y);
    // Restricted to y != 0, which holds for 7 of the 8 random rows of fractions, so the error
    // appears in most but not all cases. Adding 1 to 255 wraps to 0, which is a difference too.
    if (y)
        dst[(h - 1) * stride] = uint8_t(dst[(h - 1) * stride] + 1);
}

// Checks the check: a comparison that overlooked a small error would make the other chroma tests
// worthless.
TEST(H264ChromaMCX86, PlantedFaultIsCaught)
{
    if (!(nx_get_cpu_flags() & NX_CPU_FLAG_SSSE3))
        GTEST_SKIP() << "no SSSE3";
    check_dsp::Rng rng;
    const KRH264ChromaFuncs portable = chroma_with(0, 8);
    EXPECT_FALSE(chroma_twins(portable.chroma_mc_put[0], put_mc8_last_row_off, 8, 8, rng, 2000));
    // The unmodified member passes with the same number of cases, so the failure above comes from
    // the planted error and not from the member beneath it.
    EXPECT_TRUE(chroma_twins(portable.chroma_mc_put[0], kr_h264chroma_put_mc8_ssse3, 8, 8, rng, 2000));
}

// Each form of the 8-bit SSSE3 members (copy, horizontal only, vertical
// only, both fractions) at every height from 1 to 16, odd ones included
// (the width-8 member writes rows two at a time and finishes an odd height
// with one), beside the portable member, on sources of exactly the samples
// the form reads.
TEST(H264ChromaMCX86, EveryFormAndHeightMatchesPortable)
{
    if (!(nx_get_cpu_flags() & NX_CPU_FLAG_SSSE3))
        GTEST_SKIP() << "no SSSE3";
    struct Form {
        const char *name;
        int x, y;
    };
    // The eight pairs cover the four forms, with the smallest and largest fractions added because
    // their weights are the most uneven, 7 to 1 in one direction.
    static constexpr Form kForms[] = {{"copy", 0, 0},       {"horizontal", 5, 0}, {"horizontal1", 1, 0},
                                      {"vertical", 0, 3},   {"vertical7", 0, 7},  {"both", 2, 6},
                                      {"both77", 7, 7},     {"both11", 1, 1}};
    struct Member {
        int w;
        bool avg;
        KRH264ChromaMCFunc fn;
    };
    // The members are named directly, not taken from a table, so they are tested even on a CPU
    // whose table would hold the AVX ones. This is also why the test has to ask for SSSE3 itself.
    const Member members[] = {{8, false, kr_h264chroma_put_mc8_ssse3},
                              {8, true, kr_h264chroma_avg_mc8_ssse3},
                              {4, false, kr_h264chroma_put_mc4_ssse3},
                              {4, true, kr_h264chroma_avg_mc4_ssse3}};
    const KRH264ChromaFuncs portable = chroma_with(0, 8);
    check_dsp::Rng rng;
    for (const Member &m : members) {
        // Width 8 is index 0 and width 4 index 1 in the portable table, which is set up with no
        // flags.
        const KRH264ChromaMCFunc ref = m.avg ? portable.chroma_mc_avg[m.w == 8 ? 0 : 1]
                                             : portable.chroma_mc_put[m.w == 8 ? 0 : 1];
        for (const Form &f : kForms)
            for (int h = 1; h <= 16; h++)
                for (int n = 0; n < 8; n++) {
                    // Eight random fills for each form and height. The source shrinks with the
                    // form, so a copy form that loads the extra column or row reads past its end.
                    ChromaCall<uint8_t> want(m.w, h, f.x, f.y);
                    rng.fill(want.src.data(), want.src.size(), 8);
                    rng.fill(want.dst.data(), want.dst.size(), 8);
                    ChromaCall<uint8_t> got = want;
                    want.run(ref);
                    got.run(m.fn);
                    ASSERT_TRUE(check_dsp::same(want.dst.data(), got.dst.data(), want.dst.size()))
                        << (m.avg ? "avg" : "put") << m.w << " " << f.name << " h " << h;
                }
    }
}

// The 8-bit SSSE3 members round the weighted sum with one multiply; at
// every fraction, on sources of the extreme codes (the largest sums, and
// sums on both sides of each rounding step), they match the portable
// member, put and avg, at an even and an odd height.
TEST(H264ChromaMCX86, RoundingAtEveryFractionOnExtremeSamples)
{
    if (!(nx_get_cpu_flags() & NX_CPU_FLAG_SSSE3))
        GTEST_SKIP() << "no SSSE3";
    struct Member {
        int w;
        bool avg;
        KRH264ChromaMCFunc fn;
    };
    // The same four members as in the previous test, again called directly.
    const Member members[] = {{8, false, kr_h264chroma_put_mc8_ssse3},
                              {8, true, kr_h264chroma_avg_mc8_ssse3},
                              {4, false, kr_h264chroma_put_mc4_ssse3},
                              {4, true, kr_h264chroma_avg_mc4_ssse3}};
    // All high, all low, and mixes of codes next to both ends.
    static constexpr uint8_t kCodes[][4] = {{255, 255, 255, 255}, {0, 0, 0, 0},
                                            {0, 1, 254, 255},     {31, 32, 33, 255}};
    const KRH264ChromaFuncs portable = chroma_with(0, 8);
    check_dsp::Rng rng;
    for (const Member &m : members) {
        const KRH264ChromaMCFunc ref = m.avg ? portable.chroma_mc_avg[m.w == 8 ? 0 : 1]
                                             : portable.chroma_mc_put[m.w == 8 ? 0 : 1];
        // All 64 fractions, each with four sets of codes and two heights, 512 comparisons per
        // member.
        for (int x = 0; x < 8; x++)
            for (int y = 0; y < 8; y++)
                for (const auto &codes : kCodes)
                    for (int h : {8, 5}) {
                        ChromaCall<uint8_t> want(m.w, h, x, y);
                        // Each sample is drawn from the four codes of the set. In the first two
                        // sets these are equal, so the picture is flat and must come back as it
                        // was; in the others neighbours jump between them.
                        for (uint8_t &v : want.src)
                            v = codes[rng.range(0, 3)];
                        for (uint8_t &v : want.dst)
                            v = codes[rng.range(0, 3)];
                        ChromaCall<uint8_t> got = want;
                        want.run(ref);
                        got.run(m.fn);
                        ASSERT_TRUE(check_dsp::same(want.dst.data(), got.dst.data(), want.dst.size()))
                            << (m.avg ? "avg" : "put") << m.w << " x " << x << " y " << y << " h " << h
                            << " codes " << int(codes[0]) << "," << int(codes[3]);
                    }
    }
}

// Height 8 takes an unrolled path in the 8-bit SSSE3 members; its rows equal
// the first eight of the general path's 9-row result on the same source and
// destination, its own first seven those of the general path's 7-row result,
// and nothing past its eighth row changes, at every fraction.
TEST(H264ChromaMCX86, HeightEightMatchesGeneralRowsOnSameSource)
{
    if (!(nx_get_cpu_flags() & NX_CPU_FLAG_SSSE3))
        GTEST_SKIP() << "no SSSE3";
    // The first two entries are 8 wide and the last two 4 wide; the width is derived from that
    // position below.
    const KRH264ChromaMCFunc members[] = {kr_h264chroma_put_mc8_ssse3, kr_h264chroma_avg_mc8_ssse3,
                                          kr_h264chroma_put_mc4_ssse3, kr_h264chroma_avg_mc4_ssse3};
    check_dsp::Rng rng;
    for (int m = 0; m < 4; m++) {
        const int w = m < 2 ? 8 : 4;
        for (int x = 0; x < 8; x++)
            for (int y = 0; y < 8; y++) {
                // Source and destination are sized for nine rows, so the shorter runs work within
                // the same memory and see the same samples as the long one.
                ChromaCall<uint8_t> nine(w, 9, x, y);
                rng.fill(nine.src.data(), nine.src.size(), 8);
                rng.fill(nine.dst.data(), nine.dst.size(), 8);
                // A copy of the untouched state, to compare the rows that the eight row run must
                // leave alone.
                const ChromaCall<uint8_t> before = nine;
                ChromaCall<uint8_t> eight = nine, seven = nine;
                nine.run(members[m]);
                // Called directly, because run() would pass the height of nine that the copied
                // object still carries.
                members[m](eight.dst.data(), eight.src.data(), eight.stride, 8, x, y);
                members[m](seven.dst.data(), seven.src.data(), seven.stride, 7, x, y);
                // The number of samples up to the end of the eighth and the seventh row. For w = 8
                // they are 7 * 9 + 8 = 71 and 6 * 9 + 8 = 62.
                const size_t rows8 = size_t(7 * nine.stride + w), rows7 = size_t(6 * nine.stride + w);
                ASSERT_TRUE(check_dsp::same(nine.dst.data(), eight.dst.data(), rows8))
                    << "member " << m << " x " << x << " y " << y;
                // Seven rows take the general path with an odd last row, so this ties the unrolled
                // path to a second, shorter run as well.
                ASSERT_TRUE(check_dsp::same(eight.dst.data(), seven.dst.data(), rows7))
                    << "member " << m << " x " << x << " y " << y;
                // Nothing past the eighth row is written.
                ASSERT_TRUE(check_dsp::same(before.dst.data() + rows8, eight.dst.data() + rows8,
                                            eight.dst.size() - rows8))
                    << "member " << m << " x " << x << " y " << y;
            }
    }
}

// A Cb and a Cr block of one vector, for the pair members (width 8 or 4).
template <typename Pixel>
struct ChromaPairCall {
    // Two separate calls with equal sizes and fractions; the constructor guarantees what run()
    // relies on when it takes height, stride and fraction from cb alone.
    ChromaCall<Pixel> cb, cr;
    ChromaPairCall(int w, int h, int x, int y) : cb(w, h, x, y), cr(w, h, x, y) {}
    void fill(check_dsp::Rng &rng, int depth)
    {
        // Cb and Cr get different random samples, so exchanged planes do not compare equal.
        for (ChromaCall<Pixel> *p : {&cb, &cr}) {
            rng.fill(p->src.data(), p->src.size(), depth);
            rng.fill(p->dst.data(), p->dst.size(), depth);
        }
    }
    void run(KRH264ChromaPairMCFunc f)
    {
        f(reinterpret_cast<uint8_t *>(cb.dst.data()), reinterpret_cast<uint8_t *>(cr.dst.data()),
          reinterpret_cast<const uint8_t *>(cb.src.data()), reinterpret_cast<const uint8_t *>(cr.src.data()),
          cb.stride * ptrdiff_t(sizeof(Pixel)), cb.h, cb.x, cb.y);
    }
    // The general way: the single width-8 put on each plane.
    void run_single(KRH264ChromaMCFunc f)
    {
        // The reference for what a pair must do: two independent single calls with no shared
        // state.
        cb.run(f);
        cr.run(f);
    }
    void fill_dst(check_dsp::Rng &rng)
    {
        // Leaves the sources as the caller has set them, which is needed where they hold chosen
        // codes. It fills 8-bit samples and is meant for that depth.
        rng.fill(cb.dst.data(), cb.dst.size(), 8);
        rng.fill(cr.dst.data(), cr.dst.size(), 8);
    }
    // Compares outputs alone; sources are inputs that both sides share by value.
    bool operator==(const ChromaPairCall &o) const { return cb.dst == o.cb.dst && cr.dst == o.cr.dst; }
};

// The two pair slots by width: the slot, its single put's index and the
// SSSE3 members.
struct ChromaPairSlot {
    const char *name;
    int w;
    KRH264ChromaPairMCFunc KRH264ChromaFuncs::*slot;
    // Index of the put of the same width in chroma_mc_put, 0 for width 8 and 1 for width 4.
    int single;
    // These two are called directly by the test on extreme codes, which compares the SSSE3 pair
    // with the SSSE3 single put of its width.
    KRH264ChromaPairMCFunc pair_ssse3;
    KRH264ChromaMCFunc single_ssse3;
};
const ChromaPairSlot kChromaPairSlots[] = {
    {"chroma_mc_put_pair", 8, &KRH264ChromaFuncs::chroma_mc_put_pair, 0, kr_h264chroma_put_mc8_pair_ssse3,
     kr_h264chroma_put_mc8_ssse3},
    {"chroma_mc_put_pair4", 4, &KRH264ChromaFuncs::chroma_mc_put_pair4, 1, kr_h264chroma_put_mc4_pair_ssse3,
     kr_h264chroma_put_mc4_ssse3},
};

// Each pair member beside its portable twin at every level and depth, and
// both beside the single put of its width run on each plane, on random
// blocks of every height from 1 to 16 (an odd one ends the two-row steps
// with one row) and random fractions, on sources of exactly the samples
// the form reads.
TEST(H264ChromaMCX86, PairTwinsAndSinglePutsOnRandomBlocks)
{
    for (const ChromaPairSlot &s : kChromaPairSlots) {
        SCOPED_TRACE(s.name);
        check_dsp::Rng rng;
        check_dsp::check_slot<KRH264ChromaFuncs>(
            s.name, [](KRH264ChromaFuncs *t, int depth) { kr_h264chroma_setup(t, depth); },
            [&s](const KRH264ChromaFuncs &t) { return t.*s.slot; }, {8, 9, 10, 12, 14},
            [&](KRH264ChromaPairMCFunc ref, KRH264ChromaPairMCFunc fn, const check_dsp::Case &c) {
                // Taken with no flags set, so it is the portable put for the depth at hand,
                // whatever level is being checked.
                const KRH264ChromaMCFunc single = chroma_with(0, c.depth).chroma_mc_put[s.single];
                check_dsp::with_pixel_type(c.depth, [&](auto zero) {
                    using Pixel = decltype(zero);
                    for (int n = 0; n < 3000; n++) {
                        ChromaPairCall<Pixel> want(s.w, rng.range(1, 16), rng.range(0, 7), rng.range(0, 7));
                        want.fill(rng, c.depth);
                        // Both copies are made before any call, so the three runs start from the
                        // same destination.
                        ChromaPairCall<Pixel> got = want, general = want;
                        want.run(ref);
                        got.run(fn);
                        general.run_single(single);
                        // First the portable pair is proved equal to two single puts, then the x86
                        // pair equal to the portable one. When the first assertion fails, the
                        // reference is at fault and not the member under test.
                        ASSERT_TRUE(want == general) << "portable pair h " << want.cb.h << " x " << want.cb.x
                                                     << " y " << want.cb.y;
                        ASSERT_TRUE(got == want) << "h " << want.cb.h << " x " << want.cb.x << " y " << want.cb.y;
                    }
                    ChromaPairCall<Pixel> a(s.w, 8, 3, 5), b(s.w, 8, 3, 5);
                    check_dsp::time_calls(c, [&] { a.run(ref); }, [&] { b.run(fn); });
                });
            });
    }
}

// The 8-bit SSSE3 pairs at every fraction and every height from 1 to 16
// on the extreme codes (the largest sums, sums beside the rounding steps),
// with Cb and Cr of different codes so that a plane mixed into the other
// shows, beside the SSSE3 single put of the width on each plane.
TEST(H264ChromaMCX86, PairEveryFractionAndHeightMatchesSinglePuts)
{
    if (!(nx_get_cpu_flags() & NX_CPU_FLAG_SSSE3))
        GTEST_SKIP() << "no SSSE3";
    // Flat high, flat low and two mixtures with codes on both sides of a rounding step or near the
    // ends.
    static constexpr uint8_t kCodes[][4] = {{255, 255, 255, 255}, {0, 0, 0, 0}, {0, 1, 254, 255}, {31, 32, 33, 255}};
    check_dsp::Rng rng;
    for (const ChromaPairSlot &s : kChromaPairSlots)
        for (int x = 0; x < 8; x++)
            for (int y = 0; y < 8; y++)
                for (int h = 1; h <= 16; h++) {
                    ChromaPairCall<uint8_t> want(s.w, h, x, y);
                    // Drawn separately for the two planes, so in most cases their codes differ.
                    // Over 1024 combinations of fraction and height each set is met many times.
                    const auto &cb_codes = kCodes[rng.range(0, 3)], &cr_codes = kCodes[rng.range(0, 3)];
                    for (uint8_t &v : want.cb.src)
                        v = cb_codes[rng.range(0, 3)];
                    for (uint8_t &v : want.cr.src)
                        v = cr_codes[rng.range(0, 3)];
                    want.fill_dst(rng);
                    ChromaPairCall<uint8_t> got = want;
                    // Here the reference is the SSSE3 single put, which the tests above have
                    // compared with the portable one.
                    want.run_single(s.single_ssse3);
                    got.run(s.pair_ssse3);
                    ASSERT_TRUE(got == want) << s.name << " x " << x << " y " << y << " h " << h;
                }
}

TEST(H264ChromaMCX86, Values)
{
    for (const check_dsp::CpuLevel &level : check_dsp::cpu_levels()) {
        SCOPED_TRACE(level.name);
        for (int depth : {8, 10}) {
            const KRH264ChromaFuncs t = chroma_with(level.flags, depth);
            check_dsp::with_pixel_type(depth, [&](auto zero) {
                using Pixel = decltype(zero);
                for (int cls = 0; cls < 2; cls++) {
                    // x = 4, y = 0 between 10 and 13: 12 in both widths.
                    ChromaCall<Pixel> c(8 >> cls, 2, 4, 0);
                    // The width plus one is odd for both widths, so the parity of the index
                    // alternates along a row and from row to row. The first output lies between 10
                    // and 13.
                    for (size_t i = 0; i < c.src.size(); i++)
                        c.src[i] = Pixel(i % 2 ? 13 : 10);
                    c.run(t.chroma_mc_put[cls]);
                    // With x = 4 the two samples have equal weights of 32: (320 + 416 + 32) >> 6 =
                    // 12. The exact mean is 11.5 and rounds up.
                    EXPECT_EQ(c.dst[0], 12);
                }
            });
        }
        const KRH264ChromaFuncs t = chroma_with(level.flags, 10);
        for (int cls = 0; cls < 3; cls++) {
            // With all samples at 1023 the weighted sum is 1023 * 64 + 32 = 65504. That fits in 16
            // bits only when they are taken as unsigned; a signed shift would turn it negative.
            ChromaCall<uint16_t> c(8 >> cls, 4, 7, 7);
            std::fill(c.src.begin(), c.src.end(), uint16_t(1023));
            c.run(t.chroma_mc_put[cls]);
            EXPECT_EQ(c.dst[0], 1023);
            // The last sample of the last row, so that both ends of the block are covered.
            EXPECT_EQ(c.dst.back(), 1023);
        }
    }
}

// --------------------------------------------------------------- dispatch

enum class Fmt { Any, C420, C422 };

// What the x86 set-up stores: the member's name in the dispatch tables
// (left) and the field of KRH264DSPFuncs that holds it, by depth, flag and
// chroma format. Tests run in ascending level order; the last passing one
// decides a field.
struct DispatchRow {
    const char *name;
    // Byte offset of the pointer in the table, which lets the code treat the table as an array of
    // pointers and name a single array element such as weight_pixels[1].
    size_t field;
    // Matched exactly, unlike the depth classes of the chroma rows. A member valid at several
    // depths therefore needs a row for each, as the strength member has.
    int depth;
    // The single flag that must be set for the row to apply. No row asks for two flags.
    int flag;
    // C420 stands for idc 0 and 1 and C422 for idc 2 and 3, as expected_dsp() evaluates it.
    Fmt fmt;
    void *member;
};

// Shortens the rows and gives members of different signatures one type. It is undefined again
// after the second table.
#define M(f) reinterpret_cast<void *>(&f)
// Several rows may name the same field with different flags, and they are applied in the order of
// kLevelOrder, not in the order written here. Rows for one field share their name, which
// changed_fields() depends on when it looks a field up.
const DispatchRow kDspRows[] = {
    {"weight16", offsetof(KRH264DSPFuncs, weight_pixels[0]), 8, NX_CPU_FLAG_SSE2, Fmt::Any, M(kr_h264dsp_weight16_sse2)},
    {"weight8", offsetof(KRH264DSPFuncs, weight_pixels[1]), 8, NX_CPU_FLAG_SSE2, Fmt::Any, M(kr_h264dsp_weight8_sse2)},
    {"weight4", offsetof(KRH264DSPFuncs, weight_pixels[2]), 8, NX_CPU_FLAG_MMXEXT, Fmt::Any, M(kr_h264dsp_weight4_mmxext)},
    {"biweight16", offsetof(KRH264DSPFuncs, biweight_pixels[0]), 8, NX_CPU_FLAG_SSE2, Fmt::Any, M(kr_h264dsp_biweight16_sse2)},
    {"biweight16", offsetof(KRH264DSPFuncs, biweight_pixels[0]), 8, NX_CPU_FLAG_SSSE3, Fmt::Any, M(kr_h264dsp_biweight16_ssse3)},
    {"biweight8", offsetof(KRH264DSPFuncs, biweight_pixels[1]), 8, NX_CPU_FLAG_SSE2, Fmt::Any, M(kr_h264dsp_biweight8_sse2)},
    {"biweight8", offsetof(KRH264DSPFuncs, biweight_pixels[1]), 8, NX_CPU_FLAG_SSSE3, Fmt::Any, M(kr_h264dsp_biweight8_ssse3)},
    {"biweight4", offsetof(KRH264DSPFuncs, biweight_pixels[2]), 8, NX_CPU_FLAG_MMXEXT, Fmt::Any, M(kr_h264dsp_biweight4_mmxext)},
    {"deblock_luma_v", offsetof(KRH264DSPFuncs, deblock_luma_horizontal_edge), 8, NX_CPU_FLAG_SSE2, Fmt::Any, M(kr_h264dsp_deblock_luma_v_sse2)},
    {"deblock_luma_h", offsetof(KRH264DSPFuncs, deblock_luma_vertical_edge), 8, NX_CPU_FLAG_SSE2, Fmt::Any, M(kr_h264dsp_deblock_luma_h_sse2)},
    {"deblock_luma_h_mbaff", offsetof(KRH264DSPFuncs, deblock_luma_vertical_edge_mbaff), 8, NX_CPU_FLAG_SSE2, Fmt::Any, M(kr_h264dsp_deblock_luma_h_mbaff_sse2)},
    {"deblock_luma_intra_v", offsetof(KRH264DSPFuncs, deblock_luma_intra_horizontal_edge), 8, NX_CPU_FLAG_SSE2, Fmt::Any, M(kr_h264dsp_deblock_luma_intra_v_sse2)},
    {"deblock_luma_intra_h", offsetof(KRH264DSPFuncs, deblock_luma_intra_vertical_edge), 8, NX_CPU_FLAG_SSE2, Fmt::Any, M(kr_h264dsp_deblock_luma_intra_h_sse2)},
    {"deblock_luma_mb_h", offsetof(KRH264DSPFuncs, deblock_luma_vertical_edges), 8, NX_CPU_FLAG_SSE2, Fmt::Any, M(kr_h264dsp_deblock_luma_mb_h_sse2)},
    {"deblock_luma_mb_v", offsetof(KRH264DSPFuncs, deblock_luma_horizontal_edges), 8, NX_CPU_FLAG_SSE2, Fmt::Any, M(kr_h264dsp_deblock_luma_mb_v_sse2)},
    {"deblock_chroma_pair_v", offsetof(KRH264DSPFuncs, deblock_chroma_pair_horizontal_edge), 8, NX_CPU_FLAG_SSE2, Fmt::Any, M(kr_h264dsp_deblock_chroma_pair_v_sse2)},
    {"deblock_chroma_pair_intra_v", offsetof(KRH264DSPFuncs, deblock_chroma_pair_intra_horizontal_edge), 8, NX_CPU_FLAG_SSE2, Fmt::Any, M(kr_h264dsp_deblock_chroma_pair_intra_v_sse2)},
    {"deblock_chroma_pair_h", offsetof(KRH264DSPFuncs, deblock_chroma_pair_vertical_edge), 8, NX_CPU_FLAG_SSE2, Fmt::C420, M(kr_h264dsp_deblock_chroma_pair_h_sse2)},
    {"deblock_chroma_pair_intra_h", offsetof(KRH264DSPFuncs, deblock_chroma_pair_intra_vertical_edge), 8, NX_CPU_FLAG_SSE2, Fmt::C420, M(kr_h264dsp_deblock_chroma_pair_intra_h_sse2)},
    {"deblock_chroma_mb_h", offsetof(KRH264DSPFuncs, deblock_chroma_vertical_edges), 8, NX_CPU_FLAG_SSE2, Fmt::C420, M(kr_h264dsp_deblock_chroma_mb_h_sse2)},
    {"deblock_chroma_mb_v", offsetof(KRH264DSPFuncs, deblock_chroma_horizontal_edges), 8, NX_CPU_FLAG_SSE2, Fmt::C420, M(kr_h264dsp_deblock_chroma_mb_v_sse2)},
    {"deblock_chroma_v", offsetof(KRH264DSPFuncs, deblock_chroma_horizontal_edge), 8, NX_CPU_FLAG_SSE2, Fmt::Any, M(kr_h264dsp_deblock_chroma_v_sse2)},
    {"deblock_chroma_intra_v", offsetof(KRH264DSPFuncs, deblock_chroma_intra_horizontal_edge), 8, NX_CPU_FLAG_SSE2, Fmt::Any, M(kr_h264dsp_deblock_chroma_intra_v_sse2)},
    {"deblock_chroma_h", offsetof(KRH264DSPFuncs, deblock_chroma_vertical_edge), 8, NX_CPU_FLAG_SSE2, Fmt::C420, M(kr_h264dsp_deblock_chroma_h_sse2)},
    {"deblock_chroma_h", offsetof(KRH264DSPFuncs, deblock_chroma_vertical_edge), 8, NX_CPU_FLAG_SSE2, Fmt::C422, M(kr_h264dsp_deblock_chroma422_h_sse2)},
    {"deblock_chroma_intra_h", offsetof(KRH264DSPFuncs, deblock_chroma_intra_vertical_edge), 8, NX_CPU_FLAG_SSE2, Fmt::C420, M(kr_h264dsp_deblock_chroma_intra_h_sse2)},
    {"deblock_chroma_intra_h", offsetof(KRH264DSPFuncs, deblock_chroma_intra_vertical_edge), 8, NX_CPU_FLAG_SSE2, Fmt::C422, M(kr_h264dsp_deblock_chroma422_intra_h_sse2)},
    {"deblock_luma_v", offsetof(KRH264DSPFuncs, deblock_luma_horizontal_edge), 8, NX_CPU_FLAG_AVX, Fmt::Any, M(kr_h264dsp_deblock_luma_v_avx)},
    {"deblock_luma_h", offsetof(KRH264DSPFuncs, deblock_luma_vertical_edge), 8, NX_CPU_FLAG_AVX, Fmt::Any, M(kr_h264dsp_deblock_luma_h_avx)},
    {"deblock_luma_h_mbaff", offsetof(KRH264DSPFuncs, deblock_luma_vertical_edge_mbaff), 8, NX_CPU_FLAG_AVX, Fmt::Any, M(kr_h264dsp_deblock_luma_h_mbaff_avx)},
    {"deblock_luma_intra_v", offsetof(KRH264DSPFuncs, deblock_luma_intra_horizontal_edge), 8, NX_CPU_FLAG_AVX, Fmt::Any, M(kr_h264dsp_deblock_luma_intra_v_avx)},
    {"deblock_luma_intra_h", offsetof(KRH264DSPFuncs, deblock_luma_intra_vertical_edge), 8, NX_CPU_FLAG_AVX, Fmt::Any, M(kr_h264dsp_deblock_luma_intra_h_avx)},
    {"deblock_luma_mb_h", offsetof(KRH264DSPFuncs, deblock_luma_vertical_edges), 8, NX_CPU_FLAG_AVX, Fmt::Any, M(kr_h264dsp_deblock_luma_mb_h_avx)},
    {"deblock_luma_mb_v", offsetof(KRH264DSPFuncs, deblock_luma_horizontal_edges), 8, NX_CPU_FLAG_AVX, Fmt::Any, M(kr_h264dsp_deblock_luma_mb_v_avx)},
    {"deblock_chroma_pair_v", offsetof(KRH264DSPFuncs, deblock_chroma_pair_horizontal_edge), 8, NX_CPU_FLAG_AVX, Fmt::Any, M(kr_h264dsp_deblock_chroma_pair_v_avx)},
    {"deblock_chroma_pair_intra_v", offsetof(KRH264DSPFuncs, deblock_chroma_pair_intra_horizontal_edge), 8, NX_CPU_FLAG_AVX, Fmt::Any, M(kr_h264dsp_deblock_chroma_pair_intra_v_avx)},
    {"deblock_chroma_pair_h", offsetof(KRH264DSPFuncs, deblock_chroma_pair_vertical_edge), 8, NX_CPU_FLAG_AVX, Fmt::C420, M(kr_h264dsp_deblock_chroma_pair_h_avx)},
    {"deblock_chroma_pair_intra_h", offsetof(KRH264DSPFuncs, deblock_chroma_pair_intra_vertical_edge), 8, NX_CPU_FLAG_AVX, Fmt::C420, M(kr_h264dsp_deblock_chroma_pair_intra_h_avx)},
    {"deblock_chroma_mb_h", offsetof(KRH264DSPFuncs, deblock_chroma_vertical_edges), 8, NX_CPU_FLAG_AVX, Fmt::C420, M(kr_h264dsp_deblock_chroma_mb_h_avx)},
    {"deblock_chroma_mb_v", offsetof(KRH264DSPFuncs, deblock_chroma_horizontal_edges), 8, NX_CPU_FLAG_AVX, Fmt::C420, M(kr_h264dsp_deblock_chroma_mb_v_avx)},
    {"deblock_chroma_v", offsetof(KRH264DSPFuncs, deblock_chroma_horizontal_edge), 8, NX_CPU_FLAG_AVX, Fmt::Any, M(kr_h264dsp_deblock_chroma_v_avx)},
    {"deblock_chroma_intra_v", offsetof(KRH264DSPFuncs, deblock_chroma_intra_horizontal_edge), 8, NX_CPU_FLAG_AVX, Fmt::Any, M(kr_h264dsp_deblock_chroma_intra_v_avx)},
    {"deblock_chroma_h", offsetof(KRH264DSPFuncs, deblock_chroma_vertical_edge), 8, NX_CPU_FLAG_AVX, Fmt::C420, M(kr_h264dsp_deblock_chroma_h_avx)},
    {"deblock_chroma_h", offsetof(KRH264DSPFuncs, deblock_chroma_vertical_edge), 8, NX_CPU_FLAG_AVX, Fmt::C422, M(kr_h264dsp_deblock_chroma422_h_avx)},
    {"deblock_chroma_intra_h", offsetof(KRH264DSPFuncs, deblock_chroma_intra_vertical_edge), 8, NX_CPU_FLAG_AVX, Fmt::C420, M(kr_h264dsp_deblock_chroma_intra_h_avx)},
    {"deblock_chroma_intra_h", offsetof(KRH264DSPFuncs, deblock_chroma_intra_vertical_edge), 8, NX_CPU_FLAG_AVX, Fmt::C422, M(kr_h264dsp_deblock_chroma422_intra_h_avx)},
    {"deblock_luma_mb_h", offsetof(KRH264DSPFuncs, deblock_luma_vertical_edges), 8, NX_CPU_FLAG_AVX2, Fmt::Any, M(kr_h264dsp_deblock_luma_mb_h_avx2)},
    {"idct4_add", offsetof(KRH264DSPFuncs, transform4x4_add), 8, NX_CPU_FLAG_SSE2, Fmt::Any, M(kr_h264dsp_idct4_add_sse2)},
    {"idct4_add", offsetof(KRH264DSPFuncs, transform4x4_add), 8, NX_CPU_FLAG_AVX, Fmt::Any, M(kr_h264dsp_idct4_add_avx)},
    {"idct8_add", offsetof(KRH264DSPFuncs, transform8x8_add), 8, NX_CPU_FLAG_SSE2, Fmt::Any, M(kr_h264dsp_idct8_add_sse2)},
    {"idct4_dc_add", offsetof(KRH264DSPFuncs, transform4x4_dc_add), 8, NX_CPU_FLAG_SSE2, Fmt::Any, M(kr_h264dsp_idct4_dc_add_sse2)},
    {"idct4_dc_add", offsetof(KRH264DSPFuncs, transform4x4_dc_add), 8, NX_CPU_FLAG_AVX, Fmt::Any, M(kr_h264dsp_idct4_dc_add_avx)},
    {"idct8_dc_add", offsetof(KRH264DSPFuncs, transform8x8_dc_add), 8, NX_CPU_FLAG_MMXEXT, Fmt::Any, M(kr_h264dsp_idct8_dc_add_mmxext)},
    {"idct4_add_luma16", offsetof(KRH264DSPFuncs, luma_transform4x4_add), 8, NX_CPU_FLAG_SSE2, Fmt::Any, M(kr_h264dsp_idct4_add_luma16_sse2)},
    {"idct8_add_luma4", offsetof(KRH264DSPFuncs, luma_transform8x8_add), 8, NX_CPU_FLAG_SSE2, Fmt::Any, M(kr_h264dsp_idct8_add_luma4_sse2)},
    {"idct4_add_chroma", offsetof(KRH264DSPFuncs, chroma_transform4x4_add), 8, NX_CPU_FLAG_MMX, Fmt::C422, M(kr_h264dsp_idct4_add_chroma422_mmx)},
    {"idct4_add_chroma", offsetof(KRH264DSPFuncs, chroma_transform4x4_add), 8, NX_CPU_FLAG_SSE2, Fmt::C420, M(kr_h264dsp_idct4_add_chroma_sse2)},
    {"idct4_add_luma16_intra", offsetof(KRH264DSPFuncs, luma_transform4x4_add_intra), 8, NX_CPU_FLAG_SSE2, Fmt::Any, M(kr_h264dsp_idct4_add_luma16_intra_sse2)},
    {"dequant_idct_luma_dc", offsetof(KRH264DSPFuncs, luma_dc_dequant_transform), 8, NX_CPU_FLAG_SSE2, Fmt::Any, M(kr_h264dsp_dequant_idct_luma_dc_sse2)},
    {"idct4_add_luma16", offsetof(KRH264DSPFuncs, luma_transform4x4_add), 8, NX_CPU_FLAG_AVX2, Fmt::Any, M(kr_h264dsp_idct4_add_luma16_avx2)},
    {"idct4_add_luma16_intra", offsetof(KRH264DSPFuncs, luma_transform4x4_add_intra), 8, NX_CPU_FLAG_AVX2, Fmt::Any, M(kr_h264dsp_idct4_add_luma16_intra_avx2)},
    {"idct8_add_luma4", offsetof(KRH264DSPFuncs, luma_transform8x8_add), 8, NX_CPU_FLAG_AVX2, Fmt::Any, M(kr_h264dsp_idct8_add_luma4_avx2)},
    {"idct4_add_chroma", offsetof(KRH264DSPFuncs, chroma_transform4x4_add), 8, NX_CPU_FLAG_AVX2, Fmt::C420, M(kr_h264dsp_idct4_add_chroma_avx2)},
    {"weight16", offsetof(KRH264DSPFuncs, weight_pixels[0]), 10, NX_CPU_FLAG_SSE2, Fmt::Any, M(kr_h264dsp_weight16_10_sse2)},
    {"biweight16", offsetof(KRH264DSPFuncs, biweight_pixels[0]), 10, NX_CPU_FLAG_SSE2, Fmt::Any, M(kr_h264dsp_biweight16_10_sse2)},
    {"weight8", offsetof(KRH264DSPFuncs, weight_pixels[1]), 10, NX_CPU_FLAG_SSE2, Fmt::Any, M(kr_h264dsp_weight8_10_sse2)},
    {"biweight8", offsetof(KRH264DSPFuncs, biweight_pixels[1]), 10, NX_CPU_FLAG_SSE2, Fmt::Any, M(kr_h264dsp_biweight8_10_sse2)},
    {"weight4", offsetof(KRH264DSPFuncs, weight_pixels[2]), 10, NX_CPU_FLAG_SSE2, Fmt::Any, M(kr_h264dsp_weight4_10_sse2)},
    {"biweight4", offsetof(KRH264DSPFuncs, biweight_pixels[2]), 10, NX_CPU_FLAG_SSE2, Fmt::Any, M(kr_h264dsp_biweight4_10_sse2)},
    {"weight16", offsetof(KRH264DSPFuncs, weight_pixels[0]), 10, NX_CPU_FLAG_SSE4, Fmt::Any, M(kr_h264dsp_weight16_10_sse4)},
    {"biweight16", offsetof(KRH264DSPFuncs, biweight_pixels[0]), 10, NX_CPU_FLAG_SSE4, Fmt::Any, M(kr_h264dsp_biweight16_10_sse4)},
    {"weight8", offsetof(KRH264DSPFuncs, weight_pixels[1]), 10, NX_CPU_FLAG_SSE4, Fmt::Any, M(kr_h264dsp_weight8_10_sse4)},
    {"biweight8", offsetof(KRH264DSPFuncs, biweight_pixels[1]), 10, NX_CPU_FLAG_SSE4, Fmt::Any, M(kr_h264dsp_biweight8_10_sse4)},
    {"weight4", offsetof(KRH264DSPFuncs, weight_pixels[2]), 10, NX_CPU_FLAG_SSE4, Fmt::Any, M(kr_h264dsp_weight4_10_sse4)},
    {"biweight4", offsetof(KRH264DSPFuncs, biweight_pixels[2]), 10, NX_CPU_FLAG_SSE4, Fmt::Any, M(kr_h264dsp_biweight4_10_sse4)},
    {"deblock_luma_v", offsetof(KRH264DSPFuncs, deblock_luma_horizontal_edge), 10, NX_CPU_FLAG_SSE2, Fmt::Any, M(kr_h264dsp_deblock_luma_v_10_sse2)},
    {"deblock_luma_h", offsetof(KRH264DSPFuncs, deblock_luma_vertical_edge), 10, NX_CPU_FLAG_SSE2, Fmt::Any, M(kr_h264dsp_deblock_luma_h_10_sse2)},
    {"deblock_luma_intra_v", offsetof(KRH264DSPFuncs, deblock_luma_intra_horizontal_edge), 10, NX_CPU_FLAG_SSE2, Fmt::Any, M(kr_h264dsp_deblock_luma_intra_v_10_sse2)},
    {"deblock_luma_intra_h", offsetof(KRH264DSPFuncs, deblock_luma_intra_vertical_edge), 10, NX_CPU_FLAG_SSE2, Fmt::Any, M(kr_h264dsp_deblock_luma_intra_h_10_sse2)},
    {"deblock_chroma_v", offsetof(KRH264DSPFuncs, deblock_chroma_horizontal_edge), 10, NX_CPU_FLAG_SSE2, Fmt::Any, M(kr_h264dsp_deblock_chroma_v_10_sse2)},
    {"deblock_chroma_intra_v", offsetof(KRH264DSPFuncs, deblock_chroma_intra_horizontal_edge), 10, NX_CPU_FLAG_SSE2, Fmt::Any, M(kr_h264dsp_deblock_chroma_intra_v_10_sse2)},
    {"deblock_chroma_h", offsetof(KRH264DSPFuncs, deblock_chroma_vertical_edge), 10, NX_CPU_FLAG_SSE2, Fmt::C420, M(kr_h264dsp_deblock_chroma_h_10_sse2)},
    {"deblock_chroma_h", offsetof(KRH264DSPFuncs, deblock_chroma_vertical_edge), 10, NX_CPU_FLAG_SSE2, Fmt::C422, M(kr_h264dsp_deblock_chroma422_h_10_sse2)},
    {"idct4_add", offsetof(KRH264DSPFuncs, transform4x4_add), 10, NX_CPU_FLAG_SSE2, Fmt::Any, M(kr_h264dsp_idct4_add_10_sse2)},
    {"idct8_add", offsetof(KRH264DSPFuncs, transform8x8_add), 10, NX_CPU_FLAG_SSE2, Fmt::Any, M(kr_h264dsp_idct8_add_10_sse2)},
    {"idct8_dc_add", offsetof(KRH264DSPFuncs, transform8x8_dc_add), 10, NX_CPU_FLAG_SSE2, Fmt::Any, M(kr_h264dsp_idct8_dc_add_10_sse2)},
    {"idct4_add_luma16", offsetof(KRH264DSPFuncs, luma_transform4x4_add), 10, NX_CPU_FLAG_SSE2, Fmt::Any, M(kr_h264dsp_idct4_add_luma16_10_sse2)},
    {"idct8_add_luma4", offsetof(KRH264DSPFuncs, luma_transform8x8_add), 10, NX_CPU_FLAG_SSE2, Fmt::Any, M(kr_h264dsp_idct8_add_luma4_10_sse2)},
    {"idct4_add_luma16_intra", offsetof(KRH264DSPFuncs, luma_transform4x4_add_intra), 10, NX_CPU_FLAG_SSE2, Fmt::Any, M(kr_h264dsp_idct4_add_luma16_intra_10_sse2)},
    {"idct4_add_chroma", offsetof(KRH264DSPFuncs, chroma_transform4x4_add), 10, NX_CPU_FLAG_SSE2, Fmt::C420, M(kr_h264dsp_idct4_add_chroma_10_sse2)},
    {"idct4_add_chroma", offsetof(KRH264DSPFuncs, chroma_transform4x4_add), 10, NX_CPU_FLAG_SSE2, Fmt::C422, M(kr_h264dsp_idct4_add_chroma422_10_sse2)},
    {"deblock_luma_v", offsetof(KRH264DSPFuncs, deblock_luma_horizontal_edge), 10, NX_CPU_FLAG_AVX, Fmt::Any, M(kr_h264dsp_deblock_luma_v_10_avx)},
    {"deblock_luma_h", offsetof(KRH264DSPFuncs, deblock_luma_vertical_edge), 10, NX_CPU_FLAG_AVX, Fmt::Any, M(kr_h264dsp_deblock_luma_h_10_avx)},
    {"deblock_luma_intra_v", offsetof(KRH264DSPFuncs, deblock_luma_intra_horizontal_edge), 10, NX_CPU_FLAG_AVX, Fmt::Any, M(kr_h264dsp_deblock_luma_intra_v_10_avx)},
    {"deblock_luma_intra_h", offsetof(KRH264DSPFuncs, deblock_luma_intra_vertical_edge), 10, NX_CPU_FLAG_AVX, Fmt::Any, M(kr_h264dsp_deblock_luma_intra_h_10_avx)},
    {"deblock_chroma_v", offsetof(KRH264DSPFuncs, deblock_chroma_horizontal_edge), 10, NX_CPU_FLAG_AVX, Fmt::Any, M(kr_h264dsp_deblock_chroma_v_10_avx)},
    {"deblock_chroma_intra_v", offsetof(KRH264DSPFuncs, deblock_chroma_intra_horizontal_edge), 10, NX_CPU_FLAG_AVX, Fmt::Any, M(kr_h264dsp_deblock_chroma_intra_v_10_avx)},
    {"deblock_chroma_h", offsetof(KRH264DSPFuncs, deblock_chroma_vertical_edge), 10, NX_CPU_FLAG_AVX, Fmt::C420, M(kr_h264dsp_deblock_chroma_h_10_avx)},
    {"deblock_chroma_h", offsetof(KRH264DSPFuncs, deblock_chroma_vertical_edge), 10, NX_CPU_FLAG_AVX, Fmt::C422, M(kr_h264dsp_deblock_chroma422_h_10_avx)},
    {"idct4_add", offsetof(KRH264DSPFuncs, transform4x4_add), 10, NX_CPU_FLAG_AVX, Fmt::Any, M(kr_h264dsp_idct4_add_10_avx)},
    {"idct8_add", offsetof(KRH264DSPFuncs, transform8x8_add), 10, NX_CPU_FLAG_AVX, Fmt::Any, M(kr_h264dsp_idct8_add_10_avx)},
    {"idct8_dc_add", offsetof(KRH264DSPFuncs, transform8x8_dc_add), 10, NX_CPU_FLAG_AVX, Fmt::Any, M(kr_h264dsp_idct8_dc_add_10_avx)},
    {"idct4_add_luma16", offsetof(KRH264DSPFuncs, luma_transform4x4_add), 10, NX_CPU_FLAG_AVX, Fmt::Any, M(kr_h264dsp_idct4_add_luma16_10_avx)},
    {"idct8_add_luma4", offsetof(KRH264DSPFuncs, luma_transform8x8_add), 10, NX_CPU_FLAG_AVX, Fmt::Any, M(kr_h264dsp_idct8_add_luma4_10_avx)},
    {"idct4_add_luma16_intra", offsetof(KRH264DSPFuncs, luma_transform4x4_add_intra), 10, NX_CPU_FLAG_AVX, Fmt::Any, M(kr_h264dsp_idct4_add_luma16_intra_10_avx)},
    {"idct4_add_chroma", offsetof(KRH264DSPFuncs, chroma_transform4x4_add), 10, NX_CPU_FLAG_AVX, Fmt::C420, M(kr_h264dsp_idct4_add_chroma_10_avx)},
    {"idct4_add_chroma", offsetof(KRH264DSPFuncs, chroma_transform4x4_add), 10, NX_CPU_FLAG_AVX, Fmt::C422, M(kr_h264dsp_idct4_add_chroma422_10_avx)},
    {"idct4_dc_add", offsetof(KRH264DSPFuncs, transform4x4_dc_add), 10, NX_CPU_FLAG_MMXEXT, Fmt::Any, M(kr_h264dsp_idct4_dc_add_10_mmxext)},
    {"idct4_dc_add", offsetof(KRH264DSPFuncs, transform4x4_dc_add), 10, NX_CPU_FLAG_AVX, Fmt::Any, M(kr_h264dsp_idct4_add_10_avx)},
    {"deblock_strength", offsetof(KRH264DSPFuncs, deblock_strength), 8, NX_CPU_FLAG_MMXEXT, Fmt::C420, M(kr_h264dsp_deblock_strength_mmxext)},
    {"deblock_strength", offsetof(KRH264DSPFuncs, deblock_strength), 9, NX_CPU_FLAG_MMXEXT, Fmt::C420, M(kr_h264dsp_deblock_strength_mmxext)},
    {"deblock_strength", offsetof(KRH264DSPFuncs, deblock_strength), 10, NX_CPU_FLAG_MMXEXT, Fmt::C420, M(kr_h264dsp_deblock_strength_mmxext)},
    {"deblock_strength", offsetof(KRH264DSPFuncs, deblock_strength), 12, NX_CPU_FLAG_MMXEXT, Fmt::C420, M(kr_h264dsp_deblock_strength_mmxext)},
    {"deblock_strength", offsetof(KRH264DSPFuncs, deblock_strength), 14, NX_CPU_FLAG_MMXEXT, Fmt::C420, M(kr_h264dsp_deblock_strength_mmxext)},
};

struct ChromaRow {
    size_t field;
    // One class covers several depths: expected_chroma() maps depth 9 to 10, and 12 and 14 to a
    // class with no rows.
    int depth_class;  // 8: depths up to 8; 10: depths 9 and 10
    int flag;
    void *member;
};

// There is no format column, since the chroma set-up takes the depth alone.
const ChromaRow kChromaRows[] = {
    {offsetof(KRH264ChromaFuncs, chroma_mc_put[2]), 8, NX_CPU_FLAG_MMXEXT, M(kr_h264chroma_put_mc2_mmxext)},
    {offsetof(KRH264ChromaFuncs, chroma_mc_avg[2]), 8, NX_CPU_FLAG_MMXEXT, M(kr_h264chroma_avg_mc2_mmxext)},
    {offsetof(KRH264ChromaFuncs, chroma_mc_put[1]), 10, NX_CPU_FLAG_MMXEXT, M(kr_h264chroma_put_mc4_10_mmxext)},
    {offsetof(KRH264ChromaFuncs, chroma_mc_put[2]), 10, NX_CPU_FLAG_MMXEXT, M(kr_h264chroma_put_mc2_10_mmxext)},
    {offsetof(KRH264ChromaFuncs, chroma_mc_avg[1]), 10, NX_CPU_FLAG_MMXEXT, M(kr_h264chroma_avg_mc4_10_mmxext)},
    {offsetof(KRH264ChromaFuncs, chroma_mc_avg[2]), 10, NX_CPU_FLAG_MMXEXT, M(kr_h264chroma_avg_mc2_10_mmxext)},
    {offsetof(KRH264ChromaFuncs, chroma_mc_put[0]), 10, NX_CPU_FLAG_SSE2, M(kr_h264chroma_put_mc8_10_sse2)},
    {offsetof(KRH264ChromaFuncs, chroma_mc_avg[0]), 10, NX_CPU_FLAG_SSE2, M(kr_h264chroma_avg_mc8_10_sse2)},
    {offsetof(KRH264ChromaFuncs, chroma_mc_put[0]), 8, NX_CPU_FLAG_SSSE3, M(kr_h264chroma_put_mc8_ssse3)},
    {offsetof(KRH264ChromaFuncs, chroma_mc_put[1]), 8, NX_CPU_FLAG_SSSE3, M(kr_h264chroma_put_mc4_ssse3)},
    {offsetof(KRH264ChromaFuncs, chroma_mc_avg[0]), 8, NX_CPU_FLAG_SSSE3, M(kr_h264chroma_avg_mc8_ssse3)},
    {offsetof(KRH264ChromaFuncs, chroma_mc_avg[1]), 8, NX_CPU_FLAG_SSSE3, M(kr_h264chroma_avg_mc4_ssse3)},
    {offsetof(KRH264ChromaFuncs, chroma_mc_put_pair), 8, NX_CPU_FLAG_SSSE3, M(kr_h264chroma_put_mc8_pair_ssse3)},
    {offsetof(KRH264ChromaFuncs, chroma_mc_put_pair4), 8, NX_CPU_FLAG_SSSE3, M(kr_h264chroma_put_mc4_pair_ssse3)},
    {offsetof(KRH264ChromaFuncs, chroma_mc_put[0]), 8, NX_CPU_FLAG_AVX, M(kr_h264chroma_put_mc8_avx)},
    {offsetof(KRH264ChromaFuncs, chroma_mc_put[1]), 8, NX_CPU_FLAG_AVX, M(kr_h264chroma_put_mc4_avx)},
    {offsetof(KRH264ChromaFuncs, chroma_mc_avg[0]), 8, NX_CPU_FLAG_AVX, M(kr_h264chroma_avg_mc8_avx)},
    {offsetof(KRH264ChromaFuncs, chroma_mc_avg[1]), 8, NX_CPU_FLAG_AVX, M(kr_h264chroma_avg_mc4_avx)},
    {offsetof(KRH264ChromaFuncs, chroma_mc_put_pair), 8, NX_CPU_FLAG_AVX, M(kr_h264chroma_put_mc8_pair_avx)},
    {offsetof(KRH264ChromaFuncs, chroma_mc_put_pair4), 8, NX_CPU_FLAG_AVX, M(kr_h264chroma_put_mc4_pair_avx)},
    {offsetof(KRH264ChromaFuncs, chroma_mc_put[0]), 10, NX_CPU_FLAG_AVX, M(kr_h264chroma_put_mc8_10_avx)},
    {offsetof(KRH264ChromaFuncs, chroma_mc_avg[0]), 10, NX_CPU_FLAG_AVX, M(kr_h264chroma_avg_mc8_10_avx)},
};
#undef M

// The order decides which member wins when several flags are set, the later one replacing the
// earlier. A row whose flag is missing from this list would never be applied.
constexpr int kLevelOrder[] = {NX_CPU_FLAG_MMX,  NX_CPU_FLAG_MMXEXT, NX_CPU_FLAG_SSE2, NX_CPU_FLAG_SSSE3,
                               NX_CPU_FLAG_SSE4, NX_CPU_FLAG_AVX,    NX_CPU_FLAG_AVX2};

template <typename Table>
void *field_of(const Table &t, size_t offset)
{
    // The bytes are copied instead of being read through a cast pointer, because the field has a
    // function pointer type and the copy avoids an access through the wrong one.
    void *p;
    std::memcpy(&p, reinterpret_cast<const uint8_t *>(&t) + offset, sizeof(p));
    return p;
}

// The table the rows predict: the portable one with the passing rows
// stored in level order.
KRH264DSPFuncs expected_dsp(int flags, int depth, int idc)
{
    // Starts from the portable table, so fields that no passing row names are expected to hold the
    // portable member, and a member installed without a row shows as a difference.
    KRH264DSPFuncs want = dsp_with(0, depth, idc);
    for (int level : kLevelOrder)
        for (const DispatchRow &r : kDspRows) {
            // Compares "the row is for 4:2:2" with "the format is above 1". A C420 row passes for
            // idc 0 and 1, a C422 row for 2 and 3, and Any for all four.
            const bool fmt = r.fmt == Fmt::Any || (r.fmt == Fmt::C422) == (idc > 1);
            // With both SSE2 and AVX set, deblock_luma_v is stored twice: the SSE2 member first,
            // then the AVX one over it.
            if (r.flag == level && (flags & level) && r.depth == depth && fmt)
                std::memcpy(reinterpret_cast<uint8_t *>(&want) + r.field, &r.member, sizeof(void *));
        }
    return want;
}

KRH264ChromaFuncs expected_chroma(int flags, int depth)
{
    KRH264ChromaFuncs want = chroma_with(0, depth);
    // 8 for depths up to 8, 10 for 9 and 10, and 0 above. No row has class 0, so the portable
    // table is expected there.
    const int cls = depth <= 8 ? 8 : depth <= 10 ? 10 : 0;
    for (int level : kLevelOrder)
        for (const ChromaRow &r : kChromaRows)
            if (r.flag == level && (flags & level) && r.depth_class == cls)
                std::memcpy(reinterpret_cast<uint8_t *>(&want) + r.field, &r.member, sizeof(void *));
    return want;
}

// The names of the DSP fields whose members differ from the portable ones.
std::vector<std::string> changed_fields(const KRH264DSPFuncs &t, int depth, int idc)
{
    // Set up with the same depth and format as t, as portable members also vary with these. The
    // caller has to pass the values t was built with.
    const KRH264DSPFuncs portable = dsp_with(0, depth, idc);
    std::vector<std::string> out;
    // Walks the table pointer by pointer, so the names come out in the order of the fields in the
    // structure. The lists expected in StatedCases depend on that order.
    for (size_t off = 0; off < sizeof(t); off += sizeof(void *))
        if (field_of(t, off) != field_of(portable, off)) {
            // Remains when a changed field has no row in the table, so that such a field still
            // makes the list longer and fails a comparison.
            std::string name = "?";
            for (const DispatchRow &r : kDspRows)
                if (r.field == off)
                    name = r.name;
            out.push_back(name);
        }
    return out;
}

// A flag with no row in either table. The expected tables ignore it, so combining it with AVX
// tests that the set-up ignores it too.
constexpr int kAvxSlow = 0x8000000;

TEST(H264DispatchX86, FlagSetsByDepthAndFormat)
{
    // All levels up to AVX together, as on a processor without AVX2; the sets below add to it or
    // pick single flags.
    const int cumulative = NX_CPU_FLAG_MMX | NX_CPU_FLAG_MMXEXT | NX_CPU_FLAG_SSE | NX_CPU_FLAG_SSE2 |
                           NX_CPU_FLAG_SSSE3 | NX_CPU_FLAG_SSE4 | NX_CPU_FLAG_AVX;
    // Beside the cumulative sets there are some no processor reports, such as AVX or SSSE3 without
    // SSE2. They show that each member depends on its own flag and not on a lower level being
    // present.
    std::vector<int> sets = {0, cumulative, cumulative | kAvxSlow, cumulative | NX_CPU_FLAG_AVX2, NX_CPU_FLAG_AVX, NX_CPU_FLAG_SSSE3,
                             NX_CPU_FLAG_MMXEXT | NX_CPU_FLAG_SSE2 | NX_CPU_FLAG_SSE4};
    // Every level alone, which isolates its rows: the fields that change are just those with that
    // flag.
    for (int level : kLevelOrder)
        sets.push_back(level);
    // Forced flags always carry MMX (the CPU layer implies it), as a real
    // processor's do; the expected tables follow the same flags.
    for (int &flags : sets)
        if (flags)
            flags |= NX_CPU_FLAG_MMX;
    // The set of 0 is left without MMX and must give the purely portable table.
    for (int flags : sets)
        for (int depth : {8, 9, 10, 12, 14}) {
            for (int idc = 0; idc <= 3; idc++) {
                SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << flags << std::dec << " depth "
                                                << depth << " idc " << idc);
                // Both tables are made by dsp_with(), so they agree in everything except what the
                // rows or the set-up put into them.
                const KRH264DSPFuncs got = dsp_with(flags, depth, idc), want = expected_dsp(flags, depth, idc);
                for (size_t off = 0; off < sizeof(got); off += sizeof(void *))
                    EXPECT_EQ(field_of(got, off), field_of(want, off)) << "field at byte " << off;
            }
            // Outside the loop over formats, because the chroma table has no format argument. The
            // trace is a second one, as the first ended with that loop's body.
            SCOPED_TRACE(testing::Message() << "chroma flags 0x" << std::hex << flags << std::dec << " depth " << depth);
            const KRH264ChromaFuncs got = chroma_with(flags, depth), want = expected_chroma(flags, depth);
            for (size_t off = 0; off < sizeof(got); off += sizeof(void *))
                EXPECT_EQ(field_of(got, off), field_of(want, off)) << "field at byte " << off;
        }
}

// States selected results by hand, independently of the loop that applies the rows, so an error
// made in both the rows and the set-up can still be noticed. The lists are in the order of the
// structure's fields.
TEST(H264DispatchX86, StatedCases)
{
    using V = std::vector<std::string>;
    // No flags: the portable table, with the portable strength member.
    EXPECT_EQ(changed_fields(dsp_with(0, 8, 1), 8, 1), V{});
    // AVX alone: the AVX deblocking and the two AVX 4x4 transforms.
    EXPECT_EQ(changed_fields(dsp_with(NX_CPU_FLAG_MMX | NX_CPU_FLAG_AVX, 8, 1), 8, 1),
              (V{"deblock_luma_v", "deblock_luma_h", "deblock_luma_h_mbaff", "deblock_luma_intra_v",
                 "deblock_luma_intra_h", "deblock_chroma_v", "deblock_chroma_h", "deblock_chroma_intra_v",
                 "deblock_chroma_intra_h", "deblock_luma_mb_h", "deblock_luma_mb_v", "deblock_chroma_pair_v", "deblock_chroma_pair_h",
                 "deblock_chroma_pair_intra_v", "deblock_chroma_pair_intra_h", "deblock_chroma_mb_h",
                 "deblock_chroma_mb_v", "idct4_add", "idct4_dc_add"}));
    // AVX2 alone: the vertical luma edges of a macroblock and the luma
    // macroblock loops, at depth 8 and for every chroma format, with the
    // 4:2:0 chroma loop (4:2:2 takes its MMX chroma transform there);
    // nothing at depth 10.
    for (int idc = 0; idc <= 3; idc++)
        EXPECT_EQ(changed_fields(dsp_with(NX_CPU_FLAG_MMX | NX_CPU_FLAG_AVX2, 8, idc), 8, idc),
                  (V{"deblock_luma_mb_h", "idct4_add_luma16", "idct8_add_luma4", "idct4_add_chroma",
                     "idct4_add_luma16_intra"}));
    // An empty list: the AVX2 rows are all for depth 8.
    EXPECT_EQ(changed_fields(dsp_with(NX_CPU_FLAG_MMX | NX_CPU_FLAG_AVX2, 10, 1), 10, 1), V{});
    // SSSE3 alone: just the two SSSE3 bi-weights.
    EXPECT_EQ(changed_fields(dsp_with(NX_CPU_FLAG_MMX | NX_CPU_FLAG_SSSE3, 8, 1), 8, 1),
              (V{"biweight16", "biweight8"}));
    // Depth 10 with MMXEXT, SSE2 and SSE4.1: SSE4.1 weights, the MMXEXT DC add.
    const KRH264DSPFuncs t10 =
        dsp_with(NX_CPU_FLAG_MMX | NX_CPU_FLAG_MMXEXT | NX_CPU_FLAG_SSE2 | NX_CPU_FLAG_SSE4, 10, 1);
    // SSE2 and SSE4 both have a row for this field, and the later level must win.
    EXPECT_EQ(t10.weight_pixels[0], &kr_h264dsp_weight16_10_sse4);
    EXPECT_EQ(t10.biweight_pixels[2], &kr_h264dsp_biweight4_10_sse4);
    // At depth 10 the DC add has an MMXEXT and an AVX row but none for SSE2, so with these flags
    // the MMXEXT member remains.
    EXPECT_EQ(t10.transform4x4_dc_add, &kr_h264dsp_idct4_dc_add_10_mmxext);
    // SSE4 has no 8x8 transform row, so the SSE2 one stays in place.
    EXPECT_EQ(t10.transform8x8_add, &kr_h264dsp_idct8_add_10_sse2);
    // Depths 9, 12 and 14 with MMXEXT: the strength member only, for 4:2:0
    // and 4:0:0; nothing for 4:2:2 and 4:4:4.
    for (int depth : {9, 12, 14}) {
        // MMX is included because forced flags carry it anyway. At depth 8 and 10 the same flags
        // would install further members.
        const int mmxext = NX_CPU_FLAG_MMX | NX_CPU_FLAG_MMXEXT;
        EXPECT_EQ(changed_fields(dsp_with(mmxext, depth, 1), depth, 1), V{"deblock_strength"});
        EXPECT_EQ(changed_fields(dsp_with(mmxext, depth, 0), depth, 0), V{"deblock_strength"});
        // idc 3 counts as 4:2:2 for the rows, while the strength rows are for 4:2:0.
        EXPECT_EQ(changed_fields(dsp_with(mmxext, depth, 3), depth, 3), V{});
    }
    // idc 3 behaves as 2; the AVX slow mark changes nothing.
    const int all = NX_CPU_FLAG_MMX | NX_CPU_FLAG_MMXEXT | NX_CPU_FLAG_SSE2 | NX_CPU_FLAG_SSSE3 |
                    NX_CPU_FLAG_SSE4 | NX_CPU_FLAG_AVX;
    for (int depth : {8, 10}) {
        const KRH264DSPFuncs a = dsp_with(all, depth, 3), b = dsp_with(all, depth, 2);
        // Comparing bytes is valid because the tables are zeroed before the set-up and consist of
        // pointers.
        EXPECT_EQ(std::memcmp(&a, &b, sizeof(a)), 0);
        const KRH264DSPFuncs s = dsp_with(all | kAvxSlow, depth, 1), f = dsp_with(all, depth, 1);
        EXPECT_EQ(std::memcmp(&s, &f, sizeof(s)), 0);
    }
    // AVX2 adds the depth-8 macroblock loops (the 4:2:0 chroma one only)
    // and nothing at depth 10.
    const KRH264DSPFuncs w8 = dsp_with(all | NX_CPU_FLAG_AVX2, 8, 1), w422 = dsp_with(all | NX_CPU_FLAG_AVX2, 8, 2);
    // With AVX and AVX2 both set, the AVX2 row is the last for these fields, and AVX has none for
    // them at depth 8.
    EXPECT_EQ(w8.luma_transform4x4_add, &kr_h264dsp_idct4_add_luma16_avx2);
    EXPECT_EQ(w8.luma_transform4x4_add_intra, &kr_h264dsp_idct4_add_luma16_intra_avx2);
    EXPECT_EQ(w8.luma_transform8x8_add, &kr_h264dsp_idct8_add_luma4_avx2);
    EXPECT_EQ(w8.chroma_transform4x4_add, &kr_h264dsp_idct4_add_chroma_avx2);
    // For 4:2:2 there is one x86 chroma loop at depth 8, the MMX one, so even the highest level
    // falls back to it.
    EXPECT_EQ(w422.chroma_transform4x4_add, &kr_h264dsp_idct4_add_chroma422_mmx);
    const KRH264DSPFuncs w10 = dsp_with(all | NX_CPU_FLAG_AVX2, 10, 1), a10 = dsp_with(all, 10, 1);
    // The tables with and without AVX2 must be identical at depth 10.
    EXPECT_EQ(std::memcmp(&w10, &a10, sizeof(w10)), 0);
    // Chroma: depth 9 takes the 10-bit members, depth 12 stays portable, and
    // SSE2 without SSSE3 at depth 8 installs only the 2-wide members.
    EXPECT_EQ(chroma_with(all, 9).chroma_mc_put[0], &kr_h264chroma_put_mc8_10_avx);
    const KRH264ChromaFuncs c12 = chroma_with(all, 12), p12 = chroma_with(0, 12);
    // Depth 12 belongs to no chroma class, so all flags together change nothing.
    EXPECT_EQ(std::memcmp(&c12, &p12, sizeof(c12)), 0);
    const KRH264ChromaFuncs c8 = chroma_with(NX_CPU_FLAG_MMX | NX_CPU_FLAG_MMXEXT | NX_CPU_FLAG_SSE2, 8),
                            p8 = chroma_with(0, 8);
    // The 8 and 4 wide members at depth 8 need SSSE3. MMXEXT brings the 2 wide ones alone.
    EXPECT_EQ(c8.chroma_mc_put[0], p8.chroma_mc_put[0]);
    EXPECT_EQ(c8.chroma_mc_put[1], p8.chroma_mc_put[1]);
    EXPECT_EQ(c8.chroma_mc_put[2], &kr_h264chroma_put_mc2_mmxext);
    EXPECT_EQ(c8.chroma_mc_avg[2], &kr_h264chroma_avg_mc2_mmxext);
}


// ------------------------------------------------------- table-wide sweep

// The byte offset of a table field.
template <typename Table, typename F>
size_t offset_of(F Table::*field)
{
    // offsetof needs the field's name, but the slot tables hold member pointers. A static table
    // provides a real object to measure in; only addresses are taken, no field is read. For an
    // array field the result is the offset of its first element.
    static const Table t{};
    return size_t(reinterpret_cast<const uint8_t *>(&(t.*field)) - reinterpret_cast<const uint8_t *>(&t));
}

// The DSP fields whose members the twin tests above run through check_slot.
std::vector<size_t> dsp_checked_fields()
{
    // Built from the same tables the twin tests walk, so a row added there is counted here without
    // further work. Slots tested outside a table are added by hand and must be kept in step with
    // their tests.
    std::vector<size_t> out;
    for (const DeblockSlot &s : kDeblockSlots)
        out.push_back(s.normal ? offset_of(s.normal) : offset_of(s.intra));
    for (const TransformSlot &s : kTransformSlots)
        out.push_back(offset_of(s.slot));
    for (const LoopSlot &s : kLoopSlots)
        out.push_back(s.luma ? offset_of(s.luma) : offset_of(s.chroma));
    // All four widths of both arrays, element i lying i pointers after the start of the array.
    for (size_t i = 0; i < 4; i++) {
        out.push_back(offset_of(&KRH264DSPFuncs::weight_pixels) + i * sizeof(void *));
        out.push_back(offset_of(&KRH264DSPFuncs::biweight_pixels) + i * sizeof(void *));
    }
    // The strength member, the four macroblock edge members and the DC dequantisation each have a
    // twin test that names its slot directly.
    out.push_back(offset_of(&KRH264DSPFuncs::deblock_strength));
    out.push_back(offset_of(&KRH264DSPFuncs::deblock_luma_vertical_edges));
    out.push_back(offset_of(&KRH264DSPFuncs::deblock_luma_horizontal_edges));
    out.push_back(offset_of(&KRH264DSPFuncs::deblock_chroma_vertical_edges));
    out.push_back(offset_of(&KRH264DSPFuncs::deblock_chroma_horizontal_edges));
    for (const PairSlot &s : kPairSlots)
        out.push_back(s.normal ? offset_of(s.normal) : offset_of(s.intra));
    out.push_back(offset_of(&KRH264DSPFuncs::luma_dc_dequant_transform));
    return out;
}

// The chroma fields the chroma twin tests run: widths 8, 4 and 2, and the
// two-plane puts.
std::vector<size_t> chroma_checked_fields()
{
    // Elements 0 to 2 of each array, for which the twin test loops over the same three classes.
    std::vector<size_t> out;
    for (size_t i = 0; i < 3; i++) {
        out.push_back(offset_of(&KRH264ChromaFuncs::chroma_mc_put) + i * sizeof(void *));
        out.push_back(offset_of(&KRH264ChromaFuncs::chroma_mc_avg) + i * sizeof(void *));
    }
    out.push_back(offset_of(&KRH264ChromaFuncs::chroma_mc_put_pair));
    out.push_back(offset_of(&KRH264ChromaFuncs::chroma_mc_put_pair4));
    return out;
}

// The byte offsets of t's fields whose members differ from the portable
// table's and that no twin test checks.
template <typename Table>
std::vector<size_t> unchecked_members(const Table &t, const Table &portable, const std::vector<size_t> &checked)
{
    // The loop steps by the size of a pointer. A field of another size would shift the steps
    // against the fields and make the comparison meaningless.
    static_assert(sizeof(Table) % sizeof(void *) == 0, "a table of function pointers");
    std::vector<size_t> out;
    // A field is reported when both hold: the member is not the portable one, and its offset is
    // not in the checked list.
    for (size_t off = 0; off < sizeof(Table); off += sizeof(void *))
        if (field_of(t, off) != field_of(portable, off) &&
            std::find(checked.begin(), checked.end(), off) == checked.end())
            out.push_back(off);
    return out;
}

std::string offsets_text(const std::vector<size_t> &offs)
{
    // An empty vector gives an empty string. The tests compare with "" so that a failure prints
    // the offsets themselves.
    std::string out;
    for (size_t off : offs)
        out += " " + std::to_string(off);
    return out;
}

// Every member any level installs, at every depth and chroma format, is in
// a slot the twin tests run: a member landing in a slot they skip fails here.
TEST(H264X86Sweep, EveryInstalledMemberIsChecked)
{
    const std::vector<size_t> dsp_checked = dsp_checked_fields(), chroma_checked = chroma_checked_fields();
    int installed = 0;
    for (const check_dsp::CpuLevel &level : check_dsp::cpu_levels()) {
        // With no flags the table is the portable one and there is nothing to find.
        if (!level.flags)
            continue;
        SCOPED_TRACE(level.name);
        for (int depth : kAllDepths) {
            for (int idc = 0; idc <= 3; idc++) {
                const KRH264DSPFuncs t = dsp_with(level.flags, depth, idc);
                EXPECT_EQ(offsets_text(unchecked_members(t, dsp_with(0, depth, idc), dsp_checked)), "")
                    << "DSP fields (byte offsets) at depth " << depth << " idc " << idc;
                // Counts changed fields over all levels, depths and formats, so that the test can
                // show it has looked at something.
                installed += int(changed_fields(t, depth, idc).size());
            }
            const KRH264ChromaFuncs c = chroma_with(level.flags, depth);
            EXPECT_EQ(offsets_text(unchecked_members(c, chroma_with(0, depth), chroma_checked)), "")
                << "chroma fields (byte offsets) at depth " << depth;
        }
    }
    EXPECT_GT(installed, 0);  // SSE2 is part of x86-64
}

// A member planted (test-only) in a slot the twin tests do not run fails
// the sweep; one planted in a checked slot is left to the twin test.
TEST(H264X86Sweep, PlantedMemberFailsTheSweep)
{
    // Works on changed copies of a portable table. The planted pointers are compared and never
    // called.
    const std::vector<size_t> checked = dsp_checked_fields();
    const KRH264DSPFuncs portable = dsp_with(0, 8, 1);
    // A copy, so that exactly one field differs from the portable table, and the sweep function
    // must return that one and no other.
    KRH264DSPFuncs planted = portable;
    // The start-code scan has no twin test (no x86 member today).
    planted.start_code_candidate = nullptr;
    const std::vector<size_t> found = unchecked_members(planted, portable, checked);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], offset_of(&KRH264DSPFuncs::start_code_candidate));
    KRH264DSPFuncs in_checked = portable;
    // Another member of the same type, which differs from the portable one for this slot. The
    // sweep does not judge whether it is right; that the slot is in the checked list is enough for
    // it to stay silent.
    in_checked.transform4x4_add = portable.transform8x8_add;
    EXPECT_TRUE(unchecked_members(in_checked, portable, checked).empty());
}

}  // namespace
