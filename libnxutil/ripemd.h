// RIPEMD-128 and RIPEMD-160 (ISO/IEC 10118-3) and the double-width
// RIPEMD-256 and RIPEMD-320, incremental, sharing one record.
#pragma once

#include <cstddef>
#include <cstdint>

struct NXRIPEMD {
    uint8_t digest_len;   // 32-bit output words: 4, 5, 8 or 10
    uint64_t count;       // bytes fed so far
    uint8_t buffer[64];   // incomplete block
    uint32_t state[10];   // chaining words (the first digest_len are used)
    // Compression function of the variant, chosen by nx_ripemd_init.
    void (*transform)(uint32_t *state, const uint8_t buffer[64]);
};

// Zero-filled record from nx_mallocz, or null; free with nx_free/nx_freep.
NXRIPEMD *nx_ripemd_alloc(void);
// bits: 128, 160, 256 or 320. Returns 0, or NXERROR(EINVAL) for any other
// count with the record left as it was.
int nx_ripemd_init(NXRIPEMD *ctx, int bits);
void nx_ripemd_update(NXRIPEMD *ctx, const uint8_t *src, size_t len);
// Writes 16, 20, 32 or 40 bytes; initialise again before reuse.
void nx_ripemd_final(NXRIPEMD *ctx, uint8_t *dst);
