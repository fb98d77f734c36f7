// SSE2 emulated-edge copy: fixed-width row copies of one or two unaligned
// moves for widths up to 22 bytes, the edge extensions, and the prefetch
// hint (an MMXEXT-class instruction, kept with the SSE2 members).
#include <immintrin.h>

#include <cstring>

#include "libnxcodec/dsp/x86/videodsp_x86.h"

namespace {

// Builds an emulated-edge block from two kinds of row kernel: vertical copies, which repeat the
// first and last source rows above and below the picture, and horizontal extensions, which repeat
// one byte sideways. kr_emulate_edge_copy_sse2 passes the extension kernels to the shared driver,
// which runs the vertical copy first so that the extensions find their source byte in the block.
// Widths up to 22 come from tables of fixed-width instances, larger ones from loops of 16-byte
// moves. No kernel writes beyond the width it is given.
template <int N>
inline void move(uint8_t *d, const uint8_t *s)
{
    if constexpr (N == 1) {
        *d = *s;
    } else if constexpr (N == 2) {
        // Going through a local with memcpy keeps the two-byte access valid at any alignment.
        uint16_t v;
        memcpy(&v, s, 2);
        memcpy(d, &v, 2);
    } else if constexpr (N == 4) {
        _mm_storeu_si32(d, _mm_loadu_si32(s));
    } else if constexpr (N == 8) {
        _mm_storel_epi64(reinterpret_cast<__m128i *>(d),
                         _mm_loadl_epi64(reinterpret_cast<const __m128i *>(s)));
    } else {
        static_assert(N == 16);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d),
                         _mm_loadu_si128(reinterpret_cast<const __m128i *>(s)));
    }
}

// A row of N bytes: one move for 1, 2, 4, 8 and 16; otherwise the largest
// of those below N and a second, overlapping move that ends at byte N.
template <int N>
inline void move_row(uint8_t *d, const uint8_t *s)
{
    if constexpr (N == 1 || N == 2 || N == 4 || N == 8 || N == 16) {
        move<N>(d, s);
    } else if constexpr (N == 3) {
        move<2>(d, s);
        move<1>(d + 2, s + 2);
    } else {
        // For N = 13, first is 8 and the remaining 5 bytes need a tail of 8, placed at offset 5,
        // so bytes 5 to 7 are written twice with the same values.
        constexpr int first = N > 16 ? 16 : N > 8 ? 8 : 4;
        constexpr int tail = N - first <= 4 ? 4 : 8;
        move<first>(d, s);
        move<tail>(d + N - tail, s + N - tail);
    }
}

// The three loops share y, so start_y == 0 or end_y == block_h skips the top or bottom repetition.
template <int N>
void vcopy(uint8_t *dst, ptrdiff_t dst_linesize, const uint8_t *src, ptrdiff_t src_linesize,
           ptrdiff_t start_y, ptrdiff_t end_y, ptrdiff_t block_h)
{
    ptrdiff_t y = 0;
    for (; y < start_y; y++)
        move_row<N>(dst + y * dst_linesize, src);
    for (; y < end_y; y++) {
        move_row<N>(dst + y * dst_linesize, src);
        if (y + 1 < end_y)
            src += src_linesize;  // stays on the last picture row copied
    }
    for (; y < block_h; y++)
        move_row<N>(dst + y * dst_linesize, src);
}

// Repeats the byte four times, 0xAB giving 0xABABABAB; the unsigned factor avoids signed overflow.
inline uint32_t splat32(uint8_t v) { return v * 0x01010101u; }

template <int M>
void hextend_sse2(uint8_t *dst, ptrdiff_t dst_linesize, ptrdiff_t src_offset, int block_h)
{
    for (int y = 0; y < block_h; y++) {
        uint8_t *d = dst + y * dst_linesize;
        // The source byte is read before the stores, since with src_offset 0 the first store
        // covers it.
        const __m128i v = _mm_set1_epi32((int)splat32(d[src_offset]));
        if constexpr (M == 8 || M == 10 || M == 12 || M == 14)
            _mm_storel_epi64(reinterpret_cast<__m128i *>(d), v);
        else
            _mm_storeu_si128(reinterpret_cast<__m128i *>(d), v);
        // The tail ends exactly at M: 2 bytes at 8 for M = 10, 8 bytes at 14 for M = 22. Widths 8
        // and 16 need none.
        if constexpr (M == 10 || M == 18) {
            const uint16_t w = (uint16_t)_mm_cvtsi128_si32(v);
            memcpy(d + M - 2, &w, 2);
        } else if constexpr (M == 12 || M == 20) {
            _mm_storeu_si32(d + M - 4, v);
        } else if constexpr (M == 14 || M == 22) {
            _mm_storel_epi64(reinterpret_cast<__m128i *>(d + M - 8), v);
        }
    }
}

} // namespace

void kr_edge_hextend_2(uint8_t *dst, ptrdiff_t dst_linesize, ptrdiff_t src_offset, int block_h)
{
    for (int y = 0; y < block_h; y++) {
        uint8_t *d = dst + y * dst_linesize;
        const uint16_t w = (uint16_t)splat32(d[src_offset]);
        memcpy(d, &w, 2);
    }
}

void kr_edge_hextend_4(uint8_t *dst, ptrdiff_t dst_linesize, ptrdiff_t src_offset, int block_h)
{
    for (int y = 0; y < block_h; y++) {
        uint8_t *d = dst + y * dst_linesize;
        const uint32_t w = splat32(d[src_offset]);
        memcpy(d, &w, 4);
    }
}

void kr_edge_hextend_6(uint8_t *dst, ptrdiff_t dst_linesize, ptrdiff_t src_offset, int block_h)
{
    for (int y = 0; y < block_h; y++) {
        uint8_t *d = dst + y * dst_linesize;
        const uint32_t w = splat32(d[src_offset]);
        memcpy(d, &w, 4);
        // Every byte of w is equal, so its first two serve as the tail.
        memcpy(d + 4, &w, 2);
    }
}

const KREdgeVCopyFunc kr_edge_vcopy_table[22] = {
    vcopy<1>,  vcopy<2>,  vcopy<3>,  vcopy<4>,  vcopy<5>,  vcopy<6>,  vcopy<7>,  vcopy<8>,
    vcopy<9>,  vcopy<10>, vcopy<11>, vcopy<12>, vcopy<13>, vcopy<14>, vcopy<15>, vcopy<16>,
    vcopy<17>, vcopy<18>, vcopy<19>, vcopy<20>, vcopy<21>, vcopy<22>,
};

// Needs a width of at least 16, because the last move starts at width - 16.
void kr_edge_vcopy_generic(uint8_t *dst, ptrdiff_t dst_linesize, const uint8_t *src,
                           ptrdiff_t src_linesize, ptrdiff_t start_y, ptrdiff_t end_y,
                           ptrdiff_t block_h, int width)
{
    auto row = [width](uint8_t *d, const uint8_t *s) {
        // For width 40 the loop copies at 0 and 16, and the closing move at 24 covers bytes 24 to
        // 39, overlapping the one before.
        for (int off = 0; off < width - 16; off += 16)
            move<16>(d + off, s + off);
        move<16>(d + width - 16, s + width - 16);
    };
    ptrdiff_t y = 0;
    for (; y < start_y; y++)
        row(dst + y * dst_linesize, src);
    for (; y < end_y; y++) {
        row(dst + y * dst_linesize, src);
        // Stops src on the last copied row, which the final loop then repeats.
        if (y + 1 < end_y)
            src += src_linesize;
    }
    for (; y < block_h; y++)
        row(dst + y * dst_linesize, src);
}

const KREdgeHExtendFunc kr_edge_hextend_table_sse2[11] = {
    kr_edge_hextend_2,    kr_edge_hextend_4,    kr_edge_hextend_6,    hextend_sse2<8>,
    hextend_sse2<10>,     hextend_sse2<12>,     hextend_sse2<14>,     hextend_sse2<16>,
    hextend_sse2<18>,     hextend_sse2<20>,     hextend_sse2<22>,
};

void kr_edge_hextend_generic_sse2(uint8_t *dst, ptrdiff_t dst_linesize, ptrdiff_t src_offset,
                                  int pairs, int block_h)
{
    edge_hextend_generic_rows(dst, dst_linesize, src_offset, pairs, block_h,
                              [](uint8_t b) { return _mm_set1_epi32((int)splat32(b)); });
}

void kr_emulate_edge_copy_sse2(uint8_t *dst, const uint8_t *src, ptrdiff_t dst_linesize,
                               ptrdiff_t src_linesize, int block_w, int block_h, int src_x,
                               int src_y, int pic_w, int pic_h)
{
    kr_emulate_edge_copy_x86(dst, src, dst_linesize, src_linesize, block_w, block_h, src_x,
                             src_y, pic_w, pic_h, kr_edge_hextend_table_sse2,
                             kr_edge_hextend_generic_sse2);
}

void kr_prefetch_rows_mmxext(const uint8_t *mem, ptrdiff_t stride, int h)
{
    // mem may be any address: step in integers, a prefetch never faults.
    uintptr_t p = reinterpret_cast<uintptr_t>(mem);
    // A height of zero or less still prefetches one row, and keeps --n from running through
    // negative values.
    int n = h > 1 ? h : 1;
    do {
        _mm_prefetch(reinterpret_cast<const char *>(p), _MM_HINT_T0);
        // The unsigned cast lets a negative stride step backwards by wrapping.
        p += (uintptr_t)stride;
    } while (--n);
}
