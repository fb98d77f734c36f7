// Portable SBR kernels.
#include "libnxcodec/aac/sbrdsp.h"
#include "libnxcodec/aac/sbrdsp_template.h"

namespace {

// Provides plain C++ versions of the SBR inner loops and fills a function table with them, so
// callers reach each kernel only through that table. The reordering kernels fold, permute and
// negate samples around a 64-point transform, and the rest predict, scale and add noise to the
// high bands. Shared arithmetic comes from the template header, and x86 replacements are installed
// last.
void sum_five_blocks_c(float *z)
{
    for (int k = 0; k < 64; k++)
        z[k] = z[k] + z[k + 64] + z[k + 128] + z[k + 192] + z[k + 256];
}

// Accepts any n, though the table's contract asks for an even one; n = 0 gives 0.
float sum_of_squares_c(const float (*x)[2], int n)
{
    float re = 0.0f, im = 0.0f;
    for (int i = 0; i < n; i++) {
        re += x[i][0] * x[i][0];
        im += x[i][1] * x[i][1];
    }
    return re + im;
}

void negate_odd_64_c(float *x)
{
    for (int i = 1; i < 64; i += 2)
        x[i] = -x[i];
}

// Reads z[0..63] and writes z[64..127], so no input is lost. Each input is used once: k = 1 gives
// z[66] = -z[63] and z[67] = z[2], and k = 31 gives z[126] = -z[33] and z[127] = z[32].
void qmf_pre_reorder_c(float *z)
{
    z[64] = z[0];
    z[65] = z[1];
    for (int k = 1; k < 32; k++) {
        z[64 + 2 * k] = -z[64 - k];
        z[65 + 2 * k] = z[k + 1];
    }
}

void qmf_post_reorder_c(float W[32][2], const float *z)
{
    for (int k = 0; k < 32; k++) {
        W[k][0] = -z[63 - k];
        W[k][1] = z[k];
    }
}

// Odd inputs land in the lower half in falling order, negated even ones in the upper half: v[0] =
// src[63], v[31] = src[1], v[32] = -src[0]. v and src must not overlap.
void qmf_deinterleave_negate_c(float *v, const float *src)
{
    for (int i = 0; i < 32; i++) {
        v[i] = src[63 - 2 * i];
        v[63 - i] = -src[62 - 2 * i];
    }
}

// Works from both ends of the 128 outputs: i = 0 sets v[0] and v[127], i = 63 sets v[63] and
// v[64].
void qmf_deinterleave_butterfly_c(float *v, const float *src0, const float *src1)
{
    for (int i = 0; i < 64; i++) {
        v[i] = src0[i] - src1[63 - i];
        v[127 - i] = src0[i] + src1[63 - i];
    }
}

void autocorrelate_c(const float x[40][2], float phi[3][2][2])
{
    float s0 = 0.0f, s1r = 0.0f, s1i = 0.0f, s2r = 0.0f, s2i = 0.0f;
    // Slots 1 to 37 are common to the sums starting at slot 0 and at slot 1, so they are added
    // once and the edge slots completed afterwards. The furthest read is x[39].
    for (int i = 1; i < 38; i++) {
        s0 += x[i][0] * x[i][0] + x[i][1] * x[i][1];
        s1r += x[i][0] * x[i + 1][0] + x[i][1] * x[i + 1][1];
        s1i += x[i][0] * x[i + 1][1] - x[i][1] * x[i + 1][0];
        s2r += x[i][0] * x[i + 2][0] + x[i][1] * x[i + 2][1];
        s2i += x[i][0] * x[i + 2][1] - x[i][1] * x[i + 2][0];
    }
    sbr_autocorrelate_edges(x, s0, s1r, s1i, s2r, s2i, phi);
}

void hf_predict_c(float (*X_high)[2], const float (*X_low)[2], const float alpha0[2],
                  const float alpha1[2], float bw, int start, int end)
{
    // Each slot of delay costs one factor bw: 0.5 scales alpha0 by 0.5 and alpha1 by 0.25. With bw
    // = 0 the low band is copied. The loop reads back to X_low[start - 2].
    const float a0 = alpha1[0] * bw * bw, a1 = alpha1[1] * bw * bw;
    const float a2 = alpha0[0] * bw, a3 = alpha0[1] * bw;
    for (int i = start; i < end; i++)
        sbr_hf_predict_slot(X_high, X_low, i, a0, a1, a2, a3);
}

void hf_apply_gain_c(float (*Y)[2], const float (*X_high)[40][2], const float *g_filt,
                     int m_max, long ixh)
{
    for (int m = 0; m < m_max; m++) {
        Y[m][0] = X_high[m][ixh][0] * g_filt[m];
        Y[m][1] = X_high[m][ixh][1] * g_filt[m];
    }
}

// Phase p rotates the sinusoid by p quarter turns; odd phases alternate
// the sign of the imaginary part from band to band, starting from kx's
// parity.
template <int p>
void hf_add_noise_c(float (*Y)[2], const float *s_m, const float *q_filt, int noise, int kx,
                    int m_max)
{
    float f0, f1;
    sbr_noise_phase<p>(kx, &f0, &f1);
    for (int m = 0; m < m_max; m++) {
        // Stepping before use means the first band takes entry noise + 1, and 511 wraps to 0.
        // Bands holding a sinusoid consume an entry too.
        noise = (noise + 1) & 511;
        sbr_add_noise_band(Y, s_m, q_filt, m, kr_sbr_noise_table[noise], f0, f1);
        f1 = -f1;
    }
}

} // namespace

void kr_sbrdsp_setup(KRSBRDSPFuncs *s)
{
    s->sum_five_blocks = sum_five_blocks_c;
    s->sum_of_squares = sum_of_squares_c;
    s->negate_odd_64 = negate_odd_64_c;
    s->qmf_pre_reorder = qmf_pre_reorder_c;
    s->qmf_post_reorder = qmf_post_reorder_c;
    s->qmf_deinterleave_negate = qmf_deinterleave_negate_c;
    s->qmf_deinterleave_butterfly = qmf_deinterleave_butterfly_c;
    s->autocorrelate = autocorrelate_c;
    s->hf_predict = hf_predict_c;
    s->hf_apply_gain = hf_apply_gain_c;
    s->hf_add_noise[0] = hf_add_noise_c<0>;
    s->hf_add_noise[1] = hf_add_noise_c<1>;
    s->hf_add_noise[2] = hf_add_noise_c<2>;
    s->hf_add_noise[3] = hf_add_noise_c<3>;
    // Must stay last, because it replaces members set above.
    kr_sbrdsp_setup_x86(s);
}
