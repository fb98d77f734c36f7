// SHA-384, SHA-512, SHA-512/224 and SHA-512/256 (FIPS 180-4), incremental,
// sharing one record with 64-bit words.
#pragma once

#include <cstddef>
#include <cstdint>

struct NXSHA512 {
    uint8_t digest_len;   // 64-bit output words, rounded down: 3, 4, 6 or 8
    uint64_t count;       // bytes fed so far
    uint8_t buffer[128];  // incomplete block
    uint64_t state[8];    // chaining words
};

// Zero-filled record from nx_mallocz, or null; free with nx_free/nx_freep.
NXSHA512 *nx_sha512_alloc(void);
// bits: 224 (SHA-512/224), 256 (SHA-512/256), 384 or 512. Returns 0, or
// NXERROR(EINVAL) for any other count with the record left as it was.
int nx_sha512_init(NXSHA512 *ctx, int bits);
void nx_sha512_update(NXSHA512 *ctx, const uint8_t *src, size_t len);
// Writes 28, 32, 48 or 64 bytes; initialise again before reuse.
void nx_sha512_final(NXSHA512 *ctx, uint8_t *dst);
