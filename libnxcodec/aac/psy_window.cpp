// Window decision of the AAC psychoacoustic model: attacks in a high-passed
// look-ahead choose long or short blocks, a state machine inserts the start
// and stop windows, and the first attack picks the short-window grouping.
#include <algorithm>
#include <cmath>

#include "libnxcodec/aac/psy.h"

namespace {

constexpr int kBlockLong = 1024;
constexpr int kShortBlocks = 8;
constexpr int kSubBlocks = 2 * kShortBlocks;
constexpr int kSubLen = kBlockLong / kSubBlocks;
constexpr int kAttackHistory = 8;

void high_pass(const float *f, float *hp)
{
    const float *c = kr_psy_fir_coeffs;
    for (int i = 0; i < kBlockLong; i++) {
        float sum1 = f[i + 10], sum2 = 0.0f;
        for (int j = 0; j < 10; j += 2) {
            sum1 += c[j] * (f[i + j] + f[i + 21 - j]);
            sum2 += c[j + 1] * (f[i + j + 1] + f[i + 20 - j]);
        }
        hp[i] = (sum1 + sum2) * 32768.0f;
    }
}

// Finds attacks in the look-ahead; returns whether short blocks are
// needed and leaves the per-block attack marks in attacks[0..8].
bool detect_attacks(KRPsyModelChannel *pch, const float *la, int attacks[kShortBlocks + 1])
{
    float hp[kBlockLong];
    float energy_subshort[kSubBlocks + 2];
    float attack_intensity[kSubBlocks + 2];
    float energy_short[kShortBlocks + 1] = {0};
    high_pass(la + 11, hp);

    for (int k = 0; k < 2; k++) {
        energy_subshort[k] = pch->prev_energy_subshort[14 + k];
        attack_intensity[k] =
            pch->prev_energy_subshort[14 + k] / pch->prev_energy_subshort[12 + k];
    }
    energy_short[0] = pch->prev_energy_subshort[14] + pch->prev_energy_subshort[15];

    // Peaks of the last look-ahead, then this one's: an attack is a peak
    // above all of the last kAttackHistory half blocks (512 samples), not
    // only above the one a short block earlier. Against that one alone
    // the pulses of a low voice (100 or 130 Hz) were attacks: a sustained
    // vowel went to short blocks from end to end, and so did half the
    // blocks of espeak-ng speech.
    float history[2 * kSubBlocks];
    for (int k = 0; k < kSubBlocks; k++)
        history[k] = pch->prev_energy_subshort[k];
    for (int s = 0; s < kSubBlocks; s++) {
        float p = 1.0f;
        for (int i = 0; i < kSubLen; i++)
            p = std::max(p, fabsf(hp[s * kSubLen + i]));
        pch->prev_energy_subshort[s] = energy_subshort[s + 2] = history[kSubBlocks + s] = p;
        energy_short[1 + s / 2] += p;
        const float r = energy_subshort[s];
        float recent = r;
        for (int k = 2; k <= kAttackHistory; k++)
            recent = std::max(recent, history[kSubBlocks + s - k]);
        if (p > recent)
            attack_intensity[s + 2] = p / recent;
        else if (p > r)
            attack_intensity[s + 2] = 0.0f;
        else if (r > 10.0f * p)
            attack_intensity[s + 2] = r / (10.0f * p);
        else
            attack_intensity[s + 2] = 0.0f;
    }

    for (int i = 0; i < kSubBlocks + 2; i++)
        if (!attacks[i / 2] && attack_intensity[i] > pch->attack_threshold)
            attacks[i / 2] = (i & 1) + 1;

    // Periodic signals: no attack without an energy change between blocks.
    int att_sum = 0;
    for (int b = 1; b <= kShortBlocks; b++) {
        const float u = energy_short[b - 1];
        const float v = energy_short[b];
        if (std::max(u, v) < 40000.0f && u < 2.3f * v && v < 2.3f * u) {
            if (b == 1 && attacks[0] < attacks[1])
                attacks[0] = 0;
            attacks[b] = 0;
        }
        att_sum += attacks[b];
    }

    if (pch->prev_last_block_quiet || attacks[0] <= pch->prev_attack)
        attacks[0] = 0;
    att_sum += attacks[0];
    pch->prev_last_block_quiet = !attacks[kShortBlocks];

    const bool use_short = pch->prev_attack == 2 || att_sum;
    if (use_short)
        for (int b = 1; b <= kShortBlocks; b++)
            if (attacks[b - 1])
                attacks[b] = 0;
    return use_short;
}

} // namespace

KRPsyWindowInfo kr_psy_model_window(KRPsyContext *ctx, const float *audio, const float *la,
                                    int channel, int prev_type)
{
    (void)audio;
    auto *pctx = static_cast<KRPsyModelContext *>(ctx->model_priv_data);
    KRPsyModelChannel *pch = &pctx->ch[channel];
    int attacks[kShortBlocks + 1] = {0};
    const bool use_short =
        la ? detect_attacks(pch, la, attacks) : prev_type == KR_PSY_EIGHT_SHORT;

    int type;
    int next = pch->next_window_seq;
    switch (pch->next_window_seq) {
    case KR_PSY_EIGHT_SHORT:
        type = KR_PSY_EIGHT_SHORT;
        next = use_short ? KR_PSY_EIGHT_SHORT : KR_PSY_LONG_STOP;
        break;
    case KR_PSY_LONG_STOP:
        type = use_short ? KR_PSY_EIGHT_SHORT : KR_PSY_LONG_STOP;
        next = use_short ? KR_PSY_EIGHT_SHORT : KR_PSY_ONLY_LONG;
        break;
    case KR_PSY_LONG_START:
        // A start window always leads into short blocks.
        type = KR_PSY_LONG_START;
        next = KR_PSY_EIGHT_SHORT;
        break;
    default:
        type = use_short ? KR_PSY_LONG_START : KR_PSY_ONLY_LONG;
        next = use_short ? KR_PSY_EIGHT_SHORT : KR_PSY_ONLY_LONG;
        break;
    }
    pch->next_window_seq = next;

    KRPsyWindowInfo wi{};
    wi.window_type[0] = type;
    wi.window_type[1] = prev_type;
    if (type != KR_PSY_EIGHT_SHORT) {
        wi.num_windows = 1;
        wi.grouping[0] = 1;
        wi.window_shape = type == KR_PSY_LONG_START ? 0 : 1;
    } else {
        wi.num_windows = kShortBlocks;
        wi.window_shape = 0;
        int lastgrp = 0;
        for (int i = 0; i < kShortBlocks; i++) {
            if (!((pch->next_grouping >> i) & 1))
                lastgrp = i;
            wi.grouping[lastgrp]++;
        }
    }

    int first = 0;
    for (int b = 0; b <= kShortBlocks; b++)
        if (attacks[b]) {
            first = b;
            break;
        }
    pch->next_grouping = kr_psy_window_grouping[first];
    pch->prev_attack = attacks[7];
    return wi;
}
