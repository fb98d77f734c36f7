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
    const int mmm = ics.tns_max_bands < ics.max_sfb ? ics.tns_max_bands : ics.max_sfb;
    const int is8 = ics.window_sequence[0] == KR_PSY_EIGHT_SHORT;
    const int sfb_start = kTnsMinSfb[is8][s->sr_index] < mmm ? kTnsMinSfb[is8][s->sr_index] : mmm;
    int sfb_end = ics.num_swb < mmm ? ics.num_swb : mmm;
    if (sfb_end < 0)
        sfb_end = 0;
    const int sfb_len = sfb_end - sfb_start;
    const int coef_len = sfb_len > 0 ? ics.swb_offset[sfb_end] - ics.swb_offset[sfb_start] : 0;
    const int order = is8 ? 7 : 12;
    const int n_filt = is8 ? 1 : 2;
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
            if (n_filt == 2) {
                en[g <= mid ? 0 : 1] += e;
            } else if (g <= mid - q) {
                en[0] += e;
            } else if (g <= mid + q) {
                en[1] += e;
            } else {
                en[2] += e;
            }
        }
        if (n_filt == 2)
            en[2] = en[0];
        double ref[KR_AAC_ENC_TNS_MAX_ORDER] = {};
        const double gain = kr_lpc_calc_ref_coefs_f(
            &s->lpc_ctx, sce->spectrum + w * 128 + ics.swb_offset[sfb_start], coef_len, order, ref);
        if (!std::isfinite(gain) || gain < double(1.4f) || gain > double(1.624f))
            continue;
        tns.n_filt[w] = n_filt;
        int o = 0;
        for (int f = 0; f < n_filt; f++) {
            tns.direction[w][f] = fixed_dir < 0 ? en[f + 1] > en[f] : fixed_dir;
            tns.order[w][f] = order / n_filt;
            tns.length[w][f] = sfb_len / n_filt;
            for (int k = 0; k < tns.order[w][f]; k++) {
                const int idx = quantize_coef(float(ref[o + k]));
                tns.coef_index[w][f][k] = idx;
                tns.coef[w][f][k] = kTnsCoefValues[idx];
            }
            o += tns.order[w][f];
        }
        count++;
    }
    tns.present = count != 0;
}

void kr_aac_apply_tns_filter(KRAACEncContext *s, KRAACEncChannel *sce)
{
    (void)s;
    const KRAACEncTNS &tns = sce->tns;
    const KRAACEncICS &ics = sce->ics;
    const int mmm = ics.tns_max_bands < ics.max_sfb ? ics.tns_max_bands : ics.max_sfb;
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
            int inc, n;
            if (tns.direction[w][f]) {
                inc = -1;
                n = w * 128 + end - 1;
            } else {
                inc = 1;
                n = w * 128 + start;
            }
            for (int m = 0; m < size; m++, n += inc)
                for (int i = 1; i <= (m < p ? m : p); i++)
                    sce->spectrum[n] += lpc[i - 1] * sce->pristine_coeffs[n - i * inc];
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
