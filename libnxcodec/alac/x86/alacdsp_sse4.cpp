// SSE4.1 stereo unmixing of the ALAC decoder: the weight product is a
// packed low 32-bit multiply, which wraps exactly as the portable one.
#include <smmintrin.h>

#include "libnxcodec/alac/x86/alacdsp_x86.h"

void kr_alac_unmix_stereo_sse4(int32_t *buffer[2], int len, int shift, int weight)
{
    const __m128i w = _mm_set1_epi32(weight);
    const __m128i sh = _mm_cvtsi32_si128(shift);
    int32_t *ch0 = buffer[0];
    int32_t *ch1 = buffer[1];
    int i = 0;
    do {
        for (int h = 0; h < 8; h += 4) {
            auto *p0 = reinterpret_cast<__m128i *>(ch0 + i + h);
            auto *p1 = reinterpret_cast<__m128i *>(ch1 + i + h);
            const __m128i b = _mm_load_si128(p1);
            const __m128i a =
                _mm_sub_epi32(_mm_load_si128(p0), _mm_sra_epi32(_mm_mullo_epi32(b, w), sh));
            _mm_store_si128(p0, _mm_add_epi32(b, a));
            _mm_store_si128(p1, a);
        }
        i += 8;
    } while (i < len);
}
