// AVX2 vertical filters of 8-bit rows: thirty-two samples per step (then
// sixteen), row pairs interleaved as words so that one multiply-add takes
// two taps. The in-lane interleave and the in-lane pack undo each other:
// the samples come out in order.
#include <immintrin.h>

#include <cstdint>

#include "libpxscale/vrows_template.h"
#include "libpxscale/x86/scale_x86.h"

namespace {

// Zero-extends, so samples become words 0 to 255 that the signed multiply-add reads as
// non-negative. It reads sixteen bytes at p, so the caller must have sixteen samples left.
inline __m256i load16(const uint8_t *p)
{
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

inline __m256i coef_pair(const int16_t *coeffs, int k)
{
    // Tap k goes in the low word and tap k + 1 in the high word, matching the interleave of a
    // before b. The uint16_t cast stops a negative low coefficient from spreading into its
    // neighbour: -1 and 2 give 0x0002FFFF.
    return _mm256_set1_epi32(int32_t(uint16_t(coeffs[k])) |
                             int32_t(uint32_t(uint16_t(coeffs[k + 1])) << 16));
}

// Sixteen samples at x: sums of all taps, in lo (samples 0-3, 8-11) and
// hi (4-7, 12-15).
[[gnu::always_inline]] inline void sums16(__m256i &lo, __m256i &hi, const uint8_t *const *rows,
                                          const int16_t *coeffs, int n, int x)
{
    const int pairs = n / 2;
    for (int k = 0; k < 2 * pairs; k += 2) {
        const __m256i c = coef_pair(coeffs, k);
        const __m256i a = load16(rows[k] + x), b = load16(rows[k + 1] + x);
        // The sums are added to what lo and hi already hold, which lets vrows seed them with the
        // rounding term.
        lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), c));
        hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), c));
    }
    // An odd last tap is interleaved with zeros, so rows[n] and coeffs[n] are not read.
    if (n & 1) {
        const __m256i c = _mm256_set1_epi32(int32_t(uint16_t(coeffs[n - 1])));
        const __m256i a = load16(rows[n - 1] + x), z = _mm256_setzero_si256();
        lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, z), c));
        hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, z), c));
    }
}

template <bool Bytes>
void vrows(void *dst_v, int w, const uint8_t *const *rows, const int16_t *coeffs, int n,
           int shift, int max)
{
    // Half of the divisor, for rounding to nearest: 2048 when shift is 12. The shift must be at
    // least 1.
    const __m256i round = _mm256_set1_epi32(int32_t(1) << (shift - 1));
    const __m128i sh = _mm_cvtsi32_si128(shift);
    const __m256i top = _mm256_set1_epi16(int16_t(max)), z = _mm256_setzero_si256();
    int x = 0;
    for (; x + 16 <= w; x += 16) {
        __m256i lo = round, hi = round;
        sums16(lo, hi, rows, coeffs, n, x);
        const __m256i v = _mm256_packs_epi32(_mm256_sra_epi32(lo, sh), _mm256_sra_epi32(hi, sh));
        if constexpr (Bytes) {
            // Packing v with itself leaves samples 0-7 in quadword 0 and 8-15 in quadword 2; 0x08
            // brings these two together in the low half. The unsigned pack does the clamp to
            // 0..255, so max is not consulted here.
            const __m256i b = _mm256_permute4x64_epi64(_mm256_packus_epi16(v, v), 0x08);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(static_cast<uint8_t *>(dst_v) + x),
                             _mm256_castsi256_si128(b));
        } else {
            // The clamp compares signed words, so max may not exceed 32767.
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(static_cast<int16_t *>(dst_v) + x),
                                _mm256_min_epi16(_mm256_max_epi16(v, z), top));
        }
    }
    // The span takes over at x, the first sample not yet written; for w below 16 that is the whole
    // row.
    if constexpr (Bytes)
        vrows_8_span(static_cast<uint8_t *>(dst_v), x, w, rows, coeffs, n, shift, max);
    else
        vrows_8_span(static_cast<int16_t *>(dst_v), x, w, rows, coeffs, n, shift, max);
    // Clears the upper register halves, so that SSE code run afterwards pays no transition
    // penalty.
    _mm256_zeroupper();
}

}  // namespace

void pxs_vscale_rows_8_avx2(int16_t *dst, int w, const uint8_t *const *rows,
                            const int16_t *coeffs, int n, int shift, int max)
{
    vrows<false>(dst, w, rows, coeffs, n, shift, max);
}

void pxs_vscale_rows_8_to_8_avx2(uint8_t *dst, int w, const uint8_t *const *rows,
                                 const int16_t *coeffs, int n)
{
    // With shift 12, coefficients that sum to 4096 keep the level: (200 * 4096 + 2048) >> 12 is
    // 200.
    vrows<true>(dst, w, rows, coeffs, n, 12, 255);
}
