// Checksums and message digests chosen by name at run time and driven
// through one set of operations, with the result as bytes, lower-case
// hexadecimal or base64.
#pragma once

#include <cstdint>

#include "libnxutil/crc.h"

struct NXHashContext {
    void *state;         // the algorithm's record, null for CRC32 and adler32
    int32_t type;        // row of the algorithm table, 0 to 14
    const NXCRC *crctab; // CRC32 only; shared, never freed
    uint32_t crc;        // running CRC32 or Adler-32 value
};

// The largest digest, in bytes.
#define NX_HASH_MAX_SIZE 64

// The name of row i of the algorithm table, or null outside 0 to 14.
const char *nx_hash_names(int i);

// Stores null, then a new context for the named algorithm (any mix of
// case) and returns 0; NXERROR(EINVAL) for an unknown name, NXERROR(ENOMEM)
// when an allocation fails.
int nx_hash_alloc(NXHashContext **ctx, const char *name);
const char *nx_hash_get_name(const NXHashContext *ctx);
int nx_hash_get_size(const NXHashContext *ctx);

// Starts a computation; needed after alloc and after every final.
void nx_hash_init(NXHashContext *ctx);
void nx_hash_update(NXHashContext *ctx, const uint8_t *src, uint64_t len);
// Writes exactly nx_hash_get_size bytes.
void nx_hash_final(NXHashContext *ctx, uint8_t *dst);
// The digest cut or zero-padded to exactly size bytes.
void nx_hash_final_bin(NXHashContext *ctx, uint8_t *dst, uint32_t size);
// Lower-case hex digits, terminated, within size bytes; sizes below 2 write
// nothing.
void nx_hash_final_hex(NXHashContext *ctx, char *dst, int size);
// Base64 with '=' padding, cut to size bytes and terminated; a size of 0
// writes nothing.
void nx_hash_final_b64(NXHashContext *ctx, char *dst, uint32_t size);

// Frees the context and its record; *ctx becomes null (it may hold null).
void nx_hash_freep(NXHashContext **ctx);
