// SBR kernels: the contracts of the portable table.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "libnxcodec/sbrdsp.h"

namespace {

KRSBRDSPFuncs table()
{
    KRSBRDSPFuncs s;
    kr_sbrdsp_setup(&s);
    return s;
}

} // namespace

// The table repeats its first 8 entries after entry 511, so reading a few entries past index 511
// gives the same values as wrapping.
TEST(SbrDsp, NoiseTableEndsAndWraps)
{
    EXPECT_FLOAT_EQ(kr_sbr_noise_table[0][0], -0.99948153278296f);
    EXPECT_FLOAT_EQ(kr_sbr_noise_table[0][1], -0.59483417516607f);
    EXPECT_FLOAT_EQ(kr_sbr_noise_table[1][0], 0.97113454393991f);
    EXPECT_FLOAT_EQ(kr_sbr_noise_table[1][1], -0.67528515225647f);
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(kr_sbr_noise_table[512 + i][0], kr_sbr_noise_table[i][0]);
        EXPECT_EQ(kr_sbr_noise_table[512 + i][1], kr_sbr_noise_table[i][1]);
    }
}

// No sinusoids: each band gains q_filt times the next noise entry, the
// index wrapping at 512.
TEST(SbrDsp, AddNoiseWithoutSinusoids)
{
    const KRSBRDSPFuncs s = table();
    for (int p = 0; p < 4; p++) {
        float Y[48][2] = {};
        std::vector<float> s_m(48, 0.0f), q(48);
        for (int m = 0; m < 48; m++)
            q[m] = 0.5f + m;
        // The start index 500 makes the wrap happen inside the run: band 11 uses (500 + 1 + 11) &
        // 511 = 0. Only 29 of the 48 bands are requested, so the rest must stay zero. All four
        // phase functions must agree when there is no sinusoid.
        s.hf_add_noise[p](Y, s_m.data(), q.data(), 500, 3, 29);
        for (int m = 0; m < 48; m++) {
            const int n = (500 + 1 + m) & 511;
            // Exact comparison works because Y starts at zero and each band receives a single
            // product.
            EXPECT_EQ(Y[m][0], m < 29 ? q[m] * kr_sbr_noise_table[n][0] : 0.0f) << p << " " << m;
            EXPECT_EQ(Y[m][1], m < 29 ? q[m] * kr_sbr_noise_table[n][1] : 0.0f) << p << " " << m;
        }
    }
}

// Sinusoids rotate by quarter turns; odd phases alternate the imaginary
// sign from band to band, starting negative for odd kx in phase 1.
TEST(SbrDsp, AddSinusoidPhases)
{
    const KRSBRDSPFuncs s = table();
    // Indexed by phase, band, then real and imaginary part, in units of the sinusoid's amplitude.
    const float want[4][2][2] = {
        {{1, 0}, {1, 0}}, {{0, -1}, {0, 1}}, {{-1, 0}, {-1, 0}}, {{0, 1}, {0, -1}}};
    for (int p = 0; p < 4; p++) {
        float Y[2][2] = {};
        // The noise gains are nonzero on purpose: a band with a sinusoid must get no noise, so the
        // 9 must not show up in the result.
        const float s_m[2] = {2.0f, 2.0f}, q[2] = {9.0f, 9.0f};
        s.hf_add_noise[p](Y, s_m, q, 0, 1, 2);
        for (int m = 0; m < 2; m++) {
            EXPECT_EQ(Y[m][0], 2.0f * want[p][m][0]) << p << " " << m;
            EXPECT_EQ(Y[m][1], 2.0f * want[p][m][1]) << p << " " << m;
        }
    }
}

// Only odd indices change sign, so applying the kernel twice gives back the input exactly.
TEST(SbrDsp, NegateOddTwiceRestores)
{
    const KRSBRDSPFuncs s = table();
    float x[64], y[64];
    for (int i = 0; i < 64; i++)
        x[i] = y[i] = 0.25f * i - 3.0f;
    s.negate_odd_64(y);
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(y[i], (i & 1) ? -x[i] : x[i]);
    s.negate_odd_64(y);
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(y[i], x[i]);
}

// The covariances against a double-precision evaluation of their
// definition.
TEST(SbrDsp, Autocorrelate)
{
    const KRSBRDSPFuncs s = table();
    float x[40][2];
    for (int i = 0; i < 40; i++) {
        x[i][0] = static_cast<float>(sin(0.7 * i) + 0.1 * i);
        x[i][1] = static_cast<float>(cos(1.3 * i) - 0.05 * i);
    }
    // Sum over i in [from, to) of x[i] * conj-style products at lag.
    const auto corr = [&](int lag, int from, int to, double *re, double *im) {
        *re = *im = 0;
        // Each window has 38 terms. The furthest read is x[39], reached by lag 2 from 0 and by lag
        // 1 from 1, which is why x has 40 entries.
        for (int i = from; i < to; i++) {
            *re += double(x[i][0]) * x[i + lag][0] + double(x[i][1]) * x[i + lag][1];
            *im += double(x[i][0]) * x[i + lag][1] - double(x[i][1]) * x[i + lag][0];
        }
    };
    float phi[3][2][2];
    s.autocorrelate(x, phi);
    double re, im;
    // The output layout is easy to misread: phi[2][1] and phi[1][0] hold lag 0 for windows
    // starting at 0 and 1, phi[1][1] and phi[0][0] hold lag 1 for the same two starts, and
    // phi[0][1] holds lag 2. At lag 0 the imaginary part cancels term by term, so only the real
    // part is checked.
    corr(0, 0, 38, &re, &im);
    EXPECT_NEAR(phi[2][1][0], re, 1e-4 * fabs(re));
    corr(0, 1, 39, &re, &im);
    EXPECT_NEAR(phi[1][0][0], re, 1e-4 * fabs(re));
    corr(1, 0, 38, &re, &im);
    // The terms at nonzero lag can cancel, leaving a sum near zero where a purely relative
    // tolerance would be too tight; hence the added constant. The lag 0 sums of squares don't need
    // it.
    EXPECT_NEAR(phi[1][1][0], re, 1e-4 * fabs(re) + 1e-4);
    EXPECT_NEAR(phi[1][1][1], im, 1e-4 * fabs(im) + 1e-4);
    corr(1, 1, 39, &re, &im);
    EXPECT_NEAR(phi[0][0][0], re, 1e-4 * fabs(re) + 1e-4);
    EXPECT_NEAR(phi[0][0][1], im, 1e-4 * fabs(im) + 1e-4);
    corr(2, 0, 38, &re, &im);
    EXPECT_NEAR(phi[0][1][0], re, 1e-4 * fabs(re) + 1e-4);
    EXPECT_NEAR(phi[0][1][1], im, 1e-4 * fabs(im) + 1e-4);
}
