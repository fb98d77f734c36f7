// Temporal noise shaping of the AAC encoder: the per-window decision from
// the LPC prediction gain over the upper spectrum, the all-zero filter over
// the coefficients, and the tns_data() syntax.
#include <cmath>
#include <cstring>
#include <limits>

#include "libnxcodec/aac/coder.h"
#include "libnxcodec/aac/aacenc_internal.h"
#include "libnxcodec/aac/psy.h"
#include "libnxcodec/aac/tables.h"
#include "libnxcodec/nxcodec.h"

namespace {

constexpr uint8_t kTnsMinSfb[2][16] = {
    {12, 13, 15, 16, 17, 20, 25, 26, 24, 28, 30, 31, 31, 31, 31, 31},
    {2, 2, 2, 3, 3, 4, 6, 6, 8, 10, 10, 12, 12, 12, 12, 12},
};

// Reconstruction values of the 4-bit coefficient indexes.
constexpr float kTnsCoefValues[16] = {
    0.0f,        -0.2079117f, -0.40673664f, -0.58778524f, -0.7431448f,  -0.8660254f,
    -0.95105654f, -0.9945219f, 0.99573416f,  0.9618256f,   0.8951633f,   0.7980172f,
    0.6736956f,   0.52643216f, 0.36124167f,  0.18374951f,
};

int quantize_coef(float x)
{
    int best = 0;
    float best_err = (x - kTnsCoefValues[0]) * (x - kTnsCoefValues[0]);
    for (int i = 1; i < 16; i++) {
        const float e = (x - kTnsCoefValues[i]) * (x - kTnsCoefValues[i]);
        if (e < best_err) {
            best_err = e;
            best = i;
        }
    }
    return best;
}

// Windows whose prediction gain (the LPC's estimate) is lower are left
// alone.
constexpr double kMinPredictionGain = 1.4;
// Bandwidth expansion of the predictor, coefficient k scaled by this to
// the power k: it keeps the synthesis filter's peaks, which 4-bit
// coefficients near +-1 make steep, from raising the coding noise far more
// than the filter lowers the spectrum.
constexpr double kBandwidthExpansion = 0.9;
// A quantised filter is kept when it lowers the energy of the
// coefficients it runs over by at least this share of its synthesis
// filter's noise gain. The thresholds are lowered by that gain: at fixed
// quality the block spends what that takes, so a filter may trade some
// noise for its shaping in time.
constexpr double kMinPayoff = 0.7;
// At a bit rate the block's bits do not follow the lowered thresholds,
// and the noise gain shows in the output: a filter has to win back twice
// its gain (its side information and coarse coefficients take a share).
// At 0.7, filters on voiced speech, whose pulses make most windows
// predictable, cost about 1 dB of waveform SNR and of the masked-noise
// figure.
constexpr double kMinPayoffAtRate = 2.0;
// With the fast search filters of a larger noise gain (17 dB) are not
// kept: it drops each band whose energy is below its lowered threshold,
// and behind such steep filters most of the filtered bands go, which the
// decoder's synthesis filter cannot give back.
constexpr float kMaxFastNoiseGain = 50.0f;

// Predictor coefficients from reflection coefficients (step-up recursion).
template <typename T> void step_up(const T *ref, int p, T *lpc)
{
    for (int i = 0; i < p; i++) {
        const T r = ref[i];
        lpc[i] = r;
        for (int j = 0; j < (i + 1) >> 1; j++) {
            const T a = lpc[j], c = lpc[i - 1 - j];
            lpc[j] = a + r * c;
            lpc[i - 1 - j] = c + r * a;
        }
    }
}

// Replaces ref by the reflection coefficients of its predictor with
// coefficient k scaled by g^(k + 1), taken back by the step-down
// recursion; they stay below 1 in magnitude.
void expand_bandwidth(double *ref, int p, double g)
{
    double a[KR_AAC_ENC_TNS_MAX_ORDER];
    step_up(ref, p, a);
    double gk = 1.0;
    for (int k = 0; k < p; k++) {
        gk *= g;
        a[k] *= gk;
    }
    for (int i = p - 1; i >= 0; i--) {
        const double r = a[i];
        ref[i] = r;
        double b[KR_AAC_ENC_TNS_MAX_ORDER];
        for (int j = 0; j < i; j++)
            b[j] = (a[j] - r * a[i - 1 - j]) / (1.0 - r * r);
        memcpy(a, b, sizeof(double) * size_t(i));
    }
}

// The all-zero filter over size coefficients from in to out, upward, or
// downward when dir is set.
void filter_range(const float *in, float *out, int size, const float *lpc, int p, int dir)
{
    if (dir) {
        for (int m = 0; m < size; m++) {
            float v = in[size - 1 - m];
            for (int i = 1; i <= (m < p ? m : p); i++)
                v += lpc[i - 1] * in[size - 1 - m + i];
            out[size - 1 - m] = v;
        }
    } else {
        for (int m = 0; m < size; m++) {
            float v = in[m];
            for (int i = 1; i <= (m < p ? m : p); i++)
                v += lpc[i - 1] * in[m - i];
            out[m] = v;
        }
    }
}

// Energy of the synthesis filter's impulse response over size
// coefficients: how much it raises white coding noise.
float synthesis_noise_gain(const float *lpc, int p, int size)
{
    double y[1024];
    double sum = 0.0;
    for (int n = 0; n < size; n++) {
        double v = n ? 0.0 : 1.0;
        for (int i = 1; i <= (n < p ? n : p); i++)
            v -= lpc[i - 1] * y[n - i];
        y[n] = v;
        sum += v * v;
    }
    return float(sum);
}

double energy(const float *x, int size)
{
    double e = 0.0;
    for (int i = 0; i < size; i++)
        e += double(x[i]) * x[i];
    return e;
}

// The band TNS ends at: the top band, or below it the first band at or
// above the model's bandwidth, since nothing above that is coded and a
// filter running over uncoded bands would be undone wrongly.
int filter_top_band(const KRAACEncContext *s, const KRAACEncICS &ics)
{
    const int top = kr_aac_tns_top_band(ics);
    const int cut = int(int64_t(kr_psy_bandwidth(&s->psy_ctx)) * 2048 / ics.num_windows /
                        s->psy_ctx.avctx->sample_rate);
    int g = 0;
    while (g < top && ics.swb_offset[g] < cut)
        g++;
    return g;
}

// Filters whose synthesis noise gain exceeds max_noise_gain are not kept.
void choose(KRAACEncContext *s, KRAACEncChannel *sce, float max_noise_gain)
{
    KRAACEncTNS &tns = sce->tns;
    const KRAACEncICS &ics = sce->ics;
    const int mmm = ics.num_windows > 0 ? filter_top_band(s, ics) : 0;
    const int is8 = ics.window_sequence[0] == KR_PSY_EIGHT_SHORT;
    const int sfb_start = kTnsMinSfb[is8][s->sr_index] < mmm ? kTnsMinSfb[is8][s->sr_index] : mmm;
    int sfb_end = ics.num_swb < mmm ? ics.num_swb : mmm;
    if (sfb_end < 0)
        sfb_end = 0;
    const int sfb_len = sfb_end - sfb_start;
    const int coef_len = sfb_len > 0 ? ics.swb_offset[sfb_end] - ics.swb_offset[sfb_start] : 0;
    const int order = is8 ? 7 : 12;
    // -1: by energy, else the fixed direction.
    const int fixed_dir = ics.window_sequence[0] == KR_PSY_LONG_STOP    ? 1
                          : ics.window_sequence[0] == KR_PSY_LONG_START ? 0
                                                                        : -1;
    tns.top_band = mmm;
    if (coef_len <= 0 || sfb_len <= 0 || ics.num_windows <= 0) {
        tns.present = 0;
        return;
    }
    const KRPsyChannel &pch = s->psy_ctx.ch[s->current_channel];
    const double payoff =
        s->psy_ctx.avctx->flags & NX_CODEC_FLAG_QSCALE ? kMinPayoff : kMinPayoffAtRate;
    int count = 0;
    for (int w = 0; w < ics.num_windows; w++) {
        float en[3] = {0.0f, 0.0f, 0.0f};
        const int mid = sfb_start + sfb_len / 2;
        const int q = sfb_len / 4;
        for (int g = sfb_start; g <= sfb_end && g < ics.num_swb; g++) {
            const float e = pch.psy_bands[w * 16 + g].energy;
            if (g <= mid - q)
                en[0] += e;
            else if (g <= mid + q)
                en[1] += e;
            else
                en[2] += e;
        }
        // The predictor is fitted to the bands that will be coded: bands
        // below their threshold above them would only weigh the fit
        // toward zeros.
        int fit_end = sfb_end;
        while (fit_end > sfb_start && pch.psy_bands[w * 16 + fit_end - 1].energy <=
                                          pch.psy_bands[w * 16 + fit_end - 1].threshold)
            fit_end--;
        const int fit_len = ics.swb_offset[fit_end] - ics.swb_offset[sfb_start];
        if (fit_len < 4 * order)
            continue;
        float *x = sce->spectrum + w * 128 + ics.swb_offset[sfb_start];
        double ref[KR_AAC_ENC_TNS_MAX_ORDER] = {};
        const double gain = kr_lpc_calc_ref_coefs_f(&s->lpc_ctx, x, fit_len, order, ref);
        if (!std::isfinite(gain) || gain < kMinPredictionGain)
            continue;
        expand_bandwidth(ref, order, kBandwidthExpansion);
        const int dir = fixed_dir < 0 ? en[1] > en[0] : fixed_dir;
        // The table holds the negated reflection coefficients of the
        // decoder's synthesis filter.
        float r[KR_AAC_ENC_TNS_MAX_ORDER], lpc[KR_AAC_ENC_TNS_MAX_ORDER];
        for (int k = 0; k < order; k++) {
            const int idx = quantize_coef(-float(ref[k]));
            tns.coef_index[w][0][k] = idx;
            tns.coef[w][0][k] = kTnsCoefValues[idx];
            r[k] = -kTnsCoefValues[idx];
        }
        step_up(r, order, lpc);
        // Judged as quantised, on the coefficients it will filter.
        float out[1024];
        filter_range(x, out, coef_len, lpc, order, dir);
        const double before = energy(x, coef_len), after = energy(out, coef_len);
        const float noise_gain = synthesis_noise_gain(lpc, order, coef_len);
        if (!(after > 0.0) || before < payoff * noise_gain * after ||
            noise_gain > max_noise_gain)
            continue;
        // One filter over the analysed bands: the decoder lays filters
        // from num_swb down and cuts them at the coded top band.
        tns.n_filt[w] = 1;
        tns.direction[w][0] = dir;
        tns.order[w][0] = order;
        tns.length[w][0] = ics.num_swb - sfb_start;
        tns.noise_gain[w] = noise_gain;
        count++;
    }
    tns.present = count != 0;
}

} // namespace

void kr_aac_choose_tns(KRAACEncContext *s, KRAACEncChannel *sce)
{
    choose(s, sce, std::numeric_limits<float>::infinity());
}

void kr_aac_choose_tns_fast(KRAACEncContext *s, KRAACEncChannel *sce)
{
    choose(s, sce, kMaxFastNoiseGain);
}

float kr_aac_tns_band_noise_gain(const KRAACEncChannel *sce, int w, int g)
{
    const KRAACEncTNS &tns = sce->tns;
    const KRAACEncICS &ics = sce->ics;
    float gain = 1.0f;
    if (!tns.present)
        return gain;
    for (int w2 = 0; w2 < ics.window_group_length[w]; w2++) {
        const int k = w + w2;
        if (tns.n_filt[k] && g >= ics.num_swb - tns.length[k][0] && g < tns.top_band &&
            tns.noise_gain[k] > gain)
            gain = tns.noise_gain[k];
    }
    return gain;
}

int kr_aac_tns_top_band(const KRAACEncICS &ics)
{
    return ics.tns_max_bands < ics.num_swb ? ics.tns_max_bands : ics.num_swb;
}

void kr_aac_apply_tns_filter(KRAACEncContext *s, KRAACEncChannel *sce)
{
    (void)s;
    const KRAACEncTNS &tns = sce->tns;
    const KRAACEncICS &ics = sce->ics;
    // The frame encoder codes at least this many bands when TNS is on, so
    // the decoder's filters end at the same band.
    const int mmm = tns.top_band;
    for (int w = 0; w < ics.num_windows; w++) {
        int bottom = ics.num_swb;
        for (int f = 0; f < tns.n_filt[w]; f++) {
            const int top = bottom;
            bottom = top - tns.length[w][f] > 0 ? top - tns.length[w][f] : 0;
            const int p = tns.order[w][f];
            if (!p)
                continue;
            float r[KR_AAC_ENC_TNS_MAX_ORDER], lpc[KR_AAC_ENC_TNS_MAX_ORDER];
            for (int i = 0; i < p; i++)
                r[i] = -tns.coef[w][f][i];
            step_up(r, p, lpc);
            const int start = ics.swb_offset[bottom < mmm ? bottom : mmm];
            const int end = ics.swb_offset[top < mmm ? top : mmm];
            const int size = end - start;
            if (size <= 0)
                continue;
            // The filter reads the coefficients as they are coded (clip
            // avoidance may have scaled them), not the transform's output.
            float in[1024];
            float *x = sce->spectrum + w * 128 + start;
            memcpy(in, x, size_t(size) * sizeof(float));
            filter_range(in, x, size, lpc, p, tns.direction[w][f]);
        }
    }
}

void kr_aac_tns_adjust_bands(KRAACEncContext *s, KRAACEncChannel *sce)
{
    const KRAACEncTNS &tns = sce->tns;
    const KRAACEncICS &ics = sce->ics;
    if (!tns.present)
        return;
    KRPsyChannel &pch = s->psy_ctx.ch[s->current_channel];
    // The fast search drops every band whose energy is at most its
    // threshold. A band the model codes stays coded there when the filter
    // alone brings it under its lowered threshold: dropping it loses what
    // the unfiltered band holds above its threshold.
    const bool keep_coded = s->options.aac_coder == KR_AAC_CODER_FAST;
    for (int w = 0; w < ics.num_windows; w++) {
        if (!tns.n_filt[w])
            continue;
        const int bottom = ics.num_swb - tns.length[w][0] > 0 ? ics.num_swb - tns.length[w][0] : 0;
        for (int g = bottom; g < tns.top_band; g++) {
            KRPsyBand &band = pch.psy_bands[w * 16 + g];
            // Bands above the model's bandwidth stay empty.
            if (band.energy <= 0.0f)
                continue;
            const float *x = sce->spectrum + w * 128 + ics.swb_offset[g];
            const bool coded = band.energy > band.threshold;
            band.energy = float(energy(x, ics.swb_width[g]));
            band.threshold /= tns.noise_gain[w];
            if (keep_coded && coded && band.energy <= band.threshold)
                band.energy = band.threshold * 1.001f;
        }
    }
}

void kr_aac_write_tns_data(KRAACEncContext *s, KRAACEncChannel *sce)
{
    KRAACEncTNS &tns = sce->tns;
    if (!tns.present)
        return;
    const KRAACEncICS &ics = sce->ics;
    const int is8 = ics.window_sequence[0] == KR_PSY_EIGHT_SHORT;
    KRBitWriter *pb = &s->writer;
    for (int w = 0; w < ics.num_windows; w++) {
        kr_put_bits(pb, 2 - is8, uint64_t(tns.n_filt[w]));
        if (!tns.n_filt[w])
            continue;
        kr_put_bits(pb, 1, 1); // 4-bit coefficients
        for (int f = 0; f < tns.n_filt[w]; f++) {
            const int order = tns.order[w][f];
            kr_put_bits(pb, 6 - 2 * is8, uint64_t(tns.length[w][f]));
            kr_put_bits(pb, 5 - 2 * is8, uint64_t(order));
            if (!order)
                continue;
            kr_put_bits(pb, 1, uint64_t(tns.direction[w][f]));
            int compress = 1;
            for (int k = 0; k < order; k++)
                if (tns.coef_index[w][f][k] >= 4 && tns.coef_index[w][f][k] <= 11)
                    compress = 0;
            if (compress)
                for (int k = 0; k < order; k++)
                    if (tns.coef_index[w][f][k] > 11)
                        tns.coef_index[w][f][k] -= 8;
            kr_put_bits(pb, 1, uint64_t(compress));
            for (int k = 0; k < order; k++)
                kr_put_bits(pb, 4 - compress, uint64_t(tns.coef_index[w][f][k]));
        }
    }
}
