// AAC joint stereo (mid/side, intensity) and temporal noise shaping.
#include "libnxcodec/aac/aacdec.h"
#include "libnxcodec/aac/tables.h"

// Turns mid and side into left and right in place, band by band. A band is left alone when either
// channel uses noise or intensity coding, since it then holds no mid/side pair; ms_used has
// another meaning for intensity bands, as kr_aac_intensity_stereo shows. Channel 0's window layout
// serves both channels, so the two must share it.
void kr_aac_ms_stereo(KRAACDecContext *ac, ChannelElement *cpe)
{
    const KRAACICS *ics = &cpe->channels[0].ics;
    float *ch0 = cpe->channels[0].spectrum;
    float *ch1 = cpe->channels[1].spectrum;
    const uint16_t *offsets = ics->swb_offset;
    const int max_sfb = cpe->max_sfb_ste;
    int idx = 0;
    for (int g = 0; g < ics->num_window_groups; g++) {
        for (int b = 0; b < max_sfb; b++, idx++) {
            if (cpe->ms_used[idx] && cpe->channels[0].band_codebook[idx] < KR_AAC_NOISE_BT &&
                cpe->channels[1].band_codebook[idx] < KR_AAC_NOISE_BT) {
                for (int w = 0; w < ics->window_group_length[g]; w++)
                    ac->float_dsp->butterflies_float(ch0 + w * 128 + offsets[b],
                                                     ch1 + w * 128 + offsets[b],
                                                     offsets[b + 1] - offsets[b]);
            }
        }
        ch0 += ics->window_group_length[g] * 128;
        ch1 += ics->window_group_length[g] * 128;
    }
}

// Rebuilds the second channel's intensity bands as scaled copies of the first, so channel 0 must
// already hold its final decoded lines for these bands.
void kr_aac_intensity_stereo(KRAACDecContext *ac, ChannelElement *cpe, int ms_present)
{
    const KRAACICS *ics = &cpe->channels[1].ics;
    const KRAACChannel *sce1 = &cpe->channels[1];
    float *coef0 = cpe->channels[0].spectrum;
    float *coef1 = cpe->channels[1].spectrum;
    const uint16_t *offsets = ics->swb_offset;
    int idx = 0;
    for (int g = 0; g < ics->num_window_groups; g++) {
        for (int b = 0; b < ics->max_sfb; b++, idx++) {
            const int type = sce1->band_codebook[idx];
            if (type != KR_AAC_INTENSITY_BT && type != KR_AAC_INTENSITY_BT2)
                continue;
            // Type 15 gives 1 and type 14 gives -1. With ms_present, a set ms_used flag inverts
            // that, so type 14 with the flag set ends at +1; the flag must be 0 or 1.
            int c = 2 * type - 29;
            if (ms_present)
                c *= 1 - 2 * cpe->ms_used[idx];
            const float scale = static_cast<float>(c) * sce1->band_gains[idx];
            for (int w = 0; w < ics->window_group_length[g]; w++)
                ac->float_dsp->vector_fmul_scalar(coef1 + w * 128 + offsets[b],
                                                  coef0 + w * 128 + offsets[b], scale,
                                                  offsets[b + 1] - offsets[b]);
        }
        coef0 += ics->window_group_length[g] * 128;
        coef1 += ics->window_group_length[g] * 128;
    }
}

void kr_aac_tns_filter(float *coef, const KRAACTNS *tns, const KRAACICS *ics, int decode)
{
    const int mmm = ics->tns_max_bands < ics->max_sfb ? ics->tns_max_bands : ics->max_sfb;
    if (!mmm)
        return;
    for (int w = 0; w < ics->num_windows; w++) {
        int bottom = ics->num_swb;
        for (int f = 0; f < tns->n_filt[w]; f++) {
            const int top = bottom;
            // Filters stack downward from the top band: with 49 bands, lengths 20 and 15 cover
            // bands 29 to 48 and then 14 to 28. A filter of order 0 still uses up its length, so
            // this comes before the order test.
            bottom = top - tns->length[w][f] > 0 ? top - tns->length[w][f] : 0;
            const int order = tns->order[w][f];
            if (!order)
                continue;
            float lpc[20];
            kr_aac_lpc_from_reflection(lpc, tns->coef[w][f], order);
            // Both ends are clamped to the coded bands, which may leave nothing to filter.
            const int start = ics->swb_offset[bottom < mmm ? bottom : mmm];
            const int end = ics->swb_offset[top < mmm ? top : mmm];
            const int size = end - start;
            if (size <= 0)
                continue;
            int inc, p;
            if (tns->direction[w][f]) {
                inc = -1;
                p = end - 1;
            } else {
                inc = 1;
                p = start;
            }
            p += w * 128;
            if (decode) {
                for (int m = 0; m < size; m++, p += inc)
                    for (int i = 1; i <= (m < order ? m : order); i++)
                        coef[p] -= coef[p - i * inc] * lpc[i - 1];
            } else {
                // All-zero: the taps read the values before filtering.
                float history[21] = {};
                for (int m = 0; m < size; m++, p += inc) {
                    const float x = coef[p];
                    for (int i = 1; i <= (m < order ? m : order); i++)
                        coef[p] += history[i - 1] * lpc[i - 1];
                    // The shift writes history[order], which is why the array has one entry more
                    // than lpc.
                    for (int i = order; i > 0; i--)
                        history[i] = history[i - 1];
                    history[0] = x;
                }
            }
        }
    }
}
