// Loads and stores of H.264 sample runs as 16-bit lanes, for the x86
// kernels of depths 8 (bytes, widened) and 10 (words).
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

template <int Depth>
struct H264SamplesX86 {
    static_assert(Depth == 8 || Depth == 10, "sample depth");
    static constexpr int kBytes = Depth > 8 ? 2 : 1;
    static constexpr int kScale = 1 << (Depth - 8);
    static constexpr int kMax = (1 << Depth) - 1;

    // n samples (n = 2, 4 or 8) at p as the low lanes of a word register.
    static __m128i load(const uint8_t *p, int n)
    {
        __m128i v;
        if (n * kBytes == 16) {
            v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        } else if (n * kBytes == 8) {
            v = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
        } else if (n * kBytes == 4) {
            int32_t w;
            std::memcpy(&w, p, 4);
            v = _mm_cvtsi32_si128(w);
        } else {  // two 8-bit samples
            uint16_t w;
            std::memcpy(&w, p, 2);
            v = _mm_cvtsi32_si128(w);
        }
        if constexpr (Depth == 8)
            v = _mm_unpacklo_epi8(v, _mm_setzero_si128());
        return v;
    }

    // The low n lanes of v (values already in range) stored as n samples.
    static void store(uint8_t *p, __m128i v, int n)
    {
        if constexpr (Depth == 8)
            v = _mm_packus_epi16(v, v);
        if (n * kBytes == 16) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
        } else if (n * kBytes == 8) {
            _mm_storel_epi64(reinterpret_cast<__m128i *>(p), v);
        } else if (n * kBytes == 4) {
            const int32_t w = _mm_cvtsi128_si32(v);
            std::memcpy(p, &w, 4);
        } else {  // two 8-bit samples
            const uint16_t w = uint16_t(_mm_cvtsi128_si32(v));
            std::memcpy(p, &w, 2);
        }
    }
};

} // namespace
