// The two-loop quantiser search (the default coder): an inner loop moves
// all scalefactors together until the channel's bits lie between two
// bounds, an outer loop refines each band against its distortion limit,
// and noise-like bands may be dropped for noise substitution between them.
#include <cmath>
#include <cstring>

#include "libnxcodec/aac/coder.h"
#include "libnxcodec/aac/aacenc_internal.h"
#include "libnxcodec/aac/tables.h"
#include "libnxcodec/nxcodec.h"

namespace {

template <typename T> T clip(T v, T lo, T hi)
{
    return v < lo ? lo : v > hi ? hi : v;
}

// Works out to 4 * log2(peak) + 35, cut to an integer and kept in 0..255: a peak of 1 gives 35 and
// a peak of 16 gives 51. The peak must be above zero, since the logarithm of zero has no integer
// value; the caller checks this.
int peak_to_min_sf(float peak)
{
    return clip(int(((4.0f * log2f(peak) - 69.0f) + 140.0f) - 36.0f), 0, 255);
}

// How evenly the band's energy spreads over its lines against thr: near
// 1 for flat bands, smaller for peaky ones.
float band_form_factor(int group_len, int swb_size, float thresh, const float *scaled,
                       float nzslope)
{
    const float iswb_size = 1.0f / float(swb_size);
    // Needs a band of at least two lines, or this divides by zero.
    const float iswb_sizem1 = 1.0f / float(swb_size - 1);
    const float ethresh = thresh;
    float form = 0.0f, weight = 0.0f;
    for (int w2 = 0; w2 < group_len; w2++) {
        float e = 0.0f, e2 = 0.0f, var = 0.0f, maxval = 0.0f;
        float nzl = 0.0f;
        for (int i = 0; i < swb_size; i++) {
            const float s = fabsf(scaled[w2 * 128 + i]);
            maxval = s > maxval ? s : maxval; // fmaxf would be a library call
            e += s;
            const float s2 = s * s;
            e2 += s2;
            // nzl is a soft count of the lines that matter. A line at or above the per-line limit
            // counts as 1, a weaker one as its energy ratio to the power nzslope: at half the
            // limit and slope 2 it adds 0.25. A zero limit takes the first branch for all lines,
            // so the ratio is never formed with it.
            if (s2 >= ethresh) {
                nzl += 1.0f;
            } else if (nzslope == 2.0f) {
                nzl += (s2 / ethresh) * (s2 / ethresh);
            } else {
                nzl += expf(logf(s2 / ethresh) * nzslope);
            }
        }
        if (e2 > thresh) {
            e *= iswb_size;
            for (int i = 0; i < swb_size; i++) {
                const float d = fabsf(scaled[w2 * 128 + i]) - e;
                var += d * d;
            }
            var = sqrtf(var * iswb_sizem1);
            e2 *= iswb_size;
            // e is now the mean magnitude, so an even window gives 1 and a peaky one less. Sixteen
            // equal lines above the limit end at 1 / 16. A single line of magnitude 1 among 16 has
            // mean 1/16 and deviation 0.25, so frm is 1/16, and its root over nzl = 1 gives 0.25.
            const float frm = e / fminf(e + 4.0f * var, maxval);
            form += e2 * sqrtf(frm) / fmaxf(0.5f, nzl);
            weight += e2;
        }
    }
    // The average over the windows is weighted by their energy. When no window passes the energy
    // test the result is the neutral 1.
    return weight > 0.0f ? form / weight : 1.0f;
}

} // namespace

// Takes the higher of two lines over the bit rate, then the lowest of four caps. At 64000 bit/s
// and 48000 Hz the lines give 12800 and 24500, and the caps 19000, 16000, 22000 and 24000 bring
// the result to 16000 Hz. A rate of zero means no limit below half the sample rate.
int kr_aac_cutoff_from_rate(int frame_bit_rate, int sample_rate)
{
    if (!frame_bit_rate)
        return sample_rate / 2;
    const int br = frame_bit_rate;
    int v = br / 5 > br * 15 / 32 - 5500 ? br / 5 : br * 15 / 32 - 5500;
    const int limits[4] = {3000 + br / 4, 12000 + br / 16, 22000, sample_rate / 2};
    for (int l : limits)
        if (l < v)
            v = l;
    return v;
}

// Entries for bands the walk does not visit keep what the caller stored in them, so the array
// should be cleared first.
void kr_aac_channel_band_peaks(const KRAACEncChannel *sce, const float *scaled,
                               float maxvals[128])
{
    const KRAACEncICS &ics = sce->ics;
    kr_aac_for_each_group_band(ics, [&](int w, int g, int b, int start) {
        maxvals[b] = kr_aac_group_band_peak(ics.window_group_length[w], ics.swb_width[g],
                                            scaled + start);
    });
}

// Searches in place: scalefactor, band_codebook and zero_band of the channel are both working
// state and result. The psychoacoustic bands of the current channel, pns_allowed and the window
// grouping must be set before the call, and lambda must be positive. The statistics are indexed by
// window * 16 + band, with a group's values in the row of its first window.
void kr_aac_choose_scalefactors_twoloop(NXCodecContext *avctx, KRAACEncContext *s,
                                        KRAACEncChannel *sce, float lambda)
{
    const KRAACEncICS &ics = sce->ics;
    const bool qscale = avctx->flags & NX_CODEC_FLAG_QSCALE;
    const KRPsyChannel &pch = s->psy_ctx.ch[s->current_channel];
    const int channels = avctx->ch_layout.nb_channels;

    // Step 1: budget and bandwidth.
    const double D = qscale ? 2.0 : double(channels);
    // Bits per channel for one frame of 1024 samples. For 128000 bit/s stereo at 48000 Hz and
    // lambda 120 this is 1365, which later gives bounds of 1195 and 1535 at a bit rate.
    int refbits = int(double(avctx->bit_rate) * 1024.0 / avctx->sample_rate / D *
                      (double(lambda) / 120.0));
    int destbits = refbits;
    // Lies between 0.25 and 4 and falls as lambda grows, so a higher lambda means tighter
    // distortion limits. At lambda 120 it is about 1.41.
    const float rdlambda = sqrtf(clip(240.0f / lambda, 0.0625f, 16.0f));
    const float zeroscale =
        lambda > 120.0f ? clip(powf(120.0f / lambda, 0.25f), 0.0625f, 1.0f) : 1.0f;
    // A non-negative allocation from the bit reservoir replaces the rate-based target, while
    // refbits stays as it was for the bandwidth estimate below.
    if (s->psy_ctx.bitres.alloc >= 0) {
        const float G = avctx->global_quality ? float(avctx->global_quality) : 120.0f;
        destbits = int(float(s->psy_ctx.bitres.alloc) * (lambda / G));
    }
    const int wlen = 1024 / ics.num_windows;
    int toomanybits, toofewbits, sfoffs, maxits, frame_bit_rate;
    if (qscale) {
        if (s->options.aac_ms && s->current_element_type == KR_AAC_ENC_CPE)
            destbits *= 2;
        toomanybits = 5800;
        toofewbits = destbits / 16;
        sfoffs = ics.num_windows - 1;
        maxits = 60;
        // Turns the frame budget back into bits per second. From here on this value serves only to
        // derive the bandwidth.
        frame_bit_rate = int(refbits * 1.5 * avctx->sample_rate / 1024);
    } else {
        toomanybits = destbits + destbits / 8;
        if (toomanybits > 5800)
            toomanybits = 5800;
        toofewbits = destbits - destbits / 8;
        sfoffs = 0;
        maxits = 30;
        frame_bit_rate = int(avctx->bit_rate / channels);
    }
    if (s->options.aac_pns || s->options.aac_is)
        frame_bit_rate = int(frame_bit_rate * 1.15);
    int bandwidth;
    if (avctx->cutoff > 0) {
        bandwidth = avctx->cutoff;
    } else {
        bandwidth = kr_aac_cutoff_from_rate(frame_bit_rate, avctx->sample_rate);
        if (bandwidth < 3000)
            bandwidth = 3000;
        s->psy_ctx.cutoff = bandwidth;
    }
    const int cutoff = bandwidth * 2 * wlen / avctx->sample_rate;
    const int pns_start_pos = 8000 * wlen / avctx->sample_rate;
    if (destbits > 5800)
        destbits = 5800;
    if (toofewbits > 5800)
        toofewbits = 5800;

    float uplims[128], euplims[128], energies[128], spread_thr_r[128], maxvals[128];
    float dists[128], qenergies[128];
    int band_bits[128] = {0}; // bits of each band at its current scalefactor
    int8_t nzs[128];
    int minsf[128], maxsf[128];
    memset(nzs, 0, sizeof(nzs));
    memset(uplims, 0, sizeof(uplims));
    memset(energies, 0, sizeof(energies));
    memset(spread_thr_r, 0, sizeof(spread_thr_r));
    memset(maxvals, 0, sizeof(maxvals));
    memset(dists, 0, sizeof(dists));
    memset(qenergies, 0, sizeof(qenergies));
    float min_spread_thr_r = -1.0f, max_spread_thr_r = -1.0f;

    // Step 2: zero bands and group statistics.
    bool allz = false;
    kr_aac_for_each_group_band(ics, [&](int w, int g, int b, int start) {
        const int offset = start - w * 128;
        int nz = 0;
        float uplim = 0.0f, energy = 0.0f, spread = 0.0f;
        for (int w2 = 0; w2 < ics.window_group_length[w]; w2++) {
            const KRPsyBand &band = pch.psy_bands[(w + w2) * 16 + g];
            // A window is left out of the group's sums when the band starts at or above the
            // cutoff, when its energy does not exceed the scaled threshold, or when it has no
            // threshold. The last test also keeps zero out of the divisor for spread_thr_r.
            if (offset >= cutoff || band.energy <= band.threshold * zeroscale ||
                band.threshold == 0.0f) {
                sce->zero_band[(w + w2) * 16 + g] = 1;
                continue;
            }
            nz++;
            uplim += band.threshold;
            energy += band.energy;
            spread += band.spread;
        }
        uplims[b] = uplim;
        energies[b] = energy;
        nzs[b] = int8_t(nz);
        // Overrides the mark the loop may have set for the first window: the group's band is coded
        // as soon as one of its windows counts.
        sce->zero_band[b] = !nz;
        // Becomes true once a band is to be coded. If it stays false the function returns after
        // step 3, with the zero flags set and scalefactors of 140.
        allz |= nz > 0;
        if (nz && sce->pns_allowed[b]) {
            // Energy over threshold, divided by the mean spread of the counted windows. Bands with
            // low values are the first candidates for noise substitution in step 7.2.
            spread_thr_r[b] = energy * float(nz) / (uplim * spread);
            if (min_spread_thr_r < 0.0f) {
                min_spread_thr_r = max_spread_thr_r = spread_thr_r[b];
            } else {
                min_spread_thr_r = fminf(min_spread_thr_r, spread_thr_r[b]);
                max_spread_thr_r = fmaxf(max_spread_thr_r, spread_thr_r[b]);
            }
        }
    });

    // Step 3: initial scalefactors.
    int minscaler = 65535;
    kr_aac_for_each_group_band(ics, [&](int, int g, int b, int) {
        if (sce->zero_band[b]) {
            sce->scalefactor[b] = 140;
            return;
        }
        // The allowed noise per line sets the start: a limit of 16 per line gives 147 for long
        // windows, and 256 gives 154. The floor of 0.00125 keeps the logarithm finite.
        const double v =
            140.0 + 1.75 * double(log2f(fmaxf(0.00125f, uplims[b]) / float(ics.swb_width[g]))) +
            sfoffs;
        sce->scalefactor[b] = clip(int(v), 60, 255);
        if (sce->scalefactor[b] < minscaler)
            minscaler = sce->scalefactor[b];
    });
    // All coded bands are pulled into a span of 59 above the lowest one, so no difference between
    // neighbours exceeds the 60 that the scalefactor code can express. With a minimum of 130 the
    // span is 130..189.
    minscaler = clip(minscaler, 104, 219);
    kr_aac_for_each_group_band(ics, [&](int, int, int b, int) {
        if (!sce->zero_band[b])
            sce->scalefactor[b] = clip(sce->scalefactor[b], minscaler, minscaler + 59);
    });

    // Step 4.
    if (!allz)
        return;

    // Step 5: preparation.
    s->enc_dsp.abs_pow34(s->scaled_scratch, sce->spectrum, 1024);
    kr_aac_band_cost_cache_next(s);
    const float *scaled = s->scaled_scratch;
    for (int i = 0; i < 128; i++)
        minsf[i] = 0;
    kr_aac_channel_band_peaks(sce, scaled, maxvals);
    // The floor is stored for all windows of the group, because the inner loop runs over all 128
    // entries and not just over the groups' first windows. A band without a peak keeps a floor of
    // 0.
    kr_aac_for_each_group_band(ics, [&](int w, int g, int b, int) {
        const float peak = maxvals[b];
        for (int w2 = 0; peak > 0.0f && w2 < ics.window_group_length[w]; w2++)
            minsf[(w + w2) * 16 + g] = peak_to_min_sf(peak);
    });

    // Step 6: shaping of the distortion limits.
    memcpy(euplims, uplims, sizeof(euplims));
    kr_aac_for_each_group_band(ics, [&](int w, int g, int b, int start) {
        if (nzs[b] <= 0)
            return;
        const int glen = ics.window_group_length[w];
        const float de_psy_factor = ics.num_windows > 1 ? 8.0f / float(glen) : 1.0f;
        // Grows from 1 to 2 past three quarters of the cutoff. Squared and times 1.5 it is the
        // slope of the soft count, so towards the top lines below the limit count for less.
        const float cleanup = clip(float(start) / (float(cutoff) * 0.75f), 1.0f, 2.0f);
        const float cleanup_factor = cleanup * cleanup;
        float thr = uplims[b] / float(nzs[b] * ics.swb_width[g]);
        float e = band_form_factor(glen, ics.swb_width[g], thr, sce->spectrum + start,
                                   1.5f * cleanup_factor) *
                  de_psy_factor;
        // The root moves the factor towards 1, so limits are tightened less at a bit rate than at
        // fixed quality: 1/16 becomes 1/4.
        if (!qscale)
            e = sqrtf(e);
        e = clip(e, 0.015625f, 1.0f);
        // For a long window the limit can only fall, to 1/32 at the lowest. With lambda 120, a
        // flat band of 16 strong lines at a bit rate gets 1.41 * 0.25, about 0.35 of its
        // threshold.
        uplims[b] *= clip(rdlambda * e, 0.03125f, 1.0f) * float(glen);
        thr = uplims[b] / float(nzs[b] * ics.swb_width[g]);
        e = band_form_factor(glen, ics.swb_width[g], thr, sce->spectrum + start, 2.0f) *
            de_psy_factor;
        if (!qscale)
            e = sqrtf(e);
        e = clip(e, 0.015625f, 1.0f);
        // euplims began as a copy of the unshaped thresholds, so it stays between half of the
        // summed threshold and all of it. The second form factor is measured against the limit
        // just lowered.
        euplims[b] *= clip(rdlambda * e * float(glen), 0.5f, 1.0f);
    });


    // 7.1 step 1: distortions and total bits at the current scalefactors.
    auto count_bits = [&]() {
        int prev = -1, tbits = 0;
        kr_aac_for_each_group_band(ics, [&](int w, int g, int b, int) {
            // These bands are not quantised here, so their dists, qenergies and band_bits keep
            // earlier values.
            if (sce->zero_band[b] || sce->scalefactor[b] >= 218) {
                if (sce->pns_allowed[b])
                    tbits += kr_aac_noise_band_bits(sce, w, g);
                return;
            }
            const int sf = sce->scalefactor[b];
            const int cb = kr_aac_min_codebook_for_peak(maxvals[b], sf);
            int bits;
            float qenergy;
            const float dist =
                kr_aac_group_band_cost(s, sce, scaled, w, g, sf, cb, &bits, &qenergy);
            // The cost includes the bits, so they are taken off to leave the distortion alone,
            // which is what the limits are compared with.
            dists[b] = dist - float(bits);
            qenergies[b] = qenergy;
            // Stored before the scalefactor difference is added, so that step 7.3 can correct the
            // total by the change in the band's own bits.
            band_bits[b] = bits;
            if (prev != -1)
                bits += kr_aac_sf_code_lengths[clip(sf - prev + 60, 0, 120)];
            tbits += bits;
            prev = sf;
        });
        return tbits;
    };

    // Step 7: the two loops.
    for (int i = 0; i < 128; i++)
        maxsf[i] = 255;
    int its = 0;
    bool again;
    do {
        // 7.1: inner loop.
        int qstep = its ? 1 : 32;
        int tbits;
        bool recomprd;
        do {
            bool changed = false;
            tbits = count_bits();
            recomprd = false;
            if (tbits > toomanybits) {
                recomprd = true;
                for (int i = 0; i < 128; i++) {
                    if (sce->scalefactor[i] < 219) {
                        // maxsf holds what refinement learned about a band and is only ever
                        // lowered. Above 5800 bits that limit is ignored, since the frame has to
                        // shrink in any case.
                        const int limit = tbits > 5800 ? 255 : maxsf[i];
                        int v = sce->scalefactor[i] + qstep;
                        if (v > limit)
                            v = limit;
                        if (v != sce->scalefactor[i]) {
                            sce->scalefactor[i] = v;
                            changed = true;
                        }
                    }
                }
            } else if (tbits < toofewbits) {
                recomprd = true;
                for (int i = 0; i < 128; i++) {
                    if (sce->scalefactor[i] > 140) {
                        int v = sce->scalefactor[i] - qstep;
                        // When bits are left over, bands come down no further than 140 or their
                        // own floor, whichever is higher; bands already at or below 140 are not
                        // touched.
                        v = v > 140 ? v : 140;
                        v = v > minsf[i] ? v : minsf[i];
                        if (v != sce->scalefactor[i])
                            sce->scalefactor[i] = v;
                    }
                }
            }
            qstep >>= 1;
            // Goes on in single steps while the channel is still too large. The test of changed
            // ends the loop once all bands sit at their limits, where it would otherwise run
            // forever.
            if (!qstep && tbits > toomanybits && sce->scalefactor[0] < 217 && changed)
                qstep = 1;
        } while (qstep);

        // 7.2: distortion check and noise-like band dropping.
        int overdist = 1;
        again = tbits < toofewbits;
        for (int i = 0; i < 2 && (overdist || recomprd); i++) {
            // The inner loop adjusts the scalefactors after counting, so the total and the
            // distortions are stale here. The second round counts again after bands were dropped.
            if (recomprd)
                tbits = count_bits();
            if (i == 0 && s->options.aac_pns && its > maxits / 2 && tbits > toofewbits) {
                // The tolerance shrinks as iterations pass: with 30 iterations it is about 8.5 at
                // its = 16 and about 1.5 at its = 29.
                const float ovrfactor = 1.0f + float(maxits - its) * 16.0f / float(maxits);
                overdist = 0;
                recomprd = false;
                kr_aac_for_each_group_band(ics, [&](int, int, int b, int) {
                    if (!sce->zero_band[b] && sce->scalefactor[b] > 140 &&
                        dists[b] > uplims[b] * ovrfactor)
                        overdist++;
                });
                if (overdist) {
                    // Starts with the extremes swapped, so the first candidate replaces both.
                    float minspread = max_spread_thr_r, maxspread = min_spread_thr_r;
                    int zeroable = 0;
                    kr_aac_for_each_group_band(ics, [&](int, int g, int b, int) {
                        if (ics.swb_offset[g] >= pns_start_pos && !sce->zero_band[b] &&
                            sce->pns_allowed[b]) {
                            minspread = fminf(minspread, spread_thr_r[b]);
                            maxspread = fmaxf(maxspread, spread_thr_r[b]);
                            zeroable++;
                        }
                    });
                    // The lowest of three bounds decides which bands are noise-like enough. The
                    // last one slides from the smallest ratio to the largest as the bits move from
                    // the lower bound to the upper, so more bands qualify when bits are short. The
                    // + 1 keeps the divisor above zero when the bounds meet.
                    const float zspread = fminf(
                        fminf(min_spread_thr_r * 8.0f,
                              (maxspread - minspread) * 0.0125f + minspread),
                        (float(toomanybits - tbits) * min_spread_thr_r +
                         float(tbits - toofewbits) * max_spread_thr_r) /
                            float(toomanybits - toofewbits + 1));
                    // The share that may be dropped grows with the iterations, up to about half:
                    // 20 candidates at its = 20 of 30 allow 7. The cap below brings it to 0 when
                    // there are no candidates.
                    int maxzeroed = (zeroable * its + maxits - 1) / (2 * maxits);
                    if (maxzeroed < 1)
                        maxzeroed = 1;
                    if (maxzeroed > zeroable)
                        maxzeroed = zeroable;
                    int zeroed = 0;
                    // The first pass takes bands far over their limit, the second those just over
                    // it and with finer scalefactors. Both go from the top band down, so the
                    // highest bands are lost first, and band 0 is never dropped.
                    for (int pass = 0; pass < 2; pass++) {
                        const float factor = pass ? 1.0f : ovrfactor;
                        const int floor_sf = pass ? 104 : 140;
                        for (int g = ics.num_swb - 1; g > 0 && zeroed < maxzeroed; g--) {
                            if (ics.swb_offset[g] < pns_start_pos)
                                continue;
                            for (int w = 0; w < ics.num_windows;
                                 w += ics.window_group_length[w]) {
                                const int b = w * 16 + g;
                                if (sce->zero_band[b] || !sce->pns_allowed[b] ||
                                    spread_thr_r[b] > zspread ||
                                    sce->scalefactor[b] <= floor_sf)
                                    continue;
                                const int mcb =
                                    kr_aac_min_codebook_for_peak(maxvals[b], sce->scalefactor[b]);
                                // A band goes when it misses its limit, when its peak quantises to
                                // zero, or when it needs no more than book 1 and still misses the
                                // stricter of the two limits.
                                if (dists[b] > factor * uplims[b] || !mcb ||
                                    (mcb <= 1 && dists[b] > fminf(uplims[b], euplims[b]))) {
                                    sce->zero_band[b] = 1;
                                    sce->band_codebook[b] = 0;
                                    zeroed++;
                                }
                            }
                        }
                    }
                    if (zeroed)
                        recomprd = again = true;
                }
            } else {
                overdist = 0;
            }
        }

        // 7.3: per-band refinement.
        int prev = -1;
        // The same for every group: they depend on the iteration only.
        const int depth = its > maxits / 2 ? (its > maxits * 2 / 3 ? 1 : 3) : 10;
        const int edepth = depth + 2;
        // Limits loosen with time: the factor is 1 at the start and 3 halfway through, and up to
        // twice that while the channel is over its target.
        float uplmax = float(its) / (float(maxits) * 0.25f) + 1.0f;
        if (tbits > destbits)
            uplmax *= fminf(2.0f, float(tbits) / float(destbits > 1 ? destbits : 1));
        kr_aac_for_each_group_band(ics, [&](int w, int g, int b, int) {
            const int prevsc = sce->scalefactor[b];
            // The chain starts from entry 0 even if band 0 is not coded, so the first coded band
            // is held within 60 of that value.
            if (prev < 0 && !sce->zero_band[b])
                prev = sce->scalefactor[0];
            if (sce->zero_band[b])
                return;
            int &sf = sce->scalefactor[b];
            const int cmb = kr_aac_min_codebook_for_peak(maxvals[b], sf);
            const int mindeltasf = prev - 60 > 0 ? prev - 60 : 0;
            const int maxdeltasf = prev + 60 < 219 ? prev + 60 : 219;
            // At a bit rate the inner loop takes every step a band is
            // lowered here back from all bands alike, so chasing the
            // shaped limits of the bands that miss them (peaky, harmonic
            // bands, whose limits lie up to 32 times under the threshold)
            // only moves noise into the bands that meet theirs: voiced
            // speech came out some 6 dB worse. There a band that misses
            // its limit is lowered only when its quantised energy also
            // overshoots the band's by half: it would come out louder
            // than it went in.
            const bool may_lower =
                qscale || qenergies[b] - energies[b] > 0.5f * energies[b];
            if (may_lower && (!cmb || dists[b] > uplims[b]) &&
                sf > (mindeltasf > minsf[b] ? mindeltasf : minsf[b])) {
                for (int i = 0; i < edepth && sf > mindeltasf; i++) {
                    const int mb = kr_aac_min_codebook_for_peak(maxvals[b], sf - 1);
                    const int cb = kr_aac_min_codebook_for_peak(maxvals[b], sf);
                    // At this scalefactor the band quantises to nothing, so the inner loop may not
                    // raise it this far again.
                    if (!cb) {
                        maxsf[b] = sf - 1 < maxsf[b] ? sf - 1 : maxsf[b];
                    } else if (i >= depth && dists[b] < euplims[b]) {
                        break;
                    }
                    if (!g && ics.num_windows > 1 && dists[b] >= euplims[b])
                        maxsf[b] = sf < maxsf[b] ? sf : maxsf[b];
                    int bits;
                    float qenergy;
                    const float dist =
                        kr_aac_group_band_cost(s, sce, scaled, w, g, sf - 1, cb, &bits, &qenergy);
                    tbits += bits - band_bits[b];
                    band_bits[b] = bits;
                    sf--;
                    dists[b] = dist - float(bits);
                    qenergies[b] = qenergy;
                    // Stops once the next finer step has a codebook and both the distortion and
                    // the energy error are within their limits.
                    if (mb && (sf < mindeltasf ||
                               (dists[b] < fminf(uplmax * uplims[b], euplims[b]) &&
                                fabsf(qenergies[b] - energies[b]) < euplims[b])))
                        break;
                }
            } else if (tbits > toofewbits && sf < (maxdeltasf < maxsf[b] ? maxdeltasf : maxsf[b]) &&
                       dists[b] < fminf(euplims[b], uplims[b]) &&
                       fabsf(qenergies[b] - energies[b]) < euplims[b]) {
                // Raises the band one step at a time while its distortion stays below both limits,
                // which frees bits for other bands.
                for (int i = 0; i < depth && sf < maxdeltasf; i++) {
                    const int cb = kr_aac_min_codebook_for_peak(maxvals[b], sf + 1);
                    if (cb > 0) {
                        int bits;
                        float qenergy;
                        float dist = kr_aac_group_band_cost(s, sce, scaled, w, g, sf + 1, cb,
                                                            &bits, &qenergy);
                        dist -= float(bits);
                        if (dist < fminf(euplims[b], uplims[b])) {
                            // The frame's count follows, so that raises
                            // stop once it falls under its lower bound.
                            tbits += bits - band_bits[b];
                            band_bits[b] = bits;
                            sf++;
                            dists[b] = dist;
                            qenergies[b] = qenergy;
                        } else {
                            break;
                        }
                    } else {
                        // One step more would quantise the whole band to zero, so the current
                        // value becomes its ceiling.
                        maxsf[b] = sf < maxsf[b] ? sf : maxsf[b];
                        break;
                    }
                }
            }
            sf = clip(sf, mindeltasf, maxdeltasf);
            prev = sf;
            // A moved scalefactor shifts both the total and the allowed range of its neighbours,
            // so another outer iteration has to check them.
            if (sf != prevsc)
                again = true;
            sce->band_codebook[b] = kr_aac_min_codebook_for_peak(maxvals[b], sf);
        });

        // 7.4: re-clamp the chain of differences.
        prev = -1;
        kr_aac_for_each_group_band(ics, [&](int, int, int b, int) {
            if (sce->zero_band[b])
                return;
            int &sf = sce->scalefactor[b];
            const int old = sf;
            // Here the first coded band starts the chain itself, so it is never moved.
            if (prev < 0)
                prev = sf;
            sf = clip(sf, prev - 60, prev + 60);
            sce->band_codebook[b] = kr_aac_min_codebook_for_peak(maxvals[b], sf);
            prev = sf;
            if (sf != old)
                again = true;
        });
        its++;
    } while (again && its < maxits);

    // Step 8: final codebooks.
    uint8_t next[128];
    kr_aac_build_next_band_map(sce, next);
    int prev = -1;
    kr_aac_for_each_group_band(ics, [&](int, int, int b, int) {
        if (sce->zero_band[b]) {
            sce->band_codebook[b] = 0;
            return;
        }
        int cb = kr_aac_min_codebook_for_peak(maxvals[b], sce->scalefactor[b]);
        if (!cb) {
            // A band that quantises to zero is removed only if the scalefactor step between its
            // remaining neighbours can still be coded. Otherwise it stays with book 1, and its
            // scalefactor bridges the gap.
            if (kr_aac_sf_gap_allows_removal(sce, next, prev, b)) {
                sce->zero_band[b] = 1;
                sce->band_codebook[b] = 0;
                return;
            }
            cb = 1;
        }
        sce->band_codebook[b] = cb;
        // Entry 0 takes the value of the first coded band when band 0 is empty, so the chain of
        // differences starts without a jump.
        if (prev == -1 && sce->zero_band[0])
            sce->scalefactor[0] = sce->scalefactor[b];
        prev = sce->scalefactor[b];
    });
}
