// H.264 intra prediction: AVX2 members (vp8 TrueMotion, four rows a step).
#include <immintrin.h>

#include "libnxcodec/h264/x86/h264pred_x86.h"

void kr_h264_pred_tm_vp8_16x16_8_avx2(uint8_t *dst, int stride)
{
    const uint8_t *top = dst - stride;
    const __m256i t = _mm256_sub_epi16(
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(top))),
        _mm256_set1_epi16(top[-1]));
    for (int y = 0; y < 16; y += 4, dst += 4 * stride) {
        for (int r = 0; r < 4; r += 2) {
            const __m256i a = _mm256_add_epi16(t, _mm256_set1_epi16(dst[r * stride - 1]));
            const __m256i b = _mm256_add_epi16(t, _mm256_set1_epi16(dst[(r + 1) * stride - 1]));
            // Lane halves interleave rows; put each row back in one half.
            const __m256i p = _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + r * stride),
                             _mm256_castsi256_si128(p));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + (r + 1) * stride),
                             _mm256_extracti128_si256(p, 1));
        }
    }
}
