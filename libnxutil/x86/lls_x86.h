// x86 versions of the least-squares update and evaluate slots.
#pragma once

struct NXLLSModel;

void kr_update_lls_sse2(NXLLSModel *m, const double *var);
double kr_evaluate_lls_sse2(NXLLSModel *m, const double *param, int order);
void kr_update_lls_avx(NXLLSModel *m, const double *var);
void kr_update_lls_fma3(NXLLSModel *m, const double *var);
