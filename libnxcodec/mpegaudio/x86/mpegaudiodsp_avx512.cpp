// AVX-512 member of the MPEG audio DSP table: the fixed-point windowing
// with 16 outputs per vector (the AVX2 member's sums, twice as wide).
// GCC 12 warns inside its own AVX-512 intrinsics (their undefined
// pass-through operands), not about anything of this file.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <cstdint>

#include "libnxcodec/mpegaudio/x86/mpegaudiodsp_x86.h"
#include "libnxcodec/mpegaudio/x86/mpegaudiodsp_x86_template.h"

namespace {

// 64-bit sums of the products of the even and of the odd lanes.
struct Sums16 {
    __m512i even, odd;
};

inline void msub16(Sums16 &s, __m512i w, __m512i b, bool add)
{
    const __m512i pe = _mm512_mul_epi32(w, b);
    const __m512i po = _mm512_mul_epi32(_mm512_srli_epi64(w, 32), _mm512_srli_epi64(b, 32));
    s.even = add ? _mm512_add_epi64(s.even, pe) : _mm512_sub_epi64(s.even, pe);
    s.odd = add ? _mm512_add_epi64(s.odd, po) : _mm512_sub_epi64(s.odd, po);
}

inline __m512i load16(const int32_t *p)
{
    return _mm512_loadu_si512(p);
}


// The rounding step of mpa_window_round in vectors, lane j = 0..15: with
// the carry C, A[0] = C + S[0] and A[j] = S[j] + S[32 - j], the totals
// P = running sums of A (after output 32 - j), X[j] = P[j - 1] + S[j]
// (after output j; X[0] = C + S[0]), output j = F(X[j]) - F(P[j - 1]) and
// output 32 - j = F(P[j]) - F(X[j]), F(t) = t >> 24, P[-1] = 0. Output 16
// and the carry left come from X[16] = P[15] + S[16].
inline __m512i lanes_up(__m512i v, __m512i below, int k)
{
    // Lane i takes lane i - k of v, or of below (its top lanes) for i < k.
    switch (k) {
    case 1:
        return _mm512_alignr_epi64(v, below, 7);
    case 2:
        return _mm512_alignr_epi64(v, below, 6);
    default:
        return _mm512_alignr_epi64(v, below, 4);
    }
}

inline __m512i running_sums(__m512i v)
{
    const __m512i zero = _mm512_setzero_si512();
    v = _mm512_add_epi64(v, lanes_up(v, zero, 1));
    v = _mm512_add_epi64(v, lanes_up(v, zero, 2));
    return _mm512_add_epi64(v, lanes_up(v, zero, 4));
}

void rounded_outputs(__m512i s0, __m512i s1, __m512i s2, __m512i s3, int *round_carry,
                     int16_t *out, ptrdiff_t stride)
{
    const __m512i zero = _mm512_setzero_si512();
    const __m512i carry = _mm512_maskz_set1_epi64(1, (int64_t)*round_carry);
    // S[32 - j]: the carry at j = 0, then S[31] down to S[17].
    const __m512i down = _mm512_setr_epi64(8, 7, 6, 5, 4, 3, 2, 1);
    const __m512i a_lo = _mm512_add_epi64(s0, _mm512_permutex2var_epi64(s3, down, carry));
    const __m512i a_hi = _mm512_add_epi64(s1, _mm512_permutex2var_epi64(s2, down, s3));
    const __m512i p_lo = running_sums(a_lo);
    const __m512i p_hi = _mm512_add_epi64(running_sums(a_hi),
                                          _mm512_permutexvar_epi64(_mm512_set1_epi64(7), p_lo));
    const __m512i before_lo = lanes_up(p_lo, zero, 1), before_hi = lanes_up(p_hi, p_lo, 1);
    const __m512i x_lo = _mm512_add_epi64(_mm512_add_epi64(before_lo, s0), carry);
    const __m512i x_hi = _mm512_add_epi64(before_hi, s1);
    auto f = [](__m512i t) { return _mm512_srai_epi64(t, 24); };
    auto pair32 = [](__m512i a, __m512i b) {
        return _mm512_inserti64x4(_mm512_castsi256_si512(_mm512_cvtepi64_epi32(a)),
                                  _mm512_cvtepi64_epi32(b), 1);
    };
    // Outputs 0..15 in order; 32 - j for j = 0..15 (j = 0 unused).
    const __m512i first = pair32(_mm512_sub_epi64(f(x_lo), f(before_lo)),
                                 _mm512_sub_epi64(f(x_hi), f(before_hi)));
    const __m512i mirrored = pair32(_mm512_sub_epi64(f(p_lo), f(x_lo)),
                                    _mm512_sub_epi64(f(p_hi), f(x_hi)));
    const int64_t p15 = _mm_extract_epi64(_mm512_extracti64x2_epi64(p_hi, 3), 1);
    const int64_t s16 = _mm_cvtsi128_si64(_mm512_castsi512_si128(s2));
    const int64_t x16 = (int64_t)((uint64_t)p15 + (uint64_t)s16);
    const int32_t out16 = (int32_t)((x16 >> 24) - (p15 >> 24));
    // Outputs 16..31: output 16, then 32 - j for j = 15 down to 1.
    const __m512i back = _mm512_setr_epi32(0, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    const __m512i second = _mm512_mask_set1_epi32(_mm512_permutexvar_epi32(back, mirrored), 1,
                                                  out16);
    *round_carry = (int)(x16 & 0xffffff);
    const __m256i v0 = _mm512_cvtsepi32_epi16(first), v1 = _mm512_cvtsepi32_epi16(second);
    if (stride == 1) {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), v0);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 16), v1);
    } else if (stride == 2) {
        // Interleaved output: every other 16-bit word, the others untouched.
        _mm512_mask_storeu_epi16(out, 0x55555555, _mm512_cvtepu16_epi32(v0));
        _mm512_mask_storeu_epi16(out + 32, 0x55555555, _mm512_cvtepu16_epi32(v1));
    } else {
        alignas(32) int16_t v[32];
        _mm256_store_si256(reinterpret_cast<__m256i *>(v), v0);
        _mm256_store_si256(reinterpret_cast<__m256i *>(v + 16), v1);
        mpa_window_store(v, out, stride);
    }
}

} // namespace

// Output m sums, over k = 0..7 at 64k (as in the AVX2 member),
//   m < 16:  w[m] b[16 + m] - w[32 + m] b[48 - m]
//   m >= 16: -w[32 + m] b[16 + m] - w[m] b[48 - m]  (no second term at 16)
void kr_mpa_window_fixed_avx512(int32_t *b, const int32_t *w, int *round_carry, int16_t *out,
                                ptrdiff_t stride)
{
    _mm512_storeu_si512(b + 512, load16(b));
    _mm512_storeu_si512(b + 528, load16(b + 16));

    const __m512i reverse =
        _mm512_setr_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    const __m512i zero = _mm512_setzero_si512();
    Sums16 lo{zero, zero}, hi{zero, zero};
#pragma GCC unroll 2
    for (int k = 0; k < 8; k++) {
        const int32_t *wk = w + 64 * k, *bk = b + 64 * k;
        // b[48 - m] for m = 0..15 and for m = 16..31.
        const __m512i rlo = _mm512_permutexvar_epi32(reverse, load16(bk + 33));
        const __m512i rhi = _mm512_permutexvar_epi32(reverse, load16(bk + 17));
        msub16(lo, load16(wk), load16(bk + 16), true);
        msub16(lo, load16(wk + 32), rlo, false);
        msub16(hi, load16(wk + 48), load16(bk + 32), false);
        msub16(hi, _mm512_maskz_mov_epi32(0xfffe, load16(wk + 16)), rhi, false);
    }

    // Even and odd outputs back in order: S[0..7], S[8..15], ...
    const __m512i first = _mm512_setr_epi64(0, 8, 1, 9, 2, 10, 3, 11);
    const __m512i second = _mm512_setr_epi64(4, 12, 5, 13, 6, 14, 7, 15);
    const __m512i s0 = _mm512_permutex2var_epi64(lo.even, first, lo.odd);
    const __m512i s1 = _mm512_permutex2var_epi64(lo.even, second, lo.odd);
    const __m512i s2 = _mm512_permutex2var_epi64(hi.even, first, hi.odd);
    const __m512i s3 = _mm512_permutex2var_epi64(hi.even, second, hi.odd);
    rounded_outputs(s0, s1, s2, s3, round_carry, out, stride);
}
