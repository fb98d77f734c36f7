// AV1 encoder over the SVT-AV1 library: maps the codec-context settings
// onto the library's configuration, hands pictures over by pointer, and
// copies each output packet once into pooled buffers.
#include <EbSvtAv1.h>
#include <EbSvtAv1Enc.h>
#include <EbSvtAv1ErrorCodes.h>
#include <EbSvtAv1Metadata.h>

#include <cinttypes>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "libnxcodec/codec_internal.h"
#include "libnxcodec/av1/dovi_rpu.h"
#include "libnxcodec/encode.h"
#include "libnxcodec/av1/libsvtav1.h"
#include "libnxcodec/nxcodec.h"
#include "libnxutil/base64.h"
#include "libnxutil/buffer.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/imgutils.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/opt.h"
#include "libnxutil/pixdesc.h"
#include "libnxutil/side_data.h"
#include "libnxutil/time.h"
#include "libnxutil/version.h"
#include "libnxutil/video_side_data.h"

// Runs an SVT-AV1 encoder behind the codec interface. kr_svtav1_init creates the handle, maps the
// settings, starts the library and optionally stores the stream header. Each
// kr_svtav1_receive_packet call then pulls at most one frame, sends it and tries to take one
// packet back. At the end of input it sends an end marker once and drains packets until eos_flag
// says the stream has ended, handing over first-pass statistics at that point. kr_svtav1_close
// also copes with a context whose init stopped half way. Frame and packet counters decide whether
// waiting on the library can still succeed.
struct KRSvtAv1Context {
    const NXClass *class_record;
    // Kept after init: its bit depth and source size are read again when pictures are sent.
    EbSvtAv1EncConfiguration enc_params;
    EbComponentType *svt_handle;
    // One header reused for each picture; its p_buffer holds an EbSvtIOFormat of plane pointers,
    // not samples.
    EbBufferHeaderType *in_buf;
    // Bytes of one uncompressed 4:2:0 picture, the base of the packet size limit.
    int raw_size;
    // Payload size of the buffers in pool, without their padding; 0 until the first packet.
    int max_tu_size;
    NXFrame *frame;
    NXFrame *upright; // top-down copy of a picture stored bottom-up
    NXBufferPool *pool;
    int eos_flag; // 0 running, 1 end sent, 2 ended, 3 last packet out
    KRDOVIContext dovi;
    // Decoded second-pass statistics. The library configuration points into this buffer, so it is
    // freed after the encoder is shut down.
    uint8_t *stats_buf;
    NXDictionary *svtav1_opts;
    int enc_mode;
    int crf;
    int qp;
    int started;           // svt_av1_enc_init succeeded
    int eos_sent;          // the end-of-stream marker went to the library
    int64_t pictures_sent; // pictures handed to the library
    int64_t packets_out;   // packets taken back from it
};
// Generic option code finds the class through the start of the private data, so that field has to
// stay first.
NX_ASSERT_CLASS_FIRST(KRSvtAv1Context, class_record);

namespace {

// One row of the error table: the library's code as an unsigned number, the error returned to
// callers, and the text for the log.
struct SvtError {
    uint32_t eb_err;
    int nx_err;
    const char *desc;
};

const SvtError svt_errors[] = {
    {0x00000000u, 0, "success"},
    {0x80001000u, NXERROR(ENOMEM), "insufficient resources"},
    {0x80001001u, NXERROR(EINVAL), "undefined error"},
    {0x80001004u, NXERROR(EINVAL), "invalid component"},
    {0x80001005u, NXERROR(EINVAL), "bad parameter"},
    {0x80002012u, NXERROR_EXTERNAL, "failed to destroy thread"},
    {0x80002021u, NXERROR_EXTERNAL, "semaphore unresponsive"},
    {0x80002022u, NXERROR_EXTERNAL, "failed to destroy semaphore"},
    {0x80002030u, NXERROR_EXTERNAL, "failed to create mutex"},
    {0x80002031u, NXERROR_EXTERNAL, "mutex unresponsive"},
    {0x80002032u, NXERROR_EXTERNAL, "failed to destroy mutex"},
    {0x80002033u, NXERROR(EAGAIN), "empty queue"},
};

// Kept unsigned like the table, so library results are cast to uint32_t before they are compared
// with it.
constexpr uint32_t kEmptyQueue = 0x80002033u;
// End-of-stream state once the library flagged its last data packet: the
// next call ends the stream.
constexpr int kEosAfterLastPacket = 3;
// Once every picture has its packet, the library owes at most an empty end
// marker; it is waited for this long (in slices of kTailPollUs) and not
// for ever, since the library may never send it.
constexpr int64_t kTailWaitUs = 500000;
// At 2000 us a slice, the wait makes about 250 attempts at most.
constexpr unsigned kTailPollUs = 2000;

KRSvtAv1Context *priv(NXCodecContext *avctx)
{
    return static_cast<KRSvtAv1Context *>(avctx->priv_data);
}

// Adds a general line after the specific message and passes the error through, so callers can log
// and return in one statement.
int config_fail(NXCodecContext *avctx, int ret = NXERROR(EINVAL))
{
    nx_log(avctx, NX_LOG_ERROR, "Error configuring encoder parameters\n");
    return ret;
}

// Converts rationals to fixed point and stores them big-endian. Primaries and white point count
// 1/65536 units, so 17/50 becomes about 22282. Each group is written only if its flag says it is
// present; otherwise the fields keep their values.
void handle_mdcv(EbSvtAv1MasteringDisplayInfo *dst, const NXMasteringDisplayMetadata *mdcv)
{
    if (mdcv->has_primaries) {
        EbSvtAv1ChromaPoints *const points[] = {&dst->r, &dst->g, &dst->b};
        for (int i = 0; i < 3; i++) {
            const NXRational *src = mdcv->display_primaries[i];
            NX_WB16(&points[i]->x, nx_rescale_q(1, src[0], NXRational{1, 1 << 16}));
            NX_WB16(&points[i]->y, nx_rescale_q(1, src[1], NXRational{1, 1 << 16}));
        }
        NX_WB16(&dst->white_point.x,
                nx_rescale_q(1, mdcv->white_point[0], NXRational{1, 1 << 16}));
        NX_WB16(&dst->white_point.y,
                nx_rescale_q(1, mdcv->white_point[1], NXRational{1, 1 << 16}));
    }
    if (mdcv->has_luminance) {
        // The two luminances have different scales: a maximum of 1000 in 1/256 units is 256000, a
        // minimum of 0.005 in 1/16384 units is about 82.
        NX_WB32(&dst->max_luma, nx_rescale_q(1, mdcv->max_luminance, NXRational{1, 1 << 8}));
        NX_WB32(&dst->min_luma, nx_rescale_q(1, mdcv->min_luminance, NXRational{1, 1 << 14}));
    }
}

// Takes HDR metadata from the stream-level side data. The size is tested before the cast, so a
// record that is absent or too short leaves the configuration as it was.
void handle_side_data(NXCodecContext *avctx, EbSvtAv1EncConfiguration *param)
{
    const NXFrameSideData *cll_sd =
        nx_frame_side_data_get(avctx->decoded_side_data, avctx->nb_decoded_side_data,
                               NX_FRAME_DATA_CONTENT_LIGHT_LEVEL);
    const NXFrameSideData *mdcv_sd =
        nx_frame_side_data_get(avctx->decoded_side_data, avctx->nb_decoded_side_data,
                               NX_FRAME_DATA_MASTERING_DISPLAY_METADATA);
    if (cll_sd && cll_sd->size >= sizeof(NXContentLightMetadata)) {
        const auto *cll = reinterpret_cast<const NXContentLightMetadata *>(cll_sd->data);
        NX_WB16(&param->content_light_level.max_cll, cll->MaxCLL);
        NX_WB16(&param->content_light_level.max_fall, cll->MaxFALL);
    }
    if (mdcv_sd && mdcv_sd->size >= sizeof(NXMasteringDisplayMetadata))
        handle_mdcv(&param->mastering_display,
                    reinterpret_cast<const NXMasteringDisplayMetadata *>(mdcv_sd->data));
}

// Overlays the codec settings on the defaults that svt_av1_enc_init_handle put into param. The
// order matters: crf and qp override the bit rate mode, the user's key=value options override the
// mapped settings, and pass, size, depth and colour format are set last. The effective rates are
// written back to avctx at the end.
int config_enc_params(EbSvtAv1EncConfiguration *param, NXCodecContext *avctx)
{
    KRSvtAv1Context *svt = priv(avctx);
    const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(avctx->pix_fmt);
    if (!desc) {
        nx_log(avctx, NX_LOG_ERROR, "Unsupported pixel format\n");
        return config_fail(avctx);
    }

    // The option's default of -2 fails this test and keeps the library's own preset.
    if (svt->enc_mode >= -1)
        param->enc_mode = static_cast<int8_t>(svt->enc_mode);

    if (avctx->bit_rate) {
        param->target_bit_rate = static_cast<uint32_t>(avctx->bit_rate);
        // Equal target and maximum rates select constant bit rate (2), otherwise variable bit rate
        // (1).
        param->rate_control_mode = avctx->bit_rate == avctx->maxrate ? 2 : 1;
        param->max_qp_allowed = avctx->qmax;
        param->min_qp_allowed = avctx->qmin;
    }
    param->max_bit_rate = static_cast<uint32_t>(avctx->maxrate);
    // Converts bits to milliseconds at the higher of the two rates: 4000000 bits at 2000000 bit/s
    // are 2000 ms. The condition also keeps the divisor above zero.
    if ((avctx->bit_rate > 0 || avctx->maxrate > 0) && avctx->bufsize)
        param->maximum_buffer_size_ms =
            static_cast<int64_t>(avctx->bufsize) * 1000 /
            (avctx->bit_rate > avctx->maxrate ? avctx->bit_rate : avctx->maxrate);

    // A quality setting replaces the bit rate mode chosen above. crf wins over qp, and qp also
    // turns adaptive quantization off so that the level stays fixed. Zero means not set for both.
    if (svt->crf > 0) {
        param->qp = svt->crf;
        param->rate_control_mode = 0;
    } else if (svt->qp > 0) {
        param->qp = svt->qp;
        param->rate_control_mode = 0;
        param->enable_adaptive_quantization = 0;
    }

    const bool rgb = desc->flags & NX_PIX_FMT_FLAG_RGB;
    param->color_primaries = static_cast<EbColorPrimaries>(avctx->color_primaries);
    // RGB planes need the identity matrix, which is code 0, whatever colour space is set.
    param->matrix_coefficients =
        static_cast<EbMatrixCoefficients>(rgb ? 0 : avctx->colorspace);
    param->transfer_characteristics =
        static_cast<EbTransferCharacteristics>(avctx->color_trc);
    // The library's flag is 1 for full range. With no range given, RGB counts as full and YUV as
    // limited.
    if (avctx->color_range != NXCOL_RANGE_UNSPECIFIED)
        param->color_range = static_cast<EbColorRange>(avctx->color_range == NXCOL_RANGE_JPEG);
    else
        param->color_range = static_cast<EbColorRange>(rgb);

    // The sequence header can express just the left and top-left positions; any other one gives a
    // warning and leaves the field unchanged.
    if (avctx->chroma_sample_location != NXCHROMA_LOC_UNSPECIFIED) {
        const char *name = nx_chroma_location_name(avctx->chroma_sample_location);
        switch (avctx->chroma_sample_location) {
        case NXCHROMA_LOC_LEFT:
            param->chroma_sample_position = EB_CSP_VERTICAL;
            break;
        case NXCHROMA_LOC_TOPLEFT:
            param->chroma_sample_position = EB_CSP_COLOCATED;
            break;
        default:
            if (name)
                nx_log(avctx, NX_LOG_WARNING,
                       "Specified chroma sample location %s is unsupported on the AV1 bit "
                       "stream level. Usage of a container that allows passing this "
                       "information - such as Matroska - is recommended.\n",
                       name);
            break;
        }
    }

    if (avctx->profile != NX_PROFILE_UNKNOWN)
        param->profile = static_cast<EbAv1SeqProfile>(avctx->profile);
    if (avctx->level != NX_LEVEL_UNKNOWN)
        param->level = avctx->level;
    // The library counts the pictures between key pictures: a GOP of 250 gives 249. A GOP of 1 is
    // handled apart, by forcing key pictures, and zero or a negative value keeps the library's
    // default.
    if (avctx->gop_size > 1)
        param->intra_period_length = avctx->gop_size - 1;
    if (avctx->gop_size == 1)
        param->force_key_frames = 1;

    // Without a frame rate, the inverse of the time base serves: 1/25 gives 25/1.
    if (avctx->framerate.num > 0 && avctx->framerate.den > 0) {
        param->frame_rate_numerator = avctx->framerate.num;
        param->frame_rate_denominator = avctx->framerate.den;
    } else {
        param->frame_rate_numerator = avctx->time_base.den;
        param->frame_rate_denominator = avctx->time_base.num;
    }
    // With closed GOPs each refresh is a real key frame; otherwise the library may use forward key
    // frames, which pictures shown earlier can refer across.
    param->intra_refresh_type = (avctx->flags & NX_CODEC_FLAG_CLOSED_GOP)
                                    ? SVT_AV1_KF_REFRESH
                                    : SVT_AV1_FWDKF_REFRESH;

    handle_side_data(avctx, param);

    // Applied after the settings above, so an explicit key=value pair wins over them. A rejected
    // pair is a warning and encoding goes on, unless the caller asked for strict error handling.
    for (const NXDictionaryEntry *en = nullptr;
         (en = nx_dict_iterate(svt->svtav1_opts, en));) {
        if (svt_av1_enc_parse_parameter(param, en->key, en->value) != EB_ErrorNone) {
            const bool explode = avctx->err_detect & NX_EF_EXPLODE;
            nx_log(avctx, explode ? NX_LOG_ERROR : NX_LOG_WARNING,
                   "Error parsing option %s: %s.\n", en->key, en->value);
            if (explode)
                return config_fail(avctx);
        }
    }

    // Tested before the first-pass flag, so the second pass wins if both are set.
    if (avctx->flags & NX_CODEC_FLAG_PASS2) {
        if (!avctx->stats_in) {
            nx_log(avctx, NX_LOG_ERROR, "No stats file for second pass\n");
            return config_fail(avctx);
        }
        const size_t len = strlen(avctx->stats_in);
        // Four base64 characters hold three bytes, so 400 characters need 300. The product is
        // taken in 64 bits, and the limit is there because the decoder takes an int.
        const int64_t stats_sz = static_cast<int64_t>(len) * 3 / 4;
        if (stats_sz <= 0 || stats_sz > INT_MAX) {
            nx_log(avctx, NX_LOG_ERROR, "Invalid stats file size\n");
            return config_fail(avctx);
        }
        nx_freep(&svt->stats_buf);
        svt->stats_buf = static_cast<uint8_t *>(nx_malloc(stats_sz));
        if (!svt->stats_buf) {
            nx_log(avctx, NX_LOG_ERROR, "Failed to allocate stats buffer\n");
            return config_fail(avctx, NXERROR(ENOMEM));
        }
        const int got = nx_base64_decode(svt->stats_buf, avctx->stats_in,
                                         static_cast<int>(stats_sz));
        if (got < 0) {
            nx_log(avctx, NX_LOG_ERROR, "Failed to decode stats file\n");
            nx_freep(&svt->stats_buf);
            return config_fail(avctx);
        }
        // The library gets a pointer and no ownership, so stats_buf has to outlive the encoder.
        // The size is what was really decoded, which padding can make smaller than the estimate.
        param->pass = 2;
        param->rc_stats_buffer.buf = svt->stats_buf;
        param->rc_stats_buffer.sz = static_cast<uint64_t>(got);
        nx_log(avctx, NX_LOG_VERBOSE, "Using %d bytes of 2-pass stats\n", got);
    } else if (avctx->flags & NX_CODEC_FLAG_PASS1) {
        param->pass = 1;
        nx_log(avctx, NX_LOG_VERBOSE, "Starting first pass\n");
    }

    param->source_width = avctx->width;
    param->source_height = avctx->height;
    param->encoder_bit_depth = desc->comp[0].depth;
    // The format follows from the chroma shifts: both halved is 4:2:0, only the width halved is
    // 4:2:2, none is 4:4:4. Other shapes are refused.
    if (desc->log2_chroma_w == 1 && desc->log2_chroma_h == 1) {
        param->encoder_color_format = EB_YUV420;
    } else if (desc->log2_chroma_w == 1 && desc->log2_chroma_h == 0) {
        param->encoder_color_format = EB_YUV422;
    } else if (!desc->log2_chroma_w && !desc->log2_chroma_h) {
        param->encoder_color_format = EB_YUV444;
    } else {
        nx_log(avctx, NX_LOG_ERROR, "Unsupported pixel format\n");
        return config_fail(avctx);
    }

    // AV1 ties formats to profiles: 4:2:2 or more than 10 bits needs Professional, 4:4:4 up to 10
    // bits needs High. A profile that does not fit is replaced with a warning instead of failing
    // the open.
    if ((param->encoder_color_format == EB_YUV422 || param->encoder_bit_depth > 10) &&
        param->profile != PROFESSIONAL_PROFILE) {
        nx_log(avctx, NX_LOG_WARNING, "Forcing Professional profile\n");
        param->profile = PROFESSIONAL_PROFILE;
    } else if (param->encoder_color_format == EB_YUV444 && param->profile != HIGH_PROFILE) {
        nx_log(avctx, NX_LOG_WARNING, "Forcing High profile\n");
        param->profile = HIGH_PROFILE;
    }

    // Reports what the encoder will really use: in mode 0 the bit rate becomes 0 even if one was
    // requested along with crf.
    avctx->bit_rate = param->rate_control_mode ? param->target_bit_rate : 0;
    avctx->maxrate = param->max_bit_rate;
    const int64_t rate = avctx->bit_rate > avctx->maxrate ? avctx->bit_rate : avctx->maxrate;
    // The inverse of the millisecond conversion above, in 64 bits and clamped to int: 2000 ms at
    // 2000000 bit/s is 4000000 bits again.
    const int64_t bufsize = rate * param->maximum_buffer_size_ms / 1000;
    avctx->bufsize = bufsize > INT_MAX ? INT_MAX : static_cast<int>(bufsize);
    // Buffer side data is attached only if at least one of its values is known.
    if (avctx->bit_rate || avctx->maxrate || avctx->bufsize) {
        NXCPBProperties *cpb = kr_encode_add_cpb_side_data(avctx);
        if (!cpb)
            return config_fail(avctx, NXERROR(ENOMEM));
        cpb->max_bitrate = avctx->maxrate;
        cpb->average_bitrate = avctx->bit_rate;
        cpb->buffer_size = avctx->bufsize;
    }
    return 0;
}

// Creates the reusable input header and its plane descriptor, both zeroed. On failure the part
// already allocated stays in the context for kr_svtav1_close to free.
int alloc_buffer(KRSvtAv1Context *svt)
{
    svt->in_buf = static_cast<EbBufferHeaderType *>(nx_mallocz(sizeof(*svt->in_buf)));
    if (!svt->in_buf)
        return NXERROR(ENOMEM);
    svt->in_buf->p_buffer = static_cast<uint8_t *>(nx_mallocz(sizeof(EbSvtIOFormat)));
    if (!svt->in_buf->p_buffer)
        return NXERROR(ENOMEM);
    svt->in_buf->size = sizeof(*svt->in_buf);
    return 0;
}

// A picture stored bottom-up (negative line sizes, as a vertical flip
// leaves it) is copied into a top-down frame: the library only takes
// positive strides.
int upright_picture(KRSvtAv1Context *svt, const NXFrame **frame)
{
    const NXFrame *src = *frame;
    if (src->linesize[0] >= 0 && src->linesize[1] >= 0 && src->linesize[2] >= 0)
        return 0;
    if (!svt->upright && !(svt->upright = nx_frame_alloc()))
        return NXERROR(ENOMEM);
    // The frame object is kept from picture to picture; the unref drops the previous picture
    // before new buffers are requested.
    NXFrame *dst = svt->upright;
    nx_frame_unref(dst);
    dst->format = src->format;
    dst->width = src->width;
    dst->height = src->height;
    int ret = nx_frame_get_buffer(dst, 0);
    if (ret >= 0)
        ret = nx_frame_copy(dst, src);
    if (ret < 0)
        return ret;
    *frame = dst;
    return 0;
}

// Points the library's plane descriptor at the frame's planes without copying samples, so the
// frame, or its upright copy, must stay referenced until the picture has been sent. The swap to
// the upright copy is local: the caller still reads timestamps and picture type from the original
// frame.
int read_in_data(NXCodecContext *avctx, const NXFrame *frame, EbBufferHeaderType *header)
{
    KRSvtAv1Context *svt = priv(avctx);
    int ret = upright_picture(svt, &frame);
    if (ret < 0)
        return ret;
    size_t sizes[4];
    ptrdiff_t linesizes[4];
    for (int i = 0; i < 4; i++)
        linesizes[i] = frame->linesize[i];
    ret = nx_image_fill_plane_sizes(sizes, frame->format, frame->height, linesizes);
    if (ret < 0)
        return ret;
    // Plane sizes and their running sums must fit the library's 32-bit
    // length; they are summed in 64 bits so an overflow cannot wrap.
    uint64_t frame_size = 0;
    for (int i = 0; i < 4; i++) {
        frame_size += sizes[i];
        if (sizes[i] > INT_MAX || frame_size > INT_MAX)
            return NXERROR(EINVAL);
    }

    auto *in_data = reinterpret_cast<EbSvtIOFormat *>(header->p_buffer);
    // Line sizes are in bytes but the library counts samples, so they are halved above 8 bits:
    // 3840 bytes are 1920 samples.
    const bool hbd = svt->enc_params.encoder_bit_depth > 8;
    in_data->luma = frame->data[0];
    in_data->cb = frame->data[1];
    in_data->cr = frame->data[2];
    in_data->y_stride = static_cast<uint32_t>(hbd ? (frame->linesize[0] + 1) / 2
                                                  : frame->linesize[0]);
    in_data->cb_stride = static_cast<uint32_t>(hbd ? (frame->linesize[1] + 1) / 2
                                                   : frame->linesize[1]);
    in_data->cr_stride = static_cast<uint32_t>(hbd ? (frame->linesize[2] + 1) / 2
                                                   : frame->linesize[2]);
    header->n_filled_len = static_cast<uint32_t>(frame_size);
    // The header is reused, so metadata attached for the previous picture must go before new
    // metadata is added; otherwise it would pile up.
    svt_metadata_array_free(&header->metadata);
    return 0;
}

// The pool buffer size for a packet of n bytes: the smallest power of two
// that holds it.
int pow2_at_least(int n)
{
    int s = 1;
    while (s < n)
        s <<= 1;
    return s;
}

// End of stream from the library: after a first pass, hands the whole
// statistics to the codec context as base64 text.
int finish_stream(NXCodecContext *avctx)
{
    KRSvtAv1Context *svt = priv(avctx);
    if (!(avctx->flags & NX_CODEC_FLAG_PASS1)) {
        svt->eos_flag = 2;
        return 0;
    }
    SvtAv1FixedBuf first_pass_stats{};
    if (svt_av1_enc_get_stream_info(svt->svt_handle, SVT_AV1_STREAM_INFO_FIRST_PASS_STATS_OUT,
                                    &first_pass_stats) != EB_ErrorNone) {
        nx_log(avctx, NX_LOG_ERROR, "Failed to get first pass stats\n");
        return NXERROR_EXTERNAL;
    }
    // Missing statistics end the stream normally, without text. The upper bound keeps the base64
    // length, four characters for three bytes, within an int.
    if (!first_pass_stats.sz || !first_pass_stats.buf ||
        first_pass_stats.sz > static_cast<uint64_t>(INT_MAX / 4 * 3 - 3)) {
        svt->eos_flag = 2;
        return 0;
    }
    const int b64_size = static_cast<int>(NX_BASE64_SIZE(first_pass_stats.sz));
    nx_freep(&avctx->stats_out);
    avctx->stats_out = static_cast<char *>(nx_malloc(b64_size));
    if (!avctx->stats_out) {
        nx_log(avctx, NX_LOG_ERROR, "Failed to allocate stats output buffer\n");
        return NXERROR(ENOMEM);
    }
    nx_base64_encode(avctx->stats_out, b64_size,
                     static_cast<const uint8_t *>(first_pass_stats.buf),
                     static_cast<int>(first_pass_stats.sz));
    nx_log(avctx, NX_LOG_VERBOSE, "First pass stats: %lu bytes, encoded to %d bytes\n",
           static_cast<unsigned long>(first_pass_stats.sz), b64_size);
    svt->eos_flag = 2;
    return 0;
}

// Sends one zeroed picture of the configured size. Three planes of full luma size are allocated,
// enough for any chroma layout, while the filled length is that of 4:2:0. If the allocation fails,
// nothing is sent.
void send_blank_picture(KRSvtAv1Context *svt)
{
    const EbSvtAv1EncConfiguration &p = svt->enc_params;
    const size_t bps = p.encoder_bit_depth > 8 ? 2 : 1;
    const size_t luma = static_cast<size_t>(p.source_width) * p.source_height * bps;
    uint8_t *planes = static_cast<uint8_t *>(nx_mallocz(luma * 3));
    if (!planes)
        return;
    EbSvtIOFormat pic{};
    pic.luma = planes;
    pic.cb = planes + luma;
    pic.cr = planes + 2 * luma;
    pic.y_stride = pic.cb_stride = pic.cr_stride = p.source_width;
    EbBufferHeaderType header{};
    header.size = sizeof(header);
    header.p_buffer = reinterpret_cast<uint8_t *>(&pic);
    header.n_filled_len = static_cast<uint32_t>(luma * 3 / 2);
    header.pic_type = EB_AV1_INVALID_PICTURE;
    svt_av1_enc_send_picture(svt->svt_handle, &header);
    nx_free(planes);
}

// The marker is a header without picture data. eos_sent records it so that kr_svtav1_close does
// not send a second one.
void send_eos(KRSvtAv1Context *svt)
{
    EbBufferHeaderType eos{};
    eos.pic_type = EB_AV1_INVALID_PICTURE;
    eos.flags = EB_BUFFERFLAG_EOS;
    svt_av1_enc_send_picture(svt->svt_handle, &eos);
    svt->eos_sent = 1;
}

// Asks without blocking, for at most kTailWaitUs: the empty queue code when
// nothing came.
EbErrorType get_tail_packet(KRSvtAv1Context *svt, EbBufferHeaderType **out)
{
    const int64_t deadline = nx_gettime_relative() + kTailWaitUs;
    // The clock is looked at after an attempt, so the library is asked at least once. A packet or
    // an error other than the empty queue is returned at once.
    for (;;) {
        const EbErrorType ret = svt_av1_enc_get_packet(svt->svt_handle, out, 0);
        if (static_cast<uint32_t>(ret) != kEmptyQueue || nx_gettime_relative() >= deadline)
            return ret;
        nx_usleep(kTailPollUs);
    }
}

} // namespace

// Logs a library error and returns the matching error code, so callers can report and return
// together. A code outside the table is logged as unknown and gives NXERROR_UNKNOWN.
int kr_svtav1_print_error(void *log_ctx, uint32_t err, const char *error_string)
{
    const SvtError *row = nullptr;
    for (const SvtError &e : svt_errors)
        if (e.eb_err == err) {
            row = &e;
            break;
        }
    nx_log(log_ctx, NX_LOG_ERROR, "%s: %s (0x%x)\n", error_string,
           row ? row->desc : "unknown error", err);
    return row ? row->nx_err : NXERROR_UNKNOWN;
}

// Sets up in the order the library requires: handle with defaults, configuration, parameters,
// start. Early returns free nothing themselves; the handle and buffers made so far stay in the
// context, and kr_svtav1_close releases them.
int kr_svtav1_init(NXCodecContext *avctx)
{
    KRSvtAv1Context *svt = priv(avctx);
    svt->eos_flag = 0;

    // The lock is held just while the handle is created and is released before the result is
    // examined, so the error path does not keep it.
    std::unique_lock<std::mutex> log_level = kr_svtav1_log_level_follow();
#if SVT_AV1_CHECK_VERSION(3, 0, 0)
    // This call also fills enc_params with defaults, so the settings can be mapped only after it.
    // From 3.0 on it takes no application pointer.
    EbErrorType svt_ret = svt_av1_enc_init_handle(&svt->svt_handle, &svt->enc_params);
#else
    EbErrorType svt_ret = svt_av1_enc_init_handle(&svt->svt_handle, nullptr, &svt->enc_params);
#endif
    log_level.unlock();
    if (svt_ret != EB_ErrorNone)
        return kr_svtav1_print_error(avctx, static_cast<uint32_t>(svt_ret),
                                     "Error initializing encoder handle");

    int ret = config_enc_params(&svt->enc_params, avctx);
    if (ret < 0)
        return ret;

    svt_ret = svt_av1_enc_set_parameter(svt->svt_handle, &svt->enc_params);
    if (svt_ret != EB_ErrorNone)
        return kr_svtav1_print_error(avctx, static_cast<uint32_t>(svt_ret),
                                     "Error setting encoder parameters");
    svt_ret = svt_av1_enc_init(svt->svt_handle);
    if (svt_ret != EB_ErrorNone)
        return kr_svtav1_print_error(avctx, static_cast<uint32_t>(svt_ret),
                                     "Error initializing encoder");
    // Set only after a successful start, because close sends pictures and markers just to a
    // started encoder.
    svt->started = 1;

    svt->dovi.logctx = avctx;
    ret = kr_dovi_configure(&svt->dovi, avctx);
    if (ret < 0)
        return ret;

    // The stream header is copied into extradata with zeroed padding behind it. The library owns
    // headerPtr, so it is released on the failed allocation path as well.
    if (avctx->flags & NX_CODEC_FLAG_GLOBAL_HEADER) {
        EbBufferHeaderType *headerPtr = nullptr;
        svt_ret = svt_av1_enc_stream_header(svt->svt_handle, &headerPtr);
        if (svt_ret != EB_ErrorNone)
            return kr_svtav1_print_error(avctx, static_cast<uint32_t>(svt_ret),
                                         "Error building stream header");
        nx_freep(&avctx->extradata);
        avctx->extradata_size = static_cast<int>(headerPtr->n_filled_len);
        avctx->extradata = static_cast<uint8_t *>(
            nx_mallocz(static_cast<size_t>(avctx->extradata_size) + NX_INPUT_BUFFER_PADDING_SIZE));
        if (!avctx->extradata) {
            nx_log(avctx, NX_LOG_ERROR, "Cannot allocate AV1 header of size %d.\n",
                   avctx->extradata_size);
            // Keeps the size consistent with the missing buffer.
            avctx->extradata_size = 0;
            svt_av1_enc_stream_header_release(headerPtr);
            return NXERROR(ENOMEM);
        }
        memcpy(avctx->extradata, headerPtr->p_buffer, avctx->extradata_size);
        svt_ret = svt_av1_enc_stream_header_release(headerPtr);
        if (svt_ret != EB_ErrorNone)
            return kr_svtav1_print_error(avctx, static_cast<uint32_t>(svt_ret),
                                         "Error freeing stream header");
    }

    svt->frame = nx_frame_alloc();
    if (!svt->frame)
        return NXERROR(ENOMEM);
    // Computed in 64 bits and clamped: 1920x1080 gives 3110400 bytes at 8 bits and 6220800 at 10.
    const int64_t raw = static_cast<int64_t>(avctx->width) * avctx->height *
                        (svt->enc_params.encoder_bit_depth > 8 ? 2 : 1) * 3 / 2;
    svt->raw_size = raw > INT_MAX ? INT_MAX : static_cast<int>(raw);
    return alloc_buffer(svt);
}

// One step of the encode loop: at most one frame in, at most one packet out. NXERROR(EAGAIN) means
// that no packet is ready and more input is needed. eos_flag carries the end of the stream over
// several calls, so once the input has ended, each further call drains one packet.
int kr_svtav1_receive_packet(NXCodecContext *avctx, NXPacket *pkt)
{
    KRSvtAv1Context *svt = priv(avctx);
    if (svt->eos_flag == 2)
        return NXERROR_EOF;
    if (svt->eos_flag == kEosAfterLastPacket) {
        // The framework clears the statistics text on every call, so they
        // are handed over with the end of file, not with the last packet.
        const int ret = finish_stream(avctx);
        return ret < 0 ? ret : NXERROR_EOF;
    }

    // An error here, such as no frame being available yet, goes straight back to the caller; the
    // end of input is handled below instead.
    int ret = kr_encode_get_frame(avctx, svt->frame);
    if (ret < 0 && ret != NXERROR_EOF)
        return ret;

    if (ret == NXERROR_EOF) {
        // The marker is sent once; later calls find eos_flag at 1 and go straight to draining.
        if (svt->eos_flag == 0) {
            // The library never answers an end marker that follows no
            // picture: a stream that got none ends here.
            if (!svt->pictures_sent) {
                ret = finish_stream(avctx);
                return ret < 0 ? ret : NXERROR_EOF;
            }
            send_eos(svt);
            svt->eos_flag = 1;
        }
    } else {
        const NXFrame *frame = svt->frame;
        EbBufferHeaderType *header = svt->in_buf;
        ret = read_in_data(avctx, frame, header);
        if (ret < 0) {
            nx_frame_unref(svt->frame);
            return ret;
        }
        // The header still carries the previous picture's values, so each field the library reads
        // is set again.
        header->flags = 0;
        header->p_app_private = nullptr;
        header->pts = frame->pts;
        header->pic_type = frame->pict_type == NX_PICTURE_TYPE_I ? EB_AV1_KEY_PICTURE
                                                                 : EB_AV1_INVALID_PICTURE;
        if (avctx->gop_size == 1)
            header->pic_type = EB_AV1_KEY_PICTURE;

        // With a Dolby Vision profile active each frame must bring its metadata; a gap would break
        // the stream's signalling, so the frame is refused. The RPU is wrapped as a T.35 message
        // and attached to this picture's header.
        if (svt->dovi.cfg.dv_profile) {
            const NXFrameSideData *sd = nx_frame_get_side_data(frame, NX_FRAME_DATA_DOVI_METADATA);
            if (!sd) {
                nx_log(avctx, NX_LOG_ERROR,
                       "Dolby Vision enabled, but received frame without "
                       "NX_FRAME_DATA_DOVI_METADATA\n");
                // The error paths release the frame too, since the same frame object receives the
                // next picture.
                nx_frame_unref(svt->frame);
                return NXERROR_INVALIDDATA;
            }
            uint8_t *t35 = nullptr;
            int size = 0;
            ret = kr_dovi_rpu_generate(&svt->dovi,
                                       reinterpret_cast<const NXDOVIMetadata *>(sd->data),
                                       KR_DOVI_WRAP_T35, &t35, &size);
            if (ret < 0) {
                nx_frame_unref(svt->frame);
                return ret;
            }
            ret = svt_add_metadata(header, EB_AV1_METADATA_TYPE_ITUT_T35, t35, size);
            // The message is this function's to free, whether or not attaching it worked.
            nx_free(t35);
            if (ret < 0) {
                nx_frame_unref(svt->frame);
                return NXERROR(ENOMEM);
            }
        }

        // The library copies the picture into its own input buffers before
        // this returns, so the frame may be released right after.
        const EbErrorType svt_ret = svt_av1_enc_send_picture(svt->svt_handle, header);
        // Compared with packets_out while draining, and tested for zero where an end marker alone
        // would get no answer.
        svt->pictures_sent++;
        if (svt_ret != EB_ErrorNone) {
            nx_frame_unref(svt->frame);
            return kr_svtav1_print_error(avctx, static_cast<uint32_t>(svt_ret),
                                         "Error sending a frame to encoder");
        }
    }
    nx_frame_unref(svt->frame);

    EbBufferHeaderType *headerPtr = nullptr;
    EbErrorType svt_ret;
    // With a packet back for every picture, a blocking call could wait for a marker that never
    // comes, so the timed poll is used. If packets are still owed, the other branch blocks after
    // the end marker and otherwise just asks.
    if (svt->eos_flag == 1 && svt->packets_out >= svt->pictures_sent) {
        svt_ret = get_tail_packet(svt, &headerPtr);
        if (static_cast<uint32_t>(svt_ret) == kEmptyQueue) {
            nx_log(avctx, NX_LOG_DEBUG, "No end marker after %" PRId64 " packets\n",
                   svt->packets_out);
            // A missing end marker is no error: the packets are complete, so the stream ends as if
            // it had arrived.
            ret = finish_stream(avctx);
            return ret < 0 ? ret : NXERROR_EOF;
        }
    } else {
        svt_ret = svt_av1_enc_get_packet(svt->svt_handle, &headerPtr, svt->eos_flag == 1);
    }
    // Before the end of input this is the normal case while the encoder fills its look-ahead.
    if (static_cast<uint32_t>(svt_ret) == kEmptyQueue)
        return NXERROR(EAGAIN);
    if (svt_ret != EB_ErrorNone)
        return kr_svtav1_print_error(avctx, static_cast<uint32_t>(svt_ret),
                                     "Error getting an output packet from encoder");

    // This library release puts the end-of-stream flag on the last data
    // packet instead of sending an empty one after it: that packet is
    // still output, and the stream ends on the next call.
    const bool eos = headerPtr->flags & EB_BUFFERFLAG_EOS;
    // An empty end packet has nothing to output, so its buffer is returned before the stream is
    // finished.
    if (eos && !headerPtr->n_filled_len) {
        svt_av1_enc_release_out_buffer(&headerPtr);
        ret = finish_stream(avctx);
        return ret < 0 ? ret : NXERROR_EOF;
    }

    // Counts packets with data to output; the empty end marker has already returned above.
    svt->packets_out++;
    const int n = static_cast<int>(headerPtr->n_filled_len);
    // The pool is replaced only when a packet outgrows it. A first packet of 5000 bytes gives
    // 8192-byte buffers, which then serve packets of up to 8192 bytes.
    if (n > svt->max_tu_size || !svt->pool) {
        // A packet above eight times the raw picture size is refused before memory is requested;
        // the product is formed in 64 bits.
        const int64_t limit = 8 * static_cast<int64_t>(svt->raw_size);
        if (n > limit) {
            nx_log(avctx, NX_LOG_ERROR, "TU size > %d raw frame size.\n", 8);
            nx_log(avctx, NX_LOG_ERROR, "Failed to allocate output packet.\n");
            svt_av1_enc_release_out_buffer(&headerPtr);
            return NXERROR(ENOMEM);
        }
        const int size = pow2_at_least(n > 0 ? n : 1);
        nx_buffer_pool_uninit(&svt->pool);
        svt->pool = nx_buffer_pool_init(static_cast<size_t>(size) + NX_INPUT_BUFFER_PADDING_SIZE,
                                        nullptr);
        if (!svt->pool) {
            // Keeps the recorded size in step with the missing pool, so the next packet tries to
            // create one again.
            svt->max_tu_size = 0;
            nx_log(avctx, NX_LOG_ERROR, "Failed to allocate output packet.\n");
            svt_av1_enc_release_out_buffer(&headerPtr);
            return NXERROR(ENOMEM);
        }
        svt->max_tu_size = size;
    }
    pkt->buf = nx_buffer_pool_get(svt->pool);
    if (!pkt->buf) {
        nx_log(avctx, NX_LOG_ERROR, "Failed to allocate output packet.\n");
        svt_av1_enc_release_out_buffer(&headerPtr);
        return NXERROR(ENOMEM);
    }
    pkt->data = pkt->buf->data;
    memcpy(pkt->data, headerPtr->p_buffer, n);
    // Pool buffers are recycled and may hold bytes of an earlier packet, so the padding is cleared
    // for each one. It fits because the pool adds it on top of the payload size.
    memset(pkt->data + n, 0, NX_INPUT_BUFFER_PADDING_SIZE);
    pkt->size = n;
    pkt->pts = headerPtr->pts;
    pkt->dts = headerPtr->dts;

    int pict_type;
    // Only a key picture gets the key flag: an intra-only picture is coded without references but
    // does not reset the decoder, so it is no general entry point. Pictures that nothing refers to
    // are marked disposable.
    switch (headerPtr->pic_type) {
    case EB_AV1_KEY_PICTURE:
        pkt->flags |= NX_PKT_FLAG_KEY;
        pict_type = NX_PICTURE_TYPE_I;
        break;
    case EB_AV1_INTRA_ONLY_PICTURE:
        pict_type = NX_PICTURE_TYPE_I;
        break;
    case EB_AV1_INVALID_PICTURE:
        pict_type = NX_PICTURE_TYPE_NONE;
        break;
    case EB_AV1_NON_REF_PICTURE:
        pkt->flags |= NX_PKT_FLAG_DISPOSABLE;
        pict_type = NX_PICTURE_TYPE_P;
        break;
    default:
        pict_type = NX_PICTURE_TYPE_P;
        break;
    }
    // Reads qp from the library's header, so it has to come before the buffer is released; a qp of
    // 30 is stored as 3540.
    ret = kr_packet_add_quality_stats(pkt, static_cast<int>(headerPtr->qp) * 118, nullptr, 0,
                                      pict_type);
    svt_av1_enc_release_out_buffer(&headerPtr);
    // Set before the result is returned, so the end is remembered even if adding the statistics
    // failed. eos was read before the release for the same reason the packet was copied: the
    // header is gone now.
    if (eos)
        svt->eos_flag = kEosAfterLastPacket;
    return ret < 0 ? ret : 0;
}

// Shuts the library down first and then frees what it could still refer to, such as the
// second-pass statistics. Each part is tested or freed through its pointer, so a context from a
// failed init can be passed.
int kr_svtav1_close(NXCodecContext *avctx)
{
    KRSvtAv1Context *svt = priv(avctx);
    if (svt->svt_handle) {
        // Deinit drains the library up to its end of stream: a started
        // encoder that never got the end marker (a failed open, an
        // abandoned encode) would wait forever, and one that never got a
        // picture never answers the marker, so it gets a blank one first.
        if (svt->started && !svt->eos_sent) {
            if (!svt->pictures_sent)
                send_blank_picture(svt);
            send_eos(svt);
        }
        // Deinit stops the encoder and the second call destroys the handle, so the order cannot be
        // swapped.
        svt_av1_enc_deinit(svt->svt_handle);
        svt_av1_enc_deinit_handle(svt->svt_handle);
        svt->svt_handle = nullptr;
    }
    if (svt->in_buf) {
        // The descriptor and the metadata hang off the header, so they go before it.
        nx_freep(&svt->in_buf->p_buffer);
        svt_metadata_array_free(&svt->in_buf->metadata);
        nx_freep(&svt->in_buf);
    }
    nx_buffer_pool_uninit(&svt->pool);
    nx_frame_free(&svt->frame);
    nx_frame_free(&svt->upright);
    kr_dovi_ctx_unref(&svt->dovi);
    nx_freep(&svt->stats_buf);
    // The first-pass text is this encoder's; callers read it before close.
    nx_freep(&avctx->stats_out);
    return 0;
}

namespace {

// Gives the byte offset of a field, through which the option code writes values straight into the
// private context.
#define OFFSET(x) static_cast<int>(offsetof(KRSvtAv1Context, x))
#define VE (NX_OPT_FLAG_VIDEO_PARAM | NX_OPT_FLAG_ENCODING_PARAM)

// Names a value for the generic level option through the shared unit name; the number is ten times
// the major level plus the minor one, so 5.1 is 51.
#define LEVEL(name, value)                                                                     \
    {name, nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = value}, 0, 0, VE, "nxctx.level"}

// Defaults double as "not set": -2 for preset, 0 for crf and qp, -1 for automatic Dolby Vision.
// config_enc_params relies on the first three to leave the library's values alone, so a changed
// default needs a changed test there. The all-null row ends the table.
const NXOption options[] = {
    {"preset", "Encoding preset", OFFSET(enc_mode), NX_OPT_TYPE_INT, {.i64 = -2}, -2, 13, VE,
     nullptr},
    {"main", nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = 0}, 0, 0, VE, "nxctx.profile"},
    {"high", nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = 1}, 0, 0, VE, "nxctx.profile"},
    {"professional", nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = 2}, 0, 0, VE, "nxctx.profile"},
    LEVEL("2.0", 20), LEVEL("2.1", 21), LEVEL("2.2", 22), LEVEL("2.3", 23),
    LEVEL("3.0", 30), LEVEL("3.1", 31), LEVEL("3.2", 32), LEVEL("3.3", 33),
    LEVEL("4.0", 40), LEVEL("4.1", 41), LEVEL("4.2", 42), LEVEL("4.3", 43),
    LEVEL("5.0", 50), LEVEL("5.1", 51), LEVEL("5.2", 52), LEVEL("5.3", 53),
    LEVEL("6.0", 60), LEVEL("6.1", 61), LEVEL("6.2", 62), LEVEL("6.3", 63),
    LEVEL("7.0", 70), LEVEL("7.1", 71), LEVEL("7.2", 72), LEVEL("7.3", 73),
    {"crf", "Constant Rate Factor value", OFFSET(crf), NX_OPT_TYPE_INT, {.i64 = 0}, 0, 63, VE,
     nullptr},
    {"qp", "Initial Quantizer level value", OFFSET(qp), NX_OPT_TYPE_INT, {.i64 = 0}, 0, 63, VE,
     nullptr},
    {"svtav1-params",
     "Set the SVT-AV1 configuration using a :-separated list of key=value parameters",
     OFFSET(svtav1_opts), NX_OPT_TYPE_DICT, {.str = nullptr}, 0, 0, VE, nullptr},
    {"dolbyvision", "Enable Dolby Vision RPU coding", OFFSET(dovi.enable), NX_OPT_TYPE_BOOL,
     {.i64 = -1}, -1, 1, VE, "dovi"},
    {"auto", nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = -1}, 0, 0, VE, "dovi"},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};

// Gives logging and option handling the encoder's name and option table; class_record in the
// private context is of this type.
const NXClass svtav1_class = {
    .class_name = "libsvtav1",
    .item_name = nx_default_item_name,
    .option = options,
    .version = LIBNXUTIL_VERSION_INT,
};

// Replace the framework's general defaults. A bit rate of 0 leaves rate control to crf, qp or the
// library, and a GOP of -1 keeps the library's key picture interval. The qmin and qmax range takes
// effect only once a bit rate is set.
const KRCodecDefault svtav1_defaults[] = {
    {"b", "0"},
    {"flags", "+cgop"},
    {"g", "-1"},
    {"qmin", "1"},
    {"qmax", "63"},
    {nullptr, nullptr},
};

// 4:2:0 with 8 bits or 10 bits in little-endian words; the NONE entry ends the list.
const NXPixelFormat svtav1_pix_fmts[] = {NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV420P10LE,
                                         NX_PIX_FMT_NONE};

} // namespace

// Registers the encoder. The delay capability announces that packets can still follow after the
// last frame, which the draining in kr_svtav1_receive_packet delivers. The init cleanup flag has
// close run after a failed init, and the early returns of kr_svtav1_init depend on it. Init is
// also marked as not thread safe.
const KRCodec kr_libsvtav1_encoder = {
    .p =
        {
            .name = "libsvtav1",
            .long_name = "SVT-AV1(Scalable Video Technology for AV1) encoder",
            .type = NXMEDIA_TYPE_VIDEO,
            .id = NX_CODEC_ID_AV1,
            .capabilities = NX_CODEC_CAP_DELAY | NX_CODEC_CAP_OTHER_THREADS,
            .pix_fmts = svtav1_pix_fmts,
            .priv_class = &svtav1_class,
            .wrapper_name = "libsvtav1",
        },
    .caps_internal = KR_CODEC_CAP_INIT_NOT_THREADSAFE | KR_CODEC_CAP_INIT_CLEANUP |
                     KR_CODEC_CAP_AUTO_THREADS,
    .is_decoder = 0,
    .color_ranges = KR_CODEC_COLOR_RANGE_LIMITED | KR_CODEC_COLOR_RANGE_FULL,
    .cb_type = KR_CODEC_CB_TYPE_RECEIVE_PACKET,
    .priv_data_size = sizeof(KRSvtAv1Context),
    .defaults = svtav1_defaults,
    .init = kr_svtav1_init,
    .cb = {.receive_packet = kr_svtav1_receive_packet},
    .close = kr_svtav1_close,
};
