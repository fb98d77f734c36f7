// SSSE3 row kernels of the horizontal flip: 16-byte loads reversed with a
// byte or 16-bit-word shuffle.
#include <tmmintrin.h>

#include "libnxfilter/hflip.h"

// Reverses a row of 1- or 2-byte pixels by walking src backward from the row's last pixel while
// dst moves forward. Both kernels do 32 bytes per pass as two unaligned loads and finish the rest
// pixel by pixel, so any width works and nothing outside the row is read or written.
void kr_hflip_row_px1_ssse3(const uint8_t *src, uint8_t *dst, int w);
void kr_hflip_row_px2_ssse3(const uint8_t *src, uint8_t *dst, int w);

void kr_hflip_row_px1_ssse3(const uint8_t *src, uint8_t *dst, int w)
{
    const __m128i rev = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    int i = 0;
    for (; i + 32 <= w; i += 32) {
        // At i = 0 this covers src[-15] to src[0], and the shuffle puts src[0] first.
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src - i - 15));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src - i - 31));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), _mm_shuffle_epi8(a, rev));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i + 16), _mm_shuffle_epi8(b, rev));
    }
    for (; i < w; i++)
        dst[i] = src[-i];
}

void kr_hflip_row_px2_ssse3(const uint8_t *src, uint8_t *dst, int w)
{
    // Reverses the pixel order but keeps the two bytes of each pixel in place.
    const __m128i rev = _mm_setr_epi8(14, 15, 12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1);
    const int bytes = w * 2;
    int i = 0;
    // src points at the last 2-byte pixel: a load ending there starts 14 bytes back.
    for (; i + 32 <= bytes; i += 32) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src - i - 14));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src - i - 30));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), _mm_shuffle_epi8(a, rev));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i + 16), _mm_shuffle_epi8(b, rev));
    }
    // i counts bytes: for w = 17 one pixel is left at i = 32, taken from src[-32] and src[-31].
    for (; i < bytes; i += 2) {
        dst[i] = src[-i];
        dst[i + 1] = src[-i + 1];
    }
}
