// SSE2 mixing kernels for s16 and the SSE ones for float.
#include <immintrin.h>

#include <cstdint>

#include "libpxresample/x86/rematrix_x86.h"

namespace {

// Mixes one or two planes into an output plane, with 16-bit integer kernels and float ones. The
// entry points fetch coefficients by index and choose the aligned or unaligned instance of a
// templated loop from the combined 16-byte alignment of the planes. The s16 path turns a
// (multiplier, shift) pair into a rounding term and a shift, then works on interleaved samples
// through mix8. One-input and two-input s16 mixing share mix_s16, whereas float has a separate
// loop for each.
bool aligned16(const void *a, const void *b = nullptr, const void *c = nullptr)
{
    return ((reinterpret_cast<uintptr_t>(a) | reinterpret_cast<uintptr_t>(b) |
             reinterpret_cast<uintptr_t>(c)) & 15) == 0;
}

template <bool Aligned> __m128i load(const int16_t *p)
{
    if constexpr (Aligned)
        return _mm_load_si128(reinterpret_cast<const __m128i *>(p));
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}
template <bool Aligned> void store(int16_t *p, __m128i v)
{
    if constexpr (Aligned)
        _mm_store_si128(reinterpret_cast<__m128i *>(p), v);
    else
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
}

// Sums a × m1 + b × m2 in 32 bits for eight samples, shifts with rounding
// and saturates back to 16 bits.
__m128i mix8(__m128i a, __m128i b, __m128i m, __m128i rnd, __m128i sh)
{
    // Interleaving puts a in the low word and b in the high word of each 32-bit lane, so the
    // multiply-add yields a × m1 + b × m2 per sample. For a = 1000, b = 2000, multipliers 16384
    // and 8192 and shift 14, the sum is 32768000 and the result 2000.
    const __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi16(a, b), m);
    const __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi16(a, b), m);
    // lo holds samples 0..3 and hi samples 4..7, so packing them in this order restores the sample
    // order.
    return _mm_packs_epi32(_mm_sra_epi32(_mm_add_epi32(lo, rnd), sh),
                           _mm_sra_epi32(_mm_add_epi32(hi, rnd), sh));
}

// Each pass writes just the indices it has read, so out may be the same plane as an input.
template <bool Aligned>
void mix_s16(int16_t *out, const int16_t *a, const int16_t *b, int m1, int m2, int rnd, int shift,
             int len)
{
    // m1 goes to the low word and m2 to the high word, matching the a, b order in mix8. The
    // uint16_t casts keep the sign bits of a negative m1 out of m2's half: m1 = -1 and m2 = 2 give
    // 0x0002FFFF.
    const __m128i m = _mm_set1_epi32(int((uint32_t(uint16_t(m2)) << 16) | uint16_t(m1)));
    const __m128i r = _mm_set1_epi32(rnd);
    // The shift is known only at run time, so it travels in a vector register whose low 64 bits
    // give the count for every lane.
    const __m128i sh = _mm_cvtsi32_si128(shift);
    // There is no tail loop, so a len that is not a multiple of 16 would be rounded up to one.
    for (int i = 0; i < len; i += 16) {
        const __m128i a0 = load<Aligned>(a + i), a1 = load<Aligned>(a + i + 8);
        const __m128i b0 = load<Aligned>(b + i), b1 = load<Aligned>(b + i + 8);
        store<Aligned>(out + i, mix8(a0, b0, m, r, sh));
        store<Aligned>(out + i + 8, mix8(a1, b1, m, r, sh));
    }
}

template <bool Aligned> __m128 loadf(const float *p)
{
    if constexpr (Aligned)
        return _mm_load_ps(p);
    return _mm_loadu_ps(p);
}
template <bool Aligned> void storef(float *p, __m128 v)
{
    if constexpr (Aligned)
        _mm_store_ps(p, v);
    else
        _mm_storeu_ps(p, v);
}

template <bool Aligned> void mul_flt(float *out, const float *in, float c, int len)
{
    const __m128 k = _mm_set1_ps(c);
    // The float loops step by 8 samples, two vectors per pass, and likewise have no tail.
    for (int i = 0; i < len; i += 8) {
        storef<Aligned>(out + i, _mm_mul_ps(loadf<Aligned>(in + i), k));
        storef<Aligned>(out + i + 4, _mm_mul_ps(loadf<Aligned>(in + i + 4), k));
    }
}

template <bool Aligned>
void mix_flt(float *out, const float *a, const float *b, float c1, float c2, int len)
{
    const __m128 k1 = _mm_set1_ps(c1), k2 = _mm_set1_ps(c2);
    for (int i = 0; i < len; i += 8)
        for (int j = 0; j < 8; j += 4)
            storef<Aligned>(out + i + j,
                            _mm_add_ps(_mm_mul_ps(loadf<Aligned>(a + i + j), k1),
                                       _mm_mul_ps(loadf<Aligned>(b + i + j), k2)));
}

}  // namespace

void pxr_mix_1_1_s16_sse2(void *out, const void *in, void *coeffp, int index, int len)
{
    // index counts pairs, hence the doubling: the multiplier is at 2 * index and its shift right
    // after it.
    const auto *c = static_cast<const int16_t *>(coeffp);
    const unsigned s = uint16_t(c[2 * index + 1]);
    // Half of the divisor, added before the shift to round to nearest: shift 14 gives 8192, and
    // shift 0 gives 0.
    const int rnd = s < 16 ? (1 << s) >> 1 : 0;
    const int shift = int(s < 31 ? s : 31);
    auto *o = static_cast<int16_t *>(out);
    const auto *a = static_cast<const int16_t *>(in);
    // The input pairs with itself and a zero multiplier.
    if (aligned16(o, a))
        mix_s16<true>(o, a, a, c[2 * index], 0, rnd, shift, len);
    else
        mix_s16<false>(o, a, a, c[2 * index], 0, rnd, shift, len);
}

void pxr_mix_2_1_s16_sse2(void *out, const void *in1, const void *in2, void *coeffp, int index1,
                          int index2, int len)
{
    const auto *c = static_cast<const int16_t *>(coeffp);
    // The shift is read from the first pair only and applied to the sum of both products, so both
    // indices must refer to pairs with the same shift. pxr_rematrix_init_x86 ensures this within
    // an output row.
    const unsigned s = uint16_t(c[2 * index1 + 1]);
    const int rnd = s < 32 ? int((1u << s) >> 1) : 0;
    const int shift = int(s < 31 ? s : 31);
    auto *o = static_cast<int16_t *>(out);
    const auto *a = static_cast<const int16_t *>(in1);
    const auto *b = static_cast<const int16_t *>(in2);
    if (aligned16(o, a, b))
        mix_s16<true>(o, a, b, c[2 * index1], c[2 * index2], rnd, shift, len);
    else
        mix_s16<false>(o, a, b, c[2 * index1], c[2 * index2], rnd, shift, len);
}

void pxr_mix_1_1_flt_sse(void *out, const void *in, void *coeffp, int index, int len)
{
    // The float table has one value per coefficient, so index is used directly, without the
    // doubling of the s16 pairs.
    const float c = static_cast<const float *>(coeffp)[index];
    auto *o = static_cast<float *>(out);
    const auto *a = static_cast<const float *>(in);
    if (aligned16(o, a))
        mul_flt<true>(o, a, c, len);
    else
        mul_flt<false>(o, a, c, len);
}

void pxr_mix_2_1_flt_sse(void *out, const void *in1, const void *in2, void *coeffp, int index1,
                         int index2, int len)
{
    const auto *c = static_cast<const float *>(coeffp);
    auto *o = static_cast<float *>(out);
    const auto *a = static_cast<const float *>(in1);
    const auto *b = static_cast<const float *>(in2);
    if (aligned16(o, a, b))
        mix_flt<true>(o, a, b, c[index1], c[index2], len);
    else
        mix_flt<false>(o, a, b, c[index1], c[index2], len);
}
