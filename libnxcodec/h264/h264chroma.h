// Chroma motion compensation table of the H.264 decoder: eighth-sample
// bilinear prediction of 8, 4 and 2 sample wide blocks, stored or averaged.
#pragma once

#include <cstddef>
#include <cstdint>

// dst and src share stride (bytes); h rows; x, y eighth-sample fractions 0..7.
// The source area read is (8, 4 or 2) + 1 samples by h + 1 rows when both
// fractions are non-zero, one fewer column or row when one of them is zero.
typedef void (*KRH264ChromaMCFunc)(uint8_t *dst, const uint8_t *src, ptrdiff_t stride,
                                   int h, int x, int y);

// Width 8 or 4 stored into both chroma planes of a block from the same
// vector: the two planes' blocks at once, each as chroma_mc_put[0] (or [1])
// would give it. All four blocks share stride.
typedef void (*KRH264ChromaPairMCFunc)(uint8_t *dst_cb, uint8_t *dst_cr, const uint8_t *src_cb,
                                       const uint8_t *src_cr, ptrdiff_t stride, int h, int x,
                                       int y);

struct KRH264ChromaFuncs {
    KRH264ChromaMCFunc chroma_mc_put[4];  // widths 8, 4, 2; [3] stays null
    KRH264ChromaMCFunc chroma_mc_avg[4];  // the same, averaged into dst
    KRH264ChromaPairMCFunc chroma_mc_put_pair;  // width 8, Cb and Cr
    KRH264ChromaPairMCFunc chroma_mc_put_pair4; // width 4, Cb and Cr
};

// Depths 9..16 take the 16-bit-sample members, any other the 8-bit ones.
void kr_h264chroma_setup(KRH264ChromaFuncs *c, int bit_depth);
void kr_h264chroma_setup_x86(KRH264ChromaFuncs *c, int bit_depth);
