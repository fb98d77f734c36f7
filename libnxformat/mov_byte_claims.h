// What the trun boxes without per-sample fields may index of a file of known
// size (mov_byte_claims.cpp): their sizes come from the track defaults and
// their count from one field, so the file's bytes are their only bound.
#pragma once

#include <cstdint>

struct KRMovContext;
struct NXIOContext;

// What a trun is granted of the samples it places.
struct KRMovTrunClaim {
    uint64_t data_end; // where the media data holding its first sample ends
    unsigned held;     // the samples that lie inside that media data
    unsigned kept;     // of those, the ones the file's bytes grant it
    uint64_t pool;     // what the shared pool held before the trun drew on it
};

// The claim of the trun whose payload starts at `trun_at`, in the fragment
// being read: `entries` samples of `sample_size` bytes from `offset`, in a
// file of `file_size` bytes. A trun read again (the same fragment after a
// seek) is granted what it was the first time, and claims nothing more. 0,
// or a negative error code.
int kr_mov_claim_trun(KRMovContext *c, NXIOContext *pb, int64_t trun_at, uint64_t offset,
                      uint32_t sample_size, unsigned entries, uint64_t file_size,
                      KRMovTrunClaim *claim);

// Frees the account (at close).
void kr_mov_free_byte_claims(KRMovContext *c);
