// HEVC explicit weighted prediction, the weighting step: one or two 14-bit
// intermediates (rows of 64 int16) into clipped pixels, over strips of 4, 6
// or 8 columns. Each product is an exact 16 x 16 -> 32-bit multiply-add of
// an interleaved pair (uni: value and 1 against weight and rounding term;
// bi: the two values against the two weights). A 6-column strip reads only
// its 6 columns of each source, so the columns after it, which the filter
// pass never wrote, are not read; all stores are unaligned.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "libnxcodec/x86/hevc_mc_x86.h"

namespace {

// The strip's columns of an intermediate row.
template <int W>
[[gnu::always_inline]] inline __m128i load_row(const int16_t *p)
{
    if constexpr (W == 4)
        return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
    else if constexpr (W == 6)
        return _mm_insert_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)),
                                int(uint32_t(uint16_t(p[4])) | (uint32_t(uint16_t(p[5])) << 16)), 2);
    else
        return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

// Packs the 32-bit results to clipped pixels and stores W of them.
template <int W, int D>
[[gnu::always_inline]] inline void store_row(uint8_t *dst, __m128i lo, __m128i hi)
{
    __m128i v = _mm_packs_epi32(lo, hi);
    if constexpr (D == 8) {
        v = _mm_packus_epi16(v, v);
        if constexpr (W == 4) {
            const int32_t x = _mm_cvtsi128_si32(v);
            std::memcpy(dst, &x, 4);
        } else if constexpr (W == 6) {
            const int32_t x = _mm_cvtsi128_si32(v);
            const uint16_t y = uint16_t(_mm_extract_epi16(v, 2));
            std::memcpy(dst, &x, 4);
            std::memcpy(dst + 4, &y, 2);
        } else {
            _mm_storel_epi64(reinterpret_cast<__m128i *>(dst), v);
        }
    } else {
        v = _mm_min_epi16(_mm_max_epi16(v, _mm_setzero_si128()), _mm_set1_epi16((1 << D) - 1));
        if constexpr (W == 4) {
            _mm_storel_epi64(reinterpret_cast<__m128i *>(dst), v);
        } else if constexpr (W == 6) {
            const int32_t x = _mm_extract_epi32(v, 2);
            _mm_storel_epi64(reinterpret_cast<__m128i *>(dst), v);
            std::memcpy(dst + 8, &x, 4);
        } else {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), v);
        }
    }
}

// The weight pair of a multiply-add lane: a in the low, b in the high half.
inline __m128i pair16(int a, int b)
{
    return _mm_set1_epi32(int(uint32_t(uint16_t(a)) | (uint32_t(uint16_t(b)) << 16)));
}

template <int W, int D>
void uni_weight(uint8_t *dst, ptrdiff_t dst_stride, const int16_t *src, int height, int denom,
                int wx, int ox)
{
    const int s = denom + 14 - D;
    // x * wx + 1 * 2^(s - 1): the rounding term is below 2^13.
    const __m128i k = pair16(wx, 1 << (s - 1)), one = _mm_set1_epi16(1);
    const __m128i shift = _mm_cvtsi32_si128(s), off = _mm_set1_epi32(ox * (1 << (D - 8)));
    do {
        const __m128i x = load_row<W>(src);
        __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi16(x, one), k);
        __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi16(x, one), k);
        lo = _mm_add_epi32(_mm_sra_epi32(lo, shift), off);
        hi = _mm_add_epi32(_mm_sra_epi32(hi, shift), off);
        store_row<W, D>(dst, lo, hi);
        dst += dst_stride;
        src += 64;
    } while (--height);
}

template <int W, int D>
void bi_weight(uint8_t *dst, ptrdiff_t dst_stride, const int16_t *src, const int16_t *src2,
               int height, int denom, int wx0, int wx1, int ox0, int ox1)
{
    const int s = denom + 14 - D;
    const __m128i k = pair16(wx1, wx0);
    const __m128i c = _mm_set1_epi32(int(uint32_t((ox0 + ox1) * (1 << (D - 8)) + 1) << s));
    const __m128i shift = _mm_cvtsi32_si128(s + 1);
    do {
        const __m128i x1 = load_row<W>(src), x0 = load_row<W>(src2);
        __m128i lo = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(x1, x0), k), c);
        __m128i hi = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(x1, x0), k), c);
        store_row<W, D>(dst, _mm_sra_epi32(lo, shift), _mm_sra_epi32(hi, shift));
        dst += dst_stride;
        src += 64;
        src2 += 64;
    } while (--height);
}

}  // namespace

#define KR_HEVC_WEIGHT_DEFINE(w, d)                                                           \
    void KR_HEVC_UNI_WEIGHT_NAME(w, d)(uint8_t *dst, ptrdiff_t dst_stride,                    \
                                       const int16_t *src, int height, int denom, int wx,     \
                                       int ox)                                                \
    {                                                                                         \
        uni_weight<w, d>(dst, dst_stride, src, height, denom, wx, ox);                        \
    }                                                                                         \
    void KR_HEVC_BI_WEIGHT_NAME(w, d)(uint8_t *dst, ptrdiff_t dst_stride, const int16_t *src, \
                                      const int16_t *src2, int height, int denom, int wx0,    \
                                      int wx1, int ox0, int ox1)                              \
    {                                                                                         \
        bi_weight<w, d>(dst, dst_stride, src, src2, height, denom, wx0, wx1, ox0, ox1);       \
    }
KR_HEVC_WEIGHT_KERNELS(KR_HEVC_WEIGHT_DEFINE)
