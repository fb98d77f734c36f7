// SSE2 quantiser: the sign moved with exclusive or and subtraction, the
// non-zero levels put in zigzag order one by one.
#include <bit>

#include "libnxcodec/mpegvideo/x86/mpegvideoenc_template.h"
#include "libnxcodec/mpegvideo/x86/mpegvideoenc_x86.h"

namespace {

struct Sse2Ops {
    static __m128i abs(__m128i v)
    {
        const __m128i sign = _mm_srai_epi16(v, 15);
        return _mm_sub_epi16(_mm_xor_si128(v, sign), sign);
    }
    static __m128i sign(__m128i r, __m128i c)
    {
        const __m128i s = _mm_srai_epi16(c, 15);
        return _mm_sub_epi16(_mm_xor_si128(r, s), s);
    }
    // Without a byte shuffle: each non-zero stored position sets the bit
    // of its zigzag place.
    static uint64_t zigzag_nonzero(const __m128i zero_bytes[4], int layout)
    {
        uint64_t zeros = 0;
        for (int k = 0; k < 4; k++)
            zeros |= (uint64_t)(uint32_t)_mm_movemask_epi8(zero_bytes[k]) << 16 * k;
        const uint8_t *rank = kZigzag.rank[layout];
        uint64_t nonzero = 0;
        for (uint64_t rest = ~zeros; rest; rest &= rest - 1)
            nonzero |= 1ull << rank[std::countr_zero(rest)];
        return nonzero;
    }
};

} // namespace

int kr_mpv_dct_quantize_sse2(KRMPVEncContext *s, int16_t *block, int n, int qscale, int *overflow)
{
    return quantize_simd<Sse2Ops>(s, block, n, qscale, overflow);
}
