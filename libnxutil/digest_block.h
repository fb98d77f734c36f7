// Block buffering, padding and byte-order helpers shared by the message
// digests (MD5, SHA-1/SHA-2, SHA-512, RIPEMD). Every family feeds its
// compression function the same way; only the block size, the length
// field's byte order and the compression call differ.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "libnxutil/intreadwrite.h"

inline uint32_t kr_digest_rol32(uint32_t x, int n)
{
    return (x << n) | (x >> ((32 - n) & 31));
}

// Feeds n bytes into a record with a byte counter and a block buffer of
// Block bytes. Whole blocks are compressed straight from the source;
// compress(ptr, nblocks) handles nblocks consecutive blocks.
template <size_t Block, typename Compress>
inline void kr_digest_update(uint64_t &count, uint8_t *buffer, const uint8_t *src,
                             size_t n, Compress &&compress)
{
    const size_t j = count & (Block - 1);
    count += n;
    if (j + n < Block) {
        if (n)
            memcpy(buffer + j, src, n);
        return;
    }
    if (j) {
        const size_t fill = Block - j;
        memcpy(buffer + j, src, fill);
        compress(buffer, 1);
        src += fill;
        n -= fill;
    }
    const size_t blocks = n / Block;
    if (blocks) {
        compress(src, blocks);
        src += blocks * Block;
        n -= blocks * Block;
    }
    if (n)
        memcpy(buffer, src, n);
}

// Appends 0x80, zeros up to the length field that ends the last block
// (8 bytes for 64-byte blocks, 16 for 128-byte blocks), then the field: the
// message length in bits modulo 2^64 in its last 8 bytes (its first 8 for a
// little-endian field), any bytes above that zero.
template <size_t Block, bool BigEndianLength, typename Compress>
inline void kr_digest_pad(uint64_t &count, uint8_t *buffer, Compress &&compress)
{
    constexpr size_t field = Block / 8;
    static constexpr uint8_t zeros[Block] = {0x80};
    uint8_t length[field] = {};
    const uint64_t bits = count << 3;
    for (int i = 0; i < 8; i++) {
        if (BigEndianLength)
            length[field - 1 - i] = (uint8_t)(bits >> (8 * i));
        else
            length[i] = (uint8_t)(bits >> (8 * i));
    }
    const size_t used = count & (Block - 1);
    const size_t pad = used < Block - field ? Block - field - used : 2 * Block - field - used;
    kr_digest_update<Block>(count, buffer, zeros, pad, compress);
    kr_digest_update<Block>(count, buffer, length, field, compress);
}
