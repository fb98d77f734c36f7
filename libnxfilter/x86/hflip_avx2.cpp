// AVX2 row kernels of the horizontal flip: 32-byte loads with their halves
// swapped, then reversed within each half.
#include <immintrin.h>

#include "libnxfilter/hflip.h"

void kr_hflip_row_px1_avx2(const uint8_t *src, uint8_t *dst, int w);
void kr_hflip_row_px2_avx2(const uint8_t *src, uint8_t *dst, int w);

namespace {

inline void flip_bytes(const uint8_t *src, uint8_t *dst, int bytes, int last, const __m256i rev)
{
    // src + last is the last byte of the final pixel; loads end there.
    int i = 0;
    for (; i + 64 <= bytes; i += 64) {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src - i - 31 + last));
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src - i - 63 + last));
        a = _mm256_shuffle_epi8(_mm256_permute2x128_si256(a, a, 1), rev);
        b = _mm256_shuffle_epi8(_mm256_permute2x128_si256(b, b, 1), rev);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i), a);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i + 32), b);
    }
    const int step = last + 1;
    for (; i < bytes; i += step)
        for (int k = 0; k < step; k++)
            dst[i + k] = src[-i + k];
}

} // namespace

void kr_hflip_row_px1_avx2(const uint8_t *src, uint8_t *dst, int w)
{
    const __m256i rev = _mm256_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0,
                                         15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    flip_bytes(src, dst, w, 0, rev);
}

void kr_hflip_row_px2_avx2(const uint8_t *src, uint8_t *dst, int w)
{
    const __m256i rev = _mm256_setr_epi8(14, 15, 12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1,
                                         14, 15, 12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1);
    flip_bytes(src, dst, w * 2, 1, rev);
}
