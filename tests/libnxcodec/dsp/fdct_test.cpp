// Forward DCTs: the set-up's choices, the output scale of every transform
// against a double-precision DCT, the worked values, the floating-point
// AAN pair, and the SSE2 transform against a scalar model of its own
// saturating arithmetic.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "libnxcodec/dsp/faandct.h"
#include "libnxcodec/dsp/fdctdsp.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/dsp/x86/idctdsp_x86.h"
#include "libnxutil/cpu.h"
#include "tests/libnxcodec/dsp/dct_blocks.h"
#include "tests/support/check_dsp.h"

namespace {

using dct_test::sat16;

KRFDCTDSPFuncs fdct_table(int cpu_flags, int bits, int dct)
{
    NXCodecContext ctx{};
    ctx.bits_per_raw_sample = bits;
    ctx.dct = dct;
    KRFDCTDSPFuncs t{};
    check_dsp::ScopedCpuFlags force(cpu_flags);
    kr_fdctdsp_setup(&t, &ctx);
    return t;
}

struct FdctSetupCase {
    const char *name;
    int bits, dct;
    KRFDCTFunc fdct, fdct248;
    bool sse2;  // replaced by the SSE2 transform on an SSE2 CPU
};

const FdctSetupCase kFdctSetupCases[] = {
    {"depth10_fastint", 10, 1, kr_fdct_accurate_10, kr_fdct_accurate_248_10, false},
    {"depth9_auto", 9, 0, kr_fdct_accurate_10, kr_fdct_accurate_248_10, false},
    {"depth12_auto", 12, 0, kr_fdct_accurate_8, kr_fdct_accurate_248_8, false},
    {"fastint", 8, 1, kr_fdct_fast_int, kr_fdct_fast_int_248, false},
    {"faan", 0, 6, kr_fdct_float_aan, kr_fdct_float_aan_248, false},
    {"auto", 0, 0, kr_fdct_accurate_8, kr_fdct_accurate_248_8, true},
    {"mmx", 8, 3, kr_fdct_accurate_8, kr_fdct_accurate_248_8, true},
    {"int", 8, 2, kr_fdct_accurate_8, kr_fdct_accurate_248_8, false},
    {"unnamed", 8, 99, kr_fdct_accurate_8, kr_fdct_accurate_248_8, false},
};

class FdctSetup : public ::testing::TestWithParam<FdctSetupCase> {};

TEST_P(FdctSetup, ChoosesByDepthDctAndCpu)
{
    const FdctSetupCase &c = GetParam();
    const KRFDCTDSPFuncs none = fdct_table(0, c.bits, c.dct);
    EXPECT_EQ(none.fdct_8x8, c.fdct);
    EXPECT_EQ(none.fdct_2_4_8, c.fdct248);
    for (const check_dsp::CpuLevel &level : check_dsp::cpu_levels()) {
        if (!level.flags)
            continue;
        SCOPED_TRACE(level.name);
        const KRFDCTDSPFuncs t = fdct_table(level.flags, c.bits, c.dct);
        const bool sse2 = c.sse2 && (level.flags & NX_CPU_FLAG_SSE2);
        EXPECT_EQ(t.fdct_8x8, sse2 ? kr_fdct_sse2 : c.fdct);
        EXPECT_EQ(t.fdct_2_4_8, c.fdct248);
    }
}

INSTANTIATE_TEST_SUITE_P(Options, FdctSetup, ::testing::ValuesIn(kFdctSetupCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ------------------------------------------------ scale and values

double a_factor(int k)
{
    return k == 0 ? 1.0 : std::sqrt(2.0) * std::cos(k * M_PI / 16.0);
}

// 8 X(u, v) of the orthonormal DCT-II.
void dct_8x(const int16_t *x, double *out)
{
    for (int v = 0; v < 8; v++)
        for (int u = 0; u < 8; u++) {
            double s = 0;
            for (int y = 0; y < 8; y++)
                for (int xx = 0; xx < 8; xx++)
                    s += x[8 * y + xx] * std::cos((2 * xx + 1) * u * M_PI / 16) *
                         std::cos((2 * y + 1) * v * M_PI / 16);
            const double cu = u ? 1 : std::sqrt(0.5), cv = v ? 1 : std::sqrt(0.5);
            out[8 * v + u] = 8 * cu * cv / 4 * s;
        }
}

struct ScaleCase {
    const char *name;
    KRFDCTFunc fdct;
    int max_input;
    double scale;  // output / (8 X)
    bool aan;      // AAN factors left in
    double tolerance;
};

const ScaleCase kScaleCases[] = {
    {"accurate8", kr_fdct_accurate_8, 255, 1.0, false, 2.0},
    {"accurate10", kr_fdct_accurate_10, 1023, 0.5, false, 2.0},
    {"fast_int", kr_fdct_fast_int, 255, 1.0, true, 24.0},
    {"float_aan", kr_fdct_float_aan, 255, 1.0, false, 0.6},
};

class FdctScale : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(FdctScale, EightTimesTheOrthonormalDct)
{
    const ScaleCase &c = GetParam();
    check_dsp::Rng rng;
    for (int i = 0; i < 300; i++) {
        int16_t block[64];
        for (int16_t &v : block)
            v = int16_t(rng.range(-c.max_input, c.max_input));
        double want[64];
        dct_8x(block, want);
        c.fdct(block);
        for (int v = 0; v < 8; v++)
            for (int u = 0; u < 8; u++) {
                double w = want[8 * v + u] * c.scale;
                if (c.aan)
                    w *= a_factor(u) * a_factor(v);
                ASSERT_NEAR(block[8 * v + u], w, c.tolerance) << "u " << u << " v " << v;
            }
    }
}

INSTANTIATE_TEST_SUITE_P(Transforms, FdctScale, ::testing::ValuesIn(kScaleCases),
                         [](const auto &info) { return std::string(info.param.name); });

struct FlatCase {
    const char *name;
    KRFDCTFunc fdct;
    int dc;
};

const FlatCase kFlatCases[] = {
    {"accurate8", kr_fdct_accurate_8, 640},          {"accurate248_8", kr_fdct_accurate_248_8, 640},
    {"fast_int", kr_fdct_fast_int, 640},             {"fast_int248", kr_fdct_fast_int_248, 640},
    {"accurate10", kr_fdct_accurate_10, 320},        {"accurate248_10", kr_fdct_accurate_248_10, 320},
    {"float_aan", kr_fdct_float_aan, 640},           {"float_aan248", kr_fdct_float_aan_248, 640},
};

class FdctFlat : public ::testing::TestWithParam<FlatCase> {};

TEST_P(FdctFlat, FlatBlockGivesDcOnlyAndZeroStaysZero)
{
    const FlatCase &c = GetParam();
    int16_t block[64];
    for (int16_t &v : block)
        v = 10;
    c.fdct(block);
    EXPECT_EQ(block[0], c.dc);
    for (int k = 1; k < 64; k++)
        EXPECT_EQ(block[k], 0) << k;
    int16_t zero[64] = {};
    c.fdct(zero);
    for (int k = 0; k < 64; k++)
        EXPECT_EQ(zero[k], 0) << k;
}

INSTANTIATE_TEST_SUITE_P(Transforms, FdctFlat, ::testing::ValuesIn(kFlatCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Fdct248, RowZeroEqualsTheEightPointTransform)
{
    check_dsp::Rng rng;
    const KRFDCTFunc pairs[][2] = {{kr_fdct_accurate_8, kr_fdct_accurate_248_8},
                                   {kr_fdct_accurate_10, kr_fdct_accurate_248_10},
                                   {kr_fdct_fast_int, kr_fdct_fast_int_248}};
    for (const auto &p : pairs)
        for (int i = 0; i < 200; i++) {
            int16_t a[64], b[64];
            for (int16_t &v : a)
                v = int16_t(rng.range(-255, 255));
            std::memcpy(b, a, sizeof a);
            p[0](a);
            p[1](b);
            for (int u = 0; u < 8; u++)
                ASSERT_EQ(a[u], b[u]);
        }
}

TEST(Fdct248, FieldsAreFourPointTransforms)
{
    // A block whose two fields differ by a constant: the field sums are
    // flat, the differences too, so only rows 0 and 1 of column 0 remain.
    int16_t block[64];
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++)
            block[8 * y + x] = int16_t(y % 2 ? 3 : 5);
    kr_fdct_accurate_248_8(block);
    // Rows: each row flat s -> 8s; fields: sum of four (5+3)*8 = 256 pairs.
    EXPECT_EQ(block[0], 4 * 8 * 8);
    EXPECT_EQ(block[8], 4 * 2 * 8);
    for (int k = 1; k < 64; k++)
        if (k != 8) {
            EXPECT_EQ(block[k], 0) << k;
        }
}

// ------------------------------------------------ floating-point AAN

TEST(FloatAanIdct, DcValuesRoundToEven)
{
    const int cases[][2] = {{8, 1}, {4, 0}, {12, 2}, {20, 2}, {100, 12}, {-12, -2}};
    for (const auto &c : cases) {
        int16_t block[64] = {int16_t(c[0])};
        kr_idct_float_aan(block);
        for (int k = 0; k < 64; k++)
            ASSERT_EQ(block[k], c[1]) << "dc " << c[0];
    }
}

TEST(FloatAanIdct, PutAndAddClampAndLeaveTheBlock)
{
    int16_t block[64] = {2040};
    uint8_t pix[9 * 10];
    std::memset(pix, 7, sizeof pix);
    kr_idct_float_aan_put(pix, 10, block);
    EXPECT_EQ(block[0], 2040);
    for (int y = 0; y < 8; y++) {
        for (int x = 0; x < 8; x++)
            EXPECT_EQ(pix[10 * y + x], 255);
        EXPECT_EQ(pix[10 * y + 8], 7) << "outside the block";
    }
    EXPECT_EQ(pix[80], 7);
    int16_t neg[64] = {-400};
    kr_idct_float_aan_put(pix, 10, neg);
    EXPECT_EQ(pix[0], 0);

    int16_t up[64] = {80};  // +10 everywhere
    pix[0] = 250;
    pix[1] = 3;
    kr_idct_float_aan_add(pix, 10, up);
    EXPECT_EQ(pix[0], 255);
    EXPECT_EQ(pix[1], 13);
    int16_t down[64] = {-80};
    pix[1] = 3;
    kr_idct_float_aan_add(pix, 10, down);
    EXPECT_EQ(pix[1], 0);
    EXPECT_EQ(down[0], -80);
}

TEST(FloatAanIdct, PreScaleOfTheFirstOddPair)
{
    // A lone coefficient X(1, 1) = 1000 gives sample (0, 0) =
    // 1000 * PRE(1, 1) * (first-pass and second-pass gains of frequency 1
    // at sample 0, cos(pi/16) / a(1) * 2 ... ), checked here against the
    // orthonormal inverse: c(1)^2 / 4 * cos(pi/16)^2 * 1000.
    int16_t block[64] = {};
    block[9] = 1000;
    kr_idct_float_aan(block);
    const double want = 0.25 * std::cos(M_PI / 16) * std::cos(M_PI / 16) * 1000;
    EXPECT_EQ(block[0], int16_t(std::nearbyint(want)));
    // PRE(1, 1) itself: the single-precision a(1)^2 / 8.
    EXPECT_NEAR(float(a_factor(1) * a_factor(1) / 8), 0.240484938f, 1e-8);
}

TEST(FloatAanFdct, OddRowsOfThe248UseTheEvenRowScale)
{
    // Fields that differ by a constant in column-varying fashion put energy
    // into row 1, which must carry the post-scale of row 0: compare with
    // the accurate integer 2-4-8 transform, whose rows have no such scale.
    check_dsp::Rng rng;
    for (int i = 0; i < 200; i++) {
        int16_t a[64], b[64];
        for (int16_t &v : a)
            v = int16_t(rng.range(-255, 255));
        std::memcpy(b, a, sizeof a);
        kr_fdct_float_aan_248(a);
        kr_fdct_accurate_248_8(b);
        for (int k = 0; k < 64; k++)
            ASSERT_NEAR(a[k], b[k], 1) << "block " << i << " index " << k;
    }
}

// ------------------------------------------------ SSE2 forward DCT

int16_t mh(int16_t p, int16_t c)
{
    return int16_t((int32_t(p) * c) >> 16);
}
int16_t sadd(int a, int b)
{
    return sat16(int64_t(a) + b);
}
int16_t ssub(int a, int b)
{
    return sat16(int64_t(a) - b);
}
int16_t shl(int a, int n)
{
    return dct_test::lo16(int64_t(a) * (1 << n));
}

void fdct_sse2_model(const int16_t *in, int16_t *out)
{
    int16_t work[64];
    const int16_t TG1 = 13036, TG2 = 27146, TG3 = -21746, OC4 = 23170;
    for (int col = 0; col < 8; col++) {
        int16_t x[8];
        for (int k = 0; k < 8; k++)
            x[k] = in[8 * k + col];
        const int16_t tp07 = shl(sadd(x[0], x[7]), 3), tp16 = shl(sadd(x[1], x[6]), 3);
        const int16_t tp25 = shl(sadd(x[2], x[5]), 3), tp34 = shl(sadd(x[3], x[4]), 3);
        const int16_t tm07 = shl(ssub(x[0], x[7]), 3), tm16 = shl(ssub(x[1], x[6]), 4);
        const int16_t tm25 = shl(ssub(x[2], x[5]), 4), tm34 = shl(ssub(x[3], x[4]), 3);
        const int16_t a = ssub(tp16, tp25), b = sadd(tp16, tp25), c = ssub(tp07, tp34), d = sadd(tp07, tp34);
        int16_t Y[8];
        Y[0] = sadd(d, b);
        Y[4] = ssub(d, b);
        Y[2] = int16_t(sadd(mh(a, TG2), c) | 1);
        Y[6] = int16_t(ssub(mh(c, TG2), a) | 1);
        const int16_t p = int16_t(mh(sadd(tm16, tm25), OC4) | 1);
        const int16_t q = mh(ssub(tm16, tm25), OC4);
        const int16_t u = sadd(tm34, q), v = ssub(tm34, q), w = ssub(tm07, p), z = sadd(tm07, p);
        Y[1] = int16_t(sadd(mh(u, TG1), z) | 1);
        Y[7] = ssub(mh(z, TG1), u);
        Y[3] = ssub(w, sadd(mh(v, TG3), v));
        Y[5] = sadd(sadd(mh(w, TG3), w), v);
        for (int k = 0; k < 8; k++)
            work[8 * k + col] = Y[k];
    }
    static const int64_t T[4][8] = {
        {16384, 22725, 21407, 19266, 16384, 12873, 8867, 4520},
        {22725, 31521, 29692, 26722, 22725, 17855, 12299, 6270},
        {21407, 29692, 27969, 25172, 21407, 16819, 11585, 5906},
        {19266, 26722, 25172, 22654, 19266, 15137, 10426, 5315},
    };
    static const int group[8] = {0, 1, 2, 3, 0, 3, 2, 1};
    for (int r = 0; r < 8; r++) {
        const int64_t *t = T[group[r]];
        const int16_t *y = work + 8 * r;
        int64_t s[4], d[4];
        for (int i = 0; i < 4; i++) {
            s[i] = sadd(y[i], y[7 - i]);
            d[i] = ssub(y[i], y[7 - i]);
        }
        const int64_t Z[8] = {
            t[0] * (s[0] + s[1] + s[2] + s[3]),
            t[1] * d[0] + t[3] * d[1] + t[5] * d[2] + t[7] * d[3],
            t[2] * s[0] + t[6] * s[1] - t[6] * s[2] - t[2] * s[3],
            t[3] * d[0] - t[7] * d[1] - t[1] * d[2] - t[5] * d[3],
            t[4] * (s[0] - s[1] - s[2] + s[3]),
            t[5] * d[0] - t[1] * d[1] + t[7] * d[2] + t[3] * d[3],
            t[6] * s[0] - t[2] * s[1] + t[2] * s[2] - t[6] * s[3],
            t[7] * d[0] - t[5] * d[1] + t[3] * d[2] - t[1] * d[3],
        };
        for (int k = 0; k < 8; k++)
            out[8 * r + k] = sat16(dct_test::w32(Z[k] + 65536) >> 17);
    }
}

TEST(FdctSse2, MatchesModelOfItsOwnArithmetic)
{
    check_dsp::Rng rng;
    check_dsp::check_slot<KRFDCTDSPFuncs>(
        "fdct_8x8",
        [](KRFDCTDSPFuncs *t, int) {
            NXCodecContext ctx{};
            kr_fdctdsp_setup(t, &ctx);
        },
        [](const KRFDCTDSPFuncs &t) { return t.fdct_8x8; }, {0},
        [&](auto ref, auto fn, const check_dsp::Case &) {
            for (int i = 0; i < 20000; i++) {
                alignas(16) int16_t block[64], want[64], portable[64];
                if (i % 2)
                    dct_test::random_block(rng, block, i);
                else
                    for (int16_t &v : block)
                        v = int16_t(rng.range(-255, 255));
                std::memcpy(portable, block, sizeof block);
                fdct_sse2_model(block, want);
                fn(block);
                ASSERT_TRUE(check_dsp::same(want, block, 64)) << "block " << i;
                if (i % 2 == 0) {
                    ref(portable);
                    for (int k = 0; k < 64; k++)
                        ASSERT_NEAR(block[k], portable[k], 2) << "block " << i << " index " << k;
                }
            }
        });
}

TEST(FdctSse2, ZeroAndFlatBlocks)
{
    if (!(nx_get_cpu_flags() & NX_CPU_FLAG_SSE2))
        GTEST_SKIP() << "no SSE2";
    for (const int s : {0, 10}) {
        alignas(16) int16_t block[64];
        for (int16_t &v : block)
            v = int16_t(s);
        kr_fdct_sse2(block);
        for (int k = 0; k < 64; k++) {
            const int want = k == 0 ? 64 * s : (k == 8 || k == 16 || k == 48) ? 1 : (k == 24 || k == 40) ? -1 : 0;
            EXPECT_EQ(block[k], want) << "flat " << s << " index " << k;
        }
    }
}

} // namespace
