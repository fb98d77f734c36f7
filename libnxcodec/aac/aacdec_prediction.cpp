// Long-term prediction (AAC-LTP) and the backward-adaptive lattice
// predictor of AAC Main.
#include <cstring>

#include "libnxcodec/aac/aacdec.h"
#include "libnxcodec/aac/tables.h"
#include "libnxcodec/aac/sinewin.h"

namespace {

// The predictor's arithmetic runs on floats cut to 16 mantissa bits so that
// every decoder predicts the same values.
float bits_to_float(uint32_t u)
{
    float f;
    memcpy(&f, &u, sizeof(f));
    return f;
}

uint32_t float_to_bits(float f)
{
    uint32_t u;
    memcpy(&u, &f, sizeof(u));
    return u;
}

// Clearing the low 16 bits leaves the sign, the exponent and the top 7 stored mantissa bits, so
// the value moves toward zero.
float trunc16(float x)
{
    return bits_to_float(float_to_bits(x) & 0xFFFF0000u);
}

// Adding half of the dropped range first rounds to nearest, with ties going away from zero: bits
// 0x3F808000 become 0x3F810000.
float round16(float x)
{
    return bits_to_float((float_to_bits(x) + 0x8000u) & 0xFFFF0000u);
}

float even16(float x)
{
    const uint32_t u = float_to_bits(x);
    return bits_to_float((u + 0x7FFFu + (u & 1u)) & 0xFFFF0000u);
}

// A variance of 1.0 fails the "> 1.0f" test in predict_line, so a fresh predictor adds nothing
// until its variance has grown past 1.
void reset_predictor(KRAACPredictorState *ps)
{
    ps->cor[0] = ps->cor[1] = 0.0f;
    ps->var[0] = ps->var[1] = 1.0f;
    ps->r[0] = ps->r[1] = 0.0f;
}

void reset_all_predictors(KRAACPredictorState *ps)
{
    for (int i = 0; i < KR_AAC_MAX_PREDICTORS; i++)
        reset_predictor(&ps[i]);
}

void predict_line(KRAACPredictorState *ps, float *coef, bool output_enable)
{
    constexpr float a = 0.953125f;  // 61/64
    constexpr float alpha = 0.90625f; // 29/32
    const float r0 = ps->r[0], r1 = ps->r[1];
    const float k1 = ps->var[0] > 1.0f ? ps->cor[0] * even16(a / ps->var[0]) : 0.0f;
    const float k2 = ps->var[1] > 1.0f ? ps->cor[1] * even16(a / ps->var[1]) : 0.0f;
    if (output_enable)
        *coef += round16(k1 * r0 + k2 * r1);
    // Has to be read after the prediction is added, since the state follows the reconstructed
    // value.
    const float e0 = *coef;
    const float e1 = e0 - k1 * r0;
    ps->cor[1] = trunc16(alpha * ps->cor[1] + e1 * r1);
    ps->var[1] = trunc16(alpha * ps->var[1] + 0.5f * (e1 * e1 + r1 * r1));
    ps->cor[0] = trunc16(alpha * ps->cor[0] + e0 * r0);
    ps->var[0] = trunc16(alpha * ps->var[0] + 0.5f * (e0 * e0 + r0 * r0));
    ps->r[1] = trunc16(a * (r0 - k1 * e0));
    ps->r[0] = trunc16(a * e0);
}

} // namespace

void kr_aac_main_predict(KRAACDecContext *ac, KRAACChannel *ch)
{
    KRAACICS *ics = &ch->ics;
    KRAACPredictorState *ps = ch->predictor_state;
    if (!ics->predictor_initialized) {
        reset_all_predictors(ps);
        ics->predictor_initialized = 1;
    }
    if (ics->window_sequence[0] == KR_AAC_EIGHT_SHORT) {
        reset_all_predictors(ps);
        return;
    }
    const int sr = kr_aac_cur_config(ac)->sampling_index;
    const int limit = sr < 13 ? kr_aac_predictor_band_limit[sr] : 0;
    for (int sfb = 0; sfb < limit; sfb++) {
        const bool enable = ics->predictor_present && ics->prediction_used[sfb];
        for (int k = ics->swb_offset[sfb]; k < ics->swb_offset[sfb + 1]; k++)
            predict_line(&ps[k], &ch->spectrum[k], enable);
    }
    if (ics->predictor_reset_group)
        for (int i = ics->predictor_reset_group - 1; i < KR_AAC_MAX_PREDICTORS; i += 30)
            reset_predictor(&ps[i]);
}

// Scales old output found at the lag, windows it with this frame's shapes, transforms it forward
// into ac->buf and adds the bands marked as used to the spectrum.
void kr_aac_ltp_predict(KRAACDecContext *ac, KRAACChannel *ch)
{
    const KRAACICS *ics = &ch->ics;
    const KRAACLTP *ltp = &ics->ltp;
    if (ics->window_sequence[0] == KR_AAC_EIGHT_SHORT)
        return;
    const NXFloatDSPContext *dsp = ac->float_dsp;
    const float *lw = ics->window_shape[0] ? kr_aac_kbd_window_1024 : kr_sine_window_1024;
    const float *sw = ics->window_shape[0] ? kr_aac_kbd_window_128 : kr_sine_window_128;
    const float *lw_prev = ics->window_shape[1] ? kr_aac_kbd_window_1024 : kr_sine_window_1024;
    const float *sw_prev = ics->window_shape[1] ? kr_aac_kbd_window_128 : kr_sine_window_128;
    float *p = ch->output; // 2048 floats of scratch until synthesis writes the frame

    const int lag = ltp->lag;
    // The history ends at index 3071, so a lag below 1024 runs out early: lag 500 reads 1548 to
    // 3071, which is 1524 samples, and the other 524 are zeroed.
    const int n = lag < 1024 ? lag + 1024 : 2048;
    for (int i = 0; i < n; i++)
        p[i] = ch->ltp_history[i + 2048 - lag] * ltp->coef;
    memset(p + n, 0, (2048 - n) * sizeof(float));

    if (ics->window_sequence[0] != KR_AAC_LONG_STOP) {
        dsp->vector_fmul(p, p, lw_prev, 1024);
    } else {
        // A stop window rises over the 128 samples from 448; samples 576 to 1023 keep a weight of
        // one and need no multiplication.
        memset(p, 0, 448 * sizeof(float));
        dsp->vector_fmul(p + 448, p + 448, sw_prev, 128);
    }
    if (ics->window_sequence[0] != KR_AAC_LONG_START) {
        dsp->vector_fmul_reverse(p + 1024, p + 1024, lw, 1024);
    } else {
        dsp->vector_fmul_reverse(p + 1472, p + 1472, sw, 128);
        memset(p + 1600, 0, 448 * sizeof(float));
    }

    ac->mdct_ltp_fn(ac->mdct_ltp, ac->buf, p, sizeof(float));
    // The spectrum has not been through TNS decoding yet, so the prediction needs the forward
    // filter before the two can be added.
    if (ch->tns.present)
        ac->procs.tns_filter(ac->buf, &ch->tns, ics, 0);

    const int bands = ics->max_sfb < 40 ? ics->max_sfb : 40;
    for (int sfb = 0; sfb < bands; sfb++)
        if (ltp->used[sfb])
            for (int k = ics->swb_offset[sfb]; k < ics->swb_offset[sfb + 1]; k++)
                ch->spectrum[k] += ac->buf[k];
}

// Must follow this channel's synthesis directly, because it reads the transform output still in
// ac->buf. It overwrites ch->spectrum.
void kr_aac_ltp_update(KRAACDecContext *ac, KRAACChannel *ch)
{
    const KRAACICS *ics = &ch->ics;
    const float *lw = ics->window_shape[0] ? kr_aac_kbd_window_1024 : kr_sine_window_1024;
    const float *sw = ics->window_shape[0] ? kr_aac_kbd_window_128 : kr_sine_window_128;
    const NXFloatDSPContext *dsp = ac->float_dsp;
    float *s = ch->spectrum; // scratch once synthesis is done
    const float *buf = ac->buf;

    if (ics->window_sequence[0] == KR_AAC_EIGHT_SHORT ||
        ics->window_sequence[0] == KR_AAC_LONG_START) {
        if (ics->window_sequence[0] == KR_AAC_EIGHT_SHORT)
            memcpy(s, ch->overlap, 512 * sizeof(float));
        else
            memcpy(s, buf + 512, 448 * sizeof(float));
        memset(s + 576, 0, 448 * sizeof(float));
        dsp->vector_fmul_reverse(s + 448, buf + 960, sw + 64, 64);
        for (int i = 0; i < 64; i++)
            s[512 + i] = buf[1023 - i] * sw[63 - i];
    } else {
        // The transform yields half of the samples; the other half of the falling slope is its
        // mirror image, so s[512] comes from buf[1023].
        dsp->vector_fmul_reverse(s, buf + 512, lw + 512, 512);
        for (int i = 0; i < 512; i++)
            s[512 + i] = buf[1023 - i] * lw[511 - i];
    }

    // The history keeps the previous frame, this frame, and then the windowed, still aliased
    // estimate of the next one.
    memmove(ch->ltp_history, ch->ltp_history + 1024, 1024 * sizeof(float));
    memcpy(ch->ltp_history + 1024, ch->output, 1024 * sizeof(float));
    memcpy(ch->ltp_history + 2048, s, 1024 * sizeof(float));
}
