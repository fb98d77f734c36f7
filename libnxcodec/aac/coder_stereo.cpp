// Mid/side and intensity stereo decisions of a channel pair with a common
// window, band by band, by rate-distortion cost.
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include "libnxcodec/aac/coder.h"
#include "libnxcodec/aac/aacenc_internal.h"
#include "libnxcodec/aac/tables.h"
#include "libnxcodec/nxcodec.h"

namespace {

// Chooses, per band of a channel pair, whether the second channel is replaced by a scaled copy of
// the first or the pair is coded as mid and side. The two passes share is_used and ms_used:
// mid/side skips bands marked as intensity and keeps their ms_used, so intensity has to run before
// it. is_used is only ever set here, so it must be cleared beforehand. Both passes start from the
// scalefactors and codebooks of separate coding and use scaled_scratch for trial signals. They
// leave the spectra untouched and record decisions only.
constexpr float kInf = std::numeric_limits<float>::infinity();

// Result of one intensity trial. A negative error means intensity was cheaper than separate
// coding, and ener01 is handed back so that the caller derives the gain from the energy the trial
// used.
struct KRAACISTrial {
    int pass;
    int phase;
    float error;
    float dist1;
    float dist2;
    float ener01;
};

// Extends a running maximum, so the peak of a whole window group can be gathered by passing the
// last result back in. With n of 0 it returns peak unchanged.
float peak_of(const float *v, int n, float peak)
{
    for (int i = 0; i < n; i++)
        peak = fmaxf(peak, v[i]);
    return peak;
}

// The rate-distortion trial of one band coded as intensity of the given
// phase against its separate coding.
KRAACISTrial kr_aac_intensity_cost(KRAACEncContext *s, KRAACEncElement *cpe, int start, int w,
                                   int g, float ener0, float ener1, float ener01, int phase)
{
    KRAACISTrial is{};
    // Both energies are used as divisors below. The zeroed result has pass at 0, so the caller
    // keeps separate coding.
    if (ener01 <= 0.0f || ener0 <= 0.0f)
        return is;
    KRAACEncChannel &sce0 = cpe->channel[0];
    KRAACEncChannel &sce1 = cpe->channel[1];
    const KRAACEncICS &ics = sce0.ics;
    const KRPsyChannel &p0 = s->psy_ctx.ch[s->current_channel];
    const KRPsyChannel &p1 = s->psy_ctx.ch[s->current_channel + 1];
    float *L34 = s->scaled_scratch, *R34 = L34 + 256, *IS = L34 + 512, *I34 = L34 + 768;
    const int b = w * 16 + g;
    const int width = ics.swb_width[g];
    float dist1 = 0.0f, dist2 = 0.0f;
    for (int w2 = 0; w2 < ics.window_group_length[w]; w2++) {
        const KRPsyBand &band0 = p0.psy_bands[(w + w2) * 16 + g];
        const KRPsyBand &band1 = p1.psy_bands[(w + w2) * 16 + g];
        const float minthr = fminf(band0.threshold, band1.threshold);
        // The intensity signal is tried four scalefactor steps finer than channel 0, but not below
        // 1.
        const int is_sf = sce0.scalefactor[b] - 4 > 1 ? sce0.scalefactor[b] - 4 : 1;
        const float e01_34 = float(phase) * powf(ener1 / ener0, 3.0f / 4.0f);
        const float *L = sce0.spectrum + start + (w + w2) * 128;
        const float *R = sce1.spectrum + start + (w + w2) * 128;
        // Brings the combined signal back to the energy of channel 0. With L equal to R the sum
        // has four times the energy, norm is 0.5 and the result is L again.
        const float norm = sqrtf(ener0 / ener01);
        for (int i = 0; i < width; i++)
            IS[i] = (L[i] + float(phase) * R[i]) * norm;
        s->enc_dsp.abs_pow34(L34, L, width);
        s->enc_dsp.abs_pow34(R34, R, width);
        s->enc_dsp.abs_pow34(I34, IS, width);
        const int is_cb = kr_aac_min_codebook_for_peak(peak_of(I34, width, 0.0f), is_sf);
        dist1 += kr_aac_quantize_band_cost(s, L, L34, width, sce0.scalefactor[b],
                                           sce0.band_codebook[b], s->lambda / band0.threshold,
                                           kInf, nullptr, nullptr);
        dist1 += kr_aac_quantize_band_cost(s, R, R34, width, sce1.scalefactor[b],
                                           sce1.band_codebook[b], s->lambda / band1.threshold,
                                           kInf, nullptr, nullptr);
        dist2 += kr_aac_quantize_band_cost(s, IS, I34, width, is_sf, is_cb, s->lambda / minthr,
                                           kInf, nullptr, nullptr);
        float err = 0.0f;
        for (int i = 0; i < width; i++) {
            const float d1 = L34[i] - I34[i];
            const float d2 = R34[i] - e01_34 * I34[i];
            err += d1 * d1 + d2 * d2;
        }
        // Adds the error of rebuilding both channels from the one signal to its quantisation cost,
        // weighted by the stricter of the two thresholds.
        dist2 += (s->lambda / minthr) * err;
    }
    // A tie goes to intensity.
    is.pass = dist2 <= dist1;
    is.phase = phase;
    is.error = dist2 - dist1;
    is.dist1 = dist1;
    is.dist2 = dist2;
    is.ener01 = ener01;
    return is;
}

} // namespace

void kr_aac_choose_intensity(KRAACEncContext *s, NXCodecContext *avctx, KRAACEncElement *cpe)
{
    if (!cpe->common_window)
        return;
    KRAACEncChannel &sce0 = cpe->channel[0];
    KRAACEncChannel &sce1 = cpe->channel[1];
    const KRAACEncICS &ics = sce0.ics;
    // Hertz per coefficient: about 23.4 for long and 187.5 for short windows at 48000 Hz.
    const float freq_mult = float(avctx->sample_rate) / float(1024 / ics.num_windows) / 2.0f;
    uint8_t next[128];
    // Only the second channel's bands leave the scalefactor chain through intensity; channel 0
    // keeps its own, so one map is enough.
    kr_aac_build_next_band_map(&sce1, next);
    int prev_sf1 = -1, prev_cb = -1, count = 0;
    bool prev_is = false;
    kr_aac_for_each_group_band(ics, [&](int w, int g, int b, int at) {
        const int start = at - w * 128; // offset within the window
        // The lower limit falls with lambda. At lambda 120 it is about 4306 Hz, which in a long
        // window at 48000 Hz means a band offset of at least 184.
        if (float(start) * freq_mult > 6100.0f * (s->lambda / 170.0f) &&
            sce0.band_codebook[b] != KR_AAC_ENC_NOISE_BT && !sce0.zero_band[b] &&
            sce1.band_codebook[b] != KR_AAC_ENC_NOISE_BT && !sce1.zero_band[b] &&
            kr_aac_sf_gap_allows_removal(&sce1, next, prev_sf1, b)) {
            float ener0 = 0.0f, ener1 = 0.0f, ener01 = 0.0f, ener01p = 0.0f;
            // Energies are summed over the whole group, since the windows of a group share one
            // phase and one gain.
            for (int w2 = 0; w2 < ics.window_group_length[w]; w2++) {
                const float *L = sce0.spectrum + start + (w + w2) * 128;
                const float *R = sce1.spectrum + start + (w + w2) * 128;
                for (int i = 0; i < ics.swb_width[g]; i++) {
                    ener0 += L[i] * L[i];
                    ener1 += R[i] * R[i];
                    ener01 += (L[i] + R[i]) * (L[i] + R[i]);
                    ener01p += (L[i] - R[i]) * (L[i] - R[i]);
                }
            }
            // The phase follows the sign of the channels' correlation:
            // the cost compares magnitudes only and cannot tell the two
            // phases apart, and the wrong one inverts the second channel.
            const bool anti = ener01p > ener01;
            const KRAACISTrial best = kr_aac_intensity_cost(
                s, cpe, start, w, g, ener0, ener1, anti ? ener01p : ener01, anti ? -1 : 1);
            if (best.pass) {
                cpe->is_used[b] = 1;
                cpe->ms_used[b] = 0;
                // The first gain is the norm used in the trial. The second is an energy ratio: 100
                // against 25 gives 4, which kr_aac_set_special_scalefactors turns into 4.
                sce0.is_gain[b] = sqrtf(ener0 / best.ener01);
                sce1.is_gain[b] = ener0 / ener1;
                int cb = best.phase > 0 ? KR_AAC_ENC_INTENSITY_BT : KR_AAC_ENC_INTENSITY_BT2;
                // Adjacent intensity bands keep one codebook so that they can share a section. If
                // the last band used KR_AAC_ENC_INTENSITY_BT and this one has negative phase, the
                // codebook stays the same and ms_used set to 1 carries the inversion.
                if (prev_is && prev_cb != cb) {
                    cpe->ms_used[b] = 1;
                    cb = cb == KR_AAC_ENC_INTENSITY_BT ? KR_AAC_ENC_INTENSITY_BT2
                                                       : KR_AAC_ENC_INTENSITY_BT;
                }
                sce1.band_codebook[b] = cb;
                prev_cb = cb;
                count++;
            }
        }
        // Only bands with a spectral codebook take part in the scalefactor chain, so a band just
        // turned into intensity does not move the reference.
        if (!sce1.zero_band[b] && sce1.band_codebook[b] < KR_AAC_ENC_RESERVED_BT)
            prev_sf1 = sce1.scalefactor[b];
        // Lets the codebook be carried over from the directly preceding band only; a band without
        // intensity in between ends the run.
        prev_is = cpe->is_used[b];
    });
    cpe->uses_intensity = count != 0;
}

// For each band coded in both channels, tries mid/side with up to four side scalefactors and takes
// the first that is no worse in distortion and needs fewer bits. Accepted bands have their
// scalefactors and codebooks overwritten, so later gap tests see the new values.
void kr_aac_choose_mid_side(KRAACEncContext *s, KRAACEncElement *cpe)
{
    if (!cpe->common_window)
        return;
    KRAACEncChannel &sce0 = cpe->channel[0];
    KRAACEncChannel &sce1 = cpe->channel[1];
    const KRAACEncICS &ics = sce0.ics;
    const float lambda = s->lambda;
    const float mslambda = fminf(1.0f, lambda / 120.0f);
    const KRPsyChannel &p0 = s->psy_ctx.ch[s->current_channel];
    const KRPsyChannel &p1 = s->psy_ctx.ch[s->current_channel + 1];
    // Mid/side can change the scalefactors of both channels, so each one needs its own map and its
    // own previous value.
    uint8_t next0[128], next1[128];
    kr_aac_build_next_band_map(&sce0, next0);
    kr_aac_build_next_band_map(&sce1, next1);
    int prev_mid = sce0.scalefactor[0];
    int prev_side = sce1.scalefactor[0];
    // Six areas of 128 values each, enough for the coefficients of one band in one window.
    float *M = s->scaled_scratch, *S = M + 128, *L34 = M + 256, *R34 = M + 384;
    float *M34 = M + 512, *S34 = M + 640;
    kr_aac_for_each_group_band(ics, [&](int w, int g, int b, int at) {
        const int start = at - w * 128; // offset within the window
        const int width = ics.swb_width[g];
        const float x = float(g) * 17.0f / float(ics.num_swb);
        // Tolerance for side noise, rising from about 0.22 in the lowest band to 1 where x is
        // 15.5, and slightly above that beyond.
        const float bmax = (0.001f + 0.0035f * (x * x * x) / 3723.875f) / 0.0045f;
        // In an intensity band the flag carries the phase inversion, so it must not be cleared.
        if (!cpe->is_used[b])
            cpe->ms_used[b] = 0;
        if (!sce0.zero_band[b] && !sce1.zero_band[b] && !cpe->is_used[b]) {
            float Mmax = 0.0f, Smax = 0.0f;
            for (int w2 = 0; w2 < ics.window_group_length[w]; w2++) {
                const float *L = sce0.spectrum + start + (w + w2) * 128;
                const float *R = sce1.spectrum + start + (w + w2) * 128;
                for (int i = 0; i < width; i++) {
                    M[i] = (L[i] + R[i]) * 0.5f;
                    // Equals half of L minus R: for 6 and 2, M is 4 and S is 2.
                    S[i] = M[i] - R[i];
                }
                s->enc_dsp.abs_pow34(M34, M, width);
                s->enc_dsp.abs_pow34(S34, S, width);
                // The peaks cover all windows of the group, because one codebook has to hold the
                // largest value in any of them.
                Mmax = peak_of(M34, width, Mmax);
                Smax = peak_of(S34, width, Smax);
            }
            const bool noise0 = sce0.band_codebook[b] == KR_AAC_ENC_NOISE_BT;
            const bool noise1 = sce1.band_codebook[b] == KR_AAC_ENC_NOISE_BT;
            // Each try makes the side signal finer by three steps while mid stays at the lower of
            // the two scalefactors. With 150 and 155, mid uses 150 and side tries 150, 147, 144
            // and 141.
            for (int boost = 0; boost < 4; boost++) {
                const int minidx = sce0.scalefactor[b] < sce1.scalefactor[b]
                                       ? sce0.scalefactor[b]
                                       : sce1.scalefactor[b];
                const int mididx = minidx < 0 ? 0 : minidx > 219 ? 219 : minidx;
                int sididx = minidx - boost * 3;
                sididx = sididx < 0 ? 0 : sididx > 219 ? 219 : sididx;
                // The new values must stay codable against the neighbouring bands. A failure on
                // the side value may clear with the next boost, while the mid value is the same in
                // every try. Noise bands are outside this chain.
                if (!noise0 && !noise1 &&
                    (!kr_aac_sf_gap_allows_value(&sce0, next0, prev_mid, mididx, b) ||
                     !kr_aac_sf_gap_allows_value(&sce1, next1, prev_side, sididx, b)))
                    continue;
                int midcb = kr_aac_min_codebook_for_peak(Mmax, mididx);
                int sidcb = kr_aac_min_codebook_for_peak(Smax, sididx);
                // Codebook 0 would carry no coefficients, so both signals are costed with at least
                // codebook 1.
                midcb = midcb > 1 ? midcb : 1;
                sidcb = sidcb > 1 ? sidcb : 1;
                float dist1 = 0.0f, dist2 = 0.0f;
                int B0 = 0, B1 = 0;
                for (int w2 = 0; w2 < ics.window_group_length[w]; w2++) {
                    const KRPsyBand &band0 = p0.psy_bands[(w + w2) * 16 + g];
                    const KRPsyBand &band1 = p1.psy_bands[(w + w2) * 16 + g];
                    const float minthr = fminf(band0.threshold, band1.threshold);
                    const float *L = sce0.spectrum + start + (w + w2) * 128;
                    const float *R = sce1.spectrum + start + (w + w2) * 128;
                    for (int i = 0; i < width; i++) {
                        // Computed again because the scratch areas hold one window at a time and
                        // the peak loop has overwritten them.
                        M[i] = (L[i] + R[i]) * 0.5f;
                        S[i] = M[i] - R[i];
                    }
                    s->enc_dsp.abs_pow34(L34, L, width);
                    s->enc_dsp.abs_pow34(R34, R, width);
                    s->enc_dsp.abs_pow34(M34, M, width);
                    s->enc_dsp.abs_pow34(S34, S, width);
                    int b1 = 0, b2 = 0, b3 = 0, b4 = 0;
                    dist1 += kr_aac_quantize_band_cost(
                        s, L, L34, width, sce0.scalefactor[b], sce0.band_codebook[b],
                        lambda / (band0.threshold + FLT_MIN), kInf, &b1, nullptr);
                    dist1 += kr_aac_quantize_band_cost(
                        s, R, R34, width, sce1.scalefactor[b], sce1.band_codebook[b],
                        lambda / (band1.threshold + FLT_MIN), kInf, &b2, nullptr);
                    dist2 += kr_aac_quantize_band_cost(s, M, M34, width, mididx, midcb,
                                                       lambda / (minthr + FLT_MIN), kInf,
                                                       &b3, nullptr);
                    dist2 += kr_aac_quantize_band_cost(
                        s, S, S34, width, sididx, sidcb, mslambda / (minthr * bmax + FLT_MIN),
                        kInf, &b4, nullptr);
                    B0 += b1 + b2;
                    B1 += b3 + b4;
                    // Removes the bits from the costs, so that distortion and bits are judged
                    // separately in the decision below.
                    dist1 -= float(b1 + b2);
                    dist2 -= float(b3 + b4);
                }
                // Distortion may tie, but bits must drop: at equal bits the band stays left and
                // right.
                cpe->ms_used[b] = dist2 <= dist1 && B1 < B0;
                if (cpe->ms_used[b]) {
                    // With noise in both channels the flag stays set and levels and codebooks are
                    // left alone. With noise in only one, the flag is cleared, since a noise band
                    // cannot form a mid/side pair with a coded one.
                    if (!noise0 && !noise1) {
                        sce0.scalefactor[b] = mididx;
                        sce1.scalefactor[b] = sididx;
                        sce0.band_codebook[b] = midcb;
                        sce1.band_codebook[b] = sidcb;
                    } else if (noise0 != noise1) {
                        cpe->ms_used[b] = 0;
                    }
                    break;
                }
                // A finer side signal would only add to the bits, so further tries are pointless
                // once mid/side needs more than separate coding.
                if (B1 > B0)
                    break;
            }
        }
        if (!sce0.zero_band[b] && sce0.band_codebook[b] < KR_AAC_ENC_RESERVED_BT)
            prev_mid = sce0.scalefactor[b];
        // is_used is tested too, so an intensity band does not become the reference for the side
        // scalefactor of the next band.
        if (!sce1.zero_band[b] && !cpe->is_used[b] &&
            sce1.band_codebook[b] < KR_AAC_ENC_RESERVED_BT)
            prev_side = sce1.scalefactor[b];
    });
}
