// Forward DCTs: the set-up's choices, the accuracy of every transform
// against a double-precision DCT (peak, mean and mean squared error, within
// what its arithmetic leaves), the worked values, the floating-point AAN
// pair, and the SSE2 transform against a scalar model of its own
// saturating arithmetic.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>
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

// ------------------------------------------------ accuracy

double a_factor(int k)
{
    return k == 0 ? 1.0 : std::sqrt(2.0) * std::cos(k * M_PI / 16.0);
}

// 8 X(u, v) of the orthonormal DCT-II, in double precision (separably).
void dct_8x(const int16_t *x, double *out)
{
    static const auto basis = [] {
        std::array<std::array<double, 8>, 8> c{};
        for (int u = 0; u < 8; u++)
            for (int k = 0; k < 8; k++)
                c[u][k] = (u ? 0.5 : std::sqrt(0.125)) * std::cos((2 * k + 1) * u * M_PI / 16);
        return c;
    }();
    double rows[64];
    for (int y = 0; y < 8; y++)
        for (int u = 0; u < 8; u++) {
            double s = 0;
            for (int k = 0; k < 8; k++)
                s += basis[u][k] * x[8 * y + k];
            rows[8 * y + u] = s;
        }
    for (int v = 0; v < 8; v++)
        for (int u = 0; u < 8; u++) {
            double s = 0;
            for (int k = 0; k < 8; k++)
                s += basis[v][k] * rows[8 * k + u];
            out[8 * v + u] = 8 * s;
        }
}

enum class Shape {
    uniform,        // every sample uniform in [-max, max]
    small,          // every sample uniform in [-5, 5]
    equal_columns,  // the eight columns alike: each row flat
    equal_rows,     // the eight rows alike: each column flat
};

void fill_block(check_dsp::Rng &rng, Shape shape, int max, int16_t *b)
{
    int16_t line[8];
    for (int16_t &v : line)
        v = int16_t(rng.range(-max, max));
    for (int k = 0; k < 64; k++)
        switch (shape) {
        case Shape::uniform: b[k] = int16_t(rng.range(-max, max)); break;
        case Shape::small: b[k] = int16_t(rng.range(-5, 5)); break;
        case Shape::equal_columns: b[k] = line[k / 8]; break;
        case Shape::equal_rows: b[k] = line[k % 8]; break;
        }
}

// What a transform's outputs are: `scale` times 8 X(u, v), with the AAN
// factors a(u) a(v) left in when `aan`; and the mean error its arithmetic
// is meant to leave at each coefficient (none unless given).
struct Output {
    double scale = 1.0;
    bool aan = false;
    double (*expected_bias)(int u, int v) = nullptr;
};

// The errors of a transform against the exact one over a run of blocks.
struct ErrorStats {
    int blocks = 0;
    double peak = 0;  // the largest |error|
    int peak_block = 0, peak_index = 0;
    double sum[64] = {};  // of error - expected bias, per coefficient
    double sum_sq = 0;    // of error - expected bias

    double bias(int k) const { return sum[k] / blocks; }
    double mse() const { return sum_sq / (64.0 * blocks); }
    int worst_bias_index() const
    {
        int w = 0;
        for (int k = 1; k < 64; k++)
            if (std::fabs(bias(k)) > std::fabs(bias(w)))
                w = k;
        return w;
    }
};

template <typename Fdct>
ErrorStats measure(Fdct &&fdct, const Output &o, Shape shape, int max, int blocks,
                   check_dsp::Rng &rng)
{
    ErrorStats st;
    st.blocks = blocks;
    for (int i = 0; i < blocks; i++) {
        alignas(16) int16_t block[64];
        fill_block(rng, shape, max, block);
        double want[64];
        dct_8x(block, want);
        fdct(block);
        for (int v = 0; v < 8; v++)
            for (int u = 0; u < 8; u++) {
                const int k = 8 * v + u;
                double w = want[k] * o.scale;
                if (o.aan)
                    w *= a_factor(u) * a_factor(v);
                const double e = block[k] - w;
                const double d = e - (o.expected_bias ? o.expected_bias(u, v) : 0.0);
                if (std::fabs(e) > st.peak) {
                    st.peak = std::fabs(e);
                    st.peak_block = i;
                    st.peak_index = k;
                }
                st.sum[k] += d;
                st.sum_sq += d * d;
            }
    }
    return st;
}

// Bounds on the errors of a run of blocks; a negative bias or mse is not
// checked (blocks of one structure have no meaningful mean).
struct Bounds {
    double peak, bias, mse;
};

// Names every bound the run exceeds.
::testing::AssertionResult within(const ErrorStats &st, const Bounds &b)
{
    std::ostringstream bad;
    const char *sep = "";
    if (st.peak > b.peak) {
        bad << "error " << st.peak << " at index " << st.peak_index << " of block "
            << st.peak_block << ", bound " << b.peak;
        sep = "; ";
    }
    const int w = st.worst_bias_index();
    if (b.bias >= 0 && std::fabs(st.bias(w)) > b.bias) {
        bad << sep << "mean error " << st.bias(w) << " at index " << w << " over " << st.blocks
            << " blocks, bound " << b.bias;
        sep = "; ";
    }
    if (b.mse >= 0 && st.mse() > b.mse)
        bad << sep << "mean squared error " << st.mse() << " over " << st.blocks
            << " blocks, bound " << b.mse;
    if (bad.str().empty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << bad.str();
}

// Blocks of a run that measures means: a coefficient's mean error then
// strays from what the arithmetic leaves by 0.005 (one standard
// deviation; 0.05 at fast_int's noisiest coefficient).
constexpr int kStatBlocks = 10000;

// The fast transform truncates each of its five products per pass
// (8 fraction bits dropped): on average by half a unit less 1/512. The
// flow graph carries these to the outputs 1..7 of each pass as below,
// and the row pass's reach row 0 eight-fold through the column sums.
double fast_int_floor_bias(int u, int v)
{
    static constexpr double kPass[8] = {0, -1.5, -0.5, 1.5, 0, -0.5, 0.5, 0.5};
    return 255.0 / 256 * ((v == 0 ? 8 * kPass[u] : 0) + kPass[v]);
}

struct ScaleCase {
    const char *name;
    KRFDCTFunc fdct;
    int max_input;
    Output out;
    Bounds uniform;  // peak for any block in range; bias and mse on uniform ones
};

// Bounds from each transform's arithmetic. The peak holds for every block
// in range: the error of the rounded constants at full scale, plus each
// rounding's interval carried to the outputs by the flow graph (the sum
// at the worst output). Mean and MSE are over uniform blocks, measured
// over 2000 runs of 10,000 blocks beside a search for the worst block:
//  accurate8: 2.65 at most (1.92 of it the 13-bit constants'), worst found
//    2.04; mean error 0.044 at most, MSE 0.088-0.089 (1/12 being the last
//    rounding's alone).
//  accurate10: the row pass keeps a single extra bit: 5.27 at most (3.86
//    the constants'), worst found 4.17, 2.4 on uniform blocks. Where both
//    passes take frequency 0 or 4, the column pass rounds upwards a value
//    the row pass doubled, half-way half the time: a mean error of +1/4
//    there (0.258 at most), MSE 0.152-0.153.
//  fast_int: 59.2 at most (41.1 from the 8-bit constants, 18.1 from the
//    truncations), worst found 50.7; the truncations' mean is
//    fast_int_floor_bias(), and apart from it the mean error is 0.16 at
//    most, the MSE 3.95-4.04.
//  float_aan: single precision, rounded to nearest once at the end: worst
//    found 0.502, mean error 0.013 at most, MSE 0.078.
const ScaleCase kScaleCases[] = {
    {"accurate8", kr_fdct_accurate_8, 255, {}, {2.7, 0.1, 0.1}},
    {"accurate10", kr_fdct_accurate_10, 1023, {.scale = 0.5}, {5.3, 0.3, 0.17}},
    {"fast_int", kr_fdct_fast_int, 255, {.aan = true, .expected_bias = fast_int_floor_bias},
     {60.0, 0.3, 4.5}},
    {"float_aan", kr_fdct_float_aan, 255, {}, {0.6, 0.05, 0.09}},
};

class FdctScale : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(FdctScale, EightTimesTheOrthonormalDct)
{
    const ScaleCase &c = GetParam();
    check_dsp::Rng rng;
    const ErrorStats uniform = measure(c.fdct, c.out, Shape::uniform, c.max_input, kStatBlocks, rng);
    EXPECT_TRUE(within(uniform, c.uniform)) << "uniform blocks";
    // Blocks of one structure put every rounding's error in line.
    const Bounds peak_only{c.uniform.peak, -1, -1};
    for (const Shape shape : {Shape::equal_columns, Shape::equal_rows})
        EXPECT_TRUE(within(measure(c.fdct, c.out, shape, c.max_input, 2000, rng), peak_only))
            << (shape == Shape::equal_columns ? "equal columns" : "equal rows");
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

void default_fdct_setup(KRFDCTDSPFuncs *t, int)
{
    NXCodecContext ctx{};
    kr_fdctdsp_setup(t, &ctx);
}

KRFDCTFunc fdct_slot(const KRFDCTDSPFuncs &t)
{
    return t.fdct_8x8;
}

TEST(FdctSse2, MatchesModelOfItsOwnArithmetic)
{
    check_dsp::Rng rng;
    check_dsp::check_slot<KRFDCTDSPFuncs>(
        "fdct_8x8", default_fdct_setup, fdct_slot, {0}, [&](auto, auto fn, const check_dsp::Case &) {
            for (int i = 0; i < 20000; i++) {
                alignas(16) int16_t block[64], want[64];
                if (i % 2)
                    dct_test::random_block(rng, block, i);
                else
                    for (int16_t &v : block)
                        v = int16_t(rng.range(-255, 255));
                fdct_sse2_model(block, want);
                fn(block);
                ASSERT_TRUE(check_dsp::same(want, block, 64)) << "block " << i;
            }
        });
}

// The column pass truncates its products (mulhi) and sets the low bit of
// four of them; carried through the row pass with the final rounding and
// the 16-bit constants' error at full scale, that bounds every output to
// 3.88 from exact, at (0, 1) where the row pass scales by 1.39. Blocks whose
// eight columns are equal come nearest (3.73 found by search), uniform
// blocks reach 2.5. The truncations leave mean errors of up to 0.207 (0.194
// on average over 2000 runs of 10,000 uniform blocks), MSE 0.138-0.141 on
// uniform and on small blocks.
struct Sse2Shape {
    const char *name;
    Shape shape;
    Bounds bounds;
};

const Sse2Shape kSse2Shapes[] = {
    {"uniform", Shape::uniform, {4.0, 0.25, 0.16}},
    {"small", Shape::small, {4.0, 0.25, 0.16}},
    {"equal columns", Shape::equal_columns, {4.0, -1, -1}},
};

TEST(FdctSse2, NearTheExactTransform)
{
    check_dsp::Rng rng;
    check_dsp::check_slot<KRFDCTDSPFuncs>(
        "fdct_8x8", default_fdct_setup, fdct_slot, {0}, [&](auto, auto fn, const check_dsp::Case &) {
            for (const Sse2Shape &s : kSse2Shapes)
                EXPECT_TRUE(within(measure(fn, {}, s.shape, 255, kStatBlocks, rng), s.bounds))
                    << s.name << " blocks";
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
