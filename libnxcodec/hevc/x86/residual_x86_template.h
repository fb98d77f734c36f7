// HEVC residual addition and transform-skip scaling on x86, one template
// per kernel over the depth (and the side), compiled by each ISA file with
// its own instruction set (internal linkage).
//
// Residual addition: samples widened to 16 bits, the residual added with
// signed saturation, then narrowed with unsigned saturation (depth 8) or
// clamped to 0..max: for every 16-bit residual this is clip(sample +
// residual), the portable result. Loads and stores are unaligned.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

template <int Depth>
[[gnu::always_inline]] inline __m128i hevc_add_clip(__m128i samples, __m128i res)
{
    const __m128i s = _mm_adds_epi16(samples, res);
    if constexpr (Depth == 8)
        return s;  // narrowed with saturation by the caller
    else
        return _mm_min_epi16(_mm_max_epi16(s, _mm_setzero_si128()),
                             _mm_set1_epi16(int16_t((1 << Depth) - 1)));
}

template <int Depth, int N>
void hevc_add_residual_x86(uint8_t *dst, const int16_t *res, ptrdiff_t stride)
{
    const __m128i zero = _mm_setzero_si128();
    auto load = [](const int16_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); };
    for (int y = 0; y < N; y++, dst += stride, res += N) {
        if constexpr (Depth == 8 && N == 4) {
            int32_t word;
            std::memcpy(&word, dst, 4);
            const __m128i s = _mm_unpacklo_epi8(_mm_cvtsi32_si128(word), zero);
            const __m128i r = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(res));
            word = _mm_cvtsi128_si32(_mm_packus_epi16(hevc_add_clip<8>(s, r), zero));
            std::memcpy(dst, &word, 4);
        } else if constexpr (Depth == 8 && N == 8) {
            const __m128i s = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(dst)), zero);
            _mm_storel_epi64(reinterpret_cast<__m128i *>(dst),
                             _mm_packus_epi16(hevc_add_clip<8>(s, load(res)), zero));
        } else if constexpr (Depth == 8) {
            for (int x = 0; x < N; x += 16) {
                const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i *>(dst + x));
                const __m128i lo = hevc_add_clip<8>(_mm_unpacklo_epi8(s, zero), load(res + x));
                const __m128i hi = hevc_add_clip<8>(_mm_unpackhi_epi8(s, zero), load(res + x + 8));
                _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + x), _mm_packus_epi16(lo, hi));
            }
        } else if constexpr (N == 4) {
            const __m128i s = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(dst));
            const __m128i r = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(res));
            _mm_storel_epi64(reinterpret_cast<__m128i *>(dst), hevc_add_clip<Depth>(s, r));
        } else {
            for (int x = 0; x < N; x += 8) {
                __m128i *d = reinterpret_cast<__m128i *>(dst + 2 * x);
                _mm_storeu_si128(d, hevc_add_clip<Depth>(_mm_loadu_si128(d), load(res + x)));
            }
        }
    }
}

#if defined(__AVX2__)
// 16 residuals per vector. At depth 8 each half of a row is widened on its
// own, so the narrowing pack needs one cross-lane permute to restore the
// sample order.
template <int Depth, int N>
void hevc_add_residual_avx2(uint8_t *dst, const int16_t *res, ptrdiff_t stride)
{
    auto load = [](const int16_t *p) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    };
    for (int y = 0; y < N; y++, dst += stride, res += N) {
        if constexpr (Depth == 8) {
            for (int x = 0; x < N; x += 32) {
                const __m256i lo = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(dst + x)));
                const __m256i hi = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(dst + x + 16)));
                const __m256i sum = _mm256_packus_epi16(_mm256_adds_epi16(lo, load(res + x)),
                                                        _mm256_adds_epi16(hi, load(res + x + 16)));
                _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + x), _mm256_permute4x64_epi64(sum, 0xD8));
            }
        } else {
            const __m256i max = _mm256_set1_epi16(int16_t((1 << Depth) - 1));
            for (int x = 0; x < N; x += 16) {
                __m256i *d = reinterpret_cast<__m256i *>(dst + 2 * x);
                const __m256i s = _mm256_adds_epi16(_mm256_loadu_si256(d), load(res + x));
                _mm256_storeu_si256(d, _mm256_min_epi16(_mm256_max_epi16(s, _mm256_setzero_si256()), max));
            }
        }
    }
}
#endif

#if defined(__SSSE3__)
// Depth 8: (c + 2^(s - 1)) >> s with s = 7 - log2 size is the rounded high
// product (c * (256 << log2 size) + 2^14) >> 15, exact for every c.
inline void hevc_dequant_8_x86(int16_t *c, int16_t log2_size)
{
    const __m128i m = _mm_set1_epi16(int16_t(256 << log2_size));
    const int n = 1 << (2 * log2_size);
    for (int i = 0; i < n; i += 16) {
        __m128i *p = reinterpret_cast<__m128i *>(c + i);
        _mm_storeu_si128(p, _mm_mulhrs_epi16(_mm_loadu_si128(p), m));
        _mm_storeu_si128(p + 1, _mm_mulhrs_epi16(_mm_loadu_si128(p + 1), m));
    }
}
#endif

} // namespace

// Named members of the residual addition slots, defined by each ISA file.
#define KR_HEVC_ADD_RESIDUAL_MEMBER(n, depth, level, kernel)                                       \
    void kr_hevc_add_residual_##n##x##n##_##depth##_##level(uint8_t *dst, const int16_t *res,      \
                                                            ptrdiff_t stride)                      \
    {                                                                                              \
        kernel<depth, n>(dst, res, stride);                                                        \
    }
