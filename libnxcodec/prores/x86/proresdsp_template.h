// The ProRes 10-bit put on column-major blocks: dequantisation by a packed
// low multiply (only the product's low 16 bits are kept, as in the
// portable transform), the simple IDCT's two passes with ProRes constants,
// and the clamp to 4..1019. Built once per instruction-set file.
#pragma once

#include "libnxcodec/dsp/x86/simple_idct_x86_template.h"

namespace {

// Eight 32-bit matrix entries as their low 16 bits.
[[gnu::always_inline]] inline __m128i low16_of(const int32_t *q)
{
    const __m128i a = _mm_load_si128(reinterpret_cast<const __m128i *>(q));
    const __m128i b = _mm_load_si128(reinterpret_cast<const __m128i *>(q + 4));
    return _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16),
                           _mm_srai_epi32(_mm_slli_epi32(b, 16), 16));
}

inline void prores_idct_put10_x86(uint16_t *dst, ptrdiff_t linesize, int16_t *block,
                                  const int32_t *qmat)
{
    for (int i = 0; i < 8; i++) {
        auto *p = reinterpret_cast<__m128i *>(block + 8 * i);
        _mm_store_si128(p, _mm_mullo_epi16(_mm_load_si128(p), low16_of(qmat + 8 * i)));
    }
    __m128i y[8];
    idct_x86_rows<kIdctProres10>(block, y);
    const __m128i lo = _mm_set1_epi16(4), hi = _mm_set1_epi16(1019);
    auto *row = reinterpret_cast<uint8_t *>(dst);
    const ptrdiff_t step = linesize & ~ptrdiff_t(1);
    for (int i = 0; i < 8; i++, row += step)
        _mm_store_si128(reinterpret_cast<__m128i *>(row), _mm_min_epi16(_mm_max_epi16(y[i], lo), hi));
}

} // namespace
