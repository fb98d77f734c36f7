// Fast-bilinear horizontal scalers: a loop over the planner's weight and
// position tables in place of generated code. A line is done in splits (8
// for luma, 4 per chroma line) that each restart the fractional position
// at zero and begin at the integer end of the previous one; outputs that
// reach the last source sample are then repaired to it.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "libpxscale/x86/scale_x86.h"

namespace {

inline int pair_at(const uint8_t *src, int64_t q)
{
    uint16_t p;
    std::memcpy(&p, src + q, 2);
    return p;
}

// Outputs out[0 .. 3] (and [4 .. 7] when full) as left * w + right * (128 - w).
inline __m128i interpolate(__m128i pairs, __m128i w)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i wr = _mm_sub_epi16(_mm_set1_epi16(128), w);
    const __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi8(pairs, zero), _mm_unpacklo_epi16(w, wr));
    const __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi8(pairs, zero), _mm_unpackhi_epi16(w, wr));
    return _mm_packs_epi32(lo, hi);
}

// Four or eight (left, right) pairs from next(), in output order.
template <typename Next>
inline __m128i gather4(Next &&next)
{
    __m128i p = _mm_cvtsi32_si128(next());
    p = _mm_insert_epi16(p, next(), 1);
    p = _mm_insert_epi16(p, next(), 2);
    return _mm_insert_epi16(p, next(), 3);
}

template <typename Next>
inline __m128i gather8(Next &&next)
{
    __m128i p = gather4(next);
    p = _mm_insert_epi16(p, next(), 4);
    p = _mm_insert_epi16(p, next(), 5);
    p = _mm_insert_epi16(p, next(), 6);
    return _mm_insert_epi16(p, next(), 7);
}

// One split of n outputs (a multiple of 4) from source offset start. A
// read that would pass the last pair of the line is held at it: only
// outputs that the right-edge repair overwrites take such reads.
void run_split(int16_t *dst, int n, const uint8_t *src, int64_t start, int64_t last_pair,
               const int16_t *weights, int xinc)
{
    // Outputs before `safe` read inside the line without the hold.
    const int64_t room = last_pair - start + 1;
    const int64_t safe = room <= 0 ? 0 : std::min<int64_t>(n, ((room << 16) + xinc - 1) / xinc);
    uint64_t x = 0;
    auto free_read = [&] {
        const int p = pair_at(src, start + int64_t(x >> 16));
        x += uint32_t(xinc);
        return p;
    };
    auto held_read = [&] {
        const int p = pair_at(src, std::min(start + int64_t(x >> 16), last_pair));
        x += uint32_t(xinc);
        return p;
    };
    int i = 0;
    for (; i + 8 <= safe; i += 8) {
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i *>(weights + i));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), interpolate(gather8(free_read), w));
    }
    for (; i + 8 <= n; i += 8) {
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i *>(weights + i));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), interpolate(gather8(held_read), w));
    }
    if (i < n) {
        const __m128i w = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(weights + i));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(dst + i), interpolate(gather4(held_read), w));
    }
}

void scale_line(int16_t *dst, int dst_w, const uint8_t *src, int src_w, int xinc, int splits,
                const int16_t *weights, const int32_t *positions)
{
    for (int b = 0; b < 96; b += 32)
        _mm_prefetch(reinterpret_cast<const char *>(src + b), _MM_HINT_NTA);
    const int n = dst_w / splits;
    const int32_t advance = positions[n / 2];
    int64_t start = 0;
    for (int s = 0; s < splits; s++) {
        run_split(dst + s * n, n, src, start, src_w - 2, weights, xinc);
        start += advance;
    }
    const int16_t edge = int16_t(src[src_w - 1] * 128);
    for (int i = dst_w - 1; i >= 0 && ((int64_t(i) * xinc) >> 16) >= src_w - 1; i--)
        dst[i] = edge;
}

}  // namespace

void pxs_hscale_fast_bilinear_luma_mmxext(const PXScaler *c, int16_t *dst, int dst_w,
                                          const uint8_t *src, int src_w, int xinc)
{
    scale_line(dst, dst_w, src, src_w, xinc, 8, c->hfilter_luma, c->hfilter_luma_pos);
}

void pxs_hscale_fast_bilinear_chroma_mmxext(const PXScaler *c, int16_t *dst1, int16_t *dst2,
                                            int dst_w, const uint8_t *src1, const uint8_t *src2,
                                            int src_w, int xinc)
{
    scale_line(dst1, dst_w, src1, src_w, xinc, 4, c->hfilter_chroma, c->hfilter_chroma_pos);
    scale_line(dst2, dst_w, src2, src_w, xinc, 4, c->hfilter_chroma, c->hfilter_chroma_pos);
}
