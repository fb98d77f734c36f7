// LPC analysis: reflection coefficients of known processes, edge blocks,
// quantisation, context rebuilds and the x86 kernels beside the portable
// ones.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "libnxcodec/aac/lpc.h"
#include "libnxutil/cpu.h"
#include "libnxutil/error.h"
#include "tests/support/check_dsp.h"

namespace {

struct Lpc {
    KRLPCContext ctx{};
    Lpc(int blocksize, int max_order, KRLPCType type = KR_LPC_TYPE_LEVINSON)
    {
        EXPECT_EQ(kr_lpc_init(&ctx, blocksize, max_order, type), 0);
    }
    ~Lpc() { kr_lpc_end(&ctx); }
};

// x[n] = -a1 x[n-1] - a2 x[n-2] + e[n], e Gaussian (Box-Muller over the
// standard engine, so every library draws the same block).
std::vector<float> ar2(int n, double a1, double a2, uint32_t seed)
{
    std::mt19937 gen(seed);
    auto noise = [&gen] {
        const double u1 = (gen() + 1.0) / 4294967297.0, u2 = gen() / 4294967296.0;
        return sqrt(-2.0 * log(u1)) * cos(2.0 * M_PI * u2);
    };
    std::vector<float> x(size_t(n) + 1000);
    double y1 = 0, y2 = 0;
    for (auto &v : x) {
        const double y = -a1 * y1 - a2 * y2 + noise();
        v = float(y);
        y2 = y1;
        y1 = y;
    }
    return std::vector<float>(x.begin() + 1000, x.end());
}

} // namespace

// A sinusoid obeys x[n] = 2 cos(w) x[n-1] - x[n-2]: an AR(2) block with
// a1 = -2 cos(w) and a2 = 1, whose reflection coefficients are
// k1 = a1 / (1 + a2) = -cos(w) and k2 = a2 = 1.
TEST(Lpc, RecoversReflectionCoefficientsOfAnAr2Block)
{
    for (double w : {0.05, 0.3, 1.0, 2.0}) {
        const int n = 2048;
        std::vector<float> x(n);
        for (int i = 0; i < n; i++)
            x[size_t(i)] = float(1000.0 * cos(w * i + 0.3));
        Lpc lpc(n, 20);
        double ref[2];
        const double gain = kr_lpc_calc_ref_coefs_f(&lpc.ctx, x.data(), n, 2, ref);
        EXPECT_NEAR(ref[0], -cos(w), 1e-3) << w;
        EXPECT_NEAR(ref[1], 1.0, 1e-3) << w;
        EXPECT_GT(gain, 1.0) << w;
    }
}

// The window's weights are kept for the last length: one context asked in
// turn for other lengths, the same length again and the whole block gives
// what a fresh context gives each time.
TEST(Lpc, ReusedContextMatchesFreshOnesAcrossLengths)
{
    const std::vector<float> x = ar2(2048, -1.2, 0.5, 7);
    Lpc reused(2048, 20);
    for (int len : {600, 600, 97, 2048, 600, 2})
        for (int order : {1, 8}) {
            if (order >= len)
                continue;
            Lpc fresh(2048, 20);
            double want[8], got[8];
            const double want_gain =
                kr_lpc_calc_ref_coefs_f(&fresh.ctx, x.data(), len, order, want);
            const double got_gain =
                kr_lpc_calc_ref_coefs_f(&reused.ctx, x.data(), len, order, got);
            EXPECT_EQ(memcmp(&want_gain, &got_gain, sizeof(double)), 0) << len << " " << order;
            EXPECT_EQ(memcmp(want, got, sizeof(double) * size_t(order)), 0) << len << " " << order;
        }
}

TEST(Lpc, OrderOneIsTheFirstAutocorrelationRatio)
{
    Lpc lpc(256, 20);
    const std::vector<float> x = ar2(200, -0.8, 0.0, 3);
    double ref[1];
    kr_lpc_calc_ref_coefs_f(&lpc.ctx, x.data(), 200, 1, ref);
    double autoc[2];
    lpc.ctx.compute_autocorr(lpc.ctx.windowed_samples, 200, 1, autoc);
    EXPECT_DOUBLE_EQ(ref[0], -autoc[1] / autoc[0]);
}

TEST(Lpc, ZeroBlockGivesNan)
{
    Lpc lpc(2048, 20);
    const std::vector<float> zeros(1024, 0.0f);
    double ref[12];
    const double gain = kr_lpc_calc_ref_coefs_f(&lpc.ctx, zeros.data(), 1024, 12, ref);
    EXPECT_TRUE(std::isnan(gain));
    EXPECT_EQ(ref[0], -1.0);
    for (int i = 1; i < 12; i++)
        EXPECT_EQ(ref[i], 0.0) << i;
}

TEST(Lpc, WindowEdges)
{
    // Length 1: a single 0; length 2: both weights 0; odd lengths: zero at
    // the middle.
    const int32_t data[5] = {1000, -2000, 3000, 4000, 5000};
    double out[5];
    kr_lpc_apply_window(data, 1, out);
    EXPECT_EQ(out[0], 0.0);
    kr_lpc_apply_window(data, 2, out);
    EXPECT_EQ(out[0], 0.0);
    EXPECT_EQ(out[1], 0.0);
    kr_lpc_apply_window(data, 5, out);
    EXPECT_EQ(out[2], 0.0);
}

TEST(Lpc, QuantizeCoefs)
{
    struct {
        std::vector<double> lpc;
        int precision, min_shift, max_shift, zero_shift;
        std::vector<int32_t> want;
        int want_shift;
    } const cases[] = {
        // Too small for any shift: zeros and the zero shift.
        {{1e-6, -1e-6}, 15, 0, 9, 4, {0, 0}, 4},
        // Stored negated and scaled, carrying the rounding error on.
        {{0.5, -0.25, 0.3}, 15, 0, 9, 0, {-256, 128, -154}, 9},
        // Precision 15: within +-16383 after lowering the shift.
        {{40.0, -3.0}, 15, 0, 15, 0, {-10240, 768}, 8},
    };
    for (const auto &c : cases) {
        std::vector<double> in = c.lpc;
        std::vector<int32_t> out(in.size());
        int shift = -1;
        kr_lpc_quantize_coefs(in.data(), int(in.size()), c.precision, out.data(), &shift,
                              c.min_shift, c.max_shift, c.zero_shift);
        EXPECT_EQ(out, c.want);
        EXPECT_EQ(shift, c.want_shift);
    }
}

TEST(Lpc, CalcCoefsRebuildsForAnotherBlockSize)
{
    std::vector<int32_t> samples(4096);
    const std::vector<float> x = ar2(4096, -1.1, 0.4, 11);
    for (size_t i = 0; i < samples.size(); i++)
        samples[i] = int32_t(x[i] * 1000.0f);
    for (KRLPCType type : {KR_LPC_TYPE_LEVINSON, KR_LPC_TYPE_CHOLESKY}) {
        int32_t want[KR_LPC_MAX_ORDER][KR_LPC_MAX_ORDER] = {}, got[KR_LPC_MAX_ORDER][KR_LPC_MAX_ORDER] = {};
        int want_shift[KR_LPC_MAX_ORDER] = {}, got_shift[KR_LPC_MAX_ORDER] = {};
        Lpc fresh(4096, 8, type);
        const int want_order = kr_lpc_calc_coefs(&fresh.ctx, samples.data(), 4096, 1, 8, 15, want,
                                                 want_shift, type, 3, 0, 0, 15, 0);
        Lpc reused(1024, 20, KR_LPC_TYPE_LEVINSON);
        const int got_order = kr_lpc_calc_coefs(&reused.ctx, samples.data(), 4096, 1, 8, 15, got,
                                                got_shift, type, 3, 0, 0, 15, 0);
        EXPECT_EQ(reused.ctx.blocksize, 4096);
        EXPECT_EQ(got_order, want_order);
        ASSERT_GE(want_order, 2) << type;
        for (int i = 0; i < want_order; i++)
            EXPECT_EQ(got[want_order - 1][i], want[want_order - 1][i]) << type << " " << i;
        EXPECT_EQ(got_shift[want_order - 1], want_shift[want_order - 1]);
        // Every order at once with omethod 1.
        EXPECT_EQ(kr_lpc_calc_coefs(&reused.ctx, samples.data(), 4096, 1, 8, 15, got, got_shift,
                                    type, 3, 1, 0, 15, 0),
                  8);
    }
}

// Order estimation where no coefficient exceeds 0.10 keeps min_order.
TEST(Lpc, OrderEstimateFallsBackToMinOrder)
{
    std::vector<int32_t> samples(16384);
    std::mt19937 gen(5);
    for (auto &s : samples)
        s = int32_t(gen() % 2001) - 1000; // white: every reflection is small
    int32_t coefs[KR_LPC_MAX_ORDER][KR_LPC_MAX_ORDER];
    int shift[KR_LPC_MAX_ORDER];
    Lpc lpc(16384, 16);
    EXPECT_EQ(kr_lpc_calc_coefs(&lpc.ctx, samples.data(), 16384, 3, 16, 15, coefs, shift,
                                KR_LPC_TYPE_LEVINSON, 1, 0, 0, 15, 0),
              3);
}

namespace {

struct LpcSlots {
    void (*apply_window)(const int32_t *, ptrdiff_t, double *);
    void (*compute_autocorr)(const double *, ptrdiff_t, int, double *);
};

void setup_slots(LpcSlots *t, int)
{
    KRLPCContext c{};
    c.apply_window = kr_lpc_apply_window;
    c.compute_autocorr = kr_lpc_compute_autocorr;
    kr_lpc_init_x86(&c);
    t->apply_window = c.apply_window;
    t->compute_autocorr = c.compute_autocorr;
}

} // namespace

// The even-length weights grow toward the middle of the block (the
// system's weights, not a Welch window); every kernel produces the same.
TEST(LpcDSP, ApplyWindow)
{
    check_dsp::Rng rng;
    check_dsp::check_slot<LpcSlots>(
        "apply_window", setup_slots, &LpcSlots::apply_window, {0},
        [&](auto ref, auto fn, const check_dsp::Case &c) {
            for (int len : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 64, 100, 255, 1024, 2048}) {
                std::vector<int32_t> data(static_cast<size_t>(len));
                rng.fill(data.data(), data.size(), 20);
                check_dsp::Plane<double> want(len), got(len);
                ref(data.data(), len, want.data());
                fn(data.data(), len, got.data());
                EXPECT_TRUE(check_dsp::same(want, got, {0.0, 1e-12, 4})) << "len " << len;
                check_dsp::time_calls(
                    c, [&] { ref(data.data(), len, want.data()); },
                    [&] { fn(data.data(), len, got.data()); }, "len " + std::to_string(len));
            }
        });
}

TEST(LpcDSP, ComputeAutocorr)
{
    check_dsp::Rng rng;
    check_dsp::check_slot<LpcSlots>(
        "compute_autocorr", setup_slots, &LpcSlots::compute_autocorr, {0},
        [&](auto ref, auto fn, const check_dsp::Case &c) {
            for (int len : {1, 2, 7, 64, 255, 1024, 2048})
                for (int lag : {1, 2, 7, 12, 20, 32}) {
                    // Zeros before the block and one past it, as the
                    // context's buffer keeps them.
                    std::vector<double> buf(size_t(len) + 2 + 32, 0.0);
                    double *data = buf.data() + 32;
                    rng.fill_uniform(data, size_t(len), -1000.0, 1000.0);
                    check_dsp::Plane<double> want(lag + 1), got(lag + 1);
                    ref(data, len, lag, want.data());
                    fn(data, len, lag, got.data());
                    EXPECT_TRUE(check_dsp::same(want, got, {1e-6, 1e-12, 0}))
                        << "len " << len << " lag " << lag;
                    check_dsp::time_calls(
                        c, [&] { ref(data, len, lag, want.data()); },
                        [&] { fn(data, len, lag, got.data()); });
                }
        });
}

// The AVX2 window fuses its multiply-add: without FMA3 it stays out.
TEST(LpcDSP, Avx2WindowNeedsFma3)
{
    for (const auto &level : check_dsp::cpu_levels()) {
        if (!(level.flags & NX_CPU_FLAG_AVX2))
            continue;
        LpcSlots without{};
        {
            check_dsp::ScopedCpuFlags force(level.flags & ~NX_CPU_FLAG_FMA3);
            setup_slots(&without, 0);
        }
        LpcSlots with{};
        {
            check_dsp::ScopedCpuFlags force(level.flags);
            setup_slots(&with, 0);
        }
        EXPECT_NE(without.apply_window, with.apply_window);
    }
}
