// Portable parametric stereo kernels and the table set-up.
#include "libnxcodec/aac/psdsp.h"

void kr_ps_accumulate_power_c(float *dst, const float (*src)[2], int n)
{
    for (int i = 0; i < n; i++)
        dst[i] += src[i][0] * src[i][0] + src[i][1] * src[i][1];
}

void kr_ps_scale_by_gain_c(float (*dst)[2], const float (*src)[2], const float *gain, int n)
{
    for (int i = 0; i < n; i++) {
        dst[i][0] = src[i][0] * gain[i];
        dst[i][1] = src[i][1] * gain[i];
    }
}

void kr_ps_hybrid_filter_c(float (*out)[2], const float (*in)[2], const float (*filter)[8][2],
                           ptrdiff_t stride, int n)
{
    for (int i = 0; i < n; i++) {
        const float(*f)[2] = filter[i];
        // The centre tap counts as real: f[6][1] and f[7] are not read.
        float re = f[6][0] * in[6][0];
        float im = f[6][0] * in[6][1];
        for (int j = 0; j < 6; j++) {
            // This is f[j] * in[j] + conj(f[j]) * in[12 - j], folded: the real part of the tap
            // multiplies the sum of the two inputs, the imaginary part their difference, so a pair
            // of taps takes four multiplications instead of eight.
            const float sum_re = in[j][0] + in[12 - j][0];
            const float sum_im = in[j][1] + in[12 - j][1];
            const float diff_re = in[j][0] - in[12 - j][0];
            const float diff_im = in[j][1] - in[12 - j][1];
            re += f[j][0] * sum_re - f[j][1] * diff_im;
            im += f[j][0] * sum_im + f[j][1] * diff_re;
        }
        // The stride counts complex values. With 32, sub-band 2 lands in out[64], which is slot 0
        // of row 2 in a hybrid buffer.
        out[i * stride][0] = re;
        out[i * stride][1] = im;
    }
}

// Turns slot-major planes into band-major pairs. Rows below first and slots from len on keep their
// old contents.
void kr_ps_qmf_to_hybrid_c(float (*out)[32][2], const float L[2][38][64], int first, int len)
{
    for (int b = first; b < 64; b++)
        for (int t = 0; t < len; t++) {
            out[b][t][0] = L[0][t][b];
            out[b][t][1] = L[1][t][b];
        }
}

void kr_ps_hybrid_to_qmf_c(float out[2][38][64], const float (*in)[32][2], int first, int len)
{
    for (int b = first; b < 64; b++)
        for (int t = 0; t < len; t++) {
            out[0][t][b] = in[b][t][0];
            out[1][t][b] = in[b][t][1];
        }
}

// Entries 0..4 of each ap_delay[m] are history: on entry they must hold the last five states of
// the preceding slots, and the caller moves them there. New states go to n + 5, so len may be 32
// at most (32 + 5 = 37).
void kr_ps_allpass_decorrelate_c(float (*out)[2], const float (*in)[2], float (*ap_delay)[37][2],
                                 const float phi_fract[2], const float (*q_fract)[2],
                                 const float *gain, float decay_slope, int len)
{
    const float a[3] = {0.6514391f * decay_slope, 0.5647181f * decay_slope,
                       0.48954165f * decay_slope};
    for (int n = 0; n < len; n++) {
        float re = in[n][0] * phi_fract[0] - in[n][1] * phi_fract[1];
        float im = in[n][0] * phi_fract[1] + in[n][1] * phi_fract[0];
        for (int m = 0; m < 3; m++) {
            // Slot n is stored at n + 5 and read back at n + 2 - m, so the links delay by 3, 4 and
            // 5 slots. Slot 3 already needs what slot 0 stored in link 0, hence no more than three
            // slots can be computed at once.
            const float *d = ap_delay[m][n + 2 - m];
            const float y_re = d[0] * q_fract[m][0] - d[1] * q_fract[m][1] - a[m] * re;
            const float y_im = d[0] * q_fract[m][1] + d[1] * q_fract[m][0] - a[m] * im;
            ap_delay[m][n + 5][0] = re + a[m] * y_re;
            ap_delay[m][n + 5][1] = im + a[m] * y_im;
            re = y_re;
            im = y_im;
        }
        // The gain comes after the links, so it never enters the delay lines.
        out[n][0] = gain[n] * re;
        out[n][1] = gain[n] * im;
    }
}

void kr_ps_mix_real_c(float (*l)[2], float (*r)[2], float h[2][4], float h_step[2][4], int len)
{
    // The coefficients advance in local copies only; h keeps its old values, and the caller must
    // move it on by len steps.
    float h0 = h[0][0], h1 = h[0][1], h2 = h[0][2], h3 = h[0][3];
    for (int n = 0; n < len; n++) {
        h0 += h_step[0][0];
        h1 += h_step[0][1];
        h2 += h_step[0][2];
        h3 += h_step[0][3];
        // Both inputs are read before either is overwritten, as the mix works in place.
        const float l_re = l[n][0], l_im = l[n][1], r_re = r[n][0], r_im = r[n][1];
        l[n][0] = h0 * l_re + h2 * r_re;
        l[n][1] = h0 * l_im + h2 * r_im;
        r[n][0] = h1 * l_re + h3 * r_re;
        r[n][1] = h1 * l_im + h3 * r_im;
    }
}

void kr_ps_mix_complex_c(float (*l)[2], float (*r)[2], float h[2][4], float h_step[2][4],
                         int len)
{
    float h0 = h[0][0], h1 = h[0][1], h2 = h[0][2], h3 = h[0][3];
    float i0 = h[1][0], i1 = h[1][1], i2 = h[1][2], i3 = h[1][3];
    for (int n = 0; n < len; n++) {
        h0 += h_step[0][0];
        h1 += h_step[0][1];
        h2 += h_step[0][2];
        h3 += h_step[0][3];
        i0 += h_step[1][0];
        i1 += h_step[1][1];
        i2 += h_step[1][2];
        i3 += h_step[1][3];
        const float l_re = l[n][0], l_im = l[n][1], r_re = r[n][0], r_im = r[n][1];
        // Each coefficient is the complex number h + i * j, applied as a full complex product.
        l[n][0] = h0 * l_re + h2 * r_re - i0 * l_im - i2 * r_im;
        l[n][1] = h0 * l_im + h2 * r_im + i0 * l_re + i2 * r_re;
        r[n][0] = h1 * l_re + h3 * r_re - i1 * l_im - i3 * r_im;
        r[n][1] = h1 * l_im + h3 * r_im + i1 * l_re + i3 * r_re;
    }
}

void kr_psdsp_setup(KRPSDSPFuncs *dsp)
{
    dsp->accumulate_power = kr_ps_accumulate_power_c;
    dsp->scale_by_gain = kr_ps_scale_by_gain_c;
    dsp->hybrid_filter = kr_ps_hybrid_filter_c;
    dsp->qmf_to_hybrid = kr_ps_qmf_to_hybrid_c;
    dsp->hybrid_to_qmf = kr_ps_hybrid_to_qmf_c;
    dsp->allpass_decorrelate = kr_ps_allpass_decorrelate_c;
    dsp->mix_real = kr_ps_mix_real_c;
    dsp->mix_complex = kr_ps_mix_complex_c;
    // Must come last: it may replace entries, and the assignments above would undo that.
    kr_psdsp_setup_x86(dsp);
}
