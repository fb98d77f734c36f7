// The fragments of a file as witnesses of one another: the random-access
// index at the end of the file (mfra/tfra) lists where fragments start,
// and each fragment's decode time (tfdt) says where its track's previous
// one ended. A moof, traf or trun whose type was damaged is passed over by
// the box walk as a box of no meaning, and its samples with it; these
// witnesses are what tells such a loss from a file that simply has none.
// The index costs its own bytes once; a fragment's time is looked into
// only when it jumps, with a few reads of the boxes it jumped over.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "libnxformat/demux.h"
#include "libnxformat/mov.h"
#include "libnxformat/nxio.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"

struct KRMovListedFragment {
    int64_t offset;
    unsigned track_id;
    // A moof was read there (the reading may later pass it again without
    // reading it: a fragment read before is skipped).
    bool seen;
};

// A box of a moof passed over by an input that cannot look back: the
// traf or trun of a track whose type is damaged.
// A track id and the index of its stream.
struct KRMovStreamOfId {
    unsigned id;
    unsigned stream;
};

struct KRMovDamagedBox {
    int64_t moof;
    unsigned track_id;
    const char *box;
    int64_t at;
    uint32_t type;
};

namespace {

// Top-level boxes the searches for a damaged fragment box may look at in a
// file: a file whose gaps in time are legitimate pays no more than this.
constexpr int kBoxReadsPerFile = 64;
// A fragment box larger than this is not read whole to be looked into.
constexpr int64_t kMaxLookedInto = 1 << 18;

constexpr unsigned kTrunDataOffset = 0x001;
constexpr unsigned kTrunFirstSampleFlags = 0x004;
constexpr unsigned kTrunSampleFields = 0xF00;
constexpr unsigned kTrunFlags = kTrunDataOffset | kTrunFirstSampleFlags | kTrunSampleFields;

// Whether a listed offset may name a fragment: some writers list offset 0,
// or a place in the file's header, for a fragment they did not write.
bool names_fragment(KRMovContext *c, int64_t offset)
{
    return offset > 0 && !kr_mov_header_box_at(c, offset);
}

// The first listed fragment in (from, to) where no moof was read, of that
// track (0: any), or null.
const KRMovListedFragment *listed_between(KRMovContext *c, int64_t from, int64_t to,
                                          unsigned track_id)
{
    const KRMovListedFragment *begin = c->listed_fragments;
    const KRMovListedFragment *end = begin + c->nb_listed_fragments;
    const KRMovListedFragment *f = std::upper_bound(
        begin, end, from,
        [](int64_t v, const KRMovListedFragment &e) { return v < e.offset; });
    for (; f < end && f->offset < to; f++)
        if ((!track_id || f->track_id == track_id) && !f->seen && names_fragment(c, f->offset))
            return f;
    return nullptr;
}

// The first stream of a track id, found in a list sorted by id: the index
// may list millions of fragments of a file of a thousand tracks. The list
// is made again when the streams are not those it was made of.
NXStream *stream_of_id(KRMovContext *c, unsigned track_id)
{
    NXFormatContext *s = c->fc;
    const unsigned n = s->nb_streams;
    if (!n)
        return nullptr;
    if (c->stream_ids_count != n || c->stream_ids_first != s->streams[0] ||
        c->stream_ids_last != s->streams[n - 1]) {
        nx_freep(&c->stream_ids);
        c->stream_ids_count = 0;
        auto *ids = static_cast<KRMovStreamOfId *>(nx_malloc_array(n, sizeof(KRMovStreamOfId)));
        if (!ids)
            return nullptr;
        unsigned used = 0;
        for (unsigned i = 0; i < n; i++)
            if (const KRMovTrack *sc = kr_mov_track(s->streams[i]))
                ids[used++] = {static_cast<unsigned>(sc->id), i};
        c->streams_looked_at += n;
        std::stable_sort(ids, ids + used,
                         [](const KRMovStreamOfId &a, const KRMovStreamOfId &b) { return a.id < b.id; });
        c->stream_ids = ids;
        c->nb_stream_ids = used;
        c->stream_ids_count = n;
        c->stream_ids_first = s->streams[0];
        c->stream_ids_last = s->streams[n - 1];
    }
    const KRMovStreamOfId *begin = c->stream_ids, *end = begin + c->nb_stream_ids;
    const KRMovStreamOfId *e = std::lower_bound(begin, end, track_id, [c](const KRMovStreamOfId &a, unsigned v) {
        c->streams_looked_at++;
        return a.id < v;
    });
    return e < end && e->id == track_id ? s->streams[e->stream] : nullptr;
}

// A box type for a message: its four characters, those not printable as '?'.
void type_text(uint32_t type, char out[5])
{
    for (int i = 0; i < 4; i++) {
        const char ch = static_cast<char>((type >> (8 * i)) & 0xff);
        out[i] = ch >= 0x20 && ch < 0x7f && ch != '\'' ? ch : '?';
    }
    out[4] = 0;
}

// A child box in a buffer: its type, and its payload's place.
struct Child {
    uint32_t type;
    size_t payload;
    size_t end;
};

// The child boxes from `at` to `end` of b, those of a whole 32-bit size.
std::vector<Child> children(const std::vector<uint8_t> &b, size_t at, size_t end)
{
    std::vector<Child> out;
    while (at + 8 <= end) {
        const uint32_t size = nx_rb32(&b[at]);
        if (size < 8 || size > end - at)
            break;
        out.push_back({nx_rl32(&b[at + 4]), at + 8, at + size});
        at += size;
    }
    return out;
}

// The track a box's payload names when its first child is a tfhd (a traf
// of it, whatever its type), 0 when none; its first 16 bytes are enough.
unsigned traf_track(const uint8_t *payload, size_t size)
{
    return size >= 16 && nx_rl32(payload + 4) == kr_mov_tag("tfhd") && nx_rb32(payload) >= 16
               ? nx_rb32(payload + 12)
               : 0;
}

bool traf_of(const std::vector<uint8_t> &b, const Child &box, unsigned track_id)
{
    return track_id && traf_track(&b[box.payload], box.end - box.payload) == track_id;
}

// A box payload that holds what a trun holds: known flags, samples, and
// exactly the bytes its per-sample fields take; its first 8 bytes are
// enough.
bool trun_shaped(const uint8_t *payload, uint64_t size)
{
    if (size < 8 || payload[0] > 1)
        return false;
    const uint32_t flags = nx_rb24(payload + 1);
    const uint64_t count = nx_rb32(payload + 4);
    const unsigned fields = static_cast<unsigned>(__builtin_popcount(flags & kTrunSampleFields));
    if ((flags & ~kTrunFlags) || !count || !fields)
        return false;
    const uint64_t fixed = 8 + (flags & kTrunDataOffset ? 4 : 0) +
                           (flags & kTrunFirstSampleFlags ? 4 : 0);
    return size == fixed + count * 4 * fields;
}

bool shaped_like_trun(const std::vector<uint8_t> &b, const Child &box)
{
    return trun_shaped(&b[box.payload], box.end - box.payload);
}

// What a damaged box took from a track: which box it was, where, its type.
struct Damaged {
    const char *box = nullptr;
    int64_t at = 0;
    uint32_t type = 0;
};

// Looks into a fragment box (a moof, or a box of another type that holds
// an mfhd) held in b, whose first byte is at `pos` and whose header takes
// `header` bytes: the track's traf there with a trun-shaped child of
// another type, or a child of another type that holds the track's tfhd.
// For a box that is not a moof, a traf of the track in it is enough.
Damaged look_into_fragment(const std::vector<uint8_t> &b, int64_t pos, size_t header,
                           bool is_moof, unsigned track_id)
{
    for (const Child &box : children(b, header, b.size())) {
        if (!traf_of(b, box, track_id))
            continue;
        if (!is_moof)
            return {"moof", pos, nx_rl32(&b[4])};
        if (box.type != kr_mov_tag("traf"))
            return {"traf", pos + static_cast<int64_t>(box.payload) - 8, box.type};
        for (const Child &in : children(b, box.payload, box.end)) {
            if (in.type != kr_mov_tag("trun") && shaped_like_trun(b, in))
                return {"trun", pos + static_cast<int64_t>(in.payload) - 8, in.type};
        }
    }
    return {};
}

// Looks into the fragment box of `size` bytes at `pos` (see
// look_into_fragment); `at` is -1 when it cannot be read.
Damaged look_into_box(NXIOContext *pb, int64_t pos, int64_t size, int header, bool is_moof,
                      unsigned track_id)
{
    std::vector<uint8_t> b(static_cast<size_t>(size));
    if (nxio_seek(pb, pos, SEEK_SET) != pos ||
        nxio_read(pb, b.data(), static_cast<int>(size)) != size)
        return {nullptr, -1, 0};
    return look_into_fragment(b, pos, static_cast<size_t>(header), is_moof, track_id);
}

// The damaged fragment box of the track among the top-level boxes from
// `from` (a moof) up to `to`, within the file's budget of reads.
Damaged find_damaged_box(KRMovContext *c, NXIOContext *pb, int64_t from, int64_t to,
                         unsigned track_id)
{
    if (!c->witness_reads_set) {
        c->witness_reads_set = 1;
        c->witness_reads_left = kBoxReadsPerFile;
    }
    for (int64_t pos = from; pos < to && c->witness_reads_left > 0;) {
        c->witness_reads_left--;
        uint8_t head[24];
        const int got = nxio_seek(pb, pos, SEEK_SET) == pos ? nxio_read(pb, head, 24) : 0;
        if (got < 16)
            break;
        const bool large = nx_rb32(head) == 1;
        const int64_t size =
            large ? static_cast<int64_t>(std::min<uint64_t>(nx_rb64(head + 8), INT64_MAX))
                  : nx_rb32(head);
        const int header = large ? 16 : 8;
        if (size < header + 8 || size > to - pos || got < header + 8)
            break;
        const uint32_t type = nx_rl32(head + 4);
        const bool is_moof = type == kr_mov_tag("moof");
        // A box of another type is a moof when it starts with an mfhd.
        const bool holds_mfhd = nx_rl32(head + header + 4) == kr_mov_tag("mfhd") &&
                                nx_rb32(head + header) >= 16;
        if ((is_moof || holds_mfhd) && size <= kMaxLookedInto) {
            const Damaged d = look_into_box(pb, pos, size, header, is_moof, track_id);
            if (d.at < 0)
                break;
            if (d.box)
                return d;
        }
        pos += size;
    }
    return {};
}

// A fragment the index lists where there is no moof: its track's samples
// there are lost.
void name_listed_loss(KRMovContext *c, const KRMovListedFragment *f)
{
    NXStream *st = stream_of_id(c, f->track_id);
    const int index = st ? st->index : -1;
    nx_log(c->fc, NX_LOG_WARNING,
           "the fragment index lists a fragment of track %u at 0x%" PRIx64
           " but no 'moof' box is there\n",
           f->track_id, f->offset);
    kr_format_damage_lost(c->fc, index,
                          "stream %d: the fragment at 0x%" PRIx64 " that the fragment index "
                          "('tfra') lists is lost: no 'moof' box is there",
                          index, f->offset);
}

// The damaged box noted for a track in the moof at `moof` as it was
// passed, if any.
// The notes are in file order, as the stream passed them: the first of
// the fragment at or after `moof`.
const KRMovDamagedBox *first_noted(const KRMovContext *c, int64_t moof)
{
    return std::lower_bound(c->damaged_boxes, c->damaged_boxes + c->nb_damaged_boxes, moof,
                            [](const KRMovDamagedBox &d, int64_t v) { return d.moof < v; });
}

Damaged noted_damage(const KRMovContext *c, int64_t moof, unsigned track_id)
{
    for (const KRMovDamagedBox *d = first_noted(c, moof);
         d < c->damaged_boxes + c->nb_damaged_boxes && d->moof == moof; d++)
        if (d->track_id == track_id)
            return {d->box, d->at, d->type};
    return {};
}

// A track's samples lost, as its next fragment's decode time tells, and
// the damaged box that held them.
void name_time_loss(KRMovContext *c, int stream, double seconds, const Damaged &d)
{
    char type[5];
    type_text(d.type, type);
    kr_format_damage_lost(c->fc, stream,
                          "stream %d: %.3f s of its samples are lost: the '%s' box at "
                          "0x%" PRIx64 " that holds them is damaged (typed '%s')",
                          stream, seconds, d.box, d.at, type);
}

// The loss held until the index was read, named when the disk read would
// name it before one found at `before` (or at once with INT64_MAX).
void name_pending_loss(KRMovContext *c, int64_t before)
{
    auto &p = c->pending_loss;
    if (!p.moof || p.moof >= before)
        return;
    name_time_loss(c, p.stream, p.seconds, {p.box, p.at, p.type});
    p.moof = 0;
}

// The first damaged box noted for a track in the fragments from `from` up
// to `to`, if any.
Damaged noted_damage_between(const KRMovContext *c, int64_t from, int64_t to, unsigned track_id)
{
    for (const KRMovDamagedBox *d = first_noted(c, from);
         d < c->damaged_boxes + c->nb_damaged_boxes && d->moof < to; d++)
        if (d->track_id == track_id)
            return {d->box, d->at, d->type};
    return {};
}

// A fragment the index lists for the track of st, whose moof of `size`
// bytes (its header `header` bytes) was read with no run of the track's
// samples in it: named lost, with the box that held them when it can be
// told (looked into where the input can seek, else as noted when passed).
void name_listed_without_run(KRMovContext *c, NXIOContext *pb, NXStream *st, KRMovTrack *sc,
                             const KRMovListedFragment *f, int64_t size, int header)
{
    const int64_t offset = f->offset;
    // Named once for the fragment, however many of its samples are listed.
    sc->witness_trun_moof = offset;
    Damaged d;
    if (!(pb->seekable & NXIO_SEEKABLE_NORMAL)) {
        d = noted_damage(c, offset, f->track_id);
    } else if (size <= kMaxLookedInto) {
        const int64_t back = nxio_tell(pb);
        d = look_into_box(pb, offset, size, header, true, f->track_id);
        nxio_seek(pb, back, SEEK_SET);
    }
    nx_log(c->fc, NX_LOG_WARNING,
           "the fragment index lists a fragment of track %u at 0x%" PRIx64
           " but the fragment there holds no run of its samples\n",
           f->track_id, offset);
    if (d.box) {
        char type[5];
        type_text(d.type, type);
        kr_format_damage_lost(c->fc, st->index,
                              "stream %d: the fragment at 0x%" PRIx64 " that the fragment "
                              "index ('tfra') lists holds none of its samples: the '%s' box "
                              "at 0x%" PRIx64 " that holds them is damaged (typed '%s')",
                              st->index, offset, d.box, d.at, type);
    } else {
        kr_format_damage_lost(c->fc, st->index,
                              "stream %d: the fragment at 0x%" PRIx64 " that the fragment "
                              "index ('tfra') lists holds none of its samples: they are lost",
                              st->index, offset);
    }
}

// The size and header size of the moof at `offset`, read where the input
// can seek (0 where it cannot, or none is there). The read position is kept.
int64_t moof_size_at(NXIOContext *pb, int64_t offset, int *header)
{
    if (!(pb->seekable & NXIO_SEEKABLE_NORMAL))
        return 0;
    const int64_t back = nxio_tell(pb);
    uint8_t head[16];
    int64_t size = 0;
    if (nxio_seek(pb, offset, SEEK_SET) == offset && nxio_read(pb, head, 16) == 16 &&
        nx_rl32(head + 4) == kr_mov_tag("moof")) {
        const bool large = nx_rb32(head) == 1;
        *header = large ? 16 : 8;
        size = large ? static_cast<int64_t>(std::min<uint64_t>(nx_rb64(head + 8), INT64_MAX))
                     : nx_rb32(head);
    }
    nxio_seek(pb, back, SEEK_SET);
    return size;
}

// Sorts the listed fragments by offset; the last that may name a fragment,
// or null.
KRMovListedFragment *sort_listed(KRMovContext *c)
{
    KRMovListedFragment *list = c->listed_fragments;
    std::sort(list, list + c->nb_listed_fragments,
              [](const KRMovListedFragment &a, const KRMovListedFragment &b) {
                  return a.offset < b.offset;
              });
    for (unsigned i = c->nb_listed_fragments; i-- > 0;)
        if (names_fragment(c, list[i].offset))
            return &list[i];
    return nullptr;
}

} // namespace

bool kr_mov_note_listed_fragment(KRMovContext *c, unsigned track_id, int64_t offset)
{
    if (c->nb_listed_fragments == c->listed_fragments_allocated) {
        if (c->listed_fragments_allocated > (1u << 30))
            return false;
        const unsigned want = std::max(2 * c->listed_fragments_allocated, 16u);
        auto *f = static_cast<KRMovListedFragment *>(
            nx_realloc_array(c->listed_fragments, want, sizeof(KRMovListedFragment)));
        if (!f)
            return false;
        c->listed_fragments = f;
        c->listed_fragments_allocated = want;
    }
    c->listed_fragments[c->nb_listed_fragments++] = {offset, track_id, false};
    return true;
}

void kr_mov_check_last_listed_fragment(KRMovContext *c, NXIOContext *pb)
{
    // Those before the last are judged as the reading passes them.
    const KRMovListedFragment *last = sort_listed(c);
    if (!last)
        return;
    const int64_t back = nxio_tell(pb);
    const int64_t file_size = nxio_size(pb);
    if (file_size < 0)
        return;
    // A moof there is read, whatever damage its header boxes took (a
    // damaged mfhd is told when it is read) and whatever its header's size.
    uint8_t head[8];
    const bool there = last->offset <= file_size - 16 &&
                       nxio_seek(pb, last->offset, SEEK_SET) == last->offset &&
                       nxio_read(pb, head, 8) == 8 && nx_rl32(head + 4) == kr_mov_tag("moof");
    nxio_seek(pb, back, SEEK_SET);
    if (there)
        return;
    name_listed_loss(c, last);
}

void kr_mov_witness_moof(KRMovContext *c, NXIOContext *pb, int64_t offset, int64_t size)
{
    c->witness_moof_first = 0;
    if (size >= 8 && krio_ensure_seekback(pb, 8) >= 0) {
        uint8_t head[8];
        const int got = nxio_read(pb, head, 8);
        if (got > 0)
            nxio_seek(pb, -got, SEEK_CUR);
        if (got == 8)
            c->witness_moof_first = nx_rl32(head + 4);
    }
    KRMovListedFragment *begin = c->listed_fragments;
    KRMovListedFragment *end = begin + c->nb_listed_fragments;
    for (KRMovListedFragment *f = std::lower_bound(
             begin, end, offset,
             [](const KRMovListedFragment &e, int64_t v) { return e.offset < v; });
         f < end && f->offset == offset; f++)
        f->seen = true;
    const int64_t last = c->witness_last_moof;
    c->witness_last_moof = offset;
    if (offset <= last) {
        // Read again from an earlier place: what follows is judged afresh.
        kr_mov_witness_reset(c);
        c->witness_last_moof = offset;
        return;
    }
    if (last < 0)
        return;
    const KRMovListedFragment *f = listed_between(c, last, offset, 0);
    if (f)
        name_listed_loss(c, f);
}

void kr_mov_witness_moof_read(KRMovContext *c, NXIOContext *pb, int64_t offset, int header)
{
    if (!c->fragment.found_mfhd) {
        // Nothing the samples need is in it: they are read all the same.
        char type[5] = "none";
        if (c->witness_moof_first)
            type_text(c->witness_moof_first, type);
        nx_log(c->fc, NX_LOG_WARNING,
               "the fragment at 0x%" PRIx64 " holds no movie fragment header ('mfhd'): its "
               "first box is typed '%s'. Its samples are read whole.\n",
               offset, type);
    }
    // A track the index lists in this moof has a trun in it: the index
    // names the fragment as holding the track's random access point.
    KRMovListedFragment *begin = c->listed_fragments;
    KRMovListedFragment *end = begin + c->nb_listed_fragments;
    for (KRMovListedFragment *f = std::lower_bound(
             begin, end, offset,
             [](const KRMovListedFragment &e, int64_t v) { return e.offset < v; });
         f < end && f->offset == offset; f++) {
        NXStream *st = stream_of_id(c, f->track_id);
        KRMovTrack *sc = st ? kr_mov_track(st) : nullptr;
        if (!sc || sc->lost || sc->witness_trun_moof == offset || !names_fragment(c, offset))
            continue;
        const int64_t size = static_cast<int64_t>(c->fragment.moof_end) - offset;
        name_listed_without_run(c, pb, st, sc, f, size, header);
    }
}

void kr_mov_witness_unknown_box(KRMovContext *c, NXIOContext *pb, uint32_t parent, int64_t at,
                                uint32_t type, int64_t size)
{
    // A moof's mfhd, and the header of its traf and that traf's tfhd.
    constexpr int kPeek = 48;
    if ((pb->seekable & NXIO_SEEKABLE_NORMAL) || size < 8 || krio_ensure_seekback(pb, kPeek) < 0)
        return;
    uint8_t head[kPeek];
    const int got = nxio_read(pb, head, static_cast<int>(std::min<int64_t>(size, kPeek)));
    if (got > 0)
        nxio_seek(pb, -got, SEEK_CUR);
    if (got < 8)
        return;
    int64_t moof = static_cast<int64_t>(c->fragment.moof_offset);
    unsigned track_id = 0;
    const char *box = nullptr;
    // Told by its place: inside the moof being read, or not.
    if (!parent) {
        const bool inside = at > moof && at < static_cast<int64_t>(c->fragment.moof_end);
        parent = !inside                                           ? kr_mov_tag("root")
                 : traf_track(head, static_cast<size_t>(got)) ? kr_mov_tag("moof")
                                                                   : kr_mov_tag("traf");
    }
    if (parent == kr_mov_tag("root")) {
        // A moof whose type is damaged: its mfhd, then a traf.
        if (got >= 24 && nx_rl32(head + 4) == kr_mov_tag("mfhd") && nx_rb32(head) == 16 &&
            nx_rb32(head + 16) >= 8)
            track_id = traf_track(head + 24, static_cast<size_t>(got - 24));
        moof = at;
        box = "moof";
    } else if (parent == kr_mov_tag("moof")) {
        track_id = traf_track(head, static_cast<size_t>(got));
        box = "traf";
    } else if (c->fragment.found_tfhd && trun_shaped(head, static_cast<uint64_t>(size))) {
        track_id = c->fragment.track_id;
        box = "trun";
    }
    // Notes stay in file order (a stream read again from its start is not
    // this input). The first a track's samples were in is the one named:
    // every search takes a track's first note, so a later one in the same
    // moof is kept rather than searched for (its box cost the bytes it
    // takes), and only the note before is looked at, a run of one track's
    // boxes kept as one note.
    if (!track_id)
        return;
    if (c->nb_damaged_boxes) {
        const KRMovDamagedBox &last = c->damaged_boxes[c->nb_damaged_boxes - 1];
        c->notes_compared++;
        if (last.moof > moof || (last.moof == moof && last.track_id == track_id))
            return;
    }
    if (c->nb_damaged_boxes == c->damaged_boxes_allocated) {
        if (c->damaged_boxes_allocated > (1u << 20))
            return;
        const unsigned want = std::max(2 * c->damaged_boxes_allocated, 4u);
        auto *d = static_cast<KRMovDamagedBox *>(
            nx_realloc_array(c->damaged_boxes, want, sizeof(KRMovDamagedBox)));
        if (!d)
            return;
        c->damaged_boxes = d;
        c->damaged_boxes_allocated = want;
    }
    c->damaged_boxes[c->nb_damaged_boxes++] = {moof, track_id, box, at, type};
}

void kr_mov_witness_late_index(KRMovContext *c, NXIOContext *pb, int64_t upto)
{
    KRMovListedFragment *last = sort_listed(c);
    const KRMovFragmentIndex *fi = &c->frag_index;
    // The last moof read: a fragment passed over after it is no more told
    // than on disk.
    int64_t last_read = -1;
    for (int i = 0; i < fi->nb_items; i++)
        if (fi->item[i].moof_read)
            last_read = fi->item[i].moof_offset;
    if (!last || last_read < 0) {
        name_pending_loss(c, INT64_MAX);
        return;
    }
    // In the order the disk read names them: the last listed fragment as
    // the index is read, then each as the reading passes them. Both lists
    // are in file order: one pass over each.
    const int at_last = kr_mov_frag_search_offset(fi, last->offset);
    if (at_last == fi->nb_items || fi->item[at_last].moof_offset != last->offset ||
        !fi->item[at_last].moof_read)
        name_listed_loss(c, last);
    int item = 0, prev_read = -1, gap_named = -1;
    for (KRMovListedFragment *f = c->listed_fragments;
         f < c->listed_fragments + c->nb_listed_fragments && f->offset < upto; f++) {
        for (; item < fi->nb_items && fi->item[item].moof_offset < f->offset; item++)
            if (fi->item[item].moof_read)
                prev_read = item;
        const int read = item < fi->nb_items && fi->item[item].moof_offset == f->offset
                             ? fi->item[item].moof_read
                             : 0;
        if (read) {
            f->seen = true;
            NXStream *st = stream_of_id(c, f->track_id);
            KRMovTrack *sc = st ? kr_mov_track(st) : nullptr;
            const KRMovFragmentStreamInfo *info =
                sc ? kr_mov_frag_stream_info(fi, item, sc->id) : nullptr;
            if (read < 2 || !sc || sc->lost || sc->witness_trun_moof == f->offset ||
                (info && info->next_trun_dts != NX_NOPTS_VALUE) || !names_fragment(c, f->offset))
                continue;
            int header = 8;
            const int64_t size = moof_size_at(pb, f->offset, &header);
            // Named once the moof is read, after its decode times.
            name_pending_loss(c, f->offset + 1);
            name_listed_without_run(c, pb, st, sc, f, size, header);
            continue;
        }
        // Passed over between two moofs read, one a gap as the reading
        // names them.
        if (f == last || prev_read < 0 || f->offset >= last_read || prev_read == gap_named ||
            !names_fragment(c, f->offset))
            continue;
        gap_named = prev_read;
        // Named as the next moof is met, before its decode times.
        name_pending_loss(c, f->offset);
        name_listed_loss(c, f);
    }
    name_pending_loss(c, INT64_MAX);
}

void kr_mov_witness_input_end(KRMovContext *c)
{
    name_pending_loss(c, INT64_MAX);
}

int kr_mov_read_mfhd(KRMovContext *c, NXIOContext *, KRMovBox)
{
    c->fragment.found_mfhd = 1;
    return 0;
}

void kr_mov_witness_tfdt(KRMovContext *c, NXIOContext *pb, NXStream *st, KRMovTrack *sc,
                         int64_t dts)
{
    const int64_t here = static_cast<int64_t>(c->fragment.moof_offset);
    const int64_t prev = sc->witness_moof;
    sc->witness_moof = here;
    // Only a time beyond where the track's previous fragment, read just
    // before in file order, ended says that samples may be missing; the
    // boxes between are looked at again where the input can seek, or were
    // noted as they were passed.
    if (prev <= 0 || here <= prev || dts <= sc->track_end || c->witness_last_moof < 0)
        return;
    Damaged d;
    if (pb->seekable & NXIO_SEEKABLE_NORMAL) {
        const int64_t back = nxio_tell(pb);
        d = find_damaged_box(c, pb, prev, here, static_cast<unsigned>(sc->id));
        nxio_seek(pb, back, SEEK_SET);
    } else {
        d = noted_damage_between(c, prev, here, static_cast<unsigned>(sc->id));
    }
    // The two times may lie as far apart as the int64 range: the gap is
    // taken unsigned, where it always fits (dts is the later).
    const uint64_t gap = static_cast<uint64_t>(dts) - static_cast<uint64_t>(sc->track_end);
    const double seconds = sc->time_scale > 0 ? static_cast<double>(gap) / sc->time_scale : 0;
    if (d.box) {
        char type[5];
        type_text(d.type, type);
        nx_log(c->fc, NX_LOG_WARNING,
               "track %d: the fragment at 0x%" PRIx64 " starts %.3f s after its previous one "
               "ended: the samples between were held by a damaged '%s' box at 0x%" PRIx64
               " (typed '%s')\n",
               sc->id, here, seconds, d.box, d.at, type);
        // An index at the end of a stream may name a loss the disk read
        // names before this one.
        if (!(pb->seekable & NXIO_SEEKABLE_NORMAL) && !c->have_read_mfra_size) {
            if (!c->pending_loss.moof)
                c->pending_loss = {here, st->index, seconds, d.box, d.at, d.type};
            return;
        }
        name_time_loss(c, st->index, seconds, d);
        return;
    }
    const KRMovListedFragment *f = listed_between(c, prev, here, static_cast<unsigned>(sc->id));
    if (!f) {
        nx_log(c->fc, NX_LOG_DEBUG,
               "track %d: the fragment at 0x%" PRIx64 " starts %.3f s (%" PRIu64
               " ticks) after its previous one ended; no damaged box lies between\n",
               sc->id, here, seconds, gap);
        return;
    }
    nx_log(c->fc, NX_LOG_WARNING,
           "track %d: the fragment index lists a fragment of it at 0x%" PRIx64
           " but none was read there\n",
           sc->id, f->offset);
    kr_format_damage_lost(c->fc, st->index,
                          "stream %d: %.3f s of its samples are lost: the fragment at 0x%" PRIx64
                          " that the fragment index ('tfra') lists holds none of them",
                          st->index, seconds, f->offset);
}

void kr_mov_witness_reset(KRMovContext *c)
{
    c->witness_last_moof = -1;
    for (unsigned i = 0; i < c->fc->nb_streams; i++)
        if (KRMovTrack *sc = kr_mov_track(c->fc->streams[i]))
            sc->witness_moof = 0;
}

void kr_mov_free_fragment_witness(KRMovContext *c)
{
    nx_freep(&c->stream_ids);
    c->nb_stream_ids = 0;
    c->stream_ids_count = 0;
    nx_freep(&c->damaged_boxes);
    c->nb_damaged_boxes = 0;
    c->damaged_boxes_allocated = 0;
    nx_freep(&c->listed_fragments);
    c->nb_listed_fragments = 0;
    c->listed_fragments_allocated = 0;
}
