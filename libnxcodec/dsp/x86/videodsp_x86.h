// x86 members of the video DSP table and the row kernels of the x86
// emulated-edge copies. The copies treat samples as bytes (depth 8 or less).
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

// Copies n bytes per row for block_h rows: rows before start_y from the
// first source row, rows start_y .. end_y - 1 from successive source rows,
// the rest from the last of those.
using KREdgeVCopyFunc = void (*)(uint8_t *dst, ptrdiff_t dst_linesize, const uint8_t *src,
                                 ptrdiff_t src_linesize, ptrdiff_t start_y, ptrdiff_t end_y,
                                 ptrdiff_t block_h);
// Per row, writes a fixed count of bytes from dst, all equal to the byte at
// dst + src_offset in that row.
using KREdgeHExtendFunc = void (*)(uint8_t *dst, ptrdiff_t dst_linesize, ptrdiff_t src_offset,
                                   int block_h);
// The same for 2 * pairs bytes (at least 24).
using KREdgeHExtendGenericFunc = void (*)(uint8_t *dst, ptrdiff_t dst_linesize,
                                          ptrdiff_t src_offset, int pairs, int block_h);

// Entry i copies rows of i + 1 bytes.
extern const KREdgeVCopyFunc kr_edge_vcopy_table[22];
// Widths above 22 bytes.
void kr_edge_vcopy_generic(uint8_t *dst, ptrdiff_t dst_linesize, const uint8_t *src,
                           ptrdiff_t src_linesize, ptrdiff_t start_y, ptrdiff_t end_y,
                           ptrdiff_t block_h, int width);

// Entry k writes 2k + 2 bytes per row.
extern const KREdgeHExtendFunc kr_edge_hextend_table_sse2[11];
extern const KREdgeHExtendFunc kr_edge_hextend_table_avx2[11];
void kr_edge_hextend_generic_sse2(uint8_t *dst, ptrdiff_t dst_linesize, ptrdiff_t src_offset,
                                  int pairs, int block_h);
void kr_edge_hextend_generic_avx2(uint8_t *dst, ptrdiff_t dst_linesize, ptrdiff_t src_offset,
                                  int pairs, int block_h);
// The extensions of 2, 4 and 6 bytes, in plain integer stores, shared by
// both tables.
void kr_edge_hextend_2(uint8_t *dst, ptrdiff_t dst_linesize, ptrdiff_t src_offset, int block_h);
void kr_edge_hextend_4(uint8_t *dst, ptrdiff_t dst_linesize, ptrdiff_t src_offset, int block_h);
void kr_edge_hextend_6(uint8_t *dst, ptrdiff_t dst_linesize, ptrdiff_t src_offset, int block_h);

// The emulated-edge copy on the kernels above; the SSE2 and AVX2 members
// differ only in the extension kernels they hand it.
void kr_emulate_edge_copy_x86(uint8_t *dst, const uint8_t *src, ptrdiff_t dst_linesize,
                              ptrdiff_t src_linesize, int block_w, int block_h, int src_x,
                              int src_y, int pic_w, int pic_h, const KREdgeHExtendFunc *hextend,
                              KREdgeHExtendGenericFunc hextend_generic);

void kr_emulate_edge_copy_sse2(uint8_t *dst, const uint8_t *src, ptrdiff_t dst_linesize,
                               ptrdiff_t src_linesize, int block_w, int block_h, int src_x,
                               int src_y, int pic_w, int pic_h);
void kr_emulate_edge_copy_avx2(uint8_t *dst, const uint8_t *src, ptrdiff_t dst_linesize,
                               ptrdiff_t src_linesize, int block_w, int block_h, int src_x,
                               int src_y, int pic_w, int pic_h);
void kr_prefetch_rows_mmxext(const uint8_t *mem, ptrdiff_t stride, int h);

namespace {

// The generic extension's rows, built in each instruction-set file with
// that file's broadcast: splat(byte) gives 16 copies of the byte.
template <typename Splat>
inline void edge_hextend_generic_rows(uint8_t *dst, ptrdiff_t dst_linesize, ptrdiff_t src_offset,
                                      int pairs, int block_h, Splat splat)
{
    const int width = 2 * pairs;
    for (int y = 0; y < block_h; y++) {
        uint8_t *d = dst + y * dst_linesize;
        const __m128i v = splat(d[src_offset]);
        for (int off = 0; off < width - 16; off += 16)
            _mm_storeu_si128(reinterpret_cast<__m128i *>(d + off), v);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + width - 16), v);
    }
}

} // namespace
