// Opening, closing and flushing codec contexts, and the small context
// services around them: the one-line stream description, the supported
// configuration query, the serial job runners, receive-frame for decoders
// and encoders, and the conversion of side data between packets and frames.
#include <climits>
#include <cstring>
#include <mutex>

#include "libnxcodec/bsf.h"
#include "libnxcodec/decode.h"
#include "libnxcodec/encode.h"
#include "libnxcodec/hwaccel_internal.h"
#include "libnxcodec/internal.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/progressframe.h"
#include "libnxutil/bprint.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/imgutils.h"
#include "libnxutil/log.h"
#include "libnxutil/macros.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"
#include "libnxutil/nxstring.h"
#include "libnxutil/opt.h"
#include "libnxutil/pixdesc.h"
#include "libnxutil/refstruct.h"
#include "libnxutil/samplefmt.h"

// Takes a codec context from closed to open and back, and serves it in between. nxcodec_open2
// settles which codec applies, allocates ctx->internal and leaves the rest to open_with_state; if
// that fails, kr_codec_close undoes the work. A non-null ctx->internal is what marks a context as
// open, and flush and receive-frame test it first. One mutex shared by all contexts keeps apart
// the setup of codecs whose init is not thread-safe. The side data converters walk the table below
// up to its closing NB pair.
const KRSideDataMap kr_sd_global_map[] = {
    {NX_PKT_DATA_REPLAYGAIN, NX_FRAME_DATA_REPLAYGAIN},
    {NX_PKT_DATA_DISPLAYMATRIX, NX_FRAME_DATA_DISPLAYMATRIX},
    {NX_PKT_DATA_SPHERICAL, NX_FRAME_DATA_SPHERICAL},
    {NX_PKT_DATA_STEREO3D, NX_FRAME_DATA_STEREO3D},
    {NX_PKT_DATA_AUDIO_SERVICE_TYPE, NX_FRAME_DATA_AUDIO_SERVICE_TYPE},
    {NX_PKT_DATA_MASTERING_DISPLAY_METADATA, NX_FRAME_DATA_MASTERING_DISPLAY_METADATA},
    {NX_PKT_DATA_CONTENT_LIGHT_LEVEL, NX_FRAME_DATA_CONTENT_LIGHT_LEVEL},
    {NX_PKT_DATA_ICC_PROFILE, NX_FRAME_DATA_ICC_PROFILE},
    {NX_PKT_DATA_AMBIENT_VIEWING_ENVIRONMENT, NX_FRAME_DATA_AMBIENT_VIEWING_ENVIRONMENT},
    {NX_PKT_DATA_3D_REFERENCE_DISPLAYS, NX_FRAME_DATA_3D_REFERENCE_DISPLAYS},
    {NX_PKT_DATA_EXIF, NX_FRAME_DATA_EXIF},
    {NX_PKT_DATA_NB, NX_FRAME_DATA_NB},
};

// The two converters in this file do not consult this table, so a type listed here, such as
// NX_PKT_DATA_SKIP_SAMPLES, gets EINVAL from them.
const KRSideDataMap kr_sd_packet_map[] = {
    {NX_PKT_DATA_A53_CC, NX_FRAME_DATA_A53_CC},
    {NX_PKT_DATA_AFD, NX_FRAME_DATA_AFD},
    {NX_PKT_DATA_DYNAMIC_HDR10_PLUS, NX_FRAME_DATA_DYNAMIC_HDR_PLUS},
    {NX_PKT_DATA_S12M_TIMECODE, NX_FRAME_DATA_S12M_TIMECODE},
    {NX_PKT_DATA_SKIP_SAMPLES, NX_FRAME_DATA_SKIP_SAMPLES},
    {NX_PKT_DATA_LCEVC, NX_FRAME_DATA_LCEVC},
    {NX_PKT_DATA_NB, NX_FRAME_DATA_NB},
};

namespace {

// Not recursive: an init that runs under this lock must not open another codec that needs it too,
// or the thread would wait for itself.
std::mutex codec_mutex;

// Largest extradata whose padding still fits the allocator's int sizes.
constexpr unsigned kMaxExtradataSize = 0xFFFFFBF;
// Tested before init and, for decoders, once more after it.
constexpr int kMaxChannels = 512;

// Returns -1 when the codec id has no fixed sample size and 0 when the rate is unknown or the
// product would overflow. Stereo at 48000 Hz with 16 bits gives 96000 * 16 = 1536000. The first
// product can't overflow, since two int values multiplied fit in 64 bits.
int64_t bitrate_from_params(const NXCodecContext *ctx)
{
    const int bits = nx_bits_per_sample(ctx->codec_id);
    if (bits <= 0)
        return -1;
    const int64_t rate = static_cast<int64_t>(ctx->sample_rate) * ctx->ch_layout.nb_channels;
    if (rate && rate > INT64_MAX / bits)
        return 0;
    return rate * bits;
}

// For audio with a fixed sample size the computed rate takes precedence over ctx->bit_rate, even
// when it is 0. Everything else reports the stored field.
int64_t describe_bit_rate(const NXCodecContext *ctx)
{
    if (ctx->codec_type == NXMEDIA_TYPE_AUDIO) {
        const int64_t b = bitrate_from_params(ctx);
        if (b >= 0)
            return b;
    }
    return ctx->bit_rate;
}

// Must be paired with unlock_if on the same flag before any return, as the open steps do by
// testing ret after the unlock.
void lock_if(bool locked)
{
    if (locked)
        kr_lock_codec();
}

void unlock_if(bool locked)
{
    if (locked)
        kr_unlock_codec();
}

// Negative values are refused for every media type, while the tests for missing values apply to
// audio alone.
int open_checks_audio(NXCodecContext *ctx, const KRCodec *codec)
{
    if (ctx->sample_rate < 0) {
        nx_log(ctx, NX_LOG_ERROR, "Invalid sample rate: %d\n", ctx->sample_rate);
        return NXERROR(EINVAL);
    }
    if (ctx->block_align < 0) {
        nx_log(ctx, NX_LOG_ERROR, "Invalid block align: %d\n", ctx->block_align);
        return NXERROR(EINVAL);
    }
    // A codec with the CHANNEL_CONF capability may be opened without a rate or layout; any other
    // audio codec needs both up front.
    if (ctx->codec_type == NXMEDIA_TYPE_AUDIO &&
        !(codec->p.capabilities & NX_CODEC_CAP_CHANNEL_CONF)) {
        if (!ctx->sample_rate) {
            nx_log(ctx, NX_LOG_ERROR, "Invalid sample rate: %d\n", ctx->sample_rate);
            return NXERROR(EINVAL);
        }
        if (!ctx->ch_layout.nb_channels) {
            nx_log(ctx, NX_LOG_ERROR, "%s requires channel layout to be set\n",
                   kr_codec_is_decoder(codec) ? "Decoder" : "Encoder");
            return NXERROR(EINVAL);
        }
    }
    // Zero channels means that no layout was set, so there is nothing to validate then.
    if (ctx->ch_layout.nb_channels && !nx_channel_layout_check(&ctx->ch_layout)) {
        nx_log(ctx, NX_LOG_ERROR, "Invalid channel layout\n");
        return NXERROR(EINVAL);
    }
    if (ctx->ch_layout.nb_channels > kMaxChannels) {
        nx_log(ctx, NX_LOG_ERROR, "Too many channels: %d\n", ctx->ch_layout.nb_channels);
        return NXERROR(EINVAL);
    }
    return 0;
}

// The remaining open steps after the internal state exists; any error
// makes the caller close the context again.
int open_with_state(NXCodecContext *ctx, const KRCodec *codec, NXDictionary **options)
{
    int ret;
    // Private data that already exists is kept, along with options set on it before the open.
    // Defaults are filled in just for a fresh allocation.
    if (codec->priv_data_size <= 0) {
        ctx->priv_data = nullptr;
    } else if (!ctx->priv_data) {
        ctx->priv_data = nx_mallocz(codec->priv_data_size);
        if (!ctx->priv_data)
            return NXERROR(ENOMEM);
        // The class pointer has to stand at the very start of the private data before the defaults
        // are set, because the option functions find the option table through it.
        if (codec->p.priv_class) {
            *static_cast<const NXClass **>(ctx->priv_data) = codec->p.priv_class;
            nx_opt_set_defaults(ctx->priv_data);
        }
    }
    // Comes after the defaults, so the caller's options override them, and before the checks
    // below, so these see the final values.
    if (options && (ret = nx_opt_set_dict2(ctx, options, NX_OPT_SEARCH_CHILDREN)) < 0)
        return ret;

    // Dimensions: kr_set_dimensions reports its own failure; an invalid
    // size is dropped below with a warning rather than refused.
    {
        const NXCodecID id = ctx->codec_id;
        // These three codecs keep the sizes as given when all four are set. Otherwise one pair
        // goes through kr_set_dimensions, the coded size being preferred to the display size.
        if (!(ctx->coded_width && ctx->coded_height && ctx->width && ctx->height &&
              (id == NX_CODEC_ID_H264 || id == NX_CODEC_ID_VP6F || id == NX_CODEC_ID_DXV))) {
            if (ctx->coded_width && ctx->coded_height)
                ret = kr_set_dimensions(ctx, ctx->coded_width, ctx->coded_height);
            else if (ctx->width && ctx->height)
                ret = kr_set_dimensions(ctx, ctx->width, ctx->height);
            else
                ret = 0;
            if (ret < 0)
                return ret;
        }
    }
    // Coded and display size are checked separately, and one bad pair drops both: the context then
    // opens with no size at all.
    if ((ctx->coded_width || ctx->coded_height || ctx->width || ctx->height) &&
        (nx_image_check_size2(ctx->coded_width, ctx->coded_height, ctx->max_pixels,
                              NX_PIX_FMT_NONE, 0, ctx) < 0 ||
         nx_image_check_size2(ctx->width, ctx->height, ctx->max_pixels, NX_PIX_FMT_NONE, 0,
                              ctx) < 0)) {
        nx_log(ctx, NX_LOG_WARNING, "Ignoring invalid width/height values\n");
        kr_set_dimensions(ctx, 0, 0);
    }
    // The aspect ratio can be judged only against a real size. A bad one becomes 0/1, which stands
    // for unknown and doesn't stop the open.
    if (ctx->width > 0 && ctx->height > 0 &&
        nx_image_check_sar(ctx->width, ctx->height, ctx->sample_aspect_ratio) < 0) {
        nx_log(ctx, NX_LOG_WARNING, "ignoring invalid SAR: %u/%u\n",
               ctx->sample_aspect_ratio.num, ctx->sample_aspect_ratio.den);
        ctx->sample_aspect_ratio = NXRational{0, 1};
    }

    // Has to follow the options, which may have just set the sample rate or the layout.
    if ((ret = open_checks_audio(ctx, codec)) < 0)
        return ret;

    ctx->frame_number = 0;
    ctx->codec_descriptor = nx_codec_descriptor_by_id(ctx->codec_id);

    // Lower strict values are more permissive, so a context must be at NX_COMPLIANCE_EXPERIMENTAL
    // or below to pass.
    if ((codec->p.capabilities & NX_CODEC_CAP_EXPERIMENTAL) &&
        ctx->strict > NX_COMPLIANCE_EXPERIMENTAL) {
        const bool dec = kr_codec_is_decoder(codec);
        nx_log(ctx, NX_LOG_ERROR,
               "The %s '%s' is experimental but experimental codecs are not enabled, "
               "add '-strict %d' if you want to use it.\n",
               dec ? "decoder" : "encoder", codec->p.name, NX_COMPLIANCE_EXPERIMENTAL);
        const NXCodec *alt =
            dec ? nx_codec_find_decoder(codec->p.id) : nx_codec_find_encoder(codec->p.id);
        // The lookup by id may return an experimental codec again, perhaps this very one, so it is
        // suggested only if it lacks that flag.
        if (alt && !(alt->capabilities & NX_CODEC_CAP_EXPERIMENTAL))
            nx_log(ctx, NX_LOG_ERROR, "Alternatively use the non experimental %s '%s'.\n",
                   dec ? "decoder" : "encoder", alt->name);
        return NXERROR_EXPERIMENTAL;
    }

    // Audio without a time base counts in samples: at 48000 Hz one tick is 1/48000 second.
    if (ctx->codec_type == NXMEDIA_TYPE_AUDIO &&
        (!ctx->time_base.num || !ctx->time_base.den)) {
        ctx->time_base.num = 1;
        ctx->time_base.den = ctx->sample_rate;
    }

    ret = kr_codec_is_encoder(codec) ? kr_encode_preinit(ctx) : kr_decode_preinit(ctx);
    if (ret < 0)
        return ret;

    // Without an init function there is nothing to serialise, so the lock is left alone.
    const bool locked = (codec->caps_internal & KR_CODEC_CAP_INIT_NOT_THREADSAFE) && codec->init;
    // The preinit step above may have created a frame thread encoder; in that case the ordinary
    // thread setup is skipped.
    if (!ctx->internal->frame_thread_encoder) {
        lock_if(locked);
        ret = kr_thread_setup(ctx);
        unlock_if(locked);
        if (ret < 0)
            return ret;
    }
    // With frame threading active and no frame thread encoder, init is not called on this context
    // and needs_close is not set here.
    if (!(ctx->active_thread_type & NX_THREAD_FRAME) || ctx->internal->frame_thread_encoder) {
        if (codec->init) {
            lock_if(locked);
            ret = codec->init(ctx);
            unlock_if(locked);
            if (ret < 0) {
                // After a failed init the codec's close runs only if it declares INIT_CLEANUP.
                // Without that flag, init must release what it took before it returns the error.
                ctx->internal->needs_close =
                    !!(codec->caps_internal & KR_CODEC_CAP_INIT_CLEANUP);
                return ret;
            }
        }
        // Set even for a codec without an init function, so its close function is still called.
        ctx->internal->needs_close = 1;
    }

    if (kr_codec_is_decoder(codec)) {
        // Done after init, which may have filled in the rate or layout. Both -1 and 0 from the
        // helper end up as 0, meaning unknown.
        if (!ctx->bit_rate && ctx->codec_type == NXMEDIA_TYPE_AUDIO) {
            const int64_t b = bitrate_from_params(ctx);
            ctx->bit_rate = b > 0 ? b : 0;
        }
        ctx->internal->skip_samples = ctx->delay;
        // The checks are repeated because a decoder's init can replace the values that
        // open_checks_audio accepted.
        if (ctx->ch_layout.nb_channels &&
            (!nx_channel_layout_check(&ctx->ch_layout) ||
             ctx->ch_layout.nb_channels > kMaxChannels))
            return NXERROR(EINVAL);
        if (ctx->bits_per_coded_sample < 0)
            return NXERROR(EINVAL);
    }

    // Catches an init that overwrote the class pointer at the start of its private data; the
    // option cleanup on close depends on it.
    if (codec->p.priv_class)
        nx_assert0(*static_cast<const NXClass **>(ctx->priv_data) == codec->p.priv_class);
    return 0;
}

} // namespace

void kr_lock_codec(void)
{
    codec_mutex.lock();
}

void kr_unlock_codec(void)
{
    codec_mutex.unlock();
}

// Runs the jobs one after another on the calling thread. Here arg is an array of count elements of
// size bytes, and job i gets element i. The return value is 0 even if a job fails, so a caller who
// cares must pass ret and look through it.
int nx_codec_default_execute(NXCodecContext *c, int (*func)(NXCodecContext *c2, void *arg2),
                             void *arg, int *ret, int count, int size)
{
    auto *p = static_cast<uint8_t *>(arg);
    for (int i = 0; i < count; i++) {
        // Widening i before the multiplication keeps a large array offset from overflowing int.
        const int r = func(c, p + static_cast<size_t>(i) * size);
        if (ret)
            ret[i] = r;
    }
    return 0;
}

// Unlike the runner above, every job gets the same arg and tells its share by the job number. The
// thread number is 0 throughout, so per-thread scratch needs just one slot here.
int nx_codec_default_execute2(NXCodecContext *c,
                              int (*func)(NXCodecContext *c2, void *arg2, int jobnr,
                                          int threadnr),
                              void *arg, int *ret, int count)
{
    for (int i = 0; i < count; i++) {
        const int r = func(c, arg, i, 0);
        if (ret)
            ret[i] = r;
    }
    return 0;
}

int nx_codec_is_open(NXCodecContext *ctx)
{
    return !!ctx->internal;
}

// Opening an open context succeeds at once and ignores the codec and options passed. Failures
// before ctx->internal is allocated return directly; later ones go through kr_codec_close. Codec,
// type and id are stored before the extradata and whitelist checks, so they stay set if one of
// those fails.
int nxcodec_open2(NXCodecContext *ctx, const NXCodec *pub, NXDictionary **options)
{
    if (nx_codec_is_open(ctx))
        return 0;

    const KRCodec *codec = pub ? kr_codec(pub) : nullptr;
    if (!codec && !ctx->codec) {
        nx_log(ctx, NX_LOG_ERROR, "No codec provided to nxcodec_open2()\n");
        return NXERROR(EINVAL);
    }
    // A context that already carries a codec is bound to it; passing the same one or none is fine.
    if (codec && ctx->codec && codec != ctx->codec) {
        nx_log(ctx, NX_LOG_ERROR,
               "This NXCodecContext was allocated for %s, but %s passed to nxcodec_open2()\n",
               ctx->codec->p.name, codec->p.name);
        return NXERROR(EINVAL);
    }
    if (!codec)
        codec = ctx->codec;

    // An unknown type and the NONE id match any codec and are filled in just below.
    if ((ctx->codec_type != NXMEDIA_TYPE_UNKNOWN && ctx->codec_type != codec->p.type) ||
        (ctx->codec_id != NX_CODEC_ID_NONE && ctx->codec_id != codec->p.id)) {
        nx_log(ctx, NX_LOG_ERROR, "Codec type or id mismatches\n");
        return NXERROR(EINVAL);
    }
    ctx->codec_type = codec->p.type;
    ctx->codec_id = codec->p.id;
    ctx->codec = codec;

    // The cast turns a negative size into a huge one, so a single comparison refuses both: -1
    // becomes 4294967295.
    if (static_cast<unsigned>(ctx->extradata_size) > kMaxExtradataSize)
        return NXERROR(EINVAL);

    int ret;
    // The whitelist is taken out of the options ahead of the rest, so that a codec it excludes is
    // refused before any state is allocated or its private options are touched.
    if (options && *options) {
        if (const NXDictionaryEntry *e = nx_dict_get(*options, "codec_whitelist", nullptr, 0)) {
            if ((ret = nx_opt_set(ctx, "codec_whitelist", e->value, 0)) < 0)
                return ret;
        }
    }
    if (ctx->codec_whitelist && nx_match_list(codec->p.name, ctx->codec_whitelist, ',') <= 0) {
        nx_log(ctx, NX_LOG_ERROR, "Codec (%s) not on whitelist '%s'\n", codec->p.name,
               ctx->codec_whitelist);
        return NXERROR(EINVAL);
    }

    // ctx->internal points to the start of a larger decoder or encoder context, so the full size
    // must be allocated. kr_decode_ctx later reaches the decoder's part from this same pointer.
    const size_t isize = kr_codec_is_decoder(codec) ? sizeof(KRDecodeContext)
                                                    : sizeof(KREncodeContext);
    ctx->internal = static_cast<KRCodecInternal *>(nx_mallocz(isize));
    if (!ctx->internal)
        return NXERROR(ENOMEM);
    ctx->internal->buffer_frame = nx_frame_alloc();
    ctx->internal->buffer_pkt = nx_packet_create();
    // kr_codec_close copes with a half-built state: needs_close is still 0, so the codec's own
    // close is not called without its init.
    if (!ctx->internal->buffer_frame || !ctx->internal->buffer_pkt) {
        kr_codec_close(ctx);
        return NXERROR(ENOMEM);
    }

    ret = open_with_state(ctx, codec, options);
    if (ret < 0) {
        kr_codec_close(ctx);
        return ret;
    }
    return 0;
}

// Also accepts a context that was never opened, in which case just the fields of the context
// itself are released. The context structure stays with the caller.
void kr_codec_close(NXCodecContext *ctx)
{
    if (nx_codec_is_open(ctx)) {
        KRCodecInternal *in = ctx->internal;
        // Thread state is torn down before codec->close, so that the codec's data is not released
        // while workers could still use it.
        if (in->frame_thread_encoder && ctx->threads > 1)
            kr_frame_thread_encoder_free(ctx);
        if (in->thread_ctx)
            kr_thread_free(ctx);
        if (in->needs_close && ctx->codec->close)
            ctx->codec->close(ctx);
        in->byte_buffer_size = 0;
        nx_freep(&in->byte_buffer);
        nx_frame_free(&in->buffer_frame);
        nx_packet_destroy(&in->buffer_pkt);
        nx_packet_destroy(&in->last_pkt_props);
        nx_packet_destroy(&in->in_pkt);
        nx_frame_free(&in->in_frame);
        nx_frame_free(&in->recon_frame);
        nx_refstruct_unref(&in->frame_pool);
        nx_refstruct_unref(&in->progress_frame_pool);
        kr_hwaccel_uninit(ctx);
        nx_bsf_free(&in->bsf);
        // Clears the pointer as well, so from here on nx_codec_is_open reports the context as
        // closed.
        nx_freep(&ctx->internal);
    }

    nx_side_data_array_free(&ctx->coded_side_data, &ctx->nb_coded_side_data);
    nx_frame_side_data_free(&ctx->decoded_side_data, &ctx->nb_decoded_side_data);
    nx_buffer_unref(&ctx->hw_frames_ctx);
    nx_buffer_unref(&ctx->hw_device_ctx);
    // Options may own memory that is reachable only through the private data, so they are freed
    // before that block is. The test needs ctx->codec, which is why it is cleared near the end.
    if (ctx->priv_data && ctx->codec && ctx->codec->p.priv_class)
        nx_opt_free(ctx->priv_data);
    nx_opt_free(ctx);
    nx_freep(&ctx->priv_data);
    // An encoder's extradata is freed here, whereas a decoder's stays in place for whoever set it.
    // For decoders the subtitle header goes instead.
    if (ctx->codec && kr_codec_is_encoder(ctx->codec)) {
        nx_freep(&ctx->extradata);
        ctx->extradata_size = 0;
    } else if (ctx->codec && kr_codec_is_decoder(ctx->codec)) {
        nx_freep(&ctx->subtitle_header);
    }
    // Type and id survive the close, so a later open must name a codec that matches them.
    ctx->codec = nullptr;
    ctx->active_thread_type = 0;
}

// Makes an open context ready for new input, for instance after a seek or after draining. On a
// closed context it does nothing.
void nx_codec_flush(NXCodecContext *ctx)
{
    KRCodecInternal *in = ctx->internal;
    if (!in)
        return;
    // An encoder without the flush capability returns here with its draining state untouched, so
    // it can't be restarted this way.
    if (kr_codec_is_encoder(ctx->codec)) {
        if (!(ctx->codec->p.capabilities & NX_CODEC_CAP_ENCODER_FLUSH)) {
            nx_log(ctx, NX_LOG_WARNING,
                   "Ignoring attempt to flush encoder that doesn't support it\n");
            return;
        }
        kr_encode_flush(ctx);
    } else {
        kr_decode_flush(ctx);
    }

    // Clearing these flags takes the context out of the end-of-stream state; the buffered frame
    // and packet belong to the old position and are dropped with it.
    in->draining = 0;
    in->draining_done = 0;
    nx_frame_unref(in->buffer_frame);
    nx_packet_clear(in->buffer_pkt);

    // Under frame threading the thread layer handles the flush. A frame worker's own context takes
    // the other branch and calls its codec directly, which keeps it from flushing the threads in
    // turn.
    if ((ctx->active_thread_type & NX_THREAD_FRAME) && !in->is_frame_worker)
        kr_thread_flush(ctx);
    else if (ctx->codec->flush)
        ctx->codec->flush(ctx);
}

// The frame is emptied first, so on an error the caller doesn't keep old content. Decoders return
// decoded pictures or audio; encoders return their reconstructed frame and ignore flags.
int nx_codec_receive_frame_flags(NXCodecContext *ctx, NXFrame *frame, unsigned flags)
{
    nx_frame_unref(frame);
    if (!nx_codec_is_open(ctx) || !ctx->codec)
        return NXERROR(EINVAL);
    if (kr_codec_is_decoder(ctx->codec))
        return kr_decode_receive_frame(ctx, frame, flags);
    return kr_encode_receive_recon_frame(ctx, frame);
}

int nx_codec_receive_frame(NXCodecContext *ctx, NXFrame *frame)
{
    return nx_codec_receive_frame_flags(ctx, frame, 0);
}

// Copies three decoder settings from one context to another. Both must be open as decoders, since
// neither internal pointer is tested.
void kr_decode_internal_sync(NXCodecContext *dst, const NXCodecContext *src)
{
    KRDecodeContext *d = kr_decode_ctx(dst->internal);
    const KRDecodeContext *s = kr_decode_ctx(src->internal);
    d->intra_only_flag = s->intra_only_flag;
    d->initial_pict_type = s->initial_pict_type;
    d->side_data_pref_mask = s->side_data_pref_mask;
}

// Looks up the frame type by packet type and copies the payload, so src remains the caller's. A
// type missing from the global table gives EINVAL, and a failed allocation ENOMEM.
int nx_packet_side_data_to_frame(NXFrameSideData ***sd, int *nb_sd,
                                 const NXPacketSideData *src, unsigned flags)
{
    for (const KRSideDataMap *m = kr_sd_global_map; m->packet != NX_PKT_DATA_NB; m++) {
        if (m->packet != src->type)
            continue;
        NXFrameSideData *e = nx_frame_side_data_new(sd, nb_sd, m->frame, src->size, flags);
        if (!e)
            return NXERROR(ENOMEM);
        // Empty side data may come with a null pointer, which memcpy must not be given even for
        // zero bytes.
        if (src->size)
            memcpy(e->data, src->data, src->size);
        return 0;
    }
    return NXERROR(EINVAL);
}

// The reverse lookup over the same table, matching on the frame type. The loop still ends on the
// packet column's NB entry.
int nx_packet_side_data_from_frame(NXPacketSideData **sd, int *nb_sd,
                                   const NXFrameSideData *src)
{
    for (const KRSideDataMap *m = kr_sd_global_map; m->packet != NX_PKT_DATA_NB; m++) {
        if (m->frame != src->type)
            continue;
        NXPacketSideData *e = nx_side_data_array_new(sd, nb_sd, m->packet, src->size);
        if (!e)
            return NXERROR(ENOMEM);
        if (src->size)
            memcpy(e->data, src->data, src->size);
        return 0;
    }
    return NXERROR(EINVAL);
}

// Supported configurations ------------------------------------------------

namespace {

// Counts entries up to the end marker, which is not included: 44100, 48000, 0 gives 2. The list
// must not be null, which the callers test first.
template <typename T>
int list_count(const T *list, bool (*is_end)(const T &))
{
    int n = 0;
    while (!is_end(list[n]))
        n++;
    return n;
}

// The counts say how many entries there are; an unspecified value after the
// last also ends each list for readers that walk to the end marker, as the
// other lists end at theirs.
constexpr int kRangeLimited[] = {NXCOL_RANGE_MPEG, NXCOL_RANGE_UNSPECIFIED};
constexpr int kRangeFull[] = {NXCOL_RANGE_JPEG, NXCOL_RANGE_UNSPECIFIED};
constexpr int kRangeBoth[] = {NXCOL_RANGE_MPEG, NXCOL_RANGE_JPEG, NXCOL_RANGE_UNSPECIFIED};
constexpr int kAlphaPremul[] = {NX_ALPHA_MODE_PREMULTIPLIED, NX_ALPHA_MODE_UNSPECIFIED};
constexpr int kAlphaStraight[] = {NX_ALPHA_MODE_STRAIGHT, NX_ALPHA_MODE_UNSPECIFIED};
constexpr int kAlphaBoth[] = {NX_ALPHA_MODE_PREMULTIPLIED, NX_ALPHA_MODE_STRAIGHT,
                              NX_ALPHA_MODE_UNSPECIFIED};

// Bit 0 selects the first value and bit 1 the second; higher bits are ignored. For colour ranges,
// 1 yields the limited list with one entry and 3 the combined list with two. With neither bit set
// the list is null.
void two_bit_list(unsigned bits, const int *first, const int *second, const int *both,
                  const void **out, int *num)
{
    switch (bits & 3) {
    case 1: *out = first; *num = 1; break;
    case 2: *out = second; *num = 1; break;
    case 3: *out = both; *num = 2; break;
    default: *out = nullptr; *num = 0; break;
    }
}

} // namespace

// Answers from the codec's static lists. EINVAL means that the question doesn't fit the media
// type, while success with a null list and count 0 means that the codec states no restriction. A
// list holding nothing but its end marker is reported the same way.
int nx_codec_default_supported_config(const NXCodecContext *ctx, const NXCodec *pub,
                                      NXCodecConfig config, unsigned flags,
                                      const void **out_configs, int *out_num_configs)
{
    (void)ctx;
    (void)flags;
    const KRCodec *codec = kr_codec(pub);
    const bool video = pub->type == NXMEDIA_TYPE_VIDEO;
    const bool audio = pub->type == NXMEDIA_TYPE_AUDIO;
    const void *list = nullptr;
    int num = 0;

    switch (config) {
    case NX_CODEC_CONFIG_PIX_FORMAT:
        if (!video)
            return NXERROR(EINVAL);
        list = pub->pix_fmts;
        if (pub->pix_fmts)
            num = list_count<NXPixelFormat>(
                pub->pix_fmts, [](const NXPixelFormat &f) { return f == NX_PIX_FMT_NONE; });
        break;
    case NX_CODEC_CONFIG_FRAME_RATE:
        if (!video)
            return NXERROR(EINVAL);
        list = pub->supported_framerates;
        // This list ends at 0/0, so both parts must be zero to stop the count.
        if (pub->supported_framerates)
            num = list_count<NXRational>(pub->supported_framerates, [](const NXRational &r) {
                return !r.num && !r.den;
            });
        break;
    case NX_CODEC_CONFIG_SAMPLE_RATE:
        if (!audio)
            return NXERROR(EINVAL);
        list = pub->supported_samplerates;
        if (pub->supported_samplerates)
            num = list_count<int>(pub->supported_samplerates, [](const int &r) { return !r; });
        break;
    case NX_CODEC_CONFIG_SAMPLE_FORMAT:
        if (!audio)
            return NXERROR(EINVAL);
        list = pub->sample_fmts;
        if (pub->sample_fmts)
            num = list_count<NXSampleFormat>(pub->sample_fmts, [](const NXSampleFormat &f) {
                return f == NX_SAMPLE_FMT_NONE;
            });
        break;
    case NX_CODEC_CONFIG_CHANNEL_LAYOUT:
        if (!audio)
            return NXERROR(EINVAL);
        list = pub->ch_layouts;
        if (pub->ch_layouts)
            num = list_count<NXChannelLayout>(
                pub->ch_layouts, [](const NXChannelLayout &l) { return !l.nb_channels; });
        break;
    case NX_CODEC_CONFIG_COLOR_RANGE:
        if (!video)
            return NXERROR(EINVAL);
        two_bit_list(codec->color_ranges, kRangeLimited, kRangeFull, kRangeBoth, &list, &num);
        break;
    // No list is kept for colour spaces, so the answer is success with a null list, whatever the
    // media type.
    case NX_CODEC_CONFIG_COLOR_SPACE:
        break;
    case NX_CODEC_CONFIG_ALPHA_MODE:
        if (!video)
            return NXERROR(EINVAL);
        two_bit_list(codec->alpha_modes, kAlphaPremul, kAlphaStraight, kAlphaBoth, &list,
                     &num);
        break;
    default:
        return NXERROR(EINVAL);
    }
    *out_configs = num ? list : nullptr;
    // The count is optional for direct callers.
    if (out_num_configs)
        *out_num_configs = num;
    return 0;
}

// Without an explicit codec the one bound to ctx is used, so at least one of the two must supply
// it. A codec's own hook takes precedence over the static lists.
int nx_codec_get_supported_config(const NXCodecContext *ctx, const NXCodec *pub,
                                  NXCodecConfig config, unsigned flags,
                                  const void **out_configs, int *out_num_configs)
{
    if (!pub)
        pub = ctx && ctx->codec ? &ctx->codec->p : nullptr;
    if (!pub || !out_configs)
        return NXERROR(EINVAL);
    // Stands in for a missing count pointer, so that hooks can write the count without testing it.
    int dummy = 0;
    if (!out_num_configs)
        out_num_configs = &dummy;
    const KRCodec *codec = kr_codec(pub);
    if (codec->get_supported_config)
        return codec->get_supported_config(ctx, pub, config, flags, out_configs,
                                           out_num_configs);
    return nx_codec_default_supported_config(ctx, pub, config, flags, out_configs,
                                             out_num_configs);
}

// Stream description ------------------------------------------------------

namespace {

// Null for any other value, which makes describe_video leave the item out.
const char *field_order_name(int fo)
{
    switch (fo) {
    case 1: return "progressive";
    case 2: return "top first";
    case 3: return "bottom first";
    case 4: return "top coded first (swapped)";
    case 5: return "bottom coded first (swapped)";
    default: return nullptr;
    }
}

const char *or_unknown(const char *s)
{
    return s ? s : "unknown";
}

// Returns whether the three colour names differed (which changes the
// separator before the size).
bool describe_video(NXBPrint *bp, const NXCodecContext *ctx, const char *sep, int level)
{
    nx_bprintf(bp, "%s%s", sep,
               ctx->pix_fmt == NX_PIX_FMT_NONE ? "none"
                                                : or_unknown(nx_get_pix_fmt_name(ctx->pix_fmt)));
    // Remembers where the bracket begins, so it can be taken back if no detail follows.
    const unsigned paren_at = bp->len;
    nx_bprintf(bp, "(");
    const unsigned start = bp->len;
    bool unknown_colors = false;
    const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(ctx->pix_fmt);
    // The raw depth is worth printing only when it is lower than the format's own, as with 8-bit
    // content in a 10-bit format.
    if (ctx->bits_per_raw_sample && desc && ctx->bits_per_raw_sample < desc->comp[0].depth)
        nx_bprintf(bp, "%d bpc, ", ctx->bits_per_raw_sample);
    if (ctx->color_range != NXCOL_RANGE_UNSPECIFIED)
        nx_bprintf(bp, "%s, ", or_unknown(nx_color_range_name(ctx->color_range)));
    if (ctx->colorspace != NXCOL_SPC_UNSPECIFIED ||
        ctx->color_primaries != NXCOL_PRI_UNSPECIFIED ||
        ctx->color_trc != NXCOL_TRC_UNSPECIFIED) {
        const char *spc = or_unknown(nx_color_space_name(ctx->colorspace));
        const char *pri = or_unknown(nx_color_primaries_name(ctx->color_primaries));
        const char *trc = or_unknown(nx_color_transfer_name(ctx->color_trc));
        // Three equal names are printed once; otherwise they appear as space/primaries/transfer.
        if (strcmp(spc, pri) || strcmp(spc, trc)) {
            unknown_colors = true;
            nx_bprintf(bp, "%s/%s/%s, ", spc, pri, trc);
        } else {
            nx_bprintf(bp, "%s, ", spc);
        }
    }
    if (const char *fo = field_order_name(ctx->field_order))
        nx_bprintf(bp, "%s, ", fo);
    if (level >= NX_LOG_VERBOSE && ctx->chroma_sample_location != NXCHROMA_LOC_UNSPECIFIED)
        nx_bprintf(bp, "%s, ",
                   or_unknown(nx_chroma_location_name(ctx->chroma_sample_location)));

    // Every detail ends in a comma and a space. With none written, the opening bracket is removed;
    // otherwise the last two characters are cut and the bracket closed, so "(tv, " becomes "(tv)".
    if (bp->len == start) {
        bp->len = paren_at;
        // The length can exceed the buffer once text has been cut off, so the terminator goes to
        // the last byte at most.
        if (bp->size)
            bp->str[NXMIN(bp->len, bp->size - 1)] = 0;
    } else {
        bp->len -= 2;
        if (bp->size)
            bp->str[NXMIN(bp->len, bp->size - 1)] = 0;
        nx_bprintf(bp, ")");
    }
    return unknown_colors;
}

} // namespace

// Builds one line in the caller's buffer, cut off where it is full. The amount of detail depends
// on the global log level as well as on the context.
void nx_codec_describe(char *buf, int buf_size, NXCodecContext *ctx, int encode)
{
    if (!buf || buf_size <= 0)
        return;
    NXBPrint bp;
    nx_bprint_init_for_buffer(&bp, buf, static_cast<unsigned>(buf_size));

    const char *sep = ctx->dump_separator ? ctx->dump_separator : ", ";
    const char *type = or_unknown(nx_get_media_type_string(ctx->codec_type));
    const char *codec_name = nx_codec_name(ctx->codec_id);
    nx_bprintf(&bp, "%s: %s", type, codec_name);
    // Swaps the case of the first letter in place, so "video" starts as "Video". It must follow
    // the first print, which puts that letter there.
    if (buf[0] >= 'a' && buf[0] <= 'z')
        buf[0] = static_cast<char>(buf[0] - 'a' + 'A');
    else if (buf[0] >= 'A' && buf[0] <= 'Z')
        buf[0] = static_cast<char>(buf[0] - 'A' + 'a');

    // The codec's own name is added only where it differs from the general name of its id.
    if (ctx->codec && strcmp(ctx->codec->p.name, codec_name))
        nx_bprintf(&bp, " (%s)", ctx->codec->p.name);
    if (const char *profile = nx_profile_name(ctx->codec_id, ctx->profile))
        nx_bprintf(&bp, " (%s)", profile);

    const int level = nx_log_get_level();
    if (ctx->codec_type == NXMEDIA_TYPE_VIDEO && level >= NX_LOG_VERBOSE && ctx->refs)
        nx_bprintf(&bp, ", %d reference frame%s", ctx->refs, ctx->refs > 1 ? "s" : "");

    if (ctx->codec_tag) {
        char tag[NX_FOURCC_MAX_STRING_SIZE];
        nx_bprintf(&bp, " (%s / 0x%04X)", nx_fourcc_make_string(tag, ctx->codec_tag),
                   ctx->codec_tag);
    }

    switch (ctx->codec_type) {
    case NXMEDIA_TYPE_VIDEO: {
        const bool unknown_colors = describe_video(&bp, ctx, sep, level);
        if (ctx->width) {
            // After mixed colour names the caller's separator is used before the size; otherwise a
            // plain comma.
            nx_bprintf(&bp, "%s%dx%d", unknown_colors ? sep : ", ", ctx->width, ctx->height);
            if (level >= NX_LOG_VERBOSE && ctx->coded_width && ctx->coded_height &&
                (ctx->width != ctx->coded_width || ctx->height != ctx->coded_height))
                nx_bprintf(&bp, " (%dx%d)", ctx->coded_width, ctx->coded_height);
            if (ctx->sample_aspect_ratio.num) {
                int dn, dd;
                // Display ratio is size times sample ratio, reduced: 720x576 with 16:15 gives
                // 11520:8640, hence 4:3. The products are formed in 64 bits because width times
                // numerator can exceed int.
                nx_reduce(&dn, &dd,
                          static_cast<int64_t>(ctx->width) * ctx->sample_aspect_ratio.num,
                          static_cast<int64_t>(ctx->height) * ctx->sample_aspect_ratio.den,
                          1024 * 1024);
                nx_bprintf(&bp, " [SAR %d:%d DAR %d:%d]", ctx->sample_aspect_ratio.num,
                           ctx->sample_aspect_ratio.den, dn, dd);
            }
            if (level >= NX_LOG_DEBUG) {
                const int g = static_cast<int>(nx_gcd(ctx->time_base.num, ctx->time_base.den));
                // The divisor is 0 when both parts of the time base are 0, and dividing by it must
                // be avoided.
                if (g)
                    nx_bprintf(&bp, ", %d/%d", ctx->time_base.num / g, ctx->time_base.den / g);
            }
        }
        if (encode) {
            nx_bprintf(&bp, ", q=%d-%d", ctx->qmin, ctx->qmax);
        } else {
            if (ctx->properties & NX_CODEC_PROPERTY_CLOSED_CAPTIONS)
                nx_bprintf(&bp, ", Closed Captions");
            if (ctx->properties & NX_CODEC_PROPERTY_FILM_GRAIN)
                nx_bprintf(&bp, ", Film Grain");
            if (ctx->properties & NX_CODEC_PROPERTY_LOSSLESS)
                nx_bprintf(&bp, ", lossless");
        }
        break;
    }
    case NXMEDIA_TYPE_AUDIO:
        nx_bprintf(&bp, "%s", sep);
        if (ctx->sample_rate)
            nx_bprintf(&bp, "%d Hz, ", ctx->sample_rate);
        nx_channel_layout_describe_bprint(&ctx->ch_layout, &bp);
        if (ctx->sample_fmt != NX_SAMPLE_FMT_NONE)
            nx_bprintf(&bp, ", %s", or_unknown(nx_get_sample_fmt_name(ctx->sample_fmt)));
        // Shown when the real precision differs from the storage size, such as 24-bit audio held
        // in 32-bit samples.
        if (ctx->bits_per_raw_sample > 0 &&
            ctx->bits_per_raw_sample != nx_get_bytes_per_sample(ctx->sample_fmt) * 8)
            nx_bprintf(&bp, " (%d bit)", ctx->bits_per_raw_sample);
        if (level >= NX_LOG_VERBOSE) {
            if (ctx->initial_padding)
                nx_bprintf(&bp, ", delay %d", ctx->initial_padding);
            if (ctx->trailing_padding)
                nx_bprintf(&bp, ", padding %d", ctx->trailing_padding);
        }
        break;
    case NXMEDIA_TYPE_DATA:
        if (level >= NX_LOG_DEBUG) {
            const int g = static_cast<int>(nx_gcd(ctx->time_base.num, ctx->time_base.den));
            if (g)
                nx_bprintf(&bp, ", %d/%d", ctx->time_base.num / g, ctx->time_base.den / g);
        }
        break;
    case NXMEDIA_TYPE_SUBTITLE:
        if (ctx->width)
            nx_bprintf(&bp, ", %dx%d", ctx->width, ctx->height);
        break;
    // Other media types end here, without pass or bit rate.
    default:
        return;
    }
    if (encode) {
        if (ctx->flags & NX_CODEC_FLAG_PASS1)
            nx_bprintf(&bp, ", pass 1");
        if (ctx->flags & NX_CODEC_FLAG_PASS2)
            nx_bprintf(&bp, ", pass 2");
    }
    const int64_t bitrate = describe_bit_rate(ctx);
    // Whole kilobits, rounded down: 1536000 prints as 1536 kb/s. The maximum rate is a fallback
    // for when no bit rate is known.
    if (bitrate)
        nx_bprintf(&bp, ", %ld kb/s", static_cast<long>(bitrate / 1000));
    else if (ctx->maxrate > 0)
        nx_bprintf(&bp, ", max. %ld kb/s", static_cast<long>(ctx->maxrate / 1000));
}
