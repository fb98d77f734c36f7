// Parametric stereo synthesis of one frame: hybrid analysis, decorrelation
// (delays, fractional delays and all-pass links, ducked at transients),
// stereo mixing with interpolated 2x2 matrices, and hybrid synthesis.
#include <cstring>

#include "libnxcodec/aac/ps.h"

namespace {

// Band configuration by is34.
struct BandConfig {
    // Rows in use: 64 QMF bands, with the lowest five or three replaced by 32 or 10 sub-band rows.
    int hybrid_bands;
    // Bands that carry level and correlation parameters, and also the bands of the transient
    // detector.
    int par_bands;
    // The lowest parameter bands, the ones that can carry phase parameters.
    int ipdopd_bands;
    // Rows below this one are decorrelated by the all-pass links, the rest by a plain delay.
    int ap_bands;
    // From this row on the delay is 1 slot; rows from ap_bands up to here use 14 slots.
    int short_delay_band;
    // Row after which the all-pass feedback starts to fade.
    int decay_cutoff;
};
const BandConfig band_config[2] = {{71, 20, 11, 30, 42, 10}, {91, 34, 17, 50, 62, 32}};

// Hybrid band to parameter band.
const int8_t k_to_i_20[71] = {
    1,  0,  0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 14, 15, 15, 15, 16, 16, 16,
    16, 17, 17, 17, 17, 17, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 19, 19, 19, 19, 19, 19,
    19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19,
};
// Rows 9 to 11 hold negative frequencies and share the parameters of their mirror rows 2, 1 and 0.
// The 20-band table does the same with rows 0 and 1, which mirror rows 3 and 2.
const int8_t k_to_i_34[91] = {
    0,  1,  2,  3,  4,  5,  6,  6,  7,  2,  1,  0,  10, 10, 4,  5,  6,  7,  8,  9,  10, 11, 12,
    9,  14, 11, 12, 13, 14, 15, 16, 13, 16, 17, 18, 19, 20, 21, 22, 22, 23, 23, 24, 24, 25, 25,
    26, 26, 27, 27, 27, 28, 28, 28, 29, 29, 29, 30, 30, 30, 31, 31, 31, 31, 32, 32, 32, 32, 33,
    33, 33, 33, 33, 33, 33, 33, 33, 33, 33, 33, 33, 33, 33, 33, 33, 33, 33, 33, 33, 33, 33,
};

// One output entry of a band map: the mean of n source entries, summed in
// the order listed (a source may repeat for a weight of 2); n = 0 gives 0.
struct MapTerm {
    uint8_t n;
    uint8_t src[4];
};

// A map between band configurations; its partial form (IPD/OPD bands)
// takes the first `partial` terms, and a further zero when zero_tail is 1.
struct BandMap {
    const MapTerm *terms;
    int count;
    // Together with zero_tail this gives the ipdopd_bands of the target layout: 10 + 1 or 11 for
    // 20 bands, 16 + 1 or 17 for 34.
    int partial;
    int zero_tail;
};

#define ONE(a) {1, {a}}
#define TWO(a, b) {2, {a, b}}
#define THREE(a, b, c) {3, {a, b, c}}

const MapTerm terms_10_to_20[20] = {
    ONE(0), ONE(0), ONE(1), ONE(1), ONE(2), ONE(2), ONE(3), ONE(3), ONE(4), ONE(4),
    ONE(5), ONE(5), ONE(6), ONE(6), ONE(7), ONE(7), ONE(8), ONE(8), ONE(9), ONE(9),
};
// The first eleven terms read no source above 16, so the partial form stays inside a 17-band phase
// row. Reordering terms would break that.
const MapTerm terms_34_to_20[20] = {
    THREE(0, 0, 1), THREE(1, 2, 2), THREE(3, 3, 4), THREE(4, 5, 5), TWO(6, 7),
    TWO(8, 9),      ONE(10),        ONE(11),        TWO(12, 13),    TWO(14, 15),
    ONE(16),        ONE(17),        ONE(18),        ONE(19),        TWO(20, 21),
    TWO(22, 23),    TWO(24, 25),    TWO(26, 27),    {4, {28, 29, 30, 31}}, TWO(32, 33),
};
const MapTerm terms_10_to_34[34] = {
    ONE(0), ONE(0), ONE(0), ONE(1), ONE(1), ONE(1), ONE(2), ONE(2), ONE(2), ONE(2), ONE(3), ONE(3),
    ONE(4), ONE(4), ONE(4), ONE(4), ONE(5), ONE(5), ONE(6), ONE(6), ONE(7), ONE(7), ONE(7), ONE(7),
    ONE(8), ONE(8), ONE(8), ONE(8), ONE(9), ONE(9), ONE(9), ONE(9), ONE(9), ONE(9),
};
// The first seventeen terms read sources 0 to 10, exactly the 11 phase bands of the 20-band
// layout.
const MapTerm terms_20_to_34[34] = {
    ONE(0),  TWO(0, 1), ONE(1),  ONE(2),  TWO(2, 3), ONE(3),  ONE(4),  ONE(4),  ONE(5),
    ONE(5),  ONE(6),    ONE(7),  ONE(8),  ONE(8),    ONE(9),  ONE(9),  ONE(10), ONE(11),
    ONE(12), ONE(13),   ONE(14), ONE(14), ONE(15),   ONE(15), ONE(16), ONE(16), ONE(17),
    ONE(17), ONE(18),   ONE(18), ONE(18), ONE(18),   ONE(19), ONE(19),
};

#undef ONE
#undef TWO
#undef THREE

const BandMap map_10_to_20 = {terms_10_to_20, 20, 10, 1};
const BandMap map_34_to_20 = {terms_34_to_20, 20, 11, 0};
const BandMap map_10_to_34 = {terms_10_to_34, 34, 16, 1};
const BandMap map_20_to_34 = {terms_20_to_34, 34, 17, 0};

template <typename T>
T mean_of(const MapTerm &t, const T *in)
{
    // Index rows are averaged in int and the quotient is cut towards zero: sources -2, -2 and -1
    // give -5 / 3 = -1. A mean cannot leave the range of its inputs, so mapped indices remain
    // valid table indices.
    if constexpr (sizeof(T) == 1) {
        int sum = 0;
        for (int i = 0; i < t.n; i++)
            sum += in[t.src[i]];
        return static_cast<T>(t.n ? sum / t.n : 0);
    } else {
        if (!t.n)
            return 0;
        T sum = in[t.src[0]];
        for (int i = 1; i < t.n; i++)
            sum += in[t.src[i]];
        static const float scale[5] = {0.0f, 1.0f, 0.5f, 0.33333334f, 0.25f};
        return t.n == 1 ? sum : sum * scale[t.n];
    }
}

// Maps one row (in place allowed).
template <typename T>
void map_row(const BandMap &m, T *out, const T *in, bool partial)
{
    // The result is built aside because out may be the same row as in. Going from 20 to 34 bands
    // in place, entry 1 would become the mean of entries 0 and 1 before entry 2 had read the old
    // entry 1.
    T tmp[KR_PS_MAX_NR_IIDICC];
    const int n = partial ? m.partial : m.count;
    for (int j = 0; j < n; j++)
        tmp[j] = mean_of(m.terms[j], in);
    int total = n;
    if (partial && m.zero_tail)
        tmp[total++] = 0;
    // Entries past total keep their old contents, so readers must stop at the band count of the
    // target layout.
    memcpy(out, tmp, total * sizeof(T));
}

using ParRows = int8_t (*)[KR_PS_MAX_NR_IIDICC];

// Points rows at src when no map applies, else maps env_count rows of src
// into work and points rows there.
void map_rows(ParRows &rows, ParRows work, ParRows src, const BandMap *m, bool partial,
              int env_count)
{
    // Without a map the caller gets the context's own rows, not a copy, so writing through rows
    // would change the stored parameters.
    if (!m) {
        rows = src;
        return;
    }
    for (int e = 0; e < env_count; e++)
        map_row(*m, work[e], src[e], partial);
    rows = work;
}

// Picks a map by the number of bands sent, accepting both full counts (10, 20, 34) and phase
// counts (5, 11, 17). A null result means the rows are used as they are, for example 20 or 11
// bands when is34 is 0.
const BandMap *map_to(int is34, int count)
{
    if (is34)
        return count == 10 || count == 5 ? &map_10_to_34 : count == 20 || count == 11 ? &map_20_to_34 : nullptr;
    return count == 10 || count == 5 ? &map_10_to_20 : count == 34 || count == 17 ? &map_34_to_20 : nullptr;
}

// Lets loops run over the four matrix entries by number, 0 to 3 for h11, h12, h21 and h22. The
// result is indexed by part (0 real, 1 imaginary), then envelope row, then parameter band.
float(*coef_rows(KRPSContext *ps, int i))[KR_PS_MAX_NUM_ENV + 1][KR_PS_MAX_NR_IIDICC]
{
    float(*const arrays[4])[KR_PS_MAX_NUM_ENV + 1][KR_PS_MAX_NR_IIDICC] = {ps->h11, ps->h12,
                                                                           ps->h21, ps->h22};
    return arrays[i];
}

} // namespace

void kr_ps_map_val_34_to_20(float par[KR_PS_MAX_NR_IIDICC])
{
    map_row(map_34_to_20, par, par, false);
}

void kr_ps_map_idx_to_20(int8_t (*&dst)[KR_PS_MAX_NR_IIDICC], int8_t (*src)[KR_PS_MAX_NR_IIDICC],
                         int count, int env_count)
{
    // dst is passed twice on purpose: the working array is taken by value before the reference is
    // redirected.
    map_rows(dst, dst, src, map_to(0, count), false, env_count);
}

void kr_ps_map_idx_to_20_partial(int8_t (*&dst)[KR_PS_MAX_NR_IIDICC],
                                 int8_t (*src)[KR_PS_MAX_NR_IIDICC], int count, int env_count)
{
    map_rows(dst, dst, src, map_to(0, count), true, env_count);
}

// Derives the second mixing input from the mono rows: each row is delayed or all-pass filtered,
// then scaled by a gain per slot that falls after a transient, so that the tail of an attack is
// not smeared.
void kr_ps_decorrelate(KRPSContext *ps, float (*out)[32][2], const float (*in)[32][2], int is34)
{
    const BandConfig &cfg = band_config[is34];
    const int8_t *k_to_i = is34 ? k_to_i_34 : k_to_i_20;
    alignas(16) float power[KR_PS_MAX_NR_IIDICC][32];
    alignas(16) float gain[KR_PS_MAX_NR_IIDICC][32];
    const KRPSDSPFuncs *dsp = &ps->dsp;

    // Rows and parameter bands stand for other frequencies after a layout change, so the old
    // detector state and delay contents cannot be carried over.
    if (is34 != ps->is34_prev) {
        memset(ps->peak_energy, 0, sizeof(ps->peak_energy));
        memset(ps->smoothed_power, 0, sizeof(ps->smoothed_power));
        memset(ps->smoothed_peak_diff, 0, sizeof(ps->smoothed_peak_diff));
        memset(ps->delay_line, 0, sizeof(ps->delay_line));
        memset(ps->allpass_delay, 0, sizeof(ps->allpass_delay));
    }
    // Several rows add into one parameter band, so the sums must start from zero in each frame.
    memset(power, 0, sizeof(power));
    for (int k = 0; k < cfg.hybrid_bands; k++)
        dsp->accumulate_power(power[k_to_i[k]], in[k], 32);

    const float peak_decay = 0.7659283f;
    for (int i = 0; i < cfg.par_bands; i++)
        for (int n = 0; n < 32; n++) {
            const float p = power[i][n];
            const float decayed = ps->peak_energy[i] * peak_decay;
            // The peak follows a rise at once and decays slot by slot, so it never falls below p
            // and the smoothed difference stays non-negative.
            ps->peak_energy[i] = decayed > p ? decayed : p;
            ps->smoothed_power[i] += (p - ps->smoothed_power[i]) * 0.25f;
            ps->smoothed_peak_diff[i] +=
                (ps->peak_energy[i] - p - ps->smoothed_peak_diff[i]) * 0.25f;
            const float limit = 1.5f * ps->smoothed_peak_diff[i];
            // The division is reached only when limit is above the smoothed power, so limit is
            // positive and the gain at most 1. From zero state, power 16 in one slot and 0 in the
            // next gives gain 1 first; then the smoothed power is 3 and limit is 1.5 * 3.064 =
            // 4.596, so the gain drops to about 0.65.
            gain[i][n] = limit > ps->smoothed_power[i] ? ps->smoothed_power[i] / limit : 1.0f;
        }

    for (int k = 0; k < cfg.hybrid_bands; k++) {
        float(*line)[2] = ps->delay_line[k];
        // The last 14 slots of the previous frame move to the front before the new 32 overwrite
        // them; slot n of this frame then sits at line[14 + n].
        memcpy(line[0], line[32], KR_PS_MAX_DELAY * sizeof(line[0]));
        memcpy(line[KR_PS_MAX_DELAY], in[k][0], 32 * sizeof(line[0]));
        const int b = k_to_i[k];
        if (k < cfg.ap_bands) {
            // Each link buffer is arranged alike, with 5 history slots before the 32 of the frame,
            // and is shifted before the filter runs.
            for (int m = 0; m < KR_PS_AP_LINKS; m++)
                memcpy(ps->allpass_delay[k][m][0], ps->allpass_delay[k][m][32],
                       KR_PS_MAX_AP_DELAY * sizeof(ps->allpass_delay[0][0][0]));
            // The slope falls by 0.05 per row above the cutoff and is held at 1 below it: with 20
            // bands, row 10 has 1.0 and row 20 has 0.5.
            float decay_slope = 1.0f - 0.05f * static_cast<float>(k - cfg.decay_cutoff);
            if (decay_slope <= 0.0f)
                decay_slope = 0.0f;
            else if (decay_slope > 1.0f)
                decay_slope = 1.0f;
            // Starting at line + 12 feeds the links with the signal 2 slots late, since the
            // current slot is at 14.
            dsp->allpass_decorrelate(out[k], line + 12, ps->allpass_delay[k],
                                     kr_ps_tables.phi_fract[is34][k],
                                     kr_ps_tables.q_fract_allpass[is34][k], gain[b], decay_slope,
                                     32);
        } else if (k < cfg.short_delay_band) {
            // Reading from the start of the line gives the full delay of 14 slots.
            dsp->scale_by_gain(out[k], line, gain[b], 32);
        } else {
            // line + 13 is one entry before the current slot, a delay of 1 slot.
            dsp->scale_by_gain(out[k], line + 13, gain[b], 32);
        }
    }
}

// Mixes in place: l holds the mono rows and r the decorrelated rows on entry, the left and right
// rows on return. In each coefficient array row 0 is the matrix reached at the end of the previous
// frame and row e + 1 the target of envelope e.
void kr_ps_stereo_mix(KRPSContext *ps, float (*l)[32][2], float (*r)[32][2], int is34)
{
    const BandConfig &cfg = band_config[is34];
    const int8_t *k_to_i = is34 ? k_to_i_34 : k_to_i_20;
    const float(*table)[8][4] = ps->icc_mode > 2 ? kr_ps_tables.hB : kr_ps_tables.hA;
    int8_t iid_work[KR_PS_MAX_NUM_ENV][KR_PS_MAX_NR_IIDICC];
    int8_t icc_work[KR_PS_MAX_NUM_ENV][KR_PS_MAX_NR_IIDICC];
    int8_t ipd_work[KR_PS_MAX_NUM_ENV][KR_PS_MAX_NR_IIDICC];
    int8_t opd_work[KR_PS_MAX_NUM_ENV][KR_PS_MAX_NR_IIDICC];
    const int env_count = ps->env_count;

    // The previous frame's last target becomes this frame's starting point, which avoids a jump at
    // the frame border. This must come before the new targets overwrite the rows; with no previous
    // envelopes row 0 stays as it is.
    if (ps->env_count_prev)
        for (int a = 0; a < 4; a++)
            for (int p = 0; p < 2; p++)
                memcpy(coef_rows(ps, a)[p][0], coef_rows(ps, a)[p][ps->env_count_prev],
                       sizeof(coef_rows(ps, a)[p][0]));

    ParRows iid = iid_work, icc = icc_work, ipd = ipd_work, opd = opd_work;
    if (is34) {
        map_rows(iid, iid_work, ps->iid_par, map_to(1, ps->iid_par_count), false, env_count);
        map_rows(icc, icc_work, ps->icc_par, map_to(1, ps->icc_par_count), false, env_count);
    } else {
        kr_ps_map_idx_to_20(iid, ps->iid_par, ps->iid_par_count, env_count);
        kr_ps_map_idx_to_20(icc, ps->icc_par, ps->icc_par_count, env_count);
    }
    // The phase rows are not read in this case, so no mapping is needed.
    if (!ps->enable_ipdopd) {
        ipd = ps->ipd_par;
        opd = ps->opd_par;
    } else if (is34) {
        const BandMap *m = map_to(1, ps->ipdopd_par_count);
        map_rows(ipd, ipd_work, ps->ipd_par, m, true, env_count);
        map_rows(opd, opd_work, ps->opd_par, m, true, env_count);
    } else {
        kr_ps_map_idx_to_20_partial(ipd, ps->ipd_par, ps->ipdopd_par_count, env_count);
        kr_ps_map_idx_to_20_partial(opd, ps->opd_par, ps->ipdopd_par_count, env_count);
    }
    // Row 0 is still in the old layout and is converted so that the first ramp starts from
    // matching bands. This has to follow the copy into row 0 above; the other rows are rewritten
    // below.
    if (is34 != ps->is34_prev) {
        for (int a = 0; a < 4; a++)
            for (int p = 0; p < 2; p++) {
                float *row = coef_rows(ps, a)[p][0];
                if (is34)
                    map_row(map_20_to_34, row, row, false);
                else
                    kr_ps_map_val_34_to_20(row);
            }
        // Phase history cannot be averaged across bands because it packs two indices in one value,
        // so it restarts from index 0.
        memset(ps->opd_history, 0, KR_PS_MAX_NR_IPDOPD);
        memset(ps->ipd_history, 0, KR_PS_MAX_NR_IPDOPD);
    }

    for (int e = 0; e < env_count; e++)
        for (int b = 0; b < cfg.par_bands; b++) {
            // Level indices are signed. Coarse ones, -7 to 7, land on entries 0 to 14, and fine
            // ones, -15 to 15, on 15 to 45; level 0 selects entry 7 or 30, both 0 dB. iid_fine
            // must therefore be 0 or 1.
            const float *h = table[iid[e][b] + 7 + 23 * ps->iid_fine][icc[e][b]];
            float h11 = h[0], h12 = h[1], h21 = h[2], h22 = h[3];
            if (ps->enable_ipdopd && b < cfg.ipdopd_bands) {
                // The history holds the last two phase indices as 8 * older + newer, and the new
                // one is appended as the lowest digit. Indices 3, 5, 1 give 3 * 64 + 5 * 8 + 1 =
                // 233, and masking with 63 leaves 41, that is 5 and 1, for the next envelope.
                const int o = ps->opd_history[b] * 8 + opd[e][b];
                const int p = ps->ipd_history[b] * 8 + ipd[e][b];
                const float ore = kr_ps_tables.pd_re[o], oim = kr_ps_tables.pd_im[o];
                const float ire = kr_ps_tables.pd_re[p], iim = kr_ps_tables.pd_im[p];
                ps->opd_history[b] = static_cast<int8_t>(o & 63);
                ps->ipd_history[b] = static_cast<int8_t>(p & 63);
                // Product of the overall phasor and the conjugate of the difference phasor, so h12
                // and h22 turn by the overall phase minus the difference, while h11 and h21 turn
                // by the overall phase alone.
                const float are = ore * ire + oim * iim;
                const float aim = oim * ire - ore * iim;
                // The imaginary parts are stored first because they need the unrotated values,
                // which the lines below scale to the real parts.
                ps->h11[1][e + 1][b] = h11 * oim;
                ps->h12[1][e + 1][b] = h12 * aim;
                ps->h21[1][e + 1][b] = h21 * oim;
                ps->h22[1][e + 1][b] = h22 * aim;
                h11 *= ore;
                h12 *= are;
                h21 *= ore;
                h22 *= are;
            }
            ps->h11[0][e + 1][b] = h11;
            ps->h12[0][e + 1][b] = h12;
            ps->h21[0][e + 1][b] = h21;
            ps->h22[0][e + 1][b] = h22;
        }

    // Ramps each matrix linearly from row e to row e + 1 over the slots of the envelope.
    for (int e = 0; e < env_count; e++) {
        const int start = ps->border_position[e];
        const int stop = ps->border_position[e + 1];
        // Borders -1 and 15 give 16 slots and a step of 1/16 of the difference. The value 1 for an
        // empty envelope merely avoids a division by zero.
        const float width = stop == start ? 1.0f : 1.0f / static_cast<float>(stop - start);
        for (int k = 0; k < cfg.hybrid_bands; k++) {
            const int b = k_to_i[k];
            float h[2][4], h_step[2][4];
            for (int a = 0; a < 4; a++) {
                h[0][a] = coef_rows(ps, a)[0][e][b];
                h_step[0][a] = (coef_rows(ps, a)[0][e + 1][b] - h[0][a]) * width;
            }
            if (ps->enable_ipdopd) {
                // The rows of negative frequencies: 9..11 (QMF band 0)
                // with 34 bands, 0 and 1 with 20.
                const bool negate = is34 ? (k >= 9 && k <= 11) : k <= 1;
                // Negative-frequency bands take the conjugate phase over
                // the whole ramp.
                const float sign = negate ? -1.0f : 1.0f;
                for (int a = 0; a < 4; a++) {
                    h[1][a] = sign * coef_rows(ps, a)[1][e][b];
                    h_step[1][a] = (sign * coef_rows(ps, a)[1][e + 1][b] - h[1][a]) * width;
                }
            }
            // An empty envelope mixes nothing, but its target row still serves as the start of the
            // next envelope.
            if (stop == start)
                continue;
            // Envelope 0 starts at border -1: its first slot is 0.
            const int first = start + 1;
            if (ps->enable_ipdopd)
                ps->dsp.mix_complex(l[k] + first, r[k] + first, h, h_step, stop - start);
            else
                ps->dsp.mix_real(l[k] + first, r[k] + first, h, h_step, stop - start);
        }
    }
}

// Runs one frame: L holds the mono QMF matrix on entry and the left channel on return, and R
// receives the right channel. The DSP functions and the tables must be set up beforehand. The
// result is always 0.
int kr_ps_apply(KRPSContext *ps, float L[2][38][64], float R[2][38][64], int top)
{
    const int is34 = ps->is34;
    const BandConfig &cfg = band_config[is34];
    // Converts QMF band top to its hybrid row: with 20 bands, top = 32 gives 32 + 71 - 64 = 39,
    // the same offset of 7 as in the filter bank.
    int t = top + cfg.hybrid_bands - 64;
    if (t < 0)
        t = 0;
    // Clears the history of the rows from t upward, so that old signal there cannot come back
    // through the delays. The test guards against a start row past the last one in use.
    if (t < cfg.hybrid_bands)
        memset(ps->delay_line[t], 0, (cfg.hybrid_bands - t) * sizeof(ps->delay_line[0]));
    if (t < cfg.ap_bands)
        memset(ps->allpass_delay[t], 0, (cfg.ap_bands - t) * sizeof(ps->allpass_delay[0]));

    kr_ps_hybrid_analysis(ps, L, is34);
    // Order matters: decorrelation needs the mono rows in hybrid_left before the mix overwrites
    // them in place.
    kr_ps_decorrelate(ps, ps->hybrid_right, ps->hybrid_left, is34);
    kr_ps_stereo_mix(ps, ps->hybrid_left, ps->hybrid_right, is34);
    // L can be overwritten now, as its samples were copied to the hybrid buffers by the analysis.
    kr_ps_hybrid_synthesis(&ps->dsp, L, ps->hybrid_left, is34);
    kr_ps_hybrid_synthesis(&ps->dsp, R, ps->hybrid_right, is34);
    return 0;
}
