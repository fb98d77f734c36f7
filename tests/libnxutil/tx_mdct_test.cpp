/*
 * These tests compare float MDCTs with their defining cosine sums, evaluated directly in double. A
 * parameterised suite covers lengths, directions, scales and strides; separate tests cover the
 * full-length inverse, refused lengths and the naive codelet. Random input goes through an
 * initialised transform, and the relative RMS error against the reference must stay within one
 * shared tolerance. The stride applies to the spectrum side: to the output of a forward transform
 * and to the input of an inverse one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "libnxutil/tx.h"
#include "libnxutil/tx_priv.h"
#include "libnxutil/mem.h"
#include "tests/libnxutil/tx_test_util.h"
#include "tests/support/check_dsp.h"

namespace {

// X[k] = scale * sum x[n] cos(pi (2n + 1 + N)(2k + 1) / (4N)), in double.
std::vector<double> mdct_fwd_ref(const std::vector<float> &x, int n, double scale)
{
    // This takes 2n samples to n coefficients at quadratic cost, about two million cosines at n =
    // 1024.
    std::vector<double> out(n);
    for (int k = 0; k < n; k++) {
        double sum = 0;
        for (int i = 0; i < 2 * n; i++)
            sum += x[i] * cos(M_PI * (2.0 * i + 1 + n) * (2.0 * k + 1) / (4.0 * n));
        out[k] = scale * sum;
    }
    return out;
}

// z[j] = -scale * sum X[k] cos(pi (2j + 1 + N)(2k + 1) / (4N)) for j in
// [first, first + count).
std::vector<double> mdct_inv_ref(const std::vector<float> &c, int n, double scale, int first,
                                 int count)
{
    // The full inverse has 2n samples, and first and count select a window of it. The plain
    // inverse is compared with first = n / 2 and count = n, the mirrored one with 0 and 2n.
    std::vector<double> out(count);
    for (int j = 0; j < count; j++) {
        const int jj = first + j;
        double sum = 0;
        for (int k = 0; k < n; k++)
            sum += c[k] * cos(M_PI * (2.0 * jj + 1 + n) * (2.0 * k + 1) / (4.0 * n));
        out[j] = -scale * sum;
    }
    return out;
}

// The loop length comes from ref, so got may be longer, but it must reach index (ref.size() - 1) *
// step. The reference must not be all zero, since its energy is the divisor.
double rel_rms(const std::vector<float> &got, const std::vector<double> &ref, int step = 1)
{
    double err = 0, energy = 0;
    for (size_t i = 0; i < ref.size(); i++) {
        const double d = got[i * step] - ref[i];
        err += d * d;
        energy += ref[i] * ref[i];
    }
    return sqrt(err / energy);
}

// Relative to the signal, this is about 17 times the float epsilon.
constexpr double kTol = 2e-6;

struct MdctCase {
    int len;
    int inv;
    float scale;
    int stride;  // in floats
};

std::string mdct_case_text(const MdctCase &c)
{
    // Scale in hundredths, "m" for a negative one.
    return std::to_string(c.len) + (c.inv ? "_inv" : "_fwd") + "_scale" +
           (c.scale < 0 ? "m" : "") + std::to_string(static_cast<int>(fabs(c.scale) * 100)) +
           "_stride" + std::to_string(c.stride);
}

void PrintTo(const MdctCase &c, std::ostream *os)
{
    *os << mdct_case_text(c);
}

// Test names may hold only letters, digits and underscores and must be unique within the suite.
// That is why the text carries no minus sign or decimal point: length 960, inverse, scale -2 reads
// 960_inv_scalem200_stride1. A new case that repeats all four fields would clash.
std::string mdct_case_name(const testing::TestParamInfo<MdctCase> &info)
{
    return mdct_case_text(info.param);
}

std::vector<MdctCase> mdct_cases()
{
    std::vector<MdctCase> cases;
    // The decoder's inverse lengths and the encoder's forward ones.
    for (int n : {64, 96, 120, 128, 256, 480, 512, 768, 960, 1024})
        cases.push_back({n, 1, 1.0f, 1});
    for (int n : {128, 1024})
        cases.push_back({n, 0, 1.0f, 1});
    // Scale -2 doubles and negates; odd lengths of the half spectrum; a
    // spread of the coefficients.
    for (int inv = 0; inv < 2; inv++) {
        cases.push_back({16, inv, -2.0f, 1});
        cases.push_back({960, inv, -2.0f, 1});
        cases.push_back({36, inv, 1.0f, 1});
        cases.push_back({256, inv, 1.0f, 3});
        cases.push_back({120, inv, 1.0f, 2});
        // Lengths of the form 4a + 2.
        cases.push_back({6, inv, 1.0f, 1});
        cases.push_back({30, inv, 1.0f, 1});
        cases.push_back({90, inv, 0.5f, 2});
    }
    return cases;
}

class TXMdct : public testing::TestWithParam<MdctCase> {};

TEST_P(TXMdct, MatchesDefiningSum)
{
    const MdctCase c = GetParam();
    TXHolder tx;
    ASSERT_EQ(tx.init(NX_TX_MDCT_FLOAT, c.inv, c.len, &c.scale), 0);
    const ptrdiff_t stride = c.stride * sizeof(float);
    if (!c.inv) {
        const std::vector<float> x = tx_random_floats(2 * c.len, c.len);
        // The buffer is longer than the last strided write, at index (len - 1) * stride, needs.
        std::vector<float> out(c.len * c.stride + c.len, 7.0f);
        tx.fn(tx.ctx, out.data(), const_cast<float *>(x.data()), stride);
        EXPECT_LE(rel_rms(out, mdct_fwd_ref(x, c.len, c.scale), c.stride), kTol);
    } else {
        const std::vector<float> coefs = tx_random_floats(c.len * c.stride, c.len + 1);
        // The reference sums expect adjacent coefficients, so the strided ones are gathered first.
        std::vector<float> packed(c.len);
        for (int k = 0; k < c.len; k++)
            packed[k] = coefs[k * c.stride];
        std::vector<float> out(c.len + 1, 7.0f);
        tx.fn(tx.ctx, out.data(), const_cast<float *>(coefs.data()), stride);
        // The plain inverse yields just the middle half of the 2n samples: for n = 64, samples 32
        // to 95.
        EXPECT_LE(rel_rms(out, mdct_inv_ref(packed, c.len, c.scale, c.len / 2, c.len)), kTol);
        // The extra element keeps its filler value only if the transform writes no more than len
        // samples.
        EXPECT_EQ(out[c.len], 7.0f);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TXMdct, testing::ValuesIn(mdct_cases()), mdct_case_name);

TEST(TXMdctFull, MirroredOutput)
{
    for (int stride : {1, 2}) {
        const int n = 64;
        TXHolder tx;
        ASSERT_EQ(tx.init(NX_TX_MDCT_FLOAT, 1, n, nullptr, NX_TX_IMDCT_FULL), 0);
        EXPECT_STREQ(tx.ctx->cd_self->name, "mdct_inv_full_float_c");
        const std::vector<float> coefs = tx_random_floats(n * stride, 5);
        std::vector<float> packed(n);
        for (int k = 0; k < n; k++)
            packed[k] = coefs[k * stride];
        std::vector<float> z(2 * n);
        tx.fn(tx.ctx, z.data(), const_cast<float *>(coefs.data()), stride * sizeof(float));
        EXPECT_LE(rel_rms(z, mdct_inv_ref(packed, n, 1.0, 0, 2 * n)), kTol) << stride;
        // Replacing j by n - 1 - j turns the cosine's angle t into pi (2k + 1) - t, which flips
        // the sign; j to 3n - 1 - j gives 2 pi (2k + 1) - t, which keeps it. For n = 64, z[0] is
        // -z[63] and z[127] is z[64]. Equality is exact, so the mirrored samples must be copies,
        // not separately computed values.
        for (int i = 0; i < n / 2; i++) {
            EXPECT_EQ(z[i], -z[n - 1 - i]);
            EXPECT_EQ(z[2 * n - 1 - i], z[n + i]);
        }
    }
}

// The full inverse runs its half-length inverse into the middle of the
// output: at lengths whose half is not a whole number of vectors that
// middle is not vector-aligned, though the caller's buffer is.
TEST(TXMdctFull, EveryLengthOnAlignedBuffersAtEveryLevel)
{
    for (const check_dsp::CpuLevel &level : check_dsp::cpu_levels()) {
        // The flags must be in force before init, so that the transform is chosen for this level.
        check_dsp::ScopedCpuFlags flags(level.flags);
        for (int n : {2, 4, 6, 8, 12, 16, 20, 24, 36, 40, 60, 120, 240, 480, 960}) {
            TXHolder tx;
            ASSERT_EQ(tx.init(NX_TX_MDCT_FLOAT, 1, n, nullptr, NX_TX_IMDCT_FULL), 0) << n;
            const std::vector<float> coefs = tx_random_floats(n, n);
            // A vector would not promise SIMD alignment, so both buffers come from nx_malloc. At n
            // = 12 the middle starts 6 floats, or 24 bytes, into z, which is not a multiple of 16.
            float *in = static_cast<float *>(nx_malloc(size_t(n) * sizeof(float)));
            float *z = static_cast<float *>(nx_malloc(size_t(2 * n) * sizeof(float)));
            ASSERT_TRUE(in && z);
            std::copy(coefs.begin(), coefs.end(), in);
            tx.fn(tx.ctx, z, in, sizeof(float));
            const std::vector<float> got(z, z + 2 * n);
            EXPECT_LE(rel_rms(got, mdct_inv_ref(coefs, n, 1.0, 0, 2 * n)), kTol)
                << level.name << " " << n;
            nx_free(in);
            nx_free(z);
        }
    }
}

TEST(TXMdct, LengthsThatTheFastFormsCannotServe)
{
    TXPortableOnly portable;
    // 4a + 2: served by the naive forms.
    TXHolder tx;
    ASSERT_EQ(tx.init(NX_TX_MDCT_FLOAT, 1, 30), 0);
    EXPECT_STREQ(tx.ctx->cd_self->name, "mdct_naive_inv_float_c");
    // Odd lengths are refused.
    NXTXContext *ctx = nullptr;
    NXTXFunction fn = nullptr;
    EXPECT_LT(nx_tx_init(&ctx, &fn, NX_TX_MDCT_FLOAT, 1, 45, nullptr, 0), 0);
    EXPECT_EQ(nx_tx_init(&ctx, &fn, NX_TX_MDCT_FLOAT, 1, 7, nullptr, 0), -38);
    EXPECT_EQ(ctx, nullptr);
}

TEST(TXMdct, NaiveInverseMatchesFast)
{
    const int n = 64;
    const std::vector<float> coefs = tx_random_floats(n, 9);
    TXHolder fast;
    ASSERT_EQ(fast.init(NX_TX_MDCT_FLOAT, 1, n), 0);
    std::vector<float> a(n), b(n);
    fast.fn(fast.ctx, a.data(), const_cast<float *>(coefs.data()), sizeof(float));

    // Run the naive codelet directly on a context of its own.
    const KRTXCodelet *naive = nullptr;
    // The codelet list ends with a null pointer. Searching it by name reaches the naive form even
    // at a length where init may choose a faster one.
    for (const KRTXCodelet *const *p = kr_tx_codelet_list_float_c; *p; p++)
        if (std::string((*p)->name) == "mdct_naive_inv_float_c")
            naive = *p;
    ASSERT_NE(naive, nullptr);
    // Calling the codelet's own init bypasses nx_tx_init, so length and direction are set by hand
    // in an otherwise zeroed context.
    NXTXContext s{};
    s.len = n;
    s.inv = 1;
    const float one = 1.0f;
    ASSERT_EQ(naive->init(&s, naive, 0, nullptr, n, 1, &one), 0);
    naive->function(&s, b.data(), const_cast<float *>(coefs.data()), sizeof(float));
    // Both sides are float results with their own rounding, so they are compared within an
    // absolute tolerance per sample, not for equality.
    for (int i = 0; i < n; i++)
        EXPECT_NEAR(a[i], b[i], 1e-5) << i;
}

} // namespace
