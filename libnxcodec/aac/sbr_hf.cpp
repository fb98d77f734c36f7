// SBR regeneration: dequantisation, the QMF low band, inverse filtering
// and chirp factors, HF generation by patching, envelope and noise mapping,
// energy estimation, gains with the limiter, and assembling with smoothing,
// noise and sinusoids.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "libnxcodec/aac/aacdec.h"
#include "libnxcodec/aac/sbr.h"
#include "libnxutil/log.h"

namespace {

// Envelope borders are in pairs of slots; X_high is two slots ahead.
constexpr int kAdjustOffset = 2;

// Indexed by bs_limiter_gains. The last entry practically lifts the limit, leaving the fixed cap
// of 100000 in kr_sbr_compute_gains.
const float limiter_gains[4] = {0.70795f, 1.0f, 1.41254f, 1e10f};
// Weights for the current slot and the four before it, newest first. They add up to one, so a
// constant gain passes unchanged.
const float smoothing[5] = {0.33333334f, 0.30150282f, 0.2181695f, 0.11516383f, 0.0318305f};

float pow2(int e)
{
    return ldexpf(1.0f, e);
}

// 2^(q/2 + base) at half-step resolution, in double, rounded once.
float half_step(int q, int base)
{
    // The shift rounds down for negative q too, so the odd half step is always added upwards: q =
    // -3 gives 2^-2 * sqrt(2), which is 2^-1.5.
    return static_cast<float>(static_cast<double>(pow2((q >> 1) + base)) *
                              ((q & 1) ? M_SQRT2 : 1.0));
}

// An envelope energy out of any sensible range is reported and neutral.
float checked(float v)
{
    if (static_cast<double>(v) > 1e20) {
        nx_log(nullptr, NX_LOG_ERROR, "envelope scalefactor overflow in dequant\n");
        return 1.0f;
    }
    return v;
}

} // namespace

// Turns the quantised exponents into energies. Rows start at 1 because row 0 holds the last row of
// the previous frame, needed just for delta decoding.
void kr_sbr_dequantize(KRSBRContext *sbr, int id_aac)
{
    if (id_aac == KR_AAC_TYPE_CPE && sbr->bs_coupling) {
        // Coupled channels carry a level in channel 0 and a balance in channel 1. t1 is the total
        // and t2 the ratio between channels, so the two results add up to t1. In the coarse
        // resolution q0 3 and q1 10 give t1 1024 and t2 4, hence 204.8 and 819.2.
        KRSBRData *d0 = &sbr->data[0], *d1 = &sbr->data[1];
        // The balance value at which both channels are equal, in whole or half steps.
        const int pan = d0->bs_amp_res ? 12 : 24;
        for (int e = 1; e <= d0->bs_num_env; e++)
            for (int k = 0; k < sbr->n[d0->bs_freq_res[e]]; k++) {
                const int q0 = d0->env_facs_q[e][k], q1 = d1->env_facs_q[e][k];
                float t1, t2;
                if (d0->bs_amp_res) {
                    t1 = pow2(q0 + 7);
                    t2 = pow2(pan - q1);
                } else {
                    t1 = half_step(q0, 7);
                    t2 = half_step(pan - q1, 0);
                }
                t1 = checked(t1);
                const float f = t1 / (1.0f + t2);
                d0->env_facs[e][k] = f;
                d1->env_facs[e][k] = f * t2;
            }
        for (int e = 1; e <= d0->bs_num_noise; e++)
            for (int k = 0; k < sbr->n_q; k++) {
                // The exponent is one higher than for separate channels because t1 is shared: at
                // equal balance each channel gets half, the same 2^(6 - q) as below.
                const float t1 = pow2(7 - d0->noise_facs_q[e][k]);
                const float t2 = pow2(12 - d1->noise_facs_q[e][k]);
                const float f = t1 / (1.0f + t2);
                d0->noise_facs[e][k] = f;
                d1->noise_facs[e][k] = f * t2;
            }
        return;
    }
    const int channels = id_aac == KR_AAC_TYPE_CPE ? 2 : 1;
    for (int ch = 0; ch < channels; ch++) {
        KRSBRData *d = &sbr->data[ch];
        for (int e = 1; e <= d->bs_num_env; e++)
            for (int k = 0; k < sbr->n[d->bs_freq_res[e]]; k++) {
                const int q = d->env_facs_q[e][k];
                d->env_facs[e][k] = checked(d->bs_amp_res ? pow2(q + 6) : half_step(q, 6));
            }
        for (int e = 1; e <= d->bs_num_noise; e++)
            for (int k = 0; k < sbr->n_q; k++)
                d->noise_facs[e][k] = pow2(6 - d->noise_facs_q[e][k]);
    }
}

// Reorders the analysis output from slot-first to subband-first. Slots 0 to 7 come from the end of
// the previous frame and 8 to 39 from the current one, giving prediction and adjustment the
// history they need.
void kr_sbr_copy_low_band(KRSBRContext *sbr, float X_low[32][40][2], const float W[2][32][32][2],
                          int buf_idx)
{
    memset(X_low, 0, 32 * sizeof(*X_low));
    for (int k = 0; k < sbr->kx[1]; k++)
        for (int l = 8; l < 40; l++) {
            X_low[k][l][0] = W[buf_idx][l - 8][k][0];
            X_low[k][l][1] = W[buf_idx][l - 8][k][1];
        }
    // The old slots are limited to the previous crossover kx[0]; subbands above it keep the zeros
    // from the memset.
    for (int k = 0; k < sbr->kx[0]; k++)
        for (int l = 0; l < 8; l++) {
            X_low[k][l][0] = W[1 - buf_idx][l + 24][k][0];
            X_low[k][l][1] = W[1 - buf_idx][l + 24][k][1];
        }
}

// Solves a second order complex linear predictor for each low subband from its autocorrelation.
// kr_sbr_generate_hf hands the coefficients to hf_predict together with the chirp factor.
void kr_sbr_inverse_filter_coeffs(KRSBRDSPFuncs *dsp, float (*alpha0)[2], float (*alpha1)[2],
                                  const float X_low[32][40][2], int k0)
{
    for (int k = 0; k < k0; k++) {
        float phi[3][2][2];
        dsp->autocorrelate(X_low[k], phi);
        // Determinant of the two equations. Dividing the cross term by slightly more than one
        // keeps it from vanishing when a strong tone makes the equations nearly dependent. Silence
        // still gives zero, which is tested before dividing.
        const float d = phi[2][1][0] * phi[1][0][0] -
                        (phi[1][1][0] * phi[1][1][0] + phi[1][1][1] * phi[1][1][1]) / 1.000001f;
        if (!d) {
            alpha1[k][0] = alpha1[k][1] = 0.0f;
        } else {
            alpha1[k][0] = (phi[0][0][0] * phi[1][1][0] - phi[0][0][1] * phi[1][1][1] -
                            phi[0][1][0] * phi[1][0][0]) /
                           d;
            alpha1[k][1] = (phi[0][0][0] * phi[1][1][1] + phi[0][0][1] * phi[1][1][0] -
                            phi[0][1][1] * phi[1][0][0]) /
                           d;
        }
        // alpha0 is found by back substitution, so alpha1 must be final by now.
        if (!phi[1][0][0]) {
            alpha0[k][0] = alpha0[k][1] = 0.0f;
        } else {
            alpha0[k][0] = -(phi[0][0][0] + alpha1[k][0] * phi[1][1][0] +
                             alpha1[k][1] * phi[1][1][1]) /
                           phi[1][0][0];
            alpha0[k][1] = -(phi[0][0][1] + alpha1[k][1] * phi[1][1][0] -
                             alpha1[k][0] * phi[1][1][1]) /
                           phi[1][0][0];
        }
        // A coefficient of magnitude 4 or more marks an unstable fit, and both are cleared so the
        // subband is copied without prediction.
        if (alpha1[k][0] * alpha1[k][0] + alpha1[k][1] * alpha1[k][1] >= 16.0f ||
            alpha0[k][0] * alpha0[k][0] + alpha0[k][1] * alpha0[k][1] >= 16.0f) {
            alpha1[k][0] = alpha1[k][1] = 0.0f;
            alpha0[k][0] = alpha0[k][1] = 0.0f;
        }
    }
}

// Call once per frame: bw_array holds the smoothed factor of the previous frame, so a repeat would
// advance the smoothing again. Row 1 of bs_invf_mode must hold the previous modes, as
// kr_sbr_read_invf leaves it.
void kr_sbr_chirp_factors(KRSBRContext *sbr, KRSBRData *ch)
{
    static const float chirp[4] = {0.0f, 0.75f, 0.9f, 0.98f};
    for (int i = 0; i < sbr->n_q; i++) {
        // A sum of 1 means a change between modes 0 and 1 in either direction, which uses the
        // intermediate 0.6 instead of jumping to 0.75 or 0.
        float bw = ch->bs_invf_mode[0][i] + ch->bs_invf_mode[1][i] == 1
                       ? 0.6f
                       : chirp[ch->bs_invf_mode[0][i]];
        // A falling factor keeps more of the old value than a rising one. From 0.9 towards 0 gives
        // 0.225, while from 0 towards 0.98 gives about 0.888.
        if (bw < ch->bw_array[i])
            bw = 0.75f * bw + 0.25f * ch->bw_array[i];
        else
            bw = 0.90625f * bw + 0.09375f * ch->bw_array[i];
        ch->bw_array[i] = bw < 0.015625f ? 0.0f : bw;
    }
}

// Fills the high band patch by patch: k is the target subband, rising throughout, and p the source
// inside the current patch.
void kr_sbr_generate_hf(void *logctx, KRSBRContext *sbr, float X_high[64][40][2],
                        const float X_low[32][40][2], const float (*alpha0)[2],
                        const float (*alpha1)[2], const float bw_array[5], const uint8_t *t_env,
                        int bs_num_env)
{
    int k = sbr->kx[1];
    int g = 0;
    for (int j = 0; j < sbr->num_patches; j++)
        for (int x = 0; x < sbr->patch_num_subbands[j]; x++, k++) {
            const int p = sbr->patch_start_subband[j] + x;
            // Finds the noise band containing k. The loop stops one past it and the decrement
            // steps back; g is kept between subbands because k only grows. With borders 16, 24,
            // 32, subband 24 gives g = 1.
            while (g <= sbr->n_q && k >= sbr->f_tablenoise[g])
                g++;
            g--;
            if (g < 0) {
                nx_log(logctx, NX_LOG_ERROR, "ERROR : no subband found for frequency %d\n", k);
                return;
            }
            // Bands past the noise table reuse its last chirp factor.
            const int band = std::min(g, sbr->n_q - 1);
            sbr->dsp.hf_predict(X_high[k] + kAdjustOffset, X_low[p] + kAdjustOffset, alpha0[p],
                                alpha1[p], bw_array[band], 2 * t_env[0], 2 * t_env[bs_num_env]);
        }
    // Clears what the patches did not reach, so no samples of an earlier frame stay there.
    if (k < sbr->m[1] + sbr->kx[1])
        memset(X_high + k, 0, (sbr->m[1] + sbr->kx[1] - k) * sizeof(*X_high));
}

// Spreads values stored per band over single subbands, indexed from kx. Needs dequantised factors;
// kr_sbr_compute_gains reads the result.
int kr_sbr_map_envelopes(void *logctx, KRSBRContext *sbr, KRSBRData *ch, const int e_a[2])
{
    const int kx = sbr->kx[1];
    // Starts at row 1, since row 0 still holds the sinusoids of the previous frame's last
    // envelope.
    memset(ch->s_indexmapped[1], 0, 8 * sizeof(ch->s_indexmapped[1]));
    for (int e = 0; e < ch->bs_num_env; e++) {
        const int res = ch->bs_freq_res[e + 1];
        const uint16_t *table = res ? sbr->f_tablehigh : sbr->f_tablelow;
        const int bands = sbr->n[res];
        // With tables built for another crossover, m - kx could index outside the mapped rows, so
        // SBR is switched off instead.
        if (table[0] != kx) {
            nx_log(logctx, NX_LOG_ERROR,
                   "kx != f_table{high,low}[0]. Derived frequency tables were not "
                   "regenerated.\n");
            kr_sbr_disable(sbr);
            return -1;
        }
        for (int i = 0; i < bands; i++)
            for (int m = table[i]; m < table[i + 1]; m++)
                sbr->e_origmapped[e][m - kx] = ch->env_facs[e + 1][i];

        // Picks the second noise floor for envelopes starting at or after the middle noise border.
        const int f = ch->bs_num_noise > 1 && ch->t_env[e] >= ch->t_q[1];
        for (int i = 0; i < sbr->n_q; i++)
            for (int m = sbr->f_tablenoise[i]; m < sbr->f_tablenoise[i + 1]; m++)
                sbr->q_mapped[e][m - kx] = ch->noise_facs[f + 1][i];

        if (ch->bs_add_harmonic_flag)
            for (int i = 0; i < sbr->n[1]; i++) {
                // A sinusoid sits in the middle subband of its high resolution band: borders 20
                // and 25 with kx 16 give index 6. A new one begins at envelope e_a[1], while one
                // already sounding at the end of the last frame continues from the first envelope.
                // An e_a[1] of -1 starts it at once.
                const int mid = ((sbr->f_tablehigh[i] + sbr->f_tablehigh[i + 1]) >> 1) - kx;
                ch->s_indexmapped[e + 1][mid] =
                    ch->bs_add_harmonic[i] * (e >= e_a[1] || ch->s_indexmapped[0][mid] == 1);
            }

        // One sinusoid marks its whole band, at the envelope's own resolution, because the gain
        // has to give way to the tone across that band.
        for (int i = 0; i < bands; i++) {
            int any = 0;
            for (int m = table[i]; m < table[i + 1]; m++)
                any |= ch->s_indexmapped[e + 1][m - kx];
            for (int m = table[i]; m < table[i + 1]; m++)
                sbr->s_mapped[e][m - kx] = static_cast<uint8_t>(any != 0);
        }
    }
    // Saves the last envelope's sinusoids for the next frame's continuity test.
    memcpy(ch->s_indexmapped[0], ch->s_indexmapped[ch->bs_num_env],
           sizeof(ch->s_indexmapped[0]));
    return 0;
}

// Measures the mean energy per sample of the generated high band, which the gains compare with the
// transmitted energy.
void kr_sbr_estimate_envelope(float e_curr[8][48], const float X_high[64][40][2],
                              KRSBRContext *sbr, KRSBRData *ch)
{
    const int kx = sbr->kx[1];
    for (int e = 0; e < ch->bs_num_env; e++) {
        const int lo = 2 * ch->t_env[e] + kAdjustOffset;
        const int hi = 2 * ch->t_env[e + 1] + kAdjustOffset;
        if (sbr->bs_interpol_freq) {
            // An envelope spans twice the border distance in slots, so this is one over the slot
            // count: borders 0 and 8 give 16 slots and 0.0625.
            const float inv = 0.5f / static_cast<float>(ch->t_env[e + 1] - ch->t_env[e]);
            for (int m = 0; m < sbr->m[1]; m++)
                e_curr[e][m] = sbr->dsp.sum_of_squares(X_high[kx + m] + lo, hi - lo) * inv;
        } else {
            // Without interpolation all subbands of a band share one average, taken over both time
            // and width.
            const int res = ch->bs_freq_res[e + 1];
            const uint16_t *table = res ? sbr->f_tablehigh : sbr->f_tablelow;
            for (int p = 0; p < sbr->n[res]; p++) {
                float sum = 0.0f;
                for (int k = table[p]; k < table[p + 1]; k++)
                    sum += sbr->dsp.sum_of_squares(X_high[k] + lo, hi - lo);
                sum /= static_cast<float>(2 * (ch->t_env[e + 1] - ch->t_env[e]) *
                                          (table[p + 1] - table[p]));
                for (int k = table[p]; k < table[p + 1]; k++)
                    e_curr[e][k - kx] = sum;
            }
        }
    }
}

// Works per envelope and limiter band: raw gains first, then the limit, then a boost for the
// energy the limit took away. Needs the mapped envelopes and e_curr, and its results feed
// kr_sbr_assemble_hf.
void kr_sbr_compute_gains(KRSBRContext *sbr, KRSBRData *ch, const int e_a[2])
{
    const int kx = sbr->kx[1];
    for (int e = 0; e < ch->bs_num_env; e++) {
        // Zero for transient envelopes, where no noise is added and the gain must therefore not be
        // lowered to make room for it.
        const int delta = !(e == e_a[0] || e == e_a[1]);
        for (int k = 0; k < sbr->n_lim; k++) {
            const int lo = sbr->f_tablelim[k] - kx, hi = sbr->f_tablelim[k + 1] - kx;
            // The small start values avoid dividing zero by zero in a silent band.
            float sum[2] = {FLT_EPSILON, FLT_EPSILON};
            for (int m = lo; m < hi; m++) {
                const float orig = sbr->e_origmapped[e][m], q = sbr->q_mapped[e][m];
                const float cur = sbr->e_curr[e][m];
                // Splits the target energy: t goes to the signal or tone and t * q to the noise,
                // together orig. With a sinusoid in the band the tone takes t and the patched
                // signal is scaled to the q share.
                const float t = orig / (1.0f + q);
                sbr->q_m[e][m] = sqrtf(t * q);
                sbr->s_m[e][m] = sqrtf(t * ch->s_indexmapped[e + 1][m]);
                if (sbr->s_mapped[e][m])
                    sbr->gain[e][m] = sqrtf(orig * q / ((1.0f + cur) * (1.0f + q)));
                else
                    sbr->gain[e][m] = sqrtf(orig / ((1.0f + cur) * (1.0f + delta * q)));
                // Keeps the gain above zero, as it is a divisor below.
                sbr->gain[e][m] += FLT_MIN;
            }
            for (int m = lo; m < hi; m++) {
                sum[0] += sbr->e_origmapped[e][m];
                sum[1] += sbr->e_curr[e][m];
            }
            float gain_max = limiter_gains[sbr->bs_limiter_gains] * sqrtf(sum[0] / sum[1]);
            gain_max = std::min(100000.0f, gain_max);
            for (int m = lo; m < hi; m++) {
                // Noise is lowered by the same factor as the gain, so this must come before the
                // gain is clamped: a gain of 4 limited to 2 halves the noise.
                const float q_max = sbr->q_m[e][m] * gain_max / sbr->gain[e][m];
                sbr->q_m[e][m] = std::min(sbr->q_m[e][m], q_max);
                sbr->gain[e][m] = std::min(sbr->gain[e][m], gain_max);
            }
            sum[0] = sum[1] = FLT_EPSILON;
            for (int m = lo; m < hi; m++) {
                sum[0] += sbr->e_origmapped[e][m];
                // Sums the energy expected after limiting. Noise counts just outside transients
                // and where there is no sinusoid.
                sum[1] += sbr->e_curr[e][m] * sbr->gain[e][m] * sbr->gain[e][m] +
                          sbr->s_m[e][m] * sbr->s_m[e][m] +
                          (delta && !sbr->s_m[e][m]) * sbr->q_m[e][m] * sbr->q_m[e][m];
            }
            // Makes up for energy lost to the limiter, by a factor of at most 10^0.2 in amplitude,
            // or 4 dB.
            const float boost = std::min(1.584893192f, sqrtf(sum[0] / sum[1]));
            for (int m = lo; m < hi; m++) {
                sbr->gain[e][m] *= boost;
                sbr->q_m[e][m] *= boost;
                sbr->s_m[e][m] *= boost;
            }
        }
    }
}

void kr_sbr_assemble_hf(float Y[38][64][2], const float X_high[64][40][2], KRSBRContext *sbr,
                        KRSBRData *ch, const int e_a[2])
{
    // A set bs_smoothing_mode turns smoothing off. Otherwise g_temp and q_temp hold four rows of
    // history ahead of the current slots.
    const int h = sbr->bs_smoothing_mode ? 0 : 4;
    const int kx = sbr->kx[1], m_max = sbr->m[1];
    const size_t row = m_max * sizeof(float);
    float(*g_temp)[48] = ch->g_temp;
    float(*q_temp)[48] = ch->q_temp;

    // After a reset the old gains belong to other frequency tables, so the history is filled from
    // the first envelope.
    if (sbr->reset) {
        for (int i = 0; i < h; i++) {
            memcpy(g_temp[i + 2 * ch->t_env[0]], sbr->gain[0], row);
            memcpy(q_temp[i + 2 * ch->t_env[0]], sbr->q_m[0], row);
        }
    } else if (h) {
        // Moves the last four rows of the previous frame in front of this one. It has to run
        // before the loop below overwrites them.
        for (int i = 0; i < 4; i++) {
            memcpy(g_temp[i + 2 * ch->t_env[0]], g_temp[i + 2 * ch->t_env_num_env_old],
                   sizeof(g_temp[0]));
            memcpy(q_temp[i + 2 * ch->t_env[0]], q_temp[i + 2 * ch->t_env_num_env_old],
                   sizeof(q_temp[0]));
        }
    }
    for (int e = 0; e < ch->bs_num_env; e++)
        for (int i = 2 * ch->t_env[e]; i < 2 * ch->t_env[e + 1]; i++) {
            memcpy(g_temp[h + i], sbr->gain[e], row);
            memcpy(q_temp[h + i], sbr->q_m[e], row);
        }

    int indexnoise = ch->f_indexnoise, indexsine = ch->f_indexsine;
    for (int e = 0; e < ch->bs_num_env; e++) {
        const bool transient = e == e_a[0] || e == e_a[1];
        for (int i = 2 * ch->t_env[e]; i < 2 * ch->t_env[e + 1]; i++) {
            alignas(16) float g_filt_tab[48];
            alignas(16) float q_filt_tab[48];
            const float *g_filt, *q_filt;
            if (h && !transient) {
                for (int m = 0; m < m_max; m++) {
                    float g = 0.0f, q = 0.0f;
                    for (int j = 0; j <= h; j++) {
                        // Row i + 4 is the current slot and row i the one four slots back, because
                        // h is 4 in this branch.
                        g += g_temp[i - j + 4][m] * smoothing[j];
                        q += q_temp[i - j + 4][m] * smoothing[j];
                    }
                    g_filt_tab[m] = g;
                    q_filt_tab[m] = q;
                }
                g_filt = g_filt_tab;
                q_filt = q_filt_tab;
            } else {
                // Transients skip smoothing to keep their attack sharp. q_temp needs no h offset:
                // h is 0 unless the envelope is transient, and then the noise is not used.
                g_filt = g_temp[i + h];
                q_filt = q_temp[i];
            }
            sbr->dsp.hf_apply_gain(Y[i] + kx, X_high + kx, g_filt, m_max, i + kAdjustOffset);

            if (!transient) {
                sbr->dsp.hf_add_noise[indexsine](Y[i] + kx, sbr->s_m[e], q_filt, indexnoise, kx,
                                                 m_max);
            } else {
                // The tone turns a quarter step per slot: even indexsine values write the real
                // part and odd ones the imaginary part. On imaginary slots the sign alternates
                // between neighbouring subbands, and an odd kx shifts that pattern so it follows
                // the absolute subband number.
                const int c = indexsine & 1;
                const float a = static_cast<float>(1 - ((indexsine + (kx & 1)) & 2));
                const float b = c ? -a : a;
                const float *s = sbr->s_m[e];
                for (int m = 0; m < m_max; m++)
                    Y[i][kx + m][c] += s[m] * ((m & 1) ? b : a);
            }
            // Noise positions wrap after 512 entries and the phase after 4. Both are stored back
            // at the end so that noise and tones continue smoothly into the next frame.
            indexnoise = (indexnoise + m_max) & 0x1ff;
            indexsine = (indexsine + 1) & 3;
        }
    }
    ch->f_indexnoise = indexnoise;
    ch->f_indexsine = indexsine;
}

// Joins the low band and the adjusted high band into separate real and imaginary planes, leaving
// zeros above.
void kr_sbr_build_synthesis_input(KRSBRContext *sbr, float X[2][38][64],
                                  const float Y0[38][64][2], const float Y1[38][64][2],
                                  const float X_low[32][40][2], int ch)
{
    // Counts the slots by which the previous frame's last envelope reached into this one: an old
    // end border of 18 gives 4 slots. They use the old kx[0] and m[0], and rows from 32 upwards of
    // the previous output Y0.
    const int t = std::max(2 * sbr->data[ch].t_env_num_env_old - 32, 0);
    memset(X, 0, 2 * sizeof(*X));
    for (int l = 0; l < t; l++) {
        for (int k = 0; k < sbr->kx[0]; k++) {
            X[0][l][k] = X_low[k][l + 2][0];
            X[1][l][k] = X_low[k][l + 2][1];
        }
        for (int k = sbr->kx[0]; k < sbr->kx[0] + sbr->m[0]; k++) {
            X[0][l][k] = Y0[l + 32][k][0];
            X[1][l][k] = Y0[l + 32][k][1];
        }
    }
    // The low band runs to slot 38, the high band to 32. The offset of 2 matches kAdjustOffset,
    // keeping both bands aligned in time.
    for (int l = t; l < 38; l++)
        for (int k = 0; k < sbr->kx[1]; k++) {
            X[0][l][k] = X_low[k][l + 2][0];
            X[1][l][k] = X_low[k][l + 2][1];
        }
    for (int l = t; l < 32; l++)
        for (int k = sbr->kx[1]; k < sbr->kx[1] + sbr->m[1]; k++) {
            X[0][l][k] = Y1[l][k][0];
            X[1][l][k] = Y1[l][k][1];
        }
}
