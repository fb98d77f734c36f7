// Unaligned big- and little-endian loads and stores of 8 to 64 bits.
// Everything goes through memcpy so that the compiler emits one plain
// (possibly unaligned) load or store, and through __builtin_bswap where
// the byte order differs from the host's.
#pragma once

#include <cstdint>
#include <cstring>

// The native helpers move bytes in host order, the rl and wl forms pass straight through to them,
// and the rb and wb forms add a swap. That is right only on a little-endian host, so any other
// build stops here.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the byte-order helpers assume a little-endian host");

// Copying into a local avoids both the alignment and the aliasing rules that a cast pointer would
// have to meet.
inline uint16_t nx_rn16(const void *p) { uint16_t v; memcpy(&v, p, 2); return v; }
inline uint32_t nx_rn32(const void *p) { uint32_t v; memcpy(&v, p, 4); return v; }
inline uint64_t nx_rn64(const void *p) { uint64_t v; memcpy(&v, p, 8); return v; }
inline void nx_wn16(void *p, uint16_t v) { memcpy(p, &v, 2); }
inline void nx_wn32(void *p, uint32_t v) { memcpy(p, &v, 4); }
inline void nx_wn64(void *p, uint64_t v) { memcpy(p, &v, 8); }

// The host reads the first byte as the lowest, so a swap is needed: bytes 12 34 load as 0x3412 and
// come out as 0x1234.
inline uint16_t nx_rb16(const void *p) { return __builtin_bswap16(nx_rn16(p)); }
inline uint32_t nx_rb32(const void *p) { return __builtin_bswap32(nx_rn32(p)); }
inline uint64_t nx_rb64(const void *p) { return __builtin_bswap64(nx_rn64(p)); }
inline uint16_t nx_rl16(const void *p) { return nx_rn16(p); }
inline uint32_t nx_rl32(const void *p) { return nx_rn32(p); }
inline uint64_t nx_rl64(const void *p) { return nx_rn64(p); }

// No 3-byte integer type exists, so the value is assembled from single bytes, reading exactly
// three. Bytes 12 34 56 give 0x123456, and the top 8 bits are 0.
inline uint32_t nx_rb24(const void *p)
{
    const uint8_t *b = static_cast<const uint8_t *>(p);
    return (uint32_t)b[0] << 16 | (uint32_t)b[1] << 8 | b[2];
}
inline uint32_t nx_rl24(const void *p)
{
    const uint8_t *b = static_cast<const uint8_t *>(p);
    return (uint32_t)b[2] << 16 | (uint32_t)b[1] << 8 | b[0];
}

// Swaps before storing, so the most significant byte lands at the lowest address.
inline void nx_wb16(void *p, uint16_t v) { nx_wn16(p, __builtin_bswap16(v)); }
inline void nx_wb32(void *p, uint32_t v) { nx_wn32(p, __builtin_bswap32(v)); }
inline void nx_wb64(void *p, uint64_t v) { nx_wn64(p, __builtin_bswap64(v)); }
inline void nx_wl16(void *p, uint16_t v) { nx_wn16(p, v); }
inline void nx_wl32(void *p, uint32_t v) { nx_wn32(p, v); }
inline void nx_wl64(void *p, uint64_t v) { nx_wn64(p, v); }

// Stores the low 24 bits and drops the top 8, leaving the fourth byte in memory untouched.
inline void nx_wb24(void *p, uint32_t v)
{
    uint8_t *b = static_cast<uint8_t *>(p);
    b[0] = (uint8_t)(v >> 16);
    b[1] = (uint8_t)(v >> 8);
    b[2] = (uint8_t)v;
}
inline void nx_wl24(void *p, uint32_t v)
{
    uint8_t *b = static_cast<uint8_t *>(p);
    b[0] = (uint8_t)v;
    b[1] = (uint8_t)(v >> 8);
    b[2] = (uint8_t)(v >> 16);
}

// One byte has no order, so both 8-bit names share a plain access.
#define NX_RB8(p) (*(const uint8_t *)(p))
#define NX_RL8(p) NX_RB8(p)
#define NX_RB16(p) nx_rb16(p)
#define NX_RB24(p) nx_rb24(p)
#define NX_RB32(p) nx_rb32(p)
#define NX_RB64(p) nx_rb64(p)
#define NX_RL16(p) nx_rl16(p)
#define NX_RL24(p) nx_rl24(p)
#define NX_RL32(p) nx_rl32(p)
#define NX_RL64(p) nx_rl64(p)

#define NX_WB8(p, v) (*(uint8_t *)(p) = (uint8_t)(v))
#define NX_WL8(p, v) NX_WB8(p, v)
// The casts truncate wider arguments to the stored width: 0x12345 is written as 0x2345.
#define NX_WB16(p, v) nx_wb16(p, (uint16_t)(v))
#define NX_WB24(p, v) nx_wb24(p, (uint32_t)(v))
#define NX_WB32(p, v) nx_wb32(p, (uint32_t)(v))
#define NX_WB64(p, v) nx_wb64(p, (uint64_t)(v))
#define NX_WL16(p, v) nx_wl16(p, (uint16_t)(v))
#define NX_WL24(p, v) nx_wl24(p, (uint32_t)(v))
#define NX_WL32(p, v) nx_wl32(p, (uint32_t)(v))
#define NX_WL64(p, v) nx_wl64(p, (uint64_t)(v))
