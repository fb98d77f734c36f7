// Where a file's media data lies: the chunk starts of every track of the
// movie box whose samples are in this file, in file order, and the mdat
// boxes at the top level. The bytes from a chunk's start to the next
// chunk of any track are its own; past them, up to the end of its mdat
// box, they are bytes other tracks claim too. Each start is owned by the
// first track that claims it: a second track's chunk at the same start
// shares bytes it does not own.
#include <algorithm>
#include <climits>
#include <initializer_list>
#include <cstdint>
#include <cstdio>

#include "libnxformat/input_follow.h"
#include "libnxformat/mov.h"
#include "libnxformat/url.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"

struct KRMovChunkMap {
    int64_t *starts; // sorted, no repeats
    unsigned nb_starts;
    unsigned starts_allocated;
    int *owners; // per start: 1 + the stream index of the track that claimed it, 0 none
    int64_t (*mdats)[2]; // payload start and end, in file order
    unsigned nb_mdats;
    unsigned mdats_allocated;
};

namespace {

// Top-level boxes walked looking for mdat boxes, and entries read between
// two checks of the interrupt callback.
constexpr unsigned kMaxTopLevelBoxes = 1u << 20;
constexpr unsigned kInterruptCheck = 1u << 16;

struct BoxHeader {
    uint32_t type;
    int64_t payload; // where the payload starts
    int64_t end;     // where the box ends, held to `limit`
    int64_t claimed_end; // where its size says it ends (INT64_MAX: to the end)
};

// The header of the box at `at`, inside a parent ending at `limit`. False
// when there is none (no room for one, or a size that cannot be right).
bool box_header(NXIOContext *pb, int64_t at, int64_t limit, BoxHeader *h)
{
    if (at < 0 || limit - at < 8 || nxio_seek(pb, at, SEEK_SET) != at)
        return false;
    uint64_t size = nxio_rb32(pb);
    h->type = nxio_rl32(pb);
    int64_t header = 8;
    if (size == 1) {
        size = nxio_rb64(pb);
        header = 16;
    }
    if (nxio_feof(pb))
        return false;
    h->payload = at + header;
    if (size == 0) {
        h->claimed_end = INT64_MAX;
    } else if (size < static_cast<uint64_t>(header)) {
        return false;
    } else {
        h->claimed_end = size > static_cast<uint64_t>(INT64_MAX - at) ? INT64_MAX
                                                                       : at + static_cast<int64_t>(size);
    }
    h->end = std::min(h->claimed_end, limit);
    return h->payload <= h->end;
}

bool add_start(KRMovChunkMap *m, int64_t offset)
{
    if (!kr_mov_table_room(&m->starts, &m->starts_allocated, static_cast<size_t>(m->nb_starts) + 1,
                           sizeof(*m->starts)))
        return false;
    m->starts[m->nb_starts++] = offset;
    return true;
}

// The chunk offsets of a stco or co64 box, as many as its bytes hold.
bool read_offsets(KRMovContext *c, NXIOContext *pb, const BoxHeader &b, KRMovChunkMap *m)
{
    const bool co64 = b.type == kr_mov_tag("co64");
    if (b.end - b.payload < 8 || nxio_seek(pb, b.payload + 4, SEEK_SET) != b.payload + 4)
        return true;
    const uint64_t count = std::min<uint64_t>(nxio_rb32(pb), (b.end - b.payload - 8) / (co64 ? 8 : 4));
    for (uint64_t i = 0; i < count && !nxio_feof(pb); i++) {
        if (!(i % kInterruptCheck) && kr_check_interrupt(&c->fc->interrupt_callback))
            return false;
        const int64_t offset = co64 ? static_cast<int64_t>(nxio_rb64(pb)) : nxio_rb32(pb);
        if (!add_start(m, offset))
            return false;
    }
    return true;
}

// The first box of `type` inside [from, to), or false.
bool find_box(NXIOContext *pb, int64_t from, int64_t to, uint32_t type, BoxHeader *b)
{
    for (int64_t at = from; box_header(pb, at, to, b); at = b->end) {
        if (b->type == type)
            return true;
        if (b->end <= at)
            break;
    }
    return false;
}

// The box at the end of `path` inside [from, to), or false.
bool find_path(NXIOContext *pb, int64_t from, int64_t to, std::initializer_list<uint32_t> path,
               BoxHeader *b)
{
    for (uint32_t type : path) {
        if (!find_box(pb, from, to, type, b))
            return false;
        from = b->payload;
        to = b->end;
    }
    return true;
}

// Whether the samples of the trak whose payload is [from, to) lie in
// another file: its first sample description names an alias data
// reference, which the track reader follows to that file. Its chunk
// offsets are then offsets in that file and bound nothing in this one.
bool trak_samples_elsewhere(NXIOContext *pb, int64_t from, int64_t to)
{
    BoxHeader stsd, dref;
    if (!find_path(pb, from, to, {kr_mov_tag("mdia"), kr_mov_tag("minf"), kr_mov_tag("stbl"), kr_mov_tag("stsd")}, &stsd) ||
        stsd.end - stsd.payload < 24 || nxio_seek(pb, stsd.payload + 22, SEEK_SET) != stsd.payload + 22)
        return false;
    const unsigned ref = nxio_rb16(pb);
    if (!ref || !find_path(pb, from, to, {kr_mov_tag("mdia"), kr_mov_tag("minf"), kr_mov_tag("dinf"), kr_mov_tag("dref")}, &dref))
        return false;
    // The reader keeps only the alias entries that can hold a path, each
    // in the next slot.
    unsigned slot = 0;
    BoxHeader e;
    for (int64_t at = dref.payload + 8; box_header(pb, at, dref.end, &e) && e.end > at; at = e.end) {
        if (e.type == kr_mov_tag("alis") && e.end - at > 150 && ++slot == ref)
            return true;
    }
    return false;
}

// The chunk offsets of the boxes inside [from, to) that lie along `path`
// (trak, mdia, minf, stbl), from the level `depth` down; a trak whose
// samples lie in another file is left out.
bool walk_tables(KRMovContext *c, NXIOContext *pb, int64_t from, int64_t to, int depth,
                 KRMovChunkMap *m)
{
    static const uint32_t path[] = {kr_mov_tag("trak"), kr_mov_tag("mdia"), kr_mov_tag("minf"),
                                    kr_mov_tag("stbl")};
    BoxHeader b;
    for (int64_t at = from; box_header(pb, at, to, &b); at = b.end) {
        if (depth < 4 && b.type == path[depth]) {
            if ((depth || !trak_samples_elsewhere(pb, b.payload, b.end)) &&
                !walk_tables(c, pb, b.payload, b.end, depth + 1, m))
                return false;
        } else if (depth == 4 && (b.type == kr_mov_tag("stco") || b.type == kr_mov_tag("co64"))) {
            if (!read_offsets(c, pb, b, m))
                return false;
        }
        if (b.end <= at)
            break;
    }
    return true;
}

// The mdat boxes of the top level, from the start of the file.
bool walk_top_level(KRMovContext *c, NXIOContext *pb, int64_t file_size, KRMovChunkMap *m)
{
    BoxHeader b;
    unsigned n = 0;
    for (int64_t at = 0; n < kMaxTopLevelBoxes && box_header(pb, at, INT64_MAX, &b); n++) {
        if (!(n % kInterruptCheck) && n && kr_check_interrupt(&c->fc->interrupt_callback))
            return false;
        if (b.type == kr_mov_tag("mdat")) {
            if (!kr_mov_table_room(&m->mdats, &m->mdats_allocated,
                                   static_cast<size_t>(m->nb_mdats) + 1, sizeof(*m->mdats)))
                return false;
            m->mdats[m->nb_mdats][0] = b.payload;
            m->mdats[m->nb_mdats][1] = b.claimed_end;
            m->nb_mdats++;
        }
        if (b.claimed_end >= file_size)
            break;
        at = b.claimed_end;
    }
    return true;
}

void free_map(KRMovChunkMap **m)
{
    if (!*m)
        return;
    nx_free((*m)->starts);
    nx_free((*m)->owners);
    nx_free((*m)->mdats);
    nx_freep(m);
}

// Reads the map from the file, keeping the read position; null when it
// cannot be read.
KRMovChunkMap *read_map(KRMovContext *c)
{
    NXIOContext *pb = c->fc ? c->fc->pb : nullptr;
    if (!pb || !(pb->seekable & NXIO_SEEKABLE_NORMAL))
        return nullptr;
    const KRMovHeaderBox *moov = nullptr;
    for (int i = 0; i < c->nb_header_boxes && !moov; i++)
        if (c->header_boxes[i].type == kr_mov_tag("moov"))
            moov = &c->header_boxes[i];
    if (!moov)
        return nullptr;
    const int64_t file_size = nxio_size(pb);
    auto *m = static_cast<KRMovChunkMap *>(nx_mallocz(sizeof(KRMovChunkMap)));
    if (!m)
        return nullptr;
    const int64_t back = nxio_tell(pb);
    BoxHeader b;
    bool ok = box_header(pb, moov->start, moov->end, &b) &&
              walk_tables(c, pb, b.payload, moov->end, 0, m) &&
              walk_top_level(c, pb, file_size > 0 ? file_size : INT64_MAX, m);
    nxio_seek(pb, back, SEEK_SET);
    if (!ok || !m->nb_starts) {
        free_map(&m);
        return nullptr;
    }
    std::sort(m->starts, m->starts + m->nb_starts);
    m->nb_starts = static_cast<unsigned>(std::unique(m->starts, m->starts + m->nb_starts) - m->starts);
    m->owners = static_cast<int *>(nx_calloc(m->nb_starts, sizeof(*m->owners)));
    if (!m->owners)
        free_map(&m);
    return m;
}

} // namespace

KRMovChunkRoom kr_mov_chunk_room(KRMovContext *c, int64_t offset, int owner)
{
    if (!c->chunk_map_read) {
        c->chunk_map_read = 1;
        c->chunk_map = read_map(c);
    }
    KRMovChunkRoom room{INT64_MAX, INT64_MAX, false};
    const KRMovChunkMap *m = c->chunk_map;
    if (!m)
        return room;
    const int64_t *next = std::upper_bound(m->starts, m->starts + m->nb_starts, offset);
    // The mdat box holding the chunk, the last one starting at or before it.
    const auto *mdat = std::upper_bound(m->mdats, m->mdats + m->nb_mdats, offset,
                                        [](int64_t o, const int64_t(&s)[2]) { return o < s[0]; });
    if (mdat != m->mdats && offset < (mdat - 1)[0][1])
        room.end = (mdat - 1)[0][1];
    room.own_end = std::min(room.end, next == m->starts + m->nb_starts ? INT64_MAX : *next);
    if (next != m->starts && next[-1] == offset) {
        const int by = m->owners[next - 1 - m->starts];
        room.taken = by && by != owner + 1;
    }
    return room;
}

void kr_mov_chunk_claim(KRMovContext *c, int64_t offset, int owner)
{
    KRMovChunkMap *m = c->chunk_map;
    if (!m)
        return;
    const int64_t *at = std::lower_bound(m->starts, m->starts + m->nb_starts, offset);
    if (at != m->starts + m->nb_starts && *at == offset && !m->owners[at - m->starts])
        m->owners[at - m->starts] = owner + 1;
}

void kr_mov_chunk_owner_removed(KRMovContext *c, int index)
{
    KRMovChunkMap *m = c->chunk_map;
    if (!m)
        return;
    for (unsigned i = 0; i < m->nb_starts; i++) {
        if (m->owners[i] == index + 1)
            m->owners[i] = INT_MAX;
        else if (m->owners[i] > index + 1 && m->owners[i] != INT_MAX)
            m->owners[i]--;
    }
}

void kr_mov_free_chunk_map(KRMovContext *c)
{
    free_map(&c->chunk_map);
    c->chunk_map_read = 0;
}

bool kr_mov_followed(KRMovContext *c)
{
    if (!c->followed)
        c->followed = kr_input_followed(c->fc ? c->fc->pb : nullptr) ? 2 : 1;
    return c->followed == 2;
}
