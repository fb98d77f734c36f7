// Range converters as one template over the vector type (128 or 256 bits),
// the line format (15 or 19 bits) and the direction. Whole steps: a line
// is converted in place up to the next multiple of the step, inside the
// intermediate line's padding.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "libpxscale/x86/scale_x86.h"

namespace {

struct V128 {
    using T = __m128i;
    static constexpr int kBytes = 16;
    static T load(const void *p) { return _mm_loadu_si128(static_cast<const T *>(p)); }
    static void store(void *p, T v) { _mm_storeu_si128(static_cast<T *>(p), v); }
    static T set1_32(int32_t v) { return _mm_set1_epi32(v); }
    static T set1_64(int64_t v) { return _mm_set1_epi64x(v); }
    static T lo16(T v) { return _mm_unpacklo_epi16(v, _mm_setzero_si128()); }
    static T hi16(T v) { return _mm_unpackhi_epi16(v, _mm_setzero_si128()); }
    static T sext_lo(T v) { return _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16); }
    static T sext_hi(T v) { return _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16); }
    static T madd(T a, T b) { return _mm_madd_epi16(a, b); }
    static T add32(T a, T b) { return _mm_add_epi32(a, b); }
    static T and_(T a, T b) { return _mm_and_si128(a, b); }
    static T or_(T a, T b) { return _mm_or_si128(a, b); }
    static T slli32(T a, int n) { return _mm_slli_epi32(a, n); }
    static T srai32(T a, int n) { return _mm_srai_epi32(a, n); }
    static T packs(T a, T b) { return _mm_packs_epi32(a, b); }
#ifdef __SSE4_1__
    static T mul_epi32(T a, T b) { return _mm_mul_epi32(a, b); }
    static T min32(T a, T b) { return _mm_min_epi32(a, b); }
#endif
    static T add64(T a, T b) { return _mm_add_epi64(a, b); }
    static T srli64(T a, int n) { return _mm_srli_epi64(a, n); }
    static T slli64(T a, int n) { return _mm_slli_epi64(a, n); }
    static T srli_odd(T a) { return _mm_srli_epi64(a, 32); }
    static T blend_odd(T even, T odd)
    {
        // Low dword of each 64-bit lane from even, high dword from odd.
        const T mask = _mm_set1_epi64x(0xFFFFFFFF);
        return _mm_or_si128(_mm_and_si128(even, mask), _mm_slli_epi64(odd, 32));
    }
};

#ifdef __AVX2__
struct V256 {
    using T = __m256i;
    static constexpr int kBytes = 32;
    static T load(const void *p) { return _mm256_loadu_si256(static_cast<const T *>(p)); }
    static void store(void *p, T v) { _mm256_storeu_si256(static_cast<T *>(p), v); }
    static T set1_32(int32_t v) { return _mm256_set1_epi32(v); }
    static T set1_64(int64_t v) { return _mm256_set1_epi64x(v); }
    static T lo16(T v) { return _mm256_unpacklo_epi16(v, _mm256_setzero_si256()); }
    static T hi16(T v) { return _mm256_unpackhi_epi16(v, _mm256_setzero_si256()); }
    static T sext_lo(T v) { return _mm256_srai_epi32(_mm256_unpacklo_epi16(v, v), 16); }
    static T sext_hi(T v) { return _mm256_srai_epi32(_mm256_unpackhi_epi16(v, v), 16); }
    static T madd(T a, T b) { return _mm256_madd_epi16(a, b); }
    static T add32(T a, T b) { return _mm256_add_epi32(a, b); }
    static T and_(T a, T b) { return _mm256_and_si256(a, b); }
    static T or_(T a, T b) { return _mm256_or_si256(a, b); }
    static T slli32(T a, int n) { return _mm256_slli_epi32(a, n); }
    static T srai32(T a, int n) { return _mm256_srai_epi32(a, n); }
    static T packs(T a, T b) { return _mm256_packs_epi32(a, b); }
    static T mul_epi32(T a, T b) { return _mm256_mul_epi32(a, b); }
    static T min32(T a, T b) { return _mm256_min_epi32(a, b); }
    static T add64(T a, T b) { return _mm256_add_epi64(a, b); }
    static T srli64(T a, int n) { return _mm256_srli_epi64(a, n); }
    static T slli64(T a, int n) { return _mm256_slli_epi64(a, n); }
    static T srli_odd(T a) { return _mm256_srli_epi64(a, 32); }
    static T blend_odd(T even, T odd) { return _mm256_blend_epi32(even, _mm256_slli_epi64(odd, 32), 0xAA); }
};
#endif

// 15-bit: t = v * (mul & 0xFFFF) + (int32) offset, >> 14, saturated.
// The multiplier is unsigned: the signed product with its low 15 bits,
// plus v << 15 when its top bit is set.
template <typename V>
inline typename V::T range15(typename V::T x, uint32_t mul, int64_t offset)
{
    using T = typename V::T;
    const uint16_t m = uint16_t(mul);
    const T mm = V::set1_32(int32_t(m & 0x7FFF));
    const T off = V::set1_32(int32_t(offset));
    auto half = [&](T pairs, T sext) {
        T t = V::add32(V::madd(pairs, mm), off);
        if (m & 0x8000)
            t = V::add32(t, V::slli32(sext, 15));
        return V::srai32(t, 14);
    };
    return V::packs(half(V::lo16(x), V::sext_lo(x)), half(V::hi16(x), V::sext_hi(x)));
}

template <typename V>
void range15_line(int16_t *line, int w, uint32_t mul, int64_t offset)
{
    constexpr int kStep = V::kBytes / 2;
    for (int i = 0; i < w; i += kStep)
        V::store(line + i, range15<V>(V::load(line + i), mul, offset));
}

#if defined(__SSE4_1__) || defined(__AVX2__)
// 19-bit: the low 32 bits of (v * mul + offset) >> 18 in 64 bits; to full
// range bounded above by 524287.
template <typename V, bool ToFull>
inline typename V::T range19(typename V::T x, uint32_t mul, int64_t offset)
{
    using T = typename V::T;
    const T m = V::set1_32(int32_t(mul));
    const T off = V::set1_64(offset);
    // Bits 18 .. 49 of each 64-bit lane land in its low dword.
    auto narrow = [](T t) { return V::srli64(t, 18); };
    const T even = narrow(V::add64(V::mul_epi32(x, m), off));
    const T odd = narrow(V::add64(V::mul_epi32(V::srli_odd(x), m), off));
    T r = V::blend_odd(even, odd);
    if constexpr (ToFull)
        r = V::min32(r, V::set1_32(524287));
    return r;
}

template <typename V, bool ToFull>
void range19_line(int16_t *line16, int w, uint32_t mul, int64_t offset)
{
    auto *line = reinterpret_cast<int32_t *>(line16);
    constexpr int kStep = V::kBytes / 4;
    for (int i = 0; i < w; i += kStep)
        V::store(line + i, range19<V, ToFull>(V::load(line + i), mul, offset));
}
#endif

}  // namespace
