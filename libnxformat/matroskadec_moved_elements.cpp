// The elements that an edit in place moves behind the Clusters, read ahead
// through input read in one pass. An editor that cannot fit a grown element
// where it stood writes it after the Clusters and points the SeekHead there.
// Of those the header cannot do without the Tracks (no block can be read
// without them) and the Chapters and Attachments (an output takes them at
// its start, and an attachment is a stream of its own): the Clusters up to
// them are held, within the bound the seek hold keeps, the elements read,
// and reading goes back to the first Cluster, as from disk; a SeekHead
// listed there is followed for them as from disk too. What lies
// between is read on the way. So is the Info that the header lacks: a title
// set in place moves it to the end, and its TimestampScale times every
// block. Past the bound it is awaited where the SeekHeads place it (the
// default scale may be the file's), and the Tags are read where they are
// met: every file of some writers ends with them.
#include <cstdio>
#include <functional>
#include <new>
#include <queue>
#include <vector>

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

// Whether the Info is needed: where the header has none, its scale times
// every block; with chapters, its Duration ends the last one.
bool info_needed(const KRMatroskaDemuxContext *matroska, uint64_t id)
{
    return id == MATROSKA_ID_INFO &&
           (matroska->chapters.nb_elem || !already_read(matroska, MATROSKA_ID_INFO, 0));
}

// A SeekHead that a SeekHead lists is followed as from disk, whatever the
// header already has: an editor that moves Attachments, Chapters or the
// Info behind the Clusters lists them in it, and often there only.
bool needed(const KRMatroskaDemuxContext *matroska, uint64_t id)
{
    return (id == MATROSKA_ID_TRACKS && !matroska->tracks.nb_elem) || id == MATROSKA_ID_CHAPTERS ||
           id == MATROSKA_ID_ATTACHMENTS || id == MATROSKA_ID_SEEKHEAD || info_needed(matroska, id);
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

// The bit of moved_named for the elements that may be named left out.
unsigned named_bit(uint64_t id)
{
    return id == MATROSKA_ID_ATTACHMENTS ? 1u : id == MATROSKA_ID_CHAPTERS ? 2u : 0u;
}

void name_left_out(KRMatroskaDemuxContext *matroska, uint64_t id, int64_t bound)
{
    if (matroska->moved_named & named_bit(id))
        return;
    matroska->moved_named |= named_bit(id);
    nx_log(matroska->ctx, NX_LOG_WARNING,
           "The %s of this file follow its media data (the Clusters) by more than the %.3g MiB "
           "that an input that cannot seek holds (-seek_hold): they are left out (read it from "
           "a file to keep them).\n",
           element_name(id), bound / 1048576.0);
}

} // namespace

namespace {

// An entry listed past what is to be read (so far): its place, and its
// place in the list, for the entries to be read in the list's order.
struct Deferred {
    int64_t target;
    int index;
    bool operator>(const Deferred &o) const { return target != o.target ? target > o.target : index > o.index; }
};

// One pass over the SeekHead entries, the list growing with the SeekHeads
// read: the needed elements set how far the held Clusters are read (the
// reach), and every element listed up to the reach is read, as from disk;
// the Cues are left for the first seek. An entry listed past the reach is
// kept aside till the reach grows past it, and an Info that
// only Chapters make needed is looked at again once they are read: each
// entry is looked at once, or twice.
struct MovedWalk {
    KRMatroskaDemuxContext *matroska;
    NXIOContext *pb;
    int64_t first_cluster, back, bound, limit;
    int64_t reach = 0;
    // Where the first Cues listed lie (-1: none).
    int64_t cues = -1;
    bool moved = false, stopped = false;
    // The needed elements past the bound, by id: named once reading is
    // back at the first Cluster.
    uint64_t beyond[3] = {0, 0, 0};
    int nb_beyond = 0;
    std::priority_queue<Deferred, std::vector<Deferred>, std::greater<Deferred>> deferred;
    std::vector<int> info_later;

    KRMatroskaSeekhead entry(int i) const
    {
        return static_cast<const KRMatroskaSeekhead *>(matroska->seekhead.elem)[i];
    }
    uint64_t target_of(const KRMatroskaSeekhead &e) const { return (uint64_t)matroska->segment_start + e.pos; }

    // A needed element: how far it reaches, or that it lies past the bound.
    void weigh(const KRMatroskaSeekhead &e, uint64_t target)
    {
        if (!moved && krio_hold_start(pb) != first_cluster && krio_hold_from(pb, first_cluster, bound) < 0) {
            stopped = true;
            return;
        }
        moved = true;
        uint32_t id;
        const int64_t end = element_end(pb, (int64_t)target, limit, &id);
        if (end >= 0)
            reach = NXMAX(reach, end);
        // What the input does not hold is lost as from disk.
        if (end != PAST_LIMIT)
            return;
        // The blocks are read with the default scale till the Info comes.
        if ((e.id == MATROSKA_ID_INFO || e.id == MATROSKA_ID_SEEKHEAD) &&
            !already_read(matroska, MATROSKA_ID_INFO, 0))
            matroska->info_past_hold = 1;
        if (e.id == MATROSKA_ID_SEEKHEAD)
            matroska->seekhead_past_hold = 1;
        bool named = false;
        for (int k = 0; k < nb_beyond; k++)
            named |= beyond[k] == e.id;
        if (!named && nb_beyond < 3 && e.id != MATROSKA_ID_INFO && e.id != MATROSKA_ID_SEEKHEAD)
            beyond[nb_beyond++] = e.id;
    }

    // Whether the element an entry places is one that may be read here.
    bool readable(const KRMatroskaSeekhead &e, uint64_t target) const
    {
        return e.id != MATROSKA_ID_CUES && e.id < (1ULL << 32) && target >= (uint64_t)back &&
               target <= INT64_MAX && !already_read(matroska, (uint32_t)e.id, (int64_t)target);
    }

    void read(const KRMatroskaSeekhead &e, uint64_t target)
    {
        uint32_t id;
        const int64_t end = element_end(pb, (int64_t)target, reach, &id);
        // Another element where the Info is listed leaves it awaited
        // there, to be named lost as from disk.
        if (end < 0 || (e.id == MATROSKA_ID_INFO && id != MATROSKA_ID_INFO))
            return;
        const bool chapters = matroska->chapters.nb_elem != 0;
        if (kr_matroska_read_listed(matroska, (uint32_t)e.id, (int64_t)target) < 0) {
            stopped = true;
            return;
        }
        if (chapters || !matroska->chapters.nb_elem)
            return;
        // The Chapters make the Info needed: its Duration ends the last one.
        std::vector<int> again;
        again.swap(info_later);
        for (int i : again)
            if (!stopped)
                look(i, false);
    }

    // The entry at i: weighed if needed, then read, or kept for later.
    void look(int i, bool first)
    {
        const KRMatroskaSeekhead e = entry(i);
        const uint64_t target = target_of(e);
        if (first)
            matroska->moved_entries_walked++;
        if (target < (uint64_t)back || target > INT64_MAX)
            return;
        if (e.id == MATROSKA_ID_CUES && cues < 0)
            cues = (int64_t)target;
        if (needed(matroska, e.id) && !already_read(matroska, (uint32_t)e.id, (int64_t)target))
            weigh(e, target);
        else if (first && e.id == MATROSKA_ID_INFO && !matroska->chapters.nb_elem)
            info_later.push_back(i);
        if (!stopped && readable(e, target)) {
            if (target < (uint64_t)reach)
                read(e, target);
            else if (first)
                deferred.push({(int64_t)target, i});
        }
        // The entries kept aside that the reach has grown past.
        while (!stopped && !deferred.empty() && deferred.top().target < reach) {
            const Deferred d = deferred.top();
            deferred.pop();
            const KRMatroskaSeekhead kept = entry(d.index);
            if (readable(kept, (uint64_t)d.target))
                read(kept, (uint64_t)d.target);
        }
    }
};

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
    MovedWalk walk{matroska, pb, first_cluster, back, bound, limit};
    try {
        for (int i = 0; i < matroska->seekhead.nb_elem && !walk.stopped; i++)
            walk.look(i, true);
    } catch (const std::bad_alloc &) {
        if (walk.moved)
            nxio_seek(pb, back, SEEK_SET);
        return NXERROR(ENOMEM);
    }
    // Cues that lie whole among what was held are the witnesses of what
    // the Clusters hold, as the disk read's (where they lie farther, the
    // read has none, as for Cues after the Clusters of any file).
    uint32_t cues_id = 0;
    if (walk.moved && walk.cues >= 0 && !matroska->cue_witnesses_made &&
        element_end(pb, walk.cues, walk.reach, &cues_id) >= 0 && cues_id == MATROSKA_ID_CUES)
        kr_matroska_make_cue_witnesses_at(matroska, walk.cues);
    const bool moved = walk.moved;
    const uint64_t *beyond = walk.beyond;
    const int nb_beyond = walk.nb_beyond;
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
            name_left_out(matroska, beyond[k], bound);
    }
    return 0;
}

void kr_matroska_moved_met_late(KRMatroskaDemuxContext *matroska, uint32_t id)
{
    if (!matroska->seekhead_past_hold || !named_bit(id) || (matroska->ctx->pb->seekable & NXIO_SEEKABLE_NORMAL) ||
        already_read(matroska, id, 0))
        return;
    name_left_out(matroska, id, kr_matroska_seek_hold(matroska));
}
