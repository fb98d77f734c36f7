// SBR frequency band tables: master, high and low resolution, noise floor,
// the HF generator's patches and the limiter table.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "libnxcodec/aac/sbr.h"
#include "libnxutil/log.h"

namespace {

// Start band offsets by bs_start_freq, one row per group of SBR rates.
constexpr int8_t kStartOffsets[6][16] = {
    {-8, -7, -6, -5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7},     // 16000
    {-5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 9, 11, 13},      // 22050
    {-5, -3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 9, 11, 13, 16},      // 24000
    {-6, -4, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 9, 11, 13, 16},      // 32000
    {-4, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 9, 11, 13, 16, 20},      // 44100 .. 64000
    {-2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 9, 11, 13, 16, 20, 24},      // 88200 ..
};

// Indexed by bs_limiter_bands - 1. Each value is the smallest ratio kept between two neighbouring
// limiter borders, unless both are patch borders, so a higher setting lets more and narrower
// limiter bands survive.
constexpr float kLimiterWarp[3] = {1.3271518f, 1.1850928f, 1.1198716f};

// Only exact rates match. Any other rate, such as 12000, gives -1, and kr_sbr_build_master_table
// must reject that before using the row as an index.
int start_offset_row(int rate)
{
    switch (rate) {
    case 16000: return 0;
    case 22050: return 1;
    case 24000: return 2;
    case 32000: return 3;
    case 44100:
    case 48000:
    case 64000: return 4;
    case 88200:
    case 96000:
    case 128000:
    case 176400:
    case 192000: return 5;
    default: return -1;
    }
}

void sort16(int16_t *v, int n)
{
    std::sort(v, v + n);
}

// Guards the subtraction in build_derived_tables: with a crossover index below n_master the high
// resolution table keeps at least one band.
bool check_n_master(void *logctx, int n_master, int bs_xover_band)
{
    if (n_master <= 0) {
        nx_log(logctx, NX_LOG_ERROR, "Invalid n_master: %d\n", n_master);
        return false;
    }
    if (bs_xover_band >= n_master) {
        nx_log(logctx, NX_LOG_ERROR,
               "Invalid bitstream, crossover band index beyond array bounds: %d\n", bs_xover_band);
        return false;
    }
    return true;
}

// Widths into running borders starting at v[0]; false on a width <= 0.
bool accumulate(void *logctx, int16_t *v, int count, const char *fmt)
{
    // Works in place from left to right, so v[k - 1] is already a border while v[k] is still a
    // width: 8, 2, 2, 3 becomes 8, 10, 12, 15. Rejecting widths below 1 makes the borders strictly
    // increasing.
    for (int k = 1; k <= count; k++) {
        if (v[k] <= 0) {
            nx_log(logctx, NX_LOG_ERROR, fmt, k, v[k]);
            return false;
        }
        v[k] = static_cast<int16_t>(v[k] + v[k - 1]);
    }
    return true;
}

// Needs k[2], n_master and f_master from a successful kr_sbr_build_master_table, and leaves kx[1],
// m[1] and n[] ready for build_patches. The high table is the master table from the crossover
// index upwards.
int build_derived_tables(void *logctx, KRSBRContext *sbr)
{
    const int xover = sbr->spectrum_params.bs_xover_band;
    sbr->n[1] = sbr->n_master - xover;
    // Two high bands make one low band, rounded up: 5 high bands give 3 low ones.
    sbr->n[0] = (sbr->n[1] + 1) >> 1;
    memcpy(sbr->f_tablehigh, &sbr->f_master[xover], (sbr->n[1] + 1) * sizeof(sbr->f_master[0]));
    sbr->m[1] = sbr->f_tablehigh[sbr->n[1]] - sbr->f_tablehigh[0];
    sbr->kx[1] = sbr->f_tablehigh[0];
    if (sbr->kx[1] + sbr->m[1] > 64) {
        nx_log(logctx, NX_LOG_ERROR, "Stop frequency border too high: %d\n",
               sbr->kx[1] + sbr->m[1]);
        return -1;
    }
    // The low band buffers hold 32 subbands, so regeneration cannot start above subband 32.
    if (sbr->kx[1] > 32) {
        nx_log(logctx, NX_LOG_ERROR, "Start frequency border too high: %d\n", sbr->kx[1]);
        return -1;
    }
    sbr->f_tablelow[0] = sbr->f_tablehigh[0];
    // An odd high band count leaves the first low band one high band wide. With 5 high bands the
    // low borders are high borders 0, 1, 3 and 5; with 4 they are 0, 2 and 4. Either way both
    // tables share their first and last border.
    const int odd = sbr->n[1] & 1;
    for (int k = 1; k <= sbr->n[0]; k++)
        sbr->f_tablelow[k] = sbr->f_tablehigh[2 * k - odd];

    // bs_noise_bands counts bands per octave between kx[1] and k[2], with a minimum of one. For 2
    // bands per octave, kx 16 and k2 48, 2 * 1.585 rounds to 3.
    sbr->n_q = std::max(1, static_cast<int>(lrintf(
                               sbr->spectrum_params.bs_noise_bands *
                               log2f(static_cast<float>(sbr->k[2]) / sbr->kx[1]))));
    if (sbr->n_q > 5) {
        nx_log(logctx, NX_LOG_ERROR, "Too many noise floor scale factors: %d\n", sbr->n_q);
        // kr_sbr_disable does not touch n_q, so an in-range count is put back before failing.
        sbr->n_q = 1;
        return -1;
    }
    sbr->f_tablenoise[0] = sbr->f_tablelow[0];
    int t = 0;
    for (int k = 1; k <= sbr->n_q; k++) {
        // Spreads the low bands over the noise bands, giving the remainder to the later ones.
        // Seven low bands in three noise bands give t = 2, 4, 7. The last division is by 1, so the
        // final noise border is the final low border.
        t += (sbr->n[0] - t) / (sbr->n_q + 1 - k);
        sbr->f_tablenoise[k] = sbr->f_tablelow[t];
    }
    return 0;
}

// Chooses which low subbands are copied to fill kx[1] up to kx[1] + m[1]. Each patch is a source
// start and a width, and targets follow one another without gaps. usb is the top of what is filled
// so far, msb sets how far the next patch may reach.
int build_patches(void *logctx, KRSBRContext *sbr)
{
    const int k0 = sbr->k[0];
    int msb = k0;
    int usb = sbr->kx[1];
    // Rounded to the nearest subband: 48000 gives 43.
    const int goal = (2048000 + sbr->sample_rate / 2) / sbr->sample_rate;
    int last_k = -1, last_msb = -1;
    sbr->num_patches = 0;

    int k;
    if (goal < sbr->kx[1] + sbr->m[1]) {
        // Needs no bound on k, because the last master border equals kx[1] + m[1], which is above
        // goal here.
        for (k = 0; sbr->f_master[k] < goal; k++)
            ;
    } else {
        k = sbr->n_master;
    }

    int sb = 0;
    do {
        // If neither k nor msb moved since the last pass, no progress is being made and the loop
        // would not end.
        if (k == last_k && msb == last_msb) {
            nx_log(logctx, NX_LOG_ERROR, "patch construction failed\n");
            return -1;
        }
        last_k = k;
        last_msb = msb;
        int odd = 0;
        // The i == k test forces one pass so that sb and odd are set. The walk then goes down
        // until the source range fits above subband 0. The odd correction keeps the distance
        // between source and target even: k0 10, usb 16 and sb 18 give width 2 and source start 8,
        // a shift of 8.
        for (int i = k; i == k || sb > (k0 - 1 + msb - odd); i--) {
            sb = sbr->f_master[i];
            odd = (sb + k0) & 1;
        }
        // Allows six patches at most, which is what the seven borders in
        // kr_sbr_build_limiter_table can hold.
        if (sbr->num_patches > 5) {
            nx_log(logctx, NX_LOG_ERROR, "Too many patches: %d\n", sbr->num_patches);
            return -1;
        }
        const int width = std::max(sb - usb, 0);
        sbr->patch_num_subbands[sbr->num_patches] = static_cast<uint8_t>(width);
        sbr->patch_start_subband[sbr->num_patches] = static_cast<uint8_t>(k0 - odd - width);
        if (width > 0) {
            usb = sb;
            msb = sb;
            sbr->num_patches++;
        } else {
            // Nothing fitted above usb, so the next pass searches with the limit raised to kx[1].
            msb = sbr->kx[1];
        }
        // Once the patch comes within three subbands of the border aimed at, the remaining passes
        // aim for the top of the range.
        if (sbr->f_master[k] - sb < 3)
            k = sbr->n_master;
    } while (sb != sbr->kx[1] + sbr->m[1]);

    // A last patch narrower than three subbands is dropped. kr_sbr_generate_hf clears the subbands
    // this leaves uncovered.
    if (sbr->num_patches > 1 && sbr->patch_num_subbands[sbr->num_patches - 1] < 3)
        sbr->num_patches--;
    return 0;
}

bool is_patch_border(int v, const int16_t *borders, int count)
{
    // Inclusive, since count patches have count + 1 borders.
    for (int i = 0; i <= count; i++)
        if (borders[i] == v)
            return true;
    return false;
}

} // namespace

// Splits start to stop into count widths of roughly equal ratio. Each border is rounded and then
// differenced, and the last width takes what remains, so the sum is exactly stop - start. From 8
// to 32 in two bands gives 8 and 16. Rounding can yield zero widths, which accumulate rejects for
// the master table.
void kr_sbr_split_bands(int16_t *out, int start, int stop, int count)
{
    const float base = powf(static_cast<float>(stop) / start, 1.0f / count);
    float prod = static_cast<float>(start);
    int previous = start;
    for (int i = 0; i < count - 1; i++) {
        prod *= base;
        const int present = static_cast<int>(lrintf(prod));
        out[i] = static_cast<int16_t>(present - previous);
        previous = present;
    }
    out[count - 1] = static_cast<int16_t>(stop - previous);
}

int kr_sbr_build_master_table(void *logctx, KRSBRContext *sbr, const KRSBRSpectrumParams *spectrum)
{
    const unsigned rate = static_cast<unsigned>(sbr->sample_rate);
    const int row = start_offset_row(sbr->sample_rate);
    if (row < 0) {
        nx_log(logctx, NX_LOG_ERROR, "Unsupported sample rate for SBR: %d\n", sbr->sample_rate);
        return -1;
    }
    const unsigned temp = rate < 32000 ? 3000 : rate < 64000 ? 4000 : 5000;
    // Converts a frequency to the nearest of 64 subbands spanning half the rate; stop_min does so
    // for twice the frequency. At 48000 these are 11 and 21.
    const int start_min = static_cast<int>((temp * 128 + rate / 2) / rate);
    const int stop_min = static_cast<int>((temp * 256 + rate / 2) / rate);
    sbr->k[0] = start_min + kStartOffsets[row][spectrum->bs_start_freq & 15];

    if (spectrum->bs_stop_freq < 14) {
        int16_t stop_dk[13];
        kr_sbr_split_bands(stop_dk, stop_min, 64, 13);
        // Sorting puts narrow steps first, so the stop border grows slowly at low indices. All 13
        // widths together reach exactly 64.
        sort16(stop_dk, 13);
        sbr->k[2] = stop_min;
        for (int k = 0; k < spectrum->bs_stop_freq; k++)
            sbr->k[2] += stop_dk[k];
    } else if (spectrum->bs_stop_freq == 14) {
        sbr->k[2] = 2 * sbr->k[0];
    } else if (spectrum->bs_stop_freq == 15) {
        sbr->k[2] = 3 * sbr->k[0];
    } else {
        nx_log(logctx, NX_LOG_ERROR, "Invalid bs_stop_freq: %d\n", spectrum->bs_stop_freq);
        return -1;
    }
    sbr->k[2] = std::min(64, sbr->k[2]);

    const unsigned max_qmf_subbands = rate <= 32000 ? 48 : rate == 44100 ? 35 : 32;
    // The unsigned cast also rejects a stop border below the start, which wraps to a huge value.
    // The limit of 48 keeps the one-based width arrays of 49 entries in bounds.
    if (static_cast<unsigned>(sbr->k[2] - sbr->k[0]) > max_qmf_subbands) {
        nx_log(logctx, NX_LOG_ERROR, "Invalid bitstream, too many QMF subbands: %d\n",
               sbr->k[2] - sbr->k[0]);
        return -1;
    }

    const int k0 = sbr->k[0], k2 = sbr->k[2];
    if (!spectrum->bs_freq_scale) {
        const int dk = spectrum->bs_alter_scale + 1;
        // Linear spacing with an even number of bands, each dk subbands wide. A range of 14 with
        // dk 2 gives 8 bands, so diff is -2 and the first two bands lose one subband each. A range
        // of 13 gives 6 bands and diff 1, which widens the last band.
        sbr->n_master = ((k2 - k0 + (dk & 2)) >> dk) << 1;
        if (!check_n_master(logctx, sbr->n_master, spectrum->bs_xover_band))
            return -1;
        int16_t widths[49];
        for (int k = 1; k <= sbr->n_master; k++)
            widths[k] = static_cast<int16_t>(dk);
        const int diff = k2 - k0 - sbr->n_master * dk;
        if (diff < 0) {
            widths[1]--;
            if (diff < -1)
                widths[2]--;
        } else if (diff > 0) {
            widths[sbr->n_master]++;
        }
        sbr->f_master[0] = static_cast<uint16_t>(k0);
        for (int k = 1; k <= sbr->n_master; k++)
            sbr->f_master[k] = static_cast<uint16_t>(sbr->f_master[k - 1] + widths[k]);
        return 0;
    }

    const int bands = 7 - spectrum->bs_freq_scale;
    // Integer form of k2 / k0 > 110 / 49, about 2.245. Wider ranges are split one octave above k0,
    // and the upper part may use coarser bands.
    const bool two_regions = 49 * k2 > 110 * k0;
    sbr->k[1] = two_regions ? 2 * k0 : k2;
    const int k1 = sbr->k[1];
    const int num_bands_0 =
        static_cast<int>(lrintf(bands * log2f(static_cast<float>(k1) / k0))) * 2;
    if (num_bands_0 <= 0) {
        nx_log(logctx, NX_LOG_ERROR, "Invalid num_bands_0: %d\n", num_bands_0);
        return -1;
    }
    int16_t vk0[49];
    kr_sbr_split_bands(vk0 + 1, k0, k1, num_bands_0);
    sort16(vk0 + 1, num_bands_0);
    // Must be read while vk0 still holds sorted widths, before accumulate turns them into borders.
    const int vdk0_max = vk0[num_bands_0];
    vk0[0] = static_cast<int16_t>(k0);
    if (!accumulate(logctx, vk0, num_bands_0, "Invalid vDk0[%d]: %d\n"))
        return -1;

    if (!two_regions) {
        sbr->n_master = num_bands_0;
        if (!check_n_master(logctx, sbr->n_master, spectrum->bs_xover_band))
            return -1;
        for (int k = 0; k <= num_bands_0; k++)
            sbr->f_master[k] = static_cast<uint16_t>(vk0[k]);
        return 0;
    }

    // Reduces the band density of the upper region. With bands 6, k1 20 and k2 48 it gives 12
    // bands instead of 16.
    const float warp = spectrum->bs_alter_scale ? 0.7692308f : 1.0f;
    const int num_bands_1 =
        static_cast<int>(lrintf((bands * warp) * log2f(static_cast<float>(k2) / k1))) * 2;
    if (num_bands_1 <= 0) { // an empty second region would leave vk1 unset
        nx_log(logctx, NX_LOG_ERROR, "Invalid vDk1[%d]: %d\n", 1, 0);
        return -1;
    }
    int16_t vk1[49];
    kr_sbr_split_bands(vk1 + 1, k1, k2, num_bands_1);
    // Upper bands should not be narrower than the widest lower one. Width moves from the widest to
    // the narrowest, by at most half their gap, so the total stays the same: 2, 3, 4, 7 with a
    // lower maximum of 4 becomes 4, 3, 4, 5. That is no longer ordered, hence the second sort.
    if (*std::min_element(vk1 + 1, vk1 + 1 + num_bands_1) < vdk0_max) {
        sort16(vk1 + 1, num_bands_1);
        const int change = std::min(vdk0_max - vk1[1], (vk1[num_bands_1] - vk1[1]) >> 1);
        vk1[1] = static_cast<int16_t>(vk1[1] + change);
        vk1[num_bands_1] = static_cast<int16_t>(vk1[num_bands_1] - change);
    }
    sort16(vk1 + 1, num_bands_1);
    vk1[0] = static_cast<int16_t>(k1);
    if (!accumulate(logctx, vk1, num_bands_1, "Invalid vDk1[%d]: %d\n"))
        return -1;
    sbr->n_master = num_bands_0 + num_bands_1;
    if (!check_n_master(logctx, sbr->n_master, spectrum->bs_xover_band))
        return -1;
    for (int k = 0; k <= num_bands_0; k++)
        sbr->f_master[k] = static_cast<uint16_t>(vk0[k]);
    // Starts at 1 because vk1[0] repeats the last border of the lower region.
    for (int k = 1; k <= num_bands_1; k++)
        sbr->f_master[num_bands_0 + k] = static_cast<uint16_t>(vk1[k]);
    return 0;
}

// Merges low resolution borders with the patch borders, then thins out those too close together.
// Runs after build_patches; a bs_limiter_bands outside 1 to 3 gives one band over the whole range.
void kr_sbr_build_limiter_table(KRSBRContext *sbr)
{
    if (sbr->bs_limiter_bands <= 0 || sbr->bs_limiter_bands > 3) {
        sbr->f_tablelim[0] = sbr->f_tablelow[0];
        sbr->f_tablelim[1] = sbr->f_tablelow[sbr->n[0]];
        sbr->n_lim = 1;
        return;
    }
    const float warp = kLimiterWarp[sbr->bs_limiter_bands - 1];
    int16_t borders[7];
    borders[0] = static_cast<int16_t>(sbr->kx[1]);
    for (int k = 1; k <= sbr->num_patches; k++)
        borders[k] = static_cast<int16_t>(borders[k - 1] + sbr->patch_num_subbands[k - 1]);

    int16_t lim[32];
    for (int k = 0; k <= sbr->n[0]; k++)
        lim[k] = static_cast<int16_t>(sbr->f_tablelow[k]);
    // Just the inner patch borders are added, as the first one is kx[1], already in the low table.
    for (int k = 1; k < sbr->num_patches; k++)
        lim[sbr->n[0] + k] = borders[k];
    sort16(lim, sbr->n[0] + sbr->num_patches);
    sbr->n_lim = sbr->n[0] + sbr->num_patches - 1;

    int in = 1, out = 0;
    // Compacts lim in place, and n_lim shrinks with every dropped entry. With warp 1.327, a border
    // at 12 after one at 10 is too close: it is dropped if it is no patch border, replaces the 10
    // if only it is one, and stays beside it if both are.
    while (out < sbr->n_lim) {
        if (lim[in] >= lim[out] * warp) {
            lim[++out] = lim[in++];
        } else if (lim[in] == lim[out] || !is_patch_border(lim[in], borders, sbr->num_patches)) {
            in++;
            sbr->n_lim--;
        } else if (!is_patch_border(lim[out], borders, sbr->num_patches)) {
            lim[out] = lim[in++];
            sbr->n_lim--;
        } else {
            lim[++out] = lim[in++];
        }
    }
    for (int k = 0; k <= sbr->n_lim; k++)
        sbr->f_tablelim[k] = static_cast<uint16_t>(lim[k]);
}

void kr_sbr_reset(void *logctx, KRSBRContext *sbr)
{
    // The order matters, since each builder reads what the previous one stored, and the short
    // circuit stops at the first failure.
    if (kr_sbr_build_master_table(logctx, sbr, &sbr->spectrum_params) < 0 ||
        build_derived_tables(logctx, sbr) < 0 || build_patches(logctx, sbr) < 0) {
        nx_log(logctx, NX_LOG_ERROR, "SBR reset failed. Switching SBR to pure upsampling mode.\n");
        kr_sbr_disable(sbr);
        return;
    }
    kr_sbr_build_limiter_table(sbr);
    sbr->data[0].f_indexnoise = 0;
    sbr->data[1].f_indexnoise = 0;
}

// With kx[1] at 32 and m[1] at 0 the low band covers all 32 subbands and no high band is
// generated. An e_a[1] of -1 means no transient envelope.
void kr_sbr_disable(KRSBRContext *sbr)
{
    sbr->start = 0;
    sbr->ready_for_dequant = 0;
    sbr->usac = 0;
    sbr->kx[1] = 32;
    sbr->m[1] = 0;
    sbr->data[0].e_a[1] = sbr->data[1].e_a[1] = -1;
    memset(&sbr->spectrum_params, 0xFF, sizeof(sbr->spectrum_params));
}
