// The decoding API: packets in through the decoder's bitstream-filter
// chain, frames out with properties, timestamps and side data filled in,
// audio samples skipped or discarded as the stream asks.
#include <climits>
#include <cstring>

#include <iconv.h>

#include "libnxcodec/bsf.h"
#include "libnxcodec/decode.h"
#include "libnxcodec/exif.h"
#include "libnxcodec/internal.h"
#include "libnxcodec/progressframe.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/imgutils.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/log.h"
#include "libnxutil/macros.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"
#include "libnxutil/refstruct.h"
#include "libnxutil/samplefmt.h"
#include "libnxutil/video_side_data.h"

namespace {

// Means "no output yet, carry on with more input" and is not a failure. decode_simple_internal
// turns it into 0 for its caller, while kr_decode_get_packet and the send and receive calls hand
// it out as is.
constexpr int kEAgain = NXERROR(EAGAIN);

// Tests the threading mode that is in force on the context. It picks the receive path in
// decode_receive_frame_internal and the error budget during a drain.
bool frame_threading(const NXCodecContext *ctx)
{
    return ctx->active_thread_type & NX_THREAD_FRAME;
}

// A packet with side data but no payload counts as non-empty, so a lone parameter change still
// travels through the filter chain. An empty one sent by the user starts the drain.
bool packet_is_empty(const NXPacket *pkt)
{
    return !pkt->data && !pkt->side_data_elems;
}

// Reads a little-endian record: a 32-bit flag word, then a 4-byte sample rate if bit 4 is set,
// then a 4-byte width and a 4-byte height if bit 8 is set. With flags 12 a full record is 4 + 4 +
// 8 = 16 bytes. If only 12 arrive, the rate is stored first, then the size check finds 4 bytes
// where 8 are needed and reports an error.
int apply_param_change(NXCodecContext *ctx, NXPacket *pkt)
{
    size_t size = 0;
    const uint8_t *data = nx_packet_side_data_get(pkt, NX_PKT_DATA_PARAM_CHANGE, &size);
    if (!data)
        return 0;

    int ret = 0;
    if (!(ctx->codec->p.capabilities & NX_CODEC_CAP_PARAM_CHANGE)) {
        nx_log(ctx, NX_LOG_ERROR,
               "This decoder does not support parameter changes, but PARAM_CHANGE side data "
               "was sent to it.\n");
        ret = NXERROR(EINVAL);
    } else {
        bool too_small = size < 4;
        uint32_t flags = 0;
        if (!too_small) {
            flags = NX_RL32(data);
            data += 4;
            size -= 4;
        }
        if (!too_small && (flags & 4)) {
            if (size < 4) {
                too_small = true;
            } else {
                // The cast turns values above INT_MAX negative, so the test below rejects them
                // together with zero.
                const int val = static_cast<int>(NX_RL32(data));
                data += 4;
                size -= 4;
                if (val <= 0) {
                    nx_log(ctx, NX_LOG_ERROR, "Invalid sample rate");
                    ret = NXERROR_INVALIDDATA;
                } else {
                    ctx->sample_rate = val;
                }
            }
        }
        if (!too_small && !ret && (flags & 8)) {
            if (size < 8) {
                too_small = true;
            } else {
                ctx->width = static_cast<int>(NX_RL32(data));
                ctx->height = static_cast<int>(NX_RL32(data + 4));
                // Width and height are already on the context here. kr_set_dimensions gets the
                // same pair, and its failure goes through the common error path below.
                ret = kr_set_dimensions(ctx, ctx->width, ctx->height);
            }
        }
        if (too_small) {
            nx_log(ctx, NX_LOG_ERROR, "PARAM_CHANGE side data too small.\n");
            ret = NXERROR_INVALIDDATA;
        }
    }
    if (ret >= 0)
        return 0;
    nx_log(ctx, NX_LOG_ERROR, "Error applying parameter changes.\n");
    // A bad change is fatal only when the user asked for strict error handling. The packet is then
    // cleared, so the caller gets either an error or a packet, not both. Otherwise the error is
    // just logged and the packet is decoded with the parameters as they stand.
    if (ctx->err_detect & NX_EF_EXPLODE) {
        nx_packet_clear(pkt);
        return ret;
    }
    return 0;
}

// Drops samples the stream asks to skip at the start or discard at the
// end; -11 when nothing of the frame remains.
int discard_samples(NXCodecContext *ctx, NXFrame *frame, int64_t *discarded)
{
    KRCodecInternal *in = ctx->internal;
    uint32_t discard_padding = 0;
    uint8_t skip_reason = 0, discard_reason = 0;

    NXFrameSideData *side = nx_frame_get_side_data(frame, NX_FRAME_DATA_SKIP_SAMPLES);
    // The payload is a 32-bit skip count, a 32-bit discard count and two reason bytes, 10 bytes in
    // all; a shorter entry is ignored. A skip count found here replaces what was left from earlier
    // frames, and a negative one becomes 0.
    if (side && side->size >= 10) {
        in->skip_samples = NXMAX(0, static_cast<int32_t>(NX_RL32(side->data)));
        discard_padding = NX_RL32(side->data + 4);
        skip_reason = side->data[8];
        discard_reason = side->data[9];
        nx_log(ctx, NX_LOG_DEBUG, "skip %d / discard %d samples due to side data\n",
               in->skip_samples, static_cast<int>(discard_padding));
    }

    // In manual mode the samples stay in the frame and the counts are handed to the user as side
    // data. This also passes on a skip that was pending in the internal state and had no entry on
    // this frame. The pending count is then zeroed so that it is not reported again on the next
    // frame.
    if (ctx->flags2 & NX_CODEC_FLAG2_SKIP_MANUAL) {
        if (in->skip_samples || discard_padding) {
            if (!side)
                side = nx_frame_new_side_data(frame, NX_FRAME_DATA_SKIP_SAMPLES, 10);
            // A short entry is left alone rather than written past its end.
            if (side && side->size >= 10) {
                NX_WL32(side->data, static_cast<uint32_t>(in->skip_samples));
                NX_WL32(side->data + 4, discard_padding);
                side->data[8] = skip_reason;
                side->data[9] = discard_reason;
            }
            in->skip_samples = 0;
        }
        return 0;
    }
    // The request is carried out here from now on, so the entry goes; otherwise the user could
    // apply the same skip a second time.
    nx_frame_remove_side_data(frame, NX_FRAME_DATA_SKIP_SAMPLES);

    // A frame marked for discard still counts towards the pending skip, so the frames after it do
    // not lose those samples again.
    if (frame->flags & NX_FRAME_FLAG_DISCARD) {
        in->skip_samples = NXMAX(0, in->skip_samples - frame->nb_samples);
        *discarded += frame->nb_samples;
        return kEAgain;
    }

    if (in->skip_samples > 0) {
        if (in->skip_samples >= frame->nb_samples) {
            *discarded += frame->nb_samples;
            in->skip_samples -= frame->nb_samples;
            nx_log(ctx, NX_LOG_DEBUG, "skip whole frame, skip left: %d\n", in->skip_samples);
            return kEAgain;
        }
        // Moves the kept samples to the start of the same planes. This needs the old nb_samples
        // and the full skip count, so both are changed only after the move and the timestamp
        // update.
        nx_samples_copy(frame->extended_data, frame->extended_data, 0, in->skip_samples,
                        frame->nb_samples - in->skip_samples, frame->ch_layout.nb_channels,
                        static_cast<NXSampleFormat>(frame->format));
        // Timestamps can move only if both the packet time base and the sample rate are known.
        // Skipping 1024 samples at 48000 Hz in a 1/90000 time base shifts pts and pkt_dts by 1920
        // and shortens the duration by 1920. A duration below that shift is left alone so that it
        // cannot turn negative.
        if (ctx->pkt_timebase.num && ctx->sample_rate) {
            const int64_t diff = nx_rescale_q(in->skip_samples, NXRational{1, ctx->sample_rate},
                                              ctx->pkt_timebase);
            if (frame->pts != NX_NOPTS_VALUE)
                frame->pts += diff;
            if (frame->pkt_dts != NX_NOPTS_VALUE)
                frame->pkt_dts += diff;
            if (frame->duration >= diff)
                frame->duration -= diff;
        } else {
            nx_log(ctx, NX_LOG_WARNING, "Could not update timestamps for skipped samples.\n");
        }
        nx_log(ctx, NX_LOG_DEBUG, "skip %d/%d samples\n", in->skip_samples, frame->nb_samples);
        *discarded += in->skip_samples;
        frame->nb_samples -= in->skip_samples;
        in->skip_samples = 0;
    }

    // The end trim is measured against what the front skip has left. A count larger than that is
    // not applied, and an equal one drops the whole frame.
    if (discard_padding > 0 && discard_padding <= static_cast<uint32_t>(frame->nb_samples)) {
        if (discard_padding == static_cast<uint32_t>(frame->nb_samples)) {
            *discarded += frame->nb_samples;
            return kEAgain;
        }
        if (ctx->pkt_timebase.num && ctx->sample_rate) {
            // The duration is computed anew from the remaining samples, not reduced, so it is
            // right even if the decoder set none. The pts stays, since the start of the frame does
            // not move.
            frame->duration = nx_rescale_q(frame->nb_samples - discard_padding,
                                           NXRational{1, ctx->sample_rate}, ctx->pkt_timebase);
        } else {
            nx_log(ctx, NX_LOG_WARNING, "Could not update timestamps for discarded samples.\n");
        }
        nx_log(ctx, NX_LOG_DEBUG, "discard %d/%d samples\n", static_cast<int>(discard_padding),
               frame->nb_samples);
        frame->nb_samples -= static_cast<int>(discard_padding);
    }
    return 0;
}

// Must run before the decode callback so that a decoder can overwrite the picture type. For
// intra-only codecs the defaults come from kr_decode_preinit and mark the frame as a key frame;
// the flag is or-ed in, so other flags survive.
void preset_frame(const NXCodecContext *ctx, NXFrame *frame)
{
    const KRDecodeContext *dc = kr_decode_ctx(ctx->internal);
    frame->pict_type = dc->initial_pict_type;
    frame->flags |= dc->intra_only_flag;
}

// One call of the decode callback on the current input packet.
int decode_simple_internal(NXCodecContext *ctx, NXFrame *frame, int64_t *discarded)
{
    KRCodecInternal *in = ctx->internal;
    KRDecodeContext *dc = kr_decode_ctx(in);
    const KRCodec *codec = ctx->codec;
    NXPacket *pkt = in->in_pkt;
    int ret;

    // A new packet is fetched only when the last one is used up. End of stream is let through
    // here: kr_decode_get_packet has then set in->draining, and the empty packet goes on as the
    // drain signal.
    if (!pkt->data && !in->draining) {
        nx_packet_clear(pkt);
        ret = kr_decode_get_packet(ctx, pkt);
        if (ret < 0 && ret != NXERROR_EOF)
            return ret;
    }

    // Once the drain is over the decoder is not called again, since it may not cope with more
    // empty packets after its last frame.
    if (in->draining_done)
        return NXERROR_EOF;

    // A drain's empty packet is data only to a decoder that holds frames
    // back; a frame-threaded worker of any other decoder ends here as well
    // (its frames all came out with their own packets).
    if (!pkt->data && !(codec->p.capabilities & NX_CODEC_CAP_DELAY))
        return NXERROR_EOF;

    int got_frame = 0;
    preset_frame(ctx, frame);
    int consumed = codec->cb.decode(ctx, frame, &got_frame, pkt);
    // Set after the callback from the packet just decoded, except for decoders that declare they
    // fill it themselves, for instance because their output belongs to an earlier packet.
    if (!(codec->caps_internal & KR_CODEC_CAP_SETS_PKT_DTS))
        frame->pkt_dts = pkt->dts;

    if (ctx->codec->p.type == NXMEDIA_TYPE_VIDEO) {
        // A discarded picture is treated like no picture at all: it is released below and the
        // caller's loop goes on to the next packet.
        ret = (!got_frame || (frame->flags & NX_FRAME_FLAG_DISCARD)) ? kEAgain : 0;
    } else if (ctx->codec->p.type == NXMEDIA_TYPE_AUDIO) {
        ret = !got_frame ? kEAgain : discard_samples(ctx, frame, discarded);
    } else {
        nx_assert0(0);
        ret = 0;
    }
    if (ret == kEAgain)
        nx_frame_unref(frame);

    nx_assert0(consumed != kEAgain);
    // An error from the decoder wins over the outcome of the sample and discard handling above.
    if (consumed < 0)
        ret = consumed;
    // A video decoder takes the whole packet per call, whatever count it returns. Audio packets
    // may hold several frames and are walked piece by piece.
    if (consumed >= 0 && ctx->codec->p.type == NXMEDIA_TYPE_VIDEO)
        consumed = pkt->size;

    if (!ret)
        nx_assert0(frame->buf[0]);
    // The dropped or missing frame has been released above, so the caller simply sees success
    // without a buffer and loops.
    if (ret == kEAgain)
        ret = 0;

    // While draining, a call that gives neither frame nor error means that the decoder is empty.
    // Errors do not end the drain at once, because later frames may still be good, but they are
    // counted so that a decoder failing forever cannot loop forever. Without frame threading the
    // limit is 21, and the 22nd such error forces the end.
    if (in->draining && !got_frame) {
        if (ret < 0) {
            const int max_errors = 20 + (frame_threading(ctx) ? ctx->threads : 1);
            if (dc->nb_draining_errors++ >= max_errors) {
                nx_log(ctx, NX_LOG_ERROR,
                       "Too many errors when draining, this is a bug. Stop draining and force "
                       "EOF.\n");
                in->draining_done = 1;
                ret = NXERROR_BUG;
            }
        } else {
            in->draining_done = 1;
        }
    }

    // On an error the rest of the packet is dropped too; keeping it would feed the same bad bytes
    // to the decoder again.
    if (consumed >= pkt->size || ret < 0) {
        nx_packet_clear(pkt);
    } else {
        // Example: an audio packet of 1000 bytes of which 400 were consumed leaves 600 for the
        // next call. Its timestamps belong to the first frame only, so they are cleared here and
        // in the saved properties, from which kr_decode_frame_props fills later frames.
        pkt->data += consumed;
        pkt->size -= consumed;
        pkt->pts = NX_NOPTS_VALUE;
        pkt->dts = NX_NOPTS_VALUE;
        if (!(codec->caps_internal & KR_CODEC_CAP_SETS_FRAME_PROPS)) {
            in->last_pkt_props->pts = NX_NOPTS_VALUE;
            in->last_pkt_props->dts = NX_NOPTS_VALUE;
        }
    }
    return ret < 0 ? ret : 0;
}

// The best-effort timestamp: pts unless it has gone backwards more often
// than the dts.
int64_t guess_correct_pts(KRDecodeContext *dc, int64_t pts, int64_t dts)
{
    if (dts != NX_NOPTS_VALUE) {
        dc->faulty_dts_count += dts <= dc->last_dts;
        dc->last_dts = dts;
    } else if (pts != NX_NOPTS_VALUE) {
        // A missing timestamp is replaced by the other one in the history, without counting as a
        // fault, so the next comparison still has a recent value.
        dc->last_dts = pts;
    }
    if (pts != NX_NOPTS_VALUE) {
        dc->faulty_pts_count += pts <= dc->last_pts;
        dc->last_pts = pts;
    } else if (dts != NX_NOPTS_VALUE) {
        dc->last_pts = dts;
    }
    // On equal counts pts wins. If pts is missing dts is returned, which may itself be
    // NX_NOPTS_VALUE when neither is known.
    if ((dc->faulty_pts_count <= dc->faulty_dts_count || dts == NX_NOPTS_VALUE) &&
        pts != NX_NOPTS_VALUE)
        return pts;
    return dts;
}

// Frame fields the decoder left unset take the context's values.
int fill_frame_props(const NXCodecContext *ctx, NXFrame *frame)
{
    if (frame->color_primaries == NXCOL_PRI_UNSPECIFIED)
        frame->color_primaries = static_cast<NXColorPrimaries>(ctx->color_primaries);
    if (frame->color_trc == NXCOL_TRC_UNSPECIFIED)
        frame->color_trc = static_cast<NXColorTransferCharacteristic>(ctx->color_trc);
    if (frame->colorspace == NXCOL_SPC_UNSPECIFIED)
        frame->colorspace = static_cast<NXColorSpace>(ctx->colorspace);
    if (frame->color_range == NXCOL_RANGE_UNSPECIFIED)
        frame->color_range = static_cast<NXColorRange>(ctx->color_range);
    if (frame->chroma_location == NXCHROMA_LOC_UNSPECIFIED)
        frame->chroma_location = static_cast<NXChromaLocation>(ctx->chroma_sample_location);
    if (frame->alpha_mode == NX_ALPHA_MODE_UNSPECIFIED)
        frame->alpha_mode = static_cast<NXAlphaMode>(ctx->alpha_mode);

    if (ctx->codec_type == NXMEDIA_TYPE_VIDEO) {
        if (!frame->sample_aspect_ratio.num)
            frame->sample_aspect_ratio = ctx->sample_aspect_ratio;
        if (frame->format == NX_PIX_FMT_NONE)
            frame->format = ctx->pix_fmt;
    } else if (ctx->codec->p.type == NXMEDIA_TYPE_AUDIO) {
        if (frame->format == NX_SAMPLE_FMT_NONE)
            frame->format = ctx->sample_fmt;
        // A channel count of 0 marks the layout as unset. The copy is the one step here that can
        // fail, and its error is passed up.
        if (!frame->ch_layout.nb_channels) {
            const int ret = nx_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
            if (ret < 0)
                return ret;
        }
        if (!frame->sample_rate)
            frame->sample_rate = ctx->sample_rate;
    }
    return 0;
}

// Shared by the send and receive calls. Gets a frame from the worker threads or directly, fills
// its gaps, derives the best-effort timestamp and runs the post-processing hook. On failure the
// frame holds no private_ref, and errors after decoding release the whole frame.
int decode_receive_frame_internal(NXCodecContext *ctx, NXFrame *frame, unsigned flags)
{
    KRCodecInternal *in = ctx->internal;
    int ret;
    if (frame_threading(ctx))
        ret = kr_thread_receive_frame(ctx, frame, flags);
    else
        ret = kr_decode_simple_frame(ctx, frame);
    // The threaded path and receive-style decoders report the end only through their return value,
    // so it is recorded here as well.
    if (ret == NXERROR_EOF)
        in->draining_done = 1;
    if (ret < 0) {
        nx_refstruct_unref(&frame->private_ref);
        return ret;
    }

    if (ctx->codec_type == NXMEDIA_TYPE_VIDEO) {
        if (!frame->width)
            frame->width = ctx->width;
        if (!frame->height)
            frame->height = ctx->height;
    }
    if ((ret = fill_frame_props(ctx, frame)) < 0) {
        nx_frame_unref(frame);
        return ret;
    }

    // This call updates the timestamp history, so it must run exactly once per frame and in output
    // order.
    frame->best_effort_timestamp =
        guess_correct_pts(kr_decode_ctx(in), frame->pts, frame->pkt_dts);

    // Some decoders attach a finishing step to the frame. It runs here, after the properties are
    // filled in, and may fail like the decoding itself.
    if (frame->private_ref) {
        auto *fdd = static_cast<KRFrameDecodeData *>(frame->private_ref);
        if (fdd->post_process) {
            ret = fdd->post_process(ctx, frame);
            if (ret < 0) {
                nx_frame_unref(frame);
                return ret;
            }
        }
    } else {
        // A decoder that declares NX_CODEC_CAP_DR1 must deliver frames carrying private_ref; one
        // without it did not come from the expected buffer allocation.
        nx_assert0(!(ctx->codec->p.capabilities & NX_CODEC_CAP_DR1));
    }
    // The private data is for internal use and is released before the frame goes out.
    nx_refstruct_unref(&frame->private_ref);
    return 0;
}

// Last check on what a decoder produced: it needs a buffer, a format that is set, and usable
// dimensions or a usable channel layout and rate. apply_cropping relies on the positive width and
// height when it casts them to size_t.
bool frame_is_valid(const NXCodecContext *ctx, const NXFrame *frame)
{
    if (!frame->buf[0] || frame->format < 0)
        return false;
    switch (ctx->codec_type) {
    case NXMEDIA_TYPE_VIDEO:
        return frame->width > 0 && frame->height > 0;
    case NXMEDIA_TYPE_AUDIO:
        return nx_channel_layout_check(&frame->ch_layout) && frame->sample_rate > 0;
    default:
        nx_assert0(0);
        return false;
    }
}

// Bad values do not cost the user the picture: they are logged, zeroed, and the frame goes out
// uncropped. At least one column and one row must remain. For a 1920x1088 frame a bottom crop of 8
// passes and gives 1080 rows, while left 0 with right 1920 is rejected.
int apply_cropping(NXCodecContext *ctx, NXFrame *frame)
{
    // Each field is also bounded on its own so that the sums below cannot
    // wrap around.
    const size_t lim = INT_MAX;
    if (frame->crop_left > lim || frame->crop_right > lim || frame->crop_top > lim ||
        frame->crop_bottom > lim || frame->crop_left >= lim - frame->crop_right ||
        frame->crop_top >= lim - frame->crop_bottom ||
        frame->crop_left + frame->crop_right >= static_cast<size_t>(frame->width) ||
        frame->crop_top + frame->crop_bottom >= static_cast<size_t>(frame->height)) {
        nx_log(ctx, NX_LOG_WARNING,
               "Invalid cropping information set by a decoder: %zu/%zu/%zu/%zu (frame size "
               "%dx%d). This is a bug, please report it\n",
               frame->crop_left, frame->crop_right, frame->crop_top, frame->crop_bottom,
               frame->width, frame->height);
        frame->crop_left = frame->crop_right = frame->crop_top = frame->crop_bottom = 0;
        return 0;
    }
    // With automatic cropping off, the checked values stay in the frame for the user to apply.
    if (!ctx->apply_cropping)
        return 0;
    return nx_frame_apply_cropping(frame, (ctx->flags & NX_CODEC_FLAG_UNALIGNED)
                                              ? NX_FRAME_CROP_UNALIGNED
                                              : 0);
}

// True only if the user prefers packet data for this type and such an entry is already in the
// list. The decoder's own data is then to be dropped. A preference alone is not enough, so with no
// entry present the decoder's data is still used.
bool side_data_preferred(const NXCodecContext *ctx, NXFrameSideData *const *sd, int nb_sd,
                         NXFrameSideDataType type)
{
    if (!ctx->internal || !kr_codec_is_decoder(ctx->codec))
        return false;
    const KRDecodeContext *dc = kr_decode_ctx(ctx->internal);
    return (dc->side_data_pref_mask & (1ULL << type)) &&
           nx_frame_side_data_get(sd, nb_sd, type);
}

// Fills only the fields that dst leaves unset, so the values already on the frame win. A zero
// numerator counts as unset for the two rationals.
void merge_stereo3d(NXStereo3D *dst, const NXStereo3D *src)
{
    if (dst->type == NX_STEREO3D_UNSPEC)
        dst->type = src->type;
    if (dst->view == NX_STEREO3D_VIEW_UNSPEC)
        dst->view = src->view;
    if (!dst->primary_eye)
        dst->primary_eye = src->primary_eye;
    if (!dst->baseline)
        dst->baseline = src->baseline;
    if (!dst->horizontal_disparity_adjustment.num)
        dst->horizontal_disparity_adjustment = src->horizontal_disparity_adjustment;
    if (!dst->horizontal_field_of_view.num)
        dst->horizontal_field_of_view = src->horizontal_field_of_view;
}

// Packet EXIF: an Orientation tag becomes the frame's display matrix unless
// it has one; the rest goes to metadata and the frame's EXIF side data.
int exif_transfer(NXFrame *frame, const NXPacketSideData *src)
{
    constexpr uint16_t kOrientationTag = 0x0112;
    NXExifMetadata ifd = {};
    int ret = kr_exif_decode(nullptr, src->data, src->size, &ifd, NX_EXIF_HEADER_TIFF);
    if (ret < 0)
        return ret;
    NXExifEntry *orient = nullptr;
    ret = kr_exif_get_entry(nullptr, &ifd, kOrientationTag, 0, &orient);
    // A positive result means the tag was found, 0 that it is absent, and a negative value falls
    // through both branches to the common cleanup.
    if (ret > 0) {
        // Type 3 is SHORT in TIFF. Another type or an empty entry would make the read of the first
        // integer below meaningless.
        if (orient->type != 3 || !orient->count) {
            kr_exif_free_ifd(&ifd);
            return NXERROR_INVALIDDATA;
        }
        const uint64_t value = orient->value.uint[0];
        // A value outside 1..8 names no orientation: no matrix is made.
        if (!nx_frame_get_side_data(frame, NX_FRAME_DATA_DISPLAYMATRIX) && value >= 1 &&
            value <= 8) {
            NXFrameSideData *sd =
                nx_frame_new_side_data(frame, NX_FRAME_DATA_DISPLAYMATRIX, sizeof(int32_t) * 9);
            if (!sd) {
                kr_exif_free_ifd(&ifd);
                return NXERROR(ENOMEM);
            }
            kr_exif_orientation_to_matrix(reinterpret_cast<int32_t *>(sd->data), (int)value);
        }
        // The tag is removed even if no matrix was made, so a reader that honours both the matrix
        // and EXIF does not rotate the picture twice. As the tree has changed, it has to be
        // serialised again, not copied from the packet.
        ret = kr_exif_remove_entry(nullptr, &ifd, kOrientationTag, 0);
        NXBufferRef *buf = nullptr;
        if (ret >= 0)
            ret = kr_exif_to_dict(nullptr, &ifd, &frame->metadata);
        if (ret >= 0)
            ret = kr_exif_write(nullptr, &ifd, &buf, NX_EXIF_HEADER_TIFF);
        // On success the frame owns buf; only on failure is it still ours to release.
        if (ret >= 0 && !nx_frame_new_side_data_from_buf(frame, NX_FRAME_DATA_EXIF, buf)) {
            nx_buffer_unref(&buf);
            ret = NXERROR(ENOMEM);
        }
    } else if (ret == 0) {
        ret = kr_exif_to_dict(nullptr, &ifd, &frame->metadata);
        if (ret >= 0) {
            // Nothing was removed from the tree, so the original bytes can be copied unchanged.
            NXFrameSideData *dst = nx_frame_new_side_data(frame, NX_FRAME_DATA_EXIF, src->size);
            if (dst)
                memcpy(dst->data, src->data, src->size);
            else
                ret = NXERROR(ENOMEM);
        }
    }
    kr_exif_free_ifd(&ifd);
    return ret < 0 ? ret : 0;
}

// Copies packet side data onto the frame through one mapping table.
int side_data_transfer(NXFrame *frame, const NXPacketSideData *sd, int nb_sd,
                       const KRSideDataMap *map)
{
    for (const KRSideDataMap *m = map; m->packet != NX_PKT_DATA_NB; m++) {
        const NXPacketSideData *src = nx_side_data_array_get(sd, nb_sd, m->packet);
        if (!src)
            continue;
        if (NXFrameSideData *have = nx_frame_get_side_data(frame, m->frame)) {
            // Stereo 3D is the exception to "first one stays": the two records are merged, as each
            // may hold only part of the description. Both sizes are checked before the casts.
            if (m->frame == NX_FRAME_DATA_STEREO3D && src->size >= sizeof(NXStereo3D) &&
                have->size >= sizeof(NXStereo3D)) {
                // The buffer may be shared with other frames, so it is made private before it is
                // changed. That can move the data, hence the data pointer is read again.
                const int ret = nx_buffer_make_writable(&have->buf);
                if (ret < 0)
                    return ret;
                have->data = have->buf->data;
                merge_stereo3d(reinterpret_cast<NXStereo3D *>(have->data),
                               reinterpret_cast<const NXStereo3D *>(src->data));
            }
            continue;
        }
        // EXIF is not a plain copy because it can yield several things at once: a display matrix,
        // metadata and the EXIF entry itself.
        if (m->packet == NX_PKT_DATA_EXIF) {
            const int ret = exif_transfer(frame, src);
            if (ret < 0)
                return ret;
            continue;
        }
        NXFrameSideData *dst = nx_frame_new_side_data(frame, m->frame, src->size);
        if (!dst)
            return NXERROR(ENOMEM);
        // memcpy is skipped for an empty entry, whose pointers may be null.
        if (src->size)
            memcpy(dst->data, src->data, src->size);
    }
    return 0;
}

// Builds the chain named by the codec and gives it the context's parameters. A chain that does not
// parse is an error in the codec definition, not in the user's input, so it is reported as a bug
// unless memory ran out.
int decode_bsfs_init(NXCodecContext *ctx)
{
    KRCodecInternal *in = ctx->internal;
    const char *chain = ctx->codec->bsfs;
    int ret = nx_bsf_parse_chain(chain, &in->bsf);
    if (ret < 0) {
        nx_log(ctx, NX_LOG_ERROR, "Error parsing decoder bitstream filters '%s': %s\n",
               chain ? chain : "null", nx_err2str(ret));
        return ret == NXERROR(ENOMEM) ? ret : NXERROR_BUG;
    }
    in->bsf->time_base_in = NXRational{1, 90000};
    ret = nx_codec_params_from_context(in->bsf->par_in, ctx);
    if (ret >= 0)
        ret = nx_bsf_init(in->bsf);
    if (ret < 0) {
        nx_bsf_free(&in->bsf);
        return ret;
    }
    return 0;
}

} // namespace

// Pulls from the chain first and refills it from in->buffer_pkt only when it asks for input,
// because one input packet may give several outputs. On end of stream it sets in->draining, after
// which each call returns NXERROR_EOF at once.
int kr_decode_get_packet(NXCodecContext *ctx, NXPacket *pkt)
{
    KRCodecInternal *in = ctx->internal;
    if (in->draining)
        return NXERROR_EOF;
    // A frame worker does not own the input side; its packet is handed over by the threading code.
    if (in->is_frame_worker)
        return kr_thread_get_packet(ctx, pkt);

    for (;;) {
        int ret = nx_bsf_receive_packet(in->bsf, pkt);
        if (ret >= 0) {
            // These saved properties are what kr_decode_frame_props later copies onto the frame.
            // They are taken before the parameter change is applied, and decoders that set frame
            // properties themselves do without them.
            if (!(ctx->codec->caps_internal & KR_CODEC_CAP_SETS_FRAME_PROPS)) {
                nx_packet_clear(in->last_pkt_props);
                ret = nx_packet_copy_props(in->last_pkt_props, pkt);
                if (ret < 0) {
                    nx_packet_clear(pkt);
                    return ret;
                }
            }
            return apply_param_change(ctx, pkt);
        }
        if (ret == kEAgain) {
            // With nothing buffered the user has to send more. Once the drain has started, though,
            // the empty buffer_pkt is sent on purpose: it tells the filters that the stream has
            // ended so that they release what they hold back.
            if (packet_is_empty(in->buffer_pkt) && !kr_decode_ctx(in)->draining_started)
                return kEAgain;
            ret = nx_bsf_send_packet(in->bsf, in->buffer_pkt);
            if (ret < 0) {
                // A packet the chain refuses is dropped; if it stayed, it would block
                // nx_codec_send_packet and fail again on each call.
                nx_packet_clear(in->buffer_pkt);
                return ret;
            }
            continue;
        }
        if (ret == NXERROR_EOF)
            in->draining = 1;
        return ret;
    }
}

// Needs an empty frame and returns 0 only with a usable one. Receive-style decoders fetch their
// own packets; for the others decode_simple_internal is repeated until a buffer appears.
int kr_decode_simple_frame(NXCodecContext *ctx, NXFrame *frame)
{
    nx_assert0(!frame->buf[0]);
    const KRCodec *codec = ctx->codec;
    if (codec->cb_type == KR_CODEC_CB_TYPE_RECEIVE_FRAME) {
        for (;;) {
            preset_frame(ctx, frame);
            int ret = codec->cb.receive_frame(ctx, frame);
            if (ret == 0 && codec->p.type == NXMEDIA_TYPE_AUDIO) {
                int64_t discarded = 0;
                // The running total is started anew for each frame and not checked here, so the
                // max_samples limit below does not apply to this kind of decoder.
                ret = discard_samples(ctx, frame, &discarded);
                if (ret == kEAgain) {
                    nx_frame_unref(frame);
                    continue;
                }
            }
            if (ret == 0 && (frame->flags & NX_FRAME_FLAG_DISCARD)) {
                nx_frame_unref(frame);
                continue;
            }
            return ret;
        }
    }

    int64_t discarded = 0;
    while (!frame->buf[0]) {
        // Stops a long run of skipped audio from keeping the caller in this loop without end. The
        // pending skip is in the internal state, so the next call goes on where this one stopped.
        if (discarded > ctx->max_samples)
            return kEAgain;
        const int ret = decode_simple_internal(ctx, frame, &discarded);
        if (ret < 0)
            return ret;
    }
    return 0;
}

// Takes at most one packet into in->buffer_pkt. If that slot is still full, kEAgain asks the user
// to receive frames first and send the same packet again. A null or empty packet starts the drain,
// after which further sends return NXERROR_EOF.
int nx_codec_send_packet(NXCodecContext *ctx, const NXPacket *pkt)
{
    if (!nx_codec_is_open(ctx) || !ctx->codec || !kr_codec_is_decoder(ctx->codec))
        return NXERROR(EINVAL);
    KRCodecInternal *in = ctx->internal;
    KRDecodeContext *dc = kr_decode_ctx(in);
    if (dc->draining_started)
        return NXERROR_EOF;
    // A data pointer with size 0 is ambiguous: it is neither a payload nor the end-of-stream
    // signal, so it is refused.
    if (pkt && !pkt->size && pkt->data)
        return NXERROR(EINVAL);

    if (pkt && !packet_is_empty(pkt)) {
        if (!packet_is_empty(in->buffer_pkt))
            return kEAgain;
        const int ret = nx_packet_ref(in->buffer_pkt, pkt);
        if (ret < 0)
            return ret;
    } else {
        dc->draining_started = 1;
    }

    // Decodes one frame ahead, which empties the packet slot early and lets decoding errors
    // surface on the send. "Needs more input" and end of stream are normal here and are left for
    // the receive call to report.
    if (!in->buffer_frame->buf[0] && !dc->draining_started) {
        const int ret = decode_receive_frame_internal(ctx, in->buffer_frame, 0);
        if (ret < 0 && ret != kEAgain && ret != NXERROR_EOF)
            return ret;
    }
    return 0;
}

// The frame decoded ahead by nx_codec_send_packet goes out first, otherwise the order would be
// broken. Validation and cropping happen here so that both sources pass through them once, and
// frame_number counts only frames that are really delivered.
int kr_decode_receive_frame(NXCodecContext *ctx, NXFrame *frame, unsigned flags)
{
    KRCodecInternal *in = ctx->internal;
    int ret;
    if (in->buffer_frame->buf[0]) {
        nx_frame_move_ref(frame, in->buffer_frame);
    } else {
        ret = decode_receive_frame_internal(ctx, frame, flags);
        if (ret < 0)
            return ret;
    }

    if (!frame_is_valid(ctx, frame)) {
        nx_log(ctx, NX_LOG_ERROR,
               "An invalid frame was output by a decoder. This is a bug, please report it.\n");
        nx_frame_unref(frame);
        return NXERROR_BUG;
    }

    if (ctx->codec_type == NXMEDIA_TYPE_VIDEO) {
        ret = apply_cropping(ctx, frame);
        if (ret < 0) {
            nx_frame_unref(frame);
            return ret;
        }
    }
    ctx->frame_number++;
    return 0;
}

// The stream-wide table is applied before the per-packet one. As side_data_transfer keeps what is
// already there, entries the caller has put on the frame earlier also stay in place.
int kr_decode_frame_props_from_pkt(const NXCodecContext *ctx, NXFrame *frame,
                                   const NXPacket *pkt)
{
    frame->pts = pkt->pts;
    frame->duration = pkt->duration;

    int ret = side_data_transfer(frame, pkt->side_data, pkt->side_data_elems, kr_sd_global_map);
    if (ret < 0)
        return ret;
    ret = side_data_transfer(frame, pkt->side_data, pkt->side_data_elems, kr_sd_packet_map);
    if (ret < 0)
        return ret;

    size_t size = 0;
    // The result is not checked: unreadable string metadata does not stop the frame.
    if (const uint8_t *md = nx_packet_side_data_get(pkt, NX_PKT_DATA_STRINGS_METADATA, &size))
        nx_packet_unpack_dictionary(md, size, &frame->metadata);

    // This flag is what later makes discard_samples and decode_simple_internal drop the frame.
    if (pkt->flags & NX_PKT_FLAG_DISCARD)
        frame->flags |= NX_FRAME_FLAG_DISCARD;

    if (ctx->flags & NX_CODEC_FLAG_COPY_OPAQUE) {
        ret = nx_buffer_replace(&frame->opaque_ref, pkt->opaque_ref);
        if (ret < 0)
            return ret;
        frame->opaque = pkt->opaque;
    }
    return 0;
}

// Fills a frame in order of priority: side data from the stream header, side data already decoded
// on the context, then the last packet's properties, and finally the context's defaults. For side
// data the earlier source wins, apart from stereo 3D, which is merged during the packet and header
// transfers.
int kr_decode_frame_props(NXCodecContext *ctx, NXFrame *frame)
{
    int ret = side_data_transfer(frame, ctx->coded_side_data, ctx->nb_coded_side_data,
                                 kr_sd_global_map);
    if (ret < 0)
        return ret;

    for (int i = 0; i < ctx->nb_decoded_side_data; i++) {
        const NXFrameSideData *src = ctx->decoded_side_data[i];
        if (nx_frame_get_side_data(frame, src->type))
            continue;
        ret = nx_frame_side_data_clone(&frame->side_data, &frame->nb_side_data, src, 0);
        if (ret < 0)
            return ret;
    }

    if (!(ctx->codec->caps_internal & KR_CODEC_CAP_SETS_FRAME_PROPS)) {
        ret = kr_decode_frame_props_from_pkt(ctx, frame, ctx->internal->last_pkt_props);
        if (ret < 0)
            return ret;
    }

    if ((ret = fill_frame_props(ctx, frame)) < 0)
        return ret;

    // A ratio that is invalid for these dimensions becomes 0/1, meaning unknown. The picture
    // itself is still good, so this is only a warning.
    if (ctx->codec_type == NXMEDIA_TYPE_VIDEO && frame->width && frame->height &&
        nx_image_check_sar(frame->width, frame->height, frame->sample_aspect_ratio) < 0) {
        nx_log(ctx, NX_LOG_WARNING, "ignoring invalid SAR: %u/%u\n",
               frame->sample_aspect_ratio.num, frame->sample_aspect_ratio.den);
        frame->sample_aspect_ratio = NXRational{0, 1};
    }
    return 0;
}

// Callers must be ready for success with a null *psd: it means the packet's data is preferred and
// there is nothing to fill in. Otherwise an older entry of the type is replaced, so the frame does
// not end up with two.
int kr_frame_new_side_data(const NXCodecContext *ctx, NXFrame *frame, NXFrameSideDataType type,
                           size_t size, NXFrameSideData **psd)
{
    if (side_data_preferred(ctx, frame->side_data, frame->nb_side_data, type)) {
        if (psd)
            *psd = nullptr;
        return 0;
    }
    nx_frame_remove_side_data(frame, type);
    NXFrameSideData *sd = nx_frame_new_side_data(frame, type, size);
    if (psd)
        *psd = sd;
    return sd ? 0 : NXERROR(ENOMEM);
}

// Takes over *buf in each case: it goes into the list, or is released when packet data is
// preferred or adding fails. The caller must not release it again.
int kr_frame_side_data_add_buf(const NXCodecContext *ctx, NXFrameSideData ***sd, int *nb_sd,
                               NXFrameSideDataType type, NXBufferRef **buf)
{
    if (side_data_preferred(ctx, *sd, *nb_sd, type)) {
        nx_buffer_unref(buf);
        return 0;
    }
    nx_frame_side_data_remove(sd, nb_sd, type);
    if (!nx_frame_side_data_add(sd, nb_sd, type, buf, 0)) {
        nx_buffer_unref(buf);
        return NXERROR(ENOMEM);
    }
    return 0;
}

int kr_frame_new_side_data_from_buf(const NXCodecContext *ctx, NXFrame *frame,
                                    NXFrameSideDataType type, NXBufferRef **buf)
{
    return kr_frame_side_data_add_buf(ctx, &frame->side_data, &frame->nb_side_data, type, buf);
}

namespace {

// Wraps a freshly allocated payload record into a buffer and adds it.
int add_record(const NXCodecContext *ctx, NXFrameSideData ***sd, int *nb_sd,
               NXFrameSideDataType type, void *record, size_t size)
{
    NXBufferRef *buf = nx_buffer_create(static_cast<uint8_t *>(record), size,
                                        nx_buffer_default_free, nullptr, 0);
    if (!buf) {
        nx_free(record);
        return NXERROR(ENOMEM);
    }
    return kr_frame_side_data_add_buf(ctx, sd, nb_sd, type, &buf);
}

} // namespace

// Success with *mdm still null means that the packet's data is kept and the caller should skip
// filling in its own.
int kr_decode_mastering_display_new(const NXCodecContext *ctx, NXFrameSideData ***sd,
                                    int *nb_sd, NXMasteringDisplayMetadata **mdm)
{
    *mdm = nullptr;
    // This test must come before the allocation. Otherwise kr_frame_side_data_add_buf would
    // release the record and still return 0, and *mdm would point to freed memory.
    if (side_data_preferred(ctx, *sd, *nb_sd, NX_FRAME_DATA_MASTERING_DISPLAY_METADATA))
        return 0;
    size_t size = 0;
    NXMasteringDisplayMetadata *rec = nx_mastering_display_metadata_alloc_size(&size);
    if (!rec)
        return NXERROR(ENOMEM);
    const int ret =
        add_record(ctx, sd, nb_sd, NX_FRAME_DATA_MASTERING_DISPLAY_METADATA, rec, size);
    // The pointer is given out only if the list now owns the record; on failure add_record has
    // already released it.
    if (ret >= 0)
        *mdm = rec;
    return ret;
}

// Follows the same contract as kr_decode_mastering_display_new: a null *clm with a result of 0
// tells the caller to leave the packet's values in place.
int kr_decode_content_light_new(const NXCodecContext *ctx, NXFrameSideData ***sd, int *nb_sd,
                                NXContentLightMetadata **clm)
{
    *clm = nullptr;
    if (side_data_preferred(ctx, *sd, *nb_sd, NX_FRAME_DATA_CONTENT_LIGHT_LEVEL))
        return 0;
    size_t size = 0;
    NXContentLightMetadata *rec = nx_content_light_metadata_alloc(&size);
    if (!rec)
        return NXERROR(ENOMEM);
    const int ret = add_record(ctx, sd, nb_sd, NX_FRAME_DATA_CONTENT_LIGHT_LEVEL, rec, size);
    if (ret >= 0)
        *clm = rec;
    return ret;
}

// Variant for a frame instead of a bare list. The old entry is removed first, so a failed
// allocation leaves the frame with no entry of this type.
int kr_decode_mastering_display_new_frame(const NXCodecContext *ctx, NXFrame *frame,
                                          NXMasteringDisplayMetadata **mdm)
{
    *mdm = nullptr;
    if (side_data_preferred(ctx, frame->side_data, frame->nb_side_data,
                            NX_FRAME_DATA_MASTERING_DISPLAY_METADATA))
        return 0;
    nx_frame_remove_side_data(frame, NX_FRAME_DATA_MASTERING_DISPLAY_METADATA);
    *mdm = nx_mastering_display_metadata_create_side_data(frame);
    return *mdm ? 0 : NXERROR(ENOMEM);
}

// Like the mastering display variant, it reports 0 with a null *clm when packet data is preferred,
// so callers have to test the pointer as well as the result.
int kr_decode_content_light_new_frame(const NXCodecContext *ctx, NXFrame *frame,
                                      NXContentLightMetadata **clm)
{
    *clm = nullptr;
    if (side_data_preferred(ctx, frame->side_data, frame->nb_side_data,
                            NX_FRAME_DATA_CONTENT_LIGHT_LEVEL))
        return 0;
    nx_frame_remove_side_data(frame, NX_FRAME_DATA_CONTENT_LIGHT_LEVEL);
    *clm = nx_content_light_metadata_create_side_data(frame);
    return *clm ? 0 : NXERROR(ENOMEM);
}

// Looks only at the stream-level side data on the context, not at that of single packets; the
// result points into the context's array and is not a copy.
const NXPacketSideData *kr_codec_coded_side_data_get(const NXCodecContext *ctx,
                                                     NXPacketSideDataType type)
{
    return nx_side_data_array_get(ctx->coded_side_data, ctx->nb_coded_side_data, type);
}

// Returns 1 only if dst was written, so a caller can tell whether the palette has changed. dst
// must have room for 1024 bytes. A wrong size is logged and leaves dst untouched, and decoding
// goes on with the old palette.
int kr_copy_palette(void *dst, const NXPacket *src, void *logctx)
{
    size_t size = 0;
    const uint8_t *pal = nx_packet_side_data_get(src, NX_PKT_DATA_PALETTE, &size);
    if (!pal)
        return 0;
    if (size == 1024) {
        memcpy(dst, pal, 1024);
        return 1;
    }
    nx_log(logctx, NX_LOG_ERROR, "Palette size %zu is wrong\n", size);
    return 0;
}

// Checks the user's options before it allocates packets and builds the filter chain, so a bad
// option fails early.
int kr_decode_preinit(NXCodecContext *ctx)
{
    KRCodecInternal *in = ctx->internal;
    KRDecodeContext *dc = kr_decode_ctx(in);
    const KRCodec *codec = ctx->codec;
    const NXCodecDescriptor *desc = ctx->codec_descriptor;

    dc->initial_pict_type = 0;
    if (desc && (desc->props & NX_CODEC_PROP_INTRA_ONLY)) {
        dc->intra_only_flag = NX_FRAME_FLAG_KEY;
        if (ctx->codec_type == NXMEDIA_TYPE_VIDEO)
            dc->initial_pict_type = NX_PICTURE_TYPE_I;
    }

    // A header left on the context is dropped so that it cannot be mistaken for one produced by
    // this decoder.
    nx_freep(&ctx->subtitle_header);
    ctx->subtitle_header_size = 0;

    if (ctx->lowres > codec->p.max_lowres) {
        nx_log(ctx, NX_LOG_WARNING,
               "The maximum value for lowres supported by the decoder is %d\n",
               codec->p.max_lowres);
        ctx->lowres = codec->p.max_lowres;
    }

    if (ctx->sub_charenc) {
        if (ctx->codec_type != NXMEDIA_TYPE_SUBTITLE) {
            nx_log(ctx, NX_LOG_ERROR,
                   "Character encoding is only supported with subtitles codecs\n");
            return NXERROR(EINVAL);
        }
        // Bitmap subtitles contain no text to convert, so the encoding is ignored with a warning
        // and is not an error.
        if (desc && (desc->props & NX_CODEC_PROP_BITMAP_SUB)) {
            nx_log(ctx, NX_LOG_WARNING,
                   "Codec '%s' is bitmap-based, subtitles character encoding will be ignored\n",
                   desc->name);
            ctx->sub_charenc_mode = NX_SUB_CHARENC_MODE_DO_NOTHING;
        } else {
            if (ctx->sub_charenc_mode == NX_SUB_CHARENC_MODE_AUTOMATIC)
                ctx->sub_charenc_mode = NX_SUB_CHARENC_MODE_PRE_DECODER;
            if (ctx->sub_charenc_mode == NX_SUB_CHARENC_MODE_PRE_DECODER) {
                // The converter is opened only to find out whether the encoding is known, and
                // closed at once. A wrong name thus fails when the decoder is opened and not at
                // the first subtitle.
                iconv_t cd = iconv_open("UTF-8", ctx->sub_charenc);
                if (cd == reinterpret_cast<iconv_t>(-1)) {
                    // errno is saved before logging, which could overwrite it.
                    const int ret = NXERROR(errno);
                    nx_log(ctx, NX_LOG_ERROR,
                           "Unable to open iconv context with input character encoding "
                           "\"%s\"\n",
                           ctx->sub_charenc);
                    return ret;
                }
                iconv_close(cd);
            }
        }
    }

    dc->faulty_pts_count = dc->faulty_dts_count = 0;
    dc->last_pts = dc->last_dts = NX_NOPTS_VALUE;

    if ((ctx->flags & NX_CODEC_FLAG_GRAY) && ctx->codec_descriptor &&
        ctx->codec_descriptor->type == NXMEDIA_TYPE_VIDEO)
        nx_log(ctx, NX_LOG_WARNING,
               "gray decoding requested but not enabled at configuration time\n");
    if (ctx->flags2 & NX_CODEC_FLAG2_EXPORT_MVS)
        ctx->export_side_data |= NX_CODEC_EXPORT_DATA_MVS;

    // A single -1 stands for every type and sets all 64 bits. Mixed with other values, -1 is out
    // of range and is refused in the loop below.
    if (ctx->nb_side_data_prefer_packet == 1 && ctx->side_data_prefer_packet[0] == -1) {
        dc->side_data_pref_mask = ~0ULL;
    } else {
        for (unsigned i = 0; i < ctx->nb_side_data_prefer_packet; i++) {
            const int val = ctx->side_data_prefer_packet[i];
            if (val < 0 || val >= NX_PKT_DATA_NB) {
                nx_log(ctx, NX_LOG_ERROR, "Invalid side data type: %d\n", val);
                return NXERROR(EINVAL);
            }
            // The user names packet types, but the mask is indexed by frame types, so each is
            // translated through the map. A valid type that is not in the map sets no bit and has
            // no effect.
            for (const KRSideDataMap *m = kr_sd_global_map; m->packet != NX_PKT_DATA_NB; m++) {
                if (m->packet != val)
                    continue;
                // The mask has 64 bits, and shifting by 64 or more is undefined, so a larger frame
                // type cannot be represented.
                if (m->frame >= 64) {
                    nx_log(ctx, NX_LOG_ERROR, "Side data type too big\n");
                    return NXERROR_BUG;
                }
                dc->side_data_pref_mask |= 1ULL << m->frame;
            }
        }
    }

    in->in_pkt = nx_packet_create();
    in->last_pkt_props = nx_packet_create();
    if (!in->in_pkt || !in->last_pkt_props)
        return NXERROR(ENOMEM);

    if (codec->caps_internal & KR_CODEC_CAP_USES_PROGRESS_FRAMES) {
        const int ret = kr_progress_frame_pool_init(ctx);
        if (ret < 0)
            return ret;
    }

    // An existing chain is kept; building another would overwrite the pointer and lose it.
    if (!in->bsf)
        return decode_bsfs_init(ctx);
    return 0;
}

// Makes the decoder ready for data from another position, for example after a seek. The timestamp
// history is cleared because a jump back would otherwise count as a fault; the fault counts
// themselves are kept, as they describe the stream.
void kr_decode_flush(NXCodecContext *ctx)
{
    KRCodecInternal *in = ctx->internal;
    KRDecodeContext *dc = kr_decode_ctx(in);
    nx_packet_clear(in->last_pkt_props);
    nx_packet_clear(in->in_pkt);
    dc->last_pts = dc->last_dts = NX_NOPTS_VALUE;
    if (in->bsf)
        nx_bsf_flush(in->bsf);
    dc->nb_draining_errors = 0;
    // Lets nx_codec_send_packet accept packets again after a drain.
    dc->draining_started = 0;
}
