// The order packets are read in across a file's tracks: the track whose next
// sample comes first, by position in the file and by time. Tracks whose
// samples are all read are left out until the indexes or read positions
// move; with many tracks still to read, a heap ordered by time and position
// keeps each choice from costing a look at every track.
#include <algorithm>
#include <climits>
#include <new>
#include <vector>

#include "libnxformat/mov.h"
#include "libnxutil/mathematics.h"

namespace {

// Up to this many tracks with samples left, every one is looked at for
// each choice, as interleaving wants; beyond it, a heap chooses.
constexpr size_t kScanTracks = 64;

// A track's next sample, or null when it has none left to read.
const KRIndexEntry *next_of(NXStream *st)
{
    KRMovTrack *msc = kr_mov_track(st);
    const KRStreamInternal *sti = kr_sti(st);
    if (!msc || !msc->io || msc->current_sample < 0 || msc->current_sample >= sti->nb_index_entries)
        return nullptr;
    return &sti->index_entries[msc->current_sample];
}

int64_t dts_of(NXStream *st, const KRIndexEntry *e)
{
    return nx_rescale(e->timestamp, 1000000, kr_mov_track(st)->time_scale);
}

struct HeapItem {
    int64_t dts;
    int64_t pos;
    unsigned stream;
};

// Later items sink: the heap's front is the earliest.
bool later(const HeapItem &a, const HeapItem &b)
{
    if (a.dts != b.dts)
        return a.dts > b.dts;
    if (a.pos != b.pos)
        return a.pos > b.pos;
    return a.stream > b.stream;
}

} // namespace

struct KRMovSampleOrder {
    uint64_t moved = UINT64_MAX; // the count of moves the order was made at
    unsigned nb_streams = 0;
    std::vector<unsigned> active; // streams with samples left, in stream order
    bool use_heap = false;
    std::vector<HeapItem> heap;
    bool chosen = false; // the heap's front was handed out and may have moved
};

namespace {

void rebuild(NXFormatContext *s, KRMovContext *mov, KRMovSampleOrder *o)
{
    o->moved = mov->samples_moved;
    o->nb_streams = s->nb_streams;
    o->active.clear();
    o->heap.clear();
    o->chosen = false;
    for (unsigned i = 0; i < s->nb_streams; i++)
        if (next_of(s->streams[i]))
            o->active.push_back(i);
    o->use_heap = o->active.size() > kScanTracks;
    if (!o->use_heap)
        return;
    for (unsigned i : o->active) {
        const KRIndexEntry *e = next_of(s->streams[i]);
        o->heap.push_back({dts_of(s->streams[i], e), e->pos, i});
    }
    std::make_heap(o->heap.begin(), o->heap.end(), later);
}

// The choice among few tracks: each one is weighed against the best so
// far, by position within a second of it and by time beyond, and the
// tracks found with nothing left drop out.
const KRIndexEntry *scan(NXFormatContext *s, KRMovContext *mov, KRMovSampleOrder *o, NXStream **st)
{
    const KRIndexEntry *sample = nullptr;
    int64_t best_dts = INT64_MAX;
    const bool seekable = s->pb && (s->pb->seekable & NXIO_SEEKABLE_NORMAL);
    const bool no_interleave = !mov->interleaved_read || !seekable;
    const size_t n = o->active.size();
    unsigned *active = o->active.data();
    size_t kept = 0;
    for (size_t k = 0; k < n; k++) {
        const unsigned i = active[k];
        NXStream *avst = s->streams[i];
        const KRIndexEntry *current = next_of(avst);
        if (!current)
            continue;
        // Only a track found empty moves those after it down.
        if (kept != k)
            active[kept] = i;
        kept++;
        // No trace line here: a call a track and a packet costs more than
        // the choice itself.
        KRMovTrack *msc = kr_mov_track(avst);
        const int64_t dts = dts_of(avst, current);
        const uint64_t dist = best_dts >= dts ? static_cast<uint64_t>(best_dts) - dts
                                              : static_cast<uint64_t>(dts) - best_dts;
        if (!sample || (no_interleave && current->pos < sample->pos) ||
            (seekable &&
             ((msc->io != s->pb && dts < best_dts) ||
              (msc->io == s->pb && dts != NX_NOPTS_VALUE &&
               ((dist <= 1000000 && current->pos < sample->pos) ||
                (dist > 1000000 && dts < best_dts && mov->interleaved_read)))))) {
            sample = current;
            best_dts = dts;
            *st = avst;
        }
    }
    if (kept != n)
        o->active.resize(kept);
    return sample;
}

// The choice among many tracks: the earliest next sample by time, then by
// position. Only the track handed out last can have moved since.
const KRIndexEntry *from_heap(NXFormatContext *s, KRMovSampleOrder *o, NXStream **st)
{
    if (o->chosen && !o->heap.empty()) {
        std::pop_heap(o->heap.begin(), o->heap.end(), later);
        HeapItem &item = o->heap.back();
        if (const KRIndexEntry *e = next_of(s->streams[item.stream])) {
            item.dts = dts_of(s->streams[item.stream], e);
            item.pos = e->pos;
            std::push_heap(o->heap.begin(), o->heap.end(), later);
        } else {
            o->heap.pop_back();
        }
    }
    o->chosen = false;
    if (o->heap.empty())
        return nullptr;
    o->chosen = true;
    *st = s->streams[o->heap.front().stream];
    return next_of(*st);
}

} // namespace

const KRIndexEntry *kr_mov_find_next_sample(NXFormatContext *s, NXStream **st)
{
    auto *mov = static_cast<KRMovContext *>(s->priv_data);
    if (!mov->sample_order) {
        mov->sample_order = new (std::nothrow) KRMovSampleOrder;
        if (!mov->sample_order)
            return nullptr;
    }
    KRMovSampleOrder *o = mov->sample_order;
    if (o->moved != mov->samples_moved || o->nb_streams != s->nb_streams)
        rebuild(s, mov, o);
    return o->use_heap ? from_heap(s, o, st) : scan(s, mov, o, st);
}

void kr_mov_samples_moved(KRMovContext *c)
{
    c->samples_moved++;
}

void kr_mov_free_sample_order(KRMovContext *c)
{
    delete c->sample_order;
    c->sample_order = nullptr;
}
