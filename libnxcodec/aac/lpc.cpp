/*
 * Turns a block of samples into reflection coefficients or quantised predictors. Each analysis
 * call windows its input into the context's windowed_samples, autocorrelates that through the
 * installed kernels, and runs a recursion on the result, so a later call overwrites an earlier
 * one's samples. The coefficient path can go on to least-squares passes on the unwindowed samples,
 * then picks an order and quantises. kr_lpc_init must succeed first, since it allocates the buffer
 * and sets the kernel pointers.
 */
#include "libnxcodec/aac/lpc.h"

#include <cmath>
#include <cstring>

#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"

namespace {

// Lattice recursion from autoc[0..order]; error[] (optional) receives the
// prediction error after each order.
void reflection_from_autocorr(const double *autoc, int order, double *ref, double *error)
{
    // Order must be at least 1, as ref[0] is written unconditionally. With autoc {4, 2, 2}, ref[0]
    // is -0.5 and err falls to 3; the next step makes g1[0] equal 1, so ref[1] is -1/3.
    double g0[KR_LPC_MAX_ORDER], g1[KR_LPC_MAX_ORDER];
    for (int i = 0; i < order; i++)
        g0[i] = g1[i] = autoc[i + 1];
    double err = autoc[0];
    ref[0] = err != 0.0 ? -g1[0] / err : -g1[0];
    err += g1[0] * ref[0];
    if (error)
        error[0] = err;
    for (int i = 1; i < order; i++) {
        for (int j = 0; j < order - i; j++) {
            // The update runs in place: g1[j + 1] is still the previous order's value, and g0[j]
            // must be used for g1[j] before it is overwritten.
            const double next = g1[j + 1];
            g1[j] = next + ref[i - 1] * g0[j];
            g0[j] = next * ref[i - 1] + g0[j];
        }
        ref[i] = err != 0.0 ? -g1[0] / err : -g1[0];
        err += g1[0] * ref[i];
        if (error)
            error[i] = err;
    }
}

// Row j of lpc receives the predictor of order j + 1.
void levinson(const double *autoc, int max_order, double lpc[][KR_LPC_MAX_ORDER])
{
    // Each order extends the row above it. The rows hold negated predictor weights: autoc {4, 2,
    // 2} gives {-0.5}, then {-1/3, -1/3}, meaning a prediction of one third of each of the two
    // preceding samples.
    const double *a = autoc + 1;
    double err = autoc[0];
    for (int j = 0; j < max_order; j++) {
        const double *last = j ? lpc[j - 1] : nullptr;
        double r = -a[j];
        for (int i = 0; i < j; i++)
            r -= last[i] * a[j - i - 1];
        // An all-zero block has every autocorrelation equal to 1, so order 1 gives r = -1 and err
        // = 0; without this test the next order would divide 0 by 0.
        if (err != 0.0)
            r /= err;
        err *= 1.0 - r * r;
        lpc[j][j] = r;
        // Fills the row from both ends towards the middle; when j is odd the middle entry is
        // written twice with the same value. At j = 0 the loop is empty, so the null last is not
        // read.
        for (int i = 0; i < (j + 1) >> 1; i++) {
            const double f = last[i];
            const double b = last[j - i - 1];
            lpc[j][i] = f + r * b;
            lpc[j][j - i - 1] = b + r * f;
        }
    }
}

int padded_order(int max_order)
{
    return (max_order + 3) & ~3;
}

} // namespace

void kr_lpc_apply_window(const int32_t *data, ptrdiff_t len, double *out)
{
    // A single sample would make the divisor len - 1 zero below.
    if (len == 1) {
        out[0] = 0.0;
        return;
    }
    const double c = 2.0 / (len - 1.0);
    const ptrdiff_t h = len >> 1;
    if (len & 1) {
        for (ptrdiff_t i = 0; i < h; i++) {
            const double x = c - i - 1.0;
            const double w = 1.0 - x * x;
            out[i] = data[i] * w;
            out[len - 1 - i] = data[len - 1 - i] * w;
        }
        out[h] = 0.0;
    } else {
        for (ptrdiff_t i = 0; i < h; i++) {
            const double x = c - h + i;
            const double w = 1.0 - x * x;
            out[h - 1 - i] = data[h - 1 - i] * w;
            out[h + i] = data[h + i] * w;
        }
    }
}

void kr_lpc_compute_autocorr(const double *data, ptrdiff_t len, int lag, double *autoc)
{
    int j = 0;
    for (; j < lag; j += 2) {
        // Starting from 1 keeps autoc[0] above zero even for silence. At i = j the second sum
        // reads data[-1], so the caller must provide a zero in front of the block.
        double sum0 = 1.0, sum1 = 1.0;
        for (ptrdiff_t i = j; i < len; i++) {
            sum0 += data[i] * data[i - j];
            sum1 += data[i] * data[i - j - 1];
        }
        autoc[j] = sum0;
        autoc[j + 1] = sum1;
    }
    // Reached only for an even lag: lag 4 does pairs 0-1 and 2-3, then 4 here, while lag 3 is
    // finished by its second pair. Nothing past autoc[lag] is written.
    if (j == lag) {
        double sum = 1.0;
        for (ptrdiff_t i = j - 1; i < len; i++)
            sum += data[i] * data[i - j];
        autoc[j] = sum;
    }
}

int kr_lpc_init(KRLPCContext *s, int blocksize, int max_order, KRLPCType lpc_type)
{
    s->blocksize = blocksize;
    s->max_order = max_order;
    s->lpc_type = lpc_type;
    const int pad = padded_order(max_order);
    // One allocation holds the zero padding, blocksize + 2 samples and blocksize / 2 + 1 weights,
    // in that order. An existing buffer is not freed here, so kr_lpc_end must come before a second
    // init.
    s->windowed_buffer = static_cast<double *>(nx_mallocz(
        (size_t(blocksize) + 2 + size_t(pad) + size_t(blocksize) / 2 + 1) * sizeof(double)));
    if (!s->windowed_buffer)
        return NXERROR(ENOMEM);
    s->windowed_samples = s->windowed_buffer + pad;
    s->window_weights = s->windowed_samples + blocksize + 2;
    s->window_len = 0;
    // The portable kernels go in first so that kr_lpc_init_x86 can replace them.
    s->apply_window = kr_lpc_apply_window;
    s->compute_autocorr = kr_lpc_compute_autocorr;
    kr_lpc_init_x86(s);
    return 0;
}

void kr_lpc_end(KRLPCContext *s)
{
    // The block size, order and type keep their values, so an ended context needs kr_lpc_init
    // before its next use.
    nx_freep(&s->windowed_buffer);
    s->windowed_samples = nullptr;
    s->window_weights = nullptr;
    s->window_len = 0;
}

double kr_lpc_calc_ref_coefs_f(KRLPCContext *s, const float *samples, int len, int order,
                               double *ref)
{
    double autoc[KR_LPC_MAX_ORDER + 1], error[KR_LPC_MAX_ORDER];
    double *w = s->windowed_samples;
    double *weight = s->window_weights;
    // The weights depend on len alone and are recomputed only when it changes.
    if (len != s->window_len) {
        const double a = 0.5, b = 1.0 - a;
        for (int i = 0; i <= len / 2; i++)
            weight[i] = a - b * cos((2.0 * M_PI * i) / (len - 1));
        s->window_len = len;
    }
    // Each weight serves a sample and its mirror image. For even lengths the last step rewrites
    // the two middle samples with an equal weight: at length 4, weights 1 and 2 are both 0.75.
    for (int i = 0; i <= len / 2; i++) {
        w[i] = samples[i] * weight[i];
        w[len - 1 - i] = samples[len - 1 - i] * weight[i];
    }
    // The pair-wise kernels read one past an odd block.
    w[len] = 0.0;
    s->compute_autocorr(w, len, order, autoc);
    reflection_from_autocorr(autoc, order, ref, error);
    double mean = 0.0;
    // A running average that favours high orders: the last error counts one half, the one before a
    // quarter. Errors 3 and 2 give 1.5, then 1.75.
    for (int i = 0; i < order; i++)
        mean = (mean + error[i]) * 0.5;
    return mean != 0.0 ? autoc[0] / mean : NAN;
}

int kr_lpc_calc_ref_coefs(KRLPCContext *s, const int32_t *samples, int order, double *ref)
{
    double autoc[KR_LPC_MAX_ORDER + 1];
    s->apply_window(samples, s->blocksize, s->windowed_samples);
    s->compute_autocorr(s->windowed_samples, s->blocksize, order, autoc);
    reflection_from_autocorr(autoc, order, ref, nullptr);
    return order;
}

void kr_lpc_quantize_coefs(double *lpc_in, int order, int precision, int32_t *lpc_out,
                           int *shift, int min_shift, int max_shift, int zero_shift)
{
    const int qmax = (1 << (precision - 1)) - 1;
    double cmax = 0.0;
    for (int i = 0; i < order; i++)
        cmax = fmax(cmax, fabs(lpc_in[i]));
    // Even at the finest shift every coefficient would scale to less than 1, so the predictor is
    // stored as all zeros.
    if (cmax * (1 << max_shift) < 1.0) {
        *shift = zero_shift;
        memset(lpc_out, 0, sizeof(int32_t) * size_t(order));
        return;
    }
    // Takes the largest shift at which the biggest coefficient fits. With precision 15, max_shift
    // 15 and cmax 1.5, 49152 and 24576 exceed 16383 but 12288 fits, so sh is 13.
    int sh = max_shift;
    while (cmax * (1 << sh) > qmax && sh > min_shift)
        sh--;
    // With no shift left to give up, the caller's array itself is scaled down to fit.
    if (sh == 0 && cmax > qmax) {
        const double scale = double(qmax) / cmax;
        for (int i = 0; i < order; i++)
            lpc_in[i] *= scale;
    }
    double err = 0.0;
    for (int i = 0; i < order; i++) {
        // Subtracting flips the sign, so the output holds direct prediction weights. The rounding
        // remainder carries into the next coefficient: scaled inputs -1.4 and -1.4 become 1 and 2.
        err -= lpc_in[i] * (1 << sh);
        int q = int(lrintf(float(err)));
        q = q < -qmax ? -qmax : q > qmax ? qmax : q;
        lpc_out[i] = q;
        err -= q;
    }
    *shift = sh;
}

int kr_lpc_calc_coefs(KRLPCContext *s, const int32_t *samples, int blocksize, int min_order,
                      int max_order, int precision, int32_t coefs[][KR_LPC_MAX_ORDER],
                      int *shift, KRLPCType lpc_type, int lpc_passes, int omethod,
                      int min_shift, int max_shift, int zero_shift)
{
    double autoc[KR_LPC_MAX_ORDER + 1];
    double ref[KR_LPC_MAX_ORDER] = {0};
    double lpc[KR_LPC_MAX_ORDER][KR_LPC_MAX_ORDER];
    int pass = 0;

    nx_assert0(lpc_type == KR_LPC_TYPE_CHOLESKY || lpc_type == KR_LPC_TYPE_LEVINSON);
    nx_assert0(min_order >= 1 && min_order <= max_order && max_order <= KR_LPC_MAX_ORDER);

    // Reads the stored settings and may free the buffer, so the context must have been initialised
    // before.
    if (blocksize != s->blocksize || max_order != s->max_order || lpc_type != s->lpc_type) {
        kr_lpc_end(s);
        const int ret = kr_lpc_init(s, blocksize, max_order, lpc_type);
        if (ret < 0)
            return ret;
    }
    if (lpc_passes <= 0)
        lpc_passes = 2;

    if (lpc_type == KR_LPC_TYPE_LEVINSON || (lpc_type == KR_LPC_TYPE_CHOLESKY && lpc_passes > 1)) {
        s->apply_window(samples, blocksize, s->windowed_samples);
        s->compute_autocorr(s->windowed_samples, blocksize, max_order, autoc);
        levinson(autoc, max_order, lpc);
        // The last coefficient of each order's row is that order's reflection coefficient; its
        // size drives the order choice below.
        for (int i = 0; i < max_order; i++)
            ref[i] = fabs(lpc[i][i]);
        pass++;
    }

    if (lpc_type == KR_LPC_TYPE_CHOLESKY) {
        NXLLSModel *m = s->lls_models;
        alignas(32) double var[NX_LLS_MAX_ORDER_PADDED] = {0};
        double weight = 0.0;
        if (pass) {
            // The Levinson predictor weights the first least-squares pass;
            // the model needs its slots before it can evaluate.
            nx_lls_init(&m[0], max_order);
            for (int j = 0; j < max_order; j++)
                m[0].coeff[max_order - 1][j] = -lpc[max_order - 1][j];
        }
        for (; pass < lpc_passes; pass++) {
            // The two models alternate: this pass fills one while the other, solved in the pass
            // before, supplies the residuals.
            nx_lls_init(&m[pass & 1], max_order);
            weight = 0.0;
            // Starts where a full history exists; var[0] is the sample to predict and the rest are
            // its predecessors, newest first. Blocksize must exceed max_order, or weight stays 0
            // and is divided by below.
            for (int i = max_order; i < blocksize; i++) {
                for (int j = 0; j <= max_order; j++)
                    var[j] = samples[i - j];
                if (pass) {
                    double eval = m[(pass - 1) & 1].evaluate_lls(&m[(pass - 1) & 1], var + 1,
                                                                 max_order - 1);
                    // Large residuals get less influence: in pass 1 a residual of 44 yields 1 /
                    // (256 + 44). The test on pass keeps the shift count below the width of int.
                    eval = (pass < 31 ? (512 >> pass) : 0) + fabs(eval - var[0]);
                    const double inv = 1.0 / eval;
                    // The model accumulates products of two entries, so scaling each by the square
                    // root applies the full weight once.
                    const double rinv = sqrt(inv);
                    for (int j = 0; j <= max_order; j++)
                        var[j] *= rinv;
                    weight += inv;
                } else {
                    weight++;
                }
                m[pass & 1].update_lls(&m[pass & 1], var);
            }
            nx_solve_lls(&m[pass & 1], 0.001, 0);
        }
        const NXLLSModel *last = &m[(pass - 1) & 1];
        for (int i = 0; i < max_order; i++) {
            for (int j = 0; j < max_order; j++)
                lpc[i][j] = -last->coeff[i][j];
            ref[i] = sqrt(last->variance[i] / weight) * (blocksize - max_order) / 4000;
        }
        // Turns error levels into the gain of each added order, going downwards so ref[i - 1] is
        // still a level. Levels 0.9, 0.5, 0.45 become 0.9, 0.4, 0.05.
        for (int i = max_order - 1; i > 0; i--)
            ref[i] = ref[i - 1] - ref[i];
    }

    if (omethod == 0) {
        // Takes the highest order whose ref exceeds 0.10, or min_order if none does; 0.9, 0.4,
        // 0.05 selects order 2. Only that order's row and shift are written.
        int est = min_order;
        for (int i = max_order - 1; i >= min_order - 1; i--) {
            if (ref[i] > 0.10) {
                est = i + 1;
                break;
            }
        }
        kr_lpc_quantize_coefs(lpc[est - 1], est, precision, coefs[est - 1], &shift[est - 1],
                              min_shift, max_shift, zero_shift);
        return est;
    }
    // Rows and shifts below min_order are left untouched.
    for (int i = min_order - 1; i < max_order; i++)
        kr_lpc_quantize_coefs(lpc[i], i + 1, precision, coefs[i], &shift[i], min_shift,
                              max_shift, zero_shift);
    return max_order;
}
