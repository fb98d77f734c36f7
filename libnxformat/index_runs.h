// The runs of key entries and of discarded entries of a stream's index, so
// that a search finds the entry it lands on without walking the entries
// between: for a reader that searches an index again and again while it
// grows (a seek through a pipe reads on, fragment after fragment).
#pragma once

#include <cstdint>

#include "libnxformat/internal.h"

// Entries [start, end) all of one kind.
struct KRIndexRun {
    int start, end;
};

struct KRIndexRunList {
    KRIndexRun *runs;
    unsigned count;
    unsigned allocated; // bytes
};

// Zero-initialised: describes no entry yet.
struct KRIndexRuns {
    KRIndexRunList keys;
    KRIndexRunList discards;
    int scanned; // the first entries of the index the runs describe
    // The first of them whose timestamp is below the one before it, -1
    // while none is (the index is in time order).
    int first_falling;
    bool failed; // out of memory: the searches walk the entries instead
};

// Brings the runs up to the index's `nb_entries` entries, of which the first
// `unchanged_below` are as they were at the last update: the cost is the
// entries from there on. Returns whether the runs describe the index.
bool kr_index_runs_update(KRIndexRuns *r, const KRIndexEntry *entries, int nb_entries,
                          int unchanged_below);
void kr_index_runs_free(KRIndexRuns *r);

// The lookups; each adds the runs it looked at to *looked. `m` is below
// r->scanned.
// The first entry from m on that is not discarded (r->scanned if none is).
int kr_index_runs_kept_from(const KRIndexRuns *r, int m, uint64_t *looked);
// The last key entry at or before m, or -1.
int kr_index_runs_key_at_or_before(const KRIndexRuns *r, int m, uint64_t *looked);
// The first key entry at or after m, or r->scanned.
int kr_index_runs_key_at_or_after(const KRIndexRuns *r, int m, uint64_t *looked);
