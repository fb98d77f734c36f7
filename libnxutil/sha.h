// SHA-1, SHA-224 and SHA-256 (FIPS 180-4), incremental, sharing one record
// with 32-bit words.
#pragma once

#include <cstddef>
#include <cstdint>

struct NXSHA {
    uint8_t digest_len;   // 32-bit output words: 5, 7 or 8
    uint64_t count;       // bytes fed so far
    uint8_t buffer[64];   // incomplete block
    uint32_t state[8];    // chaining words (SHA-1 uses five)
    // Compression function of the variant, chosen by nx_sha_init.
    void (*transform)(uint32_t *state, const uint8_t buffer[64]);
};

// Zero-filled record from nx_mallocz, or null; free with nx_free/nx_freep.
NXSHA *nx_sha_alloc(void);
// bits: 160 (SHA-1), 224 or 256. Returns 0, or NXERROR(EINVAL) for any
// other count with the record left as it was.
int nx_sha_init(NXSHA *ctx, int bits);
void nx_sha_update(NXSHA *ctx, const uint8_t *src, size_t len);
// Writes 20, 28 or 32 bytes; initialise again before reuse.
void nx_sha_final(NXSHA *ctx, uint8_t *dst);
