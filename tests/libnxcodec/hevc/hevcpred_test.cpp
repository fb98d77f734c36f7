// HEVC intra predictors: every member at every depth, size, mode and
// component against a per-sample model of ITU-T H.265 8.4.4.2.4 to
// 8.4.4.2.6 (64-bit arithmetic), on seeded random reference lines of
// exactly 2N + 1 samples each; the block lies in a guarded plane. Then the
// hand-computed cases of the edge filters, the symmetry of the angular
// modes and the table set-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "libnxcodec/hevc/hevcpred.h"
#include "tests/support/check_dsp.h"

namespace {

// Mode 0 is planar, mode 1 is DC and modes 2 to 34 are angular. The kind picks which group of
// table members a case exercises and names the parameterised tests.
enum class Kind { Planar, DC, Angular };

// The order matters to the set-up tests: index 0 must stay the only depth with one-byte samples,
// and index 1 is the table that the other 16-bit depths are compared with.
constexpr int kDepths[] = {8, 9, 10, 12};
constexpr int kSizes[] = {4, 8, 16, 32};

// Any value other than 4, 8 or 16 gives 5, so callers must pass one of kSizes. Table members are
// indexed by this result minus 2, so 4 maps to slot 0 and 32 to slot 3.
int log2_of(int n)
{
    return n == 4 ? 2 : n == 8 ? 3 : n == 16 ? 4 : 5;
}

// ------------------------------------------------------------------- model

// intraPredAngle by predModeIntra (Table 8-5).
int std_angle(int mode)
{
    // The slots of modes 0 and 1 are padding, as the model returns before it looks them up. The
    // table is symmetric about mode 18, so angle[m] equals angle[36 - m]; the transpose test rests
    // on this.
    static const int angle[35] = {0,   0,   32,  26,  21,  17,  13,  9,  5,  2,  0,  -2,
                                  -5,  -9,  -13, -17, -21, -26, -32, -26, -21, -17, -13, -9,
                                  -5,  -2,  0,   2,   5,   9,   13,  17,  21,  26,  32};
    return angle[mode];
}

// invAngle by intraPredAngle (Table 8-6).
int std_inv_angle(int angle)
{
    // Each value is 8192 / angle rounded to the nearest integer, for example 8192 / -5 = -1638.4,
    // which gives -1638. Only the negative angles have an entry, because only they project samples
    // from the side line.
    switch (angle) {
    case -2: return -4096;
    case -5: return -1638;
    case -9: return -910;
    case -13: return -630;
    case -17: return -482;
    case -21: return -390;
    case -26: return -315;
    case -32: return -256;
    }
    // This failure is not fatal, so the model runs on with 0 and the test is still reported as
    // failed.
    ADD_FAILURE() << "no inverse angle for " << angle;
    return 0;
}

// The neighbouring samples p[x][y] of one N x N block (x = -1 or y = -1),
// remembering which ones the equations read.
struct Refs {
    int n = 0;
    std::vector<int64_t> top, left;  // [i + 1] for i = -1 .. 2N-1; [0] is the corner in both
    // Mutable because p() is const yet has to record each access. run_case() uses the flags, after
    // the model has run, to find the samples that may be changed without effect.
    mutable std::vector<bool> top_read, left_read;

    explicit Refs(int size)
        : n(size), top(2 * size + 1), left(2 * size + 1), top_read(2 * size + 1),
          left_read(2 * size + 1)
    {
    }

    // Coordinates are relative to the block: y = -1 is the line above, x = -1 the column to the
    // left, and both run to 2N - 1. The vectors hold them one place later, so p(0, -1) is top[1].
    int64_t p(int x, int y) const
    {
        if (x == -1 && y == -1) {
            // The corner is stored twice but is one sample, so reading it marks both copies. The
            // check catches a Refs whose copies differ, for which the model would have no single
            // answer.
            top_read[0] = left_read[0] = true;
            EXPECT_EQ(top[0], left[0]);
            return top[0];
        }
        if (y == -1 && x >= 0 && x < 2 * n) {
            top_read[x + 1] = true;
            return top[x + 1];
        }
        if (x == -1 && y >= 0 && y < 2 * n) {
            left_read[y + 1] = true;
            return left[y + 1];
        }
        // A coordinate outside the two lines becomes a test failure here instead of an
        // out-of-bounds vector access.
        ADD_FAILURE() << "p[" << x << "][" << y << "] is not a neighbour of a " << n << "x" << n
                      << " block";
        return 0;
    }
};

// predSamples[x][y] at [y * N + x].
std::vector<int64_t> model(const Refs &r, int mode, int c_idx, int depth)
{
    const int n = r.n, k = log2_of(n);
    const int64_t max = (int64_t(1) << depth) - 1;
    // Only the edge filters of modes 10 and 26 need this. The other predictions are rounded
    // weighted means of neighbours and cannot leave the sample range.
    auto clip1 = [max](int64_t v) { return v < 0 ? 0 : v > max ? max : v; };
    std::vector<int64_t> pred(size_t(n) * n);
    auto at = [&](int x, int y) -> int64_t & { return pred[size_t(y) * n + x]; };

    if (mode == 0) {  // 8.4.4.2.4, INTRA_PLANAR
        // The two horizontal weights add up to N and so do the two vertical ones, so the shift by
        // k + 1 divides by 2N and the added n rounds to nearest. For N = 4 at (0, 0) this is (3 *
        // left[0] + top[4] + 3 * top[0] + left[4] + 4) >> 3. The corner is not read.
        for (int y = 0; y < n; y++)
            for (int x = 0; x < n; x++)
                at(x, y) = ((n - 1 - x) * r.p(-1, y) + (x + 1) * r.p(n, -1) +
                            (n - 1 - y) * r.p(x, -1) + (y + 1) * r.p(-1, n) + n) >>
                           (k + 1);
        return pred;
    }
    if (mode == 1) {  // 8.4.4.2.5, INTRA_DC
        // Starting at n adds half of the divisor 2N, so the shift below rounds to nearest.
        int64_t sum = n;
        for (int i = 0; i < n; i++)
            sum += r.p(i, -1) + r.p(-1, i);
        const int64_t dc = sum >> (k + 1);
        for (int y = 0; y < n; y++)
            for (int x = 0; x < n; x++)
                at(x, y) = dc;
        // The filter overwrites the first row and column after the flat fill. Each formula uses
        // the unfiltered dc, and the corner sample is separate because it blends two neighbours
        // instead of one.
        if (c_idx == 0 && n < 32) {
            at(0, 0) = (r.p(-1, 0) + 2 * dc + r.p(0, -1) + 2) >> 2;
            for (int x = 1; x < n; x++)
                at(x, 0) = (r.p(x, -1) + 3 * dc + 2) >> 2;
            for (int y = 1; y < n; y++)
                at(0, y) = (r.p(-1, y) + 3 * dc + 2) >> 2;
        }
        return pred;
    }

    // 8.4.4.2.6, INTRA_ANGULAR2 .. INTRA_ANGULAR34. ref[] is taken lazily so
    // that only the samples the equations use count as read.
    const int angle = std_angle(mode);
    // From mode 18 on the top line is the main reference and the left one the side; below 18 the
    // roles swap. The code that follows is shared and only exchanges the axes.
    const bool vertical = mode >= 18;
    // This is the lowest ref index the block can reach. The shift rounds towards minus infinity:
    // angle -2 gives -8 >> 5 = -1 for N = 4 but -64 >> 5 = -2 for N = 32, and only a value below
    // -1 needs projected samples.
    const int last = (n * angle) >> 5;
    auto ref = [&](int x) -> int64_t {
        const bool projected = angle < 0 && last < -1;
        if (x < 0) {
            EXPECT_TRUE(projected && x >= last) << "ref[" << x << "]";
            // Maps a position before the corner to a sample of the side line. With angle -2 and x
            // = -1, (4096 + 128) >> 8 is 16, so j = 15; with angle -32 and x = -d it is exactly d
            // - 1.
            const int j = -1 + ((x * std_inv_angle(angle) + 128) >> 8);
            return vertical ? r.p(-1, j) : r.p(j, -1);
        }
        // A negative angle never reaches past ref[n], since idx is at most -1. A positive one may
        // use the line up to its last sample, ref[2n].
        EXPECT_LE(x, angle < 0 ? n : 2 * n) << "ref[" << x << "]";
        return vertical ? r.p(-1 + x, -1) : r.p(-1, -1 + x);
    };
    for (int y = 0; y < n; y++)
        for (int x = 0; x < n; x++) {
            // u runs along the reference line, v away from it.
            const int u = vertical ? x : y, v = vertical ? y : x;
            // The displacement (v + 1) * angle is in 1/32 sample units; idx is its whole part and
            // fact the remainder, which is non-negative even for negative angles. For angle -5 and
            // v = 0 they are -1 and 27, so the sample is (5 * ref(u) + 27 * ref(u + 1) + 16) >> 5.
            const int idx = ((v + 1) * angle) >> 5, fact = ((v + 1) * angle) & 31;
            // With fact 0 the second sample must not be touched. It would be wrongly marked as
            // read, and in mode 34 the last sample would ask for ref[2n + 1], one past the line.
            at(x, y) = fact ? ((32 - fact) * ref(u + idx + 1) + fact * ref(u + idx + 2) + 16) >> 5
                            : ref(u + idx + 1);
        }
    if (c_idx == 0 && n < 32) {  // disableIntraBoundaryFilter is 0 here
        // The angle is 0 here, so the block is a copy of the top line, and column 0 then gets half
        // the change along the left line added. Mode 10 does the same to row 0 with the lines
        // swapped.
        if (mode == 26)
            for (int y = 0; y < n; y++)
                at(0, y) = clip1(r.p(0, -1) + ((r.p(-1, y) - r.p(-1, -1)) >> 1));
        if (mode == 10)
            for (int x = 0; x < n; x++)
                at(x, 0) = clip1(r.p(-1, 0) + ((r.p(x, -1) - r.p(-1, -1)) >> 1));
    }
    return pred;
}

// --------------------------------------------------------- calling members

// Reference lines of exactly 2N + 1 samples in the kernel's sample type.
template <typename Pixel>
struct Lines {
    std::vector<Pixel> top, left;
    explicit Lines(int n) : top(2 * n + 1), left(2 * n + 1) {}
    // The values were drawn within the bit depth, so narrowing them to Pixel loses nothing.
    explicit Lines(const Refs &r) : top(r.top.size()), left(r.left.size())
    {
        for (size_t i = 0; i < top.size(); i++) {
            top[i] = Pixel(r.top[i]);
            left[i] = Pixel(r.left[i]);
        }
    }
    // The pointers handed to the predictors skip the corner: index -1 is the corner and 0 to 2N -
    // 1 are the neighbours. Direct access to the vectors is therefore one higher, top[1] being
    // t()[0].
    const Pixel *t() const { return top.data() + 1; }
    const Pixel *l() const { return left.data() + 1; }
    // Sets both copies, which have to agree. Call it after filling whole lines, since such a fill
    // also overwrites index 0.
    void corner(Pixel v) { top[0] = left[0] = v; }
};

// Predicts mode into the n x n plane (bottom-up: row 0 of the block is
// the plane's last row and the stride is negative).
template <typename Pixel>
void predict(const KRHEVCPredFuncs &t, int mode, int c_idx, check_dsp::Plane<Pixel> &plane,
             const Pixel *top, const Pixel *left, bool bottom_up = false)
{
    // The block size comes from the plane, so callers must pass a square plane of exactly the
    // block's size.
    const int n = plane.width();
    // The plane's stride is divided by the sample size because the predictors count in samples.
    // The cast keeps the division signed.
    const ptrdiff_t s = plane.stride() / ptrdiff_t(sizeof(Pixel));
    Pixel *dst = bottom_up ? plane.row(n - 1) : plane.row(0);
    const ptrdiff_t stride = bottom_up ? -s : s;
    // The three kinds of member take different arguments: planar gets no component, DC gets the
    // log2 size instead of being indexed by it, and angular gets the mode last.
    if (mode == 0)
        t.planar[log2_of(n) - 2](dst, top, left, stride);
    else if (mode == 1)
        t.dc(dst, top, left, stride, log2_of(n), c_idx);
    else
        t.angular[log2_of(n) - 2](dst, top, left, stride, c_idx, mode);
}

// Pixel has to match the depth, one byte for 8 bits and two above that. The check catches a test
// that pairs them wrongly, which would make the members read the lines with the wrong element
// size.
template <typename Pixel>
KRHEVCPredFuncs table_for(int depth)
{
    KRHEVCPredFuncs t{};
    kr_hevc_pred_init(&t, depth);
    EXPECT_EQ(sizeof(Pixel), depth > 8 ? 2u : 1u);
    return t;
}

// ------------------------------------------------------ the table of cases

struct Case {
    Kind kind;
    int mode;
    int size;
    int depth;
    // 0 is luma, 1 and 2 are the chroma components. Only 0 enables the edge filters, and only
    // below 32x32.
    int c_idx;
};

// Gives 4 sizes * 4 depths * 3 components * 35 modes = 1680 cases. Planar cases are listed for
// each component too, although the planar call takes none, so they repeat with other random data.
std::vector<Case> all_cases()
{
    std::vector<Case> cases;
    for (int size : kSizes)
        for (int depth : kDepths)
            for (int c_idx = 0; c_idx < 3; c_idx++) {
                cases.push_back({Kind::Planar, 0, size, depth, c_idx});
                cases.push_back({Kind::DC, 1, size, depth, c_idx});
                for (int mode = 2; mode <= 34; mode++)
                    cases.push_back({Kind::Angular, mode, size, depth, c_idx});
            }
    return cases;
}

// Uniform draws each sample over the full range, Extremes takes only 0 or the maximum to drive
// sums and clipping to their limits, and Flat gives one value to all samples.
enum class Fill { Uniform, Extremes, Flat };

void fill_refs(Refs &r, check_dsp::Rng &rng, Fill fill, int depth)
{
    const int max = (1 << depth) - 1;
    const int flat = rng.range(0, max);
    for (size_t i = 0; i < r.top.size(); i++)
        for (std::vector<int64_t> *line : {&r.top, &r.left}) {
            int v = flat;
            if (fill == Fill::Uniform)
                v = rng.range(0, max);
            else if (fill == Fill::Extremes)
                v = rng.range(0, 1) * max;
            (*line)[i] = v;
        }
    // The loop gave the two corner copies independent values. They must be equal before the model
    // reads them.
    r.left[0] = r.top[0];
}

// Runs one case for each fill in both row orders: first it compares the block with the model, then
// it changes the samples the model did not read and expects the same block. A failed assertion
// only leaves this function, so callers check HasFatalFailure().
template <typename Pixel>
void run_case(const Case &c, check_dsp::Rng &rng)
{
    const KRHEVCPredFuncs t = table_for<Pixel>(c.depth);
    const int n = c.size;
    for (Fill fill : {Fill::Uniform, Fill::Extremes, Fill::Flat})
        for (bool bottom_up : {false, true}) {
            SCOPED_TRACE(testing::Message() << "fill " << int(fill)
                                            << (bottom_up ? ", negative stride" : ""));
            Refs r(n);
            fill_refs(r, rng, fill, c.depth);
            const Lines<Pixel> lines(r);
            check_dsp::Plane<Pixel> plane(n, n);
            // Random content beforehand means that a sample the predictor fails to write will
            // hardly match the model.
            plane.fill_random(rng, c.depth);
            predict(t, c.mode, c.c_idx, plane, lines.t(), lines.l(), bottom_up);
            // This call also sets the read flags in r, so it has to come before the changed lines
            // are built below.
            const std::vector<int64_t> want = model(r, c.mode, c.c_idx, c.depth);

            for (int y = 0; y < n; y++)
                for (int x = 0; x < n; x++) {
                    // In the bottom-up run, row y of the block is row n - 1 - y of the plane.
                    const int64_t got = plane.at(x, bottom_up ? n - 1 - y : y);
                    ASSERT_EQ(got, want[size_t(y) * n + x]) << "at x=" << x << " y=" << y;
                }
            ASSERT_TRUE(plane.guards_intact());
            // The lines are read-only.
            ASSERT_TRUE(lines.top == Lines<Pixel>(r).top && lines.left == Lines<Pixel>(r).left);

            // Samples the equations do not read have no influence: new
            // values in all of them leave the block as it was.
            Refs other = r;
            const int max = (1 << c.depth) - 1;
            for (size_t i = 1; i < r.top.size(); i++) {
                // max is odd, so max - v never equals v and every unread sample really changes
                // while staying within the depth.
                if (!r.top_read[i])
                    other.top[i] = max - r.top[i];
                if (!r.left_read[i])
                    other.left[i] = max - r.left[i];
            }
            // The corner is handled outside the loop so that both copies get the same new value.
            if (!r.top_read[0])
                other.top[0] = other.left[0] = max - r.top[0];
            const Lines<Pixel> other_lines(other);
            check_dsp::Plane<Pixel> again(n, n);
            predict(t, c.mode, c.c_idx, again, other_lines.t(), other_lines.l(), bottom_up);
            ASSERT_TRUE(check_dsp::same(plane, again)) << "a sample outside the equations counts";
        }
}

struct Key {
    Kind kind;
    int size;
};

// Builds suffixes such as angular_32. googletest accepts only letters, digits and underscores in
// them, and they must be unique within the suite.
std::string key_name(const testing::TestParamInfo<Key> &info)
{
    const char *kind = info.param.kind == Kind::Planar ? "planar"
                       : info.param.kind == Kind::DC   ? "dc"
                                                       : "angular";
    return std::string(kind) + "_" + std::to_string(info.param.size);
}

// googletest finds this overload by argument lookup and uses it to print a Key in its messages
// instead of raw bytes.
void PrintTo(const Key &k, std::ostream *os)
{
    *os << int(k.kind) << "/" << k.size;
}

std::vector<Key> keys()
{
    std::vector<Key> k;
    for (Kind kind : {Kind::Planar, Kind::DC, Kind::Angular})
        for (int size : kSizes)
            k.push_back({kind, size});
    return k;
}

// One test per (predictor, size) runs its cases of every mode, depth and
// component.
class HEVCPredModel : public testing::TestWithParam<Key> {};

// Each instance walks the full case list and keeps the cases of its own key: 12 for a planar or DC
// key and 33 * 12 = 396 for an angular one.
TEST_P(HEVCPredModel, EqualsTheStandard)
{
    check_dsp::Rng rng;
    for (const Case &c : all_cases()) {
        if (c.kind != GetParam().kind || c.size != GetParam().size)
            continue;
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << ", " << c.size << "x" << c.size
                                        << ", depth " << c.depth << ", component " << c.c_idx);
        // The helper passes a zero of the sample type that fits the depth, and decltype turns that
        // value back into the template argument.
        check_dsp::with_pixel_type(c.depth, [&](auto zero) { run_case<decltype(zero)>(c, rng); });
        // An ASSERT inside run_case() returns only from there. Without this check the loop would
        // go on and report the remaining cases as well.
        if (HasFatalFailure())
            return;
    }
}

INSTANTIATE_TEST_SUITE_P(Members, HEVCPredModel, testing::ValuesIn(keys()), key_name);

// ---------------------------------------------------------------------- DC

TEST(HEVCPredDC, LumaEdgeFilterOnDarkTopBrightLeft)
{
    const KRHEVCPredFuncs t = table_for<uint8_t>(8);
    Lines<uint8_t> lines(4);
    for (int i = 0; i < 9; i++) {
        lines.top[i] = 0;
        lines.left[i] = 255;
    }
    // The loop left the two corner copies at 0 and 255. This makes them agree, though the DC
    // equations do not read the corner.
    lines.corner(0);
    check_dsp::Plane<uint8_t> plane(4, 4);
    predict(t, 1, 0, plane, lines.t(), lines.l());
    // dc = (4 * 255 + 4) >> 3 = 128.
    EXPECT_EQ(plane.at(0, 0), 128);  // (255 + 2 * 128 + 0 + 2) >> 2
    for (int i = 1; i < 4; i++) {
        EXPECT_EQ(plane.at(i, 0), 96) << i;   // (0 + 3 * 128 + 2) >> 2
        EXPECT_EQ(plane.at(0, i), 160) << i;  // (255 + 3 * 128 + 2) >> 2
        for (int j = 1; j < 4; j++)
            EXPECT_EQ(plane.at(i, j), 128);
    }
}

TEST(HEVCPredDC, Rounding)
{
    const KRHEVCPredFuncs t = table_for<uint8_t>(8);
    // The two sums lie on either side of the rounding point: (4 + 4) >> 3 is 1 and (3 + 4) >> 3 is
    // 0.
    for (int sum : {4, 3}) {
        Lines<uint8_t> lines(4);
        lines.top[1] = uint8_t(sum - 1);  // top[0]
        // left[3] is the last left sample that DC sums for N = 4, so a predictor that stops early
        // would miss it and give 0 for the sum of 4.
        lines.left[4] = 1;               // left[3]
        check_dsp::Plane<uint8_t> plane(4, 4);
        predict(t, 1, 1, plane, lines.t(), lines.l());
        EXPECT_EQ(plane.at(2, 2), (sum + 4) >> 3) << "sum " << sum;
    }
}

// Chroma at every size and 32x32 luma: no edge filter.
TEST(HEVCPredDC, ChromaAndLargeLumaAreFlat)
{
    check_dsp::Rng rng;
    for (int depth : kDepths)
        check_dsp::with_pixel_type(depth, [&](auto zero) {
            using Pixel = decltype(zero);
            const KRHEVCPredFuncs t = table_for<Pixel>(depth);
            for (int n : kSizes)
                for (int c_idx : {0, 1, 2}) {
                    if (c_idx == 0 && n < 32)
                        continue;
                    Lines<Pixel> lines(n);
                    // The lines are filled separately, corner included, so the two corner copies
                    // may differ. That does no harm, because DC does not read them.
                    rng.fill(lines.top.data(), lines.top.size(), depth);
                    rng.fill(lines.left.data(), lines.left.size(), depth);
                    int64_t sum = n;
                    for (int i = 0; i < n; i++)
                        sum += lines.t()[i] + lines.l()[i];
                    check_dsp::Plane<Pixel> plane(n, n);
                    predict(t, 1, c_idx, plane, lines.t(), lines.l());
                    // The whole block is compared, first row and column included, since that is
                    // where an edge filter would show.
                    for (int y = 0; y < n; y++)
                        for (int x = 0; x < n; x++)
                            ASSERT_EQ(plane.at(x, y), sum >> (log2_of(n) + 1))
                                << depth << " bits, " << n << "x" << n << ", component " << c_idx;
                }
        });
}

// ------------------------------------------------------------------ planar

TEST(HEVCPredPlanar, BelowLeftAloneGivesRowRamp)
{
    const KRHEVCPredFuncs t = table_for<uint8_t>(8);
    Lines<uint8_t> lines(4);
    // This sample has weight y + 1 in the planar sum and all the others are 0, so every row is
    // constant: (64 * (y + 1) + 4) >> 3 gives 8, 16, 24 and 32.
    lines.left[5] = 64;  // left[4]
    check_dsp::Plane<uint8_t> plane(4, 4);
    predict(t, 0, 0, plane, lines.t(), lines.l());
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++)
            EXPECT_EQ(plane.at(x, y), 8 * (y + 1)) << x << "," << y;
}

TEST(HEVCPredPlanar, TwelveBitMaximumStays)
{
    const KRHEVCPredFuncs t = table_for<uint16_t>(12);
    Lines<uint16_t> lines(32);
    // The sum before the shift is 64 * 4095 + 32 = 262112, which needs more than 16 bits; shifted
    // by 6 it gives 4095 again. Intermediates of 16 bits would wrap here.
    std::fill(lines.top.begin(), lines.top.end(), 4095);
    std::fill(lines.left.begin(), lines.left.end(), 4095);
    check_dsp::Plane<uint16_t> plane(32, 32);
    predict(t, 0, 0, plane, lines.t(), lines.l());
    for (int y = 0; y < 32; y++)
        for (int x = 0; x < 32; x++)
            ASSERT_EQ(plane.at(x, y), 4095) << x << "," << y;
}

TEST(HEVCPredPlanar, BottomRightIsMeanOfTheFarCorners)
{
    check_dsp::Rng rng;
    const KRHEVCPredFuncs t = table_for<uint8_t>(8);
    for (int round = 0; round < 32; round++) {
        Lines<uint8_t> lines(4);
        rng.fill(lines.top.data(), lines.top.size());
        rng.fill(lines.left.data(), lines.left.size());
        check_dsp::Plane<uint8_t> plane(4, 4);
        predict(t, 0, 0, plane, lines.t(), lines.l());
        // At x = y = 3 the weights of the near samples are 0 and those of top[4] and left[4] are
        // 4, so (4a + 4b + 4) >> 3 reduces to (a + b + 1) >> 1.
        ASSERT_EQ(plane.at(3, 3), (lines.t()[4] + lines.l()[4] + 1) >> 1);
    }
}

// Planar and DC hold no depth constant: depths 10 and 12 reproduce depth 9.
TEST(HEVCPredPlanar, DeeperDepthsMatchNineBits)
{
    check_dsp::Rng rng;
    const KRHEVCPredFuncs t9 = table_for<uint16_t>(9);
    for (int depth : {10, 12}) {
        const KRHEVCPredFuncs t = table_for<uint16_t>(depth);
        for (int n : kSizes)
            for (int mode : {0, 1})
                for (int c_idx : {0, 1}) {
                    Lines<uint16_t> lines(n);
                    // The samples are limited to 9 bits so that the same lines are valid input at
                    // every depth compared.
                    rng.fill(lines.top.data(), lines.top.size(), 9);
                    rng.fill(lines.left.data(), lines.left.size(), 9);
                    lines.corner(lines.top[0]);
                    check_dsp::Plane<uint16_t> want(n, n), got(n, n);
                    predict(t9, mode, c_idx, want, lines.t(), lines.l());
                    predict(t, mode, c_idx, got, lines.t(), lines.l());
                    ASSERT_TRUE(check_dsp::same(want, got))
                        << "depth " << depth << ", mode " << mode << ", " << n << "x" << n;
                }
    }
}

// ----------------------------------------------------------------- angular

// Runs f(table, lines, n, depth) with random lines for every depth and size.
template <typename F>
void for_each_block(check_dsp::Rng &rng, F &&f)
{
    for (int depth : kDepths)
        check_dsp::with_pixel_type(depth, [&](auto zero) {
            using Pixel = decltype(zero);
            const KRHEVCPredFuncs t = table_for<Pixel>(depth);
            for (int n : kSizes) {
                SCOPED_TRACE(testing::Message() << depth << " bits, " << n << "x" << n);
                Lines<Pixel> lines(n);
                rng.fill(lines.top.data(), lines.top.size(), depth);
                rng.fill(lines.left.data(), lines.left.size(), depth);
                // Angular modes read the corner, and which copy a member takes it from is its own
                // choice, so both must hold the same value.
                lines.corner(lines.top[0]);
                // f has to be a generic lambda, as it is called with lines of both sample types.
                // An ASSERT in it returns only from f, so the remaining blocks still run.
                f(t, lines, n, depth);
            }
        });
}

TEST(HEVCPredAngular, DiagonalsCopyTheLines)
{
    check_dsp::Rng rng;
    for_each_block(rng, [&](const KRHEVCPredFuncs &t, const auto &lines, int n, int) {
        using Pixel = std::remove_cv_t<std::remove_pointer_t<decltype(lines.t())>>;
        for (int c_idx : {0, 1}) {
            check_dsp::Plane<Pixel> m34(n, n), m2(n, n), m18(n, n);
            predict(t, 34, c_idx, m34, lines.t(), lines.l());
            predict(t, 2, c_idx, m2, lines.t(), lines.l());
            predict(t, 18, c_idx, m18, lines.t(), lines.l());
            for (int y = 0; y < n; y++)
                for (int x = 0; x < n; x++) {
                    // Angle 32 moves one whole sample per row, so fact is 0 and no interpolation
                    // takes place. At the last sample the index is 2N - 1, the end of the line.
                    ASSERT_EQ(m34.at(x, y), lines.t()[x + y + 1]) << "mode 34 at " << x << "," << y;
                    ASSERT_EQ(m2.at(x, y), lines.l()[x + y + 1]) << "mode 2 at " << x << "," << y;
                    // Mode 18 runs along the main diagonal: above it the samples come from the top
                    // line, below it from the left line through the projection, and on it from the
                    // corner.
                    const Pixel want = x > y   ? lines.t()[x - y - 1]
                                       : x < y ? lines.l()[y - x - 1]
                                               : lines.t()[-1];
                    ASSERT_EQ(m18.at(x, y), want) << "mode 18 at " << x << "," << y;
                }
        }
    });
}

TEST(HEVCPredAngular, VerticalLumaEdgeFilter)
{
    const KRHEVCPredFuncs t = table_for<uint8_t>(8);
    Lines<uint8_t> lines(4);
    // Only the first N samples of each line are set; the zeros after them must not matter to mode
    // 26.
    for (int i = 0; i < 4; i++) {
        lines.top[i + 1] = 100;
        lines.left[i + 1] = 49;
    }
    lines.corner(50);
    check_dsp::Plane<uint8_t> plane(4, 4);
    predict(t, 26, 0, plane, lines.t(), lines.l());
    for (int y = 0; y < 4; y++) {
        // The shift takes -1 to -1. A division by 2 would round towards zero and give 100, so this
        // value pins the rounding of negative gradients.
        EXPECT_EQ(plane.at(0, y), 99) << y;  // 100 + ((49 - 50) >> 1)
        for (int x = 1; x < 4; x++)
            EXPECT_EQ(plane.at(x, y), 100);
    }
    // Chroma: no filter, every row a copy of the top line.
    predict(t, 26, 1, plane, lines.t(), lines.l());
    for (int y = 0; y < 4; y++)
        EXPECT_EQ(plane.at(0, y), 100) << y;
}

// The gradient of modes 10 and 26 clips to the depth, both ways: a
// member of another depth would give the unclipped value or the wrong
// bound.
TEST(HEVCPredAngular, EdgeFilterClipsToTheDepth)
{
    for (int depth : kDepths)
        check_dsp::with_pixel_type(depth, [&](auto zero) {
            using Pixel = decltype(zero);
            const int max = (1 << depth) - 1;
            const KRHEVCPredFuncs t = table_for<Pixel>(depth);
            // 32 is left out because the filter does not apply there.
            for (int n : {4, 8, 16})
                for (int mode : {10, 26})
                    for (bool bright : {true, false}) {
                        SCOPED_TRACE(testing::Message() << depth << " bits, " << n << "x" << n
                                                        << ", mode " << mode);
                        // Main line at v, side line at v, corner at max - v.
                        const Pixel v = Pixel(bright ? max : 0);
                        Lines<Pixel> lines(n);
                        std::fill(lines.top.begin(), lines.top.end(), v);
                        std::fill(lines.left.begin(), lines.left.end(), v);
                        // Must follow the two fills, which also write the corner slots.
                        lines.corner(Pixel(max - v));
                        check_dsp::Plane<Pixel> plane(n, n);
                        predict(t, mode, 0, plane, lines.t(), lines.l());
                        for (int i = 0; i < n; i++)
                            ASSERT_EQ(mode == 26 ? plane.at(0, i) : plane.at(i, 0), v) << i;
                    }
        });
}

TEST(HEVCPredAngular, PureDirectionsAt32AreCopies)
{
    check_dsp::Rng rng;
    for_each_block(rng, [&](const KRHEVCPredFuncs &t, const auto &lines, int n, int) {
        using Pixel = std::remove_cv_t<std::remove_pointer_t<decltype(lines.t())>>;
        // For smaller luma blocks modes 10 and 26 change an edge, so they are plain copies only at
        // this size.
        if (n != 32)
            return;
        check_dsp::Plane<Pixel> m26(n, n), m10(n, n);
        predict(t, 26, 0, m26, lines.t(), lines.l());
        predict(t, 10, 0, m10, lines.t(), lines.l());
        for (int y = 0; y < n; y++)
            for (int x = 0; x < n; x++) {
                ASSERT_EQ(m26.at(x, y), lines.t()[x]) << x << "," << y;
                ASSERT_EQ(m10.at(x, y), lines.l()[y]) << x << "," << y;
            }
    });
}

// Modes 11 and 25 (angle -2) reach one sample past the corner only at
// 32x32, where the projection takes side[15] (and side[31], which no
// sample then uses); below 32 the side line beyond the corner is unused.
TEST(HEVCPredAngular, ShallowNegativeModesProjectOnlyAt32)
{
    check_dsp::Rng rng;
    for_each_block(rng, [&](const KRHEVCPredFuncs &t, const auto &lines, int n, int depth) {
        using Pixel = std::remove_cv_t<std::remove_pointer_t<decltype(lines.t())>>;
        for (int mode : {11, 25}) {
            SCOPED_TRACE(testing::Message() << "mode " << mode);
            // The side line is the one the mode does not mainly predict from: left for mode 25,
            // top for mode 11.
            const bool vertical = mode == 25;
            check_dsp::Plane<Pixel> want(n, n);
            predict(t, mode, 1, want, lines.t(), lines.l());
            if (n == 32) {  // the last row starts at ref[-1], projected from side[15]
                ASSERT_EQ(vertical ? want.at(0, 31) : want.at(31, 0),
                          vertical ? lines.l()[15] : lines.t()[15]);
            }
            // Every side sample but side[15] at 32 may change freely.
            auto changed = lines;
            std::vector<Pixel> &side = vertical ? changed.left : changed.top;
            // The index k + 1 skips the corner, which both modes do read and which must therefore
            // keep its value.
            for (int k = 0; k < 2 * n; k++)
                if (!(n == 32 && k == 15))
                    side[k + 1] = Pixel(((1 << depth) - 1) - side[k + 1]);
            check_dsp::Plane<Pixel> got(n, n);
            predict(t, mode, 1, got, changed.t(), changed.l());
            ASSERT_TRUE(check_dsp::same(want, got));
            if (n == 32) {
                // side[16] is sample 15, as index 0 is the corner. Flipping the lowest bit keeps
                // it within the depth, and the last line of the block copies this sample without
                // interpolation, so even one step must show.
                side[16] = Pixel(side[16] ^ 1);  // side[15] does count
                predict(t, mode, 1, got, changed.t(), changed.l());
                ASSERT_FALSE(check_dsp::same(want, got));
            }
        }
    });
}

// Mode m with the lines (top, left) is the transpose of mode 36 - m with
// (left, top), edge filters included.
TEST(HEVCPredAngular, OppositeModesAreTransposes)
{
    check_dsp::Rng rng;
    for_each_block(rng, [&](const KRHEVCPredFuncs &t, const auto &lines, int n, int) {
        using Pixel = std::remove_cv_t<std::remove_pointer_t<decltype(lines.t())>>;
        // All components are tried because luma below 32x32 adds the edge filter: column 0 for
        // mode 26 has to mirror row 0 for mode 10. Mode 18 is its own partner.
        for (int c_idx = 0; c_idx < 3; c_idx++)
            for (int mode = 2; mode <= 34; mode++) {
                check_dsp::Plane<Pixel> a(n, n), b(n, n);
                predict(t, mode, c_idx, a, lines.t(), lines.l());
                predict(t, 36 - mode, c_idx, b, lines.l(), lines.t());
                for (int y = 0; y < n; y++)
                    for (int x = 0; x < n; x++)
                        ASSERT_EQ(a.at(x, y), b.at(y, x))
                            << "mode " << mode << ", component " << c_idx << " at " << x << ","
                            << y;
            }
    });
}

// ------------------------------------------------------------------ set-up

bool same_members(const KRHEVCPredFuncs &a, const KRHEVCPredFuncs &b)
{
    // Compares the function pointers themselves, so equal means the very same functions and not
    // just the same results.
    for (int i = 0; i < 4; i++)
        if (a.intra_block[i] != b.intra_block[i] || a.planar[i] != b.planar[i] ||
            a.angular[i] != b.angular[i])
            return false;
    return a.dc == b.dc;
}

TEST(HEVCPredSetup, DepthSelectsItsMembers)
{
    KRHEVCPredFuncs t[4];
    for (int i = 0; i < 4; i++) {
        // Whatever was there before is overwritten.
        std::memset(&t[i], 0x5a, sizeof(t[i]));
        // A member that the call left unset would hold the same fill bytes in every table and fail
        // the inequality checks further down.
        kr_hevc_pred_init(&t[i], kDepths[i]);
        for (int s = 0; s < 4; s++)
            EXPECT_TRUE(t[i].planar[s] && t[i].angular[s] && t[i].intra_block[s]);
        EXPECT_TRUE(t[i].dc);
    }
    // 9, 10 and 12 share the planar, DC and 32x32 angular bodies of 16-bit
    // samples; the smaller angular members clip to their own depth.
    for (int i = 1; i < 4; i++) {
        // Index 0 is the 8-bit table, from which every other depth must differ, and index 1 is the
        // 9-bit table whose planar and DC members the deeper ones share.
        for (int s = 0; s < 4; s++) {
            EXPECT_NE(t[i].planar[s], t[0].planar[s]);
            EXPECT_EQ(t[i].planar[s], t[1].planar[s]);
            EXPECT_NE(t[i].angular[s], t[0].angular[s]);
        }
        EXPECT_NE(t[i].dc, t[0].dc);
        EXPECT_EQ(t[i].dc, t[1].dc);
        // At 32x32 no edge filter runs, so nothing clips and the member does not depend on the
        // depth.
        EXPECT_EQ(t[i].angular[3], t[1].angular[3]);
        for (int j = 0; j < i; j++) {
            for (int s = 0; s < 3; s++)
                EXPECT_NE(t[i].angular[s], t[j].angular[s]) << kDepths[i] << " " << kDepths[j];
            // The drivers' fill value and strong-smoothing limit follow the depth.
            for (int s = 0; s < 4; s++)
                EXPECT_NE(t[i].intra_block[s], t[j].intra_block[s]) << kDepths[i] << " " << kDepths[j];
        }
    }
    // A depth without members of its own gets the 8-bit table, whether it is too small, too large
    // or between supported values.
    for (int depth : {11, 0, 16, 7, -1}) {
        KRHEVCPredFuncs other;
        // The fill differs from the one used for t[], so equality with t[0] can only come from
        // kr_hevc_pred_init() having written every member.
        std::memset(&other, 0xa5, sizeof(other));
        kr_hevc_pred_init(&other, depth);
        EXPECT_TRUE(same_members(other, t[0])) << "depth " << depth;
    }
}

// Index log2(N) - 2 (and log2 size N for DC) writes exactly an N x N block.
TEST(HEVCPredSetup, SizeIndexMatchesTheBlock)
{
    const KRHEVCPredFuncs t = table_for<uint8_t>(8);
    for (int n : kSizes)
        for (int mode : {0, 1, 18, 26}) {
            Lines<uint8_t> lines(n);
            std::fill(lines.top.begin(), lines.top.end(), 77);
            std::fill(lines.left.begin(), lines.left.end(), 77);
            check_dsp::Plane<uint8_t> plane(n, n);
            predict(t, mode, 1, plane, lines.t(), lines.l());
            for (int y = 0; y < n; y++)
                for (int x = 0; x < n; x++)
                    ASSERT_EQ(plane.at(x, y), 77) << n << "x" << n << " mode " << mode;
            ASSERT_TRUE(plane.guards_intact()) << n << "x" << n << " mode " << mode;
        }
}

// ----------------------------------------------------------- random blocks

// Random depth, size, mode, component and lines, with the block and both
// lines in allocations of exactly their size (for the address sanitizer).
TEST(HEVCPredRandom, WithinTheContract)
{
    check_dsp::Rng rng;
    for (int round = 0; round < 3000; round++) {
        const int depth = kDepths[rng.range(0, 3)], n = kSizes[rng.range(0, 3)];
        const int mode = rng.range(0, 34), c_idx = rng.range(0, 2);
        SCOPED_TRACE(testing::Message() << "round " << round << ": " << depth << " bits, " << n
                                        << "x" << n << ", mode " << mode << ", component "
                                        << c_idx);
        Refs r(n);
        // Three of the four possible draws select Uniform and the remaining one Extremes.
        fill_refs(r, rng, rng.range(0, 3) ? Fill::Uniform : Fill::Extremes, depth);
        const std::vector<int64_t> want = model(r, mode, c_idx, depth);
        check_dsp::with_pixel_type(depth, [&](auto zero) {
            using Pixel = decltype(zero);
            const KRHEVCPredFuncs t = table_for<Pixel>(depth);
            const Lines<Pixel> lines(r);
            // The stride equals n, so rows follow each other without padding and a write past the
            // last sample leaves the allocation.
            std::vector<Pixel> block(size_t(n) * n);
            // The dispatch of predict() is repeated here because that helper works on a guarded
            // Plane, whose margins would hide a small overrun from the sanitizer.
            if (mode == 0)
                t.planar[log2_of(n) - 2](block.data(), lines.t(), lines.l(), n);
            else if (mode == 1)
                t.dc(block.data(), lines.t(), lines.l(), n, log2_of(n), c_idx);
            else
                t.angular[log2_of(n) - 2](block.data(), lines.t(), lines.l(), n, c_idx, mode);
            for (size_t i = 0; i < block.size(); i++)
                ASSERT_EQ(block[i], want[i]) << "sample " << i;
        });
        // The ASSERT above leaves only the lambda, so the round loop has to be stopped here.
        if (HasFatalFailure())
            return;
    }
}

} // namespace
