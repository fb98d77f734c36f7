// Where a file's media data lies: the chunk starts of every track of the
// movie box, in file order, and the mdat boxes at the top level. A chunk
// holds no more bytes than lie before the next chunk of any track (or the
// end of its mdat box), so one track's claims are held to its own bytes
// and never reach another track's.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>

#include "libnxformat/mov.h"
#include "libnxformat/url.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"
#include "libnxutil/opt.h"

struct KRMovChunkMap {
    int64_t *starts; // sorted, no repeats
    unsigned nb_starts;
    unsigned starts_allocated;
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

// The chunk offsets of the boxes inside [from, to) that lie along `path`
// (trak, mdia, minf, stbl), from the level `depth` down.
bool walk_tables(KRMovContext *c, NXIOContext *pb, int64_t from, int64_t to, int depth,
                 KRMovChunkMap *m)
{
    static const uint32_t path[] = {kr_mov_tag("trak"), kr_mov_tag("mdia"), kr_mov_tag("minf"),
                                    kr_mov_tag("stbl")};
    BoxHeader b;
    for (int64_t at = from; box_header(pb, at, to, &b); at = b.end) {
        if (depth < 4 && b.type == path[depth]) {
            if (!walk_tables(c, pb, b.payload, b.end, depth + 1, m))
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
    return m;
}

} // namespace

int64_t kr_mov_chunk_room_end(KRMovContext *c, int64_t offset)
{
    if (!c->chunk_map_read) {
        c->chunk_map_read = 1;
        c->chunk_map = read_map(c);
    }
    const KRMovChunkMap *m = c->chunk_map;
    if (!m)
        return INT64_MAX;
    const int64_t *next = std::upper_bound(m->starts, m->starts + m->nb_starts, offset);
    int64_t end = next == m->starts + m->nb_starts ? INT64_MAX : *next;
    // The mdat box holding the chunk, the last one starting at or before it.
    const auto *mdat = std::upper_bound(m->mdats, m->mdats + m->nb_mdats, offset,
                                        [](int64_t o, const int64_t(&s)[2]) { return o < s[0]; });
    if (mdat != m->mdats && offset < (mdat - 1)[0][1])
        end = std::min(end, (mdat - 1)[0][1]);
    return end;
}

void kr_mov_free_chunk_map(KRMovContext *c)
{
    free_map(&c->chunk_map);
    c->chunk_map_read = 0;
}

bool kr_mov_followed(KRMovContext *c)
{
    if (!c->followed) {
        int64_t follow = 0;
        NXIOContext *pb = c->fc ? c->fc->pb : nullptr;
        c->followed = pb && nx_opt_get_int(pb, "follow", NX_OPT_SEARCH_CHILDREN, &follow) >= 0 &&
                              follow
                          ? 2
                          : 1;
    }
    return c->followed == 2;
}
