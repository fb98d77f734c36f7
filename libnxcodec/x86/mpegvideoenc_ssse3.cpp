// SSSE3 quantiser: the magnitude and sign instructions, and byte shuffles
// that put the zero flags in zigzag order.
#include "libnxcodec/x86/mpegvideoenc_template.h"
#include "libnxcodec/x86/mpegvideoenc_x86.h"

namespace {

// Supplies the SSSE3 magnitude and sign steps for quantize_simd, plus a gather that turns four
// vectors of zero flags into a 64-bit mask of nonzero positions.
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
            // A shuffle index with its top bit set yields a zero byte, so the four partial results
            // can be merged with or.
            for (int k = 0; k < 4; k++)
                o = _mm_or_si128(o, _mm_shuffle_epi8(zero_bytes[k],
                                                     _mm_load_si128(reinterpret_cast<const __m128i *>(
                                                         gather[t][k]))));
            // Widened before the shift because round 3 fills bits 48 to 63.
            zeros |= (uint64_t)(uint32_t)_mm_movemask_epi8(o) << 16 * t;
        }
        // Set bits marked zeros until here.
        return ~zeros;
    }
};

} // namespace

int kr_mpv_dct_quantize_ssse3(KRMPVEncContext *s, int16_t *block, int n, int qscale,
                              int *overflow)
{
    return quantize_simd<Ssse3Ops>(s, block, n, qscale, overflow);
}
