// USAC configuration: rates and frame length, the channel layout, the
// element list with its SBR and MPEG Surround settings, configuration
// extensions, and the clearing of the elements' USAC state.
#include <cstring>

#include "libnxcodec/aac/aacdec.h"
#include "libnxcodec/aac/sbr.h"
#include "libnxutil/log.h"

namespace {

// Indexed by the 5-bit rate index; -1 marks indices without a rate, which the configuration reader
// refuses. Index 31 has no slot because it announces an explicit 24-bit rate.
const int kUsacRates[31] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                            16000, 12000, 11025, 8000,  7350,  -1,    -1,    57600,
                            51200, 40000, 38400, 34150, 28800, 25600, 20000, 19200,
                            17075, 14400, 12800, 9600,  -1,    -1,    -1};

// Indexed by a 5-bit position code, so the 32 entries cover each value that can be read.
const char *const kOutputChannelNames[32] = {
    "FL",  "FR",  "FC",  "LFE", "SL",  "SR",  "FLC", "FRC", "BL",  "BR",  "BC",
    "SDL", "SDR", "SSL", "SSR", "WL",  "WR",  "TFL", "TFR", "TFC", "TBL", "TBR",
    "TBC", "TSL", "TSR", "TC",  "LFE2", "BFL", "BFR", "BFC", "TTL", "TTR"};

// Maps an arbitrary rate to the index whose tables serve it, by descending thresholds that the
// rate must exceed. 24000 fails 27712 but passes 23003 and gives 6; 18000, which is no standard
// rate, gives 8. The result lies in 0..11.
int sampling_index_for(int rate)
{
    static const int above[10] = {92016, 75131, 55425, 46008, 37565,
                                  27712, 23003, 18782, 13855, 11501};
    for (int i = 0; i < 10; i++)
        if (rate > above[i])
            return i;
    return rate >= 9391 ? 10 : 11;
}

// UsacChannelConfig: checks the channel count and the positions; the
// element types set the layout map's positions in this mode.
int read_channel_config(NXCodecContext *avctx, KRBitReader *gb)
{
    // Counts up to 30 fit the first 5 bits; 31 there adds the next 8 bits, so 31 followed by 2
    // means 33 channels.
    const uint32_t n = kr_usac_escaped_value(gb, 5, 8, 16);
    if (n > 64)
        return NXERROR(EINVAL);
    NXChannelLayout layout{};
    int ret = nx_channel_layout_custom_init(&layout, static_cast<int>(n));
    if (ret < 0)
        return ret;
    for (uint32_t i = 0; i < n; i++)
        layout.u.map[i].id = nx_channel_from_string(kOutputChannelNames[kr_br_read(gb, 5)]);
    ret = nx_channel_layout_retype(&layout, NX_CHANNEL_ORDER_NATIVE,
                                   NX_CHANNEL_LAYOUT_RETYPE_FLAG_CANONICAL);
    // A failed retype skips the copy but still reaches the uninit, so the local layout is released
    // on both paths. Positive results are folded to 0 because the caller tests for negative
    // values.
    if (ret >= 0)
        ret = nx_channel_layout_copy(&avctx->ch_layout, &layout);
    nx_channel_layout_uninit(&layout);
    return ret < 0 ? ret : 0;
}

// Reads the MPEG Surround settings of a channel pair. The caller has zeroed the element and calls
// this for a nonzero stereo_config_index, so fields skipped here stay 0. Each band count is
// checked against the resolution's own count before it is kept.
int read_mps212_config(KRUSACElementConfig *e, KRBitReader *gb, int stereo_config_index)
{
    static const uint8_t param_bands[8] = {0, 28, 20, 14, 10, 7, 5, 4};
    static const uint8_t default_phase_bands[8] = {0, 10, 10, 7, 5, 3, 2, 2};
    e->mps_freq_res = static_cast<uint8_t>(kr_br_read(gb, 3));
    // bsFreqRes 0 is reserved: its band count fits no parameter array.
    if (!e->mps_freq_res)
        return NXERROR_INVALIDDATA;
    const int bands = param_bands[e->mps_freq_res];
    e->mps_fixed_gain_dmx = static_cast<uint8_t>(kr_br_read(gb, 3));
    e->mps_temp_shape_config = static_cast<uint8_t>(kr_br_read(gb, 2));
    e->mps_decorr_config = static_cast<uint8_t>(kr_br_read(gb, 2));
    e->mps_rate_phase = static_cast<uint8_t>(kr_br_read1(gb));
    e->mps_rate_phase |= static_cast<uint8_t>(kr_br_read1(gb) << 1);
    const int phase_present = static_cast<int>(kr_br_read1(gb));
    // The explicit count has 5 bits and can reach 31, above even the 28 bands of the finest
    // resolution, hence the check below. The defaults fit their resolutions.
    e->mps_ott_bands_phase = phase_present ? static_cast<uint8_t>(kr_br_read(gb, 5))
                                           : default_phase_bands[e->mps_freq_res];
    if (e->mps_ott_bands_phase > bands)
        return NXERROR_INVALIDDATA;
    // The parameter band count is the larger of the phase and residual counts. With mps_freq_res 2
    // (20 bands), a default phase count of 10 and 14 residual bands, it ends at 14.
    e->mps_param_bands = e->mps_ott_bands_phase;
    e->mps_residual_coding = stereo_config_index > 1;
    if (stereo_config_index != 1) {
        e->mps_residual_bands = static_cast<uint8_t>(kr_br_read(gb, 5));
        if (e->mps_residual_bands > bands)
            return NXERROR_INVALIDDATA;
        if (e->mps_residual_bands > e->mps_param_bands)
            e->mps_param_bands = e->mps_residual_bands;
        e->mps_residual_flags = static_cast<uint8_t>(kr_br_read1(gb));
    }
    // This bit is merged after the residual block, whose plain assignment to the flags would
    // otherwise erase it.
    if (e->mps_temp_shape_config == 2)
        e->mps_residual_flags |= static_cast<uint8_t>(kr_br_read1(gb) << 1);
    return 0;
}

// Reads the settings of an extension element, which takes no channel and no layout slot. The
// element arrives zeroed, so default_length stays 0 when the stream gives no default; a coded
// value v is stored as v + 1, which keeps a default distinct from that 0.
void read_ext_element_config(KRAACDecContext *ac, KRUSACElementConfig *e, KRBitReader *gb)
{
    const uint32_t type = kr_usac_escaped_value(gb, 4, 8, 16);
    const uint32_t len = kr_usac_escaped_value(gb, 4, 8, 16);
    if (kr_br_read1(gb))
        e->default_length = static_cast<int>(kr_usac_escaped_value(gb, 8, 16, 0)) + 1;
    e->payload_frag = static_cast<uint8_t>(kr_br_read1(gb));
    nx_log(ac->codec_ctx, NX_LOG_DEBUG, "Extension present: type %i, len %i\n",
           static_cast<int>(type), static_cast<int>(len));
    // No extension is interpreted (every type is read as fill), except
    // that the pre-roll access units prime the decoder at its start.
    e->audio_preroll = type == 3;
    // The escape widths cap len at 15 + 255 + 65535 = 65805 bytes, so the bit count fits an int.
    if (type != 0)
        kr_br_skip_long(gb, static_cast<int>(8 * len));
}

// Walks the typed extensions after the element list. Loudness data and the stream identifier are
// kept in the configuration, while fill bytes are merely checked and unknown types are skipped by
// their length. The one error returned is for a loudness extension of type 1.
int read_config_extensions(KRAACDecContext *ac, KRUSACConfig *usac, KRBitReader *gb)
{
    const uint32_t count = kr_usac_escaped_value(gb, 2, 4, 8) + 1;
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t type = kr_usac_escaped_value(gb, 4, 8, 16);
        const uint32_t len = kr_usac_escaped_value(gb, 4, 8, 16);
        switch (type) {
        case 0: { // fill
            int invalid = 0;
            // The test on the remaining bits stops a large len from spinning past the end of the
            // data. Bytes other than 0xA5 are counted for a warning and do not fail the
            // configuration.
            for (uint32_t k = 0; k < len && kr_br_left(gb) > 0; k++)
                invalid += kr_br_read(gb, 8) != 0xA5;
            if (invalid)
                nx_log(ac->codec_ctx, NX_LOG_WARNING, "Invalid fill bytes: %i\n", invalid);
            break;
        }
        case 2: { // loudness information
            // Both counts precede the records, and the album records come before the others
            // although their count is read second. Six bits give at most 63, which fits the arrays
            // of 64.
            usac->nb_loudness = static_cast<uint8_t>(kr_br_read(gb, 6));
            usac->nb_album_loudness = static_cast<uint8_t>(kr_br_read(gb, 6));
            for (int k = 0; k < usac->nb_album_loudness; k++)
                kr_usac_read_loudness_info(&usac->album_loudness[k], gb);
            for (int k = 0; k < usac->nb_loudness; k++)
                kr_usac_read_loudness_info(&usac->loudness[k], gb);
            if (kr_br_read1(gb)) {
                for (;;) {
                    const int ext = static_cast<int>(kr_br_read(gb, 4));
                    if (!ext)
                        break;
                    // The size field describes its own width: 4 bits plus 4 give 4 to 19 bits, and
                    // the value read plus 1 is the number of bits to skip.
                    const int size_len = static_cast<int>(kr_br_read(gb, 4)) + 4;
                    const int bits = static_cast<int>(kr_br_read(gb, size_len)) + 1;
                    if (ext == 1) {
                        nxpriv_report_missing_feature(ac->codec_ctx, "loudnessInfoV1");
                        return NXERROR_PATCHWELCOME;
                    }
                    kr_br_skip_long(gb, bits);
                    // Ends the inner loop once the reader has passed the end, without waiting for
                    // a zero tag; the same test after the switch then ends the outer loop.
                    if (kr_br_left(gb) < 0)
                        break;
                }
            }
            break;
        }
        case 7: // stream identifier
            usac->stream_identifier = static_cast<uint16_t>(kr_br_read(gb, 16));
            break;
        default:
            kr_br_skip_long(gb, static_cast<int>(8 * len));
            break;
        }
        if (kr_br_left(gb) < 0)
            break;
    }
    return 0;
}

} // namespace

// Reads one loudness record. A peak level is written when its presence bit is set and otherwise
// keeps what the record held, which is 0 here because kr_usac_read_config clears the whole
// configuration first.
int kr_usac_read_loudness_info(KRUSACLoudnessInfo *info, KRBitReader *gb)
{
    info->drc_set_id = static_cast<uint8_t>(kr_br_read(gb, 6));
    info->downmix_id = static_cast<uint8_t>(kr_br_read(gb, 7));
    info->sample_peak_present = static_cast<uint8_t>(kr_br_read1(gb));
    if (info->sample_peak_present)
        info->sample_peak_level = static_cast<uint16_t>(kr_br_read(gb, 12));
    info->true_peak_present = static_cast<uint8_t>(kr_br_read1(gb));
    if (info->true_peak_present) {
        info->true_peak_level = static_cast<uint16_t>(kr_br_read(gb, 12));
        info->true_peak_system = static_cast<uint8_t>(kr_br_read(gb, 4));
        info->true_peak_reliability = static_cast<uint8_t>(kr_br_read(gb, 2));
    }
    info->measurement_count = static_cast<uint8_t>(kr_br_read(gb, 4));
    // The count has 4 bits, so its maximum of 15 matches the size of the measurements array.
    for (int i = 0; i < info->measurement_count && i < 15; i++) {
        KRUSACLoudnessMeasurement &m = info->measurements[i];
        m.method_definition = static_cast<uint8_t>(kr_br_read(gb, 4));
        // Counts leading ones: the bits 110 give 2 and consume the closing zero. Eight ones end
        // the count without a closing zero being read.
        int ones = 0;
        while (ones < 8 && kr_br_read1(gb))
            ones++;
        m.method_value = static_cast<uint8_t>(ones);
        m.measurement_system = static_cast<uint8_t>(kr_br_read(gb, 4));
        m.reliability = static_cast<uint8_t>(kr_br_read(gb, 2));
    }
    return 0;
}

// Reads an element's default SBR header. Any of the three leading flags makes it fail as
// unsupported, so after a successful return esbr_flags is 0.
int kr_usac_read_sbr_config(KRUSACElementConfig *e, KRBitReader *gb, void *logctx)
{
    e->esbr_flags = static_cast<uint8_t>(kr_br_read1(gb));
    e->esbr_flags |= static_cast<uint8_t>(kr_br_read1(gb) << 1);
    e->esbr_flags |= static_cast<uint8_t>(kr_br_read1(gb) << 2);
    if (e->esbr_flags) {
        nxpriv_report_missing_feature(logctx, "AAC USAC eSBR");
        return NXERROR_PATCHWELCOME;
    }
    e->dflt_start_freq = static_cast<uint8_t>(kr_br_read(gb, 4));
    e->dflt_stop_freq = static_cast<uint8_t>(kr_br_read(gb, 4));
    // Both presence bits come before either optional group, so they are read together. The
    // defaults are stored first and each group then replaces its own three or four fields.
    const int extra1 = static_cast<int>(kr_br_read1(gb));
    const int extra2 = static_cast<int>(kr_br_read1(gb));
    e->dflt_freq_scale = 2;
    e->dflt_alter_scale = 1;
    e->dflt_noise_bands = 2;
    e->dflt_limiter_bands = 2;
    e->dflt_limiter_gains = 2;
    e->dflt_interp_smooth = 3;
    if (extra1) {
        e->dflt_freq_scale = static_cast<uint8_t>(kr_br_read(gb, 2));
        e->dflt_alter_scale = static_cast<uint8_t>(kr_br_read1(gb));
        e->dflt_noise_bands = static_cast<uint8_t>(kr_br_read(gb, 2));
    }
    if (extra2) {
        e->dflt_limiter_bands = static_cast<uint8_t>(kr_br_read(gb, 2));
        e->dflt_limiter_gains = static_cast<uint8_t>(kr_br_read(gb, 2));
        e->dflt_interp_smooth = static_cast<uint8_t>(kr_br_read1(gb));
        e->dflt_interp_smooth |= static_cast<uint8_t>(kr_br_read1(gb) << 1);
    }
    return 0;
}

// Parses the whole configuration into oc: rates first, then channels, elements and extensions. The
// order is fixed, since the frame length index decides whether elements carry SBR data and the
// channel count bounds the element list. The old USAC configuration is cleared at the start, so a
// failure does not bring it back.
int kr_usac_read_config(KRAACDecContext *ac, NXCodecContext *avctx, KRBitReader *gb,
                        KRAACOutputConfig *oc, int)
{
    if (!ac)
        return NXERROR_PATCHWELCOME;
    KRUSACConfig *usac = &oc->usac;
    KRMPEG4AudioConfig *m4ac = &oc->audio_config;
    memset(usac, 0, sizeof(*usac));
    KRAACLayoutEntry layout[4 * KR_AAC_MAX_ELEM_ID] = {};

    const int rate_index = static_cast<int>(kr_br_read(gb, 5));
    int rate;
    if (rate_index == 31)
        rate = static_cast<int>(kr_br_read(gb, 24));
    else
        rate = kUsacRates[rate_index];
    // A rate the core's tables cannot serve is refused here.
    if (rate <= 0 || rate > 96000)
        return NXERROR(EINVAL);

    usac->core_sbr_frame_len_idx = static_cast<uint8_t>(kr_br_read(gb, 3));
    // The one index sets both the core frame length and the SBR ratio. For an output rate of
    // 48000, index 2 gives 768-line frames at a core rate of 18000, and index 3 gives 1024-line
    // frames at 24000.
    const int idx = usac->core_sbr_frame_len_idx;
    const bool short_frames = idx == 0 || idx == 2;
    usac->core_frame_len = short_frames ? 768 : 1024;
    const int sbr_ratio = idx == 2 ? 2 : idx == 3 ? 3 : idx == 4 ? 1 : 0;
    const int core_rate = idx == 2 ? rate * 3 / 8 : idx == 3 ? rate / 2 : rate;
    avctx->sample_rate = rate;
    m4ac->ext_sample_rate = rate;
    m4ac->sample_rate = core_rate;
    m4ac->sbr = sbr_ratio ? 1 : 0;
    m4ac->ps = 0;
    m4ac->frame_length_short = short_frames;
    // Taken from the core rate, not the output rate, because the band tables apply to the core's
    // spectrum.
    m4ac->sampling_index = sampling_index_for(core_rate);

    const int chan_config_index = static_cast<int>(kr_br_read(gb, 5));
    int channels = 0;
    const bool custom = chan_config_index == 0;
    if (!custom) {
        int tags = 0;
        int ret = kr_aac_default_layout(ac, avctx, layout, &tags, chan_config_index);
        if (ret < 0)
            return ret;
        // The default layout reports elements, and a pair counts twice: SCE, CPE, CPE, LFE are 4
        // tags but 6 channels.
        channels = tags;
        for (int i = 0; i < tags; i++)
            channels += layout[i].type == KR_AAC_TYPE_CPE;
    } else {
        int ret = read_channel_config(avctx, gb);
        if (ret < 0)
            return ret;
        channels = avctx->ch_layout.nb_channels;
    }

    const uint32_t nb_elems = kr_usac_escaped_value(gb, 4, 8, 16) + 1;
    if (nb_elems > KR_USAC_MAX_ELEMENTS) {
        nx_log(avctx, NX_LOG_ERROR, "Too many elements: %i\n", static_cast<int>(nb_elems));
        // Zeroing the count on this and later failures leaves loops over the elements with nothing
        // to visit.
        usac->nb_elems = 0;
        return NXERROR(EINVAL);
    }
    usac->nb_elems = static_cast<int>(nb_elems);
    int count[3] = {}; // SCE, CPE, LFE
    int channel_elems = 0;
    for (int i = 0; i < usac->nb_elems; i++) {
        KRUSACElementConfig *e = &usac->elems[i];
        memset(e, 0, sizeof(*e));
        e->type = static_cast<int>(kr_br_read(gb, 2));
        // Extension elements carry no channel, so they are exempt from the limit and may appear
        // anywhere in the list.
        if (e->type != KR_USAC_EXT) {
            if (channel_elems >= channels) {
                nx_log(avctx, NX_LOG_ERROR, "Too many channels for the channel configuration\n");
                usac->nb_elems = 0;
                return NXERROR(EINVAL);
            }
        }
        nx_log(avctx, NX_LOG_DEBUG, "Element present: idx %i, type %i\n", i, e->type);
        int ret = 0;
        switch (e->type) {
        case KR_USAC_SCE:
        case KR_USAC_CPE: {
            const bool cpe = e->type == KR_USAC_CPE;
            KRAACLayoutEntry &l = layout[channel_elems++];
            l.type = cpe ? KR_AAC_TYPE_CPE : KR_AAC_TYPE_SCE;
            // Tags number the elements of each type separately: SCE, CPE, CPE get 0, 0, 1.
            // kr_usac_clear_element_state repeats this count to find the elements again, so the
            // two must stay in step.
            l.tag = static_cast<uint8_t>(count[e->type]++);
            if (custom)
                l.position = KR_AAC_CHANNEL_FRONT;
            e->core_flags = static_cast<uint8_t>(kr_br_read1(gb));
            e->core_flags |= static_cast<uint8_t>(kr_br_read1(gb) << 1);
            e->sbr_ratio_index = sbr_ratio;
            if (sbr_ratio && (ret = kr_usac_read_sbr_config(e, gb, avctx)) < 0)
                return ret;
            if (cpe) {
                // The stereo index is coded only when SBR is in use. Otherwise it keeps the 0 of
                // the cleared element and no MPEG Surround settings are read.
                if (sbr_ratio)
                    e->stereo_config_index = static_cast<uint8_t>(kr_br_read(gb, 2));
                if (e->stereo_config_index &&
                    (ret = read_mps212_config(e, gb, e->stereo_config_index)) < 0)
                    return ret;
            }
            break;
        }
        // An LFE element has no core flags and no SBR header in the stream. Its sbr_ratio_index
        // stays 0, so the later state reset does not configure SBR for it.
        case KR_USAC_LFE: {
            KRAACLayoutEntry &l = layout[channel_elems++];
            l.type = KR_AAC_TYPE_LFE;
            l.tag = static_cast<uint8_t>(count[2]++);
            if (custom)
                l.position = KR_AAC_CHANNEL_LFE;
            break;
        }
        default:
            read_ext_element_config(ac, e, gb);
            break;
        }
    }

    // Must precede the state reset at the end, which looks the elements up by type and tag.
    int ret = kr_aac_install_layout(ac, layout, channel_elems, KR_AAC_OUTPUT_GLOBAL_HEADER, 0);
    if (ret < 0) {
        nx_log(avctx, NX_LOG_ERROR, "Unable to parse channel config!\n");
        usac->nb_elems = 0;
        return ret;
    }
    // Elements are found by their instance numbers, never by the fallback
    // rules of the configuration index.
    m4ac->chan_config = 0;

    if (kr_br_read1(gb) && (ret = read_config_extensions(ac, usac, gb)) < 0)
        return ret;

    avctx->profile = 41;
    ac->usac_started = 0;
    kr_usac_clear_element_state(ac, oc);
    return 0;
}

int kr_usac_clear_element_state(KRAACDecContext *ac, KRAACOutputConfig *oc)
{
    const KRUSACConfig *usac = &oc->usac;
    int count[3] = {};
    static const int kSyntactic[3] = {KR_AAC_TYPE_SCE, KR_AAC_TYPE_CPE, KR_AAC_TYPE_LFE};
    for (int i = 0; i < usac->nb_elems; i++) {
        const KRUSACElementConfig *e = &usac->elems[i];
        if (e->type == KR_USAC_EXT)
            continue;
        // The number is taken before the null test, so a missing element does not shift the
        // numbers of those after it.
        const int id = count[e->type]++;
        ChannelElement *che = ac->elements_by_tag[kSyntactic[e->type]][id];
        if (!che)
            continue;
        memset(&che->usac, 0, sizeof(che->usac));
        if (e->sbr_ratio_index)
            kr_aac_sbr_usac_configure(ac, che, e);
        // Clears one channel slot, or two for a pair; the noise seeds must be set after this, or
        // the clearing would wipe them.
        const int nch = e->type == KR_USAC_CPE ? 2 : 1;
        for (int c = 0; c < nch; c++)
            memset(&che->channels[c].usac, 0, sizeof(che->channels[c].usac));
        // The noise generators of the two slots start apart, as the
        // reference decoders start them.
        che->channels[0].usac.noise_state = 12345;
        che->channels[1].usac.noise_state = 67890;
    }
    return 0;
}
