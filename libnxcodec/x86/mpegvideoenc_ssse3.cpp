// SSSE3 quantiser: the magnitude and sign instructions.
#include "libnxcodec/x86/mpegvideoenc_template.h"
#include "libnxcodec/x86/mpegvideoenc_x86.h"

namespace {

struct Ssse3Ops {
    static __m128i abs(__m128i v) { return _mm_abs_epi16(v); }
    static __m128i sign(__m128i r, __m128i c) { return _mm_sign_epi16(r, c); }
};

} // namespace

int kr_mpv_dct_quantize_ssse3(KRMPVEncContext *s, int16_t *block, int n, int qscale,
                              int *overflow)
{
    return quantize_simd<Ssse3Ops>(s, block, n, qscale, overflow);
}
