/*
 * Tests a least-squares model with known weights, with residuals recomputed from the observations,
 * and with x86 members set against the portable ones. nx_lls_init has to run first, as it sets the
 * count and the function pointers; update_lls then adds each observation to the covariance array,
 * nx_solve_lls turns that into coefficients and variances per order, and evaluate_lls applies one
 * order. An observation holds the target in element 0 and the regressors after it, while
 * evaluate_lls takes the regressors alone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "libnxutil/cpu.h"
#include "libnxutil/lls.h"
#include "tests/support/check_dsp.h"

namespace {

// Aligned to 32 bytes, the width of an AVX register, and padded so that every model size fits the
// same buffer.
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
    // With one regressor the solution is the sum of target times x over the sum of x squared:
    // 234.625 / 117.3125 = 2.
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
    // Index j stands for the model with the first j + 1 regressors, so coeff[j] has j + 1 weights
    // in use. variance[j] is the plain sum of squared residuals, not divided by the number of
    // observations.
    for (int j = 0; j < n; j++) {
        double sse = 0.0;
        for (const Observation &o : obs) {
            double pred = 0.0;
            for (int i = 0; i <= j; i++)
                pred += m->coeff[j][i] * o.v[i + 1];
            sse += (o.v[0] - pred) * (o.v[0] - pred);
            // Skipping the target puts the parameters off the 32-byte boundary, so evaluate_lls
            // has to accept unaligned input.
            EXPECT_NEAR(m->evaluate_lls(m.get(), o.v + 1, j), pred, 1e-12);
        }
        EXPECT_NEAR(m->variance[j], sse, 1e-6 * (1.0 + sse)) << "order " << j;
    }
    // A regressor on [-1, 1] has mean square 1/3. Leaving out the weights -1.5 and 3.0 costs about
    // 200 * (2.25 + 9) / 3 = 750, leaving out 3.0 alone about 600, and the full model keeps only
    // the noise, about 0.02.
    EXPECT_GT(m->variance[0], m->variance[1]);
    EXPECT_GT(m->variance[1], m->variance[2]);
}

TEST(LLS, NoObservationsGiveZeroCoefficients)
{
    auto m = new_model(4);
    // With nothing accumulated each pivot would be 0 and the divisions 0 / 0; a pivot of 1 keeps
    // the coefficients at zero instead.
    nx_solve_lls(m.get(), 0.001, 0);
    for (int j = 0; j < 4; j++)
        for (int i = 0; i <= j; i++) {
            EXPECT_EQ(m->coeff[j][i], 0.0);
            EXPECT_FALSE(std::isnan(m->coeff[j][i]));
        }
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(m->covariance[i + 1][i], 1.0);  // F(i, i) forced to 1
}

TEST(LLS, LowestOrderLimitsTheOrdersSolved)
{
    // The orders here are 0 to 2. A lowest order of 2 solves only the last one, while 3 is just
    // past the end and 500 far past it, so neither of those writes a row.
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
    // Accepted counts are 1 to 32. With 32 regressors the orders are 0 to 31, so 32 and -1 below
    // are out of range and evaluate to 0.
    EXPECT_EQ(nx_lls_init(&m, 0), -22);
    EXPECT_EQ(nx_lls_init(&m, 33), -22);
    EXPECT_EQ(nx_lls_init(&m, -1), -22);
    nx_solve_lls(&m, 0.001, 0);  // an uninitialised count solves nothing
    EXPECT_EQ(nx_lls_init(&m, 32), 0);
    const double p[32] = {};
    EXPECT_EQ(m.evaluate_lls(&m, p, 32), 0.0);
    EXPECT_EQ(m.evaluate_lls(&m, p, -1), 0.0);
}

// The x86 members beside the portable ones, through the kernel check
// harness, for models of every size the blocks treat differently.
constexpr int kOrders[] = {1, 2, 3, 4, 5, 7, 8, 31, 32};

// Runs body through the harness for one function pointer of a model with n regressors. The init
// lambda fills the model's pointers and slot_of names the one to compare; the size goes into the
// label, as in "update_lls of 5".
template <typename SlotOf, typename Body>
void check_lls_slot(const std::string &name, int n, SlotOf slot_of, Body body)
{
    check_dsp::check_slot<NXLLSModel>(
        name + " of " + std::to_string(n),
        [n](NXLLSModel *m, int) { ASSERT_EQ(nx_lls_init(m, n), 0); }, slot_of, {0}, body);
}

// Updates must agree on every entry the solver reads (i <= j <= n): exactly,
// except for the fused members, which round each product-sum once.
TEST(LLS, X86UpdatesMatchPortable)
{
    check_dsp::Rng rng;
    for (int n : kOrders) {
        check_lls_slot("update_lls", n, &NXLLSModel::update_lls,
                       [&](auto ref, auto fn, const check_dsp::Case &c) {
                           auto want = new_model(n), got = new_model(n);
                           for (int k = 0; k < 20; k++) {
                               Observation o;
                               rng.fill_uniform(o.v, NX_LLS_MAX_ORDER_PADDED, -1.0, 1.0);
                               ref(want.get(), o.v);
                               fn(got.get(), o.v);
                           }
                           // 20 products below 1 each: sums below 32, each step off by
                           // at most an ulp of the sum and half of the product.
                           const check_dsp::Tolerance tol =
                               (c.level->flags & NX_CPU_FLAG_FMA3)
                                   ? check_dsp::Tolerance{.abs = 40 * 0x1p-48}
                                   : check_dsp::Tolerance{};
                           // Row i is compared from its diagonal on, which is n - i + 1 entries:
                           // 4, 3, 2 and 1 for n = 3. Entries below the diagonal may differ, since
                           // the solver does not read them as input.
                           for (int i = 0; i <= n; i++)
                               EXPECT_TRUE(check_dsp::same(&want->covariance[i][i],
                                                           &got->covariance[i][i], n - i + 1, tol))
                                   << "row " << i;
                           // Nothing outside the accumulation.
                           EXPECT_TRUE(check_dsp::same(&want->coeff[0][0], &got->coeff[0][0],
                                                       sizeof(want->coeff) / sizeof(double)));
                           Observation o;
                           rng.fill_uniform(o.v, NX_LLS_MAX_ORDER_PADDED, -1.0, 1.0);
                           // Timed last, since every call adds to the models and they could stop
                           // matching.
                           check_dsp::time_calls(
                               c, [&] { ref(want.get(), o.v); }, [&] { fn(got.get(), o.v); });
                       });
    }
}

// Evaluation of a solved model: the x86 member sums even and odd terms
// apart, so the results agree to within the rounding of a reordered sum.
TEST(LLS, X86EvaluationMatchesPortable)
{
    check_dsp::Rng rng;
    for (int n : kOrders) {
        check_lls_slot("evaluate_lls", n, &NXLLSModel::evaluate_lls,
                       [&](auto ref, auto fn, const check_dsp::Case &c) {
                           auto m = new_model(n);
                           for (int k = 0; k < 2 * n + 4; k++) {
                               Observation o;
                               rng.fill_uniform(o.v, NX_LLS_MAX_ORDER_PADDED, -1.0, 1.0);
                               m->update_lls(m.get(), o.v);
                           }
                           nx_solve_lls(m.get(), 0.001, 0);
                           Observation p;
                           rng.fill_uniform(p.v, NX_LLS_MAX_ORDER_PADDED, -1.0, 1.0);
                           // Orders -1 and n lie just outside the valid range. Their sum stays 0,
                           // so the tolerance is 0 and both members have to return the same value.
                           for (int j = -1; j <= n; j++) {
                               double sum = 0;
                               for (int i = 0; j >= 0 && j < n && i <= j; i++)
                                   sum += std::fabs(m->coeff[j][i] * p.v[i]);
                               // The bound follows the sum of absolute terms, not the result,
                               // because terms of opposite sign can cancel and leave the rounding
                               // error behind.
                               const check_dsp::Tolerance tol{.abs = (j + 2) * 0x1p-52 * sum};
                               EXPECT_TRUE(check_dsp::same_value(ref(m.get(), p.v, j),
                                                                 fn(m.get(), p.v, j), tol))
                                   << "order " << j;
                           }
                           volatile double sink = 0;
                           check_dsp::time_calls(
                               c, [&] { sink = ref(m.get(), p.v, n - 1); },
                               [&] { sink = fn(m.get(), p.v, n - 1); });
                       });
    }
}

}  // namespace
