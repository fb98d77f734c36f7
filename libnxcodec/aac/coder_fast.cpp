// The fast quantiser search: a global bit budget, a uniform shift of all
// scalefactors by halving steps, and one step down per over-distorted band
// per iteration, at most ten iterations.
#include <cmath>
#include <cstring>
#include <limits>

#include "libnxcodec/aac/coder.h"
#include "libnxcodec/aac/aacenc_internal.h"
#include "libnxcodec/aac/tables.h"
#include "libnxcodec/nxcodec.h"

// Seeds one channel's scalefactors from the psychoacoustic thresholds, then alternates two steps
// until nothing changes or the iteration limit is reached. The inner search moves the scalefactors
// towards the bit budget and leaves the distortion of the costed bands in dists. The outer step
// reads dists and refines bands that exceed their limit, which costs bits again, so the next round
// repeats the search. The psychoacoustic bands of current_channel must be filled first. When no
// band has anything to code, the function returns early with codebook 0 throughout.
void kr_aac_choose_scalefactors_fast(NXCodecContext *avctx, KRAACEncContext *s,
                                     KRAACEncChannel *sce, float lambda)
{
    const KRAACEncICS &ics = sce->ics;
    const KRPsyChannel &pch = s->psy_ctx.ch[s->current_channel];
    const int channels = avctx->ch_layout.nb_channels;
    const float inf = std::numeric_limits<float>::infinity();
    // Bits per channel and frame of 1024 samples, scaled by lambda: 128000 bit/s at 48000 Hz in
    // two channels with lambda 120 gives 1365.
    int destbits = int(double(avctx->bit_rate) * 1024.0 / avctx->sample_rate / channels *
                       (double(lambda) / 120.0));
    if (destbits > 5800)
        destbits = 5800;

    float uplims[128] = {}, dists[128] = {}, maxvals[128] = {};
    float minthr = inf;
    bool allz = false;
    kr_aac_for_each_group_band(ics, [&](int w, int g, int b, int) {
        float uplim = 0.0f;
        int nz = 0;
        for (int w2 = 0; w2 < ics.window_group_length[w]; w2++) {
            const KRPsyBand &band = pch.psy_bands[(w + w2) * 16 + g];
            uplim += band.threshold;
            if (band.energy <= band.threshold || band.threshold == 0.0f) {
                sce->zero_band[(w + w2) * 16 + g] = 1;
                continue;
            }
            nz = 1;
        }
        uplims[b] = uplim * 512;
        sce->band_codebook[b] = 0;
        sce->zero_band[b] = !nz;
        // Despite its name, allz turns true as soon as one band has something to code.
        allz |= nz;
        if (nz)
            minthr = fminf(minthr, uplim);
    });
    kr_aac_for_each_group_band(ics, [&](int w, int g, int b, int) {
        if (sce->zero_band[b]) {
            sce->scalefactor[b] = 140;
            return;
        }
        // uplims carries the factor 512 and minthr does not, so the band with the lowest threshold
        // gets x = 4 * log2(512) = 36 and starts at 176. A threshold about 54 times higher passes
        // 59 and starts at 199.
        const float x = 4.0f * log2f(uplims[b] / minthr);
        sce->scalefactor[b] = x > 59.0f ? 199 : int(140.0f + x);
        // Thresholds lowered by a TNS filter's noise gain do not move a
        // band set to 199: such a band starts lower by the steps that
        // lower its quantisation noise by that gain.
        if (x > 59.0f) {
            const float gain = kr_aac_tns_band_noise_gain(sce, w, g);
            sce->scalefactor[b] -= int(lrintf(2.0f * log2f(gain)));
        }
    });
    if (!allz)
        return;

    s->enc_dsp.abs_pow34(s->scaled_scratch, sce->spectrum, 1024);
    kr_aac_band_cost_cache_next(s);
    const float *scaled = s->scaled_scratch;
    kr_aac_channel_band_peaks(sce, scaled, maxvals);

    int its = 0;
    bool again;
    do {
        int minscaler = sce->scalefactor[0];
        int qstep = its ? 1 : 32;
        do {
            int prev = -1, tbits = 0;
            kr_aac_for_each_group_band(ics, [&](int w, int g, int b, int) {
                const int sf = sce->scalefactor[b];
                if (sce->zero_band[b] || sf >= 218)
                    return;
                if (sf < minscaler)
                    minscaler = sf;
                const int cb = kr_aac_min_codebook_for_peak(maxvals[b], sf);
                int bits = 0;
                const float dist = kr_aac_group_band_cost(s, sce, scaled, w, g, sf, cb, &bits,
                                                          nullptr);
                // The bits are taken off before the scalefactor code is added, so dists holds
                // distortion alone and can be compared with uplims.
                dists[b] = dist - float(bits);
                // Scalefactors stay within 60 of each other here; the index
                // is clipped all the same.
                if (prev != -1) {
                    int idx = sf - prev + 60;
                    idx = idx < 0 ? 0 : idx > 120 ? 120 : idx;
                    bits += kr_aac_sf_code_lengths[idx];
                }
                tbits += bits;
                prev = sf;
            });
            if (tbits > destbits) {
                // Bands near the top stay put: with qstep 32 a band at 176 moves to 208, while one
                // at 199 is not below 186 and keeps its value.
                for (int i = 0; i < 128; i++)
                    if (sce->scalefactor[i] < 218 - qstep)
                        sce->scalefactor[i] += qstep;
            } else {
                for (int i = 0; i < 128; i++)
                    if (sce->scalefactor[i] > 60 - qstep)
                        sce->scalefactor[i] -= qstep;
            }
            qstep >>= 1;
            // After the halving ends, single steps go on while the estimate is over budget by more
            // than 2 percent. Each of them raises band 0 as well, so the bound of 217 ends the
            // loop.
            if (!qstep && tbits > destbits * 1.02 && sce->scalefactor[0] < 217)
                qstep = 1;
        } while (qstep);

        minscaler = minscaler < 60 ? 60 : minscaler > 195 ? 195 : minscaler;
        again = false;
        kr_aac_for_each_group_band(ics, [&](int, int, int b, int) {
            int sf = sce->scalefactor[b];
            const int old = sf;
            // A step that would still leave the band in codebook 0 gains nothing, so the band then
            // drops by two.
            if (dists[b] > uplims[b] && sf > 60) {
                if (kr_aac_min_codebook_for_peak(maxvals[b], sf - 1))
                    sf--;
                else
                    sf -= 2;
            }
            // Keeps the values within 60 of each other, the largest difference the scalefactor
            // code can express.
            sf = sf < minscaler ? minscaler : sf > minscaler + 60 ? minscaler + 60 : sf;
            if (sf > 219)
                sf = 219;
            sce->scalefactor[b] = sf;
            if (sf != old)
                again = true;
            sce->band_codebook[b] = kr_aac_min_codebook_for_peak(maxvals[b], sf);
        });
        its++;
    } while (again && its < 10);
}
