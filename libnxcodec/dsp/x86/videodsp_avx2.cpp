// AVX2 edge extensions for the emulated-edge copy: the byte is broadcast
// with one instruction; the row copies are the SSE2 ones.
#include <immintrin.h>

#include <cstring>

#include "libnxcodec/dsp/x86/videodsp_x86.h"

namespace {

// Fills the area beside the copied picture columns by repeating one byte per row, using a single
// AVX2 broadcast. kr_emulate_edge_copy_x86 receives the table and the generic function, takes
// entry (n - 1) >> 1 for an extension of n bytes up to 22, and calls the generic function beyond
// that. The vertical copy has to run first, because the byte read at src_offset lies in the
// columns it wrote.
template <int M>
void hextend_avx2(uint8_t *dst, ptrdiff_t dst_linesize, ptrdiff_t src_offset, int block_h)
{
    for (int y = 0; y < block_h; y++) {
        uint8_t *d = dst + y * dst_linesize;
        const __m128i v = _mm_set1_epi8((char)d[src_offset]);
        if constexpr (M < 16)
            _mm_storel_epi64(reinterpret_cast<__m128i *>(d), v);
        else
            _mm_storeu_si128(reinterpret_cast<__m128i *>(d), v);
        // The second store overlaps the first and ends exactly at byte M: for M = 18, 16 bytes at
        // 0 and 4 bytes at 14.
        if constexpr (M == 10 || M == 12 || M == 18 || M == 20)
            _mm_storeu_si32(d + M - 4, v);
        else if constexpr (M == 14 || M == 22)
            _mm_storel_epi64(reinterpret_cast<__m128i *>(d + M - 8), v);
    }
}

} // namespace

const KREdgeHExtendFunc kr_edge_hextend_table_avx2[11] = {
    kr_edge_hextend_2,    kr_edge_hextend_4,    kr_edge_hextend_6,    hextend_avx2<8>,
    hextend_avx2<10>,     hextend_avx2<12>,     hextend_avx2<14>,     hextend_avx2<16>,
    hextend_avx2<18>,     hextend_avx2<20>,     hextend_avx2<22>,
};

void kr_edge_hextend_generic_avx2(uint8_t *dst, ptrdiff_t dst_linesize, ptrdiff_t src_offset,
                                  int pairs, int block_h)
{
    edge_hextend_generic_rows(dst, dst_linesize, src_offset, pairs, block_h,
                              [](uint8_t b) { return _mm_set1_epi8((char)b); });
}

void kr_emulate_edge_copy_avx2(uint8_t *dst, const uint8_t *src, ptrdiff_t dst_linesize,
                               ptrdiff_t src_linesize, int block_w, int block_h, int src_x,
                               int src_y, int pic_w, int pic_h)
{
    kr_emulate_edge_copy_x86(dst, src, dst_linesize, src_linesize, block_w, block_h, src_x,
                             src_y, pic_w, pic_h, kr_edge_hextend_table_avx2,
                             kr_edge_hextend_generic_avx2);
}
