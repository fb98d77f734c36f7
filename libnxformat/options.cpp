// Class records of format contexts, streams and stream groups: item names,
// categories, child objects and child classes.
#include <cstdint>

#include "libnxformat/internal.h"
#include "libnxformat/options_table.h"
#include "libnxutil/iamf.h"
#include "libnxutil/nxassert.h"
#include "libnxutil/version.h"

namespace {

// The first name that is set wins: the context's own name, then the demuxer's, then the muxer's,
// and the class name last, so a context with no format chosen still gets a string. Testing iformat
// before oformat is the same order that get_category and format_private_class use.
const char *format_to_name(void *ptr)
{
    auto *fc = static_cast<NXFormatContext *>(ptr);
    if (fc->name)
        return fc->name;
    if (fc->iformat)
        return fc->iformat->name;
    if (fc->oformat)
        return fc->oformat->name;
    return fc->class_record->class_name;
}

// A context with neither format set counts as a muxer, because only iformat is tested.
NXClassCategory get_category(void *ptr)
{
    auto *s = static_cast<NXFormatContext *>(ptr);
    return s->iformat ? NX_CLASS_CATEGORY_DEMUXER : NX_CLASS_CATEGORY_MUXER;
}

const NXClass *format_private_class(const NXFormatContext *s)
{
    if (s->iformat)
        return s->iformat->priv_class;
    if (s->oformat)
        return s->oformat->priv_class;
    return nullptr;
}

// Walks the children one call at a time: prev is null at first, then the child returned last. The
// private data comes first and pb second, and a child without a class record is skipped. With both
// present, null gives priv_data, priv_data gives pb, and pb gives null, which ends the walk.
void *format_child_next(void *obj, void *prev)
{
    auto *s = static_cast<NXFormatContext *>(obj);
    if (!prev && s->priv_data && format_private_class(s))
        return s->priv_data;
    if (s->pb && s->pb->klass && prev != s->pb)
        return s->pb;
    return nullptr;
}

// The order is the order of the walk. The I/O kind must stay 0, because a null iteration word
// decodes to kind 0 and index 0. CHILD_CLASS_DONE matches no branch, so further calls keep
// returning null.
enum ChildClassKind { CHILD_CLASS_IO, CHILD_CLASS_MUXER, CHILD_CLASS_DEMUXER, CHILD_CLASS_DONE };

// The position is kept as kind * 65536 + index in the iteration word.
const NXClass *format_child_class_iterate(void **iter)
{
    uintptr_t pos = reinterpret_cast<uintptr_t>(*iter);
    uintptr_t kind = pos >> 16;
    uintptr_t index = pos & 0xFFFF;
    const NXClass *ret = nullptr;

    if (kind == CHILD_CLASS_IO) {
        // The kind moves on before the return, so nxio_class is given once and the next call
        // starts from the word 65536.
        kind = CHILD_CLASS_MUXER;
        ret = &nxio_class;
        index = 0;
        *iter = reinterpret_cast<void *>(kind << 16 | index);
        return ret;
    }
    if (kind == CHILD_CLASS_MUXER) {
        const NXOutputFormat *ofmt;
        // The index is the registry's own cursor, so the search resumes after the format found
        // last.
        void *cursor = reinterpret_cast<void *>(index);
        while ((ofmt = nx_muxer_iterate(&cursor))) {
            if ((ret = ofmt->priv_class))
                break;
        }
        index = reinterpret_cast<uintptr_t>(cursor);
        if (ret) {
            // A cursor above 65535 would spill into the kind bits. A cursor of 5 among the muxers
            // is stored as 65536 + 5 = 65541.
            nx_assert0(!(index >> 16));
            *iter = reinterpret_cast<void *>(kind << 16 | index);
            return ret;
        }
        // The demuxers follow within the same call, from a fresh cursor. Returning null here would
        // end the caller's walk early.
        kind = CHILD_CLASS_DEMUXER;
        index = 0;
    }
    if (kind == CHILD_CLASS_DEMUXER) {
        const NXInputFormat *ifmt;
        void *cursor = reinterpret_cast<void *>(index);
        while ((ifmt = nx_demuxer_iterate(&cursor))) {
            if ((ret = ifmt->priv_class))
                break;
        }
        index = reinterpret_cast<uintptr_t>(cursor);
        if (ret) {
            nx_assert0(!(index >> 16));
            *iter = reinterpret_cast<void *>(kind << 16 | index);
            return ret;
        }
        kind = CHILD_CLASS_DONE;
        index = 0;
    }
    *iter = reinterpret_cast<void *>(kind << 16 | index);
    return nullptr;
}

const NXClass format_context_class = {
    .class_name = "NXFormatContext",
    .item_name = format_to_name,
    .option = format_options,
    .version = LIBNXUTIL_VERSION_INT,
    .category = NX_CLASS_CATEGORY_MUXER,
    .get_category = get_category,
    .child_next = format_child_next,
    .child_class_iterate = format_child_class_iterate,
};

const NXClass stream_class = {
    .class_name = "NXStream",
    .item_name = nx_default_item_name,
    .option = stream_options,
    .version = LIBNXUTIL_VERSION_INT,
};

const NXClass tile_grid_class = {
    .class_name = "NXStreamGroupTileGrid",
    .item_name = nx_default_item_name,
    .option = tile_grid_options,
    .version = LIBNXUTIL_VERSION_INT,
};

const NXClass lcevc_class = {
    .class_name = "NXStreamGroupLCEVC",
    .item_name = nx_default_item_name,
    .option = lcevc_options,
    .version = LIBNXUTIL_VERSION_INT,
};

// The type test is a range over the enumerators, so a group type placed outside it has no child
// until the bounds are changed.
void *stream_group_child_next(void *obj, void *prev)
{
    auto *stg = static_cast<NXStreamGroup *>(obj);
    if (!prev && stg->type >= NX_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT &&
        stg->type <= NX_STREAM_GROUP_PARAMS_LCEVC)
        return stg->params.ptr;
    return nullptr;
}

// The iteration word is a plain counter that advances only when a class is returned, so the end is
// stable at 4. Case numbers must stay consecutive, since a gap would return null and stop the walk
// there.
const NXClass *stream_group_child_iterate(void **opaque)
{
    uintptr_t i = reinterpret_cast<uintptr_t>(*opaque);
    const NXClass *ret = nullptr;
    switch (i) {
    case 0:
        ret = nx_iamf_audio_element_get_class();
        break;
    case 1:
        ret = nx_iamf_mix_presentation_get_class();
        break;
    case 2:
        ret = &tile_grid_class;
        break;
    case 3:
        ret = &lcevc_class;
        break;
    default:
        break;
    }
    if (ret)
        *opaque = reinterpret_cast<void *>(i + 1);
    return ret;
}

const NXClass stream_group_class = {
    .class_name = "NXStreamGroup",
    .item_name = nx_default_item_name,
    .option = stream_group_options,
    .version = LIBNXUTIL_VERSION_INT,
    .child_next = stream_group_child_next,
    .child_class_iterate = stream_group_child_iterate,
};

} // namespace

const NXClass *nx_format_get_class(void)
{
    return &format_context_class;
}

const NXClass *nx_stream_get_class(void)
{
    return &stream_class;
}

const NXClass *nx_stream_group_get_class(void)
{
    return &stream_group_class;
}

// Gives the same object that stream_group_child_iterate returns at step 2.
const NXClass *kr_stream_group_tile_grid_class(void)
{
    return &tile_grid_class;
}

const NXClass *kr_stream_group_lcevc_class(void)
{
    return &lcevc_class;
}
