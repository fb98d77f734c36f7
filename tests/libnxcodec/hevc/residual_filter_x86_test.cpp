// The x86 residual, transform, SAO and deblocking members of the HEVC table
// beside their portable twins at every CPU level this machine has (10^4
// random blocks per member, misaligned rows, output planes of the exact
// block size), the values the kernels must reproduce at every level, what
// each flag set installs, and planted faults that the checks must catch.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "libnxcodec/hevc/hevcdsp.h"
#include "libnxcodec/hevc/x86/residual_filter_x86.h"
#include "libnxutil/cpu.h"
#include "tests/support/check_dsp.h"

namespace {

using ::testing::AssertionFailure;
using ::testing::AssertionResult;
using ::testing::AssertionSuccess;
using check_dsp::Plane;
using check_dsp::Rng;

// The number of random blocks for each member, depth and CPU level in the twin tests. The planted
// faults at the end are tried with fewer, so a check that catches them there has room to spare
// here.
constexpr int kCases = 10000;
constexpr int kDepths[] = {8, 9, 10, 12};

void setup(KRHEVCDSPFuncs *t, int depth)
{
    kr_hevc_dsp_setup(t, depth);
}

KRHEVCDSPFuncs table_at(int flags, int depth)
{
    // The forced flags must stay in effect until the setup call has returned, hence the named
    // guard. The table starts zeroed, which also allows MembersByFlags to compare whole tables
    // byte by byte.
    check_dsp::ScopedCpuFlags force(flags);
    KRHEVCDSPFuncs t{};
    kr_hevc_dsp_setup(&t, depth);
    return t;
}

// Runs f(table, level) with the table filled at every CPU level this
// machine has, the portable one ("c") first.
void at_every_level(int depth, const std::function<void(const KRHEVCDSPFuncs &)> &f)
{
    for (const check_dsp::CpuLevel &level : check_dsp::cpu_levels()) {
        // The trace is scoped to one pass of the loop, so a failure inside f names the level and
        // depth it happened at.
        SCOPED_TRACE(std::string("cpu level ") + level.name + ", depth " + std::to_string(depth));
        f(table_at(level.flags, depth));
    }
}

// check_slot over the four depths, the slot picked by a lambda.
template <typename SlotOf, typename Body>
void twins(const std::string &name, SlotOf &&slot_of, Body &&body)
{
    check_dsp::check_slot<KRHEVCDSPFuncs>(name, setup, slot_of, {8, 9, 10, 12}, body);
}

int max_of(int depth)
{
    // 255 at depth 8, 1023 at 10 and 4095 at 12.
    return (1 << depth) - 1;
}

int bps_of(int depth)
{
    return depth > 8 ? 2 : 1;
}

// The largest SAO offset magnitude the decoder produces at a depth.
int sao_offset_max(int depth)
{
    // Up to depth 10 the magnitude grows with the depth: 7 at 8 bits, 15 at 9 and 31 at 10. Above
    // that it stays 31 and is scaled up, which gives 31 << 2 = 124 at 12 bits.
    return depth <= 10 ? (1 << (depth - 5)) - 1 : 31 << (depth - 10);
}

// A sample: uniform, at an end of the range, or near a base.
int sample(Rng &rng, int depth, int base)
{
    const int max = max_of(depth);
    // Six equally likely outcomes: one each for zero, the maximum and a uniform value, and three
    // for a value near the base. The ends of the range make clipping common.
    switch (rng.range(0, 5)) {
    case 0:
        return 0;
    case 1:
        return max;
    case 2:
        return rng.range(0, max);
    default:
        // The distance from the base scales with the depth, up to 8 steps of 1 at 8 bits and 8
        // steps of 16 at 12 bits, so the picture content is comparable at every depth.
        return std::clamp(base + rng.range(-8, 8) * (1 << (depth - 8)), 0, max);
    }
}

template <typename Pixel>
void fill_samples(Plane<Pixel> &p, Rng &rng, int depth)
{
    // One base for the whole plane keeps most neighbouring samples close to each other, as in a
    // real picture.
    const int base = rng.range(0, max_of(depth));
    for (int y = 0; y < p.height(); y++)
        for (int x = 0; x < p.width(); x++)
            p.at(x, y) = Pixel(sample(rng, depth, base));
}

// ------------------------------------------------------ residual addition

// One random block at a random misalignment: the block sits `off` samples
// into rows of n + 8, and the whole plane must equal the portable one.
AssertionResult residual_add_twins(KRHEVCResidualAddFunc ref, KRHEVCResidualAddFunc fn, int depth, int n,
                                   Rng &rng, int cases)
{
    // The result is returned rather than asserted here, because the planted-fault test calls the
    // same function and expects it to fail. The loop ends at the first mismatch, so the message
    // describes that block.
    AssertionResult r = AssertionSuccess();
    check_dsp::with_pixel_type(depth, [&](auto zero) {
        using Pixel = decltype(zero);
        for (int i = 0; i < cases && r; i++) {
            // Eight spare columns leave room for offsets 0 to 7. Both planes start out equal, so a
            // store beside the block shows up in the final comparison just like a wrong sample
            // inside it.
            Plane<Pixel> want(n + 8, n), got(n + 8, n);
            fill_samples(want, rng, depth);
            got.copy_from(want);
            std::vector<int16_t> res(size_t(n) * n);
            const int kind = rng.range(0, 3);
            // One case in four uses full 16-bit residuals. The others use 2 to 4 bits more than
            // the sample depth, 10 to 12 bits at depth 8, where both clipped and unclipped sums
            // are frequent.
            rng.fill(res.data(), res.size(), kind == 0 ? 16 : depth + 1 + kind);
            const int off = rng.range(0, 7);
            ref(reinterpret_cast<uint8_t *>(&want.at(off, 0)), res.data(), want.stride());
            fn(reinterpret_cast<uint8_t *>(&got.at(off, 0)), res.data(), got.stride());
            r = check_dsp::same(want, got);
            if (!r)
                r << " (offset " << off << ")";
        }
    });
    return r;
}

TEST(HEVCX86Residual, AddTwins)
{
    Rng rng;
    // The four slots hold the sizes 4, 8, 16 and 32, so the index gives the size as 4 << i. The
    // generator is shared, so each slot sees different blocks.
    for (int i = 0; i < 4; i++)
        twins("residual_add[" + std::to_string(i) + "]",
              [i](const KRHEVCDSPFuncs &t) { return t.residual_add[i]; },
              [&](auto ref, auto fn, const check_dsp::Case &c) {
                  ASSERT_TRUE(residual_add_twins(ref, fn, c.depth, 4 << i, rng, kCases));
              });
}

AssertionResult residual_scale_twins(KRHEVCResidualScaleFunc ref, KRHEVCResidualScaleFunc fn, Rng &rng, int cases)
{
    for (int i = 0; i < cases; i++) {
        const int16_t log2 = int16_t(rng.range(2, 5));
        // The function works in place on a square block: log2 2 gives 16 values and log2 5 gives
        // 1024.
        std::vector<int16_t> want(size_t(1) << (2 * log2));
        rng.fill(want.data(), want.size(), rng.range(0, 1) ? 16 : 8);
        // The first value is forced to an end of the 16-bit range, where adding a rounding term
        // could overflow.
        want[0] = int16_t(rng.range(0, 1) ? -32768 : 32767);
        std::vector<int16_t> got = want;
        ref(want.data(), log2);
        fn(got.data(), log2);
        if (AssertionResult r = check_dsp::same(want.data(), got.data(), want.size()); !r)
            return r << " (log2 size " << log2 << ")";
    }
    return AssertionSuccess();
}

TEST(HEVCX86Residual, ScaleTwins)
{
    Rng rng;
    twins("residual_scale", [](const KRHEVCDSPFuncs &t) { return t.residual_scale; },
          [&](auto ref, auto fn, const check_dsp::Case &) {
              ASSERT_TRUE(residual_scale_twins(ref, fn, rng, kCases));
          });
}

TEST(HEVCX86Residual, Values)
{
    struct Case {
        int depth, sample, res, want;
    };
    // Each row is sample + residual, clipped. The 10-bit row 1023 + 31744 reaches exactly 32767,
    // and 1 + 32767 goes one past it, so a 16-bit addition that wraps would give a negative sum
    // and 0 in place of 1023.
    const Case cases[] = {{8, 255, -32768, 0}, {8, 0, 32767, 255},     {8, 3, -5, 0},     {8, 100, 27, 127},
                          {10, 1023, 31744, 1023}, {10, 1, 32767, 1023}, {10, 1000, -2000, 0}, {10, 7, 9, 16}};
    for (const Case &c : cases)
        at_every_level(c.depth, [&](const KRHEVCDSPFuncs &t) {
            for (int i = 0; i < 4; i++) {
                const int n = 4 << i;
                check_dsp::with_pixel_type(c.depth, [&](auto zero) {
                    using Pixel = decltype(zero);
                    Plane<Pixel> p(n, n);
                    p.fill(Pixel(c.sample));
                    const std::vector<int16_t> res(size_t(n) * n, int16_t(c.res));
                    t.residual_add[i](p.bytes(), res.data(), p.stride());
                    for (int y = 0; y < n; y++)
                        for (int x = 0; x < n; x++)
                            ASSERT_EQ(p.at(x, y), c.want) << n << "x" << n << " at " << x << "," << y;
                    // Comparing the samples proves the block itself; the guards prove that nothing
                    // around it was written.
                    EXPECT_TRUE(p.guards_intact());
                });
            }
        });
    // The 4x4 blocks at every byte alignment of samples and residuals (the
    // portable member reads int16_t, so its residuals stay 2-aligned).
    const KRHEVCResidualAddFunc portable4 = table_at(0, 8).residual_add[0];
    at_every_level(8, [&](const KRHEVCDSPFuncs &t) {
        for (int a = 0; a < 16; a++) {
            // Where the slot still holds the portable member, odd offsets are skipped, since it
            // reads the residuals through an int16_t pointer.
            if (t.residual_add[0] == portable4 && a % 2)
                continue;
            // Rows are 21 bytes apart, so one call already meets four different row alignments.
            // The highest byte used is 15 + 83 = 98, well inside the 116 bytes.
            alignas(32) uint8_t pix[4 * 21 + 32] = {};
            alignas(32) uint8_t resbuf[64] = {};
            int16_t res[16];
            for (int k = 0; k < 16; k++)
                res[k] = int16_t(k * 17 - 100);
            std::memcpy(resbuf + a, res, sizeof(res));
            // Sample k holds 3k, at most 249, so nothing wraps and the expected sum can be
            // computed from the position alone. At x 0, y 1 the sample is 63, the residual 4 * 17
            // - 100 = -32 and the result 31.
            for (int k = 0; k < 4 * 21; k++)
                pix[a + k] = uint8_t(k * 3);
            int16_t aligned_res[16];
            std::memcpy(aligned_res, resbuf + a, sizeof(aligned_res));  // what the kernel sees
            t.residual_add[0](pix + a, reinterpret_cast<const int16_t *>(resbuf + a), 21);
            for (int y = 0; y < 4; y++)
                for (int x = 0; x < 4; x++)
                    ASSERT_EQ(pix[a + y * 21 + x], std::clamp((y * 21 + x) * 3 + aligned_res[y * 4 + x], 0, 255))
                        << "alignment " << a;
        }
    });
    // Transform-skip scaling at depth 8: shift 5 at 4x4, 2 at 32x32.
    at_every_level(8, [](const KRHEVCDSPFuncs &t) {
        // The shift is 15 - depth - log2 size, with half a step added first. At shift 5: (16 + 16)
        // >> 5 = 1, (-17 + 16) >> 5 = -1, while 15 and -16 give 0. At shift 2: (2 + 2) >> 2 = 1,
        // (-3 + 2) >> 2 = -1 and (1 + 2) >> 2 = 0.
        const int16_t in2[4] = {16, -17, 15, -16}, want2[4] = {1, -1, 0, 0};
        const int16_t in5[3] = {2, -3, 1}, want5[3] = {1, -1, 0};
        std::vector<int16_t> b(16);
        std::copy(in2, in2 + 4, b.begin());
        t.residual_scale(b.data(), 2);
        EXPECT_TRUE(std::equal(want2, want2 + 4, b.begin()));
        b.assign(1024, 0);
        std::copy(in5, in5 + 3, b.begin());
        t.residual_scale(b.data(), 5);
        EXPECT_TRUE(std::equal(want5, want5 + 3, b.begin()));
    });
}

// ------------------------------------------------------------ transforms

// Random blocks of three kinds: full 16-bit values (saturation between and
// after the passes), small values, and blocks within a column limit L (the
// decoder's x + y + 4 at the last coefficient). The portable member gets L,
// the tested one 0, L, N or 99: its result must not depend on it.
AssertionResult idct_twins(KRHEVCIdctFunc ref, KRHEVCIdctFunc fn, int n, Rng &rng, int cases)
{
    std::vector<int16_t> buffer(size_t(n) * n + 8);
    for (int i = 0; i < cases; i++) {
        std::vector<int16_t> want(size_t(n) * n);
        const int kind = rng.range(0, 2);
        rng.fill(want.data(), want.size(), kind == 0 ? 16 : rng.range(7, 13));
        // The limit is x + y + 4 for the last nonzero coefficient. The bottom right corner has x =
        // y = n - 1, so 2n + 2 covers the whole block and is right for the kinds that leave every
        // value in place.
        int limit = 2 * n + 2;
        if (kind == 2) {
            limit = rng.range(4, 2 * n + 2);
            // Values beyond the diagonal x + y = limit - 4 are cleared, so the limit passed to the
            // portable member is true for the block. A limit of 4 leaves the DC value alone.
            for (int k = 0; k < n * n; k++)
                if (k % n + k / n > limit - 4)
                    want[size_t(k)] = 0;
        }
        // The tested block at a random 2-byte misalignment.
        int16_t *got = buffer.data() + rng.range(0, 7);
        std::copy(want.begin(), want.end(), got);
        // The portable member relies on a true limit, while the tested one may be told anything,
        // so the report on a mismatch gives both numbers.
        const int limits[4] = {0, limit, n, 99};
        const int given = limits[rng.range(0, 3)];
        ref(want.data(), limit);
        fn(got, given);
        if (AssertionResult r = check_dsp::same(want.data(), got, want.size()); !r)
            return r << " (limit " << limit << ", given " << given << ")";
    }
    return AssertionSuccess();
}

AssertionResult idct_dc_twins(KRHEVCBlockFunc ref, KRHEVCBlockFunc fn, int n, Rng &rng, int cases)
{
    std::vector<int16_t> buffer(size_t(n) * n + 16);
    for (int i = 0; i < cases; i++) {
        std::vector<int16_t> want(size_t(n) * n);
        rng.fill(want.data(), want.size());  // only the first value is read
        // The tested block at a random 2-byte misalignment, with a guard
        // value after it.
        const int at = rng.range(0, 7);
        int16_t *got = buffer.data() + at;
        std::copy(want.begin(), want.end(), got);
        // The guard sits directly behind the block. The buffer has 16 spare values, so even at
        // offset 7 the guard stays inside it.
        got[n * n] = 0x5A5A;
        // The value is saved for the message because the portable member overwrites the block in
        // place.
        const int16_t dc = want[0];
        ref(want.data());
        fn(got);
        if (AssertionResult r = check_dsp::same(want.data(), got, want.size()); !r)
            return r << " (dc " << dc << ")";
        if (got[n * n] != 0x5A5A)
            return AssertionFailure() << "stored past the block";
    }
    return AssertionSuccess();
}

TEST(HEVCX86Transform, Twins)
{
    Rng rng;
    for (int i = 0; i < 4; i++) {
        const int n = 4 << i;
        twins("idct[" + std::to_string(i) + "]", [i](const KRHEVCDSPFuncs &t) { return t.idct[i]; },
              [&](auto ref, auto fn, const check_dsp::Case &) { ASSERT_TRUE(idct_twins(ref, fn, n, rng, kCases)); });
        twins("idct_dc[" + std::to_string(i) + "]", [i](const KRHEVCDSPFuncs &t) { return t.idct_dc[i]; },
              [&](auto ref, auto fn, const check_dsp::Case &) {
                  ASSERT_TRUE(idct_dc_twins(ref, fn, n, rng, kCases));
              });
    }
}

// The x86 transforms of 8x8 to 32x32 blocks leave out the rows and columns
// they find zero, by bounds of 4, 8, 12, 16, 24 and 32; nonzero regions of
// every shape around those bounds give the portable result (given a full
// limit).
TEST(HEVCX86Transform, NonzeroRegions)
{
    struct Region {
        int rows, cols;
    };
    // The extents are cut to the block size below, so {32, 8} means a full-height region at every
    // size. Most pairs lie on a bound or one past it, for example 8 and 9 or 16 and 17, and {0, 0}
    // is an all-zero block.
    const Region regions[] = {{0, 0},  {1, 1},  {1, 32}, {32, 1}, {8, 32}, {32, 8},  {9, 8},
                              {8, 9},  {16, 4}, {4, 16}, {17, 12}, {12, 17}, {16, 16}, {5, 3},
                              {13, 24}, {25, 13}, {24, 25}, {4, 5}, {5, 4}};
    Rng rng;
    for (int depth : kDepths)
        for (int i = 1; i < 4; i++) {
            const int n = 4 << i;
            for (const Region &r : regions)
                for (int rep = 0; rep < 20; rep++) {
                    std::vector<int16_t> want(size_t(n) * n, 0);
                    // Repetitions alternate between full 16-bit values, which saturate, and
                    // smaller ones, which mostly stay in range.
                    const int bits = rep % 2 ? 16 : rng.range(7, 13);
                    for (int y = 0; y < std::min(r.rows, n); y++)
                        rng.fill(&want[size_t(y) * n], size_t(std::min(r.cols, n)), bits);
                    // The region's last row and column hold a nonzero value.
                    if (r.rows && r.cols)
                        want[size_t(std::min(r.rows, n) - 1) * n + size_t(std::min(r.cols, n) - 1)] =
                            int16_t(rng.range(1, 255));
                    const std::vector<int16_t> in = want;
                    table_at(0, depth).idct[i](want.data(), 2 * n + 2);
                    at_every_level(depth, [&](const KRHEVCDSPFuncs &t) {
                        std::vector<int16_t> got = in;
                        // The limit given here is n, not the full one the portable call got: the
                        // x86 members find the zero areas themselves, so the hint must not change
                        // the result.
                        t.idct[i](got.data(), n);
                        EXPECT_EQ(got, want) << n << "x" << n << ", region " << r.rows << "x" << r.cols;
                    });
                }
        }
}

TEST(HEVCX86Transform, Values)
{
    struct Dc {
        int depth, c0, want;
    };
    // The first pass gives (c0 + 1) >> 1 and the second adds half a step and shifts by 14 - depth.
    // At depth 8, 63 becomes 32 and (32 + 32) >> 6 = 1, but 62 becomes 31 and then 0. Each pair of
    // neighbours marks such a rounding step, for positive and negative values.
    const Dc dcs[] = {{8, 63, 1},     {8, 62, 0},     {8, -65, 0},     {8, -66, -1},   {8, 32767, 256},
                      {8, -32768, -256}, {10, 15, 1},  {10, 14, 0},     {10, -17, 0},   {10, -18, -1},
                      {10, 32767, 1024}, {10, -32768, -1024}, {12, 3, 1}, {12, 2, 0},    {12, -5, 0},
                      {12, -6, -1},   {12, 32767, 4096}, {12, -32768, -4096}};
    for (const Dc &d : dcs)
        at_every_level(d.depth, [&](const KRHEVCDSPFuncs &t) {
            for (int i = 0; i < 4; i++) {
                const int n = 4 << i;
                // The DC block is filled with 77 behind its first value. The result must be
                // uniform, which shows that the other values are neither used nor left standing.
                std::vector<int16_t> dc(size_t(n) * n, 77), full(size_t(n) * n, 0);
                dc[0] = full[0] = int16_t(d.c0);
                t.idct_dc[i](dc.data());
                EXPECT_EQ(dc, std::vector<int16_t>(size_t(n) * n, int16_t(d.want))) << "dc " << d.c0 << ", " << n;
                // A lone DC through the full transform gives the same block.
                t.idct[i](full.data(), 4);
                EXPECT_EQ(full, dc) << "lone dc " << d.c0 << ", " << n;
            }
        });
    // Extreme blocks saturate the first pass at every size (and the second
    // at 32x32, 10 bits); every level gives the portable result.
    for (int depth : kDepths)
        for (int i = 0; i < 4; i++)
            for (int v : {32767, -32768}) {
                const int n = 4 << i;
                std::vector<int16_t> want(size_t(n) * n, int16_t(v));
                table_at(0, depth).idct[i](want.data(), 2 * n + 2);
                if (depth == 10 && n == 32) {
                    // Anchors the comparison to a known number: at 10 bits and 32x32 the first
                    // output sample sits at the end of the range, so the portable result really is
                    // a saturated one.
                    EXPECT_EQ(want[0], v);
                }
                at_every_level(depth, [&](const KRHEVCDSPFuncs &t) {
                    std::vector<int16_t> got(size_t(n) * n, int16_t(v));
                    t.idct[i](got.data(), n);
                    EXPECT_EQ(got, want) << n << "x" << n << " all " << v;
                });
            }
}

// -------------------------------------------------------------------- SAO

constexpr int kClassWidth[5] = {8, 16, 32, 48, 64};

// Heights of random cases: mostly small (the rows are independent), now
// and then up to a whole block.
int sao_height(Rng &rng)
{
    // Seven cases in eight have 1 to 4 rows and the rest up to 64, which keeps ten thousand blocks
    // for each member affordable.
    return rng.range(0, 7) ? rng.range(1, 4) : rng.range(1, 64);
}

// The block width of a random case of width class k: any width of the
// class, the class width most often.
int sao_width(Rng &rng, int k)
{
    static constexpr int kLow[5] = {1, 9, 17, 33, 49}, kHigh[5] = {8, 16, 32, 48, 64};
    // Two cases in three use the exact class width. The others take any width of the class, for
    // example 17 to 32 for class 2, so the last vector of a row is often only partly used.
    return rng.range(0, 2) ? kHigh[k] : rng.range(kLow[k], kHigh[k]);
}

void sao_offsets(Rng &rng, int depth, int16_t off[5], bool edge)
{
    const int m = sao_offset_max(depth);
    for (int i = 0; i < 5; i++)
        off[i] = int16_t(rng.range(-m, m));
    // Band cases always have entry 0 at zero. Edge cases keep a random value there about half the
    // time, because the edge members add entry 0 to samples without an edge.
    if (!edge || rng.range(0, 1))
        off[0] = 0;  // what the decoder stores there
}

// Destination planes are exactly the block; the source is a separate
// plane or the destination itself, at a random misalignment.
AssertionResult sao_band_twins(KRHEVCSaoBandFunc ref, KRHEVCSaoBandFunc fn, int depth, int k, Rng &rng, int cases)
{
    AssertionResult r = AssertionSuccess();
    check_dsp::with_pixel_type(depth, [&](auto zero) {
        using Pixel = decltype(zero);
        for (int i = 0; i < cases && r; i++) {
            const int w = sao_width(rng, k), h = sao_height(rng);
            const int off_x = rng.range(0, 3);
            Plane<Pixel> src(w + off_x, h), want(w, h), got(w, h);
            fill_samples(src, rng, depth);
            // Both destinations start with the same random level, so a sample that a kernel fails
            // to write differs from the filtered one instead of being zero by luck.
            want.fill(Pixel(rng.range(0, max_of(depth))));
            got.copy_from(want);
            int16_t off[5];
            sao_offsets(rng, depth, off, false);
            // Positions above 31 are included on purpose: only the low five bits count, so 35 acts
            // as 3.
            const int pos = rng.range(0, 40);
            if (rng.range(0, 3) == 0) {  // in place
                // One case in four filters in place. The source samples are copied into both
                // destination planes first, and each call then reads and writes its own plane.
                for (int y = 0; y < h; y++)
                    for (int x = 0; x < w; x++)
                        want.at(x, y) = got.at(x, y) = src.at(x + off_x, y);
                ref(want.bytes(), want.bytes(), want.stride(), want.stride(), off, pos, w, h);
                fn(got.bytes(), got.bytes(), got.stride(), got.stride(), off, pos, w, h);
            } else {
                const uint8_t *s = reinterpret_cast<const uint8_t *>(&src.at(off_x, 0));
                ref(want.bytes(), s, want.stride(), src.stride(), off, pos, w, h);
                fn(got.bytes(), s, got.stride(), src.stride(), off, pos, w, h);
            }
            r = check_dsp::same(want, got);
            if (!r)
                r << " (width " << w << ", height " << h << ", band position " << pos << ")";
        }
    });
    return r;
}

// The edge work area: rows 192 bytes apart, the block at sample (1, 1).
template <typename Pixel>
struct SaoArea {
    // One extra row above and below and the left column form the frame around the block. At two
    // bytes per sample a row holds 96 samples, enough for 64 plus a frame column on each side.
    Plane<Pixel> plane;
    SaoArea(int h) : plane(int(192 / sizeof(Pixel)), h + 2, 192) {}
    Pixel &at(int x, int y) { return plane.at(x + 1, y + 1); }  // block coordinates
    // One row of 192 bytes down and one sample to the right, the same place as at(0, 0).
    const uint8_t *block() const { return plane.bytes() + 192 + sizeof(Pixel); }
};

AssertionResult sao_edge_twins(KRHEVCSaoEdgeFunc ref, KRHEVCSaoEdgeFunc fn, int depth, int k, Rng &rng, int cases)
{
    AssertionResult r = AssertionSuccess();
    check_dsp::with_pixel_type(depth, [&](auto zero) {
        using Pixel = decltype(zero);
        for (int i = 0; i < cases && r; i++) {
            const int w = sao_width(rng, k), h = sao_height(rng);
            SaoArea<Pixel> area(h);
            // The block and its frame (what the kernels may read), with
            // flat stretches now and then, so that equal neighbours are
            // common.
            const int base = rng.range(0, max_of(depth));
            const bool flat = rng.range(0, 1);
            // On flat areas two samples in three repeat their left neighbour. The first column has
            // none, so it is drawn afresh, and the loop must run from left to right for the copied
            // value to exist.
            for (int y = -1; y <= h; y++)
                for (int x = -1; x <= w; x++)
                    area.at(x, y) = Pixel(flat && x >= 0 && rng.range(0, 2) ? area.at(x - 1, y)
                                                                            : sample(rng, depth, base));
            // The source has a fixed layout, so here the misalignment is on the destination side.
            // The spare columns on its left are compared as well.
            const int off_x = rng.range(0, 3);
            Plane<Pixel> want(w + off_x, h), got(w + off_x, h);
            want.fill(Pixel(rng.range(0, max_of(depth))));
            got.copy_from(want);
            int16_t off[5];
            sao_offsets(rng, depth, off, true);
            const int eo = rng.range(0, 3);
            ref(reinterpret_cast<uint8_t *>(&want.at(off_x, 0)), area.block(), want.stride(), off, eo, w, h);
            fn(reinterpret_cast<uint8_t *>(&got.at(off_x, 0)), area.block(), got.stride(), off, eo, w, h);
            r = check_dsp::same(want, got);
            if (!r)
                r << " (width " << w << ", height " << h << ", class " << eo << ")";
        }
    });
    return r;
}

TEST(HEVCX86Sao, Twins)
{
    Rng rng;
    for (int k = 0; k < 5; k++) {
        twins("sao_band[" + std::to_string(k) + "]", [k](const KRHEVCDSPFuncs &t) { return t.sao_band[k]; },
              [&](auto ref, auto fn, const check_dsp::Case &c) {
                  ASSERT_TRUE(sao_band_twins(ref, fn, c.depth, k, rng, kCases));
              });
        twins("sao_edge[" + std::to_string(k) + "]", [k](const KRHEVCDSPFuncs &t) { return t.sao_edge[k]; },
              [&](auto ref, auto fn, const check_dsp::Case &c) {
                  ASSERT_TRUE(sao_edge_twins(ref, fn, c.depth, k, rng, kCases));
              });
    }
}

// Band values, through a 64-wide block of all samples, at every level and
// class.
TEST(HEVCX86Sao, BandValues)
{
    struct Case {
        int depth, pos;
        int16_t off[5];
        std::vector<std::pair<int, int>> in_out;
    };
    // A band is sample >> (depth - 5), and off[1] to off[4] belong to four bands from the position
    // on. With position 30, sample 248 lies in band 31 and gets 2, while sample 8 lies in band 1,
    // reached by wrapping, and gets 4. Sample 239 lies in band 29 and stays. At depth 12, 3968 +
    // 124 = 4092.
    const Case cases[] = {
        // Bands 30, 31, 0, 1 (8 samples each at depth 8).
        {8, 30, {0, 1, 2, 3, 4}, {{240, 241}, {248, 250}, {0, 3}, {8, 12}, {16, 16}, {239, 239}}},
        {8, 35, {0, 1, 2, 3, 4}, {{24, 25}, {32, 34}, {55, 59}, {23, 23}, {56, 56}}},  // 35 acts as 3
        {8, 31, {0, 7, -7, 0, 0}, {{255, 255}, {0, 0}, {3, 0}}},
        {10, 3, {0, 5, 0, 0, 0}, {{96, 101}, {95, 95}, {128, 128}}},  // 96 lies in band 3
        {10, 31, {0, 31, 0, 0, 0}, {{1023, 1023}, {1000, 1023}}},
        {12, 31, {0, 124, 0, 0, 0}, {{4095, 4095}, {3968, 4092}}},
        {12, 0, {0, -124, 0, 0, 0}, {{3, 0}, {127, 3}}},
    };
    for (const Case &c : cases)
        at_every_level(c.depth, [&](const KRHEVCDSPFuncs &t) {
            for (int k = 0; k < 5; k++) {
                const int width = kClassWidth[k];
                check_dsp::with_pixel_type(c.depth, [&](auto zero) {
                    using Pixel = decltype(zero);
                    Plane<Pixel> p(width, 1);
                    // The few input samples repeat across the row, so each of them falls into many
                    // vector lanes and the widest class uses the same table as the narrowest.
                    for (int x = 0; x < width; x++)
                        p.at(x, 0) = Pixel(c.in_out[size_t(x) % c.in_out.size()].first);
                    t.sao_band[k](p.bytes(), p.bytes(), p.stride(), p.stride(), c.off, c.pos, width, 1);
                    for (int x = 0; x < width; x++)
                        ASSERT_EQ(p.at(x, 0), c.in_out[size_t(x) % c.in_out.size()].second)
                            << "class " << k << ", sample " << x << ", band position " << c.pos;
                    EXPECT_TRUE(p.guards_intact());
                });
            }
        });
}

// In-place band filtering equals filtering from a separate copy, at every
// level and class.
TEST(HEVCX86Sao, BandInPlaceEqualsACopy)
{
    Rng rng;
    for (int depth : {8, 10, 12})
        at_every_level(depth, [&](const KRHEVCDSPFuncs &t) {
            check_dsp::with_pixel_type(depth, [&](auto zero) {
                using Pixel = decltype(zero);
                for (int k = 0; k < 5; k++) {
                    const int w = sao_width(rng, k), h = sao_height(rng);
                    Plane<Pixel> in_place(w, h), src(w, h), out(w, h);
                    fill_samples(src, rng, depth);
                    in_place.copy_from(src);
                    int16_t off[5];
                    sao_offsets(rng, depth, off, false);
                    const int pos = rng.range(0, 31);
                    // Source and destination are the same memory here, so a kernel has to load
                    // every sample before it stores over it. The second call reads an untouched
                    // copy and gives the result to compare with.
                    t.sao_band[k](in_place.bytes(), in_place.bytes(), in_place.stride(), in_place.stride(), off, pos,
                                  w, h);
                    t.sao_band[k](out.bytes(), src.bytes(), out.stride(), src.stride(), off, pos, w, h);
                    EXPECT_TRUE(check_dsp::same(out, in_place)) << "class " << k;
                }
            });
        });
}

// The offsets row is read within its five entries: it ends a page that is
// followed by an inaccessible one (a read past it faults).
TEST(HEVCX86Sao, OffsetsReadWithinTheirFiveEntries)
{
    const long page = sysconf(_SC_PAGESIZE);
    uint8_t *mem = static_cast<uint8_t *>(
        mmap(nullptr, size_t(2 * page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(mem, MAP_FAILED);
    ASSERT_EQ(mprotect(mem + page, size_t(page), PROT_NONE), 0);
    // The five entries occupy the last ten bytes of the readable page. Loading a whole 16-byte
    // vector from the first entry would touch the next page and end the test with a fault.
    int16_t *off = reinterpret_cast<int16_t *>(mem + page) - 5;
    const int16_t values[5] = {0, 3, -2, 1, -3};
    std::copy(values, values + 5, off);
    for (int depth : {8, 10, 12})
        at_every_level(depth, [&](const KRHEVCDSPFuncs &t) {
            check_dsp::with_pixel_type(depth, [&](auto zero) {
                using Pixel = decltype(zero);
                for (int k = 0; k < 5; k++) {
                    const int w = kClassWidth[k];
                    SaoArea<Pixel> area(4);
                    area.plane.fill(Pixel(40));
                    Plane<Pixel> dst(w, 4);
                    // All four edge classes and then the band member run with the same table,
                    // since both kinds take their offsets through a pointer to five entries.
                    for (int eo = 0; eo < 4; eo++)
                        t.sao_edge[k](dst.bytes(), area.block(), dst.stride(), off, eo, w, 4);
                    t.sao_band[k](dst.bytes(), area.block(), dst.stride(), 192, off, 0, w, 4);
                    EXPECT_TRUE(dst.guards_intact());
                }
            });
        });
    munmap(mem, size_t(2 * page));
}

// The five edge categories in each direction, against a scalar model, on
// samples of three levels (so that equal neighbours are common); one row
// and three. Entry 0 of the offsets is added to flat samples too.
TEST(HEVCX86Sao, EdgeCategories)
{
    Rng rng;
    const int16_t off[5] = {5, 1, 2, 3, 4};
    // Indexed by 2 + sign(c - a) + sign(c - b). A sample below both neighbours gives 0 and uses
    // entry 1, one above both gives 4 and uses entry 4, and a flat or monotonic one gives 2 and
    // uses entry 0.
    constexpr int kMap[5] = {1, 2, 0, 3, 4};
    // For each edge class, the x and y steps to the two neighbours: left and right, above and
    // below, and the two diagonals.
    constexpr int kNb[4][2][2] = {{{-1, 0}, {1, 0}}, {{0, -1}, {0, 1}}, {{-1, -1}, {1, 1}}, {{1, -1}, {-1, 1}}};
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    for (int depth : {8, 10, 12})
        at_every_level(depth, [&](const KRHEVCDSPFuncs &t) {
            check_dsp::with_pixel_type(depth, [&](auto zero) {
                using Pixel = decltype(zero);
                bool seen[4][5] = {};
                for (int k = 0; k < 5; k++)
                    for (int eo = 0; eo < 4; eo++)
                        for (int h : {1, 3}) {
                            const int w = kClassWidth[k];
                            SaoArea<Pixel> area(h);
                            // The outer levels are the ends of the range, so offsets on them also
                            // exercise clipping: a peak at the maximum plus 4 must stay at the
                            // maximum.
                            const int levels[3] = {0, 40 << (depth - 8), max_of(depth)};
                            for (int y = -1; y <= h; y++)
                                for (int x = -1; x <= w; x++)
                                    area.at(x, y) = Pixel(levels[rng.range(0, 2)]);
                            Plane<Pixel> dst(w, h);
                            t.sao_edge[k](dst.bytes(), area.block(), dst.stride(), off, eo, w, h);
                            for (int y = 0; y < h; y++)
                                for (int x = 0; x < w; x++) {
                                    const int c = area.at(x, y);
                                    const int a = area.at(x + kNb[eo][0][0], y + kNb[eo][0][1]);
                                    const int b = area.at(x + kNb[eo][1][0], y + kNb[eo][1][1]);
                                    // Example: a sample of 0 between 40 and 255 gives 2 - 1 - 1 =
                                    // 0, so entry 1 is added and the result is 1.
                                    const int cat = 2 + sign(c - a) + sign(c - b);
                                    seen[eo][cat] = true;
                                    ASSERT_EQ(int(dst.at(x, y)), std::clamp(c + off[kMap[cat]], 0, max_of(depth)))
                                        << "class " << k << ", edge class " << eo << ", at " << x << "," << y;
                                }
                            EXPECT_TRUE(dst.guards_intact());
                        }
                // The samples are random, so this makes sure that every category really occurred
                // in every direction; otherwise the comparisons above could pass without having
                // tested one of them.
                for (int eo = 0; eo < 4; eo++)
                    for (int cat = 0; cat < 5; cat++)
                        EXPECT_TRUE(seen[eo][cat]) << "edge class " << eo << ", category " << cat;
            });
        });
}

// Edge class 1 reads no column outside the block and class 0 no row: a
// change there leaves the result alone.
TEST(HEVCX86Sao, EdgeReadsOnlyItsNeighbours)
{
    Rng rng;
    for (int depth : {8, 10, 12})
        at_every_level(depth, [&](const KRHEVCDSPFuncs &t) {
            check_dsp::with_pixel_type(depth, [&](auto zero) {
                using Pixel = decltype(zero);
                for (int k = 0; k < 5; k++)
                    for (int eo : {0, 1}) {
                        const int w = kClassWidth[k], h = rng.range(1, 8);
                        SaoArea<Pixel> a(h), b(h);
                        fill_samples(a.plane, rng, depth);
                        b.plane.copy_from(a.plane);
                        // Only the part of the frame that the edge class has no use for is
                        // changed: the side columns for class 1, the rows above and below for
                        // class 0. The other neighbours stay equal in both areas.
                        for (int y = -1; y <= h; y++)
                            for (int x = -1; x <= w; x++)
                                if (eo == 1 ? (x < 0 || x >= w) : (y < 0 || y >= h))
                                    b.at(x, y) = Pixel(rng.range(0, max_of(depth)));
                        int16_t off[5];
                        sao_offsets(rng, depth, off, true);
                        Plane<Pixel> da(w, h), db(w, h);
                        // Both calls use the same offsets and differ only in the altered frame, so
                        // any difference in the output means that a frame sample leaked into the
                        // result.
                        t.sao_edge[k](da.bytes(), a.block(), da.stride(), off, eo, w, h);
                        t.sao_edge[k](db.bytes(), b.block(), db.stride(), off, eo, w, h);
                        EXPECT_TRUE(check_dsp::same(da, db)) << "class " << k << ", edge class " << eo;
                    }
            });
        });
}

// ------------------------------------------------------------ deblocking

// An 8-line edge piece in a plane of exactly the window (luma 4 samples a
// side, chroma 2), lines along rows (vertical edge) or columns.
template <typename Pixel>
struct EdgeWindow {
    Plane<Pixel> plane;
    bool vertical;
    int r;
    // The plane has no spare samples: 8x8 for luma, and for chroma 4 wide and 8 high or the
    // reverse. Any store beyond the window therefore lands in the plane's guards.
    EdgeWindow(bool v, bool luma) : plane(v ? 2 * (luma ? 4 : 2) : 8, v ? 8 : 2 * (luma ? 4 : 2)), vertical(v), r(luma ? 4 : 2) {}
    // Hides the direction of the edge: line runs along it and i across it, with negative i on the
    // p side and 0 as the first q sample.
    Pixel &at(int line, int i)  // i = -r..r-1 across the edge
    {
        return vertical ? plane.at(r + i, line) : plane.at(line, r + i);
    }
    uint8_t *pix() { return reinterpret_cast<uint8_t *>(&at(0, 0)); }
};

// A line: a level on each side, a step across the edge and noise at a
// random scale, so that every decision goes both ways; some lines at the
// ends of the range or random.
template <typename Pixel>
void fill_edge(EdgeWindow<Pixel> &e, int depth, Rng &rng)
{
    const int max = max_of(depth);
    // The scale runs from 1 to a quarter of the range, so both tiny steps, which get filtered, and
    // large ones, which are left alone, occur at every depth.
    const int scale = 1 << rng.range(0, depth - 2);
    const int base = rng.range(0, max), step = rng.range(-scale, scale);
    const int kind = rng.range(0, 9);
    for (int line = 0; line < 8; line++) {
        const int noise = (line & 3) == 0 || (line & 3) == 3 ? scale / 8 : scale / 4;
        for (int i = -e.r; i < e.r; i++) {
            int v = base + (i >= 0 ? step : 0) + rng.range(-noise, noise);
            if (kind == 0)
                v = rng.range(0, max);
            else if (kind == 1)
                v = rng.range(0, 1) ? max : 0;
            e.at(line, i) = Pixel(std::clamp(v, 0, max));
        }
    }
}

template <typename F>
AssertionResult deblock_twins(F ref, F fn, int depth, bool vertical, Rng &rng, int cases)
{
    // One function serves both kinds: the function type selects the window size and, further down,
    // the call, since the chroma members take no beta.
    constexpr bool kLuma = std::is_same_v<F, KRHEVCDeblockLumaFunc>;
    AssertionResult r = AssertionSuccess();
    check_dsp::with_pixel_type(depth, [&](auto zero) {
        using Pixel = decltype(zero);
        for (int i = 0; i < cases && r; i++) {
            EdgeWindow<Pixel> want(vertical, kLuma), got(vertical, kLuma);
            fill_edge(want, depth, rng);
            got.plane.copy_from(want.plane);
            const int beta = rng.range(0, 64);
            // Each segment has its own tc and is switched off in about one case in four, so
            // filtered and unfiltered segments often meet in one call.
            const int32_t tc[2] = {rng.range(0, 3) ? rng.range(0, 24) : 0, rng.range(0, 3) ? rng.range(0, 24) : 0};
            // Zero for both segments: no side is to be skipped, which is the case the plain slots
            // are for.
            const uint8_t none[2] = {0, 0};
            if constexpr (kLuma) {
                ref(want.pix(), want.plane.stride(), beta, tc, none, none);
                fn(got.pix(), got.plane.stride(), beta, tc, none, none);
            } else {
                ref(want.pix(), want.plane.stride(), tc, none, none);
                fn(got.pix(), got.plane.stride(), tc, none, none);
            }
            r = check_dsp::same(want.plane, got.plane);
            if (!r)
                r << " (beta " << beta << ", tc " << tc[0] << " " << tc[1] << ")";
        }
    });
    return r;
}

TEST(HEVCX86Deblock, Twins)
{
    Rng rng;
    for (bool vertical : {false, true}) {
        const std::string dir = vertical ? "vertical edge" : "horizontal edge";
        twins("deblock_luma, " + dir,
              [vertical](const KRHEVCDSPFuncs &t) { return vertical ? t.deblock_luma_v : t.deblock_luma_h; },
              [&](auto ref, auto fn, const check_dsp::Case &c) {
                  ASSERT_TRUE(deblock_twins(ref, fn, c.depth, vertical, rng, kCases));
              });
        twins("deblock_chroma, " + dir,
              [vertical](const KRHEVCDSPFuncs &t) { return vertical ? t.deblock_chroma_v : t.deblock_chroma_h; },
              [&](auto ref, auto fn, const check_dsp::Case &c) {
                  ASSERT_TRUE(deblock_twins(ref, fn, c.depth, vertical, rng, kCases));
              });
    }
}

// Every line of the window set to `line`; returns line `probe` and checks
// that the lines of its segment agree.
std::vector<int> deblock_lines(const KRHEVCDSPFuncs &t, int depth, bool luma, bool vertical,
                               const std::vector<int> &line, int beta, const int32_t tc[2], int probe,
                               const std::vector<int> *second = nullptr)
{
    std::vector<int> out;
    check_dsp::with_pixel_type(depth, [&](auto zero) {
        using Pixel = decltype(zero);
        EdgeWindow<Pixel> e(vertical, luma);
        for (int l = 0; l < 8; l++)
            for (int i = -e.r; i < e.r; i++)
                e.at(l, i) = Pixel((l >= 4 && second ? *second : line)[size_t(i + e.r)]);
        const uint8_t none[2] = {0, 0};
        if (luma)
            (vertical ? t.deblock_luma_v : t.deblock_luma_h)(e.pix(), e.plane.stride(), beta, tc, none, none);
        else
            (vertical ? t.deblock_chroma_v : t.deblock_chroma_h)(e.pix(), e.plane.stride(), tc, none, none);
        EXPECT_TRUE(e.plane.guards_intact());
        for (int i = -e.r; i < e.r; i++)
            out.push_back(int(e.at(probe, i)));
        // probe & 4 is the first line of the probed segment, 0 or 4. All four lines held the same
        // input, so all four must give the same output.
        for (int l = probe & 4; l < (probe & 4) + 4; l++)
            for (int i = -e.r; i < e.r; i++)
                EXPECT_EQ(int(e.at(l, i)), out[size_t(i + e.r)]) << "line " << l;
    });
    return out;
}

TEST(HEVCX86Deblock, Values)
{
    const std::vector<int> flat = {100, 100, 100, 100, 110, 110, 110, 110};
    const int32_t tc10[2] = {10, 10}, tc2[2] = {2, 2}, tc0[2] = {0, 0};
    for (bool vertical : {false, true})
        at_every_level(8, [&](const KRHEVCDSPFuncs &t) {
            SCOPED_TRACE(vertical ? "vertical edge" : "horizontal edge");
            // With tc 10 the step of 10 is below (5 * 10 + 1) >> 1 = 25 and the strong filter
            // runs: next to the edge (100 + 200 + 200 + 220 + 110 + 4) >> 3 = 104.
            EXPECT_EQ(deblock_lines(t, 8, true, vertical, flat, 64, tc10, 0),
                      (std::vector<int>{100, 101, 103, 104, 106, 108, 109, 110}));  // strong
            // With tc 2 that bound is 5, so the normal filter runs. Its delta (9 * 10 - 3 * 10 +
            // 8) >> 4 = 4 is clipped to 2, giving 102 and 108, and the next samples move by at
            // most tc / 2 = 1.
            EXPECT_EQ(deblock_lines(t, 8, true, vertical, flat, 64, tc2, 7),
                      (std::vector<int>{100, 100, 101, 102, 108, 109, 110, 110}));  // normal
            // Beta 0 and tc 0 each switch the filter off on their own, so the line comes back as
            // it was.
            EXPECT_EQ(deblock_lines(t, 8, true, vertical, flat, 0, tc10, 0), flat);
            EXPECT_EQ(deblock_lines(t, 8, true, vertical, flat, 64, tc0, 0), flat);
            // Segment 1 fails the activity test: stored back unchanged.
            const std::vector<int> busy = {100, 140, 100, 100, 110, 110, 150, 110};
            EXPECT_EQ(deblock_lines(t, 8, true, vertical, flat, 64, tc2, 0, &busy),
                      (std::vector<int>{100, 100, 101, 102, 108, 109, 110, 110}));
            // On each side of the busy line the second difference is 40: |140 - 2 * 100 + 100|.
            // Two sides on two decision lines add up to 160, which is not below beta 64, so the
            // segment is left alone.
            EXPECT_EQ(deblock_lines(t, 8, true, vertical, flat, 64, tc2, 4, &busy), busy);
            // A segment with tc 0 beside a filtered one.
            const int32_t tc05[2] = {0, 5};
            const std::vector<int> chroma = {100, 100, 120, 120};
            EXPECT_EQ(deblock_lines(t, 8, false, vertical, chroma, 0, tc05, 0), chroma);
            // The chroma delta is (4 * 20 + 100 - 120 + 4) >> 3 = 8, clipped to tc 5: 100 becomes
            // 105 and 120 becomes 115. The outer samples only take part in the delta.
            EXPECT_EQ(deblock_lines(t, 8, false, vertical, chroma, 0, tc05, 4),
                      (std::vector<int>{100, 105, 115, 120}));
            EXPECT_EQ(deblock_lines(t, 8, false, vertical, chroma, 0, tc2, 0), (std::vector<int>{100, 102, 118, 120}));
            const int32_t tc24[2] = {24, 24};
            EXPECT_EQ(deblock_lines(t, 8, false, vertical, {0, 0, 1, 255}, 0, tc24, 0),
                      (std::vector<int>{0, 0, 25, 255}));  // -247 >> 3 = -31, clipped to -24
        });
    for (bool vertical : {false, true})
        at_every_level(12, [&](const KRHEVCDSPFuncs &t) {
            SCOPED_TRACE(vertical ? "vertical edge" : "horizontal edge");
            const int32_t tc24[2] = {24, 24};
            // At 12 bits tc is scaled by 16, so 24 allows a change of 384. The delta of 1536 is
            // clipped to that: 0 + 384 and 4095 - 384 = 3711.
            EXPECT_EQ(deblock_lines(t, 12, false, vertical, {0, 0, 4095, 4095}, 0, tc24, 0),
                      (std::vector<int>{0, 384, 3711, 4095}));
            // Decision lines flat with a step of 1000 (not strong: 1000 is
            // not below 960); line 1 has a delta of 3071, clipped to 384.
            check_dsp::with_pixel_type(12, [&](auto zero) {
                using Pixel = decltype(zero);
                EdgeWindow<Pixel> e(vertical, true);
                for (int l = 0; l < 8; l++)
                    for (int i = -4; i < 4; i++)
                        e.at(l, i) = Pixel(i < 0 ? 1000 : 2000);
                const int line1[8] = {1000, 1000, 4095, 0, 4095, 0, 2000, 2000};
                for (int i = 0; i < 8; i++)
                    e.at(1, i - 4) = Pixel(line1[i]);
                const uint8_t none[2] = {0, 0};
                (vertical ? t.deblock_luma_v : t.deblock_luma_h)(e.pix(), e.plane.stride(), 64, tc24, none, none);
                EXPECT_EQ(int(e.at(1, -1)), 384);
                EXPECT_EQ(int(e.at(1, 0)), 3711);
            });
        });
}

// A window on its own pages: rows 4096 bytes apart, some pages read-only.
// A store to one of them ends the test with a fault.
class PagedWindow {
public:
    explicit PagedWindow(int rows) : rows_(rows)
    {
        // One page for each row, so access can be withdrawn row by row.
        size_ = size_t(rows) * kPage;
        mem_ = static_cast<uint8_t *>(mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        EXPECT_NE(mem_, MAP_FAILED);
    }
    ~PagedWindow() { munmap(mem_, size_); }
    // The destructor unmaps the pages, so a copy would release the same mapping twice.
    PagedWindow(const PagedWindow &) = delete;
    PagedWindow &operator=(const PagedWindow &) = delete;

    // Row r's samples start 64 bytes into its page.
    uint8_t *row(int r) { return mem_ + size_t(r) * kPage + 64; }
    void read_only(int r) { EXPECT_EQ(mprotect(mem_ + size_t(r) * kPage, kPage, PROT_READ), 0); }
    static constexpr ptrdiff_t kPage = 4096;

private:
    int rows_;
    size_t size_;
    uint8_t *mem_;
};

// Luma with beta 0 or tc {0, 0} stores nothing, and a horizontal chroma
// edge touches only rows -1 and 0: checked with read-only pages at every
// level (a store there faults).
TEST(HEVCX86Deblock, StoresNothingOutsideItsWork)
{
    // The class assumes pages of 4096 bytes; with any other size the protection of one row would
    // not match one page.
    ASSERT_EQ(sysconf(_SC_PAGESIZE), PagedWindow::kPage);
    for (int depth : {8, 10, 12})
        at_every_level(depth, [&](const KRHEVCDSPFuncs &t) {
            const int bps = bps_of(depth), s = 1 << (depth - 8);
            auto set = [bps](uint8_t *row, int x, int v) {
                const uint16_t v16 = uint16_t(v);
                if (bps == 1)
                    row[x] = uint8_t(v);
                else
                    std::memcpy(row + 2 * x, &v16, 2);
            };
            auto get = [bps](const uint8_t *row, int x) {
                uint16_t v = row[x * bps];
                if (bps == 2)
                    std::memcpy(&v, row + 2 * x, 2);
                return int(v);
            };
            const int32_t tc0[2] = {0, 0}, tc5[2] = {5, 5};
            const uint8_t none[2] = {0, 0};
            for (bool vertical : {false, true}) {
                PagedWindow w(8);
                for (int r = 0; r < 8; r++) {
                    // The rows are filled before their pages become read-only. The samples form a
                    // small step that the filter would smooth, so only beta 0 or tc 0 keeps it
                    // from storing.
                    for (int x = 0; x < 8; x++)
                        set(w.row(r), x, (vertical ? x < 4 : r < 4) ? 100 * s : 110 * s);
                    w.read_only(r);
                }
                uint8_t *pix = vertical ? w.row(0) + 4 * bps : w.row(4);
                auto luma = vertical ? t.deblock_luma_v : t.deblock_luma_h;
                // The first call has beta 0 with a usable tc, the second a usable beta with tc 0.
                // Even storing the same values back would fault here.
                luma(pix, PagedWindow::kPage, 0, tc5, none, none);
                luma(pix, PagedWindow::kPage, 64, tc0, none, none);
            }
            PagedWindow w(4);
            for (int r = 0; r < 4; r++)
                for (int x = 0; x < 8; x++)
                    set(w.row(r), x, r < 2 ? 100 * s : 120 * s);
            // Only the outer rows are protected. The filter reads them for its delta but may write
            // just rows 1 and 2, the two next to the edge.
            w.read_only(0);
            w.read_only(3);
            t.deblock_chroma_h(w.row(2), PagedWindow::kPage, tc5, none, none);
            for (int x = 0; x < 8; x++) {
                // The delta for a step of 20 is larger than 5 at 8 bits and scales with the depth,
                // so tc decides: each side moves by 5 * s.
                EXPECT_EQ(get(w.row(1), x), 105 * s);
                EXPECT_EQ(get(w.row(2), x), 115 * s);
            }
        });
}

// Edges with skip bytes go to the _ref slots, which keep the portable
// members at every level and leave the flagged side alone.
TEST(HEVCX86Deblock, MaskedEdgesThroughTheRefSlots)
{
    const std::vector<int> flat = {100, 100, 100, 100, 110, 110, 110, 110};
    for (int depth : kDepths)
        at_every_level(depth, [&](const KRHEVCDSPFuncs &t) {
            const KRHEVCDSPFuncs portable = table_at(0, depth);
            // Function pointers are compared, so this proves that no level replaces these slots;
            // the filtering below then checks what the members do with the skip bytes.
            EXPECT_EQ(t.deblock_luma_h_ref, portable.deblock_luma_h_ref);
            EXPECT_EQ(t.deblock_luma_v_ref, portable.deblock_luma_v_ref);
            EXPECT_EQ(t.deblock_chroma_h_ref, portable.deblock_chroma_h_ref);
            EXPECT_EQ(t.deblock_chroma_v_ref, portable.deblock_chroma_v_ref);
            const int s = 1 << (depth - 8);
            check_dsp::with_pixel_type(depth, [&](auto zero) {
                using Pixel = decltype(zero);
                for (bool vertical : {false, true}) {
                    EdgeWindow<Pixel> e(vertical, true);
                    for (int l = 0; l < 8; l++)
                        for (int i = -4; i < 4; i++)
                            e.at(l, i) = Pixel(flat[size_t(i + 4)] * s);
                    const int32_t tc[2] = {10, 10};
                    // One byte for each segment: segment 0 must not change its p side and segment
                    // 1 must not change its q side.
                    const uint8_t no_p[2] = {1, 0}, no_q[2] = {0, 1};
                    (vertical ? t.deblock_luma_v_ref : t.deblock_luma_h_ref)(e.pix(), e.plane.stride(), 64, tc, no_p,
                                                                             no_q);
                    // Segment 0 keeps its p side, segment 1 its q side.
                    EXPECT_EQ(int(e.at(0, -1)), 100 * s);
                    // The strong filter on the side that may change: 100 + 200 + 220 + 220 + 110 =
                    // 850 for q0 and 100 + 200 + 200 + 220 + 110 = 830 for p0, rounded and divided
                    // by 8. At depth 8 that is 106 and 104.
                    EXPECT_EQ(int(e.at(0, 0)), (850 * s + 4) >> 3);
                    EXPECT_EQ(int(e.at(4, -1)), (830 * s + 4) >> 3);
                    EXPECT_EQ(int(e.at(4, 0)), 110 * s);
                }
            });
        });
}

// ------------------------------------------------------------ the install

TEST(HEVCX86Install, MembersByFlags)
{
    // Each set contains the ones before it, as on real processors. The single flags used further
    // down break that rule on purpose, to show which bit a member depends on.
    constexpr int kMmxext = NX_CPU_FLAG_MMX | NX_CPU_FLAG_MMXEXT;
    constexpr int kSse2 = kMmxext | NX_CPU_FLAG_SSE | NX_CPU_FLAG_SSE2;
    constexpr int kSsse3 = kSse2 | NX_CPU_FLAG_SSE3 | NX_CPU_FLAG_SSSE3;
    constexpr int kAvx = kSsse3 | NX_CPU_FLAG_SSE4 | NX_CPU_FLAG_SSE42 | NX_CPU_FLAG_AVX;
    constexpr int kAvx2 = kAvx | NX_CPU_FLAG_AVX2;
    constexpr int kSlow = kAvx2 | NX_CPU_FLAG_AVXSLOW;

    for (int depth : {9, 11, 0}) {
        // At these depths not one slot may differ from the portable table, even with AVX2.
        // Comparing bytes is meaningful because table_at starts from a zeroed table.
        const KRHEVCDSPFuncs t = table_at(kAvx2, depth), p = table_at(0, depth);
        EXPECT_EQ(std::memcmp(&t, &p, sizeof(t)), 0) << depth;
    }
    for (int depth : {8, 10, 12}) {
        // The force bit alone names no instruction set, so it must select the portable members.
        const KRHEVCDSPFuncs p = table_at(0, depth), t = table_at(NX_CPU_FLAG_FORCE, depth);
        EXPECT_EQ(std::memcmp(&t, &p, sizeof(t)), 0) << depth;
    }

    // One member of each kind at the SSSE3 level. The names show the newest instruction set each
    // member needs, from MMXEXT for the 4x4 addition to SSSE3 for the 8-bit edge and luma members.
    KRHEVCDSPFuncs t = table_at(kSsse3, 8);
    EXPECT_EQ(t.residual_add[0], kr_hevc_add_residual_4x4_8_mmxext);
    EXPECT_EQ(t.residual_add[3], kr_hevc_add_residual_32x32_8_sse2);
    EXPECT_EQ(t.residual_scale, kr_hevc_dequant_8_ssse3);
    EXPECT_EQ(t.idct[2], kr_hevc_inv_transform_16x16_8_sse2);
    EXPECT_EQ(t.idct_dc[3], kr_hevc_inv_transform_dc_32x32_8_sse2);
    EXPECT_EQ(t.sao_band[4], kr_hevc_sao_band_w64_8_sse2);
    EXPECT_EQ(t.sao_edge[0], kr_hevc_sao_edge_w8_8_ssse3);
    EXPECT_EQ(t.deblock_luma_v, kr_hevc_deblock_luma_v_8_ssse3);
    EXPECT_EQ(t.deblock_chroma_h, kr_hevc_deblock_chroma_h_8_sse2);

    // SSE2 without the MMXEXT bit: the 4x4 addition stays portable.
    t = table_at(NX_CPU_FLAG_SSE2, 8);
    EXPECT_EQ(t.residual_add[0], table_at(0, 8).residual_add[0]);
    EXPECT_EQ(t.sao_edge[0], table_at(0, 8).sao_edge[0]);  // edge needs SSSE3 at depth 8
    // At 10 bits the edge member needs only SSE2, so the same flags that leave the 8-bit slot
    // portable fill this one.
    EXPECT_EQ(table_at(NX_CPU_FLAG_SSE2, 10).sao_edge[0], kr_hevc_sao_edge_w8_10_sse2);

    // AVX2 where AVX is slow: only the 128-bit AVX2 band members.
    t = table_at(kSlow, 8);
    EXPECT_EQ(t.sao_band[0], kr_hevc_sao_band_w8_8_avx2);
    EXPECT_EQ(t.sao_band[1], kr_hevc_sao_band_w16_8_avx2);
    EXPECT_EQ(t.sao_band[2], kr_hevc_sao_band_w32_8_avx);
    EXPECT_EQ(t.sao_edge[2], kr_hevc_sao_edge_w32_8_ssse3);
    EXPECT_EQ(t.residual_add[3], kr_hevc_add_residual_32x32_8_sse2);
    EXPECT_EQ(t.idct_dc[2], kr_hevc_inv_transform_dc_16x16_8_sse2);
    EXPECT_EQ(t.idct[0], kr_hevc_inv_transform_4x4_8_avx);
    EXPECT_EQ(t.deblock_chroma_v, kr_hevc_deblock_chroma_v_8_avx);
    // At 10 bits a row of 16 samples takes 32 bytes, so class 1 already falls back to AVX, where
    // at 8 bits it could still use the AVX2 member.
    t = table_at(kSlow, 10);
    EXPECT_EQ(t.sao_band[0], kr_hevc_sao_band_w8_10_avx2);
    EXPECT_EQ(t.sao_band[1], kr_hevc_sao_band_w16_10_avx);
    EXPECT_EQ(t.sao_edge[1], kr_hevc_sao_edge_w16_10_sse2);

    // With fast AVX2 the wider blocks change over, while blocks whose rows fit 16 bytes keep their
    // 128-bit members: at 8 bits the 32x32 addition is AVX2 and the 16x16 one stays SSE2.
    t = table_at(kAvx2, 8);
    EXPECT_EQ(t.residual_add[2], kr_hevc_add_residual_16x16_8_sse2);
    EXPECT_EQ(t.residual_add[3], kr_hevc_add_residual_32x32_8_avx2);
    EXPECT_EQ(t.idct_dc[1], kr_hevc_inv_transform_dc_8x8_8_sse2);
    EXPECT_EQ(t.idct_dc[3], kr_hevc_inv_transform_dc_32x32_8_avx2);
    EXPECT_EQ(t.sao_band[3], kr_hevc_sao_band_w48_8_avx2);
    EXPECT_EQ(t.sao_edge[1], kr_hevc_sao_edge_w16_8_ssse3);
    EXPECT_EQ(t.sao_edge[4], kr_hevc_sao_edge_w64_8_avx2);
    EXPECT_EQ(t.deblock_luma_h, kr_hevc_deblock_luma_h_8_avx);
    t = table_at(kAvx2, 10);
    EXPECT_EQ(t.residual_add[0], kr_hevc_add_residual_4x4_10_mmxext);
    // Rows of 16 samples take 32 bytes at this depth, so AVX2 already applies at 16x16, one size
    // earlier than at 8 bits.
    EXPECT_EQ(t.residual_add[2], kr_hevc_add_residual_16x16_10_avx2);
    EXPECT_EQ(t.residual_scale, table_at(0, 10).residual_scale);
    EXPECT_EQ(t.idct[3], kr_hevc_inv_transform_32x32_10_avx);
    EXPECT_EQ(t.sao_edge[0], kr_hevc_sao_edge_w8_10_avx2);

    // Depth 12: no residual addition, scaling or full transform members.
    const KRHEVCDSPFuncs p12 = table_at(0, 12);
    t = table_at(kAvx2, 12);
    // The DC transforms, SAO and deblocking do have 12-bit members, so each kind is checked on its
    // own rather than the table as a whole.
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(t.residual_add[i], p12.residual_add[i]);
        EXPECT_EQ(t.idct[i], p12.idct[i]);
    }
    EXPECT_EQ(t.residual_scale, p12.residual_scale);
    EXPECT_EQ(t.idct_dc[0], kr_hevc_inv_transform_dc_4x4_12_sse2);
    EXPECT_EQ(t.idct_dc[2], kr_hevc_inv_transform_dc_16x16_12_avx2);
    EXPECT_EQ(t.sao_band[2], kr_hevc_sao_band_w32_12_avx2);
    EXPECT_EQ(t.sao_edge[3], kr_hevc_sao_edge_w48_12_avx2);
    EXPECT_EQ(t.deblock_luma_v, kr_hevc_deblock_luma_v_12_avx);
}

// ------------------------------------------------------ planted faults

// Members with one deliberate fault each: the twin checks above must
// reject every one (else they would pass a broken member too).
void wrapping_add_8x8(uint8_t *dst, const int16_t *res, ptrdiff_t stride)
{
    // Here 250 + 10 becomes 260 and is stored as 4, where the real member gives 255.
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++)
            dst[y * stride + x] = uint8_t(dst[y * stride + x] + res[y * 8 + x]);  // no clipping
}

void idct_rounding_off(int16_t *c, int limit)
{
    // The real transform runs first and only results of exactly 1 are altered, so the fault is as
    // small as one step in a few samples.
    kr_hevc_inv_transform_16x16_8_sse2(c, limit);
    for (int i = 0; i < 256; i++)
        if (c[i] == 1)
            c[i] = 0;  // as if rounded down
}

void band_without_wrap(uint8_t *dst, const uint8_t *src, ptrdiff_t ds, ptrdiff_t ss, const int16_t *offsets,
                       int pos, int width, int height)
{
    // Bands past 31 never wrap to 0.
    int16_t off[5];
    std::copy(offsets, offsets + 5, off);
    // From position 30, bands 30 and 31 keep their offsets and the entries for the wrapped bands 0
    // and 1 become zero. Only positions 29 to 31, and their equivalents above 31, show the fault,
    // so it tests whether such positions are drawn often enough.
    for (int k = 0; k < 4; k++)
        if ((pos & 31) + k > 31)
            off[k + 1] = 0;
    kr_hevc_sao_band_w32_8_sse2(dst, src, ds, ss, off, pos, width, height);
}

void edge_categories_swapped(uint8_t *dst, const uint8_t *src, ptrdiff_t ds, const int16_t *offsets, int eo, int w,
                             int h)
{
    // Entries 1 and 2 change places, which matters for local minima and for samples at the foot of
    // a slope; all other categories stay right.
    const int16_t off[5] = {offsets[0], offsets[2], offsets[1], offsets[3], offsets[4]};
    kr_hevc_sao_edge_w16_10_sse2(dst, src, ds, off, eo, w, h);
}

void luma_one_tc(uint8_t *pix, ptrdiff_t stride, int beta, const int32_t *tc, const uint8_t *p, const uint8_t *q)
{
    // Segment 1 is filtered with the tc of segment 0. This is only visible when the two values
    // differ, as they do in most random cases.
    const int32_t both[2] = {tc[0], tc[0]};
    kr_hevc_deblock_luma_v_10_sse2(pix, stride, beta, both, p, q);
}

void chroma_no_clip(uint8_t *pix, ptrdiff_t stride, const int32_t *tc, const uint8_t *p, const uint8_t *q)
{
    // Every nonzero tc becomes 24, the largest value the twin check draws, while zero still
    // switches a segment off. The result is wrong only where a smaller tc would have clipped the
    // delta.
    const int32_t wide[2] = {tc[0] ? 24 : 0, tc[1] ? 24 : 0};
    kr_hevc_deblock_chroma_h_12_sse2(pix, stride, wide, p, q);
}

TEST(HEVCX86Planted, FaultsAreCaught)
{
    Rng rng;
    const KRHEVCDSPFuncs p8 = table_at(0, 8), p10 = table_at(0, 10), p12 = table_at(0, 12);
    // A fifth of the normal number of blocks must be enough to expose each fault, which shows that
    // the full runs do not depend on luck.
    constexpr int kFew = 2000;
    // The twin functions return a result that converts to false on a mismatch, so an expected
    // failure can be tested without failing this test. Every call compares a portable member with
    // its faulty counterpart at the matching size and depth.
    EXPECT_FALSE(residual_add_twins(p8.residual_add[1], wrapping_add_8x8, 8, 8, rng, kFew));
    EXPECT_FALSE(idct_twins(p8.idct[2], idct_rounding_off, 16, rng, kFew));
    EXPECT_FALSE(sao_band_twins(p8.sao_band[2], band_without_wrap, 8, 2, rng, kFew));
    EXPECT_FALSE(sao_edge_twins(p10.sao_edge[1], edge_categories_swapped, 10, 1, rng, kFew));
    EXPECT_FALSE(deblock_twins<KRHEVCDeblockLumaFunc>(p10.deblock_luma_v, luma_one_tc, 10, true, rng, kFew));
    EXPECT_FALSE(deblock_twins<KRHEVCDeblockChromaFunc>(p12.deblock_chroma_h, chroma_no_clip, 12, false, rng, kFew));
    // And the members they were made from pass the same checks.
    EXPECT_TRUE(idct_twins(p8.idct[2], kr_hevc_inv_transform_16x16_8_sse2, 16, rng, kFew));
    // Without this counter-check, the rejections above could come from the unmodified members or
    // from the check itself instead of the planted change.
    EXPECT_TRUE(deblock_twins<KRHEVCDeblockLumaFunc>(p10.deblock_luma_v, kr_hevc_deblock_luma_v_10_sse2, 10, true,
                                                     rng, kFew));
}

} // namespace
