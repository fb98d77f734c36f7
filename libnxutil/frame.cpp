/*
 * Manages the life of a frame: allocating its planes, sharing, copying and moving them, handling
 * side data, and cropping. A frame struct holds references to counted buffers plus plane pointers
 * into them, so sharing a frame takes new references and copies the pointers. With few planes
 * extended_data points at the frame's own data array, and code that copies the struct or its
 * pointers has to redirect it. Failure paths lean on unref, which releases whatever was filled in
 * so far and restores the defaults, so fields must be null or valid at each step.
 */
#include "libnxutil/frame.h"

#include <climits>
#include <cstring>

#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/hwcontext.h"
#include "libnxutil/imgutils.h"
#include "libnxutil/macros.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/pixdesc.h"
#include "libnxutil/refstruct.h"
#include "libnxutil/samplefmt.h"

namespace {

// Overwrites the whole struct without releasing anything, so it is for fresh memory, for frames
// just emptied by unref, or for a source whose contents have moved elsewhere. The result depends
// on the frame's address, because extended_data points back into it.
void get_frame_defaults(NXFrame *frame)
{
    memset(frame, 0, sizeof(*frame));
    frame->pts = NX_NOPTS_VALUE;
    frame->pkt_dts = NX_NOPTS_VALUE;
    frame->best_effort_timestamp = NX_NOPTS_VALUE;
    frame->duration = 0;
    frame->sample_aspect_ratio = NXRational{0, 1};
    frame->time_base = NXRational{0, 1};
    frame->format = -1;
    frame->extended_data = frame->data;
    frame->color_primaries = NXCOL_PRI_UNSPECIFIED;
    frame->color_trc = NXCOL_TRC_UNSPECIFIED;
    frame->colorspace = NXCOL_SPC_UNSPECIFIED;
    frame->color_range = NXCOL_RANGE_UNSPECIFIED;
    frame->chroma_location = NXCHROMA_LOC_UNSPECIFIED;
    frame->alpha_mode = NX_ALPHA_MODE_UNSPECIFIED;
    frame->flags = 0;
}

// Puts all planes in one allocation held by buf[0]. The align value must be a power of two, since
// it is used as a bit mask. Line sizes already set by the caller are kept.
int get_video_buffer(NXFrame *frame, int align)
{
    const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(frame->format);
    if (!desc)
        return NXERROR(EINVAL);
    int ret = nx_image_check_size(frame->width, frame->height, 0, nullptr);
    if (ret < 0)
        return ret;

    if (!frame->linesize[0]) {
        // Smallest width alignment whose first line size is aligned.
        for (int i = 1; i <= align; i += i) {
            // For 8-bit 4:2:0, width 100 and align 64, the tries give 100, 100, 100, 104, 112 and
            // then 128, which stops the loop at i = 32. Widening the width first keeps the plane
            // line sizes in proportion: 128 for luma and 64 for chroma.
            ret = nx_image_fill_linesizes(frame->linesize, frame->format,
                                          NXALIGN(frame->width, i));
            if (ret < 0)
                return ret;
            if (!(frame->linesize[0] & (align - 1)))
                break;
        }
        // Planes other than the first may still be unaligned here, and the first too if no width
        // step was enough.
        for (int i = 0; i < 4 && frame->linesize[i]; i++)
            frame->linesize[i] = NXALIGN(frame->linesize[i], align);
    }

    ptrdiff_t linesizes[4];
    for (int i = 0; i < 4; i++)
        linesizes[i] = frame->linesize[i];
    // Extra rows are reserved below the picture: a height of 1080 is laid out as 1088. The same
    // value must go to both the size and the pointer calculation, or the planes would not match
    // the allocation.
    const int padded_height = NXALIGN(frame->height, 32);
    size_t sizes[4];
    ret = nx_image_fill_plane_sizes(sizes, frame->format, padded_height, linesizes);
    if (ret < 0)
        return ret;

    // Padding between planes lets SIMD code run whole vectors past edges.
    const size_t plane_padding = NXMAX(64, align);
    // Leaves room for the pointer moves below: at most 3 * plane_padding plus align - 1 bytes for
    // the last plane. With align 64 the reserve is 512 bytes, the largest move 255.
    size_t total_size = 4 * plane_padding + 4 * static_cast<size_t>(align);
    for (int i = 0; i < 4; i++) {
        // Tested before adding, so the sum cannot wrap to a small allocation.
        if (sizes[i] > SIZE_MAX - total_size)
            return NXERROR(EINVAL);
        total_size += sizes[i];
    }

    frame->buf[0] = nx_buffer_alloc(total_size);
    if (!frame->buf[0]) {
        nx_frame_unref(frame);
        return NXERROR(ENOMEM);
    }
    ret = nx_image_fill_pointers(frame->data, frame->format, padded_height,
                                 frame->buf[0]->data, frame->linesize);
    if (ret < 0) {
        nx_frame_unref(frame);
        return ret;
    }
    for (int i = 1; i < 4; i++) {
        if (frame->data[i]) {
            // Plane i moves i paddings further than the packed layout, then up to the next aligned
            // address. With align 64, a plane at offset 1000 from an aligned base goes to 1064 and
            // then 1088 for i = 1. Later planes move further, so the gaps stay open.
            uintptr_t p = reinterpret_cast<uintptr_t>(frame->data[i]) + i * plane_padding;
            p = (p + align - 1) & ~static_cast<uintptr_t>(align - 1);
            frame->data[i] = reinterpret_cast<uint8_t *>(p);
        }
    }
    frame->extended_data = frame->data;
    return 0;
}

// Gives each plane a buffer of its own: one per channel for planar formats, a single one for
// interleaved samples. A line size set by the caller is used as it is.
int get_audio_buffer(NXFrame *frame, int align)
{
    const int planar = nx_sample_fmt_is_planar(static_cast<NXSampleFormat>(frame->format));
    const int channels = frame->ch_layout.nb_channels;
    const int planes = planar ? channels : 1;
    if (!frame->linesize[0]) {
        const int ret = nx_samples_get_buffer_size(&frame->linesize[0], channels,
                                                   frame->nb_samples,
                                                   static_cast<NXSampleFormat>(frame->format),
                                                   align);
        if (ret < 0)
            return ret;
    }
    // Done after the size calculation, which receives the caller's original value. From here on
    // align serves as a mask and must be a positive power of two.
    if (align <= 0)
        align = 64;

    // extended_data lists all planes, while extended_buf holds just the buffers that do not fit in
    // buf. Ten planar channels with eight built-in slots give 10 and 2 entries. Both arrays are
    // zeroed, so unref can handle a half-filled frame.
    if (planes > NX_NUM_DATA_POINTERS) {
        frame->extended_data = static_cast<uint8_t **>(
            nx_calloc(planes, sizeof(*frame->extended_data)));
        frame->extended_buf = static_cast<NXBufferRef **>(
            nx_calloc(planes - NX_NUM_DATA_POINTERS, sizeof(*frame->extended_buf)));
        if (!frame->extended_data || !frame->extended_buf) {
            nx_freep(&frame->extended_data);
            nx_freep(&frame->extended_buf);
            return NXERROR(ENOMEM);
        }
        frame->nb_extended_buf = planes - NX_NUM_DATA_POINTERS;
    } else {
        frame->extended_data = frame->data;
    }

    if (static_cast<size_t>(frame->linesize[0]) > SIZE_MAX - align)
        return NXERROR(EINVAL);
    // The extra align bytes pay for rounding the start up: a buffer beginning 16 bytes past a
    // 64-byte boundary loses 48 bytes at the front and still holds a full line.
    const size_t size = static_cast<size_t>(frame->linesize[0]) + align;
    for (int i = 0; i < planes; i++) {
        NXBufferRef *b = nx_buffer_alloc(size);
        if (!b) {
            // The buffers of earlier planes are already stored in the frame, so unref releases
            // them as well.
            nx_frame_unref(frame);
            return NXERROR(ENOMEM);
        }
        uintptr_t p = reinterpret_cast<uintptr_t>(b->data);
        p = (p + align - 1) & ~static_cast<uintptr_t>(align - 1);
        uint8_t *plane = reinterpret_cast<uint8_t *>(p);
        if (i < NX_NUM_DATA_POINTERS) {
            frame->buf[i] = b;
            frame->data[i] = plane;
        } else {
            frame->extended_buf[i - NX_NUM_DATA_POINTERS] = b;
        }
        frame->extended_data[i] = plane;
    }
    return 0;
}

// Shared by ref, replace, copy-props and make-writable; force_copy copies
// side-data payloads instead of sharing them.
int frame_copy_props(NXFrame *dst, const NXFrame *src, bool force_copy)
{
    // Format, dimensions, sample count, channel layout and plane pointers are left to the caller.
    dst->pict_type = src->pict_type;
    dst->sample_aspect_ratio = src->sample_aspect_ratio;
    dst->crop_top = src->crop_top;
    dst->crop_bottom = src->crop_bottom;
    dst->crop_left = src->crop_left;
    dst->crop_right = src->crop_right;
    dst->pts = src->pts;
    dst->duration = src->duration;
    dst->repeat_pict = src->repeat_pict;
    dst->sample_rate = src->sample_rate;
    dst->opaque = src->opaque;
    dst->pkt_dts = src->pkt_dts;
    dst->time_base = src->time_base;
    dst->quality = src->quality;
    dst->best_effort_timestamp = src->best_effort_timestamp;
    dst->flags = src->flags;
    dst->decode_error_flags = src->decode_error_flags;
    dst->color_primaries = src->color_primaries;
    dst->color_trc = src->color_trc;
    dst->colorspace = src->colorspace;
    dst->color_range = src->color_range;
    dst->chroma_location = src->chroma_location;
    dst->alpha_mode = src->alpha_mode;

    nx_dict_copy(&dst->metadata, src->metadata, 0);

    for (int i = 0; i < src->nb_side_data; i++) {
        const NXFrameSideData *sd_src = src->side_data[i];
        // Pan-scan data is tied to the picture size, so it is dropped when the sizes differ.
        // Callers that want it kept must set dst's width and height before coming here.
        if (sd_src->type == NX_FRAME_DATA_PANSCAN &&
            (src->width != dst->width || src->height != dst->height))
            continue;
        NXFrameSideData *sd_dst;
        if (force_copy) {
            sd_dst = nx_frame_new_side_data(dst, sd_src->type, sd_src->size);
            if (sd_dst && sd_src->size)
                memcpy(sd_dst->data, sd_src->data, sd_src->size);
        } else {
            // Sharing takes a new reference to the payload. The new entry takes over that
            // reference when it is created; if creation fails it is still ours and is released
            // here.
            NXBufferRef *ref = nx_buffer_ref(sd_src->buf);
            sd_dst = ref ? nx_frame_new_side_data_from_buf(dst, sd_src->type, ref) : nullptr;
            if (!sd_dst)
                nx_buffer_unref(&ref);
        }
        if (!sd_dst) {
            // Clears all of dst's side data, including entries it had before the call. Otherwise
            // new entries are added to the existing ones, which is why replace empties the list
            // first.
            nx_frame_side_data_free(&dst->side_data, &dst->nb_side_data);
            return NXERROR(ENOMEM);
        }
        nx_dict_copy(&sd_dst->metadata, sd_src->metadata, 0);
    }

    nx_refstruct_replace(&dst->private_ref, src->private_ref);
    return nx_buffer_replace(&dst->opaque_ref, src->opaque_ref);
}

// Duplicates a separate extended plane array (more than eight planes).
int copy_extended_data(NXFrame *dst, const NXFrame *src)
{
    // A source that uses its built-in array must not have that pointer copied, as it would lead
    // into the other struct. The old dst pointer is overwritten without being freed, so callers
    // release it beforehand.
    if (src->extended_data == src->data) {
        dst->extended_data = dst->data;
        return 0;
    }
    // The array has one entry per channel, so dst's channel layout must be copied before this
    // runs.
    const int ch = dst->ch_layout.nb_channels;
    if (ch <= 0)
        return NXERROR(EINVAL);
    dst->extended_data = static_cast<uint8_t **>(
        nx_malloc_array(ch, sizeof(*dst->extended_data)));
    if (!dst->extended_data) {
        // Points back at the frame's own array, which unref recognises and does not free.
        dst->extended_data = dst->data;
        return NXERROR(ENOMEM);
    }
    memcpy(dst->extended_data, src->extended_data, sizeof(*dst->extended_data) * ch);
    return 0;
}

// Frees the array only when it is a separate allocation; the built-in one is part of the frame.
void free_extended_data(NXFrame *frame)
{
    if (frame->extended_data != frame->data)
        nx_freep(&frame->extended_data);
    frame->extended_data = frame->data;
}

}  // namespace

// Creates an empty frame with no plane buffers. The memory comes unzeroed, and the defaults step
// sets every byte.
NXFrame *nx_frame_alloc(void)
{
    NXFrame *frame = static_cast<NXFrame *>(nx_malloc(sizeof(*frame)));
    if (frame)
        get_frame_defaults(frame);
    return frame;
}

// Releases the contents before the struct and clears the caller's pointer, so a second call with
// the same variable does nothing.
void nx_frame_free(NXFrame **frame)
{
    if (!frame || !*frame)
        return;
    nx_frame_unref(*frame);
    nx_freep(frame);
}

// Drops every reference the frame holds and leaves it reusable. The struct itself stays allocated,
// and format, dimensions and line sizes are reset too, so they must be set again before asking for
// new buffers.
void nx_frame_unref(NXFrame *frame)
{
    if (!frame)
        return;
    nx_frame_side_data_free(&frame->side_data, &frame->nb_side_data);
    for (int i = 0; i < NX_NUM_DATA_POINTERS; i++)
        nx_buffer_unref(&frame->buf[i]);
    // The entries go before the array that holds them, and the count is still needed here; the
    // reset at the end clears it.
    for (int i = 0; i < frame->nb_extended_buf; i++)
        nx_buffer_unref(&frame->extended_buf[i]);
    nx_freep(&frame->extended_buf);
    nx_dict_free(&frame->metadata);
    nx_buffer_unref(&frame->hw_frames_ctx);
    nx_buffer_unref(&frame->opaque_ref);
    nx_refstruct_unref(&frame->private_ref);
    if (frame->extended_data != frame->data)
        nx_freep(&frame->extended_data);
    nx_channel_layout_uninit(&frame->ch_layout);
    get_frame_defaults(frame);
}

// Format and dimensions, or sample count and channel layout, must be set first. A frame with both
// a picture size and a sample count is treated as video. An align of 0 or less means 64 for video,
// while audio gets the value unchanged and settles it itself.
int nx_frame_get_buffer(NXFrame *frame, int align)
{
    if (frame->format < 0)
        return NXERROR(EINVAL);
    if (frame->width > 0 && frame->height > 0)
        return get_video_buffer(frame, align > 0 ? align : 64);
    if (frame->nb_samples > 0 && nx_channel_layout_check(&frame->ch_layout))
        return get_audio_buffer(frame, align);
    return NXERROR(EINVAL);
}

// Expects an empty dst: its pointers are overwritten, not released, so old contents would leak. On
// failure dst is unreferenced and back at its defaults.
int nx_frame_ref(NXFrame *dst, const NXFrame *src)
{
    int ret;
    // Set before the properties are copied, because the pan-scan test compares both frames' sizes,
    // and because the copying branch allocates from these values.
    dst->format = src->format;
    dst->width = src->width;
    dst->height = src->height;
    dst->nb_samples = src->nb_samples;

    ret = frame_copy_props(dst, src, false);
    if (ret < 0)
        goto fail;
    ret = nx_channel_layout_copy(&dst->ch_layout, &src->ch_layout);
    if (ret < 0)
        goto fail;

    if (!src->buf[0]) {
        // Not reference-counted: the data belongs to someone else, so copy.
        ret = nx_frame_get_buffer(dst, 0);
        if (ret < 0)
            goto fail;
        ret = nx_frame_copy(dst, src);
        if (ret < 0)
            goto fail;
        return 0;
    }

    for (int i = 0; i < NX_NUM_DATA_POINTERS; i++) {
        if (!src->buf[i])
            continue;
        // Slots of buf that are null in the source are skipped and keep what dst had, which is
        // null for an empty frame.
        dst->buf[i] = nx_buffer_ref(src->buf[i]);
        if (!dst->buf[i]) {
            ret = NXERROR(ENOMEM);
            goto fail;
        }
    }
    if (src->extended_buf) {
        // Zeroed memory matters: if a reference fails half way, unref walks all entries and meets
        // null for the rest.
        dst->extended_buf = static_cast<NXBufferRef **>(
            nx_calloc(src->nb_extended_buf, sizeof(*dst->extended_buf)));
        if (!dst->extended_buf) {
            ret = NXERROR(ENOMEM);
            goto fail;
        }
        dst->nb_extended_buf = src->nb_extended_buf;
        for (int i = 0; i < src->nb_extended_buf; i++) {
            dst->extended_buf[i] = nx_buffer_ref(src->extended_buf[i]);
            if (!dst->extended_buf[i]) {
                ret = NXERROR(ENOMEM);
                goto fail;
            }
        }
    }
    if (src->hw_frames_ctx) {
        dst->hw_frames_ctx = nx_buffer_ref(src->hw_frames_ctx);
        if (!dst->hw_frames_ctx) {
            ret = NXERROR(ENOMEM);
            goto fail;
        }
    }
    ret = copy_extended_data(dst, src);
    if (ret < 0)
        goto fail;
    // The new references keep the planes alive, so the addresses can be shared as they are.
    // Writing through either frame now changes both, until one is made writable.
    memcpy(dst->data, src->data, sizeof(src->data));
    memcpy(dst->linesize, src->linesize, sizeof(src->linesize));
    if (src->extended_data == src->data)
        dst->extended_data = dst->data;
    return 0;

fail:
    nx_frame_unref(dst);
    return ret;
}

// Unlike ref, dst may already hold a frame; its old contents are released or replaced along the
// way. If any step fails dst ends up empty, not with its former contents.
int nx_frame_replace(NXFrame *dst, const NXFrame *src)
{
    int ret;
    if (dst == src)
        return NXERROR(EINVAL);

    if (!src->buf[0]) {
        // Without counted buffers there is nothing to share. If the source has plane pointers, ref
        // makes a deep copy of them; if not, just the properties are carried over.
        nx_frame_unref(dst);
        if (src->data[0] || src->data[1] || src->data[2] || src->data[3])
            return nx_frame_ref(dst, src);
        ret = frame_copy_props(dst, src, false);
        if (ret < 0)
            goto fail;
        return 0;
    }

    dst->format = src->format;
    dst->width = src->width;
    dst->height = src->height;
    dst->nb_samples = src->nb_samples;
    ret = nx_channel_layout_copy(&dst->ch_layout, &src->ch_layout);
    if (ret < 0)
        goto fail;

    // Copying properties adds to these two, so the old ones must go first or they would mix with
    // the source's.
    nx_frame_side_data_free(&dst->side_data, &dst->nb_side_data);
    nx_dict_free(&dst->metadata);
    ret = frame_copy_props(dst, src, false);
    if (ret < 0)
        goto fail;

    for (int i = 0; i < NX_NUM_DATA_POINTERS; i++) {
        ret = nx_buffer_replace(&dst->buf[i], src->buf[i]);
        if (ret < 0)
            goto fail;
    }

    if (src->extended_buf) {
        if (dst->nb_extended_buf != src->nb_extended_buf) {
            // Shrinking from 4 to 2 entries releases entries 2 and 3 before the array is cut,
            // since they could not be reached afterwards. Growing from 1 to 3 nulls entries 1 and
            // 2 below, so that the replace loop and unref do not read garbage.
            for (int i = src->nb_extended_buf; i < dst->nb_extended_buf; i++)
                nx_buffer_unref(&dst->extended_buf[i]);
            NXBufferRef **tmp = static_cast<NXBufferRef **>(nx_realloc_array(
                dst->extended_buf, src->nb_extended_buf, sizeof(*dst->extended_buf)));
            if (!tmp) {
                ret = NXERROR(ENOMEM);
                goto fail;
            }
            for (int i = dst->nb_extended_buf; i < src->nb_extended_buf; i++)
                tmp[i] = nullptr;
            // Stored only after success: when the resize fails, dst still owns the old array and
            // its count, and unref can release both.
            dst->extended_buf = tmp;
            dst->nb_extended_buf = src->nb_extended_buf;
        }
        for (int i = 0; i < src->nb_extended_buf; i++) {
            ret = nx_buffer_replace(&dst->extended_buf[i], src->extended_buf[i]);
            if (ret < 0)
                goto fail;
        }
    } else if (dst->extended_buf) {
        for (int i = 0; i < dst->nb_extended_buf; i++)
            nx_buffer_unref(&dst->extended_buf[i]);
        nx_freep(&dst->extended_buf);
        dst->nb_extended_buf = 0;
    }

    ret = nx_buffer_replace(&dst->hw_frames_ctx, src->hw_frames_ctx);
    if (ret < 0)
        goto fail;

    // Freed before the copy, which overwrites the pointer. The channel layout is already the
    // source's, so the new array gets the right length.
    free_extended_data(dst);
    ret = copy_extended_data(dst, src);
    if (ret < 0)
        goto fail;
    memcpy(dst->data, src->data, sizeof(src->data));
    memcpy(dst->linesize, src->linesize, sizeof(src->linesize));
    return 0;

fail:
    nx_frame_unref(dst);
    return ret;
}

// Transfers ownership without touching any reference count. dst is overwritten, so it must hold
// nothing that needs releasing.
void nx_frame_move_ref(NXFrame *dst, NXFrame *src)
{
    *dst = *src;
    // After the struct copy dst's pointer still leads to src's built-in array, so it is
    // redirected. A separately allocated array simply changes owner.
    if (src->extended_data == src->data)
        dst->extended_data = dst->data;
    // Forgets the moved pointers; releasing them here would take the buffers away from dst.
    get_frame_defaults(src);
}

// Returns a new frame sharing the source's buffers, or holding a copy if they are not counted.
// When ref fails, free sets ret to null and that is what is returned.
NXFrame *nx_frame_clone(const NXFrame *src)
{
    NXFrame *ret = nx_frame_alloc();
    if (!ret)
        return nullptr;
    if (nx_frame_ref(ret, src) < 0)
        nx_frame_free(&ret);
    return ret;
}

// A frame without counted buffers reports 0, since nobody can tell who else uses its data.
// Otherwise one shared buffer is enough to make the whole frame read-only. The double negation
// turns each answer into 0 or 1 for the bitwise and.
int nx_frame_is_writable(const NXFrame *frame)
{
    if (!frame->buf[0])
        return 0;
    int ret = 1;
    for (int i = 0; i < NX_NUM_DATA_POINTERS; i++)
        if (frame->buf[i])
            ret &= !!nx_buffer_is_writable(frame->buf[i]);
    for (int i = 0; i < frame->nb_extended_buf; i++)
        ret &= !!nx_buffer_is_writable(frame->extended_buf[i]);
    return ret;
}

// Copies the frame into fresh buffers unless it is already writable. The new frame is completed in
// tmp first, so an error on the way leaves the original as it was.
int nx_frame_make_writable(NXFrame *frame)
{
    if (nx_frame_is_writable(frame))
        return 0;

    NXFrame tmp;
    get_frame_defaults(&tmp);
    tmp.format = frame->format;
    tmp.width = frame->width;
    tmp.height = frame->height;
    tmp.nb_samples = frame->nb_samples;
    int ret = nx_channel_layout_copy(&tmp.ch_layout, &frame->ch_layout);
    if (ret < 0) {
        nx_frame_unref(&tmp);
        return ret;
    }
    // Hardware frames take their storage from the frames context they belong to, not from ordinary
    // memory.
    if (frame->hw_frames_ctx)
        ret = nx_hwframe_get_buffer(frame->hw_frames_ctx, &tmp, 0);
    else
        ret = nx_frame_get_buffer(&tmp, 0);
    if (ret < 0) {
        nx_frame_unref(&tmp);
        return ret;
    }
    ret = nx_frame_copy(&tmp, frame);
    if (ret < 0) {
        nx_frame_unref(&tmp);
        return ret;
    }
    // Side-data payloads are copied too, so the result does not share them with other users of the
    // old frame.
    ret = frame_copy_props(&tmp, frame, true);
    if (ret < 0) {
        nx_frame_unref(&tmp);
        return ret;
    }
    // The old contents are released before the move, which would otherwise overwrite and leak
    // them. The move also redirects extended_data, which may point into the local tmp.
    nx_frame_unref(frame);
    nx_frame_move_ref(frame, &tmp);
    return 0;
}

int nx_frame_copy_props(NXFrame *dst, const NXFrame *src)
{
    return frame_copy_props(dst, src, true);
}

// Copies sample data into planes that dst must already have; nothing is allocated for ordinary
// frames and properties are not touched.
int nx_frame_copy(NXFrame *dst, const NXFrame *src)
{
    if (dst->format != src->format || dst->format < 0)
        return NXERROR(EINVAL);

    if (dst->width > 0 && dst->height > 0) {
        // dst may be larger than src; the copy covers src's dimensions and leaves the remaining
        // area alone.
        if (dst->width < src->width || dst->height < src->height)
            return NXERROR(EINVAL);
        if (src->hw_frames_ctx || dst->hw_frames_ctx)
            return nx_hwframe_transfer_data(dst, src, 0);
        const int planes = nx_pix_fmt_count_planes(dst->format);
        for (int i = 0; i < planes; i++)
            if (!dst->data[i] || !src->data[i])
                return NXERROR(EINVAL);
        nx_image_copy(dst->data, dst->linesize, src->data, src->linesize, dst->format,
                      src->width, src->height);
        return 0;
    }
    if (dst->nb_samples > 0 && nx_channel_layout_check(&dst->ch_layout)) {
        const int planar = nx_sample_fmt_is_planar(static_cast<NXSampleFormat>(dst->format));
        const int channels = dst->ch_layout.nb_channels;
        const int planes = planar ? channels : 1;
        // Audio is stricter than video: sample counts must be equal and the layouts must match, as
        // any nonzero comparison result is refused.
        if (dst->nb_samples != src->nb_samples ||
            nx_channel_layout_compare(&dst->ch_layout, &src->ch_layout))
            return NXERROR(EINVAL);
        for (int i = 0; i < planes; i++)
            if (!dst->extended_data[i] || !src->extended_data[i])
                return NXERROR(EINVAL);
        nx_samples_copy(dst->extended_data, src->extended_data, 0, 0, dst->nb_samples,
                        channels, static_cast<NXSampleFormat>(dst->format));
        return 0;
    }
    return NXERROR(EINVAL);
}

// Finds the buffer by address, because plane and buffer numbers need not agree: video from this
// allocator keeps all planes in buf[0]. The result is the frame's own reference, so a caller that
// wants to keep it must take another. Null means no such plane or no buffer around it.
NXBufferRef *nx_frame_get_plane_buffer(const NXFrame *frame, int plane)
{
    int planes;
    if (frame->nb_samples) {
        const int channels = frame->ch_layout.nb_channels;
        if (!channels)
            return nullptr;
        planes = nx_sample_fmt_is_planar(static_cast<NXSampleFormat>(frame->format)) ? channels : 1;
    } else {
        planes = 4;
    }
    if (plane < 0 || plane >= planes || !frame->extended_data[plane])
        return nullptr;
    const uintptr_t data = reinterpret_cast<uintptr_t>(frame->extended_data[plane]);
    auto contains = [data](const NXBufferRef *b) {
        const uintptr_t start = reinterpret_cast<uintptr_t>(b->data);
        // The end is exclusive: a buffer of 512 bytes at address 1000 covers 1000 to 1511.
        return data >= start && data < start + b->size;
    };
    for (int i = 0; i < NX_NUM_DATA_POINTERS && frame->buf[i]; i++)
        if (contains(frame->buf[i]))
            return frame->buf[i];
    for (int i = 0; i < frame->nb_extended_buf; i++)
        if (contains(frame->extended_buf[i]))
            return frame->extended_buf[i];
    return nullptr;
}

// On success the entry takes over buf. On failure the caller still owns it, and both callers in
// this code release it themselves.
NXFrameSideData *nx_frame_new_side_data_from_buf(NXFrame *frame, NXFrameSideDataType type,
                                                 NXBufferRef *buf)
{
    return kr_side_data_append_entry(&frame->side_data, &frame->nb_side_data, type, buf);
}

NXFrameSideData *nx_frame_new_side_data(NXFrame *frame, NXFrameSideDataType type, size_t size)
{
    NXBufferRef *buf = nx_buffer_alloc(size);
    NXFrameSideData *ret = nx_frame_new_side_data_from_buf(frame, type, buf);
    if (!ret)
        nx_buffer_unref(&buf);
    return ret;
}

// The entry still belongs to the frame, so it is gone once its type is removed or the frame is
// unreferenced.
NXFrameSideData *nx_frame_get_side_data(const NXFrame *frame, NXFrameSideDataType type)
{
    return const_cast<NXFrameSideData *>(nx_frame_side_data_get(
        const_cast<const NXFrameSideData *const *>(frame->side_data), frame->nb_side_data, type));
}

void nx_frame_remove_side_data(NXFrame *frame, NXFrameSideDataType type)
{
    nx_frame_side_data_remove(&frame->side_data, &frame->nb_side_data, type);
}

// Works out how many bytes each plane pointer moves for the top and left crop. For 8-bit planar
// 4:2:0 with line sizes 1920 and 960, top 8 and left 16 give 8 * 1920 + 16 = 15376 for luma and 4
// * 960 + 8 = 3848 for chroma.
int kr_frame_calc_cropping_offsets(size_t offsets[4], const NXFrame *frame,
                                   const NXPixFmtDescriptor *desc)
{
    for (int i = 0; i < 4 && frame->data[i]; i++) {
        const bool chroma = i == 1 || i == 2;
        const int shift_x = chroma ? desc->log2_chroma_w : 0;
        const int shift_y = chroma ? desc->log2_chroma_h : 0;
        // Plane 1 of a palette format holds the palette, not pixels, so it must not move.
        if ((desc->flags & NX_PIX_FMT_FLAG_PAL) && i == 1) {
            offsets[i] = 0;
            break;
        }
        const NXComponentDescriptor *comp = nullptr;
        // The first component found in the plane supplies the step between pixels, which also
        // covers interleaved planes. A plane pointer without a matching component is reported as
        // an error.
        for (int j = 0; j < desc->nb_components; j++) {
            if (desc->comp[j].plane == i) {
                comp = &desc->comp[j];
                break;
            }
        }
        if (!comp)
            return NXERROR_BUG;
        offsets[i] = (frame->crop_top >> shift_y) * frame->linesize[i] +
                     (frame->crop_left >> shift_x) * comp->step;
    }
    return 0;
}

// Turns the crop fields into moved plane pointers and a smaller size, without copying pixels. The
// buffers stay as they are, so the cut edges remain in memory.
int nx_frame_apply_cropping(NXFrame *frame, int flags)
{
    if (frame->width <= 0 || frame->height <= 0)
        return NXERROR(EINVAL);
    // At least one column and one row must remain: width 100 with left 60 and right 40 is refused
    // with ERANGE.
    if (frame->crop_left >= INT_MAX - frame->crop_right ||
        frame->crop_top >= INT_MAX - frame->crop_bottom ||
        (frame->crop_left + frame->crop_right) >= static_cast<size_t>(frame->width) ||
        (frame->crop_top + frame->crop_bottom) >= static_cast<size_t>(frame->height))
        return NXERROR(ERANGE);

    const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(frame->format);
    if (!desc)
        return NXERROR_BUG;

    // Hardware and bitstream formats can only lose their right and bottom.
    if (desc->flags & (NX_PIX_FMT_FLAG_BITSTREAM | NX_PIX_FMT_FLAG_HWACCEL)) {
        // The left and top crop values stay in the frame for the caller to deal with.
        frame->width -= static_cast<int>(frame->crop_right);
        frame->height -= static_cast<int>(frame->crop_bottom);
        frame->crop_right = 0;
        frame->crop_bottom = 0;
        return 0;
    }

    size_t offsets[4] = {};
    int ret = kr_frame_calc_cropping_offsets(offsets, frame, desc);
    if (ret < 0)
        return ret;

    if (!(flags & NX_FRAME_CROP_UNALIGNED)) {
        // Keep every plane 32-byte aligned: leave part of the left edge.
        const int log2_crop_align = frame->crop_left ? __builtin_ctzll(frame->crop_left) : INT_MAX;
        int min_log2_align = INT_MAX;
        for (int i = 0; i < 4 && frame->data[i]; i++) {
            // Counting trailing zeros is undefined for 0, and an offset of 0 disturbs no
            // alignment, so it counts as the best possible.
            const int log2_align = offsets[i] ? __builtin_ctzll(offsets[i]) : INT_MAX;
            min_log2_align = NXMIN(log2_align, min_log2_align);
        }
        if (log2_crop_align < min_log2_align)
            return NXERROR_BUG;
        if (min_log2_align < 5 && log2_crop_align != INT_MAX) {
            // For 8-bit 4:2:0 with left 72, no top crop and 64-byte line sizes, the offsets are 72
            // and 36, aligned to 2^3 and 2^2. The mask clears 5 + 3 - 2 = 6 bits, so left becomes
            // 64 and the offsets 64 and 32. With left at 0 there is nothing to give back, so that
            // case is skipped.
            frame->crop_left &= ~((size_t(1) << (5 + log2_crop_align - min_log2_align)) - 1);
            ret = kr_frame_calc_cropping_offsets(offsets, frame, desc);
            if (ret < 0)
                return ret;
        }
    }

    // Runs after the last check that can fail, so on an error the plane pointers have not moved.
    for (int i = 0; i < 4 && frame->data[i]; i++)
        frame->data[i] += offsets[i];

    // Uses the possibly reduced left crop: width 1920 with left 72 cut to 64 and right 8 becomes
    // 1848, and the 8 extra columns stay visible.
    frame->width -= static_cast<int>(frame->crop_left + frame->crop_right);
    frame->height -= static_cast<int>(frame->crop_top + frame->crop_bottom);
    // Cleared because they are now part of the pointers and size; a second call then cuts nothing
    // more.
    frame->crop_left = 0;
    frame->crop_right = 0;
    frame->crop_top = 0;
    frame->crop_bottom = 0;
    return 0;
}
