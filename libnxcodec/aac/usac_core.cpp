// USAC core coder data: the frequency-domain channel stream (ics_info,
// scalefactors, TNS, arithmetic-coded spectra, FAC), the stereo tool
// information of channel pairs with the complex prediction data, and the
// header of linear-prediction channels.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "libnxcodec/aac/aacdec.h"
#include "libnxcodec/aac/tables.h"
#include "libnxutil/log.h"

namespace {

constexpr int kTimeWarp = 1;
constexpr int kNoiseFilling = 2;

int refuse_time_warp(KRAACDecContext *ac)
{
    nxpriv_report_missing_feature(ac->codec_ctx, "AAC USAC timewarping");
    return NXERROR_PATCHWELCOME;
}

// The answer depends on window_sequence[0], so the new frame's sequence must be stored before this
// is called. 4 bits reach up to 15 bands, 6 bits up to 63; a value above the table's band count is
// caught later by kr_usac_setup_ics.
int max_sfb_bits(const KRAACICS *ics)
{
    return ics->window_sequence[0] == KR_AAC_EIGHT_SHORT ? 4 : 6;
}

// ics_info: window sequence and shape, max_sfb and the grouping bits.
void read_ics_info(KRAACICS *ics, KRUSACChannelData *cd, KRBitReader *gb)
{
    // The old sequence and shape move to slot 1 before slot 0 is overwritten. Stereo prediction
    // and the choice of MDST filter look at both slots, so a second call within one frame would
    // lose the true previous window.
    ics->window_sequence[1] = ics->window_sequence[0];
    ics->window_shape[1] = ics->window_shape[0];
    ics->window_sequence[0] = static_cast<int>(kr_br_read(gb, 2));
    ics->window_shape[0] = static_cast<uint8_t>(kr_br_read1(gb));
    ics->max_sfb = static_cast<uint8_t>(kr_br_read(gb, max_sfb_bits(ics)));
    cd->scale_factor_grouping = ics->window_sequence[0] == KR_AAC_EIGHT_SHORT
                                    ? static_cast<uint8_t>(kr_br_read(gb, 7))
                                    : 0;
}

// Needs window_sequence, max_sfb and the grouping bits in place. No codebook numbers are read per
// band in this syntax, so every band gets the same one.
int setup_channel(KRAACDecContext *ac, KRAACChannel *ch, int ccfl)
{
    const int ret = kr_usac_setup_ics(ac->codec_ctx, kr_aac_cur_config(ac)->sampling_index,
                                      &ch->ics, ccfl, ch->usac.scale_factor_grouping);
    for (int &b : ch->band_codebook)
        b = KR_AAC_ESC_BT;
    return ret;
}

// Reads one channel strictly in bitstream order. With common_window set, kr_usac_read_cpe must
// already have filled ics. Besides 0 and negative errors it can return KR_USAC_UNLOCATED: the
// spectrum could not be decoded, so the position of whatever follows it is unknown.
int read_fd_channel(KRAACDecContext *ac, KRAACChannel *ch, const KRUSACElementConfig *ec,
                    KRBitReader *gb, int indep, int common_window, int common_tw, bool lfe)
{
    const KRUSACConfig *usac = &ac->configs[1].usac;
    const int ccfl = usac->core_frame_len;
    KRUSACChannelData *cd = &ch->usac;
    KRAACICS *ics = &ch->ics;
    const int tw = lfe ? 0 : ec->core_flags & kTimeWarp;
    const int noise = lfe ? 0 : ec->core_flags & kNoiseFilling;
    int ret;

    const int global_gain = static_cast<int>(kr_br_read(gb, 8));
    cd->noise = 0;
    if (noise) {
        // Level and offset share one byte, the level in the low 3 bits. Level 5 with an offset
        // field of 20 gives 5 + 160 = 165, which noise_fill splits again into 5 and 20 - 16 = 4.
        cd->noise = static_cast<uint8_t>(kr_br_read(gb, 3));
        cd->noise |= static_cast<uint8_t>(kr_br_read(gb, 5) << 3);
    }
    if (!common_window) {
        read_ics_info(ics, cd, gb);
        if ((ret = setup_channel(ac, ch, ccfl)) < 0)
            return ret;
    }
    if (tw && !common_tw && kr_br_read1(gb))
        return refuse_time_warp(ac);
    if ((ret = kr_usac_read_scalefactors(ac, ch, gb, global_gain)) < 0)
        return ret;
    // The present mark is only raised here, so it has to be cleared before the element is read.
    // When a pair shares its TNS data, kr_usac_read_cpe sets the mark itself and leaves
    // tns_data_present at 0, which keeps the data from being read twice.
    if (cd->tns_data_present) {
        ch->tns.present = 1;
        if ((ret = kr_aac_read_tns_data(ac, &ch->tns, gb, ics)) < 0)
            return ret;
    }
    const int arith_reset = indep ? 1 : static_cast<int>(kr_br_read1(gb));
    // Without a reset the arithmetic decoder continues from the context of the channel's previous
    // frame. If that frame's spectrum was not read, the context is stale and decoding would yield
    // wrong values and a wrong bit position, so the channel stays unlocated until a reset arrives.
    if (!arith_reset && cd->context_lost)
        return KR_USAC_UNLOCATED;
    cd->context_lost = 0;
    memset(ch->spectrum, 0, sizeof(ch->spectrum));
    const bool eight = ics->window_sequence[0] == KR_AAC_EIGHT_SHORT;
    const int n = eight ? ccfl / 8 : ccfl;
    const int lg = ics->swb_offset[ics->max_sfb];
    // Windows lie 128 lines apart even when a short window has only 768 / 8 = 96 lines; the
    // scaling and stereo loops rely on the same spacing. Only the first window may reset the
    // context, the later ones continue with what is in cd->arith.
    for (int w = 0; w < ics->num_windows; w++) {
        ret = kr_usac_read_arith_spectrum(ch->spectrum + 128 * w, gb, &cd->arith,
                                          w == 0 && arith_reset, lg, n);
        if (ret < 0)
            return ret;
    }
    // A frame after a linear-prediction one carries the transition's FAC
    // block; it is read (not applied) so that what follows is found.
    if (kr_br_read1(gb)) // fac_data_present
        return kr_usac_read_fac(cd, gb, 1, eight ? ccfl / 16 : ccfl / 8);
    return 0;
}

// cplx_pred_data: which bands are predicted and their coefficients, kept
// negated (-0.1 alpha_q) at KR_USAC_PRED_STRIDE per group.
void read_cplx_pred(ChannelElement *che, KRBitReader *gb, int indep)
{
    KRUSACStereoState *st = &che->usac;
    const KRAACICS *ics = &che->channels[0].ics;
    const int ste = che->max_sfb_ste;
    const int groups = ics->num_window_groups;
    memset(st->pred_used, 0, sizeof(st->pred_used));
    if (kr_br_read1(gb)) { // cplx_pred_all
        for (int g = 0; g < groups; g++)
            memset(st->pred_used + g * ste, 1, ste);
    } else {
        // One flag covers two bands, and an odd last band has a flag to itself: with ste = 5 each
        // group reads 3 flags, for bands 0-1, 2-3 and 4.
        for (int g = 0; g < groups; g++)
            for (int b = 0; b < ste; b += 2) {
                const uint8_t v = static_cast<uint8_t>(kr_br_read1(gb));
                st->pred_used[g * ste + b] = v;
                if (b + 1 < ste)
                    st->pred_used[g * ste + b + 1] = v;
            }
    }
    st->pred_dir = static_cast<uint8_t>(kr_br_read1(gb));
    st->complex_coef = static_cast<uint8_t>(kr_br_read1(gb));
    st->use_prev_frame =
        st->complex_coef && !indep ? static_cast<uint8_t>(kr_br_read1(gb)) : 0;
    const int delta_code_time = indep ? 0 : static_cast<int>(kr_br_read1(gb));
    const bool both_short = ics->window_sequence[0] == KR_AAC_EIGHT_SHORT &&
                            ics->window_sequence[1] == KR_AAC_EIGHT_SHORT;
    // Differences in time for group 0 start from the last group of the previous frame if both
    // frames use short windows: after a frame with 3 groups that is row 2. In other cases row 0
    // serves. The group count is kept at 1 or more, so the row cannot be negative.
    const int prev_last_group = both_short ? ics->prev_num_window_groups - 1 : 0;

    for (int g = 0; g < groups; g++) {
        for (int b = 0; b < ste; b += 2) {
            // The coefficients use a fixed stride, unlike pred_used, which is packed by
            // max_sfb_ste. That way the previous frame's rows are still found when max_sfb_ste
            // changes.
            const int idx = g * KR_USAC_PRED_STRIDE + b;
            float base_re, base_im;
            if (!delta_code_time) {
                // As b is even, idx - 1 is the second band of the pair before, which holds a copy
                // of that pair's value. An unpredicted pair stores 0, so the next difference
                // starts from 0 again.
                base_re = b ? st->alpha_q_re[idx - 1] : 0.0f;
                base_im = b ? st->alpha_q_im[idx - 1] : 0.0f;
            } else if (g) {
                base_re = st->alpha_q_re[idx - KR_USAC_PRED_STRIDE];
                base_im = st->alpha_q_im[idx - KR_USAC_PRED_STRIDE];
            } else {
                base_re = st->prev_alpha_q_re[prev_last_group * KR_USAC_PRED_STRIDE + b];
                base_im = st->prev_alpha_q_im[prev_last_group * KR_USAC_PRED_STRIDE + b];
            }
            float re = 0.0f, im = 0.0f;
            if (st->pred_used[g * ste + b]) {
                // Index 60 means no change and each step is worth 0.1: index 57 on a base of 0.2
                // gives 0.2 + 0.3 = 0.5. A second code follows for the imaginary part only if
                // complex_coef is set.
                re = base_re + 0.1f * static_cast<float>(
                                          60 - kr_br_read_vlc(gb, kr_aac_sf_vlc, 7, 3));
                im = base_im;
                if (st->complex_coef)
                    im += 0.1f * static_cast<float>(60 - kr_br_read_vlc(gb, kr_aac_sf_vlc, 7, 3));
            }
            st->alpha_q_re[idx] = re;
            st->alpha_q_im[idx] = im;
            if (b + 1 < ste) {
                st->alpha_q_re[idx + 1] = re;
                st->alpha_q_im[idx + 1] = im;
            }
        }
    }
}

} // namespace

// Derives the band tables and window groups from the window sequence and max_sfb that the caller
// has put in ics. Each failure sets max_sfb to 0, so that loops over the bands do nothing if the
// state is used again.
int kr_usac_setup_ics(void *logctx, int sr, KRAACICS *ics, int ccfl, int grouping)
{
    // Has to be taken before num_window_groups is overwritten below. The floor of 1 covers a state
    // that no frame has set up yet.
    ics->prev_num_window_groups = std::max(ics->num_window_groups, 1);
    if (sr < 0 || sr > 12) {
        ics->max_sfb = 0;
        return NXERROR(EINVAL);
    }
    if (ics->window_sequence[0] == KR_AAC_EIGHT_SHORT) {
        ics->swb_offset = ccfl == 768 ? kr_aac_band_offsets_96[sr] : kr_aac_band_offsets_128[sr];
        ics->num_swb = ccfl == 768 ? kr_aac_band_count_96[sr] : kr_aac_band_count_128[sr];
        ics->tns_max_bands = kr_aac_tns_band_limit_usac_128[sr];
        ics->num_window_groups = 1;
        ics->window_group_length[0] = 1;
        // Bit 6 stands for the second window and bit 0 for the eighth; a set bit joins the window
        // to the group before it. The value 0b1100000 gives group lengths 3, 1, 1, 1, 1, 1, and
        // the lengths add up to 8 for any value.
        for (int i = 6; i >= 0; i--) {
            if (grouping >> i & 1) {
                ics->window_group_length[ics->num_window_groups - 1]++;
            } else {
                ics->num_window_groups++;
                ics->window_group_length[ics->num_window_groups - 1] = 1;
            }
        }
        ics->num_windows = 8;
    } else {
        ics->swb_offset = ccfl == 768 ? kr_aac_band_offsets_768[sr] : kr_aac_band_offsets_1024[sr];
        ics->num_swb = ccfl == 768 ? kr_aac_band_count_768[sr] : kr_aac_band_count_1024[sr];
        ics->tns_max_bands = kr_aac_tns_band_limit_usac_1024[sr];
        ics->num_window_groups = 1;
        ics->window_group_length[0] = 1;
        ics->num_windows = 1;
    }
    ics->predictor_present = 0;
    ics->ltp.present = 0;
    // A valid offset table is installed even on this failure, so that swb_offset[max_sfb] can
    // still be read with max_sfb at 0.
    if (!ics->swb_offset || !ics->num_swb) {
        ics->swb_offset = kr_aac_band_offsets_1024[0];
        ics->max_sfb = 0;
        return NXERROR(EINVAL);
    }
    if (ics->max_sfb > ics->num_swb) {
        nx_log(logctx, NX_LOG_ERROR,
               "Number of scalefactor bands in group (%d) exceeds limit (%d).\n", ics->max_sfb,
               ics->num_swb);
        ics->max_sfb = 0;
        return NXERROR(EINVAL);
    }
    return 0;
}

// The global gain is itself the first scalefactor, so the first band reads no code. The running
// value carries on across group borders. Results are stored densely at g * max_sfb + b, the index
// that noise_fill and scale_bands also use.
int kr_usac_read_scalefactors(KRAACDecContext *ac, KRAACChannel *ch, KRBitReader *gb,
                              int global_gain)
{
    const KRAACICS *ics = &ch->ics;
    int offset = global_gain;
    int idx = 0;
    for (int g = 0; g < ics->num_window_groups; g++)
        for (int b = 0; b < ics->max_sfb; b++, idx++) {
            // Index 60 is a difference of 0: a global gain of 120 followed by index 63 gives 123,
            // stored as 23. Checking the range before the subtraction keeps stored values between
            // -100 and 155.
            if (g || b)
                offset += kr_br_read_vlc(gb, kr_aac_sf_vlc, 7, 3) - 60;
            if (offset < 0 || offset > 255) {
                nx_log(ac->codec_ctx, NX_LOG_ERROR, "Scalefactor (%d) out of range.\n", offset);
                return NXERROR_INVALIDDATA;
            }
            ch->scalefactor_offsets[idx] = offset - 100;
        }
    return 0;
}

// Goes through len / 8 blocks of 8 lines, each led by a count n written as a run of 1 bits. A
// nonzero n is followed by 4 * (n + 1) bits on both paths: n = 3 skips 16 bits, n = 7 skips 16 and
// reads 8 values of 2 bits.
int kr_usac_read_fac(KRUSACChannelData *cd, KRBitReader *gb, int use_gain, int len)
{
    if (use_gain)
        cd->fac_gain = static_cast<uint8_t>(kr_br_read(gb, 7));
    if (len < 0 || len > static_cast<int>(std::size(cd->fac)))
        return NXERROR_INVALIDDATA;
    for (int block = 0; block < len / 8; block++) {
        int count = 0;
        // The cap ends the run in damaged data that holds nothing but 1 bits. Counts above 53 are
        // refused below, so a single value takes at most 25 bits.
        while (count < 68 && kr_br_read1(gb))
            count++;
        if (!count)
            continue;
        if (count <= 3) {
            kr_br_skip(gb, (count + 1) * 4);
            continue;
        }
        // No codebook this large exists: the data is damaged.
        if (count - 2 > 51)
            return NXERROR_INVALIDDATA;
        kr_br_skip(gb, count & 1 ? 16 : 12);
        const int bits = (count - 2) / 2;
        for (int k = 0; k < 8; k++)
            cd->fac[block * 8 + k] = static_cast<int>(kr_br_read(gb, bits));
    }
    return 0;
}

// Consumes the header and leaves the reader in front of the coded payload. Nothing behind that
// payload can be located afterwards, which the callers have to allow for.
int kr_usac_read_lpd_header(KRAACDecContext *, const KRUSACConfig *usac, KRUSACChannelData *cd,
                            KRBitReader *gb)
{
    cd->acelp_core_mode = static_cast<uint8_t>(kr_br_read(gb, 3));
    cd->lpd_mode = static_cast<uint8_t>(kr_br_read(gb, 5));
    // Modes 26 to 31 are reserved: the header is damaged.
    if (cd->lpd_mode > 25)
        return NXERROR_INVALIDDATA;
    cd->lpd_flags = static_cast<uint8_t>(kr_br_read1(gb));
    const int core_mode_last = static_cast<int>(kr_br_read1(gb));
    const int fac_present = static_cast<int>(kr_br_read1(gb));
    // Bit 0 is the flag read first, bit 1 core_mode_last and bit 2 fac_present: 1, 0, 1 in reading
    // order give 5.
    cd->lpd_flags |= static_cast<uint8_t>(core_mode_last << 1 | fac_present << 2);
    if (!core_mode_last)
        cd->last_lpd_mode = -1;
    if (fac_present && !core_mode_last) {
        const int len = kr_br_read1(gb) ? usac->core_frame_len / 8 : usac->core_frame_len / 16;
        return kr_usac_read_fac(cd, gb, 1, len);
    }
    return 0;
}

int kr_usac_read_sce(KRAACDecContext *ac, ChannelElement *che, const KRUSACElementConfig *ec,
                     KRBitReader *gb, int indep, int lfe)
{
    KRAACChannel *ch = &che->channels[0];
    KRUSACChannelData *cd = &ch->usac;
    // This kind of element has no bit for the core mode or for TNS, so both are set without
    // reading. The last argument also switches off time warping and noise filling.
    if (lfe) {
        cd->core_mode = 0;
        cd->tns_data_present = 0;
        return read_fd_channel(ac, ch, ec, gb, indep, 0, 0, true);
    }
    cd->core_mode = static_cast<uint8_t>(kr_br_read1(gb));
    if (cd->core_mode) {
        cd->context_lost = 1;
        return kr_usac_read_lpd_header(ac, &ac->configs[1].usac, cd, gb);
    }
    cd->tns_data_present = static_cast<uint8_t>(kr_br_read1(gb));
    return read_fd_channel(ac, ch, ec, gb, indep, 0, 0, false);
}

int kr_usac_read_cpe(KRAACDecContext *ac, ChannelElement *che, const KRUSACElementConfig *ec,
                     KRBitReader *gb, int indep, int core_channels)
{
    KRUSACStereoState *st = &che->usac;
    KRAACChannel *ch0 = &che->channels[0], *ch1 = &che->channels[1];
    const int ccfl = ac->configs[1].usac.core_frame_len;
    int ret;

    st->common_window = 0;
    st->common_tw = 0;
    st->tns_on_lr = 0;
    st->ms_mask_mode = 0;
    ch0->usac.tns_data_present = ch1->usac.tns_data_present = 0;
    ch0->tns.present = ch1->tns.present = 0;
    ch0->usac.core_mode = static_cast<uint8_t>(kr_br_read1(gb));
    ch1->usac.core_mode = core_channels == 2 ? static_cast<uint8_t>(kr_br_read1(gb)) : 0;

    if (core_channels == 2) {
        // Bands that receive no prediction data must count as 0, because
        // kr_usac_reconstruct_spectrum saves these arrays as the base for the next frame's time
        // differences.
        memset(st->alpha_q_re, 0, sizeof(st->alpha_q_re));
        memset(st->alpha_q_im, 0, sizeof(st->alpha_q_im));
        if (!ch0->usac.core_mode && !ch1->usac.core_mode) {
            const int tns_active = static_cast<int>(kr_br_read1(gb));
            st->common_window = static_cast<uint8_t>(kr_br_read1(gb));
            const auto clear_prev_alpha = [st] {
                memset(st->prev_alpha_q_re, 0, sizeof(st->prev_alpha_q_re));
                memset(st->prev_alpha_q_im, 0, sizeof(st->prev_alpha_q_im));
            };
            // The saved coefficients are a usable base only while the chain of frames is unbroken.
            // Separate windows, an independent frame or, further down, a change of block length
            // start it again from 0.
            if (!st->common_window || indep)
                clear_prev_alpha();
            if (st->common_window) {
                KRAACICS *i0 = &ch0->ics, *i1 = &ch1->ics;
                for (KRAACICS *ics : {i0, i1}) {
                    ics->window_sequence[1] = ics->window_sequence[0];
                    ics->window_shape[1] = ics->window_shape[0];
                }
                const int seq = static_cast<int>(kr_br_read(gb, 2));
                const uint8_t shape = static_cast<uint8_t>(kr_br_read1(gb));
                const bool eight = seq == KR_AAC_EIGHT_SHORT;
                const bool prev0 = i0->window_sequence[1] == KR_AAC_EIGHT_SHORT;
                const bool prev1 = i1->window_sequence[1] == KR_AAC_EIGHT_SHORT;
                // A change between long and short windows.
                if (prev0 != eight || prev1 != eight)
                    clear_prev_alpha();
                i0->window_sequence[0] = i1->window_sequence[0] = seq;
                i0->window_shape[0] = i1->window_shape[0] = shape;
                i0->max_sfb = i1->max_sfb = static_cast<uint8_t>(kr_br_read(gb, max_sfb_bits(i0)));
                const uint8_t grouping = eight ? static_cast<uint8_t>(kr_br_read(gb, 7)) : 0;
                ch0->usac.scale_factor_grouping = ch1->usac.scale_factor_grouping = grouping;
                if (!kr_br_read1(gb)) // common_max_sfb
                    i1->max_sfb = static_cast<uint8_t>(kr_br_read(gb, max_sfb_bits(i1)));
                // If the first channel fails, the second one's max_sfb has not been checked
                // against its band count yet, so it is zeroed rather than left in the state.
                if ((ret = setup_channel(ac, ch0, ccfl)) < 0) {
                    i1->max_sfb = 0;
                    return ret;
                }
                if ((ret = setup_channel(ac, ch1, ccfl)) < 0)
                    return ret;
                // The channels may differ in band count. The larger one fixes the number of flags
                // per group and the row length of ms_used and pred_used, so whoever reads those
                // must index with it.
                che->max_sfb_ste = std::max(i0->max_sfb, i1->max_sfb);
                st->ms_mask_mode = static_cast<uint8_t>(kr_br_read(gb, 2));
                memset(che->ms_used, 0, sizeof(che->ms_used));
                if (st->ms_mask_mode == 1) {
                    for (int g = 0; g < i0->num_window_groups; g++)
                        for (int b = 0; b < che->max_sfb_ste; b++)
                            che->ms_used[g * che->max_sfb_ste + b] =
                                static_cast<uint8_t>(kr_br_read1(gb));
                } else if (st->ms_mask_mode == 2) {
                    memset(che->ms_used, 1, sizeof(che->ms_used));
                } else if (st->ms_mask_mode == 3) {
                    // Without prediction data every band stays left/right.
                    memset(st->pred_used, 0, sizeof(st->pred_used));
                    if (ec->stereo_config_index == 0)
                        read_cplx_pred(che, gb, indep);
                }
            }
            if (ec->core_flags & kTimeWarp) {
                st->common_tw = static_cast<uint8_t>(kr_br_read1(gb));
                return refuse_time_warp(ac);
            }
            if (tns_active) {
                int common_tns = 0;
                if (st->common_window)
                    common_tns = static_cast<int>(kr_br_read1(gb));
                st->tns_on_lr = static_cast<uint8_t>(kr_br_read1(gb));
                if (common_tns) {
                    if ((ret = kr_aac_read_tns_data(ac, &ch0->tns, gb, &ch0->ics)) < 0)
                        return ret;
                    ch1->tns = ch0->tns;
                    ch0->tns.present = ch1->tns.present = 1;
                } else if (kr_br_read1(gb)) { // tns_present_both
                    ch0->usac.tns_data_present = ch1->usac.tns_data_present = 1;
                } else {
                    // Exactly one channel has TNS data at this point: a set bit means the second,
                    // a clear bit the first.
                    ch1->usac.tns_data_present = static_cast<uint8_t>(kr_br_read1(gb));
                    ch0->usac.tns_data_present = !ch1->usac.tns_data_present;
                }
            }
        }
    }

    for (int c = 0; c < core_channels; c++) {
        KRAACChannel *ch = &che->channels[c];
        if (ch->usac.core_mode) {
            ch->usac.context_lost = 1;
            if ((ret = kr_usac_read_lpd_header(ac, &ac->configs[1].usac, &ch->usac, gb)) < 0)
                return ret;
            // The second channel lies behind a payload that is not read.
            if (c + 1 < core_channels) {
                ch1->usac.context_lost = 1;
                return KR_USAC_UNLOCATED;
            }
            continue;
        }
        // A pair with two frequency-domain channels has settled this flag above; a mixed pair or a
        // single coded channel carries it here, in front of the channel's own data.
        if (core_channels == 1 || ch0->usac.core_mode != ch1->usac.core_mode)
            ch->usac.tns_data_present = static_cast<uint8_t>(kr_br_read1(gb));
        ret = read_fd_channel(ac, ch, ec, gb, indep, st->common_window, st->common_tw, false);
        if (ret < 0)
            return ret;
        // The second channel starts where the first one ends. With that point unknown it is not
        // read either, so its context is lost as well.
        if (ret == KR_USAC_UNLOCATED) {
            if (c + 1 < core_channels)
                ch1->usac.context_lost = 1;
            return ret;
        }
    }
    return 0;
}
