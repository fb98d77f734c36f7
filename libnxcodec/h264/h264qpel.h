// Luma quarter-sample motion compensation of the H.264 decoder: one table of
// 96 prediction functions (put and average, three block sizes, sixteen
// quarter-sample positions) filled for the stream's luma bit depth.
#pragma once

#include <cstddef>
#include <cstdint>

// Predicts one block: dst and src point at the block's top-left sample
// (src at the full-sample part of the motion vector) and share one byte
// stride, which must fit in 32 bits and be even above 8 bits per sample.
// A slot reads source rows -2 .. n+2 and columns -2 .. n+2 around src
// (only rows 0 .. n-1 when the vertical offset is 0, only columns
// 0 .. n-1 when the horizontal offset is 0); the caller keeps them readable.
// x86 members may also read columns n+3 .. n+5 of those rows (whole groups
// of 8 samples; nothing they hold reaches the result), and those whose
// rows are 16 bytes or more expect dst and stride 16-byte aligned.
using KRQpelMCFunc = void (*)(uint8_t *dst, const uint8_t *src, ptrdiff_t stride);

// First index: 0 = 16x16, 1 = 8x8, 2 = 4x4; second: x + 4 * y for the
// quarter-sample offset (x, y). Taken as one array, slot 48 * op +
// 16 * size + x + 4 * y (op 0 for put, 1 for average).
struct KRH264QpelFuncs {
    KRQpelMCFunc put_qpel[3][16];
    KRQpelMCFunc avg_qpel[3][16];
};

// Fills every slot for bit depth 9, 10, 12 or 14, and with the 8-bit set for
// any other value; then lets the x86 set-up replace what the CPU runs faster.
void kr_h264qpel_setup(KRH264QpelFuncs *c, int bit_depth);

// Overwrites slots with processor-specific functions of the same op, size
// and position; a slot it leaves alone keeps the portable function.
void kr_h264qpel_setup_x86(KRH264QpelFuncs *c, int bit_depth);
