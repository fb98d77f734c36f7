// The AAC encoder's frame callback: input history, window decisions and
// transforms, the coder operations in their fixed order, the raw data
// block, and the rate control that recodes the block until its size suits
// the bit rate.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <cstdlib>

#include "libnxcodec/aac/coder.h"
#include "libnxcodec/aac/aacenc_internal.h"
#include "libnxcodec/aac/psy.h"
#include "libnxcodec/aac/tables.h"
#include "libnxcodec/encode.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"

namespace {

// Strict rate control ("bt" 0), and any block past the largest allowed,
// lowers lambda by at least 10 % a pass; past this many passes the block
// is coded without spectrum, the smallest block there is.
constexpr int kMaxStrictPasses = 40;
// Perceptual entropy per bit, as the model counts it.
constexpr float kPeToBits = 1.18f;

float start_lambda(const NXCodecContext *avctx)
{
    return avctx->global_quality > 0 ? float(avctx->global_quality) : 120.0f;
}

// Sets the ics of one channel from its window decision.
void apply_window_decision(KRAACEncContext *s, KRAACEncChannel *sce, const KRPsyWindowInfo &wi,
                           bool lfe)
{
    KRAACEncICS &ics = sce->ics;
    ics.window_sequence[1] = ics.window_sequence[0];
    ics.window_sequence[0] = wi.window_type[0];
    ics.window_shape[1] = ics.window_shape[0];
    ics.window_shape[0] = uint8_t(wi.window_shape);
    ics.num_windows = wi.num_windows;
    const int is_short = wi.num_windows == 8;
    ics.swb_width = s->psy_ctx.bands[is_short];
    if (lfe)
        ics.num_swb = s->sr_index < 8 ? 3 : 1;
    else
        ics.num_swb = s->psy_ctx.num_bands[is_short];
    if (ics.max_sfb > ics.num_swb)
        ics.max_sfb = uint8_t(ics.num_swb);
    ics.swb_offset = is_short ? kr_aac_band_offsets_128[s->sr_index]
                              : kr_aac_band_offsets_1024[s->sr_index];
    ics.tns_max_bands = is_short ? kr_aac_tns_band_limit_128[s->sr_index]
                                 : kr_aac_tns_band_limit_1024[s->sr_index];
    for (int w = 0; w < ics.num_windows && w < 8; w++)
        ics.window_group_length[w] = uint8_t(wi.grouping[w]);
}

// Calls fn(b, start, width) for every band of every window of a common
// window pair; b indexes the group's per-band arrays, start the window's
// coefficients.
template <typename Fn> void for_each_window_band(const KRAACEncICS &ics, Fn fn)
{
    for (int w = 0; w < ics.num_windows; w += ics.window_group_length[w]) {
        for (int w2 = 0; w2 < ics.window_group_length[w]; w2++) {
            int start = (w + w2) * 128;
            for (int g = 0; g < ics.num_swb; g++) {
                fn(w * 16 + g, start, ics.swb_width[g]);
                start += ics.swb_width[g];
            }
        }
    }
}

void apply_intensity_stereo(KRAACEncElement *cpe)
{
    KRAACEncChannel &ch0 = cpe->channel[0];
    KRAACEncChannel &ch1 = cpe->channel[1];
    for_each_window_band(ch0.ics, [&](int b, int start, int width) {
        if (!cpe->is_used[b])
            return;
        float p = float(2 * (ch1.band_codebook[b] - 14) - 1);
        if (cpe->ms_used[b])
            p = -p;
        const float scale = ch0.is_gain[b];
        for (int i = 0; i < width; i++) {
            ch0.spectrum[start + i] = (ch0.spectrum[start + i] + p * ch1.spectrum[start + i]) *
                                      scale;
            ch1.spectrum[start + i] = 0.0f;
        }
    });
}

void apply_mid_side_stereo(KRAACEncElement *cpe)
{
    KRAACEncChannel &ch0 = cpe->channel[0];
    KRAACEncChannel &ch1 = cpe->channel[1];
    for_each_window_band(ch0.ics, [&](int b, int start, int width) {
        if (!cpe->ms_used[b] || cpe->is_used[b] || ch0.band_codebook[b] > 12 ||
            ch1.band_codebook[b] > 12)
            return;
        float *L = ch0.spectrum + start;
        float *R = ch1.spectrum + start;
        for (int i = 0; i < width; i++) {
            L[i] = (L[i] + R[i]) * 0.5f;
            R[i] = L[i] - R[i];
        }
    });
}

// max_sfb, group-wide zero flags and the M/S mask mode of an element.
void adjust_frame_information(KRAACEncElement *cpe, int chans)
{
    int maxsfb = 0;
    for (int ch = 0; ch < chans; ch++) {
        KRAACEncChannel &sce = cpe->channel[ch];
        KRAACEncICS &ics = sce.ics;
        sce.pulse.number_pulse = 0;
        int cmaxsfb = 0;
        for (int w = 0; w < ics.num_windows; w += ics.window_group_length[w]) {
            int c = ics.num_swb;
            while (c > 0 && sce.zero_band[w * 16 + c - 1])
                c--;
            if (c > cmaxsfb)
                cmaxsfb = c;
        }
        if (sce.tns.present && cmaxsfb < sce.tns.top_band)
            cmaxsfb = sce.tns.top_band;
        ics.max_sfb = uint8_t(cmaxsfb);
        for (int w = 0; w < ics.num_windows; w += ics.window_group_length[w]) {
            for (int g = 0; g < ics.max_sfb; g++) {
                int zero = 1;
                for (int w2 = w; w2 < w + ics.window_group_length[w]; w2++)
                    zero &= sce.zero_band[w2 * 16 + g] ? 1 : 0;
                sce.zero_band[w * 16 + g] = uint8_t(zero);
            }
        }
        if (cmaxsfb > maxsfb)
            maxsfb = cmaxsfb;
    }
    if (chans < 2 || !cpe->common_window)
        return;
    cpe->channel[0].ics.max_sfb = uint8_t(maxsfb);
    cpe->channel[1].ics.max_sfb = uint8_t(maxsfb);
    const KRAACEncICS &ics = cpe->channel[0].ics;
    int msc = 0;
    for (int w = 0; w < ics.num_windows; w++)
        for (int g = 0; g < ics.max_sfb; g++)
            if (cpe->ms_used[w * 16 + g])
                msc++;
    if (msc == 0 || ics.max_sfb == 0)
        cpe->ms_mask_present = 0;
    else
        cpe->ms_mask_present = msc < ics.max_sfb * ics.num_windows ? 1 : 2;
}

bool same_window(const KRPsyWindowInfo &a, const KRPsyWindowInfo &b)
{
    if (a.window_type[0] != b.window_type[0] || a.window_shape != b.window_shape)
        return false;
    for (int w = 0; w < a.num_windows; w++)
        if (a.grouping[w] != b.grouping[w])
            return false;
    return true;
}

// A channel without spectrum: the smallest stream it can have.
void silence_channel(KRAACEncChannel *sce)
{
    memset(sce->zero_band, 1, sizeof(sce->zero_band));
    memset(sce->band_codebook, 0, sizeof(sce->band_codebook));
    memset(&sce->tns, 0, sizeof(sce->tns));
}

// Undoes stereo, TNS and clip avoidance before a block is coded again.
void restore_spectra(KRAACEncContext *s)
{
    for (int i = 0; i < s->element_map[0]; i++) {
        const int chans = s->element_map[1 + i] == KR_AAC_ENC_CPE ? 2 : 1;
        for (int ch = 0; ch < chans; ch++) {
            KRAACEncChannel &sce = s->elements[i].channel[ch];
            memcpy(sce.spectrum, sce.pristine_coeffs, sizeof(sce.spectrum));
        }
    }
}

} // namespace

int kr_aac_encode_frame(NXCodecContext *avctx, NXPacket *pkt, const NXFrame *frame,
                        int *got_packet)
{
    auto *s = static_cast<KRAACEncContext *>(avctx->priv_data);
    KRPsyWindowInfo windows[16];
    int ret;

    if (frame) {
        // The framework checks this; direct callers get the same guard.
        if (frame->nb_samples > avctx->frame_size || frame->nb_samples < 0)
            return NXERROR(EINVAL);
        ret = kr_af_queue_add(&s->frame_queue, frame);
        if (ret < 0)
            return ret;
        for (int c = 0; c < s->channels; c++) {
            float *buf = s->sample_bufs[c];
            memcpy(buf + 1024, buf + 2048, 1024 * sizeof(float));
            memcpy(buf + 2048, frame->extended_data[s->channel_order[c]],
                   size_t(frame->nb_samples) * sizeof(float));
            memset(buf + 2048 + frame->nb_samples, 0,
                   size_t(1024 - frame->nb_samples) * sizeof(float));
        }
    } else {
        if (!s->frame_queue.remaining_samples ||
            (!s->frame_queue.frame_count && !s->frame_queue.frame_alloc))
            return 0;
        for (int c = 0; c < s->channels; c++) {
            float *buf = s->sample_bufs[c];
            memcpy(buf + 1024, buf + 2048, 1024 * sizeof(float));
            memset(buf + 2048, 0, 1024 * sizeof(float));
        }
    }
    if (!avctx->frame_number) {
        // The first block holds the priming silence and this frame; its
        // window is decided now, from the look-ahead that covers its short
        // windows, as every later block's is one frame ahead. Decided
        // with the next frame's look-ahead instead, it was a long window
        // whatever the first frame began with.
        int c = 0;
        for (int i = 0; i < s->element_map[0]; i++) {
            const int type = s->element_map[1 + i];
            const int chans = type == KR_AAC_ENC_CPE ? 2 : 1;
            for (int ch = 0; ch < chans; ch++, c++)
                if (type != KR_AAC_ENC_LFE)
                    s->elements[i].channel[ch].ics.window_sequence[0] =
                        s->psy_ctx.model
                            ->window(&s->psy_ctx, s->sample_bufs[c] + 1024,
                                     s->sample_bufs[c] + 1536, c, KR_PSY_ONLY_LONG)
                            .window_type[0];
        }
        return 0;
    }

    const int nb_elements = s->element_map[0];
    int start_ch = 0;
    for (int i = 0; i < nb_elements; i++) {
        const int type = s->element_map[1 + i];
        const int chans = type == KR_AAC_ENC_CPE ? 2 : 1;
        KRAACEncElement *cpe = &s->elements[i];
        for (int ch = 0; ch < chans; ch++) {
            const int c = start_ch + ch;
            KRAACEncChannel *sce = &cpe->channel[ch];
            float *audio = s->sample_bufs[c];
            KRPsyWindowInfo &wi = windows[c];
            s->current_channel = c;
            if (type == KR_AAC_ENC_LFE) {
                memset(&wi, 0, sizeof(wi));
                wi.window_type[0] = KR_PSY_ONLY_LONG;
                wi.window_shape = 0;
                wi.num_windows = 1;
                wi.grouping[0] = 1;
            } else {
                wi = s->psy_ctx.model->window(&s->psy_ctx, audio + 1024,
                                              frame ? audio + 1536 : nullptr, c,
                                              sce->ics.window_sequence[0]);
            }
            apply_window_decision(s, sce, wi, type == KR_AAC_ENC_LFE);
            kr_aac_enc_analyse_channel(s, sce, &wi, audio);
            for (int k = 0; k < 1024; k++) {
                if (!(fabs(double(sce->spectrum[k])) < 1e16)) {
                    nx_log(avctx, NX_LOG_ERROR, "Input contains (near) NaN/+-Inf\n");
                    return NXERROR(EINVAL);
                }
            }
            kr_aac_enc_clip_avoidance(sce);
        }
        start_ch += chans;
    }

    ret = kr_alloc_packet(avctx, pkt, int64_t(s->channels) * 8192);
    if (ret < 0)
        return ret;

    const bool qscale = avctx->flags & NX_CODEC_FLAG_QSCALE;
    const int max_bits = 6144 * s->channels - 3;
    int rate_bits = int(int64_t(avctx->bit_rate) * 1024 / avctx->sample_rate);
    if (rate_bits > max_bits)
        rate_bits = max_bits;
    // A block of short windows, or the first after a quiet one, needs far
    // more bits than a steady long block for the same noise: it may spend
    // half of what earlier blocks left unspent. Its lambda is raised in
    // proportion for its passes and put back after them, so the steady
    // blocks' lambda does not follow the spike.
    bool transient = false;
    for (int c = 0; c < s->channels; c++) {
        // A start window only leads into the short blocks that hold the
        // attack; they are the ones to spend on.
        const int seq = windows[c].window_type[0];
        transient |= seq == KR_PSY_EIGHT_SHORT || (s->prev_frame_quiet && seq != KR_PSY_LONG_START);
    }
    const float carried_lambda = s->lambda;
    int frame_rate_bits = rate_bits;
    if (transient && !qscale && avctx->bit_rate_tolerance != 0 && s->reservoir_bits > 0) {
        frame_rate_bits = rate_bits + s->reservoir_bits / 2;
        s->lambda = fminf(s->lambda * float(frame_rate_bits) / float(rate_bits), 65536.0f);
    } else {
        transient = false;
        // Every other block at a bit rate aims an eighth of the reservoir
        // off the nominal size: what quiet blocks left goes to the blocks
        // after them, and a debt that short blocks ran up is paid back
        // instead of raising the rate (music from the first sample came
        // out 6 % over).
        if (!qscale && avctx->bit_rate_tolerance != 0)
            frame_rate_bits = std::max(rate_bits / 2, rate_bits + s->reservoir_bits / 8);
    }
    // The model keeps its reservoir in its own frame budget, which stops
    // at KR_PSY_MAX_FRAME_BITS a channel: above that rate the last block
    // is given to it scaled to that budget. Given unscaled, every block
    // at the rate looked like a drained reservoir, the model allotted an
    // eighth of its budget and raised its thresholds to fit, and the more
    // was asked the worse the blocks came out.
    const int chan_rate_bits = rate_bits / s->channels;
    int psy_prev_bits = s->prev_frame_bits / s->channels;
    if (chan_rate_bits > KR_PSY_MAX_FRAME_BITS)
        psy_prev_bits = int(int64_t(psy_prev_bits) * KR_PSY_MAX_FRAME_BITS / chan_rate_bits);
    int its = 0, strict_passes = 0, long_passes = 0;
    // Changing lambda only helps when the block's size follows it: a (near)
    // silent block stays short whatever lambda is, and raises would pile up
    // over a pause (to the clamp) and overspend the frames after it; an
    // onset after one would pull lambda down as far.
    int prev_pass_bits = -1;
    float lambda_before_change = 0.0f;
    bool quiet = false;
    bool ms_seen = false, intensity_seen = false, tns_seen = false, silent = false;
    const float gq = avctx->global_quality ? float(avctx->global_quality) : 120.0f;
    for (;;) {
        kr_put_bits_init(&s->writer, pkt->data, pkt->size);
        if ((avctx->frame_number & 255) == 1 && !(avctx->flags & NX_CODEC_FLAG_BITEXACT))
            kr_aac_put_identification(s, kr_aac_enc_ident);
        int instances[4] = {0, 0, 0, 0};
        int target_bits = 0;
        float demand_pe = 0.0f;
        start_ch = 0;
        for (int i = 0; i < nb_elements; i++) {
            const int type = s->element_map[1 + i];
            const int chans = type == KR_AAC_ENC_CPE ? 2 : 1;
            KRAACEncElement *cpe = &s->elements[i];
            cpe->common_window = 0;
            memset(cpe->ms_used, 0, sizeof(cpe->ms_used));
            memset(cpe->is_used, 0, sizeof(cpe->is_used));
            kr_aac_put_element_header(s, type, instances[type]++);
            const float *coeffs[2];
            for (int ch = 0; ch < chans; ch++) {
                KRAACEncChannel *sce = &cpe->channel[ch];
                coeffs[ch] = sce->spectrum;
                memset(&sce->tns, 0, sizeof(sce->tns));
                for (int w = 0; w < 128; w++)
                    if (sce->band_codebook[w] > 12)
                        sce->band_codebook[w] = 0;
            }
            s->psy_ctx.bitres.alloc = -1;
            s->psy_ctx.bitres.bits = psy_prev_bits;
            s->psy_ctx.model->analyze(&s->psy_ctx, start_ch, coeffs, &windows[start_ch]);
            for (int ch = 0; ch < chans; ch++)
                demand_pe += s->psy_ctx.ch[start_ch + ch].entropy;
            if (s->psy_ctx.bitres.alloc > 0) {
                target_bits =
                    int(float(target_bits) + float(s->psy_ctx.bitres.alloc) * (s->lambda / gq));
                s->psy_ctx.bitres.alloc /= chans;
            }
            s->current_element_type = type;
            for (int ch = 0; ch < chans; ch++) {
                KRAACEncChannel *sce = &cpe->channel[ch];
                s->current_channel = start_ch + ch;
                // TNS filters before the search, so that the quantiser
                // steps suit the coefficients that are quantised and the
                // decoder's synthesis filter shapes noise of the intended
                // level.
                if (s->options.aac_tns && s->coder->choose_tns && s->coder->apply_tns_filter) {
                    s->coder->choose_tns(s, sce);
                    s->coder->apply_tns_filter(s, sce);
                    kr_aac_tns_adjust_bands(s, sce);
                    if (sce->tns.present)
                        tns_seen = true;
                }
                if (s->options.aac_pns && s->coder->mark_noise_candidates)
                    s->coder->mark_noise_candidates(s, avctx, sce);
                s->coder->choose_scalefactors(avctx, s, sce, s->lambda);
                if (silent)
                    silence_channel(sce);
            }
            if (chans > 1)
                cpe->common_window = same_window(windows[start_ch], windows[start_ch + 1]);
            if (!silent) {
                for (int ch = 0; ch < chans; ch++) {
                    KRAACEncChannel *sce = &cpe->channel[ch];
                    s->current_channel = start_ch + ch;
                    if (s->options.aac_pns && s->coder->choose_noise_bands)
                        s->coder->choose_noise_bands(s, avctx, sce);
                }
                s->current_channel = start_ch;
                if (chans > 1 && s->options.aac_is) {
                    if (s->coder->choose_intensity)
                        s->coder->choose_intensity(s, avctx, cpe);
                    if (cpe->uses_intensity)
                        intensity_seen = true;
                    if (cpe->common_window)
                        apply_intensity_stereo(cpe);
                }
                if (chans > 1 && s->options.aac_ms) {
                    if (s->options.aac_ms < 0 && s->coder->choose_mid_side) {
                        s->coder->choose_mid_side(s, cpe);
                    } else if (cpe->common_window) {
                        memset(cpe->ms_used, 1, sizeof(cpe->ms_used));
                    }
                    if (cpe->common_window)
                        apply_mid_side_stereo(cpe);
                }
            }
            adjust_frame_information(cpe, chans);
            if (chans > 1) {
                kr_aac_put_cpe_header(s, cpe);
                if (cpe->common_window && cpe->ms_mask_present)
                    ms_seen = true;
            }
            for (int ch = 0; ch < chans; ch++) {
                s->current_channel = start_ch + ch;
                kr_aac_put_channel_stream(s, cpe, &cpe->channel[ch], cpe->common_window);
            }
            start_ch += chans;
        }

        // Rate control over what was written (END not yet).
        if (qscale || silent)
            break;
        const int frame_bits = put_bits_count(&s->writer);
        if (avctx->bit_rate_tolerance == 0) {
            if (rate_bits < frame_bits) {
                s->lambda *= fminf(0.9f, float(rate_bits) / float(frame_bits));
                if (++strict_passes >= kMaxStrictPasses)
                    silent = true;
                // Stereo and TNS work in place: recode from the transform.
                if (ms_seen || intensity_seen || tns_seen)
                    restore_spectra(s);
                continue;
            }
            s->lambda = start_lambda(avctx);
            break;
        }
        const int R = frame_rate_bits;
        int too_many = target_bits > R ? target_bits : R;
        if (too_many > max_bits)
            too_many = max_bits;
        int too_few = R - R / 4;
        if (too_few < target_bits)
            too_few = target_bits;
        if (too_few > too_many)
            too_few = too_many;
        too_few -= too_few / 8;
        too_many += too_many / 2;
        // Quiet against the bits the model can allot: above its ceiling
        // (some 110 kb/s a channel) every block looked quiet against the
        // rate, lambda was never raised, and asking for more gave less.
        const int quiet_bits = std::min(rate_bits, KR_PSY_MAX_FRAME_BITS * s->channels);
        quiet = demand_pe < float(quiet_bits - quiet_bits / 4) * kPeToBits;
        if (frame_bits < too_few && quiet)
            break; // nothing more to code
        // A block under its bound that is not quiet keeps its passes: the
        // coder holds its size within a band around its target, so a
        // first raise of lambda may not move it yet (the attack opening
        // a stream stayed at two thirds of its bits).
        if (prev_pass_bits >= 0 && abs(frame_bits - prev_pass_bits) <= prev_pass_bits / 16 &&
            frame_bits > too_many && frame_bits < max_bits) {
            // The last change of lambda moved the block no nearer: this
            // block's size does not follow lambda, which is left as it was.
            s->lambda = lambda_before_change;
            break;
        }
        if (its == 0 || (its < 5 && (frame_bits < too_few || frame_bits > too_many)) ||
            frame_bits >= max_bits) {
            float ratio = float(R) / float(frame_bits);
            if (frame_bits >= too_few && frame_bits <= too_many)
                ratio = fminf(fmaxf(sqrtf(sqrtf(ratio)), 0.9f), 1.1f);
            else
                ratio = sqrtf(ratio);
            // A block past the largest a channel may have is never kept:
            // near the top rates it lay within a tenth of its target and
            // was accepted.
            const bool too_long = frame_bits > max_bits;
            if (too_long) {
                ratio = fminf(ratio, 0.9f);
                if (++long_passes >= kMaxStrictPasses)
                    silent = true;
            }
            const float lambda_now = s->lambda;
            s->lambda = fminf(fmaxf(s->lambda * ratio, FLT_EPSILON), 65536.0f);
            if (!too_long && ratio > 0.9f && ratio < 1.1f)
                break;
            prev_pass_bits = frame_bits;
            lambda_before_change = lambda_now;
            if (ms_seen || intensity_seen || tns_seen)
                restore_spectra(s);
            its++;
            continue;
        }
        break;
    }
    if (silent)
        s->lambda = start_lambda(avctx);
    else if (transient)
        s->lambda = carried_lambda;

    kr_put_bits(&s->writer, 3, KR_AAC_ENC_END);
    kr_put_bits_flush(&s->writer);
    pkt->size = put_bits_count(&s->writer) >> 3;
    s->prev_frame_bits = pkt->size * 8;
    s->reservoir_bits += rate_bits - s->prev_frame_bits;
    if (s->reservoir_bits > max_bits - rate_bits)
        s->reservoir_bits = max_bits - rate_bits;
    if (s->reservoir_bits < -max_bits)
        s->reservoir_bits = -max_bits;
    s->prev_frame_quiet = quiet;
    s->lambda_total += s->lambda;
    s->packets_counted++;
    kr_af_queue_remove(&s->frame_queue, avctx->frame_size, &pkt->pts, &pkt->duration);
    pkt->flags |= NX_PKT_FLAG_KEY;
    *got_packet = 1;
    return 0;
}
