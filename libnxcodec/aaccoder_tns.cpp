// Temporal noise shaping of the AAC encoder: the per-window decision from
// the LPC prediction gain over the upper spectrum, the all-zero filter over
// the coefficients, and the tns_data() syntax.
#include <cmath>
#include <cstring>

#include "libnxcodec/aaccoder.h"
#include "libnxcodec/aacenc_internal.h"
#include "libnxcodec/aactab.h"

namespace {

constexpr uint8_t kTnsMinSfb[2][16] = {
    {12, 13, 15, 16, 17, 20, 25, 26, 24, 28, 30, 31, 31, 31, 31, 31},
    {2, 2, 2, 3, 3, 4, 6, 6, 8, 10, 10, 12, 12, 12, 12, 12},
};

// Reconstruction values of the 4-bit coefficient indexes.
constexpr float kTnsCoefValues[16] = {
    0.0f,        -0.2079117f, -0.40673664f, -0.58778524f, -0.7431448f,  -0.8660254f,
    -0.95105654f, -0.9945219f, 0.99573416f,  0.9618256f,   0.8951633f,   0.7980172f,
    0.6736956f,   0.52643216f, 0.36124167f,  0.18374951f,
};

int quantize_coef(float x)
{
    int best = 0;
    float best_err = (x - kTnsCoefValues[0]) * (x - kTnsCoefValues[0]);
    for (int i = 1; i < 16; i++) {
        const float e = (x - kTnsCoefValues[i]) * (x - kTnsCoefValues[i]);
        if (e < best_err) {
            best_err = e;
            best = i;
        }
    }
    return best;
}

} // namespace

void kr_aac_choose_tns(KRAACEncContext *s, KRAACEncChannel *sce)
{
    KRAACEncTNS &tns = sce->tns;
    const KRAACEncICS &ics = sce->ics;
    // The analysed bands are the ones the filter will run over.
    const int mmm = kr_aac_tns_top_band(ics);
    const int is8 = ics.window_sequence[0] == KR_PSY_EIGHT_SHORT;
    const int sfb_start = kTnsMinSfb[is8][s->sr_index] < mmm ? kTnsMinSfb[is8][s->sr_index] : mmm;
    int sfb_end = ics.num_swb < mmm ? ics.num_swb : mmm;
    if (sfb_end < 0)
        sfb_end = 0;
    const int sfb_len = sfb_end - sfb_start;
    const int coef_len = sfb_len > 0 ? ics.swb_offset[sfb_end] - ics.swb_offset[sfb_start] : 0;
    const int order = is8 ? 7 : 12;
    // -1: by energy, else the fixed direction.
    const int fixed_dir = ics.window_sequence[0] == KR_PSY_LONG_STOP    ? 1
                          : ics.window_sequence[0] == KR_PSY_LONG_START ? 0
                                                                        : -1;
    if (coef_len <= 0 || sfb_len <= 0 || ics.num_windows <= 0) {
        tns.present = 0;
        return;
    }
    const KRPsyChannel &pch = s->psy_ctx.ch[s->current_channel];
    int count = 0;
    for (int w = 0; w < ics.num_windows; w++) {
        float en[3] = {0.0f, 0.0f, 0.0f};
        const int mid = sfb_start + sfb_len / 2;
        const int q = sfb_len / 4;
        for (int g = sfb_start; g <= sfb_end && g < ics.num_swb; g++) {
            const float e = pch.psy_bands[w * 16 + g].energy;
            if (g <= mid - q)
                en[0] += e;
            else if (g <= mid + q)
                en[1] += e;
            else
                en[2] += e;
        }
        double ref[KR_AAC_ENC_TNS_MAX_ORDER] = {};
        const double gain = kr_lpc_calc_ref_coefs_f(
            &s->lpc_ctx, sce->spectrum + w * 128 + ics.swb_offset[sfb_start], coef_len, order, ref);
        if (!std::isfinite(gain) || gain < double(1.4f) || gain > double(1.624f))
            continue;
        // One filter with the predictor that was judged, over the bands it
        // was computed from: the decoder lays filters from num_swb down and
        // cuts them at the top band, so the length reaches from num_swb.
        tns.n_filt[w] = 1;
        tns.direction[w][0] = fixed_dir < 0 ? en[1] > en[0] : fixed_dir;
        tns.order[w][0] = order;
        tns.length[w][0] = ics.num_swb - sfb_start;
        // The table holds the negated reflection coefficients of the
        // decoder's synthesis filter.
        for (int k = 0; k < order; k++) {
            const int idx = quantize_coef(-float(ref[k]));
            tns.coef_index[w][0][k] = idx;
            tns.coef[w][0][k] = kTnsCoefValues[idx];
        }
        count++;
    }
    tns.present = count != 0;
}

int kr_aac_tns_top_band(const KRAACEncICS &ics)
{
    return ics.tns_max_bands < ics.num_swb ? ics.tns_max_bands : ics.num_swb;
}

void kr_aac_apply_tns_filter(KRAACEncContext *s, KRAACEncChannel *sce)
{
    (void)s;
    const KRAACEncTNS &tns = sce->tns;
    const KRAACEncICS &ics = sce->ics;
    // The frame encoder codes at least this many bands when TNS is on, so
    // the decoder's filters end at the same band.
    const int mmm = kr_aac_tns_top_band(ics);
    for (int w = 0; w < ics.num_windows; w++) {
        int bottom = ics.num_swb;
        for (int f = 0; f < tns.n_filt[w]; f++) {
            const int top = bottom;
            bottom = top - tns.length[w][f] > 0 ? top - tns.length[w][f] : 0;
            const int p = tns.order[w][f];
            if (!p)
                continue;
            float lpc[KR_AAC_ENC_TNS_MAX_ORDER];
            for (int i = 0; i < p; i++) {
                const float r = -tns.coef[w][f][i];
                lpc[i] = r;
                for (int j = 0; j < (i + 1) >> 1; j++) {
                    const float a = lpc[j], c = lpc[i - 1 - j];
                    lpc[j] = a + r * c;
                    lpc[i - 1 - j] = c + r * a;
                }
            }
            const int start = ics.swb_offset[bottom < mmm ? bottom : mmm];
            const int end = ics.swb_offset[top < mmm ? top : mmm];
            const int size = end - start;
            if (size <= 0)
                continue;
            // The filter reads the coefficients as they are coded (clip
            // avoidance may have scaled them), not the transform's output.
            float in[1024];
            float *x = sce->spectrum + w * 128 + start;
            memcpy(in, x, size_t(size) * sizeof(float));
            if (tns.direction[w][f]) {
                for (int m = 0; m < size; m++)
                    for (int i = 1; i <= (m < p ? m : p); i++)
                        x[size - 1 - m] += lpc[i - 1] * in[size - 1 - m + i];
            } else {
                for (int m = 0; m < size; m++)
                    for (int i = 1; i <= (m < p ? m : p); i++)
                        x[m] += lpc[i - 1] * in[m - i];
            }
        }
    }
}

void kr_aac_write_tns_data(KRAACEncContext *s, KRAACEncChannel *sce)
{
    KRAACEncTNS &tns = sce->tns;
    if (!tns.present)
        return;
    const KRAACEncICS &ics = sce->ics;
    const int is8 = ics.window_sequence[0] == KR_PSY_EIGHT_SHORT;
    KRBitWriter *pb = &s->writer;
    for (int w = 0; w < ics.num_windows; w++) {
        kr_put_bits(pb, 2 - is8, uint64_t(tns.n_filt[w]));
        if (!tns.n_filt[w])
            continue;
        kr_put_bits(pb, 1, 1); // 4-bit coefficients
        for (int f = 0; f < tns.n_filt[w]; f++) {
            const int order = tns.order[w][f];
            kr_put_bits(pb, 6 - 2 * is8, uint64_t(tns.length[w][f]));
            kr_put_bits(pb, 5 - 2 * is8, uint64_t(order));
            if (!order)
                continue;
            kr_put_bits(pb, 1, uint64_t(tns.direction[w][f]));
            int compress = 1;
            for (int k = 0; k < order; k++)
                if (tns.coef_index[w][f][k] >= 4 && tns.coef_index[w][f][k] <= 11)
                    compress = 0;
            if (compress)
                for (int k = 0; k < order; k++)
                    if (tns.coef_index[w][f][k] > 11)
                        tns.coef_index[w][f][k] -= 8;
            kr_put_bits(pb, 1, uint64_t(compress));
            for (int k = 0; k < order; k++)
                kr_put_bits(pb, 4 - compress, uint64_t(tns.coef_index[w][f][k]));
        }
    }
}
