// SSE2 least-squares kernels. The update works in 2 x 2 blocks from the
// diagonal; the products it adds below the diagonal and into the spare
// column are never read.
#include <immintrin.h>

#include "libnxutil/lls.h"
#include "libnxutil/x86/lls_x86.h"

void kr_update_lls_sse2(NXLLSModel *m, const double *var)
{
    const int n = m->indep_count;
    for (int i = 0; i <= n; i += 2) {
        const __m128d vi0 = _mm_set1_pd(var[i]);
        const __m128d vi1 = _mm_set1_pd(var[i + 1]);
        for (int j = i; j <= n; j += 2) {
            const __m128d vj = _mm_load_pd(var + j);
            double *r0 = &m->covariance[i][j];
            double *r1 = &m->covariance[i + 1][j];
            _mm_store_pd(r0, _mm_add_pd(_mm_load_pd(r0), _mm_mul_pd(vi0, vj)));
            _mm_store_pd(r1, _mm_add_pd(_mm_load_pd(r1), _mm_mul_pd(vi1, vj)));
        }
    }
}

double kr_evaluate_lls_sse2(NXLLSModel *m, const double *param, int order)
{
    if (order < 0 || order >= m->indep_count)
        return 0.0;
    const double *coeff = m->coeff[order];
    if (order == 0)
        return coeff[0] * param[0];
    // Even and odd terms in two sums, joined at the end.
    __m128d sum = _mm_mul_pd(_mm_loadu_pd(coeff), _mm_loadu_pd(param));
    int i = 2;
    for (; i < order; i += 2)
        sum = _mm_add_pd(sum, _mm_mul_pd(_mm_loadu_pd(coeff + i), _mm_loadu_pd(param + i)));
    if (i == order)
        sum = _mm_add_sd(sum, _mm_mul_sd(_mm_load_sd(coeff + i), _mm_load_sd(param + i)));
    return _mm_cvtsd_f64(_mm_add_sd(sum, _mm_unpackhi_pd(sum, sum)));
}
