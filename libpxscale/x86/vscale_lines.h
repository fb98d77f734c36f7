// The cores of the record-array writers of 8-bit planes: per record the
// high half of sample x coefficient, summed in 16 bits, from a start of
// (dither + 8 (taps - 1)) >> 4, then >> 3 and saturated to a byte.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "libpxscale/x86/scale_x86.h"

namespace {

inline int lines_start(const uint8_t *dither, int offset, int taps, int x)
{
    return (dither[(x + (offset ? 3 : 0)) & 7] + 8 * (taps - 1)) >> 4;
}

// Pixels x0 .. x1 - 1: whole steps of eight, then one by one.
inline void lines_core_8(const int16_t *records, int taps, uint8_t *dst, int x0, int x1,
                         const uint8_t *dither, int offset)
{
    const auto *rec = reinterpret_cast<const PXVRecord *>(records);
    const int16_t o = int16_t(offset);
    int x = x0;
    if (x1 - x0 >= 8) {
        const __m128i start = _mm_setr_epi16(
            int16_t(lines_start(dither, offset, taps, x0)), int16_t(lines_start(dither, offset, taps, x0 + 1)),
            int16_t(lines_start(dither, offset, taps, x0 + 2)), int16_t(lines_start(dither, offset, taps, x0 + 3)),
            int16_t(lines_start(dither, offset, taps, x0 + 4)), int16_t(lines_start(dither, offset, taps, x0 + 5)),
            int16_t(lines_start(dither, offset, taps, x0 + 6)), int16_t(lines_start(dither, offset, taps, x0 + 7)));
        for (; x + 8 <= x1; x += 8) {
            __m128i acc = start;
            for (const PXVRecord *r = rec; r->line; r++) {
                const __m128i s =
                    _mm_loadu_si128(reinterpret_cast<const __m128i *>(r->line + o + x));
                acc = _mm_add_epi16(acc, _mm_mulhi_epi16(s, _mm_set1_epi16(r->coeff[0])));
            }
            const __m128i v = _mm_srai_epi16(acc, 3);
            _mm_storel_epi64(reinterpret_cast<__m128i *>(dst + x), _mm_packus_epi16(v, v));
        }
    }
    for (; x < x1; x++) {
        int16_t acc = int16_t(lines_start(dither, offset, taps, x));
        for (const PXVRecord *r = rec; r->line; r++)
            acc = int16_t(acc + int16_t((int32_t(r->line[o + x]) * r->coeff[0]) >> 16));
        const int v = acc >> 3;
        dst[x] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
    }
}

}  // namespace
