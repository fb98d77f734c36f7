// Linear-prediction analysis of one block: windowing, autocorrelation,
// reflection coefficients, predictors of every order (Levinson-Durbin or
// iteratively reweighted least squares), order choice and quantisation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libnxutil/lls.h"

#define KR_LPC_MAX_ORDER 32

enum KRLPCType {
    KR_LPC_TYPE_LEVINSON = 2,
    KR_LPC_TYPE_CHOLESKY = 3,
};

struct KRLPCContext {
    int32_t blocksize;
    int32_t max_order;
    KRLPCType lpc_type;
    // blocksize + 2 + A doubles, A = max_order rounded up to 4; the A in
    // front of windowed_samples stay zero for the autocorrelation kernels
    // that read before the block.
    double *windowed_buffer;
    double *windowed_samples;
    // The raised-cosine weights 0..window_len / 2 of the float blocks'
    // window for the last length seen (0: none yet), after the samples in
    // windowed_buffer: the encoders ask again and again for one length.
    double *window_weights;
    int32_t window_len;
    void (*apply_window)(const int32_t *data, ptrdiff_t len, double *out);
    // autoc[0..lag] = 1 + sum of data[i] * data[i - k].
    void (*compute_autocorr)(const double *data, ptrdiff_t len, int lag, double *autoc);
    NXLLSModel lls_models[2];
};

// Returns 0 or NXERROR(ENOMEM) (the context is then unusable).
int kr_lpc_init(KRLPCContext *s, int blocksize, int max_order, KRLPCType lpc_type);
void kr_lpc_end(KRLPCContext *s);
// Installs the x86 kernels the CPU runs.
void kr_lpc_init_x86(KRLPCContext *s);

// Reflection coefficients of a float block (len <= blocksize, 1 <= order
// <= 32) under a raised-cosine window; returns the prediction gain, NaN
// when the mean error is 0.
double kr_lpc_calc_ref_coefs_f(KRLPCContext *s, const float *samples, int len, int order,
                               double *ref);
// Reflection coefficients of a block of blocksize integer samples; returns
// order.
int kr_lpc_calc_ref_coefs(KRLPCContext *s, const int32_t *samples, int order, double *ref);
// Quantised predictors; returns the order chosen (or max_order), or
// NXERROR(ENOMEM) when rebuilding the context for another block size
// fails.
int kr_lpc_calc_coefs(KRLPCContext *s, const int32_t *samples, int blocksize, int min_order,
                      int max_order, int precision, int32_t coefs[][KR_LPC_MAX_ORDER],
                      int *shift, KRLPCType lpc_type, int lpc_passes, int omethod,
                      int min_shift, int max_shift, int zero_shift);
void kr_lpc_quantize_coefs(double *lpc_in, int order, int precision, int32_t *lpc_out,
                           int *shift, int min_shift, int max_shift, int zero_shift);

// The portable kernels.
void kr_lpc_apply_window(const int32_t *data, ptrdiff_t len, double *out);
void kr_lpc_compute_autocorr(const double *data, ptrdiff_t len, int lag, double *autoc);
