// Shared video DSP for reference blocks: the emulated-edge copy that builds
// a block reaching outside the picture by repeating its border samples, and
// a cache-prefetch hint for picture rows.
#pragma once

#include <cstddef>
#include <cstdint>

// Fills the block_w x block_h block at dst (rows dst_linesize bytes apart)
// with the picture sample at row clip(src_y + r, 0, pic_h - 1), column
// clip(src_x + c, 0, pic_w - 1). src is where the sample (src_x, src_y) is or
// would be in the picture's layout; it may lie outside the picture and is
// only used for address arithmetic. Columns and widths count samples, line
// sizes bytes. Only picture samples are read and only the block is written;
// nothing happens when a block or picture dimension is below 1.
using KREmulateEdgeCopyFunc = void (*)(uint8_t *dst, const uint8_t *src, ptrdiff_t dst_linesize,
                                       ptrdiff_t src_linesize, int block_w, int block_h,
                                       int src_x, int src_y, int pic_w, int pic_h);
// A hint with no visible effect; mem may be any address.
using KRPrefetchRowsFunc = void (*)(const uint8_t *mem, ptrdiff_t stride, int h);

struct KRVideoDSPFuncs {
    KREmulateEdgeCopyFunc emulate_edge_copy;
    KRPrefetchRowsFunc prefetch_rows;
};

// Samples are bytes for a depth of 8 or less (0 and below included) and
// 16-bit words above; the x86 set-up then replaces what the CPU runs faster.
void kr_videodsp_setup(KRVideoDSPFuncs *c, int depth);
void kr_videodsp_setup_x86(KRVideoDSPFuncs *c, int depth);

void kr_emulate_edge_copy_8(uint8_t *dst, const uint8_t *src, ptrdiff_t dst_linesize,
                            ptrdiff_t src_linesize, int block_w, int block_h, int src_x,
                            int src_y, int pic_w, int pic_h);
void kr_emulate_edge_copy_16(uint8_t *dst, const uint8_t *src, ptrdiff_t dst_linesize,
                             ptrdiff_t src_linesize, int block_w, int block_h, int src_x,
                             int src_y, int pic_w, int pic_h);
void kr_prefetch_rows_noop(const uint8_t *mem, ptrdiff_t stride, int h);

// Where the block meets the picture, shared by the portable and x86 copies.
// Block rows start_y .. end_y - 1 and columns start_x .. end_x - 1 lie over
// picture samples; first is the picture sample under block (start_x,
// start_y). Rows above start_y repeat row start_y, rows from end_y on repeat
// row end_y - 1, and likewise for the columns.
struct KREdgeSpan {
    const uint8_t *first;
    int start_y, end_y, start_x, end_x;
};

// Returns false, with nothing to copy, when a block or picture dimension is
// below 1. bytes is the size of one sample.
bool kr_edge_span(KREdgeSpan *span, const uint8_t *src, ptrdiff_t src_linesize, int bytes,
                  int block_w, int block_h, int src_x, int src_y, int pic_w, int pic_h);
