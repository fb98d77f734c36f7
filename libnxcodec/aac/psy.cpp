// Set-up of the AAC psychoacoustic model: rate-dependent constants, band
// centres, spreading, minimum SNRs, thresholds in quiet and the attack
// thresholds of the window decision.
#include "libnxcodec/aac/psy.h"

#include <algorithm>
#include <cmath>

#include "libnxcodec/nxcodec.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"

const KRPsyAttackRow kr_psy_abr_map[13] = {
    {8, 7.6f},  {16, 7.6f}, {24, 7.6f},  {32, 7.6f},  {40, 7.6f},  {48, 7.6f},  {56, 7.6f},
    {64, 7.4f}, {80, 7.0f}, {96, 6.6f},  {112, 6.2f}, {128, 6.2f}, {160, 6.2f},
};

const KRPsyAttackRow kr_psy_vbr_map[11] = {
    {0, 4.2f}, {1, 4.2f}, {2, 4.2f}, {3, 4.2f}, {4, 4.2f},  {5, 4.2f},
    {6, 4.2f}, {7, 4.2f}, {8, 4.2f}, {9, 4.2f}, {10, 4.2f},
};

const uint8_t kr_psy_window_grouping[9] = {0xB6, 0x6C, 0xD8, 0xB2, 0x66, 0xC6, 0x96, 0x36, 0x36};

const float kr_psy_fir_coeffs[10] = {
    -1.7303260e-17f, -0.01703172f, -1.3495280e-17f, 0.0418072f, -6.7327797e-17f,
    -0.0876324f,     -3.0835000e-17f, 0.1863476f,   -1.1044240e-16f, -0.627638f,
};

namespace {

constexpr float kThrSpreadLow = 3.0f;
constexpr float kThrSpreadHigh = 1.5f;
constexpr float kMinSnrLow = 0.0031622776f; // -25 dB
constexpr float kMinSnrHigh = 0.7943282f;   // -1 dB
constexpr double kLog2Of10 = 3.32192809488736234787;

bool fixed_quality(const NXCodecContext *avctx)
{
    return avctx->flags & NX_CODEC_FLAG_QSCALE;
}

float exp10_of(double x)
{
    return float(exp2(kLog2Of10 * x));
}

float attack_threshold_for_rate(int kbps)
{
    int lower = 12, upper = 12;
    for (int i = 1; i < 13; i++) {
        if (kr_psy_abr_map[i].quality > kbps) {
            upper = i;
            lower = i - 1;
            break;
        }
    }
    if (kr_psy_abr_map[upper].quality - kbps > kbps - kr_psy_abr_map[lower].quality)
        return kr_psy_abr_map[lower].threshold;
    return kr_psy_abr_map[upper].threshold;
}

} // namespace

float kr_psy_bark(float f)
{
    return 13.3f * atanf(0.00076f * f) + 3.5f * atanf((f / 7500.0f) * (f / 7500.0f));
}

float kr_psy_ath(float f)
{
    const double k = f / 1000.0;
    return float(3.64 * pow(k, -0.8) - 6.8 * exp(-0.6 * (k - 3.4) * (k - 3.4)) +
                 6.0 * exp(-0.15 * (k - 8.7) * (k - 8.7)) + 0.00076 * k * k * k * k);
}

int kr_psy_bandwidth(const KRPsyContext *ctx)
{
    const NXCodecContext *avctx = ctx->avctx;
    if (ctx->cutoff)
        return ctx->cutoff;
    int bandwidth = avctx->sample_rate / 2;
    if (!fixed_quality(avctx) && avctx->bit_rate) {
        const int r = int(avctx->bit_rate / avctx->ch_layout.nb_channels);
        bandwidth = std::min({std::max(r / 5, r * 15 / 32 - 5500), r / 4 + 3000, r / 16 + 12000,
                              22000, avctx->sample_rate / 2});
    }
    return bandwidth;
}

int kr_psy_model_init(KRPsyContext *ctx)
{
    const NXCodecContext *avctx = ctx->avctx;
    const int channels = avctx->ch_layout.nb_channels;
    const bool fixed = fixed_quality(avctx);
    int chan_bitrate = int(float(avctx->bit_rate) / (fixed ? 2.0 : channels));
    const int bandwidth = kr_psy_bandwidth(ctx);
    if (bandwidth <= 0)
        return NXERROR(EINVAL);
    const float num_bark = kr_psy_bark(float(bandwidth));

    auto *pctx = static_cast<KRPsyModelContext *>(nx_mallocz(sizeof(KRPsyModelContext)));
    if (!pctx)
        return NXERROR(ENOMEM);
    ctx->model_priv_data = pctx;

    const int quality = avctx->global_quality ? avctx->global_quality : 120;
    pctx->global_quality = quality * 0.01f;
    if (fixed)
        chan_bitrate = int(chan_bitrate / 120.0 * quality);
    pctx->chan_bitrate = chan_bitrate;
    pctx->frame_bits = int(std::min<int64_t>(KR_PSY_MAX_FRAME_BITS,
                                             int64_t(chan_bitrate) * 1024 / avctx->sample_rate));
    ctx->bitres.size = (6144 - pctx->frame_bits) & ~7;
    pctx->fill_level = ctx->bitres.size;
    pctx->pe.min = 8192.0f * bandwidth / (avctx->sample_rate * 2.0f);
    pctx->pe.max = 12288.0f * bandwidth / (avctx->sample_rate * 2.0f);
    const float minath = kr_psy_ath(3407.068f);

    for (int j = 0; j < 2; j++) {
        KRPsyModelCoeffs *coeffs = pctx->psy_coef[j];
        const uint8_t *w = ctx->bands[j];
        const int n = ctx->num_bands[j];
        const float q = avctx->sample_rate / (j ? 256.0f : 2048.0f);
        const float avg_chan_bits = chan_bitrate * (j ? 128.0f : 1024.0f) / avctx->sample_rate;
        const float bark_pe = 0.024f * (avg_chan_bits * 1.18f) / num_bark;
        const float en_spread_low = j ? 2.0f : 3.0f;
        const float en_spread_hi = (j || chan_bitrate <= 22.0f) ? 1.5f : 2.0f;

        int line = 0;
        float prev = 0.0f;
        for (int g = 0; g < n; g++) {
            line += w[g];
            const float b = kr_psy_bark((line - 1) * q);
            coeffs[g].barks = (prev + b) * 0.5f;
            prev = b;
        }
        for (int g = 0; g < n - 1; g++) {
            KRPsyModelCoeffs *c = &coeffs[g];
            const float d = coeffs[g + 1].barks - coeffs[g].barks;
            c->spread_low[0] = exp10_of(-d * kThrSpreadLow);
            c->spread_low[1] = exp10_of(-d * en_spread_low);
            c->spread_hi[0] = exp10_of(-d * kThrSpreadHigh);
            c->spread_hi[1] = exp10_of(-d * en_spread_hi);
            // The threshold-to-energy ratio the band's share of the bits
            // affords. It grows as that share shrinks, without bound as the
            // divisor nears zero; a share so small that the divisor is not
            // positive affords no SNR at all, the loosest bound, not (as
            // the negative ratio would clip to) the strictest one.
            const float divisor = float(exp2(bark_pe * d / w[g])) - 1.5f;
            float min_snr = divisor > 0.0f ? 1.0f / divisor : kMinSnrHigh;
            // Not above the lower bound, or not a number.
            if (!(min_snr > kMinSnrLow))
                min_snr = kMinSnrLow;
            c->min_snr = std::min(min_snr, kMinSnrHigh);
        }
        // The curve is in dB above its minimum. At a bit rate it is taken
        // as an energy scaled so that the minimum is white noise of one
        // 16-bit step (RMS) over the band (the transforms give a line of
        // such noise an energy of half their length). The dB figures taken
        // as an energy lay the threshold some 25 dB under the input's own
        // rounding noise: a near-silent stretch is then coded as if it
        // mattered, takes the frames' bits and drives the rate control.
        // Fixed quality keeps them: there each frame spends what it needs
        // and steals from no other.
        const float line_energy = fixed ? 0.0f : (j ? 64.0f : 512.0f);
        int start = 0;
        for (int g = 0; g < n; g++) {
            float minscale = kr_psy_ath(start * q);
            for (int k = 1; k < w[g]; k++)
                minscale = std::min(minscale, kr_psy_ath((start + k) * q));
            coeffs[g].ath = line_energy > 0.0f
                                ? exp10_of((minscale - minath) * 0.1) * line_energy * w[g]
                                : minscale - minath;
            start += w[g];
        }
    }

    pctx->ch = static_cast<KRPsyModelChannel *>(
        nx_calloc(size_t(channels), sizeof(KRPsyModelChannel)));
    if (!pctx->ch) {
        nx_freep(&ctx->model_priv_data);
        return NXERROR(ENOMEM);
    }
    for (int i = 0; i < channels; i++) {
        KRPsyModelChannel *pch = &pctx->ch[i];
        if (fixed)
            pch->attack_threshold =
                kr_psy_vbr_map[std::clamp(avctx->global_quality / 118, 0, 10)].threshold;
        else
            pch->attack_threshold =
                attack_threshold_for_rate(int(avctx->bit_rate / channels / 1000));
        for (float &e : pch->prev_energy_subshort)
            e = 10.0f;
    }
    return 0;
}

void kr_psy_model_end(KRPsyContext *ctx)
{
    auto *pctx = static_cast<KRPsyModelContext *>(ctx->model_priv_data);
    if (pctx)
        nx_freep(&pctx->ch);
    nx_freep(&ctx->model_priv_data);
}

const KRPsyModel kr_psy_model = {
    .name = "3GPP TS 26.403-inspired model",
    .init = kr_psy_model_init,
    .window = kr_psy_model_window,
    .analyze = kr_psy_model_analyze,
    .end = kr_psy_model_end,
};
