// HEVC motion compensation through the DSP table: every array, cell, width
// 1..64 and depth against a per-sample 64-bit model of the standard's
// fractional sample interpolation and weighted sample prediction, on
// seeded random input (KORVID_CHECK_SEED replays a run); hand-computed
// values; and the table's conventions. Sources are sized exactly to the
// window a member may read and outputs carry guard bytes, so the model runs
// double as the kernels' bounds check under the sanitizers.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "libnxcodec/hevc/hevcdsp.h"
#include "tests/libnxcodec/hevc/hevcdsp_helpers.h"

namespace {

using check_dsp::Rng;

// The first-pass shift depth - 8 runs from 0 to 4 over these depths, and the copy shift 14 - depth
// from 6 down to 2.
constexpr int kDepths[] = {8, 9, 10, 12};

// Put stores 16-bit intermediates, the other kinds store finished samples. Bi and BiW also combine
// the filtered source with a block of such intermediates, and the W kinds take weights and
// offsets.
enum class Kind { Put, Uni, UniW, Bi, BiW };

// One motion-compensation array: luma (qpel) or chroma (epel) and its kind.
struct McArray {
    // Selects the tap table, the filter length and the size of the source window, as well as the
    // member array of the table.
    bool chroma;
    Kind kind;
    const char *name;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the array's name for a
// parameter instead of its raw bytes.
void PrintTo(const McArray &a, std::ostream *os)
{
    *os << a.name;
}

// The named constants below index into this list by position, so reordering or inserting entries
// changes what they refer to.
constexpr McArray kArrays[] = {
    {false, Kind::Put, "qpel_put"},   {false, Kind::Uni, "qpel_uni"},
    {false, Kind::UniW, "qpel_uni_w"}, {false, Kind::Bi, "qpel_bi"},
    {false, Kind::BiW, "qpel_bi_w"},  {true, Kind::Put, "epel_put"},
    {true, Kind::Uni, "epel_uni"},    {true, Kind::UniW, "epel_uni_w"},
    {true, Kind::Bi, "epel_bi"},      {true, Kind::BiW, "epel_bi_w"},
};

constexpr McArray kQpelPut = kArrays[0], kQpelUni = kArrays[1], kQpelUniW = kArrays[2],
                  kQpelBi = kArrays[3], kQpelBiW = kArrays[4], kEpelPut = kArrays[5],
                  kEpelUni = kArrays[6], kEpelUniW = kArrays[7], kEpelBi = kArrays[8],
                  kEpelBiW = kArrays[9];

// Uni kinds use weight1 and offset1 (the block read from src); bi kinds
// give weight0 and offset0 to src2.
struct Weights {
    // The defaults are a unit weight at denominator 0 with no offsets, which makes the weighted
    // kinds agree with the plain ones. Brace initialisers follow this order: Weights{1, 1, 3, 0,
    // -2} is denom 1, w0 1, w1 3, o0 0, o1 -2.
    int denom = 0, w0 = 1, w1 = 1, o0 = 0, o1 = 0;
};

// Maps a block width to the first index of the member arrays: 2 gives 0, 16 gives 5, 64 gives 9. A
// width that is not listed falls back to class 0, so it shares its index with width 2; the members
// get the real width as an argument.
int width_class(int w)
{
    static constexpr int kWidths[] = {2, 4, 6, 8, 12, 16, 24, 32, 48, 64};
    for (int i = 0; i < 10; i++)
        if (kWidths[i] == w)
            return i;
    return 0;
}

// One call through cell [cls][cy][cx] of array a; dst is the intermediate
// block for the put kind.
void mc_call(const KRHEVCDSPFuncs &t, McArray a, int cls, int cy, int cx, uint8_t *dst,
             ptrdiff_t dst_stride, const uint8_t *src, ptrdiff_t src_stride, const int16_t *src2,
             int h, intptr_t mx, intptr_t my, int w, const Weights &k)
{
    // The kinds have different signatures, hence one branch for each. Put has no destination
    // stride, so dst_stride is dropped there, and src2 and the weights are passed on just to the
    // kinds that use them. That is why callers may give a null src2 for put and uni.
    switch (a.kind) {
    case Kind::Put:
        (a.chroma ? t.epel_put : t.qpel_put)[cls][cy][cx](reinterpret_cast<int16_t *>(dst), src,
                                                          src_stride, h, mx, my, w);
        break;
    case Kind::Uni:
        (a.chroma ? t.epel_uni : t.qpel_uni)[cls][cy][cx](dst, dst_stride, src, src_stride, h, mx,
                                                          my, w);
        break;
    case Kind::UniW:
        (a.chroma ? t.epel_uni_w : t.qpel_uni_w)[cls][cy][cx](
            dst, dst_stride, src, src_stride, h, k.denom, k.w1, k.o1, mx, my, w);
        break;
    case Kind::Bi:
        (a.chroma ? t.epel_bi : t.qpel_bi)[cls][cy][cx](dst, dst_stride, src, src_stride, src2,
                                                        h, mx, my, w);
        break;
    case Kind::BiW:
        (a.chroma ? t.epel_bi_w : t.qpel_bi_w)[cls][cy][cx](dst, dst_stride, src, src_stride,
                                                            src2, h, k.denom, k.w0, k.w1, k.o0,
                                                            k.o1, mx, my, w);
        break;
    }
}

// ----------------------------------------------------------------- model

// The standard's luma (quarter-sample) and chroma (eighth-sample) filters.
constexpr int kLumaTaps[4][8] = {{0, 0, 0, 0, 0, 0, 0, 0},
                                 {-1, 4, -10, 58, 17, -5, 1, 0},
                                 {-1, 4, -11, 40, 40, -11, 4, -1},
                                 {0, 1, -5, 17, 58, -10, 4, -1}};
// Each row from fraction 1 on sums to 64, so filtering a flat area scales it by 64 whatever the
// fraction. Row 0 is zero because the model copies instead of filtering in a direction without a
// fraction.
constexpr int kChromaTaps[8][4] = {{0, 0, 0, 0},     {-2, 58, 10, -2}, {-4, 54, 16, -2},
                                   {-6, 46, 28, -4}, {-4, 36, 36, -4}, {-4, 28, 46, -6},
                                   {-2, 16, 54, -4}, {-2, 10, 58, -2}};

int taps_of(bool chroma)
{
    return chroma ? 4 : 8;
}
// Samples the filter reads before the current one. Together with taps_of this gives the window: x
// - 3 to x + 4 for luma, x - 1 to x + 2 for chroma.
int before_of(bool chroma)
{
    return chroma ? 1 : 3;
}
int tap(bool chroma, int frac, int i)
{
    return chroma ? kChromaTaps[frac][i] : kLumaTaps[frac][i];
}

// The prediction sample at 14-bit precision of the block sample (x, y), in
// 64 bits with nothing narrowed: shift1 = depth - 8 after a first filter,
// 6 after the second, 14 - depth for a full sample.
int64_t model_pred(const SamplePlane &s, bool chroma, int depth, bool hx, bool hy, int mx, int my,
                   int x, int y)
{
    const int n = taps_of(chroma), b = before_of(chroma), shift1 = depth - 8;
    // Horizontal pass over one source row. The right shift floors negative sums: luma fraction 1
    // with a lone sample of 1 at column +2 gives -5, and at 10 bits -5 >> 2 is -2, not -1.
    auto row_sum = [&](int yy) {
        int64_t sum = 0;
        for (int i = 0; i < n; i++)
            sum += tap(chroma, mx, i) * s.get(x + i - b, yy);
        return sum >> shift1;
    };
    // A full sample is scaled up to the same 14-bit range as a filtered one: 100 at 8 bits becomes
    // 100 << 6 = 6400, which is also what a filter gives on a flat 100.
    if (!hx && !hy)
        return s.get(x, y) << (14 - depth);
    if (!hy)
        return row_sum(y);
    // With no horizontal pass the vertical filter is the first one, so it runs on the source
    // samples and takes the depth-dependent shift.
    if (!hx) {
        int64_t sum = 0;
        for (int i = 0; i < n; i++)
            sum += tap(chroma, my, i) * s.get(x, y + i - b);
        return sum >> shift1;
    }
    // The second pass runs on rows that row_sum has already shifted, from b rows above to the end
    // of the window. They are at 14-bit scale by then, so just the tap gain of 64 is removed, at
    // any depth: 6400 * 64 >> 6 is 6400 again.
    int64_t sum = 0;
    for (int i = 0; i < n; i++)
        sum += tap(chroma, my, i) * row_sum(y + i - b);
    return sum >> 6;
}

// Limits a result to the sample range of the depth, 0 to 255 at 8 bits and 0 to 4095 at 12.
int64_t clip_model(int64_t v, int depth)
{
    const int64_t max = (int64_t(1) << depth) - 1;
    return v < 0 ? 0 : v > max ? max : v;
}

// What a member of the kind stores for prediction p and intermediate q. The
// put kind saturates to int16 (the standard's value is unbounded; only the
// luma hv half-sample extremes leave the range).
int64_t model_out(Kind kind, int depth, int64_t p, int64_t q, const Weights &k)
{
    // At the depths used here shift is at least 2, so log2wd - 1 in the rounding terms below
    // cannot go negative even with denom 0.
    const int64_t shift = 14 - depth, log2wd = k.denom + shift;
    // Offsets are given in 8-bit units and scaled to the depth: 100 becomes 200 at 9 bits and 1600
    // at 12 bits.
    const int64_t o0 = int64_t(k.o0) << (depth - 8), o1 = int64_t(k.o1) << (depth - 8);
    switch (kind) {
    case Kind::Put:
        return hevc_clip16_model(p);
    case Kind::Uni:
        // Rounds half up. At 8 bits 31 gives (31 + 32) >> 6 = 0 and 32 gives 1.
        return clip_model((p + (int64_t(1) << (shift - 1))) >> shift, depth);
    case Kind::UniW:
        // The offset is added after rounding and shifting. With p = -33, weight 1, denom 0 and
        // offset 10 at 8 bits, (-33 + 32) >> 6 is -1 and the result is 9.
        return clip_model(((p * k.w1 + (int64_t(1) << (log2wd - 1))) >> log2wd) + o1, depth);
    case Kind::Bi:
        // One extra bit of shift takes the mean of the two predictions: 6400 and 6464 at 8 bits
        // give (12864 + 64) >> 7 = 101.
        return clip_model((p + q + (int64_t(1) << shift)) >> (shift + 1), depth);
    case Kind::BiW:
        // Here the offsets enter before the shift, so an odd sum of scaled offsets still counts
        // towards the rounding. At 10 bits with p = q = 4800, unit weights, denom 0 and offsets 5
        // and 6, the offset term is (20 + 24 + 1) << 4 = 720, and (9600 + 720) >> 5 = 322.
        return clip_model((q * k.w0 + p * k.w1 + ((o0 + o1 + 1) << log2wd)) >> (log2wd + 1),
                          depth);
    }
    return 0;
}

// ------------------------------------------------------------ model runs

// One block: the exact source window of the cell, an exact-size src2 and a
// guarded destination; the member's output against the model.
struct Block {
    McArray a;
    // cy and cx select the cell: nonzero means a vertical or horizontal filter is applied, and
    // they decide how far the source window reaches past the w by h block.
    int depth, cy, cx, w, h;
    intptr_t mx, my;
    Weights k;
    Fill fill;
};

// Builds the buffers, calls the member once and compares each sample of the block with the model.
// It returns at the first mismatch, so that the caller can add the block's parameters to the
// message.
testing::AssertionResult run_block(const KRHEVCDSPFuncs &t, const Block &bl, Rng &rng)
{
    const bool chroma = bl.a.chroma;
    const int b = before_of(chroma), after = taps_of(chroma) - b - 1;
    // The window grows just in the directions the cell filters. A horizontal luma member gets 3
    // columns before and 4 after but no extra rows, so a read above or below the block falls
    // outside the source.
    const int bx = bl.cx ? b : 0, ax = bl.cx ? after : 0, by = bl.cy ? b : 0,
              ay = bl.cy ? after : 0;
    // The coordinates are the first column and row and the ends past the last ones, so (0, 0)
    // stays the top left sample of the block.
    SamplePlane src(bl.depth, -bx, -by, bl.w + ax, bl.h + ay, false);
    // The plane is filled from its own generator, seeded by one draw from rng, so the run's seed
    // determines the source as well.
    std::mt19937 mt(rng.u32());
    src.fill(mt, bl.fill);
    // The last row holds bl.w entries and no padding: a 4x3 block gets two full pitches plus 4.
    // Reading src2 past the width in the last row therefore leaves the vector.
    std::vector<int16_t> src2(size_t(bl.h - 1) * KR_HEVC_MC_PITCH + bl.w);
    for (int16_t &q : src2)
        q = int16_t(rng.range(-10000, 24000));

    const int bps = hevc_bps(bl.depth);
    const bool put = bl.a.kind == Kind::Put;
    // Put takes no destination stride, so its rows have to lie exactly KR_HEVC_MC_PITCH 16-bit
    // entries apart. The other kinds get rows just as wide as the block.
    check_dsp::Plane<uint8_t> dst(put ? 2 * KR_HEVC_MC_PITCH : bl.w * bps, bl.h,
                                  put ? 2 * KR_HEVC_MC_PITCH : 0);
    dst.fill_random(rng);
    // Copy of the random destination taken before the call; the check of the row tails below
    // compares against it.
    std::vector<uint8_t> before(size_t(dst.stride()) * bl.h);
    std::memcpy(before.data(), dst.bytes(), before.size());

    mc_call(t, bl.a, width_class(bl.w), bl.cy, bl.cx, dst.bytes(), dst.stride(), src.origin(),
            src.stride(), src2.data(), bl.h, bl.mx, bl.my, bl.w, bl.k);

    for (int y = 0; y < bl.h; y++) {
        const uint8_t *row = dst.row(y);
        for (int x = 0; x < bl.w; x++) {
            // p is the block the member reads from src and q the intermediate from src2. Kinds
            // that take no src2 leave q unused in model_out.
            const int64_t p = model_pred(src, chroma, bl.depth, bl.cx, bl.cy, int(bl.mx),
                                         int(bl.my), x, y);
            const int64_t q = src2[size_t(y) * KR_HEVC_MC_PITCH + x];
            const int64_t want = model_out(bl.a.kind, bl.depth, p, q, bl.k);
            int64_t got;
            if (put) {
                int16_t v;
                // Copied out by memcpy because the destination is a byte buffer, and the value has
                // to stay signed.
                std::memcpy(&v, row + 2 * x, 2);
                got = v;
            } else {
                got = hevc_load(row + x * bps, bps);
            }
            if (got != want)
                return testing::AssertionFailure()
                       << "x=" << x << " y=" << y << ": model " << want << ", member " << got;
        }
        // The guards lie outside the full pitch, so writes between the block width and the pitch
        // have to be caught here. The pitch must not be below the width, or the size computed here
        // would wrap around; at equality nothing is compared.
        if (put && std::memcmp(row + 2 * bl.w, before.data() + size_t(y) * dst.stride() + 2 * bl.w,
                               size_t(2 * (KR_HEVC_MC_PITCH - bl.w))) != 0)
            return testing::AssertionFailure() << "entries past the width of row " << y
                                               << " were written";
    }
    return dst.guards_intact();
}

// Weights as the slice header allows them, with the offsets often at the
// ends of their range.
Weights random_weights(Rng &rng)
{
    // One draw in four gives -128, one in four 127, and the rest spread over the whole range.
    auto offset = [&] {
        const int pick = rng.range(0, 3);
        return pick == 0 ? -128 : pick == 1 ? 127 : rng.range(-128, 127);
    };
    Weights k;
    k.denom = rng.range(0, 7);
    // Zero and negative weights are included. The unit weight for denom 7 is 128, which this range
    // cannot produce, so the model test sets unit weights itself.
    k.w0 = rng.range(-128, 127);
    k.w1 = rng.range(-128, 127);
    k.o0 = offset();
    k.o1 = offset();
    return k;
}

class HEVCMCModel : public testing::TestWithParam<McArray> {};

// Runs 4 depths by 4 cells by 64 widths, 1024 blocks for each array. The first failing block ends
// the test for that array.
TEST_P(HEVCMCModel, EveryCellWidthAndDepthEqualsTheModel)
{
    const McArray a = GetParam();
    // One generator serves the whole run, so an added or removed draw changes the blocks that
    // follow, even under the same seed.
    Rng rng;
    constexpr Fill kFills[] = {Fill::Uniform, Fill::Extremes, Fill::Smooth};
    const int max_frac = a.chroma ? 7 : 3;
    for (int depth : kDepths) {
        const KRHEVCDSPFuncs t = hevc_table(depth);
        for (int cell = 0; cell < 4; cell++) {
            // Bit 1 of cell is the vertical filter and bit 0 the horizontal one: 0 copies, 1 is h,
            // 2 is v and 3 is hv.
            const int cy = cell >> 1, cx = cell & 1;
            for (int w = 1; w <= 64; w++) {
                // The three zeros stand for h, mx and my, which are set below. The fill cycles
                // with the width.
                Block bl{a, depth, cy, cx, w, 0, 0, 0, random_weights(rng), kFills[w % 3]};
                // Widths that are multiples of 8 may get up to 64 rows, the others at most 12.
                // This bounds the cost of the model, which evaluates 72 tap products per sample
                // for luma hv.
                bl.h = w % 8 == 0 ? rng.range(1, 64) : rng.range(1, 12);
                // The widths walk through every pair of fractions; a
                // fraction the cell does not filter with is ignored, so it
                // takes any value.
                bl.mx = cx ? 1 + (w - 1) % max_frac : rng.range(0, max_frac);
                // my steps once mx has run through its values. For luma w = 1, 2, 3 give mx 1, 2,
                // 3 with my 1, w = 4 gives 1 and 2, and the 9 pairs are done at w = 9; the 49
                // chroma pairs need w up to 49.
                bl.my = cy ? 1 + (w - 1) / max_frac % max_frac : rng.range(0, max_frac);
                if (w % 5 == 0)  // unit weights now and then
                    bl.k.w0 = bl.k.w1 = 1 << bl.k.denom;
                ASSERT_TRUE(run_block(t, bl, rng))
                    << a.name << " [" << cy << "][" << cx << "] depth " << depth << ", " << w
                    << "x" << bl.h << ", mx " << bl.mx << " my " << bl.my << ", denom "
                    << bl.k.denom << " w " << bl.k.w0 << "/" << bl.k.w1 << " o " << bl.k.o0 << "/"
                    << bl.k.o1;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Arrays, HEVCMCModel, testing::ValuesIn(kArrays),
                         [](const testing::TestParamInfo<McArray> &i) {
                             // GoogleTest accepts letters, digits and underscores in these names
                             // and needs them unique, which the entries of kArrays must keep to.
                             return std::string(i.param.name);
                         });

// A zero or negative width or height must leave the destination as it was, for each array and cell
// and at each depth.
TEST(HEVCMC, EmptyBlocksWriteNothing)
{
    for (int depth : kDepths) {
        const KRHEVCDSPFuncs t = hevc_table(depth);
        const int bps = hevc_bps(depth);
        // Covers the full luma window of a 4x4 block, from -3 up to column and row 7, so the hv
        // cells have valid input too.
        SamplePlane src(depth, -3, -3, 8, 8, false);
        std::mt19937 mt(1);
        src.fill(mt, Fill::Uniform);
        const std::vector<int16_t> src2(64 * 4);
        for (const McArray &a : kArrays)
            for (int cell = 0; cell < 4; cell++)
                for (auto [w, h] : {std::pair{0, 4}, {4, 0}, {-1, 4}, {4, -1}, {-64, -64}}) {
                    // The plane is sized for four rows of put output, the largest layout, while
                    // the other kinds get the smaller stride of 4 * bps. The whole plane is
                    // compared afterwards, so a stray write shows wherever it lands in it.
                    check_dsp::Plane<uint8_t> dst(2 * KR_HEVC_MC_PITCH, 4);
                    dst.fill(0x33);
                    mc_call(t, a, 1, cell >> 1, cell & 1, dst.bytes(), 4 * bps, src.origin(),
                            src.stride(), src2.data(), h, 1, 1, w, Weights{});
                    for (int y = 0; y < 4; y++)
                        for (int x = 0; x < 2 * KR_HEVC_MC_PITCH; x++)
                            ASSERT_EQ(dst.at(x, y), 0x33) << a.name << " " << w << "x" << h;
                    ASSERT_TRUE(dst.guards_intact());
                }
    }
}

// ----------------------------------------------------------- hand values

// The first output sample of a 1x1 block over the source pattern (x, y) ->
// sample, read through cell [1][my != 0][mx != 0] of the array.
int64_t first_sample(int depth, McArray a, int mx, int my,
                     const std::function<int64_t(int, int)> &pattern, int16_t q = 0,
                     const Weights &k = {})
{
    // Columns and rows -3 to 4 form the luma window around (0, 0); the chroma window lies inside
    // it.
    SamplePlane src(depth, -3, -3, 5, 5, false);
    for (int y = -3; y < 5; y++)
        for (int x = -3; x < 5; x++)
            src.set(x, y, pattern(x, y));
    const KRHEVCDSPFuncs t = hevc_table(depth);
    const int16_t src2[1] = {q};
    // Two bytes hold either a 16-bit intermediate or one sample at the depths used here.
    uint8_t dst[2] = {};
    // A nonzero fraction selects the filtering cell, so mx = my = 0 tests the copy. Because of
    // this, a call with a fraction set in an unfiltered direction has to go through mc_call
    // directly.
    mc_call(t, a, 1, my != 0, mx != 0, dst, 2, src.origin(), src.stride(), src2, 1, mx, my, 1, k);
    if (a.kind == Kind::Put) {
        int16_t v;
        std::memcpy(&v, dst, 2);
        return v;
    }
    return hevc_load(dst, hevc_bps(depth));
}

// Columns -3 .. +4 of a row from a list of eight samples.
std::function<int64_t(int, int)> row8(std::vector<int64_t> v)
{
    // Column 0 is v[3]. The row number is ignored, so the rows are identical. v must hold eight
    // entries, since the index is checked just against the columns.
    return [v](int x, int) { return x >= -3 && x <= 4 ? v[size_t(x + 3)] : 0; };
}

// Columns -1 .. +2 of a row from a list of four samples.
std::function<int64_t(int, int)> row4(std::vector<int64_t> v)
{
    // Column 0 is v[1], and v must hold four entries. The columns outside them are 0.
    return [v](int x, int) { return x >= -1 && x <= 2 ? v[size_t(x + 1)] : 0; };
}

// As the taps sum to 64, a flat source gives v << (14 - depth) in any cell and at any fraction:
// 1000 at 10 bits becomes 16000.
std::function<int64_t(int, int)> flat(int64_t v)
{
    return [v](int, int) { return v; };
}

// Half-sample extremes in both directions: every sample of the 8x8
// neighbourhood is p where the signs of its horizontal and vertical taps
// agree and 0 where they differ.
std::function<int64_t(int, int)> luma_hv_extreme(int64_t p)
{
    // The positive half-sample taps sum to 88 and the negative ones to -24. Rows with a positive
    // vertical tap thus filter to 88p and the others to -24p, and the second pass gives (88 * 88 +
    // 24 * 24) * p / 64 = 130p. For p = 255 that is 33150, above the int16 maximum of 32767.
    return [p](int x, int y) {
        if (x < -3 || x > 4 || y < -3 || y > 4)
            return int64_t(0);
        const bool px = kLumaTaps[2][x + 3] > 0, py = kLumaTaps[2][y + 3] > 0;
        return px == py ? p : 0;
    };
}

// The chroma counterpart at fraction 3 in both directions.
std::function<int64_t(int, int)> chroma_hv_extreme(int64_t p)
{
    // At fraction 3 the positive taps sum to 74 and the negative ones to -10, so p = 255 gives (74
    // * 74 + 10 * 10) * 255 >> 6 = 22216, which still fits int16.
    return [p](int x, int y) {
        if (x < -1 || x > 2 || y < -1 || y > 2)
            return int64_t(0);
        const bool px = kChromaTaps[3][x + 1] > 0, py = kChromaTaps[3][y + 1] > 0;
        return px == py ? p : 0;
    };
}

// One call of first_sample and its expected result. q has no effect for kinds without src2, nor k
// for the unweighted ones.
struct ValueCase {
    const char *what;
    int depth;
    McArray a;
    int mx, my;
    std::function<int64_t(int, int)> pattern;
    int16_t q;
    Weights k;
    int64_t want;
};

TEST(HEVCMC, HandComputedValues)
{
    const Weights unit;
    // Some values traced: the half-sample overshoot puts 255 on the four negative taps, -24 * 255
    // = -6120. "uni 95 at 10 bits" first shifts 95 >> 2 = 23, then (23 + 8) >> 4 = 1. "bi -65"
    // gives (-65 + 64) >> 7 = -1, clipped to 0. The 10-bit hv extreme reaches 33247 in the second
    // pass, and (33247 - 1000 + 16) >> 5 = 1008.
    const std::vector<ValueCase> cases = {
        {"flat 100 at 8 bits", 8, kQpelPut, 2, 3, flat(100), 0, unit, 6400},
        {"flat 1000 at 10 bits", 10, kQpelPut, 1, 0, flat(1000), 0, unit, 16000},
        {"flat 1000 at 10 bits, copy", 10, kQpelPut, 0, 0, flat(1000), 0, unit, 16000},
        {"flat 100 at 8 bits, chroma hv", 8, kEpelPut, 5, 7, flat(100), 0, unit, 6400},
        {"luma 1/2 overshoot below zero", 8, kQpelPut, 2, 0, row8({255, 0, 255, 0, 0, 255, 0, 255}),
         0, unit, -6120},
        {"10-bit shift floors", 10, kQpelPut, 1, 0, row8({0, 0, 0, 0, 0, 1, 0, 0}), 0, unit, -2},
        {"copy of 4095 at 12 bits", 12, kQpelPut, 0, 0, flat(4095), 0, unit, 16380},
        // Uni rounding of a single-pass sum 4 * s[-2] + s[+3] (frac 1).
        {"uni 31", 8, kQpelUni, 1, 0, row8({0, 7, 0, 0, 0, 0, 3, 0}), 0, unit, 0},
        {"uni 32", 8, kQpelUni, 1, 0, row8({0, 8, 0, 0, 0, 0, 0, 0}), 0, unit, 1},
        {"uni 95", 8, kQpelUni, 1, 0, row8({0, 23, 0, 0, 0, 0, 3, 0}), 0, unit, 1},
        {"uni 96", 8, kQpelUni, 1, 0, row8({0, 24, 0, 0, 0, 0, 0, 0}), 0, unit, 2},
        {"uni -32", 8, kQpelUni, 1, 0, row8({32, 0, 0, 0, 0, 0, 0, 0}), 0, unit, 0},
        {"uni 95 at 10 bits", 10, kQpelUni, 1, 0, row8({0, 23, 0, 0, 0, 0, 3, 0}), 0, unit, 1},
        {"uni 96 at 12 bits", 12, kQpelUni, 1, 0, row8({0, 24, 0, 0, 0, 0, 0, 0}), 0, unit, 2},
        // Bi rounding of v + w at 8 bits, v = 0.
        {"bi 63", 8, kQpelBi, 0, 0, flat(0), 63, unit, 0},
        {"bi 64", 8, kQpelBi, 0, 0, flat(0), 64, unit, 1},
        {"bi 191", 8, kQpelBi, 0, 0, flat(0), 191, unit, 1},
        {"bi 192", 8, kQpelBi, 0, 0, flat(0), 192, unit, 2},
        {"bi -65", 8, kQpelBi, 0, 0, flat(0), -65, unit, 0},
        {"bi 192, filtered", 8, kQpelBi, 3, 0, flat(0), 192, unit, 2},
        {"copy_bi mean rounds up", 8, kQpelBi, 0, 0, flat(100), 6464, unit, 101},
        {"copy_uni_wt", 8, kQpelUniW, 0, 0, flat(5), 0, Weights{1, 1, 3, 0, -2}, 6},
        {"copy_uni_wt floors", 8, kQpelUniW, 0, 0, flat(1), 0, Weights{0, 1, -1, 0, 100}, 99},
        {"copy_bi_wt offsets", 8, kQpelBiW, 0, 0, flat(100), 6400, Weights{0, 1, 1, 1, 0}, 101},
        // The luma hv half-sample extreme: second pass 33150 (pinned by
        // weighted bi thresholds: v + 2 * -16543 + 64 >= 128 and
        // v + 3 * -11029 + 64 < 128), saturated by put, kept by the rest.
        {"hv extreme, put saturates", 8, kQpelPut, 2, 2, luma_hv_extreme(255), 0, unit, 32767},
        {"hv extreme, v >= 33150", 8, kQpelBiW, 2, 2, luma_hv_extreme(255), -16543,
         Weights{0, 2, 1, 0, 0}, 1},
        {"hv extreme, v < 33151", 8, kQpelBiW, 2, 2, luma_hv_extreme(255), -11029,
         Weights{0, 3, 1, 0, 0}, 0},
        {"hv extreme, uni", 8, kQpelUni, 2, 2, luma_hv_extreme(255), 0, unit, 255},
        {"hv extreme, bi at 8 bits", 8, kQpelBi, 2, 2, luma_hv_extreme(255), -1000, unit, 251},
        {"hv extreme, bi at 9 bits", 9, kQpelBi, 2, 2, luma_hv_extreme(511), -1000, unit, 503},
        {"hv extreme, bi at 10 bits", 10, kQpelBi, 2, 2, luma_hv_extreme(1023), -1000, unit,
         1008},
        {"hv extreme, bi at 12 bits", 12, kQpelBi, 2, 2, luma_hv_extreme(4095), -1000, unit,
         4034},
        {"hv extreme, uni at 12 bits", 12, kQpelUni, 2, 2, luma_hv_extreme(4095), 0, unit, 4095},
        // Chroma.
        {"chroma 1/8", 8, kEpelPut, 1, 0, row4({0, 255, 255, 0}), 0, unit, 17340},
        {"chroma 3/8", 8, kEpelPut, 3, 0, row4({0, 255, 255, 0}), 0, unit, 18870},
        {"chroma 3/8 reversed", 8, kEpelPut, 3, 0, row4({255, 0, 0, 255}), 0, unit, -2550},
        {"chroma 4/8 at 10 bits", 10, kEpelPut, 4, 0, row4({0, 1023, 1023, 0}), 0, unit, 18414},
        {"chroma 4/8 at 10 bits, uni", 10, kEpelUni, 4, 0, row4({0, 1023, 1023, 0}), 0, unit,
         1023},
        {"chroma hv 3/3", 8, kEpelPut, 3, 3, chroma_hv_extreme(255), 0, unit, 22216},
        {"chroma hv 3/3, uni", 8, kEpelUni, 3, 3, chroma_hv_extreme(255), 0, unit, 255},
        // 12-bit frac 3, 4095 at columns -1 and 2: S = -40950, P = -2560,
        // pinned by the bi thresholds at q = 2564 and 2563.
        {"chroma 12-bit P", 12, kEpelPut, 3, 0, row4({4095, 0, 0, 4095}), 0, unit, -2560},
        {"chroma 12-bit bi, P >= -2560", 12, kEpelBi, 3, 0, row4({4095, 0, 0, 4095}), 2564, unit,
         1},
        {"chroma 12-bit bi, P < -2559", 12, kEpelBi, 3, 0, row4({4095, 0, 0, 4095}), 2563, unit,
         0},
    };
    // EXPECT keeps going after a failure, so one run reports each wrong row by its text.
    for (const ValueCase &c : cases)
        EXPECT_EQ(first_sample(c.depth, c.a, c.mx, c.my, c.pattern, c.q, c.k), c.want) << c.what;
}

TEST(HEVCMC, WeightedValues)
{
    // Traced examples: "chroma 10 bits" has p = 1600, (1600 * 5 + 32) >> 6 = 125, plus offset 3 <<
    // 2 gives 137. "chroma weight -1" has p = 100, (-100 + 32) >> 6 = -2, plus 10 gives 8. "8-bit
    // opposite weights" has 6400 * 8 - 6400 * 4 = 25600, and (25600 + 256) >> 9 = 50.
    const std::vector<ValueCase> cases = {
        // Uni: the weighted value is rounded and shifted before the offset.
        {"F -33, offset 10", 8, kQpelUniW, 1, 0, row8({33, 0, 0, 0, 0, 0, 0, 0}), 0,
         Weights{0, 1, 1, 0, 10}, 9},
        {"weight 0 at 8 bits", 8, kQpelUniW, 2, 1, luma_hv_extreme(255), 0, Weights{3, 1, 0, 0, 100},
         100},
        {"weight 0 at 9 bits", 9, kEpelUniW, 3, 5, flat(77), 0, Weights{0, 1, 0, 0, 100}, 200},
        {"weight 0 at 10 bits", 10, kQpelUniW, 0, 0, flat(900), 0, Weights{7, 1, 0, 0, 3}, 12},
        {"weight 0 at 12 bits", 12, kEpelUniW, 1, 0, flat(7), 0, Weights{2, 1, 0, 0, 100}, 1600},
        {"weight 0, negative offset", 12, kQpelUniW, 3, 3, flat(4095), 0, Weights{2, 1, 0, 0, -5},
         0},
        {"weight 255 on 22440", 8, kQpelUniW, 2, 0, row8({0, 255, 0, 255, 255, 0, 255, 0}), 0,
         Weights{7, 1, 255, 0, 0}, 255},
        {"chroma 10 bits", 10, kEpelUniW, 6, 2, flat(100), 0, Weights{2, 1, 5, 0, 3}, 137},
        {"chroma weight -1", 8, kEpelUniW, 1, 0, row4({0, 0, 10, 0}), 0, Weights{0, 1, -1, 0, 10},
         8},
        {"12-bit offset -128", 12, kQpelUniW, 0, 0, flat(3000), 0, Weights{0, 1, 1, 0, -128}, 952},
        // Bi: the offsets enter before the shift.
        {"10-bit 5+5", 10, kQpelBiW, 1, 0, flat(300), 4800, Weights{0, 1, 1, 5, 5}, 320},
        {"10-bit 5+6", 10, kQpelBiW, 0, 2, flat(300), 4800, Weights{3, 8, 8, 5, 6}, 322},
        {"10-bit -5-6", 10, kEpelBiW, 3, 4, flat(300), 4800, Weights{5, 32, 32, -5, -6}, 278},
        {"10-bit -1+0", 10, kQpelBiW, 0, 0, flat(300), 4800, Weights{7, 128, 128, -1, 0}, 298},
        {"8-bit opposite weights", 8, kQpelBiW, 0, 0, flat(100), 6400, Weights{2, 8, -4, 0, 0},
         50},
        {"8-bit weights 255", 8, kQpelBiW, 2, 2, flat(255), 16320, Weights{7, 255, 255, 0, 0},
         255},
        {"chroma 1/2 with q 6400", 8, kEpelBiW, 4, 0, row4({0, 100, 100, 0}), 6400, Weights{}, 106},
        {"chroma 12-bit weights 255", 12, kEpelBiW, 7, 7, flat(4095), 16380,
         Weights{7, 255, 255, 0, 0}, 4095},
        {"hv extreme, list 1 alone", 8, kQpelBiW, 2, 2, luma_hv_extreme(255), -20000,
         Weights{0, 0, 1, 0, 0}, 255},
    };
    for (const ValueCase &c : cases)
        EXPECT_EQ(first_sample(c.depth, c.a, c.mx, c.my, c.pattern, c.q, c.k), c.want) << c.what;
    // "10-bit 5+6" and the rest hold for every denominator.
    for (int denom = 0; denom <= 7; denom++) {
        // With both weights at 1 << denom the denominator cancels: products, offset term and final
        // shift grow by the same power of two, so the expected values stay those of denom 0.
        const int w = 1 << denom;
        for (auto [o0, o1, want] : {std::tuple{5, 5, 320}, {5, 6, 322}, {-5, -6, 278}, {-1, 0, 298}})
            EXPECT_EQ(first_sample(10, kQpelBiW, 1, 1, flat(300), 4800, Weights{denom, w, w, o0, o1}),
                      want)
                << "denom " << denom << " offsets " << o0 << " " << o1;
    }
}

// Same-sized blocks through two arrays, or one array twice, on the same
// random input: the pairs that the weighting rules make equal.
struct Equivalence {
    const char *what;
    // Both arrays have to be of the same component type, because the fractions are drawn from the
    // range of a alone.
    McArray a, b;
    // Adjusts the weights of the a and b calls; `other` asks for a second
    // source (b reads a different src) or a second src2 (b reads another).
    std::function<void(Weights &, Weights &, Rng &)> weights;
    // Set these where a zero weight should make the differing input irrelevant; with both false
    // the two calls read identical data.
    bool other_src, other_src2;
};

TEST(HEVCMC, WeightingEquivalences)
{
    // A weight of 1 << denom with no offset cancels out, so the weighted call must match the plain
    // one for any denominator. The b side uses an unweighted array and gets default weights.
    auto unit = [](Weights &wa, Weights &wb, Rng &rng) {
        wa.denom = rng.range(0, 7);
        wa.w0 = wa.w1 = 1 << wa.denom;
        wa.o0 = wa.o1 = 0;
        wb = Weights{};
    };
    // The prediction depends on the offsets through their sum, so exchanging them changes nothing.
    // The weights stay in place, since they belong to different inputs.
    auto swap_offsets = [](Weights &wa, Weights &wb, Rng &rng) {
        wa = random_weights(rng);
        wb = wa;
        std::swap(wb.o0, wb.o1);
    };
    const std::vector<Equivalence> table = {
        {"uni_w with unit weight is uni", kQpelUniW, kQpelUni, unit, false, false},
        {"uni_w with unit weight is uni", kEpelUniW, kEpelUni, unit, false, false},
        {"bi_w with unit weights is bi", kQpelBiW, kQpelBi, unit, false, false},
        {"bi_w with unit weights is bi", kEpelBiW, kEpelBi, unit, false, false},
        {"uni_w weight 0 ignores the source", kQpelUniW, kQpelUniW,
         [](Weights &wa, Weights &wb, Rng &rng) {
             // Uni reads w1, so zeroing it leaves the scaled and clipped offset as the result.
             wa = Weights{rng.range(0, 7), 0, 0, 0, rng.range(-128, 127)};
             wb = wa;
         },
         true, false},
        {"bi_w weight1 0 ignores the source", kEpelBiW, kEpelBiW,
         [](Weights &wa, Weights &wb, Rng &rng) {
             // Here w1, the weight of the block read from src, is zero while w0 stays random, so
             // src2 still matters and just the source is exchanged.
             wa = Weights{rng.range(0, 7), rng.range(-128, 127), 0, rng.range(-128, 127),
                          rng.range(-128, 127)};
             wb = wa;
         },
         true, false},
        {"bi_w weight0 0 ignores src2", kQpelBiW, kQpelBiW,
         [](Weights &wa, Weights &wb, Rng &rng) {
             // The mirror case: w0 belongs to src2 and is zero, so the second call may read
             // different intermediates.
             wa = Weights{rng.range(0, 7), 0, rng.range(-128, 127), rng.range(-128, 127),
                          rng.range(-128, 127)};
             wb = wa;
         },
         false, true},
        {"bi_w offsets swap", kQpelBiW, kQpelBiW, swap_offsets, false, false},
        {"bi_w offsets swap", kEpelBiW, kEpelBiW, swap_offsets, false, false},
    };
    Rng rng;
    for (const Equivalence &e : table)
        for (int depth : kDepths) {
            const KRHEVCDSPFuncs t = hevc_table(depth);
            const int bps = hevc_bps(depth);
            for (int cell = 0; cell < 4; cell++) {
                const int cy = cell >> 1, cx = cell & 1, w = rng.range(1, 64), h = rng.range(1, 16);
                // Both fractions are nonzero in each cell, including those that do not filter in
                // that direction and have to ignore them.
                const intptr_t mx = rng.range(1, e.a.chroma ? 7 : 3),
                               my = rng.range(1, e.a.chroma ? 7 : 3);
                std::mt19937 mt(rng.u32());
                // Both sources cover the luma window of the whole block, which contains the chroma
                // one, whichever cell is called.
                SamplePlane src(depth, -3, -3, w + 4, h + 4, false), src_b(depth, -3, -3, w + 4, h + 4, false);
                src.fill(mt, Fill::Uniform);
                src_b.fill(mt, Fill::Uniform);
                std::vector<int16_t> q(64 * h), q_b(64 * h);
                for (size_t i = 0; i < q.size(); i++) {
                    q[i] = int16_t(rng.range(-6000, 22000));
                    q_b[i] = int16_t(rng.range(-6000, 22000));
                }
                Weights wa, wb;
                e.weights(wa, wb, rng);
                // The rows are packed at w * bps bytes with no padding, so the two vectors can be
                // compared as a whole.
                std::vector<uint8_t> out_a(size_t(w) * h * bps), out_b(out_a.size());
                mc_call(t, e.a, width_class(w), cy, cx, out_a.data(), w * bps, src.origin(),
                        src.stride(), q.data(), h, mx, my, w, wa);
                SamplePlane &sb = e.other_src ? src_b : src;
                mc_call(t, e.b, width_class(w), cy, cx, out_b.data(), w * bps, sb.origin(),
                        sb.stride(), e.other_src2 ? q_b.data() : q.data(), h, mx, my, w, wb);
                ASSERT_EQ(out_a, out_b) << e.what << " (" << e.a.name << ") depth " << depth
                                        << " cell " << cell << " " << w << "x" << h;
            }
        }
}

// The h members read frac_x alone and the v members frac_y alone.
TEST(HEVCMC, OneDirectionIgnoresTheOtherFraction)
{
    for (const McArray &a : kArrays) {
        // Over x and y from -3 to 4 the sum runs from 116 to 1012, so it is never negative and
        // each sample fits in 10 bits.
        const auto pattern = [](int x, int y) { return int64_t((x * 37 + y * 91 + 500) % 1024); };
        const int max_frac = a.chroma ? 7 : 3;
        for (int f = 1; f <= max_frac; f++) {
            const Weights k{3, 5, 9, -4, 7};
            // Reference values with the other fraction at 0. The calls below must reproduce them
            // for each value of that fraction.
            const int64_t h = first_sample(10, a, f, 0, pattern, 3000, k);
            const int64_t v = first_sample(10, a, 0, f, pattern, 3000, k);
            SamplePlane src(10, -3, -3, 5, 5, false);
            for (int y = -3; y < 5; y++)
                for (int x = -3; x < 5; x++)
                    src.set(x, y, pattern(x, y));
            const KRHEVCDSPFuncs t = hevc_table(10);
            const int16_t src2[1] = {3000};
            for (int other = 0; other <= max_frac; other++) {
                uint8_t dh[2] = {}, dv[2] = {};
                // The cell is given explicitly, because first_sample would choose the hv member
                // once both fractions are nonzero.
                mc_call(t, a, 1, 0, 1, dh, 2, src.origin(), src.stride(), src2, 1, f, other, 1, k);
                mc_call(t, a, 1, 1, 0, dv, 2, src.origin(), src.stride(), src2, 1, other, f, 1, k);
                // hevc_load reads the two bytes as unsigned, while first_sample returns put values
                // signed. The cast brings a negative reference to the same form, -2 to 65534 for
                // instance.
                EXPECT_EQ(hevc_load(dh, 2), a.kind == Kind::Put ? uint16_t(h) : h) << a.name;
                EXPECT_EQ(hevc_load(dv, 2), a.kind == Kind::Put ? uint16_t(v) : v) << a.name;
            }
        }
    }
}

// ----------------------------------------------------------- conventions

TEST(HEVCMC, EveryWidthClassHoldsTheSameMembersAndCopiesAreShared)
{
    for (int depth : kDepths) {
        const KRHEVCDSPFuncs t = hevc_table(depth);
        // Generic because the five kinds have different function pointer types. Each class must
        // hold the same pointer as class 0 in each cell.
        auto check = [](const auto &luma, const auto &chroma) {
            for (int c = 0; c < 10; c++)
                for (int i = 0; i < 4; i++) {
                    EXPECT_NE(luma[c][i >> 1][i & 1], nullptr);
                    EXPECT_EQ(luma[c][i >> 1][i & 1], luma[0][i >> 1][i & 1]);
                    EXPECT_EQ(chroma[c][i >> 1][i & 1], chroma[0][i >> 1][i & 1]);
                }
            // A copy uses no taps, so luma and chroma share one member; the horizontal filters
            // differ in length and must not be shared.
            EXPECT_EQ(luma[0][0][0], chroma[0][0][0]);
            EXPECT_NE(luma[0][0][1], chroma[0][0][1]);
        };
        check(t.qpel_put, t.epel_put);
        check(t.qpel_uni, t.epel_uni);
        check(t.qpel_uni_w, t.epel_uni_w);
        check(t.qpel_bi, t.epel_bi);
        check(t.qpel_bi_w, t.epel_bi_w);
    }
}

// A 5-wide block has no class of its own and goes through class 0.
TEST(HEVCMC, FiveWideBlockThroughClassZeroEqualsTheModel)
{
    Rng rng;
    for (int depth : kDepths)
        for (const McArray &a : kArrays) {
            // An hv block of 5x7 at fractions 1 and 2, with weights that are neither unit nor
            // equal and offsets of opposite sign.
            Block bl{a, depth, 1, 1, 5, 7, 1, 2, Weights{2, 3, 5, 1, -1}, Fill::Uniform};
            // Pins the fallback of width_class, without which run_block would not go through class
            // 0.
            ASSERT_EQ(width_class(5), 0);
            EXPECT_TRUE(run_block(hevc_table(depth), bl, rng)) << a.name << " depth " << depth;
        }
}

// Above 8 bits an odd byte stride loses its low bit, for source and
// destination alike.
TEST(HEVCMC, OddStridesAbove8BitsStepWholeSamples)
{
    for (int depth : {9, 10, 12}) {
        const KRHEVCDSPFuncs t = hevc_table(depth);
        // Rows of 16 samples leave room for the 11 columns an hv luma block of width 4 reads, and
        // the kH + 7 rows allocated below hold its 3 rows above and 4 below.
        constexpr int kW = 4, kH = 3, kPitch = 16;  // samples per source row
        std::vector<uint16_t> src(kPitch * (kH + 7));
        for (size_t i = 0; i < src.size(); i++)
            src[i] = uint16_t((i * 53) % (1u << depth));
        // Sample (3, 3) of the buffer, so the taps before the block stay inside it.
        const uint8_t *origin = reinterpret_cast<const uint8_t *>(src.data() + 3 * kPitch + 3);
        for (int cell = 0; cell < 4; cell++) {
            const int cy = cell >> 1, cx = cell & 1;
            // Rows of 8 samples, 16 bytes, hold a block 4 wide. Both buffers start at zero, so a
            // row written a byte off its place in the odd run makes them differ.
            std::vector<uint16_t> even(8 * kH, 0), odd(8 * kH, 0);
            mc_call(t, kQpelUni, 1, cy, cx, reinterpret_cast<uint8_t *>(even.data()), 16, origin,
                    2 * kPitch, nullptr, kH, 1, 3, kW, Weights{});
            mc_call(t, kQpelUni, 1, cy, cx, reinterpret_cast<uint8_t *>(odd.data()), 17, origin,
                    2 * kPitch + 1, nullptr, kH, 1, 3, kW, Weights{});
            EXPECT_EQ(even, odd) << "depth " << depth << " cell " << cell;
            std::vector<int16_t> put_even(64 * kH), put_odd(64 * kH);
            // Put ignores the destination stride, given as 0 here, so this pair tests the source
            // stride alone.
            mc_call(t, kEpelPut, 1, cy, cx, reinterpret_cast<uint8_t *>(put_even.data()), 0,
                    origin, 2 * kPitch, nullptr, kH, 5, 2, kW, Weights{});
            mc_call(t, kEpelPut, 1, cy, cx, reinterpret_cast<uint8_t *>(put_odd.data()), 0, origin,
                    2 * kPitch + 1, nullptr, kH, 5, 2, kW, Weights{});
            EXPECT_EQ(put_even, put_odd) << "depth " << depth << " cell " << cell;
        }
    }
}

// A bi-predicted block: put with the list-0 vector, then bi with list 1,
// equals the mean of the two uni predictions' 14-bit values.
TEST(HEVCMC, PutThenBiIsTheDefaultWeightedMean)
{
    Rng rng;
    for (int depth : kDepths) {
        const KRHEVCDSPFuncs t = hevc_table(depth);
        // Each reference covers the luma window of a 16x8 block, 3 samples before it and 4 after
        // in both directions.
        SamplePlane ref0(depth, -3, -3, 16 + 4, 8 + 4, false), ref1(depth, -3, -3, 16 + 4, 8 + 4, false);
        std::mt19937 mt(rng.u32());
        ref0.fill(mt, Fill::Uniform);
        ref1.fill(mt, Fill::Uniform);
        std::vector<int16_t> mid(64 * 8);
        std::vector<uint8_t> out(2 * 16 * 8);
        const int bps = hevc_bps(depth);
        // Class 5 is width 16. The first call filters in both directions with fractions 1 and 2,
        // the second just vertically with fraction 3, and mid carries the first prediction into
        // the second as src2.
        t.qpel_put[5][1][1](mid.data(), ref0.origin(), ref0.stride(), 8, 1, 2, 16);
        t.qpel_bi[5][1][0](out.data(), 16 * bps, ref1.origin(), ref1.stride(), mid.data(), 8, 0, 3,
                           16);
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 16; x++) {
                // The model value is not saturated while mid holds what put stored. They agree
                // because fractions 1 and 2 stay inside int16: the positive extreme is (80 * 88 +
                // 16 * 24) / 64 = 116 times the sample, 29580 at 8 bits.
                const int64_t p0 = model_pred(ref0, false, depth, true, true, 1, 2, x, y);
                const int64_t p1 = model_pred(ref1, false, depth, false, true, 0, 3, x, y);
                ASSERT_EQ(hevc_load(out.data() + (y * 16 + x) * bps, bps),
                          model_out(Kind::Bi, depth, p1, p0, Weights{}))
                    << "depth " << depth << " x=" << x << " y=" << y;
            }
    }
}

} // namespace
