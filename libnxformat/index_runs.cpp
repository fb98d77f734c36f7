// The runs of key and of discarded entries of an index, kept up to date as
// the index grows, and the lookups a search makes in them.
#include "libnxformat/index_runs.h"

#include <algorithm>

#include "libnxformat/seek.h"
#include "libnxutil/mem.h"

namespace {

// The last run starting at or before m, or -1.
int run_at_or_before(const KRIndexRunList &l, int m, uint64_t *looked)
{
    // Binary search over runs sorted by start: lo is -1 or a run starting at or before m, hi is
    // the count or a run starting after it. Starts 0, 10, 20 with m = 12 give index 1.
    int lo = -1, hi = static_cast<int>(l.count);
    while (hi - lo > 1) {
        const int mid = lo + (hi - lo) / 2;
        ++*looked;
        if (l.runs[mid].start <= m)
            lo = mid;
        else
            hi = mid;
    }
    return lo;
}

// Forgets what the list says of the entries from `from` on.
void cut(KRIndexRunList *l, int from)
{
    uint64_t unused = 0;
    // With runs [0,5) and [8,12), a cut at 10 shortens the second to [8,10), and a cut at 8 drops
    // it.
    const int i = run_at_or_before(*l, from, &unused);
    if (i >= 0 && l->runs[i].start == from)
        l->count = static_cast<unsigned>(i);
    else
        l->count = static_cast<unsigned>(i + 1);
    if (l->count && l->runs[l->count - 1].end > from)
        l->runs[l->count - 1].end = from;
}

// Entries must come in rising order; one that adjoins the last run extends it, so neighbouring
// runs never touch.
bool add(KRIndexRunList *l, int entry)
{
    if (l->count && l->runs[l->count - 1].end == entry) {
        l->runs[l->count - 1].end++;
        return true;
    }
    auto *runs = static_cast<KRIndexRun *>(
        nx_fast_realloc(l->runs, &l->allocated, (static_cast<size_t>(l->count) + 1) * sizeof(KRIndexRun)));
    if (!runs)
        return false;
    // The old array stays in the list until the new one is known to exist, so a failure can still
    // free it.
    l->runs = runs;
    l->runs[l->count++] = {entry, entry + 1};
    return true;
}

} // namespace

bool kr_index_runs_update(KRIndexRuns *r, const KRIndexEntry *entries, int nb_entries,
                          int unchanged_below)
{
    if (r->failed)
        return false;
    // With 100 entries scanned, 90 unchanged and 120 now present, the scan restarts at 90.
    const int from = std::max(std::min({r->scanned, unchanged_below, nb_entries}), 0);
    cut(&r->keys, from);
    cut(&r->discards, from);
    r->scanned = from;
    // A fall before the restart point still holds; a later one must be found again.
    if (r->first_falling >= from)
        r->first_falling = -1;
    for (int i = from; i < nb_entries; i++) {
        if (r->first_falling < 0 && i > 0 && entries[i].timestamp < entries[i - 1].timestamp)
            r->first_falling = i;
        if (((entries[i].flags & NX_INDEX_FLAG_KEYFRAME) && !add(&r->keys, i)) ||
            ((entries[i].flags & NX_INDEX_FLAG_DISCARD_FRAME) && !add(&r->discards, i))) {
            kr_index_runs_free(r);
            // Set after the free, which resets the whole structure.
            r->failed = true;
            return false;
        }
    }
    r->scanned = std::max(nb_entries, 0);
    return true;
}

void kr_index_runs_free(KRIndexRuns *r)
{
    nx_freep(&r->keys.runs);
    nx_freep(&r->discards.runs);
    *r = KRIndexRuns{};
}

int kr_index_runs_kept_from(const KRIndexRuns *r, int m, uint64_t *looked)
{
    const int i = run_at_or_before(r->discards, m, looked);
    // For a discarded run [4,7), m = 5 gives 7.
    return i >= 0 && r->discards.runs[i].end > m ? r->discards.runs[i].end : m;
}

int kr_index_runs_key_at_or_before(const KRIndexRuns *r, int m, uint64_t *looked)
{
    const int i = run_at_or_before(r->keys, m, looked);
    if (i < 0)
        return -1;
    // For a key run [3,6), m = 4 gives 4 and m = 9 gives 5.
    return std::min(m, r->keys.runs[i].end - 1);
}

int kr_index_runs_key_at_or_after(const KRIndexRuns *r, int m, uint64_t *looked)
{
    const int i = run_at_or_before(r->keys, m, looked);
    if (i >= 0 && r->keys.runs[i].end > m)
        return m;
    // With no run before m, i is -1 and this is the first run.
    const unsigned next = static_cast<unsigned>(i + 1);
    return next < r->keys.count ? r->keys.runs[next].start : r->scanned;
}
