// The codec context's class and option table, allocation and freeing.
#include <cstring>

#include "libnxcodec/codec_internal.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/options_table.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"
#include "libnxutil/opt.h"
#include "libnxutil/version.h"

// Builds codec contexts and exposes their fields to the generic option and logging code through
// one static class record. Allocation points class_record at that record, applies table defaults
// for the codec's media type, then fixed field values, then the codec's private data and its own
// default overrides. The order matters because later steps may overwrite what earlier ones set.
// The class callbacks receive untyped pointers and cast them back to the context.
NX_ASSERT_CLASS_FIRST(NXCodecContext, class_record);

namespace {

const char *context_to_name(void *ptr)
{
    auto *ctx = static_cast<NXCodecContext *>(ptr);
    return ctx->codec ? ctx->codec->p.name : "NULL";
}

NXClassCategory get_category(void *ptr)
{
    auto *ctx = static_cast<NXCodecContext *>(ptr);
    if (ctx->codec && ctx->codec->is_decoder)
        return NX_CLASS_CATEGORY_DECODER;
    return NX_CLASS_CATEGORY_ENCODER;
}

// Offers at most one child, the private data, and only when the codec has a class for it; a
// non-null prev means that child was already returned, so the walk ends.
void *codec_child_next(void *obj, void *prev)
{
    auto *ctx = static_cast<NXCodecContext *>(obj);
    if (!prev && ctx->codec && ctx->codec->p.priv_class && ctx->priv_data)
        return ctx->priv_data;
    return nullptr;
}

// Walks registered codecs rather than a live context. The cursor in iter carries over between
// calls, so each call resumes after the last codec seen and skips those without a private class.
const NXClass *codec_child_class_iterate(void **iter)
{
    const NXCodec *c;
    while ((c = nx_codec_iterate(iter)))
        if (c->priv_class)
            return c->priv_class;
    return nullptr;
}

const NXClass codec_context_class = {
    .class_name = "NXCodecContext",
    .item_name = context_to_name,
    .option = codec_context_options,
    .version = LIBNXUTIL_VERSION_INT,
    .log_level_offset_offset = static_cast<int>(offsetof(NXCodecContext, log_level_offset)),
    .category = NX_CLASS_CATEGORY_ENCODER,
    .get_category = get_category,
    .child_next = codec_child_next,
    .child_class_iterate = codec_child_class_iterate,
};

int options_flag_for(NXMediaType type)
{
    switch (type) {
    case NXMEDIA_TYPE_AUDIO:
        return NX_OPT_FLAG_AUDIO_PARAM;
    case NXMEDIA_TYPE_VIDEO:
        return NX_OPT_FLAG_VIDEO_PARAM;
    case NXMEDIA_TYPE_SUBTITLE:
        return NX_OPT_FLAG_SUBTITLE_PARAM;
    default:
        return 0;
    }
}

} // namespace

const NXClass *nx_codec_context_class(void)
{
    return &codec_context_class;
}

NXCodecContext *nx_codec_context_alloc(const NXCodec *pub)
{
    auto *s = static_cast<NXCodecContext *>(nx_mallocz(sizeof(NXCodecContext)));
    if (!s)
        return nullptr;
    const KRCodec *codec = pub ? kr_codec(pub) : nullptr;

    // Set before the option calls below, which receive only s and reach the option table through
    // this leading pointer.
    s->class_record = &codec_context_class;
    s->codec_type = codec ? codec->p.type : NXMEDIA_TYPE_UNKNOWN;
    if (codec) {
        s->codec = codec;
        s->codec_id = codec->p.id;
    }

    const int flag = options_flag_for(s->codec_type);
    nx_opt_set_defaults2(s, flag, flag);

    nx_channel_layout_uninit(&s->ch_layout);
    // Zeroed memory would leave a denominator of 0; 0/1 is a well-formed zero. Coming after the
    // table defaults, these assignments win over them.
    s->time_base = NXRational{0, 1};
    s->pkt_timebase = NXRational{0, 1};
    s->framerate = NXRational{0, 1};
    s->sample_aspect_ratio = NXRational{0, 1};
    s->pix_fmt = NX_PIX_FMT_NONE;
    s->sw_pix_fmt = NX_PIX_FMT_NONE;
    s->sample_fmt = NX_SAMPLE_FMT_NONE;
    s->get_buffer2 = nxcodec_default_get_buffer;
    s->get_format = nx_codec_default_get_format;
    s->get_encode_buffer = nxcodec_default_get_encode_buffer;
    s->execute = nx_codec_default_execute;
    s->execute2 = nx_codec_default_execute2;

    if (codec && codec->priv_data_size > 0) {
        s->priv_data = nx_mallocz(codec->priv_data_size);
        if (!s->priv_data) {
            // Option defaults may already have allocated values inside s, so they are released
            // before s itself.
            nx_opt_free(s);
            nx_free(s);
            return nullptr;
        }
        // Private data with a class must begin with its class pointer, written here before its own
        // defaults are applied.
        if (codec->p.priv_class) {
            *static_cast<const NXClass **>(s->priv_data) = codec->p.priv_class;
            nx_opt_set_defaults(s->priv_data);
        }
    }
    if (codec && codec->defaults) {
        // Runs last so that the codec's values override the general ones; a null key ends the
        // list.
        for (const KRCodecDefault *d = codec->defaults; d->key; d++) {
            const int ret = nx_opt_set(s, d->key, d->value, 0);
            nx_assert0(ret >= 0);
        }
    }
    return s;
}

// Accepts a null pctx or a null context. The codec is closed first, while the fields of the
// context still exist, and the caller's pointer is cleared at the end.
void nx_codec_context_free(NXCodecContext **pctx)
{
    if (!pctx || !*pctx)
        return;
    NXCodecContext *ctx = *pctx;
    kr_codec_close(ctx);
    nx_freep(&ctx->extradata);
    nx_freep(&ctx->subtitle_header);
    nx_freep(&ctx->intra_matrix);
    nx_freep(&ctx->chroma_intra_matrix);
    nx_freep(&ctx->inter_matrix);
    nx_freep(&ctx->rc_override);
    nx_channel_layout_uninit(&ctx->ch_layout);
    nx_freep(pctx);
}
