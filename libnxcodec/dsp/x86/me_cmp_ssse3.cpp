// SSSE3 block comparison kernels: noise-preserving SSE, Hadamard and the
// coefficient sum with the byte-wise magnitude instruction.
#include "libnxcodec/mpegvideo/enc.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/dsp/x86/me_cmp_template.h"
#include "libnxcodec/dsp/x86/me_cmp_x86.h"

namespace {

// Provides block scores that gain from the SSSE3 magnitude instruction. This function is passed
// into the shared Hadamard and coefficient-sum kernels, which do the rest of the work. The
// noise-preserving score combines the shared squared error with a texture measure taken separately
// from each block, so that a candidate that smooths away or adds detail is penalised even when its
// squared error is small.
__m128i abs16_ssse3(__m128i v)
{
    return _mm_abs_epi16(v);
}

int satd8x8(const uint8_t *a, const uint8_t *b, ptrdiff_t stride)
{
    return satd8x8_kernel(a, b, stride, abs16_ssse3);
}

// Sum over rows 0..h-2 and columns 0..W-2 of the magnitude of the 2x2
// second difference of p.
template <int W>
int noise_sum(const uint8_t *p, ptrdiff_t stride, int h)
{
    const __m128i zero = _mm_setzero_si128();
    // The last column has no right neighbour inside the block.
    const __m128i keep = _mm_setr_epi16(-1, -1, -1, -1, -1, -1, -1, 0);
    __m128i acc = zero;
    // Gives r[x] - r[x + 1] for columns 0 to 7 or 8 to 15. The second load reads one byte past the
    // W columns, and the mask below discards the lane that depends on it.
    auto row_diff = [&](const uint8_t *r, int half) {
        const __m128i x0 = load_row<W>(r), x1 = load_row<W>(r + 1);
        return half ? _mm_sub_epi16(_mm_unpackhi_epi8(x0, zero), _mm_unpackhi_epi8(x1, zero))
                    : _mm_sub_epi16(_mm_unpacklo_epi8(x0, zero), _mm_unpacklo_epi8(x1, zero));
    };
    for (int y = 0; y + 1 < h; y++) {
        const uint8_t *r = p + y * stride;
        for (int half = 0; half < W / 8; half++) {
            // Subtracts the horizontal differences of two neighbouring rows: 10, 12 over 11, 15
            // gives -2 - (-4) = 2. A smooth ramp therefore scores 0. The magnitude is at most 510.
            __m128i g = _mm_abs_epi16(_mm_sub_epi16(row_diff(r, half), row_diff(r + stride, half)));
            // Only the last group of eight holds the block's final column; in a 16-wide block,
            // column 7 has its neighbour in column 8 and must be kept.
            if (half == W / 8 - 1)
                g = _mm_and_si128(g, keep);
            // Multiplying by one and adding pairs widens to 32 bits, so the running total does not
            // overflow a 16-bit lane.
            acc = _mm_add_epi32(acc, _mm_madd_epi16(g, _mm_set1_epi16(1)));
        }
    }
    return hsum_epi32(acc);
}

template <int W>
int nsse(KRMPVEncContext *c, const uint8_t *a, const uint8_t *b, ptrdiff_t stride, int h)
{
    const int score1 = sse_kernel<W>(a, b, stride, h);
    // Only the totals are compared, not the positions of the detail. With a squared error of 100,
    // texture sums of 40 and 25 and a weight of 8, the score is 100 + 15 * 8 = 220.
    const int score2 = noise_sum<W>(a, stride, h) - noise_sum<W>(b, stride, h);
    // A null context is allowed and selects a weight of 8.
    const int weight = c ? c->c.avctx->nssew : 8;
    return score1 + (score2 < 0 ? -score2 : score2) * weight;
}

} // namespace

int kr_cmp_nsse_16_ssse3(KRMPVEncContext *c, const uint8_t *a, const uint8_t *b,
                         ptrdiff_t stride, int h)
{
    return nsse<16>(c, a, b, stride, h);
}

int kr_cmp_nsse_8_ssse3(KRMPVEncContext *c, const uint8_t *a, const uint8_t *b, ptrdiff_t stride,
                        int h)
{
    return nsse<8>(c, a, b, stride, h);
}

int kr_cmp_satd_8x8_ssse3(KRMPVEncContext *, const uint8_t *a, const uint8_t *b,
                          ptrdiff_t stride, int)
{
    return satd8x8(a, b, stride);
}

int kr_cmp_satd_16_ssse3(KRMPVEncContext *, const uint8_t *a, const uint8_t *b,
                         ptrdiff_t stride, int h)
{
    int score = satd8x8(a, b, stride) + satd8x8(a + 8, b + 8, stride);
    // Any height other than 16 scores only the top 8 rows.
    if (h == 16)
        score += satd8x8(a + 8 * stride, b + 8 * stride, stride) +
                 satd8x8(a + 8 * stride + 8, b + 8 * stride + 8, stride);
    return score;
}

int kr_sum_abs_coeffs_ssse3(const int16_t *block)
{
    return sum_abs_kernel(block, abs16_ssse3);
}
