// AAC configuration readers: AudioSpecificConfig with its GA and ELD
// tails, and the ADTS header in front of a packet.
#include <cstring>

#include "libnxcodec/aac/aacdec.h"
#include "libnxcodec/aac/adts_header.h"
#include "libnxutil/log.h"

namespace {

// PS only turns mono into stereo, so the GA reader needs the number of coded channels. A pair
// counts as two and other elements as one, while switched-off and coupling elements add no output
// channel: SCE + CPE + CC gives 1 + 2 + 0 = 3.
int count_channels(const KRAACLayoutEntry *layout, int tags)
{
    int sum = 0;
    for (int i = 0; i < tags; i++) {
        if (layout[i].position == KR_AAC_CHANNEL_OFF || layout[i].position == KR_AAC_CHANNEL_CC)
            continue;
        sum += layout[i].type == KR_AAC_TYPE_CPE ? 2 : 1;
    }
    return sum;
}

// Reads the GA tail strictly in bitstream order, since a misplaced read shifts every later field.
// Returns 0, or a negative error that the caller passes on; the layout is installed before the
// resilience and epConfig bits are looked at.
int read_ga_config(KRAACDecContext *ac, NXCodecContext *avctx, KRBitReader *gb,
                   int align_ref, KRMPEG4AudioConfig *m4ac, int chan_config)
{
    m4ac->frame_length_short = kr_br_read1(gb);
    // SBR is not supported with the short frame length, so the stream goes on as plain AAC. PS is
    // cleared too because it depends on SBR.
    if (m4ac->frame_length_short && m4ac->sbr == 1) {
        nxpriv_report_missing_feature(avctx, "SBR with 960 frame length");
        ac->warned_short_frame_sbr = 1;
        m4ac->sbr = 0;
        m4ac->ps = 0;
    }
    if (kr_br_read1(gb)) // dependsOnCoreCoder
        kr_br_skip(gb, 14);
    // The flag comes before the channel layout but the fields it announces come after it, so it
    // has to be kept until then.
    const int extension_flag = kr_br_read1(gb);

    KRAACLayoutEntry layout[4 * KR_AAC_MAX_ELEM_ID];
    int tags = 0;
    // Channel configuration 0 means the layout is spelled out in the stream as a program config
    // element; other values select a predefined layout and consume no bits here.
    if (chan_config == 0) {
        kr_br_skip(gb, 4); // element_instance_tag
        tags = kr_aac_decode_pce(avctx, m4ac, layout, gb, align_ref);
        if (tags < 0)
            return tags;
    } else {
        int ret = kr_aac_default_layout(ac, avctx, layout, &tags, chan_config);
        if (ret < 0)
            return ret;
    }

    // More than one coded channel rules PS out. For mono with SBR, an undecided PS (-1) is taken
    // as present, while an explicit 0 stays off.
    if (count_channels(layout, tags) > 1)
        m4ac->ps = 0;
    else if (m4ac->sbr == 1 && m4ac->ps == -1)
        m4ac->ps = 1;

    int ret = kr_aac_install_layout(ac, layout, tags, KR_AAC_OUTPUT_GLOBAL_HEADER, 0);
    if (ret < 0)
        return ret;

    const bool er = m4ac->object_type == KR_AAC_AOT_ER_LC || m4ac->object_type == KR_AAC_AOT_ER_LD;
    if (extension_flag) {
        if (er) {
            // These three bits exist only for the error resilient types, so reading them for LC
            // would swallow extensionFlag3 and what follows.
            const unsigned flags = kr_br_read(gb, 3);
            if (flags) {
                nxpriv_report_missing_feature(avctx, "AAC data resilience (flags %x)", flags);
                return NXERROR_PATCHWELCOME;
            }
        }
        kr_br_skip(gb, 1); // extensionFlag3
    }
    if (er) {
        const unsigned ep_config = kr_br_read(gb, 2);
        if (ep_config) {
            nxpriv_report_missing_feature(avctx, "epConfig %d", ep_config);
            return NXERROR_PATCHWELCOME;
        }
    }
    return 0;
}

// ELD has its own tail: no core coder field or program config element, but a list of extensions to
// step over before epConfig. The layout therefore always comes from chan_config.
int read_eld_config(KRAACDecContext *ac, NXCodecContext *avctx, KRBitReader *gb,
                    KRMPEG4AudioConfig *m4ac, int chan_config)
{
    m4ac->ps = 0;
    m4ac->sbr = 0;
    m4ac->frame_length_short = kr_br_read1(gb);
    const unsigned res_flags = kr_br_read(gb, 3);
    if (res_flags) {
        nxpriv_report_missing_feature(avctx, "AAC data resilience (flags %x)", res_flags);
        return NXERROR_PATCHWELCOME;
    }
    if (kr_br_read1(gb)) { // ldSbrPresentFlag
        // Refused by design, not a newer version's feature: say what the
        // stream has, and that the stream itself is fine.
        nx_log(avctx, NX_LOG_ERROR,
               "This decoder does not support AAC-ELD with Low Delay SBR (the stream's ELD "
               "configuration sets ldSbrPresentFlag): the stream cannot be decoded, only "
               "copied.\n");
        return NXERROR_PATCHWELCOME;
    }
    // Each extension is a 4-bit type, a length in bytes and a payload that is skipped unread; type
    // 0 ends the list.
    while (kr_br_read(gb, 4)) {
        int len = static_cast<int>(kr_br_read(gb, 4));
        // The length escapes in two stages, each adding to the last. A nibble of 15 and a byte of
        // 20 give 35 bytes; only 15 + 255 = 270 brings in the 16-bit part.
        if (len == 15)
            len += static_cast<int>(kr_br_read(gb, 8));
        if (len == 15 + 255)
            len += static_cast<int>(kr_br_read(gb, 16));
        // Beyond the payload, 4 bits must remain for the next type, so a 35-byte extension needs
        // 284 bits left. This also ends the loop on truncated input.
        if (kr_br_left(gb) < len * 8 + 4) {
            nx_log(ac->codec_ctx, NX_LOG_ERROR,
                   "Input buffer exhausted before END element found\n");
            return NXERROR_INVALIDDATA;
        }
        kr_br_skip_long(gb, 8 * len);
    }
    KRAACLayoutEntry layout[4 * KR_AAC_MAX_ELEM_ID];
    int tags = 0;
    int ret = kr_aac_default_layout(ac, avctx, layout, &tags, chan_config);
    if (ret < 0)
        return ret;
    ret = kr_aac_install_layout(ac, layout, tags, KR_AAC_OUTPUT_GLOBAL_HEADER, 0);
    if (ret < 0)
        return ret;
    const unsigned ep_config = kr_br_read(gb, 2);
    if (ep_config) {
        nxpriv_report_missing_feature(avctx, "epConfig %d", ep_config);
        return NXERROR_PATCHWELCOME;
    }
    return 0;
}

} // namespace

// Parses the common part of the config into m4ac, then hands the rest to the reader for the object
// type. Returns the number of bits consumed, or a negative error.
int kr_aac_read_audio_specific_config(KRAACDecContext *ac, NXCodecContext *avctx,
                                      KRMPEG4AudioConfig *m4ac, const uint8_t *data,
                                      int64_t bit_size)
{
    if (bit_size < 0 || bit_size > INT32_MAX) {
        nx_log(avctx, NX_LOG_ERROR, "Audio specific config size is invalid\n");
        return NXERROR_INVALIDDATA;
    }
    KRBitReader gb;
    if (!data || kr_br_init(&gb, data, static_cast<int>(bit_size)) < 0)
        return NXERROR_INVALIDDATA;

    // Kept so that a config rejected by the checks below leaves the caller's values as they were.
    const KRMPEG4AudioConfig saved = *m4ac;
    // The generic parser runs on a copy of the reader; gb stays at the start and is moved by the
    // returned offset once the checks pass.
    KRBitReader probe = gb;
    const int offset = kr_mpeg4audio_get_config_bits(m4ac, &probe, 1, avctx);
    if (offset < 0) {
        *m4ac = saved;
        return NXERROR_INVALIDDATA;
    }
    // The AAC rate table ends at index 12. USAC is exempt from this check.
    if (m4ac->sampling_index > 12 && m4ac->object_type != KR_AAC_AOT_USAC) {
        nx_log(avctx, NX_LOG_ERROR, "invalid sampling rate index %d\n", m4ac->sampling_index);
        *m4ac = saved;
        return NXERROR_INVALIDDATA;
    }
    // Low delay AAC is accepted only from 48000 Hz (index 3) down to 22050 Hz (index 7).
    if (m4ac->object_type == KR_AAC_AOT_ER_LD &&
        (m4ac->sampling_index < 3 || m4ac->sampling_index > 7)) {
        nx_log(avctx, NX_LOG_ERROR, "invalid low delay sampling rate index %d\n",
               m4ac->sampling_index);
        *m4ac = saved;
        return NXERROR_INVALIDDATA;
    }
    kr_br_skip_long(&gb, offset);

    int ret;
    switch (m4ac->object_type) {
    case KR_AAC_AOT_MAIN:
    case KR_AAC_AOT_LC:
    case KR_AAC_AOT_SSR:
    case KR_AAC_AOT_LTP:
    case KR_AAC_AOT_ER_LC:
    case KR_AAC_AOT_ER_LD:
        ret = read_ga_config(ac, avctx, &gb, 0, m4ac, m4ac->chan_config);
        break;
    case KR_AAC_AOT_ER_ELD:
        ret = read_eld_config(ac, avctx, &gb, m4ac, m4ac->chan_config);
        break;
    case KR_AAC_AOT_USAC:
        ret = kr_usac_read_config(ac, avctx, &gb, &ac->configs[1], m4ac->chan_config);
        break;
    default:
        nxpriv_report_missing_feature(avctx, "Audio object type %s%d",
                                      m4ac->sbr == 1 ? "SBR+" : "", m4ac->object_type);
        return NXERROR(ENOSYS);
    }
    if (ret < 0)
        return ret;
    return kr_br_count(&gb);
}

// Turns an ADTS header into a trial output configuration and returns the header parser's result.
// The current config is fetched after the push, so the fields below are written to the entry the
// push leaves current.
int kr_aac_read_adts_header(KRAACDecContext *ac, KRBitReader *gb)
{
    KRADTSHeader hdr;
    const int size = kr_adts_header_parse_bits(gb, &hdr);
    if (size < 0)
        return size;
    // Only warned about, once per context; decoding carries on.
    if (hdr.num_aac_frames != 1 && !ac->warned_multi_block_adts) {
        nxpriv_report_missing_feature(ac->codec_ctx, "More than one AAC RDB per ADTS frame");
        ac->warned_multi_block_adts = 1;
    }
    kr_aac_push_output_config(ac);
    KRMPEG4AudioConfig *m4ac = kr_aac_cur_config(ac);
    if (hdr.chan_config) {
        KRAACLayoutEntry layout[4 * KR_AAC_MAX_ELEM_ID];
        int tags = 0;
        m4ac->chan_config = hdr.chan_config;
        int ret = kr_aac_default_layout(ac, ac->codec_ctx, layout, &tags, hdr.chan_config);
        if (ret < 0)
            return ret;
        ret = kr_aac_install_layout(ac, layout, tags, KR_AAC_OUTPUT_TRIAL_HEADER, 0);
        if (ret < 0)
            return ret;
    } else {
        m4ac->chan_config = 0;
        // Channel configuration 0 says nothing about the layout. With dual mono active and no
        // earlier configuration in place, two separate front mono elements with ids 0 and 1 are
        // assumed; otherwise no layout is installed here.
        if (ac->dual_mono_active && ac->configs[0].status == KR_AAC_OUTPUT_NONE) {
            const KRAACLayoutEntry layout[2] = {
                {KR_AAC_TYPE_SCE, 0, KR_AAC_CHANNEL_FRONT},
                {KR_AAC_TYPE_SCE, 1, KR_AAC_CHANNEL_FRONT},
            };
            if (kr_aac_install_layout(ac, layout, 2, KR_AAC_OUTPUT_TRIAL_HEADER, 0) < 0)
                return NXERROR(E2BIG);
        }
    }
    m4ac->sample_rate = static_cast<int>(hdr.sample_rate);
    m4ac->sampling_index = hdr.sampling_index;
    m4ac->object_type = hdr.object_type;
    // ADTS has no field for the short frame length, so a value left from another config must not
    // survive.
    m4ac->frame_length_short = 0;
    const KRAACOutputConfig &saved = ac->configs[0];
    // ADTS does not signal SBR or PS. What is known about them is kept only while the locked
    // configuration has the same channels and rate; a change from 44100 to 48000 Hz, say, sets
    // both back to undecided.
    if (!(saved.status == KR_AAC_OUTPUT_LOCKED &&
          saved.audio_config.chan_config == hdr.chan_config &&
          saved.audio_config.sample_rate == static_cast<int>(hdr.sample_rate))) {
        m4ac->sbr = -1;
        m4ac->ps = -1;
    }
    // The 16-bit CRC is stepped over, not verified, so that the reader ends up at the payload.
    if (!hdr.crc_absent)
        kr_br_skip(gb, 16);
    return size;
}
