// Decoder frame buffers: the buffer request decoders make, the default
// provider that recycles picture and sample memory from per-plane pools,
// and the re-get of a picture for in-place updates.
#include <climits>
#include <cstring>

#include "libnxcodec/decode.h"
#include "libnxcodec/hwaccel_internal.h"
#include "libnxcodec/internal.h"
#include "libnxutil/buffer.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/hwcontext.h"
#include "libnxutil/imgutils.h"
#include "libnxutil/log.h"
#include "libnxutil/macros.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"
#include "libnxutil/pixdesc.h"
#include "libnxutil/refstruct.h"
#include "libnxutil/samplefmt.h"

// The default provider's pools for one geometry and format.
struct KRFramePool {
    // Video uses one pool per plane and leaves the slots of absent planes null; audio uses slot 0
    // alone, and each of its planes takes a separate buffer from it.
    NXBufferPool *pools[4];
    int format;
    // The size the frame asked for, before alignment, so that update_frame_pool can compare it
    // directly with the next frame.
    int width, height;
    int stride_align[NX_NUM_DATA_POINTERS];
    // Bytes per line of each video plane after widening. For audio only entry 0 is set, and it
    // holds the bytes of one whole plane.
    int linesize[4];
    // Audio only: how many buffers a frame takes, which is the channel count for planar formats
    // and 1 for interleaved ones.
    int planes;
    int channels;
    int samples;
};

namespace {

// The slack below comes to 16 + 64 - 1 = 79 bytes per plane. The width check in
// get_buffer_internal rounds up by this same step.
constexpr int kStrideAlign = 64;
// Slack after each video plane: 16 bytes plus one alignment step, so that
// SIMD code may read and write past the visible width.
constexpr int kPlaneSlack = 16 + kStrideAlign - 1;

// Gives log calls a printable string even for an unknown format, since a null pointer must not
// reach %s.
const char *fmt_name(int fmt)
{
    const char *n = nx_get_pix_fmt_name(fmt);
    return n ? n : "none";
}

// Runs when the last reference to the pool goes, including after a build that failed midway. It
// visits all four slots, so those not yet filled have to be null.
void frame_pool_free(void *, void *obj)
{
    auto *pool = static_cast<KRFramePool *>(obj);
    for (NXBufferPool *&p : pool->pools)
        nx_buffer_pool_uninit(&p);
}

// Derives line and plane sizes from the aligned dimensions and makes one pool per non-empty plane.
// On an error the pools made so far stay in the struct, and the caller's unref releases them.
int build_video_pool(NXCodecContext *ctx, const NXFrame *frame, KRFramePool *pool)
{
    int w = frame->width, h = frame->height;
    int linesize[4] = {};
    nx_codec_align_dimensions2(ctx, &w, &h, pool->stride_align);

    bool unaligned;
    do {
        // Line sizes are computed anew from the width on each pass, not rounded up one by one, so
        // that the planes keep the proportions the format demands.
        const int ret = nx_image_fill_linesizes(linesize, frame->format, w);
        if (ret < 0)
            return ret;
        unaligned = false;
        for (int i = 0; i < 4; i++)
            if (pool->stride_align[i] > 0 && linesize[i] % pool->stride_align[i])
                unaligned = true;
        if (unaligned) {
            // Widen by the lowest set bit until every plane is aligned; a
            // width that cannot grow further is refused.
            if (w <= 0 || w > INT_MAX - (w & -w))
                return NXERROR(EINVAL);
            // Adding the lowest set bit clears it and carries upwards, so the power of two
            // dividing w at least doubles each time. With one byte per pixel and an alignment of
            // 64, 1928 goes to 1936, 1952 and then 1984, which is 31 * 64.
            w += w & -w;
        }
    } while (unaligned);

    ptrdiff_t lines[4];
    for (int i = 0; i < 4; i++)
        lines[i] = linesize[i];
    size_t size[4] = {};
    const int ret = nx_image_fill_plane_sizes(size, frame->format, h, lines);
    if (ret < 0)
        return ret;

    // Zeroing a 1080p picture costs as much as decoding a good part of it:
    // skipped for decoders that never read a sample they did not write.
    const bool writes_all =
        ctx->codec && (ctx->codec->caps_internal & KR_CODEC_CAP_WRITES_EVERY_SAMPLE);
    for (int i = 0; i < 4; i++) {
        pool->linesize[i] = linesize[i];
        if (!size[i])
            continue;
        // Tested before the slack is added, so a plane with its slack never exceeds INT_MAX bytes.
        if (size[i] > static_cast<size_t>(INT_MAX - kPlaneSlack))
            return NXERROR(EINVAL);
        pool->pools[i] = nx_buffer_pool_init(size[i] + kPlaneSlack,
                                             writes_all ? nx_buffer_alloc : nx_buffer_allocz);
        if (!pool->pools[i])
            return NXERROR(ENOMEM);
    }
    pool->format = frame->format;
    // The frame's own size is stored, not the widened w and h. Storing those would make the
    // comparison in update_frame_pool fail for sizes that needed alignment, and rebuild the pools
    // for every frame.
    pool->width = frame->width;
    pool->height = frame->height;
    return 0;
}

// Sizes the single pool by linesize[0], the bytes of one plane, and not by the returned total.
// Planar stereo thus takes two buffers of that size per frame, while interleaved stereo takes one
// that holds both channels.
int build_audio_pool(const NXFrame *frame, KRFramePool *pool)
{
    const int ch = frame->ch_layout.nb_channels;
    const auto fmt = static_cast<NXSampleFormat>(frame->format);
    const int ret = nx_samples_get_buffer_size(&pool->linesize[0], ch, frame->nb_samples, fmt, 0);
    if (ret < 0)
        return ret;
    pool->pools[0] = nx_buffer_pool_init(pool->linesize[0], nullptr);
    if (!pool->pools[0])
        return NXERROR(ENOMEM);
    pool->format = frame->format;
    pool->planes = nx_sample_fmt_is_planar(fmt) ? ch : 1;
    pool->channels = ch;
    pool->samples = frame->nb_samples;
    return 0;
}

// Keeps the current pools while format and geometry match, and otherwise builds a new set. The
// audio plane count needs no test of its own because it follows from the format and the channel
// count.
int update_frame_pool(NXCodecContext *ctx, const NXFrame *frame)
{
    KRCodecInternal *in = ctx->internal;
    const KRFramePool *cur = in->frame_pool;
    if (cur && cur->format == frame->format) {
        if (ctx->codec_type == NXMEDIA_TYPE_VIDEO && cur->width == frame->width &&
            cur->height == frame->height)
            return 0;
        if (ctx->codec_type == NXMEDIA_TYPE_AUDIO &&
            cur->channels == frame->ch_layout.nb_channels && cur->samples == frame->nb_samples)
            return 0;
    }

    auto *pool = static_cast<KRFramePool *>(
        nx_refstruct_alloc_ext(sizeof(KRFramePool), 0, nullptr, frame_pool_free));
    if (!pool)
        return NXERROR(ENOMEM);
    int ret;
    switch (ctx->codec_type) {
    case NXMEDIA_TYPE_VIDEO:
        ret = build_video_pool(ctx, frame, pool);
        break;
    case NXMEDIA_TYPE_AUDIO:
        ret = build_audio_pool(frame, pool);
        break;
    default:
        nx_assert0(0);
        ret = NXERROR(EINVAL);
    }
    if (ret < 0) {
        nx_refstruct_unref(&pool);
        return ret;
    }
    // The old set is dropped only once the new one is complete, so a failed build leaves the
    // context with the pools it had.
    nx_refstruct_unref(&in->frame_pool);
    in->frame_pool = pool;
    return 0;
}

// Fills the frame from the pools that update_frame_pool has just matched to it, so that call must
// come first.
int video_get_buffer(NXCodecContext *ctx, NXFrame *pic)
{
    const KRFramePool *pool = ctx->internal->frame_pool;
    // Overwriting pointers that are still set would lose track of the picture they belong to, so
    // an occupied frame is refused.
    if (pic->data[0] || pic->data[1] || pic->data[2] || pic->data[3]) {
        nx_log(ctx, NX_LOG_ERROR, "pic->data[*]!=NULL in nxcodec_default_get_buffer\n");
        return -1;
    }
    pic->extended_data = pic->data;
    memset(pic->data, 0, sizeof(pic->data));
    int i = 0;
    // Stops at the first empty slot, which means the planes in use must be contiguous from 0. If a
    // later plane fails, the unref gives back the buffers already taken.
    for (; i < 4 && pool->pools[i]; i++) {
        pic->linesize[i] = pool->linesize[i];
        pic->buf[i] = nx_buffer_pool_get(pool->pools[i]);
        if (!pic->buf[i]) {
            nx_frame_unref(pic);
            return NXERROR(ENOMEM);
        }
        pic->data[i] = pic->buf[i]->data;
    }
    for (; i < NX_NUM_DATA_POINTERS; i++) {
        pic->data[i] = nullptr;
        pic->linesize[i] = 0;
    }
    if (ctx->debug & NX_DEBUG_BUFFERS)
        nx_log(ctx, NX_LOG_DEBUG, "default_get_buffer called on pic %p\n",
               static_cast<void *>(pic));
    return 0;
}

int audio_get_buffer(NXCodecContext *ctx, NXFrame *frame)
{
    const KRFramePool *pool = ctx->internal->frame_pool;
    const int planes = pool->planes;
    frame->linesize[0] = pool->linesize[0];

    // The frame's fixed arrays hold NX_NUM_DATA_POINTERS planes. Beyond that, extended_data lists
    // all planes while extended_buf owns only the surplus: if the limit is 8, ten planes need 10
    // pointers and 2 extra buffers.
    if (planes > NX_NUM_DATA_POINTERS) {
        frame->extended_data =
            static_cast<uint8_t **>(nx_calloc(planes, sizeof(*frame->extended_data)));
        frame->extended_buf = static_cast<NXBufferRef **>(
            nx_calloc(planes - NX_NUM_DATA_POINTERS, sizeof(*frame->extended_buf)));
        if (!frame->extended_data || !frame->extended_buf) {
            // Either allocation may have succeeded, so both are freed. extended_data then returns
            // to the built-in array, leaving the frame in a state that can still be unreferenced.
            nx_freep(&frame->extended_data);
            nx_freep(&frame->extended_buf);
            frame->extended_data = frame->data;
            return NXERROR(ENOMEM);
        }
        frame->nb_extended_buf = planes - NX_NUM_DATA_POINTERS;
    } else {
        frame->extended_data = frame->data;
        nx_assert0(frame->nb_extended_buf == 0);
    }

    for (int i = 0; i < NXMIN(planes, NX_NUM_DATA_POINTERS); i++) {
        frame->buf[i] = nx_buffer_pool_get(pool->pools[0]);
        if (!frame->buf[i]) {
            nx_frame_unref(frame);
            return NXERROR(ENOMEM);
        }
        // The first planes are reachable through both arrays, which must agree whether
        // extended_data is a separate array or just points at data.
        frame->extended_data[i] = frame->data[i] = frame->buf[i]->data;
    }
    // The count is zero or negative when the planes fit the fixed arrays, and the loop then does
    // nothing.
    for (int i = 0; i < planes - NX_NUM_DATA_POINTERS; i++) {
        frame->extended_buf[i] = nx_buffer_pool_get(pool->pools[0]);
        if (!frame->extended_buf[i]) {
            nx_frame_unref(frame);
            return NXERROR(ENOMEM);
        }
        frame->extended_data[i + NX_NUM_DATA_POINTERS] = frame->extended_buf[i]->data;
    }
    if (ctx->debug & NX_DEBUG_BUFFERS)
        nx_log(ctx, NX_LOG_DEBUG, "default_get_buffer called on frame %p",
               static_cast<void *>(frame));
    return 0;
}

// Releases what was hung on the frame's decode data. Each callback is optional and is tested
// before use, so decode data that never received any can be freed too.
void decode_data_free(void *, void *obj)
{
    auto *fdd = static_cast<KRFrameDecodeData *>(obj);
    if (fdd->post_process_opaque_free)
        fdd->post_process_opaque_free(fdd->post_process_opaque);
    if (fdd->hwaccel_priv_free)
        fdd->hwaccel_priv_free(fdd->hwaccel_priv);
}

// Allocates before releasing the previous private_ref, so that a failure leaves the frame's old
// data attached.
int attach_decode_data(NXFrame *frame)
{
    void *fdd = nx_refstruct_alloc_ext(sizeof(KRFrameDecodeData), 0, nullptr, decode_data_free);
    if (!fdd)
        return NXERROR(ENOMEM);
    nx_refstruct_unref(&frame->private_ref);
    frame->private_ref = fdd;
    return 0;
}

// Plane pointers a provider set must match the format; stray ones beyond
// it are cleared.
void check_planes(NXCodecContext *ctx, NXFrame *frame)
{
    const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(frame->format);
    int n = nx_pix_fmt_count_planes(frame->format);
    // A palette format needs data[1] for the palette besides the indices in data[0], whatever the
    // plane count says.
    if (desc && (desc->flags & NX_PIX_FMT_FLAG_PAL))
        n = 2;
    if (n < 0)
        n = 0;
    for (int i = 0; i < n; i++)
        nx_assert0(frame->data[i]);
    for (int i = n; i < NX_NUM_DATA_POINTERS; i++) {
        if (frame->data[i]) {
            nx_log(ctx, NX_LOG_ERROR,
                   "Buffer returned by get_buffer2() did not zero unused plane pointers\n");
            frame->data[i] = nullptr;
        }
    }
}

// Checks the context's limits, settles the frame's size and properties, then obtains memory from
// the hardware accelerator or from get_buffer2. Errors return at once with the frame possibly half
// filled; kr_get_buffer does the cleanup.
int get_buffer_internal(NXCodecContext *ctx, NXFrame *frame, int flags)
{
    bool override_dimensions = false;
    int ret;
    if (ctx->codec_type == NXMEDIA_TYPE_VIDEO) {
        // The unsigned cast turns a negative width into a huge one, so one comparison refuses
        // both. It comes first because rounding up to 64 adds at most 63, which then cannot
        // overflow.
        if (static_cast<unsigned>(ctx->width) > static_cast<unsigned>(INT_MAX - kStrideAlign) ||
            nx_image_check_size2(NXALIGN(ctx->width, kStrideAlign), ctx->height,
                                 ctx->max_pixels, NX_PIX_FMT_NONE, 0, ctx) < 0 ||
            ctx->pix_fmt < 0) {
            nx_log(ctx, NX_LOG_ERROR, "video_get_buffer: image parameters invalid\n");
            return NXERROR(EINVAL);
        }
        if (frame->width <= 0 || frame->height <= 0) {
            // Memory must cover the coded picture, which can exceed the visible one. With height
            // 1080, coded height 1088 and lowres 0, 1088 lines are requested; with lowres 1 and
            // height 540 it is 544.
            frame->width = NXMAX(ctx->width, NX_CEIL_RSHIFT(ctx->coded_width, ctx->lowres));
            frame->height = NXMAX(ctx->height, NX_CEIL_RSHIFT(ctx->coded_height, ctx->lowres));
            override_dimensions = true;
        }
        if (frame->data[0] || frame->data[1] || frame->data[2] || frame->data[3]) {
            nx_log(ctx, NX_LOG_ERROR, "pic->data[*]!=NULL in get_buffer_internal\n");
            return NXERROR(EINVAL);
        }
    } else if (ctx->codec_type == NXMEDIA_TYPE_AUDIO) {
        // Multiplied in 64 bits because the product can pass the int range: 70,000,000 samples in
        // 64 channels make 4,480,000,000.
        if (static_cast<int64_t>(frame->nb_samples) * ctx->ch_layout.nb_channels >
            ctx->max_samples) {
            nx_log(ctx, NX_LOG_ERROR, "samples per frame %d, exceeds max_samples %ld\n",
                   frame->nb_samples, static_cast<long>(ctx->max_samples));
            return NXERROR(EINVAL);
        }
    }

    // Has to precede the allocation, because the default provider chooses its pools by the frame's
    // format and geometry.
    if ((ret = kr_decode_frame_props(ctx, frame)) < 0)
        return ret;

    const KRHWAccel *hwaccel = ctx->hwaccel;
    // An accelerator with its own allocator replaces get_buffer2 entirely, and the plane check and
    // attach_decode_data are skipped along with it.
    if (hwaccel && hwaccel->alloc_frame) {
        if ((ret = hwaccel->alloc_frame(ctx, frame)) < 0)
            return ret;
    } else {
        ctx->sw_pix_fmt = ctx->pix_fmt;
        if ((ret = ctx->get_buffer2(ctx, frame, flags)) < 0)
            return ret;
        if (ctx->codec_type == NXMEDIA_TYPE_VIDEO)
            check_planes(ctx, frame);
        if ((ret = attach_decode_data(frame)) < 0)
            return ret;
    }

    // The larger coded size served only the allocation, so the visible size is put back, 1088
    // becoming 1080 again. A size the caller had set beforehand is left alone, as are decoders
    // that export cropping themselves.
    if (ctx->codec_type == NXMEDIA_TYPE_VIDEO && override_dimensions &&
        !(ctx->codec->caps_internal & KR_CODEC_CAP_EXPORTS_CROPPING)) {
        frame->width = ctx->width;
        frame->height = ctx->height;
    }
    return 0;
}

} // namespace

int nxcodec_default_get_buffer(NXCodecContext *ctx, NXFrame *frame, int flags)
{
    (void)flags;
    KRCodecInternal *in = ctx->internal;
    int ret;
    // Hardware frames come from their own frames context, so the software pools are neither
    // consulted nor rebuilt.
    if (ctx->hw_frames_ctx) {
        ret = nx_hwframe_get_buffer(ctx->hw_frames_ctx, frame, 0);
        if (ret == NXERROR(ENOMEM)) {
            auto *fc = reinterpret_cast<NXHWFramesContext *>(ctx->hw_frames_ctx->data);
            // A fixed pool can run dry on frame after frame, so hw_pool_warned limits the advice
            // to once per codec context.
            if (fc->initial_pool_size > 0 && !in->hw_pool_warned) {
                nx_log(ctx, NX_LOG_WARNING,
                       "Failed to allocate a %s/%s frame from a fixed pool of hardware "
                       "frames.\n",
                       fmt_name(fc->format), fmt_name(fc->sw_format));
                nx_log(ctx, NX_LOG_WARNING,
                       "Consider setting extra_hw_frames to a larger value (currently set to "
                       "%d, giving a pool size of %d).\n",
                       ctx->extra_hw_frames, fc->initial_pool_size);
                in->hw_pool_warned = 1;
            }
        }
        frame->width = ctx->coded_width;
        frame->height = ctx->coded_height;
        return ret;
    }

    if ((ret = update_frame_pool(ctx, frame)) < 0)
        return ret;
    switch (ctx->codec_type) {
    case NXMEDIA_TYPE_VIDEO:
        return video_get_buffer(ctx, frame);
    case NXMEDIA_TYPE_AUDIO:
        return audio_get_buffer(ctx, frame);
    default:
        return NXERROR(EINVAL);
    }
}

// The entry point for decoders. Any failure unreferences the frame, so a caller never has to clean
// up a partly filled one.
int kr_get_buffer(NXCodecContext *ctx, NXFrame *frame, int flags)
{
    nx_assert0(kr_codec_is_decoder(ctx->codec));
    const int ret = get_buffer_internal(ctx, frame, flags);
    if (ret < 0) {
        nx_log(ctx, NX_LOG_ERROR, "get_buffer() failed\n");
        nx_frame_unref(frame);
    }
    return ret;
}

// Hands back a picture the decoder can update in place: the same buffers when they are usable,
// otherwise new ones with the old samples copied in. An empty frame simply gets a first buffer.
int reget_buffer(NXCodecContext *ctx, NXFrame *frame, int flags)
{
    nx_assert0(ctx->codec_type == NXMEDIA_TYPE_VIDEO);
    // The frame is reused from picture to picture, so a discard mark from the previous one would
    // otherwise stick.
    frame->flags &= ~NX_FRAME_FLAG_DISCARD;

    if (frame->data[0] && (frame->width != ctx->width || frame->height != ctx->height ||
                           frame->format != ctx->pix_fmt)) {
        nx_log(ctx, NX_LOG_WARNING,
               "Picture changed from size:%dx%d fmt:%s to size:%dx%d fmt:%s in reget "
               "buffer()\n",
               frame->width, frame->height, fmt_name(frame->format), ctx->width, ctx->height,
               fmt_name(ctx->pix_fmt));
        // After a change of size or format the old samples are not carried over. Emptying the
        // frame sends it through the first-buffer path below.
        nx_frame_unref(frame);
    }

    int ret;
    if (!frame->data[0]) {
        ret = kr_get_buffer(ctx, frame, KR_GET_BUFFER_FLAG_REF);
        if (ret < 0)
            nx_log(ctx, NX_LOG_ERROR, "reget_buffer() failed\n");
        return ret;
    }

    // Side data described the previous picture and must not accumulate on a frame that is reused.
    nx_frame_side_data_free(&frame->side_data, &frame->nb_side_data);
    if ((flags & KR_GET_BUFFER_FLAG_REF) || nx_frame_is_writable(frame))
        return kr_decode_frame_props(ctx, frame);

    NXFrame *tmp = nx_frame_alloc();
    if (!tmp) {
        nx_log(ctx, NX_LOG_ERROR, "reget_buffer() failed\n");
        return NXERROR(ENOMEM);
    }
    // Moving the reference empties the frame, which kr_get_buffer requires, while tmp keeps the
    // old samples alive for the copy. If the new buffer cannot be had, tmp is still freed and the
    // old picture is gone.
    nx_frame_move_ref(tmp, frame);
    ret = kr_get_buffer(ctx, frame, KR_GET_BUFFER_FLAG_REF);
    if (ret >= 0)
        ret = nx_frame_copy(frame, tmp);
    nx_frame_free(&tmp);
    if (ret < 0)
        nx_log(ctx, NX_LOG_ERROR, "reget_buffer() failed\n");
    return ret;
}
