// The order packets are read in across a file's tracks: the track whose next
// sample comes first, by position in the file and by time. Tracks whose
// samples are all read are left out until the indexes or read positions
// move; with many tracks still to read, a heap keeps each choice from
// costing a look at every track. The heap orders as the look at every track
// does: by time where the input is read interleaved, else (an input that
// cannot seek, or interleaving turned off) by position in the file.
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

// The order of a track's next sample: by time then position, or by
// position alone.
struct HeapItem {
    int64_t first;
    int64_t second;
    unsigned stream;
};

HeapItem heap_item(NXStream *st, const KRIndexEntry *e, unsigned stream, bool by_pos)
{
    if (by_pos)
        return {e->pos, 0, stream};
    return {dts_of(st, e), e->pos, stream};
}

// Later items sink: the heap's front comes first.
bool later(const HeapItem &a, const HeapItem &b)
{
    if (a.first != b.first)
        return a.first > b.first;
    if (a.second != b.second)
        return a.second > b.second;
    return a.stream > b.stream;
}

// Whether the choice goes by position in the file rather than by time:
// bytes of an input that cannot seek come once, in file order.
bool by_position(NXFormatContext *s, const KRMovContext *mov)
{
    const bool seekable = s->pb && (s->pb->seekable & NXIO_SEEKABLE_NORMAL);
    return !mov->interleaved_read || !seekable;
}

} // namespace

struct KRMovSampleOrder {
    uint64_t moved = UINT64_MAX; // the count of moves the order was made at
    unsigned nb_streams = 0;
    std::vector<unsigned> active; // streams with samples left, in stream order
    bool use_heap = false;
    bool by_pos = false; // the heap's order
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
    o->by_pos = by_position(s, mov);
    for (unsigned i : o->active)
        o->heap.push_back(heap_item(s->streams[i], next_of(s->streams[i]), i, o->by_pos));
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
    const bool no_interleave = by_position(s, mov);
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

// The choice among many tracks: the next sample first in the heap's order.
// Only the track handed out last can have moved since.
const KRIndexEntry *from_heap(NXFormatContext *s, KRMovSampleOrder *o, NXStream **st)
{
    if (o->chosen && !o->heap.empty()) {
        std::pop_heap(o->heap.begin(), o->heap.end(), later);
        HeapItem &item = o->heap.back();
        if (const KRIndexEntry *e = next_of(s->streams[item.stream])) {
            item = heap_item(s->streams[item.stream], e, item.stream, o->by_pos);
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

int kr_mov_read_stream_done(NXFormatContext *s, int stream_index)
{
    const auto *mov = static_cast<const KRMovContext *>(s->priv_data);
    if (!mov->found_moov || mov->trex_data || mov->frag_index.allocated_size || mov->next_root_atom)
        return 0;
    NXStream *st = s->streams[stream_index];
    const KRMovTrack *msc = kr_mov_track(st);
    return msc && msc->current_sample >= 0 && !next_of(st);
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
