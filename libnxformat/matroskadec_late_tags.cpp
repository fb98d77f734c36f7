// Tags that input read in one pass (or a file followed as it is written)
// meets after the Clusters, where a SeekHead places them. A read that can
// seek follows the SeekHead to them at open; this one reads them where they
// are met, into the same metadata, and flags it as updated late, so that a
// consumer can still carry it where its output has not been written yet.
#include <cstdio>

#include "libnxformat/matroska.h"
#include "libnxformat/matroskadec.h"
#include "libnxformat/nxio.h"
#include "libnxutil/error.h"

namespace {

// Whether a SeekHead places Tags at pos that the open did not read.
bool listed_unread(const KRMatroskaDemuxContext *matroska, int64_t pos)
{
    bool listed = false;
    const KRMatroskaSeekhead *entries = static_cast<const KRMatroskaSeekhead *>(matroska->seekhead.elem);
    for (int i = 0; i < matroska->seekhead.nb_elem && !listed; i++)
        listed = entries[i].id == MATROSKA_ID_TAGS &&
                 (uint64_t)matroska->segment_start + entries[i].pos == (uint64_t)pos;
    for (int i = 0; i < matroska->num_level1_elems && listed; i++) {
        const KRMatroskaLevel1Element *elem = &matroska->level1_elems[i];
        listed = !(elem->id == MATROSKA_ID_TAGS && elem->pos == pos && elem->parsed);
    }
    return listed;
}

} // namespace

int kr_matroska_next_id(KRMatroskaDemuxContext *matroska, uint32_t *id)
{
    NXIOContext *pb = matroska->ctx->pb;
    *id = matroska->current_id;
    if (*id)
        return 0;
    // Only the id is looked at: the element is then read as ever.
    const int64_t at = nxio_tell(pb);
    if (krio_ensure_seekback(pb, 4) < 0 || !kr_matroska_read_id(pb, id))
        *id = 0;
    return nxio_seek(pb, at, SEEK_SET) < 0 ? NXERROR(EIO) : 0;
}

int kr_matroska_read_late_tags(KRMatroskaDemuxContext *matroska, int64_t pos, bool *read)
{
    NXFormatContext *s = matroska->ctx;
    NXIOContext *pb = s->pb;
    *read = false;
    if (((pb->seekable & NXIO_SEEKABLE_NORMAL) && !kr_matroska_followed(matroska)) ||
        !listed_unread(matroska, pos))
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
