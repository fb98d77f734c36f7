// MD5 (RFC 1321), incremental. Used to check picture hashes and to seed
// random generators, not for security.
#pragma once

#include <cstddef>
#include <cstdint>

struct NXMD5 {
    uint64_t len;        // bytes fed so far
    uint8_t block[64];   // incomplete block: the first len % 64 bytes
    uint32_t ABCD[4];    // chaining words, the standard's A last
};

// Zero-filled record from nx_mallocz, or null; free with nx_free/nx_freep.
NXMD5 *nx_md5_alloc(void);
void nx_md5_init(NXMD5 *ctx);
void nx_md5_update(NXMD5 *ctx, const uint8_t *src, size_t len);
// Writes 16 bytes; the record must be initialised again before reuse.
void nx_md5_final(NXMD5 *ctx, uint8_t *dst);
// MD5 of one buffer into 16 bytes, without allocating.
void nx_md5_sum(uint8_t *dst, const uint8_t *src, size_t len);
