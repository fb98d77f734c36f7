// The elements that an edit in place moves behind the Clusters, read ahead
// through input read in one pass. An editor that cannot fit a grown element
// where it stood writes it after the Clusters and points the SeekHead there.
// Of those the header cannot do without the Tracks (no block can be read
// without them) and the Chapters and Attachments (an output takes them at
// its start, and an attachment is a stream of its own): the Clusters up to
// them are held, within the bound the seek hold keeps, the elements read,
// and reading goes back to the first Cluster, as from disk. What lies
// between is read on the way. So is the Info that the header lacks: a title
// set in place moves it to the end, and its TimestampScale times every
// block. Past the bound it is awaited where the SeekHeads place it (the
// default scale may be the file's), and the Tags are read where they are
// met: every file of some writers ends with them.
#include <cstdio>

#include "libnxformat/matroska.h"
#include "libnxformat/matroskadec.h"
#include "libnxformat/matroskadec_seek_hold.h"
#include "libnxformat/nxio.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"

namespace {

// Whether an element of this id was read at pos (or, for those the file
// holds once, anywhere).
bool already_read(const KRMatroskaDemuxContext *matroska, uint32_t id, int64_t pos)
{
    for (int i = 0; i < matroska->num_level1_elems; i++) {
        const KRMatroskaLevel1Element *elem = &matroska->level1_elems[i];
        if (elem->id == id && elem->parsed &&
            ((id != MATROSKA_ID_SEEKHEAD && id != MATROSKA_ID_TAGS) || elem->pos == pos))
            return true;
    }
    return false;
}

// Whether the Info, or a SeekHead that may list it, is needed: where the
// header has none, its scale times every block; with chapters, its
// Duration ends the last one.
bool info_needed(const KRMatroskaDemuxContext *matroska, uint64_t id)
{
    return (id == MATROSKA_ID_INFO || id == MATROSKA_ID_SEEKHEAD) &&
           (matroska->chapters.nb_elem || !already_read(matroska, MATROSKA_ID_INFO, 0));
}

bool needed(const KRMatroskaDemuxContext *matroska, uint64_t id)
{
    return (id == MATROSKA_ID_TRACKS && !matroska->tracks.nb_elem) || id == MATROSKA_ID_CHAPTERS ||
           id == MATROSKA_ID_ATTACHMENTS || info_needed(matroska, id);
}

constexpr int64_t PAST_LIMIT = -1;
constexpr int64_t UNREADABLE = -2;

// Where the element at pos ends, read from its id (in *id) and size:
// PAST_LIMIT where that lies past limit (or its header does), UNREADABLE
// where the input ends first or the size is unknown or malformed. Leaves
// the input anywhere at or before limit.
int64_t element_end(NXIOContext *pb, int64_t pos, int64_t limit, uint32_t *id)
{
    int64_t size;
    *id = 0;
    if (pos > limit - 12)
        return PAST_LIMIT;
    if (nxio_seek(pb, pos, SEEK_SET) != pos || !kr_matroska_read_id(pb, id) ||
        !kr_matroska_read_size(pb, &size) || size < 0)
        return UNREADABLE;
    const int64_t data = nxio_tell(pb);
    return size > limit - data ? PAST_LIMIT : data + size;
}

const char *element_name(uint64_t id)
{
    switch (id) {
    case MATROSKA_ID_TRACKS:
        return "track list (Tracks)";
    case MATROSKA_ID_CHAPTERS:
        return "chapters (Chapters)";
    default:
        return "attachments (Attachments)";
    }
}

} // namespace

int kr_matroska_read_moved_elements(KRMatroskaDemuxContext *matroska, int64_t first_cluster)
{
    NXFormatContext *s = matroska->ctx;
    NXIOContext *pb = s->pb;
    if ((pb->seekable & NXIO_SEEKABLE_NORMAL) || first_cluster < 0)
        return 0;
    const int64_t back = nxio_tell(pb);
    const int64_t bound = kr_matroska_seek_hold(matroska);
    const int64_t limit = first_cluster > INT64_MAX - bound ? INT64_MAX : first_cluster + bound;
    // The needed elements past the bound, by id: named once reading is
    // back at the first Cluster.
    uint64_t beyond[3] = {0, 0, 0};
    int nb_beyond = 0;
    bool moved = false;
    // Each round reads at least one element, or ends: a SeekHead read, or
    // chapters, may make more needed.
    for (bool read = true; read;) {
        read = false;
        int64_t reach = 0;
        for (int i = 0; i < matroska->seekhead.nb_elem; i++) {
            const KRMatroskaSeekhead entry = static_cast<const KRMatroskaSeekhead *>(matroska->seekhead.elem)[i];
            const uint64_t target = (uint64_t)matroska->segment_start + entry.pos;
            if (!needed(matroska, entry.id) || target < (uint64_t)back || target > INT64_MAX ||
                already_read(matroska, (uint32_t)entry.id, (int64_t)target))
                continue;
            if (!moved && krio_hold_start(pb) != first_cluster &&
                krio_hold_from(pb, first_cluster, bound) < 0)
                break;
            moved = true;
            uint32_t id;
            const int64_t end = element_end(pb, (int64_t)target, limit, &id);
            if (end >= 0)
                reach = NXMAX(reach, end);
            // What the input does not hold is lost as from disk.
            if (end != PAST_LIMIT)
                continue;
            // The blocks are read with the default scale till the Info comes.
            if ((entry.id == MATROSKA_ID_INFO || entry.id == MATROSKA_ID_SEEKHEAD) &&
                !already_read(matroska, MATROSKA_ID_INFO, 0))
                matroska->info_past_hold = 1;
            bool named = false;
            for (int k = 0; k < nb_beyond; k++)
                named |= beyond[k] == entry.id;
            if (!named && nb_beyond < 3 && entry.id != MATROSKA_ID_INFO && entry.id != MATROSKA_ID_SEEKHEAD)
                beyond[nb_beyond++] = entry.id;
        }
        // Every element listed up to the farthest needed one is read, as
        // from disk; the Cues are left for the first seek.
        for (int i = 0; i < matroska->seekhead.nb_elem && reach; i++) {
            const KRMatroskaSeekhead entry = static_cast<const KRMatroskaSeekhead *>(matroska->seekhead.elem)[i];
            const uint64_t target = (uint64_t)matroska->segment_start + entry.pos;
            if (entry.id == MATROSKA_ID_CUES || entry.id >= (1ULL << 32) || target < (uint64_t)back ||
                target >= (uint64_t)reach || already_read(matroska, (uint32_t)entry.id, (int64_t)target))
                continue;
            uint32_t id;
            const int64_t end = element_end(pb, (int64_t)target, reach, &id);
            // Another element where the Info is listed leaves it awaited
            // there, to be named lost as from disk.
            const bool elsewhere = entry.id == MATROSKA_ID_INFO && id != MATROSKA_ID_INFO;
            KRMatroskaLevel1Element *elem =
                end >= 0 && !elsewhere ? kr_matroska_add_level1(matroska, (uint32_t)entry.id, (int64_t)target) : nullptr;
            if (!elem || elem->parsed)
                continue;
            elem->pos = (int64_t)target;
            if (kr_matroska_parse_level1_at(matroska, (int64_t)target) < 0) {
                matroska->cues_parsing_deferred = -1;
                read = false;
                break;
            }
            elem->parsed = 1;
            read = true;
        }
    }
    if (moved && nxio_seek(pb, back, SEEK_SET) != back) {
        nx_log(s, NX_LOG_ERROR, "The Clusters held while the elements after them were read are lost.\n");
        return NXERROR(EIO);
    }
    for (int k = 0; k < nb_beyond; k++) {
        if (beyond[k] == MATROSKA_ID_TRACKS && !matroska->tracks.nb_elem) {
            nx_log(s, NX_LOG_ERROR,
                   "The track list (Tracks) of this file follows its media data (the Clusters) by more "
                   "than the %.3g MiB that an input that cannot seek holds (-seek_hold): read it from a file.\n",
                   bound / 1048576.0);
            return NXERROR(ESPIPE);
        }
        if (beyond[k] != MATROSKA_ID_TRACKS)
            nx_log(s, NX_LOG_WARNING,
                   "The %s of this file follow its media data (the Clusters) by more than the %.3g MiB "
                   "that an input that cannot seek holds (-seek_hold): they are left out (read it from "
                   "a file to keep them).\n",
                   element_name(beyond[k]), bound / 1048576.0);
    }
    return 0;
}
