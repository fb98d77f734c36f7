// Codec parameters: allocation, deep copy and the transfers to and from a
// codec context.
#include "libnxcodec/codec_par.h"

#include <cstring>

#include "libnxcodec/nxcodec.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"

namespace {

// Releases the three owned members, the extradata, channel layout and side data, then puts every
// field back to its default. The owned members must be valid or zeroed on entry, since they are
// released before being overwritten; raw uninitialised memory must not be passed.
void reset_to_defaults(NXCodecParameters *par)
{
    nx_freep(&par->extradata);
    nx_channel_layout_uninit(&par->ch_layout);
    nx_side_data_array_free(&par->coded_side_data, &par->nb_coded_side_data);

    // Must follow the releases above, as it wipes the only pointers to that memory. It also zeroes
    // extradata_size; the assignments below cover fields whose default is spelled out, mostly
    // because it is not zero.
    memset(par, 0, sizeof(*par));
    par->codec_type = NXMEDIA_TYPE_UNKNOWN;
    par->codec_id = NX_CODEC_ID_NONE;
    par->format = -1;
    par->profile = NX_PROFILE_UNKNOWN;
    par->level = NX_LEVEL_UNKNOWN;
    par->sample_aspect_ratio = NXRational{0, 1};
    par->framerate = NXRational{0, 1};
    par->color_primaries = 2;
    par->color_trc = 2;
    par->color_space = 2;
}

// A padded copy of size bytes into *dst (freed first); 0 or -12.
int copy_extradata(uint8_t **dst, int *dst_size, const uint8_t *src, int src_size)
{
    // The old buffer goes before src is read, so src must not point into *dst. Clearing the size
    // here keeps it at 0 on each early return below.
    nx_freep(dst);
    *dst_size = 0;
    // A null source or a size of zero or less counts as success and leaves the destination empty.
    if (!src || src_size <= 0)
        return 0;
    *dst = static_cast<uint8_t *>(
        nx_mallocz(static_cast<size_t>(src_size) + NX_INPUT_BUFFER_PADDING_SIZE));
    if (!*dst)
        return NXERROR(ENOMEM);
    // Only src_size bytes are copied and reported; the zeroed tail is extra. With src_size 10, the
    // buffer has 10 + NX_INPUT_BUFFER_PADDING_SIZE bytes and *dst_size becomes 10.
    memcpy(*dst, src, src_size);
    *dst_size = src_size;
    return 0;
}

} // namespace

// Returns null when allocation fails. The zeroed allocation is what lets reset_to_defaults run on
// a new struct.
NXCodecParameters *nx_codec_params_create(void)
{
    auto *par = static_cast<NXCodecParameters *>(nx_mallocz(sizeof(NXCodecParameters)));
    if (par)
        reset_to_defaults(par);
    return par;
}

// Accepts a null argument or a pointer to null. The reset runs first to release the owned members,
// which freeing the struct alone would leak.
void nx_codec_params_destroy(NXCodecParameters **ppar)
{
    if (!ppar || !*ppar)
        return;
    reset_to_defaults(*ppar);
    nx_freep(ppar);
}

// Deep copy. dst must already be initialised, and must differ from src, because the reset would
// wipe the source before it is read. On failure dst keeps the plain fields copied so far and can
// still be destroyed.
int nx_codec_params_copy(NXCodecParameters *dst, const NXCodecParameters *src)
{
    reset_to_defaults(dst);
    memcpy(dst, src, sizeof(*dst));
    // The memcpy left dst sharing the source's owned memory. These members are cleared before the
    // first step that can fail, otherwise destroying both structs after an early return would free
    // the same memory twice.
    dst->extradata = nullptr;
    dst->extradata_size = 0;
    dst->coded_side_data = nullptr;
    dst->nb_coded_side_data = 0;
    memset(&dst->ch_layout, 0, sizeof(dst->ch_layout));

    int ret = copy_extradata(&dst->extradata, &dst->extradata_size, src->extradata,
                             src->extradata_size);
    if (ret < 0)
        return ret;
    ret = kr_side_data_array_copy(&dst->coded_side_data, &dst->nb_coded_side_data,
                                  src->coded_side_data, src->nb_coded_side_data);
    if (ret < 0)
        return ret;
    return nx_channel_layout_copy(&dst->ch_layout, &src->ch_layout);
}

// Resets par first, so fields outside the context's media type keep their defaults: an audio
// stream ends with width 0, and a subtitle stream with format -1. A failed copy returns early with
// par partly filled.
int nx_codec_params_from_context(NXCodecParameters *par, const NXCodecContext *ctx)
{
    reset_to_defaults(par);

    par->codec_type = ctx->codec_type;
    par->codec_id = ctx->codec_id;
    par->codec_tag = ctx->codec_tag;
    par->bit_rate = ctx->bit_rate;
    par->bits_per_coded_sample = ctx->bits_per_coded_sample;
    par->bits_per_raw_sample = ctx->bits_per_raw_sample;
    par->profile = ctx->profile;
    par->level = ctx->level;

    switch (par->codec_type) {
    case NXMEDIA_TYPE_VIDEO:
        par->format = ctx->pix_fmt;
        par->width = ctx->width;
        par->height = ctx->height;
        par->field_order = ctx->field_order;
        par->color_range = ctx->color_range;
        par->color_primaries = ctx->color_primaries;
        par->color_trc = ctx->color_trc;
        par->color_space = ctx->colorspace;
        par->chroma_location = ctx->chroma_sample_location;
        par->sample_aspect_ratio = ctx->sample_aspect_ratio;
        par->video_delay = ctx->has_b_frames;
        par->framerate = ctx->framerate;
        par->alpha_mode = ctx->alpha_mode;
        break;
    case NXMEDIA_TYPE_AUDIO: {
        par->format = ctx->sample_fmt;
        const int ret = nx_channel_layout_copy(&par->ch_layout, &ctx->ch_layout);
        if (ret < 0)
            return ret;
        par->sample_rate = ctx->sample_rate;
        par->block_align = ctx->block_align;
        par->frame_size = ctx->frame_size;
        par->initial_padding = ctx->initial_padding;
        par->trailing_padding = ctx->trailing_padding;
        par->seek_preroll = ctx->seek_preroll;
        break;
    }
    case NXMEDIA_TYPE_SUBTITLE:
        par->width = ctx->width;
        par->height = ctx->height;
        break;
    default:
        break;
    }

    const int ret = copy_extradata(&par->extradata, &par->extradata_size, ctx->extradata,
                                   ctx->extradata_size);
    if (ret < 0)
        return ret;
    return kr_side_data_array_copy(&par->coded_side_data, &par->nb_coded_side_data,
                                   ctx->coded_side_data, ctx->nb_coded_side_data);
}

// Unlike nx_codec_params_from_context, this does not reset its target: context fields that the
// media type does not cover keep their earlier values. The context's old extradata is freed and
// replaced, even when par has none.
int nx_codec_params_to_context(NXCodecContext *ctx, const NXCodecParameters *par)
{
    ctx->codec_type = par->codec_type;
    ctx->codec_id = par->codec_id;
    ctx->codec_tag = par->codec_tag;
    ctx->bit_rate = par->bit_rate;
    ctx->bits_per_coded_sample = par->bits_per_coded_sample;
    ctx->bits_per_raw_sample = par->bits_per_raw_sample;
    ctx->profile = par->profile;
    ctx->level = par->level;

    switch (par->codec_type) {
    case NXMEDIA_TYPE_VIDEO:
        // The same int holds a sample format for audio, so codec_type decides which cast is valid.
        ctx->pix_fmt = static_cast<NXPixelFormat>(par->format);
        ctx->width = par->width;
        ctx->height = par->height;
        ctx->color_primaries = par->color_primaries;
        ctx->color_trc = par->color_trc;
        ctx->colorspace = par->color_space;
        ctx->color_range = par->color_range;
        ctx->chroma_sample_location = par->chroma_location;
        ctx->field_order = par->field_order;
        ctx->sample_aspect_ratio = par->sample_aspect_ratio;
        ctx->has_b_frames = par->video_delay;
        ctx->framerate = par->framerate;
        ctx->alpha_mode = par->alpha_mode;
        break;
    case NXMEDIA_TYPE_AUDIO: {
        ctx->sample_fmt = static_cast<NXSampleFormat>(par->format);
        const int ret = nx_channel_layout_copy(&ctx->ch_layout, &par->ch_layout);
        if (ret < 0)
            return ret;
        ctx->sample_rate = par->sample_rate;
        ctx->block_align = par->block_align;
        ctx->frame_size = par->frame_size;
        // One parameter feeds two context fields: initial_padding 1024 sets both delay and
        // initial_padding to 1024. The opposite transfer reads only initial_padding, so a later
        // change to delay alone is not carried back.
        ctx->delay = par->initial_padding;
        ctx->initial_padding = par->initial_padding;
        ctx->trailing_padding = par->trailing_padding;
        ctx->seek_preroll = par->seek_preroll;
        break;
    }
    case NXMEDIA_TYPE_SUBTITLE:
        ctx->width = par->width;
        ctx->height = par->height;
        break;
    default:
        break;
    }

    const int ret = copy_extradata(&ctx->extradata, &ctx->extradata_size, par->extradata,
                                   par->extradata_size);
    if (ret < 0)
        return ret;
    return kr_side_data_array_copy(&ctx->coded_side_data, &ctx->nb_coded_side_data,
                                   par->coded_side_data, par->nb_coded_side_data);
}
