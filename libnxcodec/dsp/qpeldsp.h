// Quarter-pel motion compensation operations of 8-bit blocks: a 16x16 or
// 8x8 block interpolated at one of 16 quarter-sample positions, written
// (put) or averaged into the destination (avg).
#pragma once

#include <cstddef>
#include <cstdint>

// dst and src share stride; the block size n is fixed by the table row. An
// operation reads at most (n + 1) x (n + 1) samples at src: that is what
// the callers copy through the edge buffer for blocks reaching outside the
// picture.
using KRQpelFunc = void (*)(uint8_t *dst, const uint8_t *src, ptrdiff_t stride);

// First index: size 0 = 16x16, 1 = 8x8; second: (y quarter << 2) | x
// quarter. The core fills no such table: a client with quarter-sample
// vectors installs its own operations.
struct KRQpelDSPFuncs {
    KRQpelFunc put[2][16];
    KRQpelFunc put_no_round[2][16];
    KRQpelFunc avg[2][16];
};
