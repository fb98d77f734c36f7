#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "libnxutil/cpu.h"
#include "libnxutil/lls.h"

namespace {

struct alignas(32) Observation {
    double v[NX_LLS_MAX_ORDER_PADDED];
};

std::unique_ptr<NXLLSModel> new_model(int n)
{
    auto m = std::make_unique<NXLLSModel>();
    EXPECT_EQ(nx_lls_init(m.get(), n), 0);
    return m;
}

TEST(LLS, RecoversCoefficientOfTwo)
{
    auto m = new_model(1);
    for (double x : {1.0, -2.0, 3.5, 0.25, 10.0}) {
        Observation o = {};
        o.v[0] = 2 * x;
        o.v[1] = x;
        m->update_lls(m.get(), o.v);
    }
    nx_solve_lls(m.get(), 0.001, 0);
    EXPECT_NEAR(m->coeff[0][0], 2.0, 1e-12);
    EXPECT_NEAR(m->variance[0], 0.0, 1e-9);
    const double p[1] = {4.0};
    EXPECT_NEAR(m->evaluate_lls(m.get(), p, 0), 8.0, 1e-12);
}

// Three regressors with known weights plus noise: every order's variance is
// the sum of squared residuals of its own coefficients, and the full order
// finds the weights.
TEST(LLS, EveryOrderMatchesItsResiduals)
{
    const int n = 3;
    auto m = new_model(n);
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 0.01);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<Observation> obs(200);
    for (Observation &o : obs) {
        o = {};
        for (int k = 1; k <= n; k++)
            o.v[k] = u(rng);
        o.v[0] = 0.5 * o.v[1] - 1.5 * o.v[2] + 3.0 * o.v[3] + noise(rng);
        m->update_lls(m.get(), o.v);
    }
    nx_solve_lls(m.get(), 0.001, 0);
    EXPECT_NEAR(m->coeff[2][0], 0.5, 0.01);
    EXPECT_NEAR(m->coeff[2][1], -1.5, 0.01);
    EXPECT_NEAR(m->coeff[2][2], 3.0, 0.01);
    for (int j = 0; j < n; j++) {
        double sse = 0.0;
        for (const Observation &o : obs) {
            double pred = 0.0;
            for (int i = 0; i <= j; i++)
                pred += m->coeff[j][i] * o.v[i + 1];
            sse += (o.v[0] - pred) * (o.v[0] - pred);
            EXPECT_NEAR(m->evaluate_lls(m.get(), o.v + 1, j), pred, 1e-12);
        }
        EXPECT_NEAR(m->variance[j], sse, 1e-6 * (1.0 + sse)) << "order " << j;
    }
    EXPECT_GT(m->variance[0], m->variance[1]);
    EXPECT_GT(m->variance[1], m->variance[2]);
}

TEST(LLS, NoObservationsGiveZeroCoefficients)
{
    auto m = new_model(4);
    nx_solve_lls(m.get(), 0.001, 0);
    for (int j = 0; j < 4; j++)
        for (int i = 0; i <= j; i++) {
            EXPECT_EQ(m->coeff[j][i], 0.0);
            EXPECT_FALSE(std::isnan(m->coeff[j][i]));
        }
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(m->covariance[i + 1][i], 1.0); // F(i, i) forced to 1
}

TEST(LLS, LowestOrderLimitsTheOrdersSolved)
{
    for (unsigned short lowest : {2, 3, 500}) {
        auto m = new_model(3);
        for (int i = 0; i < 32; i++)
            for (int k = 0; k < 32; k++)
                m->coeff[i][k] = -99.0;
        Observation o = {};
        o.v[0] = 1.0;
        o.v[1] = 1.0;
        o.v[2] = 2.0;
        o.v[3] = 3.0;
        m->update_lls(m.get(), o.v);
        nx_solve_lls(m.get(), 0.001, lowest);
        EXPECT_EQ(m->coeff[1][0], -99.0);
        EXPECT_EQ(m->coeff[2][0] != -99.0, lowest <= 2) << lowest;
    }
}

TEST(LLS, CountsAreChecked)
{
    NXLLSModel m;
    EXPECT_EQ(nx_lls_init(&m, 0), -22);
    EXPECT_EQ(nx_lls_init(&m, 33), -22);
    EXPECT_EQ(nx_lls_init(&m, -1), -22);
    nx_solve_lls(&m, 0.001, 0); // an uninitialised count solves nothing
    EXPECT_EQ(nx_lls_init(&m, 32), 0);
    const double p[32] = {};
    EXPECT_EQ(m.evaluate_lls(&m, p, 32), 0.0);
    EXPECT_EQ(m.evaluate_lls(&m, p, -1), 0.0);
}

// Every x86 update beside the portable one: the entries the solver reads
// must agree (exactly, except for the fused version).
TEST(LLS, X86UpdatesMatchPortable)
{
    const int cpu = nx_get_cpu_flags();
    const struct { const char *name; int flags; bool fused; } sets[] = {
        {"sse2", NX_CPU_FLAG_SSE | NX_CPU_FLAG_SSE2, false},
        {"avx", NX_CPU_FLAG_SSE | NX_CPU_FLAG_SSE2 | NX_CPU_FLAG_AVX, false},
        {"fma3", NX_CPU_FLAG_SSE | NX_CPU_FLAG_SSE2 | NX_CPU_FLAG_AVX | NX_CPU_FLAG_FMA3, true},
    };
    std::mt19937 rng(99);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (const auto &set : sets) {
        if ((cpu & set.flags) != set.flags)
            continue;
        for (int n : {1, 2, 3, 4, 5, 7, 8, 31, 32}) {
            SCOPED_TRACE(std::string(set.name) + " n " + std::to_string(n));
            // Portable reference: a model set up with every SIMD flag off.
            nx_force_cpu_flags(0);
            auto ref = new_model(n);
            nx_force_cpu_flags(-1);
            NXLLSModel *r = ref.get();
            auto vec = new_model(n);
            kr_lls_init_x86(vec.get(), set.flags);
            ASSERT_NE(vec->update_lls, r->update_lls);
            for (int k = 0; k < 20; k++) {
                Observation o;
                for (double &x : o.v)
                    x = u(rng);
                r->update_lls(r, o.v);
                vec->update_lls(vec.get(), o.v);
            }
            for (int i = 0; i <= n; i++)
                for (int j = i; j <= n; j++) {
                    if (set.fused)
                        ASSERT_NEAR(vec->covariance[i][j], r->covariance[i][j], 1e-12);
                    else
                        ASSERT_EQ(vec->covariance[i][j], r->covariance[i][j]) << i << "," << j;
                }
            if (n >= 4) {
                nx_solve_lls(vec.get(), 0.001, 0);
                NXLLSModel *v = vec.get();
                auto portable_eval = r->evaluate_lls;
                ASSERT_NE(v->evaluate_lls, portable_eval);
                Observation p;
                for (double &x : p.v)
                    x = u(rng);
                for (int j = 0; j < n; j++)
                    EXPECT_NEAR(v->evaluate_lls(v, p.v, j), portable_eval(v, p.v, j), 1e-12)
                        << "order " << j;
            }
        }
    }
}

} // namespace
