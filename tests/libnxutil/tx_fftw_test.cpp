// Double FFTs against FFTW's double plans of the same input.
#include <gtest/gtest.h>

#include <fftw3.h>

#include <cmath>
#include <cstring>
#include <random>

#include "libnxutil/tx.h"
#include "tests/libnxutil/tx_test_util.h"

namespace {

// For lengths 1024 and 4096 in both directions, the same random complex input goes through an FFTW
// plan and through the double transform, and the RMS difference relative to FFTW's output must
// stay within 1e-14.
TEST(TXDoubleFFTW, MatchesDoublePlans)
{
    for (int len : {1024, 4096}) {
        for (int inv : {0, 1}) {
            fftw_complex *a = fftw_alloc_complex(len);
            fftw_complex *b = fftw_alloc_complex(len);
            // FFTW_ESTIMATE plans without touching the arrays. The input is still filled after
            // planning, because a measuring flag would overwrite a and b.
            fftw_plan plan =
                fftw_plan_dft_1d(len, a, b, inv ? FFTW_BACKWARD : FFTW_FORWARD, FFTW_ESTIMATE);
            ASSERT_NE(plan, nullptr);
            std::mt19937_64 rng(len + inv);
            std::uniform_real_distribution<double> dist(-1.0, 1.0);
            std::vector<NXComplexDouble> in(len), out(len);
            for (int i = 0; i < len; i++) {
                in[i] = {dist(rng), dist(rng)};
                a[i][0] = in[i].re;
                a[i][1] = in[i].im;
            }
            fftw_execute(plan);
            TXHolder tx;
            ASSERT_EQ(tx.init(NX_TX_FFT_DOUBLE, inv, len), 0);
            tx.fn(tx.ctx, out.data(), in.data(), sizeof(NXComplexDouble));
            double err = 0, energy = 0;
            for (int i = 0; i < len; i++) {
                err += std::pow(out[i].re - b[i][0], 2) + std::pow(out[i].im - b[i][1], 2);
                energy += b[i][0] * b[i][0] + b[i][1] * b[i][1];
            }
            // FFTW's backward transform is unnormalised, so the inverse only passes if it too
            // leaves out the factor 1/len.
            EXPECT_LE(std::sqrt(err / energy), 1e-14) << len << " inv " << inv;
            fftw_destroy_plan(plan);
            fftw_free(a);
            fftw_free(b);
        }
    }
}

} // namespace
