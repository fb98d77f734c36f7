// SSE2 vertical filters of 8-bit rows: eight samples per step, row pairs
// interleaved as words so that one multiply-add takes two taps.
#include <immintrin.h>

#include <cstdint>

#include "libpxscale/vrows_template.h"
#include "libpxscale/x86/scale_x86.h"

namespace {

inline __m128i load8(const uint8_t *p)
{
    // Interleaving with zero bytes widens the eight samples to words without SSE4.1's widening
    // instruction. The load reads exactly eight bytes.
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)),
                             _mm_setzero_si128());
}

// Bytes: 8-bit samples (shift 12, max 255), else 16-bit ones.
template <bool Bytes>
void vrows(void *dst_v, int w, const uint8_t *const *rows, const int16_t *coeffs, int n,
           int shift, int max)
{
    // Both accumulators start from half the divisor, so the arithmetic shift rounds to nearest;
    // shift must be at least 1.
    const __m128i round = _mm_set1_epi32(int32_t(1) << (shift - 1));
    const __m128i sh = _mm_cvtsi32_si128(shift);
    const __m128i top = _mm_set1_epi16(int16_t(max)), z = _mm_setzero_si128();
    const int pairs = n / 2;
    int x = 0;
    for (; x + 8 <= w; x += 8) {
        __m128i lo = round, hi = round;
        for (int k = 0; k < 2 * pairs; k += 2) {
            // The two coefficients share a 32-bit lane in the order of the interleaved samples, a
            // low and b high. Without the uint16_t cast a negative coeffs[k] would set all the
            // upper bits and destroy coeffs[k + 1].
            const __m128i c = _mm_set1_epi32(int32_t(uint16_t(coeffs[k])) |
                                             int32_t(uint32_t(uint16_t(coeffs[k + 1])) << 16));
            const __m128i a = load8(rows[k] + x), b = load8(rows[k + 1] + x);
            lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(a, b), c));
            hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(a, b), c));
        }
        // The unpaired last row is interleaved with zeros and its upper coefficient is 0, so
        // nothing past rows[n - 1] is read.
        if (n & 1) {
            const __m128i c = _mm_set1_epi32(int32_t(uint16_t(coeffs[n - 1])));
            const __m128i a = load8(rows[n - 1] + x);
            lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(a, z), c));
            hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(a, z), c));
        }
        // lo holds samples 0-3 and hi 4-7, so the pack restores their order. It saturates to
        // signed words, which keeps sums out of range on the right side of the later clamp.
        const __m128i v = _mm_packs_epi32(_mm_sra_epi32(lo, sh), _mm_sra_epi32(hi, sh));
        if constexpr (Bytes) {
            // The unsigned pack clamps to 0..255 by itself, and only the low eight bytes are
            // stored, so the write ends at x + 8.
            _mm_storel_epi64(reinterpret_cast<__m128i *>(static_cast<uint8_t *>(dst_v) + x),
                             _mm_packus_epi16(v, v));
        } else {
            // SSE2 has signed word min and max, which is enough as long as max fits in int16_t.
            _mm_storeu_si128(reinterpret_cast<__m128i *>(static_cast<int16_t *>(dst_v) + x),
                             _mm_min_epi16(_mm_max_epi16(v, z), top));
        }
    }
    // Samples from x to w, fewer than eight, go to the shared template with the same shift and
    // limit.
    if constexpr (Bytes)
        vrows_8_span(static_cast<uint8_t *>(dst_v), x, w, rows, coeffs, n, shift, max);
    else
        vrows_8_span(static_cast<int16_t *>(dst_v), x, w, rows, coeffs, n, shift, max);
}

}  // namespace

void pxs_vscale_rows_8_sse2(int16_t *dst, int w, const uint8_t *const *rows,
                            const int16_t *coeffs, int n, int shift, int max)
{
    vrows<false>(dst, w, rows, coeffs, n, shift, max);
}

void pxs_vscale_rows_8_to_8_sse2(uint8_t *dst, int w, const uint8_t *const *rows,
                                 const int16_t *coeffs, int n)
{
    vrows<true>(dst, w, rows, coeffs, n, 12, 255);
}
