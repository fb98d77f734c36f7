// Analysis windowing and MDCT of the AAC encoder, with the input peak
// measurement and the clip-avoidance scaling of the spectrum.
#include <cmath>
#include <cstring>

#include "libnxcodec/aac/aacenc_internal.h"
#include "libnxcodec/aac/tables.h"
#include "libnxcodec/aac/sinewin.h"

namespace {

// Any nonzero shape picks the Kaiser-Bessel table, zero the sine one.
const float *long_window(int shape)
{
    return shape ? kr_aac_kbd_window_1024 : kr_sine_window_1024;
}

const float *short_window(int shape)
{
    return shape ? kr_aac_kbd_window_128 : kr_sine_window_128;
}

// Rising edges that overlap the previous frame take its shape.
void apply_only_long_window(NXFloatDSPContext *fdsp, KRAACEncChannel *sce, const float *audio)
{
    const KRAACEncICS &ics = sce->ics;
    float *out = sce->windowed;
    fdsp->vector_fmul(out, audio, long_window(ics.window_shape[1]), 1024);
    fdsp->vector_fmul_reverse(out + 1024, audio + 1024, long_window(ics.window_shape[0]), 1024);
}

// Bridges from long to short blocks. The older half rises over all 1024 samples; the newer half
// stays flat for 448, falls over 128 and is zero for the last 448. That short fall lies exactly
// where the first short window of the next frame rises, so the two overlap correctly.
void apply_long_start_window(NXFloatDSPContext *fdsp, KRAACEncChannel *sce, const float *audio)
{
    const KRAACEncICS &ics = sce->ics;
    float *out = sce->windowed;
    fdsp->vector_fmul(out, audio, long_window(ics.window_shape[1]), 1024);
    memcpy(out + 1024, audio + 1024, sizeof(out[0]) * 448);
    fdsp->vector_fmul_reverse(out + 1024 + 448, audio + 1024 + 448,
                              short_window(ics.window_shape[0]), 128);
    memset(out + 1024 + 576, 0, sizeof(out[0]) * 448);
}

// Mirror image of the long start window: the 128-sample rise at 448 meets the fall of the previous
// frame's last short window, and the samples before it are zeroed because that frame already
// covers them.
void apply_long_stop_window(NXFloatDSPContext *fdsp, KRAACEncChannel *sce, const float *audio)
{
    const KRAACEncICS &ics = sce->ics;
    float *out = sce->windowed;
    memset(out, 0, sizeof(out[0]) * 448);
    fdsp->vector_fmul(out + 448, audio + 448, short_window(ics.window_shape[1]), 128);
    memcpy(out + 576, audio + 576, sizeof(out[0]) * 448);
    fdsp->vector_fmul_reverse(out + 1024, audio + 1024, long_window(ics.window_shape[0]), 1024);
}

void apply_eight_short_window(NXFloatDSPContext *fdsp, KRAACEncChannel *sce, const float *audio)
{
    const KRAACEncICS &ics = sce->ics;
    // The eight windows together span samples 448 to 1599 of the 2048; the rest is not read here.
    const float *in = audio + 448;
    float *out = sce->windowed;
    const float *swindow = short_window(ics.window_shape[0]);
    const float *pwindow = short_window(ics.window_shape[1]);
    for (int w = 0; w < 8; w++) {
        // Only the first short window overlaps the previous frame, so it alone rises with that
        // frame's shape.
        fdsp->vector_fmul(out, in, w ? swindow : pwindow, 128);
        out += 128;
        in += 128;
        // The input moves on 128 samples per window but the output 256, which gives
        // half-overlapped windows stored end to end: window 7 reads from 1344 and lands at 1792.
        fdsp->vector_fmul_reverse(out, in, swindow, 128);
        out += 128;
    }
}

} // namespace

// Indexed by window_sequence[0], so the order must follow those values, which kr_aac_put_ics_info
// also writes to the stream.
const KRAACApplyWindowFunc kr_aac_apply_window_table[4] = {
    apply_only_long_window,
    apply_long_start_window,
    apply_eight_short_window,
    apply_long_stop_window,
};

// The window sequence, shapes and num_windows must be set beforehand, and audio must hold 2048
// samples. Call it once per frame: it overwrites the older half of audio, and the caller has to
// refill the newer half before the next call.
void kr_aac_enc_analyse_channel(KRAACEncContext *s, KRAACEncChannel *sce, KRPsyWindowInfo *wi,
                                float *audio)
{
    KRAACEncICS &ics = sce->ics;
    const int wlen = 2048 / ics.num_windows;
    float overall = 0.0f;
    for (int w = 0; w < ics.num_windows; w++) {
        // As fmaxf over the samples (a NaN is passed over), without its
        // library call per sample; eight running peaks keep the compares
        // independent. wlen is a multiple of 8.
        float peaks[8] = {};
        for (int i = 0; i < wlen; i += 8)
            for (int j = 0; j < 8; j++) {
                const float a = fabsf(audio[w * 128 + i + j]);
                peaks[j] = a > peaks[j] ? a : peaks[j];
            }
        float peak = 0.0f;
        for (float p : peaks)
            peak = p > peak ? p : peak;
        wi->clipping[w] = peak;
        ics.window_near_clip[w] = peak > 0.95f;
        if (peak > 0.95f)
            overall = fmaxf(overall, peak);
    }
    // One gain serves the whole channel and brings its loudest near-clipping peak down to 0.95: a
    // peak of 1.9 gives 0.5. It is only stored here; kr_aac_enc_clip_avoidance applies it.
    ics.clip_gain = overall > 0.95f ? 0.95f / overall : 1.0f;

    kr_aac_apply_window_table[ics.window_sequence[0]](s->float_dsp, sce, audio);
    if (ics.window_sequence[0] != KR_PSY_EIGHT_SHORT) {
        s->mdct_long_fn(s->mdct_long, sce->spectrum, sce->windowed, sizeof(float));
    } else {
        for (int w = 0; w < 8; w++)
            s->mdct_short_fn(s->mdct_short, sce->spectrum + 128 * w, sce->windowed + 256 * w,
                             sizeof(float));
    }
    // The newer half becomes the older half of the next window.
    memcpy(audio, audio + 1024, sizeof(audio[0]) * 1024);
    // Copied before any clip scaling, which changes spectrum alone.
    memcpy(sce->pristine_coeffs, sce->spectrum, sizeof(sce->spectrum));
}

// Needs max_sfb and the gain from the analysis. The scaling is done in place, so a second call
// would attenuate the bands again.
void kr_aac_enc_clip_avoidance(KRAACEncChannel *sce)
{
    const KRAACEncICS &ics = sce->ics;
    if (ics.clip_gain >= 1.0f)
        return;
    for (int w = 0; w < ics.num_windows; w++) {
        // Each window has its own 128 coefficients, so the band offset restarts with it.
        int start = 0;
        for (int g = 0; g < ics.max_sfb; g++) {
            float *c = sce->spectrum + 128 * w + start;
            for (int i = 0; i < ics.swb_width[g]; i++)
                c[i] *= ics.clip_gain;
            start += ics.swb_width[g];
        }
    }
}
