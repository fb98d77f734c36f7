// AAC synthesis filter banks: inverse MDCT, windowing and overlap-add for
// the 1024/128, 960/120 and 768/96 families (one template), AAC-LD and
// AAC-ELD.
#include <cstring>

#include "libnxcodec/aac/aacdec.h"
#include "libnxcodec/aac/tables.h"
#include "libnxcodec/aac/sinewin.h"

namespace {

// Supplies synth_mdct with the short block length, windows and transforms for a frame length N.
// The general template has no body, so an unsupported N fails to compile.
template <int N>
struct SynthFamily;

template <>
struct SynthFamily<1024> {
    static constexpr int M = 128;
    static const float *kbd_long() { return kr_aac_kbd_window_1024; }
    static const float *kbd_short() { return kr_aac_kbd_window_128; }
    static const float *sine_long() { return kr_sine_window_1024; }
    static const float *sine_short() { return kr_sine_window_128; }
    static void tx(KRAACDecContext *ac, bool is_short, float *out, float *in)
    {
        if (is_short)
            ac->mdct128_fn(ac->mdct128, out, in, sizeof(float));
        else
            ac->mdct1024_fn(ac->mdct1024, out, in, sizeof(float));
    }
};

template <>
struct SynthFamily<960> {
    static constexpr int M = 120;
    static const float *kbd_long() { return kr_aac_kbd_window_960; }
    static const float *kbd_short() { return kr_aac_kbd_window_120; }
    static const float *sine_long() { return kr_sine_window_960; }
    static const float *sine_short() { return kr_sine_window_120; }
    static void tx(KRAACDecContext *ac, bool is_short, float *out, float *in)
    {
        if (is_short)
            ac->mdct120_fn(ac->mdct120, out, in, sizeof(float));
        else
            ac->mdct960_fn(ac->mdct960, out, in, sizeof(float));
    }
};

template <>
struct SynthFamily<768> {
    static constexpr int M = 96;
    static const float *kbd_long() { return kr_aac_kbd_window_768; }
    static const float *kbd_short() { return kr_aac_kbd_window_96; }
    static const float *sine_long() { return kr_sine_window_768; }
    static const float *sine_short() { return kr_sine_window_96; }
    static void tx(KRAACDecContext *ac, bool is_short, float *out, float *in)
    {
        if (is_short)
            ac->mdct96_fn(ac->mdct96, out, in, sizeof(float));
        else
            ac->mdct768_fn(ac->mdct768, out, in, sizeof(float));
    }
};

// The transforms return N values, not 2N: the first half of buf overlaps with what the previous
// frame saved, and the second half is saved for the next. For N = 1024, h is 448 and m is 64, so a
// short slope of 128 sits between two flat parts of 448.
template <int N>
void synth_mdct(KRAACDecContext *ac, KRAACChannel *ch)
{
    using F = SynthFamily<N>;
    constexpr int M = F::M;
    constexpr int h = (N - M) / 2;
    constexpr int m = M / 2;
    const KRAACICS *ics = &ch->ics;
    float *in = ch->spectrum;
    float *out = ch->output;
    float *saved = ch->overlap;
    float *buf = ac->buf;
    float *temp = ac->temp;
    const NXFloatDSPContext *dsp = ac->float_dsp;
    const float *lw_prev = ics->window_shape[1] ? F::kbd_long() : F::sine_long();
    const float *sw_prev = ics->window_shape[1] ? F::kbd_short() : F::sine_short();
    const float *sw = ics->window_shape[0] ? F::kbd_short() : F::sine_short();
    const int seq = ics->window_sequence[0];
    const int prev_seq = ics->window_sequence[1];

    if (seq == KR_AAC_EIGHT_SHORT)
        for (int k = 0; k < 8; k++)
            F::tx(ac, true, buf + k * M, in + k * M);
    else
        F::tx(ac, false, buf, in);

    // A full-length slope needs both frames to have one at their common edge. The slope's shape
    // comes from the previous frame, hence lw_prev.
    if ((prev_seq == KR_AAC_ONLY_LONG || prev_seq == KR_AAC_LONG_STOP) &&
        (seq == KR_AAC_ONLY_LONG || seq == KR_AAC_LONG_START)) {
        dsp->vector_fmul_window(out, saved, buf, lw_prev, N / 2);
    } else {
        memcpy(out, saved, h * sizeof(float));
        if (seq == KR_AAC_EIGHT_SHORT) {
            dsp->vector_fmul_window(out + h, saved + h, buf, sw_prev, m);
            for (int k = 1; k < 4; k++)
                dsp->vector_fmul_window(out + h + k * M, buf + (k - 1) * M + m, buf + k * M, sw,
                                        m);
            // The overlap of short blocks 3 and 4 straddles the frame end. Its first m samples
            // finish this output; the rest stays in temp and starts the overlap saved below.
            dsp->vector_fmul_window(temp, buf + 3 * M + m, buf + 4 * M, sw, m);
            memcpy(out + h + 4 * M, temp, m * sizeof(float));
        } else {
            dsp->vector_fmul_window(out + h, saved + h, buf, sw_prev, m);
            // After the short slope the window is flat, so the samples are copied: 448 + 128 + 448
            // fill the 1024.
            memcpy(out + h + M, buf + m, (N / 2 - m) * sizeof(float));
        }
    }

    // Runs after the output is written, because that still needs the previous frame's overlap.
    if (seq == KR_AAC_EIGHT_SHORT) {
        memcpy(saved, temp + m, m * sizeof(float));
        // Blocks 4 to 7 overlap among themselves already here, so the next frame can copy these h
        // samples as they are. The last m values stay unwindowed until the next frame's slope is
        // known.
        for (int k = 5; k < 8; k++)
            dsp->vector_fmul_window(saved + m + (k - 5) * M, buf + (k - 1) * M + m, buf + k * M,
                                    sw, m);
        memcpy(saved + h, buf + 7 * M + m, m * sizeof(float));
    } else if (seq == KR_AAC_LONG_START) {
        memcpy(saved, buf + N / 2, h * sizeof(float));
        // For N = 1024 this reads from 960, which continues the copy above that ended at 512 +
        // 448.
        memcpy(saved + h, buf + 7 * M + m, m * sizeof(float));
    } else {
        memcpy(saved, buf + N / 2, N / 2 * sizeof(float));
    }
}

} // namespace

void kr_aac_synth_1024(KRAACDecContext *ac, KRAACChannel *ch)
{
    synth_mdct<1024>(ac, ch);
}

void kr_aac_synth_960(KRAACDecContext *ac, KRAACChannel *ch)
{
    synth_mdct<960>(ac, ch);
}

void kr_aac_synth_768(KRAACDecContext *ac, KRAACChannel *ch)
{
    synth_mdct<768>(ac, ch);
}

void kr_aac_synth_ld(KRAACDecContext *ac, KRAACChannel *ch)
{
    // 512-sample frames, or 480 with the frame length flag (the same
    // windows scaled: the low-overlap one is flat over 3n/8 and overlaps
    // over n/4).
    const bool short_frames = kr_aac_cur_config(ac)->frame_length_short;
    const int n = short_frames ? 480 : 512;
    float *out = ch->output;
    float *saved = ch->overlap;
    float *buf = ac->buf;
    if (short_frames)
        ac->mdct480_fn(ac->mdct480, buf, ch->spectrum, sizeof(float));
    else
        ac->mdct512_fn(ac->mdct512, buf, ch->spectrum, sizeof(float));
    if (ch->ics.window_shape[1]) {
        // The low-overlap window: its flat parts are plain copies.
        const int flat = 3 * n / 8;
        // With n = 512 this copies 192 samples, overlaps 128 and copies 192 more.
        memcpy(out, saved, flat * sizeof(float));
        ac->float_dsp->vector_fmul_window(out + flat, saved + flat, buf,
                                          short_frames ? kr_sine_window_120 : kr_sine_window_128,
                                          n / 8);
        memcpy(out + flat + n / 4, buf + n / 8, flat * sizeof(float));
    } else {
        ac->float_dsp->vector_fmul_window(out, saved, buf,
                                          short_frames ? kr_sine_window_480 : kr_sine_window_512,
                                          n / 2);
    }
    // Saved last, since the output above reads the old overlap.
    memcpy(saved, buf + n / 2, n / 2 * sizeof(float));
}

// Builds each frame from its own transform output and those of the three frames before it. The
// spectrum is reordered in place and does not survive the call.
void kr_aac_synth_eld(KRAACDecContext *ac, KRAACChannel *ch)
{
    const bool short_frames = kr_aac_cur_config(ac)->frame_length_short;
    const int n = short_frames ? 480 : 512;
    const int h = n / 2, q = n / 4;
    const float *w = short_frames ? kr_aac_eld_synthesis_window_480
                                  : kr_aac_eld_synthesis_window_512;
    float *x = ch->spectrum;
    float *out = ch->output;
    float *s = ch->overlap; // the last three frames' transform outputs
    float *buf = ac->buf;

    // Reorders the coefficients so that the plain inverse MDCT yields the
    // low-delay bank's modulation.
    for (int i = 0; i < h; i += 2) {
        float t = x[i];
        x[i] = -x[n - 1 - i];
        x[n - 1 - i] = t;
        t = x[i + 1];
        x[i + 1] = x[n - 2 - i];
        x[n - 2 - i] = -t;
    }
    if (short_frames)
        ac->mdct480_fn(ac->mdct480, buf, x, sizeof(float));
    else
        ac->mdct512_fn(ac->mdct512, buf, x, sizeof(float));
    for (int i = 0; i < n; i += 2)
        buf[i] = -buf[i];

    // The three loops write n/4, n/2 and n/4 samples. In s the newest frame comes first, so the
    // indices below n, below 2n and below 3n go one, two and three frames back.
    for (int i = q; i < h; i++)
        out[i - q] = buf[h - 1 - i] * w[i - q] + s[i + h] * w[i + n - q] -
                     s[n + h - 1 - i] * w[i + 2 * n - q] - s[2 * n + h + i] * w[i + 3 * n - q];
    for (int i = 0; i < h; i++)
        out[q + i] = buf[i] * w[i + h - q] - s[n - 1 - i] * w[i + h + n - q] -
                     s[n + i] * w[i + h + 2 * n - q] + s[3 * n - 1 - i] * w[i + h + 3 * n - q];
    // The window ends at 15n/4 coefficients, so the oldest frame no longer contributes here.
    for (int i = 0; i < q; i++)
        out[h + q + i] = buf[i + h] * w[i + n - q] - s[h - 1 - i] * w[i + 2 * n - q] -
                         s[n + h + i] * w[i + 3 * n - q];

    // Ages the stored frames by one place and drops the oldest. The ranges overlap, so memcpy
    // would not do, and the sums above must already have read the old order.
    memmove(s + n, s, 2 * n * sizeof(float));
    memcpy(s, buf, n * sizeof(float));
}

void kr_aac_output_clip(KRAACDecContext *, ChannelElement *, int, int)
{
}
