// USAC spectrum reconstruction: noise filling, band scaling, M/S or
// complex stereo prediction with the MDST estimate of the downmix, TNS and
// the synthesis filter bank.
#include <cmath>
#include <cstring>

#include "libnxcodec/aac/aacdec.h"

namespace {

// Must run before the gains are computed, so that the filled lines are scaled like coded ones and
// the shifted scalefactors take effect. Bands that begin below a fixed line are left alone, and
// the random state carries over from frame to frame in noise_state.
void noise_fill(KRAACChannel *ch, int ccfl)
{
    KRUSACChannelData *cd = &ch->usac;
    const int level = cd->noise & 7;
    if (!level)
        return;
    const KRAACICS *ics = &ch->ics;
    // Level 5 gives 2 to the power of -3, or 0.125. The offset below ranges from -16 to 15.
    const float v = powf(2.0f, static_cast<float>(level - 14) / 3.0f);
    const int offset = (cd->noise >> 3) - 16;
    const bool eight = ics->window_sequence[0] == KR_AAC_EIGHT_SHORT;
    const int start = ccfl == 768 ? (eight ? 15 : 120) : (eight ? 20 : 160);
    uint32_t state = static_cast<uint32_t>(cd->noise_state);
    int win = 0;
    for (int g = 0; g < ics->num_window_groups; g++) {
        const int len = ics->window_group_length[g];
        for (int b = 0; b < ics->max_sfb; b++) {
            const int lo = ics->swb_offset[b], hi = ics->swb_offset[b + 1];
            if (lo < start)
                continue;
            bool all_zero = true;
            for (int w = 0; w < len; w++) {
                float *line = ch->spectrum + (win + w) * 128;
                for (int k = lo; k < hi; k++) {
                    if (line[k] != 0.0f) {
                        all_zero = false;
                        continue;
                    }
                    // The unsigned multiplication is meant to wrap around; bit 16 of the result
                    // picks the sign. The state advances only for lines that get filled, so the
                    // sequence depends on which lines were zero.
                    state = state * 69069u + 5u;
                    line[k] = state & 0x10000 ? -v : v;
                }
            }
            // Only a band that was zero in all windows of its group has its scalefactor shifted,
            // since no coded line depends on it there: 20 with an offset of -16 becomes 4. The
            // result is held at -200 or above.
            if (all_zero) {
                int &sf = ch->scalefactor_offsets[g * ics->max_sfb + b];
                sf = sf + offset > -200 ? sf + offset : -200;
            }
        }
        win += len;
    }
    cd->noise_state = static_cast<int32_t>(state);
}

void scale_bands(KRAACDecContext *ac, KRAACChannel *ch)
{
    const KRAACICS *ics = &ch->ics;
    int win = 0, idx = 0;
    for (int g = 0; g < ics->num_window_groups; g++) {
        const int len = ics->window_group_length[g];
        for (int b = 0; b < ics->max_sfb; b++, idx++) {
            const int lo = ics->swb_offset[b], n = ics->swb_offset[b + 1] - lo;
            for (int w = 0; w < len; w++) {
                float *p = ch->spectrum + (win + w) * 128 + lo;
                ac->float_dsp->vector_fmul_scalar(p, p, ch->band_gains[idx], n);
            }
        }
        win += len;
    }
}

// Row of the current-frame MDST filter: the group by window sequence, then
// both shapes sine, both KBD, previous sine with current KBD, the reverse.
int mdst_row(const KRAACICS *ics)
{
    const int seq = ics->window_sequence[0];
    const int group = seq == KR_AAC_LONG_START ? 4 : seq == KR_AAC_LONG_STOP ? 8 : 0;
    const int cur = ics->window_shape[0], prev = ics->window_shape[1];
    return group + (cur == prev ? cur : cur ? 2 : 3);
}

// Calls fn(offset, length, band index) for every band below max_sfb_ste of
// every window, 128 lines apart.
template <typename Fn>
void for_stereo_bands(const KRAACICS *ics, int ste, Fn fn)
{
    int win = 0;
    for (int g = 0; g < ics->num_window_groups; g++) {
        for (int w = 0; w < ics->window_group_length[g]; w++)
            for (int b = 0; b < ste; b++)
                fn((win + w) * 128 + ics->swb_offset[b],
                   ics->swb_offset[b + 1] - ics->swb_offset[b], g, b);
        win += ics->window_group_length[g];
    }
}

// In predicted bands l holds the downmix and r the residual; the other bands hold left and right.
// The real downmix is built first, then its MDST estimate, and only then are l and r rewritten in
// place, because that destroys the input of the first step.
void complex_prediction(const KRUSACConfig *usac, ChannelElement *che)
{
    KRUSACStereoState *st = &che->usac;
    const KRAACICS *ics = &che->channels[0].ics;
    float *l = che->channels[0].spectrum;
    float *r = che->channels[1].spectrum;
    const float *pl = che->channels[0].usac.prev_spectrum;
    const float *pr = che->channels[1].usac.prev_spectrum;
    const int ste = che->max_sfb_ste;
    const int n = usac->core_frame_len;
    const float s = st->pred_dir ? -1.0f : 1.0f;

    memset(st->dmix_re, 0, sizeof(st->dmix_re));
    // Unpredicted bands are downmixed too, since the MDST filter reaches 3 lines to either side
    // and so crosses band borders.
    for_stereo_bands(ics, ste, [&](int off, int len, int g, int b) {
        if (st->pred_used[g * ste + b])
            memcpy(st->dmix_re + off, l + off, len * sizeof(float));
        else
            for (int k = off; k < off + len; k++)
                st->dmix_re[k] = 0.5f * (l[k] + s * r[k]);
    });
    memset(st->dmix_im, 0, sizeof(st->dmix_im));
    kr_usac_mdst_estimate(st->dmix_im, st->dmix_re, kr_usac_mdst_filter_current[mdst_row(ics)],
                          n, 1.0f);
    // The previous frame's share is added on top of the current estimate. prev_spectrum was saved
    // after stereo decoding, so its downmix is formed anew, in the direction that pred_dir gives
    // for this frame.
    if (st->use_prev_frame) {
        memset(st->prev_dmix_re, 0, sizeof(st->prev_dmix_re));
        for_stereo_bands(ics, ste, [&](int off, int len, int, int) {
            for (int k = off; k < off + len; k++)
                st->prev_dmix_re[k] = 0.5f * (pl[k] + s * pr[k]);
        });
        const int row = (ics->window_sequence[0] == KR_AAC_LONG_STOP ? 2 : 0) + ics->window_shape[1];
        kr_usac_mdst_estimate(st->dmix_im, st->prev_dmix_re, kr_usac_mdst_filter_previous[row], n,
                              -1.0f);
    }
    for_stereo_bands(ics, ste, [&](int off, int len, int g, int b) {
        if (!st->pred_used[g * ste + b])
            return;
        const float cr = st->alpha_q_re[g * KR_USAC_PRED_STRIDE + b];
        const float ci = st->alpha_q_im[g * KR_USAC_PRED_STRIDE + b];
        for (int k = off; k < off + len; k++) {
            const float dmx = l[k];
            // With l = 1, r = 0.5, cr = 0.3 and ci = 0, t is 0.2: l becomes 1.2 and r becomes 0.8,
            // or -0.8 if pred_dir is set.
            const float t = r[k] - cr * dmx - ci * st->dmix_im[k];
            l[k] = dmx + t;
            r[k] = st->pred_dir ? t - dmx : dmx - t;
        }
    });
}

} // namespace

void kr_usac_mdst_estimate(float *out, const float *in, const float *h, int n, float factor)
{
    for (int k = 0; k < n; k++) {
        float sum = 0.0f;
        for (int i = 0; i < 7; i++) {
            int j = k + 3 - i;
            if (j < 0)
                j = -1 - j;
            else if (j >= n)
                j = 2 * n - 1 - j;
            sum += h[i] * in[j];
        }
        out[k] += (k & 1 ? 1.0f : factor) * sum;
    }
}

void kr_usac_reconstruct_spectrum(KRAACDecContext *ac, const KRUSACConfig *usac,
                                  ChannelElement *che, int core_channels)
{
    const int ccfl = usac->core_frame_len;
    for (int c = 0; c < core_channels; c++) {
        KRAACChannel *ch = &che->channels[c];
        if (ch->usac.core_mode)
            continue;
        noise_fill(ch, ccfl);
        ac->procs.scalefactor_gains(ch);
        scale_bands(ac, ch);
    }

    KRUSACStereoState *st = &che->usac;
    bool tns_done[2] = {};
    if (core_channels == 2 && st->common_window) {
        // TNS runs here, before stereo decoding, unless tns_on_lr asks for it on the finished left
        // and right channels in the last loop. tns_done keeps a channel from being filtered twice.
        if (!st->tns_on_lr)
            for (int c = 0; c < 2; c++) {
                KRAACChannel *ch = &che->channels[c];
                if (ch->tns.present) {
                    ac->procs.tns_filter(ch->spectrum, &ch->tns, &ch->ics, 1);
                    tns_done[c] = true;
                }
            }
        if (st->ms_mask_mode == 1 || st->ms_mask_mode == 2)
            ac->procs.ms_stereo(ac, che);
        else if (st->ms_mask_mode == 3)
            complex_prediction(usac, che);
    }
    // Saved for pairs without prediction as well, so that the next frame does not build on an
    // older one. The copy is taken before the TNS filtering of the loop below.
    if (core_channels == 2) {
        for (KRAACChannel &ch : che->channels)
            memcpy(ch.usac.prev_spectrum, ch.spectrum, sizeof(ch.spectrum));
        memcpy(st->prev_alpha_q_re, st->alpha_q_re, sizeof(st->alpha_q_re));
        memcpy(st->prev_alpha_q_im, st->alpha_q_im, sizeof(st->alpha_q_im));
    }

    for (int c = 0; c < core_channels; c++) {
        KRAACChannel *ch = &che->channels[c];
        if (ch->tns.present && !tns_done[c])
            ac->procs.tns_filter(ch->spectrum, &ch->tns, &ch->ics, 1);
        if (ch->usac.core_mode) {
            // Linear-prediction frames are not decoded: silence, and
            // nothing of an earlier frame overlaps into the next one.
            memset(ch->output, 0, ccfl * sizeof(float));
            memset(ch->overlap, 0, sizeof(ch->overlap));
            continue;
        }
        if (kr_aac_cur_config(ac)->frame_length_short)
            ac->procs.synth_768(ac, ch);
        else
            ac->procs.synth_1024(ac, ch);
    }
}
