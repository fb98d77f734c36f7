// MurmurHash3, x64 128-bit form, fed incrementally: pieces of any size give
// the same digest as one call over the whole message. A fast checksum, not
// a cryptographic hash.
#pragma once

#include <cstdint>

struct NXMurmur3 {
    uint64_t h1;
    uint64_t h2;
    uint8_t tail[16];  // incomplete block
    int32_t tail_fill; // valid bytes in tail, 0 to 15 between calls
    uint64_t len;      // bytes fed so far
};

// Zero-filled record from nx_mallocz, or null; free with nx_free. It must
// be initialised before use.
NXMurmur3 *nx_murmur3_alloc(void);
// Both halves start from the full 64-bit seed; for seeds below 2^32 the
// digests equal those of the published function.
void nx_murmur3_init_seeded(NXMurmur3 *c, uint64_t seed);
// Seeded with 0x725acc55daddca55.
void nx_murmur3_init(NXMurmur3 *c);
void nx_murmur3_update(NXMurmur3 *c, const uint8_t *src, uint64_t len);
// Writes h1 then h2, 8 bytes little-endian each. Initialise again before
// reuse.
void nx_murmur3_final(NXMurmur3 *c, uint8_t dst[16]);
