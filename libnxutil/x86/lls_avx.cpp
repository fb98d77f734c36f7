// AVX least-squares update in 4 x 4 blocks from the diagonal; the
// products it adds below the diagonal and into spare columns are never read.
#include <immintrin.h>

#include "libnxutil/lls.h"
#include "libnxutil/x86/lls_x86.h"

void kr_update_lls_avx(NXLLSModel *m, const double *var)
{
    const int n = m->indep_count;
    for (int i = 0; i <= n; i += 4) {
        for (int j = i; j <= n; j += 4) {
            const __m256d vj = _mm256_load_pd(var + j);
            for (int r = 0; r < 4; r++) {
                const __m256d vi = _mm256_set1_pd(var[i + r]);
                double *row = &m->covariance[i + r][j];
                _mm256_store_pd(row, _mm256_add_pd(_mm256_load_pd(row), _mm256_mul_pd(vi, vj)));
            }
        }
    }
    _mm256_zeroupper();
}
