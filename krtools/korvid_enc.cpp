// The encode stage: an encoder node per encoded output stream, opened with
// the parameters of its first frame, its thread that forces key frames,
// encodes frames or subtitles and sends the packets on, and the statistics
// written around encoding (-vstats and the -stats_* lines).
#include <cinttypes>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "krtools/korvid.h"
#include "krtools/korvid_ts_text.h"
#include "krtools/korvid_enc_internal.h"
#include "krtools/korvid_opt.h"
#include "krtools/korvid_sched.h"
#include "libnxcodec/codec.h"
#include "libnxcodec/codec_internal.h"
#include "libnxcodec/codec_par.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxcodec/subtitle.h"
#include "libnxformat/nxio.h"
#include "libnxutil/buffer.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/eval.h"
#include "libnxutil/frame.h"
#include "libnxutil/hwcontext.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/log.h"
#include "libnxutil/macros.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"
#include "libnxutil/pixdesc.h"
#include "libnxutil/samplefmt.h"
#include "libnxutil/side_data.h"
#include "libnxutil/timestamp.h"
#include "libnxutil/time.h"
#include "libnxutil/utils.h"
#include "libnxutil/version.h"

// Turns frames into packets for an output stream, on a thread that pulls from the scheduler and
// sends packets back to it. Video and audio encoders take their settings from their first frame,
// while a subtitle encoder is opened by the thread before its loop. Each received frame goes
// through encode_stage_process_frame, which drops it, ends the stream or passes it to the subtitle
// or the audio and video path. NXERROR_EOF serves as the normal stop signal and leads to a flush
// with a null frame. The Encoder counters feed the statistics, and vstats_file is shared by the
// video encoders under one lock.
FILE *vstats_file;

namespace {

// Packets whose timestamps the stages trust.
constexpr int PKT_FLAG_TRUSTED = 8;
// How long an encoder may go on draining once a signal asked the run to end.
constexpr int64_t kSignalDrainLimitUs = 500000;

// Codec-context field orders.
enum FieldOrder {
    FIELD_PROGRESSIVE = 1,
    FIELD_TT = 2,
    FIELD_BB = 3,
    FIELD_TB = 4,
    FIELD_BT = 5,
};

// Does no check on the denominator, so a rational with den 0 gives an infinity or NaN instead of
// an error.
double q2d(NXRational q)
{
    return q.num / (double)q.den;
}

const char *encoder_item_name(void *obj)
{
    return static_cast<Encoder *>(obj)->log_name;
}

// With this class behind the klass pointer, nx_log can be given an Encoder directly: the item name
// comes from log_name, and log_parent links the line to its parent context.
const NXClass encoder_class = {
    .class_name = "Encoder",
    .item_name = encoder_item_name,
    .version = LIBNXUTIL_VERSION_INT,
    .parent_log_context_offset = offsetof(Encoder, log_parent),
    .category = NX_CLASS_CATEGORY_ENCODER,
};

// -vstats lines of all video encoders are written one at a time.
std::mutex vstats_lock;

// Falls back to a fixed string because the result goes straight into %s formats.
const char *media_name(int type)
{
    const char *s = nx_get_media_type_string((NXMediaType)type);
    return s ? s : "unknown";
}

// Walks the hardware configurations the codec offers and settles on one of three results: the
// frames context of the input, a registered device, or neither. Neither still returns 0, which is
// the normal case for a software encoder. A usable frames context wins as soon as it is met, even
// if a device was already found earlier in the walk.
int hw_device_setup_for_encode(Encoder *e, NXCodecContext *enc_ctx, NXBufferRef *frames_ref)
{
    const NXCodec *codec = &enc_ctx->codec->p;
    HWDevice *dev = nullptr;

    if (frames_ref &&
        reinterpret_cast<NXHWFramesContext *>(frames_ref->data)->format == enc_ctx->pix_fmt) {
        // The frames already live on a device of the right format: use
        // them directly when the encoder accepts a frames context.
    } else {
        // Clearing the local pointer disables the frames-context branch in the loop, so a format
        // mismatch leaves just the device search.
        frames_ref = nullptr;
    }

    for (int i = 0;; i++) {
        const KRCodecHWConfig *config = nx_codec_hw_config(codec, i);
        if (!config)
            break;
        if (frames_ref && (config->methods & KR_CODEC_HW_CONFIG_METHOD_HW_FRAMES_CTX) &&
            (config->pix_fmt == NX_PIX_FMT_NONE || config->pix_fmt == enc_ctx->pix_fmt)) {
            nx_log(e, NX_LOG_VERBOSE, "Using input frames context (format %s) with %s encoder.\n",
                   nx_get_pix_fmt_name(enc_ctx->pix_fmt), codec->name);
            enc_ctx->hw_frames_ctx = nx_buffer_ref(frames_ref);
            if (!enc_ctx->hw_frames_ctx)
                return NXERROR(ENOMEM);
            return 0;
        }
        // The first configuration with a registered device is remembered, but the loop goes on,
        // since a later entry may still accept the frames context.
        if (!dev && (config->methods & KR_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX))
            dev = hw_registry_find_type(config->device_type);
    }

    if (dev) {
        nx_log(e, NX_LOG_VERBOSE, "Using device %s (type %s) with %s encoder.\n", dev->name,
               nx_hwdevice_get_type_name((NXHWDeviceType)dev->type), codec->name);
        // The codec context gets a reference of its own, so the registry's device_ref stays in
        // place for other users.
        enc_ctx->hw_device_ctx = nx_buffer_ref(dev->device_ref);
        if (!enc_ctx->hw_device_ctx)
            return NXERROR(ENOMEM);
    }
    return 0;
}

} // namespace

// Builds the node without opening the codec; encode_stage_open_codec does that later. *penc is
// null on every failure, so encoder_free can be called on it either way.
int encoder_alloc(Encoder **penc, const NXCodec *codec, Scheduler *sch, unsigned sch_idx,
                  void *log_parent)
{
    *penc = nullptr;
    // Zeroed memory matters here: opened, attach_par and the frame, packet and byte counters all
    // rely on starting at 0.
    Encoder *enc = static_cast<Encoder *>(nx_mallocz(sizeof(*enc)));
    if (!enc)
        return NXERROR(ENOMEM);
    enc->klass = &encoder_class;
    enc->log_parent = log_parent;
    snprintf(enc->log_name, sizeof(enc->log_name), "enc:%s", codec->name);
    enc->sch = sch;
    enc->sch_idx = sch_idx;
    enc->enc_ctx = nx_codec_context_alloc(codec);
    if (!enc->enc_ctx) {
        nx_free(enc);
        return NXERROR(ENOMEM);
    }
    *penc = enc;
    return 0;
}

// Accepts a pointer to null and does nothing then. Freeing through penc also resets the caller's
// pointer, so a second call is harmless.
void encoder_free(Encoder **penc)
{
    Encoder *enc = *penc;
    if (!enc)
        return;
    // stats_in is supplied by the user of the codec library, which does not free it with the
    // context, so it has to go first, while enc_ctx is still there.
    if (enc->enc_ctx)
        nx_freep(&enc->enc_ctx->stats_in);
    nx_codec_context_free(&enc->enc_ctx);
    nx_freep(penc);
}

// Sets attach_par so that encode_frame puts the codec parameters on the first packet it sends, and
// returns the scheduler index of this encoder. It has to run before that first packet: once
// packets_encoded is above 0 the flag has no effect.
int encoder_mark_loopback(Encoder *enc)
{
    enc->attach_par = 1;
    return (int)enc->sch_idx;
}

// Fills the codec context from the first frame, picks hardware, opens the codec and then reports
// the stream as ready. frame_in may be null for subtitles alone. Success is any value from 0 up:
// the codec's frame_size after a real open, or 0 if the encoder was already open, so callers must
// test for a negative result and not for non-zero.
int encode_stage_open_codec(void *arg, const NXFrame *frame_in)
{
    OutputStream *ost = static_cast<OutputStream *>(arg);
    Encoder *e = ost->enc;
    NXCodecContext *enc_ctx = e->enc_ctx;
    const NXCodec *codec = &enc_ctx->codec->p;
    OutputFile *of = ost->file;
    NXFrame *frame = const_cast<NXFrame *>(frame_in);
    const FrameSideRecord *fsr = nullptr;
    int ret;

    if (e->opened)
        return 0;

    // Video and audio encoders are only ever opened with their first frame.
    nx_assert0(frame || (ost->type != NXMEDIA_TYPE_VIDEO && ost->type != NXMEDIA_TYPE_AUDIO));

    if (frame) {
        fsr = frame_side_record_readonly(frame);
        nx_assert0(fsr);
        // Side data that came along with the frame is copied into the context before opening, so
        // the encoder can use it for stream-level headers. The replace flag makes a repeated type
        // overwrite the earlier entry instead of adding a second one.
        for (int i = 0; i < fsr->nb_carried_side_data; i++) {
            ret = nx_frame_side_data_clone(&enc_ctx->decoded_side_data,
                                           &enc_ctx->nb_decoded_side_data,
                                           fsr->carried_side_data[i],
                                           NX_FRAME_SIDE_DATA_FLAG_REPLACE);
            if (ret < 0)
                return ret;
        }
    }

    if (ost->type == NXMEDIA_TYPE_VIDEO || ost->type == NXMEDIA_TYPE_AUDIO) {
        // Taking over the time base of the frame means its timestamps enter the encoder without
        // rescaling; encode_frame later stamps the same base on the packets.
        enc_ctx->time_base = frame->time_base;
        enc_ctx->framerate = fsr->filter_frame_rate;
    }

    switch (enc_ctx->codec_type) {
    case NXMEDIA_TYPE_AUDIO:
        nx_assert0(frame->format != -1 && frame->sample_rate > 0 &&
                   frame->ch_layout.nb_channels > 0);
        enc_ctx->sample_fmt = (NXSampleFormat)frame->format;
        enc_ctx->sample_rate = frame->sample_rate;
        ret = nx_channel_layout_copy(&enc_ctx->ch_layout, &frame->ch_layout);
        if (ret < 0)
            return ret;
        // A value set on the stream wins. Otherwise the depth recorded with the frame is capped by
        // what the sample format can hold: with 2-byte samples, 2 << 3 is 16, so a recorded 24
        // becomes 16.
        if (ost->bits_per_raw_sample)
            enc_ctx->bits_per_raw_sample = ost->bits_per_raw_sample;
        else
            enc_ctx->bits_per_raw_sample =
                NXMIN(fsr->bits_per_raw_sample,
                      nx_get_bytes_per_sample(enc_ctx->sample_fmt) << 3);
        break;

    case NXMEDIA_TYPE_VIDEO: {
        nx_assert0(frame->format != -1 && frame->width > 0 && frame->height > 0);
        enc_ctx->width = frame->width;
        enc_ctx->height = frame->height;
        // A requested display aspect is converted to a pixel aspect by multiplying with
        // height/width. For 16:9 at 720x576 that is 16/9 * 576/720 = 64/45. A numerator of 0 means
        // nothing was requested, and the ratio of the frame is kept.
        enc_ctx->sample_aspect_ratio =
            ost->frame_aspect_ratio.num
                ? nx_mul_q(ost->frame_aspect_ratio, NXRational{enc_ctx->height, enc_ctx->width})
                : frame->sample_aspect_ratio;
        enc_ctx->pix_fmt = (NXPixelFormat)frame->format;
        if (ost->bits_per_raw_sample) {
            enc_ctx->bits_per_raw_sample = ost->bits_per_raw_sample;
        } else {
            const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(frame->format);
            // An unknown pixel format has no descriptor, and the depth then becomes at most 0
            // instead of a null pointer being read.
            enc_ctx->bits_per_raw_sample =
                NXMIN(fsr->bits_per_raw_sample, desc ? desc->comp[0].depth : 0);
        }
        enc_ctx->color_range = frame->color_range;
        enc_ctx->color_primaries = frame->color_primaries;
        enc_ctx->color_trc = frame->color_trc;
        enc_ctx->colorspace = frame->colorspace;
        enc_ctx->alpha_mode = frame->alpha_mode;

        // A location already set on the context is kept even if the frame disagrees; the frame's
        // value just fills the gap when none was set. A mismatch gives a warning and does not stop
        // the run.
        if (enc_ctx->chroma_sample_location == NXCHROMA_LOC_UNSPECIFIED) {
            enc_ctx->chroma_sample_location = frame->chroma_location;
        } else if (enc_ctx->chroma_sample_location != frame->chroma_location &&
                   frame->chroma_location != NXCHROMA_LOC_UNSPECIFIED) {
            nx_log(e, NX_LOG_WARNING,
                   "Requested chroma sample location '%s' does not match the frame tagged "
                   "sample location '%s'; result may be incorrect.\n",
                   nx_chroma_location_name(enc_ctx->chroma_sample_location),
                   nx_chroma_location_name(frame->chroma_location));
        }

        // Interlaced coding is chosen if the codec flags ask for it, if the frame is tagged
        // interlaced, or if the stream sets a field order. A top_field_first of 0 or 1 counts as
        // set, so it selects an interlaced order even for a frame tagged progressive; a negative
        // value defers to the frame.
        if (enc_ctx->flags & (NX_CODEC_FLAG_INTERLACED_DCT | NX_CODEC_FLAG_INTERLACED_ME) ||
            (frame->flags & NX_FRAME_FLAG_INTERLACED) || ost->top_field_first >= 0) {
            const int top_field_first = ost->top_field_first >= 0
                                            ? ost->top_field_first
                                            : !!(frame->flags & NX_FRAME_FLAG_TOP_FIELD_FIRST);
            // MJPEG gets the TT or BB order, and the other codecs get TB or BT for the same field
            // choice.
            if (codec->id == NX_CODEC_ID_MJPEG)
                enc_ctx->field_order = top_field_first ? FIELD_TT : FIELD_BB;
            else
                enc_ctx->field_order = top_field_first ? FIELD_TB : FIELD_BT;
        } else {
            enc_ctx->field_order = FIELD_PROGRESSIVE;
        }
        break;
    }

    case NXMEDIA_TYPE_SUBTITLE: {
        // Subtitles have no first frame to take a time base from, so microseconds are used,
        // matching the units do_subtitle_out works in.
        enc_ctx->time_base = NXRational{1, 1000000};
        if (!enc_ctx->width) {
            enc_ctx->width = ost->ist->par->width;
            enc_ctx->height = ost->ist->par->height;
        }
        // The decoder must exist, because the subtitle header it collected is copied from it
        // below.
        nx_assert0(ost->ist->decoder);
        const Decoder *dec = ost->ist->decoder;
        if (dec->subtitle_header) {
            // The header is treated as text: keep it terminated.
            enc_ctx->subtitle_header =
                static_cast<uint8_t *>(nx_mallocz((size_t)dec->subtitle_header_size + 1));
            if (!enc_ctx->subtitle_header)
                return NXERROR(ENOMEM);
            memcpy(enc_ctx->subtitle_header, dec->subtitle_header,
                   (size_t)dec->subtitle_header_size);
            // The recorded size leaves out the extra terminating byte.
            enc_ctx->subtitle_header_size = dec->subtitle_header_size;
        }
        break;
    }

    default:
        nx_assert0(0);
        break;
    }

    if (ost->bitexact)
        enc_ctx->flags |= NX_CODEC_FLAG_BITEXACT;
    // Asks the encoder to carry the opaque data of each frame over to the packet made from it,
    // which works just for codecs with this capability.
    if (codec->capabilities & NX_CODEC_CAP_ENCODER_REORDERED_OPAQUE)
        enc_ctx->flags |= NX_CODEC_FLAG_COPY_OPAQUE;
    // Tells the encoder that the duration field of the frames is filled in and may be used.
    enc_ctx->flags |= NX_CODEC_FLAG_FRAME_DURATION;

    // Must come before nxcodec_open2, since the codec reads its hardware contexts while opening.
    ret = hw_device_setup_for_encode(e, enc_ctx, frame ? frame->hw_frames_ctx : nullptr);
    if (ret < 0) {
        nx_log(e, NX_LOG_ERROR, "Encoding hardware device setup failed: %s\n", nx_err2str(ret));
        return ret;
    }

    ret = nxcodec_open2(enc_ctx, codec, nullptr);
    if (ret < 0) {
        // An experimental codec is refused for a reason that has nothing to do with the
        // parameters, so this hint would mislead there.
        if (ret != NXERROR_EXPERIMENTAL)
            nx_log(e, NX_LOG_ERROR,
                   "Error while opening encoder - maybe incorrect parameters such as bit_rate, "
                   "rate, width or height.\n");
        return ret;
    }
    // The thread reads this flag at end of input to tell whether there is an encoder to flush.
    e->opened = 1;

    // Catches a rate typed in kilobits, such as 128 for 128 kbit/s. Codec2 is exempt because rates
    // under 1000 bit/s are normal for it. A rate of 0 means unset and passes quietly.
    if (enc_ctx->bit_rate && enc_ctx->bit_rate < 1000 && enc_ctx->codec_id != NX_CODEC_ID_CODEC2)
        nx_log(e, NX_LOG_WARNING,
               "The bitrate parameter is set too low. It takes bits/s as argument, not kbits/s\n");

    ret = output_stream_ready(of, ost, enc_ctx);
    if (ret < 0)
        return ret;
    return enc_ctx->frame_size;
}

namespace {

// Reads the quality side data of a packet, publishes the quality for other readers and, if
// write_vstats is set, appends one line to the vstats file. A negative return means the file could
// not be opened.
int update_video_stats(OutputStream *ost, const NXPacket *pkt, int write_vstats)
{
    Encoder *e = ost->enc;
    NXCodecContext *enc = e->enc_ctx;
    size_t sd_size = 0;
    const uint8_t *sd = nx_packet_side_data_get(pkt, NX_PKT_DATA_QUALITY_STATS, &sd_size);
    // The side data is read only as far as its size allows: 4 bytes for the quality, a fifth for
    // the picture type and 16 for the error sum. Without it, the quality is -1 and the type is
    // none.
    const int quality = sd && sd_size >= 4 ? (int)NX_RL32(sd) : -1;
    const int pict_type = sd && sd_size >= 5 ? (int)sd[4] : (int)NX_PICTURE_TYPE_NONE;
    double psnr = -1;
    bool have_psnr = false;

    // Stored ahead of the early return, so the value is kept current even when no vstats file is
    // written.
    ost->quality.store(quality);

    if ((enc->flags & NX_CODEC_FLAG_PSNR) && sd && sd_size >= 16 && sd[5]) {
        const double error = (double)NX_RL64(sd + 8);
        // The error is normalised by the largest possible squared error of an 8-bit plane. For a
        // 100x100 picture the scale is 650,250,000, so an error sum of 650,250 gives 0.001, or 30
        // dB. Results outside 0 to 1 are dropped and no PSNR is printed.
        const double scale = (double)enc->width * enc->height * 255.0 * 255.0;
        const double norm = scale > 0 ? error / scale : -1;
        if (norm >= 0 && norm <= 1) {
            psnr = -10.0 * log10(norm);
            have_psnr = true;
        }
    }

    if (!write_vstats)
        return 0;

    // Held from the open to the last fprintf, so that two encoders can neither open the file twice
    // nor mix parts of their lines.
    std::lock_guard<std::mutex> lock(vstats_lock);
    if (!vstats_file) {
        vstats_file = fopen(vstats_filename, "we");
        if (!vstats_file) {
            // errno is saved first because perror may change it.
            const int err = NXERROR(errno);
            perror("fopen");
            return err;
        }
    }

    // encode_frame raises packets_encoded and data_size after this call, so the first line shows
    // frame 0, and s_size and the average leave out the current packet.
    const uint64_t frame_number = e->packets_encoded;
    if (vstats_version <= 1)
        fprintf(vstats_file, "frame= %5" PRIu64 " q= %2.1f ", frame_number,
                (double)(float)(quality / 118.0f));
    else
        fprintf(vstats_file, "out= %2d st= %2d frame= %5" PRIu64 " q= %2.1f ",
                ost->file->index, ost->index, frame_number, (double)(float)(quality / 118.0f));
    if (have_psnr)
        fprintf(vstats_file, "PSNR= %6.2f ", psnr);
    fprintf(vstats_file, "f_size= %6d ", pkt->size);

    double ti1 = (double)pkt->dts * q2d(pkt->time_base);
    // Keeps the divisor of the average positive for a first packet at time 0 or with a negative
    // dts.
    if (ti1 < 0.01)
        ti1 = 0.01;
    // Treats the packet as lasting one tick of the encoder time base: 5000 bytes at 1/25 s are
    // 40000 bits / 0.04 s, or 1000 kbit/s.
    const double bitrate = (pkt->size * 8) / q2d(enc->time_base) / 1000.0;
    const double avg_bitrate = (double)e->data_size * 8 / ti1 / 1000.0;
    fprintf(vstats_file,
            "s_size= %8.0fKiB time= %0.3f br= %7.1fkbits/s avg_br= %7.1fkbits/s ",
            (double)e->data_size / 1024, ti1, bitrate, avg_bitrate);
    fprintf(vstats_file, "type= %c\n", nx_get_picture_type_char((NXPictureType)pict_type));
    return 0;
}

// Whether this video frame must become a key frame.
bool forced_keyframe(Encoder *e, KeyframeForceCtx *kf, const NXFrame *frame)
{
    const NXRational tb = frame->time_base;
    const int64_t pts = frame->pts;

    // The first frame seen becomes time zero for the expression and the log line. The list of
    // forced times is compared with the unshifted pts instead.
    if (kf->ref_pts == NX_NOPTS_VALUE)
        kf->ref_pts = pts;
    const double pts_time = (double)(pts - kf->ref_pts) * q2d(tb);

    // At most one listed time is used up per frame. With times of 1.00 s and 1.01 s at 25 fps, the
    // frame at 1.00 s takes the first and the frame at 1.04 s the second, so both become key
    // frames. The index relies on the list being in ascending order.
    if (kf->index < kf->nb_pts &&
        nx_compare_ts(pts, tb, kf->pts[kf->index], NXRational{1, 1000000}) >= 0) {
        kf->index++;
        goto force;
    }
    // Frames forced by the list above do not get here, so n counts just the frames for which the
    // expression was evaluated.
    if (kf->pexpr) {
        kf->expr_const_values[FKF_T] = pts_time;
        const double res = nx_expr_eval(kf->pexpr, kf->expr_const_values, nullptr);
        nx_log(nullptr, NX_LOG_TRACE,
               "force_key_frame: n:%f n_forced:%f prev_forced_n:%f t:%f prev_forced_t:%f -> "
               "res:%f\n",
               kf->expr_const_values[FKF_N], kf->expr_const_values[FKF_N_FORCED],
               kf->expr_const_values[FKF_PREV_FORCED_N], kf->expr_const_values[FKF_T],
               kf->expr_const_values[FKF_PREV_FORCED_T], res);
        kf->expr_const_values[FKF_N] += 1;
        if (res) {
            // N was already advanced, so the 1 is taken off again: if the very first evaluation
            // forces a frame, PREV_FORCED_N is 0 while N is 1.
            kf->expr_const_values[FKF_PREV_FORCED_N] = kf->expr_const_values[FKF_N] - 1;
            kf->expr_const_values[FKF_PREV_FORCED_T] = kf->expr_const_values[FKF_T];
            kf->expr_const_values[FKF_N_FORCED] += 1;
            goto force;
        }
        // An expression excludes the source and scene-change modes below, whatever its result.
        return false;
    }
    if (kf->type == KF_FORCE_SOURCE && (frame->flags & NX_FRAME_FLAG_KEY))
        goto force;
    if (kf->type == KF_FORCE_SCD_METADATA && nx_dict_get(frame->metadata, "nxflt.scd.time", nullptr, 0))
        goto force;
    return false;

force:
    nx_log(e, NX_LOG_DEBUG, "Forced keyframe at time %f\n", pts_time);
    return true;
}

// Encodes one subtitle into one or more packets and sends each on. Encoding is immediate, so
// nothing is left to flush later. Subtitles before the start time are dropped with 0, and
// NXERROR_EOF reports that the recording time is reached.
int do_subtitle_out(OutputFile *of, OutputStream *ost, const NXSubtitle *sub, NXPacket *pkt)
{
    Encoder *e = ost->enc;
    NXCodecContext *enc = e->enc_ctx;
    constexpr int subtitle_out_max_size = 1024 * 1024;

    if (sub->pts == NX_NOPTS_VALUE) {
        nx_log(e, NX_LOG_ERROR, "Subtitle packets must have a pts\n");
        // A missing pts skips the subtitle with an error message, unless xerror turns it into a
        // failure of the stream.
        return xerror ? NXERROR(EINVAL) : 0;
    }
    if (of->start_time != NX_NOPTS_VALUE && sub->pts < of->start_time)
        return 0;

    // DVB needs a packet to draw and another to clear, ASS gets one per rectangle (three
    // rectangles give three packets), and the rest get a single one.
    int nb;
    if (enc->codec_id == NX_CODEC_ID_DVB_SUBTITLE)
        nb = 2;
    else if (enc->codec_id == NX_CODEC_ID_ASS)
        nb = (int)NXMAX(sub->num_rects, 1U);
    else
        nb = 1;

    int64_t pts = sub->pts;
    if (of->start_time != NX_NOPTS_VALUE)
        pts -= of->start_time;

    for (int i = 0; i < nb; i++) {
        // A fresh shallow copy per round lets the times and the rectangle list be changed without
        // touching the subtitle in the frame.
        NXSubtitle local = *sub;
        if (pts >= of->recording_time)
            return NXERROR_EOF;

        int ret = nx_packet_new_payload(pkt, subtitle_out_max_size);
        if (ret < 0)
            return NXERROR(ENOMEM);

        // The display delay is moved into the pts so that the encoder sees a start of 0. A start
        // of 500 ms and an end of 2500 ms become a pts 500000 later and an end of 2000 ms.
        local.pts = pts + nx_rescale_q(sub->start_display_time, NXRational{1, 1000},
                                       NXRational{1, 1000000});
        local.end_display_time -= sub->start_display_time;
        local.start_display_time = 0;

        if (enc->codec_id == NX_CODEC_ID_DVB_SUBTITLE && i == 1)
            local.num_rects = 0;
        else if (enc->codec_id == NX_CODEC_ID_ASS && sub->num_rects > 0) {
            local.num_rects = 1;
            // Moves the pointer in the copy, so round i encodes just rectangle i.
            local.rects += i;
        }

        e->frames_encoded++;
        const int size = nx_codec_encode_subtitle(enc, pkt->data, pkt->size, &local);
        if (size < 0) {
            nx_log(e, NX_LOG_FATAL, "Subtitle encoding failed\n");
            return size;
        }
        // The payload was allocated at the full 1 MiB and is cut to what the encoder wrote.
        nx_packet_shrink(pkt, size);
        pkt->time_base = NXRational{1, 1000000};
        pkt->pts = sub->pts;
        pkt->duration =
            nx_rescale_q(sub->end_display_time, NXRational{1, 1000}, pkt->time_base);
        if (enc->codec_id == NX_CODEC_ID_DVB_SUBTITLE) {
            // The second packet clears the picture at its end time.
            const uint32_t ms = i == 0 ? sub->start_display_time : sub->end_display_time;
            pkt->pts += nx_rescale_q(ms, NXRational{1, 1000}, pkt->time_base);
        }
        pkt->dts = pkt->pts;

        ret = scheduler_enc_send(e->sch, e->sch_idx, pkt);
        if (ret < 0) {
            nx_packet_clear(pkt);
            return ret;
        }
    }
    return 0;
}

} // namespace

// Sorts out what to do with a received frame. A return of 0 can also mean that the frame was
// skipped, and NXERROR_EOF asks the thread to stop reading and flush.
int encode_stage_process_frame(OutputStream *ost, NXFrame *frame, NXPacket *pkt)
{
    OutputFile *of = ost->file;
    Encoder *e = ost->enc;

    if (ost->type == NXMEDIA_TYPE_SUBTITLE) {
        // A subtitle travels inside the first buffer of an ordinary frame. One without a buffer or
        // without rectangles is dropped.
        const NXSubtitle *sub =
            frame->buf[0] ? reinterpret_cast<const NXSubtitle *>(frame->buf[0]->data) : nullptr;
        if (!sub || !sub->num_rects)
            return 0;
        return do_subtitle_out(of, ost, sub, pkt);
    }

    // INT64_MAX stands for no limit. The limit itself is excluded: a frame exactly at
    // recording_time already ends the stream.
    if (of->recording_time != INT64_MAX && frame->pts != NX_NOPTS_VALUE &&
        nx_compare_ts(frame->pts, frame->time_base, of->recording_time, NXRational{1, 1000000}) >=
            0)
        return NXERROR_EOF;

    if (ost->type == NXMEDIA_TYPE_VIDEO) {
        frame->quality = e->enc_ctx->global_quality;
        frame->pict_type =
            forced_keyframe(e, &ost->kf, frame) ? (int)NX_PICTURE_TYPE_I : (int)NX_PICTURE_TYPE_NONE;
        if (ost->top_field_first >= 0) {
            frame->flags &= ~NX_FRAME_FLAG_TOP_FIELD_FIRST;
            if (ost->top_field_first)
                frame->flags |= NX_FRAME_FLAG_TOP_FIELD_FIRST;
        }
    } else if (ost->type == NXMEDIA_TYPE_AUDIO) {
        // An encoder that cannot change parameters still has the channel count it was opened with,
        // so a frame with another count is dropped and the stream goes on.
        if (!(e->enc_ctx->codec->p.capabilities & NX_CODEC_CAP_PARAM_CHANGE) &&
            e->enc_ctx->ch_layout.nb_channels != frame->ch_layout.nb_channels) {
            nx_log(e, NX_LOG_ERROR,
                   "Audio channel count changed and encoder does not support parameter "
                   "changes\n");
            return 0;
        }
    }

    return encode_frame(of, ost, frame, pkt);
}

// Submits a frame, or a null frame to start draining, and then sends on every packet the encoder
// has ready. Returns 0 when the encoder wants more input, NXERROR_EOF when it is finished or
// draining was cut short, and another negative value on failure. The caller keeps ownership of
// frame and pkt.
int encode_frame(OutputFile *of, OutputStream *ost, NXFrame *frame, NXPacket *pkt)
{
    Encoder *e = ost->enc;
    NXCodecContext *enc = e->enc_ctx;
    const char *type_desc = media_name(enc->codec_type);
    const char *action = frame ? "encode" : "flush";
    int ret;

    if (frame) {
        FrameSideRecord *fsr = frame_side_record_writable(frame);
        if (!fsr)
            return NXERROR(ENOMEM);
        fsr->stage_times[5] = nx_gettime_relative();

        // Written before the counter goes up, so the first frame is reported as number 0.
        if (ost->enc_stats_pre.io)
            stats_line_write(ost, &ost->enc_stats_pre, frame, nullptr, e->frames_encoded);
        e->frames_encoded++;
        e->samples_encoded += (uint64_t)frame->nb_samples;

        if (debug_ts)
            nx_log(e, NX_LOG_INFO,
                   "encoder <- type:%s frame_pts:%s frame_pts_time:%s time_base:%d/%d\n",
                   type_desc, TsText(frame->pts).buf, TimeText(frame->pts, enc->time_base).buf,
                   enc->time_base.num,
                   enc->time_base.den);
        if (frame->sample_aspect_ratio.num && !ost->frame_aspect_ratio.num)
            enc->sample_aspect_ratio = frame->sample_aspect_ratio;
    }

    benchmark_line(nullptr);
    ret = nx_codec_send_frame(enc, frame);
    // Flushing an encoder that has already ended reports EOF, which is accepted here; the same
    // answer to a real frame is an error.
    if (ret < 0 && !(ret == NXERROR_EOF && !frame)) {
        nx_log(e, NX_LOG_ERROR, "Error submitting %s frame to the encoder\n", type_desc);
        return ret;
    }

    // The time limit applies to draining alone, so the clock is not read for ordinary frames.
    const int64_t drain_start = frame ? 0 : nx_gettime_relative();
    for (;;) {
        // A signal ends the run within moments: an encoder draining a long
        // look-ahead stops, and the file keeps what was already written.
        if (!frame && signal_count.load() &&
            nx_gettime_relative() - drain_start >= kSignalDrainLimitUs) {
            nx_log(e, NX_LOG_WARNING, "Stopped draining the encoder on a signal\n");
            return NXERROR_EOF;
        }
        nx_packet_clear(pkt);
        ret = nx_codec_receive_packet(enc, pkt);
        benchmark_line("%s_%s %d.%d", action, type_desc, of->index, ost->index);
        pkt->time_base = enc->time_base;

        if (ret == NXERROR(EAGAIN)) {
            // A draining encoder always has a packet or its end.
            nx_assert0(frame);
            return 0;
        }
        if (ret < 0 && ret != NXERROR_EOF) {
            nx_log(e, NX_LOG_ERROR, "%s encoding failed\n", type_desc);
            return ret;
        }

        // Placed ahead of the EOF check so that statistics still present when the encoder ends
        // reach the log file too.
        if (ost->logfile && enc->stats_out)
            fprintf(ost->logfile, "%s", enc->stats_out);

        if (ret == NXERROR_EOF)
            return NXERROR_EOF;

        FrameSideRecord *fsr = packet_side_record_writable(pkt);
        if (!fsr)
            return NXERROR(ENOMEM);
        fsr->stage_times[6] = nx_gettime_relative();
        // Parameters already held by the record are dropped, so a packet carries them only when
        // they are attached right below.
        nx_codec_params_destroy(&fsr->enc_params);
        if (e->attach_par && !e->packets_encoded) {
            fsr->enc_params = nx_codec_params_create();
            if (!fsr->enc_params)
                return NXERROR(ENOMEM);
            ret = nx_codec_params_from_context(fsr->enc_params, enc);
            if (ret < 0)
                return ret;
        }

        pkt->flags |= PKT_FLAG_TRUSTED;

        if (enc->codec_type == NXMEDIA_TYPE_VIDEO) {
            ret = update_video_stats(ost, pkt, !!vstats_filename);
            if (ret < 0)
                return ret;
        }

        if (ost->enc_stats_post.io)
            stats_line_write(ost, &ost->enc_stats_post, nullptr, pkt, e->packets_encoded);

        if (debug_ts)
            nx_log(e, NX_LOG_INFO,
                   "encoder -> type:%s pkt_pts:%s pkt_pts_time:%s pkt_dts:%s pkt_dts_time:%s "
                   "duration:%s duration_time:%s\n",
                   type_desc, TsText(pkt->pts).buf, TimeText(pkt->pts, enc->time_base).buf,
                   TsText(pkt->dts).buf, TimeText(pkt->dts, enc->time_base).buf,
                   TsText(pkt->duration).buf, TimeText(pkt->duration, enc->time_base).buf);

        // Raised after both statistics calls, which therefore see the totals from before this
        // packet.
        e->data_size += (uint64_t)pkt->size;
        e->packets_encoded++;

        ret = scheduler_enc_send(e->sch, e->sch_idx, pkt);
        if (ret < 0) {
            nx_packet_clear(pkt);
            return ret;
        }
    }
}

// Runs the encoder from start to finish: receive, process, repeat, then flush. Returns 0 on a
// normal end and a negative error otherwise; NXERROR_EOF is turned into 0 on the way out.
int encode_stage_thread(void *arg)
{
    OutputStream *ost = static_cast<OutputStream *>(arg);
    Encoder *e = ost->enc;
    NXFrame *frame = nx_frame_alloc();
    NXPacket *pkt = nx_packet_create();
    bool name_set = false;
    // Stays true for both normal endings, which are no more input and a reached limit. It is
    // cleared on errors, where draining would work on a broken or unopened encoder.
    bool flush = true;
    int ret = 0;

    if (!frame || !pkt) {
        ret = NXERROR(ENOMEM);
        goto finish;
    }

    if (ost->type != NXMEDIA_TYPE_VIDEO && ost->type != NXMEDIA_TYPE_AUDIO) {
        ret = encode_stage_open_codec(ost, nullptr);
        if (ret < 0)
            goto finish;
    }

    for (;;) {
        ret = scheduler_enc_receive(e->sch, e->sch_idx, frame);
        if (ret == NXERROR_EOF) {
            nx_log(e, NX_LOG_VERBOSE, "Encoder thread received EOF\n");
            // A video or audio encoder with no opening frame is still closed here, and ending
            // without any output counts as an error.
            if (!e->opened) {
                nx_log(e, NX_LOG_ERROR, "Could not open encoder before EOF\n");
                ret = NXERROR(EINVAL);
                flush = false;
            }
            break;
        }
        if (ret < 0) {
            nx_log(e, NX_LOG_ERROR, "Error receiving a frame for encoding: %s\n",
                   nx_err2str(ret));
            flush = false;
            break;
        }
        if (!name_set) {
            kr_thread_set_name("enc%d:%d:%s", ost->file->index, ost->index,
                               e->enc_ctx->codec->p.name);
            name_set = true;
        }

        ret = encode_stage_process_frame(ost, frame, pkt);
        // Both objects are reused in the next round, and a failed step may have left data in the
        // packet, so they are emptied before the result is looked at.
        nx_packet_clear(pkt);
        nx_frame_unref(frame);
        if (ret == NXERROR_EOF) {
            nx_log(e, NX_LOG_VERBOSE, "Encoder returned EOF, finishing\n");
            break;
        }
        if (ret < 0) {
            nx_log(e, NX_LOG_ERROR, "Error encoding a frame: %s\n", nx_err2str(ret));
            flush = false;
            break;
        }
    }

    if (flush) {
        // Discards the NXERROR_EOF that ended the loop, so that just a failed flush can make the
        // thread report an error.
        ret = 0;
        if (ost->type != NXMEDIA_TYPE_SUBTITLE) {
            const int err = encode_frame(ost->file, ost, nullptr, pkt);
            if (err < 0 && err != NXERROR_EOF) {
                nx_log(e, NX_LOG_ERROR, "Error flushing encoder: %s\n", nx_err2str(err));
                ret = err;
            }
        }
    }

finish:
    nx_frame_free(&frame);
    nx_packet_destroy(&pkt);
    return ret;
}
