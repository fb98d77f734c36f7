// SSE2 block comparison kernels (and the 8-wide ones of the MMXEXT class):
// byte-wise SADs, squared errors, Hadamard and vertical metrics.
#include "libnxcodec/dsp/x86/me_cmp_template.h"
#include "libnxcodec/dsp/x86/me_cmp_x86.h"

namespace {

// Scores how much two pixel blocks differ, or how much one block varies from row to row. The
// kernels are templates on width that walk the rows, add byte-wise SADs into two 64-bit lanes and
// fold these at the end; squared errors and Hadamard scores come from the shared template header.
// The macro near the end wraps each one in the common table signature. Block a may need 16-byte
// alignment in the 16-wide forms, while block b is loaded without that demand.
template <int W, bool Aligned>
int sad(const uint8_t *a, const uint8_t *b, ptrdiff_t stride, int h)
{
    __m128i acc = _mm_setzero_si128();
    for (int y = 0; y < h; y++, a += stride, b += stride)
        acc = _mm_add_epi64(acc, _mm_sad_epu8(load_row<W, Aligned>(a), load_row<W>(b)));
    return hsum_sad(acc);
}

// Horizontal (1) or vertical (2) half-sample SAD: rounding-up averages.
template <int W, int Pos>
int sad_half(const uint8_t *a, const uint8_t *b, ptrdiff_t stride, int h)
{
    __m128i acc = _mm_setzero_si128();
    // The second sample is one byte to the right or one row down, so the kernel reads an extra
    // column or an extra row of b.
    const ptrdiff_t off = Pos == 1 ? 1 : stride;
    for (int y = 0; y < h; y++, a += stride, b += stride) {
        const __m128i p = _mm_avg_epu8(load_row<W>(b), load_row<W>(b + off));
        // A 16-wide a is loaded aligned here, whatever the caller; there is no unaligned form of
        // the half-sample kernels.
        acc = _mm_add_epi64(acc, _mm_sad_epu8(load_row<W, W == 16>(a), p));
    }
    return hsum_sad(acc);
}

// Exact diagonal: (four samples + 2) >> 2 in 16-bit lanes.
template <int W>
int sad_hv_exact(const uint8_t *a, const uint8_t *b, ptrdiff_t stride, int h)
{
    const __m128i zero = _mm_setzero_si128(), two = _mm_set1_epi16(2);
    // Adds each pixel to its right neighbour in 16 bits, reading W + 1 bytes of the row; the
    // 8-wide form leaves hi at zero.
    auto pair_sums = [&](const uint8_t *row, __m128i &lo, __m128i &hi) {
        const __m128i p0 = load_row<W>(row), p1 = load_row<W>(row + 1);
        lo = _mm_add_epi16(_mm_unpacklo_epi8(p0, zero), _mm_unpacklo_epi8(p1, zero));
        hi = W == 16 ? _mm_add_epi16(_mm_unpackhi_epi8(p0, zero), _mm_unpackhi_epi8(p1, zero))
                     : zero;
    };
    __m128i acc = zero, lo0, hi0;
    // Row 0 is summed before the loop and each later row once, as the lower row of one step and
    // the upper of the next; h + 1 rows of b are read.
    pair_sums(b, lo0, hi0);
    for (int y = 0; y < h; y++, a += stride) {
        __m128i lo1, hi1;
        pair_sums(b + (y + 1) * stride, lo1, hi1);
        // Four pixels plus 2 reach at most 1022, so the lanes cannot overflow.
        const __m128i plo = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(lo0, lo1), two), 2);
        const __m128i phi = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(hi0, hi1), two), 2);
        const __m128i p = _mm_packus_epi16(plo, W == 16 ? phi : zero);
        acc = _mm_add_epi64(acc, _mm_sad_epu8(load_row<W, W == 16>(a), p));
        lo0 = lo1;
        hi0 = hi1;
    }
    return hsum_sad(acc);
}

// Approximate diagonal: averages of horizontal averages, odd rows lowered
// by one first.
template <int W>
int sad_hv_fast(const uint8_t *a, const uint8_t *b, ptrdiff_t stride, int h)
{
    const __m128i one = _mm_set1_epi8(1);
    // Two averages that both round up drift upwards, and lowering one of the two rows offsets
    // that. For 10, 11 over 11, 12 the rows give 11 and 12, the latter lowered to 11, and the
    // result is 11 as in the exact form; without the step it would be 12.
    auto hrow = [&](int r) {
        const __m128i v = _mm_avg_epu8(load_row<W>(b + r * stride), load_row<W>(b + r * stride + 1));
        // The subtraction stops at 0, so dark pixels can still come out high: 1, 0 over 0, 0 gives
        // 1, where the exact form gives 0.
        return (r & 1) ? _mm_subs_epu8(v, one) : v;
    };
    // Lowering goes by row number, so each neighbouring pair holds exactly one lowered row, and a
    // computed row can be reused for the next pair.
    __m128i acc = _mm_setzero_si128(), prev = hrow(0);
    for (int y = 0; y < h; y++, a += stride) {
        const __m128i next = hrow(y + 1);
        acc = _mm_add_epi64(acc, _mm_sad_epu8(load_row<W, W == 16>(a), _mm_avg_epu8(prev, next)));
        prev = next;
    }
    return hsum_sad(acc);
}

// Sums the absolute differences between each row and the one above, which makes h - 1 comparisons;
// with h = 1 the score is 0.
template <int W, bool Aligned>
int vsad_intra(const uint8_t *a, ptrdiff_t stride, int h)
{
    __m128i acc = _mm_setzero_si128(), prev = load_row<W, Aligned>(a);
    for (int y = 1; y < h; y++) {
        const __m128i cur = load_row<W, Aligned>(a + y * stride);
        acc = _mm_add_epi64(acc, _mm_sad_epu8(cur, prev));
        prev = cur;
    }
    return hsum_sad(acc);
}

// Differences wrapped to bytes and offset by 128.
template <int W, bool Aligned>
int vsad_fast(const uint8_t *a, const uint8_t *b, ptrdiff_t stride, int h)
{
    // Flipping the top bit turns signed order into unsigned order, which the SAD needs.
    // Differences of 1 and -1 become 129 and 127, 2 apart; as raw bytes 1 and 255 they would seem
    // 254 apart.
    const __m128i bias = _mm_set1_epi8(-128);
    auto diff = [&](int y) {
        // The byte subtraction wraps, which makes the score approximate: a difference of 200 is
        // kept as -56, so against a next row with difference 0 it counts 56 instead of 200.
        return _mm_xor_si128(
            _mm_sub_epi8(load_row<W, Aligned>(a + y * stride), load_row<W>(b + y * stride)), bias);
    };
    __m128i acc = _mm_setzero_si128(), prev = diff(0);
    for (int y = 1; y < h; y++) {
        const __m128i cur = diff(y);
        __m128i s = _mm_sad_epu8(cur, prev);
        acc = _mm_add_epi64(acc, s);
        prev = cur;
    }
    return hsum_sad(acc);
}

// Takes the larger of v and -v. The value -32768 has no positive counterpart and keeps its bits,
// which the unsigned additions of the shared kernels then read as 32768.
__m128i abs16_sse2(__m128i v)
{
    return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v));
}

int satd8x8(const uint8_t *a, const uint8_t *b, ptrdiff_t stride)
{
    return satd8x8_kernel(a, b, stride, abs16_sse2);
}

} // namespace

// Defines one table member around a kernel expression. The uses put the expression in parentheses
// of its own, since the commas in template arguments would otherwise split it into several macro
// arguments. The casts to void cover kernels that ignore b or h: the intra ones never read b, and
// the 8x8 Hadamard score covers 8 rows whatever h is.
#define KR_CMP_DEF(name, expr)                                                              \
    int name(KRMPVEncContext *, const uint8_t *a, const uint8_t *b, ptrdiff_t stride, int h) \
    {                                                                                       \
        (void)b;                                                                            \
        (void)h;                                                                            \
        return expr;                                                                        \
    }

KR_CMP_DEF(kr_cmp_sad_8_mmxext, (sad<8, false>(a, b, stride, h)))
KR_CMP_DEF(kr_cmp_sad_8_h_mmxext, (sad_half<8, 1>(a, b, stride, h)))
KR_CMP_DEF(kr_cmp_sad_8_v_mmxext, (sad_half<8, 2>(a, b, stride, h)))
KR_CMP_DEF(kr_cmp_sad_8_hv_fast_mmxext, (sad_hv_fast<8>(a, b, stride, h)))
KR_CMP_DEF(kr_cmp_vsad_intra_8_mmxext, (vsad_intra<8, false>(a, stride, h)))
KR_CMP_DEF(kr_cmp_vsad_8_fast_mmxext, (vsad_fast<8, false>(a, b, stride, h)))
KR_CMP_DEF(kr_cmp_sse_16_sse2, (sse_kernel<16>(a, b, stride, h)))
KR_CMP_DEF(kr_cmp_sse_8_sse2, (sse_kernel<8>(a, b, stride, h)))
KR_CMP_DEF(kr_cmp_sad_16_sse2, (sad<16, true>(a, b, stride, h)))
KR_CMP_DEF(kr_cmp_sad_16_sse2_unaligned, (sad<16, false>(a, b, stride, h)))
KR_CMP_DEF(kr_cmp_sad_16_h_sse2, (sad_half<16, 1>(a, b, stride, h)))
KR_CMP_DEF(kr_cmp_sad_16_v_sse2, (sad_half<16, 2>(a, b, stride, h)))
KR_CMP_DEF(kr_cmp_sad_16_hv_sse2, (sad_hv_exact<16>(a, b, stride, h)))
KR_CMP_DEF(kr_cmp_sad_16_hv_fast_sse2, (sad_hv_fast<16>(a, b, stride, h)))
KR_CMP_DEF(kr_cmp_sad_8_hv_sse2, (sad_hv_exact<8>(a, b, stride, h)))
KR_CMP_DEF(kr_cmp_satd_8x8_sse2, (satd8x8(a, b, stride)))
KR_CMP_DEF(kr_cmp_satd_16_sse2,
           (satd8x8(a, b, stride) + satd8x8(a + 8, b + 8, stride) +
            (h == 16 ? satd8x8(a + 8 * stride, b + 8 * stride, stride) +
                           satd8x8(a + 8 * stride + 8, b + 8 * stride + 8, stride)
                     : 0)))
KR_CMP_DEF(kr_cmp_vsad_intra_16_sse2, (vsad_intra<16, true>(a, stride, h)))
KR_CMP_DEF(kr_cmp_vsad_intra_16_sse2_unaligned, (vsad_intra<16, false>(a, stride, h)))
KR_CMP_DEF(kr_cmp_vsad_16_fast_sse2, (vsad_fast<16, true>(a, b, stride, h)))
KR_CMP_DEF(kr_cmp_vsad_16_fast_sse2_unaligned, (vsad_fast<16, false>(a, b, stride, h)))

#undef KR_CMP_DEF

int kr_sum_abs_coeffs_sse2(const int16_t *block)
{
    // The kernel uses aligned loads, so block must be 16-byte aligned; the total stops at 65535.
    return sum_abs_kernel(block, abs16_sse2);
}
