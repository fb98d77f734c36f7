// Small arithmetic and array helpers shared by every library.
#pragma once

#include <cstddef>
#include <cstdint>

#define NXMIN(a, b) ((a) > (b) ? (b) : (a))
#define NXMAX(a, b) ((a) > (b) ? (a) : (b))
#define NXMIN3(a, b, c) NXMIN(NXMIN(a, b), c)
#define NXMAX3(a, b, c) NXMAX(NXMAX(a, b), c)
#define NXSWAP(type, a, b) do { type SWAP_tmp = b; b = a; a = SWAP_tmp; } while (0)
#define NX_ARRAY_ELEMS(a) (sizeof(a) / sizeof((a)[0]))
#define NXALIGN(x, a) (((x) + (a) - 1) & ~((a) - 1))
#define NX_STRINGIFY(s) NX_TOSTRING(s)
#define NX_TOSTRING(s) #s
#define NX_GLUE(a, b) a##b
#define NX_JOIN(a, b) NX_GLUE(a, b)
// The one four-character code: first character in the lowest byte. Every
// other spelling (error tags, box types) is built on this one.
#define NXMKTAG_LE(a, b, c, d)                                                \
    (static_cast<uint32_t>(static_cast<uint8_t>(a)) |                         \
     static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |                    \
     static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 |                   \
     static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24)
#define NXMKBETAG(a, b, c, d) ((d) | ((c) << 8) | ((b) << 16) | ((unsigned)(a) << 24))
#define NX_CEIL_RSHIFT(a, b) (-((-(a)) >> (b)))
