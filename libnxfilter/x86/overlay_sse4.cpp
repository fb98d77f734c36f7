// SSE4.1 rows of the straight 8-bit overlay blend, eight samples per step:
// d = ((s * a + d * (255 - a) + 128) * 257) >> 16 in 16-bit lanes. Each
// returns how many samples it did; the caller's scalar loop does the rest.
#include <smmintrin.h>

#include "libnxfilter/overlay.h"

namespace {

inline __m128i load8(const uint8_t *p)
{
    return _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)));
}

// Blends 8 samples at d with the eight 16-bit alphas in a.
inline void blend8(uint8_t *d, const uint8_t *s, __m128i a)
{
    const __m128i dv = load8(d), sv = load8(s);
    const __m128i inv = _mm_sub_epi16(_mm_set1_epi16(255), a);
    __m128i sum = _mm_add_epi16(_mm_mullo_epi16(sv, a), _mm_mullo_epi16(dv, inv));
    sum = _mm_add_epi16(sum, _mm_set1_epi16(128));
    const __m128i r = _mm_mulhi_epu16(sum, _mm_set1_epi16(257));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(d), _mm_packus_epi16(r, r));
}

} // namespace

int kr_overlay_blend_row_full_sse4(uint8_t *d, uint8_t *, const uint8_t *s, const uint8_t *a,
                                   int count, ptrdiff_t)
{
    int i = 0;
    for (; i + 8 <= count; i += 8)
        blend8(d + i, s + i, load8(a + i));
    return i;
}

int kr_overlay_blend_row_h2_sse4(uint8_t *d, uint8_t *, const uint8_t *s, const uint8_t *a,
                                 int count, ptrdiff_t)
{
    const __m128i lo = _mm_set1_epi16(0x00FF);
    int i = 0;
    for (; i + 8 <= count - 1; i += 8) {
        const __m128i pairs = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + 2 * i));
        const __m128i a0 = _mm_and_si128(pairs, lo), a1 = _mm_srli_epi16(pairs, 8);
        // (((a0 + a1) >> 1) + a0) >> 1 is (a1 + 3 * a0) >> 2.
        const __m128i a3 = _mm_add_epi16(a1, _mm_add_epi16(a0, _mm_slli_epi16(a0, 1)));
        blend8(d + i, s + i, _mm_srli_epi16(a3, 2));
    }
    return i;
}

int kr_overlay_blend_row_hv2_sse4(uint8_t *d, uint8_t *, const uint8_t *s, const uint8_t *a,
                                  int count, ptrdiff_t alinesize)
{
    const __m128i ones = _mm_set1_epi8(1);
    int i = 0;
    for (; i + 8 <= count - 1; i += 8) {
        const __m128i top = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + 2 * i));
        const __m128i bot = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + alinesize + 2 * i));
        const __m128i sum = _mm_add_epi16(_mm_maddubs_epi16(top, ones), _mm_maddubs_epi16(bot, ones));
        blend8(d + i, s + i, _mm_srli_epi16(sum, 2));
    }
    return i;
}
