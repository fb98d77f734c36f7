// The encoding API: frames in, packets out, with the checks made when an
// encoder opens, the padding of the last short audio frame, packet buffer
// providers and timestamp propagation.
#include <climits>
#include <cstring>

#include "libnxcodec/encode.h"
#include "libnxcodec/internal.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/hwcontext.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"
#include "libnxutil/pixdesc.h"
#include "libnxutil/samplefmt.h"

namespace {

// Turns frames given to nx_codec_send_frame into packets from nx_codec_receive_packet, through two
// one-item slots in the internal state, buffer_frame and buffer_pkt. Sending stores a reference or
// a padded copy of the frame and, if buffer_pkt is empty, tries to encode at once; receiving hands
// out the stored packet or runs the encoder. Encoders with an encode callback are driven by
// encode_simple_internal, others through receive_packet. A null frame starts draining, which lasts
// until draining_done. kr_encode_preinit checks the context and allocates in_frame, so it has to
// come before any of this.
constexpr int kEAgain = NXERROR(EAGAIN);
// Leaves room for the padding, so that size plus padding still fits in an int.
constexpr int64_t kMaxPacketSize = INT_MAX - NX_INPUT_BUFFER_PADDING_SIZE;

const char *or_unknown(const char *s)
{
    return s ? s : "unknown";
}

// Side data alone counts as content, so a packet without data bytes still ends the receive loop.
bool packet_is_empty(const NXPacket *pkt)
{
    return !pkt->data && !pkt->side_data;
}

// The last short frame padded with silence to out_samples.
int pad_last_frame(NXCodecContext *ctx, NXFrame *frame, const NXFrame *src, int out_samples)
{
    const int ch = ctx->ch_layout.nb_channels;
    const auto fmt = static_cast<NXSampleFormat>(src->format);
    // Format, sample count and layout have to be in place before nx_frame_get_buffer, which sizes
    // the planes from them.
    frame->format = src->format;
    frame->nb_samples = out_samples;
    int ret = nx_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
    if (ret >= 0)
        ret = nx_frame_get_buffer(frame, 0);
    // Each step runs only if the one before succeeded, so ret carries the first error to the
    // single cleanup below.
    if (ret >= 0)
        ret = nx_frame_copy_props(frame, src);
    if (ret >= 0)
        ret = nx_samples_copy(frame->extended_data, src->extended_data, 0, 0, src->nb_samples,
                              ch, fmt);
    // Silence starts right after the copied samples: 1000 samples padded to 1024 leave 24 to fill.
    if (ret >= 0)
        ret = nx_samples_set_silence(frame->extended_data, src->nb_samples,
                                     frame->nb_samples - src->nb_samples, ch, fmt);
    if (ret < 0) {
        nx_frame_unref(frame);
        // Takes back the mark set by the caller; otherwise the next frame would be refused as
        // following the last one.
        kr_encode_ctx(ctx->internal)->last_audio_frame = 0;
        return ret;
    }
    return 0;
}

// Fills buffer_frame, which nx_codec_send_frame has found empty. Audio frames are checked against
// frame_size first, unless the encoder accepts variable sizes.
int encode_send_frame_internal(NXCodecContext *ctx, const NXFrame *src)
{
    KRCodecInternal *in = ctx->internal;
    KREncodeContext *ec = kr_encode_ctx(in);
    NXFrame *dst = in->buffer_frame;
    int ret;

    if (ctx->codec->p.type == NXMEDIA_TYPE_AUDIO) {
        const NXFrameSideData *sd = nx_frame_get_side_data(src, NX_FRAME_DATA_AUDIO_SERVICE_TYPE);
        if (sd && sd->size >= sizeof(int32_t))
            memcpy(&ctx->audio_service_type, sd->data, sizeof(int32_t));

        if (!(ctx->codec->p.capabilities & NX_CODEC_CAP_VARIABLE_FRAME_SIZE)) {
            // A short frame can only be the last one, so once it has been accepted anything after
            // it is an error.
            if (ec->last_audio_frame) {
                nx_log(ctx, NX_LOG_ERROR,
                       "frame_size (%d) was not respected for a non-last frame\n",
                       ctx->frame_size);
                return NXERROR(EINVAL);
            }
            if (src->nb_samples > ctx->frame_size) {
                nx_log(ctx, NX_LOG_ERROR, "nb_samples (%d) > frame_size (%d)\n",
                       src->nb_samples, ctx->frame_size);
                return NXERROR(EINVAL);
            }
            if (src->nb_samples < ctx->frame_size) {
                ec->last_audio_frame = 1;
                // Without a pad_samples of its own, the encoder gets a full frame_size.
                const int pad = in->pad_samples > 0 ? in->pad_samples : ctx->frame_size;
                // A frame that is already a multiple of pad, or an encoder that takes a small last
                // frame, goes on to the plain reference below.
                if (!(ctx->codec->p.capabilities & NX_CODEC_CAP_SMALL_LAST_FRAME) &&
                    src->nb_samples % pad) {
                    // Padding reads the frame's planes with the context's
                    // channel count, so they must agree.
                    if (src->nb_samples < 0 || !src->extended_data ||
                        src->ch_layout.nb_channels != ctx->ch_layout.nb_channels) {
                        ec->last_audio_frame = 0;
                        return NXERROR(EINVAL);
                    }
                    // Rounds up to a multiple of pad: 600 samples with pad 256 give 855 / 256 *
                    // 256 = 768. The 64-bit sum cannot overflow.
                    const int64_t out =
                        (static_cast<int64_t>(src->nb_samples) + pad - 1) / pad * pad;
                    ret = pad_last_frame(ctx, dst, src, static_cast<int>(out));
                    if (ret < 0)
                        return ret;
                    goto finish;
                }
            }
        }
    }

    ret = nx_frame_ref(dst, src);
    if (ret < 0)
        return ret;
finish:
    // Without the flag the caller's duration is dropped, and kr_encode_encode_cb can then work out
    // an audio duration from the sample count.
    if (!(ctx->flags & NX_CODEC_FLAG_FRAME_DURATION))
        dst->duration = 0;
    return 0;
}

// Gives the packet a reference-counted buffer by copying its data, for encoders that return memory
// of their own such as the scratch buffer of kr_alloc_packet. A packet that already has one is
// left alone.
int encode_make_refcounted(NXCodecContext *ctx, NXPacket *pkt)
{
    if (pkt->buf)
        return 0;
    const uint8_t *data = pkt->data;
    const int size = pkt->size;
    // kr_get_encode_buffer asserts that the packet has no data, so the pointer is saved above and
    // cleared first.
    pkt->data = nullptr;
    const int ret = kr_get_encode_buffer(ctx, pkt, size, 0);
    if (ret < 0)
        return ret;
    if (size)
        memcpy(pkt->data, data, size);
    return 0;
}

// Makes one encode attempt. It may return 0 with an empty packet when the encoder has only taken
// the frame in, so the caller loops.
int encode_simple_internal(NXCodecContext *ctx, NXPacket *pkt)
{
    KRCodecInternal *in = ctx->internal;
    NXFrame *frame = in->in_frame;
    int ret;

    if (in->draining_done)
        return NXERROR_EOF;

    // A frame still held in in_frame goes to the encoder before another is fetched.
    if (!frame->buf[0] && !in->draining) {
        nx_frame_unref(frame);
        ret = kr_encode_get_frame(ctx, frame);
        if (ret < 0 && ret != NXERROR_EOF)
            return ret;
    }
    // Reached without a frame only while draining, as kEAgain has already returned. An encoder
    // with neither delay nor frame threads holds nothing back and is finished; the others get a
    // null frame, which asks for their remaining packets.
    if (!frame->buf[0]) {
        if (!(ctx->codec->p.capabilities & NX_CODEC_CAP_DELAY || in->frame_thread_encoder)) {
            in->draining_done = 1;
            return NXERROR_EOF;
        }
        frame = nullptr;
    }

    nx_assert0(ctx->codec->cb_type == KR_CODEC_CB_TYPE_ENCODE);
    int got = 0;
    if (in->frame_thread_encoder)
        ret = kr_frame_thread_encode(ctx, pkt, frame, &got);
    else
        ret = kr_encode_encode_cb(ctx, pkt, frame, &got);

    // While draining, a call that yields no packet means that nothing is left. draining_done then
    // makes later calls return end of file without entering the encoder.
    if (in->draining && !got)
        in->draining_done = 1;
    if (ret == NXERROR_EOF)
        in->draining_done = 1;
    return ret;
}

// Produces one packet into pkt, which must be empty on entry, or returns an error, kEAgain when a
// frame is needed, or end of file.
int encode_receive_packet_internal(NXCodecContext *ctx, NXPacket *pkt)
{
    KRCodecInternal *in = ctx->internal;
    nx_assert0(packet_is_empty(pkt));

    // Empties the statistics string, so that text from an earlier packet is not taken for this
    // one's.
    if (ctx->codec->p.type == NXMEDIA_TYPE_VIDEO && (ctx->flags & NX_CODEC_FLAG_PASS1) &&
        ctx->stats_out)
        ctx->stats_out[0] = '\0';

    int ret;
    if (ctx->codec->cb_type == KR_CODEC_CB_TYPE_RECEIVE_PACKET) {
        ret = ctx->codec->cb.receive_packet(ctx, pkt);
        if (ret < 0) {
            nx_packet_clear(pkt);
            if (ret == NXERROR_EOF)
                in->draining_done = 1;
            return ret;
        }
        // Data from this callback must already be reference-counted; the copy in
        // encode_make_refcounted serves the encode callback only.
        nx_assert0(!pkt->data || pkt->buf);
    } else {
        // Goes on feeding frames until a packet appears; running out of input leaves through the
        // negative return.
        while (packet_is_empty(pkt)) {
            ret = encode_simple_internal(ctx, pkt);
            if (ret < 0)
                return ret;
        }
    }
    // The flag is 0 unless the codec is intra-only, in which case every packet is marked as a key
    // frame.
    pkt->flags |= kr_encode_ctx(in)->intra_only_flag;
    return 0;
}

template <typename T>
bool in_list(const T *list, int n, T value)
{
    for (int i = 0; i < n; i++)
        if (list[i] == value)
            return true;
    return false;
}

int encode_preinit_video(NXCodecContext *ctx)
{
    const char *codec_name = ctx->codec->p.name;
    const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(ctx->pix_fmt);
    if (!desc) {
        nx_log(ctx, NX_LOG_ERROR, "Invalid video pixel format: %d\n", ctx->pix_fmt);
        return NXERROR(EINVAL);
    }

    const void *list = nullptr;
    int num = 0;
    int ret = nx_codec_get_supported_config(ctx, nullptr, NX_CODEC_CONFIG_PIX_FORMAT, 0, &list,
                                            &num);
    if (ret < 0)
        return ret;
    // A null list means no restriction, so the check is skipped.
    if (list) {
        const auto *fmts = static_cast<const NXPixelFormat *>(list);
        if (!in_list(fmts, num, ctx->pix_fmt)) {
            nx_log(ctx, NX_LOG_ERROR,
                   "Specified pixel format %s is not supported by the %s encoder.\n",
                   or_unknown(nx_get_pix_fmt_name(ctx->pix_fmt)), codec_name);
            nx_log(ctx, NX_LOG_ERROR, "Supported pixel formats:\n");
            for (int i = 0; i < num; i++)
                nx_log(ctx, NX_LOG_ERROR, "  %s\n", or_unknown(nx_get_pix_fmt_name(fmts[i])));
            return NXERROR(EINVAL);
        }
        // These formats imply full-range samples, so the range field is brought into line with
        // them.
        switch (ctx->pix_fmt) {
        case NX_PIX_FMT_YUVJ420P: case NX_PIX_FMT_YUVJ422P: case NX_PIX_FMT_YUVJ444P:
        case NX_PIX_FMT_YUVJ440P: case NX_PIX_FMT_YUVJ411P:
            ctx->color_range = NXCOL_RANGE_JPEG;
            break;
        default:
            break;
        }
    }

    // The alpha mode matters only when the format has an alpha channel and a mode was chosen.
    if ((desc->flags & NX_PIX_FMT_FLAG_ALPHA) && ctx->alpha_mode != NX_ALPHA_MODE_UNSPECIFIED) {
        ret = nx_codec_get_supported_config(ctx, nullptr, NX_CODEC_CONFIG_ALPHA_MODE, 0, &list,
                                            &num);
        if (ret < 0)
            return ret;
        const auto *modes = static_cast<const int *>(list);
        if (list && !in_list(modes, num, ctx->alpha_mode)) {
            nx_log(ctx, NX_LOG_ERROR,
                   "Specified alpha mode '%s' is not supported by the %s encoder.\n",
                   or_unknown(nx_alpha_mode_name(ctx->alpha_mode)), codec_name);
            nx_log(ctx, NX_LOG_ERROR, "Supported alpha modes:\n");
            for (int i = 0; i < num; i++)
                nx_log(ctx, NX_LOG_ERROR, "  %s\n", or_unknown(nx_alpha_mode_name(modes[i])));
            return NXERROR(EINVAL);
        }
    }

    const int depth = desc->comp[0].depth;
    // Corrected with a warning rather than refused: a request for 10 bits with an 8-bit format
    // becomes 8.
    if (ctx->bits_per_raw_sample < 0 || (ctx->bits_per_raw_sample > 8 && depth <= 8)) {
        nx_log(ctx, NX_LOG_WARNING,
               "Specified bit depth %d not possible with the specified pixel formats depth %d\n",
               ctx->bits_per_raw_sample, depth);
        ctx->bits_per_raw_sample = depth;
    }
    if (ctx->width <= 0 || ctx->height <= 0) {
        nx_log(ctx, NX_LOG_ERROR, "dimensions not set\n");
        return NXERROR(EINVAL);
    }

    // With hardware frames the context's pixel format must equal that of the frames context. The
    // software format may be left unset and is then taken from there; if set, it must match.
    if (ctx->hw_frames_ctx) {
        const auto *fc = reinterpret_cast<const NXHWFramesContext *>(ctx->hw_frames_ctx->data);
        if (fc->format != ctx->pix_fmt) {
            nx_log(ctx, NX_LOG_ERROR,
                   "Mismatching NXCodecContext.pix_fmt and NXHWFramesContext.format\n");
            return NXERROR(EINVAL);
        }
        if (ctx->sw_pix_fmt != NX_PIX_FMT_NONE && ctx->sw_pix_fmt != fc->sw_format) {
            nx_log(ctx, NX_LOG_ERROR,
                   "Mismatching NXCodecContext.sw_pix_fmt (%s) and NXHWFramesContext.sw_format "
                   "(%s)\n",
                   or_unknown(nx_get_pix_fmt_name(ctx->sw_pix_fmt)),
                   or_unknown(nx_get_pix_fmt_name(fc->sw_format)));
            return NXERROR(EINVAL);
        }
        ctx->sw_pix_fmt = static_cast<NXPixelFormat>(fc->sw_format);
    }
    return 0;
}

int encode_preinit_audio(NXCodecContext *ctx)
{
    const char *codec_name = ctx->codec->p.name;
    if (!nx_get_sample_fmt_name(ctx->sample_fmt)) {
        nx_log(ctx, NX_LOG_ERROR, "Invalid audio sample format: %d\n", ctx->sample_fmt);
        return NXERROR(EINVAL);
    }

    const void *list = nullptr;
    int num = 0;
    int ret = nx_codec_get_supported_config(ctx, nullptr, NX_CODEC_CONFIG_SAMPLE_FORMAT, 0,
                                            &list, &num);
    if (ret < 0)
        return ret;
    if (list) {
        const auto *fmts = static_cast<const NXSampleFormat *>(list);
        if (!in_list(fmts, num, ctx->sample_fmt)) {
            // For mono, a listed format that differs only in being packed or planar is accepted in
            // place of the requested one. Comparing the planar form of both finds it.
            int alt = -1;
            // Packed and planar mono are the same samples.
            if (ctx->ch_layout.nb_channels == 1)
                for (int i = 0; i < num && alt < 0; i++)
                    if (nx_get_planar_sample_fmt(fmts[i]) ==
                        nx_get_planar_sample_fmt(ctx->sample_fmt))
                        alt = i;
            if (alt < 0) {
                nx_log(ctx, NX_LOG_ERROR,
                       "Specified sample format %s is not supported by the %s encoder\n",
                       or_unknown(nx_get_sample_fmt_name(ctx->sample_fmt)), codec_name);
                nx_log(ctx, NX_LOG_ERROR, "Supported sample formats:\n");
                for (int i = 0; i < num; i++)
                    nx_log(ctx, NX_LOG_ERROR, "  %s\n",
                           or_unknown(nx_get_sample_fmt_name(fmts[i])));
                return NXERROR(EINVAL);
            }
            // The context is changed, so the caller must supply frames in this format: packed
            // 16-bit mono may have become planar 16-bit.
            ctx->sample_fmt = fmts[alt];
        }
    }

    ret = nx_codec_get_supported_config(ctx, nullptr, NX_CODEC_CONFIG_SAMPLE_RATE, 0, &list,
                                        &num);
    if (ret < 0)
        return ret;
    if (list) {
        const auto *rates = static_cast<const int *>(list);
        if (!in_list(rates, num, ctx->sample_rate)) {
            nx_log(ctx, NX_LOG_ERROR,
                   "Specified sample rate %d is not supported by the %s encoder\n",
                   ctx->sample_rate, codec_name);
            nx_log(ctx, NX_LOG_ERROR, "Supported sample rates:\n");
            for (int i = 0; i < num; i++)
                nx_log(ctx, NX_LOG_ERROR, "  %d\n", rates[i]);
            return NXERROR(EINVAL);
        }
    }

    ret = nx_codec_get_supported_config(ctx, nullptr, NX_CODEC_CONFIG_CHANNEL_LAYOUT, 0, &list,
                                        &num);
    if (ret < 0)
        return ret;
    if (list) {
        const auto *layouts = static_cast<const NXChannelLayout *>(list);
        bool found = false;
        // Only a result of 0 means equal layouts; an error code from the comparison counts as no
        // match.
        for (int i = 0; i < num && !found; i++)
            found = !nx_channel_layout_compare(&ctx->ch_layout, &layouts[i]);
        if (!found) {
            char buf[512];
            if (nx_channel_layout_describe(&ctx->ch_layout, buf, sizeof(buf)) < 0)
                strcpy(buf, "?");
            nx_log(ctx, NX_LOG_ERROR,
                   "Specified channel layout '%s' is not supported by the %s encoder\n", buf,
                   codec_name);
            nx_log(ctx, NX_LOG_ERROR, "Supported channel layouts:\n");
            for (int i = 0; i < num; i++) {
                if (nx_channel_layout_describe(&layouts[i], buf, sizeof(buf)) < 0)
                    strcpy(buf, "?");
                nx_log(ctx, NX_LOG_ERROR, "  %s\n", buf);
            }
            return NXERROR(EINVAL);
        }
    }

    // A depth fixed by the codec comes first; failing that, the storage size of the sample format
    // is used, so 2-byte samples give 16.
    if (!ctx->bits_per_raw_sample) {
        ctx->bits_per_raw_sample = nx_exact_bits_per_sample(ctx->codec_id);
        if (!ctx->bits_per_raw_sample)
            ctx->bits_per_raw_sample = 8 * nx_get_bytes_per_sample(ctx->sample_fmt);
    }
    return 0;
}

} // namespace

// Checks and completes the context when an encoder opens. Fields may be rewritten here, among them
// the sample format, bit depth and colour range, so code that depends on them has to run
// afterwards.
int kr_encode_preinit(NXCodecContext *ctx)
{
    KRCodecInternal *in = ctx->internal;
    KREncodeContext *ec = kr_encode_ctx(in);
    const KRCodec *codec = ctx->codec;
    int ret;

    if (ctx->time_base.num <= 0 || ctx->time_base.den <= 0) {
        nx_log(ctx, NX_LOG_ERROR, "The encoder timebase is not set.\n");
        return NXERROR(EINVAL);
    }
    if (ctx->bit_rate < 0) {
        nx_log(ctx, NX_LOG_ERROR, "The encoder bitrate is negative.\n");
        return NXERROR(EINVAL);
    }
    if ((ctx->flags & NX_CODEC_FLAG_COPY_OPAQUE) &&
        !(codec->p.capabilities & NX_CODEC_CAP_ENCODER_REORDERED_OPAQUE)) {
        nx_log(ctx, NX_LOG_ERROR,
               "The copy_opaque flag is set, but the encoder does not support it.\n");
        return NXERROR(EINVAL);
    }

    switch (ctx->codec_type) {
    case NXMEDIA_TYPE_VIDEO: ret = encode_preinit_video(ctx); break;
    case NXMEDIA_TYPE_AUDIO: ret = encode_preinit_audio(ctx); break;
    default: ret = 0; break;
    }
    if (ret < 0)
        return ret;

    // A positive rate under 1000 looks like a value meant in thousands, so it draws a warning but
    // is kept.
    if ((ctx->codec_type == NXMEDIA_TYPE_VIDEO || ctx->codec_type == NXMEDIA_TYPE_AUDIO) &&
        ctx->bit_rate > 0 && ctx->bit_rate < 1000)
        nx_log(ctx, NX_LOG_WARNING, "Bitrate %ld is extremely low, maybe you mean %ldk\n",
               static_cast<long>(ctx->bit_rate), static_cast<long>(ctx->bit_rate));

    // Starts the buffer three quarters full unless the caller set a level. The product is taken in
    // 64 bits: a bufsize of 1000000000 times 3 would overflow an int, while the result 750000000
    // fits.
    if (!ctx->rc_init_occupancy)
        ctx->rc_init_occupancy = static_cast<int>(static_cast<int64_t>(ctx->bufsize) * 3 / 4);

    if (ctx->codec_descriptor && (ctx->codec_descriptor->props & NX_CODEC_PROP_INTRA_ONLY))
        ec->intra_only_flag = NX_PKT_FLAG_KEY;

    // Only encode_simple_internal uses in_frame, so it is allocated just for encoders with the
    // encode callback.
    if (codec->cb_type == KR_CODEC_CB_TYPE_ENCODE) {
        in->in_frame = nx_frame_alloc();
        if (!in->in_frame)
            return NXERROR(ENOMEM);
    }

    if (ctx->flags & NX_CODEC_FLAG_RECON_FRAME) {
        if (!(codec->p.capabilities & NX_CODEC_CAP_ENCODER_RECON_FRAME)) {
            nx_log(ctx, NX_LOG_ERROR,
                   "Reconstructed frame output requested from an encoder not supporting it\n");
            return NXERROR(ENOSYS);
        }
        in->recon_frame = nx_frame_alloc();
        if (!in->recon_frame)
            return NXERROR(ENOMEM);
    }

    // Copies stream-wide side data attached to the input into the output's side data. The map ends
    // at the entry whose packet type is NX_PKT_DATA_NB, and a type already present in the output
    // is kept as it is.
    for (const KRSideDataMap *m = kr_sd_global_map; m->packet != NX_PKT_DATA_NB; m++) {
        const NXFrameSideData *sd =
            nx_frame_side_data_get(ctx->decoded_side_data, ctx->nb_decoded_side_data, m->frame);
        if (!sd ||
            nx_side_data_array_get(ctx->coded_side_data, ctx->nb_coded_side_data, m->packet))
            continue;
        NXPacketSideData *psd = nx_side_data_array_new(&ctx->coded_side_data,
                                                       &ctx->nb_coded_side_data, m->packet,
                                                       sd->size);
        if (!psd)
            return NXERROR(ENOMEM);
        if (sd->size)
            memcpy(psd->data, sd->data, sd->size);
    }

    // Comes last, once the context has been checked and its defaults filled in.
    ret = kr_frame_thread_encoder_init(ctx);
    return ret < 0 ? ret : 0;
}

int nx_codec_send_frame(NXCodecContext *ctx, const NXFrame *frame)
{
    if (!nx_codec_is_open(ctx) || !ctx->codec || !kr_codec_is_encoder(ctx->codec))
        return NXERROR(EINVAL);
    KRCodecInternal *in = ctx->internal;
    if (in->draining)
        return NXERROR_EOF;
    // The single input slot is still taken: the caller has to receive packets before sending this
    // frame again.
    if (in->buffer_frame->buf[0])
        return kEAgain;

    // Draining is entered once, and from then on further sends return end of file.
    if (!frame) {
        in->draining = 1;
    } else {
        const int ret = encode_send_frame_internal(ctx, frame);
        if (ret < 0)
            return ret;
    }

    // Encoding right away usually empties buffer_frame, so the next frame can be sent before a
    // packet is fetched. kEAgain and end of file are normal results here and are not passed on.
    if (packet_is_empty(in->buffer_pkt)) {
        const int ret = encode_receive_packet_internal(ctx, in->buffer_pkt);
        if (ret < 0 && ret != kEAgain && ret != NXERROR_EOF)
            return ret;
    }
    ctx->frame_number++;
    return 0;
}

int nx_codec_receive_packet(NXCodecContext *ctx, NXPacket *pkt)
{
    // Cleared before the checks, so that pkt holds nothing old even when the call fails.
    nx_packet_clear(pkt);
    if (!nx_codec_is_open(ctx) || !ctx->codec || !kr_codec_is_encoder(ctx->codec))
        return NXERROR(EINVAL);
    KRCodecInternal *in = ctx->internal;
    // The packet made during a send is older than anything the encoder would produce now, so it
    // goes out first.
    if (!packet_is_empty(in->buffer_pkt)) {
        nx_packet_move(pkt, in->buffer_pkt);
        return 0;
    }
    const int ret = encode_receive_packet_internal(ctx, pkt);
    return ret < 0 ? ret : 0;
}

// Hands over the stored frame by moving its references, which frees the slot for the next send.
int kr_encode_get_frame(NXCodecContext *ctx, NXFrame *frame)
{
    KRCodecInternal *in = ctx->internal;
    if (in->draining)
        return NXERROR_EOF;
    if (!in->buffer_frame->buf[0])
        return kEAgain;
    nx_frame_move_ref(frame, in->buffer_frame);
    return 0;
}

// Runs the encode callback once and completes the packet's buffer, timestamps and duration. The
// frame is always released at the end, and the packet is cleared unless a finished one is
// returned.
int kr_encode_encode_cb(NXCodecContext *ctx, NXPacket *pkt, NXFrame *frame, int *got_packet)
{
    const KRCodec *codec = ctx->codec;
    int ret = codec->cb.encode(ctx, pkt, frame, got_packet);
    nx_assert0(ret <= 0);

    if (!ret && *got_packet) {
        if (pkt->data) {
            ret = encode_make_refcounted(ctx, pkt);
            if (ret < 0)
                goto unref;
            nx_assert0(pkt->buf);
        }
        const bool delay = codec->p.capabilities & NX_CODEC_CAP_DELAY;
        const bool eof_flush = codec->caps_internal & KR_CODEC_CAP_EOF_FLUSH;
        // The frame passed in belongs to this packet only if the encoder has no delay or has the
        // end-of-file flush capability. Other encoders must set these fields themselves.
        if (frame && (!delay || eof_flush)) {
            if (pkt->pts == NX_NOPTS_VALUE)
                pkt->pts = frame->pts;
            // A duration set by the encoder is kept, then the frame's is tried, then the sample
            // count: 960 samples at 48000 Hz are 20 units of a 1/1000 time base.
            if (!pkt->duration) {
                if (frame->duration)
                    pkt->duration = frame->duration;
                else if (codec->p.type == NXMEDIA_TYPE_AUDIO && ctx->sample_rate > 0)
                    pkt->duration = nx_rescale_q(frame->nb_samples,
                                                 NXRational{1, ctx->sample_rate}, ctx->time_base);
            }
            ret = kr_encode_copy_opaque(ctx, pkt, frame);
            if (ret < 0)
                goto unref;
        }
        // Without reordering, packets are decoded in display order, so both timestamps are equal.
        if ((ctx->codec_descriptor && !(ctx->codec_descriptor->props & NX_CODEC_PROP_REORDER)) ||
            !delay || eof_flush)
            pkt->dts = pkt->pts;
    } else {
    // Reached both when the callback gave no packet and, by goto, when completing one failed; ret
    // still holds the error.
    unref:
        nx_packet_clear(pkt);
    }
    // Leaves in_frame empty, which makes the next encode_simple_internal call fetch a new frame.
    if (frame)
        nx_frame_unref(frame);
    return ret;
}

// Points the packet at a scratch buffer that is reused between calls and stays owned by the codec.
// pkt->buf remains unset, which is why encode_make_refcounted copies the data before the packet
// leaves.
int kr_alloc_packet(NXCodecContext *ctx, NXPacket *pkt, int64_t size)
{
    if (size < 0 || size > kMaxPacketSize) {
        nx_log(ctx, NX_LOG_ERROR, "Invalid minimum required packet size %ld (max allowed is %d)\n",
               static_cast<long>(size), static_cast<int>(kMaxPacketSize));
        return NXERROR(EINVAL);
    }
    nx_assert0(!pkt->data);
    KRCodecInternal *in = ctx->internal;
    nx_fast_padded_malloc(&in->byte_buffer, &in->byte_buffer_size, static_cast<size_t>(size));
    pkt->data = in->byte_buffer;
    if (!pkt->data) {
        nx_log(ctx, NX_LOG_ERROR, "Failed to allocate packet of size %ld\n",
               static_cast<long>(size));
        return NXERROR(ENOMEM);
    }
    pkt->size = static_cast<int>(size);
    return 0;
}

// Obtains a reference-counted buffer through the context's callback. The size is stored in the
// packet first, because the callback receives it only there.
int kr_get_encode_buffer(NXCodecContext *ctx, NXPacket *pkt, int64_t size, int flags)
{
    if (size < 0 || size > kMaxPacketSize)
        return NXERROR(EINVAL);
    nx_assert0(!pkt->data && !pkt->buf);

    pkt->size = static_cast<int>(size);
    int ret = ctx->get_encode_buffer(ctx, pkt, flags);
    // A callback that reports success without setting both pointers is treated as failed.
    if (ret >= 0 && (!pkt->data || !pkt->buf)) {
        nx_log(ctx, NX_LOG_ERROR, "No buffer returned by get_encode_buffer()\n");
        ret = NXERROR(EINVAL);
    }
    if (ret < 0) {
        nx_log(ctx, NX_LOG_ERROR, "get_encode_buffer() failed\n");
        nx_packet_clear(pkt);
        return ret;
    }
    // Zeroes the padding after the data, so the callback must allocate that many bytes beyond
    // pkt->size.
    memset(pkt->data + pkt->size, 0, NX_INPUT_BUFFER_PADDING_SIZE);
    return 0;
}

int nxcodec_default_get_encode_buffer(NXCodecContext *ctx, NXPacket *pkt, int flags)
{
    (void)flags;
    if (pkt->size < 0 || pkt->size > kMaxPacketSize)
        return NXERROR(EINVAL);
    if (pkt->data || pkt->buf) {
        nx_log(ctx, NX_LOG_ERROR,
               "nxpkt->{data,buf} != NULL in nxcodec_default_get_encode_buffer()\n");
        return NXERROR(EINVAL);
    }
    // pkt->buf is null here, so this allocates a new buffer, including the padding that
    // kr_get_encode_buffer will clear.
    const int ret =
        nx_buffer_realloc(&pkt->buf, static_cast<size_t>(pkt->size) + NX_INPUT_BUFFER_PADDING_SIZE);
    if (ret < 0) {
        nx_log(ctx, NX_LOG_ERROR, "Failed to allocate packet of size %d\n", pkt->size);
        return ret;
    }
    pkt->data = pkt->buf->data;
    return 0;
}

int kr_encode_alloc_frame(NXCodecContext *ctx, NXFrame *frame)
{
    if (ctx->codec->p.type != NXMEDIA_TYPE_VIDEO)
        return NXERROR(EINVAL);
    frame->format = ctx->pix_fmt;
    // Dimensions already set on the frame are respected; the context's are used when either is
    // missing.
    if (frame->width <= 0 || frame->height <= 0) {
        frame->width = ctx->width;
        frame->height = ctx->height;
    }
    const int ret = nxcodec_default_get_buffer(ctx, frame, 0);
    if (ret < 0) {
        nx_log(ctx, NX_LOG_ERROR, "get_buffer() failed\n");
        nx_frame_unref(frame);
    }
    return ret;
}

// Returns the existing entry if there is one, so repeated calls share it. The array owns the
// result, and callers must not free it.
NXCPBProperties *kr_encode_add_cpb_side_data(NXCodecContext *ctx)
{
    if (const NXPacketSideData *sd = nx_side_data_array_get(
            ctx->coded_side_data, ctx->nb_coded_side_data, NX_PKT_DATA_CPB_PROPERTIES))
        return reinterpret_cast<NXCPBProperties *>(sd->data);

    size_t size = 0;
    NXCPBProperties *props = nx_cpb_properties_alloc(&size);
    if (!props)
        return nullptr;
    if (!nx_side_data_array_add(&ctx->coded_side_data, &ctx->nb_coded_side_data,
                                NX_PKT_DATA_CPB_PROPERTIES, props, size)) {
        // The array did not take the new properties, so they are still ours to free.
        nx_free(props);
        return nullptr;
    }
    return props;
}

int kr_packet_add_quality_stats(NXPacket *pkt, int quality, const int64_t *error,
                                int error_count, int pict_type)
{
    // The count is stored in one byte.
    if (error_count < 0 || error_count > 255)
        return NXERROR(EINVAL);
    // An 8-byte head and 8 bytes per error value: 3 values need 32 bytes.
    const size_t need = 8 + 8 * static_cast<size_t>(error_count);
    size_t size = 0;
    uint8_t *sd = nx_packet_side_data_get(pkt, NX_PKT_DATA_QUALITY_STATS, &size);
    if (!sd) {
        size = need;
        sd = nx_packet_side_data_new(pkt, NX_PKT_DATA_QUALITY_STATS, size);
    }
    // An existing entry is reused only if it is large enough; a smaller one is reported like a
    // failed allocation.
    if (!sd || size < need)
        return NXERROR(ENOMEM);
    // Quality takes bytes 0 to 3, the picture type byte 4 and the count byte 5. The errors follow
    // from byte 8, all in little-endian order.
    NX_WL32(sd, static_cast<uint32_t>(quality));
    sd[4] = static_cast<uint8_t>(pict_type);
    sd[5] = static_cast<uint8_t>(error_count);
    for (int i = 0; i < error_count; i++)
        NX_WL64(sd + 8 + 8 * i, static_cast<uint64_t>(error[i]));
    return 0;
}

int kr_check_codec_matrices(NXCodecContext *ctx, unsigned types, uint16_t min, uint16_t max)
{
    const uint16_t *matrices[3] = {ctx->intra_matrix, ctx->inter_matrix,
                                   ctx->chroma_intra_matrix};
    static const char *const names[3] = {"Intra", "Inter", "Chroma Intra"};
    for (int m = 0; m < 3; m++) {
        // Bit m of types selects matrix m, so 5 checks the intra and chroma intra matrices.
        // Matrices that are not set are passed over.
        if (!(types & (1u << m)) || !matrices[m])
            continue;
        for (int i = 0; i < 64; i++) {
            const uint16_t v = matrices[m][i];
            if (v < min || v > max) {
                nx_log(ctx, NX_LOG_ERROR,
                       "%s matrix[%d] is %d which is out of the allowed range [%u-%u].\n",
                       names[m], i, v, static_cast<unsigned>(min), static_cast<unsigned>(max));
                return NXERROR(EINVAL);
            }
        }
    }
    return 0;
}

int kr_encode_copy_opaque(NXCodecContext *ctx, NXPacket *pkt, const NXFrame *frame)
{
    if (!(ctx->flags & NX_CODEC_FLAG_COPY_OPAQUE))
        return 0;
    // The reference is replaced first, so a failure leaves the packet's opaque pointer unchanged.
    const int ret = nx_buffer_replace(&pkt->opaque_ref, frame->opaque_ref);
    if (ret < 0)
        return ret;
    pkt->opaque = frame->opaque;
    return 0;
}

int kr_encode_receive_recon_frame(NXCodecContext *ctx, NXFrame *frame)
{
    KRCodecInternal *in = ctx->internal;
    // recon_frame exists only if the flag was set when the encoder opened, so asking without it is
    // an error.
    if (!in->recon_frame)
        return NXERROR(EINVAL);
    // No frame is waiting: more may come until draining is done.
    if (!in->recon_frame->buf[0])
        return in->draining_done ? NXERROR_EOF : kEAgain;
    nx_frame_move_ref(frame, in->recon_frame);
    return 0;
}

// Drops the frames held here; both pointers may be null, depending on the encoder's callback type
// and flags.
void kr_encode_flush(NXCodecContext *ctx)
{
    KRCodecInternal *in = ctx->internal;
    if (in->in_frame)
        nx_frame_unref(in->in_frame);
    if (in->recon_frame)
        nx_frame_unref(in->recon_frame);
}
