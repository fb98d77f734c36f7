// Frame pools and the link buffer functions; see framepool.h.
#include "libnxfilter/framepool.h"

#include <cstdint>
#include <cstring>

#include "libnxutil/buffer.h"
#include "libnxutil/cpu.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/hwcontext.h"
#include "libnxutil/imgutils.h"
#include "libnxutil/macros.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"
#include "libnxutil/pixdesc.h"
#include "libnxutil/samplefmt.h"
#include "libnxutil/utils.h"

namespace {

// Moves p up to the next multiple of align and leaves it where it is when already on one, so the
// shift is at most align - 1 bytes. Address 100 with align 32 gives 100 % 32 = 4, a shift of 28
// and address 128. Both init functions add align to their buffer sizes to leave room for this
// shift.
uint8_t *aligned_start(uint8_t *p, int align)
{
    const auto v = reinterpret_cast<uintptr_t>(p);
    const auto a = static_cast<uintptr_t>(align);
    // The outer modulo matters when v is already aligned: v = 64 and a = 32 give 32 - 0 = 32,
    // which must become 0.
    return p + ((a - (v % a)) % a);
}

// A power of two shares no bit with the number below it: 8 & 7 is 0, while 12 & 11 is 8. Zero
// would pass that bit test, hence v > 0.
bool is_pow2(int v) { return v > 0 && !(v & (v - 1)); }

} // namespace

// Builds one buffer pool per plane, sized for the padded geometry rather than the visible one.
// Returns null on a bad align, an unusable size or a failed allocation, and releases whatever was
// set up by then.
KRFramePool *kr_frame_pool_video_init(KRFramePoolAlloc alloc, int width, int height, int format,
                                      int align)
{
    if (!is_pow2(align))
        return nullptr;
    // The zero fill leaves the entries of pools null, so fail can hand a half-built pool to
    // kr_frame_pool_uninit at each step below.
    auto *pool = static_cast<KRFramePool *>(nx_mallocz(sizeof(KRFramePool)));
    if (!pool)
        return nullptr;
    pool->type = NXMEDIA_TYPE_VIDEO;
    pool->width = width;
    pool->height = height;
    pool->format = format;
    pool->align = align;
    auto fail = [&]() -> KRFramePool * {
        kr_frame_pool_uninit(&pool);
        return nullptr;
    };
    if (nx_image_check_size2(static_cast<unsigned>(width), static_cast<unsigned>(height), INT64_MAX,
                             format, 0, nullptr) < 0)
        return fail();
    // Rounding up adds at most align - 1, so this bound keeps the NXALIGN calls on width and
    // height from overflowing int.
    if (width > INT32_MAX - align || height > INT32_MAX - align)
        return fail();
    // Strides are rounded twice, first through the width and then one by one in the loop. With
    // align 32, width 20 becomes 32; a half-width plane of one byte per sample then has stride 16,
    // which the loop lifts to 32 so that each of its rows starts aligned.
    if (nx_image_fill_linesizes(pool->linesize, format, NXALIGN(width, align)) < 0)
        return fail();
    for (int i = 0; i < 4 && pool->linesize[i]; i++) {
        if (pool->linesize[i] > INT32_MAX - align)
            return fail();
        pool->linesize[i] = NXALIGN(pool->linesize[i], align);
        if (pool->linesize[i] % align)
            return fail();
    }
    size_t sizes[4];
    const ptrdiff_t linesizes[4] = {pool->linesize[0], pool->linesize[1], pool->linesize[2],
                                    pool->linesize[3]};
    if (nx_image_fill_plane_sizes(sizes, format, NXALIGN(height, align), linesizes) < 0)
        return fail();
    // Runs on the plane sizes, not on the strides. Entries after the first zero size stay null,
    // and kr_frame_pool_get takes a null entry as the end of the planes.
    for (int i = 0; i < 4 && sizes[i]; i++) {
        if (sizes[i] > SIZE_MAX - static_cast<size_t>(align))
            return fail();
        // The extra align bytes are the room aligned_start needs to move the data pointer without
        // shortening the plane.
        pool->pools[i] = nx_buffer_pool_init(sizes[i] + align, alloc);
        if (!pool->pools[i])
            return fail();
    }
    return pool;
}

// All planes of an audio frame have the same size, so pools[0] serves them all: planar audio with
// 6 channels draws 6 buffers per frame from it, packed audio draws one.
KRFramePool *kr_frame_pool_audio_init(KRFramePoolAlloc alloc, int channels, int samples,
                                      int format, int align)
{
    if (!is_pow2(align) || channels <= 0)
        return nullptr;
    auto *pool = static_cast<KRFramePool *>(nx_mallocz(sizeof(KRFramePool)));
    if (!pool)
        return nullptr;
    const auto fmt = static_cast<NXSampleFormat>(format);
    pool->type = NXMEDIA_TYPE_AUDIO;
    pool->planes = nx_sample_fmt_is_planar(fmt) ? channels : 1;
    pool->channels = channels;
    pool->nb_samples = samples;
    pool->format = format;
    pool->align = align;
    // The size of one plane comes back through linesize[0]; ret serves only to detect failure.
    const int ret = nx_samples_get_buffer_size(&pool->linesize[0], channels, samples, fmt, 0);
    if (ret < 0 || pool->linesize[0] > INT32_MAX - align) {
        kr_frame_pool_uninit(&pool);
        return nullptr;
    }
    pool->pools[0] = nx_buffer_pool_init(static_cast<size_t>(pool->linesize[0]) + align, alloc);
    if (!pool->pools[0]) {
        kr_frame_pool_uninit(&pool);
        return nullptr;
    }
    return pool;
}

// Assembles a frame around buffers drawn from the pool. The data pointers are aligned, so data[i]
// may lie a few bytes past buf[i]->data. If a buffer cannot be had, the partly filled frame is
// freed and null returned.
NXFrame *kr_frame_pool_get(KRFramePool *pool)
{
    NXFrame *frame = nx_frame_alloc();
    if (!frame)
        return nullptr;
    auto fail = [&]() -> NXFrame * {
        nx_frame_free(&frame);
        return nullptr;
    };
    switch (pool->type) {
    case NXMEDIA_TYPE_VIDEO: {
        const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(pool->format);
        if (!desc)
            return fail();
        frame->width = pool->width;
        frame->height = pool->height;
        frame->format = pool->format;
        for (int i = 0; i < 4; i++) {
            frame->linesize[i] = pool->linesize[i];
            if (!pool->pools[i])
                break;
            frame->buf[i] = nx_buffer_pool_get(pool->pools[i]);
            if (!frame->buf[i])
                return fail();
            frame->data[i] = aligned_start(frame->buf[i]->data, pool->align);
        }
        // Paletted formats keep their palette in plane 1, which gets a systematic one here; PAL8
        // is given the BGR8 palette.
        if (desc->flags & NX_PIX_FMT_FLAG_PAL) {
            nx_assert0(frame->data[1]);
            const int pal_fmt = pool->format == NX_PIX_FMT_PAL8 ? NX_PIX_FMT_BGR8 : pool->format;
            if (nx_image_systematic_palette(reinterpret_cast<uint32_t *>(frame->data[1]), pal_fmt) < 0)
                return fail();
        }
        frame->extended_data = frame->data;
        break;
    }
    case NXMEDIA_TYPE_AUDIO: {
        frame->nb_samples = pool->nb_samples;
        frame->format = pool->format;
        // The pool knows only the channel count. kr_link_default_audio_buffer copies the link's
        // real layout over this one when it has one.
        frame->ch_layout.order = NX_CHANNEL_ORDER_UNSPEC;
        frame->ch_layout.nb_channels = pool->channels;
        frame->linesize[0] = pool->linesize[0];
        // The fixed arrays hold NX_NUM_DATA_POINTERS planes. Were that 8, a frame of 10 planes
        // would get 10 entries in extended_data and 2 in extended_buf.
        if (pool->planes > NX_NUM_DATA_POINTERS) {
            frame->extended_data =
                static_cast<uint8_t **>(nx_calloc(pool->planes, sizeof(*frame->extended_data)));
            frame->nb_extended_buf = pool->planes - NX_NUM_DATA_POINTERS;
            frame->extended_buf = static_cast<NXBufferRef **>(
                nx_calloc(frame->nb_extended_buf, sizeof(*frame->extended_buf)));
            if (!frame->extended_data || !frame->extended_buf) {
                // The count must not outlive a missing array, because the frame is freed right
                // after this.
                if (!frame->extended_buf)
                    frame->nb_extended_buf = 0;
                return fail();
            }
        } else {
            frame->extended_data = frame->data;
        }
        for (int i = 0; i < pool->planes; i++) {
            NXBufferRef *b = nx_buffer_pool_get(pool->pools[0]);
            if (!b)
                return fail();
            if (i < NX_NUM_DATA_POINTERS)
                frame->buf[i] = b;
            else
                frame->extended_buf[i - NX_NUM_DATA_POINTERS] = b;
            // extended_data lists every plane, and data repeats the first ones. For small plane
            // counts both are the same array, so the second store changes nothing.
            uint8_t *p = aligned_start(b->data, pool->align);
            frame->extended_data[i] = p;
            if (i < NX_NUM_DATA_POINTERS)
                frame->data[i] = p;
        }
        break;
    }
    default:
        nx_assert0(0);
    }
    return frame;
}

// Reports what the pool was built with, so a link can tell whether it still fits. A null pool
// gives EINVAL and leaves the outputs unset; an audio pool trips the assertion.
int kr_frame_pool_get_video_config(KRFramePool *pool, int *width, int *height, int *format,
                                   int *align)
{
    if (!pool)
        return NXERROR(EINVAL);
    nx_assert0(pool->type == NXMEDIA_TYPE_VIDEO);
    *width = pool->width;
    *height = pool->height;
    *format = pool->format;
    *align = pool->align;
    return 0;
}

int kr_frame_pool_get_audio_config(KRFramePool *pool, int *channels, int *nb_samples,
                                   int *format, int *align)
{
    if (!pool)
        return NXERROR(EINVAL);
    nx_assert0(pool->type == NXMEDIA_TYPE_AUDIO);
    *channels = pool->channels;
    *nb_samples = pool->nb_samples;
    *format = pool->format;
    *align = pool->align;
    return 0;
}

// Also clears the caller's pointer, which the link functions test straight afterwards to decide
// whether to build a new pool.
void kr_frame_pool_uninit(KRFramePool **pool)
{
    if (!*pool)
        return;
    for (int i = 0; i < 4; i++)
        nx_buffer_pool_uninit(&(*pool)->pools[i]);
    nx_freep(pool);
}

// The destination pad's own callback is asked first. A null from it is not final: the default
// allocator then tries on the same link.
NXFrame *kr_link_get_video_buffer(NXFilterLink *link, int w, int h)
{
    if (link->dstpad->get_buffer.video) {
        NXFrame *f = link->dstpad->get_buffer.video(link, w, h);
        if (f)
            return f;
    }
    return kr_link_default_video_buffer_aligned(link, w, h);
}

NXFrame *kr_link_get_audio_buffer(NXFilterLink *link, int nb_samples)
{
    if (link->dstpad->get_buffer.audio) {
        NXFrame *f = link->dstpad->get_buffer.audio(link, nb_samples);
        if (f)
            return f;
    }
    return kr_link_default_audio_buffer(link, nb_samples);
}

NXFrame *kr_link_default_video_buffer(NXFilterLink *link, int w, int h, int align)
{
    // When the link's format is that of its hardware frames context, the frame comes from that
    // context; align, w, h and the link's pool play no part.
    if (link->hw_frames_ctx &&
        reinterpret_cast<NXHWFramesContext *>(link->hw_frames_ctx->data)->format == link->format) {
        NXFrame *frame = nx_frame_alloc();
        if (frame && nx_hwframe_get_buffer(link->hw_frames_ctx, frame, 0) < 0)
            nx_frame_free(&frame);
        return frame;
    }
    if (!is_pow2(align) || w < 0 || h < 0 || w > INT32_MAX - align || h > INT32_MAX - align)
        return nullptr;
    if (link->pool) {
        int pw, ph, pfmt, palign;
        if (kr_frame_pool_get_video_config(link->pool, &pw, &ph, &pfmt, &palign) < 0)
            return nullptr;
        if (NXALIGN(w, align) != NXALIGN(pw, palign) || NXALIGN(h, align) != NXALIGN(ph, palign) ||
            pfmt != link->format || palign != align)
            kr_frame_pool_uninit(&link->pool);
    }
    if (!link->pool) {
        link->pool = kr_frame_pool_video_init(nx_buffer_allocz, w, h, link->format, align);
        if (!link->pool)
            return nullptr;
    }
    NXFrame *frame = kr_frame_pool_get(link->pool);
    if (!frame)
        return nullptr;
    // A pool stores geometry and format only, so the link's other properties are set on each frame
    // anew.
    frame->sample_aspect_ratio = link->sample_aspect_ratio;
    frame->colorspace = static_cast<NXColorSpace>(link->colorspace);
    frame->color_range = static_cast<NXColorRange>(link->color_range);
    frame->alpha_mode = static_cast<NXAlphaMode>(link->alpha_mode);
    return frame;
}

NXFrame *kr_link_default_video_buffer_aligned(NXFilterLink *link, int w, int h)
{
    return kr_link_default_video_buffer(link, w, h, static_cast<int>(nx_cpu_max_align()));
}

NXFrame *kr_link_default_audio_buffer(NXFilterLink *link, int nb_samples)
{
    const int channels = link->ch_layout.nb_channels;
    const int align = static_cast<int>(nx_cpu_max_align());
    if (link->pool) {
        int pchannels, psamples, pfmt, palign;
        if (kr_frame_pool_get_audio_config(link->pool, &pchannels, &psamples, &pfmt, &palign) < 0)
            return nullptr;
        // A pool with room for more samples is kept: one built for 1024 serves a request for 512,
        // while 2048 forces a new one. The other values must match exactly.
        if (pchannels != channels || psamples < nb_samples || pfmt != link->format ||
            palign != align)
            kr_frame_pool_uninit(&link->pool);
    }
    if (!link->pool) {
        link->pool = kr_frame_pool_audio_init(nx_buffer_allocz, channels, nb_samples, link->format,
                                              align);
        if (!link->pool)
            return nullptr;
    }
    NXFrame *frame = kr_frame_pool_get(link->pool);
    if (!frame)
        return nullptr;
    // The frame arrives with the pool's sample count, which may be larger than the one asked for.
    frame->nb_samples = nb_samples;
    if (link->ch_layout.order != NX_CHANNEL_ORDER_UNSPEC &&
        nx_channel_layout_copy(&frame->ch_layout, &link->ch_layout) < 0) {
        nx_frame_free(&frame);
        return nullptr;
    }
    frame->sample_rate = link->sample_rate;
    // Pooled buffers are reused and may still hold earlier samples.
    nx_samples_set_silence(frame->extended_data, 0, nb_samples, channels,
                           static_cast<NXSampleFormat>(link->format));
    return frame;
}

// Lets a filter that hands frames on get them from the link after it: the request goes to the
// destination's first output and may travel further if that pad does the same. Without an output
// it returns null, which kr_link_get_video_buffer answers with its default allocator when this is
// the pad's callback.
NXFrame *kr_link_passthrough_video_buffer(NXFilterLink *link, int w, int h)
{
    if (!link->dst->nb_outputs || !link->dst->outputs[0])
        return nullptr;
    return kr_link_get_video_buffer(link->dst->outputs[0], w, h);
}

NXFrame *kr_link_passthrough_audio_buffer(NXFilterLink *link, int nb_samples)
{
    if (!link->dst->nb_outputs || !link->dst->outputs[0])
        return nullptr;
    return kr_link_get_audio_buffer(link->dst->outputs[0], nb_samples);
}
