// Parametric stereo tables computed once per process, and the hybrid
// filter bank that splits the lowest QMF subbands into finer sub-bands and
// merges them back.
#include <cmath>
#include <cstring>

#include "libnxcodec/aac/ps.h"

// Builds the filter, phase and mixing coefficients that the stereo synthesis reads, and converts a
// frame between QMF bands and hybrid bands. kr_ps_init_tables has to run before the first frame,
// because kr_ps_tables starts as all zeros and zero filters would silence the lowest bands.
// Analysis takes 38 slots, fills hybrid_left for 32 of them and carries six past slots per low
// band in qmf_history to the next call. Synthesis adds the sub-band rows back together, so it
// needs the same is34 value that analysis was given.
KRPSTables kr_ps_tables;

const float kr_ps_g20_8[7] = {0.0074608293f, 0.022704210f, 0.045468658f, 0.072661139f,
                              0.098851085f,  0.11793710f,  0.125f};
const float kr_ps_g34_12[7] = {0.040811799f, 0.038128111f, 0.051449083f, 0.063998312f,
                               0.074283138f, 0.081003480f, 0.083333336f};
const float kr_ps_g34_8[7] = {0.015656756f, 0.037527163f, 0.054178912f, 0.084170438f,
                              0.10307344f,  0.122224525f, 0.125f};
const float kr_ps_g34_4[7] = {-0.059082113f, -0.048714984f, 0.0f, 0.077787243f,
                              0.16486304f,   0.23279856f,   0.25f};

namespace {

// IID scale factors 10^(dB/20): coarse entries 0..14, fine 15..45.
const float iid_dB[46] = {
    -25, -18, -14, -10, -7, -4, -2, 0,  2,  4,  7,  10, 14, 18, 25,  -50,
    -45, -40, -35, -30, -25, -22, -19, -16, -13, -10, -8, -6, -4, -2, 0, 2,
    4,   6,   8,   10,  13,  16,  19,  22,  25,  30,  35,  40,  45,  50,
};
const float rho_tab[8] = {1.0f, 0.937f, 0.84118f, 0.60092f, 0.36764f, 0.0f, -0.589f, -1.0f};
const float acos_rho[8] = {0.0f,        0.35685527f, 0.57133466f, 0.92614472f,
                           1.19432628f, 1.57079637f, 2.20061707f, 3.14159274f};
const float cos_pi4[8] = {1.0f, 0.70710677f, 0.0f, -0.70710677f, -1.0f, -0.70710677f, 0.0f,
                          0.70710677f};
const float sin_pi4[8] = {0.0f, 0.70710677f, 1.0f, 0.70710677f, 0.0f, -0.70710677f, -1.0f,
                          -0.70710677f};
// Centre frequencies are in eighths of a QMF band here and in 24ths in f_center_34; negative
// values are sub-bands of QMF band 0 below zero frequency.
const int f_center_20[10] = {-3, -1, 1, 3, 5, 7, 10, 14, 18, 22};
const int f_center_34[32] = {2,  6,  10, 14, 18, 22, 26, 30, 34,  -10, -6,  -2, 51,  57, 15, 21,
                             27, 33, 39, 45, 54, 66, 78, 42, 102, 66,  78,  90, 102, 114, 126, 90};
const float fractional_delay_links[3] = {0.43f, 0.75f, 0.347f};

// Stores unit phasors for the all-pass rows, 30 or 50 of them. The rotation grows with the row's
// centre frequency f, so each row gets the phase of a delay by a fraction of a slot.
void make_fractional_delays(int is34)
{
    const int bands = is34 ? 50 : 30;
    for (int k = 0; k < bands; k++) {
        double f;
        // Rows past the split bands are whole QMF bands with centre b + 0.5. In the 20-band layout
        // row 10 is QMF band 3 and 10 - 6.5 = 3.5; in the 34-band layout row 32 is band 5 and 32 -
        // 26.5 = 5.5.
        if (is34)
            f = k <= 31 ? f_center_34[k] / 24.0 : k - 26.5;
        else
            f = k <= 9 ? f_center_20[k] / 8.0 : k - 6.5;
        const double phi = -1.225221089959176 * f;
        kr_ps_tables.phi_fract[is34][k][0] = static_cast<float>(cos(phi));
        kr_ps_tables.phi_fract[is34][k][1] = static_cast<float>(sin(phi));
        for (int m = 0; m < 3; m++) {
            const double psi = -M_PI * fractional_delay_links[m] * f;
            kr_ps_tables.q_fract_allpass[is34][k][m][0] = static_cast<float>(cos(psi));
            kr_ps_tables.q_fract_allpass[is34][k][m][1] = static_cast<float>(sin(psi));
        }
    }
}

// Fills both matrix sets for each level and correlation index, in the order h11, h12, h21, h22. hA
// rotates by an angle taken from the correlation; hB derives its angles from level and correlation
// together.
void make_mixing_tables()
{
    for (int iid = 0; iid < 46; iid++) {
        const float c = powf(10.0f, iid_dB[iid] / 20.0f);
        // c1 and c2 have the ratio c and squares that add up to 2, so the level index moves energy
        // between the channels without changing the total. At 0 dB c = c1 = c2 = 1, which makes
        // beta 0, and icc 0 then gives the row {1, 1, 0, 0}.
        const float c1 = 1.4142135f / sqrtf(1.0f + c * c);
        const float c2 = c * c1;
        for (int icc = 0; icc < 8; icc++) {
            const float alpha = 0.5f * acos_rho[icc];
            const float beta = alpha * (c1 - c2) * 0.70710677f;
            float *a = kr_ps_tables.hA[iid][icc];
            a[0] = c2 * cosf(beta + alpha);
            a[1] = c1 * cosf(beta - alpha);
            a[2] = c2 * sinf(beta + alpha);
            a[3] = c1 * sinf(beta - alpha);

            // The floor of 0.05 keeps the first atan2f argument positive; correlation indices 5 to
            // 7 therefore share the same hB entries.
            const float rho = rho_tab[icc] > 0.05f ? rho_tab[icc] : 0.05f;
            double alpha_b = 0.5f * atan2f(2.0f * c * rho, c * c - 1.0f);
            if (alpha_b < 0)
                alpha_b += M_PI / 2;
            const float inv = c + 1.0f / c;
            // inv is at least 2, so mu stays between rho * rho and 1 and both square roots below
            // have valid arguments. With rho = 1, mu is 1 and gamma is 0, which leaves no
            // decorrelated part.
            const float mu = 1.0f + (4.0f * rho * rho - 4.0f) / (inv * inv);
            const float gamma = atanf(sqrtf((1.0f - sqrtf(mu)) / (1.0f + sqrtf(mu))));
            const double s = M_SQRT2;
            const float af = static_cast<float>(alpha_b);
            float *b = kr_ps_tables.hB[iid][icc];
            b[0] = static_cast<float>(s * cosf(af) * cosf(gamma));
            b[1] = static_cast<float>(s * sinf(af) * cosf(gamma));
            b[2] = static_cast<float>(-s * sinf(af) * sinf(gamma));
            b[3] = static_cast<float>(s * cosf(af) * sinf(gamma));
        }
    }
}

// Tabulates the smoothed phase for three successive indices: i is the oldest, j the previous and k
// the current one, at 64, 8 and 1 in the table index. kr_ps_stereo_mix builds its index in the
// same order.
void make_phase_smoothing()
{
    for (int i = 0; i < 8; i++)
        for (int j = 0; j < 8; j++)
            for (int k = 0; k < 8; k++) {
                // The older phasors add up to at most 0.75 in length against 1 for the current
                // one, so the sum is never shorter than about 0.25 and the division by its length
                // is well defined.
                const float re = 0.5f * cos_pi4[j] + 0.25f * cos_pi4[i] + cos_pi4[k];
                const float im = 0.5f * sin_pi4[j] + 0.25f * sin_pi4[i] + sin_pi4[k];
                const float r = static_cast<float>(1.0 / hypot(im, re));
                kr_ps_tables.pd_re[i * 64 + j * 8 + k] = re * r;
                kr_ps_tables.pd_im[i * 64 + j * 8 + k] = im * r;
            }
}

// The real two-band filter of QMF bands 1 and 2 in the 20-band
// configuration.
void two_band_filter(float (*out)[32][2], const float (*x)[2], int n, int low, int high)
{
    // The window is 13 slots centred on x[6]. Since low + high = 2 * mid = x[6], adding the two
    // rows in synthesis returns the input slot, up to rounding.
    for (int p = 0; p < 2; p++) {
        const float sum = 0.018994875f * (x[1][p] + x[11][p]) -
                          0.072931394f * (x[3][p] + x[9][p]) +
                          0.30596632f * (x[5][p] + x[7][p]);
        const float mid = 0.5f * x[6][p];
        out[high][n][p] = mid + sum;
        out[low][n][p] = mid - sum;
    }
}

// Merges count adjacent rows into one QMF band. count must be at least 1 because the first row is
// copied; slots 32 to 37 of out are left untouched.
void sum_rows(float out[2][38][64], const float (*in)[32][2], int band, int first, int count)
{
    for (int t = 0; t < 32; t++) {
        float re = in[first][t][0], im = in[first][t][1];
        for (int r = first + 1; r < first + count; r++) {
            re += in[r][t][0];
            im += in[r][t][1];
        }
        out[0][t][band] = re;
        out[1][t][band] = im;
    }
}

} // namespace

// Modulates one prototype to q evenly spaced centre frequencies; proto holds the first half of a
// 13-tap window up to its centre, proto[6].
void kr_ps_make_hybrid_filter(float (*table)[8][2], const float proto[7], int q)
{
    for (int i = 0; i < q; i++) {
        for (int j = 0; j < 7; j++) {
            // The angle is 0 at the centre tap, so the q rows add up to q * proto[6] there, for
            // example 8 * 0.125 = 1, while the other taps cancel across the rows. That is why
            // synthesis can merge rows by plain addition.
            const double theta = ((i + 0.5) * 2 * M_PI) * (j - 6) / q;
            table[i][j][0] = static_cast<float>(proto[j] * cos(theta));
            table[i][j][1] = static_cast<float>(proto[j] * -sin(theta));
        }
        table[i][7][0] = table[i][7][1] = 0.0f;
    }
}

// The builders write separate tables and read constants alone, so their order does not matter.
void kr_ps_init_tables()
{
    kr_ps_make_hybrid_filter(kr_ps_tables.f20_0_8, kr_ps_g20_8, 8);
    kr_ps_make_hybrid_filter(kr_ps_tables.f34_0_12, kr_ps_g34_12, 12);
    kr_ps_make_hybrid_filter(kr_ps_tables.f34_1_8, kr_ps_g34_8, 8);
    kr_ps_make_hybrid_filter(kr_ps_tables.f34_2_4, kr_ps_g34_4, 4);
    make_fractional_delays(0);
    make_fractional_delays(1);
    make_mixing_tables();
    make_phase_smoothing();
}

void kr_ps_hybrid_analysis(KRPSContext *ps, const float L[2][38][64], int is34)
{
    float(*hist)[44][2] = ps->qmf_history;
    float(*out)[32][2] = ps->hybrid_left;
    for (int b = 0; b < 5; b++)
        for (int s = 0; s < 38; s++) {
            // New slots go in after the six kept ones. Output slot n then sees hist[n] to hist[n +
            // 12], centred on input slot n, which is why 38 input slots are needed for 32 outputs.
            hist[b][6 + s][0] = L[0][s][b];
            hist[b][6 + s][1] = L[1][s][b];
        }
    const KRPSDSPFuncs *dsp = &ps->dsp;
    if (is34) {
        for (int n = 0; n < 32; n++) {
            // The stride of 32 pairs steps from out[p][n] to out[p + 1][n], so one call writes the
            // same slot in twelve rows.
            dsp->hybrid_filter(&out[0][n], &hist[0][n], kr_ps_tables.f34_0_12, 32, 12);
            dsp->hybrid_filter(&out[12][n], &hist[1][n], kr_ps_tables.f34_1_8, 32, 8);
            for (int b = 2; b < 5; b++)
                dsp->hybrid_filter(&out[20 + 4 * (b - 2)][n], &hist[b][n], kr_ps_tables.f34_2_4,
                                   32, 4);
        }
        // Bands 0 to 4 fill 12 + 8 + 4 + 4 + 4 = 32 rows, and the offset of 27 places QMF band 5
        // at row 32.
        dsp->qmf_to_hybrid(out + 27, L, 5, 32);
    } else {
        alignas(16) float s[8][2];
        for (int n = 0; n < 32; n++) {
            dsp->hybrid_filter(s, &hist[0][n], kr_ps_tables.f20_0_8, 1, 8);
            for (int p = 0; p < 2; p++) {
                // Folds eight filter outputs into six rows: the two lowest negative-frequency
                // outputs come first, and the outer mirror pairs are added. No output is dropped,
                // so the six rows still sum to the full band.
                out[0][n][p] = s[6][p];
                out[1][n][p] = s[7][p];
                out[2][n][p] = s[0][p];
                out[3][n][p] = s[1][p];
                out[4][n][p] = s[2][p] + s[5][p];
                out[5][n][p] = s[3][p] + s[4][p];
            }
            two_band_filter(out, &hist[1][n], n, 6, 7);
            // The row order is swapped against band 1, because rows 7 and 8 are the halves on
            // either side of the border between bands 1 and 2 and both take mid + sum.
            two_band_filter(out, &hist[2][n], n, 9, 8);
        }
        dsp->qmf_to_hybrid(out + 7, L, 3, 32);
    }
    // Entries 32 to 37 are input slots 26 to 31, the last six before the next frame. The six
    // lookahead slots after them are not kept, as the next call supplies them again as its slots 0
    // to 5.
    for (int b = 0; b < 5; b++)
        memcpy(hist[b][0], hist[b][32], 6 * sizeof(hist[b][0]));
}

// Inverse of the analysis for slots 0 to 31; the row groups and the offsets 27 and 7 must match
// those used there.
void kr_ps_hybrid_synthesis(const KRPSDSPFuncs *dsp, float out[2][38][64],
                            const float (*in)[32][2], int is34)
{
    if (is34) {
        sum_rows(out, in, 0, 0, 12);
        sum_rows(out, in, 1, 12, 8);
        sum_rows(out, in, 2, 20, 4);
        sum_rows(out, in, 3, 24, 4);
        sum_rows(out, in, 4, 28, 4);
        dsp->hybrid_to_qmf(out, in + 27, 5, 32);
    } else {
        sum_rows(out, in, 0, 0, 6);
        sum_rows(out, in, 1, 6, 2);
        sum_rows(out, in, 2, 8, 2);
        dsp->hybrid_to_qmf(out, in + 7, 3, 32);
    }
}
