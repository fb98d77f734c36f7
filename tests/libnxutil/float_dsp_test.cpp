#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libnxutil/cpu.h"
#include "libnxutil/float_dsp.h"
#include "libnxutil/mem.h"

namespace {

constexpr int kMaxLen = 512;

// Aligned scratch arrays filled with random values in [-1, 1).
class FloatDSPTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (int i = 0; i < 6; i++) {
            f_[i] = (float *)nx_malloc(2 * kMaxLen * sizeof(float));
            d_[i] = (double *)nx_malloc(2 * kMaxLen * sizeof(double));
            ASSERT_TRUE(f_[i] && d_[i]);
        }
        randomize(12345);
    }
    void TearDown() override
    {
        for (int i = 0; i < 6; i++) {
            nx_free(f_[i]);
            nx_free(d_[i]);
        }
    }
    void randomize(unsigned seed)
    {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> dist(-1.0, 1.0);
        for (int i = 0; i < 6; i++)
            for (int k = 0; k < 2 * kMaxLen; k++) {
                f_[i][k] = (float)dist(rng);
                d_[i][k] = dist(rng);
            }
    }
    float *f_[6] = {};
    double *d_[6] = {};
};

bool bits_equal(const float *a, const float *b, int n)
{
    return memcmp(a, b, n * sizeof(float)) == 0;
}
bool bits_equal(const double *a, const double *b, int n)
{
    return memcmp(a, b, n * sizeof(double)) == 0;
}

// The portable table against plain loops written independently here.
TEST_F(FloatDSPTest, PortableVersionsMatchPlainLoops)
{
    NXFloatDSPContext c;
    kr_float_dsp_init_c(&c);
    // The portable versions take any length, including odd ones.
    for (int len : {1, 3, 17, 64}) {
        float *a = f_[0], *b = f_[1], *s = f_[2], *out = f_[3], *ref = f_[4];
        double *da = d_[0], *db = d_[1], *dout = d_[3], *dref = d_[4];
        const float mul = 0.75f;
        const double dmul = -1.25;

        c.vector_fmul(out, a, b, len);
        for (int i = 0; i < len; i++)
            ref[i] = a[i] * b[i];
        EXPECT_TRUE(bits_equal(out, ref, len)) << "vector_fmul " << len;

        memcpy(out, s, len * sizeof(float));
        c.vector_fmac_scalar(out, a, mul, len);
        for (int i = 0; i < len; i++)
            ref[i] = s[i] + a[i] * mul;
        EXPECT_TRUE(bits_equal(out, ref, len)) << "vector_fmac_scalar " << len;

        memcpy(dout, d_[2], len * sizeof(double));
        c.vector_dmac_scalar(dout, da, dmul, len);
        for (int i = 0; i < len; i++)
            dref[i] = d_[2][i] + da[i] * dmul;
        EXPECT_TRUE(bits_equal(dout, dref, len)) << "vector_dmac_scalar " << len;

        c.vector_fmul_scalar(out, a, mul, len);
        for (int i = 0; i < len; i++)
            ref[i] = a[i] * mul;
        EXPECT_TRUE(bits_equal(out, ref, len)) << "vector_fmul_scalar " << len;

        c.vector_dmul_scalar(dout, da, dmul, len);
        for (int i = 0; i < len; i++)
            dref[i] = da[i] * dmul;
        EXPECT_TRUE(bits_equal(dout, dref, len)) << "vector_dmul_scalar " << len;

        c.vector_fmul_window(out, a, b, s, len);
        for (int k = 0; k < len; k++) {
            ref[k] = a[k] * s[2 * len - 1 - k] - b[len - 1 - k] * s[k];
            ref[2 * len - 1 - k] = a[k] * s[k] + b[len - 1 - k] * s[2 * len - 1 - k];
        }
        EXPECT_TRUE(bits_equal(out, ref, 2 * len)) << "vector_fmul_window " << len;

        c.vector_fmul_add(out, a, b, s, len);
        for (int i = 0; i < len; i++)
            ref[i] = a[i] * b[i] + s[i];
        EXPECT_TRUE(bits_equal(out, ref, len)) << "vector_fmul_add " << len;

        c.vector_fmul_reverse(out, a, b, len);
        for (int i = 0; i < len; i++)
            ref[i] = a[i] * b[len - 1 - i];
        EXPECT_TRUE(bits_equal(out, ref, len)) << "vector_fmul_reverse " << len;

        std::vector<float> x(a, a + len), y(b, b + len);
        c.butterflies_float(x.data(), y.data(), len);
        for (int i = 0; i < len; i++) {
            EXPECT_EQ(x[i], a[i] + b[i]);
            EXPECT_EQ(y[i], a[i] - b[i]);
        }

        float fsum = 0.0f;
        for (int i = 0; i < len; i++)
            fsum += a[i] * b[i];
        EXPECT_EQ(c.scalarproduct_float(a, b, len), fsum) << "scalarproduct_float " << len;

        c.vector_dmul(dout, da, db, len);
        for (int i = 0; i < len; i++)
            dref[i] = da[i] * db[i];
        EXPECT_TRUE(bits_equal(dout, dref, len)) << "vector_dmul " << len;

        double dsum = 0.0;
        for (int i = 0; i < len; i++)
            dsum += da[i] * db[i];
        EXPECT_EQ(c.scalarproduct_double(da, db, len), dsum) << "scalarproduct_double " << len;
    }
    // Length 0 touches nothing.
    f_[3][0] = 42.0f;
    c.vector_fmul(f_[3], f_[0], f_[1], 0);
    EXPECT_EQ(f_[3][0], 42.0f);
    EXPECT_EQ(c.scalarproduct_float(f_[0], f_[1], 0), 0.0f);
}

TEST(FloatDSP, NoSIMDFlagsKeepPortableVersions)
{
    NXFloatDSPContext c, x;
    kr_float_dsp_init_c(&c);
    kr_float_dsp_init_c(&x);
    kr_float_dsp_init_x86(&x, 0);
    EXPECT_EQ(memcmp(&c, &x, sizeof(c)), 0);
}

struct FlagSet {
    const char *name;
    int flags;
};

// Flag sets that install each x86 version in turn, limited to what this CPU
// can run.
std::vector<FlagSet> runnable_flag_sets()
{
    const int cpu = nx_get_cpu_flags();
    const FlagSet all[] = {
        {"sse", NX_CPU_FLAG_SSE},
        {"sse2", NX_CPU_FLAG_SSE | NX_CPU_FLAG_SSE2},
        {"avx", NX_CPU_FLAG_SSE | NX_CPU_FLAG_SSE2 | NX_CPU_FLAG_AVX},
        {"avx2", NX_CPU_FLAG_SSE | NX_CPU_FLAG_SSE2 | NX_CPU_FLAG_AVX | NX_CPU_FLAG_AVX2},
        {"fma3", NX_CPU_FLAG_SSE | NX_CPU_FLAG_SSE2 | NX_CPU_FLAG_AVX | NX_CPU_FLAG_FMA3},
    };
    std::vector<FlagSet> sets;
    for (const FlagSet &s : all)
        if ((cpu & s.flags) == s.flags)
            sets.push_back(s);
    return sets;
}

// Relative closeness for results that may round differently (fused or
// reordered sums).
::testing::AssertionResult close(double got, double want, double tol, const char *what)
{
    if (std::fabs(got - want) <= tol * (1.0 + std::fabs(want)))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << what << ": " << got << " vs " << want;
}

// Every installed x86 kernel beside its portable twin, on random input and
// on the shortest and longer lengths of the caller contract.
TEST_F(FloatDSPTest, X86VersionsMatchPortable)
{
    NXFloatDSPContext c;
    kr_float_dsp_init_c(&c);
    const std::vector<FlagSet> sets = runnable_flag_sets();
    if (sets.empty())
        GTEST_SKIP() << "no x86 SIMD on this CPU";

    float *fo1 = f_[4], *fo2 = f_[5];
    double *do1 = d_[4], *do2 = d_[5];
    for (const FlagSet &set : sets) {
        NXFloatDSPContext x;
        kr_float_dsp_init_c(&x);
        kr_float_dsp_init_x86(&x, set.flags);
        const bool fused = (set.flags & NX_CPU_FLAG_FMA3) != 0;
        for (unsigned seed = 1; seed <= 3; seed++) {
            randomize(seed);
            for (int len : {16, 48, 256, kMaxLen}) {
                SCOPED_TRACE(std::string(set.name) + " len " + std::to_string(len));
                const float *a = f_[0], *b = f_[1], *s = f_[2];
                const double *da = d_[0], *db = d_[1], *ds = d_[2];
                const float mul = f_[3][0];
                const double dmul = d_[3][0];

                c.vector_fmul(fo1, a, b, len);
                x.vector_fmul(fo2, a, b, len);
                EXPECT_TRUE(bits_equal(fo1, fo2, len)) << "vector_fmul";

                memcpy(fo1, s, len * sizeof(float));
                memcpy(fo2, s, len * sizeof(float));
                c.vector_fmac_scalar(fo1, a, mul, len);
                x.vector_fmac_scalar(fo2, a, mul, len);
                for (int i = 0; i < len && fused; i++)
                    ASSERT_TRUE(close(fo2[i], fo1[i], 1e-6, "vector_fmac_scalar"));
                EXPECT_TRUE(fused || bits_equal(fo1, fo2, len)) << "vector_fmac_scalar";

                memcpy(do1, ds, len * sizeof(double));
                memcpy(do2, ds, len * sizeof(double));
                c.vector_dmac_scalar(do1, da, dmul, len);
                x.vector_dmac_scalar(do2, da, dmul, len);
                for (int i = 0; i < len && fused; i++)
                    ASSERT_TRUE(close(do2[i], do1[i], 1e-14, "vector_dmac_scalar"));
                EXPECT_TRUE(fused || bits_equal(do1, do2, len)) << "vector_dmac_scalar";

                c.vector_fmul_scalar(fo1, a, mul, len);
                x.vector_fmul_scalar(fo2, a, mul, len);
                EXPECT_TRUE(bits_equal(fo1, fo2, len)) << "vector_fmul_scalar";

                c.vector_dmul_scalar(do1, da, dmul, len);
                x.vector_dmul_scalar(do2, da, dmul, len);
                EXPECT_TRUE(bits_equal(do1, do2, len)) << "vector_dmul_scalar";

                const int wlen = len / 2; // win and dst hold 2 * wlen values
                c.vector_fmul_window(fo1, a, b, s, wlen);
                x.vector_fmul_window(fo2, a, b, s, wlen);
                EXPECT_TRUE(bits_equal(fo1, fo2, 2 * wlen)) << "vector_fmul_window";

                c.vector_fmul_add(fo1, a, b, s, len);
                x.vector_fmul_add(fo2, a, b, s, len);
                for (int i = 0; i < len && fused; i++)
                    ASSERT_TRUE(close(fo2[i], fo1[i], 1e-6, "vector_fmul_add"));
                EXPECT_TRUE(fused || bits_equal(fo1, fo2, len)) << "vector_fmul_add";

                c.vector_fmul_reverse(fo1, a, b, len);
                x.vector_fmul_reverse(fo2, a, b, len);
                EXPECT_TRUE(bits_equal(fo1, fo2, len)) << "vector_fmul_reverse";

                std::vector<float> x1(a, a + len), y1(b, b + len);
                memcpy(fo1, a, len * sizeof(float));
                memcpy(fo2, b, len * sizeof(float));
                c.butterflies_float(x1.data(), y1.data(), len);
                x.butterflies_float(fo1, fo2, len);
                EXPECT_TRUE(bits_equal(x1.data(), fo1, len)) << "butterflies_float x";
                EXPECT_TRUE(bits_equal(y1.data(), fo2, len)) << "butterflies_float y";

                EXPECT_TRUE(close(x.scalarproduct_float(a, b, len),
                                  c.scalarproduct_float(a, b, len), 1e-4,
                                  "scalarproduct_float"));

                c.vector_dmul(do1, da, db, len);
                x.vector_dmul(do2, da, db, len);
                EXPECT_TRUE(bits_equal(do1, do2, len)) << "vector_dmul";

                EXPECT_TRUE(close(x.scalarproduct_double(da, db, len),
                                  c.scalarproduct_double(da, db, len), 1e-12,
                                  "scalarproduct_double"));
            }
        }
    }
}

// In-place use (dst equal to a source) is allowed for element-wise slots.
TEST_F(FloatDSPTest, InPlaceElementWise)
{
    NXFloatDSPContext *x = nx_float_dsp_alloc(0);
    ASSERT_NE(x, nullptr);
    std::vector<float> a(f_[0], f_[0] + 64);
    x->vector_fmul(f_[0], f_[0], f_[1], 64);
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(f_[0][i], a[i] * f_[1][i]);
    nx_free(x);
}

TEST_F(FloatDSPTest, EdgeValuesInEveryVersion)
{
    std::vector<NXFloatDSPContext> tables(1);
    kr_float_dsp_init_c(&tables[0]);
    for (const FlagSet &set : runnable_flag_sets()) {
        NXFloatDSPContext x;
        kr_float_dsp_init_c(&x);
        kr_float_dsp_init_x86(&x, set.flags);
        tables.push_back(x);
    }
    for (const NXFloatDSPContext &t : tables) {
        float *a = f_[0], *b = f_[1], *out = f_[2];
        for (int i = 0; i < 16; i++)
            a[i] = b[i] = (float)(i + 1);
        t.vector_fmul_reverse(out, a, b, 16);
        EXPECT_EQ(out[0], 16.0f);
        EXPECT_EQ(out[15], 16.0f);
        EXPECT_EQ(out[7], 72.0f);

        for (int i = 0; i < 4; i++) {
            a[i] = 3.0f;
            b[i] = 1.0f;
        }
        t.butterflies_float(a, b, 4);
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(a[i], 4.0f);
            EXPECT_EQ(b[i], 2.0f);
        }

        float *win = f_[3];
        for (int i = 0; i < 4; i++) {
            a[i] = 1.0f;
            b[i] = 0.0f;
        }
        for (int i = 0; i < 8; i++)
            win[i] = (float)i;
        t.vector_fmul_window(out, a, b, win, 4);
        for (int k = 0; k < 4; k++) {
            EXPECT_EQ(out[k], 7.0f - k);
            EXPECT_EQ(out[7 - k], (float)k);
        }

        for (int i = 0; i < 4; i++)
            a[i] = b[i] = 1.0f;
        EXPECT_EQ(t.scalarproduct_float(a, b, 4), 4.0f);
    }
}

} // namespace
