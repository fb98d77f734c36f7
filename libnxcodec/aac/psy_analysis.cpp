// Per-frame analysis of the AAC psychoacoustic model: band energies and
// masking thresholds, perceptual entropy, the bit budget of the frame and
// the threshold reduction that makes the entropy fit it.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "libnxcodec/aac/psy.h"
#include "libnxcodec/nxcodec.h"

namespace {

constexpr float kThrFactor = 0.001258925f; // -29 dB
constexpr float kPreEchoLevel = 2.0f;
constexpr float kPreEchoMin = 0.01f;
// Below kC1 the entropy per line follows a flatter straight line. The two pieces meet at kC1: 3 *
// 0.5593573 + 1.3219281 = 3, so changing one constant alone makes the entropy jump there.
constexpr float kC1 = 3.0f;
constexpr float kC2 = 1.3219281f;
constexpr float kC3 = 0.5593573f;
constexpr float kBitsToPe = 1.18f;
constexpr float kSnr1dB = 0.7943282f;
constexpr int kMaxBits = KR_PSY_MAX_FRAME_BITS;

struct RateConstants {
    float clip_low, clip_high, save_slope, save_add, spend_slope, spend_add;
};
constexpr RateConstants kLong = {0.2f, 0.95f, -0.46666667f, -0.8428571f, 0.6666667f, -0.35f};
constexpr RateConstants kShort = {0.2f, 0.75f, -0.36363637f, -0.75f, 0.8181818f, -0.2611111f};

// Entropy, its constant part and the active lines of one band.
float band_entropy(KRPsyModelBand *band)
{
    // A band at or below its threshold costs nothing and has no active lines. The fields depend on
    // thr, so this has to run again after a threshold changes.
    band->pe = band->pe_const = band->active_lines = 0.0f;
    if (band->energy > band->thr) {
        float a = log2f(band->energy);
        float pe = a - log2f(band->thr);
        band->active_lines = band->nz_lines;
        if (pe < kC1) {
            pe = pe * kC3 + kC2;
            a = a * kC3 + kC2;
            // Scaled like the slope above, which keeps pe = pe_const - active_lines * log2(thr)
            // true in both cases; reduction_for() relies on it.
            band->active_lines *= kC3;
        }
        band->pe = pe * band->nz_lines;
        band->pe_const = a * band->nz_lines;
    }
    return band->pe;
}

// Finds what to add to the fourth root of the thresholds to bring the entropy from pe to
// desired_pe, treating all active lines as if they had one mean threshold. With a = 100, pe = 60,
// desired_pe = 40 and 10 lines, the roots are 2^1 and 2^1.5, so the result is 0.83.
float reduction_for(float a, float desired_pe, float pe, float active_lines)
{
    if (active_lines == 0.0f)
        return 0.0f;
    const float avg = exp2f((a - pe) / (4.0f * active_lines));
    const float r = exp2f((a - desired_pe) / (4.0f * active_lines)) - avg;
    // A target above the present entropy gives 0: thresholds are not lowered here.
    return std::max(r, 0.0f);
}

// Raises the threshold by adding the reduction to its fourth root. Returns the result without
// storing it, but does update ah_state.
float reduced_threshold(KRPsyModelBand *band, float min_snr, float reduction)
{
    float thr = band->thr;
    if (band->energy > thr) {
        thr = sqrtf(thr);
        thr = sqrtf(thr) + reduction;
        thr *= thr;
        thr *= thr;
        // Hole avoidance: the threshold stops at energy * min_snr, or stays where it was if
        // already higher. With energy 1000, min_snr 0.5 and an old threshold of 100, a raise to
        // 700 ends at 500. ACTIVE then takes the band out of the second estimate.
        if (thr > band->energy * min_snr && band->ah_state != KR_PSY_AH_NONE) {
            thr = std::max(band->thr, band->energy * min_snr);
            band->ah_state = KR_PSY_AH_ACTIVE;
        }
    }
    return thr;
}

int bit_demand(KRPsyModelContext *pctx, float pe, int bits, int size, bool short_window)
{
    const RateConstants &k = short_window ? kShort : kLong;
    // The reservoir gains an average frame and loses the bits passed in; the level is then held
    // within 0..size.
    const int fill = pctx->frame_bits + pctx->fill_level - bits;
    float f;
    if (fill < 0) {
        pctx->fill_level = 0;
        f = k.clip_low;
    } else {
        pctx->fill_level = std::min(fill, size);
        f = std::clamp(float(pctx->fill_level) / size, k.clip_low, k.clip_high);
    }
    const float save = k.save_slope * (f + k.save_add);
    const float spend = k.spend_slope * (f + k.spend_add);
    const float old_min = pctx->pe.min, old_max = pctx->pe.max;
    // Held within the old bounds, so the factor below cannot run past either end of its line.
    const float clipped = std::min(old_max, std::max(pe, old_min));
    // From 1 - save at the lowest entropy seen to 1 + spend at the
    // highest. Weighted by spend - save the line fell as the entropy rose
    // whenever the reservoir was low (to 0.3 of a frame's bits at the
    // peak): the frames that needed the bits most got the fewest.
    const float factor =
        1.0f - save + ((spend + save) / (old_max - old_min)) * (clipped - old_min);
    // The bounds change only after the factor is computed, so this frame's entropy shapes the next
    // budget. The maximum only grows.
    pctx->pe.max = std::max(pe, old_max);
    // The minimum drops to a lower entropy at once but climbs by 1/512 of the gap: from 100, with
    // pe and the maximum both 612, it becomes 101.
    const float forgetful = (511.0f * old_min + std::max(old_min, pe * pe / pctx->pe.max)) / 512.0f;
    pctx->pe.min = std::min(pe, forgetful);
    // Capped by what the reservoir can still give, though the cap is at least an eighth of a
    // frame. With frame_bits 1000 and size 5144, bits of 5400 cap the demand at 744, and bits of
    // 6100 at 125 rather than 44.
    return int(std::min(float(pctx->frame_bits) * factor,
                        float(std::max(pctx->frame_bits + size - bits, pctx->frame_bits / 8))));
}

} // namespace

// Computes energies and thresholds, spreads them, derives the entropy and budget, then raises
// thresholds if the entropy exceeds the budget. Run it once per channel and frame, in order: it
// replaces the channel's prev_band, and the reservoir level, entropy bounds and min_snr it changes
// are shared by all channels.
void kr_psy_model_analyze_channel(KRPsyContext *ctx, int channel, const float *coefs,
                                  const KRPsyWindowInfo *wi)
{
    auto *pctx = static_cast<KRPsyModelContext *>(ctx->model_priv_data);
    const NXCodecContext *avctx = ctx->avctx;
    KRPsyModelChannel *pch = &pctx->ch[channel];
    const bool is_short = wi->num_windows == 8;
    const uint8_t *w = ctx->bands[is_short];
    const int n = ctx->num_bands[is_short];
    KRPsyModelCoeffs *coeffs = pctx->psy_coef[is_short];
    const float hole_factor = is_short ? 0.63f : 0.5f;
    const int nw = wi->num_windows;
    const int cutoff = kr_psy_bandwidth(ctx) * 2048 / nw / avctx->sample_rate;
    float spread_en[128] = {0};

    // Low rates start from an entropy offset: 75 at 8000 bit/s, falling to 50 at 16000 and staying
    // there up to 32000.
    float pe = pctx->chan_bitrate > 32000
                   ? 0.0f
                   : std::max(50.0f, 100.0f - pctx->chan_bitrate * 100.0f / 32000.0f);
    float a = 0.0f, active_lines = 0.0f;

    // Energies, form factors and the first thresholds.
    int start = 0;
    // Bands are stored 16 apart per window. A long block has a single window, so its bands may run
    // past 16; short windows must not have more than 16.
    for (int win = 0; win < nw * 16; win += 16) {
        int wstart = 0;
        for (int g = 0; g < n; g++) {
            KRPsyModelBand *band = &pch->band[win + g];
            float form = 0.0f;
            band->energy = 0.0f;
            // A band that starts below the cutoff is counted whole; later ones keep zero energy,
            // while start still advances over their lines.
            if (wstart < cutoff && w[g]) {
                for (int i = 0; i < w[g]; i++) {
                    const float x = coefs[start + i];
                    band->energy += x * x;
                    form += sqrtf(fabsf(x));
                }
            }
            band->thr = band->energy * kThrFactor;
            // Estimates how many lines carry the energy. Sixteen lines of magnitude 4 give 32 *
            // (16 / 256)^(1/4) = 16; a single such line among 16 gives 2.
            band->nz_lines =
                band->energy > 0.0f ? form * sqrtf(sqrtf(w[g] / band->energy)) : 0.0f;
            start += w[g];
            wstart += w[g];
        }
    }

    for (int win = 0; win < nw * 16; win += 16) {
        KRPsyModelBand *bands = &pch->band[win];
        // Spreading of thresholds and energies.
        spread_en[win] = bands[0].energy;
        // Each pass reads the neighbour it has just updated, so a strong band reaches over several
        // others, weakened at every step.
        for (int g = 1; g < n; g++) {
            bands[g].thr = std::max(bands[g].thr, bands[g - 1].thr * coeffs[g].spread_hi[0]);
            spread_en[win + g] =
                std::max(bands[g].energy, spread_en[win + g - 1] * coeffs[g].spread_hi[1]);
        }
        for (int g = n - 2; g >= 0; g--) {
            bands[g].thr = std::max(bands[g].thr, bands[g + 1].thr * coeffs[g].spread_low[0]);
            spread_en[win + g] =
                std::max(spread_en[win + g], spread_en[win + g + 1] * coeffs[g].spread_low[1]);
        }
        for (int g = 0; g < n; g++) {
            KRPsyModelBand *band = &bands[g];
            // thr_quiet is kept before the pre-echo limit, so the next frame compares with an
            // unlimited value and the limit does not feed on itself.
            band->thr_quiet = band->thr = std::max(band->thr, coeffs[g].ath);
            // Pre-echo control lets a threshold rise to at most twice the previous frame's, but
            // not fall under 1% of itself: 100 after 10 becomes 20, after 0.1 it becomes 1.
            if (!(wi->window_type[0] == KR_PSY_LONG_STOP ||
                  (!win && wi->window_type[1] == KR_PSY_LONG_START)))
                band->thr =
                    std::max(kPreEchoMin * band->thr,
                             std::min(band->thr, kPreEchoLevel * pch->prev_band[win + g].thr_quiet));
            pe += band_entropy(band);
            a += band->pe_const;
            active_lines += band->active_lines;
            band->ah_state = (spread_en[win + g] * hole_factor > band->energy ||
                              coeffs[g].min_snr > 1.0f)
                                 ? KR_PSY_AH_NONE
                                 : KR_PSY_AH_INACTIVE;
        }
    }
    ctx->ch[channel].entropy = pe;

    // The bit budget.
    float desired_pe = 0.0f;
    int desired_bits = 0;
    if (avctx->flags & NX_CODEC_FLAG_QSCALE) {
        const int quality = avctx->global_quality ? avctx->global_quality : 120;
        // At quality 120 the target is a fifth of the entropy: 5900 gives 1180, or 1000 bits.
        float x = quality * pe / 600.0f / kBitsToPe;
        for (int round = 0; round < (ctx->bitres.bits > 0 ? 2 : 1); round++) {
            if (x < kMaxBits) {
                desired_bits = int(x);
                desired_pe = x * kBitsToPe;
            } else {
                desired_bits = kMaxBits;
                desired_pe = kMaxBits * kBitsToPe;
                x = kMaxBits;
            }
        }
        pctx->pe.max = std::max(pe, pctx->pe.max);
        pctx->pe.min = std::min(pe, pctx->pe.min);
        pctx->pe.previous = desired_pe;
    } else {
        desired_bits = bit_demand(pctx, pe, ctx->bitres.bits, ctx->bitres.size, is_short);
        desired_pe = desired_bits * kBitsToPe;
        // Corrects the target by how the previous prediction compared with the bits reported: 1180
        // predicted against 1250 bits (1475) is 0.8, clamped to 0.85. With no bits reported there
        // is nothing to divide by.
        if (ctx->bitres.bits > 0)
            desired_pe *= std::clamp(pctx->pe.previous / (ctx->bitres.bits * kBitsToPe), 0.85f,
                                     1.15f);
        // Stored without the correction, so that successive corrections do not multiply.
        pctx->pe.previous = desired_bits * kBitsToPe;
    }
    ctx->bitres.alloc = desired_bits;

    if (desired_pe < pe) {
        // First estimate, window by window.
        for (int win = 0; win < nw * 16; win += 16) {
            const float r = reduction_for(a, desired_pe, pe, active_lines);
            pe = a = active_lines = 0.0f;
            for (int g = 0; g < n; g++) {
                KRPsyModelBand *band = &pch->band[win + g];
                band->thr = reduced_threshold(band, coeffs[g].min_snr, r);
                pe += band_entropy(band);
                a += band->pe_const;
                active_lines += band->active_lines;
            }
        }

        // Second estimate, leaving out bands whose holes are avoided.
        float reduction = 0.0f, norm_fac = 0.0f, delta_pe = 0.0f;
        for (int round = 0; round < 2; round++) {
            float pe_no_ah = 0.0f;
            a = active_lines = 0.0f;
            for (int win = 0; win < nw * 16; win += 16)
                for (int g = 0; g < n; g++) {
                    const KRPsyModelBand *band = &pch->band[win + g];
                    if (band->ah_state != KR_PSY_AH_ACTIVE) {
                        pe_no_ah += band->pe;
                        a += band->pe_const;
                        active_lines += band->active_lines;
                    }
                }
            // Bands held by hole avoidance cannot give anything up, so their entropy comes off the
            // target and the others must meet what is left.
            const float desired_no_ah = std::max(desired_pe - (pe - pe_no_ah), 0.0f);
            if (active_lines > 0.0f)
                reduction = reduction_for(a, desired_no_ah, pe_no_ah, active_lines);
            pe = 0.0f;
            for (int win = 0; win < nw * 16; win += 16)
                for (int g = 0; g < n; g++) {
                    KRPsyModelBand *band = &pch->band[win + g];
                    // Without active lines outside the held bands, no reduction was computed and
                    // the thresholds stay.
                    if (active_lines > 0.0f)
                        band->thr = reduced_threshold(band, coeffs[g].min_snr, reduction);
                    pe += band_entropy(band);
                    band->norm_fac = band->thr > 0.0f ? band->active_lines / band->thr : 0.0f;
                    norm_fac += band->norm_fac;
                }
            delta_pe = desired_pe - pe;
            if (fabsf(delta_pe) > 0.05f * desired_pe)
                break;
        }

        if (pe < 1.15f * desired_pe) {
            // Linearisation of the remaining difference.
            norm_fac = norm_fac != 0.0f ? 1.0f / norm_fac : 0.0f;
            for (int win = 0; win < nw * 16; win += 16)
                for (int g = 0; g < n; g++) {
                    KRPsyModelBand *band = &pch->band[win + g];
                    // The exponent divides by active_lines, so bands with next to none are left
                    // alone.
                    if (band->active_lines > 0.5f) {
                        const float delta = band->norm_fac * norm_fac * delta_pe;
                        float thr = band->thr * exp2f(delta / band->active_lines);
                        if (thr > coeffs[g].min_snr * band->energy &&
                            band->ah_state == KR_PSY_AH_INACTIVE)
                            thr = std::max(band->thr, coeffs[g].min_snr * band->energy);
                        band->thr = thr;
                    }
                }
        } else {
            // Further reduction from the top band down; the raised minimum
            // SNR stays for later frames.
            int g = n;
            // The entropy is tested before g moves, so the loop stops at the first band that meets
            // the target; otherwise it ends after band 0 with the target still missed.
            while (pe > desired_pe && g--) {
                for (int win = 0; win < nw * 16; win += 16) {
                    KRPsyModelBand *band = &pch->band[win + g];
                    if (band->ah_state != KR_PSY_AH_NONE && coeffs[g].min_snr < kSnr1dB) {
                        coeffs[g].min_snr = kSnr1dB;
                        band->thr = band->energy * kSnr1dB;
                        // Replaces the band's share by an estimate of 1.5 per active line: with 10
                        // lines and an entropy of 60 the total drops by 45.
                        pe += band->active_lines * 1.5f - band->pe;
                    }
                }
            }
        }
    }

    for (int win = 0; win < nw * 16; win += 16)
        for (int g = 0; g < n; g++) {
            const KRPsyModelBand *band = &pch->band[win + g];
            KRPsyBand *out = &ctx->ch[channel].psy_bands[win + g];
            out->threshold = band->thr;
            out->energy = band->energy;
            // At most 2, reached by a flat band well above its threshold, where all lines are
            // active.
            out->spread = band->active_lines * 2.0f / w[g];
            out->bits = int(band->pe / kBitsToPe);
        }
    // Must follow the last use of prev_band: the next frame's pre-echo limit reads thr_quiet from
    // this copy.
    memcpy(pch->prev_band, pch->band, sizeof(pch->band));
}

// coeffs and wi are indexed from the start of the group, so channel has to be the group's first
// channel.
void kr_psy_model_analyze(KRPsyContext *ctx, int channel, const float **coeffs,
                          const KRPsyWindowInfo *wi)
{
    const KRPsyChannelGroup *group = kr_psy_find_group(ctx, channel);
    for (int ch = 0; ch < group->num_ch; ch++)
        kr_psy_model_analyze_channel(ctx, channel + ch, coeffs[ch], &wi[ch]);
}
