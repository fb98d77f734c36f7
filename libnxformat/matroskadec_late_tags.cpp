// Tags that input read in one pass (or a file followed as it is written)
// meets after the Clusters, where a SeekHead places them. A read that can
// seek follows the SeekHead to them at open; this one reads them where they
// are met, into the same metadata, and flags it as updated late, so that a
// consumer can still carry it where its output has not been written yet.
#include <cstdio>
#include <new>
#include <unordered_set>

#include "libnxformat/matroska.h"
#include "libnxformat/matroskadec.h"
#include "libnxformat/nxio.h"
#include "libnxutil/error.h"

struct KRMatroskaListedTags {
    std::unordered_set<int64_t> places;
};

namespace {

// Takes the SeekHead entries added since the last look into the places of
// Tags: each entry is looked at once, however many elements are met.
int index_listed_tags(KRMatroskaDemuxContext *matroska)
{
    const int nb = matroska->seekhead.nb_elem;
    if (matroska->listed_tags_indexed >= nb)
        return 0;
    const KRMatroskaSeekhead *entries = static_cast<const KRMatroskaSeekhead *>(matroska->seekhead.elem);
    try {
        for (int i = matroska->listed_tags_indexed; i < nb; i++) {
            matroska->tags_entries_walked++;
            const uint64_t target = (uint64_t)matroska->segment_start + entries[i].pos;
            if (entries[i].id != MATROSKA_ID_TAGS || target > INT64_MAX)
                continue;
            if (!matroska->listed_tags)
                matroska->listed_tags = new KRMatroskaListedTags;
            matroska->listed_tags->places.insert((int64_t)target);
        }
    } catch (const std::bad_alloc &) {
        return NXERROR(ENOMEM);
    }
    matroska->listed_tags_indexed = nb;
    return 0;
}

// Whether a SeekHead places Tags at pos that the open did not read.
bool listed_unread(const KRMatroskaDemuxContext *matroska, int64_t pos)
{
    if (!matroska->listed_tags || !matroska->listed_tags->places.count(pos))
        return false;
    for (int i = 0; i < matroska->num_level1_elems; i++) {
        const KRMatroskaLevel1Element *elem = &matroska->level1_elems[i];
        if (elem->id == MATROSKA_ID_TAGS && elem->pos == pos && elem->parsed)
            return false;
    }
    return true;
}

} // namespace

void kr_matroska_listed_tags_free(KRMatroskaDemuxContext *matroska)
{
    delete matroska->listed_tags;
    matroska->listed_tags = nullptr;
    matroska->listed_tags_indexed = 0;
}

int kr_matroska_read_late_tags(KRMatroskaDemuxContext *matroska, int64_t pos, bool *read)
{
    NXFormatContext *s = matroska->ctx;
    NXIOContext *pb = s->pb;
    *read = false;
    if ((pb->seekable & NXIO_SEEKABLE_NORMAL) && !kr_matroska_followed(matroska))
        return 0;
    int ret = index_listed_tags(matroska);
    if (ret < 0)
        return ret;
    // One look in the index, then (where Tags are listed there) the
    // element's id: a Cluster costs no read ahead.
    if (!listed_unread(matroska, pos))
        return 0;
    uint32_t id;
    if (kr_matroska_next_id(matroska, &id) < 0)
        return NXERROR(EIO);
    if (id != MATROSKA_ID_TAGS)
        return 0;
    *read = true;
    const int first = matroska->tags.nb_elem;
    const int res = kr_ebml_parse_element(matroska, kr_matroska_late_tags, matroska);
    // What was read before damage is kept, as the open keeps it.
    if (matroska->tags.nb_elem <= first)
        return res;
    kr_matroska_tags_to_metadata(s, matroska, first);
    s->event_flags |= NXFMT_EVENT_FLAG_METADATA_UPDATED | NXFMT_EVENT_FLAG_METADATA_LATE;
    const KRMatroskaTag *tags = static_cast<const KRMatroskaTag *>(matroska->tags.elem);
    bool tracks = false;
    for (int i = first; i < matroska->tags.nb_elem; i++)
        tracks |= tags[i].target.trackuid != 0;
    for (unsigned i = 0; i < s->nb_streams && tracks; i++)
        s->streams[i]->event_flags |= NXSTREAM_EVENT_FLAG_METADATA_UPDATED | NXSTREAM_EVENT_FLAG_METADATA_LATE;
    return res;
}
