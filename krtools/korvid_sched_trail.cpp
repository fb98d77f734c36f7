// The trailing order of the muxer streams: per source, a heap of the
// streams still fed on their latest DTS, so that what a flow-control pass
// decides costs the sources it reads, not the streams they feed. A stream
// without a time yet (NX_NOPTS_VALUE, the least int64_t) comes first, as
// the pass wants it.
#include "krtools/korvid_sched_internal.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"

namespace {

// The node whose gate a pass opens for a stream fed from src: the first
// demuxer or filter-graph output up through encoders and decoders, as
// unchoke_upstream walks it.
SchNodeRef trail_source(const Scheduler *sch, SchNodeRef src)
{
    for (;;) {
        if (src.type == SCH_NODE_ENCODER)
            src = sch->enc_nodes[src.idx].src;
        else if (src.type == SCH_NODE_DECODER)
            src = sch->dec_nodes[src.idx].src;
        else
            return SchNodeRef{src.type, src.idx, 0};
    }
}

void heap_place(Scheduler *sch, const SchTrailGroup *g, unsigned at, SchMuxInput *ms)
{
    sch->trail_heap[g->begin + at] = ms;
    ms->trail_pos = at;
}

void sift_up(Scheduler *sch, const SchTrailGroup *g, unsigned at)
{
    SchMuxInput *ms = sch->trail_heap[g->begin + at];
    while (at > 0) {
        sch->flow_visits++;
        const unsigned parent = (at - 1) / 2;
        SchMuxInput *p = sch->trail_heap[g->begin + parent];
        if (relaxed_load(p->latest_dts) <= relaxed_load(ms->latest_dts))
            break;
        heap_place(sch, g, at, p);
        at = parent;
    }
    heap_place(sch, g, at, ms);
}

void sift_down(Scheduler *sch, const SchTrailGroup *g, unsigned at)
{
    SchMuxInput *ms = sch->trail_heap[g->begin + at];
    for (;;) {
        sch->flow_visits++;
        unsigned least = 2 * at + 1;
        if (least >= g->size)
            break;
        SchMuxInput *c = sch->trail_heap[g->begin + least];
        if (least + 1 < g->size &&
            relaxed_load(sch->trail_heap[g->begin + least + 1]->latest_dts) < relaxed_load(c->latest_dts))
            c = sch->trail_heap[g->begin + ++least];
        if (relaxed_load(ms->latest_dts) <= relaxed_load(c->latest_dts))
            break;
        heap_place(sch, g, at, c);
        at = least;
    }
    heap_place(sch, g, at, ms);
}

}  // namespace

int trail_reserve(Scheduler *sch)
{
    const unsigned slots = sch->trail_slots + 1;
    auto *heap = static_cast<SchMuxInput **>(nx_realloc_array(sch->trail_heap, slots, sizeof(*sch->trail_heap)));
    if (!heap)
        return NXERROR(ENOMEM);
    sch->trail_heap = heap;
    auto *groups = static_cast<SchTrailGroup *>(nx_realloc_array(sch->trail_groups, slots, sizeof(*sch->trail_groups)));
    if (!groups)
        return NXERROR(ENOMEM);
    sch->trail_groups = groups;
    sch->trail_slots = slots;
    sch->trail_stale = 1;
    return 0;
}

void trail_refresh(Scheduler *sch)
{
    if (!sch->trail_stale)
        return;
    sch->trail_stale = 0;
    // Group the streams by source (consecutive streams mostly share one),
    // counting each group's streams into its size first.
    sch->nb_trail_groups = 0;
    unsigned last = 0;
    for (unsigned i = 0; i < sch->nb_mux; i++) {
        for (unsigned j = 0; j < sch->mux[i].nb_streams; j++) {
            SchMuxInput *ms = &sch->mux[i].streams[j];
            const SchNodeRef src = trail_source(sch, ms->src);
            auto same = [&](unsigned g) {
                return sch->trail_groups[g].src.type == src.type && sch->trail_groups[g].src.idx == src.idx;
            };
            if (!sch->nb_trail_groups || !same(last)) {
                last = 0;
                while (last < sch->nb_trail_groups && !same(last))
                    last++;
                if (last == sch->nb_trail_groups)
                    sch->trail_groups[sch->nb_trail_groups++] = SchTrailGroup{src, 0, 0};
            }
            ms->trail_group = last;
            sch->trail_groups[last].size++;
        }
    }
    unsigned begin = 0;
    for (unsigned g = 0; g < sch->nb_trail_groups; g++) {
        sch->trail_groups[g].begin = begin;
        begin += sch->trail_groups[g].size;
        sch->trail_groups[g].size = 0;
    }
    for (unsigned i = 0; i < sch->nb_mux; i++) {
        for (unsigned j = 0; j < sch->mux[i].nb_streams; j++) {
            SchMuxInput *ms = &sch->mux[i].streams[j];
            ms->trail_pos = kTrailOut;
            trail_update(sch, ms, relaxed_load(ms->latest_dts));
        }
    }
}

void trail_update(Scheduler *sch, SchMuxInput *ms, int64_t before)
{
    // A stale order is rebuilt from the streams as they then stand.
    if (sch->trail_stale)
        return;
    SchTrailGroup *g = &sch->trail_groups[ms->trail_group];
    if (ms->source_done) {
        if (ms->trail_pos == kTrailOut)
            return;
        const unsigned at = ms->trail_pos;
        ms->trail_pos = kTrailOut;
        SchMuxInput *moved = sch->trail_heap[g->begin + --g->size];
        if (moved == ms)
            return;
        heap_place(sch, g, at, moved);
        sift_up(sch, g, at);
        sift_down(sch, g, moved->trail_pos);
        return;
    }
    if (ms->trail_pos == kTrailOut) {
        heap_place(sch, g, g->size++, ms);
        sift_up(sch, g, ms->trail_pos);
    } else if (relaxed_load(ms->latest_dts) > before) {
        // A stream's times mostly go on: it can only sink.
        if (2 * ms->trail_pos + 1 < g->size)
            sift_down(sch, g, ms->trail_pos);
    } else if (relaxed_load(ms->latest_dts) < before && ms->trail_pos > 0) {
        sift_up(sch, g, ms->trail_pos);
    }
}
