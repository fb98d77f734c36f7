/*
 * Sums products of observed values in one matrix and solves for the coefficients that predict the
 * first value from the others. nx_lls_init comes first and fills the two function slots;
 * observations then go in through update_lls, nx_solve_lls computes the coefficients, and
 * evaluate_lls predicts with them. The solver leaves the sums intact, so more observations can
 * follow a solve.
 */
#include "libnxutil/lls.h"

#include <cmath>
#include <cstring>

#include "libnxutil/cpu.h"
#include "libnxutil/error.h"
#include "libnxutil/float_dsp.h"

namespace {

void update_lls_c(NXLLSModel *m, const double *var)
{
    for (int i = 0; i <= m->indep_count; i++)
        for (int j = i; j <= m->indep_count; j++)
            m->covariance[i][j] += var[i] * var[j];
}

double evaluate_lls_c(NXLLSModel *m, const double *param, int order)
{
    if (order < 0 || order >= m->indep_count)
        return 0.0;
    return kr_scalarproduct_double_c(m->coeff[order], param, (size_t)order + 1);
}

} // namespace

int nx_lls_init(NXLLSModel *m, int indep_count)
{
    // Cleared before the range check, so a refused model has order 0 and nx_solve_lls returns at
    // once on it.
    memset(m, 0, sizeof(*m));
    if (indep_count < 1 || indep_count > NX_LLS_MAX_ORDER)
        return NXERROR(EINVAL);
    m->indep_count = indep_count;
    m->update_lls = update_lls_c;
    m->evaluate_lls = evaluate_lls_c;
    kr_lls_init_x86(m, nx_get_cpu_flags());
    return 0;
}

void nx_solve_lls(NXLLSModel *m, double threshold, unsigned short min_order)
{
    const int count = m->indep_count;
    if (count < 1 || count > NX_LLS_MAX_ORDER)
        return;
    // The factor F(i, k) lives in covariance (i + 1, k), below the diagonal
    // that the accumulation fills; X(i, j) is covariance (i + 1, j + 1) for
    // i <= j, and Y(i) is covariance (0, i).
    auto factor = [m](int i, int k) -> double & { return m->covariance[i + 1][k]; };
    auto covar = [m](int i, int j) { return m->covariance[i + 1][j + 1]; };
    const double *covar_y = m->covariance[0];

    for (int i = 0; i < count; i++) {
        for (int j = i; j < count; j++) {
            double sum = covar(i, j);
            for (int k = 0; k < i; k++)
                sum -= factor(i, k) * factor(j, k);
            // A pivot below threshold is replaced by 1.0, since the column under it is divided by
            // this value.
            if (i == j)
                factor(i, i) = sum < threshold ? 1.0 : std::sqrt(sum);
            else
                factor(j, i) = sum / factor(i, i);
        }
    }

    // Forward substitution: row 0 of coeff holds the intermediate result that each order below
    // starts from.
    for (int i = 0; i < count; i++) {
        double sum = covar_y[i + 1];
        for (int k = 0; k < i; k++)
            sum -= factor(i, k) * m->coeff[0][k];
        m->coeff[0][i] = sum / factor(i, i);
    }

    // Orders run downwards because order 0 overwrites row 0, which the higher orders still read.
    // Coefficients and variances below min_order are not computed.
    for (int j = count - 1; j >= (int)min_order; j--) {
        for (int i = j; i >= 0; i--) {
            double sum = m->coeff[0][i];
            for (int k = i + 1; k <= j; k++)
                sum -= factor(k, i) * m->coeff[j][k];
            m->coeff[j][i] = sum / factor(i, i);
        }

        m->variance[j] = covar_y[0];
        for (int i = 0; i <= j; i++) {
            double sum = m->coeff[j][i] * covar(i, i) - 2 * covar_y[i + 1];
            for (int k = 0; k < i; k++)
                sum += 2 * m->coeff[j][k] * covar(k, i);
            m->variance[j] += m->coeff[j][i] * sum;
        }
    }
}
