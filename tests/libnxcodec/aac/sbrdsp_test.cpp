// SBR kernels: the contracts of the portable table, and every x86 member
// beside its portable twin.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "libnxcodec/aac/sbrdsp.h"
#include "tests/support/check_dsp.h"

namespace {

KRSBRDSPFuncs table()
{
    KRSBRDSPFuncs s;
    kr_sbrdsp_setup(&s);
    return s;
}

} // namespace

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
        s.hf_add_noise[p](Y, s_m.data(), q.data(), 500, 3, 29);
        for (int m = 0; m < 48; m++) {
            const int n = (500 + 1 + m) & 511;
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
    const float want[4][2][2] = {
        {{1, 0}, {1, 0}}, {{0, -1}, {0, 1}}, {{-1, 0}, {-1, 0}}, {{0, 1}, {0, -1}}};
    for (int p = 0; p < 4; p++) {
        float Y[2][2] = {};
        const float s_m[2] = {2.0f, 2.0f}, q[2] = {9.0f, 9.0f};
        s.hf_add_noise[p](Y, s_m, q, 0, 1, 2);
        for (int m = 0; m < 2; m++) {
            EXPECT_EQ(Y[m][0], 2.0f * want[p][m][0]) << p << " " << m;
            EXPECT_EQ(Y[m][1], 2.0f * want[p][m][1]) << p << " " << m;
        }
    }
}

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
        for (int i = from; i < to; i++) {
            *re += double(x[i][0]) * x[i + lag][0] + double(x[i][1]) * x[i + lag][1];
            *im += double(x[i][0]) * x[i + lag][1] - double(x[i][1]) * x[i + lag][0];
        }
    };
    float phi[3][2][2];
    s.autocorrelate(x, phi);
    double re, im;
    corr(0, 0, 38, &re, &im);
    EXPECT_NEAR(phi[2][1][0], re, 1e-4 * fabs(re));
    corr(0, 1, 39, &re, &im);
    EXPECT_NEAR(phi[1][0][0], re, 1e-4 * fabs(re));
    corr(1, 0, 38, &re, &im);
    EXPECT_NEAR(phi[1][1][0], re, 1e-4 * fabs(re) + 1e-4);
    EXPECT_NEAR(phi[1][1][1], im, 1e-4 * fabs(im) + 1e-4);
    corr(1, 1, 39, &re, &im);
    EXPECT_NEAR(phi[0][0][0], re, 1e-4 * fabs(re) + 1e-4);
    EXPECT_NEAR(phi[0][0][1], im, 1e-4 * fabs(im) + 1e-4);
    corr(2, 0, 38, &re, &im);
    EXPECT_NEAR(phi[0][1][0], re, 1e-4 * fabs(re) + 1e-4);
    EXPECT_NEAR(phi[0][1][1], im, 1e-4 * fabs(im) + 1e-4);
}

// Every x86 member beside its portable twin at each CPU level. Members
// that only move values or keep the portable order of operations must
// match bit for bit; those that add in vector lanes stay within the
// reordered-sum bound. Outputs sit in guarded planes sized to what the
// member may write.
namespace {

using check_dsp::Plane;

template <typename SlotOf, typename Body>
void check_sbr_slot(const std::string &name, SlotOf slot_of, Body body)
{
    check_dsp::check_slot<KRSBRDSPFuncs>(
        name, [](KRSBRDSPFuncs *t, int) { kr_sbrdsp_setup(t); }, slot_of, {0}, body);
}

// Complex arrays of n values as planes of 2n floats.
using Complex = float (*)[2];
Complex complex(Plane<float> &p)
{
    return reinterpret_cast<Complex>(p.data());
}

} // namespace

TEST(SbrDsp, SumFiveBlocksMatchesPortable)
{
    check_dsp::Rng rng;
    check_sbr_slot("sum_five_blocks", &KRSBRDSPFuncs::sum_five_blocks,
                   [&](auto ref, auto fn, const check_dsp::Case &c) {
                       Plane<float> want(320), got(320);
                       want.fill_uniform(rng, -1000.0, 1000.0);
                       got.copy_from(want);
                       check_dsp::Tolerance tol;
                       for (int k = 0; k < 64; k++) {
                           const float terms[5] = {want.data()[k], want.data()[k + 64],
                                                   want.data()[k + 128], want.data()[k + 192],
                                                   want.data()[k + 256]};
                           const float ones[5] = {1, 1, 1, 1, 1};
                           tol.abs = std::max(
                               tol.abs, check_dsp::reordered_sum_tolerance(terms, ones, 5).abs);
                       }
                       ref(want.data());
                       fn(got.data());
                       EXPECT_TRUE(check_dsp::same(want, got, tol));
                       check_dsp::time_calls(c, [&] { ref(want.data()); },
                                             [&] { fn(got.data()); });
                   });
}

TEST(SbrDsp, SumOfSquaresMatchesPortable)
{
    check_dsp::Rng rng;
    check_sbr_slot("sum_of_squares", &KRSBRDSPFuncs::sum_of_squares,
                   [&](auto ref, auto fn, const check_dsp::Case &c) {
                       // Envelope spans are even, 2..38 slots.
                       for (int n = 2; n <= 38; n += 2) {
                           Plane<float> x(2 * n);
                           x.fill_uniform(rng, -300.0, 300.0);
                           const auto *v = complex(x);
                           EXPECT_TRUE(check_dsp::same_value(
                               ref(v, n), fn(v, n),
                               check_dsp::reordered_sum_tolerance(x.data(), x.data(), 2 * n)))
                               << "n " << n;
                           volatile float sink = 0;
                           check_dsp::time_calls(
                               c, [&] { sink = ref(v, n); }, [&] { sink = fn(v, n); },
                               "n " + std::to_string(n));
                       }
                   });
}

// The reorderings and sign flips move values: bit for bit.
TEST(SbrDsp, QmfReorderingsMatchPortable)
{
    check_dsp::Rng rng;
    check_sbr_slot("negate_odd_64", &KRSBRDSPFuncs::negate_odd_64,
                   [&](auto ref, auto fn, const check_dsp::Case &) {
                       Plane<float> want(64), got(64);
                       want.fill_random(rng);
                       got.copy_from(want);
                       ref(want.data());
                       fn(got.data());
                       EXPECT_TRUE(check_dsp::same(want, got));
                   });
    // Reads z[0..63], writes z[64..127].
    check_sbr_slot("qmf_pre_reorder", &KRSBRDSPFuncs::qmf_pre_reorder,
                   [&](auto ref, auto fn, const check_dsp::Case &) {
                       Plane<float> want(128), got(128);
                       want.fill_random(rng);
                       got.copy_from(want);
                       ref(want.data());
                       fn(got.data());
                       EXPECT_TRUE(check_dsp::same(want, got));
                   });
    check_sbr_slot("qmf_post_reorder", &KRSBRDSPFuncs::qmf_post_reorder,
                   [&](auto ref, auto fn, const check_dsp::Case &) {
                       Plane<float> z(64), want(64), got(64);
                       z.fill_random(rng);
                       ref(complex(want), z.data());
                       fn(complex(got), z.data());
                       EXPECT_TRUE(check_dsp::same(want, got));
                   });
    check_sbr_slot("qmf_deinterleave_negate", &KRSBRDSPFuncs::qmf_deinterleave_negate,
                   [&](auto ref, auto fn, const check_dsp::Case &) {
                       Plane<float> src(64), want(64), got(64);
                       src.fill_random(rng);
                       ref(want.data(), src.data());
                       fn(got.data(), src.data());
                       EXPECT_TRUE(check_dsp::same(want, got));
                   });
    check_sbr_slot("qmf_deinterleave_butterfly", &KRSBRDSPFuncs::qmf_deinterleave_butterfly,
                   [&](auto ref, auto fn, const check_dsp::Case &) {
                       Plane<float> src0(64), src1(64), want(128), got(128);
                       src0.fill_random(rng);
                       src1.fill_random(rng);
                       ref(want.data(), src0.data(), src1.data());
                       fn(got.data(), src0.data(), src1.data());
                       EXPECT_TRUE(check_dsp::same(want, got));
                   });
}

// phi entries the kernel does not write keep their values in both.
TEST(SbrDsp, AutocorrelateMatchesPortable)
{
    check_dsp::Rng rng;
    check_sbr_slot("autocorrelate", &KRSBRDSPFuncs::autocorrelate,
                   [&](auto ref, auto fn, const check_dsp::Case &c) {
                       for (int round = 0; round < 8; round++) {
                           Plane<float> x(80), want(12), got(12);
                           x.fill_uniform(rng, -50.0, 50.0);
                           want.fill_random(rng);
                           got.copy_from(want);
                           const auto *v = reinterpret_cast<const float(*)[2]>(x.data());
                           auto *pw = reinterpret_cast<float(*)[2][2]>(want.data());
                           auto *pg = reinterpret_cast<float(*)[2][2]>(got.data());
                           ref(v, pw);
                           fn(v, pg);
                           EXPECT_TRUE(check_dsp::same(
                               want, got,
                               check_dsp::reordered_sum_tolerance(x.data(), x.data(), 80)));
                           check_dsp::time_calls(c, [&] { ref(v, pw); }, [&] { fn(v, pg); });
                       }
                   });
}

// Envelope spans from every leading to every trailing border the grid
// allows; both arrays advanced by two slots of history, as the caller
// passes them.
TEST(SbrDsp, HfPredictMatchesPortable)
{
    check_dsp::Rng rng;
    check_sbr_slot("hf_predict", &KRSBRDSPFuncs::hf_predict,
                   [&](auto ref, auto fn, const check_dsp::Case &c) {
                       for (int start = 0; start <= 6; start += 2)
                           for (int end = start + 2; end <= 38; end += 2) {
                               Plane<float> low(80), want(80), got(80);
                               low.fill_uniform(rng, -100.0, 100.0);
                               want.fill_random(rng);
                               got.copy_from(want);
                               float a0[2], a1[2];
                               rng.fill_uniform(a0, 2, -2.0, 2.0);
                               rng.fill_uniform(a1, 2, -2.0, 2.0);
                               const float bw = float(rng.uniform(0.0, 1.0));
                               const auto *l = reinterpret_cast<const float(*)[2]>(low.data()) + 2;
                               ref(complex(want) + 2, l, a0, a1, bw, start, end);
                               fn(complex(got) + 2, l, a0, a1, bw, start, end);
                               EXPECT_TRUE(check_dsp::same(want, got))
                                   << "slots " << start << ".." << end;
                               if (start == 0 && end == 32)
                                   check_dsp::time_calls(
                                       c, [&] { ref(complex(want) + 2, l, a0, a1, bw, 0, 32); },
                                       [&] { fn(complex(got) + 2, l, a0, a1, bw, 0, 32); });
                           }
                   });
}

// Every band count up to 48: the output plane ends at m_max, so a member
// writing a whole last group of four would hit its guard.
TEST(SbrDsp, HfApplyGainMatchesPortable)
{
    check_dsp::Rng rng;
    check_sbr_slot("hf_apply_gain", &KRSBRDSPFuncs::hf_apply_gain,
                   [&](auto ref, auto fn, const check_dsp::Case &c) {
                       Plane<float> x_high(48 * 40 * 2);
                       x_high.fill_uniform(rng, -1000.0, 1000.0);
                       const auto *xh = reinterpret_cast<const float(*)[40][2]>(x_high.data());
                       for (int m_max = 1; m_max <= 48; m_max++) {
                           Plane<float> g(m_max), want(2 * m_max), got(2 * m_max);
                           g.fill_uniform(rng, 0.0, 4.0);
                           const long ixh = rng.range(2, 39);
                           ref(complex(want), xh, g.data(), m_max, ixh);
                           fn(complex(got), xh, g.data(), m_max, ixh);
                           EXPECT_TRUE(check_dsp::same(want, got)) << "m_max " << m_max;
                           if (m_max == 48)
                               check_dsp::time_calls(
                                   c, [&] { ref(complex(want), xh, g.data(), m_max, ixh); },
                                   [&] { fn(complex(got), xh, g.data(), m_max, ixh); });
                       }
                   });
}

// Each phase, for every band count with a mix of noise and sinusoid bands
// and noise indices that wrap. The Y row is the decoder's 64 bands with
// the high band starting at kx = 64 - m_max, so the last band is the
// row's last and the guard follows it: nothing past m_max is written even
// when m_max is not a multiple of 4.
TEST(SbrDsp, HfAddNoiseMatchesPortable)
{
    check_dsp::Rng rng;
    for (int p = 0; p < 4; p++)
        check_sbr_slot(
            "hf_add_noise[" + std::to_string(p) + "]",
            [p](const KRSBRDSPFuncs &t) { return t.hf_add_noise[p]; },
            [&](auto ref, auto fn, const check_dsp::Case &c) {
                for (int m_max = 1; m_max <= 48; m_max++) {
                    const int kx = 64 - m_max;
                    Plane<float> s_m(m_max), q(m_max), want(128), got(128);
                    s_m.fill_uniform(rng, 0.0, 2.0);
                    for (int m = 0; m < m_max; m++)
                        if (rng.range(0, 2))
                            s_m.data()[m] = 0.0f;
                    q.fill_uniform(rng, 0.0, 2.0);
                    want.fill_random(rng);
                    got.copy_from(want);
                    // Near the end of the table as often as anywhere else.
                    const int noise = rng.range(0, 1) ? rng.range(500, 511) : rng.range(0, 511);
                    ref(complex(want) + kx, s_m.data(), q.data(), noise, kx, m_max);
                    fn(complex(got) + kx, s_m.data(), q.data(), noise, kx, m_max);
                    EXPECT_TRUE(check_dsp::same(want, got))
                        << "m_max " << m_max << " noise " << noise;
                    const auto call = [&](auto f, Plane<float> &y) {
                        f(complex(y) + kx, s_m.data(), q.data(), noise, kx, m_max);
                    };
                    if (m_max == 48)
                        check_dsp::time_calls(c, [&] { call(ref, want); }, [&] { call(fn, got); });
                }
            });
}
