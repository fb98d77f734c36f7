// H.264 explicit and bi-directional weighted prediction in SSE2 intrinsics,
// one template over the depth (8 or 10) and the block width, built once per
// instruction-set file.
//
// Products and sums are formed in 32 bits (one multiply-add of word pairs
// per four samples) and saturated to 16 bits only after the shift, so every
// weight, offset and log2 denominator 0..7 gives the portable result; at
// depth 8 this includes the bi-weighted sums above 32767 that a 16-bit sum
// would clip (weights 64 and 63 at denominator 7 give 131, not 127).
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "libnxcodec/h264/x86/samples_x86.h"

namespace {

template <int Depth>
struct WeightX86 {
    using S = H264SamplesX86<Depth>;

    // 32-bit sums of lanes 0..3 and 4..7, shifted, back as clamped words.
    static __m128i finish(__m128i lo, __m128i hi, __m128i add, __m128i shift)
    {
        lo = _mm_sra_epi32(_mm_add_epi32(lo, add), shift);
        hi = _mm_sra_epi32(_mm_add_epi32(hi, add), shift);
        if constexpr (Depth == 8) {
            return _mm_packs_epi32(lo, hi);  // the byte store saturates to 0..255
        } else {
#if defined(__SSE4_1__)
            // Saturating to 0..65535 then clamping gives the same 0..1023.
            return _mm_min_epu16(_mm_packus_epi32(lo, hi), _mm_set1_epi16(S::kMax));
#else
            const __m128i w = _mm_packs_epi32(lo, hi);
            return _mm_min_epi16(_mm_max_epi16(w, _mm_setzero_si128()), _mm_set1_epi16(S::kMax));
#endif
        }
    }
};

// W samples (4, 8 or 16) of a row at p, processed 8 (or 4) at a time by f,
// which maps a word register to the result register.
template <int Depth, int W, typename F>
void weight_row(uint8_t *p, const uint8_t *q, F &&f)
{
    using S = H264SamplesX86<Depth>;
    constexpr int kStep = W < 8 ? W : 8;
    for (int x = 0; x < W; x += kStep) {
        const int at = x * S::kBytes;
        S::store(p + at, f(S::load(p + at, kStep), S::load(q + at, kStep)), kStep);
    }
}

template <int Depth, int W>
void weight_x86(uint8_t *block, ptrdiff_t stride, int height, int log2_denom, int weight, int offset)
{
    using WX = WeightX86<Depth>;
    int add = int(unsigned(offset) << (log2_denom + Depth - 8));
    if (log2_denom > 0)
        add += 1 << (log2_denom - 1);
    const __m128i vadd = _mm_set1_epi32(add);
    const __m128i shift = _mm_cvtsi32_si128(log2_denom);
    const __m128i w = _mm_set1_epi32(weight & 0xffff);  // pairs (weight, 0)
    const __m128i zero = _mm_setzero_si128();
    for (int y = 0; y < height; y++, block += stride)
        weight_row<Depth, W>(block, block, [&](__m128i p, __m128i) {
            return WX::finish(_mm_madd_epi16(_mm_unpacklo_epi16(p, zero), w),
                              _mm_madd_epi16(_mm_unpackhi_epi16(p, zero), w), vadd, shift);
        });
}

template <int Depth, int W>
void biweight_x86(uint8_t *dst, const uint8_t *src, ptrdiff_t stride, int height, int log2_denom,
                  int weight_dst, int weight_src, int offset)
{
    using WX = WeightX86<Depth>;
    const int add = int(unsigned((int(unsigned(offset) << (Depth - 8)) + 1) | 1) << log2_denom);
    const __m128i vadd = _mm_set1_epi32(add);
    const __m128i shift = _mm_cvtsi32_si128(log2_denom + 1);
    // Pairs (weight_dst, weight_src) against pairs (dst, src).
    const __m128i w = _mm_set1_epi32(int((unsigned(weight_src) << 16) | (unsigned(weight_dst) & 0xffff)));
    for (int y = 0; y < height; y++, dst += stride, src += stride)
        weight_row<Depth, W>(dst, src, [&](__m128i p, __m128i q) {
            return WX::finish(_mm_madd_epi16(_mm_unpacklo_epi16(p, q), w),
                              _mm_madd_epi16(_mm_unpackhi_epi16(p, q), w), vadd, shift);
        });
}

} // namespace

#define KR_H264_WEIGHT_MEMBER(name, ...)                                                           \
    void name(uint8_t *block, ptrdiff_t stride, int height, int log2_denom, int weight, int offset) \
    {                                                                                              \
        __VA_ARGS__(block, stride, height, log2_denom, weight, offset);                            \
    }
#define KR_H264_BIWEIGHT_MEMBER(name, ...)                                                         \
    void name(uint8_t *dst, const uint8_t *src, ptrdiff_t stride, int height, int log2_denom,      \
              int weight_dst, int weight_src, int offset)                                          \
    {                                                                                              \
        __VA_ARGS__(dst, src, stride, height, log2_denom, weight_dst, weight_src, offset);         \
    }
