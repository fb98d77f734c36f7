// AAC channel stream syntax: ics_info, section data, scalefactors, pulse,
// TNS and gain control data, and the channel pair element.
#include <cstring>

#include "libnxcodec/aac/aacdec.h"
#include "libnxcodec/aac/tables.h"
#include "libnxutil/log.h"

namespace {

// Long-term prediction gains, selected by a 3-bit index, so the eight entries cover every value
// that can be read.
constexpr float kLtpCoef[8] = {0.570829f, 0.696616f, 0.813004f, 0.911304f,
                               0.984900f, 1.067894f, 1.194601f, 1.369533f};

// True for the types whose TNS data comes after the gain control flag; kr_aac_read_channel_stream
// uses it to choose the reading position.
bool er_syntax(int aot)
{
    return aot == KR_AAC_AOT_ER_LC || aot == KR_AAC_AOT_ER_LTP || aot == KR_AAC_AOT_ER_LD ||
           aot == KR_AAC_AOT_ER_ELD;
}

// Reads lag, gain and one flag per band. For the first channel this runs before max_sfb is checked
// against the band table, and the 6-bit value can reach 63, so the limit of 40 bounds the writes
// to used.
void read_ltp_data(KRAACLTP *ltp, KRBitReader *gb, int max_sfb)
{
    ltp->lag = static_cast<int16_t>(kr_br_read(gb, 11));
    ltp->coef = kLtpCoef[kr_br_read(gb, 3)];
    for (int sfb = 0; sfb < max_sfb && sfb < 40; sfb++)
        ltp->used[sfb] = static_cast<int8_t>(kr_br_read1(gb));
}

// Reads the codebook of each band as runs of equal values. The result is stored group after group
// with max_sfb entries each, the same order in which decode_scalefactors walks it.
int decode_band_types(KRAACDecContext *ac, KRAACChannel *ch, KRBitReader *gb)
{
    const KRAACICS *ics = &ch->ics;
    const int bits = ics->window_sequence[0] == KR_AAC_EIGHT_SHORT ? 3 : 5;
    // The largest length code, 7 for short windows and 31 for long ones, means that another length
    // follows and is added. With 5 bits a run of 40 is sent as 31 and 9, and a run of exactly 31
    // as 31 and 0.
    const int esc = (1 << bits) - 1;
    int idx = 0;
    for (int g = 0; g < ics->num_window_groups; g++) {
        int k = 0;
        while (k < ics->max_sfb) {
            const int type = static_cast<int>(kr_br_read(gb, 4));
            if (type == KR_AAC_RESERVED_BT) {
                nx_log(ac->codec_ctx, NX_LOG_ERROR, "invalid band type\n");
                return NXERROR_INVALIDDATA;
            }
            int end = k;
            int incr;
            do {
                incr = static_cast<int>(kr_br_read(gb, bits));
                end += incr;
                // A run of length 0 does not advance k, so the band limit alone would not stop a
                // stream of such runs; this check does once the data has run out.
                if (kr_br_left(gb) < 0) {
                    nx_log(ac->codec_ctx, NX_LOG_ERROR,
                           "decode_band_types: Input buffer exhausted before END element found\n");
                    return NXERROR_INVALIDDATA;
                }
                // Checked before the run is stored, so idx cannot pass num_window_groups *
                // max_sfb.
                if (end > ics->max_sfb) {
                    nx_log(ac->codec_ctx, NX_LOG_ERROR,
                           "Number of bands (%d) exceeds limit (%d).\n", end, ics->max_sfb);
                    return NXERROR_INVALIDDATA;
                }
            } while (incr == esc);
            for (; k < end; k++)
                ch->band_codebook[idx++] = type;
        }
    }
    return 0;
}

// Turns the coded differences into one offset per band. Scalefactors, noise gains and intensity
// positions each continue from the last value of their own kind, so bands of another kind in
// between do not disturb them. The code table is centred on 60: symbol 60 means no change and 63
// means plus 3.
int decode_scalefactors(KRAACDecContext *ac, KRAACChannel *ch, KRBitReader *gb, int global_gain)
{
    const KRAACICS *ics = &ch->ics;
    int offset[3] = {global_gain, global_gain - 90, 0}; // scalefactor, noise, intensity
    bool noise_first = true;
    int idx = 0;
    for (int g = 0; g < ics->num_window_groups; g++) {
        for (int i = 0; i < ics->max_sfb; i++, idx++) {
            switch (ch->band_codebook[idx]) {
            case KR_AAC_ZERO_BT:
                // A zero band has no bits in the stream and leaves the three running values alone.
                ch->scalefactor_offsets[idx] = 0;
                break;
            case KR_AAC_INTENSITY_BT:
            case KR_AAC_INTENSITY_BT2: {
                offset[2] += kr_br_read_vlc(gb, kr_aac_sf_vlc, 7, 3) - 60;
                // Only the stored value is clipped. The running one keeps its full value, so later
                // differences still add up as they were coded. After the subtraction of 100 the
                // stored range is -255 to 0.
                int clipped = offset[2] < -155 ? -155 : offset[2] > 100 ? 100 : offset[2];
                if (clipped != offset[2])
                    nxpriv_request_sample(ac->codec_ctx,
                                          "If you heard an audible artifact, there may be a bug "
                                          "in the decoder. Clipped intensity stereo position "
                                          "(%d -> %d)",
                                          offset[2], clipped);
                ch->scalefactor_offsets[idx] = clipped - 100;
                break;
            }
            case KR_AAC_NOISE_BT: {
                // The first noise band of the channel is a plain 9-bit number less 256, and later
                // ones are coded differences. With a global gain of 150 the start is 60, and a
                // first value of 260 makes it 64.
                if (noise_first) {
                    offset[1] += static_cast<int>(kr_br_read(gb, 9)) - 256;
                    noise_first = false;
                } else {
                    offset[1] += kr_br_read_vlc(gb, kr_aac_sf_vlc, 7, 3) - 60;
                }
                int clipped = offset[1] < -100 ? -100 : offset[1] > 155 ? 155 : offset[1];
                if (clipped != offset[1])
                    nxpriv_request_sample(ac->codec_ctx,
                                          "If you heard an audible artifact, there may be a bug "
                                          "in the decoder. Clipped noise gain (%d -> %d)",
                                          offset[1], clipped);
                // Stored without subtracting 100, unlike the other two kinds, because the noise
                // value started 90 below the global gain.
                ch->scalefactor_offsets[idx] = clipped;
                break;
            }
            default:
                offset[0] += kr_br_read_vlc(gb, kr_aac_sf_vlc, 7, 3) - 60;
                // An ordinary scalefactor out of range is an error, while noise and intensity
                // values are clipped. From a gain of 100, symbol 63 gives 103, stored as 3.
                if (offset[0] < 0 || offset[0] > 255) {
                    nx_log(ac->codec_ctx, NX_LOG_ERROR, "Scalefactor (%d) out of range.\n",
                           offset[0]);
                    return NXERROR_INVALIDDATA;
                }
                ch->scalefactor_offsets[idx] = offset[0] - 100;
                break;
            }
        }
    }
    return 0;
}

// Reads one to four pulses. Each position is the previous one plus a 5-bit distance, so positions
// never decrease. Returns -1 when one falls outside the band table, and the caller logs the error.
int decode_pulses(KRAACPulse *pulse, KRBitReader *gb, const uint16_t *swb_offset, int num_swb)
{
    pulse->num_pulse = static_cast<int>(kr_br_read(gb, 2)) + 1;
    const int start = static_cast<int>(kr_br_read(gb, 6));
    // The 6-bit start can reach 63, more than the table has bands, so it is checked before it is
    // used as an index.
    if (start >= num_swb)
        return -1;
    pulse->start = start;
    // The first distance counts from the start of the chosen band: an offset of 40 and a distance
    // of 3 give 43, and a next distance of 10 gives 53.
    pulse->pos[0] = swb_offset[start] + static_cast<int>(kr_br_read(gb, 5));
    pulse->amp[0] = static_cast<int>(kr_br_read(gb, 4));
    // The entry after the last band is the end of the spectrum, so a position equal to it is
    // already outside.
    if (pulse->pos[0] >= swb_offset[num_swb])
        return -1;
    for (int i = 1; i < pulse->num_pulse; i++) {
        pulse->pos[i] = pulse->pos[i - 1] + static_cast<int>(kr_br_read(gb, 5));
        if (pulse->pos[i] >= swb_offset[num_swb])
            return -1;
        pulse->amp[i] = static_cast<int>(kr_br_read(gb, 4));
    }
    return 0;
}

// Gain control is not applied; its fields are walked only to find where the next syntax element
// starts.
void skip_gain_control(KRAACDecContext *ac, KRBitReader *gb, const KRAACICS *ics)
{
    // Number of windows for each window sequence, indexed by its 2-bit code; the eight short
    // windows are code 2.
    static const uint8_t windows[4] = {1, 2, 8, 2};
    const int seq = ics->window_sequence[0];
    const int max_band = static_cast<int>(kr_br_read(gb, 2));
    for (int b = 1; b <= max_band; b++)
        for (int w = 0; w < windows[seq]; w++) {
            const int adjust = static_cast<int>(kr_br_read(gb, 3));
            int loc_bits;
            if (seq == KR_AAC_ONLY_LONG)
                loc_bits = 5;
            else if (seq == KR_AAC_LONG_START)
                loc_bits = w == 0 ? 4 : 2;
            else if (seq == KR_AAC_LONG_STOP)
                loc_bits = w == 0 ? 4 : 5;
            else
                loc_bits = 2;
            // An adjustment is a 4-bit level and a location whose width depends on sequence and
            // window. Three adjustments in an only-long frame take 3 * (4 + 5) = 27 bits.
            kr_br_skip(gb, adjust * (4 + loc_bits));
        }
    if (!ac->warned_ssr_gain) {
        ac->warned_ssr_gain = 1;
        nxpriv_report_missing_feature(ac->codec_ctx, "Gain control");
    }
}

} // namespace

// Updates the window and band description in place, so it also carries state from the previous
// frame: entry 1 of the window sequence and shape is the old entry 0. On success max_sfb is at
// most num_swb, which the later band loops and table lookups rely on. ELD has no sequence, shape
// or predictor bits and skips those parts.
int kr_aac_read_ics_info(KRAACDecContext *ac, KRAACICS *ics, KRBitReader *gb)
{
    const KRMPEG4AudioConfig *m4ac = kr_aac_cur_config(ac);
    const int aot = m4ac->object_type;
    const int sr = m4ac->sampling_index;
    NXCodecContext *avctx = ac->codec_ctx;

    if (aot != KR_AAC_AOT_ER_ELD) {
        if (kr_br_read1(gb)) {
            nx_log(avctx, NX_LOG_ERROR, "Reserved bit set.\n");
            // A set reserved bit is fatal only when the user asked for strict bitstream checks.
            if (avctx->err_detect & NX_EF_BITSTREAM)
                return NXERROR_INVALIDDATA;
        }
        // The old value has to move before the new one is read, or the previous frame's sequence
        // is lost.
        ics->window_sequence[1] = ics->window_sequence[0];
        ics->window_sequence[0] = static_cast<int>(kr_br_read(gb, 2));
        if (aot == KR_AAC_AOT_ER_LD && ics->window_sequence[0] != KR_AAC_ONLY_LONG) {
            nx_log(avctx, NX_LOG_ERROR,
                   "AAC LD is only defined for ONLY_LONG_SEQUENCE but window sequence %d "
                   "found.\n",
                   ics->window_sequence[0]);
            // Restored to a valid value before failing, because the next frame takes it over as
            // its previous sequence.
            ics->window_sequence[0] = KR_AAC_ONLY_LONG;
            return NXERROR_INVALIDDATA;
        }
        ics->window_shape[1] = ics->window_shape[0];
        ics->window_shape[0] = static_cast<uint8_t>(kr_br_read1(gb));
    }
    // Raised to at least 1, so code that uses the previous count does not meet 0.
    ics->prev_num_window_groups = ics->num_window_groups > 1 ? ics->num_window_groups : 1;
    ics->num_window_groups = 1;
    ics->window_group_length[0] = 1;
    if (ics->window_sequence[0] == KR_AAC_EIGHT_SHORT) {
        ics->max_sfb = static_cast<uint8_t>(kr_br_read(gb, 4));
        // One bit for each window after the first: 1 joins the current group, 0 opens a new one.
        // The bits 1,1,0,1,1,1,0 give groups of 3, 4 and 1 windows, and the lengths add up to 8.
        for (int i = 0; i < 7; i++) {
            if (kr_br_read1(gb)) {
                ics->window_group_length[ics->num_window_groups - 1]++;
            } else {
                ics->num_window_groups++;
                ics->window_group_length[ics->num_window_groups - 1] = 1;
            }
        }
        ics->num_windows = 8;
        ics->swb_offset = m4ac->frame_length_short ? kr_aac_band_offsets_120[sr]
                                                   : kr_aac_band_offsets_128[sr];
        ics->num_swb = kr_aac_band_count_128[sr]; // 120-line windows have as many bands
        ics->tns_max_bands = kr_aac_tns_band_limit_128[sr];
        ics->predictor_present = 0;
    } else {
        ics->max_sfb = static_cast<uint8_t>(kr_br_read(gb, 6));
        ics->num_windows = 1;
        // The low-delay types have their own tables for 512 and 480 lines; other long frames use
        // 1024 or 960.
        if (aot == KR_AAC_AOT_ER_LD || aot == KR_AAC_AOT_ER_ELD) {
            if (m4ac->frame_length_short) {
                ics->swb_offset = kr_aac_band_offsets_480[sr];
                ics->num_swb = kr_aac_band_count_480[sr];
                ics->tns_max_bands = kr_aac_tns_band_limit_480[sr];
            } else {
                ics->swb_offset = kr_aac_band_offsets_512[sr];
                ics->num_swb = kr_aac_band_count_512[sr];
                ics->tns_max_bands = kr_aac_tns_band_limit_512[sr];
            }
            // A sampling rate without a low-delay table gives no offsets or no bands. Clearing
            // max_sfb leaves the channel with no coded bands.
            if (!ics->swb_offset || !ics->num_swb) {
                ics->max_sfb = 0;
                return NXERROR_BUG;
            }
        } else {
            ics->swb_offset = m4ac->frame_length_short ? kr_aac_band_offsets_960[sr]
                                                       : kr_aac_band_offsets_1024[sr];
            ics->num_swb = m4ac->frame_length_short ? kr_aac_band_count_960[sr]
                                                    : kr_aac_band_count_1024[sr];
            ics->tns_max_bands = kr_aac_tns_band_limit_1024[sr];
        }
        if (aot != KR_AAC_AOT_ER_ELD) {
            ics->predictor_present = static_cast<int>(kr_br_read1(gb));
            ics->predictor_reset_group = 0;
        }
        ics->ltp.present = 0; // an LTP flag of an earlier frame never predicts
        if (ics->predictor_present) {
            // The same flag means different things by object type: Main has a predictor for each
            // band, LC forbids the flag, and LD stops as not implemented. The remaining types use
            // it for long-term prediction, with a second bit that says whether data follows.
            if (aot == KR_AAC_AOT_MAIN) {
                if (kr_br_read1(gb)) {
                    ics->predictor_reset_group = static_cast<int>(kr_br_read(gb, 5));
                    // Reset groups run from 1 to 30. A 0 here is an error because the bit just
                    // read promised a group.
                    if (ics->predictor_reset_group == 0 || ics->predictor_reset_group > 30) {
                        nx_log(avctx, NX_LOG_ERROR, "Invalid Predictor Reset Group.\n");
                        ics->max_sfb = 0;
                        return NXERROR_INVALIDDATA;
                    }
                }
                // Flags are present only for bands that are both coded and within the predictor's
                // limit for this rate.
                const int n = ics->max_sfb < kr_aac_predictor_band_limit[sr]
                                  ? ics->max_sfb
                                  : kr_aac_predictor_band_limit[sr];
                for (int sfb = 0; sfb < n; sfb++)
                    ics->prediction_used[sfb] = static_cast<uint8_t>(kr_br_read1(gb));
                // The predictor runs up to its band limit; flags of bands
                // above max_sfb would otherwise be left from an earlier frame.
                memset(ics->prediction_used + n, 0, sizeof(ics->prediction_used) - n);
            } else if (aot == KR_AAC_AOT_LC || aot == KR_AAC_AOT_ER_LC) {
                nx_log(avctx, NX_LOG_ERROR, "Prediction is not allowed in AAC-LC.\n");
                ics->max_sfb = 0;
                return NXERROR_INVALIDDATA;
            } else if (aot == KR_AAC_AOT_ER_LD) {
                nx_log(avctx, NX_LOG_ERROR, "LTP in ER AAC LD not yet implemented.\n");
                ics->max_sfb = 0;
                return NXERROR_PATCHWELCOME;
            } else {
                ics->ltp.present = static_cast<int8_t>(kr_br_read1(gb));
                if (ics->ltp.present)
                    read_ltp_data(&ics->ltp, gb, ics->max_sfb);
            }
        }
    }
    // The count comes straight from the stream and is tested after the table is chosen. With 49
    // bands in the table, 49 passes and 50 fails.
    if (ics->max_sfb > ics->num_swb) {
        nx_log(avctx, NX_LOG_ERROR,
               "Number of scalefactor bands in group (%d) exceeds limit (%d).\n", ics->max_sfb,
               ics->num_swb);
        ics->max_sfb = 0;
        return NXERROR_INVALIDDATA;
    }
    return 0;
}

// Reads the noise shaping filters window by window: filter count, then length, order, direction
// and coefficients for each. On an error the caller clears the present flag, so a half-read set is
// not used.
int kr_aac_read_tns_data(KRAACDecContext *ac, KRAACTNS *tns, KRBitReader *gb,
                         const KRAACICS *ics)
{
    const int aot = kr_aac_cur_config(ac)->object_type;
    const bool is8 = ics->window_sequence[0] == KR_AAC_EIGHT_SHORT;
    const bool usac = aot == KR_AAC_AOT_USAC;
    const int tns_max_order = is8 ? 7 : aot == KR_AAC_AOT_MAIN ? 20 : 12;
    for (int w = 0; w < ics->num_windows; w++) {
        tns->n_filt[w] = static_cast<int>(kr_br_read(gb, is8 ? 1 : 2));
        if (!tns->n_filt[w])
            continue;
        // One resolution bit serves all filters of the window.
        const int coef_res = static_cast<int>(kr_br_read1(gb));
        for (int f = 0; f < tns->n_filt[w]; f++) {
            tns->length[w][f] = static_cast<int>(kr_br_read(gb, is8 ? 4 : 6));
            int order;
            // USAC has a 4-bit order for long windows where the other types have 5. Its orders
            // cannot exceed 15, and the limit check below is not applied to them.
            if (usac)
                order = static_cast<int>(kr_br_read(gb, is8 ? 3 : 4));
            else
                order = static_cast<int>(kr_br_read(gb, is8 ? 3 : 5));
            tns->order[w][f] = order;
            if (!usac && order > tns_max_order) {
                nx_log(ac->codec_ctx, NX_LOG_ERROR,
                       "TNS filter order %d is greater than maximum %d.\n", order, tns_max_order);
                tns->order[w][f] = 0;
                return NXERROR_INVALIDDATA;
            }
            // A filter of order 0 has no direction, compression or coefficient bits.
            if (order) {
                tns->direction[w][f] = static_cast<int>(kr_br_read1(gb));
                const int compress = static_cast<int>(kr_br_read1(gb));
                // Coefficients take 2 to 4 bits: resolution 1 without compression gives 4 bits and
                // table 1, resolution 0 with compression gives 2 bits and table 2. Width and table
                // come from the same two flags, so each index matches its table.
                const int bits = coef_res + 3 - compress;
                const float *table = kr_aac_tns_tables[2 * compress + coef_res];
                for (int i = 0; i < order; i++)
                    tns->coef[w][f][i] = table[kr_br_read(gb, bits)];
            }
        }
    }
    return 0;
}

// Parses one channel in stream order: gain, window info, codebooks, scalefactors, tools, spectrum.
// Each step uses what the earlier ones stored in ch, so the calls cannot be rearranged. With a
// common window the caller has already filled ics.
int kr_aac_read_channel_stream(KRAACDecContext *ac, KRAACChannel *ch, KRBitReader *gb,
                               int common_window)
{
    const int aot = kr_aac_cur_config(ac)->object_type;
    const bool er = er_syntax(aot);
    const bool eld = aot == KR_AAC_AOT_ER_ELD;
    KRAACICS *ics = &ch->ics;
    KRAACPulse pulse{};
    bool pulse_present = false;
    int ret;

    const int global_gain = static_cast<int>(kr_br_read(gb, 8));
    if (!common_window && (ret = kr_aac_read_ics_info(ac, ics, gb)) < 0)
        goto fail;
    if ((ret = decode_band_types(ac, ch, gb)) < 0)
        goto fail;
    if ((ret = decode_scalefactors(ac, ch, gb, global_gain)) < 0)
        goto fail;
    // Needs the finished codebooks and offsets, and runs ahead of the spectrum.
    ac->procs.scalefactor_gains(ch);

    // ELD streams have neither this flag nor the gain control flag, so reading them would shift
    // everything that follows.
    if (!eld && kr_br_read1(gb)) {
        if (ics->window_sequence[0] == KR_AAC_EIGHT_SHORT) {
            nx_log(ac->codec_ctx, NX_LOG_ERROR, "Pulse tool not allowed in eight short sequence.\n");
            ret = NXERROR_INVALIDDATA;
            goto fail;
        }
        // Positions never decrease, so testing the last pulse against the end of the coded bands
        // covers all of them.
        if (decode_pulses(&pulse, gb, ics->swb_offset, ics->num_swb) < 0 ||
            pulse.pos[pulse.num_pulse - 1] >= ics->swb_offset[ics->max_sfb]) {
            // A pulse beyond the coded bands would scale by a gain of an
            // earlier frame.
            nx_log(ac->codec_ctx, NX_LOG_ERROR, "Pulse data corrupt or invalid.\n");
            ret = NXERROR_INVALIDDATA;
            goto fail;
        }
        pulse_present = true;
    }
    ch->tns.present = static_cast<int>(kr_br_read1(gb));
    // The flag sits at the same place in both syntaxes, but the data does not: it follows at once
    // in the ordinary types and after gain control in the error-resilient ones. Just one of the
    // two calls runs for a given type.
    if (ch->tns.present && !er && (ret = kr_aac_read_tns_data(ac, &ch->tns, gb, ics)) < 0)
        goto fail;
    if (!eld && kr_br_read1(gb))
        skip_gain_control(ac, gb, ics);
    if (ch->tns.present && er && (ret = kr_aac_read_tns_data(ac, &ch->tns, gb, ics)) < 0)
        goto fail;

    if ((ret = ac->procs.read_spectrum(ac, gb, pulse_present ? &pulse : nullptr, ch)) < 0)
        goto fail;
    // With a common window prediction has to wait until mid/side stereo is undone, so
    // kr_aac_read_channel_pair does it for both channels.
    if (aot == KR_AAC_AOT_MAIN && !common_window)
        ac->procs.main_predict(ac, ch);
    return 0;
fail:
    // Removes partly decoded offsets and switches TNS off, so that nothing from the failed channel
    // is used later.
    memset(ch->scalefactor_offsets, 0, sizeof(ch->scalefactor_offsets));
    ch->tns.present = 0;
    return ret;
}

// Reads two channels and then undoes their joint coding. A common window means that one set of
// window info serves both, which is also what makes mid/side coding possible here. The stereo
// tools run after both spectra have been read, since they combine the two.
int kr_aac_read_channel_pair(KRAACDecContext *ac, KRBitReader *gb, ChannelElement *cpe)
{
    const int aot = kr_aac_cur_config(ac)->object_type;
    // ELD has no bit for this and always shares the window info.
    const int common_window = aot == KR_AAC_AOT_ER_ELD ? 1 : static_cast<int>(kr_br_read1(gb));
    int ms_present = 0;
    if (common_window) {
        if (kr_aac_read_ics_info(ac, &cpe->channels[0].ics, gb) < 0)
            return NXERROR_INVALIDDATA;
        // The copy below replaces all of the second channel's window info, including its own
        // history. Its shape from the previous frame is saved first and put back as entry 1.
        const uint8_t shape1 = cpe->channels[1].ics.window_shape[0];
        cpe->channels[1].ics = cpe->channels[0].ics;
        cpe->channels[1].ics.window_shape[1] = shape1;
        KRAACICS *ics1 = &cpe->channels[1].ics;
        // The second channel has its own long-term prediction data, which replaces what was copied
        // from the first. In the Main type the copied band flags serve both channels.
        if (ics1->predictor_present && aot != KR_AAC_AOT_MAIN) {
            ics1->ltp.present = static_cast<int8_t>(kr_br_read1(gb));
            if (ics1->ltp.present)
                read_ltp_data(&ics1->ltp, gb, ics1->max_sfb);
        }
        ms_present = static_cast<int>(kr_br_read(gb, 2));
        const KRAACICS *ics = &cpe->channels[0].ics;
        if (ms_present == 3) {
            nx_log(ac->codec_ctx, NX_LOG_ERROR, "ms_present = 3 is reserved.\n");
            return NXERROR_INVALIDDATA;
        }
        // Mode 1 sends a flag per group and band, mode 2 turns every band on without sending any.
        // Three groups of 14 bands make 42 flags.
        if (ms_present) {
            cpe->max_sfb_ste = ics->max_sfb;
            const int n = ics->num_window_groups * ics->max_sfb;
            for (int i = 0; i < n; i++)
                cpe->ms_used[i] = ms_present == 2 ? 1 : static_cast<uint8_t>(kr_br_read1(gb));
        }
    }
    int ret = kr_aac_read_channel_stream(ac, &cpe->channels[0], gb, common_window);
    if (ret < 0)
        return ret;
    ret = kr_aac_read_channel_stream(ac, &cpe->channels[1], gb, common_window);
    if (ret < 0)
        return ret;
    // Mid/side comes before prediction, so the predictor works on each channel's own spectrum.
    // Without a common window the channels were already predicted while being read.
    if (common_window) {
        if (ms_present)
            ac->procs.ms_stereo(ac, cpe);
        if (aot == KR_AAC_AOT_MAIN) {
            ac->procs.main_predict(ac, &cpe->channels[0]);
            ac->procs.main_predict(ac, &cpe->channels[1]);
        }
    }
    // Runs last and for separate windows too; ms_present is then 0.
    ac->procs.intensity_stereo(ac, cpe, ms_present);
    return 0;
}
