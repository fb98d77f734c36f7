// Lookups over codec-tag tables and lists, extradata allocation and PCM
// codec ids.
#include <climits>
#include <cstring>

#include "libnxcodec/defs.h"
#include "libnxcodec/nxcodec.h"
#include "libnxformat/codec_tags.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"

// Lookups are linear scans over tables that end at a row with id NX_CODEC_ID_NONE, so row order
// decides between several matches. The list variants walk a null-terminated array of such tables
// and stop at the first table that yields a match; a null array counts as empty. Extradata
// allocation and the PCM mapping stand apart and share no state with the lookups.
unsigned int kr_codec_get_tag(const NXCodecTag *tags, NXCodecID id)
{
    for (; tags->id != NX_CODEC_ID_NONE; tags++)
        if (tags->id == id)
            return tags->tag;
    return 0;
}

// The exact pass covers the whole table before case is ignored, so a late exact row beats an
// earlier row that differs only in case.
NXCodecID kr_codec_get_id(const NXCodecTag *tags, unsigned int tag)
{
    for (const NXCodecTag *t = tags; t->id != NX_CODEC_ID_NONE; t++)
        if (tag == t->tag)
            return t->id;
    for (const NXCodecTag *t = tags; t->id != NX_CODEC_ID_NONE; t++)
        if (kr_toupper4(tag) == kr_toupper4(t->tag))
            return t->id;
    return NX_CODEC_ID_NONE;
}

// The return value tells a codec stored with tag 0 from a miss; on a miss *tag is not written.
int nx_codec_get_tag_from_lists(const NXCodecTag *const *tags, NXCodecID id, unsigned int *tag)
{
    for (int i = 0; tags && tags[i]; i++) {
        for (const NXCodecTag *t = tags[i]; t->id != NX_CODEC_ID_NONE; t++) {
            if (t->id == id) {
                *tag = t->tag;
                return 1;
            }
        }
    }
    return 0;
}

unsigned int nx_codec_get_tag(const NXCodecTag *const *tags, NXCodecID id)
{
    unsigned int tag = 0;
    nx_codec_get_tag_from_lists(tags, id, &tag);
    return tag;
}

NXCodecID nx_codec_get_id_from_lists(const NXCodecTag *const *tags, unsigned int tag)
{
    for (int i = 0; tags && tags[i]; i++) {
        // Both passes run per table, so a case-insensitive match in an earlier table wins over an
        // exact one in a later table.
        const NXCodecID id = kr_codec_get_id(tags[i], tag);
        if (id != NX_CODEC_ID_NONE)
            return id;
    }
    return NX_CODEC_ID_NONE;
}

int kr_alloc_extradata(NXCodecParameters *par, int size)
{
    // The old extradata goes before the size is checked, so a failed call does not preserve it and
    // leaves the size at 0.
    nx_freep(&par->extradata);
    par->extradata_size = 0;

    if (size < 0 || size >= INT32_MAX - NX_INPUT_BUFFER_PADDING_SIZE)
        return NXERROR(EINVAL);

    par->extradata = static_cast<uint8_t *>(
        nx_malloc(static_cast<size_t>(size) + NX_INPUT_BUFFER_PADDING_SIZE));
    if (!par->extradata)
        return NXERROR(ENOMEM);
    memset(par->extradata + size, 0, NX_INPUT_BUFFER_PADDING_SIZE);
    par->extradata_size = size;
    return 0;
}

NXCodecID kr_get_pcm_codec_id(int bps, int flt, int be, int sflags)
{
    if (bps <= 0 || bps > 64)
        return NX_CODEC_ID_NONE;

    if (flt) {
        switch (bps) {
        case 32:
            return be ? NX_CODEC_ID_PCM_F32BE : NX_CODEC_ID_PCM_F32LE;
        case 64:
            return be ? NX_CODEC_ID_PCM_F64BE : NX_CODEC_ID_PCM_F64LE;
        default:
            return NX_CODEC_ID_NONE;
        }
    }
    // Integer widths round up to whole bytes: 20 bits give (20 + 7) >> 3 = 3 and select a 24-bit
    // id. Float widths must match exactly.
    const int bytes = (bps + 7) >> 3;
    // For 16-bit samples bytes is 2, so bit 1 (value 2) of sflags selects the signed id.
    if (sflags & (1 << (bytes - 1))) {
        switch (bytes) {
        case 1:
            return NX_CODEC_ID_PCM_S8;
        case 2:
            return be ? NX_CODEC_ID_PCM_S16BE : NX_CODEC_ID_PCM_S16LE;
        case 3:
            return be ? NX_CODEC_ID_PCM_S24BE : NX_CODEC_ID_PCM_S24LE;
        case 4:
            return be ? NX_CODEC_ID_PCM_S32BE : NX_CODEC_ID_PCM_S32LE;
        case 8:
            return be ? NX_CODEC_ID_PCM_S64BE : NX_CODEC_ID_PCM_S64LE;
        default:
            return NX_CODEC_ID_NONE;
        }
    }
    switch (bytes) {
    case 1:
        return NX_CODEC_ID_PCM_U8;
    case 2:
        return be ? NX_CODEC_ID_PCM_U16BE : NX_CODEC_ID_PCM_U16LE;
    case 3:
        return be ? NX_CODEC_ID_PCM_U24BE : NX_CODEC_ID_PCM_U24LE;
    case 4:
        return be ? NX_CODEC_ID_PCM_U32BE : NX_CODEC_ID_PCM_U32LE;
    default:
        return NX_CODEC_ID_NONE;
    }
}
