// SSE2 quantiser: the sign moved with exclusive or and subtraction.
#include "libnxcodec/x86/mpegvideoenc_template.h"
#include "libnxcodec/x86/mpegvideoenc_x86.h"

namespace {

// Supplies the SSE2 magnitude and sign steps that quantize_simd applies to eight 16-bit
// coefficients at a time.
struct Sse2Ops {
    static __m128i abs(__m128i v)
    {
        // The mask is 0 or -1 per lane: -5 xor -1 is 4, and 4 minus -1 is 5.
        const __m128i sign = _mm_srai_epi16(v, 15);
        return _mm_sub_epi16(_mm_xor_si128(v, sign), sign);
    }
    static __m128i sign(__m128i r, __m128i c)
    {
        const __m128i s = _mm_srai_epi16(c, 15);
        return _mm_sub_epi16(_mm_xor_si128(r, s), s);
    }
};

} // namespace

int kr_mpv_dct_quantize_sse2(KRMPVEncContext *s, int16_t *block, int n, int qscale, int *overflow)
{
    return quantize_simd<Sse2Ops>(s, block, n, qscale, overflow);
}
