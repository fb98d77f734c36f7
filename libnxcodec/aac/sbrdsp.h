// Vector kernels of spectral band replication: the QMF banks' reorderings
// and the HF generation and adjustment loops. Complex values are pairs of
// floats, real part first.
#pragma once

struct KRSBRDSPFuncs {
    // z[k] += z[k+64] + z[k+128] + z[k+192] + z[k+256], k = 0..63.
    void (*sum_five_blocks)(float *z);
    // Sum of the squared parts of n complex values (n even).
    float (*sum_of_squares)(const float (*x)[2], int n);
    // Negates the 32 odd entries of 64.
    void (*negate_odd_64)(float *x);
    void (*qmf_pre_reorder)(float *z);
    void (*qmf_post_reorder)(float W[32][2], const float *z);
    void (*qmf_deinterleave_negate)(float *v, const float *src);
    void (*qmf_deinterleave_butterfly)(float *v, const float *src0, const float *src1);
    // Covariances of 40 complex slots into phi[3][2][2].
    void (*autocorrelate)(const float x[40][2], float phi[3][2][2]);
    // Second-order complex prediction of the slots [start, end); both arrays
    // are already advanced by two slots of history.
    void (*hf_predict)(float (*X_high)[2], const float (*X_low)[2], const float alpha0[2],
                       const float alpha1[2], float bw, int start, int end);
    // Y[m] = X_high[m][ixh] * g_filt[m] for m < m_max.
    void (*hf_apply_gain)(float (*Y)[2], const float (*X_high)[40][2], const float *g_filt,
                          int m_max, long ixh);
    // Noise or sinusoid addition, one member per phase rotation; nothing
    // past band m_max - 1 is written.
    void (*hf_add_noise[4])(float (*Y)[2], const float *s_m, const float *q_filt, int noise,
                            int kx, int m_max);
};

// The 512 complex noise values and a copy of their first 8.
extern const float kr_sbr_noise_table[520][2];

// The portable kernels, then what the CPU runs faster.
void kr_sbrdsp_setup(KRSBRDSPFuncs *s);
// Replaces members by the x86 ones the CPU flags allow.
void kr_sbrdsp_setup_x86(KRSBRDSPFuncs *s);
