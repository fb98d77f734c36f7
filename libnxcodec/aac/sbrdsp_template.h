// Per-element steps of the SBR kernels, shared by the portable members and
// the tails of the x86 ones. File-local in every includer (anonymous
// namespace), so each copy is built with its own file's instruction set.
#pragma once

#include "libnxcodec/aac/sbrdsp.h"

namespace {

// The covariances from the sums over slots 1..37 (s0 of |x|^2; s1 and s2,
// real and imaginary, of x[i] against x[i+1] and x[i+2]) and the edge
// slots.
inline void sbr_autocorrelate_edges(const float x[40][2], float s0, float s1r, float s1i,
                                    float s2r, float s2i, float phi[3][2][2])
{
    phi[2][1][0] = s0 + x[0][0] * x[0][0] + x[0][1] * x[0][1];
    phi[1][0][0] = s0 + x[38][0] * x[38][0] + x[38][1] * x[38][1];
    phi[1][1][0] = s1r + x[0][0] * x[1][0] + x[0][1] * x[1][1];
    phi[1][1][1] = s1i + x[0][0] * x[1][1] - x[0][1] * x[1][0];
    phi[0][0][0] = s1r + x[38][0] * x[39][0] + x[38][1] * x[39][1];
    phi[0][0][1] = s1i + x[38][0] * x[39][1] - x[38][1] * x[39][0];
    phi[0][1][0] = s2r + x[0][0] * x[2][0] + x[0][1] * x[2][1];
    phi[0][1][1] = s2i + x[0][0] * x[2][1] - x[0][1] * x[2][0];
}

// Slot i of the second-order prediction with the scaled coefficients.
inline void sbr_hf_predict_slot(float (*X_high)[2], const float (*X_low)[2], int i, float a0,
                                float a1, float a2, float a3)
{
    X_high[i][0] = X_low[i - 2][0] * a0 - X_low[i - 2][1] * a1 + X_low[i - 1][0] * a2 -
                   X_low[i - 1][1] * a3 + X_low[i][0];
    X_high[i][1] = X_low[i - 2][1] * a0 + X_low[i - 2][0] * a1 + X_low[i - 1][1] * a2 +
                   X_low[i - 1][0] * a3 + X_low[i][1];
}

// Band m of the noise or sinusoid addition: a sinusoid where s_m is set,
// else noise entry v scaled by q_filt; f1 is the band's imaginary phase.
inline void sbr_add_noise_band(float (*Y)[2], const float *s_m, const float *q_filt, int m,
                               const float *v, float f0, float f1)
{
    if (s_m[m] != 0.0f) {
        Y[m][0] += s_m[m] * f0;
        Y[m][1] += s_m[m] * f1;
    } else {
        Y[m][0] += q_filt[m] * v[0];
        Y[m][1] += q_filt[m] * v[1];
    }
}

// The phase pair of hf_add_noise[p] for the first band: (1, 0), (0, s),
// (-1, 0), (0, -s), s = 1 - 2 (kx AND 1).
template <int p>
void sbr_noise_phase(int kx, float *f0, float *f1)
{
    const float s = 1.0f - 2.0f * static_cast<float>(kx & 1);
    *f0 = p == 0 ? 1.0f : p == 2 ? -1.0f : 0.0f;
    *f1 = p == 1 ? s : p == 3 ? -s : 0.0f;
}

} // namespace
