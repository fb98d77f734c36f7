// USAC access units: the element loop over the configuration's elements
// (channel elements with their SBR and MPEG Surround data, extension
// elements), reconstruction and SBR per element, and the output frame.
#include <cmath>
#include <cstring>

#include "libnxcodec/aac/aacdec.h"
#include "libnxutil/dict.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"

namespace {

// Gathered fragments stay below this size.
constexpr int64_t kMaxPayload = 1 << 28;

// AudioPreRoll at the start of decoding: the pre-roll access units are
// decoded (their output is overwritten by the access unit that carries
// them) so that the first frame has its overlap and noise state. The
// configuration they carry is the one in use and is skipped.
void decode_preroll(NXCodecContext *avctx, KRAACDecContext *ac, KRBitReader payload)
{
    KRBitReader *gb = &payload;
    const uint32_t config_len = kr_usac_escaped_value(gb, 4, 4, 8);
    kr_br_skip_long(gb, static_cast<int>(8 * config_len));
    kr_br_skip(gb, 2); // applyCrossfade, reserved
    const uint32_t frames = kr_usac_escaped_value(gb, 2, 4, 0);
    for (uint32_t i = 0; i < frames; i++) {
        const uint32_t len = kr_usac_escaped_value(gb, 16, 16, 0);
        if (kr_br_left(gb) < 0 || static_cast<int64_t>(len) * 8 > kr_br_left(gb))
            return;
        auto *buf = static_cast<uint8_t *>(nx_mallocz(len + NX_INPUT_BUFFER_PADDING_SIZE));
        if (!buf)
            return;
        for (uint32_t k = 0; k < len; k++)
            buf[k] = static_cast<uint8_t>(kr_br_read(gb, 8));
        KRBitReader au;
        int got = 0, ret = kr_br_init8(&au, buf, static_cast<int>(len));
        if (ret >= 0) {
            ac->usac_in_preroll = 1;
            ret = kr_usac_decode_access_unit(avctx, ac, &au, &got);
            ac->usac_in_preroll = 0;
        }
        nx_free(buf);
        if (ret < 0)
            return;
    }
}

int read_ext_element(NXCodecContext *avctx, KRAACDecContext *ac, KRUSACElementConfig *e,
                     KRBitReader *gb)
{
    if (!kr_br_read1(gb)) // usacExtElementPresent
        return 0;
    int64_t len;
    if (kr_br_read1(gb)) { // usacExtElementUseDefaultLength
        len = e->default_length;
    } else {
        len = kr_br_read(gb, 8);
        if (len == 255)
            len = static_cast<int64_t>(kr_br_read(gb, 16)) + 253;
    }
    if (!len)
        return 0;
    int start = 1, stop = 1;
    if (e->payload_frag) {
        start = static_cast<int>(kr_br_read1(gb));
        stop = static_cast<int>(kr_br_read1(gb));
    }
    if (kr_br_left(gb) < 8 * len)
        return NXERROR_INVALIDDATA;
    if (e->audio_preroll && start && stop && !ac->usac_started && !ac->usac_in_preroll) {
        KRBitReader payload = *gb;
        payload.bit_size = kr_br_count(gb) + static_cast<int>(8 * len);
        payload.bit_limit = payload.bit_size + 8;
        decode_preroll(avctx, ac, payload);
    }
    kr_br_skip_long(gb, static_cast<int>(8 * len));
    if (start && stop) {
        e->pending_length = 0;
        return 0;
    }
    // Fragments are counted, never interpreted (every extension is fill).
    if (start)
        e->pending_length = 0;
    if (e->pending_length + len >= kMaxPayload)
        return NXERROR_INVALIDDATA;
    e->pending_length += static_cast<int>(len);
    if (stop)
        e->pending_length = 0;
    return 0;
}

// Whether a channel element follows element i in the configuration.
bool channel_element_follows(const KRUSACConfig *usac, int i)
{
    for (int k = i + 1; k < usac->nb_elems; k++)
        if (usac->elems[k].type != KR_USAC_EXT)
            return true;
    return false;
}

// From element `from` on nothing was read: those channels keep no state
// that a later frame could build on, and nothing of theirs overlaps into
// the next frame.
void drop_elements_from(KRAACDecContext *ac, const KRUSACConfig *usac, int from)
{
    static const int kSyntactic[3] = {KR_AAC_TYPE_SCE, KR_AAC_TYPE_CPE, KR_AAC_TYPE_LFE};
    int count[3] = {};
    for (int i = 0; i < usac->nb_elems; i++) {
        const KRUSACElementConfig *e = &usac->elems[i];
        if (e->type == KR_USAC_EXT)
            continue;
        ChannelElement *che = kr_aac_find_element(ac, kSyntactic[e->type], count[e->type]++);
        if (i < from || !che)
            continue;
        for (KRAACChannel &ch : che->channels) {
            ch.usac.context_lost = 1;
            memset(ch.overlap, 0, sizeof(ch.overlap));
        }
        kr_aac_sbr_clear_history(che);
    }
}

// MPEG Surround 2-1-2 is not applied: both channels of the pair carry the
// downmix, with its SBR band. stereoConfigIndex 2 and 3 code a residual
// beside it (or pseudo left/right, which is mid/side of downmix and
// residual); the residual is no channel of its own.
void output_downmix(KRAACDecContext *ac, const KRUSACElementConfig *e, ChannelElement *che,
                    int ccfl, int samples, bool sbr)
{
    float *dmx = che->channels[0].output, *other = che->channels[1].output;
    if (e->stereo_config_index > 1 && (e->mps_residual_flags & 1))
        for (int k = 0; k < ccfl; k++)
            dmx[k] = static_cast<float>(M_SQRT1_2) * (dmx[k] + other[k]);
    if (sbr) {
        // Index 3 carries SBR data for both output channels; each gets
        // the downmix's low band.
        if (e->stereo_config_index == 3) {
            memcpy(other, dmx, ccfl * sizeof(float));
            ac->procs.sbr_synthesize(ac, che, KR_AAC_TYPE_CPE, dmx, other);
        } else {
            ac->procs.sbr_synthesize(ac, che, KR_AAC_TYPE_SCE, dmx, other);
        }
    }
    memcpy(other, dmx, (sbr ? samples : ccfl) * sizeof(float));
}

} // namespace

int kr_usac_decode_access_unit(NXCodecContext *avctx, KRAACDecContext *ac, KRBitReader *gb,
                               int *got_frame)
{
    KRAACOutputConfig *oc = &ac->configs[1];
    KRUSACConfig *usac = &oc->usac;
    KRMPEG4AudioConfig *m4ac = &oc->audio_config;
    const int idx = usac->core_sbr_frame_len_idx;
    const int samples = idx == 2 || idx == 3 ? 2048 : idx == 0 ? 768 : 1024;
    *got_frame = 0;

    int ret = kr_aac_install_layout(ac, oc->element_layout, oc->element_layout_count, oc->status, 0);
    if (ret < 0)
        return ret;
    avctx->profile = 41;
    const int indep = static_cast<int>(kr_br_read1(gb));

    static const int kSyntactic[3] = {KR_AAC_TYPE_SCE, KR_AAC_TYPE_CPE, KR_AAC_TYPE_LFE};
    int count[3] = {};
    int decoded = 0, nb_sce = 0;
    // A linear-prediction channel was met (it comes out silent), and
    // whether the rest of the access unit could not be located after it.
    bool lpd = false, unlocated = false, mps = false;
    for (int i = 0; i < usac->nb_elems; i++) {
        KRUSACElementConfig *e = &usac->elems[i];
        if (e->type == KR_USAC_EXT) {
            // Behind a linear-prediction channel only extension elements
            // (all read as fill) remain; they cannot be found.
            if (lpd)
                break;
            if ((ret = read_ext_element(avctx, ac, e, gb)) < 0)
                return ret;
            continue;
        }
        const int type = kSyntactic[e->type];
        const int id = count[e->type]++;
        ChannelElement *che = kr_aac_find_element(ac, type, id);
        if (!che) {
            nx_log(avctx, NX_LOG_ERROR, "channel element %d.%d is not allocated\n", type, id);
            return NXERROR_INVALIDDATA;
        }
        int core_channels = 1;
        if (e->type == KR_USAC_CPE) {
            core_channels = e->stereo_config_index == 1 ? 1 : 2;
            ret = kr_usac_read_cpe(ac, che, e, gb, indep, core_channels);
        } else {
            che->usac.common_window = 0;
            che->channels[0].usac.tns_data_present = 0;
            che->channels[0].tns.present = 0;
            ret = kr_usac_read_sce(ac, che, e, gb, indep, e->type == KR_USAC_LFE);
        }
        if (ret < 0)
            return ret;
        bool elem_lpd = false;
        for (int c = 0; c < core_channels; c++)
            elem_lpd |= che->channels[c].usac.core_mode != 0;
        // The user is told through the frames' marks (below), once per
        // stream rather than once per decoder context.
        if (elem_lpd && !ac->warned_usac_lpd) {
            nx_log(avctx, NX_LOG_VERBOSE,
                   "USAC linear-prediction (ACELP/TCX) frames are not decoded: their access "
                   "units come out as silence\n");
            ac->warned_usac_lpd = 1;
        }
        lpd |= elem_lpd;
        // SBR and MPEG Surround data, and later channel elements, lie behind
        // the linear-prediction payload, which is not read.
        if (ret == KR_USAC_UNLOCATED ||
            (elem_lpd && (e->sbr_ratio_index || e->stereo_config_index ||
                          channel_element_follows(usac, i)))) {
            drop_elements_from(ac, usac, i);
            unlocated = true;
            break;
        }
        if (e->type == KR_USAC_CPE && e->sbr_ratio_index) {
            const int sbr_ch = e->stereo_config_index == 0 || e->stereo_config_index == 3 ? 2 : 1;
            if ((ret = kr_aac_sbr_read_usac_data(ac, che, e, gb, sbr_ch, indep)) < 0)
                return ret;
        } else if (e->type == KR_USAC_SCE && e->sbr_ratio_index &&
                   (ret = kr_aac_sbr_read_usac_data(ac, che, e, gb, 1, indep)) < 0) {
            return ret;
        }
        nb_sce += e->type == KR_USAC_SCE;
        if (e->stereo_config_index) {
            // Phase data covers the residual bands too: mps_param_bands is
            // the larger of the phase and residual band counts.
            const KRMps212Config mps = {
                .core_sbr_frame_length_index = usac->core_sbr_frame_len_idx,
                .freq_res = e->mps_freq_res,
                .temp_shape_config = e->mps_temp_shape_config,
                .rate_phase_flags = e->mps_rate_phase,
                .ott_bands_phase = e->mps_param_bands,
            };
            if ((ret = kr_mps212_read_frame(avctx, &mps, &che->usac.mps, gb, indep)) < 0)
                return ret;
        }
        if (kr_br_left(gb) < 0) {
            nx_log(avctx, NX_LOG_ERROR, "Input buffer exhausted before the end of the access unit\n");
            return NXERROR_INVALIDDATA;
        }
        kr_usac_reconstruct_spectrum(ac, usac, che, core_channels);
        if (e->type == KR_USAC_CPE && e->stereo_config_index) {
            output_downmix(ac, e, che, usac->core_frame_len, samples, m4ac->sbr > 0);
            mps = true;
        } else if (m4ac->sbr > 0) {
            ac->procs.sbr_synthesize(ac, che, e->type == KR_USAC_CPE ? KR_AAC_TYPE_CPE : KR_AAC_TYPE_SCE,
                                     che->channels[0].output, che->channels[1].output);
        }
        che->present = 1;
        decoded++;
    }

    if ((decoded || unlocated) && !ac->usac_in_preroll)
        ac->usac_started = 1;
    NXFrame *frame = ac->frame;
    // Silence keeps the timeline where the access unit could not be read.
    if (!decoded && !unlocated) {
        nx_frame_unref(frame);
        return 0;
    }
    const bool was_configured = oc->status != KR_AAC_OUTPUT_NONE;
    if (was_configured) {
        avctx->frame_size = samples;
        avctx->sample_rate = m4ac->ext_sample_rate;
        oc->status = KR_AAC_OUTPUT_LOCKED;
    }
    if (!frame->data[0]) {
        nx_log(avctx, NX_LOG_ERROR, "no frame data found\n");
        return NXERROR_INVALIDDATA;
    }
    frame->nb_samples = samples;
    frame->sample_rate = was_configured ? m4ac->ext_sample_rate : avctx->sample_rate;
    *got_frame = 1;
    frame->flags = indep ? NX_FRAME_FLAG_KEY : 0;
    if (unlocated)
        for (int c = 0; c < avctx->ch_layout.nb_channels && c < KR_AAC_MAX_CHANNELS; c++)
            memset(frame->extended_data[c], 0, samples * sizeof(float));
    // Marks for the caller: what the frame stands in for (the command line
    // counts such frames against -max_error_rate), and what was left out.
    if ((lpd || unlocated) && !ac->usac_in_preroll) {
        ac->usac_lpd_silent++;
        nx_dict_set(&frame->metadata, NX_FRAME_META_NOT_DECODED,
                    "USAC linear-prediction (LPD) frames", 0);
    }
    if (mps && !unlocated)
        nx_dict_set(&frame->metadata, NX_FRAME_META_NOT_APPLIED,
                    "MPEG Surround 2-1-2 parameters are not applied: both channels carry the "
                    "downmix",
                    0);

    kr_aac_apply_dual_mono(ac, frame, nb_sce);
    return 0;
}
