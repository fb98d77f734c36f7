// SSE2 encoder DSP kernels: noise reduction and the 16x16 sum and norm.
#include <immintrin.h>

#include "libnxcodec/mpegvideo/x86/mpegvideoencdsp_x86.h"

// Works on blocks and 16x16 pixel areas eight or sixteen lanes at a time, with unaligned loads
// throughout. Noise reduction adds each coefficient's magnitude to error_sum before it lowers that
// magnitude by the offset, so the statistics see the unreduced value; the saturating subtraction
// stops at zero and the sign is put back last. With offset 8, -20 becomes -12 and -5 becomes 0.
// The sum and norm kernels keep partial sums in vector lanes and fold them at the end.
void kr_encdsp_denoise_block_sse2(int16_t *block, int32_t *error_sum, const uint16_t *offset)
{
    const __m128i zero = _mm_setzero_si128();
    for (int i = 0; i < 64; i += 8) {
        __m128i *bp = reinterpret_cast<__m128i *>(block + i);
        const __m128i v = _mm_loadu_si128(bp);
        const __m128i sign = _mm_srai_epi16(v, 15);
        // |v| as unsigned 16-bit (|-32768| = 32768 fits).
        const __m128i mag = _mm_sub_epi16(_mm_xor_si128(v, sign), sign);
        __m128i *ep = reinterpret_cast<__m128i *>(error_sum + i);
        _mm_storeu_si128(ep, _mm_add_epi32(_mm_loadu_si128(ep), _mm_unpacklo_epi16(mag, zero)));
        _mm_storeu_si128(ep + 1,
                         _mm_add_epi32(_mm_loadu_si128(ep + 1), _mm_unpackhi_epi16(mag, zero)));
        const __m128i off = _mm_loadu_si128(reinterpret_cast<const __m128i *>(offset + i));
        const __m128i r = _mm_subs_epu16(mag, off);
        _mm_storeu_si128(bp, _mm_sub_epi16(_mm_xor_si128(r, sign), sign));
    }
}

int kr_encdsp_pixel_sum16_sse2(const uint8_t *pix, ptrdiff_t line_size)
{
    const __m128i zero = _mm_setzero_si128();
    __m128i acc = zero;
    for (int y = 0; y < 16; y++, pix += line_size)
        acc = _mm_add_epi64(
            acc, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(pix)), zero));
    // The byte sums arrive in two 64-bit halves of at most 16 * 8 * 255 = 32640, so the low 32
    // bits of each suffice.
    return _mm_cvtsi128_si32(acc) + _mm_cvtsi128_si32(_mm_srli_si128(acc, 8));
}

int kr_encdsp_pixel_norm16_sse2(const uint8_t *pix, ptrdiff_t line_size)
{
    const __m128i zero = _mm_setzero_si128();
    __m128i acc = zero;
    for (int y = 0; y < 16; y++, pix += line_size) {
        const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i *>(pix));
        const __m128i lo = _mm_unpacklo_epi8(p, zero), hi = _mm_unpackhi_epi8(p, zero);
        // Each 32-bit lane gains at most 4 * 255 * 255 per row, far from overflow after 16 rows.
        acc = _mm_add_epi32(acc, _mm_madd_epi16(lo, lo));
        acc = _mm_add_epi32(acc, _mm_madd_epi16(hi, hi));
    }
    acc = _mm_add_epi32(acc, _mm_srli_si128(acc, 8));
    acc = _mm_add_epi32(acc, _mm_srli_si128(acc, 4));
    return _mm_cvtsi128_si32(acc);
}
