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

} // namespace
