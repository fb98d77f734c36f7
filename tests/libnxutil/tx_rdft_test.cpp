/*
 * Checks the real-input transforms (RDFT, its real-only and imaginary-only forms, DCT and DST)
 * against sums worked out in double or long double. Each case draws fixed or seeded input,
 * initialises a TXHolder, runs its function pointer on float buffers and compares the result with
 * a reference held in a separate vector. Most bounds are relative to the largest expected value,
 * through max_abs_diff and max_abs. The later cases also look inside the context at the
 * sub-transform's length and codelet name.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "libnxutil/tx.h"
#include "libnxutil/tx_priv.h"
#include "tests/libnxutil/tx_test_util.h"

namespace {

// DFT of real input, in long double.
std::vector<LDComplex> real_dft(const std::vector<float> &x)
{
    std::vector<LDComplex> c(x.size());
    for (size_t i = 0; i < x.size(); i++)
        c[i] = x[i];
    // Sign -1 gives the forward kernel, so bin k here is directly comparable with the transform's
    // bin k.
    return tx_reference_dft(c, -1);
}

// The loop runs over ref, so got may be longer than what is compared; several callers pass output
// buffers with extra room at the end.
double max_abs_diff(const float *got, const std::vector<double> &ref)
{
    double m = 0;
    for (size_t i = 0; i < ref.size(); i++)
        m = std::max(m, fabs(got[i] - ref[i]));
    return m;
}

// Gives the magnitude that the relative bounds are scaled by; an empty vector yields 0.
double max_abs(const std::vector<double> &v)
{
    double m = 0;
    for (double x : v)
        m = std::max(m, fabs(x));
    return m;
}

TEST(TXRdft, RealToComplexOfEight)
{
    const float x[8] = {1, 2, -3, 4, 0.5f, -6, 7, 8};
    // Eight real samples give 8 / 2 + 1 = 5 complex bins, hence 10 floats. The 99 filler means the
    // zeros expected at out[1] and out[9] must really be written.
    std::vector<float> in(x, x + 8), out(10, 99.0f);
    TXHolder tx;
    ASSERT_EQ(tx.init(NX_TX_RDFT_FLOAT, 0, 8), 0);
    tx.fn(tx.ctx, out.data(), in.data(), sizeof(float));
    EXPECT_FLOAT_EQ(out[0], std::accumulate(x, x + 8, 0.0f));
    EXPECT_EQ(out[1], 0.0f);
    float alt = 0;
    // Bin 4 multiplies the samples by +1 and -1 in turn, so it is purely real: here -2.5, while
    // bin 0 is the plain sum 13.5.
    for (int i = 0; i < 8; i++)
        alt += (i & 1) ? -x[i] : x[i];
    EXPECT_FLOAT_EQ(out[8], alt);
    EXPECT_EQ(out[9], 0.0f);
    // Computed from in after the transform has run, so the comparison also relies on the transform
    // leaving its input unchanged.
    const auto ref = real_dft(in);
    for (int k = 0; k <= 4; k++) {
        EXPECT_NEAR(out[2 * k], static_cast<double>(ref[k].real()), 1e-5) << k;
        EXPECT_NEAR(out[2 * k + 1], static_cast<double>(ref[k].imag()), 1e-5) << k;
    }

    // The inverse of that half spectrum is 8 times the input.
    TXHolder back;
    ASSERT_EQ(back.init(NX_TX_RDFT_FLOAT, 1, 8), 0);
    std::vector<float> res(8);
    back.fn(back.ctx, res.data(), out.data(), sizeof(float));
    for (int i = 0; i < 8; i++)
        EXPECT_NEAR(res[i], 8 * x[i], 1e-4) << i;
}

TEST(TXRdft, ForwardAndInverseLengths)
{
    // Apart from 96 = 3 * 32 these are powers of two.
    for (int len : {4, 16, 64, 96, 1024}) {
        const float scale = 0.25f;
        const std::vector<float> x = tx_random_floats(len, len);
        // The transforms work on copies; x stays untouched for the reference and for the round
        // trip below.
        std::vector<float> in = x, spec(len + 2), res(len);
        TXHolder fwd, inv;
        // Only the forward direction is given a scale, so the round trip returns 0.25 * len * x,
        // for example 4 * x at length 16.
        ASSERT_EQ(fwd.init(NX_TX_RDFT_FLOAT, 0, len, &scale), 0);
        ASSERT_EQ(inv.init(NX_TX_RDFT_FLOAT, 1, len), 0);
        fwd.fn(fwd.ctx, spec.data(), in.data(), sizeof(float));
        const auto ref = real_dft(x);
        std::vector<double> want(len + 2);
        for (int k = 0; k <= len / 2; k++) {
            want[2 * k] = scale * static_cast<double>(ref[k].real());
            want[2 * k + 1] = scale * static_cast<double>(ref[k].imag());
        }
        EXPECT_LE(max_abs_diff(spec.data(), want), 1e-5 * max_abs(want)) << len;
        inv.fn(inv.ctx, res.data(), spec.data(), sizeof(float));
        // The values grow with len, and the tolerance grows with them: 0.0016 at length 16.
        for (int i = 0; i < len; i++)
            ASSERT_NEAR(res[i], scale * len * x[i], 1e-4 * len) << len << " " << i;
    }
}

// The real-part and imaginary-part forms against the direct sum, at every
// index including the middle of the spectrum and with a scale other
// than 1.
TEST(TXRdft, RealAndImaginaryParts)
{
    // The list mixes multiples of 4 with lengths that leave remainder 2 (6, 10, 14, 30), which the
    // codelet names checked in DctIAndDstI show are served separately.
    for (int len : {4, 6, 8, 10, 12, 14, 16, 30, 64}) {
        for (float scale : {1.0f, 0.5f, -3.0f}) {
            const std::vector<float> x = tx_random_floats(len, len * 3);
            const auto ref = real_dft(x);
            {
                TXHolder tx;
                ASSERT_EQ(tx.init(NX_TX_RDFT_FLOAT, 0, len, &scale, NX_TX_REAL_TO_REAL), 0);
                std::vector<float> in = x, out(len);
                tx.fn(tx.ctx, out.data(), in.data(), sizeof(float));
                // Bins 0 to len / 2 are compared, 5 values at length 8; the rest of out is
                // ignored.
                std::vector<double> want(len / 2 + 1);
                for (int k = 0; k <= len / 2; k++)
                    want[k] = scale * static_cast<double>(ref[k].real());
                EXPECT_LE(max_abs_diff(out.data(), want), 1e-5 * max_abs(want))
                    << "r2r " << len << " " << scale;
            }
            {
                TXHolder tx;
                ASSERT_EQ(tx.init(NX_TX_RDFT_FLOAT, 0, len, &scale, NX_TX_REAL_TO_IMAGINARY), 0);
                std::vector<float> in = x, out(len);
                tx.fn(tx.ctx, out.data(), in.data(), sizeof(float));
                // Bins 0 and len / 2 of real input have no imaginary part and are left out, so bin
                // k lands at index k - 1. Length 8 gives bins 1 to 3 at indices 0 to 2.
                std::vector<double> want(len / 2 - 1);
                for (int k = 1; k < len / 2; k++)
                    want[k - 1] = scale * static_cast<double>(ref[k].imag());
                EXPECT_LE(max_abs_diff(out.data(), want), 1e-5 * max_abs(want))
                    << "r2i " << len << " " << scale;
            }
        }
    }
    NXTXContext *ctx = nullptr;
    NXTXFunction fn = nullptr;
    // Length 6 is served above in the two real-output forms, but the ordinary complex-output
    // request is refused, as is an inverse real-to-real one.
    EXPECT_EQ(nx_tx_init(&ctx, &fn, NX_TX_RDFT_FLOAT, 0, 6, nullptr, 0), -38);
    EXPECT_EQ(nx_tx_init(&ctx, &fn, NX_TX_RDFT_FLOAT, 1, 8, nullptr, NX_TX_REAL_TO_REAL), -38);
}

TEST(TXDct, DctIIAndIII)
{
    for (int len : {8, 16, 64}) {
        const float scale = 1.5f;
        const std::vector<float> x = tx_random_floats(len, len + 11);
        std::vector<float> in = x, out(len + 2);
        TXHolder tx;
        ASSERT_EQ(tx.init(NX_TX_DCT_FLOAT, 0, len, &scale), 0);
        tx.fn(tx.ctx, out.data(), in.data(), sizeof(float));
        std::vector<double> want(len);
        // The unnormalised DCT-II sum with a factor of 2 * scale, which is 3 here. At k = 0 every
        // cosine is 1, which the separate check of out[0] uses.
        for (int k = 0; k < len; k++) {
            double sum = 0;
            for (int n = 0; n < len; n++)
                sum += x[n] * cos(M_PI * k * (2 * n + 1) / (2.0 * len));
            want[k] = 2 * scale * sum;
        }
        EXPECT_NEAR(out[0], 2 * scale * std::accumulate(x.begin(), x.end(), 0.0), 1e-4);
        EXPECT_LE(max_abs_diff(out.data(), want), 1e-5 * max_abs(want)) << len;
    }
    // The inverse works on twice the requested length and reads one value
    // past it.
    const int req = 8, len = 16;
    TXHolder tx;
    ASSERT_EQ(tx.init(NX_TX_DCT_FLOAT, 1, req), 0);
    EXPECT_EQ(tx.ctx->len, len);
    const std::vector<float> c = tx_random_floats(len, 77);
    // The input has 17 floats, the last left at zero, and the output 18 filled with 5, so that a
    // write just past the 16 results shows up in out[16].
    std::vector<float> in(len + 1), out(len + 2, 5.0f);
    std::copy(c.begin(), c.end(), in.begin());
    tx.fn(tx.ctx, out.data(), in.data(), sizeof(float));
    std::vector<double> want(len);
    for (int n = 0; n < len; n++) {
        // In this DCT-III the first coefficient counts once and the others twice.
        double sum = c[0];
        for (int k = 1; k < len; k++)
            sum += 2 * c[k] * cos(M_PI * k * (2 * n + 1) / (2.0 * len));
        want[n] = sum;
    }
    EXPECT_LE(max_abs_diff(out.data(), want), 1e-5 * max_abs(want));
    EXPECT_EQ(out[len], 5.0f);
}

TEST(TXDct, DctIAndDstI)
{
    // Keeps SIMD codelets out, since the codelet names below are those of the C versions.
    TXPortableOnly portable;
    for (int n : {4, 6, 8, 16}) {
        for (float scale : {1.0f, 2.0f}) {
            const std::vector<float> x = tx_random_floats(n, n * 5);
            {
                TXHolder tx;
                ASSERT_EQ(tx.init(NX_TX_DCT_I_FLOAT, 0, n, &scale), 0);
                // The input is extended evenly to 2 * (n - 1) samples: n = 4 becomes x0 x1 x2 x3
                // x2 x1. Each n here is even, so that length leaves remainder 2 modulo 4 and the
                // mod2 name is the one expected.
                ASSERT_EQ(tx.ctx->sub[0].len, 2 * (n - 1));
                EXPECT_STREQ(tx.ctx->cd[0]->name,
                             (n - 1) % 2 ? "rdft_r2r_mod2_float_c" : "rdft_r2r_float_c");
                std::vector<float> in = x, out(2 * (n - 1));
                tx.fn(tx.ctx, out.data(), in.data(), sizeof(float));
                std::vector<double> want(n);
                for (int k = 0; k < n; k++) {
                    // The two end samples occur once in the even extension, the inner ones twice;
                    // the last one's cosine is +1 or -1 by the parity of k.
                    double sum = x[0] + ((k & 1) ? -x[n - 1] : x[n - 1]);
                    for (int j = 1; j < n - 1; j++)
                        sum += 2 * x[j] * cos(M_PI * j * k / (n - 1));
                    want[k] = scale * sum;
                }
                EXPECT_LE(max_abs_diff(out.data(), want), 1e-5 * max_abs(want))
                    << "dctI " << n << " " << scale;
            }
            {
                TXHolder tx;
                ASSERT_EQ(tx.init(NX_TX_DST_I_FLOAT, 0, n, &scale), 0);
                // The odd extension needs a zero before each half, so n = 4 gives 10 samples.
                ASSERT_EQ(tx.ctx->sub[0].len, 2 * (n + 1));
                // A spread input: the stride spaces the input elements.
                std::vector<float> in(2 * n), out(2 * (n + 1));
                for (int i = 0; i < n; i++)
                    in[2 * i] = x[i];
                // The stride is in bytes: two floats, matching the gaps left in the input. The
                // output is still read as contiguous.
                tx.fn(tx.ctx, out.data(), in.data(), 2 * sizeof(float));
                std::vector<double> want(n);
                for (int k = 0; k < n; k++) {
                    double sum = 0;
                    for (int j = 0; j < n; j++)
                        sum += x[j] * sin(M_PI * (j + 1) * (k + 1) / (n + 1));
                    want[k] = 2 * scale * sum;
                }
                EXPECT_LE(max_abs_diff(out.data(), want), 1e-5 * max_abs(want))
                    << "dstI " << n << " " << scale;
            }
        }
    }
    TXHolder four;
    ASSERT_EQ(four.init(NX_TX_DST_I_FLOAT, 0, 4), 0);
    EXPECT_STREQ(four.ctx->cd[0]->name, "rdft_r2i_mod2_float_c");
    EXPECT_EQ(four.ctx->sub[0].len, 10);
    NXTXContext *ctx = nullptr;
    NXTXFunction fn = nullptr;
    // An odd length is refused for the DCT-I.
    EXPECT_EQ(nx_tx_init(&ctx, &fn, NX_TX_DCT_I_FLOAT, 0, 5, nullptr, 0), -38);
}

} // namespace
