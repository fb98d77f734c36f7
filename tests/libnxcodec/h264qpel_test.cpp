// H.264 luma quarter-sample interpolation: the table set-up, every slot at
// every depth against a per-sample model of the interpolation equations, and
// the worked values that pin rounding and clipping.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "libnxcodec/h264qpel.h"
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

// Every slot that the x86 set-up replaces, at every CPU level this machine
// has and every depth, on the same random source (with its footprint
// margins) and destination.
TEST(H264QpelCheck, EverySlot)
{
    check_dsp::Rng rng;
    for (int slot = 0; slot < 96; slot++) {
        const int n = 16 >> (slot / 16 % 3);
        check_dsp::check_slot<KRH264QpelFuncs>(
            std::string(slot < 48 ? "put_qpel" : "avg_qpel") + "[" +
                std::to_string(slot / 16 % 3) + "][" + std::to_string(slot % 16) + "]",
            [](KRH264QpelFuncs *t, int depth) { kr_h264qpel_setup(t, depth); },
            [slot](const KRH264QpelFuncs &t) { return slot_of(t, slot); }, {8, 9, 10, 12, 14},
            [&](auto ref, auto fn, const check_dsp::Case &c) {
                check_dsp::with_pixel_type(c.depth, [&](auto zero) {
                    using Pixel = decltype(zero);
                    // One stride serves source and destination.
                    check_dsp::Plane<Pixel> src(n + 5, n + 5, 64 * sizeof(Pixel));
                    check_dsp::Plane<Pixel> want(n, n, 64 * sizeof(Pixel));
                    check_dsp::Plane<Pixel> got(n, n, 64 * sizeof(Pixel));
                    const uint8_t *s = src.bytes() + 2 * src.stride() + 2 * sizeof(Pixel);
                    for (int round = 0; round < 8; round++) {
                        src.fill_random(rng, c.depth);
                        want.fill_random(rng, c.depth);
                        got.copy_from(want);
                        ref(want.bytes(), s, src.stride());
                        fn(got.bytes(), s, src.stride());
                        ASSERT_TRUE(check_dsp::same(want, got));
                    }
                    check_dsp::time_calls(c, [&] { ref(want.bytes(), s, src.stride()); },
                                          [&] { fn(got.bytes(), s, src.stride()); });
                });
            });
    }
}

} // namespace
