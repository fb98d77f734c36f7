// H.264 luma quarter-sample interpolation: the table set-up, every slot at
// every depth against a per-sample model of the interpolation equations, and
// the worked values that pin rounding and clipping.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "libnxcodec/h264/h264qpel.h"
#include "libnxcodec/h264/x86/h264qpel_x86.h"
#include "libnxcodec/dsp/x86/hpeldsp_x86.h"
#include "libnxutil/cpu.h"
#include "tests/support/check_dsp.h"

namespace {

constexpr int kDepths[] = {8, 9, 10, 12, 14};

KRQpelMCFunc slot_of(const KRH264QpelFuncs &t, int slot)
{
    const int op = slot / 48, size = slot / 16 % 3, pos = slot % 16;
    return op ? t.avg_qpel[size][pos] : t.put_qpel[size][pos];
}

// The portable table of a depth, with no CPU-specific replacement.
KRH264QpelFuncs portable_table(int depth)
{
    KRH264QpelFuncs t;
    nx_force_cpu_flags(0);
    kr_h264qpel_setup(&t, depth);
    nx_force_cpu_flags(-1);
    return t;
}

// Samples of one block's source footprint, held as int64 so the model below
// computes the standard's equations exactly. S(r, c) is relative to the
// block's top-left sample; the footprint is rows and columns -2 .. n+2.
struct Source {
    int n;
    std::vector<int64_t> v;  // (n + 5) x (n + 5)
    int64_t S(int r, int c) const { return v[(size_t)(r + 2) * (n + 5) + (c + 2)]; }
};

int64_t model_clip(int64_t v, int64_t max) { return v < 0 ? 0 : v > max ? max : v; }
int64_t model_tap(int64_t a, int64_t b, int64_t c, int64_t d, int64_t e, int64_t f)
{
    return a - 5 * b + 20 * c + 20 * d - 5 * e + f;
}
int64_t model_avg(int64_t a, int64_t b) { return (a + b + 1) >> 1; }

// Luma sample interpolation per sample: G the full sample, b and h the
// half samples, j the centre from the unrounded horizontal sums.
int64_t model_predict(const Source &s, int depth, int x, int y, int r, int c)
{
    const int64_t max = (int64_t(1) << depth) - 1;
    auto G = [&](int rr, int cc) { return s.S(rr, cc); };
    auto b1 = [&](int rr, int cc) {
        return model_tap(G(rr, cc - 2), G(rr, cc - 1), G(rr, cc), G(rr, cc + 1), G(rr, cc + 2),
                         G(rr, cc + 3));
    };
    auto b = [&](int rr, int cc) { return model_clip((b1(rr, cc) + 16) >> 5, max); };
    auto h = [&](int rr, int cc) {
        return model_clip((model_tap(G(rr - 2, cc), G(rr - 1, cc), G(rr, cc), G(rr + 1, cc),
                                     G(rr + 2, cc), G(rr + 3, cc)) + 16) >> 5, max);
    };
    auto j = [&](int rr, int cc) {
        return model_clip((model_tap(b1(rr - 2, cc), b1(rr - 1, cc), b1(rr, cc), b1(rr + 1, cc),
                                     b1(rr + 2, cc), b1(rr + 3, cc)) + 512) >> 10, max);
    };
    switch (x + 4 * y) {
    case 0: return G(r, c);
    case 1: return model_avg(G(r, c), b(r, c));
    case 2: return b(r, c);
    case 3: return model_avg(b(r, c), G(r, c + 1));
    case 4: return model_avg(G(r, c), h(r, c));
    case 5: return model_avg(b(r, c), h(r, c));
    case 6: return model_avg(b(r, c), j(r, c));
    case 7: return model_avg(b(r, c), h(r, c + 1));
    case 8: return h(r, c);
    case 9: return model_avg(h(r, c), j(r, c));
    case 10: return j(r, c);
    case 11: return model_avg(j(r, c), h(r, c + 1));
    case 12: return model_avg(G(r + 1, c), h(r, c));
    case 13: return model_avg(b(r + 1, c), h(r, c));
    case 14: return model_avg(b(r + 1, c), j(r, c));
    default: return model_avg(b(r + 1, c), h(r, c + 1));
    }
}

// The part of the footprint a slot may read: rows -2 .. n+2 only with a
// vertical offset, columns -2 .. n+2 only with a horizontal one.
struct Footprint {
    int top, left, rows, cols;
};
Footprint footprint(int n, int x, int y)
{
    return {y ? -2 : 0, x ? -2 : 0, y ? n + 5 : n, x ? n + 5 : n};
}

// A picture plane holding exactly the footprint of one call (or wider rows
// when pad > 0), rows stored top-down or bottom-up, bytes or 16-bit words.
struct Plane {
    int bytes;
    ptrdiff_t stride;
    std::vector<uint8_t> mem;
    uint8_t *origin;  // the sample at footprint row 0, column 0

    Plane(const Footprint &f, int depth, bool bottom_up, int pad)
        : bytes(depth > 8 ? 2 : 1),
          stride((ptrdiff_t)(f.cols + pad) * bytes),
          mem((size_t)f.rows * (f.cols + pad) * bytes),
          origin(mem.data() + (bottom_up ? (f.rows - 1) * stride : 0))
    {
        if (bottom_up)
            stride = -stride;
    }
    uint8_t *at(int r, int c) { return origin + r * stride + (ptrdiff_t)c * bytes; }
    void set(int r, int c, int64_t v)
    {
        if (bytes == 1) {
            *at(r, c) = (uint8_t)v;
        } else {
            const uint16_t w = (uint16_t)v;
            memcpy(at(r, c), &w, 2);
        }
    }
    int64_t get(int r, int c)
    {
        if (bytes == 1)
            return *at(r, c);
        uint16_t w;
        memcpy(&w, at(r, c), 2);
        return w;
    }
};

enum class Fill { Random, Extremes, BottomUp, WideRows };

const char *fill_name(Fill f)
{
    switch (f) {
    case Fill::Random: return "Random";
    case Fill::Extremes: return "Extremes";
    case Fill::BottomUp: return "BottomUp";
    default: return "WideRows";
    }
}

// Runs one slot on a source plane that holds exactly its footprint (plus
// random samples past each row for WideRows) and a destination at the same
// stride with guard bytes around the block; returns the block and checks
// that nothing outside it changed. src_of(r, c) gives footprint samples.
template <typename SrcOf>
std::vector<int64_t> run_slot(KRQpelMCFunc f, int depth, int n, int x, int y,
                              const std::vector<int64_t> &dst_init, SrcOf src_of, Fill fill,
                              std::mt19937 &rng)
{
    const Footprint fp = footprint(n, x, y);
    const int pad = fill == Fill::WideRows ? 7 : 0;
    Plane src(fp, depth, fill == Fill::BottomUp, pad);
    const int64_t max = (int64_t(1) << depth) - 1;
    for (int r = 0; r < fp.rows; r++)
        for (int c = 0; c < fp.cols + pad; c++)
            src.set(r, c, c < fp.cols ? src_of(fp.top + r, fp.left + c) : (int64_t)(rng() & max));

    // n rows at the shared stride, a guard row above and below and 32 guard
    // bytes at either end of the buffer.
    const ptrdiff_t row = src.stride < 0 ? -src.stride : src.stride;
    std::vector<uint8_t> dmem((size_t)((n + 2) * row + 64));
    for (auto &b : dmem)
        b = (uint8_t)rng();
    uint8_t *top = dmem.data() + 32 + (src.stride < 0 ? n * row : row);
    auto dat = [&](int r, int c) { return top + r * src.stride + (ptrdiff_t)c * src.bytes; };
    for (int r = 0; r < n; r++)
        for (int c = 0; c < n; c++) {
            const uint16_t w = (uint16_t)dst_init[(size_t)r * n + c];
            memcpy(dat(r, c), &w, src.bytes);  // little-endian host
        }
    std::vector<uint8_t> expect = dmem;

    f(dat(0, 0), src.at(-fp.top, -fp.left), src.stride);

    std::vector<int64_t> out((size_t)n * n);
    for (int r = 0; r < n; r++) {
        for (int c = 0; c < n; c++) {
            uint16_t w = 0;
            memcpy(&w, dat(r, c), src.bytes);
            out[(size_t)r * n + c] = w;
        }
        const ptrdiff_t off = dat(r, 0) - dmem.data();
        memset(dmem.data() + off, 0, (size_t)n * src.bytes);
        memset(expect.data() + off, 0, (size_t)n * src.bytes);
    }
    EXPECT_EQ(dmem, expect) << "a write outside the block";
    return out;
}

struct ModelCase {
    int depth;
    Fill fill;
};

class QpelModelTest : public ::testing::TestWithParam<ModelCase> {};

// Every slot, every depth: the kernel equals the model on inputs held in a
// buffer no larger than the slot's footprint.
TEST_P(QpelModelTest, EverySlotMatchesTheInterpolationEquations)
{
    const ModelCase mc = GetParam();
    const KRH264QpelFuncs t = portable_table(mc.depth);
    const int64_t max = (int64_t(1) << mc.depth) - 1;
    std::mt19937 rng(1234u + (unsigned)mc.depth * 7u + (unsigned)mc.fill);
    for (int slot = 0; slot < 96; slot++) {
        const bool avg = slot >= 48;
        const int n = 16 >> (slot / 16 % 3), x = slot % 4, y = slot % 16 / 4;
        SCOPED_TRACE("slot " + std::to_string(slot));
        Source s{n, std::vector<int64_t>((size_t)(n + 5) * (n + 5))};
        for (auto &v : s.v)
            v = mc.fill == Fill::Extremes ? ((rng() & 1) ? max : 0) : (int64_t)(rng() & max);
        std::vector<int64_t> dst((size_t)n * n);
        for (auto &v : dst)
            v = (int64_t)(rng() & max);
        const std::vector<int64_t> got =
            run_slot(slot_of(t, slot), mc.depth, n, x, y, dst,
                     [&](int r, int c) { return s.S(r, c); }, mc.fill, rng);
        int bad = 0;
        for (int r = 0; r < n && bad < 3; r++)
            for (int c = 0; c < n && bad < 3; c++) {
                int64_t want = model_predict(s, mc.depth, x, y, r, c);
                if (avg)
                    want = model_avg(dst[(size_t)r * n + c], want);
                if (got[(size_t)r * n + c] != want) {
                    ADD_FAILURE() << "row " << r << " col " << c << ": got "
                                  << got[(size_t)r * n + c] << ", model " << want;
                    bad++;
                }
            }
    }
}

std::vector<ModelCase> model_cases()
{
    std::vector<ModelCase> v;
    for (int d : kDepths)
        for (Fill f : {Fill::Random, Fill::Extremes, Fill::BottomUp, Fill::WideRows})
            v.push_back({d, f});
    return v;
}

INSTANTIATE_TEST_SUITE_P(AllDepths, QpelModelTest, ::testing::ValuesIn(model_cases()),
                         [](const ::testing::TestParamInfo<ModelCase> &i) {
                             return "Depth" + std::to_string(i.param.depth) +
                                    fill_name(i.param.fill);
                         });

// ---- set-up ----

KRQpelMCFunc slot_by_offset(const KRH264QpelFuncs &t, int slot)
{
    KRQpelMCFunc f;
    memcpy(&f, reinterpret_cast<const unsigned char *>(&t) + slot * sizeof(KRQpelMCFunc),
           sizeof f);
    return f;
}

TEST(H264QpelSetup, SlotArithmetic)
{
    const KRH264QpelFuncs t = portable_table(8);
    EXPECT_EQ(sizeof(KRH264QpelFuncs), 96 * sizeof(KRQpelMCFunc));
    EXPECT_EQ(slot_by_offset(t, 33), t.put_qpel[2][1]);   // put 4x4 (1, 0)
    EXPECT_EQ(slot_by_offset(t, 48), t.avg_qpel[0][0]);   // avg 16x16 (0, 0)
    EXPECT_EQ(slot_by_offset(t, 75), t.avg_qpel[1][11]);  // avg 8x8 (3, 2)
    EXPECT_EQ(slot_by_offset(t, 95), t.avg_qpel[2][15]);
}

TEST(H264QpelSetup, DepthsWithoutASetGetTheEightBitOne)
{
    const KRH264QpelFuncs eight = portable_table(8);
    for (int depth : {0, 11, 13, 15, 16, -1}) {
        SCOPED_TRACE(depth);
        const KRH264QpelFuncs t = portable_table(depth);
        for (int slot = 0; slot < 96; slot++)
            EXPECT_EQ(slot_of(t, slot), slot_of(eight, slot)) << "slot " << slot;
    }
}

TEST(H264QpelSetup, EachDepthHasItsOwnFunctions)
{
    std::set<KRQpelMCFunc> all;
    for (int depth : kDepths) {
        const KRH264QpelFuncs t = portable_table(depth);
        for (int slot = 0; slot < 96; slot++) {
            ASSERT_NE(slot_of(t, slot), nullptr);
            all.insert(slot_of(t, slot));
        }
    }
    EXPECT_EQ(all.size(), 480u);

    // A second set-up replaces every slot of the first.
    KRH264QpelFuncs t;
    nx_force_cpu_flags(0);
    kr_h264qpel_setup(&t, 10);
    kr_h264qpel_setup(&t, 9);
    nx_force_cpu_flags(-1);
    const KRH264QpelFuncs nine = portable_table(9);
    EXPECT_EQ(memcmp(&t, &nine, sizeof t), 0);
}

TEST(H264QpelSetup, WritesNothingBesideTheTable)
{
    struct Owner {
        uint64_t before;
        KRH264QpelFuncs table;
        uint64_t after;
    } o;
    o.before = 0x0123456789abcdefu;
    o.after = 0xfedcba9876543210u;
    kr_h264qpel_setup(&o.table, 12);
    EXPECT_EQ(o.before, 0x0123456789abcdefu);
    EXPECT_EQ(o.after, 0xfedcba9876543210u);
}

// The x86 step replaces slots only at depths up to 8 and at 10.
TEST(H264QpelSetup, NoCpuReplacementAtOtherDepths)
{
    for (int depth : {9, 11, 12, 13, 14, 15, 16}) {
        SCOPED_TRACE(depth);
        KRH264QpelFuncs t;
        kr_h264qpel_setup(&t, depth);
        const KRH264QpelFuncs portable = portable_table(depth);
        EXPECT_EQ(memcmp(&t, &portable, sizeof t), 0);
    }
}

// ---- worked values ----

// One call of a slot of the portable table; src_of(r, c) fills the
// footprint, dst holds dst_value before the call. Returns the block.
template <typename SrcOf>
std::vector<int64_t> predict(int depth, int slot, SrcOf src_of, int64_t dst_value = 0)
{
    const KRH264QpelFuncs t = portable_table(depth);
    const int n = 16 >> (slot / 16 % 3);
    std::mt19937 rng(7);
    return run_slot(slot_of(t, slot), depth, n, slot % 4, slot % 16 / 4,
                    std::vector<int64_t>((size_t)n * n, dst_value), src_of, Fill::Random, rng);
}

// A source whose every row holds the given six values at columns -2 .. 3.
auto row_of(std::vector<int64_t> six)
{
    return [six](int, int c) { return c >= -2 && c <= 3 ? six[(size_t)(c + 2)] : 0; };
}

constexpr int kPut4 = 32, kAvg4 = 80;  // first slot of the 4x4 rows

TEST(H264QpelValues, SixTapRoundsHalvesUp)
{
    EXPECT_EQ(predict(8, kPut4 + 2, row_of({1, 2, 3, 4, 5, 6}))[0], 4);
    EXPECT_EQ(predict(8, kPut4 + 2, row_of({0, 0, 0, 0, 0, 16}))[0], 1);
    EXPECT_EQ(predict(8, kPut4 + 2, row_of({0, 0, 0, 0, 0, 15}))[0], 0);
}

TEST(H264QpelValues, HorizontalQuarterPositions)
{
    EXPECT_EQ(predict(8, kPut4 + 1, row_of({0, 0, 0, 255, 0, 0}))[0], 80);
    EXPECT_EQ(predict(8, kPut4 + 3, row_of({0, 0, 0, 255, 0, 0}))[0], 207);
    // The half sample is clipped before it is averaged: 255, not 287.
    EXPECT_EQ(predict(8, kPut4 + 1, row_of({0, 0, 255, 255, 0, 0}))[0], 255);
}

TEST(H264QpelValues, AverageRoundsUp)
{
    auto flat = [](int64_t v) { return [v](int, int) { return v; }; };
    EXPECT_EQ(predict(8, kAvg4, flat(255), 0)[0], 128);
    EXPECT_EQ(predict(9, kAvg4, flat(511), 0)[0], 256);
    // Two roundings: destination 0, full sample 0, half sample 1 give 1.
    auto one_half = [](int, int c) -> int64_t { return c == 3 ? 16 : 0; };
    EXPECT_EQ(predict(8, kAvg4 + 1, one_half, 0)[0], 1);
}

TEST(H264QpelValues, CentreAtDepthTenHoldsTheLargestSum)
{
    // Every row reads 1023, 0, 1023, 1023, 0, 1023 around column 0: the
    // horizontal sum 42 * 1023 does not fit 16 bits unbiased.
    EXPECT_EQ(predict(10, kPut4 + 10, row_of({1023, 0, 1023, 1023, 0, 1023}))[0], 1023);
    for (int pos : {6, 9, 14})
        EXPECT_EQ(predict(10, kPut4 + pos, row_of({1023, 0, 1023, 1023, 0, 1023}))[0], 1023)
            << "position " << pos;
}

// A 16x16 call equals the four 8x8 calls on its quadrants.
TEST(H264QpelValues, SixteenEqualsFourQuadrants)
{
    for (int depth : kDepths) {
        const KRH264QpelFuncs t = portable_table(depth);
        const int bytes = depth > 8 ? 2 : 1;
        const ptrdiff_t stride = 40 * bytes;
        std::mt19937 rng(99u + (unsigned)depth);
        std::vector<uint16_t> src16(40 * 40);
        for (auto &v : src16)
            v = (uint16_t)(rng() & ((1u << depth) - 1));
        std::vector<uint8_t> src(src16.size() * 2);
        for (size_t i = 0; i < src16.size(); i++) {
            if (bytes == 1)
                src[i] = (uint8_t)src16[i];
            else
                memcpy(&src[2 * i], &src16[i], 2);
        }
        const uint8_t *s = src.data() + 4 * stride + 4 * bytes;
        for (int op = 0; op < 2; op++)
            for (int pos = 0; pos < 16; pos++) {
                SCOPED_TRACE("depth " + std::to_string(depth) + " op " + std::to_string(op) +
                             " position " + std::to_string(pos));
                std::vector<uint8_t> whole(16 * stride), quads(16 * stride);
                for (size_t i = 0; i < whole.size(); i++)
                    whole[i] = quads[i] = (uint8_t)(i * 37 % 251 & (bytes == 2 && i % 2 ? 0x3f : 0xff));
                slot_of(t, 48 * op + pos)(whole.data(), s, stride);
                for (int q = 0; q < 4; q++) {
                    const ptrdiff_t off = (q / 2) * 8 * stride + (q % 2) * 8 * bytes;
                    slot_of(t, 48 * op + 16 + pos)(quads.data() + off, s + off, stride);
                }
                EXPECT_EQ(whole, quads);
            }
    }
}

// ---- CPU-specific members beside the portable ones ----

// Runs body(ref, fn, case, slot) for every member the x86 set-up installs
// in any slot, at every CPU level this machine has and every depth.
template <typename Body>
void for_each_member(Body &&body)
{
    for (int slot = 0; slot < 96; slot++) {
        check_dsp::check_slot<KRH264QpelFuncs>(
            std::string(slot < 48 ? "put_qpel" : "avg_qpel") + "[" +
                std::to_string(slot / 16 % 3) + "][" + std::to_string(slot % 16) + "]",
            [](KRH264QpelFuncs *t, int depth) { kr_h264qpel_setup(t, depth); },
            [slot](const KRH264QpelFuncs &t) { return slot_of(t, slot); }, {8, 9, 10, 12, 14},
            [&](auto ref, auto fn, const check_dsp::Case &c) { body(ref, fn, c, slot); });
    }
}

// The source window of a block, rows and columns -2 .. n+5 at most, and
// the destination, in planes whose rows share one stride (a multiple of
// 16 bytes); top-down, or bottom-up with a negative stride.
template <typename Pixel>
struct TwinBlocks {
    int n;
    bool bottom_up = false;
    check_dsp::Plane<Pixel> src, want, got;
    explicit TwinBlocks(int n_)
        : n(n_), src(n_ + 8, n_ + 5, 64 * sizeof(Pixel)), want(n_, n_, 64 * sizeof(Pixel)),
          got(n_, n_, 64 * sizeof(Pixel))
    {
    }
    ptrdiff_t stride() const { return bottom_up ? -src.stride() : src.stride(); }
    // Block row r, column c (r, c from -2).
    Pixel &s(int r, int c) { return src.at(c + 2, bottom_up ? n + 2 - r : r + 2); }
    const uint8_t *s0() { return reinterpret_cast<const uint8_t *>(&s(0, 0)); }
    uint8_t *d0(check_dsp::Plane<Pixel> &p)
    {
        return reinterpret_cast<uint8_t *>(&p.at(0, bottom_up ? n - 1 : 0));
    }
    Pixel d(const check_dsp::Plane<Pixel> &p, int r, int c) const
    {
        return p.at(c, bottom_up ? n - 1 - r : r);
    }
    template <typename F>
    void fill_src(F f)
    {
        for (int r = -2; r < n + 3; r++)
            for (int c = -2; c < n + 6; c++)
                s(r, c) = (Pixel)f(r, c);
    }
    void fill_dst(check_dsp::Rng &rng, int depth, int value = -1)
    {
        if (value < 0)
            want.fill_random(rng, depth);
        else
            want.fill((Pixel)value);
        got.copy_from(want);
    }
    ::testing::AssertionResult run(KRQpelMCFunc ref, KRQpelMCFunc fn)
    {
        ref(d0(want), s0(), stride());
        fn(d0(got), s0(), stride());
        return check_dsp::same(want, got);
    }
};

// Random rounds per member; KORVID_CHECK_QUICK=1 (set for the run under an
// emulated CPU, which checks instructions rather than arithmetic) takes
// one in fifty.
int random_rounds(int n)
{
    const char *quick = getenv("KORVID_CHECK_QUICK");
    return quick && atoi(quick) ? std::max(n / 50, 1) : n;
}

// Every member beside its portable twin: 10^4 random blocks (a quarter of
// them of extremes only, half with a negative stride), then the patterns
// whose results are known.
TEST(H264QpelCheck, EverySlot)
{
    check_dsp::Rng rng;
    const int rounds = random_rounds(10000);
    for_each_member([&](KRQpelMCFunc ref, KRQpelMCFunc fn, const check_dsp::Case &c, int slot) {
        const int n = 16 >> (slot / 16 % 3), x = slot % 4, y = slot % 16 / 4;
        const bool avg = slot >= 48;
        const int max = (1 << c.depth) - 1;
        check_dsp::with_pixel_type(c.depth, [&](auto zero) {
            using Pixel = decltype(zero);
            TwinBlocks<Pixel> b(n);
            for (int round = 0; round < rounds; round++) {
                b.bottom_up = round & 1;
                if (round % 4 == 2)
                    b.fill_src([&](int, int) { return (rng.u32() & 1) ? max : 0; });
                else
                    b.src.fill_random(rng, c.depth);
                b.fill_dst(rng, c.depth);
                ASSERT_TRUE(b.run(ref, fn)) << "round " << round;
            }
            check_dsp::time_calls(c, [&] { ref(b.d0(b.want), b.s0(), b.stride()); },
                                  [&] { fn(b.d0(b.got), b.s0(), b.stride()); });

            // Patterns, each also given bottom-up: f(r, c) fills the
            // source, dst the destination; check(v) tests output (0, 0).
            auto cls = [](int k) { return (k + 2) % 6 == 1 || (k + 2) % 6 == 4; };
            auto pattern = [&](const char *what, auto f, int dst, auto check) {
                for (bool up : {false, true}) {
                    SCOPED_TRACE(std::string(what) + (up ? " bottom-up" : ""));
                    b.bottom_up = up;
                    b.fill_src(f);
                    b.fill_dst(rng, c.depth, dst);
                    ASSERT_TRUE(b.run(ref, fn));
                    check((int)b.d(b.got, 0, 0));
                }
            };
            // Flat v gives v (and v averaged into v).
            for (int v : {0, 1, max / 3, max - 1, max})
                pattern("flat", [v](int, int) { return v; }, v,
                        [&](int got) { EXPECT_EQ(got, v); });
            // One-pass filters at the clipping edges: rows (x = 2) or
            // columns (y = 2) 0,0,M,M,0,0 give M and M,M,0,0,M,M give 0.
            for (int hi : {0, 1}) {
                auto six = [hi, max](int k) {
                    const int m = (k + 2) % 6;
                    return ((m == 2 || m == 3) != (hi == 1)) ? max : 0;
                };
                const int expect = hi ? 0 : max;
                pattern("rows of six", [&](int, int col) { return six(col); }, 0, [&](int got) {
                    if (x == 2 && y == 0) {
                        EXPECT_EQ(got, avg ? (expect + 1) >> 1 : expect);
                    }
                });
                pattern("columns of six", [&](int row, int) { return six(row); }, 0,
                        [&](int got) {
                            if (x == 0 && y == 2) {
                                EXPECT_EQ(got, avg ? (expect + 1) >> 1 : expect);
                            }
                        });
            }
            // The centre extreme: columns -2, 0, 1, 3 carry M,0,M,M,0,M down
            // rows -2 .. 3, columns -1, 2 the complement; the centre is M.
            pattern("centre extreme", [&](int r, int col) { return cls(r) == cls(col) ? max : 0; },
                    0, [&](int got) {
                        if (x == 2 && y == 2 && !avg) {
                            EXPECT_EQ(got, max);
                        }
                    });
            // Checkerboards of 0 and M, single samples and 2x2 squares.
            pattern("checkerboard", [&](int r, int col) { return (r + col) & 1 ? max : 0; }, max,
                    [](int) {});
            pattern("squares",
                    [&](int r, int col) { return ((r + 2) / 2 + (col + 2) / 2) & 1 ? max : 0; }, 0,
                    [](int) {});
            // Averages round up: 0 averaged with a prediction of 1 is 1.
            if (avg)
                pattern("round up", [](int, int) { return 1; }, 0,
                        [](int got) { EXPECT_EQ(got, 1); });
        });
    });
}

// Sources a few steps from black or from the top of the range put the
// filtered values just either side of the clipping bounds, where uniform
// and all-extreme sources seldom land: every member beside its twin there.
TEST(H264QpelCheck, NearTheClipBounds)
{
    check_dsp::Rng rng;
    const int rounds = random_rounds(2000);
    for_each_member([&](KRQpelMCFunc ref, KRQpelMCFunc fn, const check_dsp::Case &c, int slot) {
        const int n = 16 >> (slot / 16 % 3);
        const int max = (1 << c.depth) - 1;
        check_dsp::with_pixel_type(c.depth, [&](auto zero) {
            using Pixel = decltype(zero);
            TwinBlocks<Pixel> b(n);
            for (int round = 0; round < rounds; round++) {
                b.bottom_up = round & 1;
                const bool top = round & 2;
                const uint32_t spread = 2 + rng.u32() % 8;
                b.fill_src([&](int, int) {
                    const int d = (int)(rng.u32() % spread);
                    return top ? max - d : d;
                });
                b.fill_dst(rng, c.depth);
                ASSERT_TRUE(b.run(ref, fn)) << "round " << round << (top ? ", near the top" : ", near 0");
            }
        });
    });
}

// Which source columns right of the n+2 one a member may read: three more
// through whole 8-sample groups of the centre's first pass and of the
// 8-bit SSSE3 horizontal filter. (2, 1) and (2, 3) of 8- and 16-wide
// blocks filter rows first: no centre over-read, only the SSSE3 row
// filter's.
int over_read(int depth, const check_dsp::Case &c, int n, int x, int y)
{
    const bool rows_first = x == 2 && (y == 1 || y == 3) && n >= 8;
    const bool centre = ((x == 2 && y != 0) || (y == 2 && x != 0)) && !rows_first;
    const bool ssse3_rows = depth == 8 && x != 0 && std::string(c.level->name) != "sse2";
    return centre || ssse3_rows ? 3 : 0;
}

// Every member reads only its window: the rows and columns the portable
// slot reads plus its declared over-read. Everything else in the source
// rows (the over-read columns too) is random and changes between calls,
// which must change no result, and the planes hold exactly the window's
// rows with guard bytes above and below. A second copy of the window in a
// heap block that ends with the window's last sample, and a destination
// block that ends with the block's last sample, let the address sanitizer
// see any read past them.
TEST(H264QpelCheck, ReadsOnlyItsWindow)
{
    check_dsp::Rng rng;
    for_each_member([&](KRQpelMCFunc ref, KRQpelMCFunc fn, const check_dsp::Case &c, int slot) {
        const int n = 16 >> (slot / 16 % 3), x = slot % 4, y = slot % 16 / 4;
        const Footprint fp = footprint(n, x, y);
        const int cols = fp.cols + over_read(c.depth, c, n, x, y);
        check_dsp::with_pixel_type(c.depth, [&](auto zero) {
            using Pixel = decltype(zero);
            const int bytes = (int)sizeof(Pixel);
            const ptrdiff_t row = (cols * bytes + 15) / 16 * 16;
            const int row_px = (int)(row / bytes);
            check_dsp::Plane<Pixel> src(row_px, fp.rows, row);
            check_dsp::Plane<Pixel> want(n, n, row), got(n, n, row);
            const size_t src_len = (size_t)(fp.rows - 1) * row + (size_t)cols * bytes;
            const size_t dst_len = (size_t)(n - 1) * row + (size_t)n * bytes;
            std::vector<uint8_t> exact_src(src_len), exact_dst(dst_len);
            for (int round = 0; round < 20; round++) {
                const bool up = round & 1;
                const ptrdiff_t stride = up ? -row : row;
                // The block's (0, 0) in rows of `row` bytes at base, the
                // window's first row top rows above it; bottom-up the
                // window's rows are read last to first.
                auto origin = [&](uint8_t *base, int rows, int top, int left) {
                    return base + (up ? rows - 1 + top : -top) * row - left * bytes;
                };
                src.fill_random(rng, c.depth);
                want.fill_random(rng, c.depth);
                got.copy_from(want);
                const uint8_t *s = origin(src.bytes(), fp.rows, fp.top, fp.left);
                ref(origin(want.bytes(), n, 0, 0), s, stride);
                for (int pass = 0; pass < 2; pass++) {
                    for (int r = 0; r < fp.rows; r++)
                        rng.fill(src.row(r) + fp.cols, (size_t)(row_px - fp.cols), c.depth);
                    check_dsp::Plane<Pixel> out(n, n, row);
                    out.copy_from(got);
                    fn(origin(out.bytes(), n, 0, 0), s, stride);
                    ASSERT_TRUE(check_dsp::same(want, out)) << "round " << round;
                }
                // The window alone, nothing after its last sample.
                for (int r = 0; r < fp.rows; r++)
                    memcpy(exact_src.data() + r * row, src.row(r), (size_t)cols * bytes);
                for (int r = 0; r < n; r++)
                    memcpy(exact_dst.data() + r * row, got.row(r), (size_t)n * bytes);
                fn(origin(exact_dst.data(), n, 0, 0),
                   origin(exact_src.data(), fp.rows, fp.top, fp.left), stride);
                for (int r = 0; r < n; r++)
                    ASSERT_EQ(memcmp(exact_dst.data() + r * row, want.row(r), (size_t)n * bytes), 0)
                        << "exact window, round " << round << ", row " << r;
            }
        });
    });
}

// ---- the x86 set-up ----

// Which slots a set-up replaces, against the portable table of its depth.
std::vector<int> replaced(int depth, int flags)
{
    const KRH264QpelFuncs portable = portable_table(depth);
    KRH264QpelFuncs t;
    nx_force_cpu_flags(flags);
    kr_h264qpel_setup(&t, depth);
    nx_force_cpu_flags(-1);
    std::vector<int> v;
    for (int slot = 0; slot < 96; slot++)
        if (slot_of(t, slot) != slot_of(portable, slot))
            v.push_back(slot);
    return v;
}

// MMX goes with every level, as the CPU reports it.
constexpr int MMX = NX_CPU_FLAG_MMX, M = MMX | NX_CPU_FLAG_MMXEXT, S2 = NX_CPU_FLAG_SSE2,
              S3 = NX_CPU_FLAG_SSSE3, AVX = NX_CPU_FLAG_AVX, AVX2 = NX_CPU_FLAG_AVX2;

std::vector<int> slots_where(bool (*pred)(int op, int size, int x, int y))
{
    std::vector<int> v;
    for (int slot = 0; slot < 96; slot++)
        if (pred(slot / 48, slot / 16 % 3, slot % 4, slot % 16 / 4))
            v.push_back(slot);
    return v;
}

struct DispatchCase {
    const char *what;
    int depth, flags;
    size_t count;
    bool (*pred)(int op, int size, int x, int y);  // the replaced slots
};

TEST(H264QpelSetup, X86SetsByLevelAndDepth)
{
    auto none = [](int, int, int, int) { return false; };
    const DispatchCase cases[] = {
        {"depth 8, no flags", 8, 0, 0, none},
        {"depth 9, all", 9, M | S2 | S3, 0, none},
        {"depth 12, all", 12, M | S2 | S3, 0, none},
        {"depth 14, all", 14, M | S2 | S3, 0, none},
        {"depth 8, mmxext", 8, M, 32,
         [](int op, int size, int x, int y) {
             return (size == 2 && (op || x || y)) || (op && size == 1 && !x && !y);
         }},
        {"depth 8, sse2 without mmxext", 8, MMX | S2, 50,
         [](int, int size, int x, int y) { return size < 2 && (y || (size == 0 && !x)); }},
        {"depth 8, ssse3", 8, MMX | S3, 48,
         [](int, int size, int x, int) { return size < 2 && x; }},
        {"depth 8, mmxext and sse2", 8, M | S2, 82,
         [](int op, int size, int x, int y) {
             return size == 2 ? (op || x || y) : (y || (!x && (size == 0 || op)));
         }},
        {"depth 8, all", 8, M | S2 | S3, 94,
         [](int op, int size, int x, int y) { return op || x || y || size == 0; }},
        {"depth 10, mmxext", 10, M, 32, [](int, int size, int, int) { return size == 2; }},
        {"depth 10, sse2", 10, MMX | S2, 64,
         [](int, int size, int, int) { return size < 2; }},
        {"depth 10, ssse3", 10, MMX | S3, 12,
         [](int, int size, int x, int y) { return size < 2 && x && !y; }},
        {"depth 10, all", 10, M | S2 | S3, 96, [](int, int, int, int) { return true; }},
        {"depth 8, all with avx", 8, M | S2 | S3 | AVX, 94,
         [](int op, int size, int x, int y) { return op || x || y || size == 0; }},
        {"depth 10, all with avx", 10, M | S2 | S3 | AVX, 96, [](int, int, int, int) { return true; }},
        {"depth 8, all with avx2", 8, M | S2 | S3 | AVX | AVX2, 94,
         [](int op, int size, int x, int y) { return op || x || y || size == 0; }},
        {"depth 10, all with avx2", 10, M | S2 | S3 | AVX | AVX2, 96, [](int, int, int, int) { return true; }},
    };
    for (const DispatchCase &dc : cases) {
        SCOPED_TRACE(dc.what);
        const std::vector<int> got = replaced(dc.depth, dc.flags);
        EXPECT_EQ(got.size(), dc.count);
        EXPECT_EQ(got, slots_where(dc.pred));
    }

    // The 8-bit full-sample slots hold the shared full-sample kernels.
    KRH264QpelFuncs t;
    nx_force_cpu_flags(M | S2 | S3);
    kr_h264qpel_setup(&t, 8);
    EXPECT_EQ(t.avg_qpel[1][0], kr_avg8x8_full_mmxext);
    EXPECT_EQ(t.put_qpel[0][0], kr_put16x16_full_sse2);
    EXPECT_EQ(t.avg_qpel[0][0], kr_avg16x16_full_sse2);
    EXPECT_EQ(t.avg_qpel[2][0], kr_h264qpel_avg_q00_4_mmxext);
    EXPECT_EQ(t.put_qpel[0][6], kr_h264qpel_put_q21_16_ssse3);
    EXPECT_EQ(t.avg_qpel[1][4], kr_h264qpel_avg_q01_8_sse2);
    // With AVX the 8-bit 16- and 8-wide moved entries are the AVX builds
    // of the SSE2 and SSSE3 ones; the full-sample and 4-wide ones stay.
    nx_force_cpu_flags(M | S2 | S3 | AVX);
    kr_h264qpel_setup(&t, 8);
    EXPECT_EQ(t.put_qpel[0][6], kr_h264qpel_put_q21_16_avx);
    EXPECT_EQ(t.avg_qpel[1][4], kr_h264qpel_avg_q01_8_avx);
    EXPECT_EQ(t.put_qpel[0][0], kr_put16x16_full_sse2);
    EXPECT_EQ(t.avg_qpel[2][0], kr_h264qpel_avg_q00_4_mmxext);
    // With AVX2 the 8-bit 16- and 8-wide entries but the full sample are
    // the AVX2 ones; the others stay.
    nx_force_cpu_flags(M | S2 | S3 | AVX | AVX2);
    kr_h264qpel_setup(&t, 8);
    EXPECT_EQ(t.put_qpel[0][4], kr_h264qpel_put_q01_16_avx2);
    EXPECT_EQ(t.put_qpel[0][8], kr_h264qpel_put_q02_16_avx2);
    EXPECT_EQ(t.avg_qpel[0][12], kr_h264qpel_avg_q03_16_avx2);
    EXPECT_EQ(t.put_qpel[0][6], kr_h264qpel_put_q21_16_avx2);
    EXPECT_EQ(t.avg_qpel[0][10], kr_h264qpel_avg_q22_16_avx2);
    EXPECT_EQ(t.put_qpel[0][14], kr_h264qpel_put_q23_16_avx2);
    EXPECT_EQ(t.put_qpel[1][8], kr_h264qpel_put_q02_8_avx2);
    EXPECT_EQ(t.avg_qpel[1][12], kr_h264qpel_avg_q03_8_avx2);
    EXPECT_EQ(t.put_qpel[1][5], kr_h264qpel_put_q11_8_avx2);
    EXPECT_EQ(t.put_qpel[1][7], kr_h264qpel_put_q31_8_avx2);
    EXPECT_EQ(t.avg_qpel[1][13], kr_h264qpel_avg_q13_8_avx2);
    EXPECT_EQ(t.avg_qpel[1][15], kr_h264qpel_avg_q33_8_avx2);
    EXPECT_EQ(t.put_qpel[1][9], kr_h264qpel_put_q12_8_avx2);
    EXPECT_EQ(t.avg_qpel[1][11], kr_h264qpel_avg_q32_8_avx2);
    EXPECT_EQ(t.put_qpel[1][10], kr_h264qpel_put_q22_8_avx2);
    EXPECT_EQ(t.avg_qpel[1][6], kr_h264qpel_avg_q21_8_avx2);
    EXPECT_EQ(t.put_qpel[1][2], kr_h264qpel_put_q20_8_avx2);
    EXPECT_EQ(t.avg_qpel[1][1], kr_h264qpel_avg_q10_8_avx2);
    EXPECT_EQ(t.put_qpel[0][5], kr_h264qpel_put_q11_16_avx2);
    EXPECT_EQ(t.avg_qpel[0][15], kr_h264qpel_avg_q33_16_avx2);
    EXPECT_EQ(t.put_qpel[0][9], kr_h264qpel_put_q12_16_avx2);
    EXPECT_EQ(t.avg_qpel[0][11], kr_h264qpel_avg_q32_16_avx2);
    EXPECT_EQ(t.put_qpel[0][2], kr_h264qpel_put_q20_16_avx2);
    EXPECT_EQ(t.avg_qpel[0][3], kr_h264qpel_avg_q30_16_avx2);
    // Depth 10 with SSSE3 differs from the SSE2 set only at (1..3, 0) of
    // 16x16 and 8x8.
    KRH264QpelFuncs sse2;
    nx_force_cpu_flags(M | S2);
    kr_h264qpel_setup(&sse2, 10);
    kr_h264qpel_setup(&t, 10);
    nx_force_cpu_flags(M | S2 | S3);
    kr_h264qpel_setup(&t, 10);
    nx_force_cpu_flags(-1);
    for (int slot = 0; slot < 96; slot++) {
        const int size = slot / 16 % 3, x = slot % 4, y = slot % 16 / 4;
        EXPECT_EQ(slot_of(t, slot) != slot_of(sse2, slot), size < 2 && x && !y) << "slot " << slot;
    }
    EXPECT_EQ(t.put_qpel[0][2], kr_h264qpel_put_q20_16_10_ssse3);
    EXPECT_EQ(sse2.avg_qpel[1][10], kr_h264qpel_avg_q22_8_10_sse2);
    EXPECT_EQ(sse2.put_qpel[2][0], kr_h264qpel_put_q00_4_10_mmxext);
}

} // namespace
