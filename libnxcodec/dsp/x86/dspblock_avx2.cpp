// AVX2 row fills and byte swap.
#include <immintrin.h>

#include <cassert>

#include "libnxcodec/dsp/bswapdsp.h"
#include "libnxcodec/dsp/x86/dspblock_x86.h"

// Hands both row fills to the shared fill template and reverses the bytes of 32-bit words with a
// byte shuffle. The swap takes sixteen words per step, then lets the low bits of count pick steps
// of 8, 4, 2 and 1 words.
void kr_fill_rows_16_avx2(uint8_t *dst, uint8_t value, ptrdiff_t stride, int h)
{
    fill_rows_x86<16>(dst, value, stride, h);
}

void kr_fill_rows_8_avx2(uint8_t *dst, uint8_t value, ptrdiff_t stride, int h)
{
    fill_rows_x86<8>(dst, value, stride, h);
}

void kr_swap32_buffer_avx2(uint32_t *dst, const uint32_t *src, int count)
{
    // Must come first: a negative count skips the loop but still has bits set, so the tail steps
    // would run.
    if (count <= 0)
        return;
    // The shuffle works inside each 128-bit half, so the four-word pattern is given twice.
    const __m256i order = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12,
                                           3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    int i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i + 8));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i), _mm256_shuffle_epi8(a, order));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i + 8),
                            _mm256_shuffle_epi8(b, order));
    }
    // Fewer than sixteen words are left, so the bits of count describe them exactly: 31 words go
    // as 16 + 8 + 4 + 2 + 1.
    if (count & 8) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i), _mm256_shuffle_epi8(a, order));
        i += 8;
    }
    // The low half of the pattern serves the 128-bit steps too.
    const __m128i order4 = _mm256_castsi256_si128(order);
    if (count & 4) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), _mm_shuffle_epi8(a, order4));
        i += 4;
    }
    if (count & 2) {
        const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(src + i));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(dst + i), _mm_shuffle_epi8(a, order4));
        i += 2;
    }
    if (count & 1)
        kr_swap32_buffer(dst + i, src + i, 1);
}
