// SSSE3 quantiser: the magnitude and sign instructions, and byte shuffles
// that put the zero flags in zigzag order.
#include "libnxcodec/mpegvideo/x86/mpegvideoenc_template.h"
#include "libnxcodec/mpegvideo/x86/mpegvideoenc_x86.h"

namespace {

// No scan place among the first sixteen comes from the last source vector,
// none among the last sixteen from the first: the gather skips them.
constexpr bool gather_skips_hold()
{
    for (int layout = 0; layout < 3; layout++)
        for (int b = 0; b < 16; b++)
            if (kZigzag.gather[layout][0][3][b] != 0x80 || kZigzag.gather[layout][3][0][b] != 0x80)
                return false;
    return true;
}
static_assert(gather_skips_hold());

struct Ssse3Ops {
    static __m128i abs(__m128i v) { return _mm_abs_epi16(v); }
    static __m128i sign(__m128i r, __m128i c) { return _mm_sign_epi16(r, c); }
    static uint64_t zigzag_nonzero(const __m128i zero_bytes[4], int layout)
    {
        const auto &gather = kZigzag.gather[layout];
        uint64_t zeros = 0;
#pragma GCC unroll 4
        for (int t = 0; t < 4; t++) {
            __m128i o = _mm_setzero_si128();
#pragma GCC unroll 4
            for (int k = 0; k < 4; k++) {
                // The first sixteen scan places lie in the first three
                // source vectors, the last sixteen in the last three.
                if ((t == 0 && k == 3) || (t == 3 && k == 0))
                    continue;
                o = _mm_or_si128(o, _mm_shuffle_epi8(zero_bytes[k],
                                                     _mm_load_si128(reinterpret_cast<const __m128i *>(
                                                         gather[t][k]))));
            }
            zeros |= (uint64_t)(uint32_t)_mm_movemask_epi8(o) << 16 * t;
        }
        return ~zeros;
    }
};

} // namespace

int kr_mpv_dct_quantize_ssse3(KRMPVEncContext *s, int16_t *block, int n, int qscale,
                              int *overflow)
{
    return quantize_simd<Ssse3Ops>(s, block, n, qscale, overflow);
}
