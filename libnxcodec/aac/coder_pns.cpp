// Perceptual noise substitution: which bands may be replaced by noise,
// which are, and the scalefactors of noise and intensity bands.
#include <cmath>
#include <cstring>
#include <limits>

#include "libnxcodec/aac/coder.h"
#include "libnxcodec/aac/aacenc_internal.h"
#include "libnxcodec/aac/psy.h"
#include "libnxcodec/aac/tables.h"
#include "libnxcodec/nxcodec.h"

namespace {

// Decides which bands of a channel are sent as a noise level instead of coefficients, and converts
// such levels to scalefactors. kr_aac_mark_noise_candidates works from psychoacoustic data and
// records its verdict in pns_allowed. kr_aac_choose_noise_bands needs scalefactors and codebooks
// already chosen, because it weighs synthesised noise against the cost of the coded band. Both use
// the same limits and rule out bands that start below kNoiseLow hertz or at or beyond the cutoff.
// kr_aac_set_special_scalefactors must follow the noise and intensity decisions, since it reads
// the codebooks, noise_energy and is_gain they leave behind.
constexpr int kNoiseLow = 4000;

// Figures of one band over a window group: energy and threshold are sums, spread is the lowest of
// the windows, and the two extremes serve the transient test.
struct BandStats {
    float energy;
    float threshold;
    float spread;
    float min_energy;
    float max_energy;
};

BandStats group_band_stats(const KRPsyChannel &pch, const KRAACEncICS &ics, int w, int g)
{
    // Starting at 2 caps the spread. The first window replaces min_energy, so -1 survives only for
    // an empty group.
    BandStats st{0.0f, 0.0f, 2.0f, -1.0f, 0.0f};
    for (int w2 = 0; w2 < ics.window_group_length[w]; w2++) {
        const KRPsyBand &band = pch.psy_bands[(w + w2) * 16 + g];
        st.energy += band.energy;
        st.threshold += band.threshold;
        st.spread = fminf(st.spread, band.spread);
        st.min_energy = w2 ? fminf(st.min_energy, band.energy) : band.energy;
        st.max_energy = fmaxf(st.max_energy, band.energy);
    }
    // Noise fills a short window evenly: in the window of an attack it
    // spreads over the quiet part ahead of the attack, a burst before the
    // onset. The window before the group counts in the transient test, and
    // the first group of the first short frame (where the attack that
    // switched to short windows lies, against a long frame) takes no noise.
    if (ics.num_windows == 8 && ics.window_group_length[w] > 0) {
        if (w > 0) {
            // With 100 and 90 in the group and 10 in the window before it, the extremes become 10
            // and 100. The ratio 0.1 then fails the limit of 0.7 that applies at lambda 120.
            const float e = pch.psy_bands[(w - 1) * 16 + g].energy;
            st.min_energy = fminf(st.min_energy, e);
            st.max_energy = fmaxf(st.max_energy, e);
        } else if (ics.window_sequence[1] != KR_PSY_EIGHT_SHORT) {
            // A minimum of zero fails the transient test for any band that has energy, which is
            // how the group is refused.
            st.min_energy = 0.0f;
        }
    }
    return st;
}

// The coefficient index where the coded bandwidth ends, for one window.
int pns_cutoff(const KRAACEncContext *s, const NXCodecContext *avctx, int wlen)
{
    int frame_bit_rate;
    if (avctx->flags & NX_CODEC_FLAG_QSCALE) {
        // In quality mode the rate is rebuilt from lambda: 128000 bit/s at 48000 Hz with lambda
        // 120 gives 1365 reference bits, and from those 95976 bit/s.
        const int refbits = int(double(avctx->bit_rate) * 1024.0 / avctx->sample_rate * 0.5 *
                                (double(s->lambda) / 120.0));
        frame_bit_rate = int(float(refbits) * 1.5f * float(avctx->sample_rate) / 1024.0f);
    } else {
        frame_bit_rate = int(avctx->bit_rate / avctx->ch_layout.nb_channels);
    }
    int bandwidth;
    // A cutoff set by the caller is taken as it is; the floor of 3000 Hz applies only to one
    // derived from the rate.
    if (avctx->cutoff > 0) {
        bandwidth = avctx->cutoff;
    } else {
        bandwidth = kr_aac_cutoff_from_rate(int(frame_bit_rate * 1.15), avctx->sample_rate);
        if (bandwidth < 3000)
            bandwidth = 3000;
    }
    // Converts hertz to a coefficient index: 16000 Hz at 48000 Hz gives 682 in a long window of
    // 1024 and 85 in a short one of 128.
    return bandwidth * 2 * wlen / avctx->sample_rate;
}

// The lambda-dependent limits both decisions use.
struct NoiseLimits {
    float spread_threshold;
    float transient_ratio;
    int cutoff; // coefficient index of one window
    int wlen;
};

NoiseLimits noise_limits(const KRAACEncContext *s, const NXCodecContext *avctx,
                         const KRAACEncICS &ics)
{
    const int wlen = 1024 / ics.num_windows;
    // The spread limit runs from 0.45 to 0.75 and the transient limit up to 0.7. At lambda 60 they
    // are 0.54 and about 0.43, so a lower lambda admits noise more readily.
    return {fminf(0.75f, 0.9f * fmaxf(0.5f, s->lambda / 100.0f)),
            fminf(0.7f, s->lambda / 140.0f), pns_cutoff(s, avctx, wlen), wlen};
}

float band_freq(const KRAACEncICS &ics, const NXCodecContext *avctx, int wlen, int g)
{
    // Lower edge of the band in hertz; offset 32 in a short window at 48000 Hz is 6000 Hz. The
    // offset must belong to the same window length as wlen.
    return float(ics.swb_offset[g]) * float(avctx->sample_rate) * 0.5f / float(wlen);
}

} // namespace

void kr_aac_mark_noise_candidates(KRAACEncContext *s, NXCodecContext *avctx,
                                  KRAACEncChannel *sce)
{
    const KRAACEncICS &ics = sce->ics;
    const KRPsyChannel &pch = s->psy_ctx.ch[s->current_channel];
    const NoiseLimits lim = noise_limits(s, avctx, ics);
    memcpy(sce->band_codebook_alt, sce->band_codebook, sizeof(sce->band_codebook));
    kr_aac_for_each_group_band(ics, [&](int w, int g, int b, int) {
        const float freq = band_freq(ics, avctx, lim.wlen, g);
        if (freq < kNoiseLow || ics.swb_offset[g] >= lim.cutoff) {
            sce->pns_allowed[b] = 0;
            return;
        }
        // Stays at 1 up to about 4545 Hz and reaches 2.2 at 10000 Hz. There the energy floor below
        // falls to about 0.83 of the threshold.
        const float freq_boost = fmaxf(0.88f * freq / kNoiseLow, 1.0f);
        const BandStats st = group_band_stats(pch, ics, w, g);
        sce->noise_energy[b] = st.energy;
        sce->pns_allowed[b] = !(st.energy < st.threshold * sqrtf(1.5f / freq_boost) ||
                                st.spread < lim.spread_threshold ||
                                st.min_energy < lim.transient_ratio * st.max_energy);
    });
}

void kr_aac_choose_noise_bands(KRAACEncContext *s, NXCodecContext *avctx, KRAACEncChannel *sce)
{
    const KRAACEncICS &ics = sce->ics;
    const KRPsyChannel &pch = s->psy_ctx.ch[s->current_channel];
    const NoiseLimits lim = noise_limits(s, avctx, ics);
    const float lambda = s->lambda;
    // At lambda 120 a coded band may exceed its threshold by a factor of about 1.62 times
    // freq_boost before it counts as too loud for noise.
    const float thr_mult = 1.948f * (100.0f / lambda);
    const float dist_bias = fminf(fmaxf(480.0f / lambda, 0.25f), 4.0f);
    const float inf = std::numeric_limits<float>::infinity();
    // The three work areas lie in scaled_scratch, so whatever an earlier step left there is
    // overwritten. The first area has room for a band of 128 coefficients.
    float *noise = s->scaled_scratch, *noise34 = noise + 128, *orig34 = noise + 384;

    memcpy(sce->band_codebook_alt, sce->band_codebook, sizeof(sce->band_codebook));
    uint8_t next[128];
    kr_aac_build_next_band_map(sce, next);
    // -1000 lies outside the clipped noise range and marks that no noise band was chosen yet.
    // prev_sf follows the bands that stay normally coded.
    int prev_noise = -1000, prev_sf = -1;
    kr_aac_for_each_group_band(ics, [&](int w, int g, int b, int) {
        const float freq = band_freq(ics, avctx, lim.wlen, g);
        if (freq < kNoiseLow || ics.swb_offset[g] >= lim.cutoff) {
            if (!sce->zero_band[b])
                prev_sf = sce->scalefactor[b];
            return;
        }
        const float freq_boost = fmaxf(0.88f * freq / kNoiseLow, 1.0f);
        const BandStats st = group_band_stats(pch, ics, w, g);
        const float dist_thresh = fmaxf(0.5f, 10000.0f / freq) * dist_bias;
        const bool zero = sce->zero_band[b];
        // A coded band that turns into noise leaves the chain of scalefactor differences, so its
        // neighbours must still be codable without it. Zero bands are not in that chain and skip
        // this test and the loudness test.
        if ((!zero && !kr_aac_sf_gap_allows_removal(sce, next, prev_sf, b)) ||
            ((zero || !sce->band_codebook_alt[b]) &&
             st.energy < st.threshold * sqrtf(1.0f / freq_boost)) ||
            st.spread < lim.spread_threshold ||
            (!zero && sce->band_codebook_alt[b] &&
             st.energy > st.threshold * thr_mult * freq_boost) ||
            st.min_energy < lim.transient_ratio * st.max_energy) {
            sce->noise_energy[b] = st.energy;
            if (!zero)
                prev_sf = sce->scalefactor[b];
            return;
        }
        // A band that is less noise-like gets weaker noise: a spread of 0.8 keeps 0.64 of the
        // energy.
        const float target = st.energy * fminf(1.0f, st.spread * st.spread);
        int noise_sf = int(roundf(2.0f * log2f(target)));
        noise_sf = noise_sf < -100 ? -100 : noise_sf > 155 ? 155 : noise_sf;
        const float noise_amp = -kr_aac_sf_gain_tab[noise_sf + 200];
        if (prev_noise != -1000) {
            const int d = noise_sf - prev_noise + 60;
            // Noise levels are coded as differences of at most 60 either way. After a level of 20,
            // a level of 85 gives 125 here and the band keeps its coding.
            if (d < 0 || d > 120) {
                if (!zero)
                    prev_sf = sce->scalefactor[b];
                return;
            }
        }
        float dist1 = 0.0f, dist2 = 0.0f, pns_energy = 0.0f;
        for (int w2 = 0; w2 < ics.window_group_length[w]; w2++) {
            const KRPsyBand &band = pch.psy_bands[(w + w2) * 16 + g];
            const int start = (w + w2) * 128 + ics.swb_offset[g];
            const int width = ics.swb_width[g];
            for (int i = 0; i < width; i++) {
                // The unsigned arithmetic makes the wraparound well defined. The seed lives in the
                // context, so a refused band also advances it and changes the noise tried for
                // later bands.
                s->noise_seed = int32_t(uint32_t(s->noise_seed) * 1664525u + 1013904223u);
                noise[i] = float(s->noise_seed);
            }
            const float e = s->float_dsp->scalarproduct_float(noise, noise, width);
            // Normalises the random values so that their energy in this window is noise_amp
            // squared, whatever the generator produced.
            s->float_dsp->vector_fmul_scalar(noise, noise, noise_amp / sqrtf(e), width);
            pns_energy += s->float_dsp->scalarproduct_float(noise, noise, width);
            s->enc_dsp.abs_pow34(orig34, sce->spectrum + start, width);
            s->enc_dsp.abs_pow34(noise34, noise, width);
            const int bw = (w + w2) * 16 + g;
            dist1 += kr_aac_quantize_band_cost(s, sce->spectrum + start, orig34, width,
                                               sce->scalefactor[bw],
                                               sce->band_codebook_alt[bw],
                                               lambda / band.threshold, inf, nullptr,
                                               nullptr);
            dist2 += band.energy / (band.spread * band.spread) * lambda * dist_thresh /
                     band.threshold;
        }
        // A noise band directly above another one is charged less than one that starts a new run.
        dist2 += (g && sce->band_codebook[b - 1] == KR_AAC_ENC_NOISE_BT) ? 5.0f : 9.0f;
        const float ratio = target / pns_energy;
        // Corrects the stored energy for the rounding of the level: a target of 100 against 125
        // generated gives ratio 0.8 and stores 80. That ratio also lies outside the accepted
        // range, so a coded band would stay coded.
        sce->noise_energy[b] = ratio * target;
        // A band without coded coefficients has nothing to lose and takes noise whatever the ratio
        // or cost says.
        if (zero || !sce->band_codebook_alt[b] ||
            (ratio > 0.85f && ratio < 1.25f && dist2 < dist1)) {
            sce->band_codebook[b] = KR_AAC_ENC_NOISE_BT;
            // The flag must be cleared, or kr_aac_set_special_scalefactors would skip the band and
            // give it no noise level.
            sce->zero_band[b] = 0;
            prev_noise = noise_sf;
        } else {
            prev_sf = sce->scalefactor[b];
        }
    });
}

void kr_aac_set_special_scalefactors(KRAACEncContext *s, KRAACEncChannel *sce)
{
    (void)s;
    const KRAACEncICS &ics = sce->ics;
    int first_noise = -255, count = 0;
    kr_aac_for_each_group_band(ics, [&](int, int, int b, int) {
        if (sce->zero_band[b])
            return;
        const int cb = sce->band_codebook[b];
        if (cb == KR_AAC_ENC_INTENSITY_BT || cb == KR_AAC_ENC_INTENSITY_BT2) {
            // Two steps per doubling of the gain, so a gain of 0.5 becomes -2.
            const int v = int(roundf(2.0f * log2f(sce->is_gain[b])));
            sce->scalefactor[b] = v < -155 ? -155 : v > 100 ? 100 : v;
            count++;
        } else if (cb == KR_AAC_ENC_NOISE_BT) {
            // An energy of 1000 gives 19.93, which rounds up to 20 and is stored as 23.
            const int v = int(ceilf(2.0f * log2f(sce->noise_energy[b]))) + 3;
            sce->scalefactor[b] = v < -100 ? -100 : v > 155 ? 155 : v;
            if (first_noise == -255)
                first_noise = sce->scalefactor[b];
            count++;
        }
    });
    if (!count)
        return;
    // Intensity differences start from 0 and noise differences from the first noise level, so that
    // first level passes the limit below unchanged.
    int prev_is = 0, prev_noise = first_noise;
    kr_aac_for_each_group_band(ics, [&](int, int, int b, int) {
        if (sce->zero_band[b])
            return;
        const int cb = sce->band_codebook[b];
        int *prev = nullptr;
        if (cb == KR_AAC_ENC_INTENSITY_BT || cb == KR_AAC_ENC_INTENSITY_BT2)
            prev = &prev_is;
        else if (cb == KR_AAC_ENC_NOISE_BT)
            prev = &prev_noise;
        else
            return;
        // The limited value becomes the next reference, because differences are taken between the
        // values actually stored. Intensity values of -70 and -130 become -60 and then -120. The
        // two kinds keep separate references and do not limit each other.
        int v = sce->scalefactor[b];
        v = v < *prev - 60 ? *prev - 60 : v > *prev + 60 ? *prev + 60 : v;
        sce->scalefactor[b] = v;
        *prev = v;
    });
}
