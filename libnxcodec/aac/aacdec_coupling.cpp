// Coupling channel elements: reading one and adding it into a target's
// spectrum (dependent coupling) or time output (independent coupling).
#include <cmath>

#include "libnxcodec/aac/aacdec.h"
#include "libnxutil/log.h"

// Powers of two with exponents 1/8, 1/4, 1/2 and 1, picked by a 2-bit field as the base for the
// coupling gains.
const float kr_aac_coupling_gain_steps[4] = {1.09050773266525765921f, 1.18920711500272106672f,
                                             1.41421356237309504880f, 2.0f};

// Reads the target list, then the coupling channel's own stream, then one gain list per coupled
// target. The stream must come before the gains because its band layout and codebooks decide how
// many gains are coded.
int kr_aac_read_coupling_element(KRAACDecContext *ac, KRBitReader *gb, ChannelElement *che)
{
    KRAACCoupling *coup = &che->coupling;
    KRAACChannel *sce = &che->channels[0];
    // Set again only at the very end, so a read that fails midway leaves the element marked as not
    // read.
    coup->read_this_frame = 0;

    coup->coupling_point = 2 * static_cast<int>(kr_br_read1(gb));
    coup->num_coupled = static_cast<int>(kr_br_read(gb, 3));
    int num_gain = 0;
    // The coded count is one less than the number of targets, hence the inclusive bound.
    for (int c = 0; c <= coup->num_coupled; c++) {
        num_gain++;
        coup->type[c] = static_cast<int>(kr_br_read1(gb));
        coup->id_select[c] = static_cast<int>(kr_br_read(gb, 4));
        if (coup->type[c] == KR_AAC_TYPE_CPE) {
            coup->ch_select[c] = static_cast<int>(kr_br_read(gb, 2));
            // Value 3 couples both channels of the pair with separate gains, so this target takes
            // two lists.
            if (coup->ch_select[c] == 3)
                num_gain++;
        } else {
            coup->ch_select[c] = 2;
        }
    }
    // Yields 0, 1 or 3 and never 2: a set first bit gives 2 + 1 whatever the second bit is. Value
    // 3 is independent coupling.
    coup->coupling_point += static_cast<int>(kr_br_read1(gb)) || (coup->coupling_point >> 1);

    const int sign = static_cast<int>(kr_br_read1(gb));
    const float scale = kr_aac_coupling_gain_steps[kr_br_read(gb, 2)];

    int ret = kr_aac_read_channel_stream(ac, sce, gb, 0);
    if (ret)
        return ret;

    const KRAACICS *ics = &sce->ics;
    for (int c = 0; c < num_gain; c++) {
        int idx = 0;
        int cge = 1;
        int gain = 0;
        float gain_cache = 1.0f;
        // The first list has no coded gain and stays at 1.0. Later ones hold a common gain or,
        // when cge is 0, a delta per band.
        if (c) {
            cge = coup->coupling_point == 3 ? 1 : static_cast<int>(kr_br_read1(gb));
            gain = cge ? kr_br_read_vlc(gb, kr_aac_sf_vlc, 7, 3) - 60 : 0;
            gain_cache = powf(scale, static_cast<float>(-gain));
        }
        // Independent coupling works on time samples, so a single gain in slot 0 is enough.
        if (coup->coupling_point == 3) {
            coup->gain[c][0] = gain_cache;
            continue;
        }
        for (int g = 0; g < ics->num_window_groups; g++) {
            for (int sfb = 0; sfb < ics->max_sfb; sfb++, idx++) {
                // Zero bands have no coded delta and their gain slot is left unset;
                // kr_aac_couple_spectrum skips the same bands.
                if (sce->band_codebook[idx] == KR_AAC_ZERO_BT)
                    continue;
                if (!cge) {
                    const int t = kr_br_read_vlc(gb, kr_aac_sf_vlc, 7, 3) - 60;
                    if (t) {
                        // Deltas accumulate across bands, and a zero delta reuses the last factor.
                        gain += t;
                        int v = gain;
                        int s = 1;
                        // The lowest bit carries the sign and the rest the exponent: a gain of 5
                        // with scale 2 gives -(2^-2) = -0.25.
                        if (sign) {
                            s -= 2 * (v & 1);
                            v >>= 1;
                        }
                        gain_cache = powf(scale, static_cast<float>(-v)) * static_cast<float>(s);
                    }
                }
                coup->gain[c][idx] = gain_cache;
            }
        }
    }
    coup->read_this_frame = 1;
    return 0;
}

// Adds the coupling spectrum to the target band by band, using the coupling channel's own window
// grouping and band offsets. The index selects the gain list.
void kr_aac_couple_spectrum(KRAACDecContext *ac, KRAACChannel *target, ChannelElement *cce,
                            int index)
{
    if (kr_aac_cur_config(ac)->object_type == KR_AAC_AOT_LTP) {
        nx_log(ac->codec_ctx, NX_LOG_ERROR,
               "Dependent coupling is not supported together with LTP\n");
        return;
    }
    const KRAACChannel *sce = &cce->channels[0];
    const KRAACICS *ics = &sce->ics;
    const float *src = sce->spectrum;
    float *dest = target->spectrum;
    int idx = 0;
    for (int g = 0; g < ics->num_window_groups; g++) {
        for (int sfb = 0; sfb < ics->max_sfb; sfb++, idx++) {
            if (sce->band_codebook[idx] == KR_AAC_ZERO_BT)
                continue;
            const float gain = cce->coupling.gain[index][idx];
            // All windows of a group share the band's gain. Windows lie 128 coefficients apart, so
            // a group of three moves both pointers on by 384.
            for (int w = 0; w < ics->window_group_length[g]; w++)
                for (int k = ics->swb_offset[sfb]; k < ics->swb_offset[sfb + 1]; k++)
                    dest[w * 128 + k] += gain * src[w * 128 + k];
        }
        dest += ics->window_group_length[g] * 128;
        src += ics->window_group_length[g] * 128;
    }
}

void kr_aac_couple_output(KRAACDecContext *ac, KRAACChannel *target, ChannelElement *cce,
                          int index)
{
    // With SBR the output holds twice as many samples per frame.
    const int len = kr_aac_cur_config(ac)->sbr == 1 ? 2048 : 1024;
    ac->float_dsp->vector_fmac_scalar(target->output, cce->channels[0].output,
                                      cce->coupling.gain[index][0], len);
}
