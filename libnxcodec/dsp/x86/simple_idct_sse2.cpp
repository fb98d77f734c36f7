// SSE2 simple IDCT members and the SSE2 clamped pixel writers.
#include "libnxcodec/dsp/x86/idctdsp_x86.h"
#include "libnxcodec/dsp/x86/simple_idct_x86_template.h"

// Supplies the SSE2 inverse transforms as thin instances of the shared template, and separately
// the writers that move an already transformed block into 8-bit pixels. The writers read the block
// in row order, saturate with pack instructions and store 8 bytes per row, so the pixel rows need
// no alignment.
void kr_simple_idct_8_sse2(int16_t *block)
{
    idct_x86_inplace<8>(block);
}
void kr_simple_idct_put_8_sse2(uint8_t *dest, ptrdiff_t line_size, int16_t *block)
{
    idct_x86_put<8>(dest, line_size, block);
}
void kr_simple_idct_add_8_sse2(uint8_t *dest, ptrdiff_t line_size, int16_t *block)
{
    idct_x86_add8(dest, line_size, block);
}
void kr_simple_idct_10_sse2(int16_t *block)
{
    idct_x86_inplace<10>(block);
}
void kr_simple_idct_put_10_sse2(uint8_t *dest, ptrdiff_t line_size, int16_t *block)
{
    idct_x86_put<10>(dest, line_size, block);
}
void kr_simple_idct_12_sse2(int16_t *block)
{
    idct_x86_inplace<12>(block);
}
void kr_simple_idct_put_12_sse2(uint8_t *dest, ptrdiff_t line_size, int16_t *block)
{
    idct_x86_put<12>(dest, line_size, block);
}

namespace {

// The aligned load requires block to start on a 16-byte boundary; rows of eight 16-bit values then
// keep that alignment.
__m128i block_row(const int16_t *block, int r)
{
    return _mm_load_si128(reinterpret_cast<const __m128i *>(block + 8 * r));
}

} // namespace

void kr_clamp_put_8x8_sse2(const int16_t *block, uint8_t *pixels, ptrdiff_t line_size)
{
    for (int r = 0; r < 8; r += 2) {
        // Two rows are packed at once with clamping to 0..255, so -5 becomes 0 and 300 becomes
        // 255.
        const __m128i p = _mm_packus_epi16(block_row(block, r), block_row(block, r + 1));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(pixels + r * line_size), p);
        // The odd row sits in the upper eight bytes and is moved down for the low-half store.
        _mm_storel_epi64(reinterpret_cast<__m128i *>(pixels + (r + 1) * line_size),
                         _mm_unpackhi_epi64(p, p));
    }
}

void kr_clamp_put_signed_8x8_sse2(const int16_t *block, uint8_t *pixels, ptrdiff_t line_size)
{
    // The pack clamps to -128..127 and adding this bias modulo 256 shifts the range to 0..255:
    // -128 gives 0, 0 gives 128, and 200 is first cut to 127 and gives 255.
    const __m128i bias = _mm_set1_epi8(-128);
    for (int r = 0; r < 8; r += 2) {
        const __m128i p = _mm_add_epi8(
            _mm_packs_epi16(block_row(block, r), block_row(block, r + 1)), bias);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(pixels + r * line_size), p);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(pixels + (r + 1) * line_size),
                         _mm_unpackhi_epi64(p, p));
    }
}

void kr_clamp_add_8x8_sse2(const int16_t *block, uint8_t *pixels, ptrdiff_t line_size)
{
    const __m128i z = _mm_setzero_si128();
    for (int r = 0; r < 8; r++) {
        uint8_t *d = pixels + r * line_size;
        const __m128i p =
            _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(d)), z);
        // The addition must saturate: with a pixel of 200 and a residual of 32767 a wrapping sum
        // would turn negative and be clamped to 0 instead of 255.
        _mm_storel_epi64(reinterpret_cast<__m128i *>(d),
                         _mm_packus_epi16(_mm_adds_epi16(p, block_row(block, r)), z));
    }
}
