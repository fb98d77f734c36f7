// SSE2 8x8 transposition tiles for 1- and 2-byte pixels: the whole tile in
// registers, turned by unpacks.
#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

// Transposes an 8x8 pixel tile, so that source column n becomes destination row n. Each kernel
// loads all eight rows before it stores anything, then interleaves them in three rounds, doubling
// the unit each time until a run holds one whole column. The strides are in bytes and are applied
// separately to source and destination, and no alignment is needed.
void kr_transpose_8x8_px1_sse2(const uint8_t *src, ptrdiff_t src_linesize, uint8_t *dst,
                               ptrdiff_t dst_linesize)
{
    __m128i r[8];
    for (int i = 0; i < 8; i++)
        r[i] = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(src + i * src_linesize));
    // Bytes of row pairs, then words of pair pairs, then double words.
    const __m128i a0 = _mm_unpacklo_epi8(r[0], r[1]);
    const __m128i a1 = _mm_unpacklo_epi8(r[2], r[3]);
    const __m128i a2 = _mm_unpacklo_epi8(r[4], r[5]);
    const __m128i a3 = _mm_unpacklo_epi8(r[6], r[7]);
    // b0 now holds rows 0 to 3 of columns 0 to 3, four bytes per column; b1 holds the same rows of
    // columns 4 to 7, and b2 and b3 repeat this for rows 4 to 7.
    const __m128i b0 = _mm_unpacklo_epi16(a0, a1);
    const __m128i b1 = _mm_unpackhi_epi16(a0, a1);
    const __m128i b2 = _mm_unpacklo_epi16(a2, a3);
    const __m128i b3 = _mm_unpackhi_epi16(a2, a3);
    // Each c[i] joins the upper and lower halves of two full columns: c[0] is column 0 in its low
    // 8 bytes and column 1 in its high 8.
    const __m128i c[4] = {_mm_unpacklo_epi32(b0, b2), _mm_unpackhi_epi32(b0, b2),
                          _mm_unpacklo_epi32(b1, b3), _mm_unpackhi_epi32(b1, b3)};
    for (int i = 0; i < 4; i++) {
        _mm_storel_epi64(reinterpret_cast<__m128i *>(dst + (2 * i) * dst_linesize), c[i]);
        // The low-half store can only write the low 8 bytes, so the odd column is moved down
        // first.
        _mm_storel_epi64(reinterpret_cast<__m128i *>(dst + (2 * i + 1) * dst_linesize),
                         _mm_unpackhi_epi64(c[i], c[i]));
    }
}

void kr_transpose_8x8_px2_sse2(const uint8_t *src, ptrdiff_t src_linesize, uint8_t *dst,
                               ptrdiff_t dst_linesize)
{
    __m128i r[8];
    for (int i = 0; i < 8; i++)
        r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i * src_linesize));
    // A row of 2-byte pixels fills a register, so both low and high unpacks are needed from the
    // first round: a0 has columns 0 to 3 of rows 0 and 1, a1 columns 4 to 7.
    const __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]);
    const __m128i a1 = _mm_unpackhi_epi16(r[0], r[1]);
    const __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]);
    const __m128i a3 = _mm_unpackhi_epi16(r[2], r[3]);
    const __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]);
    const __m128i a5 = _mm_unpackhi_epi16(r[4], r[5]);
    const __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]);
    const __m128i a7 = _mm_unpackhi_epi16(r[6], r[7]);
    // b0 to b3 cover rows 0 to 3 with two columns each, b4 to b7 the same columns for rows 4 to 7.
    const __m128i b0 = _mm_unpacklo_epi32(a0, a2);
    const __m128i b1 = _mm_unpackhi_epi32(a0, a2);
    const __m128i b2 = _mm_unpacklo_epi32(a1, a3);
    const __m128i b3 = _mm_unpackhi_epi32(a1, a3);
    const __m128i b4 = _mm_unpacklo_epi32(a4, a6);
    const __m128i b5 = _mm_unpackhi_epi32(a4, a6);
    const __m128i b6 = _mm_unpacklo_epi32(a5, a7);
    const __m128i b7 = _mm_unpackhi_epi32(a5, a7);
    // Pairing b0 with b4 puts rows 0 to 3 of a column before rows 4 to 7, so out[0] is column 0
    // and out[1] column 1.
    const __m128i out[8] = {_mm_unpacklo_epi64(b0, b4), _mm_unpackhi_epi64(b0, b4),
                            _mm_unpacklo_epi64(b1, b5), _mm_unpackhi_epi64(b1, b5),
                            _mm_unpacklo_epi64(b2, b6), _mm_unpackhi_epi64(b2, b6),
                            _mm_unpacklo_epi64(b3, b7), _mm_unpackhi_epi64(b3, b7)};
    for (int i = 0; i < 8; i++)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i * dst_linesize), out[i]);
}
