// The cues as witnesses of what the Clusters hold: where Clusters lie, the
// blocks whose place a cue states, and the key frames a cue states by time.
// Where the Cues were not parsed for the index (only a seek needs that),
// they are read straight from the file into a compact list: a copy that
// never seeks pays for the Cues' bytes once and holds a few cues a Cluster.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "libnxformat/matroska.h"
#include "libnxformat/matroskadec.h"
#include "libnxformat/nxio.h"
#include "libnxutil/mem.h"

namespace {

// Cues of one Cluster kept, at most, in the file's order: the witnesses
// judge no more of a Cluster, and its time is taken from its first few.
constexpr size_t MAX_CUES_PER_CLUSTER = 64;
// Cues gathered before those past a Cluster's first are dropped.
constexpr size_t COMPACT_FIRST = 16384;
// A CuePoint larger than this is skipped: one position for each of a few
// thousand tracks fits.
constexpr int64_t MAX_CUE_POINT = 1 << 20;
// The Cues are read this many bytes at a time.
constexpr int64_t READ_BLOCK = 1 << 16;
// The relative place of a cue that does not state one.
constexpr uint64_t NO_PLACE = UINT64_MAX;

struct Cue {
    uint64_t cluster_pos; // from the start of the Segment's data
    uint64_t time;
    uint64_t relative_pos; // NO_PLACE: not stated
    uint64_t track;
};

// The cues gathered, in the file's order; past a bound those of a Cluster
// beyond its first are dropped, so that what is held follows the count of
// Clusters the cues address, not the count of cues.
struct CueList {
    Cue *cues = nullptr;
    size_t n = 0;
    size_t alloc = 0;
    size_t compact_at = COMPACT_FIRST;
    bool failed = false;
    // The cues added in a row for one Cluster (the Cues list a Cluster's
    // cues together, in time order).
    uint64_t run_pos = 0;
    size_t run = 0;

    CueList() = default;
    CueList(const CueList &) = delete;
    CueList &operator=(const CueList &) = delete;
    ~CueList() { nx_freep(&cues); }
};

// Sorted by Cluster (stable: each Cluster's cues stay in the file's
// order), each Cluster's first ones kept.
void compact(CueList *list)
{
    std::stable_sort(list->cues, list->cues + list->n,
                     [](const Cue &a, const Cue &b) { return a.cluster_pos < b.cluster_pos; });
    size_t kept = 0, run = 0;
    for (size_t i = 0; i < list->n; i++) {
        run = i && list->cues[i].cluster_pos == list->cues[i - 1].cluster_pos ? run + 1 : 0;
        if (run < MAX_CUES_PER_CLUSTER)
            list->cues[kept++] = list->cues[i];
    }
    list->n = kept;
}

void add(CueList *list, const Cue &cue)
{
    // A cue repeated in a row witnesses nothing more.
    if (list->failed || (list->n && !memcmp(&list->cues[list->n - 1], &cue, sizeof(cue))))
        return;
    if (!list->n || cue.cluster_pos != list->run_pos) {
        list->run_pos = cue.cluster_pos;
        list->run = 0;
    }
    if (list->run == MAX_CUES_PER_CLUSTER)
        return;
    list->run++;
    if (list->n == list->alloc && list->n >= list->compact_at) {
        compact(list);
        list->compact_at = std::max(COMPACT_FIRST, 2 * list->n);
    }
    if (list->n == list->alloc) {
        const size_t want = list->alloc ? 2 * list->alloc : 256;
        Cue *grown = static_cast<Cue *>(nx_realloc_array(list->cues, want, sizeof(*grown)));
        if (!grown) {
            list->failed = true;
            return;
        }
        list->cues = grown;
        list->alloc = want;
    }
    list->cues[list->n++] = cue;
}

// The witnesses from the cues gathered: the Clusters (sorted, unique),
// the blocks by Cluster and place, the key frames by Cluster (each
// Cluster's in the file's order).
void make_witnesses(KRMatroskaDemuxContext *matroska, CueList *list)
{
    compact(list);
    size_t blocks = 0;
    for (size_t i = 0; i < list->n; i++)
        blocks += list->cues[i].relative_pos != NO_PLACE;
    const size_t times = list->n - blocks;
    if (!list->n || list->n > INT_MAX)
        return;
    matroska->cued_clusters =
        static_cast<uint64_t *>(nx_malloc_array(list->n, sizeof(*matroska->cued_clusters)));
    matroska->cued_blocks = static_cast<KRMatroskaCuedBlock *>(
        nx_malloc_array(std::max<size_t>(blocks, 1), sizeof(*matroska->cued_blocks)));
    matroska->cued_times = static_cast<KRMatroskaCuedTime *>(
        nx_malloc_array(std::max<size_t>(times, 1), sizeof(*matroska->cued_times)));
    if (!matroska->cued_clusters || !matroska->cued_blocks || !matroska->cued_times) {
        nx_freep(&matroska->cued_clusters);
        nx_freep(&matroska->cued_blocks);
        nx_freep(&matroska->cued_times);
        return;
    }
    int clusters = 0, b = 0, t = 0;
    for (size_t i = 0; i < list->n; i++) {
        const Cue &c = list->cues[i];
        if (!clusters || matroska->cued_clusters[clusters - 1] != c.cluster_pos)
            matroska->cued_clusters[clusters++] = c.cluster_pos;
        if (c.relative_pos != NO_PLACE)
            matroska->cued_blocks[b++] = KRMatroskaCuedBlock{c.cluster_pos, c.relative_pos, c.track, c.time};
        else
            matroska->cued_times[t++] = KRMatroskaCuedTime{c.cluster_pos, c.time, c.track};
    }
    std::stable_sort(matroska->cued_blocks, matroska->cued_blocks + b,
                     [](const KRMatroskaCuedBlock &x, const KRMatroskaCuedBlock &y) {
                         return x.cluster_pos != y.cluster_pos ? x.cluster_pos < y.cluster_pos
                                                               : x.relative_pos < y.relative_pos;
                     });
    matroska->nb_cued_clusters = clusters;
    matroska->nb_cued_blocks = b;
    matroska->nb_cued_times = t;
}

// The cues of the index, parsed from the Cues.
void gather_index(const KRMatroskaDemuxContext *matroska, CueList *list)
{
    const KRMatroskaIndex *index = static_cast<const KRMatroskaIndex *>(matroska->index.elem);
    for (int i = 0; i < matroska->index.nb_elem; i++) {
        const KRMatroskaIndexPos *pos = static_cast<const KRMatroskaIndexPos *>(index[i].pos.elem);
        for (int j = 0; j < index[i].pos.nb_elem; j++)
            add(list, Cue{pos[j].pos, index[i].time, pos[j].relative_pos_count ? pos[j].relative_pos : NO_PLACE,
                          pos[j].track});
    }
}

// An EBML id (its marker kept) or size from memory: its length, 0 when
// malformed or past the end.
int id_in(const uint8_t *p, const uint8_t *end, uint32_t *id)
{
    if (p >= end || !*p)
        return 0;
    const int len = __builtin_clz((unsigned)*p) - 23;
    if (len > 4 || len > end - p)
        return 0;
    uint32_t v = 0;
    for (int i = 0; i < len; i++)
        v = v << 8 | p[i];
    *id = v;
    return len;
}

int size_in(const uint8_t *p, const uint8_t *end, uint64_t *size)
{
    if (p >= end || !*p)
        return 0;
    const int len = __builtin_clz((unsigned)*p) - 23;
    if (len > end - p)
        return 0;
    uint64_t v = *p & (0xffu >> len);
    for (int i = 1; i < len; i++)
        v = v << 8 | p[i];
    // An unknown size is no size for an element read whole.
    if (v == (1ULL << (7 * len)) - 1)
        return 0;
    *size = v;
    return len;
}

// The children of an element in memory, one at a time.
struct Children {
    const uint8_t *p, *end;
    uint32_t id = 0;
    const uint8_t *data = nullptr;
    uint64_t size = 0;

    bool next()
    {
        const int id_len = id_in(p, end, &id);
        const int size_len = id_len ? size_in(p + id_len, end, &size) : 0;
        if (!size_len || size > (uint64_t)(end - p - id_len - size_len))
            return false;
        data = p + id_len + size_len;
        p = data + size;
        return true;
    }
    bool uint(uint64_t *v) const
    {
        if (size > 8)
            return false;
        uint64_t x = 0;
        for (uint64_t i = 0; i < size; i++)
            x = x << 8 | data[i];
        *v = x;
        return true;
    }
};

// A CuePoint's cues: one a CueTrackPositions that states its track and
// its Cluster.
void gather_point(const uint8_t *data, uint64_t size, std::vector<Cue> *positions, CueList *list)
{
    positions->clear();
    uint64_t time = 0;
    bool timed = false;
    Children point{data, data + size};
    while (point.next()) {
        if (point.id == MATROSKA_ID_CUETIME) {
            timed = point.uint(&time);
        } else if (point.id == MATROSKA_ID_CUETRACKPOSITION) {
            Cue cue{0, 0, NO_PLACE, 0};
            bool track = false, cluster = false;
            Children pos{point.data, point.data + point.size};
            while (pos.next()) {
                if (pos.id == MATROSKA_ID_CUETRACK)
                    track = pos.uint(&cue.track);
                else if (pos.id == MATROSKA_ID_CUECLUSTERPOSITION)
                    cluster = pos.uint(&cue.cluster_pos);
                else if (pos.id == MATROSKA_ID_CUERELATIVEPOSITION && !pos.uint(&cue.relative_pos))
                    cue.relative_pos = NO_PLACE;
            }
            if (track && cluster)
                positions->push_back(cue);
        }
    }
    if (!timed)
        return;
    for (Cue &cue : *positions) {
        cue.time = time;
        add(list, cue);
    }
}

// The Cues' data read in blocks, from start up to end.
struct BlockReader {
    NXIOContext *pb;
    int64_t end;
    std::vector<uint8_t> buf; // the bytes from at on
    size_t used = 0;          // of buf, taken
    int64_t at;               // where buf starts in the file
    bool ended = false;

    // Where the next byte not taken lies in the file.
    int64_t pos() const { return at + (int64_t)used; }
    // At least n bytes not taken, unless the data end first.
    bool fill(size_t n)
    {
        if (buf.size() - used >= n)
            return true;
        buf.erase(buf.begin(), buf.begin() + (std::ptrdiff_t)used);
        at += (int64_t)used;
        used = 0;
        while (buf.size() < n && !ended) {
            const int64_t read_at = at + (int64_t)buf.size();
            const int want = (int)std::min<int64_t>(READ_BLOCK, end - read_at);
            const size_t had = buf.size();
            buf.resize(had + (size_t)std::max(want, 0));
            const int got = want > 0 ? nxio_read(pb, buf.data() + had, want) : 0;
            buf.resize(had + (size_t)std::max(got, 0));
            ended = got < want || got <= 0;
        }
        return buf.size() >= n;
    }
    // Past n bytes; false where the input cannot be read there.
    bool skip(int64_t n)
    {
        if ((int64_t)(buf.size() - used) >= n) {
            used += (size_t)n;
            return true;
        }
        const int64_t to = pos() + n;
        buf.clear();
        used = 0;
        at = to;
        return nxio_seek(pb, to, SEEK_SET) == to;
    }
};

// The cues of the Cues element at pos, read in order until it ends or
// something else stands where a CuePoint should; the read position is
// kept.
void gather_file(KRMatroskaDemuxContext *matroska, int64_t pos, CueList *list)
{
    NXIOContext *pb = matroska->ctx->pb;
    const int64_t before = nxio_tell(pb);
    uint32_t id = 0;
    int64_t size = 0;
    if (nxio_seek(pb, pos, SEEK_SET) == pos && kr_matroska_read_id(pb, &id) && id == MATROSKA_ID_CUES &&
        kr_matroska_read_size(pb, &size)) {
        const int64_t start = nxio_tell(pb);
        BlockReader in{pb, size < 0 || size > INT64_MAX - start ? INT64_MAX : start + size, {}, 0, start};
        std::vector<Cue> positions;
        // An id and a size take 12 bytes at most (fewer may be left).
        while (!list->failed && in.pos() < in.end && (in.fill(12) || in.buf.size() > in.used)) {
            const uint8_t *p = in.buf.data() + in.used, *lim = in.buf.data() + in.buf.size();
            uint64_t child = 0;
            const int id_len = id_in(p, lim, &id);
            const int size_len = id_len ? size_in(p + id_len, lim, &child) : 0;
            const int64_t header = id_len + size_len;
            if (!size_len || child > (uint64_t)(in.end - in.pos() - header))
                break;
            if (id == MATROSKA_ID_POINTENTRY && child <= (uint64_t)MAX_CUE_POINT) {
                if (!in.fill((size_t)(header + (int64_t)child)))
                    break;
                gather_point(in.buf.data() + in.used + header, child, &positions, list);
                in.used += (size_t)(header + (int64_t)child);
            } else if (id == MATROSKA_ID_POINTENTRY || id == EBML_ID_VOID || id == EBML_ID_CRC32) {
                if (!in.skip(header + (int64_t)child))
                    break;
            } else {
                // Cues of unknown size end at the next element.
                break;
            }
        }
    }
    nxio_seek(pb, before, SEEK_SET);
}

} // namespace

void kr_matroska_make_cue_witnesses(KRMatroskaDemuxContext *matroska, bool read_file)
{
    int64_t at = -1;
    for (int i = 0; i < matroska->num_level1_elems && read_file && at < 0; i++)
        if (matroska->level1_elems[i].id == MATROSKA_ID_CUES && !matroska->level1_elems[i].parsed)
            at = matroska->level1_elems[i].pos;
    kr_matroska_make_cue_witnesses_at(matroska, at);
}

void kr_matroska_make_cue_witnesses_at(KRMatroskaDemuxContext *matroska, int64_t cues_pos)
{
    matroska->cue_witnesses_made = 1;
    // Writers cut a cue's time where they round its block's (matroskamux:
    // a cue at 1532 for a block at 1533): a tick, or a millisecond where
    // the ticks are finer.
    const uint64_t scale = matroska->time_scale;
    matroska->cue_slack = scale >= 1000000 || !scale ? 1 : (1000000 + scale - 1) / scale;
    CueList list;
    if (matroska->index.nb_elem)
        gather_index(matroska, &list);
    else if (cues_pos >= 0 && !(matroska->ctx->flags & NXFMT_FLAG_IGNIDX))
        gather_file(matroska, cues_pos, &list);
    if (!list.failed)
        make_witnesses(matroska, &list);
}
