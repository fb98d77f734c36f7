// The vector shapes of the scaler's input readers and planar GBR(A)
// writers: one set of operations over 128-bit and 256-bit registers, so
// each kernel is written once and compiled per level. The operations that
// an older level lacks (byte shuffles, 32-bit multiplies and bounds) are
// built from SSE2 when the including file's flags do not offer them.
//
// Lane order of a step: a kernel holds 32-bit values in two registers,
// `lo` and `hi`. At 128 bits lo holds elements 0-3 and hi 4-7; at 256 bits
// lo holds 0-3 and 8-11, hi 4-7 and 12-15. That is the order in which
// 16-bit values unpack against zero and in which 32-to-16-bit packs work
// per 128-bit lane, so a pack of lo and hi gives the step in order.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

// What a member does before it returns: AVX2 members clear the upper
// halves of the vector registers.
#ifdef __AVX2__
#define PXS_LEVEL_EXIT() _mm256_zeroupper()
#else
#define PXS_LEVEL_EXIT() ((void)0)
#endif

namespace {

struct LV128 {
    using T = __m128i;
    static constexpr int kBytes = 16;
    static constexpr int kLanes32 = 4;

    static T zero() { return _mm_setzero_si128(); }
    static T set1_16(int v) { return _mm_set1_epi16(int16_t(v)); }
    static T set1_32(int32_t v) { return _mm_set1_epi32(v); }
    static T load(const void *p) { return _mm_loadu_si128(static_cast<const T *>(p)); }
    static void store(void *p, T v) { _mm_storeu_si128(static_cast<T *>(p), v); }
    // One 16-byte group of a table, the same in every lane.
    static T group(const void *p) { return load(p); }
    // The register whose lane k comes from p + k * stride (one lane here).
    static T lanes(const void *p, int) { return load(p); }
    // kBytes / 2 bytes widened to 16-bit elements.
    static T load_u8_as_16(const void *p)
    {
        return _mm_unpacklo_epi8(_mm_loadl_epi64(static_cast<const T *>(p)), zero());
    }

    static T and_(T a, T b) { return _mm_and_si128(a, b); }
    static T andnot(T a, T b) { return _mm_andnot_si128(a, b); }
    static T or_(T a, T b) { return _mm_or_si128(a, b); }
    static T xor_(T a, T b) { return _mm_xor_si128(a, b); }
    static T add32(T a, T b) { return _mm_add_epi32(a, b); }
    static T sub32(T a, T b) { return _mm_sub_epi32(a, b); }
    static T madd(T a, T b) { return _mm_madd_epi16(a, b); }
    static T add16(T a, T b) { return _mm_add_epi16(a, b); }
    static T mullo16(T a, T b) { return _mm_mullo_epi16(a, b); }
    static T mulhi_u16(T a, T b) { return _mm_mulhi_epu16(a, b); }
    static T srai32(T a, int n) { return _mm_srai_epi32(a, n); }
    static T slli32(T a, int n) { return _mm_slli_epi32(a, n); }
    static T srli32(T a, int n) { return _mm_srli_epi32(a, n); }
    static T srli16(T a, int n) { return _mm_srli_epi16(a, n); }
    static T slli16(T a, int n) { return _mm_slli_epi16(a, n); }
    static T packs32(T a, T b) { return _mm_packs_epi32(a, b); }
    static T packus16(T a, T b) { return _mm_packus_epi16(a, b); }
    static T unpacklo16(T a, T b) { return _mm_unpacklo_epi16(a, b); }
    static T unpackhi16(T a, T b) { return _mm_unpackhi_epi16(a, b); }
    static T unpacklo8(T a, T b) { return _mm_unpacklo_epi8(a, b); }
    static T unpacklo64(T a, T b) { return _mm_unpacklo_epi64(a, b); }
    static T cmpgt32(T a, T b) { return _mm_cmpgt_epi32(a, b); }
    // The even 16-bit elements of a, the odd ones of b.
    static T blend_odd16(T a, T b)
    {
#ifdef __SSE4_1__
        return _mm_blend_epi16(a, b, 0xAA);
#else
        const T even = _mm_set1_epi32(0xFFFF);
        return _mm_or_si128(_mm_and_si128(even, a), _mm_andnot_si128(even, b));
#endif
    }
    template <int N>
    static T bsrl(T a)
    {
        return _mm_srli_si128(a, N);
    }
#ifdef __SSSE3__
    static T shuffle8(T a, T idx) { return _mm_shuffle_epi8(a, idx); }
#endif
    static T mullo32(T a, T b)
    {
#ifdef __SSE4_1__
        return _mm_mullo_epi32(a, b);
#else
        // The low halves of the unsigned products are those of the signed.
        const T even = _mm_mul_epu32(a, b);
        const T odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), _mm_srli_epi64(b, 32));
        return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, 0x08), _mm_shuffle_epi32(odd, 0x08));
#endif
    }
    static T max32(T a, T b)
    {
#ifdef __SSE4_1__
        return _mm_max_epi32(a, b);
#else
        const T m = _mm_cmpgt_epi32(a, b);
        return _mm_or_si128(_mm_and_si128(m, a), _mm_andnot_si128(m, b));
#endif
    }
    static T min32(T a, T b)
    {
#ifdef __SSE4_1__
        return _mm_min_epi32(a, b);
#else
        const T m = _mm_cmpgt_epi32(a, b);
        return _mm_or_si128(_mm_and_si128(m, b), _mm_andnot_si128(m, a));
#endif
    }
    static T bswap16(T a) { return _mm_or_si128(_mm_slli_epi16(a, 8), _mm_srli_epi16(a, 8)); }
    static T bswap32(T a)
    {
#ifdef __SSSE3__
        const T order = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
        return _mm_shuffle_epi8(a, order);
#else
        const T w = bswap16(a);
        return _mm_or_si128(_mm_slli_epi32(w, 16), _mm_srli_epi32(w, 16));
#endif
    }

    using F = __m128;
    static F as_float(T a) { return _mm_castsi128_ps(a); }
    static T as_int(F a) { return _mm_castps_si128(a); }
    static F set1_f(float v) { return _mm_set1_ps(v); }
    static F max_f(F a, F b) { return _mm_max_ps(a, b); }
    static F min_f(F a, F b) { return _mm_min_ps(a, b); }
    static F mul_f(F a, F b) { return _mm_mul_ps(a, b); }
    static T cvt_f(F a) { return _mm_cvtps_epi32(a); }
    static F cvt_i(T a) { return _mm_cvtepi32_ps(a); }

    // lo and hi of 32-bit elements from p (the lane order above).
    static void load_lohi(const void *p, T &lo, T &hi)
    {
        lo = load(p);
        hi = load(static_cast<const uint8_t *>(p) + 16);
    }
    static void store_lohi(void *p, T lo, T hi)
    {
        store(p, lo);
        store(static_cast<uint8_t *>(p) + 16, hi);
    }
    // The step's values (0 .. 255 in every lane) as bytes.
    static void store_u8(void *p, T lo, T hi)
    {
        const T b = packus16(packs32(lo, hi), zero());
        _mm_storel_epi64(static_cast<T *>(p), b);
    }
};

#ifdef __AVX2__
struct LV256 {
    using T = __m256i;
    static constexpr int kBytes = 32;
    static constexpr int kLanes32 = 8;

    static T zero() { return _mm256_setzero_si256(); }
    static T set1_16(int v) { return _mm256_set1_epi16(int16_t(v)); }
    static T set1_32(int32_t v) { return _mm256_set1_epi32(v); }
    static T load(const void *p) { return _mm256_loadu_si256(static_cast<const T *>(p)); }
    static void store(void *p, T v) { _mm256_storeu_si256(static_cast<T *>(p), v); }
    static T group(const void *p)
    {
        return _mm256_broadcastsi128_si256(_mm_loadu_si128(static_cast<const __m128i *>(p)));
    }
    static T lanes(const void *p, int stride)
    {
        const auto *b = static_cast<const __m128i *>(p);
        const auto *h = reinterpret_cast<const __m128i *>(static_cast<const uint8_t *>(p) + stride);
        return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(b)),
                                       _mm_loadu_si128(h), 1);
    }
    static T load_u8_as_16(const void *p)
    {
        return _mm256_cvtepu8_epi16(_mm_loadu_si128(static_cast<const __m128i *>(p)));
    }

    static T and_(T a, T b) { return _mm256_and_si256(a, b); }
    static T andnot(T a, T b) { return _mm256_andnot_si256(a, b); }
    static T or_(T a, T b) { return _mm256_or_si256(a, b); }
    static T xor_(T a, T b) { return _mm256_xor_si256(a, b); }
    static T add32(T a, T b) { return _mm256_add_epi32(a, b); }
    static T sub32(T a, T b) { return _mm256_sub_epi32(a, b); }
    static T madd(T a, T b) { return _mm256_madd_epi16(a, b); }
    static T add16(T a, T b) { return _mm256_add_epi16(a, b); }
    static T mullo16(T a, T b) { return _mm256_mullo_epi16(a, b); }
    static T mulhi_u16(T a, T b) { return _mm256_mulhi_epu16(a, b); }
    static T srai32(T a, int n) { return _mm256_srai_epi32(a, n); }
    static T slli32(T a, int n) { return _mm256_slli_epi32(a, n); }
    static T srli32(T a, int n) { return _mm256_srli_epi32(a, n); }
    static T srli16(T a, int n) { return _mm256_srli_epi16(a, n); }
    static T slli16(T a, int n) { return _mm256_slli_epi16(a, n); }
    static T packs32(T a, T b) { return _mm256_packs_epi32(a, b); }
    static T packus16(T a, T b) { return _mm256_packus_epi16(a, b); }
    static T unpacklo16(T a, T b) { return _mm256_unpacklo_epi16(a, b); }
    static T unpackhi16(T a, T b) { return _mm256_unpackhi_epi16(a, b); }
    static T unpacklo8(T a, T b) { return _mm256_unpacklo_epi8(a, b); }
    static T unpacklo64(T a, T b) { return _mm256_unpacklo_epi64(a, b); }
    static T cmpgt32(T a, T b) { return _mm256_cmpgt_epi32(a, b); }
    static T blend_odd16(T a, T b) { return _mm256_blend_epi16(a, b, 0xAA); }
    template <int N>
    static T bsrl(T a)
    {
        return _mm256_srli_si256(a, N);
    }
    static T shuffle8(T a, T idx) { return _mm256_shuffle_epi8(a, idx); }
    static T mullo32(T a, T b) { return _mm256_mullo_epi32(a, b); }
    static T max32(T a, T b) { return _mm256_max_epi32(a, b); }
    static T min32(T a, T b) { return _mm256_min_epi32(a, b); }
    static T bswap16(T a)
    {
        return _mm256_or_si256(_mm256_slli_epi16(a, 8), _mm256_srli_epi16(a, 8));
    }
    static T bswap32(T a)
    {
        const __m128i m = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
        return _mm256_shuffle_epi8(a, _mm256_broadcastsi128_si256(m));
    }

    using F = __m256;
    static F as_float(T a) { return _mm256_castsi256_ps(a); }
    static T as_int(F a) { return _mm256_castps_si256(a); }
    static F set1_f(float v) { return _mm256_set1_ps(v); }
    static F max_f(F a, F b) { return _mm256_max_ps(a, b); }
    static F min_f(F a, F b) { return _mm256_min_ps(a, b); }
    static F mul_f(F a, F b) { return _mm256_mul_ps(a, b); }
    static T cvt_f(F a) { return _mm256_cvtps_epi32(a); }
    static F cvt_i(T a) { return _mm256_cvtepi32_ps(a); }

    static void load_lohi(const void *p, T &lo, T &hi)
    {
        lo = lanes(p, 32);
        hi = lanes(static_cast<const uint8_t *>(p) + 16, 32);
    }
    static void store_lohi(void *p, T lo, T hi)
    {
        store(p, _mm256_permute2x128_si256(lo, hi, 0x20));
        store(static_cast<uint8_t *>(p) + 32, _mm256_permute2x128_si256(lo, hi, 0x31));
    }
    static void store_u8(void *p, T lo, T hi)
    {
        const T b = _mm256_permute4x64_epi64(packus16(packs32(lo, hi), zero()), 0x08);
        _mm_storeu_si128(static_cast<__m128i *>(p), _mm256_castsi256_si128(b));
    }
};
#endif

// The step's 32-bit values as 16-bit ones, keeping the low 16 bits of each
// (no saturation).
template <class V>
inline typename V::T low16(typename V::T lo, typename V::T hi)
{
    return V::packs32(V::srai32(V::slli32(lo, 16), 16), V::srai32(V::slli32(hi, 16), 16));
}

// The step's values 0 .. 65535 as unsigned 16-bit ones.
template <class V>
inline typename V::T pack_u16(typename V::T lo, typename V::T hi)
{
    const typename V::T bias = V::set1_32(32768);
    return V::xor_(V::packs32(V::sub32(lo, bias), V::sub32(hi, bias)), V::set1_16(0x8000));
}

// Whole steps of `step` elements straight from the line, and the last
// partial step from a zero-filled copy of what is left of it, so no source
// is read past the width. `run(i, srcs)` handles elements i .. i + step - 1
// from `N` source lines of `bytes` bytes per element.
template <int N, int Step, int Bytes, typename Run>
inline void whole_steps(const uint8_t *const (&src)[N], int w, Run &&run)
{
    int i = 0;
    for (; i + Step <= w; i += Step) {
        const uint8_t *at[N];
        for (int k = 0; k < N; k++)
            at[k] = src[k] + size_t(i) * Bytes;
        run(i, at);
    }
    if (i >= w)
        return;
    alignas(32) uint8_t rest[N][Step * Bytes];
    const uint8_t *at[N];
    for (int k = 0; k < N; k++) {
        std::memset(rest[k], 0, sizeof rest[k]);
        std::memcpy(rest[k], src[k] + size_t(i) * Bytes, size_t(w - i) * Bytes);
        at[k] = rest[k];
    }
    run(i, at);
}

}  // namespace
