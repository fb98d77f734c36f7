// Linear least squares by Cholesky decomposition over accumulated
// observations, solved for every model order at once.
#pragma once

#include <cstdint>

#define NX_LLS_MAX_ORDER 32
// Rows and columns beyond the order are spare room for the vector updates.
#define NX_LLS_MAX_ORDER_PADDED 36

struct alignas(32) NXLLSModel {
    // Entry (i, j), i <= j <= indep_count: sum of var[i] * var[j]; index 0
    // is the dependent variable. The solver keeps its factor in the lower
    // triangle of rows 1..indep_count.
    double covariance[NX_LLS_MAX_ORDER_PADDED][NX_LLS_MAX_ORDER_PADDED];
    // Row j: the j + 1 coefficients of order j.
    double coeff[NX_LLS_MAX_ORDER][NX_LLS_MAX_ORDER];
    // Entry j: remaining squared error of order j.
    double variance[NX_LLS_MAX_ORDER];
    int indep_count;
    // Adds one observation: var[0] dependent, var[1..indep_count]
    // independent; var is 32-byte aligned and readable up to
    // indep_count + 1 entries rounded up to a multiple of 4.
    void (*update_lls)(NXLLSModel *m, const double *var);
    // Predicts the dependent value from param[0..order] with the
    // coefficients of that order (0 <= order < indep_count).
    double (*evaluate_lls)(NXLLSModel *m, const double *param, int order);
};

// Returns 0, or -22 when indep_count is outside 1..32.
int nx_lls_init(NXLLSModel *m, int indep_count);
void nx_solve_lls(NXLLSModel *m, double threshold, unsigned short min_order);

// Installs x86 versions of the update and evaluate slots per CPU flags.
void kr_lls_init_x86(NXLLSModel *m, int cpu_flags);
