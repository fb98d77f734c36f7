// AAC decode callback: optional ADTS header, the raw_data_block element
// loop (or the fixed element order of the error-resilient types), fill
// element payloads, and the finishing of the output frame.
#include <cstdio>
#include <cstring>

#include "libnxcodec/aac/aacdec.h"
#include "libnxcodec/internal.h"
#include "libnxcodec/packet.h"
#include "libnxutil/log.h"

namespace {

// Moves the reader past an element whose payload this decoder does not use. Returns 0, or an error
// when the announced payload is longer than the bits left.
int skip_data_stream_element(KRAACDecContext *ac, KRBitReader *gb)
{
    const int byte_align = kr_br_read1(gb);
    int count = static_cast<int>(kr_br_read(gb, 8));
    // The value 255 is an escape that adds a second byte: 255 followed by 10 gives 265 bytes, and
    // the largest count is 510.
    if (count == 255)
        count += static_cast<int>(kr_br_read(gb, 8));
    // The payload starts on a byte boundary, so the padding has to be dropped after the count is
    // read and before the remaining bits are compared with it.
    if (byte_align)
        kr_br_align(gb);
    if (kr_br_left(gb) < 8 * count) {
        nx_log(ac->codec_ctx, NX_LOG_ERROR,
               "skip_data_stream_element: Input buffer exhausted before END element found\n");
        return NXERROR_INVALIDDATA;
    }
    kr_br_skip_long(gb, 8 * count);
    return 0;
}

// Returns the number of payload bytes used, which decode_raw_data_block subtracts from its fill
// count. n starts at 1 for the byte made of the 4-bit type read by the caller and the four
// presence flags. With no optional part the result is 2: that byte and one gain byte.
int decode_drc(KRAACDecContext *ac, KRBitReader *gb)
{
    KRAACDRC *drc = &ac->drc;
    int n = 1;
    int bands = 1;
    if (kr_br_read1(gb)) { // pce_tag_present
        drc->pce_instance_tag = static_cast<int>(kr_br_read(gb, 4));
        kr_br_skip(gb, 4);
        n++;
    }
    if (kr_br_read1(gb)) { // excluded_chns_present
        int num = 0;
        do {
            // Seven mask bits and the flag that asks for another group fill one byte, hence one
            // step of n per pass. Nine groups at most keep the highest index at 62.
            for (int i = 0; i < 7; i++)
                drc->exclude_mask[num + i] = static_cast<int>(kr_br_read1(gb));
            n++;
            num += 7;
        } while (num < 7 * 9 && kr_br_read1(gb));
    }
    if (kr_br_read1(gb)) { // drc_bands_present
        drc->band_incr = static_cast<int>(kr_br_read(gb, 4));
        drc->interpolation_scheme = static_cast<int>(kr_br_read(gb, 4));
        n++;
        // band_incr has 4 bits, so there are 1 to 16 bands. A value of 3 gives four bands, four
        // band_top bytes here and four gain bytes below.
        bands = drc->band_incr + 1;
        for (int i = 0; i < bands; i++) {
            drc->band_top[i] = static_cast<int>(kr_br_read(gb, 8));
            n++;
        }
    }
    if (kr_br_read1(gb)) { // prog_ref_level_present
        drc->prog_ref_level = static_cast<int>(kr_br_read(gb, 7));
        kr_br_skip(gb, 1);
        n++;
    }
    // Without band data bands is still 1, so one sign bit and 7-bit gain are read in that case
    // too.
    for (int i = 0; i < bands; i++) {
        drc->dyn_rng_sgn[i] = static_cast<int>(kr_br_read1(gb));
        drc->dyn_rng_ctl[i] = static_cast<int>(kr_br_read(gb, 7));
        n++;
    }
    return n;
}

// len counts bits, not bytes. The function uses up exactly len bits whether or not it looks at the
// text, which lets decode_extension_payload report the whole payload as read.
int decode_fill(KRAACDecContext *ac, KRBitReader *gb, int len)
{
    NXCodecContext *avctx = ac->codec_ctx;
    // Text is looked for only if at least seven characters remain after the 13 skipped bits. A
    // 10-byte payload arrives as 76 bits: 63 remain, seven characters are read and 7 bits go to
    // the final skip.
    if (len >= 13 + 7 * 8) {
        char buf[256];
        int i = 0;
        kr_br_skip(gb, 13);
        len -= 13;
        // Stops at 255 characters to keep room for the terminator. Longer text stays counted in
        // len and is skipped at the end.
        for (; i < static_cast<int>(sizeof(buf)) - 1 && len >= 8; i++, len -= 8)
            buf[i] = static_cast<char>(kr_br_read(gb, 8));
        buf[i] = 0;
        if (avctx->debug & NX_DEBUG_PICT_INFO)
            nx_log(avctx, NX_LOG_DEBUG, "FILL:%s\n", buf);
        int major, minor;
        // Both numbers must parse for the text to count as a libfaac signature; their values are
        // not used.
        if (sscanf(buf, "libfaac %d.%d", &major, &minor) == 2)
            avctx->internal->skip_samples = 1024;
    }
    kr_br_skip_long(gb, len);
    return 0;
}

// Handles one payload of a fill element and returns the bytes it took. The type uses 4 bits, which
// is why the skips cover 8 * cnt - 4. Dynamic range data reports its own length so that another
// payload can follow it; the other types claim all of cnt and so end the caller's loop.
int decode_extension_payload(KRAACDecContext *ac, KRBitReader *gb, int cnt, ChannelElement *che,
                             int elem_type)
{
    NXCodecContext *avctx = ac->codec_ctx;
    KRMPEG4AudioConfig *m4ac = kr_aac_cur_config(ac);
    const int type = static_cast<int>(kr_br_read(gb, 4));
    if (avctx->debug & NX_DEBUG_STARTCODE)
        nx_log(avctx, NX_LOG_DEBUG, "extension type: %d len:%d\n", type, cnt);
    switch (type) {
    case 13: // SBR data
    case 14: // SBR data with CRC
        // SBR data extends the channel element read just before it. With none there is nothing to
        // attach it to, so it is skipped and decoding goes on.
        if (!che) {
            nx_log(avctx, NX_LOG_ERROR, "SBR was found before the first channel element.\n");
            kr_br_skip_long(gb, 8 * cnt - 4);
            return cnt;
        }
        if (m4ac->frame_length_short) {
            if (!ac->warned_short_frame_sbr) {
                ac->warned_short_frame_sbr = 1;
                nxpriv_report_missing_feature(avctx, "SBR with 960 frame length");
            }
            kr_br_skip_long(gb, 8 * cnt - 4);
            return cnt;
        }
        // sbr is 0 when the stream ruled SBR out, 1 when it is in use and -1 while still
        // undecided.
        if (!m4ac->sbr) {
            nx_log(avctx, NX_LOG_ERROR,
                   "SBR signaled to be not-present but was found in the bitstream.\n");
            kr_br_skip_long(gb, 8 * cnt - 4);
            return cnt;
        }
        // The status becomes LOCKED once a frame with audio has been finished. Turning SBR on
        // after that could change the output rate and frame size already in use, so an undecided
        // stream stays without it.
        if (m4ac->sbr == -1 && ac->configs[1].status == KR_AAC_OUTPUT_LOCKED) {
            nx_log(avctx, NX_LOG_ERROR,
                   "Implicit SBR was found with a first occurrence after the first frame.\n");
            kr_br_skip_long(gb, 8 * cnt - 4);
            return cnt;
        }
        // A mono stream that has not settled parametric stereo is taken to use it. The same
        // element layout is installed again after ps is set, because the output then has two
        // channels, and this happens before the SBR data is read.
        if (m4ac->ps == -1 && ac->configs[1].status < KR_AAC_OUTPUT_LOCKED &&
            avctx->ch_layout.nb_channels == 1) {
            m4ac->sbr = 1;
            m4ac->ps = 1;
            avctx->profile = 28;
            kr_aac_install_layout(ac, ac->configs[1].element_layout,
                                  ac->configs[1].element_layout_count, ac->configs[1].status, 1);
        } else {
            m4ac->sbr = 1;
            avctx->profile = 4;
        }
        ac->procs.sbr_read_extension(ac, che, gb, type == 14, cnt, elem_type);
        if (m4ac->ps == 1 && !ac->warned_mono_as_stereo) {
            nx_log(avctx, NX_LOG_VERBOSE, "Treating HE-AAC mono as stereo.\n");
            ac->warned_mono_as_stereo = 1;
        }
        return cnt;
    case 11: // dynamic range
        return decode_drc(ac, gb);
    case 0: // fill
        decode_fill(ac, gb, 8 * cnt - 4);
        return cnt;
    default:
        kr_br_skip_long(gb, 8 * cnt - 4);
        return cnt;
    }
}

// Decodes the error-resilient types, whose elements carry no type codes: the order comes from the
// default layout of the channel configuration. Each element is parsed in that order, then the
// whole frame is synthesized at once.
int decode_er_frame(NXCodecContext *avctx, NXFrame *frame, int *got_frame, KRBitReader *gb)
{
    auto *ac = static_cast<KRAACDecContext *>(avctx->priv_data);
    KRMPEG4AudioConfig *m4ac = kr_aac_cur_config(ac);
    const int aot = m4ac->object_type;
    const int chan_config = m4ac->chan_config;
    int samples = m4ac->frame_length_short ? 960 : 1024;
    // The low-delay types use half-length frames: 1024 becomes 512 and 960 becomes 480.
    if (aot == KR_AAC_AOT_ER_LD || aot == KR_AAC_AOT_ER_ELD)
        samples >>= 1;

    // kr_aac_fetch_output_frame receives only the codec context, so the frame is stored in ac
    // before the call.
    ac->frame = frame;
    int ret = kr_aac_fetch_output_frame(avctx);
    if (ret < 0)
        return ret;
    avctx->profile = aot - 1;
    ac->fallback_mapped = 0;

    // Rejects 8 to 10 and everything from 13 up. Configuration 0 passes, but it selects no default
    // layout, so tags stays 0 and the element loop does not run.
    if (chan_config < 0 || (chan_config >= 8 && chan_config < 11) || chan_config >= 13) {
        nxpriv_request_sample(avctx, "Unknown ER channel configuration %d", chan_config);
        return NXERROR_INVALIDDATA;
    }
    KRAACLayoutEntry layout[4 * KR_AAC_MAX_ELEM_ID];
    int tags = 0;
    if (chan_config && (ret = kr_aac_default_layout(ac, avctx, layout, &tags, chan_config)) < 0)
        return ret;
    for (int i = 0; i < tags; i++) {
        const int type = layout[i].type;
        const int tag = layout[i].tag;
        ChannelElement *che = kr_aac_find_element(ac, type, tag);
        if (!che) {
            nx_log(avctx, NX_LOG_ERROR, "channel element %d.%d is not allocated\n", type, tag);
            return NXERROR_INVALIDDATA;
        }
        che->present = 1;
        // These 4 bits are the element's instance tag. The tag from the layout is used instead,
        // and ELD streams do not carry the field.
        if (aot != KR_AAC_AOT_ER_ELD)
            kr_br_skip(gb, 4);
        switch (type) {
        case KR_AAC_TYPE_SCE:
        case KR_AAC_TYPE_LFE:
            ret = kr_aac_read_channel_stream(ac, &che->channels[0], gb, 0);
            break;
        case KR_AAC_TYPE_CPE:
            ret = kr_aac_read_channel_pair(ac, gb, che);
            break;
        default:
            ret = 0;
            break;
        }
        if (ret < 0)
            return ret;
    }
    kr_aac_synthesize_frame(ac, samples);
    if (!frame->data[0]) {
        nx_log(avctx, NX_LOG_ERROR, "no frame data found\n");
        return NXERROR_INVALIDDATA;
    }
    frame->nb_samples = samples;
    frame->sample_rate = avctx->sample_rate;
    frame->flags |= NX_FRAME_FLAG_KEY;
    *got_frame = 1;
    // Using up the rest of the packet makes kr_aac_decode_frame count all of it as consumed, so
    // trailing bits are not taken for another frame.
    kr_br_skip_long(gb, kr_br_left(gb));
    return 0;
}

// Reads elements, each opened by a 3-bit type, until END. Channel data is only gathered in the
// loop; synthesis and the frame fields wait for END, when all elements are known. Running out of
// data without END is an error.
int decode_raw_data_block(NXCodecContext *avctx, KRAACDecContext *ac, KRBitReader *gb,
                          int *got_frame)
{
    KRMPEG4AudioConfig *m4ac = kr_aac_cur_config(ac);
    // Counts how often each type and tag pair occurred in this block; the 4-bit tag is the column.
    uint8_t element_seen[4][KR_AAC_MAX_ELEM_ID] = {};
    for (ChannelElement *cce : ac->elements[KR_AAC_TYPE_CCE])
        if (cce)
            cce->coupling.read_this_frame = 0; // a failed frame may have left one set
    int samples = 0;
    bool audio_decoded = false;
    int mono_count = 0;
    bool pce_seen = false;
    ChannelElement *prev = nullptr;
    int prev_type = KR_AAC_TYPE_END;
    const int block_start = kr_br_count(gb);

    for (;;) {
        const int type = static_cast<int>(kr_br_read(gb, 3));
        if (type == KR_AAC_TYPE_END) {
            // No layout is known yet, so there is nothing to output. This is not an error, and
            // *got_frame keeps the 0 set by the caller.
            if (!avctx->ch_layout.nb_channels)
                return 0;
            // SBR doubles length and rate only if the extended rate is really higher: 1024 samples
            // at 24000 Hz become 2048 at 48000 Hz. With equal rates the shift is 0 and both stay
            // as they are.
            const int multiplier =
                (m4ac->sbr == 1 && m4ac->ext_sample_rate > m4ac->sample_rate) ? 1 : 0;
            samples <<= multiplier;
            kr_aac_synthesize_frame(ac, samples);
            // A block without SCE, CPE or LFE data does not lock the configuration, so a layout on
            // trial is confirmed only by decoded audio.
            if (ac->configs[1].status != KR_AAC_OUTPUT_NONE && audio_decoded) {
                avctx->sample_rate = m4ac->sample_rate << multiplier;
                avctx->frame_size = samples;
                ac->configs[1].status = KR_AAC_OUTPUT_LOCKED;
            }
            NXFrame *frame = ac->frame;
            if (frame->data[0]) {
                // samples stays 0 when the block held no channel element. The fetched buffer is
                // then released and no frame is reported.
                if (samples) {
                    frame->nb_samples = samples;
                    frame->sample_rate = avctx->sample_rate;
                    frame->flags |= NX_FRAME_FLAG_KEY;
                    *got_frame = 1;
                } else {
                    nx_frame_unref(frame);
                    *got_frame = 0;
                }
            } else {
                if (samples) {
                    nx_log(avctx, NX_LOG_ERROR, "no frame data found\n");
                    return NXERROR_INVALIDDATA;
                }
                nx_frame_unref(frame);
                *got_frame = 0;
            }
            if (*got_frame)
                kr_aac_apply_dual_mono(ac, frame, mono_count);
            return 0;
        }

        // For a fill element these 4 bits are a byte count and not a tag.
        const int tag = static_cast<int>(kr_br_read(gb, 4));
        if (avctx->debug & NX_DEBUG_STARTCODE)
            nx_log(avctx, NX_LOG_DEBUG, "Elem type:%x id:%x\n", type, tag);
        // Until a layout exists only a program config element is accepted, since it is what
        // supplies one.
        if (!avctx->ch_layout.nb_channels && type != KR_AAC_TYPE_PCE)
            return NXERROR_INVALIDDATA;

        int ret = 0;
        switch (type) {
        case KR_AAC_TYPE_SCE:
        case KR_AAC_TYPE_CPE:
        case KR_AAC_TYPE_CCE:
        case KR_AAC_TYPE_LFE: {
            // One repeat is tolerated with a debug message and decoded over the first; the third
            // occurrence of the same type and tag fails the block.
            if (element_seen[type][tag] >= 1) {
                const int level = element_seen[type][tag] >= 2 ? NX_LOG_ERROR : NX_LOG_DEBUG;
                nx_log(avctx, level, "channel element %d.%d duplicate\n", type, tag);
                if (level == NX_LOG_ERROR)
                    return NXERROR_INVALIDDATA;
            }
            element_seen[type][tag]++;
            ChannelElement *che = kr_aac_find_element(ac, type, tag);
            if (!che) {
                nx_log(avctx, NX_LOG_ERROR, "channel element %d.%d is not allocated\n", type,
                       tag);
                return NXERROR_INVALIDDATA;
            }
            samples = m4ac->frame_length_short ? 960 : 1024;
            che->present = 1;
            if (type == KR_AAC_TYPE_SCE) {
                ret = kr_aac_read_channel_stream(ac, &che->channels[0], gb, 0);
                mono_count++;
                audio_decoded = true;
            } else if (type == KR_AAC_TYPE_CPE) {
                ret = kr_aac_read_channel_pair(ac, gb, che);
                audio_decoded = true;
            } else if (type == KR_AAC_TYPE_CCE) {
                ret = ac->procs.read_coupling_element(ac, gb, che);
            } else {
                ret = kr_aac_read_channel_stream(ac, &che->channels[0], gb, 0);
                audio_decoded = true;
            }
            if (ret < 0)
                return ret;
            // Remembered for a following fill element, whose SBR data belongs to this channel
            // element.
            prev = che;
            prev_type = type;
            break;
        }
        case KR_AAC_TYPE_DSE:
            ret = skip_data_stream_element(ac, gb);
            if (ret < 0)
                return ret;
            break;
        case KR_AAC_TYPE_PCE: {
            // The statuses are read before the push. Pushing ahead of the parse lets a rejected
            // layout be undone, here for a second config element and in kr_aac_decode_frame after
            // an error.
            const bool saving = ac->configs[1].status == KR_AAC_OUTPUT_LOCKED ||
                                ac->configs[0].status == KR_AAC_OUTPUT_NONE;
            kr_aac_push_output_config(ac);
            if (!saving && pce_seen)
                return NXERROR_INVALIDDATA;
            KRAACLayoutEntry layout[4 * KR_AAC_MAX_ELEM_ID];
            const int tags = kr_aac_decode_pce(avctx, m4ac, layout, gb, block_start);
            if (tags < 0)
                return tags;
            // A second config element is still parsed, which moves the reader past it, and then
            // dropped in favour of the first.
            if (pce_seen) {
                nx_log(avctx, NX_LOG_ERROR,
                       "Not evaluating a further program_config_element as this construct is "
                       "dubious at best.\n");
                kr_aac_pop_output_config(ac);
            } else {
                ret = kr_aac_install_layout(ac, layout, tags, KR_AAC_OUTPUT_TRIAL_PCE, 1);
                if (ret < 0)
                    return ret;
                m4ac->chan_config = 0;
                pce_seen = true;
            }
            break;
        }
        case KR_AAC_TYPE_FIL: {
            int count = tag;
            // A count of 15 is an escape: a following byte of 5 gives 15 + 5 - 1 = 19 bytes, and
            // the maximum is 269.
            if (count == 15)
                count += static_cast<int>(kr_br_read(gb, 8)) - 1;
            if (kr_br_left(gb) < 8 * count) {
                nx_log(avctx, NX_LOG_ERROR,
                       "TYPE_FIL: Input buffer exhausted before END element found\n");
                return NXERROR_INVALIDDATA;
            }
            // One fill element can hold several payloads, so each call gets the bytes still left.
            while (count > 0)
                count -= decode_extension_payload(ac, gb, count, prev, prev_type);
            break;
        }
        default:
            break;
        }
        if (kr_br_left(gb) < 3) {
            nx_log(avctx, NX_LOG_ERROR, "Input buffer exhausted before END element found\n");
            return NXERROR_INVALIDDATA;
        }
    }
}

} // namespace

// Plays one of two independent mono channels on both outputs: mode 1 picks the first, mode 2 the
// second. It needs exactly two single channel elements and a plain stereo layout. Only plane
// pointers change, so afterwards both planes share the same samples.
void kr_aac_apply_dual_mono(KRAACDecContext *ac, NXFrame *frame, int mono_count)
{
    if (ac->dual_mono_active && mono_count == 2 &&
        ac->configs[1].ch_layout.order == NX_CHANNEL_ORDER_NATIVE &&
        ac->configs[1].ch_layout.u.mask == NX_CH_LAYOUT_STEREO) {
        if (ac->dual_mono_active == 1)
            frame->data[1] = frame->data[0];
        else if (ac->dual_mono_active == 2)
            frame->data[0] = frame->data[1];
        frame->extended_data[0] = frame->data[0];
        frame->extended_data[1] = frame->data[1];
    }
}

// Decodes one packet and returns the bytes consumed or a negative error. New configuration data is
// applied before the object type is looked at, because that type decides which parser runs.
int kr_aac_decode_frame(NXCodecContext *avctx, NXFrame *frame, int *got_frame,
                        NXPacket *avpkt)
{
    auto *ac = static_cast<KRAACDecContext *>(avctx->priv_data);
    size_t side_size = 0;
    const uint8_t *new_extradata =
        nx_packet_side_data_get(avpkt, NX_PKT_DATA_NEW_EXTRADATA, &side_size);
    if (new_extradata) {
        // Dropping the lock lets the first frame under the new configuration settle implicit SBR
        // again.
        ac->configs[1].status = KR_AAC_OUTPUT_NONE;
        int ret = kr_aac_read_audio_specific_config(ac, avctx, kr_aac_cur_config(ac),
                                                    new_extradata, int64_t(side_size) * 8);
        if (ret < 0)
            return ret;
    }
    size_t jp_size = 0;
    const uint8_t *jp = nx_packet_side_data_get(avpkt, NX_PKT_DATA_JP_DUALMONO, &jp_size);
    // 0 means no dual mono request; a side data byte of 0 or 1 becomes mode 1 or 2. An option that
    // is not negative overrides the packet.
    ac->dual_mono_active = (jp && jp_size > 0) ? 1 + *jp : 0;
    if (ac->dual_mono_option >= 0)
        ac->dual_mono_active = ac->dual_mono_option;

    const int size = avpkt->size;
    // The limit keeps the size in bits within a 32-bit int: 268435391 * 8 is 2147483128.
    if (!avpkt->data || size <= 0 || size >= 268435392)
        return NXERROR_INVALIDDATA;
    KRBitReader gb;
    int ret = kr_br_init8(&gb, avpkt->data, size);
    if (ret < 0)
        return ret;

    KRMPEG4AudioConfig *m4ac = kr_aac_cur_config(ac);
    switch (m4ac->object_type) {
    case KR_AAC_AOT_ER_LC:
    case KR_AAC_AOT_ER_LTP:
    case KR_AAC_AOT_ER_LD:
    case KR_AAC_AOT_ER_ELD:
        ret = decode_er_frame(avctx, frame, got_frame, &gb);
        break;
    default:
        ac->frame = frame;
        *got_frame = 0;
        // Twelve set bits are the ADTS sync word. Peeking leaves the reader in place, so a packet
        // without a header is parsed from its first bit.
        if (kr_br_peek(&gb, 12) == 0xfff && m4ac->object_type != KR_AAC_AOT_USAC) {
            ret = kr_aac_read_adts_header(ac, &gb);
            if (ret < 0) {
                nx_log(avctx, NX_LOG_ERROR, "Error decoding AAC frame header.\n");
                goto fail;
            }
            // Indices 0 to 12 name the standard rates. The index later selects rows of the band
            // tables in kr_aac_read_ics_info, so a larger one must stop here.
            if (m4ac->sampling_index > 12) {
                nx_log(avctx, NX_LOG_ERROR, "invalid sampling rate index %d\n",
                       m4ac->sampling_index);
                ret = NXERROR_INVALIDDATA;
                goto fail;
            }
        }
        ret = kr_aac_fetch_output_frame(avctx);
        if (ret < 0)
            goto fail;
        avctx->profile = m4ac->object_type - 1;
        ac->fallback_mapped = 0;
        if (m4ac->object_type == KR_AAC_AOT_USAC) {
            ret = kr_usac_decode_access_unit(avctx, ac, &gb, got_frame);
            if (ret >= 0)
                return size; // one access unit per packet
        } else {
            ret = decode_raw_data_block(avctx, ac, &gb, got_frame);
        }
        if (ret < 0)
            goto fail;
        break;
    fail:
        // Returns to the earlier output configuration, so that a header or layout from a broken
        // packet does not carry over to the next one.
        kr_aac_pop_output_config(ac);
        *got_frame = 0;
        return ret;
    }
    if (ret < 0)
        return ret;

    // A partly read byte counts as consumed: 1001 bits give 126 bytes.
    const int consumed = (kr_br_count(&gb) + 7) >> 3;
    if (consumed >= size)
        return size;
    // Zero bytes up to the end are treated as padding and swallowed. Any other value may begin
    // another frame, so only the consumed part is reported and the caller can pass in the rest.
    for (int i = consumed; i < size; i++)
        if (avpkt->data[i])
            return consumed;
    return size;
}
