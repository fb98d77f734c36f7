// The fixed-point long-block IMDCT over four subbands per 128-bit vector
// (SSE4.1 and up): the portable kernel's operations lane by lane, so the
// results are the same bit for bit. Compiled into each file that uses it
// (anonymous namespace).
#pragma once

#include <immintrin.h>

#include "libnxcodec/mpegaudio/x86/mpegaudiodsp_x86_template.h"

namespace {

// The 64-bit products of the even and the odd lanes of a and b.
struct Products4 {
    __m128i even, odd;
};

inline Products4 products4(__m128i a, __m128i b)
{
    return {_mm_mul_epi32(a, b), _mm_mul_epi32(_mm_srli_epi64(a, 32), _mm_srli_epi64(b, 32))};
}

// Bits n .. n + 31 of every lane's product, as the portable (int32)(p >> n).
template <int N>
inline __m128i product_bits(Products4 p)
{
    return _mm_blend_epi16(_mm_srli_epi64(p.even, N), _mm_slli_epi64(p.odd, 32 - N), 0xcc);
}

// Four subbands side by side, one per lane, in fixed point.
struct MpaFixed4 {
    using Sample = __m128i;
    using Elem = int32_t;

    static Sample add(Sample a, Sample b) { return _mm_add_epi32(a, b); }
    static Sample sub(Sample a, Sample b) { return _mm_sub_epi32(a, b); }
    static Sample half(Sample a) { return _mm_srai_epi32(a, 1); }
    static Sample mulh(Sample a, Sample b) { return product_bits<32>(products4(a, b)); }
    static Sample mul(Sample a, MpaConst c)
    {
        return mulh(_mm_slli_epi32(a, c.pre), _mm_set1_epi32(c.fixed));
    }
    static Sample mul23(Sample a, int32_t c)
    {
        return product_bits<23>(products4(a, _mm_set1_epi32(c)));
    }
    static Sample win(Sample a, Sample w) { return mulh(a, w); }

    static Sample win_at(const Elem *w, int i)
    {
        return _mm_load_si128(reinterpret_cast<const __m128i *>(w + 4 * i));
    }
    static void out_at(Elem *out, int i, Sample v)
    {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 32 * i), v);
    }
    static Sample ov_at(const Elem *ov, int i)
    {
        return _mm_loadu_si128(reinterpret_cast<const __m128i *>(ov + 4 * i));
    }
    static void set_ov(Elem *ov, int i, Sample v)
    {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(ov + 4 * i), v);
    }
};

inline __m128i load4(const int32_t *p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

// Four subbands' 18 values each, transposed into 18 four-lane vectors.
inline void transpose4x18(const int32_t *spectrum, __m128i *x)
{
    for (int i = 0; i < 16; i += 4) {
        const __m128i r0 = load4(spectrum + i), r1 = load4(spectrum + 18 + i);
        const __m128i r2 = load4(spectrum + 36 + i), r3 = load4(spectrum + 54 + i);
        const __m128i t0 = _mm_unpacklo_epi32(r0, r1), t1 = _mm_unpackhi_epi32(r0, r1);
        const __m128i t2 = _mm_unpacklo_epi32(r2, r3), t3 = _mm_unpackhi_epi32(r2, r3);
        x[i] = _mm_unpacklo_epi64(t0, t2);
        x[i + 1] = _mm_unpackhi_epi64(t0, t2);
        x[i + 2] = _mm_unpacklo_epi64(t1, t3);
        x[i + 3] = _mm_unpackhi_epi64(t1, t3);
    }
    for (int i = 16; i < 18; i++)
        x[i] = _mm_setr_epi32(spectrum[i], spectrum[18 + i], spectrum[36 + i], spectrum[54 + i]);
}

// Four subbands through the vector kernel; the spectrum is left as it was.
inline void imdct36x4_fixed(int32_t *out, int32_t *overlap, const int32_t *spectrum,
                            const int32_t *win)
{
    __m128i x[18];
    transpose4x18(spectrum, x);
    mpa_imdct36<MpaFixed4>(out, overlap, x, win);
}

} // namespace
