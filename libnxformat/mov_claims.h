// What a track's sample tables may claim of the file: the index entries its
// chunks place in their own bytes, in bytes other tracks claim too, past
// the end of the file or beyond the room a chunk has, and the chunks that
// lie inside the file's header boxes. What every track takes is summed over
// the file, so that its cost follows its bytes, whatever its track count.
#pragma once

#include <climits>
#include <cstdint>

#include "libnxformat/internal.h"
#include "libnxformat/mov.h"

inline constexpr unsigned kKRMovMaxIndexEntries = UINT_MAX / sizeof(KRIndexEntry); // 178956970
inline constexpr unsigned kKRMovMaxTimingEntries = UINT_MAX / sizeof(KRMovTimeToSample);

inline uint64_t kr_mov_sat_mul(uint64_t a, uint64_t b)
{
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

inline uint64_t kr_mov_sat_add(uint64_t a, uint64_t b)
{
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// The offset of the track's chunk after chunk i, INT64_MAX after the last.
inline int64_t kr_mov_next_chunk_offset(const KRMovTrack *sc, unsigned i)
{
    return i + 1 < sc->chunk_count ? sc->chunk_offsets[i + 1] : INT64_MAX;
}

// The size of the file that holds the track's samples; INT64_MAX when it is
// another file (a data reference), not known (a pipe) or not final (a file
// followed as it is written).
int64_t kr_mov_samples_file_size(KRMovContext *mov, const KRMovTrack *sc);

// Where the entries of one chunk lie, each of a fixed size from the chunk's
// offset (a constant sample size, or the full pieces raw audio is cut
// into), in the order they come: in the chunk's own bytes (up to the next
// chunk of any track), in bytes other tracks claim too (up to the end of
// its mdat box; all of them when another track's chunk starts at the same
// offset, or when the entries take no bytes), past the end of the file,
// and beyond the chunk's room (the track's next chunk, or the end of its
// mdat box), where the chunk's bytes cannot be.
struct KRMovChunkClaim {
    int64_t offset = 0;
    uint64_t own = 0;
    uint64_t shared = 0;
    uint64_t past_end = 0;
    uint64_t beyond = 0;
};

// The claim of chunk i (from 0) of the track of `st`: `entries` entries of
// `entry_bytes` bytes, in a file of `file_size` bytes.
KRMovChunkClaim kr_mov_chunk_claim_of(KRMovContext *mov, NXStream *st, unsigned i,
                                      uint64_t entries, uint64_t entry_bytes, int64_t file_size);

// The entries that a track's chunks claim beyond what the file holds: they
// are left out of the index (their time still passes) and named as lost in
// one line once the index is built. The entries in a chunk's own bytes are
// taken freely: no two tracks own the same bytes, so together they are
// bounded by the file. Those in bytes other tracks claim too (or that take
// no bytes) draw on a pool the file's tracks share, of one entry a byte of
// the file: legitimate sharing, two tracks over the same bytes, stays
// whole; beyond it the entries are cut. Inside the file a track takes at
// most one entry a byte of it. Past its end the entries are kept, for a
// file still being written, only when their bytes fit what is left of a
// pool of the file's size that the tracks share; else none is. Entries
// beyond a chunk's room are not the chunk's. A file of unknown size (a
// pipe, or a file followed as it is written) is bounded where it is read
// instead. However they lie, no index takes more entries than it can hold.
class KRMovClaimedEntries {
public:
    KRMovClaimedEntries(KRMovContext *mov, NXStream *st, int64_t file_size);
    KRMovClaimedEntries(const KRMovClaimedEntries &) = delete;
    KRMovClaimedEntries &operator=(const KRMovClaimedEntries &) = delete;
    ~KRMovClaimedEntries() { name_lost(); }

    // Before anything is indexed, for each chunk: where its entries, of
    // `entry_bytes` bytes each, lie.
    void plan(const KRMovChunkClaim &r, uint64_t entry_bytes);

    // Once every chunk is planned: whether the entries past the end are
    // kept, and the most entries the index then takes.
    uint64_t planned_entries();

    // How many of a chunk's first entries go into the index; the rest are
    // lost, and named with lost().
    uint64_t take(const KRMovChunkClaim &r);

    // How many of a chunk's n samples of listed sizes go into the index.
    uint64_t take_listed(uint64_t n) { return exhausted_ ? 0 : held(n); }

    // Samples of chunk i (from 0) left out of the index.
    void lost(unsigned i, uint64_t samples);

private:
    enum Why { kNone, kPastEnd, kBeyond, kShared, kFile, kLimit };

    uint64_t held(uint64_t n);
    uint64_t free_inside() const;
    uint64_t shared_left() const;
    void why(Why w)
    {
        if (!why_)
            why_ = w;
    }
    void name_lost();

    KRMovContext *mov_;
    NXStream *st_;
    int64_t file_size_;
    uint64_t limit_;
    uint64_t taken_ = 0;
    uint64_t inside_taken_ = 0;
    uint64_t planned_own_ = 0;
    uint64_t planned_shared_ = 0;
    uint64_t planned_past_end_ = 0;
    uint64_t past_end_bytes_ = 0;
    bool keep_past_end_ = false;
    bool exhausted_ = false;
    Why why_ = kNone;
    unsigned chunks_ = 0;
    unsigned first_chunk_ = 0;
    uint64_t samples_ = 0;
};

// The chunks of a track that start inside a header box (ftyp, moov): their
// samples keep their times in the index, so that the times of the others
// stay theirs, but every one points at the chunk's start, inside the box,
// where packet reading passes over them a run at a time; they are named as
// lost when the index is built. A track whose samples are in another file
// has none.
class KRMovHeaderChunks {
public:
    KRMovHeaderChunks(KRMovContext *mov, NXStream *st) : mov_(mov), st_(st) {}
    KRMovHeaderChunks(const KRMovHeaderChunks &) = delete;
    KRMovHeaderChunks &operator=(const KRMovHeaderChunks &) = delete;
    ~KRMovHeaderChunks() { name_lost(); }

    // Whether chunk i (from 0), at `offset` with `samples` samples, lies
    // inside a header box; its samples are then counted as lost.
    bool inside(unsigned i, int64_t offset, uint64_t samples);

private:
    void name_lost();

    KRMovContext *mov_;
    NXStream *st_;
    unsigned chunks_ = 0;
    uint64_t samples_ = 0;
    unsigned first_chunk_ = 0;
    int64_t first_offset_ = 0;
    uint32_t first_box_ = 0;
};
