// AVX2 bulk kernel of the sample-format converters: float to s32 on 256-bit
// vectors.
#include <immintrin.h>

#include <cstdint>

#include "libpxresample/x86/audioconvert_x86.h"

namespace {

// As the 128-bit kernel: lanes at or above 2^31, and NaN, end at the top
// code.
template <bool A>
void s32_flt_256(uint8_t *const *out, uint8_t *const *in, int len)
{
    const __m256 scale = _mm256_set1_ps(2147483648.0f);
    const uint8_t *i = in[0];
    uint8_t *o = out[0];
    for (int k = 0; k < len; k += 16) {
        for (int h = 0; h < 2; h++) {
            const int b = 4 * (k + 8 * h);
            const __m256 x = A ? _mm256_load_ps(reinterpret_cast<const float *>(i + b))
                               : _mm256_loadu_ps(reinterpret_cast<const float *>(i + b));
            const __m256 y = _mm256_mul_ps(x, scale);
            const __m256i top = _mm256_castps_si256(_mm256_cmp_ps(y, scale, _CMP_NLT_UQ));
            const __m256i r = _mm256_add_epi32(_mm256_cvtps_epi32(y), top);
            if (A)
                _mm256_store_si256(reinterpret_cast<__m256i *>(o + b), r);
            else
                _mm256_storeu_si256(reinterpret_cast<__m256i *>(o + b), r);
        }
    }
}

}  // namespace

void pxr_conv_s32_flt_avx2(uint8_t *const *out, uint8_t *const *in, int len)
{
    if (!((reinterpret_cast<uintptr_t>(out[0]) | reinterpret_cast<uintptr_t>(in[0])) & 31))
        s32_flt_256<true>(out, in, len);
    else
        s32_flt_256<false>(out, in, len);
    _mm256_zeroupper();
}
