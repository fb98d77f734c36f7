// Fixed-point (Q31) transforms: tables, rounding rules and accuracy.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "libnxutil/tx.h"
#include "libnxutil/tx_priv.h"
#include "libnxutil/tx_tables.h"
#include "tests/libnxutil/tx_test_util.h"

namespace {

const KRTXCodelet *find_codelet(const char *name)
{
    for (const KRTXCodelet *const *p = kr_tx_codelet_list_int32_c; *p; p++)
        if (!strcmp((*p)->name, name))
            return *p;
    return nullptr;
}

TEST(TXInt32Tables, Values)
{
    EXPECT_EQ(kr_tx_q31(1.0), 2147483647);
    EXPECT_EQ(kr_tx_q31(-1.0), -2147483647 - 1);
    EXPECT_EQ(kr_tx_q31(0.7071067811865476), 1518500224);
    kr_tx_init_tabs_int32(16);
    const int32_t *c16 = kr_tx_cos_tables_int32[1];
    EXPECT_EQ(c16[0], 2147483647);
    EXPECT_EQ(c16[2], 1518500224);
    EXPECT_EQ(c16[4], 0);
    kr_tx_init_tabs_int32(9);
    EXPECT_EQ(kr_tx_consts_9_int32[7], -734482560);
    EXPECT_EQ(kr_tx_consts_9_int32[6], 2017974528);
    kr_tx_init_tabs_int32(3);
    EXPECT_EQ(kr_tx_consts_35_int32[8], 1859775360);
    EXPECT_EQ(kr_tx_consts_35_int32[11], -1073741824);
    kr_tx_init_tabs_int32(7);
    EXPECT_EQ(kr_tx_consts_7_int32[2], 477860064);
}

// Which tables an init builds, seen from a fresh process: a table is all
// zero until built and its entry 0 is 1 (2147483647) once it is.
bool built(int index)
{
    return kr_tx_cos_tables_int32[index][0] != 0;
}

void check_builds(int len, int first_unbuilt, bool t35, bool t9, bool t7)
{
    kr_tx_init_tabs_int32(len);
    bool ok = true;
    for (int i = 0; i < 15; i++)
        ok &= built(i) == (i < first_unbuilt);
    ok &= (kr_tx_consts_35_int32[0] != 0) == t35;
    ok &= (kr_tx_consts_9_int32[0] != 0) == t9;
    ok &= (kr_tx_consts_7_int32[0] != 0) == t7;
    std::exit(ok ? 0 : 1);
}

TEST(TXInt32TablesDeathTest, BuildsOnlyWhatTheLengthNeeds)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(check_builds(8, 1, false, false, false), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(check_builds(4, 0, false, false, false), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(check_builds(131072, 15, false, false, false), testing::ExitedWithCode(0), "");
    for (int len : {15, 5, 3})
        EXPECT_EXIT(check_builds(len, 0, true, false, false), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(check_builds(9, 0, false, true, false), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(check_builds(7, 0, false, false, true), testing::ExitedWithCode(0), "");
}

// Two threads initialise the same length at once; both must find the
// tables complete when their call returns.
void race_init()
{
    bool ok[2] = {false, false};
    auto body = [&](int t) {
        kr_tx_init_tabs_int32(131072);
        const int32_t *tab = kr_tx_cos_tables_int32[14];
        bool good = true;
        for (int k = 0; k < 131072 / 4; k++)
            good &= tab[k] == kr_tx_q31(cos(k * (2.0 * M_PI / 131072)));
        ok[t] = good && tab[131072 / 4] == 0;
    };
    std::thread a(body, 0), b(body, 1);
    a.join();
    b.join();
    std::exit(ok[0] && ok[1] ? 0 : 1);
}

TEST(TXInt32TablesDeathTest, ConcurrentInitSeesCompleteTables)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(race_init(), testing::ExitedWithCode(0), "");
}

TEST(TXInt32Rules, ThreePointTwoPointAndUnityTwiddle)
{
    TXHolder tx;
    ASSERT_EQ(tx.init(NX_TX_FFT_INT32, 0, 3), 0);
    NXComplexInt32 in3[3] = {{0, 0}, {1073741824, 0}, {0, 0}}, out3[3];
    tx.fn(tx.ctx, out3, in3, sizeof(NXComplexInt32));
    EXPECT_EQ(out3[0].re, 1073741824);
    EXPECT_EQ(out3[0].im, 0);
    EXPECT_EQ(out3[1].re, -536870912);
    EXPECT_EQ(out3[1].im, -929887680);
    EXPECT_EQ(out3[2].re, -536870912);
    EXPECT_EQ(out3[2].im, 929887680);

    const KRTXCodelet *fft2 = find_codelet("fft2_ns_int32_c");
    ASSERT_NE(fft2, nullptr);
    NXComplexInt32 in2[2] = {{2147483647, 0}, {2147483647, 0}}, out2[2];
    fft2->function(nullptr, out2, in2, sizeof(NXComplexInt32));
    EXPECT_EQ(out2[0].re, -2);
    EXPECT_EQ(out2[1].re, 0);

    // A third-quarter value at k = 0 meets the twiddle 2147483647 from 32
    // points on; the 8- and 16-point codelets add it unchanged.
    for (int n : {8, 16, 32, 64}) {
        const std::string name = "fft" + std::to_string(n) + "_ns_int32_c";
        const KRTXCodelet *cd = find_codelet(name.c_str());
        ASSERT_NE(cd, nullptr);
        kr_tx_init_tabs_int32(n);
        for (int v : {1073741825, -1073741824}) {
            std::vector<NXComplexInt32> z(n, {0, 0}), out(n);
            z[n / 2].re = v;
            cd->function(nullptr, out.data(), z.data(), sizeof(NXComplexInt32));
            const int want = n < 32 ? v : v == 1073741825 ? 1073741824 : -1073741823;
            EXPECT_EQ(out[0].re, want) << n << " " << v;
        }
    }
}

// A sum of products rounds once. In the 3-point X1.im = x0.im - R(c*s.im +
// v*d.re) with c = 2^30 and v = 1859775360: s = d = 1 gives R(2933517184)
// = 1, where rounding each product (1 + 1) would give 2. In the 5-point
// X1.re = R(c1*(x1 + x4) - c2*(x2 + x3)) = R(-2^30) = 0 for x1 = x2 = 1,
// where R(c1) - R(c2) = 0 - 1.
TEST(TXInt32Rules, OneRoundingPerSum)
{
    struct Case {
        int len;
        std::vector<NXComplexInt32> in, want;
    };
    const Case cases[] = {
        {3, {{0, 0}, {1, 1}, {0, 0}}, {{1, 1}, {0, -1}, {-1, 0}}},
        {5, {{0, 0}, {1, 0}, {1, 0}, {0, 0}, {0, 0}}, {{2, 0}, {0, -2}, {0, 0}, {0, 0}, {0, 2}}},
    };
    for (const Case &c : cases) {
        TXHolder tx;
        ASSERT_EQ(tx.init(NX_TX_FFT_INT32, 0, c.len), 0);
        std::vector<NXComplexInt32> in = c.in, out(c.len);
        tx.fn(tx.ctx, out.data(), in.data(), sizeof(NXComplexInt32));
        for (int k = 0; k < c.len; k++) {
            EXPECT_EQ(out[k].re, c.want[k].re) << c.len << " X" << k;
            EXPECT_EQ(out[k].im, c.want[k].im) << c.len << " X" << k;
        }
    }
}

// Q31 input of amplitude a spread at random; no sum can wrap at this size.
std::vector<NXComplexInt32> random_q31(int len, unsigned seed)
{
    std::mt19937 rng(seed);
    const double amp = 2147483648.0 / (16.0 * std::sqrt(static_cast<double>(len)));
    std::uniform_real_distribution<double> dist(-amp, amp);
    std::vector<NXComplexInt32> v(len);
    for (auto &x : v)
        x = {static_cast<int32_t>(dist(rng)), static_cast<int32_t>(dist(rng))};
    return v;
}

TEST(TXInt32FFT, AccuracyInLsb)
{
    std::vector<int> lens = {3, 5, 7, 9, 15, 60, 960};
    for (int n = 2; n <= 131072; n *= 2)
        lens.push_back(n);
    for (int len : lens) {
        const std::vector<NXComplexInt32> x = random_q31(len, len);
        std::vector<LDComplex> xl(len);
        for (int i = 0; i < len; i++)
            xl[i] = {static_cast<long double>(x[i].re), static_cast<long double>(x[i].im)};
        for (int inv : {0, 1}) {
            const std::vector<LDComplex> ref = tx_reference_dft(xl, inv ? 1 : -1);
            TXHolder oop, ip;
            ASSERT_EQ(oop.init(NX_TX_FFT_INT32, inv, len), 0) << len;
            ASSERT_EQ(ip.init(NX_TX_FFT_INT32, inv, len, nullptr, NX_TX_INPLACE), 0) << len;
            std::vector<NXComplexInt32> in = x, out(len), buf = x;
            oop.fn(oop.ctx, out.data(), in.data(), sizeof(NXComplexInt32));
            ip.fn(ip.ctx, buf.data(), buf.data(), sizeof(NXComplexInt32));
            long double err = 0;
            for (int i = 0; i < len; i++)
                err += std::norm(LDComplex(out[i].re, out[i].im) - ref[i]);
            const double rms = std::sqrt(static_cast<double>(err / len));
            EXPECT_LE(rms, std::sqrt(len * std::log2(static_cast<double>(len))))
                << len << " inv " << inv;
            EXPECT_EQ(std::memcmp(out.data(), buf.data(), len * sizeof(NXComplexInt32)), 0)
                << len << " inv " << inv;
        }
    }
}

// The fixed-point forward MDCT is the double one of the same values over
// 64, within the rounding of the fold and of the half-length FFT.
TEST(TXInt32Mdct, ForwardIsDoubleOver64)
{
    for (int n : {12, 120, 960, 1024}) {
        std::mt19937 rng(n);
        std::uniform_int_distribution<int32_t> dist(-(1 << 24), 1 << 24);
        std::vector<int32_t> xi(2 * n);
        std::vector<double> xd(2 * n);
        for (int i = 0; i < 2 * n; i++) {
            xi[i] = dist(rng);
            xd[i] = xi[i];
        }
        TXHolder ti, td;
        const float one = 1.0f;
        ASSERT_EQ(ti.init(NX_TX_MDCT_INT32, 0, n, &one), 0);
        ASSERT_EQ(td.init(NX_TX_MDCT_DOUBLE, 0, n), 0);
        std::vector<int32_t> oi(n);
        std::vector<double> od(n);
        ti.fn(ti.ctx, oi.data(), xi.data(), sizeof(int32_t));
        td.fn(td.ctx, od.data(), xd.data(), sizeof(double));
        // Each folded input rounds once (1/64) and the FFT rounds as its
        // own bound allows, so the difference grows like the FFT's error.
        double err = 0;
        for (int k = 0; k < n; k++)
            err += (oi[k] - od[k] / 64) * (oi[k] - od[k] / 64);
        const double h = n / 2;
        EXPECT_LE(std::sqrt(err / n), std::sqrt(h * std::log2(h)) + 2) << n;
    }
}

} // namespace

namespace {

// Runs one request in double and in Q31 on the same values (Q31 input
// read as value / 2^31) and returns the RMS difference in LSB over the
// first `count` outputs.
double q31_vs_double(NXTXType td, NXTXType ti, int inv, int len, uint64_t flags, size_t in_len,
                     size_t out_len, size_t count, int amp_shift)
{
    std::mt19937 rng(len * 7 + inv);
    std::uniform_int_distribution<int32_t> dist(-(1 << amp_shift), 1 << amp_shift);
    std::vector<int32_t> xi(in_len), oi(out_len);
    std::vector<double> xd(in_len), od(out_len);
    for (size_t i = 0; i < in_len; i++) {
        xi[i] = dist(rng);
        xd[i] = xi[i] / 2147483648.0;
    }
    TXHolder a, b;
    EXPECT_EQ(a.init(td, inv, len, nullptr, flags), 0);
    EXPECT_EQ(b.init(ti, inv, len, nullptr, flags), 0);
    if (!a.ctx || !b.ctx)
        return 1e9;
    a.fn(a.ctx, od.data(), xd.data(), sizeof(double));
    b.fn(b.ctx, oi.data(), xi.data(), sizeof(int32_t));
    double err = 0;
    for (size_t k = 0; k < count; k++) {
        const double d = oi[k] - od[k] * 2147483648.0;
        err += d * d;
    }
    return std::sqrt(err / count);
}

TEST(TXInt32Rdft, TracksDouble)
{
    const NXTXType D = NX_TX_RDFT_DOUBLE, I = NX_TX_RDFT_INT32;
    for (int len : {16, 64, 1024}) {
        const double bound = std::sqrt(len * std::log2(len));
        // r2c: L/2 + 1 bins; c2r: L samples from the bins.
        EXPECT_LE(q31_vs_double(D, I, 0, len, 0, len, len + 2, len + 2, 20), bound) << len;
        EXPECT_LE(q31_vs_double(D, I, 1, len, 0, len + 2, len, len, 18), bound) << len;
        EXPECT_LE(q31_vs_double(D, I, 0, len, NX_TX_REAL_TO_REAL, len, len, len / 2 + 1, 20),
                  bound)
            << len;
        EXPECT_LE(
            q31_vs_double(D, I, 0, len, NX_TX_REAL_TO_IMAGINARY, len, len, len / 2 - 1, 20),
            bound)
            << len;
    }
    for (int len : {10, 14})
        EXPECT_LE(q31_vs_double(D, I, 0, len, NX_TX_REAL_TO_REAL, len, len, len / 2 + 1, 20),
                  8.0)
            << len;
}

TEST(TXInt32Rdft, ForwardSineTable)
{
    TXHolder tx;
    ASSERT_EQ(tx.init(NX_TX_RDFT_INT32, 0, 16), 0);
    // Eight factors, tcos[0..4], then tsin[0..4].
    const int32_t *tsin = static_cast<const int32_t *>(tx.ctx->exp) + 8 + 5;
    EXPECT_EQ(tsin[0], 0);
    EXPECT_EQ(tsin[4], -2147483647);
}

// The DCT-II pre-pass halves a pair sum by an arithmetic shift: one LSB at
// in[0] of a 4-point DCT-II becomes (1 + 0) >> 1 = 0 with a rotation term
// that rounds to 0, so the whole output is 0 (a Q31 product by one half
// would round the 1 up and leave a trace in every bin).
TEST(TXInt32Dct, PrePassHalvesByShift)
{
    TXHolder tx;
    const float one = 1.0f;
    ASSERT_EQ(tx.init(NX_TX_DCT_INT32, 0, 4, &one), 0);
    int32_t in[4] = {1, 0, 0, 0}, out[6] = {7, 7, 7, 7, 7, 7};
    tx.fn(tx.ctx, out, in, sizeof(int32_t));
    for (int k = 0; k < 4; k++)
        EXPECT_EQ(out[k], 0) << k;
}

TEST(TXInt32Dct, TracksDouble)
{
    // DCT-II of 8 and 16, DCT-III asked for 4 and 8 (run on 8 and 16),
    // DCT-I and DST-I of 6.
    EXPECT_LE(q31_vs_double(NX_TX_DCT_DOUBLE, NX_TX_DCT_INT32, 0, 8, 0, 8, 10, 8, 20), 8.0);
    EXPECT_LE(q31_vs_double(NX_TX_DCT_DOUBLE, NX_TX_DCT_INT32, 0, 16, 0, 16, 18, 16, 20), 8.0);
    EXPECT_LE(q31_vs_double(NX_TX_DCT_DOUBLE, NX_TX_DCT_INT32, 1, 4, 0, 9, 10, 8, 16), 8.0);
    EXPECT_LE(q31_vs_double(NX_TX_DCT_DOUBLE, NX_TX_DCT_INT32, 1, 8, 0, 17, 18, 16, 16), 8.0);
    EXPECT_LE(q31_vs_double(NX_TX_DCT_I_DOUBLE, NX_TX_DCT_I_INT32, 0, 6, 0, 6, 10, 6, 20), 8.0);
    EXPECT_LE(q31_vs_double(NX_TX_DST_I_DOUBLE, NX_TX_DST_I_INT32, 0, 6, 0, 6, 14, 6, 20), 8.0);
}

} // namespace
